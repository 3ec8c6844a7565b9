"""The cleaning service's web application (Flask)."""

from __future__ import annotations

import json
import logging
import sqlite3
import threading
import time
from pathlib import Path
from typing import Any

from flask import Flask, Response, g, request
from werkzeug.exceptions import HTTPException

from skarvel.service.cleaning import RequestError, clean, parse_request
from skarvel.service.settings import Settings, log_text
from skarvel.stores._postgres import is_server_url, mask_text
from skarvel.stores.history import (
    HistoryBusy,
    HistoryError,
    HistoryStore,
    is_busy,
    shown_address,
    store_address,
)

__all__ = ["create_app", "check_history", "ENDPOINT", "PARAMETERS"]

ENDPOINT = "/orywebapi/orytime/GetCleaningData"
PARAMETERS = ("ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount")
# Seconds a client is asked to wait before it tries again after a 503.
RETRY_AFTER = 2

log = logging.getLogger("skarvel.service")


def _json(body: dict[str, Any], status: int) -> Response:
    text = json.dumps(body, allow_nan=False, separators=(",", ":"))
    return Response(text, status=status, content_type="application/json; charset=utf-8")


class HistoryUnreachable(HistoryError):
    """The server that holds the history did not answer a request."""


def _client() -> str:
    return request.remote_addr or "-"


def check_history(history_path: str | Path, settings: Settings) -> None:
    """Finish what a killed import left behind, where the file may be written;
    then fail at start-up, not at the first request, when the store is unusable."""
    path = store_address(history_path)  # a file, or a postgresql:// address
    HistoryStore.prepare(path)
    HistoryStore.open(path, timeout=settings.busy_timeout / 1000).close()


def create_app(history_path: str | Path, settings: Settings | None = None) -> Flask:
    """The application answering cleaning requests from the history at ``history_path``."""
    settings = Settings.from_env() if settings is None else settings
    path = store_address(history_path)  # a file, or a postgresql:// address
    wait = settings.busy_timeout / 1000
    check_history(path, settings)

    # One cleaning at a time in this process. The work is Python and SQLite
    # stepping, which releases and retakes the interpreter lock for every row
    # it reads; several threads reading at once hand that lock back and forth
    # between rows (a context switch each), and four concurrent answers took 30
    # times as long as one. In turn, each answer costs what it costs alone. The
    # parsing of the literals is inside too: ast.literal_eval in several threads
    # at once fails now and then on CPython 3.11 ("AST constructor recursion
    # depth mismatch"). Both are faults of one interpreter's threads, so the
    # lock is per process: the worker processes of `skarvel serve --workers N`
    # each have their own interpreter and lock, and clean side by side.
    reading = threading.Lock()

    app = Flask("skarvel.service")
    app.config["SKARVEL_HISTORY"] = shown_address(path)
    app.config["SKARVEL_SETTINGS"] = settings

    @app.before_request
    def started() -> None:
        g.started = time.perf_counter()
        # Refused before anything reads it (the front does the same earlier).
        if request.headers.get("Transfer-Encoding") or (request.content_length or 0) > 0:
            if request.method in ("GET", "HEAD"):
                raise RequestError(
                    413, "a GET request takes no body; send the parameters in the query string"
                )

    @app.after_request
    def finished(response: Response) -> Response:
        if log.isEnabledFor(logging.DEBUG):
            took = (time.perf_counter() - g.get("started", time.perf_counter())) * 1000
            log.debug(
                "%s %s %s %d, query %d bytes, answer %s bytes, %.1f ms",
                _client(),
                log_text(request.method),
                log_text(request.path),
                response.status_code,
                len(request.query_string),
                response.content_length,
                took,
            )
        return response

    @app.get(ENDPOINT)
    def get_cleaning_data() -> Response:
        size = len(request.query_string)
        if size > settings.max_query_length:
            raise RequestError(
                413,
                f"the query string has {size} bytes, more than the limit of {settings.max_query_length}",
            )
        for name in PARAMETERS:
            if len(request.args.getlist(name)) > 1:
                raise RequestError(400, f"query parameter {name} given more than once", name)
        # One read-only connection per request: SQLite connections are cheap,
        # and this keeps the worker threads independent.
        try:
            with reading:
                cleaning = parse_request(request.args, settings)
                with HistoryStore.open(path, timeout=wait) as store:
                    answer = clean(store, cleaning, settings)
        except sqlite3.OperationalError as exc:
            if is_busy(exc):
                raise HistoryBusy(str(exc)) from None
            raise
        except HistoryBusy:
            raise
        except Exception as exc:
            # A server history that cannot be reached (at the open, or gone
            # mid-request): the client may try again.
            server = is_server_url(str(path))
            lost = (
                type(exc).__module__.startswith("psycopg") and "Operational" in type(exc).__name__
            )
            if server and (lost or isinstance(exc, HistoryError)):
                raise HistoryUnreachable(
                    f"the history store {shown_address(path)} did not answer: "
                    f"{mask_text(str(exc), [str(path)])}"
                ) from None
            raise
        # The answer goes out piece by piece; repeated pieces are one object.
        response = Response(
            answer.parts, status=200, content_type="application/json; charset=utf-8"
        )
        response.content_length = answer.size
        return response

    _error_handlers(app)
    return app


def _error_handlers(app: Flask) -> None:
    """The answers to refused and failed requests: JSON, logged one line each."""

    @app.errorhandler(RequestError)
    def refused(exc: RequestError) -> Response:
        log.info(
            "%s refused %d (%s): %s",
            _client(),
            exc.status,
            exc.parameter or "-",
            log_text(exc.message),
        )
        return _json(exc.body(), exc.status)

    def unavailable(reason: str, logged: str) -> Response:
        """503 with Retry-After: the client may try again in a moment."""
        log.warning("%s refused 503 (-): %s", _client(), log_text(logged))
        response = _json(
            {"error": "unavailable", "message": f"{reason}; try again in {RETRY_AFTER} s"}, 503
        )
        response.headers["Retry-After"] = str(RETRY_AFTER)
        return response

    @app.errorhandler(HistoryBusy)
    def busy(exc: HistoryBusy) -> Response:
        return unavailable(
            "the history store is busy (another program holds a lock on it)", str(exc)
        )

    @app.errorhandler(HistoryUnreachable)
    def unreachable(exc: HistoryUnreachable) -> Response:
        # The details (the server's own words) go to the log only.
        return unavailable(
            "the history store's server did not answer (the service's log says why)", str(exc)
        )

    @app.errorhandler(HTTPException)
    def http_error(exc: HTTPException) -> Response:
        status = exc.code or 500
        message = exc.description or exc.name
        if status == 404:
            message = f"no such resource {request.path!r}; the service answers GET {ENDPOINT}"
        log.info("%s refused %d (-): %s", _client(), status, log_text(message))
        return _json({"error": exc.name.lower(), "message": message}, status)

    @app.errorhandler(Exception)
    def internal_error(exc: Exception) -> Response:
        # The details go to the log, never to the client.
        log.error("cleaning request failed", exc_info=exc)
        return _json(
            {"error": "internal error", "message": "the service failed to answer this request"}, 500
        )
