"""Python code of the caller's that changes what the engine is reading while it
reads it: keywords whose __eq__ takes other arguments out of the call's dict,
candidate sets whose __eq__ empties the faulty-variable list being scored,
time stamps whose __getitem__ resizes the data array, and arguments of the
native recon routines that resize or re-enter while the others convert.

Each must give an ordinary result or exception; under the sanitizer build
(scripts/sanitize.sh) any read of freed or foreign memory is reported.
"""

from __future__ import annotations

import gc
import random
from typing import Any

import numpy as np
import pytest

import skarvel_recon
from skarvel import _recon_native as native
from tests.support import reliability_support as rs

N = 4
FAULTY = (1, 3)


def _args() -> dict[str, Any]:
    """pca's arguments by name: every row tested, faults on FAULTY."""
    record = rs.trained_record(N)
    info = record["para"]["Model_info"]
    data = rs.samples(N, rows=12)
    low = [rs.amplitude(record, k) if k in FAULTY else 0.0 for k in range(N)]
    return {
        "model": info,
        "LockVariable": [],
        "Data_origin": data,
        "number_sample": 5,
        "number_fault_variable": 1,
        "low_f": low,
        "high_f": list(low),
        "Test_type": "FAI",
        "Limit_value": float(info.get("FAI_limit", 10.0)),
        "time_data": [[t] for t in rs.stamps(len(data))],
        "spe_recon": False,
        "expand": True,
    }


def _pca(**kwargs: Any) -> Any:
    random.seed(3)
    np.random.seed(3)
    return skarvel_recon.pca(**kwargs)


def _dicts_holding(obj: object) -> list[dict]:
    return [r for r in gc.get_referrers(obj) if type(r) is dict and obj in r]


class RemovingKey(str):
    """A keyword that, when compared, takes `victim` out of every dict it is a
    key of, so that the argument's only references go."""

    victim = "model"

    def __hash__(self) -> int:
        return str.__hash__(self)

    def __eq__(self, other: object) -> bool:
        for d in _dicts_holding(self):
            d.pop(self.victim, None)
        return str.__eq__(self, other)


@pytest.mark.parametrize("key", ["LockVariable", "time_data", "expand"])
def test_a_keyword_that_removes_an_argument_bound_before_it_changes_nothing(key):
    args = _args()
    expected = _pca(**args)
    hostile = {k: v for k, v in args.items() if k != key}
    hostile[RemovingKey(key)] = args[key]
    # The model given anew, so that the call's dicts hold its only references,
    # with keys enough for its table to live outside the interpreter's small
    # object pools, where the sanitizer sees it freed.
    hostile["model"] = dict(args["model"], **{f"unused{i}": i for i in range(100)})
    del args
    random.seed(3)
    np.random.seed(3)
    assert skarvel_recon.pca(**hostile) == expected


class Clearing(int):
    """A candidate index whose comparison empties every list equal to the
    faulty-variable list: the engine's own list of them among others."""

    def __eq__(self, other: object) -> bool:
        for ref in gc.get_referrers(other):
            if type(ref) is list and ref == list(FAULTY):
                ref.clear()
        return int(self) == other

    __hash__ = int.__hash__


def test_candidates_that_empty_the_faulty_list_while_scored_are_scored_as_given(monkeypatch):
    def lars(X, y, D, W, max_iter, limit, lock):
        est = np.zeros(N)
        est[FAULTY[0]] = 1.0
        return np.vstack([np.zeros(N), est]), [FAULTY[0]]

    def reconstruct(y, M, index):
        return np.zeros((N, 1)), [Clearing(v) for v in FAULTY]

    routines = rs.routines(rs.standin_recon())
    routines.update(Lars=lars, recon_fault_diagnosis_r_l=reconstruct)
    with rs.rebound(**routines):
        record = _pca(**_args())
    rs.check_record(record)


class ResizingTimes:
    """Time stamps whose every look-up resizes the data array under the
    engine, either to another shape or away and back (new memory, same shape)."""

    def __init__(self, data: np.ndarray, times: list, back: bool) -> None:
        self.data, self.times, self.back = data, times, back
        self.shape = data.shape

    def __len__(self) -> int:
        return len(self.times)

    def __getitem__(self, i: int) -> Any:
        rows, cols = self.shape
        self.data.resize((rows * 50, cols), refcheck=False)
        if self.back:
            self.data.resize((rows, cols), refcheck=False)
        return self.times[i]


def test_data_resized_to_another_shape_by_the_time_stamps_is_refused():
    args = _args()
    args["Data_origin"] = np.array(args["Data_origin"])
    args["time_data"] = ResizingTimes(args["Data_origin"], args["time_data"], back=False)
    with pytest.raises(RuntimeError, match="Data_origin changed its shape"):
        _pca(**args)


def test_data_resized_away_and_back_by_the_time_stamps_is_read_where_it_now_is():
    args = _args()
    expected = _pca(**args)
    data = np.array(args["Data_origin"])
    args["Data_origin"] = data
    args["time_data"] = ResizingTimes(data, args["time_data"], back=True)
    # Away and back keeps the values, in new memory.
    assert _pca(**args) == expected


# -- the native recon routines ------------------------------------------------


def _lars_args() -> list[Any]:
    rng = np.random.default_rng(5)
    X = rng.normal(size=(N, N))
    y = rng.normal(size=N) * 4.0
    return [X, y, np.eye(N), np.eye(N), 500, 0.5, []]


class ResizesOnConversion:
    """An argument whose conversion to an array resizes another argument."""

    def __init__(self, value: np.ndarray, victim: np.ndarray) -> None:
        self.value, self.victim = value, victim

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        self.victim.resize((1,), refcheck=False)
        return self.value


def test_lars_reads_y_as_given_when_a_later_argument_shrinks_it():
    args = _lars_args()
    path, order = native.Lars(*args)
    y = args[1].copy()
    hostile = list(args)
    hostile[1] = y
    hostile[2] = ResizesOnConversion(args[2], y)
    # y is down to one value now; Lars works on the values it was given.
    hostile_path, hostile_order = native.Lars(*hostile)
    np.testing.assert_array_equal(hostile_path, path)
    assert hostile_order == order


class ReenteringLock:
    """A lock list whose iteration calls Lars again on a smaller problem."""

    def __init__(self, entries: list[int]) -> None:
        self.entries = entries

    def __iter__(self):
        small = _lars_args()
        native.Lars(small[0][:1, :1], small[1][:1], np.eye(1), np.eye(1), 5, 0.5, [])
        return iter(self.entries)


def test_lars_with_a_lock_list_that_calls_lars_again_keeps_its_own_lock():
    args = _lars_args()
    args[6] = [N - 1]
    path, order = native.Lars(*args)
    args[6] = ReenteringLock([N - 1])
    hostile_path, hostile_order = native.Lars(*args)
    np.testing.assert_array_equal(hostile_path, path)
    assert hostile_order == order
