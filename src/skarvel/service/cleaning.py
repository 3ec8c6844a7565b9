"""Reading a cleaning request and answering it from the history store.

See README.md in this folder for what cleaning means here.
"""

from __future__ import annotations

import ast
import json
import re
from collections import Counter
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from decimal import Decimal
from typing import Any

import numpy as np

try:  # four times as fast at writing doubles; json.dumps without it
    import orjson as _orjson

    _NUMPY = _orjson.OPT_SERIALIZE_NUMPY
except ImportError:  # pragma: no cover - orjson comes with the host's extra
    _orjson = None  # type: ignore[assignment]
    _NUMPY = 0

from skarvel.errors import SkarvelError
from skarvel.service import constraint as cons
from skarvel.service.settings import Settings
from skarvel.stores.history import NO_SAMPLE, HistoryStore, format_time, parse_time, times_json

__all__ = [
    "RequestError",
    "Item",
    "Period",
    "CleaningRequest",
    "Answer",
    "Cleaned",
    "parse_request",
    "clean",
    "clean_arrays",
    "cleaning_report",
]

DEFAULT_DCOUNT = 6
MAX_DCOUNT = 15
# Doubles this large are whole numbers already; rounding them could only overflow.
_EXACT = 2.0**52


class RequestError(SkarvelError):
    """A request the service refuses; carries the HTTP status and a JSON body."""

    def __init__(
        self,
        status: int,
        message: str,
        parameter: str | None = None,
        position: int | None = None,
    ) -> None:
        super().__init__(message)
        self.status = status
        self.message = message
        self.parameter = parameter
        self.position = position

    def body(self) -> dict[str, Any]:
        body: dict[str, Any] = {
            "error": "too large" if self.status == 413 else "bad request",
            "message": self.message,
        }
        if self.parameter is not None:
            body["parameter"] = self.parameter
        if self.position is not None:
            body["position"] = self.position
        return body


@dataclass(frozen=True)
class Item:
    name: str
    dead_zone: bool


@dataclass(frozen=True)
class Period:
    start: int  # milliseconds
    end: int

    def grid_size(self, sampling_period: int) -> int:
        return (self.end - self.start) // sampling_period + 1


@dataclass(frozen=True)
class CleaningRequest:
    items: tuple[Item, ...]
    periods: tuple[Period, ...]
    constraint: cons.Node
    sampling_period: int  # milliseconds
    dcount: int


def _literal_list(
    text: str, parameter: str, keys: Sequence[str], limit: int
) -> list[dict[str, str]]:
    # literal_eval only builds literals; the shape is checked right after.
    try:
        value = ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError) as exc:
        raise RequestError(
            400, f"{parameter} is not a list literal: {type(exc).__name__}", parameter
        ) from None
    form = "[" + "{" + ", ".join(f"'{k}': '...'" for k in keys) + "}, ...]"
    if not isinstance(value, list):
        raise RequestError(400, f"{parameter} must be a list of the form {form}", parameter)
    if len(value) > limit:
        raise RequestError(
            413,
            f"{parameter} holds {len(value)} entries, more than the limit of {limit}",
            parameter,
        )
    for i, entry in enumerate(value):
        if not isinstance(entry, dict):
            raise RequestError(
                400, f"{parameter}[{i}] must be a dict of the form {form[1:-6]}", parameter
            )
        for key in keys:
            if key not in entry:
                raise RequestError(400, f"{parameter}[{i}] lacks the key {key!r}", parameter)
            if not isinstance(entry[key], str):
                raise RequestError(
                    400,
                    f"{parameter}[{i}][{key!r}] must be a text, not {type(entry[key]).__name__}",
                    parameter,
                )
    return value


def _required(args: Mapping[str, str], name: str) -> str:
    value = args.get(name)
    if value is None:
        raise RequestError(400, f"missing query parameter {name}", name)
    return value


def _valid_text(text: str, where: str, parameter: str) -> str:
    """``text`` unless it holds a lone surrogate (possible through an escape in
    a literal), which no store or answer can carry."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise RequestError(
            400,
            f"{where} is not valid text: character {exc.start} is a lone surrogate "
            f"{text[exc.start]!r}",
            parameter,
        ) from None
    return text


# Written in ASCII digits, as the drivers write integers ("300000") and reals
# ("300000.0", "3e+20"); int() and float() would also take "300_000", blanks
# and other scripts' digits.
_NUMBER_TEXT = re.compile(r"[0-9]+(?:\.[0-9]*)?(?:[eE][+-]?[0-9]+)?\Z")
# A step longer than this gives one grid time whatever the period: the times
# of a period lie between 0001-01-01 and 9999-12-31.
MAX_SAMPLING_PERIOD = parse_time("9999-12-31 23:59:59.999") - parse_time("0001-01-01")


def _sampling_period(text: str) -> int:
    if not _NUMBER_TEXT.match(text):
        raise RequestError(
            400,
            f"SamplingPeriod must be a whole number of milliseconds in ASCII digits, "
            f"such as '300000' or '300000.0', not {text!r}",
            "SamplingPeriod",
        )
    try:
        value = Decimal(text)  # exact: no rounding of long numbers
        whole = value == value.to_integral_value()
    except ArithmeticError:
        # An exponent past what decimal arithmetic holds: far longer than any
        # period, or (negative) far below a millisecond; or zero.
        mantissa = text.partition("e")[0].partition("E")[0]
        if mantissa.strip("0.") == "":
            value, whole = Decimal(0), True
        elif "-" in text:
            value, whole = Decimal(0), False
        else:
            raise _period_too_long(text) from None
    if not whole:
        raise RequestError(
            400,
            f"SamplingPeriod must be a whole number of milliseconds, not {text!r}",
            "SamplingPeriod",
        )
    if value < 1:
        raise RequestError(
            400,
            f"SamplingPeriod must be a whole number of milliseconds, at least 1, not {text!r}",
            "SamplingPeriod",
        )
    if value > MAX_SAMPLING_PERIOD:
        raise _period_too_long(text)
    return int(value)


def _period_too_long(text: str) -> RequestError:
    return RequestError(
        400,
        f"SamplingPeriod {text} ms is longer than the whole range of times "
        f"(0001-01-01 to 9999-12-31, {MAX_SAMPLING_PERIOD} ms); "
        f"a grid step must be from 1 to {MAX_SAMPLING_PERIOD} ms",
        "SamplingPeriod",
    )


def _dcount(text: str | None) -> int:
    if text is None:
        return DEFAULT_DCOUNT
    # (Leading zeros cut off first: int() refuses texts of thousands of digits.)
    digits = text.lstrip("0")
    if (
        not (text.isascii() and text.isdigit())
        or len(digits) > len(str(MAX_DCOUNT))
        or int(digits or "0") > MAX_DCOUNT
    ):
        raise RequestError(
            400, f"DCount must be a whole number from 0 to {MAX_DCOUNT}, not {text!r}", "DCount"
        )
    return int(digits or "0")


def parse_request(args: Mapping[str, str], settings: Settings) -> CleaningRequest:
    """Check the query parameters and turn them into a request; RequestError on any fault."""
    raw_items = _literal_list(
        _required(args, "ItemsInfo"), "ItemsInfo", ("ItemName", "ClearDeadZone"), settings.max_items
    )
    items = []
    for i, entry in enumerate(raw_items):
        name = _valid_text(entry["ItemName"], f"ItemsInfo[{i}]['ItemName']", "ItemsInfo")
        flag = entry["ClearDeadZone"].lower()
        if flag not in ("true", "false"):
            raise RequestError(
                400,
                f"ItemsInfo[{i}]['ClearDeadZone'] must be 'true' or 'false', not {entry['ClearDeadZone']!r}",
                "ItemsInfo",
            )
        items.append(Item(name, flag == "true"))

    raw_periods = _literal_list(
        _required(args, "SamplingTimePeriods"),
        "SamplingTimePeriods",
        ("StartingTime", "TerminalTime"),
        settings.max_periods,
    )
    periods = []
    for i, entry in enumerate(raw_periods):
        bounds = []
        for key in ("StartingTime", "TerminalTime"):
            try:
                bounds.append(parse_time(entry[key]))
            except ValueError as exc:
                raise RequestError(
                    400, f"SamplingTimePeriods[{i}][{key!r}]: {exc}", "SamplingTimePeriods"
                ) from None
        if bounds[1] < bounds[0]:
            raise RequestError(
                400, f"SamplingTimePeriods[{i}] ends before it starts", "SamplingTimePeriods"
            )
        periods.append(Period(bounds[0], bounds[1]))

    sampling_period = _sampling_period(_required(args, "SamplingPeriod"))
    dcount = _dcount(args.get("DCount"))

    text = _valid_text(args.get("Constraint", ""), "Constraint", "Constraint")
    try:
        node = cons.parse(text, max_depth=settings.max_depth)
    except cons.ConstraintError as exc:
        raise RequestError(400, f"Constraint: {exc}", "Constraint", exc.position) from None
    except RecursionError:
        raise RequestError(400, "Constraint nested too deeply", "Constraint") from None

    return CleaningRequest(tuple(items), tuple(periods), node, sampling_period, dcount)


def round_values(values: np.ndarray, dcount: int) -> np.ndarray:
    """Values rounded to ``dcount`` decimals as the answer carries them (rule 6)."""
    return _round(np.asarray(values, dtype=float), dcount)


def _round(values: np.ndarray, dcount: int) -> np.ndarray:
    rounded = np.round(values, dcount)
    if values.size and not float(np.abs(values).max()) < _EXACT:
        rounded = np.where(np.abs(values) >= _EXACT, values, rounded)
    rounded += 0.0  # no "-0.0" in the answer
    return rounded


# What one read of a point over a period costs besides its samples (the
# look-ups of the store's index and their round trips from Python), in
# samples: about the time it takes to decode this many samples.
READ_CHARGE = 32


def _plan_reads(
    store: HistoryStore,
    ids: Mapping[str, int],
    periods: Sequence[Period],
    sampling_period: int,
    settings: Settings,
) -> None:
    """Refuse the request when its reads would decode more samples than the
    limit allows: a read decodes the blocks that hold its grid times' samples."""
    points = list(dict.fromkeys(ids.values()))
    reads = len(points) * len(periods)

    def too_many(total: int) -> RequestError:
        return RequestError(
            413,
            f"the request reads at least {total} samples ({len(ids)} points over "
            f"{len(periods)} distinct periods; each read counts {READ_CHARGE} more), "
            f"more than the limit of {settings.max_samples}",
            "SamplingTimePeriods",
        )

    total = READ_CHARGE * reads
    if total > settings.max_samples:
        raise too_many(total)
    for period in periods:
        grid = period.start + sampling_period * np.arange(
            period.grid_size(sampling_period), dtype=np.int64
        )
        for pid in points:
            total += store.read_cost(pid, period.start, grid)
            if total > settings.max_samples:
                raise too_many(total)


@dataclass
class Answer:
    """The answer to one request, kept as JSON pieces: repeated items and
    repeated periods share their text instead of repeating the work."""

    parts: list[bytes]

    @property
    def size(self) -> int:
        return sum(len(p) for p in self.parts)

    def as_dict(self) -> dict[str, Any]:
        return json.loads(b"".join(self.parts))


_JSON_CHUNK = 65536
# Where orjson writes a double exactly as json.dumps does (the shortest text
# that reads back as the same double, positional): zero, and magnitudes from
# 1e-4 up to 1e16; outside, json.dumps writes an exponent of its own style.
_ORJSON_LOW, _ORJSON_HIGH = 1e-4, 1e16


def _json_chunk(values: np.ndarray) -> bytes:
    if _orjson is not None:
        size = np.abs(values)
        if bool((((size >= _ORJSON_LOW) | (size == 0)) & (size < _ORJSON_HIGH)).all()):
            return _orjson.dumps(np.ascontiguousarray(values, dtype=np.float64), option=_NUMPY)[
                1:-1
            ]
    return json.dumps(values.tolist(), allow_nan=False, separators=(",", ":")).encode("ascii")[1:-1]


def _json_numbers(values: np.ndarray) -> bytes:
    """The elements of the JSON array of ``values`` (finite, no "-0.0"; no
    brackets), as json.dumps writes them; a chunk at a time, so that no list
    of a million float objects is ever held."""
    return b",".join(
        _json_chunk(values[lo : lo + _JSON_CHUNK]) for lo in range(0, values.size, _JSON_CHUNK)
    )


@dataclass
class _Counts:
    """What each cleaning rule removes in one period, judged on the full grid
    (a grid time a point lacks and the constraint also rejects counts twice)."""

    grid: int
    kept: int
    missing: dict[str, int]  # per item name: grid times without a valid value
    dead: dict[str, int]  # per item name with dead-zone clearing: frozen grid times
    ranges: dict[str, int]  # per item name with range terms: grid times outside them
    missing_any: int
    dead_any: int
    constraint: int
    range_terms: int
    # Why each item name lacks a value (the parts of ``missing``): before its first
    # sample in the period, its sample held longer than the bound, a status text,
    # a missing sample.
    gaps: dict[str, _Gaps] = field(default_factory=dict)
    # Item points with at least one sample in the period.
    with_samples: int = 0


@dataclass
class _Gaps:
    """The grid times at which one point has no valid value, by cause."""

    absent: int = 0
    stale: int = 0
    empty: int = 0
    texts: Counter = field(default_factory=Counter)

    def add(self, other: _Gaps) -> None:
        self.absent += other.absent
        self.stale += other.stale
        self.empty += other.empty
        self.texts.update(other.texts)


def _gaps(
    store: HistoryStore,
    pid: int,
    period: Period,
    step: int,
    series: np.ndarray,
    hold: int,
    span: tuple[int, int] | None,
) -> _Gaps:
    """Why ``series`` (one point's values on the period's grid) lacks values;
    ``span`` is the time of the point's first and last sample in the period."""
    where = np.nonzero(~np.isfinite(series))[0]
    gaps = _Gaps()
    if where.size == 0:
        return gaps
    times = period.start + step * where.astype(np.int64)
    held = np.full(times.size, NO_SAMPLE, dtype=np.int64)
    if span is not None:
        # Before the first sample nothing is held, from the last one on that
        # one is: only the times between take a look-up each.
        first, last = span
        after = times >= last
        held[after] = last
        between = (times >= first) & ~after
        held[between] = store.held_times(pid, period.start, times[between])
    absent = held == NO_SAMPLE
    stale = ~absent & (times - held > hold)
    rest = held[~absent & ~stale]
    gaps.absent = int(np.count_nonzero(absent))
    gaps.stale = int(np.count_nonzero(stale))
    texts = store.status_texts(pid, np.unique(rest).tolist()) if rest.size else {}
    gaps.texts = Counter(texts[t] for t in rest.tolist() if t in texts)
    gaps.empty = int(rest.size - sum(gaps.texts.values()))
    return gaps


@dataclass(frozen=True)
class _PointInfo:
    """What the report says of one point besides its counts: the span of its
    samples in the store and how long a sample of it holds on this grid."""

    span: tuple[int, int] | None
    hold: int


def _clean_period(
    store: HistoryStore,
    request: CleaningRequest,
    ids: Mapping[str, int],
    names: Sequence[str],
    dead: set[str],
    period: Period,
    info: Mapping[int, _PointInfo],
) -> tuple[np.ndarray, dict[str, np.ndarray], _Counts]:
    """The grid rows one period keeps, every point's values on the grid, and the counts."""
    n = period.grid_size(request.sampling_period)
    sp = request.sampling_period
    values = {
        name: store.grid_values(pid, period.start, sp, n, hold=info[pid].hold)
        for name, pid in ids.items()
    }
    valid = np.ones(n, dtype=bool)
    frozen = np.zeros(n, dtype=bool)
    missing, frozen_counts = {}, {}
    gaps = {}
    spans = {ids[name]: store.sample_span(ids[name], period.start, period.end) for name in names}
    for name in names:
        series = values[name]
        finite = np.isfinite(series)
        missing[name] = int(n - np.count_nonzero(finite))
        pid = ids[name]
        gaps[name] = _gaps(store, pid, period, sp, series, info[pid].hold, spans[pid])
        valid &= finite
        if name in dead and n > 1:
            # A sensor that repeats its value exactly has frozen.
            repeat = np.zeros(n, dtype=bool)
            repeat[1:] = series[1:] == series[:-1]
            frozen_counts[name] = int(np.count_nonzero(repeat))
            frozen |= repeat
        elif name in dead:
            frozen_counts[name] = 0
    allowed, in_range, per_point = cons.evaluate_with_ranges(request.constraint, values, n)
    keep = valid & ~frozen & allowed
    rows = np.nonzero(keep)[0]
    counts = _Counts(
        grid=n,
        kept=int(rows.size),
        missing=missing,
        dead=frozen_counts,
        ranges={name: int(n - np.count_nonzero(mask)) for name, mask in per_point.items()},
        missing_any=int(n - np.count_nonzero(valid)),
        dead_any=int(np.count_nonzero(frozen)),
        constraint=int(n - np.count_nonzero(allowed)),
        range_terms=int(n - np.count_nonzero(in_range)),
        gaps=gaps,
        with_samples=sum(span is not None for span in spans.values()),
    )
    return rows, values, counts


def _time_or_none(millis: int | None) -> str | None:
    return None if millis is None else format_time(millis)


def cleaning_report(
    request: CleaningRequest,
    counts: Mapping[Period, _Counts],
    points: Mapping[str, _PointInfo] | None = None,
) -> dict[str, Any]:
    """The ``CleaningReport`` member of an answer: what each rule removed, per
    item summed over the periods and per period summed over the items; per
    item also why it lacked values and the span of its samples in the store
    (``points``, by item name)."""
    per_period = [counts[p] for p in request.periods]
    items = []
    for item in request.items:
        entry: dict[str, Any] = {
            "ItemName": item.name,
            "Missing": sum(c.missing[item.name] for c in per_period),
            "DeadZone": sum(c.dead.get(item.name, 0) for c in per_period),
            "Range": sum(c.ranges.get(item.name, 0) for c in per_period),
        }
        if points is not None:
            gaps = _Gaps()
            for c in per_period:
                gaps.add(c.gaps[item.name])
            info = points[item.name]
            entry.update(
                {
                    "Absent": gaps.absent,
                    "Stale": gaps.stale,
                    "Empty": gaps.empty,
                    "StatusTexts": dict(sorted(gaps.texts.items(), key=lambda kv: (-kv[1], kv[0]))),
                    "MaxHold": info.hold,
                    "FirstSample": _time_or_none(info.span and info.span[0]),
                    "LastSample": _time_or_none(info.span and info.span[1]),
                }
            )
        items.append(entry)
    periods = [
        {
            "StartingTime": format_time(p.start),
            "TerminalTime": format_time(p.end),
            "GridTimes": c.grid,
            "Kept": c.kept,
            "Missing": c.missing_any,
            "DeadZone": c.dead_any,
            "Constraint": c.constraint,
            "RangeTerms": c.range_terms,
            **({"PointsWithSamples": c.with_samples} if points is not None else {}),
        }
        for p, c in zip(request.periods, per_period)
    ]
    return {
        "GridTimes": sum(c.grid for c in per_period),
        "Kept": sum(c.kept for c in per_period),
        "Constraint": sum(c.constraint for c in per_period),
        "RangeTerms": sum(c.range_terms for c in per_period),
        "Items": items,
        "Periods": periods,
    }


def _prepare(
    store: HistoryStore, request: CleaningRequest, settings: Settings
) -> tuple[dict[str, int], list[Period], dict[int, _PointInfo]]:
    """The store's ids of every point the request reads, its distinct periods,
    the plan of reads and what the report says of each point; every limit is
    checked here, before any sample is read."""
    ids: dict[str, int] = {}
    for i, item in enumerate(request.items):
        pid = store.point_id(item.name)
        if pid is None:
            raise RequestError(400, f"ItemsInfo[{i}]: unknown point {item.name!r}", "ItemsInfo")
        ids[item.name] = pid
    extra = 0  # points only the constraint reads
    for name, position in cons.point_names(request.constraint).items():
        pid = store.point_id(name)
        if pid is None:
            raise RequestError(
                400,
                f"Constraint: unknown point {name!r} at position {position}",
                "Constraint",
                position,
            )
        if name not in ids:
            extra += 1
        ids[name] = pid

    sp = request.sampling_period
    grid_total = sum(p.grid_size(sp) for p in request.periods)
    if grid_total > settings.max_grid:
        raise RequestError(
            413,
            f"the request spans {grid_total} grid times, more than the limit of {settings.max_grid}",
            "SamplingTimePeriods",
        )
    # Every item, repeated or not, has its own series in the answer.
    columns = len(request.items) + extra
    cells = grid_total * columns
    if cells > settings.max_cells:
        raise RequestError(
            413,
            f"the request reads {cells} values ({grid_total} grid times x {len(request.items)} "
            f"items and {extra} constraint points), more than the limit of {settings.max_cells}",
            "ItemsInfo",
        )
    work = grid_total * cons.cost(request.constraint)
    if work > settings.max_constraint_cost:
        raise RequestError(
            413,
            f"the constraint takes {work} steps to evaluate ({cons.cost(request.constraint)} "
            f"terms x {grid_total} grid times), more than the limit of "
            f"{settings.max_constraint_cost}",
            "Constraint",
        )

    distinct = list(dict.fromkeys(request.periods))  # repeated periods are read once
    _plan_reads(store, ids, distinct, sp, settings)
    return ids, distinct, _point_info(store, ids, distinct, sp, settings)


def _point_info(
    store: HistoryStore,
    ids: Mapping[str, int],
    periods: Sequence[Period],
    sampling_period: int,
    settings: Settings,
) -> dict[int, _PointInfo]:
    """Per point id: the span of its samples and its hold bound. The point's
    typical step is taken from its samples up to the latest period's end: for a
    period past the end of the history, the step it had while it reported."""
    end = max((p.end for p in periods), default=0)
    info = {}
    for pid in dict.fromkeys(ids.values()):
        step = None if settings.max_hold else store.recent_step(pid, end)
        info[pid] = _PointInfo(store.sample_span(pid), settings.hold_bound(step, sampling_period))
    return info


@dataclass
class Cleaned:
    """A request's cleaned data as arrays: the kept grid times (milliseconds),
    each item name's kept values (unrounded), the two counts and the report."""

    times: np.ndarray
    values: dict[str, np.ndarray]
    before: int
    after: int
    report: dict[str, Any]
    history: dict[str, Any] = field(default_factory=dict)


def history_member(store: HistoryStore) -> dict[str, Any]:
    """Which history answered: its id (None for a store without one) and its file."""
    return {"id": store.history_id, "store": store.location}


def clean_arrays(store: HistoryStore, request: CleaningRequest, settings: Settings) -> Cleaned:
    """What `clean` answers, as arrays for a caller in this process (training)."""
    ids, distinct, info = _prepare(store, request, settings)
    names = list(dict.fromkeys(item.name for item in request.items))
    dead = {item.name for item in request.items if item.dead_zone}
    sp = request.sampling_period
    kept: dict[Period, tuple[np.ndarray, dict[str, np.ndarray]]] = {}
    counts: dict[Period, _Counts] = {}
    for period in distinct:
        rows, values, counts[period] = _clean_period(store, request, ids, names, dead, period, info)
        times = period.start + sp * rows.astype(np.int64)
        kept[period] = (times, {name: values[name][rows] for name in names})
    order = list(request.periods)
    return Cleaned(
        times=np.concatenate([kept[p][0] for p in order]) if order else np.zeros(0, np.int64),
        values={
            name: np.concatenate([kept[p][1][name] for p in order]) if order else np.zeros(0)
            for name in names
        },
        before=sum(counts[p].grid for p in order),
        after=sum(counts[p].kept for p in order),
        report=cleaning_report(request, counts, {n: info[pid] for n, pid in ids.items()}),
        history=history_member(store),
    )


def clean(store: HistoryStore, request: CleaningRequest, settings: Settings) -> Answer:
    """The answer to one request: ClearData, TimeData, the two sample counts, the
    CleaningReport and the History that answered.

    Every limit is checked before samples are read: the grid, the answer's
    cells, the constraint's work and the samples the reads will take.
    """
    ids, distinct, info = _prepare(store, request, settings)
    sp = request.sampling_period
    names = list(dict.fromkeys(item.name for item in request.items))
    dead = {item.name for item in request.items if item.dead_zone}
    # Per distinct period: each item's kept values and the kept times, as JSON text.
    values_json: dict[tuple[str, Period], bytes] = {}
    times_text: dict[Period, bytes] = {}
    counts: dict[Period, _Counts] = {}
    for period in distinct:
        rows, values, counts[period] = _clean_period(store, request, ids, names, dead, period, info)
        if rows.size * len(names) <= _JSON_CHUNK:
            # Small periods: one rounding for all items (many periods stay cheap).
            kept = _round(np.array([values[name][rows] for name in names]), request.dcount)
            for name, series in zip(names, kept):
                values_json[name, period] = _json_numbers(series)
        else:
            for name in names:
                values_json[name, period] = _json_numbers(
                    _round(values[name][rows], request.dcount)
                )
        times_text[period] = times_json(period.start + sp * rows.astype(np.int64))
        del values

    def joined(pieces: list[bytes]) -> bytes:
        return b",".join(p for p in pieces if p)

    series_json: dict[str, bytes] = {
        name: joined([values_json[name, period] for period in request.periods]) for name in names
    }
    parts: list[bytes] = [b'{"ClearData":[']
    for j, item in enumerate(request.items):
        parts.append(b"[" if j == 0 else b",[")
        parts.append(series_json[item.name])
        parts.append(b"]")
    grid_total = sum(counts[p].grid for p in request.periods)
    after = sum(counts[p].kept for p in request.periods)
    parts.append(b'],"TimeData":[')
    parts.append(joined([times_text[p] for p in request.periods]))
    parts.append(f'],"BeforeCleanSamNum":{grid_total},"AfterCleanSamNum":{after},'.encode())
    points = {n: info[pid] for n, pid in ids.items()}
    report = json.dumps(cleaning_report(request, counts, points), separators=(",", ":"))
    parts.append(b'"CleaningReport":' + report.encode("utf-8") + b",")
    # After the members the drivers read: which history answered.
    history = json.dumps(history_member(store), separators=(",", ":"))
    parts.append(b'"History":' + history.encode("utf-8") + b"}")
    return Answer(parts)
