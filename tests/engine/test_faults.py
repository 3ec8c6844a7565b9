"""Faults around the drivers: a cleaning service that never answers, hangs up,
answers with HTML or with broken JSON, and a model store that is missing,
damaged or locked. Each ends the call with a clear error document, within the
configured bound, and the store keeps every record it held.

The drivers run with the reference host's siblings (config and PCA_Test over
an SQLite model store) and the real HTTP client, against loopback servers.
"""

from __future__ import annotations

import functools
import json
import re
import socket
import sqlite3
import subprocess
import sys
import textwrap
import threading
from collections.abc import Callable
from typing import Any

import pytest
import requests

import skarvel_recon
from skarvel.stores.models import SQLiteModelStore, open_store
from tests.support import reliability_support as rs

CLEAN_TIMEOUT = 0.5
GUARD = 30  # a call that has not returned by then hangs


class FaultyServer:
    """A loopback TCP server that treats every connection with ``behave``."""

    def __init__(self, behave: Callable[[socket.socket, threading.Event], None]) -> None:
        self.behave = behave
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.address = "{}:{}".format(*self.sock.getsockname())
        self.stopped = threading.Event()
        self.connections: list[socket.socket] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:  # the listening socket was shut down
                return
            self.connections.append(conn)
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn: socket.socket) -> None:
        try:
            self.behave(conn, self.stopped)
        except OSError:
            pass

    def stop(self) -> None:
        self.stopped.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.thread.join()
        self.sock.close()
        for conn in self.connections:
            conn.close()


def read_request(conn: socket.socket) -> bytes:
    conn.settimeout(5)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def send(
    conn: socket.socket, status: str, body: bytes, headers: str = "", length: int | None = None
) -> None:
    size = len(body) if length is None else length
    head = f"HTTP/1.1 {status}\r\nContent-Length: {size}\r\nConnection: close\r\n{headers}\r\n"
    conn.sendall(head.encode("latin-1") + body)
    conn.shutdown(socket.SHUT_WR)


def answer(status: str, body: bytes, headers: str = "", length: int | None = None):
    def behave(conn: socket.socket, stopped: threading.Event) -> None:
        read_request(conn)
        send(conn, status, body, headers, length)

    return behave


def silent(conn: socket.socket, stopped: threading.Event) -> None:
    read_request(conn)
    stopped.wait(GUARD)  # holds the connection open, says nothing


def hang_up(conn: socket.socket, stopped: threading.Event) -> None:
    read_request(conn)
    conn.close()


def reset(conn: socket.socket, stopped: threading.Event) -> None:
    read_request(conn)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    conn.close()


def garbage(conn: socket.socket, stopped: threading.Event) -> None:
    read_request(conn)
    conn.sendall(b"\x00\xff\xfe not HTTP at all\r\n\r\n")
    conn.close()


def half_headers(conn: socket.socket, stopped: threading.Event) -> None:
    read_request(conn)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
    stopped.wait(GUARD)


def redirect_loop(conn: socket.socket, stopped: threading.Event) -> None:
    path = read_request(conn).split(b" ")[1].decode("latin-1")
    send(conn, "302 Found", b"", f"Location: {path}\r\n")


VALID = rs.cleaning_body(rs.samples(4, 12))
VALID_TEXT = json.dumps(VALID).encode()

SERVICE_FAULTS = {
    "never answers": (silent, r"(Read)?Timeout|timed out"),
    "never finishes its headers": (half_headers, r"(Read)?Timeout|timed out"),
    "hangs up": (hang_up, r"ConnectionError|RemoteDisconnected|Connection aborted"),
    "resets": (reset, r"ConnectionError|reset by peer|Connection aborted"),
    "speaks no HTTP": (garbage, r"ConnectionError|BadStatusLine|Connection aborted"),
    "500 with HTML": (
        answer(
            "500 Internal Server Error",
            b"<html><body>Oops</body></html>",
            "Content-Type: text/html\r\n",
        ),
        r"JSONDecodeError",
    ),
    "truncated JSON": (
        answer("200 OK", VALID_TEXT[: len(VALID_TEXT) // 2], "Content-Type: application/json\r\n"),
        r"JSONDecodeError",
    ),
    "body shorter than announced": (
        answer("200 OK", VALID_TEXT[:100], length=len(VALID_TEXT)),
        r"ChunkedEncodingError|IncompleteRead|ConnectionError",
    ),
    "empty body": (answer("200 OK", b""), r"JSONDecodeError"),
    "bytes that are not UTF-8": (
        answer(
            "200 OK", b"\xff\xfe\x00{\x80}", "Content-Type: application/json; charset=utf-8\r\n"
        ),
        r"JSONDecodeError",
    ),
    "JSON error status": (
        answer(
            "503 Service Unavailable", b'{"error": "busy"}', "Content-Type: application/json\r\n"
        ),
        r"KeyError: 'ClearData'",
    ),
    "redirects forever": (redirect_loop, r"TooManyRedirects"),
}


@pytest.fixture
def host(tmp_path, monkeypatch):
    """The reference siblings over a model store holding one model and one
    test model, bound in the module namespace with the real HTTP client."""
    store_path = tmp_path / "models.sqlite3"
    monkeypatch.setenv("SKARVEL_MODEL_STORE", str(store_path))
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    record = rs.trained_record(4)
    store = SQLiteModelStore(store_path)
    store.put(rs.MODEL_ID, rs.VERSION, record)
    store.put_test(rs.MODEL_ID, record)
    config = rs.reference_sibling("config")
    config._CLEAN_TIMEOUT = CLEAN_TIMEOUT
    # Waiting for a locked store is the store's own bound; short here.
    config.open_store = functools.partial(open_store, timeout=0.2)
    pca_test = rs.reference_sibling("PCA_Test")
    pca_test.open_store = config.open_store
    names = dict(
        config=config, PCA_Test=pca_test, requests=requests, **rs.routines(rs.native_recon())
    )
    for name, value in names.items():
        monkeypatch.setattr(skarvel_recon, name, value)
    return {"config": config, "record": record, "store": store, "path": store_path}


def run_guarded(driver: str, info: dict[str, Any]) -> Any:
    """Call the driver in a thread of its own, so that a hang fails the test
    instead of stalling the run."""
    out: list[Any] = []
    worker = threading.Thread(
        target=lambda: out.append(getattr(skarvel_recon, driver)(info)), daemon=True
    )
    worker.start()
    worker.join(GUARD)
    assert not worker.is_alive(), f"{driver} did not return within {GUARD} s"
    return out[0]


@pytest.mark.parametrize("driver", ["main", "cleanmain"])
@pytest.mark.parametrize("fault", sorted(SERVICE_FAULTS))
def test_faulty_cleaning_service_gives_the_error_document(host, fault, driver):
    behave, expected = SERVICE_FAULTS[fault]
    server = FaultyServer(behave)
    host["config"]._CLEAN_IP = server.address
    try:
        last = rs.check_error_document(run_guarded(driver, rs.request(host["record"])))
    finally:
        server.stop()
    assert re.search(expected, last), last


def test_unreachable_service_gives_the_error_document(host):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        host["config"]._CLEAN_IP = "{}:{}".format(*s.getsockname())  # bound, not listening
        last = rs.check_error_document(run_guarded("main", rs.request(host["record"])))
    assert "ConnectionError" in last or "Connection refused" in last


def test_working_service_after_faults(host):
    # The same host, with a server that answers properly, gets a result: the
    # faults above leave nothing behind in the module.
    server = FaultyServer(answer("200 OK", VALID_TEXT, "Content-Type: application/json\r\n"))
    host["config"]._CLEAN_IP = server.address
    try:
        result = run_guarded("main", rs.request(host["record"]))
    finally:
        server.stop()
    rs.check_driver_result(result, rs.MAIN_KEYS)


# -- the model store --------------------------------------------------------------


@pytest.fixture
def answering(host):
    server = FaultyServer(answer("200 OK", VALID_TEXT, "Content-Type: application/json\r\n"))
    host["config"]._CLEAN_IP = server.address
    yield host
    server.stop()


def _request(host: dict[str, Any], version: str = rs.VERSION) -> dict[str, Any]:
    info = rs.request(host["record"])
    info["version"] = version
    return info


@pytest.mark.parametrize("version", [rs.VERSION, "v-test"])
def test_missing_store_file(answering, tmp_path, monkeypatch, version):
    missing = tmp_path / "nowhere" / "models.sqlite3"
    monkeypatch.setenv("SKARVEL_MODEL_STORE", str(missing))
    last = rs.check_error_document(run_guarded("main", _request(answering, version)))
    assert last == f"skarvel.stores.models.StoreMissingError: no model store at {missing}"
    assert not missing.exists() and not missing.parent.exists()


@pytest.mark.parametrize("version", [rs.VERSION, "v-test"])
def test_corrupt_store_file(answering, version):
    path = answering["path"]
    junk = b"SQLite format 3\x00" + b"\xde\xad\xbe\xef" * 2048
    path.write_bytes(junk)
    for suffix in ("-wal", "-shm"):
        path.with_name(path.name + suffix).unlink(missing_ok=True)
    last = rs.check_error_document(run_guarded("main", _request(answering, version)))
    assert "ModelStoreError" in last and str(path) in last
    assert "damaged" in last or "not a model store" in last
    assert path.read_bytes() == junk  # left as it was, for someone to look at


def test_damaged_record_in_the_store(answering):
    with sqlite3.connect(answering["path"]) as conn:
        conn.execute("UPDATE models SET record = substr(record, 1, 40)")
    conn.close()
    last = rs.check_error_document(run_guarded("main", _request(answering)))
    assert "ModelStoreError" in last and "damaged" in last
    # The test model in the other table is untouched.
    assert isinstance(run_guarded("main", _request(answering, "v-test")), dict)


def test_locked_store_then_released(answering):
    path = answering["path"]
    before = answering["store"].get(rs.MODEL_ID, rs.VERSION)
    blocker = sqlite3.connect(path, isolation_level=None)
    try:
        # Exclusive locking mode keeps even readers out, as a crashed tool
        # holding the file open would.
        blocker.execute("PRAGMA locking_mode = EXCLUSIVE")
        blocker.execute("BEGIN EXCLUSIVE")
        blocker.execute("UPDATE models SET stored_at = stored_at")
        last = rs.check_error_document(run_guarded("main", _request(answering)))
        assert "ModelStoreError" in last and "locked" in last and str(path) in last
        with pytest.raises(Exception, match="locked"):
            SQLiteModelStore(path, timeout=0.1).put(rs.MODEL_ID, "v-2", answering["record"])
    finally:
        blocker.execute("ROLLBACK")
        blocker.close()
    result = run_guarded("main", _request(answering))
    rs.check_driver_result(result, rs.MAIN_KEYS)
    store = SQLiteModelStore(path)
    assert store.get(rs.MODEL_ID, rs.VERSION) == before
    assert [e.version for e in store.list(test=False)] == [rs.VERSION]


@pytest.mark.no_sanitizer  # a child interpreter per case; the store is pure Python
def test_writer_killed_inside_its_transaction_loses_nothing(answering):
    path = answering["path"]
    before = answering["store"].get(rs.MODEL_ID, rs.VERSION)
    code = textwrap.dedent(
        f"""
        import os, sqlite3
        conn = sqlite3.connect({str(path)!r}, isolation_level=None)
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("UPDATE models SET record = '{{}}'")
        conn.execute("DELETE FROM test_models")
        os._exit(9)  # dies with the transaction open
        """
    )
    done = subprocess.run([sys.executable, "-c", code], timeout=GUARD)
    assert done.returncode == 9
    store = SQLiteModelStore(path)
    assert store.get(rs.MODEL_ID, rs.VERSION) == before
    assert store.get_test(rs.MODEL_ID) == before
    rs.check_driver_result(run_guarded("main", _request(answering)), rs.MAIN_KEYS)
    rs.check_driver_result(run_guarded("main", _request(answering, "v-test")), rs.MAIN_KEYS)


@pytest.mark.parametrize(
    "damage, outcome",
    [
        (lambda r: r["para"]["Model_info"].update(featVec=[[1.0, 0.0]]), "ValueError"),
        (lambda r: r["para"].pop("Model_info"), "KeyError: 'Model_info'"),
        (lambda r: r.pop("para"), "KeyError: 'para'"),
        # Entries whose lock flag cannot be read count as unlocked.
        (lambda r: r.update(pointInfo="abcd"), None),
        (lambda r: r.update(pointInfo=7), "TypeError"),
    ],
    ids=["featVec", "no-Model_info", "no-para", "pointInfo-text", "pointInfo-number"],
)
def test_stored_model_that_cannot_be_assessed(answering, damage, outcome):
    # A record that passed the store's own checks once and was edited by hand.
    record = answering["store"].get(rs.MODEL_ID, rs.VERSION)
    damage(record)
    with sqlite3.connect(answering["path"]) as conn:
        conn.execute("UPDATE models SET record = ?", (json.dumps(record),))
    conn.close()
    result = run_guarded("main", _request(answering))
    if outcome is None:
        rs.check_driver_result(result, rs.MAIN_KEYS)
    else:
        assert rs.check_error_document(result).startswith(outcome)
