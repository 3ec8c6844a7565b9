"""Running the cleaning service under waitress, in the foreground or in a background thread."""

from __future__ import annotations

import threading
from pathlib import Path
from typing import Any

import waitress

from skarvel.service.app import create_app
from skarvel.service.settings import Settings

__all__ = ["ServiceHandle", "start_background", "make_server"]

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8765
# waitress's own bound on a request's head; kept above ours so that an
# over-long query gets our JSON answer, not waitress's plain-text one.
_HEADER_SLACK = 65536


def make_server(
    history_path: str | Path,
    host: str = DEFAULT_HOST,
    port: int = DEFAULT_PORT,
    settings: Settings | None = None,
    threads: int = 4,
) -> Any:
    """A bound waitress server for the service (not yet running)."""
    settings = Settings.from_env() if settings is None else settings
    app = create_app(history_path, settings)
    return waitress.create_server(
        app,
        host=host,
        port=port,
        threads=threads,
        ident="skarvel-clean",
        max_request_header_size=max(262144, settings.max_query_length + _HEADER_SLACK),
    )


def _host_port(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class ServiceHandle:
    """A service running in a daemon thread; `stop` ends it (also on leaving a ``with``)."""

    def __init__(self, server: Any) -> None:
        self._server = server
        self.host: str = server.effective_host
        self.port: int = int(server.effective_port)
        self.host_port = _host_port(self.host, self.port)
        self.url = f"http://{self.host_port}"
        self._thread = threading.Thread(
            target=server.run, name=f"skarvel-clean-{self.port}", daemon=True
        )
        self._stopped = False
        self._thread.start()

    def _close_all(self) -> None:
        # Runs inside the server's own loop thread (through its trigger), so
        # the socket map is not changed under the loop's feet.
        server = self._server
        for channel in list(server._map.values()):
            if channel is not server and channel is not server.trigger:
                channel.handle_close()
        server.close()  # listening socket and trigger; the loop then ends

    def stop(self, timeout: float = 10.0) -> None:
        if self._stopped:
            return
        self._stopped = True
        if self._thread.is_alive():
            self._server.trigger.pull_trigger(self._close_all)
            self._thread.join(timeout)
        else:
            self._close_all()
        self._server.task_dispatcher.shutdown()

    def __enter__(self) -> ServiceHandle:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = "stopped" if self._stopped else "running"
        return f"<ServiceHandle {self.url} {state}>"


def start_background(
    history_path: str | Path,
    host: str = DEFAULT_HOST,
    port: int = 0,
    settings: Settings | None = None,
    threads: int = 4,
) -> ServiceHandle:
    """Start the service on ``host``:``port`` (0: a free port) in a daemon thread.

    The handle's ``host_port`` ("127.0.0.1:PORT") is what ``config._CLEAN_IP`` takes.
    """
    return ServiceHandle(make_server(history_path, host, port, settings, threads))
