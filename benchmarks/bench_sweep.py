"""Time detectability sweeps on the demo's Tennessee Eastman stores.

Builds the demo's history and model stores in a temporary folder (the same
import, training and request as ``skarvel demo``), serves the history on a
free loopback port, and times ``skarvel.assessment.sweep.run_sweep`` on the reference
host (native recon routines, the engine's fast path) for a few sizes of
points × amplitudes × test rows, and the report written for each. Prints a
Markdown table; the best of ``--repeat`` runs is shown.

    python benchmarks/bench_sweep.py [--repeat 2] [--seed 1]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

# (points, amplitudes, test rows): the default sweep first, then one factor changed at a time.
CASES = [(31, 16, 5000), (31, 8, 5000), (11, 16, 5000), (31, 16, 1000), (31, 16, 10000)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=2, help="runs per case (default: 2)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the sweeps (default: 1)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        os.environ["SKARVEL_MODEL_STORE"] = str(workdir / "models.sqlite3")
        from skarvel import host

        host.activate()
        import matplotlib.backends.backend_agg  # noqa: F401  (loaded before any timing)

        import skarvel_recon
        from skarvel.assessment.sweep import SweepSettings, run_sweep
        from skarvel.cli import demo
        from skarvel.reports.sweep import write_sweep_report
        from skarvel.service import start_background

        tables = demo.import_history(workdir / "history.sqlite3")
        demo.train_and_store(tables["train"], workdir / "models.sqlite3")
        request, _ = demo.build_requests(
            workdir / "models.sqlite3",
            tables["test"],
            samples=5000,
            sigma=4.0,
            assessed=demo.POINTS,
            point=demo.POINTS[0],
        )
        rows = ["| points × amplitudes × rows | main runs | single tests | sweep in all | report |"]
        rows.append("|---|---:|---:|---:|---:|")
        with start_background(str(workdir / "history.sqlite3"), host="127.0.0.1", port=0) as svc:
            skarvel_recon.config._CLEAN_IP = svc.host_port
            for points, amplitudes, samples in CASES:
                sigmas = [8.0 * (k + 1) / amplitudes for k in range(amplitudes)]
                settings = SweepSettings(sigmas=sigmas, seed=args.seed, points=demo.POINTS[:points])
                best = None
                for _ in range(args.repeat):
                    t0 = time.monotonic()
                    result = run_sweep(
                        skarvel_recon, dict(request, number_sample=samples), settings
                    )
                    total = time.monotonic() - t0
                    if best is None or total < best[0]:
                        timing = result["timing"]
                        best = (total, sum(timing["main_runs"]), timing["single_tests"])
                t0 = time.monotonic()
                write_sweep_report(result, workdir / "report")
                report = time.monotonic() - t0
                assert best is not None
                rows.append(
                    f"| {points} × {amplitudes} × {samples} | {best[1]:.1f} s | {best[2]:.1f} s "
                    f"| {best[0]:.1f} s | {report:.1f} s |"
                )
                print(rows[-1], file=sys.stderr, flush=True)
    print("\n".join(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
