"""The trainer: PCA model records from normal-operation data, their limits, and `skarvel train`."""

import json
from pathlib import Path

import numpy as np
import pytest
from scipy import stats

from skarvel.cli import main as cli_main
from skarvel.monitoring.train import (
    TooFewRowsError,
    combined_limit,
    spe_limit,
    t2_limit,
    train_model,
)
from skarvel.service.data import read_tep
from skarvel.stores.models import MODEL_INFO_KEYS, SQLiteModelStore

PERIODS = [("2021-01-01 00:00:00", "2021-01-02 00:00:00")]


def latent_data(n=400, p=6, seed=3):
    """Correlated data: two latent factors plus noise, on very different scales."""
    mix = np.random.default_rng(100 + p).normal(size=(2, p))  # the process: fixed per size
    rng = np.random.default_rng(seed)
    factors = rng.normal(size=(n, 2))
    x = factors @ mix + 0.3 * rng.normal(size=(n, p))
    return x * np.linspace(1, 1000, p) + np.arange(p) * 50.0


def names(p):
    return [f"P{i}" for i in range(p)]


def test_t2_limit_for_nine_components_and_500_samples():
    assert round(t2_limit(9, 500), 4) == 22.3948


def test_t2_limit_tends_to_chi_square_for_many_samples():
    assert t2_limit(3, 10**8) == pytest.approx(stats.chi2.ppf(0.99, 3), rel=1e-5)


@pytest.mark.parametrize("k, n", [(0, 10), (10, 10), (12, 10)])
def test_t2_limit_needs_fewer_components_than_samples(k, n):
    with pytest.raises(ValueError):
        t2_limit(k, n)


@pytest.mark.parametrize(
    "eigenvalues",
    [[0.5] * 8, [0.9, 0.5, 0.3, 0.2, 0.1, 0.05], [2.0, 1.0]],
)
def test_spe_limit_matches_the_simulated_99th_percentile(eigenvalues):
    """SPE of normal data is a weighted sum of χ²(1) variables, one per residual eigenvalue."""
    rng = np.random.default_rng(11)
    lam = np.array(eigenvalues)
    spe = (rng.standard_normal((400_000, lam.size)) ** 2) @ lam
    limit, method = spe_limit(lam)
    assert method == "jackson-mudholkar"
    assert limit == pytest.approx(np.quantile(spe, 0.99), rel=0.06)  # an approximation


def test_spe_limit_for_equal_eigenvalues_is_scaled_chi_square():
    limit, _ = spe_limit([0.5] * 8)
    assert limit == pytest.approx(0.5 * stats.chi2.ppf(0.99, 8), rel=0.01)


@pytest.mark.parametrize("small, count", [(0.01, 100), (0.1, 10)])
def test_spe_limit_falls_back_where_jackson_mudholkar_breaks_down(small, count):
    # One dominant residual eigenvalue and many small ones: h0 < 0.
    lam = np.array([1.0] + [small] * count)
    limit, method = spe_limit(lam)
    assert method == "pearson"
    rng = np.random.default_rng(5)
    spe = (rng.standard_normal((100_000, lam.size)) ** 2) @ lam
    assert limit == pytest.approx(np.quantile(spe, 0.99), rel=0.03)


def test_spe_limit_needs_residual_variance():
    with pytest.raises(ValueError, match="no variance"):
        spe_limit([0.0, 0.0])


def test_combined_limit_matches_closed_form():
    """With S = P Λ Pᵀ over all components, tr(Sφ) = K/T2 + θ1/Q and tr((Sφ)²) = K/T2² + θ2/Q²."""
    rng = np.random.default_rng(2)
    q_mat, _ = np.linalg.qr(rng.normal(size=(7, 7)))
    lam = np.array([3.0, 1.5, 1.0, 0.6, 0.4, 0.3, 0.2])
    corr = q_mat @ np.diag(lam) @ q_mat.T
    k, t2, q = 3, 12.0, 2.5
    got = combined_limit(corr, q_mat[:, :k], lam[:k], t2, q)
    th1, th2 = lam[k:].sum(), (lam[k:] ** 2).sum()
    a = k / t2 + th1 / q
    b = k / t2**2 + th2 / q**2
    assert got == pytest.approx(b / a * stats.chi2.ppf(0.99, a * a / b), rel=1e-10)


def test_trained_record_layout():
    x = latent_data()
    rec = train_model(x, names(6), PERIODS)
    assert list(rec) == ["pointInfo", "trainTime", "para"]
    assert rec["pointInfo"] == [{"name": f"P{i}", "lock": False} for i in range(6)]
    assert rec["trainTime"] == [{"st": PERIODS[0][0], "et": PERIODS[0][1]}]
    info = rec["para"]["Model_info"]
    assert list(info)[:7] == list(MODEL_INFO_KEYS)
    assert isinstance(info["K"], int)
    assert info["n_train"] == 400
    for key in ("Train_X_mean", "Train_X_std", "featValue"):
        assert len(info[key]) == 6 and all(isinstance(v, float) for v in info[key])
    assert np.shape(info["featVec"]) == (6, 6)
    json.dumps(rec, allow_nan=False)  # plain, strict JSON values only


def test_trained_model_is_the_pca_of_the_correlation_matrix():
    x = latent_data()
    info = train_model(x, names(6), PERIODS)["para"]["Model_info"]
    np.testing.assert_allclose(info["Train_X_mean"], x.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(info["Train_X_std"], x.std(axis=0, ddof=1), rtol=1e-12)
    corr = np.corrcoef(x, rowvar=False)
    lam = np.array(info["featValue"])
    vec = np.array(info["featVec"])
    assert np.all(np.diff(lam) <= 0)
    assert lam.sum() == pytest.approx(6.0)
    np.testing.assert_allclose(lam, np.sort(np.linalg.eigvalsh(corr))[::-1], atol=1e-10)
    np.testing.assert_allclose(vec.T @ vec, np.eye(6), atol=1e-10)
    np.testing.assert_allclose(corr @ vec, vec * lam, atol=1e-10)  # columns are the eigenvectors
    k, n = info["K"], 400
    cum = np.cumsum(lam) / lam.sum()
    assert cum[k - 1] >= 0.85 > (cum[k - 2] if k > 1 else 0)
    assert info["cpv"] == pytest.approx(cum[k - 1])
    f = stats.f.ppf(0.99, k, n - k)
    assert info["T2CUL_99"] == pytest.approx(k * (n * n - 1) / (n * (n - k)) * f, rel=1e-12)
    assert info["QCUL_99"] > lam[k:].sum()  # above the mean SPE
    assert info["FAI_limit"] > 0


def test_limits_hold_about_one_percent_of_fresh_normal_data():
    """Train on one sample of a process and count alarms on a second, larger one."""
    x = latent_data(n=3000, seed=1)
    fresh = latent_data(n=20000, seed=2)  # same process, other samples
    info = train_model(x, names(6), PERIODS, k=2)["para"]["Model_info"]
    z = (fresh - info["Train_X_mean"]) / np.array(info["Train_X_std"])
    p = np.array(info["featVec"])[:, :2]
    lam = np.array(info["featValue"])[:2]
    scores = z @ p
    t2 = (scores**2 / lam).sum(axis=1)
    spe = ((z - scores @ p.T) ** 2).sum(axis=1)
    fai = t2 / info["T2CUL_99"] + spe / info["QCUL_99"]
    for stat, limit in ((t2, info["T2CUL_99"]), (spe, info["QCUL_99"]), (fai, info["FAI_limit"])):
        assert 0.004 < np.mean(stat > limit) < 0.02


def test_rows_with_missing_values_are_left_out():
    x = latent_data()
    holed = x.copy()
    holed[[3, 50, 51], [0, 2, 5]] = np.nan
    holed[7, 1] = np.inf
    info = train_model(holed, names(6), PERIODS)["para"]["Model_info"]
    clean = np.delete(x, [3, 7, 50, 51], axis=0)
    ref = train_model(clean, names(6), PERIODS)["para"]["Model_info"]
    assert info["n_train"] == 396
    for key in ("Train_X_mean", "Train_X_std", "featValue", "featVec", "T2CUL_99", "QCUL_99"):
        np.testing.assert_allclose(info[key], ref[key], rtol=1e-12)


def test_same_data_give_the_same_model():
    x = latent_data()
    a = train_model(x, names(6), PERIODS)
    b = train_model(x.copy(), names(6), PERIODS)
    assert a == b
    # Signs are fixed: each component's largest loading is positive.
    vec = np.array(a["para"]["Model_info"]["featVec"])
    assert np.all(vec[np.argmax(np.abs(vec), axis=0), np.arange(6)] > 0)


@pytest.mark.parametrize("k", [1, 3, 5])
def test_given_k(k):
    assert train_model(latent_data(), names(6), PERIODS, k=k)["para"]["Model_info"]["K"] == k


@pytest.mark.parametrize("cpv, k", [(1e-6, 1), (1.0, 5)])
def test_cpv_extremes(cpv, k):
    assert train_model(latent_data(), names(6), PERIODS, cpv=cpv)["para"]["Model_info"]["K"] == k


@pytest.mark.parametrize(
    "kwargs, words",
    [
        ({"k": 0}, "k must be between 1 and 5"),
        ({"k": 6}, "k must be between 1 and 5"),
        ({"k": 2.5}, "k must be an integer"),
        ({"cpv": 0}, "cpv must be a fraction"),
        ({"cpv": 1.5}, "cpv must be a fraction"),
    ],
)
def test_bad_component_settings(kwargs, words):
    with pytest.raises(ValueError, match=words):
        train_model(latent_data(), names(6), PERIODS, **kwargs)


def test_constant_and_missing_points_are_refused_by_name():
    x = latent_data()
    x[:, 1] = 42.0
    x[:, 4] = np.nan
    with pytest.raises(ValueError) as info:
        train_model(x, names(6), PERIODS)
    msg = str(info.value)
    assert "P1 (constant)" in msg and "P4 (all missing)" in msg
    for other in ("P0", "P2", "P3", "P5"):
        assert other not in msg


def test_drop_bad_leaves_them_out():
    x = latent_data()
    good = train_model(np.delete(x, [1, 4], axis=1), ["P0", "P2", "P3", "P5"], PERIODS)
    x[:, 1] = 42.0
    x[:, 4] = np.nan
    rec = train_model(x, names(6), PERIODS, drop_bad=True)
    assert [p["name"] for p in rec["pointInfo"]] == ["P0", "P2", "P3", "P5"]
    assert rec["para"]["dropped_points"] == {"P4": "all missing", "P1": "constant"}
    assert rec["para"]["Model_info"] == good["para"]["Model_info"]


def test_constant_after_missing_rows_removed():
    x = latent_data(n=50)
    x[:, 2] = 1.0
    x[0, 2] = 9.0
    x[0, 3] = np.nan  # the only row where P2 varies is incomplete
    with pytest.raises(ValueError, match=r"P2 \(constant\)"):
        train_model(x, names(6), PERIODS)


@pytest.mark.parametrize(
    "values, point_names, periods, words",
    [
        (np.zeros(5), ["a"], PERIODS, "rows × points"),
        (np.ones((5, 3)), ["a", "b"], PERIODS, "3 data columns but 2 point names"),
        (latent_data(p=3), ["a", "b", "a"], PERIODS, "duplicate point names: a"),
        (latent_data(p=3), ["a", "b", "c"], [], "at least one training period"),
        (latent_data(p=3), ["a", "b", "c"], [("2021-01-01",)], "training period 0"),
        (latent_data(p=3), ["a", "b", "c"], [(1, 2)], "text bounds"),
        (latent_data(p=3), ["a", "b", "c"], "2021-01-01,2021-01-02", "list of"),
        (
            latent_data(n=2, p=3),
            ["a", "b", "c"],
            PERIODS,
            "2 rows for 3 points: a PCA model needs more rows than points",
        ),
        (latent_data(p=1), ["a"], PERIODS, "at least 2 usable points"),
    ],
)
def test_unusable_input_is_refused_clearly(values, point_names, periods, words):
    with pytest.raises(ValueError, match=words):
        train_model(values, point_names, periods)


def test_periods_as_mappings():
    rec = train_model(latent_data(), names(6), [{"st": "a", "et": "b"}, ("c", "d")])
    assert rec["trainTime"] == [{"st": "a", "et": "b"}, {"st": "c", "et": "d"}]


def test_record_is_accepted_by_the_store(tmp_path):
    rec = train_model(latent_data(), names(6), PERIODS)
    s = SQLiteModelStore(str(tmp_path / "m.sqlite3"))
    s.put("m", "v1", rec)
    assert s.get("m", "v1") == rec


def test_tennessee_eastman_false_alarms_on_held_out_normal_data():
    points = [f"XMEAS({i})" for i in range(1, 23)] + [f"XMV({i})" for i in range(1, 12)]
    train = read_tep("d00").select(points)
    # Two valves follow their controlled measurement to 8 digits: the same signal twice.
    record = train_model(train.values, train.names, train.periods(), drop_bad=True)
    assert record["para"]["dropped_points"] == {
        "XMV(7)": "collinear with XMEAS(12), correlation +0.99999996",
        "XMV(8)": "collinear with XMEAS(15), correlation +0.99999995",
    }
    info = record["para"]["Model_info"]
    test = read_tep("d00_te").select([p["name"] for p in record["pointInfo"]])
    k = info["K"]
    z = (test.values - info["Train_X_mean"]) / np.array(info["Train_X_std"])
    p = np.array(info["featVec"])[:, :k]
    scores = z @ p
    t2 = (scores**2 / np.array(info["featValue"])[:k]).sum(axis=1)
    spe = ((z - scores @ p.T) ** 2).sum(axis=1)
    assert np.mean(t2 > info["T2CUL_99"]) < 0.06
    assert np.mean(spe > info["QCUL_99"]) < 0.06


# -- skarvel train ----------------------------------------------------------


@pytest.fixture
def csv_file(tmp_path):
    x = latent_data(n=60, p=4)
    lines = ["time,A,B,C,D"]
    for i, row in enumerate(x):
        cells = [f"{v:.6f}" for v in row]
        if i == 5:
            cells[2] = "Bad"
        lines.append(f"2021-07-14 {i // 60:02d}:{i % 60:02d}:00," + ",".join(cells))
    path = tmp_path / "normal.csv"
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def test_cli_train_csv_and_store(csv_file, tmp_path, capsys):
    store = str(tmp_path / "models.sqlite3")
    code = cli_main(
        ["train", "--csv", csv_file, "--id", "u1", "--version", "v1", "--k", "2", "--store", store]
    )
    assert code == 0
    out = capsys.readouterr().out
    assert (
        "59 of 60" in out and store in out and "2021-07-14 00:00:00 .. 2021-07-14 00:59:00" in out
    )
    rec = SQLiteModelStore(store).get("u1", "v1")
    assert [p["name"] for p in rec["pointInfo"]] == ["A", "B", "C", "D"]
    assert rec["para"]["Model_info"]["K"] == 2
    assert rec["trainTime"] == [{"st": "2021-07-14 00:00:00", "et": "2021-07-14 00:59:00"}]


def test_cli_train_test_model_with_points_and_env_store(csv_file, tmp_path, monkeypatch, capsys):
    store = str(tmp_path / "env.sqlite3")
    monkeypatch.setenv("SKARVEL_MODEL_STORE", store)
    argv = ["train", "--csv", csv_file, "--points", "D,A,C", "--id", "t", "--test-model"]
    assert cli_main(argv + ["--cpv", "0.5"]) == 0
    rec = SQLiteModelStore(store).get_test("t")
    assert [p["name"] for p in rec["pointInfo"]] == ["D", "A", "C"]
    assert rec["para"]["Model_info"]["cpv"] >= 0.5


def test_cli_train_tep(tmp_path, capsys):
    store = str(tmp_path / "m.sqlite3")
    points = ",".join([f"XMEAS({i})" for i in range(1, 23)] + [f"XMV({i})" for i in range(1, 12)])
    argv = ["train", "--tep", "d00", "--points", points, "--id", "tep", "--version", "v1"]
    assert cli_main(argv + ["--store", store]) == 1
    err = capsys.readouterr().err
    assert "XMV(7) (collinear with XMEAS(12), correlation +0.99999996)" in err
    assert "--drop-bad" in err
    assert cli_main(argv + ["--store", store, "--drop-bad"]) == 0
    assert "XMV(8) (collinear with XMEAS(15)" in capsys.readouterr().out
    rec = SQLiteModelStore(store).get("tep", "v1")
    assert len(rec["pointInfo"]) == 31
    assert rec["trainTime"] == [{"st": "2021-01-01 00:00:00", "et": "2021-01-02 00:57:00"}]


def test_cli_train_drop_bad(tmp_path, capsys):
    path = tmp_path / "c.csv"
    x = latent_data(n=30, p=3)
    rows = [f"2021-01-01 00:00:{i:02d},{a},{b},5,{c}" for i, (a, b, c) in enumerate(x)]
    path.write_text("t,a,b,flat,c\n" + "\n".join(rows) + "\n")
    store = str(tmp_path / "m.sqlite3")
    argv = ["train", "--csv", str(path), "--id", "m", "--version", "v1", "--store", store]
    assert cli_main(argv) == 1
    assert "flat (constant)" in capsys.readouterr().err
    assert cli_main(argv + ["--drop-bad"]) == 0
    assert "flat (constant)" in capsys.readouterr().out
    assert [p["name"] for p in SQLiteModelStore(store).get("m", "v1")["pointInfo"]] == [
        "a",
        "b",
        "c",
    ]


@pytest.mark.parametrize(
    "extra, code, words",
    [
        (["--id", "m"], 2, "--version is required"),
        (["--id", "m", "--test-model", "--version", "v1"], 2, "does not apply"),
        (["--id", "m", "--version", "v1", "--k", "2", "--cpv", "0.9"], 2, "not allowed with"),
        (["--id", "m", "--version", "v1", "--cpv", "2"], 2, "fraction"),
        (["--id", "m", "--version", "v1", "--k", "x"], 2, "not a whole number"),
        (["--id", "m", "--version", "v1", "--points", "A,,B"], 2, "empty point name"),
        (["--id", "m", "--version", "v1", "--points", "A,Q"], 1, "no such point in the data: Q"),
        (["--id", "m", "--version", "v1", "--k", "4"], 1, "k must be between 1 and 3"),
        (["--id", "m", "--version", "v-test"], 1, "reserved for test models"),
    ],
)
def test_cli_train_errors(csv_file, tmp_path, capsys, extra, code, words):
    store = str(tmp_path / "m.sqlite3")
    with_store = ["train", "--csv", csv_file] + extra + ["--store", store]
    if code == 2:
        with pytest.raises(SystemExit) as info:
            cli_main(with_store)
        assert info.value.code == 2
    else:
        assert cli_main(with_store) == code
    assert words in capsys.readouterr().err
    assert not (tmp_path / "m.sqlite3").exists()


@pytest.mark.parametrize(
    "argv, words",
    [
        (["--csv", "/no/such/file.csv"], "No such file"),
        (["--tep", "../d00"], "not a Tennessee Eastman run name"),
    ],
)
def test_cli_train_bad_sources(tmp_path, capsys, argv, words):
    code = cli_main(
        ["train"] + argv + ["--id", "m", "--version", "v1", "--store", str(tmp_path / "s")]
    )
    assert code == 1
    err = capsys.readouterr().err
    assert words in err and "Traceback" not in err


@pytest.mark.parametrize(
    "extra, needle",
    [
        (["--csv", "x.csv", "--period", "2021-01-01,2021-01-02"], "--period applies to --history"),
        (["--csv", "x.csv", "--dead"], "--dead applies to --history only"),
        (["--tep", "d00", "--timezone", "UTC"], "--timezone applies to --csv only"),
        (["--history", "h.sqlite3"], '--history needs the training period: --period "START,END"'),
        (["--history", "h.sqlite3", "--period", "2021-01-01"], 'a period is "START,END"'),
        (["--csv", "x.csv", "--timezone", "Mars/Olympus"], "unknown time zone 'Mars/Olympus'"),
    ],
)
def test_cli_train_source_options_misused(tmp_path, capsys, extra, needle):
    argv = ["train", *extra, "--id", "m", "--version", "v1", "--store", str(tmp_path / "m.db")]
    with pytest.raises(SystemExit) as exc:
        cli_main(argv)
    assert exc.value.code == 2 and needle in capsys.readouterr().err


@pytest.fixture
def history(tmp_path):
    from skarvel.stores.history import HistoryStore

    x = latent_data(n=60, p=4)
    times = [f"2021-07-14 00:{i:02d}:00" for i in range(60)]
    path = tmp_path / "h.sqlite3"
    with HistoryStore.create(path) as store:
        for j, name in enumerate("ABCD"):
            values = x[:, j].tolist()
            if name == "C":
                values[8] = "Bad"
            store.write(name, times, values)
    return str(path)


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--points", "A,B,Q"], "has no point 'Q'; it holds 4 points (A, B, C, D)"),
        (["--condition", "[A]>"], "the condition '[A]>': expected a value after '>'"),
        (["--period", "2021-07-14 01:00:00,2021-07-14 00:00:00"], "ends before it starts"),
    ],
)
def test_cli_train_history_mistakes_are_named(history, tmp_path, capsys, extra, message):
    argv = ["train", "--history", history, "--id", "m", "--version", "v1"]
    period = [] if "--period" in extra else ["--period", "2021-07-14 00:00:00,2021-07-14 00:59:00"]
    rc = cli_main(argv + period + extra + ["--store", str(tmp_path / "m.db")])
    assert rc == 1 and message in capsys.readouterr().err


def test_cli_train_history_on_a_coarser_grid_with_dead_zone(history, tmp_path, capsys):
    store = str(tmp_path / "m.db")
    argv = ["train", "--history", history, "--period", "2021-07-14 00:00:00,2021-07-14 00:59:00"]
    argv += ["--interval", "120000", "--dead", "--id", "m", "--version", "v1", "--store", store]
    assert cli_main(argv) == 0
    out = capsys.readouterr().out
    # 30 grid times of two minutes; C says "Bad" at one of them, 00:08.
    assert "29 of 30 grid times" in out and "rows lost to missing values  C 1" in out
    record = SQLiteModelStore(store).get("m", "v1")
    assert record["para"]["sampling_interval_ms"] == 120_000
    assert record["trainTime"] == [{"st": "2021-07-14 00:00:00", "et": "2021-07-14 00:59:00"}]


# -- enough rows, names a request can carry, limits that fit ------------------


def few_rows(rows, p, seed=4):
    """Rows of independent points: no two of them collinear, however few the rows."""
    return np.random.default_rng(seed).normal(size=(rows, p)) * 3.0 + 10.0


@pytest.mark.parametrize("rows, p", [(3, 4), (4, 8), (4, 4), (1, 2)])
def test_no_more_rows_than_points_is_refused_before_collinearity(rows, p):
    with pytest.raises(TooFewRowsError) as info:
        train_model(few_rows(rows, p), names(p), PERIODS)
    message = str(info.value)
    shown = f"{rows} row" + ("s" if rows > 1 else "")
    assert message.startswith(f"{shown} for {p} points: a PCA model needs more rows than points")
    assert "collinear" not in message and f"at least {p + 1} rows" in message
    assert (info.value.rows, info.value.points) == (rows, p)


def test_rows_with_missing_values_do_not_count_as_rows():
    x = few_rows(10, 4)
    x[3:, 1] = np.nan  # seven rows incomplete, three left for four points
    with pytest.raises(TooFewRowsError, match=r"^3 rows for 4 points: .*without missing values"):
        train_model(x, names(4), PERIODS)


@pytest.mark.parametrize("rows, p, warned", [(5, 4, True), (39, 4, True), (40, 4, False)])
def test_fewer_than_ten_rows_per_point_are_warned_and_the_warning_kept(rows, p, warned):
    from skarvel.assessment.checks import model_checks

    record = train_model(few_rows(rows, p), names(p), PERIODS, k=1)
    assert record["para"]["Model_info"]["n_train"] == rows
    stored = [w for w in record["para"]["training_warnings"] if w["code"] == "few-samples"]
    repeated = [c for c in model_checks(record) if c.code == "few-samples"]
    if not warned:
        assert stored == [] and repeated == []
        return
    assert stored[0]["figures"] == {"rows": rows, "points": p, "minimum": 10 * p}
    assert (
        f"trained on {rows} rows for {p} points, fewer than 10 per point" in (stored[0]["message"])
    )
    assert len(repeated) == 1 and repeated[0].figures["rows"] == rows
    assert stored[0]["message"] in repeated[0].message


@pytest.mark.parametrize(
    "bad, why", [("FI,101", "a comma"), ("TI;204", "a semicolon"), ("a,b;c", "a comma and")]
)
def test_a_name_a_request_cannot_carry_is_refused_by_name(bad, why):
    with pytest.raises(ValueError) as info:
        train_model(latent_data(p=3), ["P0", bad, "P2"], PERIODS)
    message = str(info.value)
    assert f"point names a request cannot carry: {bad!r} ({why}" in message
    assert "P0" not in message and "rename it in the data" in message


def test_cli_train_refuses_names_a_request_cannot_carry(csv_file, tmp_path, capsys):
    path = tmp_path / "names.csv"
    lines = Path(csv_file).read_text().splitlines()
    path.write_text('time,A,"B,1",C;2,D\n' + "\n".join(lines[1:]) + "\n")
    argv = ["train", "--csv", str(path), "--id", "m", "--version", "v1"]
    assert cli_main(argv + ["--store", str(tmp_path / "m.db")]) == 1
    err = capsys.readouterr().err
    assert "'B,1' (a comma), 'C;2' (a semicolon)" in err and "rename them" in err
    assert "Traceback" not in err and not (tmp_path / "m.db").exists()


def test_limits_must_be_theory_or_empirical():
    with pytest.raises(ValueError, match="limits must be one of theory, empirical, not 'exact'"):
        train_model(latent_data(), names(6), PERIODS, limits="exact")


@pytest.mark.parametrize("limits", ["theory", "empirical"])
def test_the_stored_exceedance_is_the_share_of_training_rows_above(limits):
    from skarvel.assessment.checks import statistic

    x = latent_data(n=1000)
    record = train_model(x, names(6), PERIODS, k=2, limits=limits)
    info = record["para"]["Model_info"]
    stored = record["para"]["limits"]
    assert stored["method"] == limits and stored["training"]["rows"] == 1000
    for stat, key in (("T2", "T2CUL_99"), ("SPE", "QCUL_99"), ("FAI", "FAI_limit")):
        above = int(np.count_nonzero(statistic(info, x, stat) > info[key]))
        assert stored["training"][stat] == {
            "limit": info[key],
            "above": above,
            "share": above / 1000,
        }
    if limits == "empirical":
        # Exactly ten of the thousand rows above each limit.
        assert all(stored["training"][s]["above"] == 10 for s in ("T2", "SPE", "FAI"))
    else:  # Gaussian data: the theory holds, and nothing is warned about
        assert all(stored["training"][s]["share"] < 0.02 for s in ("T2", "SPE", "FAI"))
        assert record["para"]["training_warnings"] == []


def test_an_empirical_limit_from_few_rows_is_warned_about():
    record = train_model(latent_data(n=80), names(6), PERIODS, k=2, limits="empirical")
    messages = [w["message"] for w in record["para"]["training_warnings"]]
    assert any("an empirical limit needs 100 rows or more" in m for m in messages)


def test_cli_train_refuses_too_few_rows_with_one_message(tmp_path, capsys):
    x = few_rows(4, 8)
    path = tmp_path / "few.csv"
    head = "time," + ",".join(names(8))
    lines = [
        f"2021-01-01 00:0{i}:00," + ",".join(f"{v:.6f}" for v in row) for i, row in enumerate(x)
    ]
    path.write_text(head + "\n" + "\n".join(lines) + "\n")
    argv = ["train", "--csv", str(path), "--id", "m", "--version", "v1"]
    assert cli_main(argv + ["--store", str(tmp_path / "m.db")]) == 1
    err = capsys.readouterr().err
    assert "4 rows for 8 points: a PCA model needs more rows than points" in err
    assert "collinear" not in err and "--period" in err
    assert not (tmp_path / "m.db").exists()


def test_cli_train_warns_of_few_rows_and_stores_the_warning(tmp_path, capsys):
    x = few_rows(5, 4)
    path = tmp_path / "five.csv"
    lines = [
        f"2021-01-01 00:0{i}:00," + ",".join(f"{v:.6f}" for v in row) for i, row in enumerate(x)
    ]
    path.write_text("time,A,B,C,D\n" + "\n".join(lines) + "\n")
    store = str(tmp_path / "m.db")
    assert cli_main(["train", "--csv", str(path), "--id", "m", "--version", "v1", "--k", "1",
                     "--store", store]) == 0  # fmt: skip
    err = capsys.readouterr().err
    assert "skarvel train: warning: the model was trained on 5 rows for 4 points" in err
    stored = SQLiteModelStore(store).get("m", "v1")["para"]["training_warnings"]
    assert [w["code"] for w in stored] == ["few-samples"]
