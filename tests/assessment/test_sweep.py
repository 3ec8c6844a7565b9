"""Detectability sweeps: guaranteed amplitudes, interpolation, the isolation matrix, and whole
sweeps of the real engine (native recon routines) on a synthetic plant served by the cleaning
service."""

from __future__ import annotations

import math
import types

import numpy as np
import pytest

import skarvel_recon
from skarvel import _recon_native as native
from skarvel import cli
from skarvel.assessment import sweep as sweep_module
from skarvel.assessment.sweep import SweepError, SweepSettings, replay_rows, run_sweep
from skarvel.cli import _run
from skarvel.monitoring import detectability
from skarvel.reports.sweep import NOT_REACHED, format_sweep, write_sweep_report

ROUTINES = [
    "Lars",
    "recon_fault_diagnosis_r",
    "recon_fault_diagnosis_r_c",
    "recon_fault_diagnosis_r_l",
]

# -- the guarantee, against an independent computation ------------------------------------


def plane_model():
    """Four points, K = 2; point 0 is itself the first principal direction, so a bias on it
    never leaves the model's plane."""
    rng = np.random.default_rng(3)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    vec = np.zeros((4, 4))
    vec[0, 0] = 1.0
    vec[1:, 1:] = q
    return {
        "Train_X_mean": [1.0, 2.0, 3.0, 4.0],
        "Train_X_std": [0.5, 2.0, 1.5, 10.0],
        "featValue": [2.0, 1.2, 0.5, 0.3],
        "featVec": vec.tolist(),
        "K": 2,
        "T2CUL_99": 9.0,
        "QCUL_99": 1.7,
    }


def independent_norms(model, statistic):
    """‖C̃ξ‖, ‖Λ^{-1/2}Pᵀξ‖ or ‖Φ^{1/2}ξ‖ for every unit direction ξ, from the textbook forms."""
    vec = np.array(model["featVec"])
    lam = np.array(model["featValue"]) + 1e-5
    k = model["K"]
    n = len(lam)
    p = vec[:, :k]
    out = []
    for i in range(n):
        xi = np.eye(n)[:, i]
        if statistic == "SPE":
            out.append(np.linalg.norm((np.eye(n) - p @ p.T) @ xi))
        elif statistic == "T2":
            out.append(np.linalg.norm(np.diag(lam[:k] ** -0.5) @ p.T @ xi))
        else:
            ii = np.concatenate([lam[:k] * model["T2CUL_99"], [model["QCUL_99"]] * (n - k)])
            phi = vec @ np.diag(1.0 / ii) @ vec.T
            w, v = np.linalg.eigh(phi)
            root = v @ np.diag(np.sqrt(np.clip(w, 0, None))) @ v.T
            out.append(np.linalg.norm(root @ xi))
    return np.array(out)


@pytest.mark.parametrize("statistic, limit", [("SPE", 1.7), ("T2", 9.0), ("FAI", 1.3)])
def test_guaranteed_amplitudes_match_the_textbook_forms(statistic, limit):
    model = plane_model()
    norms = independent_norms(model, statistic)
    got = detectability.guaranteed_amplitudes(model, statistic, limit)
    for i, g in enumerate(got):
        assert g.norm == pytest.approx(norms[i], abs=1e-12)
        if norms[i] < 1e-6:
            assert not g.detectable and g.raw is None
            continue
        sigma = 2 * math.sqrt(limit) / norms[i]
        assert g.sigma == pytest.approx(sigma, rel=1e-10)
        assert g.raw == pytest.approx(sigma * model["Train_X_std"][i], rel=1e-10)


def test_a_point_in_the_model_plane_is_not_detectable_by_spe():
    model = plane_model()
    spe = detectability.guaranteed_amplitudes(model, "SPE", 1.7)
    assert [g.detectable for g in spe] == [False, True, True, True]
    assert spe[0].as_dict()["note"] == "not detectable by SPE"
    # T² and the combined index see it.
    assert detectability.guaranteed_amplitudes(model, "T2", 9.0)[0].detectable
    assert detectability.guaranteed_amplitudes(model, "FAI", 1.3)[0].detectable


def test_the_transform_gives_the_engines_statistics():
    # The combined index of a row is T²/T2CUL_99 + SPE/QCUL_99 for orthonormal loadings.
    model = plane_model()
    y = np.random.default_rng(5).normal(size=(7, 4))
    stat = {
        s: np.sum((y @ detectability.statistic_transform(model, s).T) ** 2, axis=1)
        for s in ("SPE", "T2", "FAI")
    }
    assert np.allclose(stat["FAI"], stat["T2"] / 9.0 + stat["SPE"] / 1.7)


# -- interpolation ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "curve, expected, at_first",
    [
        ([0.1, 0.5, 0.8, 1.0], 3.5, False),
        ([0.2, 0.9, 1.0, 1.0], 2.0, False),  # exactly at a swept amplitude
        ([0.95, 1.0, 1.0, 1.0], 1.0, True),  # already at the smallest amplitude
        ([0.1, 0.95, 0.5, 1.0], 1 + 0.8 / 0.85, False),  # the first crossing counts
        ([0.1, math.nan, 0.3, 1.0], 3 + 0.6 / 0.7, False),  # a gap is skipped
        ([0.1, 0.2, 0.3, 0.89], None, False),
    ],
)
def test_reach_interpolates_between_the_amplitudes_around_the_level(curve, expected, at_first):
    got = detectability.reach([1.0, 2.0, 3.0, 4.0], curve, 0.9)
    if expected is None:
        assert not got.reached
    else:
        assert got.amplitude == pytest.approx(expected)
        assert got.at_first is at_first


# -- whole sweeps on a synthetic plant ----------------------------------------------------

NAMES = ["F1", "F2", "T1", "T2", "P1", "L1"]
MODEL_ID, VERSION = "plant", "v-1"
SIGMAS = [0.25 * k for k in range(1, 25)]


def plant(rows, rng):
    """Two latent drivers seen by six sensors, with sensor noise: a normal-operation plant."""
    loadings = np.array([[1.0, 0.2], [0.9, -0.3], [0.1, 1.0], [-0.4, 0.8], [0.6, 0.6], [0.5, -0.7]])
    scale = np.array([1.0, 3.0, 0.2, 50.0, 1.0, 7.0])
    offset = np.array([10.0, 200.0, 30.0, 1000.0, 5.0, 60.0])
    latent = rng.normal(size=(rows, 2))
    return offset + scale * (latent @ loadings.T + 0.3 * rng.normal(size=(rows, 6)))


def times(rows, start_minute=0):
    return [
        f"2021-01-{1 + (m // 1440):02d} {(m // 60) % 24:02d}:{m % 60:02d}:00"
        for m in range(start_minute, start_minute + rows)
    ]


@pytest.fixture(scope="module")
def plant_engine(tmp_path_factory):
    """skarvel_recon with the native routines, a model trained on the plant, and the cleaning
    service serving 1200 further rows of the same plant; yields (engine, request, record)."""
    from skarvel.monitoring.train import train_model
    from skarvel.service import start_background
    from skarvel.service.data import Table
    from skarvel.stores.history import HistoryStore

    rng = np.random.default_rng(2024)
    train = plant(2000, rng)
    record = train_model(train, NAMES, [(times(1)[0], times(2000)[-1])], k=2)
    test_times = times(1200, start_minute=3000)
    # A later day on which T1 reads 4 training standard deviations low: a drifted sensor.
    drift_times = times(1200, start_minute=6000)
    drifted = plant(1200, rng)
    drifted[:, 2] -= 4.0 * record["para"]["Model_info"]["Train_X_std"][2]
    history = tmp_path_factory.mktemp("plant") / "history.sqlite3"
    with HistoryStore.create(history) as store:
        store.import_table(Table(test_times, NAMES, plant(1200, rng)))
        store.import_table(Table(drift_times, NAMES, drifted))
    request = {
        "Model_id": MODEL_ID,
        "version": VERSION,
        "Test_Data": {
            "time": f"{test_times[0]},{test_times[-1]}",
            "points": ",".join(NAMES),
            "interval": 60000,
        },
        "dead": ",".join(["0"] * 6),
        "limit": ",".join(["0"] * 6),
        "uplow": ";".join(["null,null"] * 6),
        "condition": "",
        "Test_Type": "SPE",
        "Limit_Value": record["para"]["Model_info"]["QCUL_99"],
        "number_sample": 1500,
        "expand": False,
        "assess": [],
    }
    with (
        start_background(history, host="127.0.0.1", port=0) as service,
        pytest.MonkeyPatch.context() as mp,
    ):
        config = types.SimpleNamespace(
            _CLEAN_IP=service.host_port,
            get_model_by_id_and_version=lambda model_id, version: record,
        )
        mp.setattr(skarvel_recon, "config", config)
        for name in ROUTINES:
            mp.setattr(skarvel_recon, name, getattr(native, name))
        yield skarvel_recon, request, record


def recording_single_tests(mp, records):
    """Keep the record of every single test of the sweeps run within ``mp``, with its
    upper amplitudes under "amplitude" (as cleanmain would add them)."""
    run_single = sweep_module.single_test

    def single_test(engine, *args):
        original = engine.pca

        def pca(*pca_args):
            record = original(*pca_args)
            records.append(dict(record, amplitude=list(pca_args[6])))
            return record

        engine.pca = pca
        try:
            return run_single(engine, *args)
        finally:
            engine.pca = original

    mp.setattr(sweep_module, "single_test", single_test)


@pytest.fixture(scope="module")
def spe_sweep(plant_engine):
    """One SPE sweep, with the record of every single test it ran."""
    engine, request, _ = plant_engine
    records = []
    with pytest.MonkeyPatch.context() as mp:
        recording_single_tests(mp, records)
        result = run_sweep(engine, request, SweepSettings(sigmas=SIGMAS, seed=11))
    return result, records


def test_sweep_tests_the_rows_the_host_replays(spe_sweep):
    result, _ = spe_sweep
    assert result["rows"]["rows_check"] == "same rows"
    assert result["rows"]["per_test"] == 1500 and result["rows"]["data"] == 1200
    assert [p["point"] for p in result["points"]] == NAMES
    for p in result["points"]:
        assert len(p["detected"]) == len(p["found"]) == len(SIGMAS)
        assert p["detected"][-1] == 1.0  # 6σ is far beyond this plant's limit


def test_detected_curve_against_the_single_test_record(spe_sweep, plant_engine):
    # The first point's single test draws the rows of the first specification of every main
    # run; its record holds them (rounded to 3 decimals), so the whole detected curve of that
    # point follows from the record alone, with the textbook SPE.
    result, records = spe_sweep
    _, request, record = plant_engine
    info = record["para"]["Model_info"]
    rows = np.array(records[0]["test_data"]).T
    y = (rows - np.array(info["Train_X_mean"])) / np.array(info["Train_X_std"])
    p = np.array(info["featVec"])[:, : info["K"]]
    residual = np.eye(6) - p @ p.T
    curve = []
    for sigma in SIGMAS:
        faulty = y + sigma * np.eye(6)[0]
        curve.append(np.mean(np.sum((faulty @ residual) ** 2, axis=1) > request["Limit_Value"]))
    detected = result["points"][0]["detected"]
    # A row at the limit may round across it.
    assert np.max(np.abs(np.array(detected) - curve)) <= 2 / len(rows)
    assert min(detected) < 0.5 < 0.99 < max(detected)  # the curve crosses the level


def test_found_never_lies_above_detected(spe_sweep):
    # A row within the limit is not diagnosed, so on the same rows found <= detected; the
    # engine rounds its rate to 3 decimals.
    result, _ = spe_sweep
    for p in result["points"]:
        found, detected = np.array(p["found"]), np.array(p["detected"])
        assert np.all(found <= detected + 0.0005 + 1e-12), p["point"]
        assert found.max() > 0.9  # the diagnosis does find this plant's faults


@pytest.mark.parametrize("test_type, limit_key", [("FAI", "FAI_limit"), ("T2", "T2CUL_99")])
def test_found_never_lies_above_detected_for_the_other_statistics(
    plant_engine, test_type, limit_key
):
    # The host's statistic is the one the engine's estimation compares with the limit.
    engine, request, record = plant_engine
    limit = record["para"]["Model_info"][limit_key]
    request = dict(request, Test_Type=test_type, Limit_Value=limit)
    result = run_sweep(engine, request, SweepSettings(sigmas=[1.0, 3.0, 6.0, 9.0], seed=8))
    assert result["statistic"] == test_type and result["rows"]["rows_check"] == "same rows"
    for p in result["points"]:
        assert np.all(np.array(p["found"]) <= np.array(p["detected"]) + 0.0005 + 1e-12)
        assert max(p["found"]) > 0.05  # T² sees a single-sensor bias only weakly
        assert p["guaranteed"]["statistic"] == test_type


def test_measured_minimum_detectable_spe_fault_lies_at_or_below_the_guarantee(spe_sweep):
    result, _ = spe_sweep
    level = result["level"]
    normal = [p for p in result["points"] if p["clean_above_limit"] <= 1 - level]
    assert len(normal) >= 5, [p["clean_above_limit"] for p in result["points"]]
    for p in normal:
        assert p["short_of_guarantee"] is False
        guaranteed = p["guaranteed"]
        assert guaranteed["statistic"] == "SPE" and guaranteed["detectable"]
        assert guaranteed["sigma"] < SIGMAS[-1]  # inside the sweep, so the claim is tested
        measured = p["min_detectable"]
        assert measured["reached"], p["point"]
        assert measured["sigma"] <= guaranteed["sigma"], p["point"]
        assert measured["raw"] == pytest.approx(measured["sigma"] * p["std"])


def test_isolation_matrix_counts_named_points_in_the_single_test_records(spe_sweep):
    result, records = spe_sweep
    matrix = result["isolation"]["matrix"]
    assert len(records) == len(NAMES)
    for i, record in enumerate(records):
        rows = len(record["error_data"][0])
        for j in range(len(NAMES)):
            if j == i:
                assert matrix[i][j] == record["fdr_variable"][i]
            else:
                named = sum(1 for value in record["error_data"][j] if value != 0)
                assert matrix[i][j] == named / rows
        # The single test ran at the sweep's amplitude nearest 4σ, on point i alone.
        amplitude = [float(v) for v in record["amplitude"]]
        assert amplitude[i] == pytest.approx(4.0 * result["points"][i]["std"])
        assert [j for j, v in enumerate(amplitude) if v != 0] == [i]
    blamed = result["points"][0]["blame"]
    others = [matrix[0][j] for j in range(1, len(NAMES))]
    assert blamed["most_blamed_share"] == max(others)
    pairs = result["confusable_pairs"]
    assert [p["share"] for p in pairs] == sorted((p["share"] for p in pairs), reverse=True)


def test_a_drifted_sensor_is_reported_as_data_that_are_not_normal(plant_engine):
    # T1 reads 4σ low all day: every fault-free row is above the SPE limit, and offsets
    # up to 4σ first cancel the drift. The guarantee does not apply to such data.
    engine, request, _ = plant_engine
    day = times(1200, start_minute=6000)
    request = dict(request, Test_Data=dict(request["Test_Data"], time=f"{day[0]},{day[-1]}"))
    result = run_sweep(engine, request, SweepSettings(sigmas=[1.0, 4.0, 8.0], seed=4))
    assert all(p["clean_above_limit"] > 0.9 and not p["data_normal"] for p in result["points"])
    t1 = result["points"][2]
    assert t1["point"] == "T1" and t1["detected"][1] < 0.5 < t1["detected"][0]
    text = format_sweep(result)
    assert "fault-free test rows above the limit in more than 10% of the rows" in text
    assert text.rstrip().endswith("all points")


def test_an_engine_that_draws_other_rows_is_flagged(plant_engine):
    engine, request, _ = plant_engine
    original_main, original_pca = engine.main, engine.pca

    def drawing_first(driver):
        def run(*args):
            np.random.random_sample()  # one draw more than the documented order
            return driver(*args)

        return run

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(engine, "main", drawing_first(original_main))
        # The single tests call the engine's pca, as cleanmain does.
        mp.setattr(engine, "pca", drawing_first(original_pca))
        result = run_sweep(engine, request, SweepSettings(sigmas=[2.0], seed=1, points=["F1"]))
    assert result["rows"]["rows_check"] == "other rows"
    assert any("other rows than the host replayed" in note for note in result["notes"])
    assert "other rows" in format_sweep(result)


def test_seed_repeats_a_sweep_exactly(plant_engine):
    engine, request, _ = plant_engine
    # expand with 1000 rows or more: the engine draws without replacement (random.sample).
    request = dict(request, expand=True, number_sample=400, Test_Type="FAI", Limit_Value=5.0)

    def sweep(seed):
        result = run_sweep(engine, request, SweepSettings(sigmas=[1.0, 3.0], seed=seed))
        result.pop("timing")
        return result

    first, again, other = sweep(5), sweep(5), sweep(6)
    assert first == again
    assert first["rows"]["rows_check"] == "same rows" and first["rows"]["per_test"] == 400
    assert [p["detected"] for p in first["points"]] != [p["detected"] for p in other["points"]]


def test_replay_draws_the_rows_of_each_specification_in_turn():
    rows = replay_rows(50, 30, False, 3, seed=1)
    np.random.seed(1)
    expected = []
    for _ in range(3):
        expected.append(np.random.choice(50, 30))
        np.random.random_sample((30, 1))
    assert all(np.array_equal(a, b) for a, b in zip(rows, expected))
    assert np.array_equal(replay_rows(50, 30, True, 1, seed=1)[0], np.arange(50))


def test_raw_amplitudes_and_an_unreached_level(plant_engine, tmp_path):
    engine, request, record = plant_engine
    std = record["para"]["Model_info"]["Train_X_std"]
    result = run_sweep(
        engine, request, SweepSettings(amplitudes=[0.05, 0.1], seed=2, points=["F1", "T2"])
    )
    assert [p["point"] for p in result["points"]] == ["F1", "T2"]
    for p in result["points"]:
        assert p["amplitude"] == [0.05, 0.1]
        assert p["amplitude_sigma"] == pytest.approx([0.05 / p["std"], 0.1 / p["std"]])
    # 0.1 is a tenth of F1's std but a five-hundredth of T2's: nothing detects that.
    assert result["points"][1]["std"] == std[3]
    assert not result["points"][1]["min_detectable"]["reached"]
    text = format_sweep(result)
    assert NOT_REACHED in text
    report = write_sweep_report(result, tmp_path / "report")
    page = report.html.read_text(encoding="utf-8")
    assert page.count("data:image/png;base64,") == 3 and NOT_REACHED in page


# -- failures -----------------------------------------------------------------------------


def test_an_engine_error_document_stops_the_sweep_with_its_report():
    msg = "Traceback (most recent call last):\n  ...\nLookupError: no model 'x' in version 'v'\n"
    engine = types.SimpleNamespace(
        pca=None, main=lambda info: [{"CleanOrNot": False, "msg": msg}], cleanmain=None
    )
    request = {"Test_Data": {"points": "A,B"}, "Limit_Value": 1.0}
    with pytest.raises(SweepError) as caught:
        run_sweep(engine, request, SweepSettings(seed=1))
    assert (
        str(caught.value) == "skarvel_recon.main failed: LookupError: no model 'x' in version 'v'"
    )
    assert caught.value.driver == "main" and caught.value.run.answer[0]["msg"] == msg
    assert engine.pca is None  # restored


@pytest.mark.parametrize(
    "settings, message",
    [
        (SweepSettings(sigmas=[]), "at least one amplitude"),
        (SweepSettings(sigmas=[1.0, -2.0]), "positive"),
        (SweepSettings(level=1.5), "--level"),
        (SweepSettings(points=["A", "Z"]), "not points of the request: Z"),
    ],
)
def test_unusable_settings_are_refused_before_any_run(settings, message):
    engine = types.SimpleNamespace(main=None)  # calling it would fail
    with pytest.raises(SweepError, match=message):
        run_sweep(engine, {"Test_Data": {"points": "A,B"}}, settings)


def test_sweep_command_reports_the_engine_failure(tmp_path, monkeypatch, capsys):
    import json

    msg = "Traceback (most recent call last):\nLookupError: no model 'x'\n"
    engine = types.SimpleNamespace(pca=None, main=lambda info: [{"CleanOrNot": False, "msg": msg}])
    monkeypatch.setattr(_run, "load_engine", lambda activate=True, clean_ip=None: engine)
    monkeypatch.setattr(_run, "check_request", lambda *args, **kwargs: [])
    path = tmp_path / "r.json"
    path.write_text(json.dumps({"Test_Data": {"points": "A,B"}, "Limit_Value": 1}))
    argv = ["sweep", str(path), "--out", str(tmp_path / "out"), "--seed", "1", "--verbose"]
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert "skarvel_recon.main: LookupError: no model 'x'" in err
    assert "Traceback" in err


@pytest.mark.parametrize(
    "argv",
    [
        ["sweep", "r.json", "--sigmas", "1,x"],
        ["sweep", "r.json", "--sigmas", "0,1"],
        ["sweep", "r.json", "--sigmas", "1", "--amplitudes", "2"],
        ["sweep", "r.json", "--level", "0"],
        ["sweep", "r.json", "--blame-sigma", "-4"],
    ],
)
def test_sweep_usage_errors_exit_2(argv, capsys):
    with pytest.raises(SystemExit) as caught:
        cli.main(argv)
    assert caught.value.code == 2


def fake_driver_engine(model, data):
    """An engine whose main hands ``model`` and ``data`` to the pca bound in its namespace."""
    engine = types.SimpleNamespace(pca=None)

    def main(info):
        engine.pca(model, [], data, 10, 1, [1.0, 0.0], [1.0, 0.0], "SPE", 1.0, [[0]] * len(data))
        return {"CleanOrNot": True, "time": "t", "BeforeCleanSamNum": 1, "AfterCleanSamNum": 1}

    engine.main = main
    return engine


@pytest.mark.parametrize(
    "model, data, message",
    [
        ({"featValue": [1.0, 1.0]}, [[0.0, 0.0]], "parameter block cannot be used: KeyError"),
        (dict(plane_model(), featValue=[1.0]), [[0.0, 0.0]], "the model has 1 variables"),
        (plane_model(), [], "the cleaning service left no test data"),
    ],
)
def test_what_the_driver_hands_pca_is_checked_before_the_runs(model, data, message):
    request = {"Test_Data": {"points": "A,B"}, "Limit_Value": 1.0}
    with pytest.raises(SweepError, match=message):
        run_sweep(fake_driver_engine(model, data), request, SweepSettings(seed=1))


def test_a_sweep_asks_the_cleaning_service_once_and_gets_the_same_numbers(
    plant_engine, monkeypatch
):
    import requests as http

    from skarvel.assessment import engine as host_engine

    engine, request, _ = plant_engine
    asked = []

    class Counting:
        """The HTTP client as the drivers use it, counting what they ask."""

        def get(self, url, *args, **kwargs):
            asked.append(url)
            return http.get(url, *args, **kwargs)

        def __getattr__(self, name):
            return getattr(http, name)

    monkeypatch.setattr(engine, "requests", Counting())

    def sweep():
        asked.clear()
        result = run_sweep(engine, request, SweepSettings(sigmas=[1.0, 3.0], seed=5))
        result.pop("timing")
        return result, len(asked), len(set(asked))

    shared, calls, queries = sweep()
    # Without the shared answers every run asks again (one query, many times).
    monkeypatch.setattr(host_engine.AnswerCache, "get", lambda self, url: None)
    alone, calls_alone, queries_alone = sweep()
    assert shared == alone
    assert (calls, queries) == (1, 1)
    # The capture and the two main runs ask; the single tests use the data fetched.
    assert calls_alone == 3 and queries_alone == 1


# -- the single tests against the full cleanmain records -------------------------------


def isolation_from_cleanmain(engine, request, result, seed):
    """The isolation matrix, the false-alarm rates, the healthy-blamed shares and the rows
    check as the full cleanmain records of the same single tests give them."""
    from skarvel.assessment.engine import run_driver
    from skarvel.assessment.rates import healthy_blamed_share

    n = len(result["isolation"]["names"])
    base = {k: v for k, v in request.items() if k not in ("assess", "data")}
    data_rows = replay_rows(
        result["rows"]["data"], request["number_sample"], request.get("expand", True), 1, seed
    )[0]
    # Every single test is seeded alike: all draw the same rows, those of the replay.
    matrix, far, healthy, rows_same = [], [], [], True
    expected = None
    for p in result["points"]:
        i, amplitude = p["position"], p["blame"]["raw"]
        offsets = ",".join(repr(float(amplitude)) if j == i else "0" for j in range(n))
        single = dict(base, number_fault_variable=1, low_f=offsets, high_f=offsets)
        record = run_driver(engine, "cleanmain", single, seed).answer
        assert record["CleanOrNot"] is True and record["amplitude"][i] == amplitude
        matrix.append(detectability.isolation_row(record, i).tolist())
        far.append(float(record["far_variable"][i]))
        healthy.append(healthy_blamed_share(record, [i]))
        test_data = np.asarray(record["test_data"], dtype=float)
        if expected is None:
            expected = test_data
        rows_same = rows_same and test_data.shape[1] == len(data_rows)
        rows_same = rows_same and np.array_equal(test_data, expected)
    return matrix, far, healthy, rows_same


@pytest.mark.parametrize(
    "changes, settings",
    [
        ({}, SweepSettings(sigmas=[1.0, 4.0], seed=3)),
        (
            {"Test_Type": "FAI", "Limit_Value": 5.0, "expand": True, "number_sample": 400},
            SweepSettings(sigmas=[2.0], seed=9, blame_sigma=2.5, points=["F2", "T1", "L1"]),
        ),
        ({"number_sample": 300}, SweepSettings(amplitudes=[0.5, 3.0], seed=21)),
    ],
)
def test_the_single_tests_give_the_matrix_of_the_full_cleanmain_records(
    plant_engine, changes, settings
):
    engine, request, _ = plant_engine
    request = dict(request, **changes)
    result = run_sweep(engine, request, settings)
    matrix, far, healthy, rows_same = isolation_from_cleanmain(
        engine, request, result, settings.seed
    )
    assert result["isolation"]["matrix"] == matrix  # exactly: the same counts, the same rates
    assert [p["blame"]["false_alarm_rate"] for p in result["points"]] == far
    assert [p["blame"]["healthy_blamed_rows"] for p in result["points"]] == healthy
    assert result["rows"]["rows_check"] == ("same rows" if rows_same else "other rows")
    assert rows_same
    # Someone is blamed somewhere, so the comparison is not one of empty matrices.
    assert any(v > 0 for k, row in enumerate(matrix) for j, v in enumerate(row) if j != k)


def test_a_failing_pca_in_the_single_tests_stops_the_sweep_with_its_report(plant_engine):
    engine, request, _ = plant_engine
    original = engine.pca
    calls = []

    def failing_single(engine, *args):
        def broken(*pca_args):
            calls.append(pca_args)
            raise FloatingPointError("no more rows")

        engine.pca = broken
        try:
            return run_single(engine, *args)
        finally:
            engine.pca = original

    run_single = sweep_module.single_test
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(sweep_module, "single_test", failing_single)
        with pytest.raises(SweepError) as caught:
            run_sweep(engine, request, SweepSettings(sigmas=[2.0], seed=1, points=["T1"]))
    assert engine.pca is original and len(calls) == 1
    error = caught.value
    assert str(error) == (
        "skarvel_recon.pca (the single test on T1) failed: FloatingPointError: no more rows"
    )
    assert error.driver == "cleanmain" and error.run.exchange is None
    assert "FloatingPointError: no more rows" in error.run.answer[0]["msg"]
    offsets = error.request["low_f"].split(",")
    assert error.request["high_f"] == error.request["low_f"] and float(offsets[2]) > 0
    assert "assess" not in error.request
