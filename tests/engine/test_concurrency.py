"""Concurrent callers: several host threads calling the engine and the drivers
at once get exactly what sequential calls get, and the model store and the
cleaning service hold up under concurrent clients.

The engine's results depend on the host's process-wide generators, so the
inputs here leave nothing to chance: expand true with at most 999 rows tests
every row in stored order, and equal amplitude bounds make every drawn offset
that bound. The native recon routines take the path that runs the row loop with
the interpreter lock released; the Python stand-ins take the path that calls
back into Python for every row.
"""

from __future__ import annotations

import copy
import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest
import requests

import skarvel_recon
from skarvel.service import start_background
from skarvel.stores.history import HistoryStore, format_time, parse_time, write_points
from skarvel.stores.models import SQLiteModelStore
from tests.support import reliability_support as rs

THREADS = 8
ROUNDS = 6


def _concurrently(jobs: list[Callable[[], Any]], threads: int = THREADS) -> list[Any]:
    """Run the jobs from ``threads`` threads released at the same moment."""
    start = threading.Barrier(threads)

    def run(chunk: list[tuple[int, Callable[[], Any]]]) -> list[tuple[int, Any]]:
        start.wait()
        return [(i, job()) for i, job in chunk]

    chunks = [list(enumerate(jobs))[k::threads] for k in range(threads)]
    results: list[Any] = [None] * len(jobs)
    with ThreadPoolExecutor(threads) as pool:
        for done in pool.map(run, chunks):
            for i, value in done:
                results[i] = value
    return results


def _pca_cases() -> list[list[Any]]:
    cases = []
    for n, rows in ((4, 40), (6, 120), (12, 60)):
        record = rs.trained_record(n)
        for k, test_type in enumerate(("FAI", "SPE", "T2")):
            cases.append(
                rs.pca_args(record, rs.samples(n, rows, seed=n + k), test_type=test_type, k=k % n)
            )
    return cases


@pytest.mark.parametrize("source", ["native", "standin"])
def test_pca_from_many_threads_matches_sequential_calls(source):
    routines = rs.routines(rs.native_recon() if source == "native" else rs.standin_recon())
    cases = _pca_cases()
    with rs.rebound(**routines):
        expected = [skarvel_recon.pca(*args) for args in cases]
        jobs = [lambda args=args: skarvel_recon.pca(*args) for args in cases * ROUNDS]
        got = _concurrently(jobs)
    # The cases differ from each other, so a mix-up between threads would show.
    assert len({repr(r["Reconstruction_precision"]) for r in expected}) == len(cases)
    for i, result in enumerate(got):
        assert result == expected[i % len(cases)], f"call {i} differs from its sequential twin"


def test_pca_failures_from_many_threads_stay_with_their_caller():
    # Half the calls fail in the row loop (more amplitudes than faulty
    # variables); each thread gets its own outcome, and the failures do not
    # disturb the successful calls running beside them.
    cases = _pca_cases()[:3]
    failing = [list(a) for a in cases]
    for a in failing:
        a[4] = 2
    with rs.rebound(**rs.routines(rs.native_recon())):
        expected = [skarvel_recon.pca(*args) for args in cases]

        def job(i: int) -> Any:
            try:
                return skarvel_recon.pca(*(failing if i % 2 else cases)[i // 2 % 3])
            except IndexError as exc:
                return exc

        got = _concurrently([lambda i=i: job(i) for i in range(6 * ROUNDS * 2)])
    for i, result in enumerate(got):
        if i % 2:
            assert isinstance(result, IndexError), result
            assert str(result) == "index 1 is out of bounds for axis 0 with size 1"
        else:
            assert result == expected[i // 2 % 3]


def _driver_setup(n: int) -> tuple[dict[str, Any], dict[str, Any]]:
    record = rs.trained_record(n)
    info = rs.request(record, test_type=("FAI", "SPE")[n % 2], assess=n)
    env = rs.driver_env(record, rs.cleaning_body(rs.samples(n, 30, seed=n)))
    return info, env


@pytest.mark.parametrize("driver", ["main", "cleanmain"])
def test_drivers_from_many_threads_match_sequential_calls(driver):
    info, env = _driver_setup(6)
    with rs.rebound(**env, **rs.routines(rs.native_recon())):
        expected = getattr(skarvel_recon, driver)(copy.deepcopy(info))
        assert isinstance(expected, dict), expected
        got = _concurrently(
            [lambda: getattr(skarvel_recon, driver)(copy.deepcopy(info))] * (THREADS * ROUNDS)
        )
    assert all(result == expected for result in got)
    assert env["requests"].count == 1 + THREADS * ROUNDS


def test_isnumber_from_many_threads():
    cases = [(["12", "-3"], True), (["1.5"], False), (["١٢", "-"], False), ([], True)]
    got = _concurrently([lambda c=c: skarvel_recon.isnumber(c[0]) for c in cases * 50])
    assert got == [c[1] for c in cases * 50]


# -- the model store -----------------------------------------------------------


def _record(version: int) -> dict[str, Any]:
    record = rs.trained_record(4)
    record["para"]["Model_info"]["K"] = 1 + version % 3
    record["para"]["revision"] = version
    record["pointInfo"][0]["lock"] = bool(version % 2)
    return record


def test_model_store_under_concurrent_writers_and_readers(tmp_path):
    store = SQLiteModelStore(tmp_path / "models.sqlite3", timeout=30)
    store.put("m", "v", _record(0))
    revisions = 40
    errors: list[BaseException] = []
    seen: set[int] = set()
    stop = threading.Event()

    def reader() -> None:
        try:
            while not stop.is_set():
                record = store.get("m", "v")
                # Whole records only: the parts always belong to one revision.
                rev = record["para"]["revision"]
                assert record == _record(rev)
                seen.add(rev)
        except BaseException as exc:  # reported below
            errors.append(exc)

    def writer(first: int) -> None:
        for rev in range(first, revisions, 2):
            store.put("m", "v", _record(rev))
            store.put(f"m{rev}", "v", _record(rev))
            store.put_test(f"t{rev}", _record(rev))

    readers = [threading.Thread(target=reader) for _ in range(4)]
    for t in readers:
        t.start()
    try:
        _concurrently([lambda: writer(1), lambda: writer(2)], threads=2)
    finally:
        stop.set()
        for t in readers:
            t.join()
    assert not errors, errors[0]
    assert len(seen) > 1  # the readers did read while the writers wrote
    for rev in range(1, revisions):
        assert store.get(f"m{rev}", "v") == _record(rev)
        assert store.get_test(f"t{rev}") == _record(rev)
    assert store.get("m", "v")["para"]["revision"] in (revisions - 2, revisions - 1)
    assert len(store.list()) == 1 + 2 * (revisions - 1)


def test_model_store_objects_of_their_own_in_many_threads(tmp_path):
    # Many threads, each with a store object of its own on the same file (as
    # several host threads calling the drivers do through config).
    path = tmp_path / "models.sqlite3"

    def job(i: int) -> dict[str, Any]:
        store = SQLiteModelStore(path, timeout=30)
        store.put(f"m{i % 5}", f"v{i}", _record(i))
        return store.get(f"m{i % 5}", f"v{i}")

    got = _concurrently([lambda i=i: job(i) for i in range(60)])
    assert got == [_record(i) for i in range(60)]


# -- the drivers against the real cleaning service --------------------------------------


@pytest.fixture
def service(tmp_path):
    """A cleaning service over one day of 5-minute samples of four points."""
    record = rs.trained_record(4)
    names = [p["name"] for p in record["pointInfo"]]
    start = parse_time(rs.T0)
    values = rs.samples(4, 289, seed=3)
    history = {
        name: [(format_time(start + 300_000 * r), float(values[r, j])) for r in range(289)]
        for j, name in enumerate(names)
    }
    path = tmp_path / "history.sqlite"
    with HistoryStore.create(path) as store:
        write_points(store, history)
    with start_background(path, threads=8) as handle:
        yield handle, record


def test_drivers_against_the_service_from_many_threads(service, monkeypatch):
    handle, record = service
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    info = rs.request(record, test_type="SPE")
    info["condition"] = "[P0]>-1e9"
    config = rs.FakeConfig(record, clean_ip=handle.host_port, timeout=30)
    with rs.rebound(config=config, requests=requests, **rs.routines(rs.native_recon())):
        expected = skarvel_recon.main(info)
        assert isinstance(expected, dict), expected[0]["msg"]
        assert expected["AfterCleanSamNum"] == 289
        got = _concurrently([lambda: skarvel_recon.main(info)] * (THREADS * 4))
        mixed = _concurrently(
            [lambda: skarvel_recon.main(info), lambda: skarvel_recon.cleanmain(info)] * THREADS
        )
    assert all(result == expected for result in got)
    assert all(result == expected for result in mixed[::2])
    assert all(isinstance(r, dict) and r["CleanOrNot"] is True for r in mixed[1::2])


@pytest.mark.parametrize("consistent", [True, False])
@pytest.mark.parametrize("source", ["native", "standin"])
def test_inputs_changed_by_another_thread_during_calls(source, consistent):
    # A careless host changes the lists it passed while the call runs (the
    # native row loop runs without the interpreter lock). With changes that
    # keep the inputs valid (lock list, extra time stamps) every call succeeds;
    # with changes that do not (a mean too many, a row too many), calls may
    # also fail with an ordinary exception. None may crash.
    routines = rs.routines(rs.native_recon() if source == "native" else rs.standin_recon())
    record = rs.trained_record(6)
    args = rs.pca_args(record, rs.samples(6, 400), test_type="SPE")
    model, lock, times = args[0], args[1], args[9]
    args[2] = args[2].tolist()
    rows = args[2]
    stop = threading.Event()
    outcomes: list[str] = []

    def meddle() -> None:
        k = 0
        while not stop.is_set():
            k += 1
            lock.append(k % 6)
            times.append(["late"])
            if not consistent and k % 50 == 0:
                model["Train_X_mean"].append(0.0)
                rows.append(list(rows[0]))
            if len(lock) > 5:
                del lock[:], model["Train_X_mean"][6:], times[400:], rows[400:]

    def call() -> None:
        for _ in range(15):
            try:
                result = skarvel_recon.pca(*args)
            except Exception as exc:
                rs.check_exception(exc)
                outcomes.append(type(exc).__name__)
            else:
                rs.check_record(result)
                outcomes.append("result")

    meddler = threading.Thread(target=meddle)
    with rs.rebound(**routines):
        meddler.start()
        try:
            _concurrently([call] * 4, threads=4)
        finally:
            stop.set()
            meddler.join()
    assert len(outcomes) == 60
    if consistent:
        assert outcomes == ["result"] * 60


# -- re-entrant calls ----------------------------------------------------------------


def test_pca_called_again_from_inside_a_recon_routine():
    # A host's Lars may itself use the engine; the outer call is unaffected.
    record = rs.trained_record(4)
    args = rs.pca_args(record, rs.samples(4, 10), test_type="SPE")
    standin = rs.routines(rs.standin_recon())
    with rs.rebound(**standin):
        expected = skarvel_recon.pca(*args)
    inner: list[Any] = []
    entered = threading.Event()

    def Lars(*a: Any) -> Any:
        if not entered.is_set():
            entered.set()
            inner.append(skarvel_recon.pca(*args))
        return standin["Lars"](*a)

    with rs.rebound(**dict(standin, Lars=Lars)):
        outer = skarvel_recon.pca(*args)
    assert outer == expected
    assert inner == [expected]


def test_unbounded_reentry_ends_in_recursion_error():
    record = rs.trained_record(4)
    args = rs.pca_args(record, rs.samples(4, 3))
    standin = rs.routines(rs.standin_recon())

    def Lars(*a: Any) -> Any:
        skarvel_recon.pca(*args)
        return standin["Lars"](*a)

    with rs.rebound(**dict(standin, Lars=Lars)):
        with pytest.raises(RecursionError):
            skarvel_recon.pca(*args)
        # main turns it into its error document, like any other failure.
        info, env = _driver_setup(4)
        with rs.rebound(**env):
            last = rs.check_error_document(skarvel_recon.main(info))
    assert last.startswith("RecursionError")


def test_main_called_again_from_inside_the_model_store():
    info, env = _driver_setup(4)
    store = env["config"]
    inner: list[Any] = []
    entered = threading.Event()

    class Reentrant(rs.FakeConfig):
        def get_model_by_id_and_version(self, model_id: Any, version: Any) -> Any:
            if not entered.is_set():
                entered.set()
                inner.append(skarvel_recon.main(info))
            return store.get_model_by_id_and_version(model_id, version)

    with rs.rebound(**env, **rs.routines(rs.native_recon())):
        expected = skarvel_recon.main(info)
        with rs.rebound(config=Reentrant(store.record)):
            outer = skarvel_recon.main(info)
    assert isinstance(expected, dict)
    assert outer == expected and inner == [expected]
