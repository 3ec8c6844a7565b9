"""Native fault estimation (Lars) and reconstruction-based diagnosis."""

from __future__ import annotations

import ctypes
import importlib.util
import itertools
import math
from pathlib import Path

import numpy as np
import pytest

import skarvel._recon_native as nat
from tests.support import reference_recon as ref


def _load(name: str, path: Path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ---------------------------------------------------------------------------
# Fixtures: a PCA monitoring model trained on data from a known latent model


def make_plant(seed: int, n: int, K: int) -> dict:
    rng = np.random.default_rng(seed)
    L = rng.standard_normal((n, K))
    data = rng.standard_normal((400, K)) @ L.T + 0.3 * rng.standard_normal((400, n))
    mean, std = data.mean(0), data.std(0, ddof=1)
    lam, P = np.linalg.eigh(np.corrcoef(((data - mean) / std).T))
    order = np.argsort(lam)[::-1]
    lam, P = lam[order] + 1e-5, P[:, order]
    II = np.where(np.arange(n) < K, lam * 12.0, 2.5)
    C = np.eye(n) - P[:, :K] @ P[:, :K].T
    X = {
        "FAI": (P @ np.diag(II**-0.5)).T,
        "SPE": C.T.copy(),
        "T2": (P[:, :K] @ np.diag(lam[:K] ** -0.5)).T,
    }
    D = {"FAI": P, "SPE": C, "T2": P[:, :K]}
    W = {"FAI": np.diag(1 / II), "SPE": np.eye(n), "T2": np.diag(1 / lam[:K])}
    return {
        "n": n,
        "K": K,
        "X": X,
        "D": D,
        "W": W,
        "M": {k: x.T @ x for k, x in X.items()},
        "S": C @ C.T,
        "P": P,
        "model": {"Train_X_mean": mean.tolist(), "Train_X_std": std.tolist()},
    }


def faulty_row(seed: int, n: int, faults: int, size: float = 6.0) -> np.ndarray:
    rng = np.random.default_rng(seed + 1000)
    y = 0.5 * rng.standard_normal(n)
    where = rng.choice(n, faults, replace=False)
    y[where] += rng.choice([-1.0, 1.0], faults) * rng.uniform(size, 2 * size, faults)
    return y


def J(M: np.ndarray, z: np.ndarray) -> float:
    return float(z @ M @ z)


def least_squares_index(M: np.ndarray, y: np.ndarray, cols: list[int]) -> float:
    """min over f of J(y − Ξ f), from numpy's lstsq on the factor of M."""
    w, V = np.linalg.eigh(M)
    F = (V * np.sqrt(np.clip(w, 0, None))).T  # FᵀF = M
    if not cols:
        return J(M, y)
    A = F[:, cols]
    f, *_ = np.linalg.lstsq(A, F @ y, rcond=None)
    r = F @ y - A @ f
    return float(r @ r)


def lars(plant: dict, stat: str, y: np.ndarray, limit: float, lock=(), max_iter: int = 50000):
    return nat.Lars(
        plant["X"][stat], y, plant["D"][stat], plant["W"][stat], max_iter, limit, list(lock)
    )


STATS = ["FAI", "SPE", "T2"]


# ---------------------------------------------------------------------------
# Lars


@pytest.mark.parametrize("stat", STATS)
@pytest.mark.parametrize("seed", range(6))
def test_lars_stops_at_the_limit_on_a_non_increasing_path(stat, seed):
    plant = make_plant(seed, 9 + seed, 3)
    n, M = plant["n"], plant["M"][stat]
    y = faulty_row(seed, n, 1 + seed % 3)
    lsq = least_squares_index(M, y, list(range(n)))
    limit = lsq + 0.2 * (J(M, y) - lsq) * (seed + 1) / 7
    path, order = lars(plant, stat, y, limit)

    assert path.dtype == np.float64 and path.ndim == 2 and path.shape[1] == n
    assert not path[0].any()
    values = [J(M, y - row) for row in path]
    assert all(b <= a * (1 + 1e-10) + 1e-10 for a, b in zip(values, values[1:]))
    # The first point of the path at the limit: reached, and not before.
    assert values[-1] == pytest.approx(limit, rel=1e-7, abs=1e-9)
    assert all(v > limit for v in values[:-1])
    assert set(order) == set(np.flatnonzero(path[-1]))


@pytest.mark.parametrize("stat", STATS)
def test_lars_ends_at_the_least_squares_solution_when_the_limit_is_out_of_reach(stat):
    plant = make_plant(7, 10, 3)
    n, M = plant["n"], plant["M"][stat]
    y = faulty_row(7, n, 2)
    lsq = least_squares_index(M, y, list(range(n)))
    path, _ = lars(plant, stat, y, lsq - 1.0)
    assert J(M, y - path[-1]) == pytest.approx(lsq, abs=1e-8 * J(M, y))


@pytest.mark.parametrize("seed", range(4))
def test_lars_breakpoints_satisfy_the_lasso_conditions(seed):
    # At every point of the lasso path the active variables carry the largest
    # correlation with the residual, with the sign of their coefficient.
    rng = np.random.default_rng(seed)
    n = 12
    X = rng.standard_normal((20, n)) * rng.uniform(0.2, 3.0, n)
    X[:, 1] = 0.8 * X[:, 0] + 0.2 * X[:, 1]  # correlated columns make variables leave
    y = 3 * rng.standard_normal(n)
    path, _ = nat.Lars(X, y, np.eye(n), np.eye(n), 50000, -1.0, [])
    M = X.T @ X
    norm = np.sqrt(np.diag(M))
    scale = np.abs(M @ y / norm).max()
    for row in path[1:]:
        c = (M @ (y - row)) / norm
        top = np.abs(c).max()
        active = np.flatnonzero(row)
        assert np.allclose(c[active], top * np.sign(row[active]), rtol=1e-7, atol=1e-9 * scale)


def test_lars_lasso_path_lets_a_variable_leave():
    # Look for a path on which a coefficient crosses zero.
    for seed in range(200):
        rng = np.random.default_rng(seed)
        n = 8
        X = rng.standard_normal((12, n)) * rng.uniform(0.2, 3.0, n)
        X[:, 1] = 0.9 * X[:, 0] + 0.1 * X[:, 1]
        y = 3 * rng.standard_normal(n)
        path, order = nat.Lars(X, y, np.eye(n), np.eye(n), 50000, -1.0, [])
        nonzero = path != 0
        if (nonzero[:-1] & ~nonzero[1:]).any():
            break
    else:
        pytest.fail("no path with a variable leaving")
    # After it left, the lasso conditions still hold, and the path still ends
    # at the least-squares solution.
    M = X.T @ X
    norm = np.sqrt(np.diag(M))
    scale = np.abs(M @ y / norm).max()
    for row in path[1:]:
        c = (M @ (y - row)) / norm
        active = np.flatnonzero(row)
        assert np.allclose(
            c[active], np.abs(c).max() * np.sign(row[active]), rtol=1e-7, atol=1e-9 * scale
        )
    assert J(M, y - path[-1]) == pytest.approx(least_squares_index(M, y, list(range(n))), abs=1e-8)


def test_lars_returns_the_zero_row_when_the_row_is_within_the_limit():
    plant = make_plant(1, 8, 2)
    y = 0.01 * np.ones(8)
    path, order = lars(plant, "FAI", y, J(plant["M"]["FAI"], y) + 1e-9)
    assert path.shape == (1, 8) and not path.any()
    assert order == []


@pytest.mark.parametrize("stat", ["FAI", "SPE"])
def test_lars_keeps_locked_variables_at_zero(stat):
    plant = make_plant(3, 10, 3)
    n, M = plant["n"], plant["M"][stat]
    y = faulty_row(3, n, 3)
    big = list(np.argsort(-np.abs(y))[:2])
    lock = [int(i) for i in big]
    unlocked = [i for i in range(n) if i not in lock]
    lsq = least_squares_index(M, y, unlocked)
    limit = lsq + 0.05 * (J(M, y) - lsq)
    path, order = lars(plant, stat, y, limit, lock=lock)
    assert not path[:, lock].any()
    assert not set(order) & set(lock)
    assert J(M, y - path[-1]) == pytest.approx(limit, rel=1e-7)


def test_lars_lock_accepts_numpy_integers_and_arrays():
    plant = make_plant(3, 10, 3)
    y = faulty_row(3, 10, 3)
    a = lars(plant, "FAI", y, 1.0, lock=[2, 5])[0]
    b = nat.Lars(
        plant["X"]["FAI"], y, plant["D"]["FAI"], plant["W"]["FAI"], 50000, 1.0, np.array([5, 2])
    )[0]
    assert np.array_equal(a, b)


def test_lars_follows_an_x_changed_between_calls():
    # Repeated calls may reuse XᵀX of an identical X; a changed X must count.
    plant = make_plant(8, 9, 3)
    y = faulty_row(8, 9, 2)
    X = plant["X"]["FAI"].copy()
    args = (plant["D"]["FAI"], plant["W"]["FAI"], 50000, 1.0, [])
    original = X.copy()
    first = nat.Lars(X, y, *args)[0]
    X[:, 4] *= 3.0  # the same array object, new content
    second = nat.Lars(X, y, *args)[0]
    assert np.allclose(second, ref.Lars(X, y, *args)[0], rtol=1e-7, atol=1e-8)
    assert not np.array_equal(first[-1], second[-1])
    X[:] = original
    assert np.array_equal(nat.Lars(X, y, *args)[0], first)


@pytest.mark.parametrize("max_iter", [0, 1, 2])
def test_lars_max_iter_bounds_the_number_of_steps(max_iter):
    plant = make_plant(4, 10, 3)
    y = faulty_row(4, 10, 3)
    path, _ = lars(plant, "FAI", y, 1e-6, max_iter=max_iter)
    full, _ = lars(plant, "FAI", y, 1e-6)
    assert path.shape[0] == max_iter + 1
    assert np.allclose(path, full[: max_iter + 1])


def test_lars_skips_columns_the_statistic_cannot_see():
    rng = np.random.default_rng(5)
    X = rng.standard_normal((6, 5))
    X[:, 3] = 0.0
    y = np.array([5.0, -4.0, 3.0, 100.0, 1.0])
    path, order = nat.Lars(X, y, np.eye(5), np.eye(5), 50000, -1.0, [])
    assert 3 not in order and not path[:, 3].any()


# ---------------------------------------------------------------------------
# Reconstruction along the candidate set


@pytest.mark.parametrize("stat", ["FAI", "SPE"])
@pytest.mark.parametrize("index", [[0], [2, 5], [1, 4, 7], [3, 3, 6]])
def test_r_l_reaches_the_least_squares_minimum(stat, index):
    plant = make_plant(2, 9, 3)
    M = plant["M"][stat]
    y = faulty_row(2, 9, 2)
    est, returned = nat.recon_fault_diagnosis_r_l(y, M, index)
    assert est.shape == (9, 1) and est.dtype == np.float64
    assert returned == index and all(type(i) is int for i in returned)
    cols = sorted(set(index))
    assert not np.delete(est[:, 0], cols).any()
    assert J(M, y - est[:, 0]) == pytest.approx(least_squares_index(M, y, cols), rel=1e-9, abs=1e-9)
    # The minimum-norm solution, as numpy's pseudo-inverse gives it.
    G = M[np.ix_(cols, cols)]
    assert np.allclose(est[cols, 0], np.linalg.pinv(G) @ (M @ y)[cols], rtol=1e-8, atol=1e-10)


def test_r_l_on_an_empty_set_changes_nothing():
    plant = make_plant(2, 6, 2)
    est, returned = nat.recon_fault_diagnosis_r_l(np.ones(6), plant["M"]["FAI"], [])
    assert est.shape == (6, 1) and not est.any() and returned == []


# ---------------------------------------------------------------------------
# Diagnosis


def brute_force(M, y, limit, candidates):
    """Smallest size reaching the limit and the lowest reconstructed index at it."""
    for s in range(1, len(candidates) + 1):
        best = min(
            least_squares_index(M, y, sorted(c)) for c in itertools.combinations(candidates, s)
        )
        if best <= limit:
            return s, best
    return None, None


def diagnose(name, plant, stat, y, limit, pairs, exhaustive=True, lock=(), rbc=None):
    fn = getattr(nat, name)
    return fn(
        y,
        plant["M"][stat],
        limit,
        pairs,
        plant["model"],
        exhaustive,
        plant["S"],
        list(lock),
        plant["P"][:, : plant["K"]],
        rbc=rbc,
    )


@pytest.mark.parametrize("name", ["recon_fault_diagnosis_r", "recon_fault_diagnosis_r_c"])
@pytest.mark.parametrize("seed", range(8))
def test_diagnosis_finds_a_smallest_subset(name, seed):
    stat = "FAI" if name.endswith("_c") else "SPE"
    n = 7
    plant = make_plant(seed, n, 2)
    M = plant["M"][stat]
    y = faulty_row(seed, n, 1 + seed % 3)
    rng = np.random.default_rng(seed)
    pairs = [(i, float(rng.uniform(0.1, 5))) for i in range(n)]
    lsq = least_squares_index(M, y, list(range(n)))
    limit = lsq + 0.1 * (J(M, y) - lsq)
    size, lowest = brute_force(M, y, limit, list(range(n)))
    est, subset = diagnose(name, plant, stat, y, limit, pairs)
    assert isinstance(subset, np.ndarray) and subset.ndim == 1
    assert np.issubdtype(subset.dtype, np.integer)
    assert list(subset) == sorted(subset)
    assert len(subset) == size
    assert est.shape == (n, 1)
    assert J(M, y - est[:, 0]) == pytest.approx(lowest, rel=1e-8, abs=1e-9)
    assert not np.delete(est[:, 0], subset).any()


@pytest.mark.parametrize("seed", range(4))
def test_greedy_diagnosis_reaches_the_limit(seed):
    n = 9
    plant = make_plant(seed, n, 3)
    M = plant["M"]["FAI"]
    y = faulty_row(seed, n, 3)
    pairs = [(i, abs(float(y[i]))) for i in range(n)]
    lsq = least_squares_index(M, y, list(range(n)))
    limit = lsq + 0.1 * (J(M, y) - lsq)
    size, _ = brute_force(M, y, limit, list(range(n)))
    est, subset = diagnose(
        "recon_fault_diagnosis_r_c", plant, "FAI", y, limit, pairs, exhaustive=False
    )
    assert len(subset) >= size
    assert J(M, y - est[:, 0]) <= limit * (1 + 1e-12)


def test_diagnosis_leaves_a_row_within_the_limit_alone():
    plant = make_plant(1, 6, 2)
    y = 0.01 * np.ones(6)
    first, second = diagnose(
        "recon_fault_diagnosis_r_c", plant, "FAI", y, 10.0, [(0, 1.0), (3, 2.0)]
    )
    assert type(first) is list and first == []
    assert second == "no fault"


@pytest.mark.parametrize("lock", [(), (2,), (2, 4)])
def test_diagnosis_plot_outcome_gives_the_row_reconstructed_along_every_candidate(lock):
    n = 8
    plant = make_plant(6, n, 3)
    M = plant["M"]["FAI"]
    y = faulty_row(6, n, 4)
    cands = [2, 4, 6]
    unlocked = [i for i in cands if i not in lock]
    limit = least_squares_index(M, y, unlocked) * 0.5
    row, text = diagnose(
        "recon_fault_diagnosis_r_c", plant, "FAI", y, limit, [(i, 1.0) for i in cands], lock=lock
    )
    assert text == "plot"
    assert row.shape == (n,)
    z = y.copy()
    if unlocked:
        G = M[np.ix_(unlocked, unlocked)]
        z[unlocked] -= np.linalg.solve(G, (M @ y)[unlocked])
    mean = np.array(plant["model"]["Train_X_mean"])
    std = np.array(plant["model"]["Train_X_std"])
    assert np.allclose(row, z * std + mean, rtol=1e-9, atol=1e-9)


def test_diagnosis_ignores_locked_candidates():
    n = 8
    plant = make_plant(6, n, 3)
    M = plant["M"]["FAI"]
    y = faulty_row(6, n, 2)
    faulty = [int(i) for i in np.argsort(-np.abs(y))[:2]]
    pairs = [(i, 1.0) for i in range(n)]
    limit = least_squares_index(M, y, [i for i in range(n) if i != faulty[0]]) + 0.5
    est, subset = diagnose(
        "recon_fault_diagnosis_r_c", plant, "FAI", y, limit, pairs, lock=[faulty[0]]
    )
    assert faulty[0] not in subset and est[faulty[0], 0] == 0.0


def test_diagnosis_order_by_rbc_decides_the_greedy_choice_between_equal_contributions():
    # Two identical variables: equal contributions, the order decides.
    n = 4
    M = np.eye(n)
    y = np.array([5.0, 5.0, 0.1, 0.1])
    model = {"Train_X_mean": [0.0] * n, "Train_X_std": [1.0] * n}
    pairs = [(0, 2.0), (1, 1.0)]
    args = (y, M, 30.0, pairs, model, False, M, [], np.eye(n)[:, :1])
    _, by_estimate = nat.recon_fault_diagnosis_r_c(*args)
    _, by_rbc = nat.recon_fault_diagnosis_r_c(*args, rbc=[0.0, 1.0, 0.0, 0.0])
    assert list(by_estimate) == [0]
    assert list(by_rbc) == [1]


def test_subset_bound_switches_to_greedy_search():
    assert nat.SUBSET_BOUND == ref.SUBSET_BOUND == 5000
    n = 30  # C(30, 3) = 4060 subsets are searched, C(30, 4) = 27405 are not
    assert math.comb(n, 3) < nat.SUBSET_BOUND <= math.comb(n, 4)
    plant = make_plant(11, n, 4)
    M = plant["M"]["FAI"]
    y = faulty_row(11, n, 5)
    pairs = [(i, abs(float(y[i]))) for i in range(n)]
    limit = least_squares_index(M, y, list(range(n))) + 1.0
    a = diagnose("recon_fault_diagnosis_r_c", plant, "FAI", y, limit, pairs)
    b = ref.recon_fault_diagnosis_r_c(
        y, M, limit, pairs, plant["model"], True, plant["S"], [], plant["P"][:, :4]
    )
    assert len(a[1]) >= 4
    assert np.array_equal(a[1], b[1]) and np.allclose(a[0], b[0], rtol=1e-8, atol=1e-10)


# ---------------------------------------------------------------------------
# Agreement with the numpy reference


@pytest.mark.parametrize("stat", STATS)
@pytest.mark.parametrize("seed", range(10))
def test_agrees_with_the_numpy_reference(stat, seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(6, 20))
    K = int(rng.integers(2, n - 2))
    plant = make_plant(seed, n, K)
    M = plant["M"][stat]
    y = faulty_row(seed, n, int(rng.integers(1, 5)))
    lock = [int(i) for i in rng.choice(n, int(rng.integers(0, 2)), replace=False)]
    limit = float(rng.uniform(0.5, 3.0))
    args = (plant["X"][stat], y, plant["D"][stat], plant["W"][stat], 50000, limit, lock)
    pn, on = nat.Lars(*args)
    pr, orr = ref.Lars(*args)
    assert pn.shape == pr.shape and on == orr
    assert np.allclose(pn, pr, rtol=1e-7, atol=1e-8)

    be = np.abs(pn[-1])
    index = [i for i in range(n) if be[i] > 0]
    pairs = [(i, float(be[i])) for i in index]
    rbc = None if seed % 2 else rng.uniform(0, 1, n)
    for name in ("recon_fault_diagnosis_r", "recon_fault_diagnosis_r_c"):
        for exhaustive in (True, False):
            call = (
                y,
                M,
                limit,
                pairs,
                plant["model"],
                exhaustive,
                plant["S"],
                lock,
                plant["P"][:, :K],
            )
            a = getattr(nat, name)(*call, rbc=rbc)
            b = getattr(ref, name)(*call, rbc=rbc)
            assert type(a[0]) is type(b[0])
            if isinstance(b[1], str):
                assert a[1] == b[1]
            else:
                assert np.array_equal(a[1], b[1])
            if not isinstance(b[0], list):
                assert np.allclose(a[0], b[0], rtol=1e-7, atol=1e-8)
    a = nat.recon_fault_diagnosis_r_l(y, M, index)
    b = ref.recon_fault_diagnosis_r_l(y, M, index)
    assert a[1] == b[1] and np.allclose(a[0], b[0], rtol=1e-7, atol=1e-8)


# ---------------------------------------------------------------------------
# Wrong arguments raise Python exceptions


def _good():
    plant = make_plant(0, 5, 2)
    y = faulty_row(0, 5, 2)
    X, D, W = plant["X"]["FAI"], plant["D"]["FAI"], plant["W"]["FAI"]
    return plant, y, X, D, W


NAN5 = [1.0, float("nan"), 0.0, 0.0, 0.0]

LARS_BAD = [
    ("X", None, TypeError),
    ("X", "abc", TypeError),
    ("X", np.ones(5), ValueError),
    ("X", np.ones((5, 4)), ValueError),
    ("X", np.full((5, 5), np.nan), ValueError),
    ("X", np.full((5, 5), 1e200), ValueError),
    ("X", np.ones((5, 5), dtype=complex), TypeError),
    ("X", [[1, 2], [3]], ValueError),
    ("y", None, TypeError),
    ("y", [], ValueError),
    ("y", NAN5, ValueError),
    ("y", [1.0, 2.0], ValueError),
    ("y", np.ones((2, 5)), ValueError),
    ("y", ["a"] * 5, TypeError),
    ("y", np.zeros(5000), ValueError),
    ("D", None, TypeError),
    ("D", np.ones((4, 5)), ValueError),
    ("W", np.ones((5, 4)), ValueError),
    ("max_iter", None, TypeError),
    ("max_iter", 2.5, TypeError),
    ("max_iter", -1, ValueError),
    ("limit", None, TypeError),
    ("limit", "1.0", TypeError),
    ("limit", float("nan"), ValueError),
    ("lock", None, TypeError),
    ("lock", [7], ValueError),
    ("lock", [-1], ValueError),
    ("lock", [1.5], TypeError),
    ("lock", "12", TypeError),
    ("lock", 3, TypeError),
]


@pytest.mark.parametrize("arg, value, exc", LARS_BAD)
def test_lars_rejects_wrong_arguments(arg, value, exc):
    _, y, X, D, W = _good()
    kwargs = {"X": X, "y": y, "D": D, "W": W, "max_iter": 50000, "limit": 1.0, "lock": []}
    kwargs[arg] = value
    with pytest.raises(exc):
        nat.Lars(**kwargs)


def test_lars_accepts_huge_max_iter():
    _, y, X, D, W = _good()
    path, _ = nat.Lars(X, y, D, W, 10**30, 1.0, [])
    assert path.shape[1] == 5


DIAG_BAD = [
    ("y", None, TypeError),
    ("y", NAN5, ValueError),
    ("M", np.ones((5, 4)), ValueError),
    ("M", None, TypeError),
    ("limit", None, TypeError),
    ("pairs", None, TypeError),
    ("pairs", [(9, 1.0)], ValueError),
    ("pairs", [(1,)], ValueError),
    ("pairs", [1, 2], TypeError),
    ("pairs", [(1, float("nan"))], ValueError),
    ("pairs", [(1, "x")], TypeError),
    ("model", None, TypeError),
    ("model", {}, KeyError),
    ("model", {"Train_X_mean": [0.0] * 3, "Train_X_std": [1.0] * 5}, ValueError),
    ("S", np.ones((3, 3)), ValueError),
    ("lock", [5], ValueError),
    ("lock", None, TypeError),
    ("selectVec", np.ones((4, 2)), ValueError),
    ("selectVec", None, TypeError),
    ("rbc", [1.0, 2.0], ValueError),
    ("rbc", NAN5, ValueError),
]


@pytest.mark.parametrize("name", ["recon_fault_diagnosis_r", "recon_fault_diagnosis_r_c"])
@pytest.mark.parametrize("arg, value, exc", DIAG_BAD)
def test_diagnosis_rejects_wrong_arguments(name, arg, value, exc):
    plant, y, *_ = _good()
    args = {
        "y": y,
        "M": plant["M"]["FAI"],
        "limit": 1.0,
        "pairs": [(0, 1.0), (2, 2.0)],
        "model": plant["model"],
        "exhaustive": True,
        "S": plant["S"],
        "lock": [],
        "selectVec": plant["P"][:, :2],
        "rbc": None,
    }
    args[arg] = value
    rbc = args.pop("rbc")
    with pytest.raises(exc):
        getattr(nat, name)(*args.values(), rbc=rbc)


@pytest.mark.parametrize(
    "y, M, index, exc",
    [
        (None, np.eye(3), [0], TypeError),
        (np.ones(3), np.eye(4), [0], ValueError),
        (np.ones(3), np.eye(3), [3], ValueError),
        (np.ones(3), np.eye(3), None, TypeError),
        (np.ones(3), np.eye(3), [0.5], TypeError),
        (np.ones(3), np.full((3, 3), np.inf), [0], ValueError),
    ],
)
def test_r_l_rejects_wrong_arguments(y, M, index, exc):
    with pytest.raises(exc):
        nat.recon_fault_diagnosis_r_l(y, M, index)


def test_wrong_argument_count_raises_type_error():
    with pytest.raises(TypeError):
        nat.Lars(np.eye(3), np.ones(3))
    with pytest.raises(TypeError):
        nat.recon_fault_diagnosis_r_l()


# ---------------------------------------------------------------------------
# Capsule and the sibling module


class _Api(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_int),
        ("lars", ctypes.c_void_p),
        ("recon_r", ctypes.c_void_p),
        ("recon_r_c", ctypes.c_void_p),
        ("recon_r_l", ctypes.c_void_p),
    ]


def test_capsule_points_at_the_module_functions():
    name = b"skarvel._recon_native._api"
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(nat._api, name)
    api = _Api.from_address(address)
    assert api.version >= 1
    assert api.lars == id(nat.Lars)
    assert api.recon_r == id(nat.recon_fault_diagnosis_r)
    assert api.recon_r_c == id(nat.recon_fault_diagnosis_r_c)
    assert api.recon_r_l == id(nat.recon_fault_diagnosis_r_l)


def test_sibling_module_reexports_the_native_routines():
    import skarvel

    path = Path(skarvel.__file__).parent / "host" / "siblings" / "recon.py"
    sibling = _load("_recon_sibling_under_test", path)
    for name in (
        "Lars",
        "recon_fault_diagnosis_r",
        "recon_fault_diagnosis_r_c",
        "recon_fault_diagnosis_r_l",
    ):
        assert getattr(sibling, name) is getattr(nat, name)


# ---------------------------------------------------------------------------
# Fuzzing: valid calls with arguments replaced by junk


def _junk():
    from hypothesis import strategies as st

    shapes = st.lists(st.integers(0, 6), min_size=0, max_size=3).map(tuple)
    floats = st.floats(allow_nan=True, allow_infinity=True)

    def array(shape, fill, kind):
        with np.errstate(all="ignore"):
            return np.full(shape, fill).astype(kind)

    arrays = st.builds(
        array,
        shapes,
        floats,
        st.sampled_from([np.float64, np.float32, np.int64, np.complex128, object, bool]),
    )
    scalars = st.one_of(
        st.none(),
        st.booleans(),
        st.integers(-(10**30), 10**30),
        floats,
        st.text(max_size=3),
        st.binary(max_size=3),
    )
    lists = st.lists(st.one_of(scalars, st.tuples(scalars, scalars)), max_size=6)
    mappings = st.dictionaries(
        st.sampled_from(["Train_X_mean", "Train_X_std", "x"]), st.one_of(scalars, lists, arrays)
    )
    return st.one_of(scalars, arrays, lists, mappings)


def _fuzz_calls():
    from hypothesis import strategies as st

    plant = make_plant(0, 5, 2)
    y = faulty_row(0, 5, 2)
    X, D, W = plant["X"]["FAI"], plant["D"]["FAI"], plant["W"]["FAI"]
    diag = [
        y,
        plant["M"]["FAI"],
        1.0,
        [(0, 1.0), (2, 2.0)],
        plant["model"],
        True,
        plant["S"],
        [],
        plant["P"][:, :2],
        None,
    ]
    valid = {
        "Lars": [X, y, D, W, 50000, 1.0, []],
        "recon_fault_diagnosis_r": diag,
        "recon_fault_diagnosis_r_c": diag,
        "recon_fault_diagnosis_r_l": [y, plant["M"]["FAI"], [0, 2]],
    }

    def replace(name, changes):
        args = list(valid[name])
        for pos, value in changes:
            args[pos % len(args)] = value
        return name, args

    return st.sampled_from(sorted(valid)).flatmap(
        lambda name: st.lists(st.tuples(st.integers(0, 9), _junk()), min_size=1, max_size=3).map(
            lambda changes: replace(name, changes)
        )
    )


def test_junk_arguments_raise_ordinary_exceptions():
    import warnings

    from hypothesis import HealthCheck, given, settings

    @settings(
        max_examples=300,
        deadline=None,
        derandomize=True,
        database=None,
        suppress_health_check=list(HealthCheck),
    )
    @given(_fuzz_calls())
    def run(call):
        name, args = call
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # numpy's own conversion warnings are not under test
            try:
                result = getattr(nat, name)(*args)
            except (TypeError, ValueError, KeyError) as exc:
                assert str(exc)
                return
        assert isinstance(result, tuple) and len(result) == 2

    run()
