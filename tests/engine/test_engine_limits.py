"""Calls too big for the machine, and calls the user ends with Ctrl-C.

pca refuses a call whose rows would not fit in the memory available before it
draws them, naming both figures. A long native row loop, which runs without the
interpreter lock, ends with KeyboardInterrupt soon after the signal, and the
module works as before afterwards.
"""

from __future__ import annotations

import functools
import random
import signal
import sys
import time
from typing import Any

import numpy as np
import pytest

import skarvel_recon
from tests.support import reliability_support as rs

N = 4


def _args(rows: int, expand: bool = False) -> list[Any]:
    record = rs.trained_record(N)
    args = rs.pca_args(record, rs.samples(N, rows=300))
    args[3] = rows
    args[11] = expand
    return args


def _pca(args: list[Any]) -> Any:
    random.seed(2)
    np.random.seed(2)
    return skarvel_recon.pca(*args)


@pytest.mark.parametrize("rows", [10**10, np.int64(10**10), 2**62], ids=["int", "numpy", "2^62"])
def test_rows_beyond_the_memory_available_are_refused_before_anything_is_drawn(rows):
    args = _args(0)
    args[3] = rows
    before = rs.rss_bytes()
    with pytest.raises(MemoryError) as caught:
        _pca(args)
    grown = rs.rss_bytes() - before
    text = str(caught.value)
    assert f"for {int(rows)} rows of {N} values" in text
    assert "GiB of memory is available" in text and "number_sample" in text
    needed = float(text.split("about ")[1].split(" GiB")[0])
    assert needed * 2**30 >= int(rows) * N * 8  # at least the raw rows themselves
    # Refused before the draw: a draw of this size would take gigabytes.
    assert grown < 64 * 2**20


def test_a_draw_that_fits_is_not_refused():
    args = _args(200_000)
    with rs.rebound(**rs.routines(rs.native_recon())):
        record = _pca(args)
    assert len(record["time_stamp"]) == 200_000


def _warm_time(args: list[Any]) -> float:
    """The call's length once warm: the first call of a process also starts the
    worker threads and fills the kept buffers, and a signal timed from it could
    come after a warm call has ended."""
    times = []
    for _ in range(2):
        start = time.perf_counter()
        _pca(args)
        times.append(time.perf_counter() - start)
    return min(times)


def _interrupted(args: list[Any], delay: float) -> tuple[str, float, float]:
    """pca with Ctrl-C arriving `delay` seconds in: how it ended, its length and
    the time from the signal to the end.

    The kernel delivers the signal (an interval timer's SIGALRM whose handler
    raises KeyboardInterrupt, as Ctrl-C's does), so it arrives on time even
    while native code holds the interpreter lock; a Python timer thread would
    have to wait for the lock before it could send anything."""

    def on_alarm(signum: int, frame: Any) -> None:
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, on_alarm)
    returned = False
    try:
        start = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, delay)
        try:
            _pca(args)
            returned = True
            # A signal that comes after the call ends here, not later in the suite.
            time.sleep(delay + 0.2)
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "returned, then interrupted" if returned else "interrupted"
        end = time.perf_counter()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return outcome, end - start, end - (start + delay)


def test_ctrl_c_ends_a_long_native_loop_soon_and_the_module_keeps_working():
    args = _args(300_000)
    with rs.rebound(**rs.routines(rs.native_recon())):
        expected = _pca(args)
        full = _warm_time(args)
        counts = [sys.getrefcount(a) for a in args]
        outcome, length, latency = _interrupted(args, 0.3 * full)
        assert outcome == "interrupted"
        # The signal came at 30 % of the full time: the call must not have
        # run on to anywhere near its end.
        assert length < 0.7 * full, (length, full)
        assert latency < 0.3 * full, (latency, full)
        assert [sys.getrefcount(a) for a in args] == counts
        assert _pca(args) == expected


def test_ctrl_c_during_the_loop_through_python_routines_ends_it_too():
    # Routines defined in C never look for signals themselves: the loop does.
    wrapped = {name: getattr(rs.native_recon(), name) for name in rs.RECON_NAMES}
    # functools.partial: a callable of C that keeps the native loop away
    # without running any Python bytecode per call.
    wrapped["Lars"] = functools.partial(wrapped["Lars"])
    args = _args(30_000)
    with rs.rebound(**wrapped):
        _pca(args)
        full = _warm_time(args)
        outcome, length, _ = _interrupted(args, 0.3 * full)
    assert outcome == "interrupted"
    assert length < 0.7 * full, (length, full)
