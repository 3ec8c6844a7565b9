"""The checks after the data arrive: each threshold on both sides, and the
statistic the host computes against the engine's own."""

import random

import numpy as np
import pytest

import skarvel_recon
from skarvel import _recon_native as native
from skarvel import checks
from skarvel.train import train_model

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


def test_a_repeated_item_is_reported_once():
    rep = report(A=(0, 80))
    rep["Items"] *= 2
    assert codes(checks.data_checks({}, samples(200, report=rep), None)) == [("frozen-point", "A")]


@pytest.mark.parametrize("above, flagged", [(10, False), (11, True)])
def test_model_misfit_above_a_tenth_of_the_fault_free_samples(above, flagged):
    excess = checks.Exceedance("FAI", 1.5, 100, above, np.zeros(100))
    found = checks.data_checks({}, samples(200, report=report()), excess)
    assert codes(found) == ([("model-misfit", None)] if flagged else [])


def test_misfit_names_the_points_farthest_from_training():
    data = correlated(200, seed=4)
    data[:, 3] += 300 * INFO["Train_X_std"][3]  # D drifted by 300 training deviations
    request = {
        "Test_Type": "SPE",
        "Limit_Value": INFO["QCUL_99"],
        "Test_Data": {"points": "A,B,C,D,E"},
    }
    found = checks.after_run(
        request, RECORD, {"ClearData": data.T.tolist(), "CleaningReport": report()}
    )
    assert found.exceedance.share == 1.0 and found.exceedance.samples == 200
    misfit = [c for c in found.checks if c.code == "model-misfit"]
    assert [p["point"] for p in misfit[0].figures["points"]] == ["D"]
    assert "D (300 training std)" in misfit[0].message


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
        ("2021-01-01 06:00:00", "2021-01-02 00:00:00.001", True),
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
