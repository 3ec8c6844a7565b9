"""Limits that fit data that are not Gaussian, end to end: a history store of a
process whose spread jumps in upsets (as a plant's does with its load), trained
with theoretical and with empirical limits, and the checks after a run on the
answer of the in-process reader (the cleaning service's own code).

Day one trains the model; day two is more of the same process; on day three C
sits four training standard deviations off; on day four upsets are the rule all
day, no point's mean moves; on day five E freezes after three tenths of the day.
"""

from __future__ import annotations

import contextlib
import io
import random
from datetime import datetime, timedelta

import numpy as np
import pytest

import skarvel_recon
from skarvel import _recon_native as native
from skarvel import cli
from skarvel.assessment import checks
from skarvel.assessment.request import build_request
from skarvel.service.data import read_history
from skarvel.stores.history import HistoryStore
from skarvel.stores.models import open_store

POINTS = ["A", "B", "C", "D", "E"]
STEP = timedelta(minutes=2)
DAY = 720
START = datetime(2021, 3, 1)
FREEZES_AFTER = 216


def day(k):
    first = START + k * DAY * STEP
    last = first + (DAY - 1) * STEP
    return (f"{first:%Y-%m-%d %H:%M:%S}", f"{last:%Y-%m-%d %H:%M:%S}")


TRAIN, FRESH, SHIFTED, WILDER, FROZEN = (day(k) for k in range(5))


def process(upset, seed):
    """Two latent factors and noise; in a row of an upset (probability ``upset``, one per
    row) all of them are three times as large, as in a plant's load swings."""
    rng = np.random.default_rng(seed)
    rows = len(upset)
    mixing = np.random.default_rng(7).normal(size=(2, len(POINTS)))
    scale = np.where(rng.random((rows, 1)) < np.reshape(upset, (rows, 1)), 3.0, 1.0)
    latent = rng.standard_normal((rows, 2)) * scale
    noise = 0.3 * rng.standard_normal((rows, len(POINTS))) * scale
    return 50 + 5 * (latent @ mixing + noise)


# Upsets are rare but for the six hours from 06:00, when they are the rule.
UPSETS = np.where((np.arange(DAY) >= 180) & (np.arange(DAY) < 360), 0.7, 0.1)
UNSETTLED = ("2021-03-01 06:00:00", "2021-03-01 11:58:00")


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    folder = tmp_path_factory.mktemp("limits")
    x = np.vstack(
        [process(UPSETS, 1), process(UPSETS, 2), process(UPSETS, 3)]
        + [process(np.full(DAY, 0.6), 4), process(UPSETS, 5)]
    )
    c = POINTS.index("C")
    x[2 * DAY : 3 * DAY, c] += 4 * x[:DAY, c].std(ddof=1)
    e = POINTS.index("E")
    x[4 * DAY + FREEZES_AFTER : 5 * DAY, e] = x[4 * DAY + FREEZES_AFTER, e]
    times = [f"{START + k * STEP:%Y-%m-%d %H:%M:%S}" for k in range(len(x))]
    history = folder / "history.sqlite3"
    with HistoryStore.create(history) as store:
        for j, name in enumerate(POINTS):
            store.write(name, times, x[:, j].tolist())
    return folder, str(history)


@pytest.fixture(scope="module")
def models(plant):
    """Day one trained with each kind of limits, and what `skarvel train` printed."""
    folder, history = plant
    outputs = {}
    for version, extra in (("theory", []), ("empirical", ["--limits", "empirical"])):
        out, err = io.StringIO(), io.StringIO()
        argv = ["train", "--history", history, "--period", ",".join(TRAIN), "--k", "2"]
        argv += ["--id", "m", "--version", version, "--store", str(folder / "m.db"), *extra]
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            assert cli.main(argv) == 0, err.getvalue()
        outputs[version] = (out.getvalue(), err.getvalue())
    return open_store(str(folder / "m.db")), outputs


def training_rows(plant):
    return read_history(plant[1], [TRAIN], POINTS, interval=120_000).table.values


def answer(plant, period, dead=False):
    got = read_history(plant[1], [period], POINTS, interval=120_000, dead=dead)
    return {
        "ClearData": got.table.values.T.tolist(),
        "TimeData": got.table.times,
        "CleaningReport": got.report,
    }


def assessed(plant, store, version, period, dead=False, *, statistic="FAI"):
    periods = None if period is None else [period]
    request = build_request(store, "m", version, periods=periods, statistic=statistic, dead=dead)
    record = store.get("m", version)
    return checks.after_run(request, record, answer(plant, period or TRAIN, dead))


def by_code(found, code):
    return [c for c in found.checks if c.code == code]


def test_training_stores_and_warns_of_its_own_exceedance(plant, models):
    store, outputs = models
    record = store.get("m", "theory")
    info = record["para"]["Model_info"]
    limits = record["para"]["limits"]
    assert (limits["method"], limits["level"]) == ("theory", 0.99)
    x = training_rows(plant)
    assert limits["training"]["rows"] == len(x) == DAY
    for statistic, key in (("T2", "T2CUL_99"), ("SPE", "QCUL_99"), ("FAI", "FAI_limit")):
        values = checks.statistic(info, x, statistic)
        above = int(np.count_nonzero(values > info[key]))
        assert limits["training"][statistic] == {
            "limit": info[key],
            "above": above,
            "share": above / DAY,
        }
        assert limits["theory"][statistic] == info[key]
    fai = limits["training"]["FAI"]
    assert fai["share"] > 4 * checks.NOMINAL_SHARE  # the theory does not fit these data
    warning = (
        f"FAI limit {fai['limit']:.3g} is exceeded by {100 * fai['share']:.1f} % of the "
        f"{DAY} training rows (nominal 1 %)"
    )
    out, err = outputs["theory"]
    assert warning in err and "consider --limits empirical" in err
    stored = [w for w in record["para"]["training_warnings"] if w["figures"]["statistic"] == "FAI"]
    assert warning in stored[0]["message"] and stored[0]["figures"]["above"] == fai["above"]
    assert f"{fai['limit']:.4f}, {100 * fai['share']:.1f} % of training rows above" in out


def test_empirical_limits_are_the_training_quantiles_and_the_engine_uses_them(
    plant, models, monkeypatch
):
    store, outputs = models
    record = store.get("m", "empirical")
    info = record["para"]["Model_info"]
    limits = record["para"]["limits"]
    assert (limits["method"], limits["level"]) == ("empirical", 0.99)
    x = training_rows(plant)
    for statistic, key in (("T2", "T2CUL_99"), ("SPE", "QCUL_99"), ("FAI", "FAI_limit")):
        values = checks.statistic(info, x, statistic)
        # Seven of the 720 rows lie above the limit, the eighth and the rest below.
        ranked = np.sort(values)
        assert ranked[-8] < info[key] < ranked[-7]
        assert limits["training"][statistic]["above"] == 7
    theory = store.get("m", "theory")["para"]["Model_info"]
    assert limits["theory"] == {
        "T2": theory["T2CUL_99"],
        "SPE": theory["QCUL_99"],
        "FAI": theory["FAI_limit"],
    }
    assert info["FAI_limit"] > theory["FAI_limit"]
    assert "empirical" in outputs["empirical"][0] and outputs["empirical"][1] == ""
    request = build_request(store, "m", "empirical", statistic="FAI")
    assert request["Limit_Value"] == info["FAI_limit"]
    # The engine's own combined index of every training row (with expand and fewer
    # than 1000 rows each row is tested once, in order), against that Limit_Value.
    for name in ("Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_c"):
        monkeypatch.setattr(skarvel_recon, name, getattr(native, name))
    monkeypatch.setattr(
        skarvel_recon, "recon_fault_diagnosis_r_l", native.recon_fault_diagnosis_r_l
    )
    state = random.getstate(), np.random.get_state()
    try:
        random.seed(1)
        np.random.seed(1)
        low = [0.0, 3.0, 0.0, 0.0, 0.0]
        result = skarvel_recon.pca(
            info, [], x.tolist(), 0, 1, low, low, "FAI", request["Limit_Value"],
            [[i] for i in range(DAY)], False, True,
        )  # fmt: skip
    finally:
        random.setstate(state[0])
        np.random.set_state(state[1])
    engine = np.array(result["original_line"])
    assert engine.size == DAY
    share = np.count_nonzero(engine > request["Limit_Value"]) / DAY
    assert share == limits["training"]["FAI"]["share"] == 7 / DAY


@pytest.mark.parametrize("version", ["theory", "empirical"])
@pytest.mark.parametrize(
    "period",
    [None, TRAIN, UNSETTLED, FRESH],
    ids=["training-periods", "training-day", "within-training", "fresh-day"],
)
def test_no_misfit_on_the_training_data_or_more_of_the_same(plant, models, period, version):
    store, _ = models
    found = assessed(plant, store, version, period)
    assert found.exceedance is not None and found.exceedance.samples > 100
    assert by_code(found, "model-misfit") == []
    if period in (None, TRAIN) and version == "theory":
        # The theoretical limit is exceeded here as much as on the training rows.
        assert found.exceedance.share > 4 * checks.NOMINAL_SHARE


def test_a_shifted_period_is_a_misfit_naming_the_point_that_moved(plant, models):
    store, _ = models
    found = assessed(plant, store, "theory", SHIFTED)
    (misfit,) = by_code(found, "model-misfit")
    assert [p["point"] for p in misfit.figures["points"]] == ["C"]
    assert misfit.figures["points"][0]["mean_deviation_std"] == pytest.approx(4, abs=0.3)
    assert "these points moved furthest from training: C (" in misfit.message
    assert "--limits empirical" not in misfit.message  # the plant moved, not the limit
    assert misfit.figures["reference"] == "training"
    assert misfit.figures["p_value"] < checks.MISFIT_SIGNIFICANCE
    assert misfit.figures["share"] >= 2 * misfit.figures["reference_share"]


def test_a_wilder_period_under_a_limit_the_training_rows_exceed_says_train_empirical(plant, models):
    store, _ = models
    found = assessed(plant, store, "theory", WILDER)
    (misfit,) = by_code(found, "model-misfit")
    record = store.get("m", "theory")
    trained = record["para"]["limits"]["training"]["FAI"]
    assert misfit.figures["points"] == [] and misfit.figures["miscalibrated"] is True
    assert misfit.figures["reference_share"] == trained["share"]
    assert misfit.figures["training_rows"] == DAY
    assert "even the training rows exceed it" in misfit.message
    assert "train with --limits empirical" in misfit.message
    assert "moved furthest" not in misfit.message


@pytest.mark.parametrize("dead", [True, False], ids=["dead-zone-rule", "no-dead-zone-rule"])
def test_a_frozen_point_is_named_whatever_the_dead_zone_rule(plant, models, dead):
    store, _ = models
    found = assessed(plant, store, "theory", FROZEN, dead=dead)
    frozen = by_code(found, "frozen-point")
    assert [c.point for c in frozen] == ["E"]
    figures = frozen[0].figures
    if dead:
        assert figures["dead_zone"] == DAY - FREEZES_AFTER - 1 and figures["grid_times"] == DAY
    else:
        assert figures["longest_run"] == DAY - FREEZES_AFTER and figures["samples"] == DAY
        assert figures["repeats"] == DAY - FREEZES_AFTER - 1
        assert figures["run_share"] == pytest.approx(0.7)
        assert f"the longest run {DAY - FREEZES_AFTER} samples (70.0 %)" in frozen[0].message


def test_no_point_is_frozen_in_a_period_that_moves(plant, models):
    store, _ = models
    assert by_code(assessed(plant, store, "theory", FRESH), "frozen-point") == []
