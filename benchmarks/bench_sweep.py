"""Time detectability sweeps on the demo's Tennessee Eastman stores.

Builds the demo's history and model stores in a temporary folder (the same
import, training and request as ``skarvel demo``), serves the history on a
free loopback port, and times ``skarvel.assessment.sweep.run_sweep`` on the reference
host (native recon routines, the engine's fast path) for a few sizes of
points × amplitudes × test rows, and the report written for each. Prints a
Markdown table; the best of ``--repeat`` runs is shown.

Then, for the demo's default request (31 points, 5000 test rows, the default 16
amplitudes): one assessment against one sweep, in process (``run_driver`` of
``main`` against ``run_sweep``, with the single tests run as the sweep runs them
and, for comparison, through ``cleanmain`` as before) and as the command line
runs them (``skarvel assess`` against ``skarvel sweep``, report included).

Last, the host's reading of a large answer (``--parse-samples`` samples of 31
points, served from memory on a loopback port): the time of the checks after
the run when they read the answer the driver parsed, and when they parse it
again.

    python benchmarks/bench_sweep.py [--repeat 2] [--seed 1] [--only ratio,parse]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# tests.support, as the tests import it.
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

# (points, amplitudes, test rows): the default sweep first, then one factor changed at a time.
ROUTINES = (
    "Lars",
    "recon_fault_diagnosis_r",
    "recon_fault_diagnosis_r_c",
    "recon_fault_diagnosis_r_l",
)
CASES = [(31, 16, 5000), (31, 8, 5000), (11, 16, 5000), (31, 16, 1000), (31, 16, 10000)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=2, help="runs per case (default: 2)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the sweeps (default: 1)")
    parser.add_argument(
        "--only",
        default="sizes,ratio,parse",
        help="comma list of the parts to run: sizes, ratio, parse (default: all)",
    )
    parser.add_argument(
        "--parse-samples",
        type=int,
        default=200_000,
        help="samples per point of the large answer (default: 200000)",
    )
    args = parser.parse_args()
    parts = set(args.only.split(","))

    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        os.environ["SKARVEL_MODEL_STORE"] = str(workdir / "models.sqlite3")
        from skarvel import host

        host.activate()
        import matplotlib.backends.backend_agg  # noqa: F401  (loaded before any timing)

        import skarvel_recon
        from skarvel.cli import demo
        from skarvel.service import start_background

        if parts & {"sizes", "ratio"}:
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
            with start_background(
                str(workdir / "history.sqlite3"), host="127.0.0.1", port=0
            ) as svc:
                skarvel_recon.config._CLEAN_IP = svc.host_port
                if "sizes" in parts:
                    sizes(skarvel_recon, request, workdir, args)
                if "ratio" in parts:
                    ratio(skarvel_recon, request, workdir, svc.host_port, args)
        if "parse" in parts:
            parse_once(skarvel_recon, args)
    return 0


def sizes(engine: Any, request: dict[str, Any], workdir: Path, args: argparse.Namespace) -> None:
    from skarvel.assessment.sweep import SweepSettings, run_sweep
    from skarvel.cli import demo
    from skarvel.reports.sweep import write_sweep_report

    rows = ["| points × amplitudes × rows | main runs | single tests | sweep in all | report |"]
    rows.append("|---|---:|---:|---:|---:|")
    for points, amplitudes, samples in CASES:
        sigmas = [8.0 * (k + 1) / amplitudes for k in range(amplitudes)]
        settings = SweepSettings(sigmas=sigmas, seed=args.seed, points=demo.POINTS[:points])
        best = None
        for _ in range(args.repeat):
            t0 = time.monotonic()
            result = run_sweep(engine, dict(request, number_sample=samples), settings)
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


def cleanmain_single_test(
    engine: Any,
    request: Any,
    inputs: Any,
    n: int,
    faulty: int,
    amplitude: float,
    seed: int,
) -> Any:
    """The single test as the sweep ran it before: ``cleanmain`` (which fetches and parses
    the cleaned data again), its whole record read three times."""
    import numpy as np

    from skarvel.assessment import sweep
    from skarvel.assessment.engine import run_driver
    from skarvel.assessment.rates import healthy_blamed_share
    from skarvel.monitoring import detectability as dt

    offsets = ",".join(repr(float(amplitude)) if j == faulty else "0" for j in range(n))
    single = dict(request, number_fault_variable=1, low_f=offsets, high_f=offsets)
    record = run_driver(engine, "cleanmain", single, seed).answer
    found = sweep.SingleTest(
        dt.isolation_row(record, faulty),
        healthy_blamed_share(record, [faulty]),
        float(record["far_variable"][faulty]),
        np.asarray(record["test_data"], dtype=float).tolist(),
    )
    return found


def _best(repeat: int, run: Any) -> float:
    best = None
    for _ in range(repeat):
        t0 = time.monotonic()
        run()
        seconds = time.monotonic() - t0
        best = seconds if best is None else min(best, seconds)
    assert best is not None
    return best


def _command(argv: list[str]) -> None:
    subprocess.run(
        [sys.executable, "-m", "skarvel", *argv],
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )


def ratio(
    engine: Any, request: dict[str, Any], workdir: Path, address: str, args: argparse.Namespace
) -> None:
    """One assessment against one sweep of the demo's default request."""
    from skarvel.assessment import sweep
    from skarvel.assessment.engine import run_driver
    from skarvel.assessment.sweep import SweepSettings, run_sweep

    settings = SweepSettings(seed=args.seed)
    assess = _best(args.repeat, lambda: run_driver(engine, "main", request, args.seed))
    results = {}

    def swept(how: str) -> None:
        results[how] = run_sweep(engine, request, settings)

    single = sweep.single_test
    after = _best(args.repeat, lambda: swept("pca"))
    sweep.single_test = cleanmain_single_test
    try:
        before = _best(args.repeat, lambda: swept("cleanmain"))
    finally:
        sweep.single_test = single
    same = all(
        results["pca"][k] == results["cleanmain"][k] for k in ("isolation", "points", "rows")
    )
    path = workdir / "request.json"
    path.write_text(json.dumps(request), encoding="utf-8")
    common = ["--clean-ip", address, "--model-store", str(workdir / "models.sqlite3")]
    common += ["--seed", str(args.seed)]
    cli_assess = _best(args.repeat, lambda: _command(["assess", str(path), *common]))
    out = ["--out", str(workdir / "sweep-report")]
    cli_sweep = _best(args.repeat, lambda: _command(["sweep", str(path), *common, *out]))
    print(
        f"\nthe demo's default request ({len(results['pca']['points'])} points, "
        f"{request['number_sample']} rows, {len(settings.sigmas or [])} amplitudes), "
        f"best of {args.repeat}:"
    )
    print("| | one assessment | one sweep | sweep / assessment |")
    print("|---|---:|---:|---:|")
    print(
        f"| in process, single tests through pca | {assess:.3f} s | {after:.3f} s "
        f"| {after / assess:.1f}× |"
    )
    print(
        f"| in process, single tests through cleanmain | {assess:.3f} s | {before:.3f} s "
        f"| {before / assess:.1f}× |"
    )
    print(
        f"| command line (`skarvel assess`, `skarvel sweep` with its report) | "
        f"{cli_assess:.2f} s | {cli_sweep:.2f} s | {cli_sweep / cli_assess:.1f}× |"
    )
    print(f"same isolation matrix, curves and rows both ways: {'yes' if same else 'NO'}")


def parse_once(engine: Any, args: argparse.Namespace) -> None:
    """The checks after a run on a large answer: reading the driver's parse, or parsing."""
    import types

    import numpy as np

    from skarvel import _recon_native as native
    from skarvel.assessment import engine as host_engine
    from skarvel.assessment.checks import after_run
    from skarvel.assessment.engine import isolated, run_driver
    from skarvel.monitoring.train import train_model
    from tests.support.http_fixture import CleaningService, cleaning_answer

    points, samples = 31, args.parse_samples
    names = [f"P{k}" for k in range(points)]
    rng = np.random.default_rng(args.seed)
    mix = rng.normal(size=(5, points))
    train = rng.normal(size=(2000, 5)) @ mix + 0.3 * rng.normal(size=(2000, points)) + 50.0
    record = train_model(train, names, [("2021-01-01 00:00:00", "2021-01-02 00:00:00")], k=5)
    rows = rng.normal(size=(samples, 5)) @ mix + 0.3 * rng.normal(size=(samples, points)) + 50.0
    stamps = [f"2021-02-01 00:00:{k:07d}" for k in range(samples)]
    body = json.dumps(cleaning_answer(rows.T.tolist(), stamps))
    del rows, stamps
    info = record["para"]["Model_info"]
    request = {
        "Model_id": "m",
        "version": "v",
        "Test_Data": {
            "time": "2021-02-01 00:00:00,2021-02-02 00:00:00",
            "points": ",".join(names),
            "interval": 1000,
        },
        "dead": ",".join(["0"] * points),
        "limit": ",".join(["0"] * points),
        "uplow": ";".join(["null,null"] * points),
        "condition": "",
        "Test_Type": "SPE",
        "Limit_Value": info["QCUL_99"],
        "number_sample": 1000,
        "expand": False,
        "assess": [
            {
                "number_fault_variable": 1,
                "low_f": ",".join("4" if j == 0 else "0" for j in range(points)),
                "high_f": ",".join("4" if j == 0 else "0" for j in range(points)),
            }
        ],
    }
    real_loads = json.loads
    counted = []

    def loads(s: Any, *a: Any, **k: Any) -> Any:
        if s is body or (isinstance(s, str) and len(s) == len(body)):
            counted.append(1)
        return real_loads(s, *a, **k)

    figures = {}
    with CleaningService(body) as service, isolated(engine):
        engine.config = types.SimpleNamespace(
            _CLEAN_IP=service.address, get_model_by_id_and_version=lambda i, v: record
        )
        for name in ROUTINES:
            setattr(engine, name, getattr(native, name))
        bind = host_engine.bind_parse_once
        for how in ("parsed again", "driver's parse"):
            host_engine.bind_parse_once = bind if how == "driver's parse" else lambda e: None
            json.loads = loads
            try:
                counted.clear()
                t0 = time.monotonic()
                run = run_driver(engine, "main", request, args.seed)
                t1 = time.monotonic()
                found = after_run(request, record, run.exchange.answer())
                t2 = time.monotonic()
            finally:
                json.loads = real_loads
                host_engine.bind_parse_once = bind
            assert found.data is not None and run.answer["CleanOrNot"] is True
            figures[how] = (t1 - t0, t2 - t1, len(counted), run.answer)
            del run, found
    size = len(body.encode("utf-8")) / 2**20
    print(
        f"\nthe checks after a run on a large answer ({points} points × {samples} samples, "
        f"{size:.0f} MiB of JSON, served from memory on a loopback port):"
    )
    print("| the checks read | driver call | checks after the run | parses of the answer |")
    print("|---|---:|---:|---:|")
    for how, (driver, checks, parses, _) in figures.items():
        print(f"| {how} | {driver:.2f} s | {checks:.2f} s | {parses} |")
    same = figures["parsed again"][3] == figures["driver's parse"][3]
    print(f"the same driver answer both ways: {'yes' if same else 'NO'}")


if __name__ == "__main__":
    sys.exit(main())
