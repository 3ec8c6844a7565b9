"""``skarvel_recon`` as the reference host loads and runs it.

``load_engine(activate=True, clean_ip=None)`` puts the reference sibling
modules first on the import path (unless a plant brings its own), imports
``skarvel_recon`` and points its ``config._CLEAN_IP`` at the cleaning service.

``record_exchanges(engine)`` binds a thin recording client as the module's
``requests``: the drivers look that name up at every call, so each GET they
send goes through it, and the host can show the cleaning service's own
answer when a driver fails at it (the drivers themselves only report
"KeyError: 'ClearData'").

``run_driver(engine, name, request, seed=None)`` runs ``main`` or
``cleanmain`` once, seeding the host's random generators first when asked
(the engine draws test rows and amplitudes from them), and returns the
answer with the exchange it made.
"""

from __future__ import annotations

import json
import os
import random
import sys
import traceback
from dataclasses import dataclass
from types import ModuleType
from typing import Any, Mapping

from skarvel.documents import DriverAnswer

__all__ = [
    "EngineLoadError",
    "Exchange",
    "RecordingClient",
    "DriverRun",
    "load_engine",
    "clean_address",
    "set_clean_ip",
    "record_exchanges",
    "seed_generators",
    "run_driver",
    "SiblingModels",
]

CLEAN_IP_ENV = "SKARVEL_CLEAN_IP"


class EngineLoadError(Exception):
    """skarvel_recon or its sibling modules cannot be loaded; the message says why."""


def load_engine(activate: bool = True, clean_ip: str | None = None) -> ModuleType:
    """Import skarvel_recon, with the reference siblings on the path unless told not to.

    ``clean_ip`` ("host:port") replaces the config sibling's ``_CLEAN_IP``,
    which the drivers read at every call.
    """
    if activate:
        from skarvel import host

        host.activate()
    try:
        import skarvel_recon
    except Exception as exc:
        hint = "the sibling modules config, PCA_Test, recon and skarvel_k must be importable" + (
            "; drop --no-activate to use the reference host's" if not activate else ""
        )
        raise EngineLoadError(
            f"skarvel_recon cannot be loaded: {type(exc).__name__}: {exc} ({hint})"
        ) from None
    if clean_ip is not None:
        set_clean_ip(skarvel_recon, clean_ip)
    return skarvel_recon


def set_clean_ip(engine: ModuleType, address: str) -> None:
    """Point the drivers at the cleaning service: they read config._CLEAN_IP at every call."""
    config: Any = getattr(engine, "config", None) or sys.modules.get("config")
    if config is None:
        raise EngineLoadError("skarvel_recon has no config sibling to set _CLEAN_IP on")
    config._CLEAN_IP = address


def clean_address(engine: ModuleType) -> str | None:
    """The cleaning service's address the drivers will use now."""
    config = getattr(engine, "config", None)
    address = getattr(config, "_CLEAN_IP", None)
    return None if address is None else str(address)


class SiblingModels:
    """The model lookups of the loaded config and PCA_Test siblings, as a model source.

    Checks before a run read the model the way the drivers will, also when
    a plant's own siblings serve it.
    """

    location = "the config and PCA_Test sibling modules"

    def __init__(self, engine: ModuleType) -> None:
        self._engine = engine

    def get(self, model_id: Any, version: str) -> dict[str, Any]:
        record = self._engine.config.get_model_by_id_and_version(model_id, version)
        return self._record(record, f"model {model_id!r} version {version!r}")

    def get_test(self, model_id: Any) -> dict[str, Any]:
        record = self._engine.PCA_Test.get_model_by_ID(model_id)
        return self._record(record, f"test model {model_id!r}")

    @staticmethod
    def _record(record: Any, what: str) -> dict[str, Any]:
        if not isinstance(record, dict):
            raise LookupError(f"the model store has no {what} (its lookup answered {record!r:.80})")
        return record


# -- the exchange with the cleaning service ----------------------------------------


@dataclass
class Exchange:
    """One GET of a driver: the URL, and the answer or the failure of the client."""

    url: str
    response: Any = None
    error: BaseException | None = None

    @property
    def status(self) -> int | None:
        status = getattr(self.response, "status_code", None)
        return status if isinstance(status, int) else None

    def text(self) -> str | None:
        try:
            text = self.response.text
        except Exception:
            return None
        return text if isinstance(text, str) else None

    def answer(self) -> Any:
        """The answer as JSON, None when it is none."""
        text = self.text()
        if text is None:
            return None
        try:
            return json.loads(text)
        except (ValueError, RecursionError):
            return None


class RecordingClient:
    """Stands in for the ``requests`` binding of skarvel_recon and keeps the last exchange.

    Every attribute but ``get`` is the wrapped client's, so the drivers see
    the same module they would without it.
    """

    def __init__(self, client: Any) -> None:
        self._client = client
        self.last: Exchange | None = None

    def get(self, url: Any, *args: Any, **kwargs: Any) -> Any:
        exchange = Exchange(str(url))
        self.last = exchange
        try:
            exchange.response = self._client.get(url, *args, **kwargs)
        except BaseException as exc:
            exchange.error = exc
            raise
        return exchange.response

    def __getattr__(self, name: str) -> Any:
        return getattr(self._client, name)


def record_exchanges(engine: ModuleType) -> RecordingClient:
    """Bind a recording client as ``engine.requests`` (once) and return it, emptied."""
    current = getattr(engine, "requests", None)
    if isinstance(current, RecordingClient):
        current.last = None
        return current
    if current is None:
        import requests

        current = requests
    recorder = RecordingClient(current)
    engine.requests = recorder  # type: ignore[attr-defined]
    return recorder


# -- running a driver -------------------------------------------------------------


def seed_generators(seed: int | None) -> None:
    """Seed the host generators the engine draws from: ``random`` and numpy's global one."""
    if seed is None:
        return
    import numpy as np

    random.seed(seed)
    np.random.seed(seed % 2**32)


@dataclass
class DriverRun:
    """A driver's answer and the exchange with the cleaning service it made (if any)."""

    answer: DriverAnswer
    exchange: Exchange | None


def run_driver(
    engine: ModuleType, name: str, request: Mapping[str, Any], seed: int | None = None
) -> DriverRun:
    """Run ``engine.main`` or ``engine.cleanmain`` on ``request``.

    The drivers answer ordinary failures with their error document; an
    exception that escapes one anyway is answered the same way.
    """
    recorder = record_exchanges(engine)
    driver = getattr(engine, name)
    seed_generators(seed)
    try:
        answer = driver(request)
    except Exception:
        answer = [{"CleanOrNot": False, "msg": traceback.format_exc()}]
    return DriverRun(answer, recorder.last)


def clean_ip_origin(option: str | None, activated: bool) -> str:
    """Where the cleaning service's address came from, for messages."""
    if option is not None:
        return "--clean-ip"
    if not activated:
        return "the config sibling"
    if os.environ.get(CLEAN_IP_ENV):
        return f"${CLEAN_IP_ENV}"
    return "the default; --clean-ip sets it"
