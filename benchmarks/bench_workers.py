"""The cleaning service on several cores, and its memory under slow readers.

Three cases against a real `skarvel serve` on a loopback port, over a dense
store built here with the store's write API (``--points`` points, one sample a
second for ``--samples`` seconds from 2021-01-01):

- ``parallel``: one dense request (every point, the whole span, a one-second
  grid) alone, then ``--copies`` of it at once; the figure is the slowest of
  the concurrent ones over the one alone.
- ``crowd``: the latency of a normal request (every point, one hour, a
  one-minute grid) while 16 dense requests are at work, then the normal
  requests 200 clients get answered in 10 s.
- ``slow-readers``: ``--readers`` clients send the dense request and read
  their answers at ``--rate`` bytes a second for ``--seconds``; the figures
  are the peak resident memory of the service (the largest process, and the
  sum over its processes), how many readers were closed as slow, refused with
  503 or read on.

    python benchmarks/bench_workers.py parallel --serve "--workers 4"
    python benchmarks/bench_workers.py slow-readers --serve "--workers 1"

``--serve`` holds options for `skarvel serve` (`--workers 1` unless it names
``--workers``). Every request goes to a loopback address; every loop is
bounded in count and time. Figures are in benchmarks/README.md.
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from benchmarks.bench_service import Service, query  # noqa: E402

# Limits raised so that the dense request is one answer: points x samples cells.
LIMITS = ["--max-cells", "20000000", "--max-samples", "20000000", "--max-grid", "2000000"]


def build_store(folder: Path, points: int, samples: int) -> Path:
    path = folder / f"dense-{points}x{samples}.sqlite3"
    if path.exists():
        return path
    import numpy as np

    from skarvel.service.data import Table
    from skarvel.stores.history import HistoryStore, format_times, parse_time

    t0 = parse_time("2021-01-01 00:00:00")
    names = [f"D{p}" for p in range(points)]
    start = time.perf_counter()
    with HistoryStore.create(path) as store:
        step = 50_000
        for lo in range(0, samples, step):
            n = min(step, samples - lo)
            k = np.arange(lo, lo + n)
            values = np.add.outer((k * 7919) % 1000, np.arange(points)) + 0.125
            store.import_tables([Table(format_times(t0 + 1000 * k), names, values)])
    print(f"built {path.name} in {time.perf_counter() - start:.1f} s", file=sys.stderr)
    return path


def dense_query(points: int, samples: int) -> str:
    from skarvel.stores.history import format_time, parse_time

    t0 = parse_time("2021-01-01 00:00:00")
    end = format_time(t0 + 1000 * (samples - 1))
    return query([f"D{p}" for p in range(points)], [(format_time(t0), end)], "1000")


def _tree(pid: int) -> list[int]:
    """``pid`` and its descendants (Linux /proc)."""
    parents: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as fh:
                    parents[int(entry)] = int(fh.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [pid], [pid]
    while todo:
        here = todo.pop()
        kids = [p for p, pp in parents.items() if pp == here]
        found += kids
        todo += kids
    return found


def _rss(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/status") as fh:
            for line in fh:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def parallel(args: argparse.Namespace, history: Path) -> dict[str, Any]:
    target = dense_query(args.points, args.samples)
    with_serve = shlex.split(args.serve) + LIMITS
    svc = Service(history, *with_serve)
    try:
        url = svc.url + target

        def one() -> tuple[float, int, int]:
            t = time.perf_counter()
            r = requests.get(url, timeout=900)
            return time.perf_counter() - t, r.status_code, len(r.content)

        one()  # warm up
        alone = [one() for _ in range(2)]
        out: list[Any] = [None] * args.copies
        threads = [
            threading.Thread(target=lambda i=i: out.__setitem__(i, one()))
            for i in range(args.copies)
        ]
        t = time.perf_counter()
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        wall = time.perf_counter() - t
    finally:
        svc.stop()
    single = min(a[0] for a in alone)
    return {
        "case": "parallel",
        "serve": args.serve,
        "store": f"{args.points}x{args.samples}",
        "answer_bytes": alone[0][2],
        "alone_s": round(single, 2),
        "copies": args.copies,
        "statuses": sorted({o[1] for o in out}),
        "concurrent_s": [round(o[0], 2) for o in out],
        "wall_s": round(wall, 2),
        "slowest_over_alone": round(max(o[0] for o in out) / single, 2),
    }


def crowd(args: argparse.Namespace, history: Path) -> dict[str, Any]:
    """A normal request while 16 dense ones are at work; then 200 clients sending
    normal requests one after another for 10 s."""
    from skarvel.stores.history import format_time, parse_time

    t0 = parse_time("2021-01-01 00:00:00")
    normal = query(
        [f"D{p}" for p in range(args.points)],
        [(format_time(t0), format_time(t0 + 3_600_000))],
        "60000",
    )
    dense = dense_query(args.points, args.samples)
    svc = Service(history, *shlex.split(args.serve), *LIMITS)
    try:
        requests.get(svc.url + normal, timeout=900)
        heavy = [
            threading.Thread(target=requests.get, args=(svc.url + dense,), kwargs={"timeout": 900})
            for _ in range(16)
        ]
        for th in heavy:
            th.start()
        time.sleep(0.5)
        t = time.perf_counter()
        status = requests.get(svc.url + normal, timeout=900).status_code
        during = time.perf_counter() - t
        for th in heavy:
            th.join()
        counts: list[int] = []
        until = time.monotonic() + 10

        def client() -> None:
            done = 0
            while time.monotonic() < until:
                answer = requests.get(svc.url + normal, timeout=60)
                done += answer.status_code == 200
            counts.append(done)

        clients = [threading.Thread(target=client) for _ in range(200)]
        for th in clients:
            th.start()
        for th in clients:
            th.join()
    finally:
        svc.stop()
    return {
        "case": "crowd",
        "serve": args.serve,
        "store": f"{args.points}x{args.samples}",
        "normal_during_16_dense_s": round(during, 2),
        "normal_status": status,
        "requests_per_s_200_clients": round(sum(counts) / 10, 1),
    }


def _slow_reader(address: tuple[str, int], target: str, rate: int, until: float, out: list) -> None:
    """Send the request, read at ``rate`` bytes a second until ``until``; what happened."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    got = b""
    total = 0
    status = None
    try:
        s.settimeout(120)
        s.connect(address)
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        started = time.monotonic()
        while time.monotonic() < until:
            chunk = s.recv(4096)
            if not chunk:
                out.append(("closed", status, total))
                return
            if status is None:
                got += chunk
                if b"\r\n" in got:
                    status = int(got.split(b" ", 2)[1])
            total += len(chunk)
            ahead = total / rate - (time.monotonic() - started)
            if ahead > 0:
                time.sleep(min(ahead, max(0.0, until - time.monotonic())))
        out.append(("reading", status, total))
    except OSError as exc:
        out.append((type(exc).__name__, status, total))
    finally:
        s.close()


def slow_readers(args: argparse.Namespace, history: Path) -> dict[str, Any]:
    target = dense_query(args.points, args.samples)
    svc = Service(history, *shlex.split(args.serve), *LIMITS)
    try:
        requests.get(svc.url + target, timeout=900)  # warm up
        pids = _tree(svc.proc.pid)
        base = sum(_rss(p) for p in pids)
        until = time.monotonic() + args.seconds
        out: list[Any] = []
        threads = [
            threading.Thread(
                target=_slow_reader, args=(svc.address, target, args.rate, until, out), daemon=True
            )
            for _ in range(args.readers)
        ]
        for th in threads:
            th.start()
        peak_total = peak_one = 0
        while time.monotonic() < until:
            sizes = [_rss(p) for p in _tree(svc.proc.pid)]
            peak_total = max(peak_total, sum(sizes))
            peak_one = max(peak_one, max(sizes))
            time.sleep(0.25)
        for th in threads:
            th.join(30)
        normal = requests.get(svc.url + target, timeout=900).status_code
    finally:
        _, err = svc.stop()
    outcomes: dict[str, int] = {}
    for kind, status, _ in out:
        key = f"{kind} {status}"
        outcomes[key] = outcomes.get(key, 0) + 1
    mib = 2**20
    return {
        "case": "slow-readers",
        "serve": args.serve,
        "store": f"{args.points}x{args.samples}",
        "readers": args.readers,
        "rate": args.rate,
        "seconds": args.seconds,
        "processes": len(pids),
        "base_total_mib": round(base / mib),
        "peak_total_mib": round(peak_total / mib),
        "peak_process_mib": round(peak_one / mib),
        "outcomes": outcomes,
        "evicted_log_lines": err.count("slow reader"),
        "refused_503_log_lines": err.count("refused 503"),
        "after": normal,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("case", choices=["parallel", "slow-readers", "crowd"])
    parser.add_argument("--serve", default="", help="options for skarvel serve")
    parser.add_argument("--points", type=int, default=31)
    parser.add_argument("--samples", type=int, default=172_800)
    parser.add_argument("--copies", type=int, default=4)
    parser.add_argument("--readers", type=int, default=40)
    parser.add_argument("--rate", type=int, default=32 * 1024)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--folder", default=None, help="where the stores are kept between runs")
    args = parser.parse_args()
    folder = Path(args.folder or Path(tempfile.gettempdir()) / "skarvel-bench-workers")
    folder.mkdir(parents=True, exist_ok=True)
    os.environ.setdefault("NO_PROXY", "127.0.0.1")
    history = build_store(folder, args.points, args.samples)
    run = {"parallel": parallel, "slow-readers": slow_readers, "crowd": crowd}[args.case]
    print(json.dumps(run(args, history)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
