"""Reading a cleaning request and answering it from the history store.

See README.md in this folder for what cleaning means here.
"""

from __future__ import annotations

import ast
import math
from dataclasses import dataclass
from typing import Any, Mapping, Sequence

import numpy as np

from skarvel.history import HistoryStore, format_times, parse_time
from skarvel.service import constraint as cons
from skarvel.service.settings import Settings

__all__ = ["RequestError", "Item", "Period", "CleaningRequest", "parse_request", "clean"]

DEFAULT_DCOUNT = 6
MAX_DCOUNT = 15
# Doubles this large are whole numbers already; rounding them could only overflow.
_EXACT = 2.0**52


class RequestError(Exception):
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


def _sampling_period(text: str) -> int:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    # Grid times are 64-bit milliseconds; a longer period cannot step them.
    if not math.isfinite(value) or value < 1 or value != int(value) or value >= 2**63:
        raise RequestError(
            400,
            f"SamplingPeriod must be a whole number of milliseconds, at least 1 and below 2**63, not {text!r}",
            "SamplingPeriod",
        )
    return int(value)


def _dcount(text: str | None) -> int:
    if text is None:
        return DEFAULT_DCOUNT
    if not (text.isascii() and text.isdigit()) or int(text) > MAX_DCOUNT:
        raise RequestError(
            400, f"DCount must be a whole number from 0 to {MAX_DCOUNT}, not {text!r}", "DCount"
        )
    return int(text)


def parse_request(args: Mapping[str, str], settings: Settings) -> CleaningRequest:
    """Check the query parameters and turn them into a request; RequestError on any fault."""
    raw_items = _literal_list(
        _required(args, "ItemsInfo"), "ItemsInfo", ("ItemName", "ClearDeadZone"), settings.max_items
    )
    items = []
    for i, entry in enumerate(raw_items):
        flag = entry["ClearDeadZone"].lower()
        if flag not in ("true", "false"):
            raise RequestError(
                400,
                f"ItemsInfo[{i}]['ClearDeadZone'] must be 'true' or 'false', not {entry['ClearDeadZone']!r}",
                "ItemsInfo",
            )
        items.append(Item(entry["ItemName"], flag == "true"))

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

    text = args.get("Constraint", "")
    try:
        node = cons.parse(text, max_depth=settings.max_depth)
    except cons.ConstraintError as exc:
        raise RequestError(400, f"Constraint: {exc}", "Constraint", exc.position) from None
    except RecursionError:
        raise RequestError(400, "Constraint nested too deeply", "Constraint") from None

    return CleaningRequest(tuple(items), tuple(periods), node, sampling_period, dcount)


def _round(values: np.ndarray, dcount: int) -> np.ndarray:
    rounded = np.where(np.abs(values) >= _EXACT, values, np.round(values, dcount))
    return rounded + 0.0  # no "-0.0" in the answer


def clean(store: HistoryStore, request: CleaningRequest, settings: Settings) -> dict[str, Any]:
    """The answer to one request: ClearData, TimeData and the two sample counts."""
    ids: dict[str, int] = {}
    for i, item in enumerate(request.items):
        pid = store.point_id(item.name)
        if pid is None:
            raise RequestError(400, f"ItemsInfo[{i}]: unknown point {item.name!r}", "ItemsInfo")
        ids[item.name] = pid
    for name, position in cons.point_names(request.constraint).items():
        pid = store.point_id(name)
        if pid is None:
            raise RequestError(
                400,
                f"Constraint: unknown point {name!r} at position {position}",
                "Constraint",
                position,
            )
        ids[name] = pid

    sp = request.sampling_period
    grid_total = sum(p.grid_size(sp) for p in request.periods)
    if grid_total > settings.max_grid:
        raise RequestError(
            413,
            f"the request spans {grid_total} grid times, more than the limit of {settings.max_grid}",
            "SamplingTimePeriods",
        )
    cells = grid_total * len(ids)
    if cells > settings.max_cells:
        raise RequestError(
            413,
            f"the request reads {cells} values ({grid_total} grid times x {len(ids)} points), "
            f"more than the limit of {settings.max_cells}",
            "ItemsInfo",
        )

    kept_values: list[list[np.ndarray]] = [[] for _ in request.items]
    kept_times: list[np.ndarray] = []
    for period in request.periods:
        n = period.grid_size(sp)
        grid = period.start + sp * np.arange(n, dtype=np.int64)
        values = {
            name: store.hold(pid, period.start, period.end, grid) for name, pid in ids.items()
        }
        keep = np.ones(n, dtype=bool)
        for item in request.items:
            series = values[item.name]
            keep &= np.isfinite(series)
            if item.dead_zone and n > 1:
                # A sensor that repeats its value exactly has frozen.
                keep[1:] &= series[1:] != series[:-1]
        keep &= cons.evaluate(request.constraint, values, n)
        rows = np.nonzero(keep)[0]
        for j, item in enumerate(request.items):
            kept_values[j].append(_round(values[item.name][rows], request.dcount))
        kept_times.append(grid[rows])

    times = np.concatenate(kept_times) if kept_times else np.zeros(0, dtype=np.int64)
    return {
        "ClearData": [
            (np.concatenate(parts) if parts else np.zeros(0)).tolist() for parts in kept_values
        ],
        "TimeData": format_times(times),
        "BeforeCleanSamNum": int(grid_total),
        "AfterCleanSamNum": int(times.size),
    }
