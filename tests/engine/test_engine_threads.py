"""main's assessments with the module's own pca and the native routines (its
record-free path, row loops on several threads) against the same calls made
one by one through a Python function, which receives the full records; and
pca's record over thread counts.

Every comparison is bit for bit: the same floats, the same error texts, the
same random state left behind.
"""

from __future__ import annotations

import json
import os
import random
import subprocess
import sys
import threading
import time
from typing import Any

import config
import numpy as np
import pytest

import skarvel_recon
from skarvel import _recon_native as native
from tests.support import ROOT, SIBLINGS
from tests.support.http_fixture import (
    MODEL_ID,
    VERSION,
    FakeRequests,
    cleaning_answer,
    model_record,
)

# The binding made at load, before any test rebinds the name.
NATIVE_PCA = skarvel_recon.pca
ROUTINES = [
    "Lars",
    "recon_fault_diagnosis_r",
    "recon_fault_diagnosis_r_c",
    "recon_fault_diagnosis_r_l",
]
N = 10
RNG = np.random.default_rng(1)
TRAIN = RNG.normal(size=(500, N))
TRAIN[:, 1] += TRAIN[:, 0]
TRAIN[:, 3] += 0.5 * TRAIN[:, 2]
MEAN, SD = TRAIN.mean(axis=0), TRAIN.std(axis=0)
_w, _V = np.linalg.eigh(np.corrcoef(((TRAIN - MEAN) / SD).T))
_order = np.argsort(_w)[::-1]
HISTORY = RNG.normal(size=(700, N)) * SD + MEAN


def model_info(K: int) -> dict[str, Any]:
    return {
        "Train_X_mean": MEAN.tolist(),
        "Train_X_std": SD.tolist(),
        "featValue": _w[_order].tolist(),
        "featVec": _V[:, _order].tolist(),
        "K": K,
        "T2CUL_99": 12.0,
        "QCUL_99": 3.0,
    }


def spec(faulty: list[int], nfv: int = 1, lo: float = 3.0, hi: float = 6.0) -> dict[str, Any]:
    low = ["0"] * N
    high = ["0"] * N
    for v in faulty:
        low[v], high[v] = repr(float(lo * SD[v])), repr(float(hi * SD[v]))
    return {"number_fault_variable": nfv, "low_f": ",".join(low), "high_f": ",".join(high)}


def request(test_type: str, limit: float, specs: list[dict[str, Any]], samples: int = 400) -> Any:
    points = [f"P{i}" for i in range(N)]
    return {
        "Model_id": MODEL_ID,
        "version": VERSION,
        "Model_alg": "PCA",
        "number": 0,
        "Test_Data": {
            "time": "2021-07-14 15:41:04,2021-07-15 15:41:04",
            "points": ",".join(points),
            "interval": 300000,
        },
        "dead": ",".join(["1"] * N),
        "limit": ",".join(["0"] * N),
        "uplow": ";".join(["null,null"] * N),
        "condition": "",
        "Test_Type": test_type,
        "Limit_Value": limit,
        "number_sample": samples,
        "expand": False,
        "assess": specs,
    }


def use_native_routines(monkeypatch: pytest.MonkeyPatch) -> None:
    for name in ROUTINES:
        monkeypatch.setattr(skarvel_recon, name, getattr(native, name))


class Spy:
    """A Python function in front of the module's pca: main calls it as any
    rebound pca, one full record per specification."""

    def __init__(self) -> None:
        self.calls = 0

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.calls += 1
        return NATIVE_PCA(*args, **kwargs)


def run_main(
    monkeypatch: pytest.MonkeyPatch,
    req: Any,
    *,
    K: int = 3,
    threads: int | None = None,
    pca: Any = None,
    locked: tuple[int, ...] = (),
    history: np.ndarray = HISTORY,
    seed: int = 5,
    info: dict[str, Any] | None = None,
    as_given: bool = False,
) -> tuple[Any, float, float]:
    """main's answer, then the next draws of both host generators (the
    request is passed through JSON unless `as_given`)."""
    use_native_routines(monkeypatch)
    monkeypatch.setattr(skarvel_recon, "pca", pca if pca is not None else NATIVE_PCA)
    record = model_record(N, info if info is not None else model_info(K))
    for v in locked:
        record["pointInfo"][v]["lock"] = True
    monkeypatch.setitem(config.MODELS, (MODEL_ID, VERSION), record)
    monkeypatch.setattr(
        skarvel_recon, "requests", FakeRequests(cleaning_answer(history.T.tolist()))
    )
    if threads is None:
        monkeypatch.delenv("SKARVEL_THREADS", raising=False)
    else:
        monkeypatch.setenv("SKARVEL_THREADS", str(threads))
    random.seed(seed)
    np.random.seed(seed)
    result = skarvel_recon.main(req if as_given else json.loads(json.dumps(req)))
    return result, np.random.random_sample(), random.random()


def failure(result: Any) -> tuple[str, list[str]]:
    """An error document's last line and the names of its traceback entries."""
    assert isinstance(result, list), result
    lines = result[0]["msg"].rstrip("\n").splitlines()
    return lines[-1], [line.rsplit(" in ", 1)[1] for line in lines if line.startswith("  File ")]


# Every outcome of the row loop: Lars' estimate kept, reconstruction along few
# candidates, the diagnosis naming a set, handing a row back for plotting
# (the diagnosis with a variable locked), T² without either; several faulty variables with one
# amplitude or one each; locked variables.
CASES = [
    pytest.param("FAI", 1.0, 3, [spec([1]), spec([4, 6], 2), spec([2, 3, 8], 1)], (), id="fai"),
    pytest.param("SPE", 3.0, 3, [spec([0]), spec([1, 4], 2)], (), id="spe-singular"),
    pytest.param("SPE", 8.0, 0, [spec([5]), spec([1, 4], 2), spec([7, 8, 9], 3)], (), id="spe"),
    pytest.param("T2", 12.0, 3, [spec([2]), spec([3, 9], 2)], (), id="t2"),
    pytest.param("FAI", 1.0, 3, [spec([1, 4], 2), spec([6])], (7,), id="locked-plot-rows"),
    pytest.param("FAI", 1.0, 3, [spec([1, 4], 2), spec([3, 9])], (4, 7), id="locked-faulty"),
    pytest.param("FAI", 0.5, 3, [spec([v], 1, 2.0, 8.0) for v in range(N)], (), id="every-point"),
]


@pytest.mark.parametrize("test_type,limit,K,specs,locked", CASES)
def test_main_gives_the_numbers_of_the_full_records(
    monkeypatch, test_type, limit, K, specs, locked
):
    req = request(test_type, limit, specs)
    spy = Spy()
    expected = run_main(monkeypatch, req, K=K, pca=spy, locked=locked)
    assert spy.calls == len(specs)
    assert isinstance(expected[0], dict), expected[0]
    for threads in (1, 2, 7, None):
        assert run_main(monkeypatch, req, K=K, threads=threads, locked=locked) == expected


@pytest.mark.parametrize("test_type,limit,K,specs,locked", [CASES[0], CASES[2], CASES[4]])
def test_rows_split_into_ranges_give_the_numbers_of_the_full_records(
    monkeypatch, test_type, limit, K, specs, locked
):
    # Enough rows for several ranges of each specification on the threads:
    # the errors of every range but the first are summed after it.
    req = request(test_type, limit, specs, samples=4100)
    expected = run_main(monkeypatch, req, K=K, pca=Spy(), locked=locked)
    assert isinstance(expected[0], dict), expected[0]
    for threads in (2, 7):
        assert run_main(monkeypatch, req, K=K, threads=threads, locked=locked) == expected


def test_main_with_more_specifications_than_threads_keeps_their_order(monkeypatch):
    specs = [spec([v % N], 1, 1.0 + v % 5, 7.0) for v in range(23)]
    req = request("FAI", 1.0, specs, samples=150)
    spy = Spy()
    expected = run_main(monkeypatch, req, pca=spy)
    assert spy.calls == 23
    assert run_main(monkeypatch, req, threads=3) == expected


class GrowingSpec(dict):
    """A specification that adds another to the request's list when main
    reads its upper amplitudes."""

    def __init__(self, spec: dict[str, Any], specs: list[Any], extra: dict[str, Any]) -> None:
        super().__init__(spec)
        self.specs = specs
        self.extra: dict[str, Any] | None = extra

    def __getitem__(self, key: str) -> Any:
        if key == "high_f" and self.extra is not None:
            self.specs.append(self.extra)
            self.extra = None
        return super().__getitem__(key)


class SlowSpec(dict):
    """A specification read slowly: the workers are done with the others by then."""

    def __getitem__(self, key: str) -> Any:
        if key == "number_fault_variable":
            time.sleep(0.3)
        return super().__getitem__(key)


def growing_request() -> Any:
    specs: list[Any] = [spec([1]), spec([4, 6], 2)]
    specs[1] = GrowingSpec(specs[1], specs, SlowSpec(spec([2])))
    return request("FAI", 1.0, specs, samples=3000)


def test_a_specification_added_while_main_reads_the_list_is_assessed_too(monkeypatch):
    # The list had two specifications when main started reading it, and its
    # second was taken for the last: the third, added as the second was read,
    # still gets its numbers (and main returns).
    spy = Spy()
    expected = run_main(monkeypatch, growing_request(), pca=spy, as_given=True)
    assert spy.calls == 3
    for threads in (1, 4):
        got: list[Any] = []

        def assess(into: list[Any] = got, count: int = threads) -> None:
            into.append(run_main(monkeypatch, growing_request(), threads=count, as_given=True))

        call = threading.Thread(target=assess, daemon=True)
        call.start()
        call.join(timeout=30)
        assert not call.is_alive(), f"main on {threads} threads did not return"
        assert got == [expected]


# The assessments of one request share the model's monitoring matrices
# when its numbers are plain floats and ints in plain lists; any other form is
# read afresh for each, with the same numbers either way.
MODEL_FORMS = [
    pytest.param(lambda info: info, id="lists"),
    pytest.param(
        lambda info: {
            **info,
            "featVec": np.array(info["featVec"]),
            "featValue": np.array(info["featValue"]),
        },
        id="arrays",
    ),
    pytest.param(
        lambda info: {**info, "K": np.int64(info["K"]), "QCUL_99": np.float64(info["QCUL_99"])},
        id="numpy-scalars",
    ),
    pytest.param(
        lambda info: {**info, "featVec": [tuple(row) for row in info["featVec"]]}, id="tuple-rows"
    ),
]


@pytest.mark.parametrize("form", MODEL_FORMS)
def test_main_reads_the_model_in_any_form_as_the_calls_one_by_one(monkeypatch, form):
    specs = [spec([1]), spec([4, 6], 2), spec([2]), spec([7], 1, 2.0, 8.0)]
    req = request("FAI", 1.0, specs, samples=1500)
    spy = Spy()
    expected = run_main(monkeypatch, req, pca=spy, info=form(model_info(3)))
    assert spy.calls == len(specs)
    assert isinstance(expected[0], dict), expected[0]
    for threads in (1, 3):
        got = run_main(monkeypatch, req, threads=threads, info=form(model_info(3)))
        assert got == expected


class ModelDict(dict):
    """A model the native loop takes only up to the first row that needs the
    diagnosis (it reads the model's scales as a plain dict); the generic loop
    goes on from there through the routines' Python entries."""


def test_rows_left_to_the_generic_loop_give_the_numbers_of_the_full_records(monkeypatch):
    specs = [spec([1]), spec([4, 6], 2), spec([2, 3, 8], 1), spec([5], 1, 2.0, 8.0)]
    req = request("FAI", 1.0, specs, samples=3000)
    spy = Spy()
    expected = run_main(monkeypatch, req, pca=spy, info=ModelDict(model_info(3)))
    assert spy.calls == len(specs)
    assert isinstance(expected[0], dict), expected[0]
    for threads in (1, 2, 7):
        got = run_main(monkeypatch, req, threads=threads, info=ModelDict(model_info(3)))
        assert got == expected


class ChangingModel:
    """random in front of the host's: its second sample() call changes the
    model's loadings in place, between the two specifications' draws."""

    def __init__(self, info: dict[str, Any]) -> None:
        self.info = info
        self.calls = 0

    def __getattr__(self, name: str) -> Any:
        return getattr(random, name)

    def sample(self, population: Any, k: int) -> Any:
        self.calls += 1
        if self.calls == 2:
            vec = self.info["featVec"]
            vec[0], vec[1] = vec[1], vec[0]
            self.info["featValue"][-1] = self.info["featValue"][-1] * 0.01
        return random.sample(population, k)


def test_a_model_changed_between_specifications_is_read_again(monkeypatch):
    # Drawn without replacement from more than 999 rows: through random.sample.
    history = np.vstack([HISTORY, HISTORY[::-1]])
    req = request("FAI", 1.0, [spec([1]), spec([2])], samples=300)
    req["expand"] = True
    results = []
    for pca, threads in ((Spy(), None), (None, 1), (None, 4)):
        changing = ChangingModel(model_info(3))
        monkeypatch.setattr(skarvel_recon, "random", changing)
        results.append(
            run_main(
                monkeypatch, req, pca=pca, threads=threads, info=changing.info, history=history
            )
        )
        assert changing.calls == 2
    monkeypatch.setattr(skarvel_recon, "random", random)
    unchanged = run_main(monkeypatch, req, history=history)
    assert isinstance(results[0][0], dict), results[0][0]
    # The change shows in the second specification's numbers.
    assert results[0][0]["far_variable"][1] != unchanged[0]["far_variable"][1]
    assert results[1] == results[0]
    assert results[2] == results[0]


def changed_model(change: str) -> dict[str, Any]:
    """model_info(3) with one of the numbers its monitoring matrices are built from changed."""
    info = model_info(3)
    if change == "featValue":
        info["featValue"][0] *= 0.5
    elif change == "featVec":
        vec = np.array(info["featVec"])
        vec[:, [0, 3]] = vec[:, [3, 0]]
        info["featVec"] = vec.tolist()
    elif change == "K":
        info["K"] = 4
    else:
        info[change] *= 0.8
    return info


# The same request of a changed model in a process of its own.
FRESH = r"""
import sys
sys.path[:0] = sys.argv[1:3]
import pytest
from tests.engine import test_engine_threads as t
with pytest.MonkeyPatch.context() as mp:
    req = t.request("FAI", 1.0, t.CHANGED_SPECS, samples=1500)
    print(repr(t.run_main(mp, req, threads=4, info=t.changed_model(sys.argv[3]))))
"""
CHANGED_SPECS = [spec([1]), spec([4, 6], 2), spec([2, 3, 8], 1)]


@pytest.mark.parametrize("change", ["featValue", "featVec", "K", "T2CUL_99", "QCUL_99"])
def test_a_model_differing_in_one_number_from_the_one_before_gets_matrices_of_its_own(
    monkeypatch, change
):
    # Each call reads its model afresh; matrices built for the same numbers by
    # an earlier call in the process serve it, those of other numbers never.
    req = request("FAI", 1.0, CHANGED_SPECS, samples=1500)
    base = run_main(monkeypatch, req, threads=4)
    changed = run_main(monkeypatch, req, threads=4, info=changed_model(change))
    assert isinstance(changed[0], dict), changed[0]
    assert changed[0] != base[0]
    assert run_main(monkeypatch, req, threads=4) == base
    assert run_main(monkeypatch, req, threads=1, info=changed_model(change)) == changed
    fresh = subprocess.run(
        [sys.executable, "-c", FRESH, ROOT, SIBLINGS, change],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert fresh.returncode == 0, fresh.stderr
    assert fresh.stdout.strip() == repr(changed)


def _with_nan(row: int) -> np.ndarray:
    history = HISTORY.copy()
    history[row, 2] = np.nan
    return history


@pytest.mark.parametrize(
    "specs,history",
    [
        # The second specification cannot draw its amplitudes: the first is
        # assessed before the failure is reported.
        pytest.param([spec([1]), spec([2], 2), spec([3])], HISTORY, id="preparation-fails"),
        # A drawn row holds NaN: the native loop leaves it to the routines
        # called through Python, whose own check fails.
        pytest.param([spec([1]), spec([2])], _with_nan(5), id="row-left-to-python"),
    ],
)
def test_main_fails_as_the_calls_one_by_one_fail(monkeypatch, specs, history):
    req = request("FAI", 1.0, specs, samples=2000)
    expected, *expected_draws = run_main(monkeypatch, req, pca=Spy(), history=history)
    for threads in (1, 4):
        got, *draws = run_main(monkeypatch, req, threads=threads, history=history)
        assert failure(got)[0] == failure(expected)[0]
        # The same entries, but for the one of the Python function itself.
        assert failure(got)[1] == [e for e in failure(expected)[1] if e != "__call__"]
    if "preparation" in str(specs):
        assert draws == expected_draws


def _bounds(low: dict[int, float], high: dict[int, float], nfv: int) -> dict[str, Any]:
    """A specification from per-point amplitudes in standard deviations."""
    lows = [repr(float(low.get(v, 0.0) * SD[v])) for v in range(N)]
    highs = [repr(float(high.get(v, 0.0) * SD[v])) for v in range(N)]
    return {"number_fault_variable": nfv, "low_f": ",".join(lows), "high_f": ",".join(highs)}


# main reads each record at the first point with a non-zero upper amplitude,
# which need not be a faulty one (the faulty points are those with a lower
# amplitude); with none faulty the rates are whole zeros.
@pytest.mark.parametrize(
    "specs",
    [
        pytest.param([_bounds({5: 3.0}, {2: 4.0, 5: 6.0}, 1)], id="read-at-a-point-not-faulty"),
        pytest.param([spec([1]), _bounds({}, {3: 6.0}, 0)], id="no-point-faulty"),
    ],
)
def test_main_reads_each_record_at_its_first_point_with_an_upper_amplitude(monkeypatch, specs):
    req = request("FAI", 1.0, specs)
    expected = run_main(monkeypatch, req, pca=Spy())
    assert isinstance(expected[0], dict), expected[0]
    for threads in (1, 7):
        got = run_main(monkeypatch, req, threads=threads)
        assert json.dumps(got[0]) == json.dumps(expected[0])
        assert got == expected


def test_a_rebound_nonzero_finds_the_point_main_reads(monkeypatch):
    # main reads each record where np.nonzero puts the first non-zero upper
    # amplitude: one that answers otherwise is asked, and its answer read.
    req = request("FAI", 1.0, [spec([1, 4], 2), spec([6])])
    plain = run_main(monkeypatch, req, pca=Spy())
    asked = []

    def last_nonzero(a):
        asked.append(list(a))
        return (np.array([i for i, x in enumerate(a) if x != 0][::-1]),)

    monkeypatch.setattr(np, "nonzero", last_nonzero)
    expected = run_main(monkeypatch, req, pca=Spy())
    assert len(asked) == 2
    # The first specification is read at its last faulty point now.
    assert expected[0]["amplitude"][0] == asked[0][4] != plain[0]["amplitude"][0]
    assert expected[0]["fdr_variable"][1:] == plain[0]["fdr_variable"][1:]
    for threads in (1, 7):
        asked.clear()
        assert run_main(monkeypatch, req, threads=threads) == expected
        assert len(asked) == 2


def test_a_specification_without_an_upper_amplitude_fails_as_its_call_fails(monkeypatch):
    req = request("FAI", 1.0, [spec([1]), _bounds({2: 3.0}, {}, 1)])
    expected, *expected_draws = run_main(monkeypatch, req, pca=Spy())
    for threads in (1, 4):
        got, *draws = run_main(monkeypatch, req, threads=threads)
        assert failure(got)[0] == failure(expected)[0]
        assert "out of bounds" in failure(got)[0]
        assert draws == expected_draws


@pytest.mark.parametrize("setting", ["0", "-2", "many", "1.5", " "])
def test_a_thread_count_that_is_no_whole_number_is_refused(monkeypatch, setting):
    req = request("FAI", 1.0, [spec([1])])
    monkeypatch.setenv("SKARVEL_THREADS", setting)
    got = run_main_env(monkeypatch, req)
    last, _ = failure(got)
    assert last.startswith("ValueError: SKARVEL_THREADS must be a whole number of threads")


def run_main_env(monkeypatch: pytest.MonkeyPatch, req: Any) -> Any:
    """main with SKARVEL_THREADS as the environment has it."""
    use_native_routines(monkeypatch)
    monkeypatch.setattr(skarvel_recon, "pca", NATIVE_PCA)
    monkeypatch.setitem(config.MODELS, (MODEL_ID, VERSION), model_record(N, model_info(3)))
    monkeypatch.setattr(
        skarvel_recon, "requests", FakeRequests(cleaning_answer(HISTORY.T.tolist()))
    )
    return skarvel_recon.main(json.loads(json.dumps(req)))


class Model(dict):
    """A model block that is no plain dict: the native loop leaves the rows that
    need the diagnosis (which reads the model) to the routines called through
    Python, from the first such row on."""


PCA_CASES = [
    pytest.param("FAI", 1.0, 3, [1, 4], 2, [7], dict, id="fai-plot-rows"),
    pytest.param("SPE", 8.0, 0, [1, 4, 6], 3, [], dict, id="spe"),
    pytest.param("T2", 12.0, 3, [2], 1, [], dict, id="t2"),
    pytest.param("FAI", 1.0, 3, [1, 4], 2, [7], Model, id="rows-left-to-python"),
]


@pytest.mark.parametrize("test_type,limit,K,faulty,nfv,lock,kind", PCA_CASES)
def test_pca_record_is_the_same_on_every_thread_count(
    monkeypatch, test_type, limit, K, faulty, nfv, lock, kind
):
    use_native_routines(monkeypatch)
    s = spec(faulty, nfv)
    low = [float(v) for v in s["low_f"].split(",")]
    high = [float(v) for v in s["high_f"].split(",")]
    times = [[i] for i in range(len(HISTORY))]

    def record(threads: int) -> tuple[Any, float]:
        monkeypatch.setenv("SKARVEL_THREADS", str(threads))
        np.random.seed(9)
        m = kind(model_info(K))
        rec = skarvel_recon.pca(
            m, lock, HISTORY, 3000, nfv, low, high, test_type, limit, times, False, False
        )
        return rec, np.random.random_sample()

    one = record(1)
    # The rows split between threads: every record field, unrounded ones
    # included, must come out the same.
    for threads in (2, 7):
        assert record(threads) == one
    # And the same as the routines called through Python row by row.
    for name in ROUTINES:
        f = getattr(native, name)
        monkeypatch.setattr(skarvel_recon, name, lambda *a, _f=f, **k: _f(*a, **k))
    assert record(1) == one


@pytest.mark.parametrize("samples", [300, 700, 2500])
def test_column_major_data_gives_the_record_of_its_row_major_copy(monkeypatch, samples):
    use_native_routines(monkeypatch)
    s = spec([1, 4], 2)
    low = [float(v) for v in s["low_f"].split(",")]
    high = [float(v) for v in s["high_f"].split(",")]
    times = [[i] for i in range(len(HISTORY))]

    def record(data: np.ndarray) -> Any:
        np.random.seed(2)
        return skarvel_recon.pca(
            model_info(3), [], data, samples, 2, low, high, "FAI", 1.0, times, False, False
        )

    column_major = np.asfortranarray(HISTORY)
    assert not column_major.flags.c_contiguous
    assert record(column_major) == record(np.ascontiguousarray(HISTORY))


def test_ctrl_c_ends_main_soon_with_its_loops_on_threads(monkeypatch):
    import _thread
    import threading
    import time

    req = request("FAI", 1.0, [spec([v % N]) for v in range(40)], samples=20_000)

    def timed() -> float:
        start = time.perf_counter()
        result = run_main(monkeypatch, req, threads=4)[0]
        assert isinstance(result, dict), result
        return time.perf_counter() - start

    full = min(timed(), timed())
    timer = threading.Timer(0.3 * full, _thread.interrupt_main)
    start = time.perf_counter()
    with pytest.raises(KeyboardInterrupt):
        timer.start()
        try:
            run_main(monkeypatch, req, threads=4)
            timer.join()
            time.sleep(0.2)  # a signal after the call ends here
        finally:
            timer.join()
    # The signal came at 30 % of the full time: main must not have run on
    # to anywhere near its end (nor have returned before it).
    assert time.perf_counter() - start < 0.8 * full + 0.2
    assert isinstance(run_main(monkeypatch, req, threads=4)[0], dict)


# The worker threads are kept between calls. In a fresh process: a large pca
# call on four threads, twice (no more threads the second time), the kept
# threads' signal masks (every signal blocked: Ctrl-C must wake the main
# thread wherever it waits), a call on eight threads per core (no more than
# twice the cores kept after it), and a forked child, which has none of its
# parent's threads, running the same call to the same record.
KEPT_THREADS = r"""
import os, pickle, random, sys
import numpy as np
from skarvel import host
host.activate()
import skarvel_recon
from skarvel import _recon_native as native
from skarvel.monitoring.train import train_model

for name in ("Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_c", "recon_fault_diagnosis_r_l"):
    setattr(skarvel_recon, name, getattr(native, name))
os.environ["SKARVEL_THREADS"] = "4"
rng = np.random.default_rng(3)
n = 12
a = rng.standard_normal((n, 4))
def draw(rows):
    return rng.standard_normal((rows, 4)) @ a.T + 0.3 * rng.standard_normal((rows, n))
model = train_model(draw(600), [f"P{i}" for i in range(n)], [("2021-01-01 00:00:00", "2021-01-02 00:00:00")])["para"]["Model_info"]
data = draw(500)
std = np.asarray(model["Train_X_std"], dtype=float)
low, high = [0.0] * n, [0.0] * n
low[2], high[2] = 2.0 * std[2], 6.0 * std[2]
stamps = [[f"t{i}"] for i in range(len(data))]

def record(rows=9000):
    random.seed(7)
    np.random.seed(7)
    return skarvel_recon.pca(model, [], data, rows, 1, low, high, "FAI", 3.0, stamps, False, False)

def others():
    return sorted(int(t) for t in os.listdir("/proc/self/task") if int(t) != os.getpid())

first = record()
after_first = others()
second = record()
assert second == first
assert others() == after_first, (after_first, others())
assert len(after_first) >= 3, after_first
for tid in after_first:
    with open(f"/proc/self/task/{tid}/status") as status:
        blocked = next(int(line.split()[1], 16) for line in status if line.startswith("SigBlk:"))
    assert blocked & (1 << 1), (tid, hex(blocked))  # SIGINT, signal 2
# Many more threads than cores, with ranges of rows for all of them:
# those beyond twice the cores end after the call.
cores = len(os.sched_getaffinity(0))
os.environ["SKARVEL_THREADS"] = str(8 * cores)
rows = 1024 * (2 * cores + 8)
many = record(rows)
os.environ["SKARVEL_THREADS"] = "1"
assert record(rows) == many
assert len(others()) <= 2 * cores, (len(others()), cores)
os.environ["SKARVEL_THREADS"] = "4"
read, write = os.pipe()
child = os.fork()
if child == 0:
    os.close(read)
    try:
        os.write(write, pickle.dumps(record() == first))
    finally:
        os._exit(0)
os.close(write)
answer = b""
while chunk := os.read(read, 65536):
    answer += chunk
os.waitpid(child, 0)
assert pickle.loads(answer) is True
print("ok")
"""


@pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="reads the threads' signal masks from /proc"
)
def test_kept_worker_threads_are_reused_block_signals_and_survive_a_fork():
    # numpy's BLAS on one thread: no threads but the engine's.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    done = subprocess.run(
        [sys.executable, "-c", KEPT_THREADS], capture_output=True, text=True, timeout=120, env=env
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


class NumpyStandIn:
    """Not the numpy module, but it answers as numpy does."""

    def __getattr__(self, name: str) -> Any:
        return getattr(np, name)


def bind_own_pca_native_routines(monkeypatch: pytest.MonkeyPatch) -> None:
    use_native_routines(monkeypatch)
    monkeypatch.setattr(skarvel_recon, "pca", NATIVE_PCA)


def bind_np_stand_in(monkeypatch: pytest.MonkeyPatch) -> None:
    bind_own_pca_native_routines(monkeypatch)
    monkeypatch.setattr(skarvel_recon, "np", NumpyStandIn())


def bind_one_routine_wrapped(monkeypatch: pytest.MonkeyPatch) -> None:
    bind_own_pca_native_routines(monkeypatch)
    routine = native.recon_fault_diagnosis_r_l
    monkeypatch.setattr(skarvel_recon, "recon_fault_diagnosis_r_l", lambda *a: routine(*a))


def bind_spy_pca(monkeypatch: pytest.MonkeyPatch) -> None:
    bind_own_pca_native_routines(monkeypatch)
    monkeypatch.setattr(skarvel_recon, "pca", Spy())


@pytest.mark.parametrize(
    "bind, batched",
    [
        pytest.param(bind_own_pca_native_routines, True, id="own-pca-native-routines-numpy"),
        pytest.param(bind_np_stand_in, False, id="np-not-numpy"),
        pytest.param(bind_one_routine_wrapped, False, id="a-routine-wrapped"),
        pytest.param(bind_spy_pca, False, id="pca-rebound"),
    ],
)
def test_main_takes_its_record_free_path_exactly_when_the_rule_allows(monkeypatch, bind, batched):
    # The record-free path copies the request's data (its series are columns)
    # into rows once, through np.ascontiguousarray; the calls one by one copy
    # no whole data. Either way the answer is the same.
    req = request("FAI", 1.0, [spec([1]), spec([4, 6], 2)])
    expected = run_main(monkeypatch, req, pca=Spy())
    copies: list[int] = []
    original = np.ascontiguousarray

    def counted(*args: Any, **kwargs: Any) -> Any:
        if np.ndim(args[0]) == 2:
            copies.append(1)
        return original(*args, **kwargs)

    monkeypatch.setattr(np, "ascontiguousarray", counted)
    bind(monkeypatch)
    monkeypatch.delenv("SKARVEL_THREADS", raising=False)
    random.seed(5)
    np.random.seed(5)
    got = skarvel_recon.main(json.loads(json.dumps(req)))
    assert (got, np.random.random_sample(), random.random()) == expected
    assert len(copies) == (1 if batched else 0)
