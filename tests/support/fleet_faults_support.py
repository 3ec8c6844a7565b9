"""What the tests of interrupted fleet runs share: a gate in front of the cleaning
service that holds a run at a known model, a ``skarvel fleet`` subprocess whose
stderr can be waited on, and real ``dask scheduler``/``dask worker`` processes."""

from __future__ import annotations

import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import skarvel

# The package under test, also in the subprocesses (wherever it is imported from).
PACKAGE_ROOT = str(Path(skarvel.__file__).resolve().parent.parent)
WAIT = 120.0  # seconds any awaited event may take on a loaded machine before the test fails


def child_env(**extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("SKARVEL_")}
    env["PYTHONPATH"] = os.pathsep.join(
        [PACKAGE_ROOT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    env.update(extra)
    return env


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, what: str, timeout: float = WAIT, every: float = 0.05):
    """Poll ``condition`` until it gives a true value (returned); fail naming ``what``."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(every)


class Gate:
    """A TCP relay in front of the cleaning service. Open, it passes every connection
    through; after :meth:`hold_after` (n) it passes the next n and holds the rest
    unanswered, so that a run stops at a known model until :meth:`release` lets the
    held ones through (or :meth:`drop` closes them). The engine asks the service one
    request per connection."""

    def __init__(self, target: str) -> None:
        host, port = target.rsplit(":", 1)
        self.target = (host, int(port))
        self.server = socket.create_server(("127.0.0.1", 0))
        self.host_port = f"127.0.0.1:{self.server.getsockname()[1]}"
        self._lock = threading.Lock()
        self._passes: int | None = None  # None: open
        self._held: list[socket.socket] = []
        self.held = threading.Event()
        self._stop = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def hold_after(self, n: int) -> None:
        with self._lock:
            self._passes = n
            self.held.clear()

    def release(self) -> None:
        with self._lock:
            self._passes = None
            held, self._held = self._held, []
        for conn in held:
            self._relay(conn)

    def drop(self) -> None:
        with self._lock:
            self._passes = None
            held, self._held = self._held, []
        for conn in held:
            conn.close()

    def close(self) -> None:
        self._stop = True
        self.drop()
        self.server.close()

    def _accept(self) -> None:
        while not self._stop:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with self._lock:
                if self._passes is not None and self._passes <= 0:
                    self._held.append(conn)
                    self.held.set()
                    continue
                if self._passes is not None:
                    self._passes -= 1
            self._relay(conn)

    def _relay(self, conn: socket.socket) -> None:
        threading.Thread(target=self._pipe, args=(conn,), daemon=True).start()

    def _pipe(self, conn: socket.socket) -> None:
        try:
            upstream = socket.create_connection(self.target)
        except OSError:
            conn.close()
            return
        pair = {conn: upstream, upstream: conn}
        try:
            while pair:
                ready, _, _ = select.select(list(pair), [], [], 1.0)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        other = pair.pop(s)
                        pair.pop(other, None)
                        try:
                            other.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
                        break
                    pair[s].sendall(data)
        except OSError:
            pass
        finally:
            conn.close()
            upstream.close()


class Fleet:
    """``skarvel fleet ARGS`` in a subprocess running the package under test; its
    stderr lines are collected as they come, to be waited on."""

    def __init__(self, *args: str, cwd: Path, env: dict[str, str] | None = None) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "skarvel", "fleet", *args],
            cwd=cwd,
            env=env or child_env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,  # a process group of its own, to be signalled whole
        )
        self.lines: list[str] = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.stdout = ""

    def _read(self) -> None:
        assert self.proc.stderr is not None
        with self.proc.stderr:
            for line in self.proc.stderr:
                self.lines.append(line.rstrip("\n"))

    def wait_for_line(self, pattern: str) -> re.Match:
        def found():
            for line in list(self.lines):
                match = re.search(pattern, line)
                if match:
                    return match
            if self.proc.poll() is not None:
                self._reader.join(5)
                raise AssertionError(
                    f"skarvel fleet ended ({self.proc.returncode}) before a line matching "
                    f"{pattern!r}:\n" + self.stderr
                )
            return None

        return wait_until(found, f"a line matching {pattern!r}")

    def finish(self) -> int:
        assert self.proc.stdout is not None
        with self.proc.stdout:
            self.stdout = self.proc.stdout.read()
        self.proc.wait(timeout=WAIT * 2)
        self._reader.join(WAIT)
        return self.proc.returncode

    @property
    def stderr(self) -> str:
        return "\n".join(self.lines)

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        if not self.proc.stdout.closed:
            self.finish()


class DaskCluster:
    """A real ``dask scheduler`` and one ``dask worker`` on free loopback ports."""

    def __init__(self, cwd: Path) -> None:
        self.port = free_port()
        self.address = f"tcp://127.0.0.1:{self.port}"
        # Every port on the loopback, the dashboards' free ones included.
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        common = {"cwd": cwd, "env": child_env(), "start_new_session": True, **quiet}
        self.scheduler = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "distributed.cli.dask_scheduler",
                "--host",
                "127.0.0.1",
                "--port",
                str(self.port),
                "--dashboard-address",
                "127.0.0.1:0",
                "--no-show",
            ],
            **common,
        )
        self.worker = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "distributed.cli.dask_worker",
                self.address,
                "--host",
                "127.0.0.1",
                "--nthreads",
                "1",
                "--no-nanny",
                "--dashboard-address",
                "127.0.0.1:0",
            ],
            **common,
        )
        wait_until(self._ready, f"a Dask worker at {self.address}")

    def _ready(self) -> bool:
        from distributed import Client

        try:
            with Client(self.address, timeout="2s") as client:
                return len(client.scheduler_info()["workers"]) >= 1
        except (OSError, TimeoutError):
            return False

    def kill_scheduler(self) -> None:
        self.scheduler.send_signal(signal.SIGKILL)
        self.scheduler.wait(timeout=WAIT)

    def close(self) -> None:
        for proc in (self.worker, self.scheduler):
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=WAIT)
