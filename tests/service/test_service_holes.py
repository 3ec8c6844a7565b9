"""The cleaning service's edges: numbers past arithmetic, long client texts in the
log, pipelined requests, running out of file descriptors, and what the host says
of an answer cut short. Loopback only."""

from __future__ import annotations

import contextlib
import logging
import os
import re
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest
import requests

import skarvel
from skarvel.assessment import failures
from skarvel.assessment.engine import Exchange
from skarvel.fleet import retry
from skarvel.service import ENDPOINT, Settings, server, start_background
from skarvel.stores.history import HistoryStore, format_time, parse_time, write_points

TIMEOUT = 30
START = parse_time("2021-01-01 00:00:00")
ITEMS = "[{'ItemName':'A','ClearDeadZone':'false'}]"
PERIODS = "[{'StartingTime':'2021-01-01 00:00:00','TerminalTime':'2021-01-01 00:10:00'}]"
GOOD = {"ItemsInfo": ITEMS, "SamplingTimePeriods": PERIODS, "SamplingPeriod": "60000"}


def _store(path: Path) -> Path:
    with HistoryStore.create(path) as store:
        write_points(store, {"A": [(format_time(START + 60_000 * m), float(m)) for m in range(11)]})
    return path


@pytest.fixture(scope="module")
def history(tmp_path_factory) -> Path:
    return _store(tmp_path_factory.mktemp("holes") / "history.sqlite")


@pytest.fixture(scope="module")
def service(history):
    with start_background(history, settings=Settings(), threads=2) as handle:
        yield handle


@pytest.fixture(autouse=True)
def _loopback_without_proxy(monkeypatch):
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")


def _get(service, **params: str) -> requests.Response:
    return requests.get(service.url + ENDPOINT, params={**GOOD, **params}, timeout=TIMEOUT)


@pytest.mark.parametrize(
    "parameter, value, says",
    [
        ("SamplingPeriod", "1e9999999999999999999", "longer than the whole range of times"),
        ("SamplingPeriod", "1.5E+99999999999999999999", "longer than the whole range of times"),
        ("SamplingPeriod", "1e-9999999999999999999", "must be a whole number of milliseconds"),
        ("SamplingPeriod", "0.0e9999999999999999999", "at least 1"),
        ("DCount", "9" * 5000, "DCount must be a whole number from 0 to"),
        ("DCount", "0" * 5000 + "99", "DCount must be a whole number from 0 to"),
    ],
)
def test_numbers_past_arithmetic_are_refused_naming_the_parameter(service, parameter, value, says):
    answer = _get(service, **{parameter: value})
    assert answer.status_code == 400
    body = answer.json()
    assert body["parameter"] == parameter
    assert says in body["message"]


def test_leading_zeros_still_read(service):
    assert _get(service, DCount="0" * 5000 + "3").status_code == 200


@pytest.mark.parametrize(
    "path, params",
    [
        ("/" + "p" * 5000, {}),
        (ENDPOINT, {"SamplingPeriod": "x" * 5000}),
        (ENDPOINT, {"SamplingPeriod": "ü" * 3000}),
    ],
    ids=["path", "parameter", "multibyte"],
)
def test_logged_client_text_is_cut(service, caplog, path, params):
    caplog.set_level(logging.INFO, logger="skarvel.service")
    answer = requests.get(service.url + path, params={**GOOD, **params}, timeout=TIMEOUT)
    assert 400 <= answer.status_code < 500
    lines = [r.getMessage() for r in caplog.records if r.name == "skarvel.service"]
    refusals = [line for line in lines if "refused" in line]
    assert refusals, lines
    for line in refusals:
        assert len(line.encode()) < 400, line[:300]
        assert re.search(r"… \(\d{4,} bytes\)", line), line


def _status_lines(data: bytes) -> list[int]:
    return [int(m) for m in re.findall(rb"HTTP/1\.1 (\d{3}) ", data)]


def _read_all(conn: socket.socket) -> bytes:
    conn.settimeout(TIMEOUT)
    chunks = []
    with contextlib.suppress(ConnectionResetError, socket.timeout):
        while chunk := conn.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


@pytest.mark.parametrize("method", [b"HEAD", b"GET"])
def test_requests_sent_far_ahead_are_cut_off(service, method):
    query = "&".join(f"{k}={requests.utils.quote(v)}" for k, v in GOOD.items())
    one = method + f" {ENDPOINT}?{query} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    sent = 200
    with socket.create_connection((service.host, service.port), timeout=TIMEOUT) as conn:
        conn.sendall(one * sent)
        statuses = _status_lines(_read_all(conn))
    # Answers up to the bound, then one refusal, and the connection ends there.
    assert statuses[-1] == 429, statuses
    assert statuses.count(429) == 1
    assert set(statuses[:-1]) == {200}
    assert server.MAX_AHEAD <= len(statuses) - 1 < sent
    assert _get(service).status_code == 200


def test_a_connection_is_closed_after_its_share_of_requests(service, monkeypatch):
    monkeypatch.setattr(server, "MAX_REQUESTS_PER_CONNECTION", 5)
    one = f"HEAD {ENDPOINT} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    answered = 0
    with socket.create_connection((service.host, service.port), timeout=TIMEOUT) as conn:
        conn.settimeout(TIMEOUT)
        for _ in range(8):
            try:
                conn.sendall(one)
                data = conn.recv(65536)
            except (ConnectionResetError, BrokenPipeError):
                break
            if not data:
                break
            answered += len(_status_lines(data))
            if b"connection: close" in data.lower():
                assert answered == 5
    assert answered == 5


_SOURCE = str(Path(skarvel.__file__).resolve().parents[1])


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def _serve(history: Path, port: int, files: int | None, workers: int = 1) -> subprocess.Popen:
    env = {k: v for k, v in os.environ.items() if not k.startswith("SKARVEL_")}
    env["PYTHONPATH"] = _SOURCE

    def limit() -> None:
        if files is not None:
            import resource

            resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))

    argv = [sys.executable, "-m", "skarvel", "serve", "--history", str(history)]
    return subprocess.Popen(
        [*argv, "--port", str(port), "--threads", "1", "--workers", str(workers)],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=limit,
    )


def _wait_listening(proc: subprocess.Popen, port: int) -> None:
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 1):
            return
        if proc.poll() is not None:
            pytest.fail(f"skarvel serve ended: {proc.stderr.read() if proc.stderr else ''}")
        time.sleep(0.1)
    pytest.fail("skarvel serve did not start listening")


def _serving(proc: subprocess.Popen, workers: int) -> list[int]:
    """The pids of the processes that accept connections: the service itself, or
    its worker processes (not the parent, nor multiprocessing's helper)."""
    if workers == 1:
        return [proc.pid]
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        found = []
        for entry in os.listdir("/proc"):
            with contextlib.suppress(OSError, IndexError, ValueError):
                with open(f"/proc/{entry}/stat") as fh:
                    parent = int(fh.read().rsplit(")", 1)[1].split()[1])
                with open(f"/proc/{entry}/cmdline", "rb") as fh:
                    spawned = b"spawn_main" in fh.read()
                if parent == proc.pid and spawned:
                    found.append(int(entry))
        if len(found) == workers:
            return found
        time.sleep(0.1)
    pytest.fail(f"skarvel serve did not start {workers} workers")


def _fds(pids: list[int]) -> int:
    """The most files one of ``pids`` holds open."""
    return max(len(os.listdir(f"/proc/{pid}/fd")) for pid in pids)


@contextlib.contextmanager
def _running(history: Path, files: int | None, workers: int = 1):
    port = _free_port()
    proc = _serve(history, port, files, workers)
    try:
        _wait_listening(proc, port)
        yield proc, port
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
        if proc.stderr is not None and not proc.stderr.closed:
            proc.stderr.close()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts /proc/PID/fd")
@pytest.mark.parametrize("workers", [1, 2])
def test_out_of_file_descriptors_logs_one_line_and_recovers(history, workers):
    with _running(history, None, workers) as (proc, port):
        requests.get(f"http://127.0.0.1:{port}{ENDPOINT}", params=GOOD, timeout=TIMEOUT)
        baseline = _fds(_serving(proc, workers))
    # Room for a few connections above what the service holds open anyway.
    with _running(history, baseline + 10, workers) as (proc, port):
        serving = _serving(proc, workers)
        clients = []
        try:
            for _ in range(60):
                clients.append(socket.create_connection(("127.0.0.1", port), TIMEOUT))
            time.sleep(3.5)  # the loop retries accepting every second
        finally:
            for c in clients:
                c.close()
        # The service lets the closed connections go, then answers as before.
        deadline = time.monotonic() + 30
        while _fds(serving) > baseline and time.monotonic() < deadline:
            time.sleep(0.2)
        url = f"http://127.0.0.1:{port}{ENDPOINT}"
        status = requests.get(url, params=GOOD, timeout=TIMEOUT).status_code
        proc.terminate()
        _, err = proc.communicate(timeout=20)
    assert status == 200, err[-3000:]
    # One line from each process that ran out (every one: 60 > 2 x 10 connections).
    assert err.count("out of file descriptors") == workers, err[-3000:]
    assert "EMFILE" in err
    assert "Traceback" not in err


class _Answer(threading.Thread):
    """One-shot loopback server: answers the first request with ``data`` and closes."""

    def __init__(self, data: bytes) -> None:
        super().__init__(daemon=True)
        self.data = data
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(TIMEOUT)
        self.address = f"127.0.0.1:{self.sock.getsockname()[1]}"

    def run(self) -> None:
        with contextlib.suppress(OSError), self.sock:
            conn, _ = self.sock.accept()
            with conn:
                conn.settimeout(TIMEOUT)
                conn.recv(65536)
                conn.sendall(self.data)


def _exchange(data: bytes) -> tuple[Exchange, str]:
    fake = _Answer(data)
    fake.start()
    url = f"http://{fake.address}{ENDPOINT}"
    exchange = Exchange(url)
    try:
        exchange.response = requests.get(url, timeout=TIMEOUT)
    except requests.RequestException as exc:
        exchange.error = exc
    fake.join(TIMEOUT)
    return exchange, fake.address


def _head(length: int) -> bytes:
    return (
        b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        + f"Content-Length: {length}\r\nConnection: close\r\n\r\n".encode()
    )


@pytest.mark.parametrize(
    "data, says",
    [
        (_head(100) + b'{"ClearData"', "cut short after 12 of 100 bytes"),
        (_head(5000) + b"{" * 3000, "cut short after 3000 of 5000 bytes"),
        (_head(12) + b'{"ClearData"', "cut short after 12 bytes: its JSON does not end"),
    ],
    ids=["short-of-length", "long-short-of-length", "unended-json"],
)
def test_an_answer_cut_short_is_named_as_such_and_passing(data, says):
    exchange, address = _exchange(data)
    cause = failures.failure_cause({}, exchange, address)
    assert cause is not None
    assert f"the cleaning service's answer was {says}" in cause
    assert address in cause
    assert "cannot connect" not in cause and "no cleaning service" not in cause
    run = SimpleNamespace(exchange=exchange, answer=None)
    assert retry.transient_run(run) is not None


def test_a_closed_port_is_still_cannot_connect():
    port = _free_port()
    exchange = Exchange(f"http://127.0.0.1:{port}{ENDPOINT}")
    try:
        requests.get(exchange.url, timeout=TIMEOUT)
    except requests.RequestException as exc:
        exchange.error = exc
    cause = failures.failure_cause({}, exchange, f"127.0.0.1:{port}")
    assert cause is not None and "no cleaning service answers" in cause
    assert "cut short" not in cause
