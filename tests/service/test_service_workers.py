"""`skarvel serve --workers N` and the bound on answer memory, on loopback ports.

Several worker processes answer on one port: concurrent requests are answered
by different processes with the answers one process gives, a killed worker is
replaced, SIGTERM stops them all and frees the port, and the small guards of
the front hold in every process. The answers held for slow readers are
bounded: a reader too slow is closed to make room, an answer that cannot fit
gets 503 naming the setting, and the held bytes go back to 0.
"""

from __future__ import annotations

import contextlib
import logging
import os
import re
import signal
import socket
import struct
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from urllib.parse import quote

import numpy as np
import pytest
import requests

from benchmarks.bench_service import Service
from skarvel.service import ENDPOINT, Settings, server, start_background
from skarvel.service.data import Table
from skarvel.stores.history import HistoryStore, format_time, format_times, parse_time

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="reads /proc; several workers need POSIX"
)

TIMEOUT = 60
T0 = parse_time("2021-01-01 00:00:00")
DENSE = 200_000  # samples a second of D0 and D1: an answer of about 8 MB
MIB = 2**20


def _query(items: list[str], start: int, end: int, step: int) -> str:
    values = {
        "ItemsInfo": repr([{"ItemName": n, "ClearDeadZone": "false"} for n in items]),
        "SamplingTimePeriods": repr(
            [{"StartingTime": format_time(T0 + start), "TerminalTime": format_time(T0 + end)}]
        ),
        "SamplingPeriod": str(step),
    }
    return ENDPOINT + "?" + "&".join(f"{k}={quote(v, safe='')}" for k, v in values.items())


BIG = _query(["D0", "D1"], 0, 1000 * (DENSE - 1), 1000)
SMALL = _query(["A"], 0, 600_000, 60_000)


@pytest.fixture(scope="module")
def history(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("workers") / "history.sqlite"
    k = np.arange(DENSE)
    with HistoryStore.create(path) as store:
        store.import_tables(
            [
                Table(
                    format_times(T0 + 1000 * k),
                    ["D0", "D1"],
                    np.stack([k * 0.123456789, 1000.0 - k * 0.987654321], axis=1),
                ),
                Table(format_times(T0 + 60_000 * k[:11]), ["A"], k[:11, None] * 1.5),
            ]
        )
    return path


@pytest.fixture(autouse=True)
def _loopback_without_proxy(monkeypatch):
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")


@pytest.fixture(scope="module")
def single(history):
    """The same store served in one process, in this one: the reference answers."""
    with start_background(history, threads=2) as handle:
        yield handle


@pytest.fixture
def workers(history):
    """`skarvel serve --workers 2` with every request logged, and its worker pids."""
    svc = Service(history, "--workers", "2", "--log-level", "debug")
    try:
        svc.pids = _pids_started(svc)
        yield svc
    finally:
        svc.stop()


def _pids_started(svc: Service) -> list[int]:
    found = re.search(r"2 worker processes answer on \S+: pids (\d+), (\d+)", svc.stderr())
    assert found, svc.stderr()
    return [int(found.group(1)), int(found.group(2))]


def _answered_by(err: str) -> list[int]:
    """The pids of the processes whose debug lines record an answered request."""
    return [int(p) for p in re.findall(r"\[(\d+)\] skarvel\.service: \S+ GET \S+ 200,", err)]


def _wait_for(what, seconds: float = TIMEOUT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = what()
        if found:
            return found
        time.sleep(0.05)
    return what()


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


# -- several processes ----------------------------------------------------------


def test_concurrent_requests_go_to_both_processes_with_one_process_answers(workers, single):
    expected = requests.get(single.url + BIG, timeout=TIMEOUT).content
    assert len(expected) > 4 * MIB
    with ThreadPoolExecutor(4) as pool:
        answers = list(
            pool.map(lambda _: requests.get(workers.url + BIG, timeout=TIMEOUT), range(4))
        )
    assert [a.status_code for a in answers] == [200] * 4
    assert all(a.content == expected for a in answers)
    assert requests.get(workers.url + SMALL, timeout=TIMEOUT).content == (
        requests.get(single.url + SMALL, timeout=TIMEOUT).content
    )
    # Each request's line is logged before its answer leaves.
    pids = _answered_by(workers.stderr())
    assert len(pids) == 5 and set(pids) == set(workers.pids), workers.stderr()[-2000:]


def test_a_killed_worker_is_replaced(workers):
    victim, other = workers.pids
    os.kill(victim, signal.SIGKILL)
    line = _wait_for(
        lambda: re.search(rf"worker process (\d+) started in place of {victim}\b", workers.stderr())
    )
    assert line, workers.stderr()[-2000:]
    assert re.search(
        rf"worker process {victim} was killed by SIGKILL after [\d.]+ s; starting another "
        r"(now|in 0\.5 s)",
        workers.stderr(),
    )
    new = int(line.group(1))
    assert new not in (victim, other) and _alive(new) and _alive(other)
    assert not _alive(victim)
    for _ in range(4):
        assert requests.get(workers.url + SMALL, timeout=TIMEOUT).status_code == 200


def test_a_worker_that_cannot_start_is_retried_ever_more_slowly(tmp_path, history):
    path = tmp_path / "history.sqlite"
    path.write_bytes(history.read_bytes())
    svc = Service(path, "--workers", "2")
    try:
        victim = _pids_started(svc)[0]
        path.rename(tmp_path / "away.sqlite")  # a new worker finds no store
        os.kill(victim, signal.SIGKILL)
        pauses = r"worker process \d+ ended with exit code 1 after [\d.]+ s; starting another in "
        assert _wait_for(lambda: re.search(pauses + "2 s", svc.stderr())), svc.stderr()[-3000:]
        err = svc.stderr()
        # Each end soon after a start doubles the pause, the kill included.
        assert re.search(rf"worker process {victim} was killed by SIGKILL .* in 0\.5 s", err)
        assert re.search(pauses + "1 s", err)
        assert "could not start: HistoryError: " in err
        (tmp_path / "away.sqlite").rename(path)
        assert _wait_for(lambda: re.search(r"started in place of \d+", svc.stderr()))
        assert requests.get(svc.url + SMALL, timeout=TIMEOUT).status_code == 200
    finally:
        svc.stop()


def test_workers_stop_when_their_parent_is_killed(workers):
    workers.proc.kill()
    workers.proc.wait(TIMEOUT)
    assert _wait_for(lambda: not any(_alive(p) for p in workers.pids)), workers.pids


@pytest.mark.parametrize("how, code", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_stop_signal_stops_every_process_and_frees_the_port(workers, how, code):
    assert requests.get(workers.url + SMALL, timeout=TIMEOUT).status_code == 200
    idle = socket.create_connection(workers.address, timeout=TIMEOUT)  # held open meanwhile
    workers.proc.send_signal(how)
    try:
        workers.proc.wait(TIMEOUT)
    finally:
        idle.close()
    assert workers.proc.returncode == code
    assert not any(_alive(p) for p in workers.pids)
    with socket.socket() as again:
        # Free to listen on again, as a service would (with SO_REUSEADDR, which
        # still refuses a port someone listens on).
        again.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        again.bind(workers.address)
        again.listen(1)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(workers.address, timeout=TIMEOUT).close()
    assert "Traceback" not in workers.stderr()


def test_start_background_serves_with_worker_processes_when_asked(history, single):
    handle = start_background(history, workers=2)
    try:
        pids = handle.server.pids
        assert len(pids) == 2 and all(_alive(p) for p in pids) and os.getpid() not in pids
        with ThreadPoolExecutor(2) as pool:
            answers = list(
                pool.map(lambda q: requests.get(handle.url + q, timeout=TIMEOUT), [SMALL, SMALL])
            )
        expected = requests.get(single.url + SMALL, timeout=TIMEOUT).content
        assert [a.content for a in answers] == [expected, expected]
    finally:
        handle.stop()
    assert not any(_alive(p) for p in pids)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((handle.host, handle.port), timeout=TIMEOUT).close()


def test_several_workers_are_refused_where_only_one_process_serves(history, monkeypatch, capsys):
    from skarvel.cli import main
    from skarvel.service import workers

    monkeypatch.setattr(workers, "several_supported", lambda: False)
    assert main(["serve", "--history", str(history), "--port", "0", "--workers", "2"]) == 1
    assert capsys.readouterr().err == f"skarvel serve: error: {workers.WINDOWS_NOTE}\n"
    assert workers.default_workers() == 1


def _status_lines(data: bytes) -> list[int]:
    return [int(m) for m in re.findall(rb"HTTP/1\.1 (\d{3}) ", data)]


def _read_all(conn: socket.socket) -> bytes:
    conn.settimeout(TIMEOUT)
    chunks = []
    with contextlib.suppress(ConnectionResetError, socket.timeout):
        while chunk := conn.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


def test_the_front_guards_hold_in_every_worker(workers):
    one = f"GET {SMALL} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    for _ in range(4):  # each connection may land in either process
        with socket.create_connection(workers.address, timeout=TIMEOUT) as conn:
            conn.sendall(one * 200)
            statuses = _status_lines(_read_all(conn))
        assert statuses[-1] == 429 and statuses.count(429) == 1, statuses
        assert server.MAX_AHEAD <= len(statuses) - 1 < 200
    head = f"HEAD {ENDPOINT} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    answered = 0
    with socket.create_connection(workers.address, timeout=TIMEOUT) as conn:
        conn.settimeout(TIMEOUT)
        for _ in range(server.MAX_REQUESTS_PER_CONNECTION + 5):
            try:
                conn.sendall(head)
                data = conn.recv(65536)
            except (ConnectionResetError, BrokenPipeError):
                break
            if not data:
                break
            answered += len(_status_lines(data))
    assert answered == server.MAX_REQUESTS_PER_CONNECTION
    # Client text in the log is cut, in the workers' lines too.
    assert requests.get(workers.url + "/" + "p" * 5000, timeout=TIMEOUT).status_code == 404
    lines = _wait_for(lambda: [x for x in workers.stderr().splitlines() if "refused 404" in x])
    assert lines and all(len(x.encode()) < 400 for x in lines)
    assert re.search(r"… \(\d{4,} bytes\)$", lines[0])
    # A crowd of idle connections leaves normal requests answered.
    crowd = [socket.create_connection(workers.address, timeout=TIMEOUT) for _ in range(200)]
    try:
        assert all(
            requests.get(workers.url + SMALL, timeout=TIMEOUT).status_code == 200 for _ in range(4)
        )
    finally:
        for c in crowd:
            c.close()


ONE_BIG = _query(["D0"], 0, 1000 * (DENSE - 1), 1000)


def test_settings_reach_every_worker(history):
    """From the environment (answer memory) and the command line (items)."""
    svc = Service(
        history, "--workers", "2", "--max-items", "1", env={"SKARVEL_SERVICE_ANSWER_MEMORY": "4"}
    )
    try:
        pids = _pids_started(svc)
        with ThreadPoolExecutor(4) as pool:
            too_many = list(
                pool.map(lambda _: requests.get(svc.url + BIG, timeout=TIMEOUT), range(4))
            )
            too_big = list(
                pool.map(lambda _: requests.get(svc.url + ONE_BIG, timeout=TIMEOUT), range(4))
            )
        assert {(a.status_code, a.json()["parameter"]) for a in too_many} == {(413, "ItemsInfo")}
        assert {a.status_code for a in too_big} == {503}
        assert all("(4 MB)" in a.json()["message"] for a in too_big)
        assert requests.get(svc.url + SMALL, timeout=TIMEOUT).status_code == 200
        err = svc.stderr()
        refusers = {int(p) for p in re.findall(r"\[(\d+)\] skarvel\.service: \S+ refused 503", err)}
        assert refusers == set(pids), err[-2000:]
    finally:
        svc.stop()


# -- answer memory --------------------------------------------------------------


@pytest.fixture
def bounded(history):
    """Start services in this process with a small answer memory (MB)."""
    handles = []

    def start(megabytes: int):
        handle = start_background(history, settings=Settings(answer_memory=megabytes), threads=2)
        handles.append(handle)
        return handle

    yield start
    for handle in handles:
        handle.stop()


@pytest.fixture(scope="module")
def big_answer(single) -> bytes:
    return requests.get(single.url + BIG, timeout=TIMEOUT).content


def _stalled(handle) -> socket.socket:
    """A client that sends the big request and reads nothing of its answer."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(TIMEOUT)
    sock.connect((handle.host, handle.port))
    sock.sendall(f"GET {BIG} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert _wait_for(lambda: handle.server.held > 0), "the answer was never queued"
    return sock


def _released(handle) -> bool:
    return bool(_wait_for(lambda: handle.server.held == 0 and not handle.server.holders))


def test_a_slow_reader_is_closed_to_make_room(bounded, big_answer, caplog):
    caplog.set_level(logging.INFO, logger="skarvel.service")
    handle = bounded(12)
    slow = _stalled(handle)
    port = slow.getsockname()[1]
    assert 0 < handle.server.held <= 12 * MIB
    time.sleep(server._EVICT_MIN_AGE + 0.5)  # long enough to tell it is slow
    answer = requests.get(handle.url + BIG, timeout=TIMEOUT)
    assert answer.status_code == 200 and answer.content == big_answer
    got = _read_all(slow)
    slow.close()
    assert 0 < len(got) < len(big_answer)  # cut short
    lines = [r.getMessage() for r in caplog.records if "slow reader" in r.getMessage()]
    assert len(lines) == 1, lines
    assert re.fullmatch(
        rf"closed the connection from 127\.0\.0\.1:{port}, a slow reader with \d+ bytes of its "
        r"answer unsent after [\d.]+ s, to make room for another answer within --answer-memory "
        r"\(12 MB\)",
        lines[0],
    )
    assert _released(handle)


@pytest.mark.parametrize("megabytes, stall_first", [(4, False), (12, True)])
def test_an_answer_that_cannot_fit_gets_503_naming_the_setting(
    bounded, big_answer, monkeypatch, megabytes, stall_first
):
    # Nobody is slow enough to close: every holder is too young.
    monkeypatch.setattr(server, "_EVICT_MIN_AGE", 3600.0)
    handle = bounded(megabytes)
    slow = _stalled(handle) if stall_first else None
    held = handle.server.held
    answer = requests.get(handle.url + BIG, timeout=TIMEOUT)
    assert answer.status_code == 503
    assert answer.headers["Retry-After"] == "2"
    size = len(big_answer)
    if stall_first:
        message = (
            f"the answer to this request has {size} bytes, and the service holds {held} bytes "
            "of answers for other clients still reading them, of at most 12 MB; try again in "
            "2 s, or raise --answer-memory (SKARVEL_SERVICE_ANSWER_MEMORY)"
        )
    else:
        message = (
            f"the answer to this request has {size} bytes, more than the service holds for "
            "answers being sent (4 MB); raise --answer-memory (SKARVEL_SERVICE_ANSWER_MEMORY), "
            "or ask for fewer items, periods or grid times"
        )
    assert answer.json() == {"error": "unavailable", "message": message}
    assert requests.get(handle.url + SMALL, timeout=TIMEOUT).status_code == 200
    if slow is not None:
        assert handle.server.held == held  # the slow reader keeps its answer
        slow.close()
        assert _released(handle)
        again = requests.get(handle.url + BIG, timeout=TIMEOUT)
        assert again.status_code == 200 and again.content == big_answer
    assert _released(handle)


@pytest.mark.parametrize("ending", ["read", "closed", "reset"])
def test_the_held_bytes_go_back_to_zero_however_the_answer_ends(bounded, big_answer, ending):
    handle = bounded(64)
    sock = _stalled(handle)
    assert handle.server.held > 0
    if ending == "read":
        got = _read_all_bytes(sock, len(big_answer))
        assert got.endswith(big_answer)
    elif ending == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    assert _released(handle)
    assert requests.get(handle.url + SMALL, timeout=TIMEOUT).status_code == 200


def _read_all_bytes(sock: socket.socket, body: int) -> bytes:
    """Read one answer: its head and ``body`` bytes."""
    data = b""
    while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < body:
        chunk = sock.recv(1 << 20)
        assert chunk, "the connection closed before the end of the answer"
        data += chunk
    return data


def test_a_stop_asked_for_twice_closes_without_a_fault(history):
    # SIGTERM and the parent's going can both ask a worker to stop: the second
    # request is still queued when the server closes.
    from skarvel.service.server import make_server

    server = make_server(str(history), "127.0.0.1", 0, Settings(), 1)

    def stop_then_ask_again() -> None:
        server.loop.stop()
        server.loop.call_soon(server.loop.stop)  # still queued when run returns

    server.loop.call_soon(stop_then_ask_again)
    server.run()  # returns at the first stop, then closes
    assert server.wait_stopped(TIMEOUT) and server.loop.is_closed()
