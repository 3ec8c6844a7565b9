"""`skarvel serve --workers N`: several processes answering on one listening socket.

The parent binds the listening socket, then starts N worker processes, each
running the whole service (the asyncio front, the Flask application, its own
read-only connections to the history store) on its copy of that socket; the
kernel hands each new connection to one of the processes waiting on it, and a
worker with a request at work leaves new connections to the others. Nothing
is shared between the workers but the socket and the store's file: no lock,
no memory.

The workers are started with the "spawn" method, a fresh interpreter each,
not forked: by the time the parent forks it has imported numpy, whose BLAS
runs threads of its own, and a fork copies a process's locks but not its
threads. Spawning costs a fresh import (about half a second of one core) per
worker and start.

The parent supervises: a worker that ends is started again, at once when it
had run for a while, after a growing pause (half a second, doubling, at most
30 s) when it keeps ending soon after its start, one log line each time.
`shutdown` (SIGINT, SIGTERM in `skarvel serve`) stops every worker with
SIGTERM, then the parent closes the socket: the port is free once `close`
returns. A worker whose parent is gone (killed) stops by itself.

Windows has no way to hand one listening socket to spawned processes that
its event loop can share: the service runs there in one process.
"""

from __future__ import annotations

import logging
import multiprocessing
import os
import signal
import socket
import sys
import time
from dataclasses import dataclass
from multiprocessing.connection import Connection, wait
from pathlib import Path
from typing import Any

from skarvel._cores import usable_cores
from skarvel.errors import SkarvelError
from skarvel.service.settings import Settings

__all__ = [
    "MAX_WORKERS",
    "WorkerStartError",
    "Workers",
    "default_workers",
    "several_supported",
    "WINDOWS_NOTE",
]

MAX_WORKERS = 1024
WINDOWS_NOTE = (
    "several worker processes need a POSIX system (Linux, macOS, BSD); on Windows the service "
    "runs in one process: use --workers 1 (its --threads still answer requests side by side)"
)
# A worker that ran this long before it ended did not die at its start.
_STEADY_SECONDS = 10.0
_BACKOFF_FIRST = 0.5
_BACKOFF_MAX = 30.0
_STOP_SECONDS = 10.0  # a worker has this long to stop after SIGTERM, then it is killed
_START_SECONDS = 120.0
LOG_FORMAT = "%(asctime)s [%(process)d] %(name)s: %(message)s"

log = logging.getLogger("skarvel.service")


class WorkerStartError(SkarvelError, RuntimeError):
    """A worker process could not start serving."""


def several_supported() -> bool:
    return os.name == "posix"


def default_workers() -> int:
    """One worker per core this process may run on (1 where only one process serves)."""
    if not several_supported():
        return 1
    return usable_cores()


def bind(host: str, port: int) -> socket.socket:
    """A listening socket on ``host``:``port`` (the first address that binds)."""
    error: OSError | None = None
    for family, kind, proto, _, address in socket.getaddrinfo(
        host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE
    ):
        sock = socket.socket(family, kind, proto)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6 and hasattr(socket, "IPPROTO_IPV6"):
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            sock.bind(address)
            sock.listen(1024)
            return sock
        except OSError as exc:
            sock.close()
            error = error or exc
    raise error or OSError(f"no address to listen on for {host!r}")


def how_it_ended(exitcode: int | None) -> str:
    if exitcode is None:
        return "ended"
    if exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            name = f"signal {-exitcode}"
        return f"was killed by {name}"
    return f"ended with exit code {exitcode}"


def _log_to_stderr(level: str) -> None:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(LOG_FORMAT))
    logger = logging.getLogger("skarvel.service")
    logger.setLevel(getattr(logging, level.upper()))
    logger.addHandler(handler)
    logger.propagate = False


def _worker_main(
    sock: socket.socket,
    history: str,
    settings: Settings,
    threads: int,
    log_level: str | None,
    link: Connection,
) -> None:
    """One worker process: the service on the shared socket until SIGTERM, or
    until the parent is gone (its end of ``link`` closes)."""
    # Ctrl-C reaches every process of the terminal's group; the parent stops
    # the workers in order.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if log_level is not None:
        _log_to_stderr(log_level)
    try:
        from skarvel.service.app import create_app
        from skarvel.service.server import Server

        server = Server(create_app(history, settings), "", 0, settings, threads, sock=sock)
    except Exception as exc:  # told to the parent, which names it
        link.send(("failed", f"{type(exc).__name__}: {exc}"))
        sys.exit(1)

    def parent_said() -> None:
        try:
            link.recv()
        except (EOFError, OSError):
            server.loop.remove_reader(link.fileno())
            server.shutdown()

    server.loop.add_signal_handler(signal.SIGTERM, server.shutdown)
    server.loop.add_reader(link.fileno(), parent_said)
    link.send(("ready", os.getpid()))
    server.run()


@dataclass
class _Slot:
    index: int
    process: Any = None  # multiprocessing's SpawnProcess, None while waiting to restart
    link: Connection | None = None
    pid: int = 0
    started: float = 0.0
    ready: bool = False
    failures: int = 0  # ends soon after a start in a row
    restart_at: float = 0.0
    replaced: int = 0  # the pid this worker stands in for


class Workers:
    """N worker processes serving one listening socket; `start`, then `run`
    until `shutdown` (from a signal handler or any thread), then `close`."""

    def __init__(
        self,
        history_path: str | Path,
        host: str,
        port: int,
        settings: Settings,
        threads: int,
        workers: int,
        log_level: str | None = None,
    ) -> None:
        if not 1 <= workers <= MAX_WORKERS:
            raise ValueError(f"workers must be from 1 to {MAX_WORKERS}, not {workers}")
        if workers > 1 and not several_supported():
            raise ValueError(WINDOWS_NOTE)
        self.history = str(history_path)
        self.settings = settings
        self.threads = threads
        self.log_level = log_level
        self._context = multiprocessing.get_context("spawn")
        self.sock = bind(host, port)
        name = self.sock.getsockname()
        self.effective_host: str = str(name[0])
        self.effective_port: int = int(name[1])
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._stopping = False
        self._closed = False
        self.slots = [_Slot(i) for i in range(workers)]

    # -- starting -------------------------------------------------------------------

    def _spawn(self, slot: _Slot) -> None:
        mine, theirs = self._context.Pipe(duplex=True)
        process = self._context.Process(
            target=_worker_main,
            args=(self.sock, self.history, self.settings, self.threads, self.log_level, theirs),
            name=f"skarvel-serve-{slot.index}",
            daemon=True,
        )
        process.start()
        theirs.close()  # the worker's end closes with the worker: its ending reads as EOF
        slot.process, slot.link, slot.pid = process, mine, process.pid or 0
        slot.started = time.monotonic()
        slot.ready = False

    def _hear(self, slot: _Slot) -> tuple[str | None, bool]:
        """Read the worker's word: what failed, if it did, and whether the worker
        said so itself (else it ended without a word)."""
        assert slot.link is not None
        try:
            what, detail = slot.link.recv()
        except (EOFError, OSError):
            slot.process.join(_STOP_SECONDS)
            return f"the worker process {how_it_ended(slot.process.exitcode)}", False
        if what == "ready":
            slot.ready = True
            return None, True
        return str(detail), True

    def start(self, timeout: float = _START_SECONDS) -> None:
        """Start every worker and wait until each serves; WorkerStartError (after
        stopping the others) when one cannot."""
        for slot in self.slots:
            self._spawn(slot)
        deadline = time.monotonic() + timeout
        while not self._stopping:
            waiting = [s for s in self.slots if not s.ready]
            if not waiting:
                break
            left = deadline - time.monotonic()
            if left <= 0:
                self.close()
                raise WorkerStartError(
                    f"{len(waiting)} worker process(es) did not start serving within {timeout:g} s"
                )
            links = {s.link: s for s in waiting if s.link is not None}
            for link in wait([*links, self._wake_r], left):
                slot = links.get(link)  # type: ignore[call-overload]
                failure = self._hear(slot)[0] if slot is not None else None
                if failure:
                    self.close()
                    raise WorkerStartError(f"a worker process could not start serving: {failure}")
        self._drain_wake()
        log.info(
            "%d worker processes answer on %s:%d: pids %s",
            len(self.slots),
            self.effective_host,
            self.effective_port,
            ", ".join(str(s.pid) for s in self.slots),
        )

    # -- supervising ----------------------------------------------------------------

    def _ended(self, slot: _Slot) -> None:
        slot.process.join(_STOP_SECONDS)
        code = slot.process.exitcode
        if slot.link is not None:
            slot.link.close()
        now = time.monotonic()
        lived = now - slot.started
        slot.process, slot.link = None, None
        if self._stopping:
            return
        if lived >= _STEADY_SECONDS:
            slot.failures = 0
            delay = 0.0
        else:
            slot.failures += 1
            delay = min(_BACKOFF_MAX, _BACKOFF_FIRST * 2 ** (slot.failures - 1))
        slot.restart_at = now + delay
        slot.replaced = slot.pid
        log.warning(
            "worker process %d %s after %.1f s; starting another %s",
            slot.pid,
            how_it_ended(code),
            lived,
            "now" if delay == 0 else f"in {delay:g} s",
        )

    def run(self) -> None:
        """Supervise the workers until `shutdown`, then stop them (`close`)."""
        try:
            self._supervise()
        finally:
            self.close()

    def _supervise(self) -> None:
        while not self._stopping:
            now = time.monotonic()
            restarts = [s.restart_at for s in self.slots if s.process is None]
            timeout = max(0.0, min(restarts) - now) if restarts else None
            watched: list[Any] = [self._wake_r]
            for slot in self.slots:
                if slot.process is not None:
                    watched.append(slot.process.sentinel)
                    if not slot.ready and slot.link is not None:
                        watched.append(slot.link)
            ready = wait(watched, timeout)
            self._drain_wake()
            for slot in self.slots:
                if slot.process is None:
                    if slot.restart_at <= time.monotonic() and not self._stopping:
                        self._spawn(slot)
                    continue
                if not slot.ready and slot.link in ready:
                    failure, said = self._hear(slot)
                    if slot.ready:
                        log.info(
                            "worker process %d started in place of %d", slot.pid, slot.replaced
                        )
                    elif failure and said:
                        log.warning("worker process %d could not start: %s", slot.pid, failure)
                if slot.process.sentinel in ready or not slot.process.is_alive():
                    self._ended(slot)

    def _drain_wake(self) -> None:
        try:
            while self._wake_r.recv(4096):
                pass
        except (BlockingIOError, OSError):
            pass

    def shutdown(self) -> None:
        """Make `run` (or `start`) return; callable from a signal handler or any thread."""
        self._stopping = True
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass

    @property
    def pids(self) -> list[int]:
        return [s.pid for s in self.slots if s.process is not None]

    def close(self) -> None:
        """Stop every worker (SIGTERM, then SIGKILL after a while) and free the port."""
        if self._closed:
            return
        self._closed = True
        self._stopping = True
        running = [s for s in self.slots if s.process is not None]
        for slot in running:
            if slot.process.is_alive():
                slot.process.terminate()
        deadline = time.monotonic() + _STOP_SECONDS
        for slot in running:
            slot.process.join(max(0.0, deadline - time.monotonic()))
            if slot.process.is_alive():
                log.warning(
                    "worker process %d did not stop within %g s: killed", slot.pid, _STOP_SECONDS
                )
                slot.process.kill()
                slot.process.join(_STOP_SECONDS)
            if slot.link is not None:
                slot.link.close()
            slot.process, slot.link = None, None
        self.sock.close()
        self._wake_r.close()
        self._wake_w.close()
