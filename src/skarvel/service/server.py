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
  ``SEND_TIMEOUT`` seconds is dropped;
- the answers held for clients still reading them are bounded
  (``answer_memory``): a new answer that does not fit closes the slowest
  readers to make room, or gets 503 when that cannot make room.

Several processes may serve one listening socket (`skarvel.service.workers`):
each runs its own front and application, and takes a new connection only
while it has no request at work, so that concurrent requests go to different
processes.

Addresses reachable from other machines belong behind a reverse proxy that
terminates TLS and sheds abusive clients; the front is what keeps the service
itself answerable.
"""

from __future__ import annotations

import asyncio
import ctypes
import errno
import functools
import io
import json
import logging
import math
import socket
import sys
import threading
import time
from collections import deque
from collections.abc import Callable, Iterable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any
from urllib.parse import unquote_to_bytes

import h11

from skarvel.service.app import RETRY_AFTER, create_app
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
# A process sharing its listening socket with others, after it accepted a
# connection, leaves the next ones to the others until that connection's
# request is answered, or for this many seconds when no request comes (a
# client sends its request right after connecting).
_TURN_SECONDS = 0.002
# Which holders of an answer may be closed to make room for a new one: those
# that have been sent to for at least this many seconds and, at the rate they
# have read so far, would take longer than this many more to read the rest.
_EVICT_MIN_AGE = 1.0
_FAST_READER_SECONDS = 2.0

log = logging.getLogger("skarvel.service")


def _malloc_trim() -> Callable[[], Any] | None:
    """glibc's malloc_trim, where there is one. The big blocks of an answer
    (a few MB each) come from malloc's heaps, not from their own mappings, once
    malloc has seen blocks that size freed; freed, they stay in the process
    unless trimmed: under 40 slow readers of a 46 MB answer the process grew
    to 663 MiB instead of 433 MiB (answer memory 256 MB, the work on one
    answer about 100 MB, the rest of the process 70 MB)."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        trim = ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):  # not glibc (musl has none)
        return None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int
    return lambda: trim(0)


_TRIM = _malloc_trim()
_TRIM_AFTER = 16 * 2**20  # trim once this many bytes of answers were let go
_TRIM_DELAY = 0.2

Answer = tuple[int, bytes, list[tuple[bytes, bytes]], list[bytes]]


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


def _distinct_bytes(parts: Iterable[bytes]) -> int:
    """The memory ``parts`` take: a piece repeated in the answer is one object."""
    return sum(len(p) for p in {id(p): p for p in parts}.values())


def _client(peer: Any) -> str:
    if isinstance(peer, tuple) and len(peer) >= 2:
        return _host_port(str(peer[0]), int(peer[1]))
    return str(peer or "-")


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
        # The answer memory this connection holds: each object queued in `out`
        # (by its id) with the count of its views there and its size; `held`
        # is the sum of those sizes, counted in the server's total.
        self.refs: dict[int, list[int]] = {}
        self.held = 0
        self.answer_bytes = 0  # bytes of the answer being written, framing included
        self.handed = 0  # bytes of it handed to the transport
        self.answer_started = 0.0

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
        self.release()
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
        self.server.update_accepting()
        future.add_done_callback(self.answered)

    def answered(self, future: asyncio.Future) -> None:
        self.server.pending.discard(future)
        self.server.update_accepting()
        self.server.freed(_TRIM_AFTER)  # the work on an answer leaves free memory behind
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
        if not self.server.make_room(self, _distinct_bytes(parts) + 1024):
            status, reason, headers, parts = self.server.no_room(self, parts)
        if self.closing:
            headers = [*headers, (b"connection", b"close")]
        self.begin_answer()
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

    # -- answer memory ---------------------------------------------------------------

    def begin_answer(self) -> None:
        self.answer_bytes = 0
        self.handed = 0
        self.answer_started = self.loop.time()

    def queue(self, data: Any) -> None:
        if not data:
            return
        view = memoryview(data).cast("B")
        self.out.append(view)
        self.answer_bytes += view.nbytes
        # Slices of a view keep its object (`.obj`) alive: the object counts
        # until the last view of it has been handed to the transport, which
        # copies what it cannot send at once.
        ref = self.refs.get(id(view.obj))
        if ref is None:
            self.refs[id(view.obj)] = [1, view.nbytes]
            self.held += view.nbytes
            self.server.hold(self, view.nbytes)
        else:
            ref[0] += 1

    def handed_over(self, view: memoryview) -> None:
        """The last piece of ``view`` went to the transport."""
        key = id(view.obj)
        ref = self.refs[key]
        ref[0] -= 1
        if ref[0] == 0:
            del self.refs[key]
            self.held -= ref[1]
            self.server.hold(self, -ref[1])

    def release(self) -> None:
        """Drop whatever is still queued (the connection ends): its memory is free."""
        self.out.clear()
        self.refs.clear()
        if self.held:
            held, self.held = self.held, 0
            self.server.hold(self, -held)

    def unsent(self) -> int:
        """Bytes of the current answer the kernel has not taken yet."""
        buffered = self.transport.get_write_buffer_size() if self.transport is not None else 0
        return self.answer_bytes - (self.handed - buffered)

    def reading_time_left(self, now: float) -> float:
        """Seconds this client would take to read the rest at its rate so far."""
        unsent = self.unsent()
        taken = self.answer_bytes - unsent
        if unsent <= 0:
            return 0.0
        if taken <= 0:
            return math.inf
        return unsent * (now - self.answer_started) / taken

    def evict(self, bound: int) -> None:
        log.warning(
            "closed the connection from %s, a slow reader with %d bytes of its answer "
            "unsent after %.1f s, to make room for another answer within --answer-memory "
            "(%d MB)",
            _client(self.peer),
            self.unsent(),
            self.loop.time() - self.answer_started,
            bound,
        )
        self.release()
        self.abort()

    def flush(self) -> None:
        if self.closed or self.transport is None:
            return
        while self.out and not self.write_paused:
            buf = self.out[0]
            if len(buf) > _WRITE_PIECE:
                self.transport.write(buf[:_WRITE_PIECE])
                self.out[0] = buf[_WRITE_PIECE:]
                self.handed += _WRITE_PIECE
            else:
                self.transport.write(buf)
                self.out.popleft()
                self.handed += len(buf)
                self.handed_over(buf)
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
        self.begin_answer()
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
        self.release()  # nothing more is sent
        if self.transport is not None and not self.closed:
            self.transport.abort()


class Server:
    """The cleaning service bound to its address; `run` serves until `shutdown`.

    With ``sock``, a listening socket other processes serve too, it serves
    that socket instead of binding ``host``:``port``, and takes connections
    in turn with them (see `update_accepting`).
    """

    def __init__(
        self,
        app: Any,
        host: str,
        port: int,
        settings: Settings,
        threads: int,
        sock: socket.socket | None = None,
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
        # Answer memory: the bytes queued for clients, and who holds them.
        self.answer_memory = settings.answer_memory * 2**20
        self.held = 0
        self.holders: dict[_Connection, None] = {}
        # Taking turns on a shared socket.
        self.shared = sock
        self.accepting = False
        self._turn_ends = 0.0
        self._accept_again = 0.0
        self._turn_timer: asyncio.TimerHandle | None = None
        self._freed = 0
        self._trim_timer: asyncio.TimerHandle | None = None
        self._accepts: set[asyncio.Task] = set()
        self._server: Any = None  # asyncio's server, when this process binds its own
        try:
            if sock is None:
                self._server = self.loop.run_until_complete(
                    self.loop.create_server(
                        lambda: _Connection(self), host, port, backlog=1024, reuse_address=True
                    )
                )
                sockname = self._server.sockets[0].getsockname()
            else:
                sock.setblocking(False)
                sockname = sock.getsockname()
        except BaseException:
            self.loop.close()
            self.executor.shutdown(wait=False)
            raise
        self.effective_host: str = str(sockname[0])
        self.effective_port: int = int(sockname[1])
        self.address = (self.effective_host, self.effective_port)
        self._stopped = threading.Event()

    def _loop_fault(self, loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
        """Failed accepts for want of resources: one log line now and then, not a
        traceback per connection (the loop tries again a second later)."""
        exc = context.get("exception")
        if self.closing and isinstance(exc, ValueError):
            # After a failed accept asyncio schedules a retry for each accept it
            # tried in that turn; those still pending when the service stops
            # find the socket closed. Nothing is lost: it is stopping.
            callback = getattr(context.get("handle"), "_callback", None)
            if getattr(callback, "__name__", "") == "_start_serving":
                return
        if not (isinstance(exc, OSError) and exc.errno in _ACCEPT_FAULTS):
            loop.default_exception_handler(context)
            return
        self._accept_failed(exc)

    def _accept_failed(self, exc: OSError) -> None:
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

    # -- taking turns on a shared socket (loop thread only) -------------------------

    def update_accepting(self) -> None:
        """Listen on the shared socket only while this process has no request at
        work and its last accepted connection had its moment to send a request:
        a process busy cleaning leaves new connections to idle ones, and of
        several connections arriving at once each idle process takes one."""
        if self.shared is None or self.loop.is_closed():
            return
        now = self.loop.time()
        wait = max(self._turn_ends, self._accept_again) - now
        want = not self.closing and not self.pending and wait <= 0
        if want and not self.accepting:
            self.loop.add_reader(self.shared.fileno(), self._accept_one)
        elif not want and self.accepting:
            self.loop.remove_reader(self.shared.fileno())
        self.accepting = want
        if self._turn_timer is not None:
            self._turn_timer.cancel()
            self._turn_timer = None
        if wait > 0 and not self.pending and not self.closing:
            self._turn_timer = self.loop.call_later(wait, self.update_accepting)

    def _accept_one(self) -> None:
        assert self.shared is not None
        try:
            sock, _ = self.shared.accept()
        except (BlockingIOError, InterruptedError, ConnectionAbortedError):
            return  # another process took it, or the client gave up
        except OSError as exc:
            if exc.errno not in _ACCEPT_FAULTS:
                log.warning("accepting a connection failed: %s", exc)
            else:
                self._accept_failed(exc)
            self._accept_again = self.loop.time() + 1.0
            self.update_accepting()
            return
        sock.setblocking(False)
        self._turn_ends = self.loop.time() + _TURN_SECONDS
        self.update_accepting()
        task = self.loop.create_task(
            self.loop.connect_accepted_socket(lambda: _Connection(self), sock)
        )
        self._accepts.add(task)
        task.add_done_callback(functools.partial(self._accepted, sock))

    def _accepted(self, sock: socket.socket, task: asyncio.Task) -> None:
        self._accepts.discard(task)
        if task.cancelled() or task.exception() is not None:
            sock.close()

    # -- answer memory (loop thread only) -------------------------------------------

    def hold(self, conn: _Connection, change: int) -> None:
        self.held += change
        if conn.held > 0:
            self.holders[conn] = None
        else:
            self.holders.pop(conn, None)
        if change < 0:
            self.freed(-change)

    def freed(self, size: int) -> None:
        """``size`` bytes of answers (or of the work on one) were let go: hand
        the memory back to the system soon, once for many such."""
        self._freed += size
        if _TRIM is None or self._freed < _TRIM_AFTER or self._trim_timer is not None:
            return
        self._trim_timer = self.loop.call_later(_TRIM_DELAY, self._trim)

    def _trim(self) -> None:
        self._trim_timer = None
        self._freed = 0
        if _TRIM is not None:
            _TRIM()

    def make_room(self, conn: _Connection, needed: int) -> bool:
        """Whether an answer of ``needed`` bytes fits within the answer memory,
        after closing the slowest readers where that makes room."""
        if self.held + needed <= self.answer_memory:
            return True
        if needed > self.answer_memory:
            return False
        now = self.loop.time()
        slow = []
        for other in self.holders:
            if other is conn or now - other.answer_started < _EVICT_MIN_AGE:
                continue
            left = other.reading_time_left(now)
            if left > _FAST_READER_SECONDS:
                slow.append((left, other.unsent(), other))
        slow.sort(key=lambda x: (x[0], x[1]), reverse=True)
        room = self.answer_memory - self.held
        victims = []
        for _, _, other in slow:
            if room >= needed:
                break
            victims.append(other)
            room += other.held
        if room < needed:
            return False  # closing every slow reader would not be enough: close none
        for other in victims:
            other.evict(self.settings.answer_memory)
        return True

    def no_room(self, conn: _Connection, parts: list[bytes]) -> Answer:
        """The 503 for an answer that does not fit within the answer memory."""
        size = sum(len(p) for p in parts)
        bound = self.settings.answer_memory
        if _distinct_bytes(parts) + 1024 > self.answer_memory:
            message = (
                f"the answer to this request has {size} bytes, more than the service holds "
                f"for answers being sent ({bound} MB); raise --answer-memory "
                f"(SKARVEL_SERVICE_ANSWER_MEMORY), or ask for fewer items, periods or grid times"
            )
        else:
            message = (
                f"the answer to this request has {size} bytes, and the service holds "
                f"{self.held} bytes of answers for other clients still reading them, of at most "
                f"{bound} MB; try again in {RETRY_AFTER} s, or raise --answer-memory "
                "(SKARVEL_SERVICE_ANSWER_MEMORY)"
            )
        log.warning("%s refused 503 (-): %s", conn.peer[0] if conn.peer else "-", message)
        body = _json_body("unavailable", message)
        headers = [
            (b"content-type", b"application/json; charset=utf-8"),
            (b"content-length", str(len(body)).encode()),
            (b"retry-after", str(RETRY_AFTER).encode()),
        ]
        return 503, b"Service Unavailable", headers, [body]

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
        self.update_accepting()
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
        listening: list[Any] = list(self._server.sockets) if self._server is not None else []
        if self.shared is not None:
            listening.append(self.shared)
        for sock in listening:
            try:
                self.loop.remove_reader(sock.fileno())
            except (NotImplementedError, ValueError, OSError):
                pass  # the Windows loop has no readers; it tracks its accepts itself
        self.accepting = False
        if self._turn_timer is not None:
            self._turn_timer.cancel()
        for task in self._accepts:
            task.cancel()
        for _ in range(3):
            self._turn()
        if self._server is not None:
            self._server.close()
        elif self.shared is not None:
            self.shared.close()  # this process's copy; the others keep theirs
        for _ in range(5):
            for conn in [*self.waiting, *self.busy]:
                conn.abort()
            for future in self.pending:
                future.cancel()  # a worker that finishes later finds nobody waiting
            self._turn()
        self.loop.close()
        try:
            self.executor.shutdown(wait=False, cancel_futures=True)
        except TypeError:  # Python 3.8
            self.executor.shutdown(wait=False)
        self._stopped.set()

    def _turn(self) -> None:
        """One turn of the loop while closing. A stop asked for twice (SIGTERM
        and the parent's going, or two signals) leaves the second queued: it
        ends the turn early, which is no fault here."""
        try:
            self.loop.run_until_complete(asyncio.sleep(0))
        except RuntimeError:
            pass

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
    """A service running in a daemon thread; `stop` ends it (also on leaving a ``with``).

    ``server`` is the `Server`, or the `skarvel.service.workers.Workers` that
    supervise the worker processes (then the thread supervises)."""

    def __init__(self, server: Any) -> None:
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
    def server(self) -> Any:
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
    workers: int = 1,
) -> ServiceHandle:
    """Start the service on ``host``:``port`` (0: a free port) in a daemon thread.

    With ``workers`` above 1, that many worker processes serve instead (POSIX
    only), supervised by the thread; `stop` ends them.
    The handle's ``host_port`` ("127.0.0.1:PORT") is what ``config._CLEAN_IP`` takes.
    """
    if workers == 1:
        return ServiceHandle(make_server(history_path, host, port, settings, threads))
    from skarvel.service.app import check_history
    from skarvel.service.workers import Workers

    settings = Settings.from_env() if settings is None else settings
    check_history(history_path, settings)
    pool = Workers(history_path, host, port, settings, threads, workers)
    pool.start()
    return ServiceHandle(pool)
