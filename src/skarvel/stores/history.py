"""The history store: measured samples per point and time, in an SQLite file
or on a PostgreSQL server (a ``postgresql://`` address; see `_history_db`).

Layout: a ``point`` table (id, unique name) and a ``block`` table keyed on
(point, first time): each row holds up to 8192 consecutive samples of one
point as arrays (see `_blocks`), so that a range read of one point is an
index scan over a few rows and a decode of arrays. Times are
integer milliseconds since 1970-01-01 00:00:00 on the plant's own clock (no
time zone, no daylight saving: the texts are taken as written). A sample's
value is a real for a measurement and NULL for a missing one; only finite
reals count as valid values when the store is read. What a historian wrote
instead of a number ("Bad", "Inp OutRange") is kept in ``status_text``, keyed
on the same (point, time), its sample being NULL.

Every store carries its schema version (``schema_version``, the row of kind
"history") and a stable id, a UUID made when the store is created or upgraded
(``store_info``), so that a cleaning service and a model can say which history
they read. A store with the tables but no version row is version 1 (no texts
table, no id, texts in the value column); version 2 added those; both kept a
``sample`` table of one row per sample. Opening an older store for writing
upgrades it in one transaction (its samples move into blocks, its id is kept).
Opened read-only it is read as it is: its rows are read, and for version 1 its
id is None and its texts are read from the value column. A store of a newer
version than this program reads is refused.

The file is in write-ahead-log mode: readers (the cleaning service) go on
reading the last committed state while an import writes, and a writer that
dies leaves only an unfinished log that no reader sees. Writers take the
write lock when they start, so two imports run one after the other. On a
server the same holds through its transactions: a writer's advisory lock,
readers in a snapshot of their own.
"""

from __future__ import annotations

import math
import os
import re
import sqlite3
import uuid
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import contextmanager
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any

import numpy as np

from skarvel._cores import usable_cores
from skarvel.errors import SkarvelError
from skarvel.stores import _blocks, _history_db, _postgres, _schema, _sources
from skarvel.stores._history_db import is_busy

__all__ = [
    "HistoryError",
    "HistoryBusy",
    "HistoryStore",
    "is_busy",
    "parse_time",
    "format_time",
    "format_times",
    "times_json",
    "DEFAULT_CHUNK",
    "SCHEMA_VERSION",
    "NO_SAMPLE",
    "request_name_fault",
    "HISTORY_ID_KEY",
    "store_address",
    "shown_address",
]

DEFAULT_CHUNK = 65536
# How long a reader waits for a lock held by another program, and a writer for
# another writer to finish (seconds).
READ_TIMEOUT = 5.0
WRITE_TIMEOUT = 600.0
SCHEMA_VERSION = 3
# The model record's key for the id of the history it was trained on.
HISTORY_ID_KEY = "historyId"
_KIND = "history"
# The time `held_times` gives where no sample is held.
NO_SAMPLE = np.iinfo(np.int64).min
# Where the texts of non-numeric samples are read from: the texts table, or in a
# store of version 1 the value column itself.
_TEXTS_V2 = "SELECT t, text FROM status_text WHERE point = ? AND t IN ({})"
_TEXTS_V1 = "SELECT t, value FROM sample WHERE point = ? AND typeof(value) = 'text' AND t IN ({})"
# Host parameters per query (SQLite before 3.32 allows 999).
_IN_CHUNK = 900
# Threads that encode the blocks of an import.
_ENCODERS = min(8, usable_cores())
_EPOCH = datetime(1970, 1, 1)
_MS = timedelta(milliseconds=1)
# ASCII digits only: int() would also take other scripts' digits.
_TIME = re.compile(
    r"([0-9]{4})-([0-9]{2})-([0-9]{2})"
    r"(?:[ T]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\.([0-9]{1,3}))?)?)?\Z"
)

_SCHEMA = """
CREATE TABLE IF NOT EXISTS point (
    id   INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);
"""
# Where versions 1 and 2 kept their samples.
_ROWS = "sample"
# What version 3 keeps them in instead: t0 and t1 are the block's first and
# last time, n its samples, step the step of evenly spaced times (times is
# then NULL), times otherwise the steps between them; vals the values.
_SCHEMA_3 = """
CREATE TABLE IF NOT EXISTS block (
    point INTEGER NOT NULL REFERENCES point(id),
    t0    INTEGER NOT NULL,
    t1    INTEGER NOT NULL,
    n     INTEGER NOT NULL,
    step  INTEGER,
    times BLOB,
    vals  BLOB NOT NULL,
    PRIMARY KEY (point, t0)
) WITHOUT ROWID;
"""
_INSERT_BLOCK = (
    "INSERT INTO block (point, t0, t1, n, step, times, vals) VALUES (?, ?, ?, ?, ?, ?, ?)"
)
# What version 2 adds to version 1.
_SCHEMA_2 = """
CREATE TABLE IF NOT EXISTS status_text (
    point INTEGER NOT NULL REFERENCES point(id),
    t     INTEGER NOT NULL,
    text  TEXT NOT NULL,
    PRIMARY KEY (point, t)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS store_info (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS schema_version (
    kind    TEXT PRIMARY KEY,
    version INTEGER NOT NULL
);
"""


class HistoryError(SkarvelError):
    """The history store cannot be opened, read or written."""


class HistoryBusy(HistoryError):
    """Another program held a lock on the store for longer than the wait allowed."""


def _sqlite_failure(name: str, exc: BaseException, doing: str) -> HistoryError:
    """A HistoryError with one clear line for a failure of SQLite."""
    if is_busy(exc):
        return HistoryBusy(
            f"history store {name!r} is busy: another program holds a lock on it ({exc})"
        )
    return HistoryError(f"cannot {doing} history store {name!r}: {exc}")


# What a failure to reach or use a server comes from, by the driver's words,
# and what to do about it.
_PG_CAUSES = (
    (
        r"password authentication failed|no password supplied|role \S+ does not exist",
        "the server refused the login",
        "check the user name and password in the address",
    ),
    (
        r"database \S+ does not exist",
        "the database does not exist",
        "create it (for instance with createdb) or give an existing database in the address",
    ),
    (
        r"connection refused|could not connect|timeout expired|could not translate host"
        r"|no route to host|network is unreachable|connection failed|server closed the"
        r"|the database system is",
        "the server cannot be reached",
        "check the host and port in the address and that the server is running",
    ),
)


def _pg_failure(url: str, exc: BaseException, doing: str) -> HistoryError:
    """A HistoryError with one clear line for a failure of the server, its
    password masked."""
    from skarvel.stores._postgres import error_text, mask_url, psycopg_module

    shown = mask_url(url)
    text = error_text(exc, url)
    errors = psycopg_module().errors
    if isinstance(exc, (errors.LockNotAvailable, errors.QueryCanceled)):
        return HistoryBusy(
            f"history store {shown!r} is busy: another program holds a lock on it ({text})"
        )
    if isinstance(exc, (errors.InsufficientPrivilege, errors.ReadOnlySqlTransaction)):
        return HistoryError(
            f"cannot {doing} history store {shown!r}: the server's user may not do this "
            f"({text}); grant it the rights, or use a user that has them"
        )
    if isinstance(exc, errors.OperationalError):
        for words, cause, step in _PG_CAUSES:
            if re.search(words, text, re.IGNORECASE):
                return HistoryError(
                    f"cannot {doing} history store {shown!r}: {cause} ({text}); {step}"
                )
    return HistoryError(f"cannot {doing} history store {shown!r}: {text}")


def store_address(location: str | Path) -> str | Path:
    """A history's location as the store takes it: a server's address as it
    is written, a file as a path."""
    if _postgres.is_server_url(location):
        return str(location)
    return Path(location)


def shown_address(location: str | Path) -> str:
    """A history's location as it may be shown: a server's address with its
    password masked, a file as given."""
    if _postgres.is_server_url(location):
        return _postgres.mask_url(str(location))
    return str(location)


def request_name_fault(name: str) -> str | None:
    """Why a cleaning request could not carry a point of this name, or None: a
    request lists its points separated by commas and its per-point lists
    (periods, range bounds) by semicolons."""
    for mark, what in ((",", "a comma"), (";", "a semicolon")):
        if mark in name:
            return what
    return None


def name_refusal(names: Sequence[str]) -> str | None:
    """The message refusing point names no request can carry, or None."""
    bad = [(n, why) for n in names if (why := request_name_fault(n))]
    if not bad:
        return None
    shown = ", ".join(f"{n!r} ({why})" for n, why in bad[:10])
    more = f" and {len(bad) - 10} more" if len(bad) > 10 else ""
    return (
        f"point names that no request can carry: {shown}{more}; a request lists its points "
        "separated by commas and its per-point lists by semicolons. Rename these columns "
        "(for instance replace ',' and ';' by '_') and import again; nothing was stored"
    )


def parse_time(text: str) -> int:
    """Milliseconds since the epoch of a "YYYY-MM-DD[ HH:MM[:SS[.fff]]]" text."""
    if not isinstance(text, str):
        raise ValueError(f"time must be a text, not {type(text).__name__}")
    m = _TIME.match(text)
    if not m:
        raise ValueError(f"time {text!r} is not of the form 'YYYY-MM-DD HH:MM:SS'")
    year, month, day, hour, minute, second, frac = m.groups()
    try:
        moment = datetime(
            int(year), int(month), int(day), int(hour or 0), int(minute or 0), int(second or 0)
        )
    except ValueError as exc:
        raise ValueError(f"time {text!r} is not a valid date and time: {exc}") from None
    millis = int((frac or "0").ljust(3, "0"))
    return (moment - _EPOCH) // _MS + millis


def format_time(millis: int) -> str:
    """The text of a time: "YYYY-MM-DD HH:MM:SS", with ".fff" only when it has milliseconds."""
    return format_times(np.array([millis], dtype=np.int64))[0]


_DIGITS = np.frombuffer(b"0123456789", dtype=np.uint8)
_WIDTH = 23  # "YYYY-MM-DD HH:MM:SS.fff"


def _time_matrix(millis: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The texts "YYYY-MM-DD HH:MM:SS.fff" of many times as rows of ASCII
    bytes, and which rows have milliseconds. Vectorised: a million times take
    23 MB and a few tenths of a second, where a text object per time would
    take hundreds of megabytes."""
    ms = np.asarray(millis, dtype=np.int64).ravel()
    days, rest = np.divmod(ms, 86_400_000)
    # Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    z = days + 719_468
    era = np.floor_divide(z, 146_097)
    doe = z - era * 146_097
    yoe = (doe - doe // 1460 + doe // 36_524 - doe // 146_096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    day = doy - (153 * mp + 2) // 5 + 1
    month = np.where(mp < 10, mp + 3, mp - 9)
    year = yoe + era * 400 + (month <= 2)
    seconds, frac = np.divmod(rest, 1000)
    hour, seconds = np.divmod(seconds, 3600)
    minute, second = np.divmod(seconds, 60)
    out = np.empty((ms.size, _WIDTH), dtype=np.uint8)
    out[:, [4, 7]] = ord("-")
    out[:, 10] = ord(" ")
    out[:, [13, 16]] = ord(":")
    out[:, 19] = ord(".")
    for value, first, width in (
        (year, 0, 4),
        (month, 5, 2),
        (day, 8, 2),
        (hour, 11, 2),
        (minute, 14, 2),
        (second, 17, 2),
        (frac, 20, 3),
    ):
        for k in range(width - 1, -1, -1):
            value, digit = np.divmod(value, 10)
            out[:, first + k] = _DIGITS[digit]
    return out, frac != 0


_TIME_CHUNK = 65536  # times converted at once: bounds the work arrays


def format_times(millis: np.ndarray) -> list[str]:
    """Texts of many times at once (see `format_time`)."""
    ms = np.asarray(millis, dtype=np.int64).ravel()
    texts: list[str] = []
    for lo in range(0, ms.size, _TIME_CHUNK):
        matrix, fractional = _time_matrix(ms[lo : lo + _TIME_CHUNK])
        text = matrix.tobytes().decode("ascii")
        texts.extend(
            text[i * _WIDTH : i * _WIDTH + (_WIDTH if f else 19)]
            for i, f in enumerate(fractional.tolist())
        )
    return texts


def times_json(millis: np.ndarray) -> bytes:
    """The JSON array elements (no brackets) of the texts of many times, as
    `format_times` writes them: '"2021-01-01 00:00:00","2021-01-01 00:00:01.500"'."""
    ms = np.asarray(millis, dtype=np.int64).ravel()
    pieces = []
    for lo in range(0, ms.size, _TIME_CHUNK):
        matrix, fractional = _time_matrix(ms[lo : lo + _TIME_CHUNK])
        quoted = np.empty((matrix.shape[0], _WIDTH + 3), dtype=np.uint8)
        quoted[:, 0] = ord('"')
        quoted[:, 1 : _WIDTH + 1] = matrix
        quoted[:, _WIDTH + 1] = ord('"')
        quoted[:, _WIDTH + 2] = ord(",")
        keep = np.ones(quoted.shape, dtype=bool)
        keep[~fractional, 20 : _WIDTH + 1] = False  # no ".fff" on whole seconds
        if lo + _TIME_CHUNK >= ms.size:
            keep[-1, -1] = False  # no comma after the last
        pieces.append(quoted[keep].tobytes())
    return b"".join(pieces)


def _stored(value: Any) -> tuple[float | None, str | None]:
    """What goes into the value column for one sample, and its status text."""
    if value is None:
        return None, None
    if isinstance(value, (bool, np.bool_)):
        return float(value), None
    if isinstance(value, (int, float, np.integer, np.floating)):
        value = float(value)
        return (None if math.isnan(value) else value), None
    text = str(value)
    try:
        number = float(text)
    except ValueError:
        return None, (text.strip() or None)
    return (None if math.isnan(number) else number), None


def _time_ms(value: str | int | np.integer) -> int:
    if isinstance(value, str):
        return parse_time(value)
    return int(value)


def _encoded(times: np.ndarray, values: np.ndarray) -> list[_blocks.Encoded]:
    return list(_blocks.split(times, values))


class HistoryStore:
    """One history: an SQLite file, or the history tables of a PostgreSQL
    database (a ``postgresql://`` address; see `_history_db`). Both back ends
    run the same SQL through a small adapter, so the block logic exists once.
    Use as a context manager or call `close`."""

    def __init__(
        self,
        path: str | Path,
        *,
        create: bool = False,
        readonly: bool = False,
        timeout: float | None = None,
    ):
        if create and readonly:
            raise ValueError("a history cannot be created read-only")
        if timeout is None:
            timeout = READ_TIMEOUT if readonly else WRITE_TIMEOUT
        self.timeout = float(timeout)
        self.readonly = readonly
        self.url: str | None = None
        self.path: Path | None = None
        self._ids: dict[str, int | None] = {}
        self._db: _history_db.SqliteDb | _history_db.PostgresDb
        if _postgres.is_postgres_url(path):
            self.url = str(path)
            self._name = _postgres.mask_url(self.url)
            self._db = _history_db.PostgresDb(
                self.url, readonly=readonly, timeout=self.timeout, fail=self._open_failure
            )
        else:
            if _postgres.is_server_url(path):
                raise HistoryError(
                    f"history store {_postgres.mask_url(str(path))!r}: only SQLite files and "
                    "postgresql:// addresses are supported"
                )
            self.path = Path(path)
            self._name = str(self.path)
            if not create and not self.path.is_file():
                raise HistoryError(f"no history store at {self._name!r}")
            try:
                self._db = _history_db.SqliteDb(self.path, readonly=readonly, timeout=self.timeout)
            except sqlite3.Error as exc:
                raise HistoryError(f"cannot open history store {self._name!r}: {exc}") from None
        try:
            self._setup(create, readonly)
        except (*self._db.errors, HistoryError) as exc:
            self._db.close()
            if isinstance(exc, HistoryError):
                raise
            if self.url is not None:
                raise self._open_failure(exc) from None
            if is_busy(exc):
                raise _sqlite_failure(self._name, exc, "open") from None
            raise HistoryError(f"{self._name!r} is not a history store: {exc}") from None

    def _open_failure(self, exc: BaseException) -> HistoryError:
        return _pg_failure(str(self.url), exc, "open")

    def _setup(self, create: bool, readonly: bool) -> None:
        """Create the tables of a new store, check the version, upgrade an older one."""
        fresh = create and not self._check_schema(empty_ok=True)
        if not readonly and not self._db.postgres:
            self._use_wal()
        if fresh:
            with self._writing():
                # Checked again under the lock: another program may have made them.
                if not self._check_schema(empty_ok=True):
                    if self._db.postgres:
                        self._script(";".join(_history_db.PG_SCHEMA))
                    else:
                        self._script(_SCHEMA + _SCHEMA_2 + _SCHEMA_3)
                        self._db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
                    self._stamp()
        self._check_schema()
        self.version = self._read_version()
        if self.version > SCHEMA_VERSION:
            raise HistoryError(
                f"the history store {self._name!r} has schema version {self.version}, "
                f"this skarvel-recon reads versions up to {SCHEMA_VERSION}: upgrade "
                "skarvel-recon to read it"
            )
        if self.version < SCHEMA_VERSION and not readonly:
            self._upgrade()
        self.history_id = self._read_id()
        self._rows = "block" not in self._tables()
        self._source: _sources.BlockSource | _sources.RowSource = (
            _sources.RowSource(self._db) if self._rows else _sources.BlockSource(self._db)
        )

    @property
    def location(self) -> str:
        """Where the store is: its file as an absolute path, or its address
        with the password masked."""
        if self.path is None:
            return self._name
        return str(self.path.resolve())

    def _tables(self) -> set[str]:
        return self._db.tables()

    def _read_version(self) -> int:
        if "schema_version" not in self._tables():
            return 1
        row = self._db.execute(
            "SELECT version FROM schema_version WHERE kind = ?", (_KIND,)
        ).fetchone()
        return 1 if row is None else int(row[0])

    def _read_id(self) -> str | None:
        if "store_info" not in self._tables():
            return None
        row = self._db.execute("SELECT value FROM store_info WHERE key = 'id'").fetchone()
        return None if row is None else str(row[0])

    def _stamp(self) -> None:
        """The version row and the id (kept where there is one)."""
        self._db.execute(
            "INSERT INTO store_info (key, value) VALUES ('id', ?) ON CONFLICT (key) DO NOTHING",
            (str(uuid.uuid4()),),
        )
        _schema.write_version(self._db, self._db.dialect, _KIND, SCHEMA_VERSION)

    def _script(self, script: str) -> None:
        # One statement at a time, inside the open transaction (executescript
        # would commit it first).
        for statement in script.split(";"):
            if statement.strip():
                self._db.execute(statement)

    def _upgrade(self) -> None:
        """To the current version, in one transaction. From 1: the texts move
        from the value column into their own table, and the store gets its id.
        From 2: the samples move from rows into blocks. (A history on a server
        began at version 3: there are no rows to move there.)"""
        with self._writing():
            found = self._read_version()
            if found >= SCHEMA_VERSION:
                return  # another program upgraded it meanwhile
            if self._db.postgres:
                raise HistoryError(
                    f"history store {self._name!r} has schema version {found}, which no "
                    "skarvel-recon wrote on a server: give the history a database or schema "
                    "of its own"
                )
            if found < 2:
                self._script(_SCHEMA_2)
                self._db.execute(
                    "INSERT OR REPLACE INTO status_text (point, t, text) "
                    "SELECT point, t, trim(value) FROM sample "
                    "WHERE typeof(value) = 'text' AND trim(value) != ''"
                )
            self._script(_SCHEMA_3)
            rows = _sources.RowSource(self._db)
            for (pid,) in self._db.execute("SELECT id FROM point ORDER BY id").fetchall():
                for t, v in rows.segments(pid, -(2**63), 2**63 - 1):
                    self._put(pid, t, v)
            self._db.execute(f"DROP TABLE {_ROWS}")
            self._stamp()
        self.version = SCHEMA_VERSION

    def _use_wal(self) -> None:
        # Also converts stores written before the log was used; a file system
        # that cannot hold the log files keeps the rollback journal.
        try:
            self._db.execute("PRAGMA journal_mode = WAL").fetchone()
        except sqlite3.OperationalError as exc:
            if is_busy(exc):
                raise

    @classmethod
    def create(cls, path: str | Path) -> HistoryStore:
        """Open a history for writing, creating the file (or the server's tables) if needed."""
        return cls(path, create=True)

    @classmethod
    def open(
        cls, path: str | Path, readonly: bool = True, timeout: float | None = None
    ) -> HistoryStore:
        """Open an existing history (read-only unless told otherwise); ``timeout``
        is how long to wait for a lock another program holds, in seconds."""
        return cls(path, readonly=readonly, timeout=timeout)

    @classmethod
    def upgrade_note(cls, location: str | Path) -> str | None:
        """What opening the store for writing will do first, where it holds an
        older layout that is upgraded then (one line for the user: a large
        history takes a while); None otherwise, or where it cannot be read."""
        try:
            with cls(location, readonly=True, timeout=0.1) as store:
                version = store.version
        except HistoryError:
            return None
        if version >= SCHEMA_VERSION:
            return None
        return (
            f"upgrading the history store {shown_address(location)} from schema version "
            f"{version} to {SCHEMA_VERSION}: its samples move from rows into blocks, about "
            "0.7 s per million samples, once"
        )

    @classmethod
    def prepare(cls, path: str | Path) -> None:
        """Make an existing store ready for readers: finish what a writer that
        died left behind, switch it to the write-ahead log and upgrade an
        older version. Does nothing (and fails not) where the file cannot be
        written or another program holds the lock; readers then read it as it
        is. A file that is no history store, or one of a newer version, fails.
        On a server there is nothing to finish; a history of an older version
        is upgraded."""
        if _postgres.is_postgres_url(path):
            with cls(path, readonly=True) as store:
                older = store.version < SCHEMA_VERSION
            if older:
                cls(path).close()
            return
        try:
            store = cls(path, timeout=0.1)
        except HistoryBusy:
            return
        except HistoryError:
            if not Path(path).is_file() or not os.access(path, os.W_OK):
                return
            # A file that may be written in a folder that may not (no journal
            # can be made there) cannot be upgraded: readers read it as it is.
            cls(path, readonly=True, timeout=0.1).close()
            return
        store.close()

    def _check_schema(self, empty_ok: bool = False) -> bool:
        """Whether the tables are there; an error when the file holds others."""
        tables = self._tables()
        if self._db.postgres:
            # The database may hold other stores' tables: only the history's count.
            mine = tables - {_schema.TABLE}
            if empty_ok and not mine and self._read_version_row() is None:
                return False
            if "point" in mine and "block" in mine and self._read_version_row() is not None:
                return True
            if not mine:
                raise HistoryError(
                    f"no history store at {self._name!r} (the database holds no history "
                    "tables; `skarvel import --history ADDRESS` creates them)"
                )
            raise HistoryError(
                f"{self._name!r} is not a history store: the database holds tables named "
                f"{', '.join(sorted(mine))} that are not a history's; give the history a "
                "database of its own, or a schema of its own (CREATE SCHEMA history, then "
                "add ?options=-csearch_path%3Dhistory to the address)"
            )
        if empty_ok and not tables:
            return False
        if "point" not in tables or not {"block", _ROWS} & tables:
            raise HistoryError(f"{self._name!r} is not a history store (no point and block tables)")
        return True

    def _read_version_row(self) -> int | None:
        if _schema.TABLE not in self._tables():
            return None
        row = self._db.execute(
            f"SELECT version FROM {_schema.TABLE} WHERE kind = ?", (_KIND,)
        ).fetchone()
        return None if row is None else int(row[0])

    def close(self) -> None:
        self._db.close()

    def __enter__(self) -> HistoryStore:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- points --------------------------------------------------------------

    def points(self) -> list[str]:
        """All point names, in the order they were first written."""
        return [row[0] for row in self._db.execute("SELECT name FROM point ORDER BY id")]

    def point_id(self, name: str) -> int | None:
        """The id of a point, or None when the store has no such point."""
        if name not in self._ids:
            row = self._db.execute("SELECT id FROM point WHERE name = ?", (name,)).fetchone()
            self._ids[name] = None if row is None else int(row[0])
        return self._ids[name]

    # -- writing -------------------------------------------------------------

    def _failure(self, exc: BaseException, doing: str) -> HistoryError:
        if self.url is not None:
            return _pg_failure(self.url, exc, doing)
        return _sqlite_failure(self._name, exc, doing)

    @contextmanager
    def _writing(self, on_wait: Callable[[], None] | None = None) -> Iterator[None]:
        """One transaction under the write lock; on any failure nothing of it stays."""
        if self.readonly and self._db.postgres:
            raise HistoryError(
                f"cannot write to history store {self._name!r}: it was opened read-only"
            )
        try:
            self._db.begin_write(on_wait)
        except self._db.errors as exc:
            raise self._failure(exc, "write to") from None
        # Points another program made since they were looked up are found again.
        self._ids = {name: pid for name, pid in self._ids.items() if pid is not None}
        try:
            yield
            self._db.commit()
        except BaseException as exc:
            self._db.rollback()
            self._ids.clear()  # points made in this transaction are gone again
            if isinstance(exc, self._db.errors):
                failure = self._failure(exc, "write to")
                raise type(failure)(f"{failure}; the store is as it was before") from None
            raise

    def _ensure_point(self, name: str) -> int:
        if not isinstance(name, str) or not name:
            raise ValueError(f"point name must be a non-empty text, not {name!r}")
        pid = self.point_id(name)
        if pid is None:
            refusal = name_refusal([name])
            if refusal:
                raise ValueError(refusal)
            pid = self._db.insert_id("INSERT INTO point (name) VALUES (?)", (name,))
            self._ids[name] = pid
        return pid

    def _store_texts(
        self, pid: int, times: Sequence[int] | np.ndarray, texts: Sequence[tuple[int, str]]
    ) -> None:
        """Replace the status texts at ``times`` of one point by ``texts``
        ((time, text) pairs, their times among ``times``)."""
        if not len(times):
            return
        if isinstance(times, np.ndarray):
            lo, hi = int(times.min()), int(times.max())
        else:
            lo, hi = min(times), max(times)
        stored = self._db.execute(
            "SELECT 1 FROM status_text WHERE point = ? AND t BETWEEN ? AND ? LIMIT 1",
            (pid, lo, hi),
        ).fetchone()
        if stored is not None:
            # A sample written anew loses the text it had.
            self._db.delete_at("status_text", pid, np.asarray(times, dtype=np.int64).tolist())
        self._db.executemany(
            "INSERT INTO status_text (point, t, text) VALUES (?, ?, ?) "
            "ON CONFLICT (point, t) DO UPDATE SET text = excluded.text",
            [(pid, t, text) for t, text in texts],
        )

    def _put(self, pid: int, times: np.ndarray, values: np.ndarray) -> None:
        """Store samples of one point, replacing those stored at the same times
        (of times given twice, the later one is kept)."""
        self._put_columns([pid], times, np.asarray(values, dtype=float).reshape(-1, 1))

    def _put_columns(
        self,
        ids: Sequence[int],
        times: np.ndarray,
        values: np.ndarray,
        pool: ThreadPoolExecutor | None = None,
    ) -> None:
        """Store samples of several points at the same ``times``, ``values``
        rows × ``ids``. The blocks the samples fall in (and a part-filled block
        just before them) are written anew; the blocks of all points are
        encoded on several threads (compression runs outside the interpreter
        lock)."""
        times = np.asarray(times, dtype=np.int64)
        if times.size == 0:
            return
        if not bool((np.diff(times) > 0).all()):
            order = np.argsort(times, kind="stable")
            times, values = times[order], values[order]
            last = np.ones(times.size, dtype=bool)
            last[:-1] = times[1:] != times[:-1]
            times, values = times[last], values[last]
        merged = [self._merged(pid, times, values[:, j]) for j, pid in enumerate(ids)]
        if len(ids) > 1 and times.size * len(ids) >= 4 * _blocks.BLOCK:
            if pool is not None:
                encoded = list(pool.map(_encoded, *zip(*[m[1:] for m in merged])))
            else:
                with ThreadPoolExecutor(min(len(ids), _ENCODERS)) as own:
                    encoded = list(own.map(_encoded, *zip(*[m[1:] for m in merged])))
        else:
            encoded = [list(_blocks.split(m[1], m[2])) for m in merged]
        for pid, (span, _, _), blocks in zip(ids, merged, encoded):
            if span is not None:
                self._db.execute(
                    "DELETE FROM block WHERE point = ? AND t0 BETWEEN ? AND ?", (pid, *span)
                )
            self._db.executemany(
                _INSERT_BLOCK, ((pid, b.t0, b.t1, b.n, b.step, b.times, b.values) for b in blocks)
            )

    def _merged(
        self, pid: int, times: np.ndarray, values: np.ndarray
    ) -> tuple[tuple[int, int] | None, np.ndarray, np.ndarray]:
        """The samples to write for one point: the new ones (sorted, distinct
        times) with those of the stored blocks they fall in, and the range of
        first times of those blocks (None when there are none)."""
        lo, hi = int(times[0]), int(times[-1])
        before = self._db.execute(
            "SELECT t0, t1, n FROM block WHERE point = ? AND t0 <= ? ORDER BY t0 DESC LIMIT 1",
            (pid, lo),
        ).fetchone()
        first = lo
        if before is not None and (before[1] >= lo or before[2] < _blocks.BLOCK):
            first = int(before[0])
        old = self._db.execute(
            "SELECT t0, n, step, times, vals FROM block WHERE point = ? AND t0 BETWEEN ? AND ? "
            "ORDER BY t0",
            (pid, first, hi),
        ).fetchall()
        if not old:
            return None, times, values
        stored_t = np.concatenate([_blocks.decode_times(*r[:4]) for r in old])
        stored_v = np.concatenate([_blocks.decode_values(r[1], r[4]) for r in old])
        kept = ~np.isin(stored_t, times, assume_unique=True)
        both = np.concatenate([stored_t[kept], times])
        order = np.argsort(both, kind="stable")
        return (first, hi), both[order], np.concatenate([stored_v[kept], values])[order]

    def write(
        self,
        name: str,
        times: Iterable[str | int],
        values: Iterable[Any],
    ) -> int:
        """Store samples of one point (times as texts or milliseconds); a sample
        already stored at the same time is replaced. A value that is no number
        ("Bad") is stored as a missing sample with that status text. Returns
        the count written."""
        with self._writing():
            pid = self._ensure_point(name)
            stamps, numbers, texts = [], [], []
            for t, v in zip(times, values):
                ms = _time_ms(t)
                value, text = _stored(v)
                stamps.append(ms)
                numbers.append(math.nan if value is None else value)
                if text is not None:
                    texts.append((ms, text))
            self._put(pid, np.array(stamps, dtype=np.int64), np.array(numbers, dtype=float))
            self._store_texts(pid, stamps, texts)
        return len(stamps)

    def import_table(
        self,
        table: Any,
        chunk: int = DEFAULT_CHUNK,
        on_wait: Callable[[], None] | None = None,
    ) -> int:
        """Store a table with ``times``, ``names`` and a rows×points ``values``
        array (NaN for missing samples) in one transaction. Returns the number
        of samples stored. ``on_wait`` is called once when another writer holds
        the store and this one has to wait for it."""
        return self.import_tables([table], chunk, on_wait)[0]

    def import_tables(
        self,
        tables: Sequence[Any],
        chunk: int = DEFAULT_CHUNK,
        on_wait: Callable[[], None] | None = None,
    ) -> list[int]:
        """`import_table` for several tables, all in one transaction: either all
        of them are stored or, after any failure, none. A table's ``texts``,
        where it has them, are (row, column, text) triples: the status texts of
        cells without a number, kept beside their missing samples."""
        prepared: list[Any] = []
        for table in tables:
            if callable(getattr(table, "chunks", None)):
                # Read as it is written: the rows come chunk by chunk.
                names = list(table.names)
                if len(set(names)) != len(names):
                    raise ValueError("table has repeated point names")
                refusal = name_refusal(names)
                if refusal:
                    raise ValueError(refusal)
                prepared.append((table, names, None, None))
                continue
            times = [parse_time(t) for t in table.times]
            names = list(table.names)
            values = np.asarray(table.values, dtype=float)
            if values.ndim != 2 or values.shape != (len(times), len(names)):
                raise ValueError(
                    f"table values have shape {values.shape}, expected ({len(times)}, {len(names)})"
                )
            if len(set(names)) != len(names):
                raise ValueError("table has repeated point names")
            if len(set(times)) != len(times):
                # Each would replace the one before it: samples lost without a word.
                raise ValueError("table has repeated time stamps")
            refusal = name_refusal(names)
            if refusal:
                raise ValueError(refusal)
            texts: list[list[tuple[int, str]]] = [[] for _ in names]
            for row, column, text in getattr(table, "texts", None) or ():
                texts[column].append((times[row], str(text)))
            prepared.append((times, names, values, texts))
        counts = []
        with self._writing(on_wait):
            for times, names, values, texts in prepared:
                written = 0
                ids = [self._ensure_point(name) for name in names]
                if values is None:  # a table read as it is written
                    self._write_stream(ids, times.chunks())
                    counts.append(len(times.times) * len(ids))
                    continue
                self._put_columns(ids, np.array(times, dtype=np.int64), values)
                for j, pid in enumerate(ids):
                    written += len(times)
                    self._store_texts(pid, times, texts[j])
                counts.append(written)
        return counts

    def _write_stream(
        self,
        ids: Sequence[int],
        chunks: Iterator[tuple[np.ndarray, np.ndarray, Iterable[tuple[int, int, str]]]],
    ) -> None:
        """Rows of samples chunk by chunk: (times, ``values`` rows × ``ids``,
        the status texts (row, column, text) of some of them).

        The samples are written in whole blocks: the rows past the last whole
        block of a chunk wait for the next one (a chunk's end would otherwise
        leave a part-filled block that the next chunk decodes and writes
        again). The CSV reader parses the next spans on its own threads
        meanwhile, and where a chunk only appends whole blocks after everything stored (an export in
        time order into a new store), its blocks are encoded while the
        previous chunk's are being inserted."""
        waiting_t = np.zeros(0, dtype=np.int64)
        waiting_v = np.zeros((0, len(ids)))
        ends = {pid: self._last_block(pid) for pid in ids}
        queued: list[Future[list[_blocks.Encoded]]] | None = None
        with ThreadPoolExecutor(_ENCODERS) as pool:
            for millis, values, texts in chunks:
                times = np.asarray(millis, dtype=np.int64)
                by_point: list[list[tuple[int, str]]] = [[] for _ in ids]
                for row, col, text in texts:
                    by_point[col].append((int(times[row]), str(text)))
                for j, pid in enumerate(ids):
                    self._store_texts(pid, times, by_point[j])
                if waiting_t.size:
                    times = np.concatenate([waiting_t, times])
                    values = np.concatenate([waiting_v, values])
                whole = times.size - times.size % _blocks.BLOCK
                head_t, head_v = times[:whole], values[:whole]
                waiting_t, waiting_v = times[whole:], values[whole:]
                if not whole:
                    continue
                appends = bool((np.diff(head_t) > 0).all()) and all(
                    end is None or (end[0] < head_t[0] and end[1] == _blocks.BLOCK)
                    for end in ends.values()
                )
                if appends:
                    encoding = [
                        pool.submit(_encoded, head_t, head_v[:, j]) for j in range(len(ids))
                    ]
                    self._insert_blocks(ids, queued)
                    queued = encoding
                    ends = {pid: (int(head_t[-1]), _blocks.BLOCK) for pid in ids}
                    continue
                self._insert_blocks(ids, queued)
                queued = None
                self._put_columns(ids, head_t, head_v, pool)
                ends = {pid: self._last_block(pid) for pid in ids}
            self._insert_blocks(ids, queued)
            self._put_columns(ids, waiting_t, waiting_v, pool)

    def _last_block(self, pid: int) -> tuple[int, int] | None:
        """The last time and the sample count of a point's last block, None without one."""
        row = self._db.execute(
            "SELECT t1, n FROM block WHERE point = ? ORDER BY t0 DESC LIMIT 1", (pid,)
        ).fetchone()
        return None if row is None else (int(row[0]), int(row[1]))

    def _insert_blocks(
        self, ids: Sequence[int], encoding: list[Future[list[_blocks.Encoded]]] | None
    ) -> None:
        for pid, blocks in zip(ids, encoding or ()):
            self._db.executemany(
                _INSERT_BLOCK,
                ((pid, b.t0, b.t1, b.n, b.step, b.times, b.values) for b in blocks.result()),
            )

    # -- reading -------------------------------------------------------------

    def summary(self) -> tuple[int, int, str | None, str | None]:
        """(points, samples, first time, last time) of the whole store."""
        points = self._db.execute("SELECT count(*) FROM point").fetchone()[0]
        query = (
            "SELECT count(*), min(t), max(t) FROM sample"
            if self._rows
            else "SELECT coalesce(sum(n), 0), min(t0), max(t1) FROM block"
        )
        samples, first, last = self._db.execute(query).fetchone()
        return (
            int(points),
            int(samples),
            None if first is None else format_time(first),
            None if last is None else format_time(last),
        )

    def chunks(
        self, point: int, start: int, end: int, chunk: int = DEFAULT_CHUNK
    ) -> Iterator[tuple[np.ndarray, np.ndarray]]:
        """Samples of one point with start <= t <= end, in time order, as
        (times, values) array pairs of at most ``chunk`` samples; values are
        NaN where the sample is not a finite number."""
        for t, v in self._source.segments(point, start, end):
            for lo in range(0, t.size, chunk):
                yield t[lo : lo + chunk], v[lo : lo + chunk]

    def _asof(self, point: int, start: int, grid: np.ndarray) -> _blocks.AsOf:
        """The value and the time of the point's latest sample at or before each
        time of sorted ``grid`` (all >= ``start``), not before ``start``.
        Only the blocks holding such samples are decoded."""
        asof = _blocks.AsOf(grid, NO_SAMPLE)
        if grid.size == 0:
            return asof
        wanted, _ = self._source.asof_blocks(point, start, grid)
        if wanted is not None and wanted.size == 0:
            return asof
        return asof.feed(self._source.segments(point, start, int(grid[-1]), wanted))

    def read_cost(self, point: int, start: int, grid: np.ndarray) -> int:
        """The samples an as-of read of sorted ``grid`` (all >= ``start``) decodes."""
        if grid.size == 0:
            return 0
        return self._source.asof_blocks(point, start, np.asarray(grid, dtype=np.int64))[1]

    def hold(
        self, point: int, start: int, end: int, grid: np.ndarray, chunk: int = DEFAULT_CHUNK
    ) -> np.ndarray:
        """The point's value at each grid time: its latest sample at or before
        that time and not before ``start``; NaN where there is none or it is not
        a valid number. ``grid`` is sorted and lies within [start, end]."""
        return self._asof(point, start, np.asarray(grid, dtype=np.int64)).values

    def sample_count(self, point: int, start: int, end: int) -> int:
        return self._source.count(point, start, end)

    def typical_step(self, point: int, start: int, end: int, count: int = 1000) -> int | None:
        """The median step between the point's first ``count`` samples in [start, end]
        (milliseconds), None with fewer than two."""
        parts, held = [], 0
        for t, _ in self._source.segments(point, start, end, values=False):
            parts.append(t[: count - held])
            held += parts[-1].size
            if held >= count:
                break
        steps = np.diff(np.concatenate(parts)) if parts else np.zeros(0, np.int64)
        return int(np.median(steps.astype(float))) if steps.size else None

    def count_upto(self, point: int, start: int, end: int, cap: int) -> int:
        """Samples of one point with start <= t <= end, counted up to ``cap``."""
        return min(cap, self._source.count(point, start, end))

    def grid_values(
        self,
        point: int,
        start: int,
        step: int,
        size: int,
        *,
        seek: bool = True,
        hold: int | None = None,
    ) -> np.ndarray:
        """The point's value at the grid times start + k·step, k < size: its
        latest sample at or before that time and not before ``start``; NaN
        where there is none or it is not a finite number, and, with ``hold``
        (milliseconds), where that sample is more than ``hold`` older than the
        grid time.

        Only the blocks that hold a grid time's sample are decoded, so a sparse
        grid over dense samples costs its grid, a dense grid its samples
        (``seek`` is accepted for older callers and changes nothing).
        """
        if size <= 0:
            return np.zeros(0)
        grid = start + step * np.arange(size, dtype=np.int64)
        asof = self._asof(point, start, grid)
        out = asof.values
        if hold is not None:
            out[(asof.held != NO_SAMPLE) & (grid - asof.held > hold)] = np.nan
        return out

    def held_times(self, point: int, start: int, times: np.ndarray) -> np.ndarray:
        """For each of ``times``: the time of the point's latest sample at or
        before it and not before ``start``, whatever its value; `NO_SAMPLE`
        where there is none."""
        times = np.asarray(times, dtype=np.int64).ravel()
        if times.size and not bool((np.diff(times) >= 0).all()):
            order = np.argsort(times, kind="stable")
            out = np.empty(times.size, dtype=np.int64)
            out[order] = self._asof(point, start, times[order]).held
            return out
        return self._asof(point, start, times).held

    def status_texts(self, point: int, times: Iterable[int]) -> dict[int, str]:
        """The status texts of the point's samples at ``times`` (milliseconds):
        {time: text} for those that hold one."""
        query = _TEXTS_V2 if self.version >= 2 else _TEXTS_V1
        wanted = sorted({int(t) for t in times})
        found: dict[int, str] = {}
        for lo in range(0, len(wanted), _IN_CHUNK):
            part = wanted[lo : lo + _IN_CHUNK]
            for t, text in self._db.execute(
                query.format(",".join("?" * len(part))), [point, *part]
            ):
                text = str(text).strip()
                if text:
                    found[int(t)] = text
        return found

    def sample_span(
        self, point: int, start: int | None = None, end: int | None = None
    ) -> tuple[int, int] | None:
        """The times of the point's first and last sample (whatever their
        values), of all or of those with start <= t <= end; None when there is
        none."""
        return self._source.span(point, start, end)

    def recent_step(self, point: int, end: int, count: int = 100) -> int | None:
        """The point's typical sampling step (milliseconds): the median step
        between its last ``count`` samples at or before ``end``, or, with fewer
        than two there, between its first ``count`` samples after; None with
        fewer than two samples in all."""
        parts, held = [], 0
        for t in self._source.times_before(point, end):
            parts.append(t[-(count - held) :])
            held += parts[-1].size
            if held >= count:
                break
        steps = np.diff(np.concatenate(parts[::-1])) if parts else np.zeros(0)
        if steps.size:
            return int(np.median(steps.astype(float)))
        if end >= 2**63 - 1:
            return None
        return self.typical_step(point, end + 1, 2**63 - 1, count)


def write_points(store: HistoryStore, samples: dict[str, Sequence[tuple[str | int, Any]]]) -> int:
    """Convenience for fixtures: {name: [(time, value), ...]} into ``store``."""
    written = 0
    for name, pairs in samples.items():
        written += store.write(name, [p[0] for p in pairs], [p[1] for p in pairs])
    return written
