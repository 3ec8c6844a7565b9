"""The report of a fleet run: which models still catch the fault, which got worse, which failed.

``fleet_summary(run, previous, history=...)`` takes a run as
``ResultsStore.load_run`` gives it, the last *complete* run of the same plan
before it (or None) and the plan's earlier complete runs, and works out

- the **state** of the run: complete, interrupted, failed or running, with how
  many of the models it was to run have a result (N of M). Only a run whose
  status is "finished" and that holds a result for every model is complete;
  only a finished run is ever compared with;
- the **heatmap**: one row per model, one column per point *name* (the union
  over the models: the points of the model with the most points in its order,
  then the others by name; blank where a model lacks the point), the detection
  rate at one fault size (``assess``) or the minimum detectable fault in
  training standard deviations (``sweep``). Rows run worst first (failed
  models, then by the worst point, then the median point). The default fault
  size is the plan's size at which the models' medians spread most: the one
  that tells the models apart;
- the models that **got worse** since the previous complete run: a model is
  compared with its own result (same id and version), or a new version with
  the one it replaced (the previous run's version of that id that this run no
  longer holds). A drop counts only beyond sampling noise: a one-sided
  two-proportion z-test of the two detection rates at the test rows each run
  drew, at ``confidence`` (99 %) per model, Bonferroni-corrected over the
  model's points and fault sizes, so that an unchanged model is flagged by
  chance in about 1 % of runs however many points it has. Models whose
  results carry checks (too few samples, frozen points, a model that misfits
  the test period, ...) are listed apart, marked, not ranked: their rates do
  not support the comparison;
- the **trend** of each model over the plan's complete runs: its worst and
  median point per run;
- the **failures**, each with the cause its error document names.

``write_fleet_report(summary, out)`` writes ``report.html`` (self-contained,
the heatmap embedded), ``heatmap.png`` and ``report.json``.
"""

from __future__ import annotations

import html
import json
import math
import re
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from statistics import NormalDist
from typing import Any

import numpy as np

from skarvel.stores.results import RUN_FIELDS

__all__ = [
    "DEFAULT_CONFIDENCE",
    "TEST_NAME",
    "fleet_summary",
    "header_text",
    "history_of",
    "previous_of",
    "summary_lines",
    "rows_tested",
    "write_fleet_report",
]

DEFAULT_CONFIDENCE = 0.99
TEST_NAME = "one-sided two-proportion z-test"
# Rows of the HTML table beyond which only the heatmap image shows the models.
MAX_TABLE_ROWS = 500
# Earlier complete runs of the plan shown in the trend.
TREND_RUNS = 12
# The plan's default number_sample, for a stored plan that does not name it.
DEFAULT_SAMPLES = 5000
# Rows up to which an expanding request tests every cleaned row once.
EXPAND_ALL_ROWS = 999

# The heatmap image: its resolution, the size of its labels and of a cell. The page
# never shows it smaller than LABEL_PX_MIN / (label pixels) of its own size, so that its
# labels stay readable.
HEATMAP_DPI = 110
HEATMAP_LABEL_PT = 7.5
HEATMAP_CELL_IN = 0.19
LABEL_PX_MIN = 9.0

FAILED_COLOUR = "#d62728"
ABSENT_COLOUR = "#ffffff"
NO_VALUE_COLOUR = "#9e9e9e"
CHECK_MARK = "(!)"

STATES = {
    "finished": "complete",
    "interrupted": "interrupted",
    "failed": "failed",
    "running": "running",
}


# -- reading results -------------------------------------------------------------------


def _label(result: Mapping[str, Any]) -> str:
    return f"{result['model_id']} {result['version']}"


def _number(value: Any) -> float | None:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    value = float(value)
    return value if math.isfinite(value) else None


def _rates(result: Mapping[str, Any]) -> dict[tuple[str, float], float]:
    out = {}
    for point in result.get("points") or []:
        for rate in point.get("rates") or []:
            value = _number(rate.get("detection_rate"))
            if value is not None:
                out[(str(point["point"]), float(rate["sigma"]))] = value
    return out


def _value(point: Mapping[str, Any], job: str, sigma: float | None) -> float:
    """The heatmap's value of a point: its detection rate at ``sigma``, or for a sweep
    its minimum detectable fault (NaN when not reached or missing)."""
    if job == "sweep":
        reach = point.get("min_detectable") or {}
        value = _number(reach.get("sigma")) if reach.get("reached") else None
    else:
        value = next(
            (
                _number(r.get("detection_rate"))
                for r in point.get("rates") or []
                if sigma is not None and float(r["sigma"]) == sigma
            ),
            None,
        )
    return math.nan if value is None else value


def _badness(values: Sequence[float], job: str) -> list[float]:
    """Larger is worse: 1 - rate, or the minimum detectable fault (not reached: inf)."""
    if job == "sweep":
        return [math.inf if math.isnan(v) else v for v in values]
    return [1.0 - v for v in values if not math.isnan(v)]


def _worst_median(
    result: Mapping[str, Any], job: str, sigma: float | None
) -> tuple[float | None, float | None]:
    """The worst and the median point of a result, in the heatmap's unit (None: none)."""
    if result.get("status") != "ok":
        return None, None
    bad = _badness([_value(p, job, sigma) for p in result.get("points") or []], job)
    if not bad:
        return None, None
    worst, median = max(bad), float(np.median(bad))
    if job == "sweep":
        return (None if math.isinf(worst) else worst), (None if math.isinf(median) else median)
    return 1.0 - worst, 1.0 - median


def marking_checks(result: Mapping[str, Any]) -> list[Mapping[str, Any]]:
    """The checks of a result that put its rates in doubt (every one but the notes)."""
    return [
        c
        for c in result.get("checks") or []
        if isinstance(c, Mapping) and c.get("severity", "warning") != "info"
    ]


def _codes(result: Mapping[str, Any]) -> list[str]:
    return sorted({str(c.get("code")) for c in marking_checks(result)})


def rows_tested(result: Mapping[str, Any], plan: Mapping[str, Any]) -> int | None:
    """How many test rows a result's rates rest on: the cleaned rows when an expanding
    request tests each of at most 999 of them once, else ``number_sample``, and never
    more than the cleaned rows (rows drawn again add no information). None: not known."""
    samples = plan.get("samples", DEFAULT_SAMPLES)
    drawn = int(samples) if isinstance(samples, int) and samples > 0 else None
    info = result.get("samples") or {}
    after = info.get("after") if isinstance(info, Mapping) else None
    cleaned = int(after) if isinstance(after, (int, float)) and after > 0 else None
    if cleaned is None:
        return drawn
    if drawn is None or (plan.get("expand") and cleaned <= EXPAND_ALL_ROWS):
        return cleaned
    return min(drawn, cleaned)


def drop_z(before: float, n_before: int, now: float, n_now: int) -> float:
    """The two-proportion z statistic of a fall from ``before`` to ``now`` (pooled);
    0 when both rates are 0 or both 1."""
    pooled = (before * n_before + now * n_now) / (n_before + n_now)
    var = pooled * (1.0 - pooled) * (1.0 / n_before + 1.0 / n_now)
    if var <= 0.0:
        return 0.0
    return (before - now) / math.sqrt(var)


# -- the runs compared ---------------------------------------------------------------------


def _same_plan(run: Mapping[str, Any], this: Mapping[str, Any]) -> bool:
    return run.get("plan_name") == this.get("plan_name") and run.get("job") == this.get("job")


def previous_of(runs: Sequence[Mapping[str, Any]], run_id: str) -> str | None:
    """The last complete ("finished") run of the same plan name and job before ``run_id``
    (``runs`` oldest first, as the results store lists them)."""
    ids = [r["run_id"] for r in runs]
    if run_id not in ids:
        return None
    this = runs[ids.index(run_id)]
    earlier = [
        r
        for r in runs[: ids.index(run_id)]
        if _same_plan(r, this) and r.get("status") == "finished"
    ]
    return earlier[-1]["run_id"] if earlier else None


def history_of(
    runs: Sequence[Mapping[str, Any]], run_id: str, limit: int = TREND_RUNS
) -> list[str]:
    """The complete runs of the same plan before ``run_id``, the last ``limit`` of them,
    oldest first: the trend's runs before this one."""
    ids = [r["run_id"] for r in runs]
    if run_id not in ids:
        return []
    this = runs[ids.index(run_id)]
    earlier = [
        r["run_id"]
        for r in runs[: ids.index(run_id)]
        if _same_plan(r, this) and r.get("status") == "finished"
    ]
    return earlier[-limit:] if limit > 0 else []


def _state(run: Mapping[str, Any], present: int) -> str:
    state = STATES.get(str(run.get("status")), str(run.get("status")))
    if state == "complete" and present < int(run.get("models") or 0):
        return "incomplete"
    return state


def header_text(summary: Mapping[str, Any]) -> str:
    """The run's state in one line, as the page and the terminal show it."""
    state, n, m, f = summary["state"], summary["present"], summary["expected"], summary["failed"]
    failed = f"{f} failed"
    if state == "complete":
        return f"complete: all {m} models have a result, {failed}"
    missing = f"{m - n} without a result"
    if state == "interrupted":
        return f"interrupted: {n} of {m} models have a result ({failed}), {missing}"
    if state == "failed":
        return f"failed: the run stopped on an error; {n} of {m} models have a result ({failed})"
    if state == "running":
        return (
            f"running (or stopped without recording its end): {n} of {m} models have a "
            f"result so far ({failed})"
        )
    return f"{state}: {n} of {m} models have a result ({failed}), {missing}"


# -- the summary ------------------------------------------------------------------------


def point_order(results: Iterable[Mapping[str, Any]]) -> list[str]:
    """The heatmap's columns: the points of the model with the most points, in its order,
    then every other point name by name."""
    with_points = [r for r in results if r.get("points")]
    if not with_points:
        return []
    largest = min(
        with_points, key=lambda r: (-len(r["points"]), str(r["model_id"]), str(r["version"]))
    )
    first = [str(p["point"]) for p in sorted(largest["points"], key=lambda p: p["position"])]
    seen = set(first)
    rest = sorted({str(p["point"]) for r in with_points for p in r["points"]} - seen, key=_natural)
    return list(dict.fromkeys(first)) + rest


def _natural(name: str) -> tuple[Any, ...]:
    # XMV(2) before XMV(10): digits compare as numbers.
    return tuple(
        (0, int(part), "") if part.isdigit() else (1, 0, part)
        for part in re.split(r"(\d+)", name)
        if part
    ) + ((2, 0, name),)


def _choose_sigma(results: Sequence[Mapping[str, Any]], sigmas: Sequence[float]) -> float:
    """The fault size whose model medians spread most (ties: the smaller size)."""
    best, spread_best = sigmas[0], -1.0
    for s in sigmas:
        medians = [m for r in results for m in [_worst_median(r, "assess", s)[1]] if m is not None]
        spread = float(np.std(medians)) if len(medians) > 1 else 0.0
        if spread > spread_best + 1e-12:
            best, spread_best = s, spread
    return best


def _compare(
    r: Mapping[str, Any],
    old: Mapping[str, Any],
    plan: Mapping[str, Any],
    previous_plan: Mapping[str, Any],
    confidence: float,
) -> dict[str, Any]:
    entry: dict[str, Any] = {
        "model_id": r["model_id"],
        "version": r["version"],
        "previous_version": old["version"],
        "against": None
        if old["version"] == r["version"]
        else f"{r['version']} against {old['version']}",
        "checks": sorted(set(_codes(r)) | set(_codes(old))),
        "failed_now": r["status"] != "ok" and old["status"] == "ok",
        "points": [],
    }
    if r["status"] != "ok" or old["status"] != "ok":
        return entry
    n_now, n_before = rows_tested(r, plan), rows_tested(old, previous_plan)
    entry["rows"] = n_now
    entry["previous_rows"] = n_before
    now, then = _rates(r), _rates(old)
    common = sorted(set(now) & set(then))
    entry["compared"] = len(common)
    if not common or n_now is None or n_before is None:
        return entry
    # One family per model: the model is flagged by chance at 1 - confidence at most.
    z_limit = NormalDist().inv_cdf(1.0 - (1.0 - confidence) / len(common))
    entry["z_limit"] = z_limit
    for key in common:
        z = drop_z(then[key], n_before, now[key], n_now)
        if z > z_limit:
            entry["points"].append(
                {
                    "point": key[0],
                    "sigma": key[1],
                    "before": then[key],
                    "now": now[key],
                    "z": z,
                    "p": 1.0 - NormalDist().cdf(z),
                }
            )
    entry["points"].sort(key=lambda p: -p["z"])
    return entry


def _worse(
    results: Sequence[Mapping[str, Any]],
    previous: Mapping[str, Any],
    plan: Mapping[str, Any],
    confidence: float,
) -> tuple[list[dict[str, Any]], list[dict[str, Any]], list[dict[str, Any]]]:
    """(ranked, marked, unmatched): drops beyond noise of models without checks, worst
    first; the same for models whose results carry checks; models with nothing to
    compare with."""
    before = {(str(r["model_id"]), str(r["version"])): r for r in previous["results"]}
    now_keys = {(str(r["model_id"]), str(r["version"])) for r in results}
    ranked: list[dict[str, Any]] = []
    marked: list[dict[str, Any]] = []
    unmatched: list[dict[str, Any]] = []
    for r in results:
        key = (str(r["model_id"]), str(r["version"]))
        old = before.get(key)
        if old is None:
            replaced = [v for k, v in before.items() if k[0] == key[0] and k not in now_keys]
            if len(replaced) == 1:
                old = replaced[0]
            else:
                unmatched.append(
                    {
                        "model_id": r["model_id"],
                        "version": r["version"],
                        "why": "new in this run"
                        if not replaced
                        else "a new version, and the previous run held several it may "
                        f"replace ({', '.join(sorted(str(o['version']) for o in replaced))})",
                    }
                )
                continue
        entry = _compare(r, old, plan, previous.get("plan") or {}, confidence)
        if not (entry["failed_now"] or entry["points"]):
            continue
        # A failure is worse whatever checks the rates carried; a fall in rates that
        # rest on checks may not be the model's.
        (marked if entry["checks"] and not entry["failed_now"] else ranked).append(entry)
    ranked.sort(
        key=lambda e: (not e["failed_now"], -max((p["z"] for p in e["points"]), default=0.0))
    )
    return ranked, marked, unmatched


def _trend(
    rows: Sequence[Mapping[str, Any]],
    history: Sequence[Mapping[str, Any]],
    run: Mapping[str, Any],
    job: str,
    sigma: float | None,
) -> dict[str, Any]:
    runs = list(history) + [run]
    models = []
    for r in rows:
        worst, median, versions = [], [], []
        for past in runs:
            pick = next(
                (
                    x
                    for x in past["results"]
                    if x["model_id"] == r["model_id"] and x["version"] == r["version"]
                ),
                None,
            )
            if pick is None:
                same_id = [x for x in past["results"] if x["model_id"] == r["model_id"]]
                pick = same_id[0] if len(same_id) == 1 else None
            w, m = _worst_median(pick, job, sigma) if pick is not None else (None, None)
            worst.append(w)
            median.append(m)
            versions.append(None if pick is None else pick["version"])
        models.append(
            {
                "model": _label(r),
                "model_id": r["model_id"],
                "version": r["version"],
                "worst": worst,
                "median": median,
                "versions": versions,
            }
        )
    return {
        "runs": [
            {"run_id": p["run_id"], "started_at": p.get("started_at"), "status": p.get("status")}
            for p in runs
        ],
        "models": models,
    }


def fleet_summary(
    run: Mapping[str, Any],
    previous: Mapping[str, Any] | None = None,
    *,
    history: Sequence[Mapping[str, Any]] = (),
    sigma: float | None = None,
    confidence: float = DEFAULT_CONFIDENCE,
) -> dict[str, Any]:
    """What the report shows, as JSON (see the module's text). ``previous`` is the last
    complete run of the plan before ``run``, ``history`` its complete runs before ``run``
    (oldest first) for the trend; ``sigma`` chooses the fault size of an assess heatmap
    (default: the plan's size that separates the models best)."""
    if not 0.5 < confidence < 1.0:
        raise ValueError(f"the confidence of the test must be between 0.5 and 1, not {confidence}")
    plan = run["plan"]
    job = run["job"]
    sigmas = sorted(float(s) for s in plan["sigmas"])
    results = list(run["results"])
    sigma, chosen_by = _heatmap_sigma(job, sigma, results, sigmas)

    def order(r: Mapping[str, Any]) -> tuple[Any, ...]:
        worst, median = _worst_median(r, job, sigma)
        if job == "sweep":
            # The largest minimum detectable fault first; not reached is the worst.
            bad_w = math.inf if worst is None else worst
            bad_m = math.inf if median is None else median
        else:
            bad_w = math.inf if worst is None else 1.0 - worst
            bad_m = math.inf if median is None else 1.0 - median
        return (r["status"] == "ok", -bad_w, -bad_m, str(r["model_id"]), str(r["version"]))

    rows = sorted(results, key=order)
    columns = point_order(rows)
    heatmap = _heatmap(rows, columns, job, sigma, plan)
    values, present, models = heatmap.values, heatmap.present, heatmap.models

    ranked: list[dict[str, Any]] = []
    marked: list[dict[str, Any]] = []
    unmatched: list[dict[str, Any]] = []
    missing: list[str] = []
    if previous is not None:
        ranked, marked, unmatched = _worse(results, previous, plan, confidence)
        here = {str(r["model_id"]) for r in results}
        missing = sorted({str(r["model_id"]) for r in previous["results"]} - here)

    failures = [
        {
            "model_id": r["model_id"],
            "version": r["version"],
            "stage": (r.get("error") or {}).get("stage"),
            "cause": (r.get("error") or {}).get("cause"),
            "engine": (r.get("error") or {}).get("engine"),
        }
        for r in rows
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
                and r.get("points")
                and all(_value(p, job, s) >= level for p in r.get("points") or [])
            )
            for s in sigmas
        }
    n_present = len(results)
    summary: dict[str, Any] = {
        "run": {k: run.get(k) for k in RUN_FIELDS},
        "state": _state(run, n_present),
        "present": n_present,
        "expected": max(int(run.get("models") or 0), n_present),
        "failed": len(failures),
        "previous_run": None if previous is None else previous["run_id"],
        "statistic": plan.get("statistic"),
        "sigmas": sigmas,
        "level": level,
        "test": {
            "name": TEST_NAME,
            "confidence": confidence,
            "per": "model (Bonferroni over its points and fault sizes)",
        },
        "heatmap": {
            "value": "min_detectable_sigma" if job == "sweep" else "detection_rate",
            "sigma": sigma,
            "sigma_chosen_by": chosen_by,
            "models": [m["model"] for m in models],
            "points": columns,
            "values": values,
            "present": present,
        },
        "models": models,
        "models_catching_every_point": caught,
        "worse": ranked,
        "worse_marked": marked,
        "not_compared": unmatched,
        "missing": missing,
        "trend": _trend(rows, history, run, job, sigma),
        "failures": failures,
    }
    summary["header"] = header_text(summary)
    return summary


def _heatmap_sigma(
    job: str, sigma: float | None, results: Sequence[Mapping[str, Any]], sigmas: list[float]
) -> tuple[float | None, str]:
    """The fault size an assess heatmap shows and how it was chosen; ValueError for a
    size the run did not test, or any size for a sweep."""
    if job == "sweep":
        if sigma is not None:
            raise ValueError(
                "a sweep's heatmap shows each point's minimum detectable fault, not the rates "
                "at one fault size: leave out --sigma"
            )
        return sigma, "sweep"
    if sigma is None:
        return _choose_sigma(results, sigmas), "spread"
    if float(sigma) not in sigmas:
        raise ValueError(
            f"the run tested the fault sizes {', '.join(f'{s:g}' for s in sigmas)} σ, "
            f"not {sigma:g}; choose one of them"
        )
    return float(sigma), "given"


@dataclass
class _HeatmapRows:
    """The heatmap's cells per model (row) and point (column), whether each point was
    tested at all, and each model's line of the table."""

    values: list[list[float | None]]
    present: list[list[bool]]
    models: list[dict[str, Any]]


def _heatmap(
    rows: Sequence[Mapping[str, Any]],
    columns: list[str],
    job: str,
    sigma: float | None,
    plan: Mapping[str, Any],
) -> _HeatmapRows:
    where = {name: k for k, name in enumerate(columns)}
    heatmap = _HeatmapRows([], [], [])
    for r in rows:
        line: list[float | None] = [None] * len(columns)
        has = [False] * len(columns)
        for p in r.get("points") or []:
            k = where[str(p["point"])]
            v = _value(p, job, sigma)
            line[k] = None if math.isnan(v) else v
            has[k] = True
        heatmap.values.append(line)
        heatmap.present.append(has)
        worst, median = _worst_median(r, job, sigma)
        checks = marking_checks(r)
        heatmap.models.append(
            {
                "model": _label(r),
                "model_id": r["model_id"],
                "version": r["version"],
                "status": r["status"],
                "worst": worst,
                "median": median,
                "rows": rows_tested(r, plan) if r["status"] == "ok" else None,
                "checks": [
                    {
                        "code": c.get("code"),
                        "severity": c.get("severity"),
                        "point": c.get("point"),
                        "message": c.get("message"),
                    }
                    for c in checks
                ],
            }
        )
    return heatmap


# -- texts shared by the page and the terminal ----------------------------------------------


def noise_test_text(summary: Mapping[str, Any]) -> str:
    test = summary["test"]
    return (
        f"{test['name']} of each detection rate at the test rows of both runs, at "
        f"{100 * test['confidence']:g} % per model (Bonferroni over its points and fault sizes)"
    )


def _drop_text(p: Mapping[str, Any]) -> str:
    return f"{p['point']} at {p['sigma']:g} σ {p['before']:.3f} -> {p['now']:.3f} (z {p['z']:.1f})"


def worse_lines(entry: Mapping[str, Any], limit: int = 5) -> tuple[str, str]:
    """(model, what got worse) of one entry of the worse list."""
    model = f"{entry['model_id']} {entry['version']}"
    if entry.get("against"):
        model = f"{entry['model_id']} {entry['against']}"
    if entry["checks"]:
        model += f" {CHECK_MARK} {', '.join(entry['checks'])}"
    if entry["failed_now"]:
        return model, "failed now"
    shown = ", ".join(_drop_text(p) for p in entry["points"][:limit])
    more = f" (+{len(entry['points']) - limit} more)" if len(entry["points"]) > limit else ""
    return model, shown + more


def _sigma_text(summary: Mapping[str, Any]) -> str:
    heat = summary["heatmap"]
    if heat["sigma"] is None:
        return "minimum detectable fault (training std)"
    why = {
        "spread": "the plan's fault size at which the models' medians spread most",
        "given": "as asked",
    }[heat["sigma_chosen_by"]]
    return f"detection rate at {heat['sigma']:g} σ ({why})"


def summary_lines(summary: Mapping[str, Any]) -> list[str]:
    """The report's findings as the terminal prints them."""
    run = summary["run"]
    lines = [
        f"fleet run {run['run_id']} ({run['plan_name']}, {run['job']}): {summary['header']}",
        f"  started {run['started_at']}, ended {run['ended_at'] or '(no end recorded)'}",
        f"  heatmap: {_sigma_text(summary)}",
    ]
    caught = summary.get("models_catching_every_point")
    if caught:
        ok = summary["present"] - summary["failed"]
        for s, n in caught.items():
            lines.append(
                f"  at {s} σ: {n} of {ok} model(s) with a result catch a fault on every point "
                f"(detection rate ≥ {summary['level']:g})"
            )
    previous = summary["previous_run"]
    if previous is None:
        lines.append(f"  no earlier complete run of plan {run['plan_name']!r} to compare with")
    else:
        lines.append(f"  worse since run {previous} (the last complete run of the plan):")
        lines.append(f"    test: {noise_test_text(summary)}")
        if not summary["worse"]:
            lines.append("    no model got worse beyond sampling noise")
        for w in summary["worse"]:
            model, what = worse_lines(w)
            lines.append(f"    {model}: {what}")
        if summary["worse_marked"]:
            lines.append("    marked, not ranked (their rates rest on checks):")
            for w in summary["worse_marked"]:
                model, what = worse_lines(w)
                lines.append(f"      {model}: {what}")
        for u in summary["not_compared"]:
            lines.append(f"    not compared: {u['model_id']} {u['version']}: {u['why']}")
        if summary["missing"]:
            lines.append(
                f"    no result in this run, but in run {previous}: {', '.join(summary['missing'])}"
            )
    for m in summary["models"]:
        if m["checks"]:
            codes = ", ".join(sorted({str(c["code"]) for c in m["checks"]}))
            lines.append(f"  checks {CHECK_MARK}: {m['model']}: {codes}")
    for f in summary["failures"]:
        lines.append(f"  failed: {f['model_id']} {f['version']} ({f['stage']}): {f['cause']}")
    if not summary["failures"]:
        lines.append("  failures: " + _no_failures_text(summary))
    return lines


def _no_failures_text(summary: Mapping[str, Any]) -> str:
    if summary["state"] == "complete":
        return "none: every model's job ran"
    n, m = summary["present"], summary["expected"]
    return (
        f"none among the {n} results; {m - n} of the {m} models have no result "
        f"(the run is {summary['state']})"
    )


# -- the heatmap image ----------------------------------------------------------------------


def _label_px() -> float:
    return HEATMAP_LABEL_PT * HEATMAP_DPI / 72.0


def _colour_norm(summary: Mapping[str, Any]) -> tuple[Any, Any, str]:
    import matplotlib
    from matplotlib.colors import Normalize

    heat = summary["heatmap"]
    finite = [v for line in heat["values"] for v in line if v is not None]
    if heat["value"] == "min_detectable_sigma":
        top = max(finite) if finite else 1.0
        return (
            Normalize(0.0, top if top > 0 else 1.0),
            matplotlib.colormaps["viridis_r"],
            "minimum detectable fault (training std)",
        )
    return (
        Normalize(0.0, 1.0),
        matplotlib.colormaps["viridis"],
        f"detection rate at {heat['sigma']:g} σ",
    )


def _plot_heatmap(summary: Mapping[str, Any], path: Path) -> Path:
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import to_rgba
    from matplotlib.patches import Patch

    from skarvel.reports.single import _new_figure

    heat = summary["heatmap"]
    models = summary["models"]
    rows, cols = len(heat["models"]), len(heat["points"])
    norm, cmap, label = _colour_norm(summary)
    sweep = heat["value"] == "min_detectable_sigma"
    image = np.ones((max(rows, 1), max(cols, 1), 4))
    image[:] = to_rgba(ABSENT_COLOUR)
    for i in range(rows):
        failed = models[i]["status"] != "ok"
        for j in range(cols):
            value = heat["values"][i][j]
            if failed:
                image[i, j] = to_rgba(FAILED_COLOUR)
            elif value is not None:
                image[i, j] = cmap(norm(value))
            elif heat["present"][i][j]:
                image[i, j] = to_rgba(NO_VALUE_COLOUR)
    font = HEATMAP_LABEL_PT
    char_in = 0.62 * font / 72.0
    longest_model = max((len(m) for m in heat["models"]), default=4) + len(CHECK_MARK) + 1
    longest_point = max((len(p) for p in heat["points"]), default=4)
    # Laid out by hand, in inches: the key (colour bar and legend) at the top left, where
    # a page that scrolls a wide image sideways still shows it.
    left = longest_model * char_in + 0.35
    bottom = longest_point * char_in + 0.45
    top, right = 1.05, 0.25
    width = max(7.5, left + max(cols, 1) * HEATMAP_CELL_IN + right)
    height = max(3.0, bottom + max(rows, 1) * HEATMAP_CELL_IN + top)
    fig = _new_figure(width, height, constrained=False)
    fig.set_dpi(HEATMAP_DPI)
    ax = fig.add_axes(
        (
            left / width,
            bottom / height,
            (width - left - right) / width,
            (height - bottom - top) / height,
        )
    )
    ax.imshow(image, aspect="auto", interpolation="nearest")
    ax.set_yticks(range(rows))
    ax.set_yticklabels(
        [(f"{CHECK_MARK} " if m["checks"] else "") + m["model"] for m in models], fontsize=font
    )
    for tick, m in zip(ax.get_yticklabels(), models):
        if m["checks"]:
            tick.set_color("#b00000")
    ax.set_xticks(range(cols))
    ax.set_xticklabels(heat["points"], fontsize=font, rotation=90)
    ax.tick_params(length=2)
    ax.set_xlabel("point", fontsize=font + 1)
    # A check about one point of a model: a cross on its cell.
    marks = [
        (where, i)
        for i, m in enumerate(models)
        for c in m["checks"]
        if c.get("point") in heat["points"]
        for where in [heat["points"].index(c["point"])]
    ]
    if marks:
        ax.scatter(
            [x for x, _ in marks],
            [y for _, y in marks],
            marker="x",
            s=18,
            c="#ff2020",
            linewidths=1.2,
            zorder=3,
        )
    if rows == 0:
        ax.text(
            0.5,
            0.5,
            "no model has a result in this run",
            ha="center",
            va="center",
            transform=ax.transAxes,
            fontsize=font + 2,
        )
        ax.set_xticks([])
        ax.set_yticks([])
    handles = [
        Patch(facecolor=FAILED_COLOUR, edgecolor="#555", label="failed (no result)"),
        Patch(
            facecolor=NO_VALUE_COLOUR,
            edgecolor="#555",
            label="not reached" if sweep else "no rate",
        ),
        Patch(facecolor=ABSENT_COLOUR, edgecolor="#555", label="point not in the model"),
        Patch(facecolor="none", edgecolor="none", label=f"{CHECK_MARK} / x: rates rest on checks"),
    ]
    bar_axes = fig.add_axes((0.1 / width, 1 - 0.42 / height, 2.6 / width, 0.13 / height))
    bar = fig.colorbar(ScalarMappable(norm=norm, cmap=cmap), cax=bar_axes, orientation="horizontal")
    bar.set_label(label, fontsize=font)
    bar.ax.tick_params(labelsize=font)
    bar.ax.xaxis.set_label_position("top")
    fig.legend(
        handles=handles,
        loc="upper left",
        bbox_to_anchor=(3.0 / width, 1 - 0.08 / height),
        ncol=2,
        fontsize=font,
        frameon=False,
        borderaxespad=0.0,
    )
    fig.savefig(path, format="png", dpi=HEATMAP_DPI)
    return path


# -- the page ------------------------------------------------------------------------------


def _cell(value: float | None, present: bool, failed: bool, sweep: bool, vmax: float) -> str:
    if failed:
        return '<td class="failed" title="failed"></td>'
    if value is None:
        if not present:
            return '<td class="absent"></td>'
        return f'<td class="none">{"not reached" if sweep else "–"}</td>'
    share = (1.0 - value / vmax if vmax > 0 else 0.0) if sweep else value
    share = min(max(share, 0.0), 1.0)
    # From red (poor) through yellow to green (good).
    hue = 120.0 * share
    shown = f"{value:.2f}" if sweep else f"{value:.3f}"
    return f'<td style="background: hsl({hue:.0f}, 70%, 80%)">{shown}</td>'


CSS_EXTRA = """
body { overflow-wrap: anywhere; }
.wide { overflow-x: auto; max-width: 100%; }
.wide table { table-layout: fixed; }
table.fit { table-layout: fixed; width: 100%; }
table.fit td, table.fit th { overflow-wrap: anywhere; white-space: normal; text-align: left; }
img.heatmap { max-width: none; display: block; }
table.heat { font-size: 12px; }
table.heat th, table.heat td { width: 3.6em; padding: 0.2em 0.25em; text-align: center; }
table.heat th { font-weight: 600; font-size: 11px; vertical-align: bottom; }
table.heat th.point { writing-mode: vertical-rl; transform: rotate(180deg); white-space: nowrap;
  text-align: left; padding: 0.4em 0.1em; }
table.heat th.model, table.heat td.model { width: 15em; text-align: left; font-weight: 600;
  overflow-wrap: break-word; }
table.heat th.rate, table.heat td.rate { width: 4.6em; }
table.heat td.model { position: sticky; left: 0; background: #fff; }
table.heat td.none { background: #9e9e9e; color: #222; }
table.heat td.absent { background: #fff; }
table.heat td.failed { background: #d62728; }
table.heat tr.failed td.model { background: #d62728; color: #fff; }
.mark { color: #b00000; font-weight: 700; }
.legend { font-size: 13px; margin: 0.4em 0; }
.legend span.swatch { display: inline-block; width: 1.1em; height: 1.1em;
  vertical-align: middle; border: 1px solid #555; margin: 0 0.3em 0 1em; }
.state { font-size: 1.05em; font-weight: 600; padding: 0.5em 0.8em; border-radius: 4px; }
.state.complete { background: #e5f5e0; }
.state.interrupted, .state.failed, .state.running, .state.incomplete { background: #fde0dd; }
table.trend td { vertical-align: middle; }
table.worse th:nth-child(2), table.worse th:nth-child(4) { width: 8em; }
table.worse th:first-child { width: 16em; }
table.trend svg { display: block; }
"""


def _legend_html(sweep: bool) -> str:
    items = [
        (FAILED_COLOUR, "failed (no result)"),
        (NO_VALUE_COLOUR, "not reached" if sweep else "no rate"),
        (ABSENT_COLOUR, "point not in the model"),
    ]
    swatches = "".join(
        f'<span class="swatch" style="background: {c}"></span>{html.escape(t)}' for c, t in items
    )
    return (
        f'<p class="legend">{swatches}'
        f'<span class="mark" style="margin-left: 1em">{CHECK_MARK}</span> the rates rest on '
        "checks (listed below)</p>"
    )


def _sparkline(summary: Mapping[str, Any], model: Mapping[str, Any]) -> str:
    """An inline SVG: the worst (red) and median (blue) point of a model per run."""
    sweep = summary["heatmap"]["value"] == "min_detectable_sigma"
    width, height, pad = 180, 30, 3
    series = [model["worst"], model["median"]]
    top = 1.0
    if sweep:
        top = max((v for s in series for v in s if v is not None), default=1.0) or 1.0
    n = len(model["worst"])

    def xy(k: int, v: float) -> tuple[float, float]:
        x = pad + (width - 2 * pad) * (k / (n - 1) if n > 1 else 0.5)
        share = v / top
        if not sweep:
            share = v
        y = height - pad - (height - 2 * pad) * min(max(share, 0.0), 1.0)
        return x, y

    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" role="img" '
        f'aria-label="trend of {html.escape(model["model"])}">',
        f'<rect x="0" y="0" width="{width}" height="{height}" fill="#fafafa" stroke="#ddd"/>',
    ]
    for values, colour in zip(series, ("#d62728", "#1f77b4")):
        pts = [xy(k, v) for k, v in enumerate(values) if v is not None]
        if len(pts) > 1:
            path = " ".join(f"{x:.1f},{y:.1f}" for x, y in pts)
            parts.append(
                f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="1.5"/>'
            )
        for x, y in pts:
            parts.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="2" fill="{colour}"/>')
    versions = model["versions"]
    for k in range(1, n):
        if (
            versions[k] is not None
            and versions[k - 1] is not None
            and versions[k] != versions[k - 1]
        ):
            x = xy(k, 0.0)[0]
            parts.append(
                f'<line x1="{x:.1f}" y1="0" x2="{x:.1f}" y2="{height}" stroke="#888" '
                'stroke-dasharray="2,2"/>'
            )
    parts.append("</svg>")
    return "".join(parts)


def _fmt(value: float | None, sweep: bool) -> str:
    if value is None:
        return "not reached" if sweep else "–"
    return f"{value:.2f} σ" if sweep else f"{value:.3f}"


def _page(summary: Mapping[str, Any], png: Path) -> str:
    from skarvel.reports.single import CSS, _embedded_png, _html_table

    run = summary["run"]
    heat = summary["heatmap"]
    sweep = heat["value"] == "min_detectable_sigma"
    esc = html.escape
    previous = summary["previous_run"]
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>fleet run {esc(run['run_id'])}</title>",
        f"<style>{CSS}{CSS_EXTRA}</style></head><body>",
        f"<h1>Fleet run {esc(run['run_id'])}: {esc(str(run['plan_name']))}</h1>",
        f'<p class="state {esc(summary["state"])}" id="run-state">{esc(summary["header"])}</p>',
        _html_table(
            ["", ""],
            [
                ["job", f"{run['job']} at {', '.join(f'{s:g}' for s in summary['sigmas'])} σ"],
                ["statistic", str(summary["statistic"])],
                [
                    "models",
                    f"{summary['present']} of {summary['expected']} have a result "
                    f"({summary['failed']} failed)",
                ],
                ["run status", str(run["status"])],
                ["seed", str(run["seed"])],
                ["ran on", str(run["cluster"])],
                [
                    "started / ended (UTC)",
                    f"{run['started_at']} / {run['ended_at'] or '(no end recorded)'}",
                ],
                ["package", str(run["package"])],
                [
                    "compared with",
                    f"run {previous}, the last complete run of the plan"
                    if previous
                    else "no earlier complete run of the plan",
                ],
            ],
            cls="fit",
        ),
        "<h2>Every model, every point</h2>",
        '<p class="note">'
        + (
            "Minimum detectable fault per point, in training standard deviations (smaller is "
            "better): the fault size at which the statistic exceeds its limit in "
            f"{100 * summary['level']:g} % of the rows."
            if sweep
            else f"Detection rate per point for a fault of {heat['sigma']:g} training standard "
            "deviations: the share of test rows in which the faulty point was named. "
            + (
                "This is the plan's fault size at which the models' medians spread most; "
                "--sigma shows another."
                if heat["sigma_chosen_by"] == "spread"
                else ""
            )
        )
        + " Rows run worst first; columns are the points by name.</p>",
        _legend_html(sweep),
    ]
    natural_width = _png_width(png)
    smallest = math.ceil(natural_width * LABEL_PX_MIN / _label_px())
    img = _embedded_png(png, "heatmap of the fleet").replace(
        "<img ",
        f'<img class="heatmap" style="width: 100%; max-width: {natural_width}px; '
        f'min-width: {smallest}px" ',
        1,
    )
    parts.append(f'<div class="wide">{img}</div>')
    parts.extend(_models_html(summary, heat, sweep))
    parts.extend(_worse_html(summary, run, previous))
    parts.append(_trend_html(summary))
    parts.append("<h2>Failures</h2>")
    if summary["failures"]:
        parts.append(
            _html_table(
                ["model", "stage", "cause"],
                [
                    [f"{f['model_id']} {f['version']}", str(f["stage"]), str(f["cause"])]
                    for f in summary["failures"]
                ],
                cls="fit failures",
            )
        )
    text = _no_failures_text(summary)
    parts.append(f"<p>{esc(text[0].upper() + text[1:])}.</p>" if not summary["failures"] else "")
    parts.append("</body></html>")
    return "\n".join(parts)


def _models_html(summary: Mapping[str, Any], heat: Mapping[str, Any], sweep: bool) -> list[str]:
    """The page's table of every model and point, and the models' checks."""
    esc = html.escape
    from skarvel.reports.single import _html_table

    parts: list[str] = []
    values = heat["values"]
    vmax = max((v for line in values for v in line if v is not None), default=1.0)
    models = summary["models"]
    if models:
        shown = min(len(models), MAX_TABLE_ROWS)
        head = (
            '<th class="model">model</th><th class="rate">worst</th>'
            '<th class="rate">median</th>'
            + "".join(f'<th class="point">{esc(p)}</th>' for p in heat["points"])
        )
        body = []
        for k in range(shown):
            m = models[k]
            failed = m["status"] != "ok"
            cells = "".join(
                _cell(v, has, failed, sweep, vmax) for v, has in zip(values[k], heat["present"][k])
            )
            mark = ""
            if m["checks"]:
                codes = ", ".join(sorted({str(c["code"]) for c in m["checks"]}))
                mark = f' <span class="mark" title="{esc(codes)}">{CHECK_MARK} {esc(codes)}</span>'
            opening = '<tr class="failed">' if failed else "<tr>"
            body.append(
                opening + f'<td class="model">{esc(m["model"])}{mark}</td>'
                f'<td class="rate">{_fmt(m["worst"], sweep) if not failed else "failed"}</td>'
                f'<td class="rate">{_fmt(m["median"], sweep) if not failed else "–"}</td>'
                f"{cells}</tr>"
            )
        # Fixed column widths: the table is as wide as its columns, its wrapper scrolls.
        width = 15 + 2 * 4.6 + 3.6 * len(heat["points"])
        parts.append(
            f'<div class="wide"><table class="heat" style="width: {width:.1f}em">'
            f"<thead><tr>{head}</tr></thead>"
            f"<tbody>{''.join(body)}</tbody></table></div>"
        )
        if shown < len(models):
            parts.append(
                f'<p class="note">The table shows the first {shown} of '
                f"{len(models)} models; the heatmap and report.json hold all.</p>"
            )
    checked = [m for m in models if m["checks"]]
    if checked:
        parts.append(
            f'<p class="note"><span class="mark">{CHECK_MARK}</span> Checks: these models\' '
            "rates rest on too few samples, frozen or gappy points or a model that misfits the "
            "test period; read them with care.</p>"
        )
        parts.append(
            _html_table(
                ["model", "check", "point", "what it says"],
                [
                    [m["model"], str(c["code"]), str(c["point"] or "–"), str(c["message"] or "")]
                    for m in checked
                    for c in m["checks"]
                ],
                cls="fit checks",
            )
        )
    return parts


def _worse_html(summary: Mapping[str, Any], run: Mapping[str, Any], previous: Any) -> list[str]:
    """The page's section on the models worse since the previous run."""
    esc = html.escape
    parts: list[str] = []
    parts.append("<h2>Worse since the previous run</h2>")
    if previous is None:
        parts.append(
            f"<p>No earlier complete run of the plan {esc(str(run['plan_name']))!s} to compare "
            "with.</p>"
        )
    else:
        parts.append(
            f"<p>Compared with run {esc(previous)}, the last complete run of the plan: each "
            "model with its own earlier result, a new version with the version it replaced. A "
            f"drop counts when it is beyond sampling noise: {esc(noise_test_text(summary))}.</p>"
        )
        if summary["worse"]:
            parts.append(_worse_table(summary["worse"]))
        else:
            parts.append("<p>No model got worse beyond sampling noise.</p>")
        if summary["worse_marked"]:
            parts.append(
                f'<p><span class="mark">{CHECK_MARK}</span> Marked, not ranked: the rates of '
                "these models rest on checks, so their drops may not be the model's.</p>"
            )
            parts.append(_worse_table(summary["worse_marked"]))
        if summary["not_compared"]:
            parts.append(
                "<p>Not compared: "
                + "; ".join(
                    f"{esc(str(u['model_id']))} {esc(str(u['version']))} ({esc(u['why'])})"
                    for u in summary["not_compared"]
                )
                + ".</p>"
            )
        if summary["missing"]:
            parts.append(
                f"<p>No result in this run, but in run {esc(previous)}: "
                f"{esc(', '.join(summary['missing']))}.</p>"
            )
    return parts


def _worse_table(entries: Sequence[Mapping[str, Any]]) -> str:
    """One row per model: how many of its rates fell beyond noise, the largest falls."""
    from skarvel.reports.single import _html_table

    rows = []
    for w in entries:
        model, what = worse_lines(w)
        if w["failed_now"]:
            rows.append([model, "–", "failed now (it ran before)", "–"])
            continue
        rows.append(
            [
                model,
                f"{len(w['points'])} of {w.get('compared', len(w['points']))}",
                what.replace(" -> ", " → "),
                f"{w['points'][0]['z']:.1f}",
            ]
        )
    return _html_table(
        ["model", "rates worse", "the largest falls (point, size, before → now)", "largest z"],
        rows,
        cls="fit worse",
    )


def _trend_html(summary: Mapping[str, Any]) -> str:
    trend = summary["trend"]
    sweep = summary["heatmap"]["value"] == "min_detectable_sigma"
    runs = trend["runs"]
    what = (
        "minimum detectable fault (higher is worse)"
        if sweep
        else f"detection rate at {summary['heatmap']['sigma']:g} σ"
    )
    out = [
        "<h2>Trend over the plan's runs</h2>",
        f'<p class="note">Per model, its <span style="color: #d62728">worst</span> and '
        f'<span style="color: #1f77b4">median</span> point ({esc_text(what)}) over the '
        f"plan's last {len(runs) - 1} complete run(s) and this one "
        f"({esc_text(runs[0]['run_id'])} to {esc_text(runs[-1]['run_id'])}); a dashed line "
        "marks a new version.</p>",
    ]
    rows = []
    for m, now in zip(trend["models"], summary["models"]):
        failed = now["status"] != "ok"
        worst = "failed" if failed else _fmt(m["worst"][-1], sweep)
        median = "–" if failed else _fmt(m["median"][-1], sweep)
        rows.append(
            f"<tr><td>{esc_text(m['model'])}</td><td>{_sparkline(summary, m)}</td>"
            f"<td>{worst}</td><td>{median}</td></tr>"
        )
    out.append(
        '<div class="wide"><table class="trend"><thead><tr><th>model</th><th>runs</th>'
        f"<th>worst now</th><th>median now</th></tr></thead><tbody>{''.join(rows)}</tbody>"
        "</table></div>"
    )
    return "\n".join(out)


def esc_text(value: Any) -> str:
    return html.escape(str(value))


def _png_width(path: Path) -> int:
    # The width field of a PNG's IHDR chunk.
    return int.from_bytes(path.read_bytes()[16:20], "big")


def write_fleet_report(summary: Mapping[str, Any], out_dir: str | Path) -> Any:
    """``report.html``, ``heatmap.png`` and ``report.json`` in ``out_dir``."""
    from skarvel.assessment.documents import jsonable
    from skarvel.reports.single import Report

    directory = Path(out_dir)
    directory.mkdir(parents=True, exist_ok=True)
    png = _plot_heatmap(summary, directory / "heatmap.png")
    page = directory / "report.html"
    page.write_text(_page(summary, png), encoding="utf-8")
    raw = directory / "report.json"
    raw.write_text(json.dumps(jsonable(dict(summary)), allow_nan=False, indent=1), encoding="utf-8")
    return Report(directory=directory, html=page, pngs={"heatmap": png}, result_json=raw)
