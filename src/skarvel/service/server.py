"""Serving the cleaning service: a small HTTP/1.1 front on asyncio, in the
foreground or in a background thread.

Why a front of our own: the service must stay answerable while hundreds of
connections send nothing or trickle their request heads, and no common Python
WSGI server bounds the time a client may take to send its head (their
inactivity time-outs restart with every byte received), while thread-per-
connection servers let a few hundred slow clients take every worker. Here:

- one asyncio event loop holds every connection (epoll/kqueue, IOCP on
  Windows): an idle socket costs a few kilobytes and no thread;
- the h11 library parses HTTP/1.1 (framing, header syntax, size of the head);
- a connection has ``header_timeout`` seconds, from its opening or from the
  end of its previous answer, to deliver a complete request head; then it is
  closed (408 when it had started one);
- at ``max_connections`` a new connection closes the one that has waited
  longest for its head, so a crowd of idle sockets cannot shut others out;
- a request that announces a body gets 413 at once: the body is never read;
- the WSGI application (Flask) runs on a pool of worker threads; the answer
  is written back with flow control, and a client that stops reading it for
  ``SEND_TIMEOUT`` seconds is dropped.

Addresses reachable from other machines belong behind a reverse proxy that
terminates TLS and sheds abusive clients; the front is what keeps the service
itself answerable.
"""

from __future__ import annotations

import asyncio
import errno
import io
import json
import logging
import sys
import threading
import time
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable, Iterable, List, Tuple
from urllib.parse import unquote_to_bytes

import h11

from skarvel.service.app import create_app
from skarvel.service.settings import Settings, log_text

__all__ = ["ServiceHandle", "start_background", "make_server", "Server", "MAX_THREADS"]

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8765
MAX_THREADS = 256
# The bound on a request head stays above the query-length limit, so that an
# over-long query gets the application's own JSON answer.
_HEAD_SLACK = 65536
# Seconds an answer may wait for its client to read on.
SEND_TIMEOUT = 60.0
# After refusing a request whose body was never read, go on discarding what
# the client still sends for a moment (at most this many seconds and bytes),
# so that it reads the refusal instead of a reset connection.
_LINGER_SECONDS = 2.0
_LINGER_BYTES = 4 * 2**20
_WRITE_PIECE = 256 * 1024
# Requests a client may send ahead of their answers on one connection (they
# wait, unread past one socket read, while the one before is answered); the
# one after gets 429 and the connection closes. And the most requests one
# connection is answered in turn before it is closed (the client reconnects).
MAX_AHEAD = 16
MAX_REQUESTS_PER_CONNECTION = 1000
# An accept that fails for want of file descriptors or memory: asyncio tries
# again a second later; one log line says so at most this often (seconds).
_ACCEPT_FAULTS = frozenset({errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM})
_ACCEPT_FAULT_LOG_EVERY = 60.0

log = logging.getLogger("skarvel.service")

Answer = Tuple[int, bytes, List[Tuple[bytes, bytes]], List[bytes]]


def _json_body(error: str, message: str) -> bytes:
    return json.dumps({"error": error, "message": message}, separators=(",", ":")).encode()


def _raise_file_limit(wanted: int) -> int:
    """Raise this process's limit on open files towards ``wanted``; the limit in force."""
    try:
        import resource
    except ImportError:  # Windows: sockets are not bounded this way
        return wanted
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
            soft = target
        except (ValueError, OSError):
            pass
    return wanted if soft == resource.RLIM_INFINITY else soft


def _environ(request: h11.Request, server: tuple[str, int], peer: Any) -> dict[str, Any]:
    target = request.target
    if not target.startswith(b"/"):
        # Absolute form ("http://host/path"): the path is what follows the authority.
        after = target.split(b"://", 1)[-1]
        slash = after.find(b"/")
        target = after[slash:] if slash >= 0 else b"/"
    path, _, query = target.partition(b"?")
    environ: dict[str, Any] = {
        "REQUEST_METHOD": request.method.decode("ascii", "replace"),
        "SCRIPT_NAME": "",
        "PATH_INFO": unquote_to_bytes(path).decode("latin-1"),
        "QUERY_STRING": query.decode("latin-1"),
        "SERVER_NAME": str(server[0]),
        "SERVER_PORT": str(server[1]),
        "SERVER_PROTOCOL": "HTTP/" + request.http_version.decode("ascii"),
        "REMOTE_ADDR": str(peer[0]) if isinstance(peer, tuple) else "",
        "REMOTE_PORT": str(peer[1]) if isinstance(peer, tuple) else "",
        "CONTENT_LENGTH": "0",
        "wsgi.version": (1, 0),
        "wsgi.url_scheme": "http",
        "wsgi.input": io.BytesIO(b""),
        "wsgi.errors": sys.stderr,
        "wsgi.multithread": True,
        "wsgi.multiprocess": False,
        "wsgi.run_once": False,
    }
    for name, value in request.headers:
        text = name.decode("latin-1")
        if "_" in text:
            continue  # "X_A" would pass for "X-A": refuse the ambiguity
        key = text.upper().replace("-", "_")
        if key in ("CONTENT_LENGTH", "CONTENT_TYPE"):
            continue  # no body is ever read
        key = "HTTP_" + key
        decoded = value.decode("latin-1")
        environ[key] = environ[key] + "," + decoded if key in environ else decoded
    return environ


def _call_app(app: Callable[..., Iterable[bytes]], environ: dict[str, Any]) -> Answer:
    """Run the WSGI application; its status, headers and body pieces."""
    captured: dict[str, Any] = {}
    written: list[bytes] = []

    def start_response(status: str, headers: list[tuple[str, str]], exc_info: Any = None) -> Any:
        captured["status"] = status
        captured["headers"] = headers
        return written.append

    result = app(environ, start_response)
    try:
        parts = written + [bytes(p) if not isinstance(p, bytes) else p for p in result if p]
    finally:
        close = getattr(result, "close", None)
        if close is not None:
            close()
    code, _, reason = captured["status"].partition(" ")
    headers = [
        (k.encode("latin-1"), v.encode("latin-1"))
        for k, v in captured["headers"]
        if k.lower() != "connection"
    ]
    return int(code), reason.encode("latin-1"), headers, parts


class _Connection(asyncio.Protocol):
    """One client connection: its head under a deadline, one request at a time."""

    def __init__(self, server: Server) -> None:
        self.server = server
        self.loop = server.loop
        self.transport: asyncio.Transport | None = None
        self.h11 = h11.Connection(h11.SERVER, max_incomplete_event_size=server.max_head)
        self.request: h11.Request | None = None
        self.busy = False  # a request is being answered
        self.closing = False  # close once the current answer is out
        self.closed = False
        self.discarding = -1  # bytes discarded after an early refusal; -1: not discarding
        self.received = False  # bytes of the current head have arrived
        self.timer: asyncio.TimerHandle | None = None  # head deadline, or the linger's end
        self.stall: asyncio.TimerHandle | None = None  # the client stopped reading
        self.out: deque[memoryview] = deque()
        self.write_paused = False
        self.finish_after_write = False
        self.peer: Any = None
        self.ahead = 0  # requests taken from what one read brought in
        self.served = 0  # requests answered on this connection

    # -- asyncio callbacks -----------------------------------------------------------

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self.transport = transport
        self.peer = transport.get_extra_info("peername")
        transport.set_write_buffer_limits(high=_WRITE_PIECE)
        if self.server.closing:
            transport.abort()
            return
        if not self.server.admit(self):
            self.refuse(503, "unavailable", "the service has too many connections; try again")
            return
        self.wait_for_head()

    def connection_lost(self, exc: Exception | None) -> None:
        self.closed = True
        self.cancel_timer()
        if self.stall is not None:
            self.stall.cancel()
        self.out.clear()
        self.server.forget(self)

    def data_received(self, data: bytes) -> None:
        if self.discarding >= 0:
            self.discarding += len(data)
            if self.discarding > _LINGER_BYTES:
                self.abort()
            return
        if self.closing:
            return
        self.received = True
        self.ahead = 0
        self.h11.receive_data(data)
        self.process()

    def eof_received(self) -> bool:
        if self.discarding < 0 and not self.closing:
            self.h11.receive_data(b"")
            self.process()
        return True  # keep our side open until the answer is out

    def pause_writing(self) -> None:
        self.write_paused = True
        if self.stall is None:
            self.stall = self.loop.call_later(SEND_TIMEOUT, self.send_stalled)

    def resume_writing(self) -> None:
        self.write_paused = False
        if self.stall is not None:
            self.stall.cancel()
            self.stall = None
        self.flush()

    # -- timers ----------------------------------------------------------------------

    def cancel_timer(self) -> None:
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None

    def arm(self, delay: float, callback: Callable[[], None]) -> None:
        self.cancel_timer()
        self.timer = self.loop.call_later(delay, callback)

    def wait_for_head(self) -> None:
        self.received = False
        self.server.mark_waiting(self)
        self.arm(self.server.settings.header_timeout, self.head_timed_out)

    def head_timed_out(self) -> None:
        self.timer = None
        if self.busy or self.closed:
            return
        if self.received:
            self.refuse(
                408,
                "request timeout",
                f"the request head did not arrive within {self.server.settings.header_timeout} s",
            )
        else:
            log.debug(
                "closed a connection from %s idle for %s s",
                self.peer,
                self.server.settings.header_timeout,
            )
            self.abort()

    def send_stalled(self) -> None:
        self.stall = None
        log.info(
            "dropped a connection from %s that read nothing of its answer for %s s",
            self.peer,
            SEND_TIMEOUT,
        )
        self.abort()

    # -- requests --------------------------------------------------------------------

    def process(self) -> None:
        while not self.busy and not self.closing and not self.closed:
            if self.h11.their_state is h11.ERROR:
                self.abort()  # refused already, or broken off by the client
                return
            try:
                event = self.h11.next_event()
            except h11.RemoteProtocolError as exc:
                status = exc.error_status_hint if 400 <= exc.error_status_hint < 500 else 400
                if status == 431:
                    message = f"the request head is longer than {self.server.max_head} bytes"
                    self.refuse(431, "too large", message)
                else:
                    self.refuse(status, "bad request", f"malformed HTTP request: {exc}")
                return
            if event is h11.NEED_DATA or event is h11.PAUSED:
                return
            if isinstance(event, h11.ConnectionClosed):
                self.abort()
                return
            if isinstance(event, h11.Request):
                self.cancel_timer()
                self.ahead += 1
                if self.ahead > MAX_AHEAD:
                    self.refuse(
                        429,
                        "too many requests",
                        f"more than {MAX_AHEAD} requests sent ahead of their answers on one "
                        "connection; wait for each answer before sending the next",
                        head=event.method == b"HEAD",
                    )
                    return
                self.request = event
                if self.announces_body(event):
                    if event.method in (b"GET", b"HEAD"):
                        self.refuse(
                            413,
                            "too large",
                            "a GET request takes no body; send the parameters in the query string",
                        )
                        return
                    # Other methods get the application's answer (405), then
                    # the connection closes: their body stays unread.
                    self.closing = True
                    self.dispatch(event)
                    return
            elif isinstance(event, h11.EndOfMessage) and self.request is not None:
                self.dispatch(self.request)
                return

    @staticmethod
    def announces_body(request: h11.Request) -> bool:
        for name, value in request.headers:
            if name == b"transfer-encoding":
                return True
            if name == b"content-length" and value.strip() != b"0":
                return True
        return False

    def dispatch(self, request: h11.Request) -> None:
        assert self.transport is not None
        self.busy = True
        self.server.mark_busy(self)
        self.transport.pause_reading()
        environ = _environ(request, self.server.address, self.peer)
        future = self.loop.run_in_executor(
            self.server.executor, _call_app, self.server.app, environ
        )
        self.server.pending.add(future)
        future.add_done_callback(self.answered)

    def answered(self, future: asyncio.Future) -> None:
        self.server.pending.discard(future)
        if self.closed or future.cancelled():
            return
        try:
            status, reason, headers, parts = future.result()
        except Exception:
            log.exception("the service failed to answer a request")
            body = _json_body("internal error", "the service failed to answer this request")
            status, reason = 500, b"Internal Server Error"
            headers = [
                (b"content-type", b"application/json; charset=utf-8"),
                (b"content-length", str(len(body)).encode()),
            ]
            parts = [body]
        self.respond(status, reason, headers, parts)

    def respond(
        self, status: int, reason: bytes, headers: list[tuple[bytes, bytes]], parts: list[bytes]
    ) -> None:
        self.served += 1
        if self.served >= MAX_REQUESTS_PER_CONNECTION:
            self.closing = True
        if self.closing:
            headers = [*headers, (b"connection", b"close")]
        try:
            self.queue(
                self.h11.send(h11.Response(status_code=status, headers=headers, reason=reason))
            )
            for part in parts:
                for piece in self.h11.send_with_data_passthrough(h11.Data(data=part)) or ():
                    self.queue(piece)
            self.queue(self.h11.send(h11.EndOfMessage()))
        except h11.LocalProtocolError:
            log.exception("could not frame an answer")
            self.abort()
            return
        self.finish_after_write = True
        self.flush()

    def queue(self, data: Any) -> None:
        if data:
            self.out.append(memoryview(data).cast("B"))

    def flush(self) -> None:
        if self.closed or self.transport is None:
            return
        while self.out and not self.write_paused:
            buf = self.out[0]
            if len(buf) > _WRITE_PIECE:
                self.transport.write(buf[:_WRITE_PIECE])
                self.out[0] = buf[_WRITE_PIECE:]
            else:
                self.transport.write(buf)
                self.out.popleft()
        if not self.out and self.finish_after_write:
            self.finish_after_write = False
            self.finished()

    def finished(self) -> None:
        """The whole answer is handed to the transport."""
        assert self.transport is not None
        if self.discarding >= 0:
            return
        if self.closing or self.h11.our_state is not h11.DONE:
            self.linger()
            return
        try:
            # The request's end may still wait in h11's buffer.
            while self.h11.their_state is h11.SEND_BODY:
                if self.h11.next_event() is h11.NEED_DATA:
                    break
            self.h11.start_next_cycle()
        except (h11.LocalProtocolError, h11.RemoteProtocolError):
            self.close()
            return
        self.busy = False
        self.request = None
        self.transport.resume_reading()
        self.wait_for_head()
        self.process()  # a pipelined request may be waiting already

    def refuse(self, status: int, error: str, message: str, head: bool = False) -> None:
        """Answer with a JSON error and close, without reading more of the request."""
        log.info(
            "%s refused %d (-): %s", self.peer[0] if self.peer else "-", status, log_text(message)
        )
        body = _json_body(error, message)
        headers = [
            (b"content-type", b"application/json; charset=utf-8"),
            (b"content-length", str(len(body)).encode()),
            (b"connection", b"close"),
        ]
        self.cancel_timer()
        self.closing = True
        self.busy = True
        if self.h11.our_state in (h11.IDLE, h11.SEND_RESPONSE):
            try:
                data = self.h11.send(h11.Response(status_code=status, headers=headers))
                if not head:  # the answer to HEAD has the head only
                    data += self.h11.send(h11.Data(data=body))
                data += self.h11.send(h11.EndOfMessage())
            except h11.LocalProtocolError:
                data = None
        else:
            data = None
        if data is None:
            self.abort()
            return
        self.queue(data)
        self.flush()
        self.linger()

    def linger(self) -> None:
        """Half-close, discard what the client still sends for a moment, then close."""
        assert self.transport is not None
        self.discarding = 0
        if not self.transport.is_reading():
            self.transport.resume_reading()
        if self.transport.can_write_eof():
            try:
                self.transport.write_eof()
            except (OSError, RuntimeError):
                pass
        self.arm(_LINGER_SECONDS, self.close)

    def close(self) -> None:
        self.cancel_timer()
        self.closing = True
        if self.transport is not None and not self.closed:
            self.transport.close()

    def abort(self) -> None:
        self.cancel_timer()
        self.closing = True
        if self.transport is not None and not self.closed:
            self.transport.abort()


class Server:
    """The cleaning service bound to its address; `run` serves until `shutdown`."""

    def __init__(
        self,
        app: Any,
        host: str,
        port: int,
        settings: Settings,
        threads: int,
    ) -> None:
        if not 1 <= threads <= MAX_THREADS:
            raise ValueError(f"threads must be from 1 to {MAX_THREADS}, not {threads}")
        self.app = app
        self.settings = settings
        self.max_head = max(_HEAD_SLACK, settings.max_query_length + _HEAD_SLACK)
        # Room for the listening socket, the store and the worker threads' files.
        limit = _raise_file_limit(settings.max_connections + 64 + threads)
        self.max_connections = max(16, min(settings.max_connections, limit - 64 - threads))
        if self.max_connections < settings.max_connections:
            log.warning(
                "this process may open only %d files: at most %d connections instead of %d",
                limit,
                self.max_connections,
                settings.max_connections,
            )
        self.loop = asyncio.new_event_loop()
        self.loop.set_exception_handler(self._loop_fault)
        self.accept_faults = 0
        self._accept_fault_logged: float | None = None
        self.executor = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="skarvel-clean")
        # Waiting connections in the order they started waiting, then busy ones.
        self.waiting: dict[_Connection, None] = {}
        self.busy: dict[_Connection, None] = {}
        self.pending: set[asyncio.Future] = set()  # answers being worked out
        self.closing = False
        try:
            self._server = self.loop.run_until_complete(
                self.loop.create_server(
                    lambda: _Connection(self), host, port, backlog=1024, reuse_address=True
                )
            )
        except BaseException:
            self.loop.close()
            self.executor.shutdown(wait=False)
            raise
        sockname = self._server.sockets[0].getsockname()
        self.effective_host: str = str(sockname[0])
        self.effective_port: int = int(sockname[1])
        self.address = (self.effective_host, self.effective_port)
        self._stopped = threading.Event()

    def _loop_fault(self, loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
        """Failed accepts for want of resources: one log line now and then, not a
        traceback per connection (the loop tries again a second later)."""
        exc = context.get("exception")
        if not (isinstance(exc, OSError) and exc.errno in _ACCEPT_FAULTS):
            loop.default_exception_handler(context)
            return
        self.accept_faults += 1
        now = time.monotonic()
        last = self._accept_fault_logged
        if last is not None and now - last < _ACCEPT_FAULT_LOG_EVERY:
            return
        self._accept_fault_logged = now
        what = (
            "out of file descriptors"
            if exc.errno in (errno.EMFILE, errno.ENFILE)
            else "out of memory for sockets"
        )
        log.warning(
            "cannot accept connections: %s (%s, %d accepts failed so far); accepting "
            "again every second. Raise the open-files limit (ulimit -n) or lower "
            "--max-connections",
            what,
            errno.errorcode.get(exc.errno or 0, exc.errno),
            self.accept_faults,
        )

    # -- connection book-keeping (loop thread only) ---------------------------------

    def admit(self, conn: _Connection) -> bool:
        while len(self.waiting) + len(self.busy) >= self.max_connections:
            if not self.waiting:
                return False
            oldest = next(iter(self.waiting))
            del self.waiting[oldest]
            oldest.abort()
        return True

    def mark_waiting(self, conn: _Connection) -> None:
        self.busy.pop(conn, None)
        self.waiting.pop(conn, None)
        self.waiting[conn] = None

    def mark_busy(self, conn: _Connection) -> None:
        self.waiting.pop(conn, None)
        self.busy[conn] = None

    def forget(self, conn: _Connection) -> None:
        self.waiting.pop(conn, None)
        self.busy.pop(conn, None)

    @property
    def connections(self) -> int:
        return len(self.waiting) + len(self.busy)

    # -- running --------------------------------------------------------------------

    def run(self) -> None:
        """Serve until `shutdown` (from any thread) or KeyboardInterrupt."""
        asyncio.set_event_loop(self.loop)
        try:
            self.loop.run_forever()
        finally:
            self.close()

    def shutdown(self) -> None:
        """Make `run` return; callable from any thread, also just before `run` starts."""
        if not self.loop.is_closed():
            try:
                self.loop.call_soon_threadsafe(self.loop.stop)
            except RuntimeError:  # closed meanwhile
                pass

    def close(self) -> None:
        """Close the listening socket and every connection (in the loop's thread,
        or for a server that never ran)."""
        if self.loop.is_closed():
            return
        self.closing = True
        # Stop accepting first, then let connections accepted a moment ago get
        # their protocol (which closes them at once): closing the server under
        # a connection still being set up leaves its socket open.
        for sock in self._server.sockets:
            try:
                self.loop.remove_reader(sock.fileno())
            except (NotImplementedError, ValueError, OSError):
                pass  # the Windows loop has no readers; it tracks its accepts itself
        for _ in range(3):
            self.loop.run_until_complete(asyncio.sleep(0))
        self._server.close()
        for _ in range(5):
            for conn in [*self.waiting, *self.busy]:
                conn.abort()
            for future in self.pending:
                future.cancel()  # a worker that finishes later finds nobody waiting
            self.loop.run_until_complete(asyncio.sleep(0))
        self.loop.close()
        try:
            self.executor.shutdown(wait=False, cancel_futures=True)
        except TypeError:  # Python 3.8
            self.executor.shutdown(wait=False)
        self._stopped.set()

    def wait_stopped(self, timeout: float | None = None) -> bool:
        return self._stopped.wait(timeout)


def make_server(
    history_path: str | Path,
    host: str = DEFAULT_HOST,
    port: int = DEFAULT_PORT,
    settings: Settings | None = None,
    threads: int = 4,
) -> Server:
    """A bound server for the service (not yet running)."""
    settings = Settings.from_env() if settings is None else settings
    app = create_app(history_path, settings)
    return Server(app, host, port, settings, threads)


def _host_port(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class ServiceHandle:
    """A service running in a daemon thread; `stop` ends it (also on leaving a ``with``)."""

    def __init__(self, server: Server) -> None:
        self._server = server
        self.host: str = server.effective_host
        self.port: int = server.effective_port
        self.host_port = _host_port(self.host, self.port)
        self.url = f"http://{self.host_port}"
        self._thread = threading.Thread(
            target=server.run, name=f"skarvel-clean-{self.port}", daemon=True
        )
        self._stopped = False
        self._thread.start()

    @property
    def server(self) -> Server:
        return self._server

    def stop(self, timeout: float = 10.0) -> None:
        if self._stopped:
            return
        self._stopped = True
        self._server.shutdown()
        self._thread.join(timeout)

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
