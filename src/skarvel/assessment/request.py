"""Request documents built from the model store, and checked against it.

A request must list the model's points in the model's order, carry per-point
lists of the model's length and the control limit of the statistic under
test; written by hand these are easy to get wrong, and the drivers check none
of it. The builder takes all of them from the stored model record:

``build_request(store, model_id, version, *, periods=None, statistic="FAI", limit=None, sigma=4.0, amplitudes=None, fault_points=None, samples=5000, dead=True, condition="", interval=None, expand=False) -> RequestDocument``
    The request of ``skarvel_recon.main``: one fault specification per fault
    point, each with a fault on that point alone.

``build_test_request(store, model_id, version, *, point, ...)``
    The request of ``skarvel_recon.cleanmain``: the same keys, with the one
    fault on ``point`` at the top level instead of ``assess``.

``assess_request(store, model_id, version, options, fault_points=None)``, ``single_test_request(store, model_id, version, options, point)``
    The same two, with the parameters below gathered in one
    :class:`RequestOptions` (what the command line and the fleet's tasks pass on).

Parameters (both builders):

- ``store``: where the model is read, a ``skarvel.stores.models.ModelStore`` or
  anything with ``get(model_id, version)``, ``get_test(model_id)`` and
  ``location``.
- ``model_id``, ``version``: the model; ``version`` None or "v-test" names the
  test model of ``model_id``.
- ``periods``: test periods as (start, end) texts "YYYY-MM-DD HH:MM:SS"; None
  takes the model's training periods.
- ``statistic``: "FAI" (combined index), "SPE" or "T2", any letter case.
- ``limit``: ``Limit_Value``; None takes the model's stored limit of the
  statistic (``FAI_limit``, ``QCUL_99``, ``T2CUL_99``).
- ``sigma``: fault amplitude in training standard deviations of the point
  (written to 6 significant digits, in the point's units).
- ``amplitudes``: explicit amplitudes in the points' units instead, a mapping
  point name -> amplitude (its points become the fault points) or a sequence
  with one amplitude per model point.
- ``fault_points``: the points that get a fault, one fault specification
  each, in this order; None: every point (or the keys of ``amplitudes``).
- ``samples``: ``number_sample``, test rows drawn per fault specification.
- ``dead``: dead-zone clearing (drop frozen values) on every point or none.
- ``condition``: the extra cleaning condition, in the cleaning service's syntax.
- ``interval``: the sampling period sent to the cleaning service, in
  milliseconds; None takes the one the model was trained at.
- ``expand``: the engine's sampling mode (false: rows drawn with replacement).

The builders raise ``RequestBuildError`` (a ValueError) for a value they cannot
use, LookupError when the store has no such model and
``skarvel.stores.models.ModelStoreError`` when the store cannot be read. What they
return passes ``check_request``.

``check_request(doc, store, *, driver=None, record=None) -> list[Problem]``
    Everything in a request (hand-written or edited) that would make the
    drivers fail, or report rates under the wrong point names: points not in
    the model's count and order, an unknown ``Test_Type``, per-point lists and
    fault specifications of the wrong length, malformed periods, and more.
    Each ``Problem`` has a stable ``code``, the ``key`` at fault, a ``message``
    saying what to do, and a ``severity`` ("error" stops a run, "warning"
    does not).
"""

from __future__ import annotations

import difflib
import math
import re
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Protocol

from skarvel.assessment.documents import (
    STATISTICS,
    FaultSpec,
    RequestDocument,
    comma_items,
    faulty_points,
    faulty_position,
    number_list,
)
from skarvel.assessment.forms import END_OF_DAY
from skarvel.errors import SkarvelError
from skarvel.monitoring.limits import LIMIT_KEYS, model_limit
from skarvel.monitoring.limits import finite_real as _real
from skarvel.stores.history import parse_time
from skarvel.stores.models import TEST_VERSION, ModelStoreError, StoreMissingError

__all__ = [
    "ModelSource",
    "Problem",
    "check_request",
    "driver_of",
    "driver_mismatch",
    "condition_problem",
    "RequestBuildError",
    "SAMPLING_INTERVAL_KEY",
    "LIMIT_KEYS",
    "RequestOptions",
    "build_request",
    "build_test_request",
    "assess_request",
    "single_test_request",
    "fetch_model",
    "model_points",
    "model_size",
    "record_sampling_interval",
    "stored_limit",
]

_DATE_ONLY = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}\Z")

# Where a trained record keeps the sampling period of its data (milliseconds), in "para".
SAMPLING_INTERVAL_KEY = "sampling_interval_ms"

# The model's stored limit that goes with each statistic under test.

Amplitudes = Mapping[str, float] | Sequence[float]
Period = tuple[str, str]


class ModelSource(Protocol):
    """What the builders and checks read models from (a model store, or a plant's siblings)."""

    location: str

    def get(self, model_id: Any, version: str) -> dict[str, Any]: ...

    def get_test(self, model_id: Any) -> dict[str, Any]: ...


class RequestBuildError(SkarvelError, ValueError):
    """A value the builder cannot turn into a valid request; the message names it."""


def fetch_model(store: ModelSource, model_id: Any, version: str | None) -> dict[str, Any]:
    """The record the drivers would fetch: the test model for "v-test" (or None)."""
    if version is None or version == TEST_VERSION:
        return store.get_test(model_id)
    return store.get(model_id, version)


def _model_info(record: Mapping[str, Any]) -> Mapping[str, Any]:
    para = record.get("para")
    info = para.get("Model_info") if isinstance(para, Mapping) else None
    if not isinstance(info, Mapping):
        raise RequestBuildError("the model record has no para.Model_info")
    return info


def model_size(record: Mapping[str, Any]) -> int | None:
    """The model's variable count: the length of its mean vector (or of pointInfo)."""
    para = record.get("para")
    info = para.get("Model_info") if isinstance(para, Mapping) else None
    if isinstance(info, Mapping) and isinstance(info.get("Train_X_mean"), (list, tuple)):
        return len(info["Train_X_mean"])
    points = record.get("pointInfo")
    return len(points) if isinstance(points, (list, tuple)) else None


def model_points(record: Mapping[str, Any]) -> list[str] | None:
    """The model's point names in model order (``pointInfo[i]["name"]``), None without names."""
    points = record.get("pointInfo")
    if not isinstance(points, (list, tuple)):
        return None
    names = [p.get("name") if isinstance(p, Mapping) else None for p in points]
    if not names or not all(isinstance(n, str) for n in names):
        return None
    return names  # type: ignore[return-value]  # all texts, checked above


def stored_limit(record: Mapping[str, Any], statistic: str) -> tuple[float, str] | None:
    """The model's control limit for ``statistic`` and where it came from, None without one.

    A record without ``FAI_limit`` (trained elsewhere) gets the combined-index
    limit computed from its parameter block, as the trainer computes it.
    """
    try:
        info = _model_info(record)
    except RequestBuildError:
        return None
    return model_limit(info, statistic)


def record_sampling_interval(record: dict[str, Any], times: Sequence[str]) -> int | None:
    """Note in a freshly trained record the sampling period of its data (the typical step
    between consecutive time stamps, in milliseconds), for the builders' default interval."""
    stamps = sorted({parse_time(t) for t in times})
    steps = sorted(b - a for a, b in zip(stamps, stamps[1:]))
    if not steps:
        return None
    step = steps[len(steps) // 2]
    record.setdefault("para", {})[SAMPLING_INTERVAL_KEY] = step
    return step


# -- building ------------------------------------------------------------------------


def _statistic(statistic: str) -> str:
    text = statistic.upper() if isinstance(statistic, str) else statistic
    if text not in STATISTICS:
        raise RequestBuildError(
            f"statistic must be one of {', '.join(STATISTICS)}, not {_shown(statistic)}"
        )
    return str(text)


def _limit(record: Mapping[str, Any], statistic: str, limit: float | None) -> float:
    if limit is None:
        found = stored_limit(record, statistic)
        if found is None:
            raise RequestBuildError(
                f"the model stores no {statistic} limit ({LIMIT_KEYS[statistic]}); give the limit"
            )
        return found[0]
    value = _real(limit)
    if value is None or value <= 0:
        raise RequestBuildError(f"the limit must be a positive number, not {_shown(limit)}")
    return value


def _periods(record: Mapping[str, Any], periods: Sequence[Period] | None) -> list[Period]:
    if periods is None:
        train = record.get("trainTime")
        if not isinstance(train, (list, tuple)) or not train:
            raise RequestBuildError("the model record has no training periods; give the periods")
        try:
            periods = [(p["st"], p["et"]) for p in train]
        except (TypeError, KeyError):
            raise RequestBuildError(
                "the model record's training periods lack st/et; give the periods"
            ) from None
    out = []
    for i, period in enumerate(periods):
        if isinstance(period, str) or len(period) != 2:
            raise RequestBuildError(f"period {i + 1} must be a (start, end) pair, not {period!r}")
        start, end = period
        for what, text in (("start", start), ("end", end)):
            if not isinstance(text, str):
                raise RequestBuildError(f"period {i + 1}: its {what} must be a text")
            if "," in text or ";" in text:
                raise RequestBuildError(
                    f"period {i + 1}: its {what} {text!r} holds ',' or ';', which separate periods"
                )
            try:
                parse_time(text)
            except ValueError as exc:
                raise RequestBuildError(f"period {i + 1}: {exc}") from None
        if parse_time(start) >= parse_time(end):
            raise RequestBuildError(f"period {i + 1}: {start!r} is not before {end!r}")
        out.append((start, end))
    if not out:
        raise RequestBuildError("at least one test period is needed")
    return out


def _interval(record: Mapping[str, Any], interval: float | None) -> int | float:
    if interval is None:
        para = record.get("para")
        interval = para.get(SAMPLING_INTERVAL_KEY) if isinstance(para, Mapping) else None
        if interval is None:
            raise RequestBuildError(
                "the model does not record the sampling period of its data; "
                "give the interval in milliseconds"
            )
    value = _real(interval)
    if value is None or value <= 0:
        raise RequestBuildError(
            f"the interval must be a positive number of milliseconds, not {_shown(interval)}"
        )
    return int(value) if value == int(value) else value


def _amplitudes(
    names: Sequence[str],
    std: Sequence[float],
    sigma: float | None,
    amplitudes: Amplitudes | None,
    fault_points: Sequence[str] | None,
) -> tuple[list[str], list[str]]:
    """The fault points, in order, and the amplitude text of every model point."""
    n = len(names)
    values: list[Any]
    if amplitudes is not None:
        if isinstance(amplitudes, Mapping):
            unknown = [p for p in amplitudes if p not in names]
            if unknown:
                raise RequestBuildError(f"amplitude for {unknown[0]!r}, not a point of the model")
            values = [None] * n
            for name, value in amplitudes.items():
                values[names.index(name)] = value
            if fault_points is None:
                fault_points = list(amplitudes)
        else:
            values = list(amplitudes)
            if len(values) != n:
                raise RequestBuildError(
                    f"{len(values)} amplitudes for the model's {n} points; give one per point"
                )
        texts = []
        for name, value in zip(names, values):
            number = _real(value)
            if value is not None and number is None:
                raise RequestBuildError(
                    f"the amplitude of {name} must be a number, not {_shown(value)}"
                )
            texts.append("0" if not number else repr(number))
    else:
        factor = _real(sigma)
        if factor is None or factor == 0:
            raise RequestBuildError(f"sigma must be a non-zero number, not {_shown(sigma)}")
        texts = [f"{factor * float(s):.6g}" for s in std]
    chosen = list(names) if fault_points is None else list(fault_points)
    for name in chosen:
        if name not in names:
            raise RequestBuildError(f"{name!r} is not a point of the model")
        if float(texts[names.index(name)]) == 0:
            raise RequestBuildError(f"the fault on {name} has the amplitude 0, so it is no fault")
    if len(set(chosen)) != len(chosen):
        raise RequestBuildError("a fault point is named twice")
    if not chosen:
        raise RequestBuildError("no fault points")
    return chosen, texts


def _one_fault(texts: Sequence[str], position: int) -> str:
    return ",".join(t if i == position else "0" for i, t in enumerate(texts))


@dataclass(frozen=True)
class RequestOptions:
    """How a request tests its model, apart from where the faults go: the test periods,
    the statistic and its limit, the fault size (``sigma``, or ``amplitudes`` in the
    points' units), the test rows, the cleaning of the history (``dead``,
    ``condition``, ``interval``) and ``expand`` (see the module's text). The command
    line, the demo and the fleet's tasks hand one of these to the builders."""

    periods: Sequence[Period] | None = None
    statistic: str = "FAI"
    limit: float | None = None
    sigma: float | None = 4.0
    amplitudes: Amplitudes | None = None
    samples: int = 5000
    dead: bool = True
    condition: str = ""
    interval: float | None = None
    expand: bool = False


def _build(
    store: ModelSource,
    model_id: Any,
    version: str | None,
    options: RequestOptions,
    fault_points: Sequence[str] | None,
) -> tuple[RequestDocument, list[str], list[str], list[str], dict[str, Any]]:
    record = fetch_model(store, model_id, version)
    names = model_points(record)
    if names is None:
        raise RequestBuildError(
            f"the model record in {store.location} has no point names (pointInfo[i]['name'])"
        )
    info = _model_info(record)
    std = info.get("Train_X_std")
    if not isinstance(std, (list, tuple)) or len(std) != len(names):
        raise RequestBuildError("the model's Train_X_std does not have one entry per point")
    test_type = _statistic(options.statistic)
    samples, condition = options.samples, options.condition
    if isinstance(samples, bool) or not isinstance(samples, int) or samples < 1:
        raise RequestBuildError(
            f"samples must be a whole number of at least 1, not {_shown(samples)}"
        )
    if not isinstance(condition, str):
        raise RequestBuildError(f"the condition must be a text, not {type(condition).__name__}")
    chosen, texts = _amplitudes(names, std, options.sigma, options.amplitudes, fault_points)
    n = len(names)
    doc: RequestDocument = {
        "Model_id": model_id,
        "version": TEST_VERSION if version is None else version,
        "Test_Data": {
            "time": ";".join(f"{s},{e}" for s, e in _periods(record, options.periods)),
            "points": ",".join(names),
            "interval": _interval(record, options.interval),
        },
        "dead": ",".join(["1" if options.dead else "0"] * n),
        "limit": ",".join(["0"] * n),
        "uplow": ";".join(["null,null"] * n),
        "condition": condition,
        "Test_Type": test_type,
        "Limit_Value": _limit(record, test_type, options.limit),
        "number_sample": samples,
        "expand": bool(options.expand),
    }
    return doc, names, chosen, texts, record


def _checked(doc: RequestDocument, record: Mapping[str, Any]) -> RequestDocument:
    errors = [p for p in check_request(doc, None, record=record) if p.is_error]
    if errors:
        raise RequestBuildError(errors[0].message)
    return doc


def assess_request(
    store: ModelSource,
    model_id: Any,
    version: str | None,
    options: RequestOptions,
    fault_points: Sequence[str] | None = None,
) -> RequestDocument:
    """The request of ``skarvel_recon.main`` for a stored model, one fault specification
    per fault point (default: every point), tested as ``options`` say."""
    doc, names, chosen, texts, record = _build(store, model_id, version, options, fault_points)
    specs: list[FaultSpec] = []
    for name in chosen:
        text = _one_fault(texts, names.index(name))
        specs.append({"number_fault_variable": 1, "low_f": text, "high_f": text})
    doc["assess"] = specs
    return _checked(doc, record)


def single_test_request(
    store: ModelSource,
    model_id: Any,
    version: str | None,
    options: RequestOptions,
    point: str,
) -> RequestDocument:
    """The request of ``skarvel_recon.cleanmain``: one fault on ``point``, tested as
    ``options`` say."""
    doc, names, _, texts, record = _build(store, model_id, version, options, [point])
    text = _one_fault(texts, names.index(point))
    doc["number_fault_variable"] = 1
    doc["low_f"] = text
    doc["high_f"] = text
    return _checked(doc, record)


def build_request(
    store: ModelSource,
    model_id: Any,
    version: str | None,
    *,
    periods: Sequence[Period] | None = None,
    statistic: str = "FAI",
    limit: float | None = None,
    sigma: float | None = 4.0,
    amplitudes: Amplitudes | None = None,
    fault_points: Sequence[str] | None = None,
    samples: int = 5000,
    dead: bool = True,
    condition: str = "",
    interval: float | None = None,
    expand: bool = False,
) -> RequestDocument:
    """The request of ``skarvel_recon.main`` for a stored model (see the module's text);
    :func:`assess_request` takes the same options as one :class:`RequestOptions`."""
    options = RequestOptions(
        periods, statistic, limit, sigma, amplitudes, samples, dead, condition, interval, expand
    )
    return assess_request(store, model_id, version, options, fault_points)


def build_test_request(
    store: ModelSource,
    model_id: Any,
    version: str | None,
    *,
    point: str,
    periods: Sequence[Period] | None = None,
    statistic: str = "FAI",
    limit: float | None = None,
    sigma: float | None = 4.0,
    amplitudes: Amplitudes | None = None,
    samples: int = 5000,
    dead: bool = True,
    condition: str = "",
    interval: float | None = None,
    expand: bool = False,
) -> RequestDocument:
    """The request of ``skarvel_recon.cleanmain``: one fault on ``point`` (see the module's
    text); :func:`single_test_request` takes the options as one :class:`RequestOptions`."""
    options = RequestOptions(
        periods, statistic, limit, sigma, amplitudes, samples, dead, condition, interval, expand
    )
    return single_test_request(store, model_id, version, options, point)


# -- checks before a run --------------------------------------------------------------


@dataclass(frozen=True)
class Problem:
    """One finding of ``check_request``, or of the checks after the data arrive
    (``skarvel.assessment.checks``): a stable ``code``, the request key at fault (dotted, e.g.
    "Test_Data.points"; None for the model or the store), the message (what is
    wrong and what to do), whether it stops the run, the point it is about and the
    figures it rests on."""

    code: str
    message: str
    key: str | None = None
    severity: str = "error"  # or "warning", or "info"
    point: str | None = None
    figures: Mapping[str, Any] = field(default_factory=dict)

    @property
    def is_error(self) -> bool:
        return self.severity == "error"

    def as_dict(self) -> dict[str, Any]:
        return {
            "code": self.code,
            "severity": self.severity,
            "key": self.key,
            "point": self.point,
            "figures": dict(self.figures),
            "message": self.message,
        }


def _names_text(names: Sequence[str], limit: int = 40) -> str:
    shown = ", ".join(names[:limit])
    return shown + (f", ... ({len(names)} in all)" if len(names) > limit else "")


class _Checker:
    def __init__(self, doc: Mapping[str, Any], driver: str) -> None:
        self.doc = doc
        self.driver = driver
        self.problems: list[Problem] = []

    def error(self, code: str, key: str | None, message: str) -> None:
        self.problems.append(Problem(code, message, key))

    def warn(self, code: str, key: str | None, message: str) -> None:
        self.problems.append(Problem(code, message, key, "warning"))

    def text(self, key: str, value: Any, *, required: bool = True) -> str | None:
        if value is None:
            if required:
                self.error("key-missing", key, f"the request has no {key}")
            return None
        if not isinstance(value, str):
            self.error("key-type", key, f"{key} must be a text, not {type(value).__name__}")
            return None
        return value

    # -- document alone --------------------------------------------------------

    def identity(self) -> None:
        for key in ("Model_id", "version"):
            value = self.doc.get(key)
            if value is None:
                self.error("key-missing", key, f"the request has no {key}")
            elif isinstance(value, bool) or not isinstance(value, (str, int)):
                self.error("key-type", key, f"{key} must be a text, not {type(value).__name__}")
            elif not _printable_id(str(value)):
                self.error(
                    "model-id", key, f"{key} {str(value)!r} must be non-empty printable text"
                )

    def points(self) -> list[str] | None:
        test_data = self.doc.get("Test_Data")
        if test_data is None:
            self.error("key-missing", "Test_Data", "the request has no Test_Data")
            return None
        if not isinstance(test_data, Mapping):
            self.error("key-type", "Test_Data", "Test_Data must be an object")
            return None
        points = self.text("Test_Data.points", test_data.get("points"))
        interval = test_data.get("interval")
        if interval is None:
            self.error("key-missing", "Test_Data.interval", "the request has no Test_Data.interval")
        else:
            value = _real(interval)
            if value is None or value < 1 or value != int(value):
                self.error(
                    "interval",
                    "Test_Data.interval",
                    f"Test_Data.interval must be a whole number of milliseconds of at least 1, "
                    f"not {_shown(interval)}",
                )
        if "time" in test_data:
            self.periods(test_data["time"])
        return None if points is None else comma_items(points)

    def periods(self, time: Any) -> None:
        key = "Test_Data.time"
        text = self.text(key, time)
        if text is None:
            return
        for i, period in enumerate(text.split(";")):
            where = f"{key} period {i + 1} {period!r}"
            parts = period.split(",")
            if len(parts) < 2:
                self.error("time-format", key, f"{where} has no comma; write START,END")
                continue
            if len(parts) > 2:
                self.warn(
                    "time-format", key, f"{where} has more than two parts; the rest is ignored"
                )
            bounds = []
            for what, part in zip(("start", "end"), parts[:2]):
                try:
                    bounds.append(parse_time(part))
                except ValueError:
                    hint = (
                        " (remove the blank around the comma)"
                        if part != part.strip() and _parses(part.strip())
                        else ""
                    )
                    self.error(
                        "time-format",
                        key,
                        f"{where}: its {what} {part!r} is not a time YYYY-MM-DD HH:MM:SS{hint}",
                    )
            if len(bounds) == 2 and bounds[0] >= bounds[1]:
                self.error(
                    "time-order", key, f"{where}: the start must be before the end; swap them"
                )
            elif len(bounds) == 2 and _DATE_ONLY.match(parts[1]):
                self.warn(
                    "time-date-only",
                    key,
                    f"{where}: its end {parts[1]!r} is a date alone, which the cleaning service "
                    f"reads as midnight at the start of that day; for the whole day write "
                    f"'{parts[1]} {END_OF_DAY}'",
                )

    def flag_list(self, key: str, n: int | None) -> list[bool] | None:
        text = self.text(key, self.doc.get(key))
        if text is None:
            return None
        items = comma_items(text)
        if n is not None and len(items) < n:
            self.error(
                "list-length",
                key,
                f"{key} has {len(items)} items for {n} points; give one flag (1 or 0) per point",
            )
        odd = [(i, item) for i, item in enumerate(items) if item not in ("0", "1")]
        if odd:
            i, item = odd[0]
            self.warn(
                "flag-text",
                key,
                f"{key} item {i + 1} {item!r} is neither 1 nor 0; only the exact text 1 sets a "
                "flag, so it counts as 0",
            )
        return [item == "1" for item in items]

    def ranges(self, names: Sequence[str] | None, limit: list[bool] | None) -> None:
        key = "uplow"
        text = self.text(key, self.doc.get(key))
        if text is None or limit is None:
            return
        entries = text.split(";")
        n = len(names) if names is not None else len(limit)
        for i in range(min(n, len(limit))):
            if not limit[i]:
                continue
            name = names[i] if names is not None and i < len(names) else f"point {i + 1}"
            if i >= len(entries):
                self.error(
                    "list-length",
                    key,
                    f"uplow has no entry for {name} (point {i + 1}), whose limit flag is set; "
                    "give LOW,HIGH for it",
                )
                continue
            bounds = entries[i].split(",")
            if not _isnumber(bounds):
                if any(b != "null" for b in bounds):
                    self.warn(
                        "range-ignored",
                        key,
                        f"uplow entry {entries[i]!r} of {name} is not two whole numbers, so "
                        "no range is applied to it",
                    )
                continue
            if len(bounds) < 2:
                self.error(
                    "range-bounds", key, f"uplow entry {entries[i]!r} of {name} needs LOW,HIGH"
                )
            elif _below(bounds[1], bounds[0]) is True:
                self.error(
                    "range-bounds",
                    key,
                    f"uplow entry {entries[i]!r} of {name}: the low bound must be below the high "
                    "bound, or no sample is left; swap them",
                )

    def statistic(self) -> str | None:
        key = "Test_Type"
        text = self.text(key, self.doc.get(key))
        if text is None:
            return None
        if text in STATISTICS:
            return text
        guess = _did_you_mean(text)
        self.error(
            "test-type",
            key,
            f"Test_Type {text!r} is not one of {', '.join(STATISTICS)}"
            + (f" (did you mean {guess!r}?)" if guess else "")
            + "; the engine would run it as T2",
        )
        return None

    def limit_value(self) -> float | None:
        key = "Limit_Value"
        value = self.doc.get(key)
        if value is None:
            self.error("key-missing", key, "the request has no Limit_Value")
            return None
        number = _real(value)
        if number is None or number <= 0:
            self.error(
                "limit-value", key, f"Limit_Value must be a positive number, not {_shown(value)}"
            )
            return None
        return number

    def samples(self) -> None:
        key = "number_sample"
        value = self.doc.get(key)
        if value is None:
            self.error("key-missing", key, "the request has no number_sample")
        elif isinstance(value, bool) or not isinstance(value, int) or value < 1:
            self.error(
                "number-sample",
                key,
                f"number_sample must be a whole number of at least 1, not {_shown(value)}",
            )

    def expand(self) -> None:
        if "expand" in self.doc and not isinstance(self.doc["expand"], bool):
            value = self.doc["expand"]
            self.warn(
                "expand-type",
                "expand",
                f"expand is {_shown(value)}, not true or false; it counts as "
                f"{'true' if value else 'false'}",
            )

    def condition(self) -> None:
        text = self.text("condition", self.doc.get("condition"))
        if text is None:
            return
        problem = condition_problem(text)
        if problem is not None:
            self.problems.append(problem)

    def fault(self, key: str, spec: Any, n: int | None, names: Sequence[str] | None) -> None:
        """One fault specification: at ``key`` ("assess[1]"), or the request's top level ("")."""
        prefix = f"{key}." if key else ""
        if not isinstance(spec, Mapping):
            self.error("fault-spec", key, f"{key} must be an object")
            return
        nfv = spec.get("number_fault_variable")
        if nfv is None:
            self.error(
                "key-missing",
                prefix + "number_fault_variable",
                f"the request has no {prefix}number_fault_variable",
            )
        elif isinstance(nfv, bool) or not isinstance(nfv, int) or nfv < 0:
            self.error(
                "fault-spec",
                prefix + "number_fault_variable",
                f"{prefix}number_fault_variable must be a whole number, not {_shown(nfv)}",
            )
            nfv = None
        lists = {}
        for name in ("low_f", "high_f"):
            where = prefix + name
            value = spec.get(name)
            if value is None:
                self.error("key-missing", where, f"the request has no {where}")
                continue
            try:
                numbers = number_list(value)
            except ValueError as exc:
                self.error("fault-spec", where, f"{where}: {exc}")
                continue
            if n is not None and len(numbers) not in (1, n):
                self.error(
                    "fault-length",
                    where,
                    f"{where} has {len(numbers)} amplitudes for the model's {n} points; give "
                    "one per point (0 for a point without fault)",
                )
                continue
            if not all(math.isfinite(v) for v in numbers):
                self.error("fault-spec", where, f"{where} holds an amplitude that is not finite")
                continue
            lists[name] = numbers
        low, high = lists.get("low_f"), lists.get("high_f")
        if high is not None and self.driver == "main" and not any(high):
            self.error(
                "fault-spec",
                prefix + "high_f",
                f"{prefix}high_f is all zeros; its first non-zero amplitude names the point "
                "the assessment reports",
            )
        if low is None:
            return
        faulty = faulty_points(low, n if n is not None else len(low))
        if nfv is not None and faulty and (nfv > len(faulty) or nfv not in (1, len(faulty))):
            self.error(
                "fault-spec",
                prefix + "number_fault_variable",
                f"{prefix}number_fault_variable is {nfv} for {len(faulty)} faulty point(s) "
                "(non-zero low_f); use 1 or the number of faulty points",
            )
        elif nfv and not faulty:
            self.error(
                "fault-spec",
                prefix + "low_f",
                f"{prefix}low_f is all zeros, so no point carries a fault; give the faulty "
                "point a non-zero amplitude",
            )
        if high is not None and self.driver == "main" and faulty:
            pos = faulty_position(spec.get("high_f"))
            if pos is not None and pos not in faulty:
                name = names[pos] if names is not None and pos < len(names) else f"point {pos + 1}"
                self.warn(
                    "fault-reported",
                    prefix + "high_f",
                    f"{key or 'the fault'} reports {name}, which carries no fault (its low_f is 0)",
                )

    def faults(self, n: int | None, names: Sequence[str] | None) -> None:
        if self.driver == "main":
            specs = self.doc.get("assess")
            if specs is None:
                self.error("key-missing", "assess", "the request has no assess")
            elif not isinstance(specs, list):
                self.error("key-type", "assess", "assess must be a list of fault specifications")
            elif not specs:
                self.warn("fault-spec", "assess", "assess is empty: nothing will be assessed")
            else:
                for k, spec in enumerate(specs):
                    self.fault(f"assess[{k}]", spec, n, names)
        else:
            self.fault("", self.doc, n, names)
            data = self.doc.get("data")
            if data is not None and n is not None:
                bad = not isinstance(data, list) or any(
                    not isinstance(row, list) or len(row) != n for row in data
                )
                if bad:
                    self.error(
                        "data-shape", "data", f"data must be a list of rows of {n} numbers each"
                    )

    # -- against the model -----------------------------------------------------

    def model(self, record: Mapping[str, Any], names: list[str] | None) -> None:
        size = model_size(record)
        model_names = model_points(record)
        if names is None:
            return
        if size is not None and len(names) != size:
            extra = ""
            if model_names is not None:
                missing = [p for p in model_names if p not in names]
                unknown = [p for p in names if p not in model_names]
                if unknown:
                    extra += f"; not in the model: {_names_text(unknown, 10)}"
                if missing:
                    extra += f"; missing: {_names_text(missing, 10)}"
            self.error(
                "points-count",
                "Test_Data.points",
                f"Test_Data.points has {len(names)} points, the model {size}{extra}; "
                "`skarvel request` writes the model's points",
            )
            return
        if model_names is None:
            self.warn(
                "points-unchecked",
                "Test_Data.points",
                "the model record holds no point names (pointInfo[i]['name']), so the order of "
                "Test_Data.points cannot be checked; it must be the model's order",
            )
            return
        if names == model_names:
            return
        i = next(i for i, (a, b) in enumerate(zip(names, model_names)) if a != b)
        hint = " (a blank after a comma?)" if names[i].strip() == model_names[i] else ""
        self.error(
            "points-order",
            "Test_Data.points",
            f"Test_Data.points differs from the model's points at position {i + 1}: the request "
            f"has {names[i]!r}, the model {model_names[i]!r}{hint}. The data columns would be "
            f"read as the wrong points. The model's order: {_names_text(model_names)}; "
            "`skarvel request` writes it",
        )

    def model_limit(self, record: Mapping[str, Any], statistic: str, value: float) -> None:
        found = stored_limit(record, statistic)
        if found is None:
            return
        limit, source = found
        if not math.isclose(value, limit, rel_tol=1e-3):
            self.warn(
                "limit-differs",
                "Limit_Value",
                f"Limit_Value {value:g} differs from the model's {statistic} limit {limit:.6g} "
                f"({source}); `skarvel request` takes the model's",
            )

    def training_periods(self, record: Mapping[str, Any]) -> None:
        test_data = self.doc.get("Test_Data")
        if not isinstance(test_data, Mapping) or "time" in test_data:
            return
        train = record.get("trainTime")
        ok = (
            isinstance(train, (list, tuple))
            and train
            and all(isinstance(p, Mapping) and "st" in p and "et" in p for p in train)
        )
        if not ok:
            self.error(
                "time-format",
                "Test_Data.time",
                "the request has no Test_Data.time and the model no usable training periods; "
                "give the test periods",
            )


def _shown(value: Any, limit: int = 80) -> str:
    """A value from a request for a message: its repr, shortened; very long integers
    (whose repr Python refuses) by their size."""
    if isinstance(value, int) and not isinstance(value, bool) and value.bit_length() > 256:
        return f"a whole number of about {int(value.bit_length() * 0.30103)} digits"
    try:
        text = repr(value)
    except Exception:
        text = f"a {type(value).__name__}"
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _printable_id(text: str) -> bool:
    return bool(text) and text.isprintable()


def _parses(text: str) -> bool:
    try:
        parse_time(text)
    except ValueError:
        return False
    return True


def _isnumber(bounds: Sequence[str]) -> bool:
    # The drivers' own test: digits once every "-" is removed.
    for bound in bounds:
        rest = bound.replace("-", "")
        if not rest or not all(c.isdigit() for c in rest):
            return False
    return True


def _below(a: str, b: str) -> bool | None:
    """Whether bound ``a`` lies at or below bound ``b``; None when either is no plain integer."""
    try:
        return int(a) <= int(b)
    except ValueError:
        return None


def _did_you_mean(text: str) -> str | None:
    upper = text.strip().upper().replace("²", "2")
    if upper in STATISTICS:
        return upper
    close = difflib.get_close_matches(upper, STATISTICS, n=1, cutoff=0.5)
    return close[0] if close else None


def condition_problem(condition: str) -> Problem | None:
    """The error of a condition the cleaning service would refuse, its position in the
    condition itself (``figures``: the condition and the 0-based position), or None."""
    from skarvel.service.constraint import condition_error

    try:
        error = condition_error(condition)
    except RecursionError:
        return Problem("condition-syntax", "the condition is nested too deeply", "condition")
    if error is None:
        return None
    where = (
        "at its end"
        if error.position >= len(condition)
        else f"at character {error.position + 1} of the condition"
    )
    return Problem(
        "condition-syntax",
        f"the condition {_shown(condition, 120)} cannot be read: {error.reason} {where}",
        "condition",
        figures={"condition": condition, "position": error.position},
    )


SINGLE_TEST_KEYS = ("number_fault_variable", "low_f", "high_f")


def driver_mismatch(doc: Mapping[str, Any], driver: str, source: str = "FILE") -> str | None:
    """What to say when a request is for the other driver: an assessment request
    (``assess``, none of the single test's keys) given to "cleanmain", or a single-test
    request (its keys, no ``assess``) given to "main"; None otherwise."""
    single = [k for k in SINGLE_TEST_KEYS if k in doc]
    if driver == "cleanmain" and "assess" in doc and not single:
        return (
            "this is an assessment request (it has `assess`); run it with "
            f"`skarvel assess {source}`"
        )
    if driver == "main" and "assess" not in doc and single:
        keys = ", ".join(f"`{k}`" for k in single)
        return (
            f"this is a single-test request (it has {keys}, no `assess`); run it with "
            f"`skarvel test {source} --out DIR`"
        )
    return None


def driver_of(doc: Mapping[str, Any]) -> str:
    """Which driver a request is written for: "main" with ``assess``, else "cleanmain"."""
    if "assess" in doc or "low_f" not in doc:
        return "main"
    return "cleanmain"


def check_request(
    doc: Mapping[str, Any],
    store: ModelSource | None,
    *,
    driver: str | None = None,
    record: Mapping[str, Any] | None = None,
) -> list[Problem]:
    """What in ``doc`` would make the drivers fail or report under wrong names.

    ``driver`` is "main" or "cleanmain" (default: "main" when the request has
    ``assess``). The model is read from ``store`` (or given as ``record``); with
    neither, only the document itself is checked. Problems come in document
    order; those with ``is_error`` stop a run.
    """
    if not isinstance(doc, Mapping):
        return [Problem("request-type", f"a request must be an object, not {type(doc).__name__}")]
    if driver is not None:
        mismatch = driver_mismatch(doc, driver)
        if mismatch is not None:
            # Every key of the other driver would be reported missing: name the cause instead.
            return [Problem("wrong-driver", mismatch)]
    check = _Checker(doc, driver or driver_of(doc))
    check.identity()
    names = check.points()
    if (
        record is None
        and store is not None
        and not any(
            p.code in ("key-missing", "key-type", "model-id") and p.key in ("Model_id", "version")
            for p in check.problems
        )
    ):
        try:
            record = fetch_model(store, doc["Model_id"], doc["version"])
        except StoreMissingError as exc:
            check.error(
                "store-missing",
                None,
                f"{exc}; pass the store the model was trained into (--model-store), "
                "or train one into it (`skarvel train`)",
            )
        except LookupError as exc:
            check.error(
                "model-missing",
                None,
                f"{exc.args[0] if exc.args else exc}; `skarvel models list` shows what the store holds",
            )
        except (ModelStoreError, ValueError, TypeError) as exc:
            check.error("store", None, str(exc))
    n = len(names) if names is not None else None
    if record is not None:
        check.model(record, names)
        n = model_size(record) or n
        check.training_periods(record)
    check.flag_list("dead", n)
    limit = check.flag_list("limit", n)
    check.ranges(names, limit)
    check.condition()
    statistic = check.statistic()
    value = check.limit_value()
    if record is not None and statistic is not None and value is not None:
        check.model_limit(record, statistic, value)
    check.samples()
    check.expand()
    check.faults(n, names)
    return check.problems
