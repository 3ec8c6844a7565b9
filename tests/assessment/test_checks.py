"""The checks after the data arrive: each threshold on both sides, and the
statistic the host computes against the engine's own."""

import random

import numpy as np
import pytest

import skarvel_recon
from skarvel import _recon_native as native
from skarvel.assessment import checks
from skarvel.monitoring.train import train_model

NAMES = ["A", "B", "C", "D", "E"]


def correlated(rows, seed=0):
    rng = np.random.default_rng(seed)
    latent = rng.standard_normal((rows, 2))
    mixing = np.array([[1.0, 0.7, -0.5, 0.2, 0.4], [0.2, 0.6, 0.8, -0.9, 0.1]])
    return 50 + 5 * (latent @ mixing + 0.4 * rng.standard_normal((rows, 5)))


RECORD = train_model(correlated(400), NAMES, [("2021-01-01 00:00:00", "2021-01-02 00:00:00")], k=2)
INFO = RECORD["para"]["Model_info"]


@pytest.mark.parametrize("test_type", ["FAI", "SPE"])
def test_host_statistic_is_the_engines(monkeypatch, test_type):
    # With expand and fewer than 1000 rows the engine tests every row in order,
    # so its record of the clean-row statistic lines up with the data.
    for name in ("Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_c"):
        monkeypatch.setattr(skarvel_recon, name, getattr(native, name))
    monkeypatch.setattr(
        skarvel_recon, "recon_fault_diagnosis_r_l", native.recon_fault_diagnosis_r_l
    )
    data = correlated(300, seed=1)
    data[::7, 2] += 40.0  # some rows far off
    random.seed(1)
    np.random.seed(1)
    low = [0.0, 3.0, 0.0, 0.0, 0.0]
    record = skarvel_recon.pca(
        INFO,
        [],
        data.tolist(),
        0,
        1,
        low,
        low,
        test_type,
        1.0,
        [[i] for i in range(300)],
        False,
        True,
    )
    expected = np.array(record["original_line"])
    assert checks.statistic(INFO, data, test_type) == pytest.approx(expected, rel=1e-9)


def test_host_t2_is_the_combined_index_without_its_residual_part():
    # With orthonormal loadings, FAI = T2 / T2CUL_99 + SPE / QCUL_99 row by row.
    data = correlated(50, seed=2)
    t2, spe, fai = (checks.statistic(INFO, data, t) for t in ("T2", "SPE", "FAI"))
    assert fai == pytest.approx(t2 / INFO["T2CUL_99"] + spe / INFO["QCUL_99"], rel=1e-9)
    assert np.array_equal(checks.statistic(INFO, data, "t2"), t2)  # any other text is T2


def test_statistic_refuses_data_of_another_width():
    with pytest.raises(ValueError, match="5 points, the data 4 columns"):
        checks.statistic(INFO, correlated(5)[:, :4], "FAI")


# -- thresholds --------------------------------------------------------------------


def samples(distinct, rows=None, report=None):
    values = np.tile(correlated(distinct, seed=3), (-(-(rows or distinct) // distinct), 1))
    return checks.Samples(values[: rows or distinct], [], report)


def report(grid=100, **items):
    """A cleaning report with one item per keyword: NAME=(missing, dead zone)."""
    return {
        "GridTimes": grid,
        "Kept": grid,
        "Constraint": 0,
        "RangeTerms": 0,
        "Items": [
            {"ItemName": n, "Missing": m, "DeadZone": d, "Range": 0} for n, (m, d) in items.items()
        ],
        "Periods": [],
    }


def codes(found):
    return [(c.code, c.point) for c in found]


@pytest.mark.parametrize("distinct, flagged", [(99, True), (100, False)])
def test_few_samples_below_one_hundred_distinct(distinct, flagged):
    request = {"number_sample": 5000, "expand": False}
    found = checks.data_checks(request, samples(distinct, 300, report()), None)
    assert codes(found) == ([("few-samples", None)] if flagged else [])
    if flagged:
        assert found[0].figures["distinct_samples"] == 99 and found[0].figures["samples"] == 300
        assert "5000 test rows are drawn from them with replacement" in found[0].message


@pytest.mark.parametrize(
    "dead, missing, expected",
    [
        (50, 0, []),
        (51, 0, [("frozen-point", "A")]),
        (0, 9, []),
        (0, 10, [("status-texts", "A")]),
        (60, 20, [("frozen-point", "A"), ("status-texts", "A")]),
    ],
)
def test_frozen_point_over_half_and_status_texts_from_a_tenth(dead, missing, expected):
    rep = report(A=(missing, dead), B=(0, 0))
    assert codes(checks.data_checks({}, samples(200, report=rep), None)) == expected


def with_frozen(pattern, rows=200):
    """Samples whose point B follows ``pattern``: (first, length) runs of one value."""
    data = samples(rows, report=report(A=(0, 0), B=(0, 0)))
    for first, length in pattern:
        data.values[first : first + length, 1] = data.values[first, 1]
    return data


@pytest.mark.parametrize(
    "pattern, run, repeats, flagged",
    [
        ([(0, 100)], 100, 99, True),  # a run of half the samples
        ([(0, 99)], 99, 98, False),
        ([(0, 200)], 200, 199, True),  # constant
        ([(k, 10) for k in range(0, 200, 10)], 10, 180, True),  # 180 of 199 repeat: 90.5 %
        ([(k, 10) for k in range(0, 190, 10)], 10, 171, False),  # 171 of 199: 85.9 %
    ],
)
def test_frozen_point_from_its_values_whatever_the_dead_zone_rule(pattern, run, repeats, flagged):
    data = with_frozen(pattern)
    found = [c for c in checks.data_checks({}, data, None) if c.code == "frozen-point"]
    longest, same = checks.frozen_runs(data.values)
    assert (longest[1], same[1]) == (run, repeats)
    assert [c.point for c in found] == (["point 2"] if flagged else [])
    if flagged:
        figures = found[0].figures
        assert (figures["longest_run"], figures["repeats"], figures["samples"]) == (
            run,
            repeats,
            200,
        )
        if run == 200:
            assert "point 2 is constant over all 200 samples the engine tests on" in (
                found[0].message
            )
        else:
            assert f"the longest run {run} samples" in found[0].message


@pytest.mark.parametrize("seed", range(5))
def test_frozen_runs_count_as_a_walk_through_the_samples_does(seed):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 3, size=(int(rng.integers(1, 60)), 4)).astype(float)
    x[rng.random(x.shape) < 0.1] = np.nan  # a missing value equals nothing
    longest, repeats = checks.frozen_runs(x)
    for j in range(4):
        best = run = 1
        same = 0
        for i in range(1, len(x)):
            run = run + 1 if x[i, j] == x[i - 1, j] else 1
            same += x[i, j] == x[i - 1, j]
            best = max(best, run)
        assert (longest[j], repeats[j]) == (best, same)


def test_frozen_point_needs_ten_samples_and_is_named_once():
    assert [c.code for c in checks.data_checks({}, with_frozen([(0, 9)], rows=9), None)] == [
        "few-samples"
    ]
    # The dead-zone rule and the values both say so: one finding, the cleaning report's.
    data = with_frozen([(0, 200)])
    data.report = report(A=(0, 0), B=(0, 150))
    request = {"Test_Data": {"points": "A,B,C,D,E"}}
    found = [c for c in checks.data_checks(request, data, None) if c.code == "frozen-point"]
    assert [(c.point, "dead_zone" in c.figures) for c in found] == [("B", True)]


def test_a_repeated_item_is_reported_once():
    rep = report(A=(0, 80))
    rep["Items"] *= 2
    assert codes(checks.data_checks({}, samples(200, report=rep), None)) == [("frozen-point", "A")]


def trained_with(above, rows, limit=1.5):
    """A record whose training rows put ``above`` of ``rows`` above the FAI limit."""
    found = {"limit": limit, "above": above, "share": above / rows}
    return {"para": {"limits": {"training": {"rows": rows, "FAI": found}}}}


@pytest.mark.parametrize(
    "above, tested, training, flagged",
    [
        (10, 100, None, True),  # 10 % against the nominal 1 %: p ~ 1e-8
        (9, 100, None, False),  # fewer than ten exceedances say too little
        (3, 3, None, False),  # every sample above, but three of them
        (40, 300, (60, 1000), True),  # 13 % against 6 % of the training rows
        (36, 300, (60, 1000), True),  # exactly twice the training share, p = 7e-4
        (35, 300, (60, 1000), False),  # just under twice the training share
        (12, 80, (60, 1000), False),  # 15 % against 6 %, but p = 0.005
        (12, 60, (60, 1000), True),  # 20 % against 6 %, p = 4e-4
        (15, 300, (60, 1000), False),  # 5 %: as the training rows
        (300, 20000, (10, 1000), False),  # 1.5 % against 1 %
    ],
)
def test_model_misfit_against_the_training_rows_exceedance(above, tested, training, flagged):
    excess = checks.Exceedance("FAI", 1.5, tested, above, np.zeros(tested))
    record = None if training is None else trained_with(*training)
    found = checks.data_checks({}, samples(200, report=report()), excess, record=record)
    assert codes(found) == ([("model-misfit", None)] if flagged else [])
    if flagged:
        figures = found[0].figures
        assert figures["reference"] == ("nominal" if training is None else "training")
        assert figures["p_value"] < checks.MISFIT_SIGNIFICANCE
        assert figures["share"] == above / tested


@pytest.mark.parametrize(
    "above, tested, training",
    [(10, 100, None), (2, 2, None), (0, 50, None), (700, 20000, None), (40, 300, (60, 1000)),
     (12, 80, (60, 1000)), (1, 10, (0, 5)), (300, 300, (0, 1826)), (30, 5000, (188, 1826))],
)  # fmt: skip
def test_exact_tails_are_scipys(above, tested, training):
    from scipy import stats

    if training is None:
        expected = stats.binom.sf(above - 1, tested, checks.NOMINAL_SHARE)
        got = checks.binomial_tail(above, tested, checks.NOMINAL_SHARE)
    else:
        total, hits = tested + training[1], above + training[0]
        expected = stats.hypergeom.sf(above - 1, total, hits, tested)
        got = checks.hypergeometric_tail(above, tested, *training)
    assert got == pytest.approx(expected, rel=1e-7, abs=1e-300)


def test_a_stored_exceedance_at_another_limit_is_no_reference():
    # 40 of 300 fault-free samples: significant against the nominal share only.
    excess = checks.Exceedance("FAI", 1.5, 300, 40, np.zeros(300))
    data = samples(200, report=report())
    assert codes(checks.data_checks({}, data, excess, record=trained_with(150, 1000))) == []
    found = checks.data_checks({}, data, excess, record=trained_with(150, 1000, limit=1.2))
    assert found[0].figures["reference"] == "nominal"
    assert "whether the training rows exceed it as well is not known" in found[0].message


def test_misfit_names_the_points_farthest_from_training():
    data = correlated(200, seed=4)
    data[:, 3] += 300 * INFO["Train_X_std"][3]  # D drifted by 300 training deviations
    request = {
        "Test_Type": "SPE",
        "Limit_Value": INFO["QCUL_99"],
        "Test_Data": {"points": "A,B,C,D,E", "time": "2021-02-01 00:00:00,2021-02-02 00:00:00"},
    }
    answer = {"ClearData": data.T.tolist(), "CleaningReport": report()}
    found = checks.after_run(request, RECORD, answer)
    assert found.exceedance.share == 1.0 and found.exceedance.samples == 200
    misfit = [c for c in found.checks if c.code == "model-misfit"]
    assert [p["point"] for p in misfit[0].figures["points"]] == ["D"]
    assert "D (300 training std)" in misfit[0].message
    assert "these points moved furthest from training" in misfit[0].message
    # The same samples said to be the training period (no periods, or one within it)
    # are the training rows themselves: no misfit is looked for.
    for time in (None, "2021-01-01 06:00:00,2021-01-01 12:00:00"):
        request["Test_Data"] = {"points": "A,B,C,D,E"} | ({"time": time} if time else {})
        found = checks.after_run(request, RECORD, answer)
        assert found.exceedance.share == 1.0
        assert "model-misfit" not in [c.code for c in found.checks]


def test_without_a_cleaning_report_the_host_says_so():
    found = checks.data_checks({}, samples(200), None)
    assert [(c.code, c.severity) for c in found] == [("no-cleaning-report", "info")]


@pytest.mark.parametrize("k, flagged", [(4, False), (5, True)])
def test_no_residual_when_the_model_keeps_every_component(k, flagged):
    record = train_model(correlated(400), NAMES, [("a", "b")], k=4)
    record["para"]["Model_info"]["K"] = k
    assert codes(checks.model_checks(record)) == ([("no-residual", None)] if flagged else [])


def model_with_correlation(corr):
    lam, vec = np.linalg.eigh(np.asarray(corr))
    n = len(corr)
    return {
        "pointInfo": [{"name": NAMES[i]} for i in range(n)],
        "para": {
            "Model_info": {
                "featValue": lam[::-1].tolist(),
                "featVec": vec[:, ::-1].tolist(),
                "K": 1,
            }
        },
    }


@pytest.mark.parametrize("r, flagged", [(0.99989, False), (0.99991, True), (-0.99991, True)])
def test_collinear_pair_from_a_correlation_of_0_9999(r, flagged):
    found = checks.model_checks(model_with_correlation([[1, r], [r, 1]]))
    assert codes(found) == ([("collinear-points", "B")] if flagged else [])
    if flagged:
        assert f"correlation {r:+.8g}" in found[0].message


@pytest.mark.parametrize("delta, flagged", [(2.2e-6, False), (1.8e-6, True)])
def test_collinear_combination_from_an_eigenvalue_of_1e_6(delta, flagged):
    # C is (A + B) / sqrt(2) plus noise of variance delta: the smallest eigenvalue is
    # about delta / 2, while no two points correlate beyond 0.71.
    s = np.sqrt((1 - delta) / 2)
    found = checks.model_checks(model_with_correlation([[1, 0, s], [0, 1, s], [s, s, 1]]))
    assert codes(found) == ([("collinear-points", "C")] if flagged else [])
    if flagged:
        assert "collinear with" in found[0].message and "A" in found[0].message


def test_blame_shares_count_rows_with_a_reconstruction_error():
    result = {"error_data": [[0.0, 0.0, 0.0, 0.0], [0.0, 0.1, 0.0, -0.2], [1.0, 1.0, 1.0, 1.0]]}
    assert checks.blame_shares(result) == [0.0, 0.5, 1.0]


def test_data_the_request_supplies_replace_the_fetched_ones():
    request = {"low_f": "1,0,0,0,0", "data": correlated(20).tolist()}
    answer = {"ClearData": correlated(300).T.tolist(), "TimeData": [], "CleaningReport": report()}
    data = checks.samples_of(request, answer)
    assert data.supplied and data.values.shape == (20, 5)
    assert "in the request's data" in checks.data_checks(request, data, None)[0].message


# -- what the service's report says of the gaps and the history ----------------------


def gap_item(name="A", missing=40, texts=None, empty=0, absent=0, stale=0, span=None):
    first, last = span or ("2021-01-01 00:00:00", "2021-01-02 00:00:00")
    return {"ItemName": name, "Missing": missing, "DeadZone": 0, "Range": 0,
            "Absent": absent, "Stale": stale, "Empty": empty, "StatusTexts": texts or {},
            "MaxHold": 900_000, "FirstSample": first, "LastSample": last}  # fmt: skip


@pytest.mark.parametrize(
    "item, words",
    [
        (
            gap_item(texts={"Bad": 30, "Inp OutRange": 5}, empty=5),
            "A has no valid value at 40 of 100 grid times (40.0 %): historian status texts "
            '"Bad" 30, "Inp OutRange" 5, missing samples 5',
        ),
        (
            gap_item(absent=10, stale=30),
            "A has no valid value at 40 of 100 grid times (40.0 %): no sample yet in the "
            "period 10, last sample too old (a sample holds 15 min) 30",
        ),
        # A service that does not break the count down: the general words.
        (
            {"ItemName": "A", "Missing": 40, "DeadZone": 0, "Range": 0},
            'missing samples or historian status texts such as "Bad" removed them',
        ),
    ],
)
def test_status_texts_check_names_what_took_the_values(item, words):
    rep = report()
    rep["Items"] = [item]
    (check,) = checks.data_checks({}, samples(200, report=rep), None)
    assert check.code == "status-texts" and words in check.message


def period(start, end):
    return {"StartingTime": start, "TerminalTime": end}


@pytest.mark.parametrize(
    "start, end, outside",
    [
        ("2021-01-01 00:00:00", "2021-01-02 00:00:00", False),
        ("2021-01-01 06:00:00", "2021-01-01 18:00:00", False),
        ("2020-12-31 23:59:59", "2021-01-01 18:00:00", True),
        # Past the last sample within the hold bound (15 min here): that sample still
        # stands there, so nothing of the period is lost; a millisecond more is outside.
        ("2021-01-01 06:00:00", "2021-01-02 00:15:00", False),
        ("2021-01-01 06:00:00", "2021-01-02 00:15:00.001", True),
        ("2030-01-01 00:00:00", "2030-01-02 00:00:00", True),
    ],
)
def test_outside_history_at_either_end(start, end, outside):
    rep = report()
    rep["Items"] = [gap_item(missing=0), gap_item("B", missing=0)]
    rep["Periods"] = [period(start, end)]
    found = checks.history_checks(rep)
    assert codes(found) == ([("outside-history", None)] if outside else [])
    if outside:
        assert found[0].figures["points"] == ["A", "B"]
        assert "holds samples from 2021-01-01 00:00:00 to 2021-01-02 00:00:00" in (found[0].message)


def test_outside_history_groups_points_by_their_span_and_skips_old_reports():
    rep = report()
    late = ("2021-01-01 12:00:00", "2021-01-02 00:00:00")
    rep["Items"] = [gap_item("A", 0), gap_item("B", 0, span=late), gap_item("C", 0, span=late)]
    rep["Periods"] = [period("2021-01-01 06:00:00", "2021-01-01 18:00:00")]
    assert codes(checks.history_checks(rep)) == [("outside-history", None)]
    assert checks.history_checks(rep)[0].figures["points"] == ["B", "C"]
    # A report without the spans (another service) gives no such check.
    assert checks.history_checks(report(A=(0, 0))) == []


@pytest.mark.parametrize(
    "answered, trained, same, note",
    [
        ("h-1", "h-1", True, False),
        ("h-1", "h-2", False, True),
        ("h-1", None, None, False),  # a model from a CSV: nothing to compare
        (None, "h-1", None, False),  # an old store without an id
    ],
)
def test_the_history_that_answered_and_the_models(answered, trained, same, note):
    record = dict(RECORD, historyId=trained) if trained else RECORD
    answer = {"ClearData": correlated(200).T.tolist(), "CleaningReport": report()}
    answer["History"] = {"id": answered, "store": "/plant/h.sqlite3"}
    found = checks.after_run({}, record, answer)
    assert found.same_history is same
    lines = found.history_lines()
    assert lines[0] == f"history  {answered or 'without an id'} (/plant/h.sqlite3)"
    assert (len(lines) == 2 and "trained on another history (h-2)" in lines[1]) is note
    assert found.as_json()["history"]["same_as_model"] is same


@pytest.mark.parametrize(
    "values",
    [
        np.array([[1.0, 2.0], [1.0, 3.0], [2.0, 2.0], [1.0, 2.0]]),  # no column distinct
        np.array([[1.0, 2.0], [2.0, 2.0], [3.0, 2.0]]),  # the first column distinct
        np.array([[1.0, 5.0, 7.0], [1.0, 5.0, 8.0], [1.0, 6.0, 9.0]]),  # only the third
        np.tile([[0.5, 1.5, 2.5, 3.5]], (5, 1)),  # one row five times
    ],
)
def test_distinct_counts_distinct_rows(values):
    assert checks.Samples(values, [], None).distinct == np.unique(values, axis=0).shape[0]
