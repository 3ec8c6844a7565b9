"""The PostgreSQL connections of a process: one pool per URL, reused, replaced when the
server drops them, never shared with a forked child."""

from __future__ import annotations

import json
import os
import threading
import time
import uuid
import warnings

import pytest

from skarvel.stores import _postgres
from skarvel.stores._postgres import close_pools, connect, pool_connections
from skarvel.stores.models import ModelStoreError, open_store
from tests.stores.test_store import make_record


class Failed(Exception):
    pass


def fail(exc):
    return Failed(f"{type(exc).__name__}: {exc}")


@pytest.fixture
def pooled(postgres_url):
    """The test's store URL under an application name of its own (so that its backends
    can be counted), with an empty pool before and after."""
    name = f"skarvel-pool-{uuid.uuid4().hex[:10]}"
    url = f"{postgres_url}&application_name={name}"
    close_pools()
    yield url, name
    close_pools()


def backends(server, name):
    """The server's sessions of the given application name."""
    import psycopg

    with psycopg.connect(server, autocommit=True) as conn:
        rows = conn.execute(
            "SELECT pid FROM pg_stat_activity WHERE application_name = %s", (name,)
        ).fetchall()
    return sorted(r[0] for r in rows)


def settle(server, name, count, wait=30.0):
    """The sessions of ``name`` once there are ``count`` of them (a session the client
    closed leaves the server a moment later), or whatever there are after ``wait``."""
    deadline = time.monotonic() + wait
    while True:
        found = backends(server, name)
        if len(found) == count or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def backend_pid(url, read_only=True):
    with connect(url, 5.0, fail, read_only=read_only) as conn:
        return conn.info.backend_pid


def test_store_operations_share_one_connection(pooled, postgres_server):
    url, name = pooled
    store = open_store(url)
    for k in range(5):
        store.put(f"m{k}", "v1", make_record(float(k)))
        assert open_store(url).get(f"m{k}", "v1") == make_record(float(k))
    assert len(store.list()) == 5 and store.exists()
    store.put_test("t", make_record())
    assert store.delete("m0", "v1") and store.get_test("t") == make_record()
    # Sixteen operations through three store objects: one connection made, one session
    # on the server, kept for the next operation.
    assert pool_connections(url) == 1
    assert len(backends(postgres_server, name)) == 1
    close_pools()
    assert settle(postgres_server, name, 0) == []


def test_a_connection_comes_as_asked_whatever_the_last_user_left(pooled):
    url, _ = pooled
    with connect(url, 5.0, fail, read_only=True) as conn:
        first = conn.info.backend_pid
        with conn.transaction():
            assert conn.execute("SHOW transaction_read_only").fetchone()[0] == "on"
        with pytest.raises(Exception, match="read-only transaction"):
            with conn.transaction():
                conn.execute("CREATE TABLE nope (x int)")
        conn.isolation_level = 3
        conn.autocommit = False
        conn.rollback()
    with connect(url, 5.0, fail, read_only=False) as conn:
        assert conn.info.backend_pid == first
        assert conn.autocommit and conn.isolation_level is None and conn.read_only is False
        with conn.transaction():
            assert conn.execute("SHOW transaction_read_only").fetchone()[0] == "off"
            assert conn.execute("SHOW transaction_isolation").fetchone()[0] == "read committed"
            conn.execute("CREATE TABLE made_here (x int)")
    with connect(url, 5.0, fail, read_only=True) as conn:
        assert conn.info.backend_pid == first and conn.read_only is True
        with conn.transaction():
            assert conn.execute("SHOW transaction_read_only").fetchone()[0] == "on"
    assert pool_connections(url) == 1


def test_a_connection_left_in_a_transaction_or_failed_is_not_kept(pooled, postgres_server):
    url, name = pooled
    with connect(url, 5.0, fail, read_only=False) as conn:
        left = conn.info.backend_pid
        conn.execute("BEGIN")
        conn.execute("CREATE TABLE half_done (x int)")
    assert left not in settle(postgres_server, name, 0)
    again = backend_pid(url)
    assert again != left
    with pytest.raises(Failed, match="UndefinedTable"):
        with connect(url, 5.0, fail, read_only=True) as conn:
            assert conn.info.backend_pid == again
            conn.execute("SELECT * FROM half_done")  # rolled back with its session
    assert backend_pid(url) not in (left, again)
    assert pool_connections(url) == 3


def test_the_pool_keeps_a_few_connections_and_never_makes_callers_wait(pooled, postgres_server):
    url, name = pooled
    many = _postgres.POOL_SIZE + 2
    together = threading.Barrier(many, timeout=60)
    pids, errors = [], []

    def hold():
        try:
            with connect(url, 5.0, fail, read_only=True) as conn:
                pids.append(conn.info.backend_pid)
                together.wait()  # every thread holds a connection at once
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=hold) for _ in range(many)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(set(pids)) == many
    kept = settle(postgres_server, name, _postgres.POOL_SIZE)
    assert len(kept) == _postgres.POOL_SIZE and set(kept) <= set(pids)


def test_connections_the_server_ended_are_replaced(pooled, postgres_server):
    import psycopg

    url, name = pooled
    store = open_store(url)
    store.put("m", "v1", make_record(1.0))
    held = backends(postgres_server, name)
    assert len(held) == 1
    with psycopg.connect(postgres_server, autocommit=True) as admin:
        ended = admin.execute(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = %s",
            (name,),
        ).fetchall()
    assert ended == [(True,)]
    assert settle(postgres_server, name, 0) == []
    # The next operations work, on a connection made afresh.
    assert store.get("m", "v1") == make_record(1.0)
    store.put("m", "v2", make_record(2.0))
    now = backends(postgres_server, name)
    assert len(now) == 1 and now != held
    assert pool_connections(url) == 2


def test_an_unreachable_server_fails_at_once_with_the_drivers_message(pooled):
    # A closed port on the loopback address, and a refused password: nothing is kept,
    # and each try is one attempt reported as the driver saw it.
    closed = "postgresql://ops:pw-77@127.0.0.1:1/models"
    for _ in range(2):
        with pytest.raises(ModelStoreError, match="cannot connect") as info:
            open_store(closed).get("m", "v1")
        assert "refused" in str(info.value) and "pw-77" not in str(info.value)
    assert pool_connections(closed) == 0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="this system cannot fork a process")
def test_a_forked_process_gets_a_pool_of_its_own(pooled, postgres_server):
    url, name = pooled
    store = open_store(url)
    store.put("m", "v1", make_record(3.0))
    parent = backend_pid(url)
    read, write = os.pipe()
    with warnings.catch_warnings():
        # Newer interpreters warn of forking a process that runs threads.
        warnings.simplefilter("ignore", DeprecationWarning)
        child = os.fork()
    if child == 0:  # pragma: no cover - the child reports through the pipe
        code = 1
        try:
            os.close(read)
            record = open_store(url).get("m", "v1")
            mine = backend_pid(url)
            made = pool_connections(url)
            close_pools()  # as at the child's exit: must leave the parent's socket alone
            os.write(write, json.dumps([record == make_record(3.0), mine, made]).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write)
    with os.fdopen(read) as pipe:
        answer = pipe.read()
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    same, mine, made = json.loads(answer)
    assert same and mine != parent and made == 1
    # The parent's kept connection still works: the child neither used nor closed it.
    assert backend_pid(url) == parent
    assert store.get("m", "v1") == make_record(3.0)
    assert settle(postgres_server, name, 1) == [parent]
