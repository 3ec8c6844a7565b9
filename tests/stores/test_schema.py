"""The schema version that every store keeps, on SQLite and PostgreSQL: read, checked,
and brought up step by step inside one write transaction."""

from __future__ import annotations

import sqlite3

import pytest

from skarvel.stores import _schema

KIND = "toy"


@pytest.fixture(params=["sqlite", "postgresql"])
def db(request, tmp_path):
    """An autocommit connection and its dialect; ``begin``/``commit``/``rollback`` run a
    transaction on it."""
    if request.param == "sqlite":
        conn = sqlite3.connect(str(tmp_path / "toy.sqlite3"), isolation_level=None)
        yield conn, _schema.SQLITE
        conn.close()
        return
    import psycopg

    conn = psycopg.connect(request.getfixturevalue("postgres_url"), autocommit=True)
    yield conn, _schema.POSTGRES
    conn.close()


def version_rows(conn):
    return sorted(tuple(r) for r in conn.execute("SELECT kind, version FROM schema_version"))


def columns(conn, dialect, table):
    if dialect.postgres:
        rows = conn.execute(
            "SELECT column_name FROM information_schema.columns WHERE table_name = %s "
            "AND table_schema = current_schema() ORDER BY ordinal_position",
            (table,),
        ).fetchall()
        return [r[0] for r in rows]
    return [r[1] for r in conn.execute(f"PRAGMA table_info({table})")]


CREATE_V3 = ("CREATE TABLE things (id TEXT PRIMARY KEY, colour TEXT, size INTEGER)",)


def add_colour(conn):
    conn.execute("ALTER TABLE things ADD COLUMN colour TEXT")


def add_size(conn):
    conn.execute("ALTER TABLE things ADD COLUMN size INTEGER")


STEPS = {1: add_colour, 2: add_size}


def prepare(conn, dialect, **kw):
    conn.execute("BEGIN")
    try:
        found = _schema.prepare(
            conn,
            dialect,
            KIND,
            "toy store T",
            current=kw.pop("current", 3),
            has_tables=_schema.has_table(conn, dialect, "things"),
            create=CREATE_V3,
            steps=kw.pop("steps", STEPS),
        )
        conn.execute("COMMIT")
        return found
    except BaseException:
        conn.execute("ROLLBACK")
        raise


def test_a_new_store_is_created_at_the_current_version(db):
    conn, dialect = db
    assert _schema.stored_version(conn, dialect, KIND, "T", has_tables=False) is None
    assert prepare(conn, dialect) == 0
    assert columns(conn, dialect, "things") == ["id", "colour", "size"]
    assert version_rows(conn) == [(KIND, 3)]
    # Once there, a write prepares nothing more.
    assert prepare(conn, dialect) == 3 and version_rows(conn) == [(KIND, 3)]


def test_a_store_without_a_version_is_version_1_and_is_brought_up_step_by_step(db):
    conn, dialect = db
    conn.execute("CREATE TABLE things (id TEXT PRIMARY KEY)")
    conn.execute("INSERT INTO things (id) VALUES ('kept')")
    # Another store of the same database has its own row, left alone.
    _schema.write_version(conn, dialect, "other", 7)
    has = _schema.has_table(conn, dialect, "things")
    assert _schema.check_readable(conn, dialect, KIND, "T", known=3, has_tables=has) == 1
    assert prepare(conn, dialect) == 1
    assert columns(conn, dialect, "things") == ["id", "colour", "size"]
    assert [tuple(r) for r in conn.execute("SELECT id FROM things")] == [("kept",)]
    assert version_rows(conn) == [("other", 7), (KIND, 3)]


def test_a_failing_step_leaves_the_store_as_it_was(db):
    conn, dialect = db
    conn.execute("CREATE TABLE things (id TEXT PRIMARY KEY)")
    _schema.write_version(conn, dialect, KIND, 1)

    def broken(c):
        c.execute("ALTER TABLE things ADD COLUMN size INTEGER")
        raise RuntimeError("step 2 failed half way")

    with pytest.raises(RuntimeError, match="half way"):
        prepare(conn, dialect, steps={1: add_colour, 2: broken})
    assert columns(conn, dialect, "things") == ["id"]
    assert version_rows(conn) == [(KIND, 1)]
    with pytest.raises(_schema.SchemaError, match="version 2, which this skarvel-recon cannot"):
        prepare(conn, dialect, steps={1: add_colour})
    assert columns(conn, dialect, "things") == ["id"] and version_rows(conn) == [(KIND, 1)]


@pytest.mark.parametrize("check", ["read", "write"])
def test_a_newer_store_is_refused_naming_it_and_both_versions(db, check):
    conn, dialect = db
    conn.execute("CREATE TABLE things (id TEXT PRIMARY KEY)")
    _schema.write_version(conn, dialect, KIND, 5)
    with pytest.raises(_schema.NewerSchemaError) as info:
        if check == "read":
            _schema.check_readable(conn, dialect, KIND, "toy store T", known=3, has_tables=True)
        else:
            prepare(conn, dialect)
    assert str(info.value) == (
        "toy store T has schema version 5, newer than version 3 that this skarvel-recon "
        "knows; upgrade skarvel-recon to use it"
    )
    assert (info.value.found, info.value.known) == (5, 3)
    assert columns(conn, dialect, "things") == ["id"] and version_rows(conn) == [(KIND, 5)]


@pytest.mark.parametrize("bad", ["'three'", "0", "-2"])
def test_a_damaged_version_is_named(tmp_path, bad):
    conn = sqlite3.connect(str(tmp_path / "toy.sqlite3"), isolation_level=None)
    try:
        conn.execute("CREATE TABLE schema_version (kind TEXT PRIMARY KEY, version INTEGER)")
        conn.execute(f"INSERT INTO schema_version VALUES ('{KIND}', {bad})")
        with pytest.raises(_schema.SchemaError, match="toy store T has a damaged schema version"):
            _schema.read_version(conn, _schema.SQLITE, KIND, "toy store T")
    finally:
        conn.close()
