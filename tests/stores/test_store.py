"""The model store: records by id and version, test models apart, safe writes, clear failures."""

import json
import os
import re
import sqlite3
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

from skarvel.cli import main as cli_main
from skarvel.stores import models as store_mod
from skarvel.stores.models import (
    ModelExistsError,
    ModelStoreError,
    SQLiteModelStore,
    StoreMissingError,
    default_store_path,
    open_store,
)


def make_record(value=1.0, n=3, name="p"):
    """A small record with every key the drivers need; all numbers equal ``value``."""
    return {
        "pointInfo": [{"name": f"{name}{i}", "lock": i == 1} for i in range(n)],
        "trainTime": [{"st": "2021-01-01 00:00:00", "et": "2021-01-02 00:00:00"}],
        "para": {
            "Model_info": {
                "Train_X_mean": [value] * n,
                "Train_X_std": [value] * n,
                "featValue": [value] * n,
                "featVec": [[value] * n for _ in range(n)],
                "K": 2,
                "T2CUL_99": value,
                "QCUL_99": value,
                "FAI_limit": value,
            }
        },
    }


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request, tmp_path):
    """The same store tests on both back ends; each PostgreSQL test in a schema of its own."""
    if request.param == "sqlite":
        return SQLiteModelStore(str(tmp_path / "models.sqlite3"))
    return open_store(request.getfixturevalue("postgres_url"))


@pytest.fixture
def sqlite_store(tmp_path):
    return SQLiteModelStore(str(tmp_path / "models.sqlite3"))


def address(store):
    """What opens the store again: the file, or the server URL with its password."""
    return getattr(store, "url", store.location)


def raw_execute(store, sql, params=()):
    """Run SQL on the store's database behind its back (to damage it, say)."""
    if isinstance(store, SQLiteModelStore):
        conn = sqlite3.connect(store.location)
        with conn:
            conn.execute(sql, params)
        conn.close()
        return
    import psycopg

    with psycopg.connect(store.url, autocommit=True) as conn:
        conn.execute(sql.replace("?", "%s"), params)


def test_round_trip_keeps_record_and_key_order(store):
    rec = make_record(2.5)
    store.put("292", "v-2020-09-03 18:03:22", rec)
    got = store.get("292", "v-2020-09-03 18:03:22")
    assert got == rec
    assert list(got) == ["pointInfo", "trainTime", "para"]
    assert list(got["para"]["Model_info"]) == list(rec["para"]["Model_info"])
    # A fresh copy each time: a caller changing its record does not change the store.
    got["pointInfo"].clear()
    assert store.get("292", "v-2020-09-03 18:03:22") == rec


@pytest.mark.parametrize("lookup", ["versioned", "test"])
def test_a_record_read_again_is_the_stored_json_fresh_each_time(store, lookup):
    rec = make_record(2.5)
    info = rec["para"]["Model_info"]
    info["Train_X_mean"] = [-0.0, 5e-324, 1.7976931348623157e308, 0.1 + 0.2]
    info["extra"] = {"big": 2**70, "text": "Zürich \u2603", "flag": True, "none": None}
    if lookup == "versioned":
        store.put("m", "v1", rec)
        read = lambda: store.get("m", "v1")  # noqa: E731
    else:
        store.put_test("m", rec)
        read = lambda: store.get_test("m")  # noqa: E731
    table = "models" if lookup == "versioned" else "test_models"
    stored = json.loads(store._read_one(table, "model_id = ?", ("m",)))
    first, second, third = read(), read(), read()
    for got in (first, second, third):
        assert json.dumps(got) == json.dumps(stored)
        means = got["para"]["Model_info"]["Train_X_mean"]
        assert [v.hex() for v in means] == [
            v.hex() for v in stored["para"]["Model_info"]["Train_X_mean"]
        ]
    # Every list and mapping is the caller's own: changing one read's record
    # deep inside changes neither the store nor another read.
    first["para"]["Model_info"]["Train_X_mean"][0] = 99.0
    second["para"]["Model_info"]["featVec"][0].append(7.0)
    second["para"]["Model_info"]["extra"]["flag"] = False
    again = read()
    assert json.dumps(again) == json.dumps(stored)
    assert again["para"]["Model_info"]["featVec"] is not third["para"]["Model_info"]["featVec"]


def test_a_record_changed_behind_the_stores_back_is_read_anew(store):
    store.put("m", "v1", make_record(1.0))
    assert store.get("m", "v1")["para"]["Model_info"]["QCUL_99"] == 1.0
    assert store.get("m", "v1")["para"]["Model_info"]["QCUL_99"] == 1.0
    changed = json.loads(json.dumps(make_record(4.0)))
    raw_execute(store, "UPDATE models SET record = ?", (json.dumps(changed),))
    assert store.get("m", "v1")["para"]["Model_info"]["QCUL_99"] == 4.0


def test_the_decoded_records_kept_stay_within_their_bounds(sqlite_store, monkeypatch):
    monkeypatch.setattr(store_mod, "_DECODED", store_mod.OrderedDict())
    monkeypatch.setattr(store_mod, "_DECODED_MAX", 3)
    one = len(store_mod.encode_record(make_record(1.0, n=40)))
    monkeypatch.setattr(store_mod, "_DECODED_BYTES", 5 * one // 2)
    for i in range(6):
        sqlite_store.put(f"m{i}", "v1", make_record(float(i), n=40))
    for _ in range(2):
        for i in range(6):
            assert sqlite_store.get(f"m{i}", "v1")["para"]["Model_info"]["QCUL_99"] == float(i)
            kept = store_mod._DECODED
            assert len(kept) <= 3
            assert sum(len(t) + len(p) for t, p in kept.values()) <= 5 * one // 2


def test_test_models_are_kept_apart_from_versions(store):
    store.put("m", "v1", make_record(1.0))
    store.put_test("m", make_record(7.0))
    assert store.get("m", "v1")["para"]["Model_info"]["K"] == 2
    assert store.get("m", "v1")["para"]["Model_info"]["T2CUL_99"] == 1.0
    assert store.get_test("m")["para"]["Model_info"]["T2CUL_99"] == 7.0
    with pytest.raises(LookupError):
        store.get_test("other")


def test_put_replaces_the_same_id_and_version(store):
    store.put("m", "v1", make_record(1.0))
    store.put("m", "v2", make_record(2.0))
    store.put("m", "v1", make_record(3.0))
    assert store.get("m", "v1")["para"]["Model_info"]["QCUL_99"] == 3.0
    assert store.get("m", "v2")["para"]["Model_info"]["QCUL_99"] == 2.0
    assert len(store.list()) == 2


def test_integer_and_text_ids_name_the_same_model(store):
    store.put(292, "v1", make_record())
    assert store.get("292", "v1") == make_record()


@pytest.mark.parametrize(
    "lookup, words",
    [
        (lambda s: s.get("m", "v9"), ["'m'", "'v9'"]),
        (lambda s: s.get("x", "v1"), ["'x'", "'v1'"]),
        (lambda s: s.get_test("x"), ["test model", "'x'"]),
    ],
)
def test_missing_model_raises_lookup_error_naming_it(store, lookup, words):
    store.put("m", "v1", make_record())
    with pytest.raises(LookupError) as info:
        lookup(store)
    for w in words:
        assert w in str(info.value)
    assert store.location in str(info.value)


def test_reads_of_a_missing_store_do_not_create_it(tmp_path):
    path = tmp_path / "nowhere" / "models.sqlite3"
    s = SQLiteModelStore(str(path))
    for read in (lambda: s.get("a", "b"), lambda: s.get_test("a"), s.list):
        with pytest.raises(StoreMissingError, match=f"no model store at {path}"):
            read()
    assert s.delete("a", "b") is False
    assert not path.exists()
    s.put("a", "b", make_record())  # a write creates folder and file
    assert s.get("a", "b") == make_record()


def test_version_reserved_for_test_models_is_refused(store):
    with pytest.raises(ValueError, match="v-test"):
        store.put("m", "v-test", make_record())


@pytest.mark.parametrize(
    "damage, key",
    [
        (lambda r: r.pop("pointInfo"), "pointInfo"),
        (lambda r: r.pop("trainTime"), "trainTime"),
        (lambda r: r.pop("para"), "para"),
        (lambda r: r["para"].pop("Model_info"), "Model_info"),
        (lambda r: r["para"]["Model_info"].pop("QCUL_99"), "QCUL_99"),
        (lambda r: r["para"]["Model_info"].pop("featVec"), "featVec"),
    ],
)
def test_incomplete_records_are_refused_naming_the_key(store, damage, key):
    rec = make_record()
    damage(rec)
    with pytest.raises(ValueError, match=key):
        store.put("m", "v1", rec)
    with pytest.raises(LookupError):
        store.get("m", "v1")


@pytest.mark.parametrize("bad", [float("nan"), float("inf")])
def test_non_finite_numbers_are_refused(store, bad):
    rec = make_record()
    rec["para"]["Model_info"]["T2CUL_99"] = bad
    with pytest.raises(ValueError, match="not finite"):
        store.put_test("m", rec)


def test_numpy_values_are_stored_as_plain_numbers(store):
    rec = make_record()
    info = rec["para"]["Model_info"]
    info["featVec"] = np.eye(3)
    info["K"] = np.int64(2)
    info["T2CUL_99"] = np.float64(9.5)
    store.put("m", "v1", rec)
    got = store.get("m", "v1")["para"]["Model_info"]
    assert got["featVec"] == [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    assert got["K"] == 2 and isinstance(got["K"], int)
    assert got["T2CUL_99"] == 9.5


@pytest.mark.parametrize("bad_id", [None, 1.5, True, ["m"]])
def test_ids_that_are_not_text_are_refused(store, bad_id):
    with pytest.raises(TypeError, match="model id"):
        store.get(bad_id, "v1")


def test_values_never_become_sql(store):
    evil = "x'); DROP TABLE models; --"
    store.put(evil, evil, make_record(4.0))
    store.put("m", "v1", make_record(1.0))
    assert store.get(evil, evil)["para"]["Model_info"]["QCUL_99"] == 4.0
    assert {(e.model_id, e.version) for e in store.list()} == {(evil, evil), ("m", "v1")}


def test_list_and_delete(store):
    store.put("b", "v2", make_record(n=4))
    store.put("b", "v1", make_record(n=3))
    store.put("a", "v1", make_record(n=2))
    store.put_test("t", make_record(n=5))
    entries = store.list()
    assert [(e.model_id, e.version, e.test, e.points, e.K) for e in entries] == [
        ("a", "v1", False, 2, 2),
        ("b", "v1", False, 3, 2),
        ("b", "v2", False, 4, 2),
        ("t", None, True, 5, 2),
    ]
    assert [e.model_id for e in store.list(test=True)] == ["t"]
    assert len(store.list(test=False)) == 3
    assert store.delete("b", "v1") is True
    assert store.delete("b", "v1") is False
    assert store.delete_test("t") is True
    assert store.delete_test("t") is False
    assert [(e.model_id, e.version) for e in store.list()] == [("a", "v1"), ("b", "v2")]


def test_replacing_a_model_can_be_refused(store):
    store.put("m", "v1", make_record(1.0))
    store.put_test("m", make_record(1.0))
    with pytest.raises(ModelExistsError, match="already holds model 'm' version 'v1'"):
        store.put("m", "v1", make_record(2.0), replace=False)
    with pytest.raises(ModelExistsError, match="already holds test model 'm'"):
        store.put_test("m", make_record(2.0), replace=False)
    assert store.get("m", "v1") == store.get_test("m") == make_record(1.0)
    store.put("m", "v2", make_record(2.0), replace=False)
    assert store.get("m", "v2") == make_record(2.0)


@pytest.mark.parametrize(
    "model_id, version, what",
    [("", "v1", "id ''"), ("m", "", "version ''"), ("m\x1b[2J", "v1", "id 'm\\x1b[2J'")],
)
def test_empty_and_unprintable_ids_are_refused(store, model_id, version, what):
    with pytest.raises(ValueError, match=f"model {re.escape(what)} must be non-empty printable"):
        store.put(model_id, version, make_record())
    assert not store.exists()


READ_ONLY_SCRIPT = """
set -e
mount -t tmpfs tmpfs "$1"
cp "$2" "$1/models.sqlite3"
mount -o remount,ro "$1"
"$3" -c '
import json, sys
from skarvel.stores.models import SQLiteModelStore, ModelStoreError
store = SQLiteModelStore(sys.argv[1] + "/models.sqlite3")
out = {"record": store.get("m", "v1"), "ids": [e.model_id for e in store.list()]}
try:
    store.put("m", "v2", store.get("m", "v1"))
except ModelStoreError as exc:
    out["write"] = str(exc)
print(json.dumps(out))
' "$1"
"""


def test_store_on_a_read_only_file_system_can_be_read(sqlite_store, tmp_path):
    """The store file in WAL mode on a read-only mount, as a plant's shared copy may be."""
    import shutil

    if shutil.which("unshare") is None:
        pytest.skip("needs unshare(1) to mount a read-only file system")
    sqlite_store.put("m", "v1", make_record(2.0))
    mount = tmp_path / "ro"
    mount.mkdir()
    proc = subprocess.run(
        [
            "unshare",
            "-m",
            "sh",
            "-c",
            READ_ONLY_SCRIPT,
            "sh",
            str(mount),
            sqlite_store.location,
            sys.executable,
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    if proc.returncode != 0 and ("mount" in proc.stderr or "unshare" in proc.stderr):
        pytest.skip(f"cannot mount a read-only file system here: {proc.stderr.strip()}")
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["record"] == make_record(2.0) and out["ids"] == ["m"]
    assert "is read-only" in out["write"]


def test_reads_leave_the_file_unchanged(sqlite_store):
    sqlite_store.put("m", "v1", make_record())
    before = Path(sqlite_store.location).read_bytes()
    os.chmod(sqlite_store.location, 0o444)
    try:
        assert sqlite_store.get("m", "v1") == make_record() and len(sqlite_store.list()) == 1
    finally:
        os.chmod(sqlite_store.location, 0o644)
    assert Path(sqlite_store.location).read_bytes() == before


def test_store_file_is_in_wal_mode(sqlite_store):
    sqlite_store.put("m", "v1", make_record())
    conn = sqlite3.connect(sqlite_store.location)
    try:
        assert conn.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    finally:
        conn.close()


WRITER = """
import sys
from test_store import make_record
from skarvel.stores.models import open_store
store = open_store(sys.argv[1])
for i in range(1, int(sys.argv[2]) + 1):
    store.put("m", "v1", make_record(float(i), n=int(sys.argv[3])))
"""


@pytest.mark.parametrize("writer_kind", ["thread", "process"])
def test_reader_sees_whole_records_while_a_writer_replaces_them(store, writer_kind):
    """Each record version holds one number everywhere; a torn read would mix two."""
    n, rounds = 40, 150
    store.put("m", "v1", make_record(0.0, n=n))
    errors = []
    if writer_kind == "thread":
        done = threading.Event()

        def write():
            try:
                for i in range(1, rounds + 1):
                    store.put("m", "v1", make_record(float(i), n=n))
            except Exception as exc:  # reported below
                errors.append(exc)
            finally:
                done.set()

        writer = threading.Thread(target=write)
        writer.start()
        finished = done.is_set
    else:
        env = dict(os.environ, PYTHONPATH=os.path.dirname(__file__))
        proc = subprocess.Popen(
            [sys.executable, "-c", WRITER, address(store), str(rounds), str(n)],
            env=env,
            stderr=subprocess.PIPE,
        )
        finished = lambda: proc.poll() is not None  # noqa: E731

    seen = []
    reading = open_store(address(store))
    while True:
        last = finished()
        info = reading.get("m", "v1")["para"]["Model_info"]
        values = {info["T2CUL_99"], *info["Train_X_mean"], *np.ravel(info["featVec"])}
        assert len(values) == 1, f"torn record: {sorted(values)[:5]}"
        seen.append(values.pop())
        if last:
            break
    if writer_kind == "thread":
        writer.join()
    else:
        assert proc.wait() == 0, proc.stderr.read().decode()
        proc.stderr.close()
    assert not errors, errors
    assert seen == sorted(seen)  # never an older record after a newer one
    assert seen[-1] == float(rounds)


def test_corrupt_store_gives_a_clear_error_and_is_left_alone(tmp_path):
    path = tmp_path / "models.sqlite3"
    junk = b"this is not a database, but someone's notes\n" * 200
    path.write_bytes(junk)
    s = SQLiteModelStore(str(path))
    for action in (
        lambda: s.get("m", "v1"),
        lambda: s.list(),
        lambda: s.put("m", "v1", make_record()),
        lambda: s.get_test("m"),
    ):
        with pytest.raises(ModelStoreError) as info:
            action()
        assert str(path) in str(info.value)
        assert info.value.path == str(path)
        assert isinstance(info.value.__cause__, sqlite3.DatabaseError)
    assert path.read_bytes() == junk


def test_locked_store_gives_a_clear_error_and_keeps_the_old_record(tmp_path):
    path = str(tmp_path / "models.sqlite3")
    SQLiteModelStore(path).put("m", "v1", make_record(1.0))
    blocker = sqlite3.connect(path, isolation_level=None)
    try:
        blocker.execute("BEGIN EXCLUSIVE")
        impatient = SQLiteModelStore(path, timeout=0.05)
        with pytest.raises(ModelStoreError, match="locked") as info:
            impatient.put("m", "v1", make_record(2.0))
        assert path in str(info.value)
    finally:
        blocker.execute("ROLLBACK")
        blocker.close()
    assert SQLiteModelStore(path).get("m", "v1") == make_record(1.0)


@pytest.mark.parametrize("hold", ["BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"])
def test_first_write_waits_for_another_connection_on_a_fresh_file(tmp_path, hold):
    # A new file still in rollback mode, held by another connection (as when
    # several threads or processes create the store at once): the first write
    # waits for it instead of failing at once, and still gives up at the timeout.
    path = str(tmp_path / "models.sqlite3")
    blocker = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    blocker.execute(hold)
    release = threading.Timer(0.3, blocker.execute, ("COMMIT",))
    with pytest.raises(ModelStoreError, match="locked"):
        SQLiteModelStore(path, timeout=0.05).put("m", "v1", make_record(1.0))
    release.start()
    try:
        SQLiteModelStore(path, timeout=10).put("m", "v1", make_record(2.0))
    finally:
        release.join()
        blocker.close()
    assert SQLiteModelStore(path).get("m", "v1") == make_record(2.0)


def test_damaged_record_text_is_reported(store):
    store.put("m", "v1", make_record())
    raw_execute(store, "UPDATE models SET record = ?", ('{"pointInfo": [',))
    with pytest.raises(ModelStoreError, match="damaged"):
        store.get("m", "v1")


@pytest.mark.parametrize(
    "platform, env, expected",
    [
        ("linux", {"SKARVEL_MODEL_STORE": "/x/my.db", "XDG_DATA_HOME": "/d"}, "/x/my.db"),
        ("linux", {"XDG_DATA_HOME": "/d"}, os.path.join("/d", "skarvel", "models.sqlite3")),
        (
            "linux",
            {"HOME": "/home/u"},
            os.path.join("/home/u", ".local", "share", "skarvel", "models.sqlite3"),
        ),
        ("win32", {"LOCALAPPDATA": "/L"}, os.path.join("/L", "skarvel", "models.sqlite3")),
    ],
)
def test_default_store_path(monkeypatch, platform, env, expected):
    for name in ("SKARVEL_MODEL_STORE", "XDG_DATA_HOME", "LOCALAPPDATA"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(sys, "platform", platform)
    assert default_store_path() == expected


def test_open_store_follows_the_environment(monkeypatch, tmp_path):
    path = str(tmp_path / "env.sqlite3")
    monkeypatch.setenv(store_mod.STORE_ENV, path)
    open_store().put("m", "v1", make_record())
    assert SQLiteModelStore(path).get("m", "v1") == make_record()


@pytest.mark.parametrize(
    "where, kind",
    [
        ("postgresql://db.plant/models", store_mod.PostgresModelStore),
        ("postgres://u:pw@db.plant/models", store_mod.PostgresModelStore),
        ("mysql://db.plant/models", None),
    ],
)
def test_server_addresses_are_not_taken_for_file_names(monkeypatch, tmp_path, where, kind):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv(store_mod.STORE_ENV, where)
    if kind is None:
        with pytest.raises(ModelStoreError, match="only SQLite store files and postgresql://"):
            open_store()
    else:
        # Opening connects to nothing yet; the first operation does.
        assert isinstance(open_store(), kind)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "url, shown, secret",
    [
        ("postgresql://ops:s3cr%40t@db:5432/fleet", "postgresql://ops:***@db:5432/fleet", "s3cr@t"),
        ("postgresql://ops@db/fleet", "postgresql://ops@db/fleet", None),
        (
            "postgresql://db/fleet?password=s3cr3t&sslmode=require",
            "postgresql://db/fleet?password=***&sslmode=require",
            "s3cr3t",
        ),
    ],
)
def test_passwords_of_server_addresses_are_masked(url, shown, secret):
    from skarvel.stores._postgres import scrub
    from skarvel.stores.models import StoreLocation

    assert StoreLocation(url, "option").describe() == f"{shown} (given as an option)"
    assert open_store(url).location == shown
    if secret is not None:
        # A driver message that echoes the address or the password itself.
        text = scrub(f"failed for {url} (password {secret})", url)
        assert secret not in text and shown in text


def test_a_refused_password_is_reported_without_it(postgres_url):
    bad = re.sub(r"(://[^:]+:)[^@]+@", r"\1wrong-secret-9137@", postgres_url)
    with pytest.raises(ModelStoreError) as info:
        open_store(bad).get("m", "v1")
    text = str(info.value)
    assert "wrong-secret-9137" not in text and "password authentication failed" in text
    assert text.startswith(f"model store {open_store(bad).location}: cannot connect")


def test_the_password_never_reaches_the_terminal(postgres_url, capsys):
    password = re.search(r"://[^:]+:([^@]+)@", postgres_url).group(1)
    store = open_store(postgres_url)
    store.put("m", "v1", make_record())
    for argv in (["list"], ["show", "m", "v1"], ["show", "m", "v9"]):
        cli_main(["models", *argv, "--store", postgres_url])
        out, err = capsys.readouterr()
        assert password not in out + err
    with pytest.raises(LookupError) as info:
        store.get("x", "v1")
    assert password not in str(info.value) and store.location in str(info.value)


def test_a_locked_server_store_gives_a_clear_error_and_keeps_the_old_record(postgres_url):
    import psycopg

    store = open_store(postgres_url)
    store.put("m", "v1", make_record(1.0))
    with psycopg.connect(postgres_url) as blocker:
        blocker.execute("LOCK TABLE models IN ACCESS EXCLUSIVE MODE")
        impatient = store_mod.PostgresModelStore(postgres_url, timeout=0.2)
        with pytest.raises(ModelStoreError, match="locked by another process"):
            impatient.put("m", "v1", make_record(2.0))
        blocker.rollback()
    assert store.get("m", "v1") == make_record(1.0)


def test_a_server_store_without_tables_is_a_missing_store(postgres_url):
    store = open_store(postgres_url)
    assert not store.exists()
    for read in (lambda: store.get("a", "b"), lambda: store.get_test("a"), store.list):
        with pytest.raises(StoreMissingError, match="no model store at"):
            read()
    assert store.delete("a", "b") is False and not store.exists()


# -- skarvel models ---------------------------------------------------------


def test_cli_list_and_show(store, capsys, monkeypatch):
    monkeypatch.delenv(store_mod.STORE_ENV, raising=False)
    assert cli_main(["models", "list", "--store", address(store)]) == 1
    assert f"no model store at {store.location}" in capsys.readouterr().err
    store.put("292", "v1", make_record(n=3, name="RW5_"))
    store.put_test("292", make_record(n=2))
    assert cli_main(["models", "list", "--store", address(store)]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"model store: {store.location} (given as an option)"
    assert out[1].split() == ["id", "version", "points", "K", "stored", "(UTC)"]
    assert [ln.split()[:4] for ln in out[3:]] == [
        ["292", "v1", "3", "2"],
        ["292", "v-test", "2", "2"],
    ]
    assert cli_main(["models", "show", "292", "v1", "--store", address(store)]) == 0
    out = capsys.readouterr().out
    for name in ("RW5_0", "RW5_1", "RW5_2", "T2CUL_99", "2021-01-01 00:00:00"):
        assert name in out
    assert cli_main(["models", "show", "292", "v-test", "--json", "--store", address(store)]) == 0
    assert json.loads(capsys.readouterr().out) == make_record(n=2)


def test_cli_store_option_overrides_environment(store, tmp_path, capsys, monkeypatch):
    monkeypatch.setenv(store_mod.STORE_ENV, str(tmp_path / "other.sqlite3"))
    store.put("m", "v1", make_record())
    assert cli_main(["models", "show", "m", "v1", "--json", "--store", address(store)]) == 0
    assert json.loads(capsys.readouterr().out) == make_record()
    assert cli_main(["models", "show", "m", "v1"]) == 1
    assert f"no model store at {tmp_path / 'other.sqlite3'}" in capsys.readouterr().err


@pytest.mark.parametrize(
    "argv, code, text",
    [
        (["models", "show", "m", "v9"], 1, "no model with id 'm' and version 'v9'"),
        (["models", "show", "m", "v-test"], 1, "no test model with id 'm'"),
        (["models"], 2, "list or show"),
    ],
)
def test_cli_errors(store, capsys, argv, code, text):
    store.put("m", "v1", make_record())
    extra = ["--store", address(store)] if len(argv) > 1 else []
    assert cli_main(argv + extra) == code
    assert text in capsys.readouterr().err


@pytest.mark.parametrize("action", [["list"], ["show", "m", "v1"]])
def test_cli_reports_an_unusable_store(tmp_path, capsys, action):
    path = tmp_path / "bad.sqlite3"
    path.write_bytes(b"garbage" * 100)
    # A closed port on the loopback address: no server answers there.
    for where, shown in (
        (str(path), str(path)),
        ("postgresql://ops:pw-1234@127.0.0.1:1/models", "postgresql://ops:***@127.0.0.1:1/models"),
    ):
        assert cli_main(["models"] + action + ["--store", where]) == 1
        err = capsys.readouterr().err
        assert shown in err and "Traceback" not in err and "pw-1234" not in err


# -- the schema version ---------------------------------------------------------


@pytest.fixture
def statements(store, monkeypatch):
    """The SQL text of every statement the store runs from here on."""
    seen = []
    if isinstance(store, SQLiteModelStore):
        opened = SQLiteModelStore._open

        def traced(self, write):
            conn = opened(self, write)
            conn.set_trace_callback(seen.append)
            return conn

        monkeypatch.setattr(SQLiteModelStore, "_open", traced)
    else:
        import psycopg

        execute = psycopg.Connection.execute

        def recorded(self, query, *args, **kwargs):
            seen.append(str(query))
            return execute(self, query, *args, **kwargs)

        monkeypatch.setattr(psycopg.Connection, "execute", recorded)
    return seen


def creates(statements):
    return [s.split("(")[0].split() for s in statements if s.lstrip().upper().startswith("CREATE")]


def version_rows(store):
    if isinstance(store, SQLiteModelStore):
        conn = sqlite3.connect(store.location)
        try:
            return conn.execute("SELECT kind, version FROM schema_version").fetchall()
        finally:
            conn.close()
    import psycopg

    with psycopg.connect(store.url) as conn:
        return [tuple(r) for r in conn.execute("SELECT kind, version FROM schema_version")]


def test_tables_are_created_by_the_first_write_only(store, statements):
    store.put("m", "v1", make_record(1.0))
    made = creates(statements)
    assert sorted(" ".join(c[-1:]) for c in made) == ["models", "schema_version", "test_models"]
    del statements[:]
    store.put("m", "v2", make_record(2.0))
    store.put_test("m", make_record(3.0))
    assert store.delete("m", "v2") and store.delete_test("m")
    assert store.get("m", "v1") == make_record(1.0)
    # Neither the tables nor the version are looked at again by this object.
    assert creates(statements) == [] and len(statements) > 0
    assert [s for s in statements if "schema_version" in s] == []
    # Another store object on the same store finds the tables at this version.
    other = open_store(address(store))
    other.put("n", "v1", make_record())
    assert creates(statements) == []
    assert len([s for s in statements if "FROM schema_version" in s]) == 1
    assert version_rows(store) == [("models", store_mod.SCHEMA_VERSION)]


@pytest.mark.parametrize("gone", ["store", "test_models"])
@pytest.mark.parametrize("writer", ["same", "new"])
def test_a_write_after_the_tables_went_away_makes_them_again(store, gone, writer):
    store.put("m", "v1", make_record(1.0))
    if gone == "test_models":
        raw_execute(store, "DROP TABLE test_models")
    elif isinstance(store, SQLiteModelStore):
        os.remove(store.location)
    else:
        raw_execute(store, "DROP TABLE models; DROP TABLE test_models; DROP TABLE schema_version")
    writing = store if writer == "same" else open_store(address(store))
    writing.put_test("t", make_record(3.0))
    writing.put("m", "v2", make_record(2.0))
    assert store.get_test("t") == make_record(3.0) and store.get("m", "v2") == make_record(2.0)
    kept = [("m", "v1")] if gone == "test_models" else []
    assert [(e.model_id, e.version) for e in store.list(test=False)] == kept + [("m", "v2")]
    assert version_rows(store) == [("models", store_mod.SCHEMA_VERSION)]


OLD_TABLES = [stmt.replace("IF NOT EXISTS ", "") for stmt in store_mod._SCHEMA]


def test_a_store_from_before_versions_is_read_as_it_is_and_upgraded_by_a_write(store):
    text = store_mod.encode_record(make_record(5.0))
    for stmt in OLD_TABLES:
        raw_execute(store, stmt)
    raw_execute(
        store,
        "INSERT INTO models (model_id, version, record, stored_at) VALUES (?, ?, ?, ?)",
        ("old", "v1", text, "2020-01-01 00:00:00"),
    )
    # Read, also through a read-only file, without writing anything.
    if isinstance(store, SQLiteModelStore):
        os.chmod(store.location, 0o444)
    try:
        assert store.get("old", "v1") == make_record(5.0)
        assert [e.model_id for e in open_store(address(store)).list()] == ["old"]
    finally:
        if isinstance(store, SQLiteModelStore):
            os.chmod(store.location, 0o644)
    with pytest.raises(Exception, match="schema_version"):
        version_rows(store)
    store.put("new", "v1", make_record(6.0))
    assert version_rows(store) == [("models", store_mod.SCHEMA_VERSION)]
    assert store.get("old", "v1") == make_record(5.0)
    assert [e.model_id for e in store.list()] == ["new", "old"]


@pytest.mark.parametrize(
    "action",
    [
        lambda s: s.get("m", "v1"),
        lambda s: s.get_test("m"),
        lambda s: s.list(),
        lambda s: s.put("m", "v2", make_record(9.0)),
        lambda s: s.put_test("m", make_record(9.0)),
        lambda s: s.delete("m", "v1"),
    ],
    ids=["get", "get_test", "list", "put", "put_test", "delete"],
)
def test_a_store_of_a_newer_layout_is_refused_and_left_alone(store, action):
    NEWER = store_mod.SCHEMA_VERSION + 1
    store.put("m", "v1", make_record(1.0))
    raw_execute(store, "UPDATE schema_version SET version = ? WHERE kind = 'models'", (NEWER,))
    fresh = open_store(address(store))
    with pytest.raises(ModelStoreError) as info:
        action(fresh)
    assert str(info.value) == (
        f"model store {store.location} has schema version {NEWER}, newer than version "
        f"{store_mod.SCHEMA_VERSION} that this skarvel-recon knows; upgrade skarvel-recon "
        "to use it"
    )
    if not isinstance(store, SQLiteModelStore):
        assert "***" in str(info.value) and address(store) not in str(info.value)
    raw_execute(store, "UPDATE schema_version SET version = ? WHERE kind = 'models'", (1,))
    assert store.get("m", "v1") == make_record(1.0) and len(store.list()) == 1


# -- records that cannot be read ------------------------------------------------

DEEP = 100_000


@pytest.mark.parametrize(
    "text, words",
    [
        ("[" * DEEP + "]" * DEEP, "nested too deeply"),
        ('{"a": ' * DEEP + "1" + "}" * DEEP, "nested too deeply"),
        ('{"pointInfo": [{"name": "p0"', "damaged"),
        ("[1, 2, 3]", "a JSON list, not an object"),
    ],
    ids=["deep-list", "deep-object", "cut-off", "not-an-object"],
)
@pytest.mark.parametrize("lookup", ["versioned", "test"])
def test_a_record_that_cannot_be_read_fails_that_model_only(store, text, words, lookup):
    store.put("bad", "v1", make_record(1.0))
    store.put("good", "v1", make_record(2.0))
    store.put_test("bad", make_record(1.0))
    table = "models" if lookup == "versioned" else "test_models"
    raw_execute(store, f"UPDATE {table} SET record = ? WHERE model_id = 'bad'", (text,))
    with pytest.raises(ModelStoreError) as info:
        store.get("bad", "v1") if lookup == "versioned" else store.get_test("bad")
    what = "model 'bad' version 'v1'" if lookup == "versioned" else "test model 'bad'"
    assert str(info.value).startswith(f"model store {store.location}: the record of {what}")
    assert words in str(info.value) and info.value.path == store.location
    assert store.get("good", "v1") == make_record(2.0)
    # The listing shows the model, without what could not be read of it.
    listed = {(e.model_id, e.version or "test"): e for e in store.list()}
    assert sorted(listed) == [("bad", "test"), ("bad", "v1"), ("good", "v1")]
    bad = listed[("bad", "v1" if lookup == "versioned" else "test")]
    assert (bad.points, bad.K) == (0, None) and listed[("good", "v1")].points == 3


def test_a_record_nested_too_deeply_is_not_stored(store):
    deep: list = []
    for _ in range(DEEP):
        deep = [deep]
    record = make_record()
    record["para"]["Model_info"]["extra"] = deep
    with pytest.raises(ValueError, match="nested too deeply to be stored"):
        store.put("m", "v1", record)
    assert not store.exists() or store.list() == []
