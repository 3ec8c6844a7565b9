"""The report of a fleet run: which models still catch the fault, which got worse, which failed.

``fleet_summary(run, previous)`` takes a run as ``ResultsStore.load_run``
gives it (and the run before it, or None) and works out

- the **heatmap**: one row per model, one column per point position, the
  detection rate at one fault size (``assess``), or the minimum detectable
  fault in training standard deviations (``sweep``; "not reached" as NaN);
- the models that **got worse** since the previous run: a point whose
  detection rate at a fault size both runs tested fell by more than
  ``tolerance``, and models that failed now but not then. A model is matched
  by id and version, or by id alone where it was retrained under a new
  version and the previous run held one version of it;
- the **failures**, each with the cause its error document names.

``write_fleet_report(summary, out)`` writes ``report.html`` (self-contained,
the heatmap embedded), ``heatmap.png`` and ``report.json``.
"""

from __future__ import annotations

import html
import json
import math
from pathlib import Path
from typing import Any, Mapping, Sequence

import numpy as np

from skarvel.results import RUN_FIELDS

__all__ = ["DEFAULT_TOLERANCE", "fleet_summary", "write_fleet_report", "summary_lines"]

# A drop in a detection rate smaller than this is within the sampling noise of a few
# hundred test rows (±1/√N), not a model that got worse.
DEFAULT_TOLERANCE = 0.05
# Rows of the HTML table beyond which only the heatmap image shows the models.
MAX_TABLE_ROWS = 500


def _key(result: Mapping[str, Any]) -> tuple[str, str]:
    return str(result["model_id"]), str(result["version"])


def _rates(result: Mapping[str, Any]) -> dict[tuple[str, float], float]:
    out = {}
    for point in result.get("points") or []:
        for rate in point.get("rates") or []:
            value = rate.get("detection_rate")
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                out[(point["point"], float(rate["sigma"]))] = float(value)
    return out


def _value(point: Mapping[str, Any], job: str, sigma: float) -> float:
    if job == "sweep":
        reach = point.get("min_detectable") or {}
        value = reach.get("sigma") if reach.get("reached") else None
    else:
        value = next(
            (r.get("detection_rate") for r in point.get("rates") or [] if r["sigma"] == sigma),
            None,
        )
    return math.nan if value is None else float(value)


def _previous_match(
    key: tuple[str, str], previous: Mapping[tuple[str, str], Mapping[str, Any]]
) -> Mapping[str, Any] | None:
    if key in previous:
        return previous[key]
    same_id = [r for k, r in previous.items() if k[0] == key[0]]
    return same_id[0] if len(same_id) == 1 else None


def fleet_summary(
    run: Mapping[str, Any],
    previous: Mapping[str, Any] | None = None,
    *,
    sigma: float | None = None,
    tolerance: float = DEFAULT_TOLERANCE,
) -> dict[str, Any]:
    """What the report shows, as JSON (see the module's text). ``sigma`` chooses the fault
    size of an assess heatmap (default: the plan's smallest)."""
    plan = run["plan"]
    job = run["job"]
    sigmas = sorted(float(s) for s in plan["sigmas"])
    if sigma is None:
        sigma = sigmas[0]
    elif job == "assess" and float(sigma) not in sigmas:
        raise ValueError(
            f"the run tested the fault sizes {', '.join(f'{s:g}' for s in sigmas)} σ, "
            f"not {sigma:g}; choose one of them"
        )
    results = list(run["results"])
    width = max((len(r.get("points") or []) for r in results), default=0)
    width = max(
        width, max((p["position"] + 1 for r in results for p in r.get("points") or []), default=0)
    )
    rows, values, names = [], [], []
    for r in results:
        line = [math.nan] * width
        labels = [""] * width
        for p in r.get("points") or []:
            line[p["position"]] = _value(p, job, float(sigma))
            labels[p["position"]] = p["point"]
        rows.append(f"{r['model_id']} {r['version']}")
        values.append(line)
        names.append(labels)

    worse: list[dict[str, Any]] = []
    if previous is not None:
        before = {_key(r): r for r in previous["results"]}
        for r in results:
            old = _previous_match(_key(r), before)
            if old is None:
                continue
            entry: dict[str, Any] = {
                "model_id": r["model_id"],
                "version": r["version"],
                "previous_version": old["version"],
                "points": [],
            }
            if r["status"] != "ok" and old["status"] == "ok":
                entry["failed_now"] = True
                worse.append(entry)
                continue
            now, then = _rates(r), _rates(old)
            for (point, s), rate in sorted(now.items()):
                if (point, s) in then and then[(point, s)] - rate > tolerance:
                    entry["points"].append(
                        {"point": point, "sigma": s, "before": then[(point, s)], "now": rate}
                    )
            if entry["points"]:
                worse.append(entry)

    failures = [
        {
            "model_id": r["model_id"],
            "version": r["version"],
            "stage": (r.get("error") or {}).get("stage"),
            "cause": (r.get("error") or {}).get("cause"),
            "engine": (r.get("error") or {}).get("engine"),
        }
        for r in results
        if r["status"] != "ok"
    ]
    level = float(plan.get("level", 0.9))
    caught = None
    if job == "assess":
        caught = {
            f"{s:g}": sum(
                1
                for r in results
                if r["status"] == "ok"
                and all(_value(p, job, s) >= level for p in r.get("points") or [])
            )
            for s in sigmas
        }
    return {
        "run": {k: run.get(k) for k in RUN_FIELDS},
        "previous_run": None if previous is None else previous["run_id"],
        "statistic": plan.get("statistic"),
        "sigmas": sigmas,
        "level": level,
        "tolerance": tolerance,
        "heatmap": {
            "value": "min_detectable_sigma" if job == "sweep" else "detection_rate",
            "sigma": None if job == "sweep" else float(sigma),
            "models": rows,
            "points": names,
            "values": [[None if math.isnan(v) else v for v in line] for line in values],
        },
        "models_catching_every_point": caught,
        "worse": worse,
        "failures": failures,
    }


def summary_lines(summary: Mapping[str, Any]) -> list[str]:
    """The report's findings as the terminal prints them."""
    run = summary["run"]
    lines = [
        f"fleet run {run['run_id']} ({run['plan_name']}, {run['job']}): {run['models']} "
        f"model(s), {run['failed']} failed, {run['started_at']} to {run['ended_at']}",
    ]
    caught = summary.get("models_catching_every_point")
    if caught:
        ok = run["models"] - run["failed"]
        for s, n in caught.items():
            lines.append(
                f"  at {s} σ: {n} of {ok} model(s) catch a fault on every point "
                f"(detection rate ≥ {summary['level']:g})"
            )
    if summary["previous_run"] is None:
        lines.append("  no earlier run in the results store to compare with")
    elif summary["worse"]:
        lines.append(f"  worse than run {summary['previous_run']}:")
        for w in summary["worse"]:
            if w.get("failed_now"):
                lines.append(f"    {w['model_id']} {w['version']}: failed now")
                continue
            shown = ", ".join(
                f"{p['point']} at {p['sigma']:g} σ {p['before']:.3f} -> {p['now']:.3f}"
                for p in w["points"][:5]
            )
            more = f" (+{len(w['points']) - 5} more)" if len(w["points"]) > 5 else ""
            lines.append(f"    {w['model_id']} {w['version']}: {shown}{more}")
    else:
        lines.append(f"  no model got worse since run {summary['previous_run']}")
    for f in summary["failures"]:
        lines.append(f"  failed: {f['model_id']} {f['version']} ({f['stage']}): {f['cause']}")
    return lines


def _plot_heatmap(summary: Mapping[str, Any], path: Path) -> Path:
    from matplotlib.colors import Normalize

    from skarvel.report import _new_figure

    heat = summary["heatmap"]
    matrix = np.array(
        [[math.nan if v is None else v for v in line] for line in heat["values"]], dtype=float
    )
    rows = len(heat["models"])
    cols = matrix.shape[1] if matrix.ndim == 2 and rows else 0
    fig = _new_figure(max(5.0, 0.22 * cols + 3.5), max(2.5, 0.22 * rows + 1.8))
    ax = fig.add_subplot()
    sweep = heat["value"] == "min_detectable_sigma"
    finite = matrix[np.isfinite(matrix)] if matrix.size else np.array([])
    if sweep:
        norm = Normalize(0.0, float(finite.max()) if finite.size else 1.0)
        cmap = "viridis_r"
        label = "minimum detectable fault (training std)"
    else:
        norm = Normalize(0.0, 1.0)
        cmap = "viridis"
        label = f"detection rate at {heat['sigma']:g} σ"
    import matplotlib

    colours = matplotlib.colormaps[cmap].with_extremes(bad="#dddddd")
    image = ax.imshow(
        np.ma.masked_invalid(matrix) if matrix.size else np.zeros((1, 1)),
        cmap=colours,
        norm=norm,
        aspect="auto",
        interpolation="nearest",
    )
    ax.set_yticks(range(rows))
    ax.set_yticklabels(heat["models"], fontsize="x-small")
    ax.set_xticks(range(cols))
    ax.set_xticklabels([str(c + 1) for c in range(cols)], fontsize="x-small")
    ax.set_xlabel("point (position in the model)")
    ax.set_title(
        "grey: no value (not reached, or the model failed)" if sweep else "grey: no value",
        fontsize="small",
    )
    fig.colorbar(image, ax=ax, shrink=0.8, label=label)
    fig.savefig(path, format="png")
    return path


def _cell(value: float | None, name: str, sweep: bool, vmax: float) -> str:
    if value is None:
        text = "not reached" if sweep and name else "–"
        return f'<td class="none" title="{html.escape(name)}">{html.escape(name)}<br>{text}</td>'
    share = (1.0 - value / vmax if vmax > 0 else 0.0) if sweep else value
    share = min(max(share, 0.0), 1.0)
    # From red (poor) through yellow to green (good).
    hue = 120.0 * share
    shown = f"{value:.2f} σ" if sweep else f"{value:.3f}"
    return (
        f'<td style="background: hsl({hue:.0f}, 70%, 80%)" title="{html.escape(name)}">'
        f"{html.escape(name)}<br>{shown}</td>"
    )


CSS_EXTRA = """
table.heat td { font-size: 0.75em; text-align: center; white-space: nowrap; }
table.heat td.none { background: #eee; color: #888; }
table.heat td:first-child { text-align: left; font-weight: 600; }
table.failures td { text-align: left; }
"""


def _page(summary: Mapping[str, Any], png: Path) -> str:
    from skarvel.report import CSS, _embedded_png, _html_table

    run = summary["run"]
    heat = summary["heatmap"]
    sweep = heat["value"] == "min_detectable_sigma"
    esc = html.escape
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        f"<title>fleet run {esc(run['run_id'])}</title>",
        f"<style>{CSS}{CSS_EXTRA}</style></head><body>",
        f"<h1>Fleet run {esc(run['run_id'])}: {esc(str(run['plan_name']))}</h1>",
        _html_table(
            ["", ""],
            [
                ["job", f"{run['job']} at {', '.join(f'{s:g}' for s in summary['sigmas'])} σ"],
                ["statistic", str(summary["statistic"])],
                ["models", f"{run['models']} ({run['failed']} failed)"],
                ["seed", str(run["seed"])],
                ["ran on", str(run["cluster"])],
                ["started / ended (UTC)", f"{run['started_at']} / {run['ended_at']}"],
                ["package", str(run["package"])],
                ["compared with", str(summary["previous_run"] or "no earlier run")],
            ],
        ),
        "<h2>Every model, every point</h2>",
        '<p class="note">'
        + (
            "Minimum detectable fault per point, in training standard deviations (smaller is "
            "better): the fault size at which the statistic exceeds its limit in "
            f"{100 * summary['level']:g} % of the rows."
            if sweep
            else f"Detection rate per point for a fault of {heat['sigma']:g} training standard "
            "deviations: the share of test rows in which the faulty point was named."
        )
        + "</p>",
        _embedded_png(png, "heatmap of the fleet"),
    ]
    values = heat["values"]
    vmax = max((v for line in values for v in line if v is not None), default=1.0)
    if heat["models"]:
        shown = min(len(heat["models"]), MAX_TABLE_ROWS)
        body = []
        for k in range(shown):
            cells = "".join(_cell(v, n, sweep, vmax) for v, n in zip(values[k], heat["points"][k]))
            body.append(f"<tr><td>{esc(heat['models'][k])}</td>{cells}</tr>")
        parts.append(f'<table class="heat"><tbody>{"".join(body)}</tbody></table>')
        if shown < len(heat["models"]):
            parts.append(
                f'<p class="note">The table shows the first {shown} of '
                f"{len(heat['models'])} models; the heatmap and report.json hold all.</p>"
            )
    parts.append("<h2>Worse since the previous run</h2>")
    if summary["previous_run"] is None:
        parts.append("<p>No earlier run in the results store to compare with.</p>")
    elif not summary["worse"]:
        parts.append(
            f"<p>No model got worse since run {esc(summary['previous_run'])} (a drop of more "
            f"than {summary['tolerance']:g} in a detection rate counts).</p>"
        )
    else:
        rows = []
        for w in summary["worse"]:
            model = f"{w['model_id']} {w['version']}"
            if w["previous_version"] != w["version"]:
                model += f" (was {w['previous_version']})"
            if w.get("failed_now"):
                rows.append([model, "–", "–", "ok", "failed now"])
            for p in w["points"]:
                rows.append(
                    [model, p["point"], f"{p['sigma']:g}", f"{p['before']:.3f}", f"{p['now']:.3f}"]
                )
        parts.append(
            f"<p>Compared with run {esc(summary['previous_run'])}: detection rates that fell by "
            f"more than {summary['tolerance']:g}.</p>"
        )
        parts.append(_html_table(["model", "point", "σ", "before", "now"], rows))
    parts.append("<h2>Failures</h2>")
    if summary["failures"]:
        parts.append(
            _html_table(
                ["model", "stage", "cause"],
                [
                    [f"{f['model_id']} {f['version']}", str(f["stage"]), str(f["cause"])]
                    for f in summary["failures"]
                ],
                cls="failures",
            )
        )
    else:
        parts.append("<p>None: every model's job ran.</p>")
    parts.append("</body></html>")
    return "\n".join(parts)


def write_fleet_report(summary: Mapping[str, Any], out_dir: str | Path) -> Any:
    """``report.html``, ``heatmap.png`` and ``report.json`` in ``out_dir``."""
    from skarvel.documents import jsonable
    from skarvel.report import Report

    directory = Path(out_dir)
    directory.mkdir(parents=True, exist_ok=True)
    png = _plot_heatmap(summary, directory / "heatmap.png")
    page = directory / "report.html"
    page.write_text(_page(summary, png), encoding="utf-8")
    raw = directory / "report.json"
    raw.write_text(json.dumps(jsonable(dict(summary)), allow_nan=False, indent=1), encoding="utf-8")
    return Report(directory=directory, html=page, pngs={"heatmap": png}, result_json=raw)


def previous_of(runs: Sequence[Mapping[str, Any]], run_id: str) -> str | None:
    """The run before ``run_id`` with the same plan name and job, else with the same job."""
    ids = [r["run_id"] for r in runs]
    if run_id not in ids:
        return None
    this = runs[ids.index(run_id)]
    earlier = [r for r in runs[: ids.index(run_id)] if r["job"] == this["job"]]
    same = [r for r in earlier if r["plan_name"] == this["plan_name"]]
    pick = same or earlier
    return pick[-1]["run_id"] if pick else None
