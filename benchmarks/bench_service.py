"""Costly and hostile requests against a real `skarvel serve`, with figures.

Starts the cleaning service as a child process over the demo's history store
(built here from the Tennessee Eastman runs d00 and d00_te) or over a dense
store of 10^6 samples per point, sends one attack at a time and reports, for
each: the status and wall time of the attack request, the service's peak
resident memory growth during it (VmHWM after a reset through
/proc/PID/clear_refs, Linux only) and the latency of a normal request sent
while the attack runs.

    python benchmarks/bench_service.py                 # every case
    python benchmarks/bench_service.py -k constraint   # cases whose name holds "constraint"
    python benchmarks/bench_service.py --list

Every request goes to a loopback address; every loop is bounded in count and
time. Figures are in benchmarks/RELIABILITY.md.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any
from urllib.parse import quote

import requests

ENDPOINT = "/orywebapi/orytime/GetCleaningData"
DEMO_POINTS = [f"XMEAS({i})" for i in range(1, 23)] + [f"XMV({i})" for i in range(1, 12)]
TIMEOUT = 600
NORMAL_TIMEOUT = 30  # a normal request not answered by then counts as refused (-1)


# -- stores ---------------------------------------------------------------------


def demo_store(folder: Path) -> Path:
    path = folder / "demo-history.sqlite3"
    if not path.exists():
        subprocess.run(
            [
                sys.executable,
                "-m",
                "skarvel",
                "import",
                "--history",
                str(path),
                "--tep",
                "d00,d00_te",
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    return path


def dense_store(folder: Path, samples: int = 1_000_000, points: int = 4) -> Path:
    """``points`` points D0, D1, ... with one sample a second from 2021-01-01."""
    path = folder / f"dense-{samples}x{points}.sqlite3"
    if path.exists():
        return path
    from skarvel.stores.history import HistoryStore, parse_time

    HistoryStore.create(path).close()
    t0 = parse_time("2021-01-01 00:00:00")
    db = sqlite3.connect(path)
    with db:
        for p in range(points):
            pid = db.execute("INSERT INTO point (name) VALUES (?)", (f"D{p}",)).lastrowid
            db.executemany(
                "INSERT INTO sample VALUES (?, ?, ?)",
                ((pid, t0 + 1000 * i, float((i * 7919 + p) % 1000)) for i in range(samples)),
            )
    db.close()
    return path


# -- the service as a child process ------------------------------------------------


class Service:
    """`skarvel serve` in a child process on a free loopback port; its stderr
    goes to a temporary file (a pipe nobody reads would stall it). One
    process serves (its memory is what the cases measure) unless ``options``
    hold ``--workers``."""

    def __init__(self, history: Path, *options: str, env: dict[str, str] | None = None):
        import skarvel

        here = os.path.dirname(os.path.dirname(skarvel.__file__))
        if "--workers" not in options:
            options = ("--workers", "1", *options)
        self._stderr = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "skarvel", "serve", "--history", str(history), "--port", "0"]
            + list(options),
            stdout=subprocess.PIPE,
            stderr=self._stderr,
            text=True,
            env={**os.environ, "PYTHONPATH": here, "NO_PROXY": "127.0.0.1", **(env or {})},
        )
        line = self.proc.stdout.readline()
        m = re.search(r"http://([^/]+)/", line)
        if not m:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"service did not start: {line!r} {self.stderr()[-500:]!r}")
        self.host_port = m.group(1)
        self.url = "http://" + self.host_port
        host, _, port = self.host_port.rpartition(":")
        self.host, self.port = host.strip("[]"), int(port)
        self.address = (self.host, self.port)

    def stderr(self) -> str:
        self._stderr.seek(0)
        return self._stderr.read()

    def peak_reset(self) -> int:
        """Reset the peak resident size (Linux); the resident size now."""
        try:
            with open(f"/proc/{self.proc.pid}/clear_refs", "w") as fh:
                fh.write("5")
        except OSError:
            pass
        return self.rss()

    def _status(self, key: str) -> int:
        try:
            with open(f"/proc/{self.proc.pid}/status") as fh:
                for line in fh:
                    if line.startswith(key):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return 0

    def rss(self) -> int:
        return self._status("VmRSS:")

    def peak(self) -> int:
        return self._status("VmHWM:")

    def stop(self) -> tuple[int, str]:
        """Ctrl-C, as a person would; the exit code and what it wrote to stderr."""
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        err = self.stderr()
        self._stderr.close()
        return self.proc.returncode, err


@contextlib.contextmanager
def service(history: Path, **kw: Any) -> Iterator[Service]:
    s = Service(history, **kw)
    try:
        yield s
    finally:
        s.stop()


def query(
    items: list[str],
    periods: list[tuple[str, str]],
    interval: str,
    constraint: str = "",
    dead: bool = False,
) -> str:
    values = {
        "ItemsInfo": repr(
            [{"ItemName": n, "ClearDeadZone": "true" if dead else "false"} for n in items]
        ),
        "SamplingTimePeriods": repr([{"StartingTime": s, "TerminalTime": e} for s, e in periods]),
        "Constraint": constraint,
        "SamplingPeriod": interval,
    }
    return ENDPOINT + "?" + "&".join(f"{k}={quote(v, safe='')}" for k, v in values.items())


NORMAL = query(DEMO_POINTS, [("2021-01-05 00:00:00", "2021-01-06 00:00:00")], "180000")
NORMAL_DENSE = query(["D0", "D1"], [("2021-01-01 00:00:00", "2021-01-01 01:00:00")], "60000")


def timed_get(url: str, timeout: float = TIMEOUT) -> tuple[int, float, int]:
    t = time.perf_counter()
    try:
        r = requests.get(url, timeout=timeout)
        return r.status_code, time.perf_counter() - t, len(r.content)
    except requests.RequestException as exc:
        return -1, time.perf_counter() - t, len(str(exc))


def normal_latency_during(
    svc: Service, normal: str, attack: Callable[[], Any], settle: float = 0.5
) -> tuple[Any, list[tuple[int, float]]]:
    """Run ``attack`` in a thread; meanwhile send normal requests one after another."""
    result: list[Any] = []
    worker = threading.Thread(target=lambda: result.append(attack()))
    worker.start()
    time.sleep(settle)
    samples = []
    while worker.is_alive() and len(samples) < 400:
        status, seconds, _ = timed_get(svc.url + normal, NORMAL_TIMEOUT)
        samples.append((status, seconds))
        time.sleep(0.05)
    worker.join()
    return (result[0] if result else None), samples


def report(name: str, **figures: Any) -> None:
    print(json.dumps({"case": name, **figures}), flush=True)


def _latency_summary(samples: list[tuple[int, float]]) -> dict[str, Any]:
    if not samples:
        return {"normal": "none sent (attack over first)"}
    return {
        "normal_statuses": sorted({s for s, _ in samples}),
        "normal_max_s": round(max(t for _, t in samples), 3),
        "normal_count": len(samples),
    }


# -- cases ------------------------------------------------------------------------


def one_request_case(history_kind: str, make: Callable[[], str], env: dict[str, str] | None = None):
    def run(folder: Path, name: str) -> None:
        history = demo_store(folder) if history_kind == "demo" else dense_store(folder)
        normal = NORMAL if history_kind == "demo" else NORMAL_DENSE
        target = make()
        with service(history, env=env) as svc:
            timed_get(svc.url + normal)  # warm up
            base = svc.peak_reset()
            (status, seconds, size), samples = normal_latency_during(
                svc, normal, lambda: timed_get(svc.url + target)
            )
            report(
                name,
                query_bytes=len(target),
                status=status,
                seconds=round(seconds, 3),
                answer_bytes=size,
                peak_growth_mb=round((svc.peak() - base) / 2**20, 1),
                after_growth_mb=round((svc.rss() - base) / 2**20, 1),
                **_latency_summary(samples),
            )

    return run


def parallel_case(history_kind: str, make: Callable[[], str], copies: int = 4):
    def run(folder: Path, name: str) -> None:
        history = demo_store(folder) if history_kind == "demo" else dense_store(folder)
        target = make()
        with service(history) as svc:
            timed_get(svc.url + NORMAL)
            base = svc.peak_reset()

            def attack():
                out: list[Any] = [None] * copies
                threads = [
                    threading.Thread(
                        target=lambda i=i: out.__setitem__(i, timed_get(svc.url + target))
                    )
                    for i in range(copies)
                ]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                return out

            answers, samples = normal_latency_during(svc, NORMAL, attack)
            report(
                name,
                copies=copies,
                statuses=sorted({a[0] for a in answers}),
                slowest_s=round(max(a[1] for a in answers), 3),
                peak_growth_mb=round((svc.peak() - base) / 2**20, 1),
                **_latency_summary(samples),
            )

    return run


SIX_DAYS = ("2021-01-01 00:00:00", "2021-01-06 23:57:00")
SIXTEEN_MIN = ("2021-01-01 00:00:00", "2021-01-01 00:16:00")


def _repeated_items(n: int) -> str:
    return query(["XMEAS(1)"] * n, [SIXTEEN_MIN], "1")


def _repeated_periods() -> str:
    # Dates alone keep 600 periods under the default query limit.
    return query(DEMO_POINTS[:10], [("2021-01-01", "2021-01-07")] * 600, str(86_400_000))


def _dense_coarse() -> str:
    return query(
        ["D0", "D1", "D2", "D3"] * 8,
        [("2021-01-01 00:00:00", "2021-01-12 13:46:39")],
        str(3_600_000),
    )


def _constraint(n: int) -> str:
    # Written as compactly as a query allows ("+" for blanks), to fit the query limit.
    base = query(["XMEAS(1)"], [("2021-01-01 00:00:00", "2021-01-01 00:16:39.999")], "1")
    return base.replace("Constraint=&", "Constraint=" + "+or+".join(["1==1"] * n) + "&")


def _constraint_at_limit() -> str:
    # 100 comparisons of a point and 99 "or": 199 terms x 1 000 000 grid times,
    # just under the default limit of 2 x 10^8.
    return query(
        ["XMEAS(1)"],
        [("2021-01-01 00:00:00", "2021-01-01 00:16:39.999")],
        "1",
        constraint=" or ".join(["[XMEAS(2)]>0"] * 100),
    )


def _from_start(seconds: int) -> str:
    from skarvel.stores.history import format_time, parse_time

    return format_time(parse_time("2021-01-01 00:00:00") + 1000 * seconds)


def _dense_scan_at_budget() -> str:
    # Two points read sample by sample on a one-second grid: 2 x 749 950
    # samples and 2 x 32 for the reads, just under the default budget of
    # 1.5 x 10^6.
    return query(["D0", "D1"], [("2021-01-01 00:00:00", _from_start(749_949))], "1000")


def _dense_seek_at_budget() -> str:
    # Two points on a two-second grid over one-second samples: 2 x 374 983
    # seeks through the index, each counting twice, and 2 x 32 for the reads,
    # just under the default budget.
    return query(["D0", "D1"], [("2021-01-01 00:00:00", _from_start(749_964))], "2000")


def _combined_worst() -> str:
    # The widest answer with a constraint near its limit: 5 x 960 001 cells,
    # 199 terms x 960 001 grid times. (Dead-zone clearing would drop nearly
    # every grid time here: the samples are three minutes apart.)
    return query(
        DEMO_POINTS[:5],
        [SIXTEEN_MIN],
        "1",
        constraint=" or ".join(["[XMEAS(2)]>0"] * 100),
    )


def _many_reads() -> str:
    # Every point of the store over 650 distinct periods of five days and more:
    # 33 800 reads of a point over a period, each 32 and 6 seeks of 2 in the
    # budget, just under the default.
    names = [f"XMEAS({i})" for i in range(1, 42)] + [f"XMV({i})" for i in range(1, 12)]
    periods = [
        (f"2021-01-0{1 + k // 144} {k % 144 // 6:02d}:{k % 6}0", "2021-01-06 23:00")
        for k in range(650)
    ]
    return query(names, periods, str(86_400_000))


def _widest_cells() -> str:
    # The widest answer the default limits let through on the demo store.
    return query(DEMO_POINTS[:5], [SIXTEEN_MIN], "1")


def trickle_case(connections: int = 100, interval: float = 2.0, duration: float = 12.0):
    def run(folder: Path, name: str) -> None:
        history = demo_store(folder)
        with service(history) as svc:
            socks = []
            base = svc.peak_reset()
            stop = time.monotonic() + duration
            opened = 0
            for _ in range(connections):
                try:
                    s = socket.create_connection(svc.address, timeout=5)
                    s.sendall(b"GET " + ENDPOINT.encode() + b"?ItemsInfo=x HTTP/1.1\r\n")
                    socks.append(s)
                    opened += 1
                except OSError:
                    break
            samples = []
            alive = connections
            while time.monotonic() < stop:
                for s in list(socks):
                    try:
                        s.sendall(b"X-Trickle: 1\r\n")
                    except OSError:
                        socks.remove(s)
                alive = len(socks)
                status, seconds, _ = timed_get(svc.url + NORMAL, NORMAL_TIMEOUT)
                samples.append((status, seconds))
                time.sleep(interval)
            for s in socks:
                s.close()
            report(
                name,
                connections=opened,
                still_open_at_end=alive,
                peak_growth_mb=round((svc.peak() - base) / 2**20, 1),
                **_latency_summary(samples),
            )

    return run


def idle_crowd_case(connections: int = 5000):
    def run(folder: Path, name: str) -> None:
        history = demo_store(folder)
        with service(history) as svc:
            base = svc.peak_reset()
            socks = []
            t = time.perf_counter()
            for _ in range(connections):
                try:
                    socks.append(socket.create_connection(svc.address, timeout=5))
                except OSError:
                    break
            opened = time.perf_counter() - t
            time.sleep(0.5)
            samples = [timed_get(svc.url + NORMAL, NORMAL_TIMEOUT)[:2] for _ in range(5)]
            growth = svc.peak() - base
            for s in socks:
                s.close()
            report(
                name,
                connections=len(socks),
                open_s=round(opened, 2),
                peak_growth_mb=round(growth / 2**20, 1),
                **_latency_summary(samples),
            )

    return run


def body_case(announced: int = 1000 * 2**20, sent: int = 200 * 2**20, connections: int = 4):
    def run(folder: Path, name: str) -> None:
        history = demo_store(folder)
        tmp = Path(tempfile.gettempdir())

        def used() -> int:
            st = os.statvfs(tmp)
            return (st.f_blocks - st.f_bfree) * st.f_frsize

        with service(history) as svc:
            before = used()
            base = svc.peak_reset()
            head = (
                f"GET {NORMAL} HTTP/1.1\r\nHost: x\r\nContent-Length: {announced}\r\n\r\n"
            ).encode()
            chunk = b"x" * 2**20
            results = []

            def one() -> None:
                s = socket.create_connection(svc.address, timeout=30)
                s.sendall(head)
                pushed = 0
                answer = b""
                try:
                    s.settimeout(0.0)
                    while pushed < sent:
                        try:
                            answer += s.recv(65536)
                        except BlockingIOError:
                            pass
                        if answer:
                            break
                        s.settimeout(30)
                        s.sendall(chunk)
                        s.settimeout(0.0)
                        pushed += len(chunk)
                except OSError:
                    pass
                s.settimeout(5)
                with contextlib.suppress(OSError):
                    answer += s.recv(65536)
                results.append((pushed, answer.split(b"\r\n", 1)[0].decode("latin-1")))
                s.close()

            threads = [threading.Thread(target=one) for _ in range(connections)]
            t = time.perf_counter()
            for th in threads:
                th.start()
            grown = 0
            while any(th.is_alive() for th in threads):
                grown = max(grown, used() - before)
                time.sleep(0.05)
            for th in threads:
                th.join()
            report(
                name,
                seconds=round(time.perf_counter() - t, 2),
                body_bytes_pushed=[p for p, _ in results],
                answers=sorted({a for _, a in results}),
                temp_folder_growth_mb=round(grown / 2**20, 1),
                peak_growth_mb=round((svc.peak() - base) / 2**20, 1),
                normal=timed_get(svc.url + NORMAL)[:2],
            )

    return run


def import_case(rows: int = 400_000, points: int = 20):
    """A large CSV import next to a running service, then the same import killed."""

    def run(folder: Path, name: str) -> None:
        history = folder / "import-history.sqlite3"
        for suffix in ("", "-wal", "-shm", "-journal"):
            with contextlib.suppress(FileNotFoundError):
                os.remove(str(history) + suffix)
        subprocess.run(
            [sys.executable, "-m", "skarvel", "import", "--history", str(history), "--tep", "d00"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        csv_path = folder / f"big-{rows}x{points}.csv"
        if not csv_path.exists():
            with open(csv_path, "w") as fh:
                fh.write("time," + ",".join(f"C{j}" for j in range(points)) + "\n")
                t0 = 1_700_000_000
                for i in range(rows):
                    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t0 + i))
                    fh.write(
                        stamp + "," + ",".join(str((i + j) % 97) for j in range(points)) + "\n"
                    )
        normal = query(DEMO_POINTS[:5], [("2021-01-01 00:00:00", "2021-01-02 00:00:00")], "180000")
        with service(history) as svc:

            def do_import(kill_after: float | None):
                proc = subprocess.Popen(
                    [
                        sys.executable,
                        "-m",
                        "skarvel",
                        "import",
                        "--history",
                        str(history),
                        "--csv",
                        str(csv_path),
                    ],
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                    text=True,
                )
                if kill_after is None:
                    _, err = proc.communicate()
                    return proc.returncode, err.strip()[-200:]
                # Killed while it writes: once its journal or log has grown.
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline and proc.poll() is None:
                    sizes = [
                        os.path.getsize(str(history) + x)
                        for x in ("-journal", "-wal")
                        if os.path.exists(str(history) + x)
                    ]
                    if sizes and max(sizes) > 2**20:
                        break
                    time.sleep(0.05)
                time.sleep(kill_after)
                proc.kill()
                proc.wait()
                return "killed", ""

            t = time.perf_counter()
            outcome, samples = normal_latency_during(svc, normal, lambda: do_import(None), 0.3)
            import_s = time.perf_counter() - t
            report(
                name + "-during",
                import_outcome=outcome,
                import_s=round(import_s, 1),
                **_latency_summary(samples),
            )
            outcome, samples = normal_latency_during(svc, normal, lambda: do_import(1.0), 0.3)
            after = [timed_get(svc.url + normal)[:2] for _ in range(3)]
            report(
                name + "-killed",
                **_latency_summary(samples),
                after_kill=sorted({s for s, _ in after}),
            )
        # A fresh start of the service after the killed import.
        try:
            with service(history) as svc:
                restart = timed_get(svc.url + normal)[:2]
        except RuntimeError as exc:
            restart = str(exc)[:200]
        report(name + "-restart", restart=restart)

    return run


CASES: dict[str, Callable[[Path, str], None]] = {
    "repeated-items-40": one_request_case("demo", lambda: _repeated_items(40)),
    "repeated-items-1000": one_request_case("demo", lambda: _repeated_items(1000)),
    "widest-answer": one_request_case("demo", _widest_cells),
    "many-reads": one_request_case("demo", _many_reads),
    "combined-worst": one_request_case("demo", _combined_worst),
    "repeated-periods-600": one_request_case("demo", _repeated_periods),
    "repeated-periods-600-x4": parallel_case("demo", _repeated_periods),
    "dense-store-coarse-grid": one_request_case("dense", _dense_coarse),
    "dense-scan-at-budget": one_request_case("dense", _dense_scan_at_budget),
    "dense-seek-at-budget": one_request_case("dense", _dense_seek_at_budget),
    "constraint-at-limit": one_request_case("demo", _constraint_at_limit),
    "constraint-12000": one_request_case("demo", lambda: _constraint(12_000)),
    "constraint-12000-x4": parallel_case("demo", lambda: _constraint(12_000)),
    "trickling-100": trickle_case(),
    "idle-5000": idle_crowd_case(),
    "get-bodies-1000MiB-x4": body_case(),
    "import-next-to-service": import_case(),
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-k", default="", help="run only cases whose name holds this text")
    parser.add_argument("--list", action="store_true", help="list the cases")
    parser.add_argument("--folder", default=None, help="where the stores are kept between runs")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    folder = Path(args.folder or Path(tempfile.gettempdir()) / "skarvel-bench-service")
    folder.mkdir(parents=True, exist_ok=True)
    os.environ.setdefault("NO_PROXY", "127.0.0.1")
    for name, case in CASES.items():
        if args.k in name:
            case(folder, name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
