"""Fleet runs: one plan, every model of a site, on Dask distributed.

A **plan** (TOML or JSON, see :func:`read_plan`) names the models (by id and
version, by glob patterns, or every model of the store), the test periods,
the job per model (``assess`` at given fault sizes, or a ``sweep``), the
statistic, the test rows, a seed, and optionally the cleaning service's
address and a plant's own siblings folder.

Each model is one **task** (:func:`run_model`), run in a Dask worker: it
builds the model's request exactly as ``skarvel request`` builds it, checks
it as ``skarvel check`` does, calls ``skarvel_recon.main`` (or runs the
sweep, as ``skarvel sweep`` does) and checks what the data say about the
rates afterwards. A task never raises for a bad model or a refusing service:
its result then carries the error document, and the run goes on.

**The same numbers on 1 worker or 50.** A task's seed comes from the plan's
seed and the model's id and version through SHA-256 (:func:`task_seed`), and
the host's generators are seeded with it before every driver call, so a
model's result depends on nothing else: not the worker, not the order.

**Nothing lost or doubled.** The client writes each result into the results
store as its future completes, keyed by run and model; a worker that dies has
its tasks re-run by Dask, and a result that arrives twice is written once.

**Stopped, then resumed.** Ctrl-C, SIGTERM or the loss of the cluster ends a run
as "interrupted" with what it got kept; a client that dies leaves a heartbeat that
goes stale; ``resume`` runs only the models a run lacks, with its own seed.
"""

from __future__ import annotations

import fnmatch
import hashlib
import json
import logging
import math
import os
import secrets
import signal
import threading
import time
import traceback
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import asdict, dataclass, field, replace
from datetime import UTC, datetime
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol

from skarvel import __version__
from skarvel.errors import Interrupted, SkarvelError
from skarvel.fleet.retry import DEFAULT_RETRY_SECONDS, Backoff, transient_cause, transient_run
from skarvel.stores._postgres import is_server_url, mask_text, mask_url, url_secrets

if TYPE_CHECKING:
    from skarvel.assessment.request import RequestOptions

__all__ = [
    "PlanError",
    "FleetError",
    "Plan",
    "ModelChoice",
    "FleetSettings",
    "ModelTask",
    "read_plan",
    "parse_plan",
    "task_seed",
    "select_models",
    "run_model",
    "run_fleet",
    "find_resumable",
    "FleetRun",
    "FleetInterrupted",
]

JOBS = ("assess", "sweep")
DEFAULT_ASSESS_SIGMAS = (4.0,)

# How much one plan may ask for, unless the environment raises the bound (read
# when a plan is read and when its models are selected).
MAX_SIGMAS_ENV = "SKARVEL_FLEET_MAX_SIGMAS"
MAX_MODELS_ENV = "SKARVEL_FLEET_MAX_MODELS"
DEFAULT_MAX_SIGMAS = 32
DEFAULT_MAX_MODELS = 100_000
# Seeds are kept as signed 64-bit integers by the results store.
SEED_MAX = 2**63 - 1


class PlanError(SkarvelError, ValueError):
    """A plan that cannot be run; the message names the key at fault."""


class FleetError(SkarvelError):
    """A fleet run that cannot start or go on (no models, no cluster); says what to do."""


# -- the plan ------------------------------------------------------------------------


@dataclass(frozen=True)
class ModelChoice:
    """One entry of the plan's ``models``: an exact model, or glob patterns on id and version."""

    id: str
    version: str | None = None  # None: every version (with a pattern), or the test model
    pattern: bool = False
    test: bool = False

    def describe(self) -> str:
        if self.test:
            return f"test model {self.id!r}"
        if self.pattern:
            return f"id {self.id!r} version {self.version or '*'!r}"
        return f"{self.id!r} version {self.version!r}"


@dataclass(frozen=True)
class Plan:
    """A plan as read, with its defaults filled in."""

    name: str
    seed: int
    models: tuple[ModelChoice, ...] | None  # None: every versioned model of the store
    job: str
    sigmas: tuple[float, ...]
    statistic: str = "FAI"
    samples: int = 5000
    periods: tuple[tuple[str, str], ...] | None = None
    dead: bool = True
    condition: str = ""
    interval: float | None = None
    expand: bool = False
    level: float = 0.9
    blame_sigma: float | None = None
    model_store: str | None = None
    clean_ip: str | None = None
    siblings: str | None = None
    text: str = ""
    retry_seconds: float = DEFAULT_RETRY_SECONDS

    def as_dict(self) -> dict[str, Any]:
        out = asdict(self)
        out.pop("text")
        out["models"] = None if self.models is None else [asdict(m) for m in self.models]
        return out

    def kept(self) -> tuple[dict[str, Any], str]:
        """The plan as read and as written, the way a results store keeps them: the
        password of every address in it is masked in both (the model store's, and
        any other, in any value or comment), since everyone who may read the results
        need not hold the stores' logins."""
        out = self.as_dict()
        found = set(url_secrets(self.text))
        for value in _strings(out):
            found.update(url_secrets(value))
        if not found:
            return out, self.text
        masked = _masked(out, found)
        text = mask_text(self.text, found)
        # An escaped password (JSON's "\u0070w", say) is not found in the text
        # as written: the text is read back, and where a password is still in it
        # the plan as read is kept in its place.
        if any(secret in value for value in _strings(_read_back(text)) for secret in found):
            text = (
                "# The plan's text held a password that could not be masked where it was\n"
                "# written; this is the plan as read, with the passwords masked.\n"
                + json.dumps(masked, indent=2, ensure_ascii=False)
            )
        return masked, text


def _strings(value: Any) -> Iterable[str]:
    """Every text in a plan's value, keys included, however deep."""
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            yield item
        elif isinstance(item, Mapping):
            stack.extend(item.keys())
            stack.extend(item.values())
        elif isinstance(item, (list, tuple)):
            stack.extend(item)


def _masked(value: Any, secrets: Iterable[str]) -> Any:
    if isinstance(value, str):
        return mask_text(value, secrets)
    if isinstance(value, Mapping):
        return {_masked(k, secrets): _masked(v, secrets) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_masked(v, secrets) for v in value)
    return value


def _read_back(text: str) -> Any:
    """A plan's text parsed as JSON or TOML, or the text itself where neither reads it."""
    try:
        return json.loads(text)
    except (ValueError, RecursionError):
        pass
    try:
        return _toml().loads(text)
    except (ValueError, RecursionError):
        return text


_TOP_KEYS = {
    "name",
    "seed",
    "models",
    "job",
    "statistic",
    "samples",
    "periods",
    "dead",
    "condition",
    "interval",
    "expand",
    "model_store",
    "clean_ip",
    "siblings",
    "retry_seconds",
}
_JOB_KEYS = {"kind", "sigmas", "level", "blame_sigma"}
_MODEL_KEYS = {"id", "version", "match", "test"}


def _toml() -> Any:
    import tomllib

    return tomllib


def read_plan(path: str | os.PathLike[str]) -> Plan:
    """The plan in a TOML or JSON file (JSON when the name ends in .json or the text
    starts with "{"). Paths in it are taken relative to the plan's folder."""
    file = Path(path)
    try:
        text = file.read_text(encoding="utf-8")
    except OSError as exc:
        raise PlanError(f"cannot read the plan {str(file)!r}: {exc.strerror or exc}") from None
    except UnicodeDecodeError as exc:
        raise PlanError(f"the plan {str(file)!r} is not UTF-8 text: {exc}") from None
    return parse_plan(
        text,
        json_format=file.suffix.lower() == ".json",
        name=file.stem,
        folder=file.resolve().parent,
    )


def parse_plan(
    text: str, *, json_format: bool | None = None, name: str = "plan", folder: Path | None = None
) -> Plan:
    """A plan from its text (see :func:`read_plan`)."""
    is_json = json_format if json_format is not None else text.lstrip().startswith("{")
    try:
        if is_json:
            data = json.loads(text)
        else:
            data = _toml().loads(text)
    except json.JSONDecodeError as exc:
        raise PlanError(
            f"the plan is not valid JSON: {exc.msg} at line {exc.lineno}, column {exc.colno}"
        ) from None
    except (ValueError, RecursionError) as exc:
        raise PlanError(f"the plan is not valid TOML: {exc}") from None
    if not isinstance(data, dict):
        raise PlanError(f"the plan must be a table (JSON object), not {type(data).__name__}")
    return _plan_from(data, text, name, folder)


def _unknown(keys: Iterable[str], known: set[str], where: str) -> None:
    extra = sorted(set(keys) - known)
    if extra:
        raise PlanError(
            f"unknown key {extra[0]!r} in {where}; the keys are: {', '.join(sorted(known))}"
        )


def _real(value: Any, key: str, *, positive: bool = True) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise PlanError(f"{key} must be a number, not {value!r}")
    number = float(value)
    if not math.isfinite(number) or (positive and number <= 0):
        raise PlanError(f"{key} must be a positive number, not {value!r}")
    return number


def _whole(value: Any, key: str, *, low: int | None = None) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise PlanError(f"{key} must be a whole number, not {value!r}")
    if low is not None and value < low:
        raise PlanError(f"{key} must be at least {low}, not {value}")
    return value


def _text(value: Any, key: str) -> str:
    if not isinstance(value, str):
        raise PlanError(f"{key} must be a text, not {value!r}")
    return value


def _flag(value: Any, key: str) -> bool:
    if not isinstance(value, bool):
        raise PlanError(f"{key} must be true or false, not {value!r}")
    return value


def _models(value: Any) -> tuple[ModelChoice, ...] | None:
    if value == "all":
        return None
    if isinstance(value, (str, dict)):
        value = [value]
    if not isinstance(value, list) or not value:
        raise PlanError(
            'models must be "all" or a list of models, each {id = "...", version = "..."}, '
            '{match = "unit-*"} or {id = "...", test = true}'
        )
    out = []
    for k, entry in enumerate(value):
        where = f"models[{k}]"
        if isinstance(entry, str):
            # "ID/VERSION" or a pattern on the id.
            if "/" in entry:
                mid, ver = entry.split("/", 1)
                out.append(ModelChoice(mid, ver, pattern=_is_glob(entry)))
            else:
                out.append(ModelChoice(entry, None, pattern=True))
            continue
        if not isinstance(entry, dict):
            raise PlanError(f"{where} must be a table, not {entry!r}")
        _unknown(entry, _MODEL_KEYS, where)
        if ("id" in entry) == ("match" in entry):
            raise PlanError(f"{where} needs either id (one model) or match (a glob pattern)")
        version = entry.get("version")
        if version is not None:
            version = _text(version, f"{where}.version")
        if "match" in entry:
            out.append(ModelChoice(_text(entry["match"], f"{where}.match"), version, pattern=True))
            continue
        mid = entry["id"]
        if isinstance(mid, int) and not isinstance(mid, bool):
            mid = str(mid)
        mid = _text(mid, f"{where}.id")
        test = _flag(entry.get("test", False), f"{where}.test")
        if test == (version is not None):
            raise PlanError(f"{where} needs a version (or test = true for the test model)")
        out.append(
            ModelChoice(mid, version, pattern=not test and _is_glob(version or ""), test=test)
        )
    return tuple(out)


def _bound(name: str, default: int, error: type[Exception]) -> int:
    """The bound set in the environment variable ``name``, else ``default``."""
    raw = os.environ.get(name, "").strip()
    if not raw:
        return default
    try:
        value = int(raw)
    except ValueError:
        value = 0
    if value < 1:
        raise error(f"${name} must be a whole number of at least 1, not {raw!r}")
    return value


def _is_glob(text: str) -> bool:
    return any(c in text for c in "*?[")


def _periods(value: Any) -> tuple[tuple[str, str], ...]:
    from skarvel.assessment.forms import period_bounds

    items = [value] if isinstance(value, str) else value
    if not isinstance(items, list) or not items:
        raise PlanError('periods must be a list of "START,END" texts')
    out = []
    for k, item in enumerate(items):
        if isinstance(item, str):
            parts = item.split(",")
        elif isinstance(item, list):
            parts = item
        else:
            parts = []
        if len(parts) != 2 or not all(isinstance(p, str) and p.strip() for p in parts):
            raise PlanError(
                f'periods[{k}] must be "START,END" (YYYY-MM-DD HH:MM:SS each), not {item!r}'
            )
        # A date alone as the end means the end of that day, as on the command line.
        out.append(period_bounds(parts[0], parts[1]).pair())
    return tuple(out)


def _path(value: Any, key: str, folder: Path | None) -> str:
    text = _text(value, key)
    if not text:
        raise PlanError(f"{key} is empty")
    if is_server_url(text) or folder is None or os.path.isabs(text):
        return text
    return str((folder / text).resolve())


def _addresses(value: Any) -> str | None:
    """clean_ip: one "HOST:PORT" or a list of them (kept as one comma list)."""
    if value is None:
        return None
    from skarvel.assessment.forms import AddressError, clean_ip_address

    items = value if isinstance(value, list) else [value]
    if not items or not all(isinstance(a, str) and a.strip() and "," not in a for a in items):
        raise PlanError('clean_ip must be "HOST:PORT" or a list of them, not ' + repr(value))
    try:
        return ",".join(clean_ip_address(a) for a in items)
    except AddressError as exc:
        raise PlanError(f"clean_ip: {exc}") from None


def _plan_from(data: dict[str, Any], text: str, name: str, folder: Path | None) -> Plan:
    from skarvel.assessment.documents import STATISTICS

    _unknown(data, _TOP_KEYS, "the plan")
    job = data.get("job", {"kind": "assess"})
    if isinstance(job, str):
        job = {"kind": job}
    if not isinstance(job, dict):
        raise PlanError('job must be a table such as {kind = "assess", sigmas = [2.0]}')
    _unknown(job, _JOB_KEYS, "job")
    kind = job.get("kind", "assess")
    if kind not in JOBS:
        raise PlanError(f"job.kind must be one of {', '.join(JOBS)}, not {kind!r}")
    from skarvel.assessment.sweep import DEFAULT_LEVEL, DEFAULT_SIGMAS

    default = DEFAULT_ASSESS_SIGMAS if kind == "assess" else DEFAULT_SIGMAS
    raw_sigmas = job.get("sigmas", list(default))
    if isinstance(raw_sigmas, (int, float)) and not isinstance(raw_sigmas, bool):
        raw_sigmas = [raw_sigmas]
    if not isinstance(raw_sigmas, list) or not raw_sigmas:
        raise PlanError("job.sigmas must be a list of fault sizes in training standard deviations")
    most = _bound(MAX_SIGMAS_ENV, DEFAULT_MAX_SIGMAS, PlanError)
    if len(raw_sigmas) > most:
        given = "names" if "sigmas" in job else f"is left at the {kind}'s default of"
        raise PlanError(
            f"job.sigmas {given} {len(raw_sigmas)} fault sizes, more than the {most} a plan "
            f"may name; name fewer, or set {MAX_SIGMAS_ENV} to raise the bound"
        )
    sigmas = tuple(_real(s, "job.sigmas") for s in raw_sigmas)
    if len(set(sigmas)) != len(sigmas):
        raise PlanError("job.sigmas names a fault size twice")
    level = _real(job.get("level", DEFAULT_LEVEL), "job.level")
    if level > 1:
        raise PlanError(f"job.level must be a share between 0 and 1, not {level!r}")
    blame = job.get("blame_sigma")
    seed = data.get("seed")
    seed = secrets.randbelow(2**31) if seed is None else _whole(seed, "seed")
    if not 0 <= seed <= SEED_MAX:
        raise PlanError(f"seed must be between 0 and 2**63-1, not {seed}")
    statistic = _text(data.get("statistic", "FAI"), "statistic").upper()
    if statistic not in STATISTICS:
        raise PlanError(f"statistic must be one of {', '.join(STATISTICS)}, not {statistic!r}")
    interval = data.get("interval")
    retry = _real(data.get("retry_seconds", DEFAULT_RETRY_SECONDS), "retry_seconds", positive=False)
    if retry < 0:
        raise PlanError(f"retry_seconds must be 0 (no retry) or more, not {retry!r}")
    return Plan(
        name=_text(data.get("name", name), "name"),
        seed=seed,
        models=_models(data.get("models", "all")),
        job=kind,
        sigmas=sigmas,
        statistic=statistic,
        samples=_whole(data.get("samples", 5000), "samples", low=1),
        periods=None if "periods" not in data else _periods(data["periods"]),
        dead=_flag(data.get("dead", True), "dead"),
        condition=_text(data.get("condition", ""), "condition"),
        interval=None if interval is None else _real(interval, "interval"),
        expand=_flag(data.get("expand", False), "expand"),
        level=level,
        blame_sigma=None if blame is None else _real(blame, "job.blame_sigma"),
        model_store=None
        if data.get("model_store") is None
        else _path(data["model_store"], "model_store", folder),
        clean_ip=_addresses(data.get("clean_ip")),
        siblings=None
        if data.get("siblings") is None
        else _path(data["siblings"], "siblings", folder),
        text=text,
        retry_seconds=retry,
    )


# -- tasks ---------------------------------------------------------------------------


@dataclass(frozen=True)
class FleetSettings:
    """What every task of a run needs, the same for all; travels to the workers."""

    store: str  # an absolute file path or a server URL
    clean_ip: str | None
    siblings: str | None
    job: str
    sigmas: tuple[float, ...]
    # How each model's request tests it; its fault size is each of ``sigmas`` in turn.
    request: RequestOptions
    level: float
    blame_sigma: float | None
    # The engine's own threads per task: one on a cluster, whose workers already
    # use every core; None leaves the engine's default.
    engine_threads: int | None = None
    # Seconds a task goes on trying after a failure that passes (see skarvel.fleet.retry).
    retry_seconds: float = DEFAULT_RETRY_SECONDS
    # The plan's siblings folder runs only when the command line allowed it.
    allow_siblings: bool = False
    # Where clean_ip came from, for the results ("--clean-ip", "the plan's clean_ip").
    clean_ip_origin: str | None = None

    @classmethod
    def of(
        cls,
        plan: Plan,
        store: str,
        clean_ip: str | None,
        engine_threads: int | None = None,
        *,
        allow_siblings: bool = False,
    ) -> FleetSettings:
        """``clean_ip`` is one address or a comma list: a task starts at its own
        (``ModelTask.clean_ip``) and goes on to the next one while it fails in passing."""
        from skarvel.assessment.request import RequestOptions

        origin = None
        if clean_ip is not None:
            origin = "the plan's clean_ip" if clean_ip == plan.clean_ip else "--clean-ip"
        return cls(
            store=store,
            clean_ip=clean_ip,
            siblings=plan.siblings,
            job=plan.job,
            sigmas=plan.sigmas,
            request=RequestOptions(
                periods=plan.periods,
                statistic=plan.statistic,
                samples=plan.samples,
                dead=plan.dead,
                condition=plan.condition,
                interval=plan.interval,
                expand=plan.expand,
            ),
            level=plan.level,
            blame_sigma=plan.blame_sigma,
            engine_threads=engine_threads,
            retry_seconds=plan.retry_seconds,
            allow_siblings=allow_siblings,
            clean_ip_origin=origin,
        )


@dataclass(frozen=True)
class ModelTask:
    model_id: str
    version: str
    seed: int
    # The cleaning service this task asks, where the run has several (else the settings').
    clean_ip: str | None = None


def task_seed(plan_seed: int, model_id: str, version: str) -> int:
    """The seed of one model's task: SHA-256 of the plan's seed, id and version (the same
    in every process and on every machine, unlike Python's ``hash``)."""
    text = json.dumps([int(plan_seed), str(model_id), str(version)], ensure_ascii=False)
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return int.from_bytes(digest[:8], "big") % 2**31


def select_models(plan: Plan, store: Any | None) -> list[tuple[str, str]]:
    """The (id, version) pairs the plan names, in store order, each once; the test model
    of an id has the version "v-test". ``store`` lists the models (needed for patterns
    and "all")."""
    from skarvel.stores.models import TEST_VERSION

    most = _bound(MAX_MODELS_ENV, DEFAULT_MAX_MODELS, FleetError)
    needs_listing = plan.models is None or any(m.pattern for m in plan.models)
    entries = []
    if needs_listing:
        if store is None:
            raise FleetError(
                "the plan selects models by pattern or takes all of them, which needs a model "
                "store to list them; give model_store in the plan or --model-store"
            )
        entries = [(e.model_id, e.version) for e in store.list(test=False)]
    chosen: list[tuple[str, str]] = []
    seen = set()

    def take(pair: tuple[str, str]) -> None:
        if pair not in seen:
            if len(chosen) >= most:
                raise FleetError(
                    f"the plan selects more than {most} models, the most a plan may select; "
                    f"select fewer, or set {MAX_MODELS_ENV} to raise the bound"
                )
            seen.add(pair)
            chosen.append(pair)

    if plan.models is None:
        for mid, ver in entries:
            take((mid, str(ver)))
        return chosen
    for choice in plan.models:
        if choice.test:
            take((choice.id, TEST_VERSION))
        elif not choice.pattern:
            assert choice.version is not None
            take((choice.id, choice.version))
        else:
            matched = [
                (mid, str(ver))
                for mid, ver in entries
                if fnmatch.fnmatchcase(mid, choice.id)
                and fnmatch.fnmatchcase(str(ver), choice.version or "*")
            ]
            if not matched:
                raise FleetError(
                    f"no model of the store matches {choice.describe()}; "
                    "`skarvel models list` shows what it holds"
                )
            for pair in matched:
                take(pair)
    return chosen


# -- in the worker -------------------------------------------------------------------

log = logging.getLogger("skarvel.fleet.core")
log.addHandler(logging.NullHandler())


def siblings_refusal(folder: str) -> str:
    """Why a plan's siblings folder is not run unless the command line allows it."""
    return (
        f"the plan names a siblings folder ({folder}): its Python modules (config, PCA_Test, "
        "recon, skarvel_k) are code that runs in every worker of the run, with each task's "
        "model store and cleaning service; a plan cannot allow that itself. If you trust "
        "that folder's code, run the plan with --allow-siblings"
    )


class _Passing(SkarvelError):
    """An attempt failed in passing: ``error`` is its error document, ``cause`` why."""

    def __init__(self, error: dict[str, Any], cause: str) -> None:
        super().__init__(cause)
        self.error = error
        self.cause = cause


def _worker_logger() -> logging.Logger:
    """Dask's worker logger inside a worker, so that Dask's own tools show it; else ours."""
    try:
        from distributed import get_worker

        get_worker()
    except (ImportError, ValueError):
        return log
    return logging.getLogger("distributed.worker")


def _services(task: ModelTask, settings: FleetSettings) -> list[str | None]:
    """The cleaning services a task asks in turn: its own first, then the others listed."""
    listed = [a.strip() for a in (settings.clean_ip or "").split(",") if a.strip()]
    first = task.clean_ip.strip() if task.clean_ip else (listed[0] if listed else None)
    if first is None:
        return [None]
    if first not in listed:
        return [first, *listed]
    k = listed.index(first)
    return [*listed[k:], *listed[:k]]


def _default_origin(settings: FleetSettings) -> str:
    from skarvel.assessment.engine import CLEAN_IP_ENV

    if settings.siblings is not None:
        return "the plan's config sibling"
    if os.environ.get(CLEAN_IP_ENV):
        return f"${CLEAN_IP_ENV} of the worker"
    return "the config sibling's default"


def _history(exchange: Any) -> Any:
    """The history the cleaning service says it answered from (its "History" member)."""
    from skarvel.assessment.documents import jsonable

    text = exchange.text() if exchange is not None else None
    if text is None or '"History"' not in text:
        return None
    answer = exchange.answer()
    found = answer.get("History") if isinstance(answer, dict) else None
    if not isinstance(found, dict):
        return None
    store = found.get("store")
    if isinstance(store, str) and is_server_url(store):
        store = mask_url(store)
    return jsonable({"id": found.get("id"), "store": store})


def _attempt(
    task: ModelTask, settings: FleetSettings, address: str | None, switched: bool, result: dict
) -> None:
    """One try of the model's job, with the engine set up for this task alone: the plan's
    store, cleaning service, siblings and seed are set under the engine's lock and put
    back afterwards, so the next task (on any thread of this process) finds none of them."""
    from skarvel import host
    from skarvel.assessment.engine import (
        CLEAN_IP_ENV,
        EngineLoadError,
        answers_shared,
        clean_address,
        isolated,
        load_engine,
        record_exchanges,
        set_clean_ip,
    )
    from skarvel.stores.models import STORE_ENV

    if settings.siblings is not None and not settings.allow_siblings:
        result["error"] = _error("engine", siblings_refusal(settings.siblings))
        return
    origin = settings.clean_ip_origin or "the run's clean_ip"
    if address is None:
        origin = _default_origin(settings)
    elif switched:
        origin += ", the next one listed"
    try:
        # Loaded with the process's own settings: the reference config reads
        # SKARVEL_CLEAN_IP once, at its import, and keeps it.
        engine = load_engine(activate=True)
    except EngineLoadError as exc:
        result["error"] = _error("engine", str(exc))
        return
    # The reference config and PCA_Test siblings find the store through the environment.
    environ = {STORE_ENV: settings.store}
    if settings.engine_threads is not None and not os.environ.get("SKARVEL_THREADS"):
        environ["SKARVEL_THREADS"] = str(settings.engine_threads)
    if address is not None:
        environ[CLEAN_IP_ENV] = address
    folder = settings.siblings or host.SIBLINGS_DIR
    try:
        with isolated(engine, seed=task.seed, environ=environ, siblings=folder):
            if address is not None:
                set_clean_ip(engine, address)
            recorder = record_exchanges(engine)
            source = {"clean_ip": clean_address(engine), "origin": origin, "history": None}
            result["source"] = source
            try:
                # Every fault size of the model asks the same cleaned data: fetched once.
                with answers_shared(engine):
                    _run_model(engine, task, settings, result)
            finally:
                source["history"] = _history(recorder.last)
    except EngineLoadError as exc:
        result["error"] = _error("engine", str(exc))


def _problems(items: Iterable[Any]) -> list[dict[str, Any]]:
    from skarvel.assessment.documents import jsonable

    return [jsonable(p.as_dict()) for p in items]


def _error(stage: str, cause: str, msg: str = "", engine: str | None = None) -> dict[str, Any]:
    return {"CleanOrNot": False, "stage": stage, "cause": cause, "engine": engine, "msg": msg}


def _driver_error(request: Any, run: Any, address: Any, record: Any, driver: str) -> dict:
    from skarvel.assessment.documents import is_error_document
    from skarvel.assessment.failures import failure_cause
    from skarvel.text import error_headline

    answer = run.answer
    msg = str(answer[0].get("msg", "")) if is_error_document(answer) else repr(answer)[:300]
    headline = error_headline(msg)
    cause = failure_cause(request, run.exchange, address, record, driver)
    return _error("run", cause or f"skarvel_recon.{driver}: {headline}", msg, headline)


def _new_result(task: ModelTask, settings: FleetSettings) -> dict[str, Any]:
    return {
        "model_id": task.model_id,
        "version": task.version,
        "seed": task.seed,
        "job": settings.job,
        "status": "failed",
        "error": None,
        "points": [],
        "checks": [],
        "samples": None,
        "fault_free_exceedance": None,
        "source": None,
        "retries": 0,
    }


def _failed_run(request: Any, run: Any, address: Any, record: Any, driver: str) -> dict:
    """The error document of a failed driver call; raises _Passing when it may pass."""
    error = _driver_error(request, run, address, record, driver)
    passing = transient_run(run)
    if passing is not None:
        raise _Passing(error, passing)
    return error


def run_model(task: ModelTask, settings: FleetSettings) -> dict[str, Any]:
    """One model's job, as a worker runs it; never raises (a failure is in ``error``).

    A failure that passes by itself (a lost connection to the cleaning service or the
    model store, a time-out, 503, a cut-off answer) is tried again, at the next listed
    cleaning service if there is one, until ``settings.retry_seconds`` have passed; every
    try is seeded alike, so the result is that of an undisturbed run. ``retries`` counts
    the tries after the first; ``source`` names the cleaning service that answered.
    """
    order = _services(task, settings)
    backoff = Backoff(settings.retry_seconds, services=len(order))
    logger = _worker_logger()
    while True:
        address = order[backoff.retries % len(order)]
        result = _new_result(task, settings)
        try:
            _attempt(task, settings, address, address != order[0], result)
        except _Passing as passing:
            result["error"] = passing.error
            delay = backoff.next_delay()
            if delay is not None:
                logger.warning(
                    "skarvel fleet: model %s %s: %s (at %s); trying again in %.1f s",
                    task.model_id,
                    task.version,
                    passing.cause,
                    address or "the default cleaning service",
                    delay,
                )
                time.sleep(delay)
                continue
            if settings.retry_seconds > 0:
                passing.error["cause"] += (
                    f"; still so after {backoff.retries} retries within "
                    f"{settings.retry_seconds:g} s (retry_seconds)"
                )
        except Exception as exc:
            result["error"] = _error(
                "task", f"unexpected failure: {type(exc).__name__}: {exc}", traceback.format_exc()
            )
        break
    result["retries"] = backoff.retries
    if result["error"] is not None:
        result["status"] = "failed"
        logger.error(
            "skarvel fleet: model %s %s failed (%s): %s",
            task.model_id,
            task.version,
            result["error"].get("stage"),
            result["error"].get("cause"),
        )
    return result


def _run_model(engine: Any, task: ModelTask, settings: FleetSettings, result: dict) -> None:
    from skarvel.assessment.checks import after_run
    from skarvel.assessment.documents import jsonable, succeeded
    from skarvel.assessment.engine import SiblingModels, clean_address, run_driver
    from skarvel.assessment.request import (
        RequestBuildError,
        assess_request,
        check_request,
        fetch_model,
    )
    from skarvel.stores.models import ModelStoreError, open_store

    address = clean_address(engine)

    def build(sigma: float) -> Any:
        options = replace(settings.request, sigma=sigma)
        return assess_request(source, task.model_id, task.version, options)

    try:
        source: Any = (
            open_store(settings.store) if settings.siblings is None else SiblingModels(engine)
        )
        record = fetch_model(source, task.model_id, task.version)
        requests = [build(s) for s in settings.sigmas]
    except (LookupError, ModelStoreError, RequestBuildError, TypeError) as exc:
        text = str(exc.args[0]) if exc.args else str(exc)
        error = _error("request", text)
        passing = transient_cause(exc)
        if passing is not None:
            raise _Passing(error, f"model store: {passing}") from None
        result["error"] = error
        return
    # The checks of `skarvel check`, on the request as built (and the record as read).
    problems = check_request(requests[0], source, driver="main", record=record)
    result["checks"] = _problems(problems)
    errors = [p for p in problems if p.is_error]
    if errors:
        result["error"] = _error("check", errors[0].message)
        return
    names = requests[0]["Test_Data"]["points"].split(",")
    if settings.job == "sweep":
        _sweep(engine, requests[0], settings, task, record, address, result)
        return
    rates: list[list[dict[str, Any]]] = [[] for _ in names]
    last = None
    for sigma, request in zip(settings.sigmas, requests):
        run = run_driver(engine, "main", request, task.seed)
        if not succeeded(run.answer):
            result["error"] = _failed_run(request, run, address, record, "main")
            return
        answer: Any = run.answer
        for k, spec in enumerate(request["assess"]):
            pos = next(i for i, v in enumerate(spec["high_f"].split(",")) if float(v) != 0)
            rates[pos].append(
                {
                    "sigma": sigma,
                    "amplitude": _at(answer.get("amplitude"), k),
                    "detection_rate": _at(answer.get("fdr_variable"), k),
                    "false_alarm_rate": _at(answer.get("far_variable"), k),
                    "reconstruction_precision": _at(answer.get("Reconstruction_precision"), k),
                }
            )
        last = (request, run, answer)
    assert last is not None
    request, run, answer = last
    found = after_run(request, record, run.exchange.answer() if run.exchange else None)
    result["checks"] = _problems(problems) + _problems(found.checks)
    result["fault_free_exceedance"] = (
        None if found.exceedance is None else jsonable(found.exceedance.as_dict())
    )
    result["samples"] = jsonable(
        {
            "time": answer.get("time"),
            "before": answer.get("BeforeCleanSamNum"),
            "after": answer.get("AfterCleanSamNum"),
        }
    )
    result["points"] = [
        {"point": name, "position": i, "rates": jsonable(rates[i])}
        for i, name in enumerate(names)
        if rates[i]
    ]
    result["status"] = "ok"


def _at(values: Any, k: int) -> Any:
    return values[k] if isinstance(values, list) and k < len(values) else None


def _sweep(
    engine: Any,
    request: Any,
    settings: FleetSettings,
    task: ModelTask,
    record: Any,
    address: Any,
    result: dict[str, Any],
) -> None:
    from skarvel.assessment.documents import jsonable
    from skarvel.assessment.sweep import SweepError, SweepSettings, run_sweep

    sweep_settings = SweepSettings(
        sigmas=settings.sigmas,
        level=settings.level,
        seed=task.seed,
        blame_sigma=settings.blame_sigma,
    )
    try:
        sweep = run_sweep(engine, dict(request), sweep_settings)
    except SweepError as exc:
        if exc.run is not None and exc.driver is not None:
            sent = exc.request if exc.request is not None else request
            result["error"] = _failed_run(sent, exc.run, address, record, exc.driver)
        else:
            result["error"] = _error("run", str(exc))
        return
    points = []
    for p in sweep["points"]:
        points.append(
            {
                "point": p["point"],
                "position": p["position"],
                "rates": [
                    {
                        "sigma": s,
                        "amplitude": a,
                        "detection_rate": f,
                        "false_alarm_rate": far,
                        "reconstruction_precision": rp,
                        "detected": d,
                    }
                    for s, a, f, far, rp, d in zip(
                        p["amplitude_sigma"],
                        p["amplitude"],
                        p["found"],
                        p["false_alarm_rate"],
                        p["reconstruction_precision"],
                        p["detected"],
                    )
                ],
                "min_detectable": p["min_detectable"],
                "min_isolable": p["min_isolable"],
                "guaranteed_sigma": p["guaranteed"].get("sigma"),
                "most_blamed": p["blame"]["most_blamed"],
                "most_blamed_share": p["blame"]["most_blamed_share"],
            }
        )
    # The sweep's own sigmas per point are its amplitudes divided back by the std;
    # the plan's sizes are what a report compares across runs.
    for p in points:
        for rate, sigma in zip(p["rates"], sorted(settings.sigmas)):
            rate["sigma"] = sigma
    result["points"] = jsonable(points)
    result["samples"] = jsonable(
        {
            "time": sweep.get("time"),
            "before": sweep.get("BeforeCleanSamNum"),
            "after": sweep.get("AfterCleanSamNum"),
        }
    )
    result["sweep"] = jsonable(
        {k: sweep[k] for k in ("statistic", "Limit_Value", "level", "rows", "notes", "isolation")}
    )
    result["status"] = "ok"


# -- the run -------------------------------------------------------------------------


@dataclass
class FleetRun:
    """What a run did: its id, the cluster, the counts and every result of this session
    (model order); ``models`` all the run's models, ``earlier`` the results it already
    held when this session resumed it."""

    run_id: str
    cluster: str
    dashboard: str | None
    results: list[dict[str, Any]] = field(default_factory=list)
    seconds: float = 0.0
    duplicates: int = 0
    models: int = 0
    earlier: int = 0

    @property
    def failed(self) -> list[dict[str, Any]]:
        return [r for r in self.results if r["status"] != "ok"]


class FleetInterrupted(FleetError, Interrupted):
    """A run stopped before its end (a signal, or its cluster or results store lost);
    what it got is kept and the run is marked "interrupted" where the store answers.
    ``signum`` is the signal that stopped it, None for a lost cluster or store."""

    def __init__(
        self, message: str, *, run_id: str, kept: int, total: int, signum: int | None = None
    ) -> None:
        super().__init__(message)
        self.run_id = run_id
        self.kept = kept
        self.total = total
        self.signum = signum

    def line(self, plan_path: str) -> str:
        """The line that says how far the run got and how to finish it."""
        return (
            f"run {self.run_id} interrupted: {self.kept} of {self.total} models kept; "
            f"`skarvel fleet {plan_path} --resume` runs the rest"
        )


class _Terminated(BaseException):
    """SIGTERM while a run goes on: it unwinds the run like Ctrl-C does."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class _ClusterLost(SkarvelError):
    def __init__(self, cause: BaseException) -> None:
        super().__init__(f"{type(cause).__name__}: {cause}".strip())
        self.cause = cause


def _now() -> str:
    return datetime.now(UTC).strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]


def new_run_id() -> str:
    stamp = datetime.now(UTC).strftime("%Y%m%d-%H%M%S")
    return f"{stamp}-{secrets.token_hex(2)}"


class _Progress:
    """Tasks done out of the total, failures and the time left, on stderr; ``already``
    counts the models an earlier session of the run did."""

    def __init__(self, total: int, stream: Any, every: float = 1.0, already: int = 0) -> None:
        self.total = total
        self.stream = stream
        self.every = every
        self.already = already
        self.done = already
        self.failed = 0
        self.start = time.monotonic()
        self._last = -math.inf

    def update(self, result: Mapping[str, Any]) -> None:
        self.done += 1
        failed = result["status"] != "ok"
        self.failed += failed
        now = time.monotonic()
        if self.stream is None:
            return
        if failed:
            error = result.get("error") or {}
            self.stream.write(
                f"fleet: model {result['model_id']} {result['version']} failed: "
                f"{error.get('cause', '?')}\n"
            )
        if failed or self.done == self.total or now - self._last >= self.every:
            self._last = now
            elapsed = now - self.start
            left = elapsed / (self.done - self.already) * (self.total - self.done)
            self.stream.write(
                f"fleet: {self.done}/{self.total} models done, {self.failed} failed, "
                f"{elapsed:.0f} s elapsed, about {left:.0f} s left\n"
            )
        self.stream.flush()

    def note(self, text: str) -> None:
        if self.stream is not None:
            self.stream.write(f"fleet: {text}\n")
            self.stream.flush()


def _dask() -> Any:
    """dask.distributed; ImportError (named for the install hint) when it is missing."""
    import dask.distributed

    return dask.distributed


def _bokeh_install() -> str:
    from skarvel._install import install_command

    return install_command(["bokeh>=3.1"])


def dashboard_available() -> bool:
    import importlib.util

    return importlib.util.find_spec("bokeh") is not None


# -- the client's side of a run ------------------------------------------------------

DEFAULT_OUTAGE = 120.0  # seconds the client holds results while the results store is away
MIN_WINDOW = 64  # tasks in flight at least ...
WINDOW_PER_THREAD = 4  # ... else this many per worker thread of the cluster


@contextmanager
def _stop_on_term() -> Iterator[None]:
    """SIGTERM raises :class:`_Terminated` while the run goes on (Ctrl-C already raises
    KeyboardInterrupt); the previous handler is back afterwards. Only the main thread
    can hold signal handlers: elsewhere nothing changes."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def handler(signum: int, frame: Any) -> None:
        raise _Terminated(signum)

    previous = signal.signal(signal.SIGTERM, handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


@contextmanager
def _no_second_stop() -> Iterator[None]:
    """While an interrupted run writes what it holds and closes its cluster, a second
    Ctrl-C or SIGTERM does not cut that short."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    signals = [signal.SIGINT, signal.SIGTERM]
    previous = {s: signal.signal(s, signal.SIG_IGN) for s in signals}
    try:
        yield
    finally:
        for s, old in previous.items():
            signal.signal(s, old)


class _Heartbeat:
    """A small thread that refreshes the run's heartbeat in the results store, so that a
    run whose client died reads as interrupted once the lease has passed. A beat that
    fails (the store away for a moment) is simply tried again at the next one."""

    def __init__(self, results: Any, run_id: str, every: float) -> None:
        self.results = results
        self.run_id = run_id
        self.every = every
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._beat, name="skarvel-fleet-heartbeat")
        self._thread.daemon = True

    def __enter__(self) -> _Heartbeat:
        self._thread.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self._stop.set()
        self._thread.join(timeout=self.results.timeout + self.every)

    def _beat(self) -> None:
        while not self._stop.wait(self.every):
            try:
                self.results.heartbeat(self.run_id, _now())
            except Exception:  # the next beat tries again; the lease covers several
                pass


class _StoreLost(FleetError):
    pass


class _Recorder:
    """The client's writes into the results store, surviving a server that goes away:
    a result that cannot be written for a lost connection is held here, and every
    result held is written once the server answers again, in the order received
    (writes are keyed by run and model, so none is doubled). The server is tried again
    with a growing pause; after ``outage`` seconds without an answer the run stops."""

    def __init__(self, results: Any, run_id: str, outage: float, progress: _Progress) -> None:
        self.results = results
        self.run_id = run_id
        self.outage = outage
        self.progress = progress
        self.held: list[dict[str, Any]] = []
        self.down_since: float | None = None
        self.pause = 0.0
        self.next_try = 0.0
        self.last_error = ""

    def _lost(self, exc: Any) -> None:
        now = time.monotonic()
        self.last_error = str(exc)
        if self.down_since is None:
            self.down_since = now
            self.pause = 0.25
            self.progress.note(
                f"the results store does not answer ({exc}); results are held here and "
                f"written when it is back (for up to {self.outage:g} s)"
            )
        elif now - self.down_since > self.outage:
            raise _StoreLost(
                f"the results store {self.results.location} has not answered for "
                f"{now - self.down_since:.0f} s ({self.last_error}); {len(self.held)} "
                "result(s) held here could not be written"
            )
        else:
            self.pause = min(self.pause * 2, 5.0)
        self.next_try = now + self.pause

    def _back(self) -> None:
        if self.down_since is not None:
            self.progress.note(
                f"the results store answers again after {time.monotonic() - self.down_since:.1f}"
                f" s; writing the {len(self.held)} result(s) held"
            )
        self.down_since = None

    def call(self, method: Callable[..., Any], *args: Any) -> Any:
        """One of the run's own writes (begin, claim, end), tried until the server answers
        or the outage bound has passed."""
        from skarvel.stores.results import ResultsStoreError

        while True:
            try:
                value = method(*args)
            except ResultsStoreError as exc:
                if not exc.transient:
                    raise
                self._lost(exc)
                time.sleep(max(0.0, self.next_try - time.monotonic()))
                continue
            self._back()
            return value

    def write(self, result: dict[str, Any]) -> list[tuple[dict[str, Any], bool]]:
        self.held.append(result)
        return self.flush(wait=False)

    def flush(self, wait: bool) -> list[tuple[dict[str, Any], bool]]:
        """Write what is held: each result with whether it was new. Without ``wait`` a
        server that is away is not tried again before its pause has passed."""
        from skarvel.stores.results import ResultsStoreError

        written = []
        while self.held:
            now = time.monotonic()
            if self.down_since is not None and now < self.next_try:
                if not wait:
                    break
                time.sleep(self.next_try - now)
            try:
                added = self.results.write_model(self.run_id, self.held[0])
            except ResultsStoreError as exc:
                if not exc.transient:
                    raise
                self._lost(exc)
                continue
            self._back()
            written.append((self.held.pop(0), added))
        return written


def _lost_cluster(exc: BaseException, client: Any) -> bool:
    """Whether a future's failure is the cluster going away (the scheduler gone, the
    connection to it closed or timing out, the client closed, its futures cancelled
    for it) rather than Dask giving up on the task itself (KilledWorker)."""
    dd = _dask()
    from distributed.comm.core import CommClosedError

    if isinstance(exc, dd.KilledWorker):
        return False
    if isinstance(exc, (CommClosedError, OSError, TimeoutError, dd.CancelledError)):
        return True
    return getattr(client, "status", "running") != "running"


def find_resumable(results: Any, plan: Plan, run_id: str | None = None) -> dict[str, Any]:
    """The run ``--resume`` continues: ``run_id`` (which must be a run of this plan, not
    finished), else the latest unfinished run of the same plan, matched by its name and
    its text. FleetError saying why when there is none."""
    from skarvel.stores.models import StoreMissingError
    from skarvel.stores.results import UNFINISHED

    _, text = plan.kept()
    if run_id is not None:
        try:
            info = results.run_info(run_id)
        except LookupError as exc:
            raise FleetError(str(exc.args[0])) from None
        except StoreMissingError:
            raise FleetError(
                f"no results store at {results.location}: no run {run_id!r} to resume"
            ) from None
        if info["plan_name"] != plan.name or info["plan_text"] != text:
            which = (
                f"plan {info['plan_name']!r}"
                if info["plan_name"] != plan.name
                else f"another text of plan {plan.name!r}"
            )
            raise FleetError(
                f"run {run_id} belongs to {which}, not to this plan {plan.name!r}; resume it "
                "with the plan it was started from (`skarvel fleet report "
                f"{run_id} --json` shows that plan)"
            )
        return _resumable(info, results)
    try:
        runs = results.runs()
    except StoreMissingError:
        runs = []
    running = None
    for summary in reversed(runs):
        if summary["plan_name"] != plan.name or summary["status"] not in UNFINISHED + ("running",):
            continue
        info = results.run_info(summary["run_id"])
        if info["plan_text"] != text:
            continue
        if info["status"] != "running":
            return _resumable(info, results)
        running = running or info
    if running is not None:
        _resumable(running, results)  # says that it is still running
    raise FleetError(
        f"nothing to resume: the results store {results.location} holds no unfinished run "
        f"of plan {plan.name!r} as it is written now; `skarvel fleet PLAN` without --resume "
        "starts a new run"
    )


def _resumable(info: dict[str, Any], results: Any) -> dict[str, Any]:
    if info["status"] == "finished":
        raise FleetError(
            f"run {info['run_id']} is finished: nothing to resume (`skarvel fleet report "
            f"{info['run_id']}` shows it)"
        )
    if info["status"] == "running":
        raise FleetError(
            f"run {info['run_id']} is still running: its client's last heartbeat was at "
            f"{info['heartbeat_at']} UTC; stop that client first, or resume it once "
            f"{results.lease:g} s have passed without a heartbeat"
        )
    return info


@dataclass
class _Prepared:
    """What a run is, found before any task is made: the plan (with a resumed run's
    seed), its models in the order they are submitted, and what was kept before."""

    plan: Plan
    store: str
    run_id: str
    settings: FleetSettings
    todo: list[tuple[str, str]]
    total: int
    earlier: set[tuple[str, str]]
    addresses: list[str | None]
    resume: bool | str

    def task(self, k: int, pair: tuple[str, str]) -> ModelTask:
        """The ``k``-th task; several services share the tasks in turn."""
        mid, ver = pair
        addresses = self.addresses
        return ModelTask(
            mid,
            ver,
            task_seed(self.plan.seed, mid, ver),
            clean_ip=addresses[k % len(addresses)] if len(addresses) > 1 else None,
        )


def _prepare(
    plan: Plan,
    *,
    store: str,
    results: Any,
    clean_ip: str | None,
    run_id: str | None,
    resume: bool | str,
    largest_first: bool,
    allow_siblings: bool,
    workers_per_task: int | None,
) -> _Prepared:
    """The run's plan, models and settings; FleetError for a plan that cannot run."""
    from skarvel.stores.models import environment_location, open_store

    if plan.siblings is not None and not allow_siblings:
        raise FleetError(siblings_refusal(plan.siblings))

    store = environment_location(store)
    # Before anything is read or written: a missing Dask is named with its install command.
    if largest_first:
        _dask()
    clean_ip = clean_ip if clean_ip is not None else plan.clean_ip
    earlier: set[tuple[str, str]] = set()
    if resume:
        info = find_resumable(results, plan, resume if isinstance(resume, str) else None)
        run_id = info["run_id"]
        # The run's own seed: a plan without one drew it when the run started.
        plan = replace(plan, seed=int(info["seed"]))
        earlier = results.model_keys(run_id)
    listing = None
    if plan.siblings is None or plan.model_store is not None or not _exact(plan):
        listing = open_store(store)
    models = select_models(plan, listing)
    if not models:
        raise FleetError("the plan names no model: the model store holds none")
    # Several services ("HOST:PORT,HOST:PORT") share the tasks in turn; they must serve
    # the same history, so the results do not depend on which one answers.
    addresses: list[str | None] = (
        [a.strip() for a in clean_ip.split(",") if a.strip()] if clean_ip else []
    ) or [None]
    settings = FleetSettings.of(
        plan, store, clean_ip, workers_per_task, allow_siblings=allow_siblings
    )
    todo = [pair for pair in models if pair not in earlier]
    if listing is not None and largest_first:
        # The largest models first (Dask runs tasks in the order submitted): the small
        # ones then fill the gaps at the end instead of one large model running alone.
        # The pairs are sorted once, whole (the listing is at hand anyway); the tasks
        # themselves are made only as they are submitted.
        sizes = _sizes(listing)
        todo.sort(key=lambda pair: -sizes.get(pair, 0))
    return _Prepared(
        plan,
        store,
        run_id or new_run_id(),
        settings,
        todo,
        len(set(models) | earlier),
        earlier,
        addresses,
        resume,
    )


@dataclass
class _Session:
    """The client's side of one run: its record in the results store (begun or claimed,
    then finished), every result written as it arrives, and its progress lines."""

    prepared: _Prepared
    results: Any
    recorder: _Recorder
    progress: _Progress
    on_result: Callable[[dict[str, Any], Any], None] | None
    beat_every: float
    started: float
    info: dict[str, Any]

    @classmethod
    def of(
        cls,
        prepared: _Prepared,
        results: Any,
        stream: Any,
        outage: float,
        on_result: Callable[[dict[str, Any], Any], None] | None,
    ) -> _Session:
        from skarvel.stores.results import lease_setting

        progress = _Progress(prepared.total, stream, already=len(prepared.earlier))
        recorder = _Recorder(results, prepared.run_id, float(outage), progress)
        beat_every = min(10.0, lease_setting(results.lease) / 4)
        started = time.monotonic()
        plan = prepared.plan
        kept_plan, kept_text = plan.kept()
        info = {
            "run_id": prepared.run_id,
            "plan_name": plan.name,
            "plan": kept_plan,
            "plan_text": kept_text,
            "seed": plan.seed,
            "job": plan.job,
            "package": f"skarvel-recon {__version__}",
            "started_at": _now(),
            "models": prepared.total,
        }
        return cls(prepared, results, recorder, progress, on_result, beat_every, started, info)

    def open(self, fleet: FleetRun) -> None:
        prepared, results, recorder = self.prepared, self.results, self.recorder
        run_id, total = prepared.run_id, prepared.total
        fleet.models, fleet.earlier = total, len(prepared.earlier)
        if prepared.resume:
            if not recorder.call(results.claim_run, run_id, _now(), fleet.cluster, total):
                raise FleetError(
                    f"run {run_id} was resumed by another client meanwhile; it is running there"
                )
            self.progress.note(
                f"run {run_id} resumed: {len(prepared.todo)} of {total} models left, "
                f"on {fleet.cluster}"
            )
        else:
            recorder.call(results.begin_run, dict(self.info, cluster=fleet.cluster))
            self.progress.note(f"run {run_id} started: {total} models on {fleet.cluster}")

    def record(self, result: dict[str, Any], fleet: FleetRun, client: Any) -> None:
        for written, added in self.recorder.write(result):
            if added:
                fleet.results.append(written)
                self.progress.update(written)
            else:
                fleet.duplicates += 1
            if self.on_result is not None:
                self.on_result(written, client)


def run_fleet(
    plan: Plan,
    *,
    store: str,
    results: Any,
    clean_ip: str | None = None,
    scheduler: str | None = None,
    workers: int | None = None,
    sequential: bool = False,
    stream: Any = None,
    on_result: Callable[[dict[str, Any], Any], None] | None = None,
    run_id: str | None = None,
    connect_timeout: float = 20.0,
    resume: bool | str = False,
    outage: float = DEFAULT_OUTAGE,
    window: int | None = None,
    allow_siblings: bool = False,
) -> FleetRun:
    """Run ``plan`` on every model it names and write each result into ``results``
    (a :class:`skarvel.stores.results.ResultsStore`) as it arrives.

    ``store`` is the model store (an absolute path or a URL) every worker reads;
    ``scheduler`` the address of an existing Dask cluster, else an embedded
    ``LocalCluster`` of ``workers`` processes (one thread each; default: the
    cores); ``sequential`` runs the tasks here, one after another, without Dask.
    ``on_result(result, client)`` is called after each result is written.

    ``resume`` (True for the latest unfinished run of this plan, or a run id) runs
    only the models that run lacks, with its seed, into the same run. ``outage`` is
    how long results are held while the results store does not answer; ``window``
    how many tasks are in flight at most (default: four per worker thread, 64 or
    more). Ctrl-C, SIGTERM and the loss of the cluster raise
    :class:`FleetInterrupted` after the run is marked "interrupted".
    ``allow_siblings`` lets a plan's ``siblings`` folder run (the plan cannot allow it).
    """
    prepared = _prepare(
        plan,
        store=store,
        results=results,
        clean_ip=clean_ip,
        run_id=run_id,
        resume=resume,
        largest_first=not sequential,
        allow_siblings=allow_siblings,
        workers_per_task=None if sequential else 1,
    )
    session = _Session.of(prepared, results, stream, outage, on_result)
    executor: _Executor = (
        _LocalExecutor() if sequential else _DaskExecutor(scheduler, workers, connect_timeout)
    )
    try:
        executor.open(stream)
        return _drive(executor, session, executor.window(window))
    finally:
        executor.close()


def _drive(executor: _Executor, session: _Session, window: int) -> FleetRun:
    """The run itself, on any executor: the tasks submitted ``window`` at a time, each
    result recorded as it completes; a stop keeps what finished and marks the run."""
    recorder, started = session.recorder, session.started
    prepared = session.prepared
    fleet = FleetRun(prepared.run_id, executor.where, executor.dashboard)
    with _stop_on_term():
        _open_or_exit(session.open, fleet)
        in_flight: dict[Any, ModelTask] = {}
        try:
            with _Heartbeat(session.results, prepared.run_id, session.beat_every):
                _stream_tasks(
                    executor,
                    prepared,
                    window,
                    in_flight,
                    lambda result: session.record(result, fleet, executor.client),
                )
                _close_run(recorder, fleet, started)
        except BaseException as exc:
            # What finished but was not yet taken is kept too.
            if not isinstance(exc, _ClusterLost) and in_flight:
                with _no_second_stop():
                    recorder.held.extend(executor.finished(in_flight))
                    executor.cancel(in_flight)
            _stop_run(recorder, fleet, started, exc, executor.where)
            raise
    return fleet


class _Executor(Protocol):
    """Where a run's tasks run. ``submit`` hands one task over and returns its handle;
    ``completed`` yields the handles as their tasks end (handles submitted meanwhile
    included); ``result`` is a handle's result, a task Dask gave up on as the model's
    failure, or :class:`_ClusterLost`. ``client`` is what ``on_result`` is given."""

    where: str
    dashboard: str | None
    client: Any

    def open(self, stream: Any) -> None: ...

    def window(self, asked: int | None) -> int: ...

    def submit(self, key: str, task: ModelTask, settings: FleetSettings) -> Any: ...

    def completed(self) -> Iterator[Any]: ...

    def result(self, handle: Any, task: ModelTask, settings: FleetSettings) -> dict[str, Any]: ...

    def finished(self, handles: Iterable[Any]) -> list[dict[str, Any]]: ...

    def cancel(self, handles: Iterable[Any]) -> None: ...

    def close(self) -> None: ...


class _LocalExecutor:
    """The tasks run here, one after another, in the order submitted: a task runs when
    its handle is taken, so one is in flight at a time and none is left when stopped."""

    where = "this process, one model after another"
    dashboard: str | None = None
    client: Any = None

    def __init__(self) -> None:
        self._queue: deque[str] = deque()

    def open(self, stream: Any) -> None:
        pass

    def window(self, asked: int | None) -> int:
        return 1

    def submit(self, key: str, task: ModelTask, settings: FleetSettings) -> Any:
        self._queue.append(key)
        return key

    def completed(self) -> Iterator[Any]:
        while self._queue:
            yield self._queue.popleft()

    def result(self, handle: Any, task: ModelTask, settings: FleetSettings) -> dict[str, Any]:
        return run_model(task, settings)

    def finished(self, handles: Iterable[Any]) -> list[dict[str, Any]]:
        return []

    def cancel(self, handles: Iterable[Any]) -> None:
        self._queue.clear()

    def close(self) -> None:
        pass


class _DaskExecutor:
    """The tasks run on a Dask cluster: the one at ``scheduler``, else an embedded
    ``LocalCluster`` of ``workers`` processes, closed again with the run."""

    def __init__(self, scheduler: str | None, workers: int | None, timeout: float) -> None:
        self.dd = _dask()
        self.scheduler = scheduler
        self.workers = workers
        self.timeout = timeout
        self.cluster: Any = None
        self.client: Any = None
        self.where = ""
        self.dashboard: str | None = None
        self._done: Any = None

    def open(self, stream: Any) -> None:
        dd, scheduler = self.dd, self.scheduler
        if scheduler is not None:
            try:
                self.client = dd.Client(scheduler, timeout=f"{self.timeout}s")
            except (OSError, TimeoutError) as exc:
                raise FleetError(
                    f"no Dask scheduler answers at {scheduler} ({exc}); start one with "
                    "`dask scheduler` and workers with `dask worker "
                    f"{scheduler}`"
                ) from None
            self.where = f"the Dask cluster at {scheduler}"
        else:
            count = self.workers or os.cpu_count() or 1
            self.cluster = dd.LocalCluster(
                n_workers=count,
                threads_per_worker=1,
                processes=True,
                # A free port: another cluster on this machine may hold the usual 8787.
                dashboard_address=":0",
                silence_logs=logging.ERROR,
            )
            self.client = dd.Client(self.cluster)
            self.where = f"a local Dask cluster of {count} worker process(es)"
        self._show_dashboard(stream)
        self._done = dd.as_completed()

    def _show_dashboard(self, stream: Any) -> None:
        # Without bokeh a scheduler still serves its HTTP routes under "dashboard", only
        # not the pages: here that is known for the local cluster alone.
        if self.scheduler is None:
            running = dashboard_available()
        else:
            try:
                running = "dashboard" in self.client.scheduler_info().get("services", {})
            except Exception:  # only for the message
                running = False
        dashboard = self.dashboard = self.client.dashboard_link if running else None
        if stream is None:
            return
        stream.write(
            f"fleet: Dask dashboard at {dashboard}\n"
            if dashboard
            else "fleet: the Dask dashboard is off"
            + (
                f": bokeh is not installed (install it with: {_bokeh_install()})\n"
                if self.scheduler is None and not dashboard_available()
                else "\n"
            )
        )
        stream.flush()

    def window(self, asked: int | None) -> int:
        if asked is None:
            try:
                threads = sum(self.client.nthreads().values())
            except Exception:  # only for the size of the window
                threads = 0
            asked = max(MIN_WINDOW, WINDOW_PER_THREAD * threads)
        return max(1, asked)

    def submit(self, key: str, task: ModelTask, settings: FleetSettings) -> Any:
        try:
            future = self.client.submit(run_model, task, settings, key=key, pure=False)
        except Exception as exc:
            raise _ClusterLost(exc) from exc
        self._done.add(future)
        return future

    def completed(self) -> Iterator[Any]:
        from distributed.comm.core import CommClosedError

        completed = iter(self._done)
        while True:
            try:
                future = next(completed)
            except StopIteration:
                return
            except (CommClosedError, OSError, TimeoutError) as exc:
                raise _ClusterLost(exc) from exc
            yield future

    def result(self, handle: Any, task: ModelTask, settings: FleetSettings) -> dict[str, Any]:
        try:
            result = handle.result()
        except Exception as exc:
            if _lost_cluster(exc, self.client):
                raise _ClusterLost(exc) from exc
            # The task itself never raises: this is Dask giving up on it (its
            # workers kept dying, KilledWorker).
            result = run_model_failure(task, settings, exc)
        handle.release()
        return result

    def finished(self, handles: Iterable[Any]) -> list[dict[str, Any]]:
        kept = []
        for future in list(handles):
            if future.status == "finished":
                try:
                    kept.append(future.result(timeout=5))
                except Exception:
                    continue
        return kept

    def cancel(self, handles: Iterable[Any]) -> None:
        try:
            self.client.cancel(list(handles), force=True)
        except Exception:  # a client that lost its scheduler has nothing left to cancel
            pass

    def close(self) -> None:
        with _no_second_stop(), _quiet_reconnect(self.client):
            if self.client is not None:
                self.client.close()
            if self.cluster is not None:
                self.cluster.close()


@contextmanager
def _quiet_reconnect(client: Any) -> Iterator[None]:
    """A client that lost its scheduler is still trying to reach it; closing it cuts
    that short, which Dask logs as an error with its traceback: the run has already
    said what happened, so that log is held back while the client closes."""
    if client is None or client.status == "running":
        yield
        return
    log = logging.getLogger("distributed.client")
    level = log.level
    log.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        log.setLevel(level)


def _open_or_exit(open_run: Callable[[FleetRun], None], fleet: FleetRun) -> None:
    """Record the run's start; SIGTERM before it is recorded ends the process as SIGTERM
    would have without the run (there is nothing to mark yet)."""
    try:
        open_run(fleet)
    except _Terminated as exc:
        raise SystemExit(128 + exc.signum) from None


def _stream_tasks(
    executor: _Executor,
    prepared: _Prepared,
    window: int,
    in_flight: dict[Any, ModelTask],
    record: Callable[[dict[str, Any]], None],
) -> None:
    """Submit the tasks ``window`` at a time, one more as each completes: the scheduler
    and this client hold a bounded number of them however many models the plan names."""
    session = secrets.token_hex(3)  # a resumed run's keys differ from its earlier ones
    pending = iter(enumerate(prepared.todo))
    settings, run_id = prepared.settings, prepared.run_id

    def top_up() -> None:
        while len(in_flight) < window:
            item = next(pending, None)
            if item is None:
                return
            k, pair = item
            task = prepared.task(k, pair)
            handle = executor.submit(f"skarvel-fleet-{run_id}-{session}-{k}", task, settings)
            in_flight[handle] = task

    top_up()
    for handle in executor.completed():
        _take(executor, handle, in_flight, settings, record)
        top_up()


def _take(
    executor: _Executor,
    handle: Any,
    in_flight: dict[Any, ModelTask],
    settings: FleetSettings,
    record: Callable[[dict[str, Any]], None],
) -> None:
    """One completed task: its result recorded, or Dask's failure to run the task as
    the model's failure, or the loss of the cluster raised as such."""
    task = in_flight.pop(handle)
    try:
        result = executor.result(handle, task, settings)
    except _ClusterLost:
        in_flight[handle] = task
        raise
    record(result)


def _close_run(recorder: _Recorder, fleet: FleetRun, started: float) -> None:
    """A run that did every model: what is held is written, and the run is finished."""
    for written, added in recorder.flush(wait=True):
        if added:
            fleet.results.append(written)
            recorder.progress.update(written)
        else:
            fleet.duplicates += 1
    _finish(recorder, fleet, "finished", started)


def _stop_run(
    recorder: _Recorder, fleet: FleetRun, started: float, exc: BaseException, where: str | None
) -> None:
    """A run stopped short: what it holds is written, the run is marked "interrupted" (a
    signal, the cluster lost, the store away) or "failed" (anything else), and a stop
    of the first kind becomes :class:`FleetInterrupted`."""
    interrupted = isinstance(exc, (KeyboardInterrupt, _Terminated, _ClusterLost, _StoreLost))
    signum = (
        signal.SIGINT
        if isinstance(exc, KeyboardInterrupt)
        else exc.signum
        if isinstance(exc, _Terminated)
        else None
    )
    store_up = not isinstance(exc, _StoreLost)
    with _no_second_stop():
        if store_up:
            try:
                for written, added in recorder.flush(wait=True):
                    if added:
                        fleet.results.append(written)
                _finish(recorder, fleet, "interrupted" if interrupted else "failed", started)
            except (_StoreLost, Exception):
                store_up = False
        kept = fleet.earlier + len(fleet.results)
        if store_up:
            try:
                kept = len(recorder.results.model_keys(fleet.run_id))
            except Exception:  # the count of this client stands
                pass
    fleet.seconds = time.monotonic() - started
    if not interrupted:
        return
    if isinstance(exc, _ClusterLost):
        why = f"lost {where or 'the Dask cluster'} ({exc}); no model is marked failed for it"
    elif isinstance(exc, _StoreLost):
        why = (
            f"{exc}; the run is still marked running and reads as interrupted once its "
            "heartbeat is older than the lease"
        )
    else:
        why = f"stopped by {signal.Signals(signum).name if signum else 'a signal'}"
    raise FleetInterrupted(
        why, run_id=fleet.run_id, kept=kept, total=fleet.models, signum=signum
    ) from (exc if isinstance(exc, (_ClusterLost, _StoreLost)) else None)


def run_model_failure(task: ModelTask, settings: FleetSettings, exc: BaseException) -> dict:
    """The result of a task that Dask could not finish."""
    result = _new_result(task, settings)
    result["error"] = _error(
        "cluster",
        f"Dask could not run the task: {type(exc).__name__}: {exc}",
        "".join(traceback.format_exception(type(exc), exc, exc.__traceback__)),
    )
    return result


def _sizes(store: Any) -> dict[tuple[str, str], int]:
    try:
        return {(e.model_id, str(e.version)): e.points for e in store.list(test=False)}
    except Exception:  # a listing is only a hint for the order
        return {}


def _exact(plan: Plan) -> bool:
    return plan.models is not None and not any(m.pattern for m in plan.models)


def _finish(recorder: _Recorder, fleet: FleetRun, status: str, started: float) -> None:
    fleet.seconds = time.monotonic() - started
    fleet.results.sort(key=lambda r: (r["model_id"], r["version"]))
    # The failed models of the whole run, earlier sessions included, are counted there.
    recorder.call(recorder.results.end_run, fleet.run_id, _now(), status, None)


def plan_sigmas_text(sigmas: Sequence[float]) -> str:
    return ", ".join(f"{s:g}" for s in sigmas)
