"""Fixtures of the cleaning-service exchange: a loopback HTTP server that
answers fixed JSON, a fake HTTP client, the typical nine-point request and
its model record."""

from __future__ import annotations

import json
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer
from typing import Any

from skarvel.assessment.documents import RequestDocument

POINTS = [
    "RW5_40LCA30CT304",
    "RW5_40LCA30CT303",
    "RW5_40LCA10CT301",
    "RW5_40LCJ50CT301",
    "RW5_40LCA30CT305",
    "RW5_40LCJ50AA101GT",
    "RW5_40LCJ60CT301",
    "RW5_40LCA70CT301",
    "RW5_40LCA70CT302",
]
AMPLITUDES = [3.31, 2.78, 3.34, 3.44, 3.54, 4.08, 3.31, 2.75, 3.05]
MODEL_ID = "292"
VERSION = "v-2020-09-03 18:03:22"


def amplitude_text(k: int, n: int = 9) -> str:
    return ",".join(str(AMPLITUDES[k]) if i == k else "0" for i in range(n))


def sample_request() -> RequestDocument:
    """The typical request: nine points, one day, one fault specification per point."""
    return {
        "Model_id": MODEL_ID,
        "version": VERSION,
        "Model_alg": "PCA",
        "number": 0,
        "Test_Data": {
            "time": "2021-07-14 15:41:04,2021-07-15 15:41:04",
            "points": ",".join(POINTS),
            "interval": 300000,
        },
        "dead": "1,1,1,1,1,1,1,1,1",
        "limit": "0,0,0,0,0,0,0,0,0",
        "uplow": ";".join(["null,null"] * 9),
        "condition": "[RW5_40DEH-01FU101]>300 and [RW5_40DEH-01FU101]<600 ",
        "Test_Type": "FAI",
        "Limit_Value": 1.359,
        "number_sample": 5000,
        "expand": False,
        "assess": [
            {"number_fault_variable": 1, "low_f": amplitude_text(k), "high_f": amplitude_text(k)}
            for k in range(9)
        ],
    }


def model_record(n: int = 9, model_info: dict[str, Any] | None = None) -> dict[str, Any]:
    return {
        "pointInfo": [{"name": f"p{i}", "lock": False} for i in range(n)],
        "trainTime": [
            {"st": "2021-03-02 00:00:00", "et": "2021-03-03 00:00:00"},
            {"st": "2021-01-05 00:00:00", "et": "2021-01-06 00:00:00"},
        ],
        "para": {"Model_info": model_info if model_info is not None else {"K": 3}},
    }


def cleaning_answer(series: list[list[float]], stamps: list[Any] | None = None) -> dict[str, Any]:
    samples = len(series[0]) if series else 0
    return {
        "ClearData": series,
        "TimeData": stamps
        if stamps is not None
        else [f"2021-07-14 {h:02d}:00:00" for h in range(samples)],
        "BeforeCleanSamNum": 288,
        "AfterCleanSamNum": samples,
    }


class FakeResponse:
    def __init__(self, text: str) -> None:
        self.text = text


class FakeRequests:
    """Stands in for the `requests` binding: records every GET, answers `body`."""

    def __init__(self, body: str | dict[str, Any]) -> None:
        self.body = body if isinstance(body, str) else json.dumps(body)
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []

    def get(self, *args: Any, **kwargs: Any) -> FakeResponse:
        self.calls.append((args, kwargs))
        return FakeResponse(self.body)

    @property
    def urls(self) -> list[str]:
        return [args[0] for args, _ in self.calls]


class CleaningService:
    """A loopback HTTP server answering every GET with one fixed body.

    Binds 127.0.0.1 on an ephemeral port; use as a context manager. `paths`
    holds the request targets exactly as received.
    """

    def __init__(
        self,
        body: str | bytes | dict[str, Any],
        status: int = 200,
        content_type: str = "application/json; charset=utf-8",
    ) -> None:
        if isinstance(body, dict):
            body = json.dumps(body)
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.status = status
        self.content_type = content_type
        self.paths: list[str] = []
        self._server: HTTPServer | None = None
        self._thread: threading.Thread | None = None

    @property
    def address(self) -> str:
        assert self._server is not None
        host, port = self._server.server_address[:2]
        return f"{host}:{port}"

    def __enter__(self) -> CleaningService:
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self) -> None:  # noqa: N802 (http.server's naming)
                service.paths.append(self.path)
                self.send_response(service.status)
                self.send_header("Content-Type", service.content_type)
                self.send_header("Content-Length", str(len(service.body)))
                self.end_headers()
                self.wfile.write(service.body)

            def log_message(self, format: str, *args: Any) -> None:
                pass

        self._server = HTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(
            target=self._server.serve_forever, args=(0.05,), daemon=True
        )
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        assert self._server is not None and self._thread is not None
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
