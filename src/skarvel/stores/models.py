"""The model store: trained model records keyed by model id and version.

Records are kept as JSON text. Versioned models and test models live in
separate tables, because the drivers reach them through different lookups
(test models by id alone). The embedded back end is SQLite from the standard
library; a plant that shares one store between machines (a fleet run on a
cluster, say) gives a ``postgresql://`` URL instead and gets the same
interface on a PostgreSQL server (``PostgresModelStore``, psycopg 3).
"""

from __future__ import annotations

import builtins
import json
import os
import pickle
import sqlite3
import sys
import threading
import time
from abc import ABC, abstractmethod
from collections import OrderedDict
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

from skarvel.errors import SkarvelError
from skarvel.stores import _schema

# The version text under which the drivers ask for a test model instead.
TEST_VERSION = "v-test"

STORE_ENV = "SKARVEL_MODEL_STORE"
STORE_FILE = "models.sqlite3"

# Keys of the parameter block that the assessment engine reads.
MODEL_INFO_KEYS = (
    "Train_X_mean",
    "Train_X_std",
    "featValue",
    "featVec",
    "K",
    "T2CUL_99",
    "QCUL_99",
)

ModelId = str | int


class ModelStoreError(SkarvelError):
    """The store file cannot be used (corrupt, locked, unreadable); names the file."""

    def __init__(self, message: str, path: str | None = None) -> None:
        super().__init__(message)
        self.path = path


class StoreMissingError(ModelStoreError, LookupError):
    """A read of a store file that does not exist (a mistyped path, most often)."""


class ModelExistsError(ModelStoreError):
    """A write that would replace a stored model without being asked to."""


@dataclass(frozen=True)
class StoreLocation:
    """The store file a command uses and where that choice came from."""

    path: str
    source: str  # "option", "environment" or "default"

    @property
    def origin(self) -> str:
        return {
            "option": "given as an option",
            "environment": f"from ${STORE_ENV}",
            "default": "the default",
        }.get(self.source, self.source)

    def describe(self) -> str:
        return f"{shown_location(self.path)} ({self.origin})"


def shown_location(location: str) -> str:
    """A store location as messages show it: a file as an absolute path, a server
    address with its password masked."""
    from skarvel.stores._postgres import is_server_url, mask_url

    if is_server_url(location):
        return mask_url(location)
    return os.path.abspath(location)


def store_location(option: str | None = None) -> StoreLocation:
    """The store file: ``option`` when given, else $SKARVEL_MODEL_STORE, else the default."""
    if option is not None:
        return StoreLocation(option, "option")
    if os.environ.get(STORE_ENV):
        return StoreLocation(os.environ[STORE_ENV], "environment")
    return StoreLocation(default_store_path(), "default")


@dataclass(frozen=True)
class ModelEntry:
    """One line of a store listing."""

    model_id: str
    version: str | None  # None for a test model
    test: bool
    stored_at: str
    points: int
    K: int | None


def environment_location(location: str) -> str:
    """``location`` as the sibling modules should find it through $SKARVEL_MODEL_STORE:
    a file as an absolute path (a worker or the drivers may run in another folder),
    a server address unchanged."""
    from skarvel.stores._postgres import is_server_url

    return location if is_server_url(location) else str(Path(location).resolve())


def default_store_path() -> str:
    """The store file: $SKARVEL_MODEL_STORE, else the user's data directory."""
    env = os.environ.get(STORE_ENV)
    if env:
        return env
    if sys.platform == "win32":
        base = os.environ.get("LOCALAPPDATA") or os.path.join(
            os.path.expanduser("~"), "AppData", "Local"
        )
    else:
        base = os.environ.get("XDG_DATA_HOME") or os.path.join(
            os.path.expanduser("~"), ".local", "share"
        )
    return os.path.join(base, "skarvel", STORE_FILE)


def _key(value: Any, what: str) -> str:
    # Ids travel unchanged from the request; integers and texts name the same model.
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        raise TypeError(f"model {what} must be a text, not {type(value).__name__}")
    text = str(value)
    # Ids and versions are printed in listings and messages: no control characters.
    if not text or not text.isprintable():
        raise ValueError(f"model {what} {text!r} must be non-empty printable text")
    return text


def _plain(obj: Any) -> Any:
    # numpy scalars and arrays, as a trainer may hand them over.
    if hasattr(obj, "tolist"):
        return obj.tolist()
    raise TypeError(f"{type(obj).__name__} is not a JSON value")


def check_record(record: Any) -> None:
    """Refuse a record that the drivers could not use, naming the first missing key."""
    if not isinstance(record, Mapping):
        raise ValueError(f"a model record must be a mapping, not {type(record).__name__}")
    for key in ("pointInfo", "trainTime", "para"):
        if key not in record:
            raise ValueError(f"the model record has no '{key}'")
    para = record["para"]
    if not isinstance(para, Mapping) or "Model_info" not in para:
        raise ValueError("the model record's 'para' has no 'Model_info'")
    info = para["Model_info"]
    if not isinstance(info, Mapping):
        raise ValueError("the model record's 'Model_info' is not a mapping")
    missing = [k for k in MODEL_INFO_KEYS if k not in info]
    if missing:
        raise ValueError("the model record's 'Model_info' lacks " + ", ".join(missing))


def encode_record(record: Mapping[str, Any]) -> str:
    """JSON text of a checked record; strict JSON, so non-finite numbers are refused."""
    check_record(record)
    try:
        return json.dumps(record, default=_plain, allow_nan=False, ensure_ascii=False)
    except RecursionError:
        raise ValueError("the model record is nested too deeply to be stored") from None
    except ValueError as exc:
        raise ValueError(f"the model record holds a number that is not finite ({exc})") from None


def _summary(text: str) -> dict[str, Any]:
    try:
        record = json.loads(text)
        points = len(record.get("pointInfo") or [])
        k = record.get("para", {}).get("Model_info", {}).get("K")
        return {"points": points, "K": k if isinstance(k, int) else None}
    except (ValueError, AttributeError, TypeError, RecursionError):
        return {"points": 0, "K": None}


class ModelStore(ABC):
    """Where model records live. ``get`` and ``get_test`` return a fresh copy each call."""

    location: str

    @abstractmethod
    def put(
        self, model_id: ModelId, version: str, record: Mapping[str, Any], *, replace: bool = True
    ) -> None:
        """Store the record of a versioned model; one already stored under the same id
        and version is replaced, or with ``replace`` false refused (ModelExistsError)."""

    @abstractmethod
    def get(self, model_id: ModelId, version: str) -> dict[str, Any]:
        """The record; LookupError naming id and version when there is none
        (StoreMissingError, also a LookupError, when the store itself does not exist)."""

    @abstractmethod
    def put_test(
        self, model_id: ModelId, record: Mapping[str, Any], *, replace: bool = True
    ) -> None:
        """Store a test model, replacing one of the same id unless ``replace`` is false."""

    @abstractmethod
    def get_test(self, model_id: ModelId) -> dict[str, Any]:
        """The test model's record; LookupError naming the id when there is none."""

    @abstractmethod
    def list(self, test: bool | None = None) -> builtins.list[ModelEntry]:
        """All models (only test or only versioned ones when ``test`` is given);
        StoreMissingError when the store does not exist."""

    @abstractmethod
    def exists(self) -> bool:
        """Whether the store has been created."""

    @abstractmethod
    def delete(self, model_id: ModelId, version: str) -> bool:
        """Remove a versioned model; True when one was removed."""

    @abstractmethod
    def delete_test(self, model_id: ModelId) -> bool:
        """Remove a test model; True when one was removed."""


# The layout of the store, kept under this kind in the schema_version table
# (see skarvel.stores._schema). Version 1 is the two tables below, as the store has
# had them from the start. A new layout raises SCHEMA_VERSION and adds the
# step from the version before to _UPGRADES; stores are upgraded by the first
# write that finds them older.
SCHEMA_KIND = "models"
SCHEMA_VERSION = 1
_UPGRADES: dict[int, _schema.Step] = {}

# The two tables, in SQL that SQLite and PostgreSQL both take.
_TABLES = ("models", "test_models")
_SCHEMA = (
    """CREATE TABLE IF NOT EXISTS models (
        model_id  TEXT NOT NULL,
        version   TEXT NOT NULL,
        record    TEXT NOT NULL,
        stored_at TEXT NOT NULL,
        PRIMARY KEY (model_id, version))""",
    """CREATE TABLE IF NOT EXISTS test_models (
        model_id  TEXT NOT NULL PRIMARY KEY,
        record    TEXT NOT NULL,
        stored_at TEXT NOT NULL)""",
)


def _now() -> str:
    return datetime.now(UTC).strftime("%Y-%m-%d %H:%M:%S")


# The records last decoded, by store and record: the JSON text read and the
# decoded record in pickled form. A read that finds the very same text again
# unpickles it (a fresh copy, some ten times faster than decoding the JSON of
# a large model, which every assessment call would otherwise do); any other
# text is decoded and kept instead. Process-wide, as a store object is made
# for each lookup; the records read least recently go first once more than
# _DECODED_MAX of them or _DECODED_BYTES of text and pickles are kept.
_DECODED: OrderedDict[tuple[str, str], tuple[str, bytes]] = OrderedDict()
_DECODED_LOCK = threading.Lock()
_DECODED_MAX = 16
_DECODED_BYTES = 64 << 20


def _keep_decoded(key: tuple[str, str], text: str, pickled: bytes) -> None:
    with _DECODED_LOCK:
        _DECODED[key] = (text, pickled)
        _DECODED.move_to_end(key)
        held = sum(len(t) + len(p) for t, p in _DECODED.values())
        while _DECODED and (len(_DECODED) > _DECODED_MAX or held > _DECODED_BYTES):
            _, (t, p) = _DECODED.popitem(last=False)
            held -= len(t) + len(p)


class _SQLModelStore(ModelStore):
    """What both SQL back ends share: the two tables, the records as JSON text,
    and the reads and writes of one record. Its SQL is written with ``?``
    placeholders; a back end whose driver wants another style translates them
    in ``_write`` and ``_read_one``.

    A store object creates or upgrades the tables in its first write, and checks
    the schema version in its first read; later operations do neither.
    """

    _dialect: _schema.Dialect
    _ready = False  # the tables are there, at SCHEMA_VERSION, for this object
    _checked = False  # the schema version has been found readable

    def _schema_failure(self, exc: _schema.SchemaError) -> ModelStoreError:
        return ModelStoreError(str(exc), self.location)

    def _check_version(self, conn: Any, has_tables: bool) -> None:
        """Refuse a store of a newer layout (once per object)."""
        if self._checked:
            return
        try:
            _schema.check_readable(
                conn,
                self._dialect,
                SCHEMA_KIND,
                f"model store {self.location}",
                known=SCHEMA_VERSION,
                has_tables=has_tables,
            )
        except _schema.SchemaError as exc:
            raise self._schema_failure(exc) from None
        self._checked = True

    def _prepare(self, conn: Any, present: set[str]) -> None:
        """Create or upgrade the tables, in the caller's write transaction;
        ``present`` names those of the two tables that exist."""
        try:
            _schema.prepare(
                conn,
                self._dialect,
                SCHEMA_KIND,
                f"model store {self.location}",
                current=SCHEMA_VERSION,
                has_tables=bool(present),
                create=_SCHEMA,
                steps=_UPGRADES,
            )
        except _schema.SchemaError as exc:
            raise self._schema_failure(exc) from None
        if present:
            # One of the two dropped behind the store's back: made again, empty.
            for table, stmt in zip(_TABLES, _SCHEMA):
                if table not in present:
                    conn.execute(stmt)

    @abstractmethod
    def _write(self, sql: str, params: tuple) -> int:
        """Runs one statement in a write transaction; the rows it changed."""

    @abstractmethod
    def _read_one(self, table: str, where: str, params: tuple) -> str | None:
        """The record text of the row of ``table`` matching ``where``, or None."""

    def _decode(self, text: str, what: str) -> dict[str, Any]:
        key = (self.location, what)
        with _DECODED_LOCK:
            kept = _DECODED.get(key)
        if kept is not None and kept[0] == text:
            return pickle.loads(kept[1])
        try:
            record = json.loads(text)
        except RecursionError:
            raise ModelStoreError(
                f"model store {self.location}: the record of {what} is damaged: "
                "it is nested too deeply to be read",
                self.location,
            ) from None
        except ValueError as exc:
            raise ModelStoreError(
                f"model store {self.location}: the record of {what} is damaged: {exc}",
                self.location,
            ) from exc
        if not isinstance(record, dict):
            raise ModelStoreError(
                f"model store {self.location}: the record of {what} is damaged: "
                f"it is a JSON {type(record).__name__}, not an object",
                self.location,
            )
        try:
            pickled = pickle.dumps(record, protocol=pickle.HIGHEST_PROTOCOL)
        except RecursionError:
            return record  # too deep to keep; decoded again next time
        _keep_decoded(key, text, pickled)
        return record

    def put(
        self, model_id: ModelId, version: str, record: Mapping[str, Any], *, replace: bool = True
    ) -> None:
        mid, ver = _key(model_id, "id"), _key(version, "version")
        if ver == TEST_VERSION:
            # The drivers never ask the versioned lookup for this version.
            raise ValueError(f"the version {TEST_VERSION!r} is reserved for test models")
        text = encode_record(record)
        conflict = (
            "DO UPDATE SET record = excluded.record, stored_at = excluded.stored_at"
            if replace
            else "DO NOTHING"
        )
        written = self._write(
            "INSERT INTO models (model_id, version, record, stored_at) VALUES (?, ?, ?, ?) "
            f"ON CONFLICT (model_id, version) {conflict}",
            (mid, ver, text, _now()),
        )
        if not written:
            raise ModelExistsError(
                f"the model store {self.location} already holds model {mid!r} version {ver!r}",
                self.location,
            )

    def get(self, model_id: ModelId, version: str) -> dict[str, Any]:
        mid, ver = _key(model_id, "id"), _key(version, "version")
        text = self._read_one("models", "model_id = ? AND version = ?", (mid, ver))
        if text is None:
            raise LookupError(
                f"no model with id {mid!r} and version {ver!r} in the model store {self.location}"
            )
        return self._decode(text, f"model {mid!r} version {ver!r}")

    def put_test(
        self, model_id: ModelId, record: Mapping[str, Any], *, replace: bool = True
    ) -> None:
        mid = _key(model_id, "id")
        text = encode_record(record)
        conflict = (
            "DO UPDATE SET record = excluded.record, stored_at = excluded.stored_at"
            if replace
            else "DO NOTHING"
        )
        written = self._write(
            "INSERT INTO test_models (model_id, record, stored_at) VALUES (?, ?, ?) "
            f"ON CONFLICT (model_id) {conflict}",
            (mid, text, _now()),
        )
        if not written:
            raise ModelExistsError(
                f"the model store {self.location} already holds test model {mid!r}", self.location
            )

    def get_test(self, model_id: ModelId) -> dict[str, Any]:
        mid = _key(model_id, "id")
        text = self._read_one("test_models", "model_id = ?", (mid,))
        if text is None:
            raise LookupError(f"no test model with id {mid!r} in the model store {self.location}")
        return self._decode(text, f"test model {mid!r}")


class SQLiteModelStore(_SQLModelStore):
    """The embedded store: one SQLite file in WAL mode.

    Each operation opens its own connection, so one store object may be used
    from several threads; every write is a single transaction, so a reader
    sees the whole old record or the whole new one. Reads open the file
    read-only, so that a store on a read-only file system (or a read-only
    copy) can still be read.
    """

    _dialect = _schema.SQLITE

    def __init__(self, path: str | None = None, *, timeout: float = 5.0) -> None:
        self.location = os.fspath(path) if path is not None else default_store_path()
        self.timeout = float(timeout)

    def __repr__(self) -> str:
        return f"SQLiteModelStore({self.location!r})"

    # -- connections -------------------------------------------------------

    def exists(self) -> bool:
        return os.path.exists(self.location)

    def _missing(self) -> StoreMissingError:
        return StoreMissingError(f"no model store at {self.location}", self.location)

    def _fail(self, exc: sqlite3.Error) -> ModelStoreError:
        text = str(exc)
        if "readonly" in text or "read-only" in text:
            msg = (
                f"model store {self.location} is read-only, so nothing can be stored in it: {text}"
            )
        elif "locked" in text or "busy" in text:
            msg = (
                f"model store {self.location} is locked by another process "
                f"(waited {self.timeout:g} s): {text}"
            )
        elif isinstance(exc, sqlite3.DatabaseError) and "not a database" in text:
            msg = f"model store {self.location} is not a model store or is damaged: {text}"
        else:
            msg = f"model store {self.location}: {text}"
        return ModelStoreError(msg, self.location)

    @contextmanager
    def _connect(self, write: bool) -> Iterator[sqlite3.Connection]:
        """A connection for one operation; reads open the file read-only.

        Reads never create the file, so a mistyped path is not left behind as
        an empty store: they raise StoreMissingError instead.
        """
        if not write and not os.path.exists(self.location):
            raise self._missing()
        if write:
            folder = os.path.dirname(os.path.abspath(self.location))
            try:
                os.makedirs(folder, exist_ok=True)
            except OSError as exc:
                raise ModelStoreError(
                    f"model store {self.location}: cannot create its folder: {exc}", self.location
                ) from exc
            # Writing needs the folder too, for the journal beside the file.
            if not os.access(folder, os.W_OK) or (
                os.path.exists(self.location) and not os.access(self.location, os.W_OK)
            ):
                raise ModelStoreError(
                    f"model store {self.location} is read-only, so nothing can be stored in it",
                    self.location,
                )
        conn = None
        try:
            conn = self._open(write)
            conn.execute(f"PRAGMA busy_timeout = {int(self.timeout * 1000)}")
            if write:
                self._ensure_wal(conn)
            yield conn
        except sqlite3.Error as exc:
            raise self._fail(exc) from exc
        finally:
            if conn is not None:
                conn.close()

    def _open(self, write: bool) -> sqlite3.Connection:
        # isolation_level None: transactions are begun explicitly.
        if write:
            return sqlite3.connect(self.location, timeout=self.timeout, isolation_level=None)
        uri = Path(os.path.abspath(self.location)).as_uri() + "?mode=ro"
        conn = sqlite3.connect(uri, uri=True, timeout=self.timeout, isolation_level=None)
        try:
            # Reading a WAL file needs its shared-memory file beside it, which a
            # read-only folder cannot hold; there nobody can change the file
            # either, so it is read as immutable.
            conn.execute("SELECT count(*) FROM sqlite_master").fetchone()
        except sqlite3.OperationalError:
            conn.close()
            folder = os.path.dirname(os.path.abspath(self.location))
            if os.access(folder, os.W_OK):
                raise
            conn = sqlite3.connect(
                uri + "&immutable=1", uri=True, timeout=self.timeout, isolation_level=None
            )
        return conn

    def _ensure_wal(self, conn: sqlite3.Connection) -> None:
        """Switch the file to WAL mode (once per file; later calls only read it).

        The switch needs the file to itself, and SQLite answers "locked" at
        once, without its busy handler, when another connection is opening or
        switching the same fresh file; so the switch is retried up to the
        timeout.
        """
        deadline = time.monotonic() + self.timeout
        pause = 0.001
        while True:
            try:
                mode = conn.execute("PRAGMA journal_mode").fetchone()[0]
                if str(mode).lower() != "wal":
                    conn.execute("PRAGMA journal_mode = WAL")
                return
            except sqlite3.OperationalError as exc:
                text = str(exc)
                if ("locked" not in text and "busy" not in text) or time.monotonic() >= deadline:
                    raise
            time.sleep(pause)
            pause = min(pause * 2, 0.05)

    def _has_table(self, conn: sqlite3.Connection, table: str) -> bool:
        row = conn.execute(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (table,)
        ).fetchone()
        return row is not None

    def _model_tables(self, conn: sqlite3.Connection) -> set[str]:
        return {table for table in _TABLES if self._has_table(conn, table)}

    def _write(self, sql: str, params: tuple) -> int:
        with self._connect(write=True) as conn:
            try:
                return self._write_in(conn, sql, params)
            except sqlite3.OperationalError as exc:
                # The file was replaced since this object prepared it: once more,
                # preparing the new one.
                if not self._ready or "no such table" not in str(exc):
                    raise
                self._ready = False
                return self._write_in(conn, sql, params)

    def _write_in(self, conn: sqlite3.Connection, sql: str, params: tuple) -> int:
        # The write lock is taken before the schema is read: a transaction
        # that began as a read and then wrote would fail at once, without
        # waiting, whenever another connection wrote in between.
        conn.execute("BEGIN IMMEDIATE")
        try:
            if not self._ready:
                self._prepare(conn, self._model_tables(conn))
            count = conn.execute(sql, params).rowcount
            conn.execute("COMMIT")
        except BaseException:
            if conn.in_transaction:
                conn.execute("ROLLBACK")
            raise
        self._ready = self._checked = True
        return count

    def _read_one(self, table: str, where: str, params: tuple) -> str | None:
        with self._connect(write=False) as conn:
            if not self._checked:
                self._check_version(conn, bool(self._model_tables(conn)))
            if not self._has_table(conn, table):
                return None
            row = conn.execute(f"SELECT record FROM {table} WHERE {where}", params).fetchone()
            return None if row is None else row[0]

    def list(self, test: bool | None = None) -> builtins.list[ModelEntry]:
        entries: list[ModelEntry] = []
        with self._connect(write=False) as conn:
            conn.execute("BEGIN")  # one snapshot for both tables
            try:
                if not self._checked:
                    self._check_version(conn, bool(self._model_tables(conn)))
                if test is not True and self._has_table(conn, "models"):
                    for mid, ver, text, at in conn.execute(
                        "SELECT model_id, version, record, stored_at FROM models "
                        "ORDER BY model_id, version"
                    ):
                        entries.append(ModelEntry(mid, ver, False, at, **_summary(text)))
                if test is not False and self._has_table(conn, "test_models"):
                    for mid, text, at in conn.execute(
                        "SELECT model_id, record, stored_at FROM test_models ORDER BY model_id"
                    ):
                        entries.append(ModelEntry(mid, None, True, at, **_summary(text)))
            finally:
                conn.execute("COMMIT")
        return entries

    def delete(self, model_id: ModelId, version: str) -> bool:
        mid, ver = _key(model_id, "id"), _key(version, "version")
        if not self.exists():
            return False
        return self._write("DELETE FROM models WHERE model_id = ? AND version = ?", (mid, ver)) > 0

    def delete_test(self, model_id: ModelId) -> bool:
        mid = _key(model_id, "id")
        if not self.exists():
            return False
        return self._write("DELETE FROM test_models WHERE model_id = ?", (mid,)) > 0


def open_store(location: str | None = None, *, timeout: float = 5.0) -> ModelStore:
    """The store at ``location`` (a file path or a ``postgresql://`` URL), else at the
    default place."""
    from skarvel.stores._postgres import is_postgres_url, is_server_url, mask_url

    where = location if location is not None else default_store_path()
    if is_postgres_url(where):
        return PostgresModelStore(str(where), timeout=timeout)
    if is_server_url(where):
        shown = mask_url(str(where))
        raise ModelStoreError(
            f"model store {shown}: only SQLite store files and postgresql:// addresses "
            "are supported",
            shown,
        )
    return SQLiteModelStore(where, timeout=timeout)


# -- PostgreSQL --------------------------------------------------------------------

# Writers that create or upgrade the tables take this transaction-scoped
# advisory lock first, so that two of them doing so at once do not collide.
_PG_LOCK = 0x736B6D6F  # "skmo"


class PostgresModelStore(_SQLModelStore):
    """The shared store: the same two tables on a PostgreSQL server.

    Each operation takes a connection from the process's pool for the URL
    (see skarvel.stores._postgres) and gives it back; every write is one transaction
    (a reader sees the whole old record or the whole new one), reads run in
    read-only transactions. Records are kept as the same JSON text as in
    SQLite, so key order survives. The location shown in every message is the
    URL with its password masked.
    """

    _dialect = _schema.POSTGRES

    def __init__(self, url: str, *, timeout: float = 5.0) -> None:
        from skarvel.stores._postgres import mask_url

        self.url = url
        self.location = mask_url(url)
        self.timeout = float(timeout)

    def __repr__(self) -> str:
        return f"PostgresModelStore({self.location!r})"

    def _fail(self, exc: BaseException) -> ModelStoreError:
        from skarvel.stores._postgres import error_text, psycopg_module

        errors = psycopg_module().errors
        text = error_text(exc, self.url)
        if isinstance(exc, (errors.LockNotAvailable, errors.QueryCanceled)):
            msg = (
                f"model store {self.location} is locked by another process "
                f"(waited {self.timeout:g} s): {text}"
            )
        elif isinstance(exc, (errors.InsufficientPrivilege, errors.ReadOnlySqlTransaction)):
            msg = (
                f"model store {self.location} is read-only, so nothing can be stored in it: {text}"
            )
        elif isinstance(exc, errors.OperationalError) or not isinstance(exc, errors.Error):
            msg = f"model store {self.location}: cannot connect: {text}"
        else:
            msg = f"model store {self.location}: {text}"
        return ModelStoreError(msg, self.location)

    @contextmanager
    def _connect(self, write: bool) -> Iterator[Any]:
        from skarvel.stores._postgres import connect

        with connect(self.url, self.timeout, self._fail, read_only=not write) as conn:
            yield conn

    def _missing(self) -> StoreMissingError:
        return StoreMissingError(
            f"no model store at {self.location} (the database holds no model tables yet; "
            "storing a model creates them)",
            self.location,
        )

    @staticmethod
    def _tables(conn: Any) -> set[str]:
        row = conn.execute(
            "SELECT to_regclass('models') IS NOT NULL, to_regclass('test_models') IS NOT NULL"
        ).fetchone()
        return {name for name, there in zip(("models", "test_models"), row) if there}

    def exists(self) -> bool:
        with self._connect(write=False) as conn:
            return bool(self._tables(conn))

    def _write(self, sql: str, params: tuple) -> int:
        from skarvel.stores._postgres import psycopg_module

        errors = psycopg_module().errors
        with self._connect(write=True) as conn:
            try:
                return self._write_in(conn, sql, params)
            except errors.UndefinedTable:
                # The tables were dropped since this object prepared them: once
                # more, creating them anew.
                if not self._ready:
                    raise
                self._ready = False
                return self._write_in(conn, sql, params)

    def _write_in(self, conn: Any, sql: str, params: tuple) -> int:
        with conn.transaction():
            conn.execute(f"SET LOCAL lock_timeout = {int(self.timeout * 1000)}")
            if not self._ready:
                conn.execute("SELECT pg_advisory_xact_lock(%s)", (_PG_LOCK,))
                self._prepare(conn, self._tables(conn))
            # psycopg's placeholders are %s (the shared SQL holds no literal ?).
            count = int(conn.execute(sql.replace("?", "%s"), params).rowcount)
        self._ready = self._checked = True
        return count

    def _read_one(self, table: str, where: str, params: tuple) -> str | None:
        with self._connect(write=False) as conn:
            tables = self._tables(conn)
            self._check_version(conn, bool(tables))
            if table not in tables:
                raise self._missing()
            where = where.replace("?", "%s")
            row = conn.execute(f"SELECT record FROM {table} WHERE {where}", params).fetchone()
            return None if row is None else str(row[0])

    def list(self, test: bool | None = None) -> builtins.list[ModelEntry]:
        entries: list[ModelEntry] = []
        with self._connect(write=False) as conn:
            conn.isolation_level = 3  # REPEATABLE READ: one snapshot for both tables
            with conn.transaction():
                tables = self._tables(conn)
                self._check_version(conn, bool(tables))
                if not tables:
                    raise self._missing()
                if test is not True and "models" in tables:
                    for mid, ver, text, at in conn.execute(
                        "SELECT model_id, version, record, stored_at FROM models "
                        'ORDER BY model_id COLLATE "C", version COLLATE "C"'
                    ):
                        entries.append(ModelEntry(mid, ver, False, at, **_summary(text)))
                if test is not False and "test_models" in tables:
                    for mid, text, at in conn.execute(
                        "SELECT model_id, record, stored_at FROM test_models "
                        'ORDER BY model_id COLLATE "C"'
                    ):
                        entries.append(ModelEntry(mid, None, True, at, **_summary(text)))
        return entries

    def _delete(self, table: str, where: str, params: tuple) -> bool:
        with self._connect(write=True) as conn:
            with conn.transaction():
                tables = self._tables(conn)
                if table not in tables:
                    return False
                conn.execute(f"SET LOCAL lock_timeout = {int(self.timeout * 1000)}")
                if not self._ready:
                    conn.execute("SELECT pg_advisory_xact_lock(%s)", (_PG_LOCK,))
                    self._prepare(conn, tables)
                count = int(conn.execute(f"DELETE FROM {table} WHERE {where}", params).rowcount)
            self._ready = self._checked = True
            return count > 0

    def delete(self, model_id: ModelId, version: str) -> bool:
        mid, ver = _key(model_id, "id"), _key(version, "version")
        return self._delete("models", "model_id = %s AND version = %s", (mid, ver))

    def delete_test(self, model_id: ModelId) -> bool:
        mid = _key(model_id, "id")
        return self._delete("test_models", "model_id = %s", (mid,))
