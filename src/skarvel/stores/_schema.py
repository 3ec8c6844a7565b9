"""The schema version of a store, the same way in every store and on both back ends.

Each store keeps the version of its layout in one row of a table that all the
stores of a database share::

    CREATE TABLE schema_version (kind TEXT PRIMARY KEY, version INTEGER NOT NULL)

with ``kind`` naming the store ("models", "results", "history"). A store that
has its tables but no row is at version 1, the layout from before versions
were written down. A store is brought to the version its code writes in the
first write transaction that finds it older (:func:`prepare`), step by step;
reads only check it (:func:`check_readable`), so an older store can still be
read through a read-only connection, and a store written by a newer
skarvel-recon is refused with a message that says so.

The functions take an open connection (``sqlite3`` or psycopg 3, in autocommit
mode with the caller's transaction begun) and a :class:`Dialect`.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from skarvel.errors import SkarvelError

__all__ = [
    "TABLE",
    "CREATE",
    "Dialect",
    "SQLITE",
    "POSTGRES",
    "SchemaError",
    "NewerSchemaError",
    "has_table",
    "read_version",
    "stored_version",
    "check_known",
    "check_readable",
    "write_version",
    "prepare",
]

TABLE = "schema_version"
CREATE = f"CREATE TABLE IF NOT EXISTS {TABLE} (kind TEXT PRIMARY KEY, version INTEGER NOT NULL)"

# Writers on PostgreSQL take this transaction-scoped advisory lock before they
# create the shared table or change a row of it, after their store's own lock,
# so that two stores of one database created at once do not collide.
PG_LOCK = 0x736B7376  # "sksv"


@dataclass(frozen=True)
class Dialect:
    name: str  # "sqlite" or "postgresql"
    placeholder: str  # "?" or "%s"

    @property
    def postgres(self) -> bool:
        return self.name == "postgresql"


SQLITE = Dialect("sqlite", "?")
POSTGRES = Dialect("postgresql", "%s")


class SchemaError(SkarvelError):
    """A store whose schema version cannot be used; the message names the store."""


class NewerSchemaError(SchemaError):
    """A store written by a newer skarvel-recon than this one."""

    def __init__(self, shown: str, found: int, known: int) -> None:
        super().__init__(
            f"{shown} has schema version {found}, newer than version {known} that this "
            f"skarvel-recon knows; upgrade skarvel-recon to use it"
        )
        self.shown = shown
        self.found = found
        self.known = known


def has_table(conn: Any, dialect: Dialect, name: str) -> bool:
    """Whether the table exists (on PostgreSQL: on the connection's search path)."""
    if dialect.postgres:
        row = conn.execute("SELECT to_regclass(%s) IS NOT NULL", (name,)).fetchone()
        return bool(row[0])
    row = conn.execute(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)
    ).fetchone()
    return row is not None


def read_version(conn: Any, dialect: Dialect, kind: str, shown: str) -> int | None:
    """The version written for ``kind``, or None when nothing is written."""
    if not has_table(conn, dialect, TABLE):
        return None
    row = conn.execute(
        f"SELECT version FROM {TABLE} WHERE kind = {dialect.placeholder}", (kind,)
    ).fetchone()
    if row is None:
        return None
    value = row[0]
    # SQLite keeps whatever was written; only a whole number is a version.
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise SchemaError(f"{shown} has a damaged schema version {value!r} in {TABLE}")
    return value


def stored_version(
    conn: Any, dialect: Dialect, kind: str, shown: str, *, has_tables: bool
) -> int | None:
    """The store's version: the one written, else 1 when its tables exist (the layout
    from before versions were written), else None (a store not created yet)."""
    found = read_version(conn, dialect, kind, shown)
    if found is None and has_tables:
        return 1
    return found


def check_known(found: int | None, known: int, shown: str) -> None:
    """NewerSchemaError when ``found`` is newer than ``known``."""
    if found is not None and found > known:
        raise NewerSchemaError(shown, found, known)


def check_readable(
    conn: Any, dialect: Dialect, kind: str, shown: str, *, known: int, has_tables: bool
) -> int | None:
    """The store's version, checked for a read: any version up to ``known`` will do."""
    found = stored_version(conn, dialect, kind, shown, has_tables=has_tables)
    check_known(found, known, shown)
    return found


def write_version(conn: Any, dialect: Dialect, kind: str, version: int) -> None:
    """Write ``version`` for ``kind``, creating the shared table where it is missing."""
    if dialect.postgres:
        conn.execute("SELECT pg_advisory_xact_lock(%s)", (PG_LOCK,))
    if not has_table(conn, dialect, TABLE):
        conn.execute(CREATE)
    p = dialect.placeholder
    conn.execute(
        f"INSERT INTO {TABLE} (kind, version) VALUES ({p}, {p}) "
        "ON CONFLICT (kind) DO UPDATE SET version = excluded.version",
        (kind, int(version)),
    )


# One step of an upgrade: brings the store from the version it is keyed by to the next.
Step = Callable[[Any], None]


def prepare(
    conn: Any,
    dialect: Dialect,
    kind: str,
    shown: str,
    *,
    current: int,
    has_tables: bool,
    create: Sequence[str],
    steps: Mapping[int, Step] | None = None,
) -> int:
    """Make the store ready for a write, inside the caller's write transaction: create
    its tables (``create``, the layout of version ``current``) when it has none, else
    run the ``steps`` from its version up to ``current``; then write ``current`` (also
    for a store at ``current`` that had no version written).
    Returns the version the store was at (0 for a new store). Refuses a newer store.

    The caller commits; a failing step raises, and the caller's rollback leaves the
    store as it was.
    """
    written = read_version(conn, dialect, kind, shown)
    found = written if written is not None else (1 if has_tables else None)
    check_known(found, current, shown)
    if written == current:
        return current
    if found is None:
        for stmt in create:
            conn.execute(stmt)
    else:
        for version in range(found, current):
            step = (steps or {}).get(version)
            if step is None:
                raise SchemaError(
                    f"{shown} has schema version {version}, which this skarvel-recon "
                    f"cannot upgrade to version {version + 1}"
                )
            step(conn)
    write_version(conn, dialect, kind, current)
    return 0 if found is None else found
