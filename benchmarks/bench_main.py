"""Time ``skarvel_recon.main`` on the demo's Tennessee Eastman workload against a
vectorised numpy assessment of the same work, and the engine's thread scaling.

Builds the demo's stores in a temporary folder (the import, training and
request of ``skarvel demo``: 31 points, one fault specification per point,
"FAI", 4 standard deviations, ``--samples`` rows drawn with replacement),
serves the history on a free loopback port and times, best of ``--repeat``:

* ``main`` as a whole, the cleaning service's answer included;
* the engine's part of ``main``: the same call with the service's answer
  (its parsed body) handed back from memory, so that only the model store,
  the shaping of the answer and the assessment remain;
* ``benchmarks/vectorised_main.py`` on the same model, history and request;
* the engine's part with ``SKARVEL_THREADS`` = 1, 2, 4, 8 and all cores;
* ``--sizes``: one ``main`` call on synthetic models of n in {33, 52, 100}
  variables, against the arithmetic every row needs at this machine's
  single-core matrix-product rate.

    python benchmarks/bench_main.py [--samples 5000] [--repeat 5] [--sizes]
"""

from __future__ import annotations

import os

# The baseline's numpy work is small per call: a threaded BLAS only adds
# overhead, so it is pinned before numpy loads (and measured both ways).
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import contextlib  # noqa: E402
import ctypes  # noqa: E402
import json  # noqa: E402
import random  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from collections.abc import Callable, Iterator  # noqa: E402
from pathlib import Path  # noqa: E402
from typing import Any  # noqa: E402

import numpy as np  # noqa: E402


def steady_allocator() -> None:
    """A fixed threshold for glibc's large blocks. glibc maps each block above
    its threshold afresh (a page fault per 4 KiB written) until a large mapped
    block is freed, which raises the threshold: the baseline's numpy temporaries
    then come from the heap, and it runs 2-3 times faster. Which state it met
    depended on what ran before it in the process; with a fixed threshold every
    pipeline here meets the faster one."""
    try:
        libc = ctypes.CDLL("libc.so.6")
    except OSError:
        return  # not glibc
    m_trim_threshold, m_mmap_threshold = -1, -3
    libc.mallopt(m_mmap_threshold, 32 << 20)
    libc.mallopt(m_trim_threshold, 64 << 20)


steady_allocator()

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from benchmarks import vectorised_main  # noqa: E402


def best_of(repeat: int, fn: Callable[[], Any]) -> tuple[float, Any]:
    best = float("inf")
    out = None
    for _ in range(repeat):
        out = None  # the previous result is freed before the clock starts
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


class _Answer:
    def __init__(self, text: str) -> None:
        self.text = text


class _Served:
    """``requests`` and ``json`` stand-ins that hand back one recorded answer."""

    def __init__(self, text: str) -> None:
        self._text = text
        self._content = json.loads(text)

    def get(self, url: str, timeout: Any = None) -> _Answer:
        return _Answer(self._text)

    def loads(self, text: str) -> Any:
        return self._content


@contextlib.contextmanager
def served_from_memory(engine: Any, text: str) -> Iterator[None]:
    served = _Served(text)
    saved = engine.requests, engine.json
    engine.requests, engine.json = served, served
    try:
        yield
    finally:
        engine.requests, engine.json = saved


@contextlib.contextmanager
def threads(count: int | None) -> Iterator[None]:
    saved = os.environ.get("SKARVEL_THREADS")
    if count is None:
        os.environ.pop("SKARVEL_THREADS", None)
    else:
        os.environ["SKARVEL_THREADS"] = str(count)
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop("SKARVEL_THREADS", None)
        else:
            os.environ["SKARVEL_THREADS"] = saved


def seeded(fn: Callable[[], Any], seed: int) -> Callable[[], Any]:
    def run() -> Any:
        random.seed(seed)
        np.random.seed(seed)
        return fn()

    return run


def gemm_rate() -> float:
    """Multiply-adds per second of one core's matrix product on row blocks."""
    a = np.random.standard_normal((5000, 64))
    b = np.random.standard_normal((64, 64))
    # The best of many short runs: the rate of a core not shared at that
    # moment (the machine's load comes and goes).
    t, _ = best_of(200, lambda: a @ b)
    return a.shape[0] * 64 * 64 / t


def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def demo_workload(workdir: Path, samples: int) -> tuple[Any, dict[str, Any], dict[str, Any]]:
    os.environ["SKARVEL_MODEL_STORE"] = str(workdir / "models.sqlite3")
    from skarvel import host

    host.activate()
    from skarvel.cli import demo

    tables = demo.import_history(workdir / "history.sqlite3")
    model = demo.train_and_store(tables["train"], workdir / "models.sqlite3")
    request, _ = demo.build_requests(
        workdir / "models.sqlite3",
        tables["test"],
        samples=samples,
        sigma=4.0,
        assessed=demo.POINTS,
        point=demo.POINTS[0],
    )
    return tables, dict(request), model["para"]["Model_info"]


def record_answer(engine: Any, request: dict[str, Any]) -> str:
    """The cleaning service's answer to ``request`` (one real exchange)."""
    real = engine.requests
    seen: list[str] = []

    class Recorder:
        def get(self, url: str, timeout: Any = None) -> Any:
            answer = real.get(url, timeout=timeout)
            seen.append(answer.text)
            return answer

    engine.requests = Recorder()
    try:
        engine.main(request)
    finally:
        engine.requests = real
    return seen[0]


def synthetic(store_path: Path, n: int, samples: int, seed: int = 7) -> tuple[dict[str, Any], str]:
    """A model of n variables trained on a latent-factor process and put into the store,
    its request (one fault specification per variable) and a cleaning answer of 2000 rows."""
    from skarvel.assessment.request import build_request
    from skarvel.monitoring.train import train_model
    from skarvel.stores.models import open_store

    rng = np.random.default_rng(seed)
    latent = max(1, n // 3)
    a = rng.standard_normal((n, latent))
    mu = rng.uniform(10, 100, n)
    sigma = rng.uniform(0.5, 5, n)

    def draw(rows: int) -> np.ndarray:
        z = rng.standard_normal((rows, latent))
        return mu + sigma * (z @ a.T + 0.3 * rng.standard_normal((rows, n)))

    names = [f"P{i}" for i in range(n)]
    period = ("2021-01-01 00:00:00", "2021-01-05 00:00:00")
    record = train_model(draw(2000), names, [period])
    record["para"]["sampling_interval_ms"] = 180000
    store = open_store(str(store_path))
    store.put(f"SYN{n}", "v1", record)
    request = build_request(
        store, f"SYN{n}", "v1", periods=[period], sigma=4.0, samples=samples, interval=180000
    )
    history = draw(2000)
    answer = {
        "ClearData": history.T.tolist(),
        "TimeData": [
            f"2021-01-0{1 + i // 1440} {i // 60 % 24:02d}:{i % 60:02d}:00" for i in range(2000)
        ],
        "BeforeCleanSamNum": 2000,
        "AfterCleanSamNum": 2000,
    }
    return dict(request), json.dumps(answer)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=5000, help="rows per specification")
    parser.add_argument("--repeat", type=int, default=5, help="runs per timing, best shown")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--sizes", action="store_true", help="also n in {33, 52, 100}")
    parser.add_argument(
        "--pca",
        action="store_true",
        help="also one pca call at n = 100, 20 000 rows, records wanted",
    )
    parser.add_argument(
        "--counts",
        default=None,
        help="thread counts to time, comma-separated (default: 1,2,4,8,all)",
    )
    args = parser.parse_args()
    all_cores = cores()
    counts = (
        sorted({int(c) for c in args.counts.split(",")})
        if args.counts
        else sorted({1, 2, 4, 8, all_cores})
    )
    lines: list[str] = []

    def emit(line: str) -> None:
        lines.append(line)
        print(line, file=sys.stderr, flush=True)

    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        tables, request, model = demo_workload(workdir, args.samples)
        import skarvel_recon
        from skarvel.service import start_background

        with start_background(str(workdir / "history.sqlite3"), host="127.0.0.1", port=0) as svc:
            skarvel_recon.config._CLEAN_IP = svc.host_port
            text = record_answer(skarvel_recon, request)
            content = json.loads(text)
            data = np.array(content["ClearData"], dtype=float).T
            specs = len(request["assess"])
            rows = specs * args.samples
            emit(
                f"Tennessee Eastman demo: {specs} specifications x {args.samples} rows, {data.shape[0]} history rows, "
                f"{data.shape[1]} points, {all_cores} cores, load {os.getloadavg()[0]:.1f}"
            )

            run_main = seeded(lambda: skarvel_recon.main(request), args.seed)

            def served(count: int | None) -> Callable[[], Any]:
                def run() -> Any:
                    with served_from_memory(skarvel_recon, text), threads(count):
                        return run_main()

                return run

            # Every variant once per round, so that the machine's changing
            # load falls on all of them alike; the best round of each counts.
            variants: dict[Any, Callable[[], Any]] = {
                "numpy": seeded(lambda: vectorised_main.assess(model, data, request), args.seed),
                "main": run_main,
                "engine": served(None),
            }
            variants.update({count: served(count) for count in counts})
            best: dict[Any, float] = {}
            outs: dict[Any, Any] = {}
            for _ in range(args.repeat):
                for key, fn in variants.items():
                    outs[key] = None
                    t, outs[key] = best_of(1, fn)
                    best[key] = min(best.get(key, float("inf")), t)
            t_np, np_out = best["numpy"], outs["numpy"]
            t_main, whole = best["main"], outs["main"]
            t_engine, engine_out = best["engine"], outs["engine"]
            per_thread = {count: best[count] for count in counts}
            for count in counts:
                assert outs[count] == engine_out, f"SKARVEL_THREADS={count} changed the result"
            assert whole == engine_out
            gaps = [
                abs(a - b)
                for key in ("far_variable", "fdr_variable", "Reconstruction_precision")
                for a, b in zip(np_out[key], engine_out[key])
            ]
            emit("")
            emit("| pipeline | time s | µs/row | vs numpy |")
            emit("|---|---:|---:|---:|")
            emit(f"| numpy vectorised baseline | {t_np:.4f} | {1e6 * t_np / rows:.2f} | 1.0× |")
            emit(
                f"| `main`, acquisition included | {t_main:.4f} | {1e6 * t_main / rows:.2f} "
                f"| {t_np / t_main:.1f}× |"
            )
            emit(
                f"| engine part of `main`, {all_cores} threads (default) | {t_engine:.4f} "
                f"| {1e6 * t_engine / rows:.2f} | {t_np / t_engine:.1f}× |"
            )
            emit(
                f"| engine part of `main`, 1 thread | {per_thread[1]:.4f} "
                f"| {1e6 * per_thread[1] / rows:.2f} | {t_np / per_thread[1]:.1f}× |"
            )
            emit(f"largest gap between the baseline's numbers and main's: {max(gaps):.3f}")
            emit("")
            emit("| threads | engine part s | speed-up | efficiency |")
            emit("|---:|---:|---:|---:|")
            for count, t in per_thread.items():
                speed = per_thread[1] / t
                emit(f"| {count} | {t:.4f} | {speed:.2f}× | {speed / count:.2f} |")

        if args.sizes:
            rate = gemm_rate()
            sized: dict[int, dict[int, float]] = {}
            for n in (33, 52, 100):
                request_n, text_n = synthetic(workdir / "models.sqlite3", n, args.samples)
                timings: dict[int, float] = {}
                run_n = seeded(lambda r=request_n: skarvel_recon.main(r), args.seed)
                with served_from_memory(skarvel_recon, text_n):
                    # Every thread count once per round, as above: the
                    # speed-ups compare runs that met the same load.
                    for _ in range(args.repeat):
                        for count in counts:
                            with threads(count):
                                t, _ = best_of(1, run_n)
                            timings[count] = min(timings.get(count, float("inf")), t)
                sized[n] = timings
            # The rate of the better of two moments, before and after: a
            # shared core measured while busy would make the limit too easy.
            rate = max(rate, gemm_rate())
            emit("")
            emit(f"single-core matrix product rate: {rate / 1e9:.2f} G multiply-adds/s")
            emit(
                "| n | rows | engine 1 thread µs/row | limit µs/row | ratio | "
                + " | ".join(f"{c} threads" for c in counts[1:])
                + " |"
            )
            emit("|---:|---:|---:|---:|---:|" + "---:|" * len(counts[1:]))
            for n, timings in sized.items():
                rows_n = n * args.samples
                # Per row: the faulty row's combined index (n² multiply-adds)
                # and the estimate along the named variable (n more).
                limit = (n * n + n) / rate * 1e6
                per_row = 1e6 * timings[1] / rows_n
                others = " | ".join(f"{timings[1] / timings[c]:.2f}×" for c in counts[1:])
                emit(
                    f"| {n} | {rows_n} | {per_row:.3f} | {limit:.3f} | {per_row / limit:.1f}× | {others} |"
                )
        if args.pca:
            time_pca(workdir, counts, args.repeat, emit)
    print("\n".join(lines))
    return 0


def time_pca(workdir: Path, counts: list[int], repeat: int, emit: Callable[[str], None]) -> None:
    """``pca`` called directly, the whole record wanted: n = 100, 20 000 rows drawn with
    replacement from 2000, a fault of 3 to 6 standard deviations on the first variable,
    "FAI" at the model's limit; the record must not change with the thread count."""
    import skarvel._recon_native as native
    import skarvel_recon
    from skarvel.stores.models import open_store

    n, rows = 100, 20_000
    request, text = synthetic(workdir / "models.sqlite3", n, rows)
    record = open_store(str(workdir / "models.sqlite3")).get(f"SYN{n}", "v1")
    model = record["para"]["Model_info"]
    data = np.array(json.loads(text)["ClearData"], dtype=float).T.copy()
    std = np.asarray(model["Train_X_std"], dtype=float)
    low, high = [0.0] * n, [0.0] * n
    low[0], high[0] = 3.0 * std[0], 6.0 * std[0]
    stamps = [[f"t{i}"] for i in range(data.shape[0])]
    saved = {name: getattr(skarvel_recon, name) for name in RECON_NAMES}
    for name in RECON_NAMES:
        setattr(skarvel_recon, name, getattr(native, name))
    try:

        def call() -> Any:
            limit = request["Limit_Value"]
            return skarvel_recon.pca(
                model, [], data, rows, 1, low, high, "FAI", limit, stamps, False, False
            )

        timings: dict[int, float] = {}
        first = None
        for count in counts:
            with threads(count):
                timings[count], out = best_of(repeat, seeded(call, 3))
            if first is None:
                first = out
            assert out == first, f"SKARVEL_THREADS={count} changed the record"
    finally:
        for name, f in saved.items():
            setattr(skarvel_recon, name, f)
    emit("")
    emit(f"pca, n = {n}, {rows} rows, records wanted (identical over the thread counts):")
    emit("| threads | s | speed-up |")
    emit("|---:|---:|---:|")
    for count in counts:
        emit(f"| {count} | {timings[count]:.3f} | {timings[counts[0]] / timings[count]:.2f}× |")


RECON_NAMES = (
    "Lars",
    "recon_fault_diagnosis_r",
    "recon_fault_diagnosis_r_c",
    "recon_fault_diagnosis_r_l",
)


if __name__ == "__main__":
    sys.exit(main())
