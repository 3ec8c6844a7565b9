"""The row loop in C++ for the native recon routines against the generic loop
calling the very same routines through Python.

Wrapping each native routine in a Python function defeats the identity check,
so the same call runs once on each path; both must give the same record, and
fail alike where the routines reject their arguments.
"""

import random
from collections.abc import Mapping

import numpy as np
import pytest

import skarvel_recon
from skarvel import _recon_native as native

NAMES = [
    "Lars",
    "recon_fault_diagnosis_r",
    "recon_fault_diagnosis_r_c",
    "recon_fault_diagnosis_r_l",
]
N_VARS = 10


def native_routines():
    return {name: getattr(native, name) for name in NAMES}


def wrapped_routines(outcomes=None):
    """The native routines behind Python functions (recording diagnosis outcomes)."""

    def wrap(name, f):
        def routine(*args, **kwargs):
            res = f(*args, **kwargs)
            if outcomes is not None and name != "Lars":
                second = res[1]
                outcomes.add((name, second if isinstance(second, str) else type(second).__name__))
            return res

        return routine

    return {name: wrap(name, f) for name, f in native_routines().items()}


RNG = np.random.default_rng(1)
TRAIN = RNG.normal(size=(500, N_VARS))
TRAIN[:, 1] += TRAIN[:, 0]
TRAIN[:, 3] += 0.5 * TRAIN[:, 2]
MEAN, SD = TRAIN.mean(axis=0), TRAIN.std(axis=0)
_w, _V = np.linalg.eigh(np.corrcoef(((TRAIN - MEAN) / SD).T))
_order = np.argsort(_w)[::-1]
DATA = RNG.normal(size=(1500, N_VARS)) * SD + MEAN
TIMES = [[i] for i in range(1500)]


def model(K):
    return {
        "Train_X_mean": MEAN.tolist(),
        "Train_X_std": SD.tolist(),
        "featValue": _w[_order].tolist(),
        "featVec": _V[:, _order].tolist(),
        "K": K,
        "T2CUL_99": 12.0,
        "QCUL_99": 3.0,
    }


def amplitudes(faulty, lo=3.0, hi=6.0):
    low = [0.0] * N_VARS
    high = [0.0] * N_VARS
    for v in faulty:
        low[v], high[v] = lo * SD[v], hi * SD[v]
    return low, high


def run(monkeypatch, routines, args, seed=4):
    for name, f in routines.items():
        monkeypatch.setattr(skarvel_recon, name, f)
    random.seed(seed)
    np.random.seed(seed)
    return skarvel_recon.pca(*args)


def outcome(monkeypatch, routines, args):
    try:
        return "ok", run(monkeypatch, routines, args)
    except Exception as e:  # compared below, type and text
        return type(e), str(e)


CASES = [
    ("FAI", 3, 1.0),
    ("SPE", 3, 3.0),  # S singular: only the short routine
    ("SPE", 0, 8.0),  # S = I: the tested routine too
    ("T2", 3, 12.0),
]


@pytest.mark.parametrize("test_type,K,limit", CASES)
@pytest.mark.parametrize(
    "rows,expand,number_sample",
    [(400, True, 0), (1500, True, 300), (200, False, 300)],
    ids=["all-rows", "sample", "with-replacement"],
)
@pytest.mark.parametrize(
    "faulty,nfv", [([1, 4], 2), ([2, 3, 8], 1)], ids=["two", "three-one-amplitude"]
)
def test_native_loop_gives_the_record_of_the_routines_called_through_python(
    monkeypatch, test_type, K, limit, rows, expand, number_sample, faulty, nfv
):
    low, high = amplitudes(faulty)
    args = (
        model(K),
        [7],
        DATA[:rows],
        number_sample,
        nfv,
        low,
        high,
        test_type,
        limit,
        TIMES[:rows],
        False,
        expand,
    )
    fast = run(monkeypatch, native_routines(), args)
    slow = run(monkeypatch, wrapped_routines(), args)
    assert fast == slow


def test_the_cases_reach_every_outcome(monkeypatch):
    outcomes = set()
    low, high = amplitudes([1, 4])
    for test_type, K, limit in CASES:
        args = (
            model(K),
            [7],
            DATA[:400],
            0,
            2,
            low,
            high,
            test_type,
            limit,
            TIMES[:400],
            False,
            True,
        )
        run(monkeypatch, wrapped_routines(outcomes), args)
    # ("no fault" needs a row within the limit, which native Lars leaves
    # without candidates.)
    assert {
        ("recon_fault_diagnosis_r_c", "plot"),
        ("recon_fault_diagnosis_r_c", "ndarray"),
        ("recon_fault_diagnosis_r", "ndarray"),
        ("recon_fault_diagnosis_r_l", "list"),
    } <= outcomes


def test_a_mix_of_native_and_other_routines_goes_through_python(monkeypatch):
    low, high = amplitudes([1, 4])
    args = (model(3), [7], DATA[:300], 0, 2, low, high, "FAI", 1.0, TIMES[:300], False, True)
    mixed = native_routines()
    mixed["recon_fault_diagnosis_r_l"] = wrapped_routines()["recon_fault_diagnosis_r_l"]
    assert run(monkeypatch, mixed, args) == run(monkeypatch, native_routines(), args)


class Model(Mapping):
    """A read-only mapping that is not a dict."""

    def __init__(self, d):
        self._d = d

    def __getitem__(self, key):
        return self._d[key]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


def _nan_row(data, column=2, value=np.nan):
    data = data.copy()
    data[150, column] = value
    return data


def _zero_std(m):
    m["Train_X_std"][5] = 0.0
    return m


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda a: a.update(data=_nan_row(a["data"])), id="nan-in-a-later-row"),
        # In the last of the row's four-wide blocks, and in the entries after them.
        pytest.param(
            lambda a: a.update(data=_nan_row(a["data"], 7, np.inf)), id="infinity-block-end"
        ),
        pytest.param(
            lambda a: a.update(data=_nan_row(a["data"], N_VARS - 1, -np.inf)), id="infinity-last"
        ),
        # Finite, but its index overflows to infinity.
        pytest.param(
            lambda a: a.update(data=_nan_row(a["data"], 2, 1e160)), id="finite-index-overflows"
        ),
        pytest.param(lambda a: a.update(model=_zero_std(a["model"])), id="zero-deviation"),
        pytest.param(lambda a: a.update(lock=["x"]), id="unreadable-lock"),
        pytest.param(lambda a: a.update(lock=[12]), id="lock-out-of-range"),
        pytest.param(lambda a: a.update(lock=iter([7])), id="lock-iterator"),
        pytest.param(lambda a: a.update(lock=(7, np.int64(2))), id="lock-tuple"),
        pytest.param(lambda a: a.update(model=Model(a["model"])), id="model-not-a-dict"),
        pytest.param(lambda a: a["model"].update(Train_X_mean=[0.0] * 3), id="model-mean-unusable"),
        pytest.param(lambda a: a.update(limit=float("nan")), id="nan-limit"),
        pytest.param(lambda a: a.update(limit=float("inf")), id="infinite-limit"),
        pytest.param(lambda a: a.update(test_type="SPE", K=0), id="spe-regular"),
    ],
)
@pytest.mark.parametrize("test_type", ["FAI", "SPE"])
def test_what_the_routines_reject_fails_alike_on_both_paths(monkeypatch, change, test_type):
    a = {
        "model": model(3),
        "data": DATA[:300].copy(),
        "lock": [7],
        "limit": 1.0,
        "test_type": test_type,
    }
    change(a)
    if "K" in a:
        a["model"]["K"] = a["K"]
    low, high = amplitudes([1, 4])

    def args():
        lock = a["lock"]
        if not isinstance(lock, (list, tuple)):
            lock = iter([7])  # a fresh iterator for each run
        return (
            a["model"],
            lock,
            a["data"],
            0,
            2,
            low,
            high,
            a["test_type"],
            a["limit"],
            TIMES[:300],
            False,
            True,
        )

    fast = outcome(monkeypatch, native_routines(), args())
    slow = outcome(monkeypatch, wrapped_routines(), args())
    assert fast == slow


class Position:
    """A lock entry that counts how often it is read."""

    reads = 0

    def __index__(self):
        Position.reads += 1
        return 7


@pytest.mark.parametrize("test_type,K,limit", CASES)
def test_the_native_loop_makes_no_python_call_per_row(monkeypatch, test_type, K, limit):
    # The routines read the lock list at every call; the native loop reads it
    # once for the whole call.
    low, high = amplitudes([1, 4])
    args = (
        model(K),
        [Position()],
        DATA[:300],
        0,
        2,
        low,
        high,
        test_type,
        limit,
        TIMES[:300],
        False,
        True,
    )
    Position.reads = 0
    fast = run(monkeypatch, native_routines(), args)
    assert Position.reads == 1
    Position.reads = 0
    slow = run(monkeypatch, wrapped_routines(), args)
    assert Position.reads >= 300
    assert fast == slow
