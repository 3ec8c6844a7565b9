"""Time a fleet run on 1, 2, 4, 8 and all local Dask workers.

Builds a synthetic site in a temporary folder: one history store of POINTS
correlated points (a few latent factors plus noise, one sample a minute), and
a model store of MODELS models, each trained on its own random subset of 20
to 100 of those points (in history order), as a site has one model per unit.
The cleaning service serves the history on a free loopback port with enough
threads for every worker. One plan (assess at 2 σ on every point, ``--samples``
test rows) runs on an embedded LocalCluster of each worker count; the time is
the whole run (tasks submitted to the last result written), without starting
the cluster. Prints a Markdown table of time, speed-up and efficiency
(speed-up / workers), and checks that every worker count gave the same results.

    python benchmarks/bench_fleet.py [--models 50] [--samples 1000] [--workers 1,2,4,8,15]
        [--services 1]
"""

from __future__ import annotations

import argparse
import logging
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

POINTS = 120
FACTORS = 6
STEP_MS = 60_000
TRAIN_ROWS = 1440  # one day
TEST_ROWS = 720  # the next half day


def stamps(start: np.datetime64, count: int) -> list[str]:
    times = start + np.arange(count) * np.timedelta64(STEP_MS, "ms")
    return [str(t).replace("T", " ") for t in times.astype("datetime64[s]")]


def build_site(folder: Path, models: int, seed: int) -> tuple[Path, Path, tuple[str, str]]:
    from skarvel.assessment.request import record_sampling_interval
    from skarvel.monitoring.train import train_model
    from skarvel.service.data import Table
    from skarvel.stores.history import HistoryStore
    from skarvel.stores.models import open_store

    rng = np.random.default_rng(seed)
    names = [f"P{k:03d}" for k in range(POINTS)]
    mixing = rng.normal(size=(FACTORS, POINTS))
    rows = TRAIN_ROWS + TEST_ROWS
    data = rng.normal(size=(rows, FACTORS)) @ mixing + 0.5 * rng.normal(size=(rows, POINTS))
    data = 50.0 + 5.0 * data
    times = stamps(np.datetime64("2021-03-01T00:00:00"), rows)
    history = folder / "history.sqlite3"
    with HistoryStore.create(history) as store:
        store.import_table(Table(times, names, data))
    store = open_store(str(folder / "models.sqlite3"))
    period = (times[0], times[TRAIN_ROWS - 1])
    for m in range(models):
        size = int(rng.integers(20, 101))
        chosen = np.sort(rng.choice(POINTS, size=size, replace=False))
        record = train_model(
            data[:TRAIN_ROWS, chosen], [names[i] for i in chosen], [period], k=FACTORS
        )
        record_sampling_interval(record, times[:TRAIN_ROWS])
        store.put(f"unit-{m:03d}", "v-1", record)
    return history, Path(store.location), (times[TRAIN_ROWS], times[-1])


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def wait_for(address: str, seconds: float = 30.0) -> None:
    host, port = address.split(":")
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection((host, int(port)), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def warm_up() -> None:
    """Load what a task loads (the engine with the reference siblings, the checks)."""
    from skarvel import host  # noqa: F401
    from skarvel.assessment import checks  # noqa: F401
    from skarvel.fleet import core as fleet  # noqa: F401

    host.activate()
    import skarvel_recon  # noqa: F401


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=int, default=50, help="models in the fleet (default 50)")
    parser.add_argument("--samples", type=int, default=1000, help="test rows per fault")
    parser.add_argument(
        "--workers",
        default=",".join(str(w) for w in sorted({1, 2, 4, 8, os.cpu_count() or 1})),
        help="worker counts, comma-separated (default: 1,2,4,8 and the cores)",
    )
    parser.add_argument(
        "--services", type=int, default=1, help="cleaning service processes (default 1)"
    )
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    counts = [int(w) for w in args.workers.split(",")]

    from dask.distributed import Client, LocalCluster

    from skarvel.fleet.core import parse_plan, run_fleet
    from skarvel.stores.models import open_store
    from skarvel.stores.results import ResultsStore

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        t0 = time.monotonic()
        history, store, test = build_site(folder, args.models, args.seed)
        built = time.monotonic() - t0
        plan = parse_plan(
            f'seed = {args.seed}\nsamples = {args.samples}\nperiods = ["{test[0]},{test[1]}"]\n'
            'models = "all"\n[job]\nkind = "assess"\nsigmas = [2.0]\n'
        )
        models = open_store(str(store))
        sizes = [len(models.get(e.model_id, str(e.version))["pointInfo"]) for e in models.list()]
        print(
            f"site: {args.models} models of {min(sizes)}-{max(sizes)} points "
            f"({sum(sizes)} fault specifications in all), {args.samples} test rows each, "
            f"{TEST_ROWS} cleaned samples; built in {built:.1f} s",
            file=sys.stderr,
        )
        lines = [
            "| workers | run | speed-up | efficiency |",
            "|---:|---:|---:|---:|",
        ]
        base = None
        reference = None
        # The cleaning services in processes of their own, as a site runs them; with
        # several, the tasks take them in turn.
        services, addresses = [], []
        log = open(os.environ.get("SKARVEL_BENCH_SERVICE_LOG", os.devnull), "w")
        for _ in range(args.services):
            port = free_port()
            services.append(
                subprocess.Popen(
                    [
                        sys.executable,
                        "-m",
                        "skarvel",
                        "serve",
                        "--history",
                        str(history),
                        "--port",
                        str(port),
                        "--threads",
                        "4",
                    ],
                    stderr=log,
                )
            )
            addresses.append(f"127.0.0.1:{port}")
        for address in addresses:
            wait_for(address)
        address = ",".join(addresses)
        try:
            for count in counts:
                with (
                    LocalCluster(
                        n_workers=count,
                        threads_per_worker=1,
                        processes=True,
                        dashboard_address=None,
                        silence_logs=logging.ERROR,
                    ) as cluster,
                    Client(cluster) as client,
                ):
                    # Warm every worker (imports, engine load) before the clock starts.
                    client.run(warm_up)
                    results = ResultsStore(str(folder / f"results-{count}.sqlite3"))
                    t0 = time.monotonic()
                    fleet = run_fleet(
                        plan,
                        store=str(store),
                        results=results,
                        clean_ip=address,
                        scheduler=cluster.scheduler_address,
                    )
                    seconds = time.monotonic() - t0
                assert not fleet.failed, fleet.failed[0]["error"]
                if reference is None:
                    reference = fleet.results
                assert fleet.results == reference, f"{count} workers gave other results"
                if base is None:
                    base = seconds * count
                speed = base / seconds
                lines.append(f"| {count} | {seconds:.1f} s | {speed:.2f}× | {speed / count:.2f} |")
                print(lines[-1], file=sys.stderr)
        finally:
            for service in services:
                service.terminate()
                service.wait(30)
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
