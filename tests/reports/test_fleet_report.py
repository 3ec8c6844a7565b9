"""The fleet report over a results store written run by run: the run's state, the models that
got worse beyond sampling noise, checks, the heatmap by point name, the trend, and the page as
Chromium renders it for a fleet of twenty models."""

from __future__ import annotations

import html
import json
import math
from datetime import UTC
from statistics import NormalDist

import numpy as np
import pytest

from skarvel import cli
from skarvel.reports.fleet import (
    FAILED_COLOUR,
    HEATMAP_DPI,
    HEATMAP_LABEL_PT,
    fleet_summary,
    history_of,
    previous_of,
    summary_lines,
    write_fleet_report,
)
from skarvel.stores.results import ResultsStore
from tests.support.browser import measure, render

POINTS = ["FLOW", "TEMP", "PRESS"]


def result(model_id, rates, *, version="v-1", status="ok", sigmas=(2.0,), rows=2000, checks=()):
    """A model's result as a worker writes it. ``rates``: point name -> detection rate (one
    per fault size, or one for all); ``rows``: the cleaned samples behind them."""
    points = []
    for k, (name, rate) in enumerate(rates.items()):
        per = rate if isinstance(rate, (list, tuple)) else [rate] * len(sigmas)
        points.append(
            {
                "point": name,
                "position": k,
                "rates": [
                    {"sigma": s, "amplitude": 0.1 * s, "detection_rate": r}
                    for s, r in zip(sigmas, per)
                ],
            }
        )
    failed = status != "ok"
    return {
        "model_id": model_id,
        "version": version,
        "seed": 7,
        "job": "assess",
        "status": status,
        "error": {"stage": "run", "cause": f"{model_id}: the service refused"} if failed else None,
        "points": [] if failed else points,
        "checks": [dict(c) for c in checks],
        "samples": None if failed else {"time": "t", "before": rows + 10, "after": rows},
    }


def check(code, point=None, severity="warning"):
    return {
        "code": code,
        "severity": severity,
        "key": None,
        "point": point,
        "figures": {},
        "message": f"{code} found",
    }


def _utc_now():
    from datetime import datetime

    return datetime.now(UTC).strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]


class Site:
    """A results store written the way run_fleet writes it."""

    def __init__(self, path):
        self.store = ResultsStore(str(path))
        self.count = 0

    def run(
        self,
        run_id,
        results,
        *,
        status="finished",
        models=None,
        plan="weekly",
        sigmas=(2.0,),
        samples=5000,
        expand=False,
        job="assess",
    ):
        self.count += 1
        started = f"2026-02-{self.count:02d} 00:00:00"
        # A run still going has a client beating now; one whose heartbeat is as old as
        # its start reads as interrupted once the lease has passed.
        beat = _utc_now() if status == "running" else started
        self.store.begin_run(
            {
                "heartbeat_at": beat,
                "run_id": run_id,
                "plan_name": plan,
                "plan": {
                    "sigmas": list(sigmas),
                    "level": 0.9,
                    "statistic": "FAI",
                    "samples": samples,
                    "expand": expand,
                },
                "plan_text": "seed = 1",
                "seed": 1,
                "job": job,
                "package": "skarvel-recon test",
                "cluster": "here",
                "started_at": started,
                "models": len(results) if models is None else models,
            }
        )
        for r in results:
            assert self.store.write_model(run_id, r)
        if status != "running":
            failed = sum(r["status"] != "ok" for r in results)
            self.store.end_run(run_id, started.replace("00:00:00", "00:10:00"), status, failed)

    def summary(self, run_id, **options):
        runs = self.store.runs()
        before = previous_of(runs, run_id)
        history = [self.store.load_run(r) for r in history_of(runs, run_id)]
        previous = self.store.load_run(before) if before else None
        return fleet_summary(self.store.load_run(run_id), previous, history=history, **options)


@pytest.fixture
def site(tmp_path):
    return Site(tmp_path / "results.sqlite3")


def report_cli(site, capsys, tmp_path, *args):
    code = cli.main(
        ["fleet", "report", *args, "--results", site.store.location, "--out", str(tmp_path / "r")]
    )
    out = capsys.readouterr().out
    assert code == 0, out
    # The page's text as a reader sees it (entities resolved).
    return out, html.unescape((tmp_path / "r" / "report.html").read_text())


# -- the state of the run ------------------------------------------------------------------


def test_an_interrupted_run_says_so_and_is_never_the_previous_run(site, tmp_path, capsys):
    steady = {"FLOW": 0.9, "TEMP": 0.8}
    site.run("r1", [result("a", steady), result("b", steady), result("c", steady)])
    # Stopped after four models... of which none failed: it must not read as a full run.
    site.run("r2", [result("a", {"FLOW": 0.1, "TEMP": 0.1})], status="interrupted", models=3)
    out, page = report_cli(site, capsys, tmp_path)
    header = "interrupted: 1 of 3 models have a result (0 failed), 2 without a result"
    assert header in out and header in page
    assert "every model's job ran" not in out + page
    assert "none among the 1 results; 2 of the 3 models have no result" in out
    # Its rates are not a baseline: the next run compares with r1, the last complete one.
    site.run("r3", [result("a", steady), result("b", steady), result("c", steady)])
    summary = site.summary("r3")
    assert summary["previous_run"] == "r1" and summary["worse"] == []
    assert summary["header"] == "complete: all 3 models have a result, 0 failed"
    assert [r["run_id"] for r in summary["trend"]["runs"]] == ["r1", "r3"]
    out, page = report_cli(site, capsys, tmp_path, "r3")
    assert "every model's job ran" in out and "None: every model's job ran." in page
    # A run still writing, or finished with models missing, is not complete either.
    site.run("r4", [result("a", steady)], status="running", models=3)
    assert site.summary("r4")["state"] == "running"
    site.run("r5", [result("a", steady)], models=3)
    assert site.summary("r5")["header"].startswith("incomplete: 1 of 3 models")
    site.run("r6", [result("a", steady)])
    assert site.summary("r6")["previous_run"] == "r5"  # finished: compared with


# -- worse since the previous run -----------------------------------------------------------


def test_worse_compares_the_same_version_or_the_version_it_replaced(site, tmp_path, capsys):
    good, bad = {"FLOW": 0.90, "TEMP": 0.85}, {"FLOW": 0.40, "TEMP": 0.35}
    site.run("other-plan", [result("a", {"FLOW": 1.0, "TEMP": 1.0})], plan="daily")
    site.run("old", [result("a", {"FLOW": 0.2, "TEMP": 0.2})])
    site.run(
        "before",
        [
            result("a", good),
            result("b", good),
            result("c", good, version="v-1"),
            result("c", good, version="v-2"),
            result("f", good, version="v-1"),
            result("f", bad, version="v-2"),
            result("g", good),
        ],
    )
    site.run(
        "now",
        [
            result("a", bad),  # itself, from the run before: worse
            result("b", bad, version="v-2"),  # retrained badly: against v-1
            result("c", bad, version="v-3"),  # two versions it may replace: not compared
            result("f", bad, version="v-2"),  # v-2 as before; v-1's rates do not count
            result("f", good, version="v-1"),
            result("e", bad),  # new
        ],
    )
    summary = site.summary("now")
    assert summary["previous_run"] == "before"
    worse = {(w["model_id"], w["version"]): w for w in summary["worse"]}
    assert sorted(worse) == [("a", "v-1"), ("b", "v-2")]
    assert worse[("a", "v-1")]["against"] is None
    assert worse[("b", "v-2")]["against"] == "v-2 against v-1"
    assert [(p["point"], p["before"], p["now"]) for p in worse[("b", "v-2")]["points"]] == [
        ("FLOW", 0.9, 0.4),
        ("TEMP", 0.85, 0.35),
    ]
    assert {(u["model_id"], u["version"]) for u in summary["not_compared"]} == {
        ("c", "v-3"),
        ("e", "v-1"),
    }
    assert summary["missing"] == ["g"]
    out, page = report_cli(site, capsys, tmp_path, "now")
    for text in ("b v-2 against v-1", "one-sided two-proportion z-test", "99 % per model"):
        assert text in out and text in page
    assert "no result in this run, but in run before: g" in out


def test_a_model_that_failed_now_is_worse_first(site):
    few = [check("few-samples")]
    site.run(
        "before",
        [
            result("a", {"FLOW": 0.9}),
            result("b", {"FLOW": 0.9}),
            result("c", {"FLOW": 1}, checks=few),
        ],
    )
    site.run(
        "now",
        [
            result("a", {"FLOW": 0.1}),
            result("b", {}, status="failed"),
            result("c", {}, status="failed"),
        ],
    )
    summary = site.summary("now")
    assert [(w["model_id"], w["failed_now"]) for w in summary["worse"]] == [
        ("b", True),
        ("c", True),
        ("a", False),
    ]
    assert summary["worse_marked"] == []
    assert summary["failures"][0]["cause"] == "b: the service refused"


def _z(p1, n1, p2, n2):
    # The pooled two-proportion statistic, written out from its textbook form.
    p = (p1 * n1 + p2 * n2) / (n1 + n2)
    return (p1 - p2) / math.sqrt(p * (1 - p) * (1 / n1 + 1 / n2))


@pytest.mark.parametrize(
    "rows_before, rows_now, before, now, points, flagged",
    [
        (2000, 2000, 0.80, 0.78, 1, False),  # z 1.6: noise at 2000 rows
        (2000, 2000, 0.80, 0.70, 1, True),  # z 7.3
        (5000, 5000, 0.80, 0.77, 1, True),  # what a fixed margin of 0.05 would miss
        (100, 100, 0.80, 0.75, 1, False),  # the same kind of drop on 100 cleaned rows
        (69, 69, 0.80, 0.65, 1, False),  # 0.15 on 69 samples is still noise
        (2000, 300, 0.80, 0.70, 1, True),  # rows differ between the runs
        (2000, 2000, 0.70, 0.80, 1, False),  # better is not worse
        (2000, 2000, 0.80, 0.763, 1, True),  # z 2.8 on one point ...
        (2000, 2000, 0.80, 0.763, 20, False),  # ... is chance among twenty
    ],
)
def test_only_a_drop_beyond_sampling_noise_is_worse(
    site, rows_before, rows_now, before, now, points, flagged
):
    names = [f"P{k:02d}" for k in range(points)]
    rest = dict.fromkeys(names[1:], 0.5)
    site.run("before", [result("m", {names[0]: before, **rest}, rows=rows_before)])
    site.run("now", [result("m", {names[0]: now, **rest}, rows=rows_now)])
    summary = site.summary("now")
    found = [p["point"] for w in summary["worse"] for p in w["points"]]
    assert found == ([names[0]] if flagged else [])
    limit = NormalDist().inv_cdf(1 - 0.01 / points)
    # Each case sits clearly on its side of the test's limit.
    assert (_z(before, rows_before, now, rows_now) > limit) == flagged
    if flagged:
        assert summary["worse"][0]["points"][0]["z"] == pytest.approx(
            _z(before, rows_before, now, rows_now)
        )
    # A looser confidence flags at least as much.
    loose = site.summary("now", confidence=0.9)
    assert len([p for w in loose["worse"] for p in w["points"]]) >= len(found)


def test_the_test_rows_are_the_cleaned_rows_an_expanding_request_tests(site):
    # 500 cleaned rows, each tested once whatever number_sample says: 0.80 -> 0.74 is noise
    # there, though it would not be at the 5000 rows the plan names.
    kept = dict(samples=5000, expand=True)
    site.run("before", [result("m", {"FLOW": 0.80}, rows=500)], **kept)
    site.run("now", [result("m", {"FLOW": 0.74}, rows=500)], **kept)
    assert site.summary("now")["worse"] == []
    assert site.summary("now")["models"][0]["rows"] == 500
    site.run("before-big", [result("m", {"FLOW": 0.80}, rows=50000)], **kept)
    site.run("now-big", [result("m", {"FLOW": 0.74}, rows=50000)], **kept)
    summary = site.summary("now-big")
    assert summary["models"][0]["rows"] == 5000 and len(summary["worse"]) == 1


def test_models_with_checks_are_marked_and_not_ranked(site, tmp_path, capsys):
    good, bad = {"FLOW": 0.9, "TEMP": 0.9}, {"FLOW": 0.3, "TEMP": 0.3}
    site.run(
        "before",
        [
            result("frozen", good),
            result("plain", good),
            result("noted", good),
            result("was-few", good, checks=[check("few-samples")]),
        ],
    )
    site.run(
        "now",
        [
            result("frozen", bad, checks=[check("frozen-point", "TEMP")]),
            result("plain", bad),
            result("noted", bad, checks=[check("no-cleaning-report", severity="info")]),
            result("was-few", bad),
        ],
    )
    summary = site.summary("now")
    # A note (severity info) does not put the rates in doubt: ranked like a plain model.
    assert sorted(w["model_id"] for w in summary["worse"]) == ["noted", "plain"]
    assert {w["model_id"]: w["checks"] for w in summary["worse_marked"]} == {
        "frozen": ["frozen-point"],
        "was-few": ["few-samples"],
    }
    marked = {m["model_id"]: [c["code"] for c in m["checks"]] for m in summary["models"]}
    assert marked == {"frozen": ["frozen-point"], "plain": [], "noted": [], "was-few": []}
    out, page = report_cli(site, capsys, tmp_path, "now")
    assert "marked, not ranked" in out and "Marked, not ranked" in page
    assert "frozen v-1 (!) frozen-point: FLOW at 2 σ" in out
    assert "checks (!): frozen v-1: frozen-point" in out
    assert '<span class="mark" title="frozen-point">(!) frozen-point</span>' in page


# -- the heatmap -------------------------------------------------------------------------


def test_heatmap_columns_are_point_names_and_rows_run_worst_first(site, tmp_path):
    site.run(
        "now",
        [
            result("wide", {"PRESS": 0.9, "FLOW": 0.8, "TEMP": 0.95}),
            result("narrow", {"TEMP": 0.3, "LEVEL": 0.6}),
            result("mid", {"FLOW": 0.7, "AAA": 0.75}),
            result("broken", {}, status="failed"),
        ],
    )
    summary = site.summary("now")
    heat = summary["heatmap"]
    # The widest model's points in its order, then the others by name.
    assert heat["points"] == ["PRESS", "FLOW", "TEMP", "AAA", "LEVEL"]
    assert heat["models"] == ["broken v-1", "narrow v-1", "mid v-1", "wide v-1"]
    assert heat["values"][1] == [None, None, 0.3, None, 0.6]
    assert heat["present"][1] == [False, False, True, False, True]
    assert heat["values"][2] == [None, 0.7, None, 0.75, None]
    assert heat["values"][3] == [0.9, 0.8, 0.95, None, None]
    assert [m["status"] for m in summary["models"]] == ["failed", "ok", "ok", "ok"]
    report = write_fleet_report(summary, tmp_path / "rep")
    import matplotlib.image

    pixels = (matplotlib.image.imread(report.pngs["heatmap"])[..., :3] * 255).round()
    red = np.array([int(FAILED_COLOUR[k : k + 2], 16) for k in (1, 3, 5)])
    # The failed row is drawn in the failure colour, which nothing else in the image uses.
    failed_pixels = int(np.all(pixels == red, axis=-1).sum())
    assert failed_pixels > 5 * 5 * len(heat["points"])
    site.run("later", [result("wide", {"PRESS": 0.9}), result("x", {"PRESS": 0.1})])
    report = write_fleet_report(site.summary("later"), tmp_path / "rep2")
    pixels = (matplotlib.image.imread(report.pngs["heatmap"])[..., :3] * 255).round()
    # Only the legend's swatch shows it when no model failed.
    assert int(np.all(pixels == red, axis=-1).sum()) < failed_pixels / 3


def test_the_default_fault_size_is_the_one_that_tells_the_models_apart(site):
    sigmas = (1.0, 2.0, 4.0)
    site.run(
        "now",
        [
            # At 1 σ every model misses the fault, at 4 σ every one catches it.
            result(
                f"m{k}",
                {"FLOW": [0.02, 0.1 + 0.2 * k, 0.99], "TEMP": [0.03, 0.2 * k, 1.0]},
                sigmas=sigmas,
            )
            for k in range(5)
        ],
        sigmas=sigmas,
    )
    assert site.summary("now")["heatmap"]["sigma"] == 2.0
    assert site.summary("now", sigma=4.0)["heatmap"]["sigma"] == 4.0
    with pytest.raises(ValueError, match="not 3; choose one of them"):
        site.summary("now", sigma=3.0)


def sweep_result(model_id, reach):
    """A sweep's result: point name -> its minimum detectable fault (None: not reached)."""
    r = result(model_id, dict.fromkeys(reach, 0.5), sigmas=(1.0, 2.0, 4.0))
    r["job"] = "sweep"
    for p in r["points"]:
        sigma = reach[p["point"]]
        p["min_detectable"] = {"reached": sigma is not None, "sigma": sigma, "raw": sigma}
    return r


def test_a_sweep_shows_the_minimum_detectable_fault_worst_first(site, tmp_path):
    site.run(
        "sweep",
        [
            sweep_result("easy", {"FLOW": 1.0, "TEMP": 1.5}),
            sweep_result("hard", {"FLOW": 3.0, "TEMP": 2.0}),
            sweep_result("blind", {"FLOW": None, "TEMP": 1.0}),
        ],
        sigmas=(1.0, 2.0, 4.0),
        job="sweep",
    )
    summary = site.summary("sweep")
    heat = summary["heatmap"]
    assert (heat["value"], heat["sigma"]) == ("min_detectable_sigma", None)
    # A point whose fault is never detected is the worst there is.
    assert heat["models"] == ["blind v-1", "hard v-1", "easy v-1"]
    assert heat["values"] == [[None, 1.0], [3.0, 2.0], [1.0, 1.5]]
    assert heat["present"][0] == [True, True]
    assert [(m["worst"], m["median"]) for m in summary["models"]] == [
        (None, None),
        (3.0, 2.5),
        (1.5, 1.25),
    ]
    page = write_fleet_report(summary, tmp_path / "rep").html.read_text()
    assert '<td class="none">not reached</td>' in page
    with pytest.raises(ValueError, match="leave out --sigma"):
        site.summary("sweep", sigma=2.0)


def test_the_trend_follows_each_model_over_the_complete_runs(site, tmp_path):
    site.run("r1", [result("a", {"FLOW": 0.9, "TEMP": 0.7, "PRESS": 0.8})])
    site.run("r2", [result("a", {"FLOW": 0.2, "TEMP": 0.2})], status="interrupted", models=1)
    site.run("r3", [result("a", {"FLOW": 0.8, "TEMP": 0.6, "PRESS": 0.5}, version="v-2")])
    site.run("r4", [result("a", {"FLOW": 0.4, "TEMP": 0.6, "PRESS": 0.5}, version="v-2")])
    summary = site.summary("r4")
    trend = summary["trend"]
    assert [r["run_id"] for r in trend["runs"]] == ["r1", "r3", "r4"]
    (a,) = trend["models"]
    assert a["worst"] == [0.7, 0.5, 0.4]
    assert a["median"] == [pytest.approx(0.8), pytest.approx(0.6), pytest.approx(0.5)]
    assert a["versions"] == ["v-1", "v-2", "v-2"]
    page = write_fleet_report(summary, tmp_path / "rep").html.read_text()
    assert page.count("<polyline") == 2 and 'stroke-dasharray="2,2"' in page


def test_a_run_without_results_reports_instead_of_failing(site, tmp_path, capsys):
    site.run("empty", [], status="interrupted", models=50)
    out, page = report_cli(site, capsys, tmp_path)
    assert "interrupted: 0 of 50 models have a result (0 failed), 50 without a result" in out
    assert "<svg" not in page and "<tbody></tbody>" in page
    assert json.loads((tmp_path / "r" / "report.json").read_text())["heatmap"]["models"] == []


@pytest.mark.parametrize("value", ["1.5", "0.3"])
def test_a_confidence_that_is_no_confidence_is_refused(site, capsys, value):
    site.run("now", [result("a", {"FLOW": 0.9})])
    code = cli.main(["fleet", "report", "--results", site.store.location, "--confidence", value])
    assert code == 2 or code == 1
    assert "is not a confidence: give one between 0.5 and 1" in capsys.readouterr().err


# -- the page as a person sees it ------------------------------------------------------------

PLANT = [f"XMEAS({k})" for k in range(1, 42)] + [f"XMV({k})" for k in range(1, 12)]


def test_a_fleet_of_twenty_models_renders_readably(site, tmp_path, capsys):
    rng = np.random.default_rng(5)
    fleet = []
    for k in range(20):
        # Each unit keeps its own subset of the plant's points, some of them its own.
        names = sorted(rng.choice(PLANT, size=int(rng.integers(12, 40)), replace=False))
        names += [f"UNIT{k:02d}-LOCAL"]
        rates = {n: round(float(rng.uniform(0.2 + 0.03 * k, 1.0)), 3) for n in names}
        checks = [check("frozen-point", names[0])] if k == 7 else []
        fleet.append(result(f"boiler-unit-{k:02d}", rates, version=f"v-{1 + k % 3}", checks=checks))
    fleet[12] = result("boiler-unit-12", {}, version="v-1", status="failed")
    site.run("before", fleet)
    site.run("now", fleet)
    out, page_text = report_cli(site, capsys, tmp_path)
    page = tmp_path / "r" / "report.html"
    state = render(page, tmp_path / "fleet-report-20.png")
    assert state["headings"][1:] == [
        "Every model, every point",
        "Worse since the previous run",
        "Trend over the plan's runs",
        "Failures",
    ]
    (image,) = state["images"]
    assert image["complete"] and image["width"] > 800
    found = measure(
        page,
        """{
        page: document.documentElement.scrollWidth,
        window: document.documentElement.clientWidth,
        img: (function () { var i = document.querySelector("img.heatmap");
            return {shown: i.getBoundingClientRect().width, natural: i.naturalWidth}; })(),
        fonts: Array.prototype.map.call(
            document.querySelectorAll("table.heat th, table.heat td, .legend, table.trend td"),
            function (e) { return parseFloat(getComputedStyle(e).fontSize); }),
        legend: Array.prototype.map.call(document.querySelectorAll(".legend"),
            function (e) { return {text: e.textContent, shown: e.getBoundingClientRect().height}; }),
        wrappers: Array.prototype.map.call(document.querySelectorAll("div.wide"),
            function (e) { return {style: getComputedStyle(e).overflowX,
                                   fits: e.getBoundingClientRect().right <= window.innerWidth}; }),
        tables: Array.prototype.map.call(document.querySelectorAll("table"),
            function (t) { var w = t.closest("div.wide");
                return w !== null || t.getBoundingClientRect().right <= window.innerWidth; }),
        failed: getComputedStyle(document.querySelector("table.heat td.failed")).backgroundColor,
        absent: getComputedStyle(document.querySelector("table.heat td.absent")).backgroundColor,
        rows: document.querySelectorAll("table.heat tbody tr").length,
        columns: document.querySelectorAll("table.heat thead th").length
    }""",
    )
    assert found["page"] <= found["window"], found  # nothing runs off the page
    assert all(w["style"] == "auto" and w["fits"] for w in found["wrappers"]), found["wrappers"]
    assert all(found["tables"]), found["tables"]
    assert found["fonts"] and min(found["fonts"]) >= 9, sorted(found["fonts"])[:5]
    # The image's own labels, at the size the page shows it.
    label_px = HEATMAP_LABEL_PT * HEATMAP_DPI / 72 * found["img"]["shown"] / found["img"]["natural"]
    assert label_px >= 9, found["img"]
    (legend,) = found["legend"]
    assert "failed (no result)" in legend["text"] and legend["shown"] > 10
    assert found["failed"] == "rgb(214, 39, 40)" and found["failed"] != found["absent"]
    assert found["rows"] == 20
    summary = json.loads((tmp_path / "r" / "report.json").read_text())
    union = {p["point"] for r in fleet for p in r["points"]}
    assert found["columns"] == 3 + len(union) == 3 + len(summary["heatmap"]["points"])
    assert summary["heatmap"]["models"][0] == "boiler-unit-12 v-1"  # the failure first
    assert summary["worse"] == [] and summary["worse_marked"] == []  # the same results
    assert "no model got worse beyond sampling noise" in out
    assert "(!) frozen-point" in page_text
    assert summary_lines(summary)[0] in out


def test_the_run_table_names_the_checks_the_report_marks():
    from skarvel.cli.fleet import format_results
    from skarvel.fleet.core import parse_plan

    plan = parse_plan("seed = 1\n[job]\nsigmas = [2.0]")
    text = format_results(
        plan,
        [
            result("frozen", {"FLOW": 0.95}, checks=[check("frozen-point", "FLOW")]),
            result("noted", {"FLOW": 0.95}, checks=[check("no-cleaning-report", severity="info")]),
            result("gone", {}, status="failed"),
        ],
    )
    header, _, *rows = text.splitlines()
    assert header.split()[-1] == "checks"
    by_model = {row.split()[0]: row for row in rows}
    assert by_model["frozen"].rstrip().endswith("frozen-point")
    assert "no-cleaning-report" not in text and "failed: gone: the service refused" in text
