"""What the cleaning service's default limits admit, and what each costs.

Builds history stores through the store's block writer (31 points x 2 days at
1 s; 100 points x a week at 1 minute, of 1-minute and of 1-second samples;
and 31 points x the largest dense answer the defaults allow), then answers
one request over each in a fresh child process, with the default settings,
and prints its time, its answer's size and the child's peak resident memory.

    python benchmarks/bench_service_limits.py            # every case
    python benchmarks/bench_service_limits.py --keep DIR # keep the stores in DIR
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

T0 = 1_609_459_200_000  # 2021-01-01 00:00:00

BUILD = """
import sys, numpy as np
from skarvel.stores.history import HistoryStore
path, points, step, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(1)
with HistoryStore.create(path) as store, store._writing():
    ids = [store._ensure_point(f"P{k:03d}") for k in range(points)]
    for lo in range(0, count, 200_000):
        n = min(200_000, count - lo)
        times = {t0} + step * np.arange(lo, lo + n, dtype=np.int64)
        store._put_columns(ids, times, np.round(rng.normal(size=(n, points)) + 50, 4))
""".replace("{t0}", str(T0))

ANSWER = """
import json, resource, sys, time
from skarvel.service.cleaning import clean, parse_request
from skarvel.service.settings import Settings
from skarvel.stores.history import HistoryStore, format_time
path, points, end, step = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
items = [{"ItemName": f"P{k:03d}", "ClearDeadZone": "false"} for k in range(points)]
period = [{"StartingTime": format_time({t0}), "TerminalTime": format_time(end)}]
args = {"ItemsInfo": repr(items), "SamplingTimePeriods": repr(period), "SamplingPeriod": step}
settings = Settings()
with HistoryStore.open(path) as store:
    began = time.perf_counter()
    answer = clean(store, parse_request(args, settings), settings)
    seconds = time.perf_counter() - began
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": seconds, "bytes": answer.size, "peak": peak}))
""".replace("{t0}", str(T0))

# name, points, sample step (ms), samples per point, grid step (ms)
CASES = [
    ("31 points x 2 days at 1 s, dense", 31, 1000, 172_800, 1000),
    ("100 points x a week at 1 min, of 1-min samples", 100, 60_000, 10_080, 60_000),
    ("100 points x a week at 1 min, of 1-s samples", 100, 1000, 604_800, 60_000),
    ("31 points x 8 000 000 cells, dense (the most)", 31, 1000, 258_064, 1000),
]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", type=Path, help="build the stores in this folder and keep them")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.keep or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        print(
            f"{'request':50} {'cells':>10} {'build s':>8} {'answer s':>9} {'MB':>6} {'peak MiB':>9}"
        )
        for k, (name, points, step, count, grid) in enumerate(CASES):
            store = folder / f"case{k}.sqlite"
            began = time.perf_counter()
            if not store.exists():
                subprocess.run(
                    [sys.executable, "-c", BUILD, str(store), str(points), str(step), str(count)],
                    check=True,
                )
            built = time.perf_counter() - began
            end = T0 + step * (count - 1)
            out = subprocess.run(
                [sys.executable, "-c", ANSWER, str(store), str(points), str(end), str(grid)],
                check=True,
                capture_output=True,
                text=True,
            )
            got = json.loads(out.stdout)
            cells = points * ((end - T0) // grid + 1)
            print(
                f"{name:50} {cells:>10} {built:>8.1f} {got['seconds']:>9.2f} "
                f"{got['bytes'] / 1e6:>6.1f} {got['peak'] / 2**20:>9.0f}"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
