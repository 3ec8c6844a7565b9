"""The cleaning service's web application (Flask)."""

from __future__ import annotations

import json
import logging
from pathlib import Path
from typing import Any

from flask import Flask, Response, request
from werkzeug.exceptions import HTTPException

from skarvel.history import HistoryStore
from skarvel.service.cleaning import RequestError, clean, parse_request
from skarvel.service.settings import Settings

__all__ = ["create_app", "ENDPOINT", "PARAMETERS"]

ENDPOINT = "/orywebapi/orytime/GetCleaningData"
PARAMETERS = ("ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount")

log = logging.getLogger("skarvel.service")


def _json(body: dict[str, Any], status: int) -> Response:
    text = json.dumps(body, allow_nan=False, separators=(",", ":"))
    return Response(text, status=status, content_type="application/json; charset=utf-8")


def create_app(history_path: str | Path, settings: Settings | None = None) -> Flask:
    """The application answering cleaning requests from the history at ``history_path``."""
    settings = Settings.from_env() if settings is None else settings
    path = Path(history_path)
    # Fail at start-up, not at the first request, when the store is unusable.
    HistoryStore.open(path).close()

    app = Flask("skarvel.service")
    app.config["SKARVEL_HISTORY"] = str(path)
    app.config["SKARVEL_SETTINGS"] = settings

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
        cleaning = parse_request(request.args, settings)
        # One connection per request: SQLite connections are cheap, and this
        # keeps the worker threads independent.
        with HistoryStore.open(path) as store:
            body = clean(store, cleaning, settings)
        return _json(body, 200)

    @app.errorhandler(RequestError)
    def refused(exc: RequestError) -> Response:
        return _json(exc.body(), exc.status)

    @app.errorhandler(HTTPException)
    def http_error(exc: HTTPException) -> Response:
        status = exc.code or 500
        message = exc.description or exc.name
        if status == 404:
            message = f"no such resource {request.path!r}; the service answers GET {ENDPOINT}"
        return _json({"error": exc.name.lower(), "message": message}, status)

    @app.errorhandler(Exception)
    def internal_error(exc: Exception) -> Response:
        # The details go to the log, never to the client.
        log.error("cleaning request failed", exc_info=exc)
        return _json(
            {"error": "internal error", "message": "the service failed to answer this request"}, 500
        )

    return app
