"""Memory stays flat over repeated calls of every callable, succeeding and failing.

Each case runs a warm-up, then a measured series of calls, watching three
figures: the interpreter's allocated blocks (a leaked Python object stays one),
tracemalloc, which sees every Python object and every numpy buffer (a leaked
reference shows up as traced memory that is never freed), and the resident set
size from /proc/self/statm, which also sees C++ allocations (Eigen matrices,
row buffers) that tracemalloc cannot.

SKARVEL_LEAK_CALLS sets the length of the measured series (default 2000);
benchmarks/RELIABILITY.md has the figures of longer series.
"""

from __future__ import annotations

import gc
import os
import sys
import tracemalloc
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import skarvel_recon
from tests.support import reliability_support as rs
from tests.support.names import PCA_PARAMS

CALLS = int(os.environ.get("SKARVEL_LEAK_CALLS") or 2000)
WARMUP = 200
WINDOWS = 4

# A leak grows memory in every stretch of calls; a cache that fills once (the
# interpreter's tuple free lists, a resize of its table of interned texts by a
# few MiB, the C allocator taking a new arena) grows it in one stretch or
# decays. So the series is cut into four windows, and the verdict is on the
# window that grew least.
#
# Python objects: a leaked object, whatever its size, stays an allocated block
# of the interpreter's allocator (sys.getallocatedblocks), so one per call is
# 500 blocks per window of 500 calls; half of that leaves ample room for caches
# (a few dozen blocks over 2000 calls). Object growth is counted in blocks
# rather than bytes because caches that grow a table by reallocation (interned
# texts, type attribute caches) add bytes in every window while holding no new
# object: traced bytes of 10-25 KiB per window with flat block counts were seen
# on the driver error paths.
BLOCK_SLACK = CALLS // WINDOWS // 2
# Traced Python memory, for buffers outside those blocks (numpy arrays,
# anything above 512 B): one leaked per call is at least 256 KiB per window;
# 32 KiB is well above the reallocation noise.
TRACED_SLACK = 32 * 1024 * CALLS // 2000
# Resident memory, in pages of 4 KiB: the native cases move n x n matrices of
# 1152 B and row buffers of several KiB through C++ on every call, so leaking
# any one of them is at least 576 KiB per window; 256 KiB is above the
# allocator's page-level noise in a window that does not take a new arena.
RSS_SLACK = 256 * 1024 * CALLS // 2000

N = 4  # variables of the model the drivers and the Python-path cases use
BIG = 12  # variables of the model the native engine cases use: n x n matrices of 1152 B


class JunkError(Exception):
    pass


def _record(n: int = N) -> dict[str, Any]:
    return rs.trained_record(n)


def _data(rows: int, n: int = N) -> np.ndarray:
    return rs.samples(n, rows)


def _expecting(fn: Callable[[], Any], expect: type) -> Callable[[], Any]:
    def call() -> Any:
        try:
            fn()
        except expect:
            return None
        raise AssertionError(f"no {expect.__name__}")

    return call


def _pca(
    args: list[Any], routines: dict[str, Any], expect: type | None = None
) -> Callable[[], Any]:
    def call() -> Any:
        with rs.rebound(**routines):
            return skarvel_recon.pca(*args)

    return call if expect is None else _expecting(call, expect)


def _junk_lars(*args: Any) -> Any:
    raise JunkError("Lars failed")


def _wrong_shape_lars(*args: Any) -> Any:
    return np.zeros(N), None


def _args(n: int = N, rows: int = 8, test_type: str = "FAI", **changes: Any) -> list[Any]:
    a = rs.pca_args(_record(n), _data(rows, n), test_type=test_type)
    for k, v in changes.items():
        a[PCA_PARAMS.index(k)] = v
    return a


def _model(n: int = N, **changes: Any) -> dict[str, Any]:
    model = dict(_record(n)["para"]["Model_info"])
    for k, v in changes.items():
        if v is None:
            del model[k]
        else:
            model[k] = v
    return model


def _native() -> dict[str, Any]:
    return rs.routines(rs.native_recon())


def _standin() -> dict[str, Any]:
    return rs.routines(rs.standin_recon())


def _driver(
    driver: str = "main", ok: bool = True, body: Any = None, **changes: Any
) -> Callable[[], Any]:
    record = _record()
    info = rs.request(record, assess=1)
    info.update({k: v for k, v in changes.items() if v is not None})
    for key in [k for k, v in changes.items() if v is None]:
        del info[key]
    env = rs.driver_env(record, rs.cleaning_body(_data(8)) if body is None else body)
    env.update(_native())

    def call() -> Any:
        with rs.rebound(**env):
            result = getattr(skarvel_recon, driver)(info)
        assert isinstance(result, dict) is ok, (
            result if isinstance(result, dict) else result[0]["msg"]
        )
        return result

    return call


# Builders of one call per case, run lazily so that collection stays cheap.
CASES: dict[str, Callable[[], Callable[[], Any]]] = {
    "pca native FAI": lambda: _pca(_args(), _native()),
    "pca native SPE": lambda: _pca(_args(BIG, 30, "SPE"), _native()),
    "pca native T2 drawn rows": lambda: _pca(_args(BIG, 50, "T2", expand=False), _native()),
    "pca python routines": lambda: _pca(_args(), _standin()),
    "pca row-loop failure": lambda: _pca(
        _args(BIG, 30, "SPE", number_fault_variable=2), _native(), IndexError
    ),
    "pca binding failure": lambda: _pca(_args()[:5], _native(), TypeError),
    "pca missing model key": lambda: _pca(_args(model=_model(featVec=None)), _native(), KeyError),
    "pca K not an integer": lambda: _pca(
        _args(BIG, model=_model(BIG, K=1.5)), _native(), TypeError
    ),
    "pca Lars raises": lambda: _pca(_args(), {**_standin(), "Lars": _junk_lars}, JunkError),
    "pca Lars wrong shape": lambda: _pca(
        _args(), {**_standin(), "Lars": _wrong_shape_lars}, IndexError
    ),
    "pca no rows": lambda: _pca(_args(Data_origin=np.zeros((0, N))), _native(), ValueError),
    "isnumber true": lambda: lambda: skarvel_recon.isnumber(["12", "-3", "\u0663"]),
    "isnumber false": lambda: lambda: skarvel_recon.isnumber(["12", "1.5"]),
    "isnumber raises": lambda: _expecting(lambda: skarvel_recon.isnumber(["1", 2]), Exception),
    "main": lambda: _driver(),
    "main missing key": lambda: _driver(ok=False, assess=None),
    "cleanmain": lambda: _driver("cleanmain"),
    "cleanmain bad data": lambda: _driver("cleanmain", ok=False, data=[[1.0, "x"]]),
}


def _series(call: Callable[[], Any], count: int) -> None:
    for _ in range(count):
        call()


def measure(call: Callable[[], Any], count: int) -> tuple[list[int], list[int], list[int]]:
    """Growth of traced Python memory (bytes), of the interpreter's allocated
    blocks and of resident memory (bytes) in each of the windows of a series of
    ``count`` calls after a warm-up."""
    traced: list[int] = []
    blocks: list[int] = []
    resident: list[int] = []
    tracemalloc.start()
    try:
        _series(call, WARMUP)
        gc.collect()
        t0, b0, r0 = tracemalloc.get_traced_memory()[0], sys.getallocatedblocks(), rs.rss_bytes()
        for _ in range(WINDOWS):
            _series(call, count // WINDOWS)
            gc.collect()
            t1, b1, r1 = (
                tracemalloc.get_traced_memory()[0],
                sys.getallocatedblocks(),
                rs.rss_bytes(),
            )
            traced.append(t1 - t0)
            blocks.append(b1 - b0)
            resident.append(r1 - r0)
            t0, b0, r0 = t1, b1, r1
    finally:
        tracemalloc.stop()
    return traced, blocks, resident


@pytest.mark.no_sanitizer  # the sanitizer's allocator keeps freed memory in quarantine: RSS grows by design
@pytest.mark.parametrize("name", sorted(CASES))
def test_memory_stays_flat(name):
    call = CASES[name]()
    traced, blocks, rss = measure(call, CALLS)
    print(
        f"leak figures: {name}: {CALLS} calls; traced growth per window {traced} B, "
        f"allocated blocks {blocks}, resident growth per window {rss} B",
        file=sys.stderr,
    )
    assert min(blocks) < BLOCK_SLACK, f"Python objects accumulated in every window: {blocks} blocks"
    assert min(traced) < TRACED_SLACK, f"traced Python memory grew in every window: {traced} B"
    assert min(rss) < RSS_SLACK, f"resident memory grew in every window: {rss} B"


def _refcounts(objects: list[Any]) -> list[int]:
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


@pytest.mark.parametrize("routines", ["native", "standin"])
@pytest.mark.parametrize("fails", [False, True])
def test_arguments_keep_their_reference_counts(routines, fails):
    # A reference taken and never given back (or given back twice) shows in the
    # count of the very objects passed in, long before it shows in memory.
    source = rs.native_recon() if routines == "native" else rs.standin_recon()
    args = rs.pca_args(_record(), _data(30), test_type="SPE")
    args[1] = [0]
    args[8] = 2.75  # a float object of its own, not a cached constant
    if fails:
        args[4] = 2  # more amplitudes than faulty variables: fails in the row loop
    model = args[0]
    watched = [model, args[1], args[2], args[5], args[6], args[7], args[8], args[9]]
    watched += [model[k] for k in ("Train_X_mean", "Train_X_std", "featValue", "featVec")]
    watched += list(rs.routines(source).values())
    with rs.rebound(**rs.routines(source)):
        for _ in range(10):
            _call_quietly(args)
        before = _refcounts(watched)
        for _ in range(200):
            _call_quietly(args)
        after = _refcounts(watched)
    assert after == before


def _call_quietly(args: list[Any]) -> None:
    try:
        skarvel_recon.pca(*args)
    except IndexError:
        pass


def test_request_document_keeps_its_reference_counts():
    record = _record()
    info = rs.request(record)
    watched = [
        info,
        info["Test_Data"],
        info["assess"],
        info["assess"][0],
        info["Limit_Value"],
        info["Test_Data"]["points"],
        info["condition"],
    ]
    env = rs.driver_env(record, rs.cleaning_body(_data(30)))
    with rs.rebound(**env, **rs.routines(rs.native_recon())):
        for _ in range(10):
            skarvel_recon.main(info)
        before = _refcounts(watched)
        for _ in range(200):
            assert isinstance(skarvel_recon.main(info), dict)
            assert isinstance(skarvel_recon.cleanmain(dict(info, data=[[1.0] * N] * 3)), dict)
        after = _refcounts(watched)
    assert after == before
