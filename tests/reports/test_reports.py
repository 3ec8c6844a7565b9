# ruff: noqa: F811  (the fixtures imported from the sibling test modules)
"""What the single-test and sweep reports tell an engineer, and how the rates are read.

- the false-alarm rate is a mean over the healthy points; the share of rows in which
  any healthy point was blamed stands beside it (terminal tables and reports);
- the single test's first figure is the statistic of the faulty rows against the limit;
- every column of the report's rate tables carries one unit;
- the sweep's table comes worst first, bold only where a point misses the level, and
  its theory and measurement are drawn in distinct colours that are not red.
"""

from __future__ import annotations

import colorsys
import copy
import json
import re
from html.parser import HTMLParser
from pathlib import Path

import numpy as np
import pytest

from skarvel import cli
from skarvel.assessment.engine import run_driver
from skarvel.reports.single import (
    FALSE_ALARM_DEFINITION,
    HEALTHY_BLAMED_DEFINITION,
    ReportInput,
    faulty_statistic,
    healthy_blamed_share,
    report_input_from_request,
    statistic_figure,
    write_report,
)
from skarvel.reports.sweep import (
    COLOURS,
    NOT_REACHED,
    TABLE_HEADERS,
    format_sweep,
    point_rows,
    write_sweep_report,
)
from tests.assessment.test_sweep import plant_engine, spe_sweep  # noqa: F401
from tests.cli.test_cli import NAMES, fake_engine, fake_record, fake_request, write_json  # noqa: F401

# -- reading the HTML -----------------------------------------------------------------


class Tables(HTMLParser):
    """Every table of a page: its class, header texts, cell texts and cell classes;
    and every image's alt text, in page order."""

    def __init__(self) -> None:
        super().__init__()
        self.tables: list[dict] = []
        self.images: list[str] = []
        self._cell: list[str] | None = None
        self._cell_class = ""

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "table":
            self.tables.append({"class": a.get("class", ""), "headers": [], "rows": []})
        elif tag == "tr" and self.tables:
            self.tables[-1]["rows"].append([])
        elif tag in ("td", "th"):
            self._cell, self._cell_class = [], a.get("class") or ""
        elif tag == "img":
            self.images.append(a.get("alt", ""))

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            text = "".join(self._cell)
            table = self.tables[-1]
            if tag == "th":
                table["headers"].append(text)
            else:
                table["rows"][-1].append((text, self._cell_class))
            self._cell = None
        if tag == "table" and self.tables:
            self.tables[-1]["rows"] = [r for r in self.tables[-1]["rows"] if r]


def parse(page: Path) -> Tables:
    parser = Tables()
    parser.feed(page.read_text(encoding="utf-8"))
    return parser


def table_of(tables: Tables, cls: str) -> dict:
    found = [t for t in tables.tables if t["class"] == cls]
    assert len(found) == 1, [t["class"] for t in tables.tables]
    return found[0]


# -- a record whose candidate sets are known --------------------------------------------


def record_with_candidates(n: int, faulty: set[int], candidates: list[set[int]]) -> dict:
    """A cleanmain record with the given candidate set per row: a named healthy point is
    reconstructed away from its fault-free value (non-zero error), a healthy point that
    nobody named keeps it; the faulty point carries an error in every row, named or not."""
    m = len(candidates)
    record = fake_record(n=n, m=m, faulty=min(faulty) if faulty else 0)
    error = np.zeros((n, m))
    for r, named in enumerate(candidates):
        for v in range(n):
            if v in faulty:
                error[v, r] = 0.25 if v in named else -0.125
            elif v in named:
                error[v, r] = 0.5 + r
    record["error_data"] = error.tolist()
    healthy = n - len(faulty)
    far = np.mean([len(named - faulty) / (healthy + 0.0001) for named in candidates])
    record["fdr_variable"] = [
        round(np.mean([v in named for named in candidates]), 3) if v in faulty else 0
        for v in range(n)
    ]
    record["far_variable"] = [round(float(far), 3) if v in faulty else 0 for v in range(n)]
    record["amplitude"] = [2.5 if v in faulty else 0.0 for v in range(n)]
    return record


CANDIDATE_CASES = [
    # faulty, candidate sets per row, share of rows with a healthy point named
    ({1}, [{1}, {0, 1}, set(), {2, 3}, {1, 3}], 0.6),
    ({0, 2}, [{0}, {2}, {0, 2}, set()], 0.0),
    ({1}, [{3}, {1, 3}, {0, 3}], 1.0),
    ({2}, [{0, 1, 3}] + [{2}] * 9, 0.1),
]


@pytest.mark.parametrize("faulty, candidates, share", CANDIDATE_CASES)
def test_rows_with_a_healthy_point_blamed_counts_the_candidate_sets(faulty, candidates, share):
    record = record_with_candidates(4, faulty, candidates)
    by_sets = np.count_nonzero([bool(named - faulty) for named in candidates]) / len(candidates)
    assert healthy_blamed_share(record, sorted(faulty)) == pytest.approx(by_sets)
    assert by_sets == pytest.approx(share)
    # The engine's false-alarm rate is the mean over the healthy points of the share of
    # rows in which each was named: what the reports say it is.
    healthy = [v for v in range(4) if v not in faulty]
    per_point = [np.mean([v in named for named in candidates]) for v in healthy]
    far = record["far_variable"][min(faulty)]
    assert far == pytest.approx(np.mean(per_point), abs=5e-4)
    assert share >= far


def test_no_healthy_point_or_no_rows_gives_no_share():
    assert healthy_blamed_share(record_with_candidates(3, {0, 1, 2}, [{0}, {1}]), [0, 1, 2]) is None
    assert healthy_blamed_share({"error_data": [[], []]}, [0]) is None
    assert healthy_blamed_share({"error_data": [["x"]]}, [0]) is None


def test_test_command_prints_the_definition_and_the_share(tmp_path, fake_engine, capsys):
    faulty, candidates, share = CANDIDATE_CASES[0]
    record = record_with_candidates(4, faulty, candidates)
    fake_engine.cleanmain = lambda info: record
    names = ["FLOW", "TEMP", "PRESS", "LEVEL"]
    request = fake_request(n=3)
    request.update(
        Test_Data=dict(request["Test_Data"], points=",".join(names)),
        low_f="0,2.5,0,0",
        high_f="0,2.5,0,0",
    )
    path = write_json(tmp_path / "r.json", request)
    assert cli.main(["test", str(path), "--out", str(tmp_path / "a")]) == 0
    out = capsys.readouterr().out
    assert FALSE_ALARM_DEFINITION in out and HEALTHY_BLAMED_DEFINITION in out
    assert f"rows with a healthy point blamed: {100 * share:.1f} %" in out
    assert cli.main(["test", str(path), "--out", str(tmp_path / "b"), "--json"]) == 0
    assert json.loads(capsys.readouterr().out)["healthy_blamed_rows"] == pytest.approx(share)
    page = (tmp_path / "a" / "report.html").read_text(encoding="utf-8")
    assert "rows with a healthy point blamed: <b>60.0 %</b>" in page
    assert FALSE_ALARM_DEFINITION.split(": ", 1)[1] in page


def test_assess_and_sweep_tables_define_the_false_alarm_rate(spe_sweep):
    from skarvel.cli.assess import format_assessment

    row = {
        "point": "FLOW",
        "amplitude": 2.5,
        "detection_rate": 0.9,
        "false_alarm_rate": 0.01,
        "reconstruction_precision": 0.2,
    }
    text = format_assessment([row], {"time": "t", "BeforeCleanSamNum": 9, "AfterCleanSamNum": 9})
    table_end = text.index("FLOW")
    assert text.index(FALSE_ALARM_DEFINITION) > table_end
    result, _ = spe_sweep
    assert FALSE_ALARM_DEFINITION in format_sweep(result)


# -- the single test on a real engine -------------------------------------------------------


@pytest.fixture(scope="module")
def single_test(plant_engine):
    """A cleanmain run with a fixed 2σ offset on T1, under SPE: (request, record, model)."""
    engine, request, model = plant_engine
    std = model["para"]["Model_info"]["Train_X_std"]
    amplitudes = ["0"] * 6
    amplitudes[2] = repr(2.0 * std[2])
    single = {k: v for k, v in request.items() if k != "assess"}
    single.update(
        number_fault_variable=1,
        number_sample=300,
        low_f=",".join(amplitudes),
        high_f=",".join(amplitudes),
    )
    record = run_driver(engine, "cleanmain", single, 5).answer
    assert isinstance(record, dict), record
    return single, record, model


def spe_by_hand(info, rows: np.ndarray) -> np.ndarray:
    p = np.array(info["featVec"])[:, : info["K"]]
    y = (rows - np.array(info["Train_X_mean"])) / np.array(info["Train_X_std"])
    residual = y @ (np.eye(p.shape[0]) - p @ p.T)
    return np.sum(residual**2, axis=1)


def test_statistic_of_the_faulty_rows_from_the_record(single_test):
    request, record, model = single_test
    info = model["para"]["Model_info"]
    rows = np.array(record["test_data"]).T
    offset = np.array(record["amplitude"])
    found = faulty_statistic(record, report_input_from_request(request, record=model))
    assert found is not None and found.fixed
    np.testing.assert_allclose(found.low, spe_by_hand(info, rows + offset), rtol=1e-9)
    # The record's rows are rounded to 3 decimals; the engine's own statistic is not.
    np.testing.assert_allclose(found.clean, record["original_line"], rtol=2e-2, atol=2e-3)
    assert found.low.mean() > 2 * found.clean.mean()  # the fault shows


def test_first_figure_is_the_faulty_rows_against_the_limit(single_test, tmp_path):
    request, record, model = single_test
    info = report_input_from_request(request, record=model)
    fig = statistic_figure(record, info)
    faulty_axes, clean_axes = fig.axes[:2]
    assert "faulty test rows" in faulty_axes.get_title()
    assert "before the fault" in clean_axes.get_title()
    order = np.argsort(np.array(record["time_stamp"], dtype="datetime64[s]"), kind="stable")
    expected = spe_by_hand(
        model["para"]["Model_info"], np.array(record["test_data"]).T + np.array(record["amplitude"])
    )
    faulty_line = faulty_axes.lines[0]
    assert sorted(np.asarray(faulty_line.get_ydata())) == pytest.approx(sorted(expected))
    np.testing.assert_allclose(np.asarray(faulty_line.get_ydata()), expected[order], rtol=1e-9)
    clean_line = clean_axes.lines[0]
    np.testing.assert_allclose(
        np.asarray(clean_line.get_ydata()), np.array(record["original_line"])[order]
    )
    assert faulty_line.get_color() != clean_line.get_color()
    # The limit is drawn on both panels and labelled on its line.
    limit = request["Limit_Value"]
    for ax in (faulty_axes, clean_axes):
        assert any(list(ln.get_ydata()) == [limit, limit] for ln in ax.lines[1:])
        assert any(t.get_text() == f"limit {limit:g}" for t in ax.texts)
    # The page shows that figure first.
    report = write_report(record, tmp_path / "rep", info)
    tables = parse(report.html)
    assert "faulty test rows against the limit" in tables.images[0]
    share = np.mean(expected > limit)
    assert f"{100 * share:.1f} % above the limit" in faulty_axes.get_title()
    page = report.html.read_text(encoding="utf-8")
    assert f"faulty rows with the statistic above the limit: <b>{100 * share:.1f} %</b>" in page


def t2_by_hand(info, rows: np.ndarray) -> np.ndarray:
    k = info["K"]
    p = np.array(info["featVec"])[:, :k]
    lam = np.array(info["featValue"])[:k] + 1e-5  # the engine's eigenvalue offset
    y = (rows - np.array(info["Train_X_mean"])) / np.array(info["Train_X_std"])
    return np.sum((y @ p) ** 2 / lam, axis=1)


def test_t2_test_draws_both_panels_from_the_model(single_test):
    # The engine records no T² per row: the host computes it for the same rows, before and
    # with the fault.
    request, record, model = single_test
    record = dict(record, original_line=[])
    request = dict(request, Test_Type="T2")
    fig = statistic_figure(record, report_input_from_request(request, record=model))
    info = model["para"]["Model_info"]
    rows = np.array(record["test_data"]).T
    order = np.argsort(np.array(record["time_stamp"], dtype="datetime64[s]"), kind="stable")
    faulty_axes, clean_axes = fig.axes[:2]
    np.testing.assert_allclose(
        faulty_axes.lines[0].get_ydata(),
        t2_by_hand(info, rows + np.array(record["amplitude"]))[order],
        rtol=1e-9,
    )
    np.testing.assert_allclose(clean_axes.lines[0].get_ydata(), t2_by_hand(info, rows)[order])
    assert "before the fault" in clean_axes.get_title()


def test_a_drawn_amplitude_gives_each_row_its_range():
    # One amplitude drawn between the bounds per row: the row's statistic lies between the
    # smallest and largest over that interval, which a fine grid of amplitudes brackets.
    from skarvel.monitoring.train import train_model

    rng = np.random.default_rng(4)
    train = rng.normal(size=(400, 3)) @ [[1, 0.6, 0.2], [0, 1, 0.5], [0, 0, 1]] + [5, 9, 2]
    model = train_model(train, NAMES, [("a", "b")], k=1)
    block = model["para"]["Model_info"]
    std = np.array(block["Train_X_std"])
    rows = rng.normal(size=(25, 3)) @ [[1, 0.6, 0.2], [0, 1, 0.5], [0, 0, 1]] + [5, 9, 2]
    rows = np.round(rows, 3)
    low, high = [0.0, -1.0 * std[1], 0.0], [0.0, 3.0 * std[1], 0.0]
    record = {"test_data": rows.T.tolist(), "amplitude": high}
    info = ReportInput(test_type="SPE", low_f=low, model_info=block, number_fault_variable=1)
    found = faulty_statistic(record, info)
    assert found is not None and not found.fixed
    grid = np.linspace(low[1], high[1], 2001)
    values = np.array([spe_by_hand(block, rows + [0.0, f, 0.0]) for f in grid])
    np.testing.assert_allclose(found.high, values.max(axis=0), rtol=1e-9)
    assert np.all(found.low <= values.min(axis=0) + 1e-9)
    np.testing.assert_allclose(found.low, values.min(axis=0), rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("drawn", [1, 2])
def test_two_faulty_points_with_one_or_two_drawn_amplitudes(drawn):
    from skarvel.monitoring.train import train_model

    rng = np.random.default_rng(9)
    mix = [[1, 0.6, 0.2], [0, 1, 0.5], [0, 0, 1]]
    model = train_model(rng.normal(size=(400, 3)) @ mix, NAMES, [("a", "b")], k=1)
    block = model["para"]["Model_info"]
    std = np.array(block["Train_X_std"])
    rows = np.round(rng.normal(size=(15, 3)) @ mix, 3)
    low = [-2.0 * std[0], 0.0, 0.5 * std[2]]
    high = [2.0 * std[0], 0.0, 2.5 * std[2]]
    record = {"test_data": rows.T.tolist(), "amplitude": high}
    info = ReportInput(test_type="SPE", low_f=low, model_info=block, number_fault_variable=drawn)
    found = faulty_statistic(record, info)
    assert found is not None
    if drawn == 1:
        # One standardised amplitude, drawn between the first faulty point's bounds, goes
        # to both faulty points.
        grid = [(u, u) for u in np.linspace(-2.0, 2.0, 801)]
    else:
        grid = [(a, b) for a in np.linspace(-2.0, 2.0, 161) for b in np.linspace(0.5, 2.5, 81)]
    values = np.array([spe_by_hand(block, rows + std * [a, 0.0, b]) for a, b in grid])
    np.testing.assert_allclose(found.high, values.max(axis=0), rtol=1e-9)
    assert np.all(found.low <= values.min(axis=0) + 1e-9)
    np.testing.assert_allclose(found.low, values.min(axis=0), rtol=2e-3, atol=1e-4)


def test_without_the_model_the_first_panel_says_what_is_missing(tmp_path):
    record = fake_record()
    fig = statistic_figure(record, report_input_from_request(fake_request()))
    assert "needs the model" in " ".join(t.get_text() for t in fig.axes[0].texts)


UNIT = re.compile(r"\(([^()]+)\)$")


@pytest.mark.parametrize("table", ["rates", "points"])
def test_every_rate_table_column_carries_one_unit(single_test, tmp_path, table):
    request, record, model = single_test
    report = write_report(record, tmp_path, report_input_from_request(request, record=model))
    found = table_of(parse(report.html), table)
    headers = found["headers"]
    assert headers[0] == "point"
    units = []
    for header in headers[1:]:
        match = UNIT.search(header)
        assert match, f"{header!r} names no unit"
        units.append(match.group(1))
    assert any("%" in u for u in units) and any("point's units" in u for u in units)
    assert len(found["rows"]) == (1 if table == "rates" else 6)
    for row in found["rows"]:
        assert len(row) == len(headers)
        for (text, _), unit in zip(row[1:], units):
            if text == "–":
                continue
            assert "%" not in text, (unit, text)  # the unit is in the header only
            value = float(text)
            if "%" in unit:
                assert re.fullmatch(r"\d{1,3}\.\d", text) and 0 <= value <= 100, (unit, text)
    # The faulty point's detection rate, in percent, as the engine gave it.
    column = headers.index("detection rate (% of rows)")
    t1 = next(r for r in found["rows"] if r[0][0] == "T1")
    assert float(t1[column][0]) == pytest.approx(100 * record["fdr_variable"][2])


def test_single_report_renders_in_a_browser(single_test, tmp_path):
    from tests.support.browser import assert_renders

    request, record, model = single_test
    report = write_report(
        record, tmp_path / "rep", report_input_from_request(request, record=model)
    )
    state = assert_renders(report.html, tmp_path / "report-faulty-statistic.png", tables=3)
    assert "faulty test rows" in state["images"][0]["alt"]
    assert any("faulty rows against the limit" in h for h in state["headings"])


# -- the sweep report -------------------------------------------------------------------

# Per case: each point's minimum detectable fault in σ (None: not reached), in the order
# F1, F2, T1, T2, P1, L1; the best detected share where not reached; the points whose
# isolation misses; and the expected order of the table (ties by name).
SWEEP_CASES = [
    (
        [2.0, 3.5, 1.0, 5.0, 2.5, 4.0],
        {},
        set(),
        ["T2", "L1", "F2", "P1", "F1", "T1"],
    ),
    (
        [2.0, None, 1.0, 5.0, None, 4.0],
        {"F2": 0.7, "P1": 0.4},
        {"F2", "P1"},
        ["P1", "F2", "T2", "L1", "F1", "T1"],
    ),
    (
        [None, 3.0, 3.0, 1.5, 2.0, None],
        {"F1": 0.85, "L1": 0.85},
        {"F1", "L1", "T1"},
        ["F1", "L1", "F2", "T1", "P1", "T2"],
    ),
]


def shaped(result: dict, sigmas, best, isolation_misses) -> dict:
    out = copy.deepcopy(result)
    for p, sigma in zip(out["points"], sigmas):
        if sigma is None:
            p["min_detectable"] = {"reached": False, "raw": None, "sigma": None, "at_first": False}
            p["detected"] = [min(v, best[p["point"]]) for v in p["detected"]]
            p["detected"][-1] = best[p["point"]]
        else:
            p["min_detectable"] = {
                "reached": True,
                "raw": sigma * p["std"],
                "sigma": sigma,
                "at_first": False,
            }
        if p["point"] in isolation_misses:
            p["min_isolable"] = {"reached": False, "raw": None, "sigma": None, "at_first": False}
    return out


@pytest.mark.parametrize("sigmas, best, isolation_misses, order", SWEEP_CASES)
def test_sweep_table_is_worst_first_and_bold_only_where_the_level_is_missed(
    spe_sweep,
    tmp_path,
    sigmas,
    best,
    isolation_misses,
    order,
):
    result = shaped(spe_sweep[0], sigmas, best, isolation_misses)
    assert [row[0] for row in point_rows(result)] == order
    text = format_sweep(result).splitlines()
    rule = next(k for k, ln in enumerate(text) if ln.startswith("---"))
    assert text[rule - 1].split()[0] == "point"
    listed = [ln.split()[0] for ln in text[rule + 1 : rule + 1 + len(order)]]
    assert listed == order and text[rule + 1 + len(order)] == ""
    report = write_sweep_report(result, tmp_path)
    table = table_of(parse(report.html), "rates")
    assert table["headers"] == TABLE_HEADERS
    assert [row[0][0] for row in table["rows"]] == order
    missed = {name for name, s in zip([p["point"] for p in result["points"]], sigmas) if s is None}
    detectable = TABLE_HEADERS.index("min detectable σ")
    isolable = TABLE_HEADERS.index("min isolable σ")
    for row in table["rows"]:
        name = row[0][0]
        marked = {j for j, (_, cls) in enumerate(row) if cls}
        expected = set()
        if name in missed:
            expected.add(detectable)
        if name in isolation_misses:
            expected.add(isolable)
        assert marked == expected, name
        for j in marked:
            assert row[j] == (NOT_REACHED, "miss")


def _bold_cells(page: Path, shot_dir: Path) -> list[list[bool]]:
    """Per cell of the page's "rates" table, whether Chromium draws it bold."""
    from tests.support.browser import _run

    probe = shot_dir / "weights.html"
    probe.write_text(
        page.read_text(encoding="utf-8")
        + """<script>
window.addEventListener("load", function () {
  var rows = document.querySelectorAll("table.rates tbody tr");
  var out = Array.prototype.map.call(rows, function (tr) {
    return Array.prototype.map.call(tr.cells, function (td) {
      return parseInt(getComputedStyle(td).fontWeight, 10) >= 600;
    });
  });
  var pre = document.createElement("pre"); pre.id = "weights";
  pre.textContent = JSON.stringify(out); document.body.appendChild(pre);
});
</script>""",
        encoding="utf-8",
    )
    dom = _run(["--virtual-time-budget=10000", "--dump-dom", probe.resolve().as_uri()])
    match = re.search(r'<pre id="weights">(.*?)</pre>', dom, re.S)
    assert match, "the page did not finish loading in the browser"
    return json.loads(match.group(1))


def test_sweep_report_renders_bold_only_on_misses(spe_sweep, tmp_path):
    from tests.support.browser import assert_renders

    sigmas, best, misses, order = SWEEP_CASES[1]
    result = shaped(spe_sweep[0], sigmas, best, misses)
    report = write_sweep_report(result, tmp_path / "rep")
    assert_renders(report.html, tmp_path / "sweep-worst-first.png", tables=3)
    page = report.html.read_text(encoding="utf-8")
    assert FALSE_ALARM_DEFINITION.split(": ", 1)[1] in " ".join(page.split())
    bold = _bold_cells(report.html, tmp_path)
    texts = [[text for text, _ in row] for row in table_of(parse(report.html), "rates")["rows"]]
    assert len(bold) == len(texts) == len(order)
    for flags, cells in zip(bold, texts):
        assert flags == [cell == NOT_REACHED for cell in cells], cells


def _hue_and_saturation(colour: str) -> tuple[float, float]:
    from matplotlib.colors import to_rgb

    h, _, s = colorsys.rgb_to_hls(*to_rgb(colour))
    return h * 360, s


def _is_red(rgb: np.ndarray) -> np.ndarray:
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    return (r > 0.6) & (r - np.maximum(g, b) > 0.3)


def test_theory_and_measurement_colours_differ_and_are_not_red(spe_sweep, tmp_path):
    import matplotlib.image
    from matplotlib.colors import to_rgb

    for key in ("guarantee", "detected", "found"):
        hue, saturation = _hue_and_saturation(COLOURS[key])
        assert saturation < 0.3 or 30 < hue < 330, key  # neither red nor near it
    assert to_rgb(COLOURS["guarantee"]) != to_rgb(COLOURS["detected"])
    report = write_sweep_report(spe_sweep[0], tmp_path)
    bars = matplotlib.image.imread(str(report.pngs["minimum"]))[..., :3]
    for key, alpha in (("detected", 1.0), ("guarantee", 0.7)):
        # Bars are drawn over white, the guarantee with some transparency.
        colour = alpha * np.array(to_rgb(COLOURS[key])) + (1 - alpha)
        near = np.all(np.abs(bars - colour) < 0.02, axis=-1)
        assert np.count_nonzero(near) > 500, key
    for png in ("minimum", "curves"):
        image = matplotlib.image.imread(str(report.pngs[png]))[..., :3]
        assert np.count_nonzero(_is_red(image)) == 0, png


def test_sweep_single_tests_carry_the_share_of_rows_with_a_healthy_point_blamed(spe_sweep):
    result, records = spe_sweep
    for i, (p, record) in enumerate(zip(result["points"], records)):
        errors = np.array(record["error_data"])
        healthy = [j for j in range(errors.shape[0]) if j != i]
        expected = np.count_nonzero(np.any(errors[healthy] != 0, axis=0)) / errors.shape[1]
        blame = p["blame"]
        assert blame["healthy_blamed_rows"] == pytest.approx(expected)
        assert blame["false_alarm_rate"] == record["far_variable"][i]
        # The engine's false-alarm rate is the mean per healthy point of the rows naming it.
        per_point = np.count_nonzero(errors[healthy] != 0, axis=1) / errors.shape[1]
        assert blame["false_alarm_rate"] == pytest.approx(per_point.mean(), abs=6e-4)
        assert blame["healthy_blamed_rows"] >= blame["false_alarm_rate"]
    column = TABLE_HEADERS.index("healthy blamed rows")
    rows = {row[0]: row for row in point_rows(result)}
    for p in result["points"]:
        assert rows[p["point"]][column] == f"{p['blame']['healthy_blamed_rows']:.3f}"
