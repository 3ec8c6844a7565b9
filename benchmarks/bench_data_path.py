"""The data's way to the engine at plant scale, side by side with pandas.

Makes a dense historian export (31 points, 1-second samples, correlated through
a few latent signals so that a model can be trained on it), then measures in
one run:

1. `skarvel import` of the CSV against `pandas.read_csv` of the same file, and
   the import's peak memory (its process's largest resident set) against the
   CSV's size; in this process, the import's parse of the CSV (no store)
   against `pandas.read_csv` of it;
2. the point-name checks of a wide export (`--columns`, 100 000 by default):
   reading a CSV of that many columns and three rows;
3. a dense assessment over two days at full resolution (31 points x 172 800
   grid times): `skarvel assess` end to end, against a real `skarvel serve`,
   next to pandas reading that window from the CSV.

    python benchmarks/bench_data_path.py                    # the sizes above
    python benchmarks/bench_data_path.py --rows 50000 --days 0.5   # a quick look
    python benchmarks/bench_data_path.py --import-only              # 1 and 2 only

The service is started with the request limits raised where the defaults
refuse the dense request (`--raise-limits`, the default; `--default-limits`
shows whether the defaults admit it). Every request goes to a loopback
address. pandas is needed only here (`pip install pandas`).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

import numpy as np

POINTS = 31
START = np.datetime64("2021-01-01T00:00:00")


def write_export(path: Path, rows: int, seed: int = 7) -> None:
    """A CSV like a historian export: a time column, then one column per point."""
    rng = np.random.default_rng(seed)
    latent = np.cumsum(rng.normal(size=(rows, 4)), axis=0) * 0.01
    latent += np.sin(np.arange(rows)[:, None] / np.array([600.0, 1800.0, 3600.0, 7200.0]))
    mix = rng.normal(size=(4, POINTS))
    values = latent @ mix + rng.normal(scale=0.3, size=(rows, POINTS)) + 50.0
    stamps = (START + np.arange(rows).astype("timedelta64[s]")).astype(str)
    stamps = np.char.replace(stamps, "T", " ")
    names = [f"P{k:02d}" for k in range(POINTS)]
    with open(path, "w", encoding="utf-8") as out:
        out.write("time," + ",".join(names) + "\n")
        block = 50_000
        for lo in range(0, rows, block):
            hi = min(rows, lo + block)
            text = np.char.mod("%.4f", values[lo:hi])
            lines = [s + "," + ",".join(r) for s, r in zip(stamps[lo:hi], text)]
            out.write("\n".join(lines) + "\n")


def watched(argv: list[str]) -> tuple[float, subprocess.CompletedProcess, int]:
    """`timed`, and the process's peak resident memory in bytes (VmHWM, read
    while it runs: the high-water mark of its own memory since it started)."""
    began = time.perf_counter()
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as child:
        peak = 0
        status = Path(f"/proc/{child.pid}/status")
        while child.poll() is None:
            with contextlib.suppress(OSError):
                for line in status.read_text().splitlines():
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]) * 1024)
            time.sleep(0.02)
        out, err = child.communicate()
    seconds = time.perf_counter() - began
    return seconds, subprocess.CompletedProcess(argv, child.returncode, out, err), peak


def wide_check(folder: Path, columns: int) -> float:
    """Seconds to read a CSV of ``columns`` points and three rows (the header's
    checks dominate: empty and repeated names)."""
    path = folder / "wide.csv"
    names = [f"P{k}" for k in range(columns)]
    row = ",".join("1.5" for _ in names)
    with open(path, "w", encoding="utf-8") as out:
        out.write("time," + ",".join(names) + "\n")
        for s in range(3):
            out.write(f"2021-01-01 00:00:0{s}," + row + "\n")
    from skarvel.service import data

    began = time.perf_counter()
    data.read_csv(str(path))
    return time.perf_counter() - began


def parse_figures(path: Path, repeat: int) -> tuple[float, float, int]:
    """In this process, best of ``repeat``: seconds of `pandas.read_csv` of the
    export, of the import's parse of it (`CsvImport.chunks`: milliseconds, values
    and status texts, chunk by chunk, with every check; no store), and the rows."""
    import pandas as pd

    from skarvel.service import data

    reads, parses, rows = [], [], 0
    for _ in range(repeat):
        began = time.perf_counter()
        pd.read_csv(path)
        reads.append(time.perf_counter() - began)
        began = time.perf_counter()
        rows = sum(millis.size for millis, _, _ in data.CsvImport(str(path)).chunks())
        parses.append(time.perf_counter() - began)
    return min(reads), min(parses), rows


def stamp(seconds: float) -> str:
    return str(START + np.timedelta64(int(seconds), "s")).replace("T", " ")


def timed(argv: list[str], **kw: object) -> tuple[float, subprocess.CompletedProcess]:
    began = time.perf_counter()
    proc = subprocess.run(argv, capture_output=True, text=True, **kw)  # type: ignore[call-overload]
    return time.perf_counter() - began, proc


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@contextlib.contextmanager
def serving(history: Path, extra: list[str]) -> Iterator[str]:
    port = free_port()
    proc = subprocess.Popen(
        ["skarvel", "serve", "--history", str(history), "--port", str(port), *extra],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 1):
                break
            if proc.poll() is not None:
                raise SystemExit(
                    f"skarvel serve ended: {proc.stderr.read() if proc.stderr else ''}"
                )
            time.sleep(0.1)
        yield f"127.0.0.1:{port}"
    finally:
        proc.terminate()
        with contextlib.suppress(subprocess.TimeoutExpired):
            proc.wait(10)
        if proc.poll() is None:
            proc.kill()


def check(proc: subprocess.CompletedProcess, what: str) -> None:
    if proc.returncode != 0:
        raise SystemExit(f"{what} failed ({proc.returncode}):\n{proc.stderr[-2000:]}")


def import_in_process(csv: Path, folder: Path, repeat: int) -> float:
    """The best of ``repeat`` imports of ``csv`` into a new store, in this process."""
    from skarvel.service import data
    from skarvel.stores.history import HistoryStore

    best = float("inf")
    for k in range(repeat):
        path = folder / f"in-process-{k}.sqlite3"
        began = time.perf_counter()
        with HistoryStore.create(path) as store:
            store.import_tables([data.CsvImport(str(csv))])
        best = min(best, time.perf_counter() - began)
    return best


def import_figures(args: argparse.Namespace, csv: Path, folder: Path) -> Path:
    """1 and 2: the import against pandas; returns the store it made."""
    import pandas as pd

    size = csv.stat().st_size
    pandas_read = best_of(args.repeat, lambda: pd.read_csv(csv, parse_dates=[0]))
    history = folder / "history.sqlite3"
    seconds, proc, peak = watched(
        ["skarvel", "import", "--history", str(history), "--csv", str(csv)]
    )
    check(proc, "skarvel import")
    print(f"\n{'path':<58} {'s':>8} {'vs pandas':>10}")
    print(f"{'pandas.read_csv of the export':<58} {pandas_read:8.2f} {1.0:9.1f}x")
    print(
        f"{'skarvel import of the export (a process of its own)':<58} {seconds:8.2f} {seconds / pandas_read:9.1f}x"
    )
    print(
        f"skarvel import peak memory: {peak / 2**20:.0f} MiB, "
        f"{peak / size:.1f}x the CSV's {size / 2**20:.0f} MiB"
    )
    read, parse, parsed = parse_figures(csv, args.repeat)
    print(f"{'pandas.read_csv of the export, in this process':<58} {read:8.2f} {1.0:9.1f}x")
    label = f"parse of the export vs pandas.read_csv ({parsed} rows)"
    print(f"{label:<58} {parse:8.2f} {parse / read:9.2f}x")
    whole = import_in_process(csv, folder, args.repeat)
    label = "import of the export into a new store, in this process"
    print(f"{label:<58} {whole:8.2f} {whole / read:9.2f}x")
    wide = wide_check(folder, args.columns)
    print(f"{f'reading a CSV of {args.columns} points, 3 rows':<58} {wide:8.2f}")
    return history


def best_of(repeat: int, work: object) -> float:
    times = []
    for _ in range(repeat):
        began = time.perf_counter()
        work()  # type: ignore[operator]
        times.append(time.perf_counter() - began)
    return min(times)


def model_and_request(
    history: Path, folder: Path, lo: int, hi: int, name: str
) -> tuple[Path, Path]:
    """A model trained on the first six hours of ``history`` and its request over [lo, hi]."""
    models = folder / f"{name}-models.sqlite3"
    seconds, proc = timed([
        "skarvel", "train", "--history", str(history), "--period", f"{stamp(0)},{stamp(6 * 3600)}",
        "--id", name, "--version", "v-1", "--model-store", str(models), "--interval", "1000",
    ])  # fmt: skip
    check(proc, "skarvel train")
    request = folder / f"{name}-request.json"
    proc = subprocess.run([
        "skarvel", "request", "--id", name, "--version", "v-1",
        "--model-store", str(models), "--period", f"{stamp(lo)},{stamp(hi)}",
        "--interval", "1000", "--sigma", "4", "--out", str(request),
    ], capture_output=True, text=True)  # fmt: skip
    check(proc, "skarvel request")
    return models, request


def assess_argv(request: Path, address: str, models: Path) -> list[str]:
    return ["skarvel", "assess", str(request), "--clean-ip", address,
            "--model-store", str(models), "--seed", "1", "--json"]  # fmt: skip


def concurrent(argv: list[str], count: int) -> float:
    """Seconds for ``count`` runs of ``argv`` started at once, to the last one's end."""
    began = time.perf_counter()
    children = [
        subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for _ in range(count)
    ]
    for child in children:
        _, err = child.communicate()
        if child.returncode != 0:
            raise SystemExit(f"a concurrent assessment failed: {err[-2000:]}")
    return time.perf_counter() - began


def dense_figures(args: argparse.Namespace, csv: Path, history: Path, folder: Path) -> None:
    """3: the dense two-day assessment against pandas reading its window, then
    ``--concurrent`` of them at once against one of them alone."""
    import pandas as pd

    window = int(args.days * 86_400)
    lo, hi = 7200, 7200 + window
    models, request = model_and_request(history, folder, lo, hi, "dense")

    def read_window() -> None:
        frame = pd.read_csv(csv, parse_dates=[0])
        t = frame.iloc[:, 0]
        frame[(t >= pd.Timestamp(stamp(lo))) & (t <= pd.Timestamp(stamp(hi)))]

    window_read = best_of(args.repeat, read_window)
    extra = [] if not args.raise_limits else RAISED
    with serving(history, extra) as address:
        argv = assess_argv(request, address, models)
        seconds, proc = timed(argv)
        if proc.returncode != 0:
            lines = [ln for ln in proc.stderr.splitlines() if "error" in ln] or ["?"]
            print(f"{'skarvel assess, dense window':<58} refused: {lines[0][:200]}")
            return
        seconds = min(
            seconds, best_of(args.repeat - 1, lambda: timed(argv)) if args.repeat > 1 else seconds
        )
        together = concurrent(argv, args.concurrent) if args.concurrent > 1 else None
    result = json.loads(proc.stdout)
    after = result.get("AfterCleanSamNum")
    print(f"{'pandas: read that window from the export':<58} {window_read:8.2f} {1.0:9.1f}x")
    label = f"skarvel assess, {POINTS} x {window + 1} grid times ({after} after cleaning)"
    print(f"{label:<58} {seconds:8.2f} {seconds / window_read:9.1f}x")
    if together is not None:
        label = f"{args.concurrent} of those assessments at once, to the last one's end"
        print(f"{label:<58} {together:8.2f} {together / seconds:9.2f}x one")


BUILD = """
import sys, numpy as np
from skarvel.stores.history import HistoryStore
path, points, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(7)
mix = rng.normal(size=(4, points))
with HistoryStore.create(path) as store, store._writing():
    ids = [store._ensure_point(f"P{k:02d}") for k in range(points)]
    for lo in range(0, count, 100_000):
        k = np.arange(lo, min(count, lo + 100_000))
        latent = np.sin(k[:, None] / np.array([600.0, 1800.0, 3600.0, 7200.0]))
        noise = rng.normal(scale=0.3, size=(k.size, points))
        values = np.round(latent @ mix + noise + 50.0, 4)
        store._put_columns(ids, {t0} + 1000 * k.astype(np.int64), values)
"""


def million_figures(args: argparse.Namespace, folder: Path) -> None:
    """4: one dense assessment of ``--million`` samples of each point, end to end
    (the history written through the store's own writer, the limits raised)."""
    history = folder / "million.sqlite3"
    t0 = int((START - np.datetime64("1970-01-01T00:00:00")) / np.timedelta64(1, "ms"))
    code = BUILD.replace("{t0}", str(t0))
    subprocess.run(
        [sys.executable, "-c", code, str(history), str(POINTS), str(args.million)], check=True
    )
    models, request = model_and_request(history, folder, 0, args.million - 1, "million")
    with serving(history, RAISED) as address:
        argv = ["/usr/bin/time", "-f", "%M"] if Path("/usr/bin/time").exists() else []
        seconds, proc = timed(argv + assess_argv(request, address, models))
    check(proc, "skarvel assess of the million")
    peak = proc.stderr.strip().splitlines()[-1] if argv else "?"
    label = f"skarvel assess, {POINTS} x {args.million} grid times, end to end"
    print(
        f"{label:<58} {seconds:8.2f}   (host peak {int(peak) // 1024 if peak.isdigit() else '?'} MiB)"
    )


RAISED = ["--max-grid", "100000000", "--max-cells", "1000000000", "--max-samples", "1000000000"]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=300_000, help="rows of the export (1 s each)")
    parser.add_argument("--days", type=float, default=2.0, help="the dense assessment's window")
    parser.add_argument("--repeat", type=int, default=3, help="rounds of each timed step")
    parser.add_argument("--columns", type=int, default=100_000, help="points of the wide CSV")
    parser.add_argument("--concurrent", type=int, default=4, help="dense assessments at once")
    parser.add_argument(
        "--million", type=int, default=1_000_000, help="samples a point for step 4 (0: skip it)"
    )
    parser.add_argument(
        "--import-only", action="store_true", help="measure the import and the wide CSV only"
    )
    limits = parser.add_mutually_exclusive_group()
    limits.add_argument("--raise-limits", dest="raise_limits", action="store_true", default=False)
    limits.add_argument("--default-limits", dest="raise_limits", action="store_false")
    args = parser.parse_args(argv)

    window = int(args.days * 86_400)
    rows = max(args.rows, window + 7200)
    with tempfile.TemporaryDirectory(prefix="skarvel-bench-data-") as tmp:
        folder = Path(tmp)
        csv = folder / "export.csv"
        began = time.perf_counter()
        write_export(csv, rows)
        size = csv.stat().st_size
        print(
            f"export: {POINTS} points x {rows} rows, {size / 2**20:.0f} MiB "
            f"(written in {time.perf_counter() - began:.1f} s)"
        )
        history = import_figures(args, csv, folder)
        if args.import_only:
            return 0
        dense_figures(args, csv, history, folder)
        if args.million:
            million_figures(args, folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
