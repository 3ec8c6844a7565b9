"""Report of an amplitude sweep: the per-point table, three PNG plots and one HTML page.

The input is the result of :func:`skarvel.assessment.sweep.run_sweep`. The plots:

- ``curves.png``: per point (small multiples) the detected and the found share
  over the fault amplitude, the level, and the guaranteed amplitude;
- ``min_detectable.png``: per point the measured minimum detectable fault beside
  the guaranteed one (and the minimum isolable fault as a mark);
- ``isolation.png``: the isolation matrix as a heatmap with the point names.

``report.html`` embeds them (one self-contained file); ``sweep.json`` holds the
whole result.
"""

from __future__ import annotations

import html
import json
import math
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from skarvel.monitoring.detectability import STATISTIC_LABELS
from skarvel.reports.single import (
    CSS,
    FALSE_ALARM_DEFINITION,
    HEALTHY_BLAMED_DEFINITION,
    Report,
    _embedded_png,
    _html_table,
    _new_figure,
)

__all__ = [
    "NOT_REACHED",
    "MISS_CLASS",
    "COLOURS",
    "worst_first",
    "point_rows",
    "point_cell_classes",
    "format_sweep",
    "write_sweep_report",
]

PathLike = str | Path

NOT_REACHED = "not reached within the sweep"
PANEL_COLUMNS = 6
# Measurement in blue and green, the theory's guarantee in grey: neither is an alarm.
COLOURS = {"detected": "#1f77b4", "found": "#2ca02c", "guarantee": "#7f7f7f", "level": "#444444"}
# The class of a table cell where a point misses the level within the sweep.
MISS_CLASS = "miss"

TABLE_HEADERS = [
    "point",
    "guaranteed σ",
    "min detectable σ",
    "min detectable",
    "min isolable σ",
    "min isolable",
    "blamed instead",
    "share",
    "false-alarm rate",
    "healthy blamed rows",
]
# The columns that say whether the point reaches the level.
REACH_COLUMNS = (2, 4)


def _num(value: float | None, spec: str) -> str:
    if value is None or not math.isfinite(value):
        return "–"
    return format(value, spec)


def _reached(entry: Mapping[str, Any], key: str) -> str:
    if not entry.get("reached"):
        return NOT_REACHED
    text = _num(entry.get(key), ".3g" if key == "raw" else ".2f")
    return f"≤ {text}" if entry.get("at_first") else text


def _guaranteed(entry: Mapping[str, Any]) -> str:
    if not entry.get("detectable"):
        return str(entry.get("note"))
    return _num(entry.get("sigma"), ".2f")


def _worst_key(p: Mapping[str, Any]) -> tuple[int, float, str]:
    reached = p["min_detectable"]
    if not reached.get("reached"):
        # Never detected at the level: the lower its best detected share, the worse.
        best = max((v for v in p["detected"] if math.isfinite(v)), default=0.0)
        return (0, best, p["point"])
    return (1, -float(reached["sigma"]), p["point"])


def worst_first(result: Mapping[str, Any]) -> list[Mapping[str, Any]]:
    """The swept points, worst first: those never detected at the level (the lowest best
    detected share first), then by minimum detectable fault, largest first."""
    return sorted(result["points"], key=_worst_key)


def _share(value: Any) -> str:
    return "–" if value is None else _num(float(value), ".3f")


def point_rows(result: Mapping[str, Any]) -> list[list[str]]:
    """One row of texts per swept point, worst first, in the order of ``TABLE_HEADERS``."""
    rows = []
    for p in worst_first(result):
        blame = p["blame"]
        rows.append(
            [
                p["point"],
                _guaranteed(p["guaranteed"]),
                _reached(p["min_detectable"], "sigma"),
                _reached(p["min_detectable"], "raw") if p["min_detectable"]["reached"] else "",
                _reached(p["min_isolable"], "sigma"),
                _reached(p["min_isolable"], "raw") if p["min_isolable"]["reached"] else "",
                blame["most_blamed"] or "–",
                _num(blame["most_blamed_share"], ".3f") if blame["most_blamed"] else "",
                _share(blame.get("false_alarm_rate")),
                _share(blame.get("healthy_blamed_rows")),
            ]
        )
    return rows


def point_cell_classes(result: Mapping[str, Any]) -> list[list[str]]:
    """Per cell of ``point_rows``: ``MISS_CLASS`` where the point misses the level within
    the sweep, nothing elsewhere."""
    classes = []
    for p in worst_first(result):
        row = [""] * len(TABLE_HEADERS)
        for column, key in zip(REACH_COLUMNS, ("min_detectable", "min_isolable")):
            if not p[key]["reached"]:
                row[column] = MISS_CLASS
        classes.append(row)
    return classes


def summary_lines(result: Mapping[str, Any]) -> list[str]:
    """The sweep's settings and data, one fact a line."""
    model = result["model"]
    rows = result["rows"]
    statistic = STATISTIC_LABELS.get(result["statistic"], result["statistic"])
    if result["amplitude_unit"] == "sigma":
        amplitudes = ", ".join(f"{a:g}" for a in result["amplitudes"]) + " training std"
    else:
        amplitudes = ", ".join(f"{a:g}" for a in result["amplitudes"]) + " (each point's units)"
    blame = (
        f"{result['blame_sigma']:g} σ"
        if result.get("blame_sigma") is not None
        else "the sweep's amplitude nearest 4 σ"
    )
    return [
        f"model                   {model['Model_id']} {model['version']} "
        f"({model['points']} points, K = {model['K']})",
        f"statistic under test    {statistic}, limit {result['Limit_Value']:g}",
        f"test data from          {result['time']}",
        f"samples before cleaning {result['BeforeCleanSamNum']}",
        f"samples after cleaning  {result['AfterCleanSamNum']}",
        f"test rows per run       {rows['per_test']} (drawn from {rows['data']}), "
        f"{rows['rows_check']} as replayed",
        f"amplitudes              {amplitudes}",
        f"level                   {result['level']:g}",
        f"fault-free rows above   {_share_range(result)} of each point's test rows "
        "(the statistic's own false alarms)",
        f"isolation at            {blame}",
        f"seed                    {result['seed']} (--seed {result['seed']} repeats the sweep)",
    ]


def _share_range(result: Mapping[str, Any]) -> str:
    shares = [p["clean_above_limit"] for p in result["points"]]
    if not shares:
        return "–"
    low, high = min(shares), max(shares)
    return f"{low:.1%}" if high - low < 5e-4 else f"{low:.1%} to {high:.1%}"


def shortfall_lines(result: Mapping[str, Any]) -> list[str]:
    """Where the data fall short of what the theory assumes, one line per kind."""
    lines = []
    points = result["points"]
    abnormal = [p["point"] for p in points if not p["data_normal"]]
    if abnormal:
        which = "all points" if len(abnormal) == len(points) else ", ".join(abnormal)
        lines.append(
            f"fault-free test rows above the limit in more than {1 - result['level']:.0%} of "
            "the rows (the model misfits the test period, or it was trained on too few "
            f"samples; the curves measure the data as much as the fault): {which}"
        )
    short = [p["point"] for p in points if p["data_normal"] and p["short_of_guarantee"]]
    if short:
        lines.append(
            "measured minimum detectable fault above the guarantee (between two swept "
            "amplitudes; sweep more finely): " + ", ".join(short)
        )
    return lines


# -- plots ------------------------------------------------------------------------


def _plot_curves(result: Mapping[str, Any], path: Path) -> Path:
    curves_figure(result).savefig(path, format="png")
    return path


def curves_figure(result: Mapping[str, Any]) -> Any:
    """The detected and found shares against the amplitude, a panel per point."""
    points = result["points"]
    level = float(result["level"])
    cols = min(PANEL_COLUMNS, max(len(points), 1))
    rows = max(1, math.ceil(len(points) / cols))
    width, height = 2.2 * cols + 0.8, 1.9 * rows + 1.2
    # Fixed margins: the constrained layout takes seconds for a few dozen panels.
    fig = _new_figure(width, height, constrained=False)
    fig.subplots_adjust(
        left=0.7 / width,
        right=1 - 0.15 / width,
        bottom=0.65 / height,
        top=1 - 0.95 / height,
        wspace=0.12,
        hspace=0.35,
    )
    # Equal limits set on each panel: shared axes cost time quadratic in the panels.
    axes = np.atleast_1d(fig.subplots(rows, cols, squeeze=False)).ravel()
    top = max((max(p["amplitude_sigma"]) for p in points), default=1.0)
    bottom = min((min(p["amplitude_sigma"]) for p in points), default=0.0)
    margin = 0.04 * (top - bottom) or 0.1
    from matplotlib.ticker import MaxNLocator

    ticks = MaxNLocator(4, steps=[1, 2, 5, 10]).tick_values(bottom, top)
    x_ticks = [t for t in ticks if bottom <= t <= top]
    for k, (ax, p) in enumerate(zip(axes, points)):
        x = p["amplitude_sigma"]
        ax.plot(x, p["detected"], "-", color=COLOURS["detected"], lw=1.4, label="detected")
        ax.plot(x, p["found"], "--", color=COLOURS["found"], lw=1.2, label="found")
        ax.axhline(level, color=COLOURS["level"], lw=0.7, ls=":")
        g = p["guaranteed"]
        if g["detectable"] and g["sigma"] <= top:
            ax.axvline(g["sigma"], color=COLOURS["guarantee"], lw=1.0, ls="-.", label="guaranteed")
        elif g["detectable"]:
            ax.annotate(
                f"guar. {g['sigma']:.3g} →",
                xy=(0.98, 0.06),
                xycoords="axes fraction",
                ha="right",
                fontsize="x-small",
                color=COLOURS["guarantee"],
            )
        else:
            ax.annotate(
                "no guarantee",
                xy=(0.98, 0.06),
                xycoords="axes fraction",
                ha="right",
                fontsize="x-small",
                color=COLOURS["guarantee"],
            )
        ax.set_title(p["point"], fontsize="small")
        ax.set_xlim(bottom - margin, top + margin)
        ax.set_ylim(-0.03, 1.03)
        # Few fixed ticks: each tick is a handful of artists, and 33 panels make thousands.
        ax.set_xticks(x_ticks)
        ax.set_yticks([0.0, 0.5, 1.0])
        ax.grid(True, alpha=0.3)
        ax.tick_params(
            labelsize="x-small", labelleft=k % cols == 0, labelbottom=k + cols >= len(points)
        )
    for ax in axes[len(points) :]:
        ax.set_visible(False)
    if points:
        from matplotlib.lines import Line2D

        # Proxies: the first panel need not show every kind of line.
        handles = [
            Line2D([], [], color=COLOURS["detected"], lw=1.4, label="detected (measured)"),
            Line2D([], [], color=COLOURS["found"], lw=1.2, ls="--", label="found (measured)"),
            Line2D(
                [], [], color=COLOURS["guarantee"], lw=1.0, ls="-.", label="guaranteed (theory)"
            ),
            Line2D([], [], color=COLOURS["level"], lw=0.7, ls=":", label=f"level {level:g}"),
        ]
        fig.legend(
            handles=handles,
            loc="upper right",
            fontsize="small",
            ncols=4,
            frameon=False,
            bbox_to_anchor=(1 - 0.15 / width, 1 - 0.4 / height),
        )
    fig.supxlabel("fault amplitude (training standard deviations)", fontsize="small")
    fig.supylabel("share of faulty test rows", fontsize="small")
    fig.suptitle(
        f"detected (statistic above the limit) and found (named by the diagnosis); "
        f"dotted: level {level:g}",
        y=1 - 0.15 / height,
        fontsize="medium",
    )
    return fig


def _plot_minimum(result: Mapping[str, Any], path: Path) -> Path:
    fig = _new_figure(9.0, max(3.0, 0.3 * len(result["points"]) + 1.6))
    draw_minimum(fig.add_subplot(), result)
    fig.savefig(path, format="png")
    return path


def draw_minimum(ax: Any, result: Mapping[str, Any]) -> Any:
    """The minimum detectable and isolable fault of every point, drawn into ``ax``."""
    points = worst_first(result)  # in the table's order, worst on top
    n = len(points)
    top = max((max(p["amplitude_sigma"]) for p in points), default=1.0)
    y = np.arange(n)[::-1]  # first point on top
    measured = []
    for p in points:
        m = p["min_detectable"]
        measured.append(m["sigma"] if m["reached"] else top)
    guaranteed = [
        p["guaranteed"]["sigma"] if p["guaranteed"]["detectable"] else 0.0 for p in points
    ]
    bars = ax.barh(
        y + 0.2, measured, height=0.38, color=COLOURS["detected"], label="measured minimum"
    )
    for bar, p in zip(bars, points):
        if not p["min_detectable"]["reached"]:
            bar.set_hatch("///")
            bar.set_alpha(0.5)
    ax.barh(
        y - 0.2,
        guaranteed,
        height=0.38,
        color=COLOURS["guarantee"],
        alpha=0.7,
        label="guaranteed (theory)",
    )
    iso = [
        (yy, p["min_isolable"]["sigma"]) for yy, p in zip(y, points) if p["min_isolable"]["reached"]
    ]
    if iso:
        ax.plot(
            [v for _, v in iso],
            [yy + 0.2 for yy, _ in iso],
            "k|",
            ms=9,
            label="measured minimum isolable",
        )
    for yy, p in zip(y, points):
        if not p["guaranteed"]["detectable"]:
            ax.text(0.02 * top, yy - 0.2, p["guaranteed"]["note"], va="center", fontsize="x-small")
    ax.axvline(top, color=COLOURS["level"], lw=0.8, ls=":")
    ax.set_yticks(y)
    ax.set_yticklabels([p["point"] for p in points], fontsize="small")
    ax.set_xlabel("fault amplitude (training standard deviations)")
    ax.set_title(
        f"minimum detectable fault at level {result['level']:g}: measured vs guaranteed\n"
        f"hatched: {NOT_REACHED} (largest amplitude {top:g} σ, dotted)",
        fontsize="medium",
    )
    ax.grid(True, axis="x", alpha=0.3)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small", frameon=False)
    return ax


def _isolation_shape(result: Mapping[str, Any]) -> tuple[int, int]:
    matrix = np.asarray(result["isolation"]["matrix"], dtype=float)
    return matrix.shape if matrix.ndim == 2 else (0, 0)


def isolation_size(result: Mapping[str, Any]) -> tuple[float, float]:
    """The size of the isolation matrix's figure, in inches."""
    rows, cols = _isolation_shape(result)
    side = max(4.0, 0.26 * max(rows, cols) + 2.5)
    return side + 1.2, max(3.0, 0.26 * rows + 2.5)


def _plot_isolation(result: Mapping[str, Any], path: Path) -> Path:
    fig = _new_figure(*isolation_size(result))
    draw_isolation(fig.add_subplot(), result)
    fig.savefig(path, format="png")
    return path


def draw_isolation(ax: Any, result: Mapping[str, Any]) -> Any:
    """The share of test rows in which each point was named, per faulty point, in ``ax``."""
    from matplotlib.colors import PowerNorm

    iso = result["isolation"]
    matrix = np.asarray(iso["matrix"], dtype=float)
    faulty, names = iso["faulty"], iso["names"]
    rows, cols = _isolation_shape(result)
    # A square root scale, so that shares of a few percent off the diagonal show.
    image = ax.imshow(
        matrix,
        cmap="viridis",
        norm=PowerNorm(0.5, vmin=0.0, vmax=1.0),
        aspect="auto",
        interpolation="nearest",
    )
    ax.set_xticks(range(cols))
    ax.set_xticklabels(names, rotation=90, fontsize="x-small")
    ax.set_yticks(range(rows))
    ax.set_yticklabels(faulty, fontsize="x-small")
    ax.set_xlabel("point named as faulty")
    ax.set_ylabel("point carrying the fault")
    ax.set_title("share of test rows in which each point was named", fontsize="medium")
    ax.figure.colorbar(image, ax=ax, shrink=0.8, label="share of rows")
    return ax


# -- page -------------------------------------------------------------------------

EXPLANATION = """
<p class="note"><b>How to read it.</b> For each point the sweep adds a fixed offset of each
amplitude to every test row. <b>Detected</b>: share of faulty rows whose statistic exceeds the
limit. <b>Found</b>: share of rows in which the diagnosis named the faulty point (the engine's
detection rate); it cannot exceed detected, since a row within the limit is not diagnosed.
<b>Minimum detectable / isolable fault</b>: the amplitude at which detected / found first reach
the level, interpolated between the swept amplitudes. <b>Guaranteed</b>: from the model alone, the
amplitude beyond which every row that was within the limit before the fault is detected
(|f|·‖Xξ‖ &gt; 2·√limit); it is sufficient, not necessary, so the measured minimum normally lies
below it. A measured minimum above the guarantee means that many fault-free rows already lie near
or above the limit: the model misfits the test period or was trained on too few samples.
<b>Isolation matrix</b>: at one amplitude per point, the share of rows in which each point was
named (diagonal: the faulty point itself; off the diagonal: a healthy point blamed).
<b>False-alarm rate</b> (of that single test, and along the curves below): the mean over the
healthy points of the share of test rows in which that point was named faulty.
<b>Healthy blamed rows</b>: the share of the single test's rows in which the diagnosis named at
least one healthy point: the share of rows with a false alarm, up to as many times the
false-alarm rate as there are healthy points.</p>
"""


def _html_page(result: Mapping[str, Any], pngs: Mapping[str, Path]) -> str:
    def img(key: str, alt: str) -> str:
        return _embedded_png(pngs[key], alt)

    title = (
        f"skarvel detectability sweep: {result['model']['Model_id']} {result['model']['version']}"
    )
    summary = [[ln[:24].strip(), ln[24:].strip()] for ln in summary_lines(result)]
    pairs = [
        [pair["faulty"], pair["blamed"], f"{pair['share']:.3f}"]
        for pair in result["confusable_pairs"]
    ]
    curves_rows = []
    for p in result["points"]:
        for k, a in enumerate(p["amplitude"]):
            curves_rows.append(
                [
                    p["point"],
                    f"{a:.4g}",
                    f"{p['amplitude_sigma'][k]:.3g}",
                    f"{p['detected'][k]:.3f}",
                    f"{p['found'][k]:.3f}",
                    f"{p['false_alarm_rate'][k]:.3f}",
                    f"{p['reconstruction_precision'][k]:.4g}",
                ]
            )
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        f"<title>{html.escape(title)}</title><style>{CSS}</style></head><body>",
        f"<h1>{html.escape(title)}</h1>",
        _html_table(["", ""], summary),
        "".join(
            f'<p class="note">{html.escape(note)}</p>'
            for note in [*result["notes"], *shortfall_lines(result)]
        ),
        "<h2>Smallest fault per point</h2>",
        '<p class="note">Worst first: points never detected at the level, then the largest '
        "minimum detectable fault. Bold: the point misses the level within the sweep.</p>",
        _html_table(TABLE_HEADERS, point_rows(result), "rates", point_cell_classes(result)),
        EXPLANATION,
        "<h2>Detected and found over the amplitude</h2>",
        img("curves", "detected and found curves per point"),
        "<h2>Measured vs guaranteed minimum detectable fault</h2>",
        img("minimum", "minimum detectable fault per point"),
        "<h2>Who gets blamed</h2>",
        img("isolation", "isolation matrix"),
        "<h3>Most confusable pairs</h3>",
        _html_table(["faulty point", "blamed instead", "share of rows"], pairs)
        if pairs
        else '<p class="note">No healthy point was blamed.</p>',
        "<h2>All curves</h2>",
        _html_table(
            [
                "point",
                "amplitude",
                "σ",
                "detected",
                "found",
                "false-alarm rate",
                "recon. precision",
            ],
            curves_rows,
        ),
        "</body></html>",
    ]
    return "\n".join(parts)


def write_sweep_report(result: Mapping[str, Any], out_dir: PathLike) -> Report:
    """Write the three PNGs, the HTML page and the whole result (sweep.json) into ``out_dir``."""
    from skarvel.assessment.documents import jsonable

    directory = Path(out_dir)
    directory.mkdir(parents=True, exist_ok=True)
    pngs = {
        "curves": _plot_curves(result, directory / "curves.png"),
        "minimum": _plot_minimum(result, directory / "min_detectable.png"),
        "isolation": _plot_isolation(result, directory / "isolation.png"),
    }
    page = directory / "report.html"
    page.write_text(_html_page(result, pngs), encoding="utf-8")
    raw = directory / "sweep.json"
    raw.write_text(json.dumps(jsonable(dict(result)), allow_nan=False, indent=1), encoding="utf-8")
    return Report(directory=directory, html=page, pngs=pngs, result_json=raw)


def format_sweep(result: Mapping[str, Any], headers: Sequence[str] = TABLE_HEADERS) -> str:
    """The sweep as text: the settings, then one row per point, then the confusable pairs."""
    from skarvel.text import format_table

    lines = summary_lines(result) + [""]
    lines.append(format_table(list(headers), point_rows(result)))
    lines.append("")
    lines.append(
        f"worst first. σ: training standard deviations; raw columns in each point's units. "
        f"Guaranteed: for "
        f"{STATISTIC_LABELS.get(result['statistic'], result['statistic'])} from the model alone; "
        f"min detectable: statistic above the limit in {result['level']:.0%} of the rows; "
        f"min isolable: the point named in {result['level']:.0%} of the rows."
    )
    lines.append(
        "blamed instead, share, false-alarm rate and healthy blamed rows: of the single test "
        "on the point at the isolation amplitude."
    )
    lines.append(FALSE_ALARM_DEFINITION + ".")
    lines.append("healthy blamed rows: " + HEALTHY_BLAMED_DEFINITION.split(": ", 1)[1] + ".")
    if result["confusable_pairs"]:
        lines.append("")
        lines.append("most confusable pairs (faulty point -> blamed instead, share of rows):")
        for pair in result["confusable_pairs"]:
            lines.append(f"  {pair['faulty']} -> {pair['blamed']}  {pair['share']:.3f}")
    lines.extend(shortfall_lines(result))
    for note in result["notes"]:
        lines.append(f"note: {note}")
    return "\n".join(lines)
