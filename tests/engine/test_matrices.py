"""Monitoring matrices of pca, seen through what the recon routines receive,
checked against their definitions evaluated with numpy, and the failures of
the model parameter block."""

import traceback

import numpy as np
import pytest

import skarvel_recon

N, K = 6, 3


def random_model(seed, orthonormal=True):
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(N, N))
    vec = np.linalg.qr(A)[0] if orthonormal else A
    return {
        "Train_X_mean": rng.normal(size=N).tolist(),
        "Train_X_std": (rng.random(N) + 0.5).tolist(),
        "featValue": np.sort(rng.random(N) * 3 + 0.5)[::-1].tolist(),
        "featVec": vec.tolist(),
        "K": K,
        "T2CUL_99": 2.0 + rng.random(),
        "QCUL_99": 1.0 + rng.random(),
    }


def expected_matrices(model):
    """The definitions, in numpy."""
    lam = np.asarray(model["featValue"], dtype=float) + 1e-5
    vec = np.asarray(model["featVec"], dtype=float)
    n = len(lam)
    P = vec[:, : model["K"]]
    k = P.shape[1]
    C = np.eye(n) - P @ P.T
    diag_t2 = np.linalg.pinv(np.diag(lam[:k]), rcond=1e-15)
    II = lam.copy()
    II[:k] *= model["T2CUL_99"]
    II[k:] = model["QCUL_99"]
    diag_fai = np.linalg.inv(np.diag(II))
    X_SPE = C.T
    return {
        "SPE": (X_SPE, C, np.eye(n)),
        "T2": ((P @ np.linalg.cholesky(diag_t2)).T, P, diag_t2),
        "FAI": ((vec @ np.linalg.cholesky(diag_fai)).T, vec, diag_fai),
        "S": X_SPE @ X_SPE.T,
        "Phi": vec @ diag_fai @ vec.T,
        "selectVec": P,
    }


def assert_close(actual, expected):
    # Relative to the matrix's scale: entries that cancel to ~0 carry the
    # rounding error of the larger ones.
    scale = max(np.abs(expected).max(), 1e-300) if np.size(expected) else 1.0
    np.testing.assert_allclose(actual, expected, rtol=1e-12, atol=1e-12 * scale)
    assert actual.shape == expected.shape
    assert actual.dtype == np.float64 and actual.flags.c_contiguous


class Capture:
    """Lars names every variable; the diagnosis routines keep what they get."""

    def __init__(self, monkeypatch):
        self.lars_args = []
        self.diagnosis_args = []
        monkeypatch.setattr(skarvel_recon, "Lars", self.lars)
        monkeypatch.setattr(skarvel_recon, "recon_fault_diagnosis_r", self.diagnose)
        monkeypatch.setattr(skarvel_recon, "recon_fault_diagnosis_r_c", self.diagnose)
        monkeypatch.setattr(skarvel_recon, "recon_fault_diagnosis_r_l", self.diagnose)

    def lars(self, X, y, D, W, steps, limit, lock):
        self.lars_args.append((X, D, W))
        return np.vstack([np.zeros_like(y), np.ones_like(y)]), None

    def diagnose(self, *args, **kwargs):
        self.diagnosis_args.append(args)
        return [], None


def run(model, test_type, rows=2, limit=1.0):
    n = len(model["Train_X_mean"])
    data = np.arange(rows * n, dtype=float).reshape(rows, n) / 10
    return skarvel_recon.pca(
        model,
        [],
        data,
        rows,
        0,
        [0.0] * n,
        [0.0] * n,
        test_type,
        limit,
        [[i] for i in range(rows)],
        None,
    )


@pytest.mark.parametrize("orthonormal", [True, False])
@pytest.mark.parametrize("test_type", ["FAI", "SPE", "T2"])
def test_lars_receives_the_statistics_triple(monkeypatch, orthonormal, test_type):
    model = random_model(1, orthonormal)
    capture = Capture(monkeypatch)
    run(model, test_type)
    expected = expected_matrices(model)[test_type]
    for got, want in zip(capture.lars_args[0], expected):
        assert_close(got, want)
    # Built once for the call: the same objects in every row.
    assert all(a is b for a, b in zip(capture.lars_args[0], capture.lars_args[1]))


@pytest.mark.parametrize("orthonormal", [True, False])
def test_diagnosis_receives_S_Phi_and_the_loadings(monkeypatch, orthonormal):
    model = random_model(2, orthonormal)
    capture = Capture(monkeypatch)
    run(model, "FAI")
    want = expected_matrices(model)
    y, Phi, limit, pairs, got_model, flag, S, lock, select_vec = capture.diagnosis_args[0]
    assert got_model is model
    assert_close(Phi, want["Phi"])
    assert_close(S, want["S"])
    assert_close(select_vec, want["selectVec"])
    assert capture.diagnosis_args[1][1] is Phi


def test_recorded_statistics_follow_the_matrices(monkeypatch):
    model = random_model(3, orthonormal=False)
    Capture(monkeypatch)
    want = expected_matrices(model)
    data = np.arange(2 * N, dtype=float).reshape(2, N) / 10
    y = (data - np.array(model["Train_X_mean"])) / np.array(model["Train_X_std"])
    fai = run(model, "FAI")["original_line"]
    spe = run(model, "SPE")["original_line"]
    np.testing.assert_allclose(fai, np.einsum("ri,ij,rj->r", y, want["Phi"], y), rtol=1e-12)
    np.testing.assert_allclose(spe, ((y @ want["SPE"][0].T) ** 2).sum(axis=1), rtol=1e-12)


def test_orthonormal_combined_index_is_t2_over_its_limit_plus_spe_over_its_limit(monkeypatch):
    model = random_model(4)
    Capture(monkeypatch)
    want = expected_matrices(model)
    data = np.arange(2 * N, dtype=float).reshape(2, N) / 10
    y = (data - np.array(model["Train_X_mean"])) / np.array(model["Train_X_std"])
    t2 = ((y @ want["T2"][0].T) ** 2).sum(axis=1)
    spe = ((y @ want["SPE"][0].T) ** 2).sum(axis=1)
    np.testing.assert_allclose(
        run(model, "FAI")["original_line"],
        t2 / model["T2CUL_99"] + spe / model["QCUL_99"],
        rtol=1e-10,
    )


@pytest.mark.parametrize("K", [N, N + 3])
def test_all_components_retained(monkeypatch, K):
    model = random_model(5)
    model["K"] = K
    model["QCUL_99"] = 0.0  # no residual entry of II: never used
    capture = Capture(monkeypatch)
    run(model, "SPE")
    X, C, _ = capture.lars_args[0]
    np.testing.assert_allclose(C, 0.0, atol=1e-12)
    run(model, "T2")
    X, D, W = capture.lars_args[-1]
    assert X.shape == (N, N) and D.shape == (N, N)


def test_only_the_retained_eigenvalues_matter(monkeypatch):
    model = random_model(6)
    model["featValue"][K:] = [-5.0, 0.0, -1e-5]
    model["featValue"][0] = 0.0  # weighs 1 / 1e-5 in T², fails nothing
    capture = Capture(monkeypatch)
    run(model, "T2")
    W = capture.lars_args[0][2]
    assert W[0, 0] == pytest.approx(1e5, rel=1e-12)


def test_k_may_be_any_integer_type(monkeypatch):
    model = random_model(7)
    model["K"] = np.int64(2)
    capture = Capture(monkeypatch)
    run(model, "T2")
    assert capture.lars_args[0][0].shape == (2, N)


def _set(key, value):
    def change(model):
        model[key] = value

    return change


def _set_eig(i, value):
    def change(model):
        model["featValue"][i] = value

    return change


def _drop(key):
    return lambda model: model.pop(key)


@pytest.mark.parametrize(
    "change,error,message",
    [
        (_drop("featValue"), KeyError, "'featValue'"),
        (_drop("featVec"), KeyError, "'featVec'"),
        (_drop("K"), KeyError, "'K'"),
        (_drop("T2CUL_99"), KeyError, "'T2CUL_99'"),
        (_drop("QCUL_99"), KeyError, "'QCUL_99'"),
        (_drop("Train_X_std"), KeyError, "'Train_X_std'"),
        (_set("K", 2.0), TypeError, None),
        (_set("K", "2"), TypeError, None),
        (_set("featVec", np.eye(N)[:5].tolist()), ValueError, None),
        (_set("featVec", np.eye(N)[:, :5].tolist()), ValueError, None),
        (_set("featVec", [1.0] * N), ValueError, None),
        (_set("T2CUL_99", 0.0), np.linalg.LinAlgError, "Singular matrix"),
        (_set("QCUL_99", 0.0), np.linalg.LinAlgError, "Singular matrix"),
        (_set("T2CUL_99", -1.0), np.linalg.LinAlgError, "Matrix is not positive definite"),
        (_set("QCUL_99", -1.0), np.linalg.LinAlgError, "Matrix is not positive definite"),
        (_set_eig(1, -1.0), np.linalg.LinAlgError, "Matrix is not positive definite"),
        # λ' = 0 falls under the pseudo-inverse's cut-off and leaves a zero.
        (_set_eig(2, -1e-5), np.linalg.LinAlgError, "Matrix is not positive definite"),
        (_set_eig(0, float("nan")), np.linalg.LinAlgError, "SVD did not converge"),
        (_set_eig(0, float("inf")), np.linalg.LinAlgError, "SVD did not converge"),
    ],
)
def test_failures_of_the_parameter_block(monkeypatch, change, error, message):
    model = random_model(8)
    change(model)
    capture = Capture(monkeypatch)
    with pytest.raises(error) as info:
        run(model, "FAI")
    if message is not None:
        assert str(info.value) == message
    assert capture.lars_args == []
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "skarvel_recon.pca"


@pytest.mark.parametrize(
    "limit,error", [("abc", ValueError), (None, TypeError), ([1.0], TypeError)]
)
def test_a_limit_that_is_no_real_number(monkeypatch, limit, error):
    capture = Capture(monkeypatch)
    with pytest.raises(error):
        run(random_model(9), "FAI", limit=limit)
    assert capture.lars_args == []


def test_the_limit_is_converted_as_the_host_converts(monkeypatch):
    seen = []

    def lars(X, y, D, W, steps, limit, lock):
        seen.append(limit)
        return np.zeros((1, len(y))), None

    Capture(monkeypatch)
    monkeypatch.setattr(skarvel_recon, "Lars", lars)
    run(random_model(10), "T2", limit="2.5")
    run(random_model(10), "T2", limit=np.float32(0.5))
    assert seen == [2.5, 2.5, 0.5, 0.5]
    assert all(type(v) is float for v in seen)
