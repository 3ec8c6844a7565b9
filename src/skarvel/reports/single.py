"""Report of a single fault test: PNG plots and one self-contained HTML page.

The input is what ``skarvel_recon.cleanmain`` returns: the engine's result
record (per-point rates, fault-free test data, signed reconstruction errors,
the statistic of each test row, time stamps) plus the acquisition keys. The
request that produced it supplies what the record lacks: the point names, the
statistic under test and its limit, and the lower fault amplitudes.

Plots are drawn with matplotlib's object API on the Agg canvas, so nothing
here touches pyplot's global state or needs a display.
"""

from __future__ import annotations

import base64
import html
import inspect
import json
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import Any

import numpy as np

from skarvel.assessment.checks import Findings, about, blame_shares
from skarvel.assessment.documents import faulty_points, jsonable, number_list, point_names
from skarvel.assessment.documents import periods as doc_periods
from skarvel.assessment.rates import healthy_blamed_share

__all__ = [
    "FALSE_ALARM_DEFINITION",
    "HEALTHY_BLAMED_DEFINITION",
    "FaultyStatistic",
    "Report",
    "ReportInput",
    "faulty_statistic",
    "healthy_blamed_share",
    "report_input_from_request",
    "statistic_figure",
    "write_report",
]

PathLike = str | Path

# How many faulty points get their own panel in the series plot.
MAX_SERIES_PANELS = 4

STATISTIC_NAMES = {"FAI": "combined index (FAI)", "SPE": "SPE (Q statistic)", "T2": "T² (T2)"}

COLOURS = {
    "clean": "#1f77b4",
    "faulty": "#d62728",
    "recon": "#2ca02c",
    "limit": "#444444",
    "other": "#9ecae1",
    # The statistic plot: the faulty rows stand out, the fault-free ones stay neutral.
    "statistic": "#1f77b4",
    "fault-free": "#8c8c8c",
    "above": "#d62728",
}

# What the engine's false-alarm rate is. It is one number per test, written beside every
# faulty point, and easily misread as the share of rows with a false alarm.
FALSE_ALARM_DEFINITION = (
    "false-alarm rate: the mean over the healthy points of the share of test rows "
    "in which that point was named faulty"
)
# The share of rows with any false alarm, the figure the false-alarm rate is taken for.
HEALTHY_BLAMED_LABEL = "rows with a healthy point blamed"
HEALTHY_BLAMED_DEFINITION = (
    f"{HEALTHY_BLAMED_LABEL}: the share of test rows in which the diagnosis named "
    "at least one healthy point"
)


@dataclass
class ReportInput:
    """What a report needs besides the result record.

    ``request`` and ``model`` name what was run, ``periods`` the test periods
    and ``run_at`` when; ``findings`` are the host's checks after the data
    arrived, with the fault-free exceedance and the cleaned samples (the
    statistic plot of a T² test is drawn from those).
    """

    names: Sequence[str] | None = None
    test_type: str | None = None
    limit_value: float | None = None
    low_f: Sequence[float] | None = None
    title: str = "skarvel single fault test"
    extra: dict[str, Any] = field(default_factory=dict)
    request: str | None = None
    model: str | None = None
    periods: Sequence[tuple[str, str]] = ()
    run_at: str | None = None
    findings: Findings | None = None
    # The model's parameter block and the number of amplitudes drawn per row: with
    # them the host recomputes the statistic of the faulty rows.
    model_info: Mapping[str, Any] | None = None
    number_fault_variable: int | None = None


@dataclass
class Report:
    """Where the report's files were written."""

    directory: Path
    html: Path
    pngs: dict[str, Path]
    result_json: Path

    def as_dict(self) -> dict[str, Any]:
        return {
            "directory": str(self.directory),
            "html": str(self.html),
            "pngs": {k: str(v) for k, v in self.pngs.items()},
            "result": str(self.result_json),
        }


def _float_list(value: Any) -> list[float] | None:
    if isinstance(value, (list, tuple)):
        try:
            return [float(v) for v in value]
        except (TypeError, ValueError):
            return None
    try:
        return number_list(value)
    except ValueError:
        return None


def report_input_from_request(
    request: Mapping[str, Any],
    *,
    source: str | None = None,
    record: Mapping[str, Any] | None = None,
    found: Findings | None = None,
    **extra: Any,
) -> ReportInput:
    """Take names, statistic, limit, lower amplitudes and the test periods from a
    cleanmain request; ``source`` is where the request came from (its file),
    ``record`` the model record and ``found`` the checks after the run.

    The request was already accepted by the driver; anything unusable here
    only costs the report a label, so it is skipped rather than raised.
    """
    names = point_names(request) or None
    limit: float | None
    try:
        limit = float(request.get("Limit_Value"))  # type: ignore[arg-type]
    except (TypeError, ValueError):
        limit = None
    test_type = request.get("Test_Type")
    test_data = request.get("Test_Data")
    time = test_data.get("time") if isinstance(test_data, Mapping) else None
    try:
        periods = doc_periods(time) if isinstance(time, str) else []
    except ValueError:
        periods = []
    if not periods and record is not None:
        train = record.get("trainTime")
        if isinstance(train, list):
            periods = [
                (str(t.get("st")), str(t.get("et"))) for t in train if isinstance(t, Mapping)
            ]
    para = record.get("para") if record is not None else None
    block = para.get("Model_info") if isinstance(para, Mapping) else None
    drawn = request.get("number_fault_variable")
    return ReportInput(
        names=names,
        test_type=test_type if isinstance(test_type, str) else None,
        limit_value=limit,
        low_f=_float_list(request.get("low_f")),
        extra=dict(extra),
        request=source,
        model=_model_text(request, record),
        periods=periods,
        run_at=datetime.now().astimezone().isoformat(sep=" ", timespec="seconds"),
        findings=found,
        model_info=block if isinstance(block, Mapping) else None,
        number_fault_variable=drawn
        if isinstance(drawn, int) and not isinstance(drawn, bool)
        else None,
    )


def _model_text(request: Mapping[str, Any], record: Mapping[str, Any] | None) -> str:
    text = f"{request.get('Model_id')} {request.get('version')}"
    para = record.get("para") if record is not None else None
    info = para.get("Model_info") if isinstance(para, Mapping) else None
    if isinstance(info, Mapping) and isinstance(info.get("featValue"), list):
        text += f" (K = {info.get('K')}, {len(info['featValue'])} points)"
    return text


def _time_axis(stamps: Sequence[Any]) -> tuple[list[Any], str]:
    """Plottable x values for the time stamps and the axis label.

    Texts that read as ISO dates become datetimes, numbers stay numbers;
    anything else falls back to the position of the test row.
    """
    if stamps and all(isinstance(s, (int, float)) and not isinstance(s, bool) for s in stamps):
        return list(stamps), "time stamp"
    if stamps and all(isinstance(s, str) for s in stamps):
        try:
            return [datetime.fromisoformat(s.strip()) for s in stamps], "time"
        except ValueError:
            pass
    return list(range(len(stamps))), "test row"


def _statistic_label(test_type: str | None) -> str:
    if test_type is None:
        return "statistic"
    return STATISTIC_NAMES.get(test_type, f"statistic ({test_type})")


def _faulty_points(amplitude: Sequence[float], low_f: Sequence[float] | None, n: int) -> list[int]:
    # The engine puts faults on the points with a non-zero lower amplitude;
    # without the request, the upper amplitudes are the best guess.
    source = low_f if low_f is not None and len(low_f) in (1, n) else amplitude
    return faulty_points(source, n)


def _new_figure(width: float, height: float, constrained: bool = True) -> Any:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(width, height), dpi=110, layout="constrained" if constrained else None)
    FigureCanvasAgg(fig)
    return fig


def _legend_right(ax: Any) -> None:
    # Beside the axes, so that it never hides data.
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small", frameon=False)


def _percent(value: float | None) -> str:
    return "–" if value is None else f"{100.0 * value:.1f} %"


def _time_ticks(ax: Any, x_label: str, most: int = 10) -> None:
    # Compact date labels that never run into each other (at most ``most`` of them).
    if x_label == "time":
        import matplotlib.dates as mdates

        locator = mdates.AutoDateLocator(minticks=3, maxticks=most)
        # A span of two or three days in few ticks needs a tick a day in hours.
        locator.intervald[mdates.HOURLY] = [1, 2, 3, 4, 6, 12, 24]
        ax.xaxis.set_major_locator(locator)
        ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))


def _save(fig: Any, path: Path) -> Path:
    fig.savefig(path, format="png")
    return path


def _rate(values: Sequence[Any], i: int) -> float | None:
    try:
        return float(values[i])
    except (IndexError, TypeError, ValueError):
        return None


def _fmt(value: float | None, digits: int = 3) -> str:
    if value is None:
        return "–"
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    return f"{value:.{digits}f}"


@dataclass
class FaultyStatistic:
    """The statistic under test of every test row with its fault, in record order.

    With fixed amplitudes (lower = upper) ``low`` equals ``high``: each row's value.
    Where the engine draws each row's amplitudes between the bounds, the row's value
    lies between ``low`` and ``high``, the smallest and largest over those amplitudes.
    ``clean`` is the same rows' statistic before the fault.
    """

    low: np.ndarray
    high: np.ndarray
    clean: np.ndarray

    @property
    def fixed(self) -> bool:
        return bool(np.array_equal(self.low, self.high))


# A box of drawn amplitudes with more corners than this is not searched for its largest value.
MAX_DRAWN_AMPLITUDES = 10
# Coordinate descent sweeps for the smallest value over a box of several amplitudes.
DESCENT_SWEEPS = 200


def _offset_directions(
    transform: np.ndarray,
    low: np.ndarray,
    high: np.ndarray,
    drawn: int | None,
) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
    """How the fault moves X·y: X·y + C·u with u in the box [lo, hi] (standardised units).

    The faulty points are those with a non-zero lower bound. One amplitude per row goes
    to every faulty point alike, drawn between the first one's bounds; as many as there
    are faulty points go one to each. None for any other count (the engine refuses it).
    """
    faulty = [i for i in range(low.size) if low[i] != 0]
    if not faulty:
        return np.zeros((transform.shape[0], 0)), np.zeros(0), np.zeros(0)
    drawn = len(faulty) if drawn is None else drawn
    if drawn == 1:
        first = faulty[0]
        columns = transform[:, faulty].sum(axis=1, keepdims=True)
        a, b = np.array([low[first]]), np.array([high[first]])
    elif drawn == len(faulty):
        columns = transform[:, faulty]
        a, b = low[faulty], high[faulty]
    else:
        return None
    return columns, np.minimum(a, b), np.maximum(a, b)


def faulty_statistic(result: Mapping[str, Any], info: ReportInput) -> FaultyStatistic | None:
    """The statistic of the faulty test rows, from the record's fault-free test rows and
    the fault the request put on them, with the model's transform; None without the
    model block or the lower amplitudes, or where they do not fit the record."""
    from skarvel.monitoring.detectability import standardise, statistic_of, statistic_transform

    block = info.model_info
    if block is None or info.low_f is None:
        return None
    try:
        transform = statistic_transform(block, statistic_of(info.test_type))
        rows = standardise(np.asarray(result["test_data"], dtype=float).T, block)
        std = np.asarray(block["Train_X_std"], dtype=float).ravel()
        n = transform.shape[1]
        low = np.asarray(info.low_f, dtype=float).ravel()
        high = np.asarray(result.get("amplitude") or info.low_f, dtype=float).ravel()
    except (KeyError, TypeError, ValueError):
        return None
    low, high = (np.full(n, v[0]) if v.size == 1 else v for v in (low, high))
    if rows.ndim != 2 or rows.shape[1] != n or std.size != n or low.size != n or high.size != n:
        return None
    with np.errstate(divide="ignore", invalid="ignore"):
        found = _offset_directions(transform, low / std, high / std, info.number_fault_variable)
        if found is None:
            return None
        columns, lo, hi = found
        z = rows @ transform.T

        def value(u: np.ndarray) -> np.ndarray:
            moved = z + u @ columns.T
            return np.asarray(np.einsum("ij,ij->i", moved, moved))

        clean = np.einsum("ij,ij->i", z, z)
        if np.array_equal(lo, hi):
            at = value(np.broadcast_to(lo, (z.shape[0], lo.size)))
            return FaultyStatistic(at, at, clean)
        if lo.size > MAX_DRAWN_AMPLITUDES:
            return None
        # A convex quadratic in u: its largest value over the box lies on a corner ...
        corners = np.array(np.meshgrid(*zip(lo, hi), indexing="ij")).reshape(lo.size, -1).T
        largest = np.max([value(np.broadcast_to(c, (z.shape[0], lo.size))) for c in corners], 0)
        # ... and coordinate descent finds its smallest (exact in one step for one amplitude).
        u = np.tile((lo + hi) / 2, (z.shape[0], 1))
        norms = np.einsum("ij,ij->j", columns, columns)
        for _ in range(DESCENT_SWEEPS if lo.size > 1 else 1):
            for j in range(lo.size):
                if norms[j] > 0:
                    moved = z + u @ columns.T
                    step = moved @ columns[:, j] / norms[j]
                    u[:, j] = np.clip(u[:, j] - step, lo[j], hi[j])
        return FaultyStatistic(np.minimum(value(u), largest), largest, clean)


class _Data:
    """The result record as arrays, test rows ordered by time for the plots."""

    def __init__(self, result: Mapping[str, Any], info: ReportInput) -> None:
        self.test = np.asarray(result["test_data"], dtype=float)
        self.error = np.asarray(result["error_data"], dtype=float)
        if self.test.ndim != 2 or self.error.shape != self.test.shape:
            raise ValueError("test_data and error_data must be equal n x M lists")
        self.n, self.m = self.test.shape
        names = list(info.names) if info.names is not None else []
        if len(names) != self.n:
            names = [f"variable {i}" for i in range(self.n)]
        self.names = names
        self.std = np.asarray(result.get("std") or [1.0] * self.n, dtype=float)
        self.amplitude = [float(v) for v in (result.get("amplitude") or [0.0] * self.n)]
        self.low_f = list(info.low_f) if info.low_f is not None else None
        if self.low_f is not None and len(self.low_f) == 1:
            self.low_f = self.low_f * self.n
        self.faulty = _faulty_points(self.amplitude, self.low_f, self.n)
        self.fdr = list(result.get("fdr_variable") or [])
        self.far = list(result.get("far_variable") or [])
        self.precision = list(result.get("Reconstruction_precision") or [])
        self.blamed = blame_shares(result)
        self.statistic = np.asarray(result.get("original_line") or [], dtype=float)
        stamps = list(result.get("time_stamp") or [])
        if len(stamps) != self.m:
            stamps = list(range(self.m))
        x, self.x_label = _time_axis(stamps)
        # Rows are drawn at random (and with replacement); plot them in time order.
        if self.x_label == "test row":
            self.order = list(range(self.m))
        else:
            self.order = sorted(range(self.m), key=lambda r: x[r])
        self.x = [x[r] for r in self.order]

    def row(self, values: np.ndarray) -> np.ndarray:
        return values[..., self.order]


# A statistic whose largest value exceeds the limit (or, without one, its median)
# this many times over is drawn on a log axis: on a linear one the few largest
# rows flatten all others onto the axis.
WIDE_RANGE = 100.0


def log_scale(values: np.ndarray, limit: float | None) -> bool:
    """Whether the statistic plot needs a log axis: its largest value exceeds the limit
    (without one, the median value) more than WIDE_RANGE times."""
    positive = values[np.isfinite(values) & (values > 0)]
    if not positive.size:
        return False
    reference = limit if limit is not None and limit > 0 else float(np.median(positive))
    return float(positive.max()) > WIDE_RANGE * reference


def _statistic_series(
    d: _Data, info: ReportInput, faulty: FaultyStatistic | None = None
) -> tuple[list[Any], np.ndarray, str, str] | None:
    """The fault-free values to plot, their x values and label, and who computed them:
    the engine's own for the drawn rows ("FAI", "SPE"); else the host's, for the same
    rows when the model is at hand, or for the cleaned samples (the engine records
    none for T²)."""
    if d.statistic.size == d.m and d.m > 0:
        return d.x, d.statistic[d.order], d.x_label, "engine"
    if faulty is not None and faulty.clean.size == d.m and d.m > 0:
        return d.x, faulty.clean[d.order], d.x_label, "host rows"
    found = info.findings
    if found is None or found.exceedance is None or found.data is None:
        return None
    values = found.exceedance.values
    stamps = list(found.data.times)
    if len(stamps) != values.size:
        stamps = list(range(values.size))
    x, label = _time_axis(stamps)
    order = (
        list(range(values.size))
        if label == "test row"
        else sorted(range(values.size), key=lambda r: x[r])
    )
    return [x[r] for r in order], values[order], label, "host"


def _above_share(faulty: FaultyStatistic, limit: float) -> str:
    """The share of faulty rows above the limit; a range where the amplitudes vary."""
    surely = _percent(float(np.mean(faulty.low > limit)))
    if faulty.fixed:
        return surely
    return f"{surely} to {_percent(float(np.mean(faulty.high > limit)))}"


def _above_text(faulty: FaultyStatistic, limit: float) -> str:
    return f"{_above_share(faulty, limit)} above the limit"


def _limit_line(ax: Any, limit: float | None) -> None:
    if limit is None:
        return
    ax.axhline(limit, color=COLOURS["limit"], ls="--", lw=1.2, label=f"limit {limit:g}")
    # Labelled on the line itself, so that no legend is needed to read it.
    ax.annotate(
        f"limit {limit:g}",
        xy=(1.0, limit),
        xycoords=("axes fraction", "data"),
        xytext=(-4, 3),
        textcoords="offset points",
        ha="right",
        va="bottom",
        fontsize="small",
        color=COLOURS["limit"],
        bbox={"facecolor": "white", "edgecolor": "none", "alpha": 0.85, "pad": 1.0},
    )


def _no_data(ax: Any, text: str) -> None:
    ax.set_axis_off()  # no empty frame on a meaningless time axis
    ax.text(0.5, 0.5, text, ha="center", va="center", transform=ax.transAxes, wrap=True)


FAULTY_PANEL = "the faulty test rows"
CLEAN_PANEL = "the same rows before the fault"


def report_data(result: Mapping[str, Any], info: ReportInput) -> _Data:
    """A single test's result as the plot functions take it (``draw_*``)."""
    return _Data(result, info)


def statistic_figure(result: Mapping[str, Any], info: ReportInput | None = None) -> Any:
    """The report's first figure (a matplotlib Figure) for a result record."""
    info = info or ReportInput()
    return _statistic_figure(_Data(result, info), info, faulty_statistic(result, info))


def _plot_statistic(
    d: _Data, info: ReportInput, faulty: FaultyStatistic | None, path: Path
) -> Path:
    return _save(_statistic_figure(d, info, faulty), path)


def _statistic_figure(d: _Data, info: ReportInput, faulty: FaultyStatistic | None) -> Any:
    """Left: the statistic of the faulty rows against the limit; right, in a neutral
    colour on the same axis: the fault-free statistic."""
    fig = _new_figure(10.0, 4.2)
    left, right = fig.subplots(1, 2, sharey=True)
    drawn = draw_faulty_statistic(left, d, info, faulty, log=False)
    drawn += draw_clean_statistic(right, d, info, faulty)
    right.tick_params(labelleft=True)
    _log_axis(left, np.concatenate(drawn) if drawn else np.zeros(0), info)
    return fig


def _log_axis(ax: Any, values: np.ndarray, info: ReportInput) -> None:
    """A log axis for a statistic spanning more than WIDE_RANGE times its limit."""
    limit = info.limit_value
    if values.size and log_scale(values, limit):
        ax.set_yscale("log")
        lowest = float(values[values > 0].min())
        if limit is not None:
            lowest = min(lowest, limit)  # the limit line stays in view
        ax.set_ylim(bottom=lowest / 2)
        ax.set_ylabel(_statistic_label(info.test_type) + " (log scale)")


def draw_faulty_statistic(
    ax: Any, d: _Data, info: ReportInput, faulty: FaultyStatistic | None, log: bool = True
) -> list[np.ndarray]:
    """The statistic of the faulty test rows against the limit, drawn into ``ax``;
    returns the values drawn (with ``log``, the axis turns logarithmic for a wide range)."""
    label = _statistic_label(info.test_type)
    limit = info.limit_value
    drawn: list[np.ndarray] = []
    if faulty is None:
        _no_data(
            ax,
            "the statistic of the faulty rows needs the model\n(its parameter block) "
            "and the request's amplitudes",
        )
        ax.set_title(f"{label} of {FAULTY_PANEL}", fontsize="medium")
    else:
        low, high = faulty.low[d.order], faulty.high[d.order]
        drawn += [low, high]
        if faulty.fixed:
            ax.plot(d.x, low, ".", ms=3, color=COLOURS["statistic"], label="faulty test row")
        else:
            ax.vlines(
                d.x,
                low,
                high,
                color=COLOURS["statistic"],
                lw=1.0,
                alpha=0.7,
                label="faulty test row\n(range over its drawn amplitude)",
            )
        title = f"{label} of {FAULTY_PANEL}"
        if limit is not None:
            title += f"\n{_above_text(faulty, limit)}"
        ax.set_title(title, fontsize="medium")
        _limit_line(ax, limit)
        ax.set_xlabel(d.x_label)
        _time_ticks(ax, d.x_label, 5)
        ax.grid(True, alpha=0.3)
    ax.set_ylabel(label)
    if log:
        _log_axis(ax, np.concatenate(drawn) if drawn else np.zeros(0), info)
    return drawn


def draw_clean_statistic(
    ax: Any, d: _Data, info: ReportInput, faulty: FaultyStatistic | None
) -> list[np.ndarray]:
    """The statistic of the fault-free test rows against the limit, drawn into ``ax``."""
    label = _statistic_label(info.test_type)
    limit = info.limit_value
    series = _statistic_series(d, info, faulty)
    if series is None:
        _no_data(
            ax,
            f"the engine records no per-row values for the test type {info.test_type!r},\n"
            "and the host had no cleaned data to compute them from",
        )
        ax.set_title(label, fontsize="medium")
        return []
    x, values, x_label, source = series
    what = (
        CLEAN_PANEL
        if source != "host"
        else f"the {values.size} cleaned test samples\n(computed by the host)"
    )
    ax.plot(x, values, ".", ms=3, color=COLOURS["fault-free"], label="fault-free test row")
    title = f"{label} of {what}"
    if limit is not None:
        title += f"\n{_percent(float(np.mean(values > limit)))} above the limit"
    ax.set_title(title, fontsize="medium")
    _limit_line(ax, limit)
    ax.set_xlabel(x_label)
    _time_ticks(ax, x_label, 5)
    ax.grid(True, alpha=0.3)
    return [values]


def _plot_series(d: _Data, path: Path) -> Path:
    panels = d.faulty[:MAX_SERIES_PANELS] or [0]
    fig = _new_figure(9.0, 2.9 * len(panels) + 0.4)
    axes = fig.subplots(len(panels), 1, sharex=True, squeeze=False)[:, 0]
    for ax, v in zip(axes, panels):
        draw_point(ax, d, v)
    time_axis(axes[-1], d)
    return _save(fig, path)


def time_axis(ax: Any, d: _Data) -> None:
    """The test rows' time axis under a plot of a point."""
    ax.set_xlabel(d.x_label)
    _time_ticks(ax, d.x_label)


def draw_point(ax: Any, d: _Data, v: int) -> Any:
    """Point ``v`` fault-free, with the fault and as reconstructed, drawn into ``ax``."""
    clean = d.row(d.test[v])
    recon = d.row(d.test[v] - d.error[v])
    ax.plot(d.x, clean, "-", lw=1.0, color=COLOURS["clean"], label="fault-free")
    high = d.amplitude[v] if v < len(d.amplitude) else 0.0
    low = d.low_f[v] if d.low_f is not None else high
    if v in d.faulty and low == high:
        ax.plot(
            d.x,
            clean + high,
            "-",
            lw=1.0,
            color=COLOURS["faulty"],
            label=f"faulty ({high:+.4g})",
        )
    elif v in d.faulty:
        ax.fill_between(
            d.x,
            clean + min(low, high),
            clean + max(low, high),
            color=COLOURS["faulty"],
            alpha=0.25,
            label=f"faulty ({low:+.4g} … {high:+.4g})",
        )
    ax.plot(d.x, recon, ".", ms=2.5, color=COLOURS["recon"], label="reconstructed")
    fdr = _rate(d.fdr, v)
    ax.set_title(
        f"{d.names[v]}: fault found in {_percent(fdr)} of the test rows"
        if v in d.faulty
        else f"{d.names[v]} (no fault injected)",
        fontsize="medium",
    )
    ax.set_ylabel(d.names[v])
    ax.grid(True, alpha=0.3)
    _legend_right(ax)
    return ax


def _plot_errors(d: _Data, path: Path) -> Path:
    fig = _new_figure(9.0, max(3.0, 0.28 * d.n + 1.4))
    draw_errors(fig.add_subplot(), d)
    return _save(fig, path)


def draw_errors(ax: Any, d: _Data) -> Any:
    """The reconstruction error of every point, in training standard deviations, as
    boxes drawn into ``ax``."""
    # Points have very different units; errors in training standard deviations compare.
    std = np.where(d.std > 0, d.std, 1.0)
    scaled = d.error / std[:, None]
    positions = np.arange(d.n)[::-1]  # first point on top
    kwargs: dict[str, Any] = {
        "positions": positions,
        "widths": 0.6,
        "patch_artist": True,
        # Outliers stay: on healthy points they are the rows blamed by mistake.
        "flierprops": {"marker": ".", "markersize": 3, "alpha": 0.5},
        "medianprops": {"color": "black"},
    }
    if "orientation" in inspect.signature(ax.boxplot).parameters:
        kwargs["orientation"] = "horizontal"
    else:  # matplotlib before 3.10
        kwargs["vert"] = False
    parts = ax.boxplot(list(scaled) if d.m else [[0.0]] * d.n, **kwargs)
    for j, box in enumerate(parts["boxes"]):
        box.set_facecolor(COLOURS["faulty"] if j in d.faulty else COLOURS["other"])
        box.set_alpha(0.8)
    ax.set_yticks(positions)
    ax.set_yticklabels([f"{name} *" if j in d.faulty else name for j, name in enumerate(d.names)])
    ax.axvline(0.0, color=COLOURS["limit"], lw=0.8)
    ax.set_xlabel(
        "reconstruction error, fault-free minus reconstructed (training standard deviations)"
    )
    ax.set_ylabel("point")
    ax.set_title(
        "reconstruction error per point (* = faulty point)\n"
        "box: quartiles; whiskers: 1.5 IQR; dots: test rows beyond them"
    )
    ax.grid(True, axis="x", alpha=0.3)
    return ax


def _embedded_png(path: Path, alt: str) -> str:
    """An <img> that carries the PNG itself, so that the page needs no other file."""
    data = base64.b64encode(path.read_bytes()).decode("ascii")
    return f'<img alt="{html.escape(alt)}" src="data:image/png;base64,{data}">'


def _html_table(
    headers: Sequence[str],
    rows: Sequence[Sequence[str]],
    cls: str = "",
    cell_classes: Sequence[Sequence[str]] | None = None,
) -> str:
    """A table of texts; ``cell_classes`` gives a class per cell ("" for none)."""
    head = "".join(f"<th>{html.escape(h)}</th>" for h in headers)
    thead = f"<thead><tr>{head}</tr></thead>" if any(headers) else ""

    def cell(i: int, j: int, text: str) -> str:
        name = cell_classes[i][j] if cell_classes is not None else ""
        attr = f' class="{html.escape(name)}"' if name else ""
        return f"<td{attr}>{html.escape(text)}</td>"

    body = "".join(
        "<tr>" + "".join(cell(i, j, c) for j, c in enumerate(row)) + "</tr>"
        for i, row in enumerate(rows)
    )
    return f'<table class="{cls}">{thead}<tbody>{body}</tbody></table>'


def _rates_rows(d: _Data, points: Sequence[int]) -> list[list[str]]:
    """Rates per point, every rate in percent; a healthy point (no fault injected) shows
    how often it was blamed instead of the engine's filler zeros."""
    rows = []
    for v in points:
        prec = _rate(d.precision, v)
        in_std = prec / d.std[v] if prec is not None and d.std[v] > 0 else None
        faulty = v in d.faulty
        rows.append(
            [
                d.names[v],
                _fmt(d.amplitude[v] if v < len(d.amplitude) else None, 4) if faulty else "–",
                _percent_number(_rate(d.fdr, v)) if faulty else "–",
                _percent_number(_rate(d.far, v)) if faulty else "–",
                "–" if faulty or v >= len(d.blamed) else _percent_number(d.blamed[v]),
                _fmt(prec),
                _fmt(in_std),
            ]
        )
    return rows


def _percent_number(value: float | None) -> str:
    """A share as a percent number with one decimal; the unit stands in the header.
    The engine rounds its rates to 3 decimals, so nothing of them is lost."""
    return "–" if value is None else f"{100.0 * value:.1f}"


BLAMED_HEADER = "blamed in, healthy point (% of rows)"
RATE_HEADERS = [
    "point",
    "amplitude (point's units)",
    "detection rate (% of rows)",
    "false-alarm rate (%)",
    BLAMED_HEADER,
    "reconstruction precision (point's units)",
    "reconstruction precision (training std)",
]

CSS = """
body { font-family: system-ui, sans-serif; margin: 2em auto; max-width: 1000px; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.15em; margin-top: 2em; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.7em; text-align: right; }
th { background: #f0f0f0; } td:first-child, th:first-child { text-align: left; }
td.miss { font-weight: 700; color: #7a1f00; }
img { max-width: 100%; border: 1px solid #eee; }
.note { color: #555; font-size: 0.9em; }
.figures { font-size: 1.05em; } .figures b { font-weight: 600; }
dl.terms dt { font-weight: 600; margin-top: 0.4em; } dl.terms dd { margin-left: 1.5em; }
dl.terms { color: #444; font-size: 0.9em; }
ul.checks li { margin: 0.3em 0; } ul.checks code { font-weight: 600; color: #b00; }
"""


def _false_alarm_figures(
    d: _Data, result: Mapping[str, Any], faulty: FaultyStatistic | None, limit: float | None
) -> str:
    """The test's false-alarm rate beside the share of rows with any healthy point blamed,
    and the share of faulty rows the statistic flags."""
    far = next((_rate(d.far, v) for v in d.faulty if _rate(d.far, v) is not None), None)
    blamed = healthy_blamed_share(result, d.faulty)
    items = [
        f"false-alarm rate: <b>{html.escape(_percent(far))}</b>",
        f"{HEALTHY_BLAMED_LABEL}: <b>{html.escape(_percent(blamed))}</b>",
    ]
    if faulty is not None and limit is not None:
        items.append(
            "faulty rows with the statistic above the limit: "
            f"<b>{html.escape(_above_share(faulty, limit))}</b>"
        )
    return '<p class="figures">' + "; ".join(items) + ".</p>"


TERMS = [
    ("detection rate", "the share of test rows in which the faulty point was named faulty."),
    (
        "false-alarm rate",
        FALSE_ALARM_DEFINITION.split(": ", 1)[1]
        + " (one figure per test, the same for every faulty point).",
    ),
    (
        HEALTHY_BLAMED_LABEL,
        HEALTHY_BLAMED_DEFINITION.split(": ", 1)[1]
        + ": the share of rows with a false alarm. It exceeds the false-alarm rate about "
        "as many times as there are healthy points, when each false alarm names one.",
    ),
    (
        "blamed in",
        "for a healthy point, the share of test rows in which its reconstruction differs "
        "from its fault-free value, that is in which the diagnosis named it.",
    ),
    (
        "reconstruction precision",
        "the mean absolute difference between the fault-free and the reconstructed "
        "measurement, in the point's units.",
    ),
]


def _terms_html() -> str:
    return (
        '<dl class="terms">'
        + "".join(f"<dt>{html.escape(t)}</dt><dd>{html.escape(d)}</dd>" for t, d in TERMS)
        + "</dl>"
    )


def _html_page(
    d: _Data,
    result: Mapping[str, Any],
    info: ReportInput,
    pngs: Mapping[str, Path],
    faulty: FaultyStatistic | None = None,
) -> str:
    def img(key: str, alt: str) -> str:
        return _embedded_png(pngs[key], alt)

    found = info.findings
    excess = found.exceedance if found is not None else None
    series = _statistic_series(d, info, faulty)
    if faulty is None:
        statistic_note = (
            "Left: the statistic of the faulty rows is drawn when the model's parameter "
            "block and the request's amplitudes are at hand; they were not. "
        )
    else:
        statistic_note = (
            "Left: the statistic of each test row with its fault (the record's fault-free "
            "row plus the injected offset), recomputed with the model's own transform. "
        )
        if not faulty.fixed:
            statistic_note += (
                "The engine draws each row's amplitude between the lower and the upper "
                "one; a bar spans the statistic over that range. "
            )
    if series is None:
        statistic_note += (
            "Right: the engine records no per-row values of this statistic, and no cleaned "
            "data were at hand to compute them."
        )
    elif series[3] == "host":
        statistic_note += (
            "Right: the engine records no per-row values of this statistic; the plot shows "
            "it for every cleaned test sample, computed by the host from the model."
        )
    elif series[3] == "host rows":
        statistic_note += (
            "Right: the same test rows before the fault, from the model (the engine records "
            "no per-row values of this statistic)."
        )
    else:
        statistic_note += "Right: the engine's own values for the same rows, before the fault."
    if excess is not None:
        statistic_note += f" Over all cleaned test samples: {excess.text()}."
    periods = "; ".join(f"{a} to {b}" for a, b in info.periods) or "–"
    summary = [
        ["request", info.request or "–"],
        ["model", info.model or "–"],
        ["test period" + ("s" if len(info.periods) > 1 else ""), periods],
        ["run at", info.run_at or "–"],
        ["test data from", str(result.get("time", "–"))],
        ["samples before cleaning", str(result.get("BeforeCleanSamNum", "–"))],
        ["samples after cleaning", str(result.get("AfterCleanSamNum", "–"))],
        ["test rows", str(d.m)],
        ["statistic under test", _statistic_label(info.test_type)],
        ["limit", _fmt(info.limit_value, 4)],
        ["fault-free samples above the limit", excess.text() if excess is not None else "–"],
    ]
    summary += [[str(k), str(v)] for k, v in info.extra.items()]
    if found is None:
        checks_html = '<p class="note">No checks were run on the data of this test.</p>'
    elif found.checks:
        checks_html = (
            '<ul class="checks">'
            + "".join(
                f"<li><code>{html.escape(c.code)}</code>"
                + html.escape(about(c))
                + f": {html.escape(c.message)}</li>"
                for c in found.checks
            )
            + "</ul>"
        )
    else:
        checks_html = '<p class="note">No check found a reason to doubt the rates below.</p>'
    all_points = _rates_rows(d, range(d.n))
    label = _statistic_label(info.test_type)
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        f"<title>{html.escape(info.title)}</title><style>{CSS}</style></head><body>",
        f"<h1>{html.escape(info.title)}</h1>",
        _html_table(["", ""], summary),
        "<h2>Checks</h2>",
        checks_html,
        f"<h2>{html.escape(label)} of the faulty rows against the limit</h2>",
        img("statistic", f"{label} of {FAULTY_PANEL} against the limit, beside {CLEAN_PANEL}"),
        f'<p class="note">{html.escape(statistic_note)}</p>',
        "<h2>Detection and false alarms</h2>",
        _html_table(
            [h for h in RATE_HEADERS if h != BLAMED_HEADER],
            [row[:4] + row[5:] for row in _rates_rows(d, d.faulty)],
            "rates",
        )
        if d.faulty
        else '<p class="note">No point carried a fault in this test.</p>',
        _false_alarm_figures(d, result, faulty, info.limit_value),
        _terms_html(),
        "<h2>Faulty point: fault-free, faulty and reconstructed</h2>",
        img("series", "series of the faulty point"),
        "<h2>Reconstruction error per point</h2>",
        img("errors", "reconstruction error per point"),
        "<h2>All points</h2>",
        _html_table(RATE_HEADERS, all_points, "points"),
        "</body></html>",
    ]
    return "\n".join(parts)


def write_report(
    result: Mapping[str, Any],
    out_dir: PathLike,
    info: ReportInput | None = None,
) -> Report:
    """Write the PNGs, the HTML page and the raw result (as JSON) into ``out_dir``."""
    info = info or ReportInput()
    directory = Path(out_dir)
    directory.mkdir(parents=True, exist_ok=True)
    d = _Data(result, info)
    faulty = faulty_statistic(result, info)
    pngs = {
        "statistic": _plot_statistic(d, info, faulty, directory / "statistic.png"),
        "series": _plot_series(d, directory / "faulty_point.png"),
        "errors": _plot_errors(d, directory / "reconstruction_error.png"),
    }
    page = directory / "report.html"
    page.write_text(_html_page(d, result, info, pngs, faulty), encoding="utf-8")
    raw = directory / "result.json"
    raw.write_text(json.dumps(jsonable(dict(result)), allow_nan=False), encoding="utf-8")
    return Report(directory=directory, html=page, pngs=pngs, result_json=raw)
