"""Failures that pass by themselves, told from those that do not, and how long to wait.

A fleet task that loses its cleaning service or its model store for a few
seconds (a restart, a network blip, a server at its connection limit) should
wait and ask again, not record a failed model. A model, a request or data
that is wrong stays wrong however often it is tried: those fail at once.

``transient_cause(exc)`` and ``transient_run(run)`` name the passing cause of
an exception or of a failed driver call (None: nothing that passes).
``Backoff`` spaces the attempts: at once to the next listed service while
there is one not yet tried, else exponentially, until the time budget is
spent.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from skarvel.assessment.failures import unended_json

__all__ = [
    "DEFAULT_RETRY_SECONDS",
    "transient_cause",
    "transient_run",
    "transient_message",
    "Backoff",
]

# Long enough to ride out a service restarted within a minute.
DEFAULT_RETRY_SECONDS = 120.0

# SQLSTATEs of a server that went away or cannot take one more connection now; the
# whole class 08 (connection exceptions) besides.
_PG_PASSING = {
    "57P01": "the PostgreSQL server was shut down (admin shutdown)",
    "57P02": "the PostgreSQL server crashed",
    "57P03": "the PostgreSQL server cannot accept connections yet",
    "53300": "the PostgreSQL server has too many connections",
}

# The same causes as the text of a driver's error document, where only the report of
# the exception reached the host (the model lookup of the config sibling failed).
_PASSING_TEXTS = (
    ("connection refused", "connection refused"),
    ("server closed the connection unexpectedly", "the PostgreSQL server closed the connection"),
    ("terminating connection due to administrator command", "the PostgreSQL server restarted"),
    ("the database system is starting up", "the PostgreSQL server is starting up"),
    ("the database system is shutting down", "the PostgreSQL server is shutting down"),
    ("the database system is in recovery mode", "the PostgreSQL server is recovering"),
    ("too many clients already", "the PostgreSQL server has too many connections"),
    ("remaining connection slots are reserved", "the PostgreSQL server has too many connections"),
    ("the connection is lost", "the connection to the PostgreSQL server was lost"),
    ("consuming input failed", "the connection to the PostgreSQL server was lost"),
)


def _chain(exc: BaseException) -> list[BaseException]:
    """The exception and those it was raised from or while handling (also after
    ``raise ... from None``, which only hides them from the report)."""
    seen: list[BaseException] = []
    current: BaseException | None = exc
    while current is not None and current not in seen:
        seen.append(current)
        current = current.__cause__ or current.__context__
    return seen


def _postgres_cause(exc: BaseException) -> str | None:
    psycopg = sys.modules.get("psycopg")
    if psycopg is None or not isinstance(exc, psycopg.OperationalError):
        return None
    state = getattr(exc, "sqlstate", None)
    if state is None:
        # libpq's own failures carry no state: no server answered, or it went away.
        return f"the connection to the PostgreSQL server failed ({_first_line(exc)})"
    if state.startswith("08"):
        return f"the connection to the PostgreSQL server failed ({state})"
    return _PG_PASSING.get(state)


def _http_cause(exc: BaseException) -> str | None:
    requests = sys.modules.get("requests")
    if requests is not None:
        errors = requests.exceptions
        if isinstance(exc, errors.SSLError):
            return None  # a certificate or protocol mismatch does not pass
        if isinstance(exc, errors.Timeout):
            return f"no answer in time ({type(exc).__name__})"
        if isinstance(exc, errors.ChunkedEncodingError):
            return "the answer was cut off"
        if isinstance(exc, errors.ConnectionError):
            text = str(exc).lower()
            if "refused" in text:
                return "connection refused"
            if "reset" in text or "aborted" in text or "broken" in text:
                return "connection reset"
            return f"cannot connect ({type(exc).__name__})"
    import http.client

    if isinstance(exc, http.client.IncompleteRead):
        return "the answer was cut off"
    if isinstance(exc, ConnectionRefusedError):
        return "connection refused"
    if isinstance(exc, ConnectionError):
        return "connection reset"
    if isinstance(exc, TimeoutError):
        return "no answer in time"
    return None


def transient_cause(exc: BaseException) -> str | None:
    """Why ``exc`` may pass if tried again (a lost connection to the cleaning service
    or the PostgreSQL server, a time-out, a cut-off answer); None when it will not."""
    for item in _chain(exc):
        cause = _postgres_cause(item) or _http_cause(item)
        if cause is not None:
            return cause
    return None


def transient_message(text: str) -> str | None:
    """The same, from the report of an exception (a driver's error document)."""
    lowered = text.lower()
    for needle, cause in _PASSING_TEXTS:
        if needle in lowered:
            return cause
    return None


def transient_run(run: Any) -> str | None:
    """Why a failed driver call (a ``skarvel.assessment.engine.DriverRun``) may pass if run again:
    its exchange with the cleaning service failed in passing (no connection, 503, an
    answer cut off), or the report of its failure is a lost model store."""
    exchange = getattr(run, "exchange", None)
    if exchange is not None:
        if exchange.error is not None:
            cause = transient_cause(exchange.error)
            if cause is not None:
                return f"cleaning service: {cause}"
        elif exchange.status == 503:
            return "cleaning service: 503 (unavailable)"
        elif (
            exchange.status is not None and exchange.status < 400 and unended_json(exchange.text())
        ):
            return "cleaning service: the answer was cut off"
    answer = getattr(run, "answer", None)
    msg = ""
    if isinstance(answer, list) and answer and isinstance(answer[0], dict):
        msg = str(answer[0].get("msg", ""))
    cause = transient_message(msg) if exchange is None else None
    return None if cause is None else f"model store: {cause}"


def _first_line(exc: BaseException) -> str:
    lines = str(exc).strip().splitlines()
    return lines[0] if lines else type(exc).__name__


@dataclass
class Backoff:
    """When to try again: at once at another service while one of ``services`` is
    untried since the last wait, else after ``first`` seconds, doubling up to ``cap``;
    ``None`` once ``budget`` seconds have passed since the first failure."""

    budget: float
    services: int = 1
    first: float = 0.5
    cap: float = 15.0
    clock: Callable[[], float] = time.monotonic
    retries: int = 0
    _start: float | None = field(default=None, repr=False)
    _waits: int = field(default=0, repr=False)

    def next_delay(self) -> float | None:
        """Seconds to wait before the next attempt, or None to give up."""
        if self.budget <= 0:
            return None
        now = self.clock()
        if self._start is None:
            self._start = now
        if (self.retries + 1) % max(1, self.services) != 0:
            delay = 0.0
        else:
            delay = min(self.cap, self.first * 2.0**self._waits)
        if now - self._start + delay > self.budget:
            return None
        if delay > 0:
            self._waits += 1
        self.retries += 1
        return delay
