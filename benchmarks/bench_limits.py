"""Measures what the engine's limits rest on: how soon Ctrl-C ends a long native
row loop, and how the memory pca estimates before a call compares with the
peak resident memory the call really takes.

    python benchmarks/bench_limits.py latency [--rows 300000 2000000]
    python benchmarks/bench_limits.py memory

``latency``: one call uninterrupted (its full time), then SIGINT through
``_thread.interrupt_main`` at 25, 50 and 75 % of that time; prints how long
after the signal KeyboardInterrupt came out of pca.

``memory``: each case in a child process (so that its peak is its own): the
growth of the peak resident size over one call, against the estimate pca makes
before drawing (88 bytes per value and 128 per row, see
src/skarvel_recon/engine/memory.cpp). "repeated" draws rows with replacement
from 300 (values repeat and share float objects), "distinct" tests every row
of a history as long as the call (every value distinct, the worst case).
"""

from __future__ import annotations

import _thread
import argparse
import os
import random
import subprocess
import sys
import threading
import time

# The checkout's root on the path: the tests' helpers come from tests.support.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.support import SIBLINGS  # noqa: E402

# skarvel_recon imports its sibling modules config, PCA_Test and recon at load.
if SIBLINGS not in sys.path:
    sys.path.insert(0, SIBLINGS)

import numpy as np  # noqa: E402

import skarvel_recon  # noqa: E402
from tests.support import reliability_support as rs  # noqa: E402

BYTES_PER_VALUE = 88
BYTES_PER_ROW = 128


def call_args(rows: int, n: int, distinct: bool) -> list:
    record = rs.trained_record(n)
    args = rs.pca_args(record, rs.samples(n, rows=300))
    args[3] = rows
    args[11] = distinct
    if distinct:
        args[2] = rs.samples(n, rows=rows)
        args[9] = np.arange(rows).reshape(-1, 1)
    return args


def run(args: list) -> None:
    random.seed(1)
    np.random.seed(1)
    skarvel_recon.pca(*args)


def latency(rows_list: list[int]) -> None:
    print("rows       full s  signal at  latency ms")
    with rs.rebound(**rs.routines(rs.native_recon())):
        for rows in rows_list:
            args = call_args(rows, 4, False)
            start = time.perf_counter()
            run(args)
            full = time.perf_counter() - start
            for share in (0.25, 0.5, 0.75):
                fired: list[float] = []

                def interrupt(fired: list[float] = fired) -> None:
                    fired.append(time.perf_counter())
                    _thread.interrupt_main()

                timer = threading.Timer(share * full, interrupt)
                timer.start()
                try:
                    run(args)
                    timer.join()
                    time.sleep(0.5)
                    print(f"{rows:<10} {full:6.2f}  {share:>8.0%}  not interrupted")
                except KeyboardInterrupt:
                    ms = (time.perf_counter() - fired[0]) * 1000
                    print(f"{rows:<10} {full:6.2f}  {share:>8.0%}  {ms:10.1f}")
                timer.join()


def memory_case(rows: int, n: int, distinct: bool) -> None:
    import resource

    args = call_args(rows, n, distinct)
    with rs.rebound(**rs.routines(rs.native_recon())):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        run(args)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print((after - before) * 1024)


def memory() -> None:
    print("rows       values  rows drawn  estimate MiB  peak growth MiB  estimate/peak")
    for rows, n, distinct in [
        (200_000, 4, False),
        (1_000_000, 4, False),
        (3_000_000, 4, False),
        (1_000_000, 10, False),
        (1_000_000, 4, True),
        (1_000_000, 10, True),
    ]:
        out = subprocess.run(
            [sys.executable, __file__, "memory-case", str(rows), str(n), str(int(distinct))],
            check=True,
            capture_output=True,
            text=True,
        )
        peak = int(out.stdout.split()[-1])
        estimate = rows * (n * BYTES_PER_VALUE + BYTES_PER_ROW)
        kind = "distinct" if distinct else "repeated"
        print(
            f"{rows:<10} {n:>6}  {kind:>10}  {estimate / 2**20:12.0f}  {peak / 2**20:15.0f}"
            f"  {estimate / peak:13.2f}"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    lat = sub.add_parser("latency")
    lat.add_argument("--rows", type=int, nargs="+", default=[300_000, 2_000_000])
    sub.add_parser("memory")
    case = sub.add_parser("memory-case")
    case.add_argument("rows", type=int)
    case.add_argument("n", type=int)
    case.add_argument("distinct", type=int)
    a = parser.parse_args()
    if a.what == "latency":
        latency(a.rows)
    elif a.what == "memory":
        memory()
    else:
        memory_case(a.rows, a.n, bool(a.distinct))


if __name__ == "__main__":
    main()
