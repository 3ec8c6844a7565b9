"""A history on a PostgreSQL server: its tables, its id and version, its
write lock, its readers' snapshot, and the one-line errors a user can cause."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import threading
import uuid
from urllib.parse import quote

import numpy as np
import pytest

from skarvel.service import data
from skarvel.stores import _postgres
from skarvel.stores.history import HistoryBusy, HistoryError, HistoryStore, format_time
from tests.support import cli_support
from tests.support.cli_support import run_skarvel

T0 = 1_609_459_200_000  # 2021-01-01 00:00:00
MINUTE = 60_000


def _password(url):
    return re.search(r"://[^:/@]+:([^@]+)@", url).group(1)


def _connect(url):
    import psycopg

    return psycopg.connect(url, autocommit=True)


def _table(names, rows, start=T0, texts=()):
    times = [format_time(start + k * MINUTE) for k in range(rows)]
    values = np.arange(rows * len(names), dtype=float).reshape(rows, len(names))
    table = data.Table(times, list(names), values)
    table.texts = list(texts)
    return table


def test_a_new_history_has_the_tables_an_id_and_a_masked_location(postgres_url):
    with HistoryStore.create(postgres_url) as store:
        hid = store.history_id
        assert str(uuid.UUID(hid)) == hid and store.version == 3
        assert _password(postgres_url) not in store.location
        assert store.location == _postgres.mask_url(postgres_url)
    with _connect(postgres_url) as conn:
        tables = {
            r[0]
            for r in conn.execute(
                "SELECT table_name FROM information_schema.tables "
                "WHERE table_schema = current_schema()"
            )
        }
        assert tables == {"point", "block", "status_text", "store_info", "schema_version"}
        assert conn.execute("SELECT kind, version FROM schema_version").fetchall() == [
            ("history", 3)
        ]
        types = dict(
            conn.execute(
                "SELECT column_name, data_type FROM information_schema.columns "
                "WHERE table_schema = current_schema() AND table_name = 'block'"
            ).fetchall()
        )
        assert types["vals"] == types["times"] == "bytea" and types["t0"] == "bigint"
    with HistoryStore.create(postgres_url) as again, HistoryStore.open(postgres_url) as ro:
        assert again.history_id == ro.history_id == hid


def test_times_beyond_32_bits_and_texts_survive_the_server(postgres_url):
    table = _table(["A", "B"], 3, texts=[(1, 1, "Bad"), (2, 0, "Inp OutRange")])
    table.values[1, 1] = table.values[2, 0] = np.nan
    with HistoryStore.create(postgres_url) as store:
        assert store.import_table(table) == 6
    with HistoryStore.open(postgres_url) as store:
        a, b = store.point_id("A"), store.point_id("B")
        ((t, v),) = list(store.chunks(a, 0, 2**62))
        assert t.tolist() == [T0, T0 + MINUTE, T0 + 2 * MINUTE]
        assert v[:2].tolist() == [0.0, 2.0] and np.isnan(v[2])
        times = [T0 + k * MINUTE for k in range(3)]
        assert store.status_texts(a, times) == {T0 + 2 * MINUTE: "Inp OutRange"}
        assert store.status_texts(b, times) == {T0 + MINUTE: "Bad"}
        assert store.summary() == (2, 6, "2021-01-01 00:00:00", "2021-01-01 00:02:00")


def test_programs_creating_one_history_at_once_make_it_once(postgres_url):
    from skarvel.stores.models import open_store
    from tests.stores.test_store import make_record

    ids, failures = [], []

    def make():
        try:
            with HistoryStore.create(postgres_url) as store:
                ids.append(store.history_id)
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    threads = [threading.Thread(target=make) for _ in range(4)]
    # Another store of the database making the shared version table meanwhile.
    models = open_store(postgres_url)
    threads.append(threading.Thread(target=lambda: models.put("m", "v1", make_record())))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert failures == [] and len(ids) == 4 and len(set(ids)) == 1
    assert models.get("m", "v1") == make_record()


def test_a_database_without_a_history_is_named_as_such(postgres_url):
    with pytest.raises(HistoryError, match="no history store at .*creates them"):
        HistoryStore.open(postgres_url)


def test_a_history_lives_beside_the_other_stores_of_a_database(postgres_url):
    from skarvel.stores.models import open_store
    from tests.stores.test_store import make_record

    models = open_store(postgres_url)
    models.put("m", "v1", make_record(2.0))
    with HistoryStore.create(postgres_url) as store:
        store.write("A", [T0], [1.0])
    assert models.get("m", "v1") == make_record(2.0)
    with _connect(postgres_url) as conn:
        kinds = dict(conn.execute("SELECT kind, version FROM schema_version").fetchall())
    assert kinds["history"] == 3 and "models" in kinds


@pytest.mark.parametrize(
    "foreign",
    [
        "CREATE TABLE point (x TEXT)",
        "CREATE TABLE block (x TEXT)",
        # The history's tables without the row saying they are a history's.
        "CREATE TABLE point (id BIGINT PRIMARY KEY, name TEXT);"
        "CREATE TABLE block (point BIGINT, t0 BIGINT)",
    ],
)
def test_a_database_holding_other_tables_of_those_names_is_refused(postgres_url, foreign):
    with _connect(postgres_url) as conn:
        for statement in foreign.split(";"):
            conn.execute(statement)
    for opening in (HistoryStore.create, HistoryStore.open, HistoryStore.prepare):
        with pytest.raises(HistoryError) as caught:
            opening(postgres_url)
        message = str(caught.value)
        assert "not a history's" in message and "schema of its own" in message
        assert _password(postgres_url) not in message
    with _connect(postgres_url) as conn:  # nothing was added
        assert conn.execute("SELECT to_regclass('store_info')").fetchone()[0] is None


@pytest.mark.parametrize("readonly", [True, False])
def test_a_history_of_a_newer_version_is_refused(postgres_url, readonly):
    HistoryStore.create(postgres_url).close()
    with _connect(postgres_url) as conn:
        conn.execute("UPDATE schema_version SET version = 4 WHERE kind = 'history'")
    with pytest.raises(HistoryError, match="schema version 4.*up to 3.*upgrade skarvel-recon"):
        HistoryStore.open(postgres_url, readonly=readonly)
    with _connect(postgres_url) as conn:
        assert conn.execute("SELECT version FROM schema_version").fetchone()[0] == 4


def test_a_read_only_history_refuses_writes_and_keeps_reading(postgres_url):
    with HistoryStore.create(postgres_url) as store:
        store.write("A", [T0], [1.0])
    with HistoryStore.open(postgres_url) as ro:
        with pytest.raises(HistoryError, match="opened read-only"):
            ro.write("A", [T0 + MINUTE], [2.0])
        assert ro.sample_count(ro.point_id("A"), 0, 2**62) == 1


def test_a_failed_import_leaves_the_server_history_as_it_was(postgres_url):
    with HistoryStore.create(postgres_url) as store:
        store.import_table(_table(["X"], 4))
        before = store.summary()
        good, bad = _table(["Y"], 2), _table(["Z"], 2)
        bad.names = ["Z", "Z"]
        bad.values = np.zeros((2, 2))
        with pytest.raises(ValueError):
            store.import_tables([good, bad])
        assert store.summary() == before and store.points() == ["X"]


def _holding_writer(url, started, release):
    """A writer that takes the lock, writes point A and waits for ``release``."""
    with HistoryStore.create(url) as store:
        with store._writing():
            store._put(store._ensure_point("A"), np.array([T0]), np.array([1.0]))
            started.set()
            assert release.wait(60)


def test_two_imports_run_one_after_the_other_and_readers_go_on(postgres_url):
    HistoryStore.create(postgres_url).close()
    started, release, waited = threading.Event(), threading.Event(), threading.Event()
    first = threading.Thread(target=_holding_writer, args=(postgres_url, started, release))
    first.start()
    counts = []
    try:
        assert started.wait(60)
        # A second writer gives up after its wait, saying why.
        with HistoryStore.open(postgres_url, readonly=False, timeout=0.2) as impatient:
            with pytest.raises(HistoryBusy, match="busy: another program holds a lock"):
                impatient.write("C", [T0], [1.0])

        def import_two():
            with HistoryStore.create(postgres_url) as store:
                table = _table(["A", "B"], 2, start=T0 + MINUTE)
                counts.append(store.import_table(table, on_wait=waited.set))

        second = threading.Thread(target=import_two)
        second.start()
        assert waited.wait(60)
        # A reader is not blocked by either writer and sees what was committed.
        with HistoryStore.open(postgres_url) as reader:
            assert reader.points() == [] and reader.summary()[1] == 0
        assert not counts  # the second import waits for the first
    finally:
        release.set()
        first.join(60)
    second.join(60)
    assert counts == [4]
    with HistoryStore.open(postgres_url) as reader:
        a = reader.point_id("A")
        ((t, v),) = list(reader.chunks(a, 0, 2**62))
        # The second import read what the first committed and merged into it.
        assert t.tolist() == [T0, T0 + MINUTE, T0 + 2 * MINUTE] and v[0] == 1.0
        assert reader.points() == ["A", "B"]


def test_a_reader_reads_one_committed_state_until_it_is_closed(postgres_url):
    with HistoryStore.create(postgres_url) as writer:
        writer.write("A", [T0], [1.0])
        with HistoryStore.open(postgres_url) as reader:
            a = reader.point_id("A")
            writer.write("A", [T0 + MINUTE], [2.0])
            writer.write("B", [T0], [3.0])
            assert reader.sample_count(a, 0, 2**62) == 1 and reader.points() == ["A"]
        with HistoryStore.open(postgres_url) as later:
            assert later.sample_count(a, 0, 2**62) == 2 and later.points() == ["A", "B"]


def test_histories_in_two_schemas_have_their_own_lock_and_id(postgres_url):
    schema = f"h_{uuid.uuid4().hex[:8]}"
    with _connect(postgres_url) as conn:
        conn.execute(f'CREATE SCHEMA "{schema}"')
    base, _, options = postgres_url.partition("options=")
    other = base + "options=" + quote(f"-csearch_path={schema}")
    assert other != postgres_url
    HistoryStore.create(postgres_url).close()
    started, release = threading.Event(), threading.Event()
    holder = threading.Thread(target=_holding_writer, args=(postgres_url, started, release))
    holder.start()
    try:
        assert started.wait(60)
        with HistoryStore.create(other) as elsewhere:
            elsewhere.write("B", [T0], [1.0])  # not kept waiting by the other history
            other_id = elsewhere.history_id
    finally:
        release.set()
        holder.join(60)
    with HistoryStore.open(postgres_url) as one, HistoryStore.open(other) as two:
        assert one.history_id != other_id == two.history_id
        assert (one.points(), two.points()) == (["A"], ["B"])


def test_a_service_opening_a_history_per_request_reuses_its_connections(postgres_url):
    HistoryStore.create(postgres_url).close()
    _postgres.close_pools()
    for _ in range(20):
        with HistoryStore.open(postgres_url) as store:
            store.points()
    assert _postgres.pool_connections(postgres_url) == 1


def _broken(url, what):
    if what == "unreachable":
        return "postgresql://ops:pw-1234@127.0.0.1:1/history"
    if what == "password":
        return re.sub(r"(://[^:]+:)[^@]+@", r"\1wrong-secret-9137@", url)
    return re.sub(r"/([^/?]+)(\?|$)", r"/no_such_db_4711\2", url, count=1)


@pytest.mark.parametrize(
    "what, words",
    [
        ("unreachable", "the server cannot be reached .*check the host and port"),
        ("password", "the server refused the login .*check the user name and password"),
        ("database", "the database does not exist .*createdb"),
    ],
)
def test_a_server_that_cannot_be_used_is_one_line_without_the_password(
    postgres_server, tmp_path, what, words
):
    url = _broken(postgres_server, what)
    secret = _password(url)
    for opening in (HistoryStore.open, HistoryStore.create):
        with pytest.raises(HistoryError) as caught:
            opening(url)
        message = str(caught.value)
        assert re.search(words, message) and "\n" not in message
        assert secret not in message and "***" in message
    csv = tmp_path / "a.csv"
    csv.write_text("time,A\n2021-01-01 00:00:00,1\n")
    done = run_skarvel("import", "--history", url, "--csv", str(csv), cwd=tmp_path)
    assert done.returncode == 1 and secret not in done.stdout + done.stderr
    (line,) = done.stderr.strip().splitlines()
    assert line.startswith("skarvel import: error: cannot open history store") and re.search(
        words, line
    )


def test_skarvel_import_into_a_server_history(postgres_url, tmp_path):
    csv = tmp_path / "a.csv"
    csv.write_text("time,A,B\n2021-01-01 00:00:00,1.5,Bad\n2021-01-01 00:01:00,2.5,3\n")
    done = run_skarvel("import", "--history", postgres_url, "--csv", str(csv), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert _password(postgres_url) not in done.stdout + done.stderr
    assert done.stdout.splitlines()[-1] == (
        f"{_postgres.mask_url(postgres_url)}: 2 points, 4 samples, "
        "2021-01-01 00:00:00 to 2021-01-01 00:01:00"
    )
    with HistoryStore.open(postgres_url) as store:
        assert store.status_texts(store.point_id("B"), [T0]) == {T0: "Bad"}


def test_without_psycopg_the_command_names_the_install(tmp_path):
    csv = tmp_path / "a.csv"
    csv.write_text("time,A\n2021-01-01 00:00:00,1\n")
    code = (
        "import sys; sys.modules['psycopg'] = None\n"
        "from skarvel.cli import main\n"
        "sys.exit(main(['import', '--history', 'postgresql://u:pw-77@127.0.0.1:1/h', "
        f"'--csv', {str(csv)!r}]))"
    )
    env = dict(os.environ)
    if not cli_support._INSTALLED:
        env["PYTHONPATH"] = cli_support._SOURCE
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120
    )
    assert done.returncode == 1
    (line,) = done.stderr.strip().splitlines()
    assert "this needs psycopg (part of skarvel-recon[postgres])" in line
    assert "pip install" in line and "pw-77" not in line
