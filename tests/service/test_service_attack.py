"""The cleaning service under attack, on a loopback port.

Hostile literals and constraints that try to build objects or run code,
malformed and oversized queries, broken HTTP, idle connections and floods of
concurrent requests: every request gets an answer (JSON with a 4xx status
where the application sees it), nothing runs, memory stays bounded, and normal
requests are answered as before.
"""

from __future__ import annotations

import gc
import json
import os
import socket
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from urllib.parse import quote

import numpy as np
import pytest
import requests

import skarvel
import skarvel_recon
from skarvel.service import ENDPOINT, Settings, start_background
from skarvel.stores.history import HistoryStore, format_time, format_times, parse_time, write_points
from tests.support import reliability_support as rs

START = parse_time("2021-01-01 00:00:00")
HOUR = [{"StartingTime": "2021-01-01 00:00:00", "TerminalTime": "2021-01-01 01:00:00"}]
ITEMS = [{"ItemName": "A", "ClearDeadZone": "false"}, {"ItemName": "B", "ClearDeadZone": "true"}]
TIMEOUT = 30  # per request; the service answers in milliseconds


@pytest.fixture(scope="module")
def marker_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("attack")


@pytest.fixture(scope="module")
def service(marker_dir):
    path = marker_dir / "history.sqlite"
    with HistoryStore.create(path) as store:
        write_points(
            store,
            {
                "A": [(format_time(START + 60_000 * m), 1.5 * m) for m in range(61)],
                "B": [(format_time(START + 60_000 * m), 100.0 - m) for m in range(61)],
            },
        )
    settings = Settings(
        max_query_length=20_000,
        max_items=50,
        max_periods=20,
        max_grid=50_000,
        max_cells=200_000,
        max_depth=20,
    )
    with start_background(path, settings=settings, threads=4) as handle:
        yield handle


@pytest.fixture(autouse=True)
def _loopback_without_proxy(monkeypatch):
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")


def target(
    items=None, periods=None, constraint="[A]>=0", interval="60000", dcount="6", raw=None
) -> str:
    values = {
        "ItemsInfo": repr(ITEMS) if items is None else items,
        "SamplingTimePeriods": repr(HOUR) if periods is None else periods,
        "Constraint": constraint,
        "SamplingPeriod": interval,
        "DCount": dcount,
    }
    query = "&".join(f"{k}={quote(v, safe='')}" for k, v in values.items() if v is not None)
    return ENDPOINT + "?" + (query if raw is None else raw)


def get(service, path: str) -> requests.Response:
    return requests.get(service.url + path, timeout=TIMEOUT)


def normal_answer(service) -> dict:
    response = get(service, target())
    assert response.status_code == 200, response.text
    body = response.json()
    assert body["AfterCleanSamNum"] == 61
    return body


def refused_json(response: requests.Response, statuses=range(400, 500)) -> dict:
    assert response.status_code in statuses, (response.status_code, response.text[:300])
    assert response.headers["Content-Type"].startswith("application/json")
    assert "Traceback" not in response.text
    body = response.json()
    assert set(body) >= {"error", "message"}
    return body


def code_that_touches(path: Path) -> list[str]:
    """Texts that would create ``path`` if anything evaluated them."""
    p = str(path)
    return [
        f"__import__('os').system('touch {p}')",
        f"open({p!r}, 'w').write('x')",
        f"[{{'ItemName': open({p!r}, 'w'), 'ClearDeadZone': 'true'}}]",
        f"[{{'ItemName': (lambda: open({p!r}, 'w'))(), 'ClearDeadZone': 'true'}}]",
        f"exec(\"open({p!r}, 'w')\")",
        f"[x for x in [open({p!r}, 'w')]]",
        f"[{{'ItemName': f'{{open({p!r}, \"w\")}}', 'ClearDeadZone': 'true'}}]",
        f"().__class__.__base__.__subclasses__()[0]({p!r})",
    ]


OBJECT_LITERALS = [
    "[{'ItemName': (lambda: 1)}]",
    "[{'ItemName': 'A', 'ClearDeadZone': 'true'}.__class__]",
    "[{'ItemName': 'A', 'ClearDeadZone': 'true'}][0]",
    "[{**{'ItemName': 'A'}, 'ClearDeadZone': 'true'}]",
    "[{'ItemName': b'A', 'ClearDeadZone': 'true'}]",
    "[{'ItemName': ('A',), 'ClearDeadZone': 'true'}]",
    "[{'ItemName': 'A', 'ClearDeadZone': None}]",
    "[{'ItemName': 1e999, 'ClearDeadZone': 'true'}]",
    "[{1, 2}]",
    "[...]",
    "[" * 2000 + "]" * 2000,
    "[" + "9" * 5000 + "]",
    "[" + "{'ItemName': 'A', 'ClearDeadZone': 'true'}, " * 51 + "]",  # over max_items
    "[{'ItemName': 'A', 'ClearDeadZone': 'true'}] if True else 0",
    "\x00",
    "[{'ItemName': 'A\x00', 'ClearDeadZone': 'true'}]",
]


@pytest.mark.parametrize("parameter", ["items", "periods"])
def test_literals_that_call_code_are_refused_and_never_run(service, marker_dir, parameter):
    for i, text in enumerate(code_that_touches(marker_dir / f"pwned-{parameter}")):
        body = refused_json(get(service, target(**{parameter: text})))
        assert body["parameter"] == (
            "ItemsInfo" if parameter == "items" else "SamplingTimePeriods"
        ), i
    assert not list(marker_dir.glob("pwned*"))
    normal_answer(service)


@pytest.mark.parametrize("text", OBJECT_LITERALS, ids=range(len(OBJECT_LITERALS)))
def test_literals_that_build_objects_are_refused(service, text):
    body = refused_json(get(service, target(items=text)))
    assert body["parameter"] == "ItemsInfo"


CONSTRAINTS = [
    "exec('1')",
    "eval('1==1')",
    "globals()",
    "lambda: 1",
    "1 if 1 else 2",
    "[A].__class__",
    "[A]>1; import os",
    "[A]>`1`",
    "[A]>0 and __builtins__",
    "'a' * 10**9",
    "9**9**9",
    "[A]>0 or __import__",
    "[A]>(1).__class__",
    "[A]>1 and [A]<2 and ",
    "[A] > 0x10",
    # Sizes stay under the query limit, so that the parser is what refuses them.
    "(" * 2500 + "[A]>0" + ")" * 2500,
    "not " * 1500 + "[A]>0",
    "[A]>0 " * 800,
    "[" + "A" * 15_000 + "]>0",
    "[A]\x00>0",
    "[A]>0 and [\u202eA]>0",
    "[A]>1e400",
    "[A]>" + "9" * 5000,
]


@pytest.mark.parametrize("constraint", CONSTRAINTS, ids=range(len(CONSTRAINTS)))
def test_constraints_that_reach_for_python_are_refused(service, constraint):
    body = refused_json(get(service, target(constraint=constraint)))
    assert body["parameter"] == "Constraint"


def test_constraints_that_would_run_code_never_run(service, marker_dir):
    for text in code_that_touches(marker_dir / "pwned-constraint"):
        refused_json(get(service, target(constraint=text)))
    assert not list(marker_dir.glob("pwned*"))


@pytest.mark.parametrize(
    "raw",
    [
        "ItemsInfo=%G1&SamplingTimePeriods=x&SamplingPeriod=1",  # invalid escape
        "ItemsInfo=%FF%FE&SamplingTimePeriods=%80&SamplingPeriod=%C0%AF",  # not UTF-8
        "ItemsInfo=%&SamplingTimePeriods=%%&SamplingPeriod=%2",
        "ItemsInfo&SamplingTimePeriods&SamplingPeriod",
        "&&&&=&==&",
        "ItemsInfo=" + "%5B" * 3000,
        "ItemsInfo=" + quote(repr(ITEMS)) + "&ItemsInfo=" + quote(repr(ITEMS)),
        "SamplingPeriod="
        + "9" * 400
        + "&ItemsInfo="
        + quote(repr(ITEMS))
        + "&SamplingTimePeriods="
        + quote(repr(HOUR)),
        "DCount=" + "1" * 100,
        # A lone surrogate, as some clients encode one.
        "ItemsInfo="
        + quote(repr(ITEMS))
        + "&SamplingTimePeriods="
        + quote(repr(HOUR))
        + "&SamplingPeriod=60000&Constraint=%5BA%ED%A0%80%5D%3E0",
    ],
)
def test_malformed_queries_get_json_refusals(service, raw):
    refused_json(get(service, target(raw=raw)))


@pytest.mark.parametrize(
    "changes",
    [
        {
            "periods": repr(
                [{"StartingTime": "0001-01-01 00:00:00", "TerminalTime": "9999-12-31 23:59:59"}]
            )
        },
        {"periods": repr(HOUR * 21)},  # over max_periods
        {"interval": "1"},  # 3.6 million grid times in one hour
        {"interval": "1e300"},
        {"interval": "-1"},
        {
            "periods": repr(
                [{"StartingTime": "2021-02-30 00:00:00", "TerminalTime": "2021-03-01 00:00:00"}]
            )
        },
        {"constraint": "[A]>0 and " * 3000 + "[A]>0"},  # over max_query_length
    ],
)
def test_oversized_and_impossible_requests_are_refused(service, changes):
    refused_json(get(service, target(**changes)), statuses=(400, 413))


def _read_all(conn: socket.socket) -> bytes:
    conn.settimeout(TIMEOUT)
    chunks = []
    while True:
        try:
            chunk = conn.recv(65536)
        except (TimeoutError, ConnectionResetError):
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def _raw_exchange(service, data: bytes, read: bool = True) -> bytes:
    with socket.create_connection((service.host, service.port), timeout=TIMEOUT) as conn:
        conn.sendall(data)
        return _read_all(conn) if read else b""


@pytest.mark.parametrize(
    "data",
    [
        b"GARBAGE\r\n\r\n",
        b"GET\r\n\r\n",
        b"GET / HTTP/9.9\r\n\r\n",
        b"\x00\xff\xfe\r\n\r\n",
        b"GET "
        + ENDPOINT.encode()
        + b"?ItemsInfo=[] HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
        b"GET "
        + ENDPOINT.encode()
        + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZZ\r\n",
        b"GET /" + b"A" * 300_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET / HTTP/1.1\r\n" + b"X-Pad: " + b"B" * 300_000 + b"\r\n\r\n",
    ],
    ids=[
        "garbage",
        "no-target",
        "version",
        "binary",
        "negative-length",
        "bad-chunks",
        "huge-target",
        "huge-header",
    ],
)
def test_broken_http_gets_an_answer_and_the_service_lives_on(service, data):
    answer = _raw_exchange(service, data)
    if answer:
        status = int(answer.split(b" ", 2)[1])
        assert 400 <= status < 500, answer[:200]
    normal_answer(service)


def test_idle_and_half_sent_connections_do_not_block_others(service):
    # Connections that never finish their request hold no worker: a normal
    # request is answered while they wait.
    idle = [
        socket.create_connection((service.host, service.port), timeout=TIMEOUT) for _ in range(40)
    ]
    try:
        for i, conn in enumerate(idle):
            if i % 2:
                conn.sendall(b"GET " + ENDPOINT.encode() + b"?ItemsInfo=")
        for _ in range(3):
            normal_answer(service)
    finally:
        for conn in idle:
            conn.close()
    normal_answer(service)


FLOOD_REQUESTS = 500
FLOOD_THREADS = 20


def _flood(service) -> list[tuple[int, str]]:
    valid = target()
    bad = [
        target(items=OBJECT_LITERALS[0]),
        target(constraint=CONSTRAINTS[0]),
        target(interval="0"),
        "/nowhere",
        target(interval="1e300"),
    ]
    paths = [valid if i % 3 == 0 else bad[i % len(bad)] for i in range(FLOOD_REQUESTS)]
    session_local = threading.local()

    def one(path: str) -> tuple[int, str]:
        session = getattr(session_local, "session", None)
        if session is None:
            session = session_local.session = requests.Session()
        response = session.get(service.url + path, timeout=TIMEOUT)
        json.loads(response.text)  # every answer is JSON
        return response.status_code, response.text

    with ThreadPoolExecutor(FLOOD_THREADS) as pool:
        return list(pool.map(one, paths))


def test_flood_of_concurrent_requests(service):
    expected = json.dumps(normal_answer(service), separators=(",", ":"))
    first = _flood(service)
    gc.collect()
    after_first = rs.rss_bytes()
    second = _flood(service)
    gc.collect()
    growth = rs.rss_bytes() - after_first
    print(
        f"flood figures: {FLOOD_REQUESTS} requests from {FLOOD_THREADS} threads, twice; "
        f"resident growth over the second flood {growth} B",
        file=sys.stderr,
    )
    for answers in (first, second):
        assert all(a == (200, expected) for a in answers[::3])
        assert all(400 <= status < 500 for i, (status, _) in enumerate(answers) if i % 3)
    assert first == second
    # A second flood reuses what the first one took (buffers, connections,
    # worker threads); 32 MiB is far above the few MiB that settle after the
    # first and far below what 500 retained requests would hold.
    assert growth < 32 * 1024 * 1024, growth
    assert json.dumps(normal_answer(service), separators=(",", ":")) == expected


# -- through the drivers -----------------------------------------------------------


@pytest.mark.parametrize(
    "condition",
    [
        "__import__('os').system('touch {marker}')",
        "[P0]>0) or (open('{marker}', 'w')",
        "[P0]>0 and exec('import os')",
    ],
)
def test_hostile_condition_through_main_gives_the_error_document(service, marker_dir, condition):
    # The service refuses the constraint with a JSON 400 that has no
    # ClearData; main reports that, and nothing ran anywhere.
    record = rs.trained_record(2)
    record["pointInfo"] = [{"name": "A", "lock": False}, {"name": "B", "lock": False}]
    info = rs.request(record)
    info["Test_Data"]["time"] = "2021-01-01 00:00:00,2021-01-01 01:00:00"
    info["Test_Data"]["interval"] = 60000
    info["condition"] = condition.format(marker=marker_dir / "pwned-main")
    config = rs.FakeConfig(record, clean_ip=service.host_port, timeout=TIMEOUT)
    with rs.rebound(config=config, requests=requests, **rs.routines(rs.native_recon())):
        last = rs.check_error_document(skarvel_recon.main(info))
    assert last == "KeyError: 'ClearData'"
    assert not list(marker_dir.glob("pwned*"))


# -- costly requests, crowds and imports against `skarvel serve` ------------------
#
# The service runs as a child process, so that its own memory is measured: the
# peak resident size (VmHWM, reset through /proc/PID/clear_refs) while an
# attack runs, and the latency of normal requests sent meanwhile. Bounds are
# generous; benchmarks/bench_service.py has the full-size cases and figures.

DAY = 86_400_000
ATTACK_POINTS = [f"P{i}" for i in range(12)]
MIB = 2**20


from benchmarks.bench_service import Service as ChildService  # noqa: E402  (the benchmark's own)


def _build_attack_store(path: Path) -> None:
    from skarvel.service.data import Table

    t0 = parse_time("2021-01-01 00:00:00")
    # Twelve points every three minutes for six days, as in the demo's store,
    # and one point sampled every second for a day.
    n = 6 * 480
    times = format_times(t0 + 180_000 * np.arange(n))
    values = np.add.outer(np.arange(n) % 97, np.arange(len(ATTACK_POINTS))).astype(float)
    dense = 86_400
    with HistoryStore.create(path) as store:
        store.import_tables(
            [
                Table(times, ATTACK_POINTS, values),
                Table(
                    format_times(t0 + 1000 * np.arange(dense)),
                    ["D"],
                    (np.arange(dense) % 1000).astype(float)[:, None],
                ),
            ]
        )


@pytest.fixture(scope="module")
def attack_store(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("costly") / "history.sqlite"
    _build_attack_store(path)
    return path


@pytest.fixture(scope="module")
def child(attack_store):
    svc = ChildService(attack_store)
    yield svc
    svc.stop()


@pytest.fixture(scope="module")
def guarded(attack_store):
    """A child with a short head deadline and room for few connections."""
    svc = ChildService(
        attack_store, "--header-timeout", "1", "--max-connections", "64", "--max-samples", "50000"
    )
    yield svc
    svc.stop()


def attack_query(items, periods, interval, constraint=None) -> str:
    values = {
        "ItemsInfo": repr([{"ItemName": n, "ClearDeadZone": "false"} for n in items]),
        "SamplingTimePeriods": repr([{"StartingTime": a, "TerminalTime": b} for a, b in periods]),
        "SamplingPeriod": str(interval),
    }
    text = "&".join(f"{k}={quote(v, safe='')}" for k, v in values.items())
    if constraint is not None:
        text += "&Constraint=" + constraint
    return ENDPOINT + "?" + text


ATTACK_NORMAL = attack_query(ATTACK_POINTS, [("2021-01-05", "2021-01-06")], 180_000)


def _under_attack(svc, attack) -> tuple[object, float, int]:
    """Run ``attack`` in a thread; returns its result, the slowest normal
    request meanwhile (all must succeed) and the service's peak growth."""
    base = svc.peak_reset()
    result: list = []
    worker = threading.Thread(target=lambda: result.append(attack()))
    worker.start()
    slowest = 0.0
    count = 0
    while worker.is_alive() or count < 3:
        started = time.perf_counter()
        response = requests.get(svc.url + ATTACK_NORMAL, timeout=TIMEOUT)
        slowest = max(slowest, time.perf_counter() - started)
        assert response.status_code == 200, response.text
        count += 1
        time.sleep(0.05)
    worker.join()
    return result[0], slowest, svc.peak() - base


COSTLY = {
    # 40 copies of one item on a 1-ms grid of 16 minutes: 38 million cells.
    "repeated-items": (
        attack_query(["P0"] * 40, [("2021-01-01 00:00", "2021-01-01 00:16")], 1),
        413,
        "ItemsInfo",
    ),
    # 600 copies of six days on a one-day grid: read once, answered at once.
    "repeated-periods": (
        attack_query(ATTACK_POINTS[:10], [("2021-01-01", "2021-01-07")] * 600, DAY),
        200,
        None,
    ),
    # A day of one-second samples on an hourly grid, eight copies of the
    # point: 25 seeks per read instead of 86 400 samples.
    "coarse-grid": (attack_query(["D"] * 8, [("2021-01-01", "2021-01-02")], 3_600_000), 200, None),
    # 12 000 comparisons on a grid of a million.
    "constraint": (
        attack_query(
            ["P0"],
            [("2021-01-01 00:00", "2021-01-01 00:16:39.999")],
            1,
            "+or+".join(["1==1"] * 12_000),
        ),
        413,
        "Constraint",
    ),
    # The widest answer those limits leave, for one point: a million cells.
    "million-cells": (
        attack_query(["P0"], [("2021-01-01 00:00", "2021-01-01 00:16:39.999")], 1),
        200,
        None,
    ),
}


@pytest.mark.no_sanitizer  # resident figures of a child interpreter
@pytest.mark.parametrize("case", list(COSTLY))
def test_costly_requests_are_bounded_and_others_answered(child, case):
    target, status, parameter = COSTLY[case]

    def attack():
        started = time.perf_counter()
        response = requests.get(child.url + target, timeout=TIMEOUT)
        return response, time.perf_counter() - started

    (response, took), slowest, growth = _under_attack(child, attack)
    print(
        f"{case}: {response.status_code} in {took:.2f} s, {len(response.content)} bytes, "
        f"peak growth {growth / MIB:.1f} MiB, slowest normal request {slowest:.2f} s",
        file=sys.stderr,
    )
    assert response.status_code == status, response.text[:300]
    if status != 200:
        assert response.json()["parameter"] == parameter
        assert took < 2.0
    assert took < 10.0
    assert growth < 200 * MIB
    assert slowest < 5.0


def _normal_latencies(svc, seconds: float) -> list[float]:
    """Normal requests one after another for ``seconds``; every one answered."""
    latencies = []
    stop = time.monotonic() + seconds
    while time.monotonic() < stop:
        started = time.perf_counter()
        response = requests.get(svc.url + ATTACK_NORMAL, timeout=TIMEOUT)
        latencies.append(time.perf_counter() - started)
        assert response.status_code == 200, response.text
        time.sleep(0.05)
    return latencies


@pytest.mark.no_sanitizer
def test_trickling_heads_are_cut_off_and_others_answered(guarded):
    # 150 connections (more than the 64 the service keeps) each send one
    # header line every 0.3 s and never finish their head.
    crowd = []
    for _ in range(150):
        conn = socket.create_connection((guarded.host, guarded.port), timeout=TIMEOUT)
        conn.sendall(b"GET " + ENDPOINT.encode() + b"?ItemsInfo=x HTTP/1.1\r\n")
        crowd.append(conn)
    latencies = []
    stop = time.monotonic() + 3.0
    try:
        while time.monotonic() < stop:
            for conn in crowd:
                try:
                    conn.sendall(b"X-Trickle: 1\r\n")
                except OSError:
                    pass  # cut off already
            latencies += _normal_latencies(guarded, 0.3)
        answers = [_read_all(conn) for conn in crowd]
    finally:
        for conn in crowd:
            conn.close()
    print(f"trickling: slowest normal request {max(latencies):.3f} s", file=sys.stderr)
    assert max(latencies) < 2.0
    # Each was closed: a 408 JSON answer, or closed unanswered to make room.
    timed_out = [a for a in answers if a.startswith(b"HTTP/1.1 408 ")]
    assert all(a == b"" or a.startswith(b"HTTP/1.1 408 ") for a in answers)
    assert timed_out, "no trickling connection reached its deadline"
    assert b'"error":"request timeout"' in timed_out[0]


@pytest.mark.no_sanitizer
def test_idle_crowd_is_held_cheaply_and_others_answered(child, guarded):
    # 2000 idle connections on the default service: held, normal requests answered.
    base = child.peak_reset()
    crowd = [
        socket.create_connection((child.host, child.port), timeout=TIMEOUT) for _ in range(2000)
    ]
    try:
        latencies = _normal_latencies(child, 1.0)
        growth = child.peak() - base
    finally:
        for conn in crowd:
            conn.close()
    print(
        f"2000 idle: peak growth {growth / MIB:.1f} MiB, slowest {max(latencies):.3f} s",
        file=sys.stderr,
    )
    assert growth < 64 * MIB
    assert max(latencies) < 2.0
    # Past its connection limit the service closes the longest idle ones.
    crowd = [
        socket.create_connection((guarded.host, guarded.port), timeout=TIMEOUT) for _ in range(300)
    ]
    try:
        assert max(_normal_latencies(guarded, 0.5)) < 2.0
        assert _read_all(crowd[0]) == b""  # the oldest made room
    finally:
        for conn in crowd:
            conn.close()


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("framing", ["Content-Length: 1073741823", "Transfer-Encoding: chunked"])
def test_get_bodies_are_refused_unread(child, framing):
    base = child.peak_reset()
    head = f"GET {ATTACK_NORMAL} HTTP/1.1\r\nHost: x\r\n{framing}\r\n\r\n".encode()
    conns = []
    for _ in range(4):
        conn = socket.create_connection((child.host, child.port), timeout=TIMEOUT)
        conn.sendall(head + b"x" * 65536)
        conns.append(conn)
    try:
        answers = [_read_all(conn) for conn in conns]
    finally:
        for conn in conns:
            conn.close()
    for answer in answers:
        status, _, rest = answer.partition(b"\r\n")
        assert status == b"HTTP/1.1 413 ", answer[:200]
        body = json.loads(rest.split(b"\r\n\r\n", 1)[1])
        assert body["error"] == "too large" and "takes no body" in body["message"]
    assert child.peak() - base < 16 * MIB
    assert requests.get(child.url + ATTACK_NORMAL, timeout=TIMEOUT).status_code == 200


HOLD_AND_WRITE = """
import sys, time
import numpy as np
from skarvel.stores.history import HistoryStore
with HistoryStore.create(sys.argv[1]) as store:
    with store._writing():
        pid = store._ensure_point("P0")
        times = np.arange(1609459200000, 1609459200000 + 400_000 * 1000, 1000, dtype=np.int64)
        store._put(pid, times, np.full(times.size, -1.0))
        print("writing", flush=True)
        time.sleep(60)
"""


@pytest.mark.no_sanitizer
def test_import_next_to_the_service_and_killed_in_its_transaction(tmp_path):
    import subprocess

    path = tmp_path / "history.sqlite"
    _build_attack_store(path)
    svc = ChildService(path)
    try:
        expected = requests.get(svc.url + ATTACK_NORMAL, timeout=TIMEOUT).text
        writer = subprocess.Popen(
            [sys.executable, "-c", HOLD_AND_WRITE, str(path)],
            stdout=subprocess.PIPE,
            text=True,
            env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(skarvel.__file__))),
        )
        try:
            assert writer.stdout.readline() == "writing\n"
            # The import holds the write lock: readers go on, seeing what was committed.
            for latency in _normal_latencies(svc, 0.5):
                assert latency < 2.0
            assert requests.get(svc.url + ATTACK_NORMAL, timeout=TIMEOUT).text == expected
        finally:
            writer.kill()
            writer.wait()
            writer.stdout.close()
        assert requests.get(svc.url + ATTACK_NORMAL, timeout=TIMEOUT).text == expected
    finally:
        code, err = svc.stop()
    assert code == 130, err
    # A fresh start after the killed import.
    svc = ChildService(path)
    try:
        assert requests.get(svc.url + ATTACK_NORMAL, timeout=TIMEOUT).text == expected
    finally:
        svc.stop()
