"""The native pca against the numpy reference engine of tests/support.

With the same seeds and the same deterministic recon routines both make the
same calls and return equal records: rounded values equal, unrounded series
within 1e-9 relative.
"""

import random

import numpy as np
import pytest

import skarvel_recon
from tests.support import reference_pca

N_VARS = 8  # para_length 2


def bucket(y, k):
    """A deterministic choice among k from the row's values."""
    return int(abs(float(np.sum(y))) * 1000) % k


class Routines:
    """Deterministic recon routines that reach every outcome, and a log of
    what they were called with."""

    def __init__(self):
        self.log = []

    def Lars(self, X, y, D, W, steps, limit, lock):
        self.log.append(("Lars", y.tolist(), steps, limit, lock))
        est = np.where(np.abs(y) > 1.2, -0.8 * y, 0.0)
        for i in lock:
            est[i] = 0.0
        if bucket(y, 7) == 0:
            est[6] = np.nan  # never a candidate (and NaN in column 6 of the path)
        return np.vstack([np.zeros_like(est), est / 2, est]), len(est)

    def _diagnose(self, name, y, pairs):
        self.log.append((name, y.tolist(), pairs))
        k = bucket(y, 5)
        if k == 0:
            return [0.0] * len(y), "kept"
        if k == 1:
            return (y * 3.0 + 1.0).tolist() if bucket(y, 2) else y * 3.0 + 1.0, "plot"
        if k == 2:
            return [7.0], "plot"  # a plain list wins over "plot"
        if k == 3:
            top = sorted(pairs, key=lambda p: -p[1])[:2]
            index = sorted(i for i, _ in top)
            return np.array([[y[i] if i in index else 0.5] for i in range(len(y))]), index
        return np.where(np.abs(y) > 2.0, y, 0.0), np.flatnonzero(np.abs(y) > 2.0)

    def r(self, y, S, limit, pairs, model, flag, S2, lock, select_vec, rbc):
        return self._diagnose("r", y, pairs)

    def r_c(self, y, Phi, limit, pairs, model, flag, S, lock, select_vec, rbc=None):
        return self._diagnose("r_c", y, pairs)

    def r_l(self, y, M, index):
        self.log.append(("r_l", y.tolist(), list(index)))
        k = bucket(y, 3)
        est = np.array([y[i] if i in index else 0.0 for i in range(len(y))])
        if k == 0:
            return est, index
        if k == 1:
            return est.reshape(-1, 1), index + [len(y) - 1]
        return est * 0.5, []

    def names(self):
        return {
            "np": np,
            "random": random,
            "Lars": self.Lars,
            "recon_fault_diagnosis_r": self.r,
            "recon_fault_diagnosis_r_c": self.r_c,
            "recon_fault_diagnosis_r_l": self.r_l,
        }


def model_for(K, seed=0):
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(300, N_VARS))
    A[:, 1] += A[:, 0]
    corr = np.corrcoef(A.T)
    w, V = np.linalg.eigh(corr)
    order = np.argsort(w)[::-1]
    return {
        "Train_X_mean": rng.normal(size=N_VARS).tolist(),
        "Train_X_std": (rng.random(N_VARS) + 0.5).tolist(),
        "featValue": w[order].tolist(),
        "featVec": V[:, order].tolist(),
        "K": K,
        "T2CUL_99": 9.0,
        "QCUL_99": 2.5,
        "extra": "passed along",
    }


def both(monkeypatch, seed, args):
    """Runs native and reference pca on the same seeds; returns the records and logs."""
    native_routines, reference_routines = Routines(), Routines()
    for name, value in native_routines.names().items():
        monkeypatch.setattr(skarvel_recon, name, value)
    random.seed(seed)
    np.random.seed(seed)
    native = skarvel_recon.pca(*args)
    random.seed(seed)
    np.random.seed(seed)
    reference = reference_pca.pca(*args, ns=reference_routines.names())
    return native, reference, native_routines.log, reference_routines.log


def same(a, b):
    """Equality of nested lists, NaN equal to NaN."""
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return type(a) is type(b) and a == b


def assert_records_equal(native, reference):
    assert list(native) == list(reference)
    for key in [
        "fdr_variable",
        "far_variable",
        "Reconstruction_precision",
        "error_data",
        "test_data",
        "time_stamp",
    ]:
        assert same(native[key], reference[key]), key
        assert [type(v) for v in native[key]] == [type(v) for v in reference[key]], key
    np.testing.assert_allclose(
        native["original_line"], reference["original_line"], rtol=1e-9, atol=0
    )
    assert len(native["max_recon"]) == len(reference["max_recon"])
    for a, b in zip(native["max_recon"], reference["max_recon"]):
        assert type(a) is tuple and len(a) == 2
        np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-300, equal_nan=True)
    assert native["mean"] is reference["mean"] and native["std"] is reference["std"]


def assert_logs_equal(native_log, reference_log):
    assert len(native_log) == len(reference_log)
    for a, b in zip(native_log, reference_log):
        assert a[0] == b[0]
        np.testing.assert_array_equal(a[1], b[1])  # the same faulty rows
        assert a[2:] == b[2:]


DATA = np.random.default_rng(42).normal(size=(1500, N_VARS)) * 1.5
TIMES = [[f"2024-01-01 {i // 60:02d}:{i % 60:02d}", i] for i in range(1500)]


@pytest.mark.parametrize("test_type,K", [("FAI", 3), ("SPE", 0), ("SPE", 3), ("T2", 3), ("fai", 2)])
@pytest.mark.parametrize(
    "rows,expand,number_sample",
    [(120, True, 10), (1500, True, 150), (300, False, 400)],
    ids=["all-rows", "sample", "with-replacement"],
)
@pytest.mark.parametrize(
    "low,high,nfv",
    [
        ([0, 1.0, 0, 0, 2.0, 0, 0, 0], [0, 3.0, 0, 0, 2.5, 5.0, 0, 0], 2),
        ([0, 1.0, 0, 0.5, 2.0, 0, 0, 0], [0, 3.0, 0, 1.0, 2.5, 0, 0, 0], 1),
        ([1.5, 0, 0, 0, 0, 0, 0, 0.7], [4.0, 0, 0, 0, 0, 0, 0, 0.7], 2),
    ],
    ids=["two-faults", "three-faults-one-amplitude", "equal-bounds"],
)
def test_native_and_reference_records_agree(
    monkeypatch, test_type, K, rows, expand, number_sample, low, high, nfv
):
    args = (
        model_for(K),
        [6],
        DATA[:rows],
        number_sample,
        nfv,
        low,
        high,
        test_type,
        4.0,
        TIMES[:rows],
        False,
        expand,
    )
    native, reference, native_log, reference_log = both(monkeypatch, 7, args)
    assert_records_equal(native, reference)
    assert_logs_equal(native_log, reference_log)


def test_every_outcome_is_reached():
    # The cases above pass only if these paths ran; check that the routines
    # reach them on the data used.
    seen = set()
    routines = Routines()
    ns = routines.names()
    for test_type, K in [("FAI", 3), ("SPE", 0)]:
        random.seed(7)
        np.random.seed(7)
        reference_pca.pca(
            model_for(K),
            [6],
            DATA[:300],
            400,
            2,
            [0, 1.0, 0, 0, 2.0, 0, 0, 0],
            [0, 3.0, 0, 0, 2.5, 0, 0, 0],
            test_type,
            4.0,
            TIMES[:300],
            False,
            False,
            ns=ns,
        )
    for name, y, *_ in routines.log:
        if name in ("r", "r_c"):
            seen.add((name, bucket(np.array(y), 5)))
        elif name == "r_l":
            seen.add((name, bucket(np.array(y), 3)))
    assert {("r_c", k) for k in range(5)} <= seen
    assert {("r", k) for k in range(5)} <= seen
    assert {("r_l", k) for k in range(3)} <= seen


@pytest.mark.parametrize(
    "change,same_message",
    [
        # more amplitudes than faulty variables
        (dict(nfv=3, low=[0, 1.0, 0, 0, 2.0, 0, 0, 0]), True),
        (dict(nfv=2, low=[0, 1.0, 0, 0.5, 2.0, 0, 0, 0]), True),  # two amplitudes for three
        (dict(number_sample=0, expand=False), True),  # no rows
        (dict(number_sample=2.5, expand=False), True),
        (dict(low=[1.0, 2.0]), True),  # amplitude list of the wrong length
        (dict(model_change=("K", 2.5)), True),
        (dict(model_change=("QCUL_99", 0.0)), True),
        (dict(model_change=("T2CUL_99", -2.0)), True),
        (dict(model_change=("featVec", np.eye(N_VARS)[:4].tolist())), False),
        (dict(limit="abc"), True),
    ],
)
def test_native_and_reference_fail_alike(monkeypatch, change, same_message):
    model = model_for(3)
    if "model_change" in change:
        key, value = change["model_change"]
        model[key] = value
    low = change.get("low", [0, 1.0, 0, 0, 2.0, 0, 0, 0])
    args = (
        model,
        [],
        DATA[:50],
        change.get("number_sample", 10),
        change.get("nfv", 2),
        low,
        low,
        "FAI",
        change.get("limit", 4.0),
        TIMES[:50],
        False,
        change.get("expand", True),
    )
    errors = []
    for run in ("native", "reference"):
        routines = Routines()
        for name, value in routines.names().items():
            monkeypatch.setattr(skarvel_recon, name, value)
        with pytest.raises(Exception) as info:
            if run == "native":
                skarvel_recon.pca(*args)
            else:
                reference_pca.pca(*args, ns=routines.names())
        errors.append(info.value)
    native, reference = errors
    assert type(native) is type(reference)
    if same_message:
        assert str(native) == str(reference)


SHAPES = {
    "flat": lambda v: list(v),
    "row": lambda v: np.array([v]),
    "column": lambda v: np.array(v).reshape(-1, 1),
    "single": lambda v: np.array(v[:1]),
    "scalar": lambda v: np.array(v[0]),
}


@pytest.mark.parametrize("test_type", ["FAI", "T2"])
@pytest.mark.parametrize("bounds", ["flat", "row", "column"])
@pytest.mark.parametrize("high_shape", ["flat", "row", "scalar"])
@pytest.mark.parametrize("model_shape", ["flat", "row", "single", "scalar"])
@pytest.mark.parametrize("n", [1, 3])
def test_bounds_and_deviations_of_other_shapes_broadcast_as_numpy_does(
    monkeypatch, test_type, bounds, high_shape, model_shape, n
):
    model = {
        "Train_X_mean": SHAPES[model_shape]([0.5] * n),
        "Train_X_std": SHAPES[model_shape]([2.0] * n),
        "featValue": [2.0] * n,
        "featVec": np.eye(n).tolist(),
        "K": 0,
        "T2CUL_99": 5.0,
        "QCUL_99": 2.0,
    }
    low = SHAPES[bounds]([6.0] + [0.0] * (n - 1))
    high = SHAPES[high_shape]([9.0] + [0.0] * (n - 1))
    data = np.random.default_rng(n).normal(size=(12, n)) * 3 + 10
    args = (model, [], data, 5, 1, low, high, test_type, 3.0, TIMES[:12], False)
    outcomes = []
    for run in ("native", "reference"):
        routines = Routines()
        for name, value in routines.names().items():
            monkeypatch.setattr(skarvel_recon, name, value)
        random.seed(3)
        np.random.seed(3)
        try:
            if run == "native":
                outcomes.append(skarvel_recon.pca(*args))
            else:
                outcomes.append(reference_pca.pca(*args, ns=routines.names()))
        except Exception as e:
            outcomes.append((type(e), str(e)))
    native, reference = outcomes
    if isinstance(native, dict) and isinstance(reference, dict):
        assert_records_equal(native, reference)
    else:
        assert native == reference
