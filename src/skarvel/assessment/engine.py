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

**One parse per answer.** The drivers parse the cleaning service's answer
themselves (``json.loads`` of the response's ``text``, both looked up at the
call). For the call, ``run_driver`` binds a stand-in as the module's ``json``
whose ``loads`` is json's own behind a cache of one entry, and hands the
driver the client's response with its text decoded once
(:class:`RecordedResponse`). The host's checks after the run read
:meth:`Exchange.answer`, which asks that cache for the very text the driver
read: the driver's result comes back without a second parse, while the text
of any other response is parsed as before. The binding is put back when the
call ends, whatever happens; the cache lives on the call's exchange alone.

**One caller at a time.** What a driver call depends on is process-wide: the
host's generators, the names bound in the module (``requests``, ``pca``,
``config``, ...), ``config._CLEAN_IP``, the environment the siblings read and
the sibling modules themselves. ``isolated(engine, ...)`` holds ``ENGINE_LOCK``
(re-entrant, one per process) while it sets what a caller needs and puts back
what it found on leaving; ``load_engine``, ``run_driver`` and the sweep take
the same lock, so threads of one process never see each other's settings.
The engine's own threads do the heavy work without the interpreter lock, so
one caller at a time still uses the cores.
"""

from __future__ import annotations

import functools
import importlib
import json
import os
import random
import sys
import threading
import traceback
from collections.abc import Iterator, Mapping, MutableMapping
from contextlib import contextmanager
from dataclasses import dataclass, field
from types import ModuleType
from typing import Any

from skarvel.assessment.documents import DriverAnswer
from skarvel.errors import SkarvelError

__all__ = [
    "EngineLoadError",
    "Exchange",
    "RecordingClient",
    "RecordedResponse",
    "bind_parse_once",
    "DriverRun",
    "load_engine",
    "clean_address",
    "set_clean_ip",
    "record_exchanges",
    "AnswerCache",
    "answers_shared",
    "seed_generators",
    "run_driver",
    "SiblingModels",
    "ENGINE_LOCK",
    "isolated",
    "SIBLING_MODULES",
]

CLEAN_IP_ENV = "SKARVEL_CLEAN_IP"

# Taken by everything in the host that changes what a driver call depends on.
ENGINE_LOCK = threading.RLock()

# The sibling modules skarvel_recon imports, in the order it imports them, and the
# names it takes from recon.
SIBLING_MODULES = ("skarvel_k", "PCA_Test", "config", "recon")
RECON_NAMES = (
    "Lars",
    "recon_fault_diagnosis_r",
    "recon_fault_diagnosis_r_l",
    "recon_fault_diagnosis_r_c",
)


class EngineLoadError(SkarvelError):
    """skarvel_recon or its sibling modules cannot be loaded; the message says why."""


def load_engine(activate: bool = True, clean_ip: str | None = None) -> ModuleType:
    """Import skarvel_recon, with the reference siblings on the path unless told not to.

    ``clean_ip`` ("host:port") replaces the config sibling's ``_CLEAN_IP``,
    which the drivers read at every call.
    """
    with ENGINE_LOCK:
        # Another thread's load in progress leaves a half-built module in sys.modules.
        return _load_engine(activate, clean_ip)


def _load_engine(activate: bool, clean_ip: str | None) -> ModuleType:
    if activate:
        from skarvel import host

        try:
            host.activate()
        except host.SiblingsError as exc:
            raise EngineLoadError(str(exc)) from None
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
    # (text, its JSON or None for text that is not JSON): the last parse of this exchange's
    # answer, reused only for that very string object (immutable, held here, so never
    # another text at the same address).
    _parsed: tuple[str, Any] | None = field(default=None, init=False, repr=False, compare=False)
    # (response, the driver call's cached loads): the driver's own parse of that response.
    _driver_loads: tuple[Any, Any] | None = field(
        default=None, init=False, repr=False, compare=False
    )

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
        """The answer as JSON, None when it is none.

        The text is parsed once: the driver's own parse of it (see :func:`run_driver`)
        or the first call here; the same object is returned for the same text again."""
        text = self.text()
        if text is None:
            return None
        kept = self._parsed
        if kept is not None and kept[0] is text:
            return kept[1]
        loads = json.loads
        driver = self._driver_loads
        # The driver's cache answers only for the response it read (whose text is then
        # this very string): another response's text is parsed afresh.
        if driver is not None and driver[0] is self.response:
            loads = driver[1]
        try:
            value = loads(text)
        except ValueError:
            value = None
        except RecursionError:  # depends on the stack it ran on: not kept
            return None
        self._parsed = (text, value)
        return value

    def __getstate__(self) -> dict[str, Any]:
        # The parses belong to this process's call; a copy elsewhere parses for itself.
        return dict(vars(self), _parsed=None, _driver_loads=None)

    def adopt_parse(self, loads: Any) -> None:
        """Take the driver's cached ``loads`` (see :func:`run_driver`) for this exchange's
        response as it is now."""
        if isinstance(self.response, RecordedResponse):
            self._driver_loads = (self.response, loads)


class AnswerCache:
    """The cleaning service's successful answers within one scope (a sweep, a fleet task),
    keyed by the exact URL the drivers send: every amplitude of a sweep, each single test
    behind its isolation matrix and every fault size of a task ask the same query of the
    same service, whose answer cannot change within the scope. Bounded in answers and
    bytes; an answer past the bound is simply not kept."""

    def __init__(self, max_answers: int = 8, max_bytes: int = 256 * 2**20) -> None:
        self.max_answers = max_answers
        self.max_bytes = max_bytes
        self._kept: dict[str, tuple[Any, int]] = {}
        self.hits = 0

    def get(self, url: str) -> Any:
        found = self._kept.get(url)
        if found is None:
            return None
        self.hits += 1
        return found[0]

    def keep(self, url: str, response: Any) -> None:
        if getattr(response, "status_code", None) != 200:
            return
        try:
            size = len(response.content)
        except Exception:  # a response that cannot be read again is not kept
            return
        held = sum(n for _, n in self._kept.values())
        if len(self._kept) >= self.max_answers or held + size > self.max_bytes:
            return
        self._kept[url] = (response, size)


class RecordedResponse:
    """A response as the recording client hands it to a driver: the client's own in every
    attribute, except that its ``text`` is decoded once, so that everyone who reads it
    (the driver, then the host's checks) gets the very same string."""

    def __init__(self, response: Any) -> None:
        self.response = response
        self._read = False
        self._text: Any = None

    @property
    def text(self) -> Any:
        if not self._read:
            # A failed read is not kept: the next read fails (or not) as the client's would.
            self._text = self.response.text
            self._read = True
        return self._text

    def __bool__(self) -> bool:
        return bool(self.response)

    def __getattr__(self, name: str) -> Any:
        if name == "response":  # not set yet (copy, pickle): no recursion
            raise AttributeError(name)
        return getattr(self.response, name)

    def __repr__(self) -> str:
        return f"RecordedResponse({self.response!r})"


class RecordingClient:
    """Stands in for the ``requests`` binding of skarvel_recon and keeps the last exchange.

    Every attribute but ``get`` is the wrapped client's, so the drivers see
    the same module they would without it; ``get`` answers with the client's
    response as a :class:`RecordedResponse`. Within :func:`answers_shared`, a
    query already answered is answered again from the scope's cache.
    """

    def __init__(self, client: Any) -> None:
        self._client = client
        self.last: Exchange | None = None
        self.cache: AnswerCache | None = None

    def get(self, url: Any, *args: Any, **kwargs: Any) -> Any:
        exchange = Exchange(str(url))
        self.last = exchange
        cache = self.cache
        if cache is not None:
            kept = cache.get(exchange.url)
            if kept is not None:
                exchange.response = RecordedResponse(kept)
                return exchange.response
        try:
            response = self._client.get(url, *args, **kwargs)
        except BaseException as exc:
            exchange.error = exc
            raise
        # The cache keeps the client's response: each call decodes (and parses) on its own.
        exchange.response = RecordedResponse(response)
        if cache is not None:
            cache.keep(exchange.url, response)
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


@contextmanager
def answers_shared(engine: ModuleType, cache: AnswerCache | None = None) -> Iterator[AnswerCache]:
    """Within the scope, the drivers' queries of the cleaning service are answered once
    each: a repeated query gets the answer already received (see :class:`AnswerCache`)."""
    recorder = record_exchanges(engine)
    previous = recorder.cache
    recorder.cache = cache if cache is not None else AnswerCache()
    try:
        yield recorder.cache
    finally:
        recorder.cache = previous


class _JsonOfCall:
    """The engine's ``json`` binding during one driver call: the json module in every
    attribute but ``loads``, which is json's own ``loads`` behind a cache of one entry
    (``functools.lru_cache``, in C: a failing parse shows the same traceback as json's
    own, and nothing is kept of it). The cache goes with the call's exchange."""

    def __init__(self, module: Any) -> None:
        self.module = module
        self.loads = functools.lru_cache(maxsize=1)(module.loads)

    def __getattr__(self, name: str) -> Any:
        if name == "module":
            raise AttributeError(name)
        return getattr(self.module, name)


def bind_parse_once(engine: Any) -> Any:
    """Bind a stand-in as ``engine.json`` whose ``loads`` keeps its last result, when the
    binding is the json module itself (a ``json`` of a plant's own is left alone: its
    parse may differ from the host's); the cached ``loads``, or None. The caller puts
    the binding back (:func:`isolated` does)."""
    if getattr(engine, "json", None) is not json:
        return None
    stand_in = _JsonOfCall(json)
    engine.json = stand_in
    return stand_in.loads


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
    # The generators go on from the seeded state, as a caller that seeded them
    # itself would see; a task that must leave them as it found them says so.
    with isolated(engine, seed=seed, restore_rng=False):
        # Both bindings are put back as isolated found them when the call ends.
        recorder = record_exchanges(engine)
        loads = bind_parse_once(engine)
        driver = getattr(engine, name)
        try:
            answer = driver(request)
        except Exception:
            answer = [{"CleanOrNot": False, "msg": traceback.format_exc()}]
        exchange = recorder.last
        if exchange is not None and loads is not None:
            exchange.adopt_parse(loads)
        return DriverRun(answer, exchange)


# -- one caller at a time, and nothing left behind ----------------------------------

_MISSING = object()


def _put_back(target: MutableMapping[str, Any], saved: Mapping[str, Any]) -> None:
    """Make ``target`` hold exactly ``saved`` again, touching only what differs."""
    for key in [k for k in target if k not in saved]:
        del target[key]
    for key, value in saved.items():
        if target.get(key, _MISSING) is not value:
            target[key] = value


def _in_folder(module: Any, folder: str) -> bool:
    path = getattr(module, "__file__", None)
    if not isinstance(path, str):
        return False
    here = os.path.normcase(os.path.realpath(folder))
    return os.path.normcase(os.path.realpath(path)).startswith(here + os.sep)


class _Snapshot:
    """What a caller of the engine may change, as it was; ``restore`` puts it back."""

    def __init__(self, engine: ModuleType | None, rng: bool) -> None:
        import numpy as np

        self.modules = [m for m in _bound_siblings(engine) if isinstance(m, ModuleType)]
        if engine is not None:
            self.modules.insert(0, engine)
        self.namespaces = [dict(vars(m)) for m in self.modules]
        self.environ = dict(os.environ)
        self.path = list(sys.path)
        self.siblings = {name: sys.modules.get(name) for name in SIBLING_MODULES}
        self.folders: list[str] = []
        self.known: set[str] = set()
        self.rng = (random.getstate(), np.random.get_state()) if rng else None

    def restore(self) -> None:
        import numpy as np

        for module, names in zip(self.modules, self.namespaces):
            _put_back(vars(module), names)
        for name, module in list(sys.modules.items()):
            if name not in self.known and self._imported_here(module):
                del sys.modules[name]
        for name, sibling in self.siblings.items():
            if sibling is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = sibling
        if sys.path != self.path:
            sys.path[:] = self.path
        _put_back(os.environ, self.environ)
        if self.rng is not None:
            random.setstate(self.rng[0])
            np.random.set_state(self.rng[1])

    def _imported_here(self, module: Any) -> bool:
        return any(_in_folder(module, folder) for folder in self.folders)


def _bound_siblings(engine: ModuleType | None) -> list[Any]:
    if engine is None:
        return []
    return [getattr(engine, "config", None), getattr(engine, "PCA_Test", None)]


def _siblings_from(engine: ModuleType, folder: str) -> bool:
    """Whether the siblings the engine has bound now are those of ``folder``."""
    recon = sys.modules.get("recon")
    if not all(_in_folder(m, folder) for m in [*_bound_siblings(engine), recon]):
        return False
    return all(getattr(engine, n, None) is getattr(recon, n, _MISSING) for n in RECON_NAMES)


def _bind_siblings(engine: ModuleType, folder: str, snapshot: _Snapshot) -> None:
    """Import the sibling modules of ``folder`` afresh and bind them in the engine, as
    its load would have; the snapshot removes them again."""
    if not os.path.isdir(folder):
        raise EngineLoadError(f"the siblings folder {folder!r} does not exist in this process")
    present = [n for n in SIBLING_MODULES if os.path.isfile(os.path.join(folder, n + ".py"))]
    if not present:
        raise EngineLoadError(
            f"the siblings folder {folder!r} holds none of "
            + ", ".join(n + ".py" for n in SIBLING_MODULES)
        )
    snapshot.folders.append(folder)
    for name in SIBLING_MODULES:
        sys.modules.pop(name, None)
    snapshot.known = set(sys.modules)
    sys.path.insert(0, folder)
    importlib.invalidate_caches()
    try:
        # skarvel_k is read by nothing: imported only where the folder brings one.
        wanted = [n for n in SIBLING_MODULES if n != "skarvel_k" or n in present]
        loaded = {name: importlib.import_module(name) for name in wanted}
        recon = loaded["recon"]
        taken = {}
        for name in RECON_NAMES:
            if not hasattr(recon, name):
                raise ImportError(f"cannot import name {name}")
            taken[name] = getattr(recon, name)
    except Exception as exc:
        raise EngineLoadError(
            f"the sibling modules of {folder!r} cannot be loaded: {type(exc).__name__}: {exc}"
        ) from None
    engine.PCA_Test = loaded["PCA_Test"]  # type: ignore[attr-defined]
    engine.config = loaded["config"]  # type: ignore[attr-defined]
    for name, value in taken.items():
        setattr(engine, name, value)


@contextmanager
def isolated(
    engine: ModuleType | None = None,
    *,
    seed: int | None = None,
    restore_rng: bool = True,
    environ: Mapping[str, str | None] | None = None,
    siblings: str | None = None,
) -> Iterator[ModuleType | None]:
    """Hold ``ENGINE_LOCK`` and give the caller the engine as it needs it; on leaving,
    put back what was there before.

    ``seed`` seeds ``random`` and numpy's global generator (their state is restored
    afterwards unless ``restore_rng`` is false); ``environ`` sets (or, for None,
    removes) environment variables; ``siblings`` names a folder whose sibling modules
    are imported and bound in the engine for this scope alone (nothing is imported
    when they are bound already). Restored on leaving: the names bound in the engine
    and in its config and PCA_Test siblings (``requests``, ``pca``, ``_CLEAN_IP``,
    ...), the entries of the sibling modules in ``sys.modules`` and every module
    imported from the folder, ``sys.path`` and ``os.environ``. (A library that sibling
    code imports from elsewhere stays loaded, as any import does.)
    """
    with ENGINE_LOCK:
        snapshot = _Snapshot(engine, rng=seed is not None and restore_rng)
        try:
            for key, value in (environ or {}).items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value
            if siblings is not None and engine is not None and not _siblings_from(engine, siblings):
                _bind_siblings(engine, siblings, snapshot)
            seed_generators(seed)
            yield engine
        finally:
            snapshot.restore()


def clean_ip_origin(option: str | None, activated: bool) -> str:
    """Where the cleaning service's address came from, for messages."""
    if option is not None:
        return "--clean-ip"
    if not activated:
        return "the config sibling"
    if os.environ.get(CLEAN_IP_ENV):
        return f"${CLEAN_IP_ENV}"
    return "the default; --clean-ip sets it"
