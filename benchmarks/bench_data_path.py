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
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Iterator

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


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=300_000, help="rows of the export (1 s each)")
    parser.add_argument("--days", type=float, default=2.0, help="the dense assessment's window")
    parser.add_argument("--repeat", type=int, default=3, help="rounds of each pandas read")
    parser.add_argument("--columns", type=int, default=100_000, help="points of the wide CSV")
    parser.add_argument(
        "--import-only", action="store_true", help="measure the import and the wide CSV only"
    )
    limits = parser.add_mutually_exclusive_group()
    limits.add_argument("--raise-limits", dest="raise_limits", action="store_true", default=True)
    limits.add_argument("--default-limits", dest="raise_limits", action="store_false")
    args = parser.parse_args(argv)
    import pandas as pd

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

        reads = []
        for _ in range(args.repeat):
            began = time.perf_counter()
            pd.read_csv(csv, parse_dates=[0])
            reads.append(time.perf_counter() - began)
        pandas_read = min(reads)

        history = folder / "history.sqlite3"
        seconds, proc, peak = watched(
            ["skarvel", "import", "--history", str(history), "--csv", str(csv)]
        )
        check(proc, "skarvel import")
        print(f"\n{'path':<58} {'s':>8} {'vs pandas':>10}")
        print(f"{'pandas.read_csv of the export':<58} {pandas_read:8.2f} {1.0:9.1f}x")
        print(f"{'skarvel import of the export':<58} {seconds:8.2f} {seconds / pandas_read:9.1f}x")
        print(
            f"skarvel import peak memory: {peak / 2**20:.0f} MiB, "
            f"{peak / size:.1f}x the CSV's {size / 2**20:.0f} MiB"
        )
        read, parse, parsed = parse_figures(csv, args.repeat)
        print(f"{'pandas.read_csv of the export, in this process':<58} {read:8.2f} {1.0:9.1f}x")
        label = f"parse of the export vs pandas.read_csv ({parsed} rows)"
        print(f"{label:<58} {parse:8.2f} {parse / read:9.2f}x")
        wide = wide_check(folder, args.columns)
        print(f"{f'reading a CSV of {args.columns} points, 3 rows':<58} {wide:8.2f}")
        if args.import_only:
            return 0

        models = folder / "models.sqlite3"
        train_period = f"{stamp(0)},{stamp(6 * 3600)}"
        seconds, proc = timed([
            "skarvel", "train", "--history", str(history), "--period", train_period,
            "--id", "dense", "--version", "v-1", "--model-store", str(models),
            "--interval", "1000",
        ])  # fmt: skip
        check(proc, "skarvel train")

        lo, hi = 7200, 7200 + window
        request = folder / "request.json"
        proc = subprocess.run([
            "skarvel", "request", "--id", "dense", "--version", "v-1",
            "--model-store", str(models), "--period", f"{stamp(lo)},{stamp(hi)}",
            "--interval", "1000", "--sigma", "4", "--out", str(request),
        ], capture_output=True, text=True)  # fmt: skip
        check(proc, "skarvel request")

        reads = []
        for _ in range(args.repeat):
            began = time.perf_counter()
            frame = pd.read_csv(csv, parse_dates=[0])
            t = frame.iloc[:, 0]
            frame[(t >= pd.Timestamp(stamp(lo))) & (t <= pd.Timestamp(stamp(hi)))]
            reads.append(time.perf_counter() - began)
        window_read = min(reads)

        extra = ["--threads", str(os.cpu_count() or 4)]
        if args.raise_limits:
            extra += ["--max-grid", "100000000", "--max-cells", "1000000000",
                      "--max-samples", "1000000000"]  # fmt: skip
        with serving(history, extra) as address:
            seconds, proc = timed([
                "skarvel", "assess", str(request), "--clean-ip", address,
                "--model-store", str(models), "--seed", "1", "--json",
            ])  # fmt: skip
        if proc.returncode != 0:
            lines = [ln for ln in proc.stderr.splitlines() if "error" in ln] or ["?"]
            line = lines[0]
            print(f"{'skarvel assess, dense window':<58} refused: {line[:200]}")
        else:
            result = json.loads(proc.stdout)
            after = result.get("AfterCleanSamNum") or result.get("samples", {}).get("after")
            print(
                f"{'pandas: read that window from the export':<58} {window_read:8.2f} {1.0:9.1f}x"
            )
            label = f"skarvel assess, {POINTS} x {window} grid times ({after} after cleaning)"
            print(f"{label:<58} {seconds:8.2f} {seconds / window_read:9.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
