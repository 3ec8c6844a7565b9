"""The results store: what every fleet run found, kept over time.

Four tables, on SQLite (the embedded default, a file beside the model store)
or on a PostgreSQL server (a ``postgresql://`` URL):

``fleet_runs``
    one row per run: its id, the plan (as given and as read), the plan's
    seed, the package version, where it ran, start and end times, the counts.
``fleet_models``
    one row per run and model: the model's seed, ``ok`` or ``failed``, the
    checks, and the whole result as JSON (error document included).
``fleet_rates``
    one row per run, model, point and fault size: the detection and the
    false-alarm rate, the reconstruction precision (and for a sweep the share
    of rows the statistic detected).
``fleet_points``
    one row per run, model and point of a sweep: the minimum detectable and
    isolable faults, the guaranteed amplitude, the point blamed instead.

Rows are keyed by run and model, and a model's rows are written in one
transaction only when its row is new: a task that Dask ran twice (its worker
died after finishing it) cannot double a row.

**A run's heartbeat.** The client of a run refreshes ``heartbeat_at`` while the
run goes on; a run still "running" whose heartbeat is older than the store's
lease (``SKARVEL_FLEET_LEASE`` seconds, 60 by default) lost its client (killed,
its machine gone) and is reported as "interrupted", the state that
``skarvel fleet PLAN --resume`` takes up.

**Schema versions.** The table ``schema_version`` holds this store's version
under the kind "results"; a store with the tables but no such row is version 1
(before the heartbeat). A store is brought up to date when it is first opened,
in one transaction; one written by a newer skarvel-recon is refused.
"""

from __future__ import annotations

import json
import math
import os
import sqlite3
import threading
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import UTC, datetime
from typing import Any

from skarvel.stores._postgres import is_postgres_url, is_server_url, mask_url
from skarvel.stores.models import ModelStoreError, StoreMissingError, default_store_path

__all__ = [
    "LEASE_ENV",
    "DEFAULT_LEASE",
    "SCHEMA_VERSION",
    "RESULTS_ENV",
    "RESULTS_FILE",
    "RUN_FIELDS",
    "ResultsStoreError",
    "ResultsStore",
    "default_results_location",
    "open_results",
]

RESULTS_ENV = "SKARVEL_RESULTS_STORE"
RESULTS_FILE = "fleet-results.sqlite3"
LEASE_ENV = "SKARVEL_FLEET_LEASE"
DEFAULT_LEASE = 60.0  # seconds without a heartbeat before a running run counts as interrupted
SCHEMA_KIND = "results"
SCHEMA_VERSION = 2
TIME_FORMAT = "%Y-%m-%d %H:%M:%S.%f"  # what the client writes, in UTC (milliseconds)
# What a run's summary holds, as the store lists runs and the report shows them.
RUN_FIELDS = (
    "run_id",
    "plan_name",
    "seed",
    "job",
    "package",
    "cluster",
    "started_at",
    "ended_at",
    "status",
    "models",
    "failed",
    "heartbeat_at",
)
# The states a run is in: "running" (its client alive), "finished", "interrupted"
# (stopped by a signal or the loss of its cluster, or its client gone silent) and
# "failed" (its client stopped on an error of its own).
UNFINISHED = ("interrupted", "failed")

_SCHEMA = (
    """CREATE TABLE IF NOT EXISTS fleet_runs (
        run_id      TEXT NOT NULL PRIMARY KEY,
        plan_name   TEXT NOT NULL,
        plan        TEXT NOT NULL,
        plan_text   TEXT NOT NULL,
        seed        BIGINT NOT NULL,
        job         TEXT NOT NULL,
        package     TEXT NOT NULL,
        cluster     TEXT NOT NULL,
        started_at  TEXT NOT NULL,
        ended_at    TEXT,
        status      TEXT NOT NULL,
        models      INTEGER NOT NULL,
        failed      INTEGER NOT NULL DEFAULT 0,
        heartbeat_at TEXT)""",
    """CREATE TABLE IF NOT EXISTS fleet_models (
        run_id      TEXT NOT NULL,
        model_id    TEXT NOT NULL,
        version     TEXT NOT NULL,
        seed        BIGINT NOT NULL,
        status      TEXT NOT NULL,
        checks      TEXT NOT NULL,
        error       TEXT,
        result      TEXT NOT NULL,
        PRIMARY KEY (run_id, model_id, version))""",
    """CREATE TABLE IF NOT EXISTS fleet_rates (
        run_id      TEXT NOT NULL,
        model_id    TEXT NOT NULL,
        version     TEXT NOT NULL,
        point       TEXT NOT NULL,
        position    INTEGER NOT NULL,
        sigma       DOUBLE PRECISION NOT NULL,
        amplitude   DOUBLE PRECISION,
        detection_rate DOUBLE PRECISION,
        false_alarm_rate DOUBLE PRECISION,
        reconstruction_precision DOUBLE PRECISION,
        detected    DOUBLE PRECISION,
        PRIMARY KEY (run_id, model_id, version, position, sigma))""",
    """CREATE TABLE IF NOT EXISTS fleet_points (
        run_id      TEXT NOT NULL,
        model_id    TEXT NOT NULL,
        version     TEXT NOT NULL,
        point       TEXT NOT NULL,
        position    INTEGER NOT NULL,
        min_detectable_sigma DOUBLE PRECISION,
        min_detectable DOUBLE PRECISION,
        min_isolable_sigma DOUBLE PRECISION,
        min_isolable DOUBLE PRECISION,
        guaranteed_sigma DOUBLE PRECISION,
        most_blamed TEXT,
        most_blamed_share DOUBLE PRECISION,
        PRIMARY KEY (run_id, model_id, version, position))""",
)
_VERSION_TABLE = """CREATE TABLE IF NOT EXISTS schema_version (
        kind        TEXT NOT NULL PRIMARY KEY,
        version     INTEGER NOT NULL)"""
# What brings a store of version N to N + 1.
_UPGRADES: dict[int, tuple[str, ...]] = {
    1: ("ALTER TABLE fleet_runs ADD COLUMN heartbeat_at TEXT",),
}
_PG_LOCK = 0x736B7273  # "skrs": writers creating or upgrading the tables of a database


class ResultsStoreError(ModelStoreError):
    """The results store cannot be used; the message names it (password masked).

    ``transient`` is true when the cause is the server's connection (lost, refused,
    the server restarting, too many clients): the same write may succeed later."""

    transient: bool = False


def default_results_location(model_store: str | None = None) -> str:
    """$SKARVEL_RESULTS_STORE, else beside the model store: the same PostgreSQL
    database for a server store, a file in the same folder for a store file."""
    env = os.environ.get(RESULTS_ENV)
    if env:
        return env
    where = model_store if model_store is not None else default_store_path()
    if is_server_url(where):
        return where
    return os.path.join(os.path.dirname(os.path.abspath(where)), RESULTS_FILE)


def lease_setting(value: float | None = None) -> float:
    """The lease in seconds: ``value``, else $SKARVEL_FLEET_LEASE, else 60."""
    if value is None:
        text = os.environ.get(LEASE_ENV, "").strip()
        if not text:
            return DEFAULT_LEASE
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not math.isfinite(value) or value <= 0:
            raise ResultsStoreError(
                f"{LEASE_ENV} must be a positive number of seconds, not {text!r}", LEASE_ENV
            )
        return value
    value = float(value)
    if not math.isfinite(value) or value <= 0:
        raise ValueError(f"the lease must be a positive number of seconds, not {value!r}")
    return value


def parse_time(text: str | None) -> datetime | None:
    """A time as the client writes it (UTC), None when there is none or it is unreadable."""
    if not text:
        return None
    for form in (TIME_FORMAT, "%Y-%m-%d %H:%M:%S"):
        try:
            return datetime.strptime(text, form).replace(tzinfo=UTC)
        except ValueError:
            continue
    return None


@dataclass(frozen=True)
class _Dialect:
    postgres: bool

    def sql(self, text: str) -> str:
        # The statements are written with "?" (no literal one appears in them).
        return text.replace("?", "%s") if self.postgres else text


class ResultsStore:
    """Runs and their per-model results. Every operation opens its own connection;
    the tables are made (or upgraded) once, when the store is first used.

    ``lease``: seconds without a heartbeat after which a "running" run is reported
    as "interrupted" (default: $SKARVEL_FLEET_LEASE, else 60)."""

    def __init__(self, location: str, *, timeout: float = 10.0, lease: float | None = None) -> None:
        self.url = location
        self.postgres = is_postgres_url(location)
        if is_server_url(location) and not self.postgres:
            shown = mask_url(location)
            raise ResultsStoreError(
                f"results store {shown}: only SQLite files and postgresql:// addresses are "
                "supported",
                shown,
            )
        self.location = mask_url(location) if self.postgres else os.path.abspath(location)
        self.timeout = float(timeout)
        self.lease = lease_setting(lease)
        self._dialect = _Dialect(self.postgres)
        self._ready = False
        self._ready_lock = threading.Lock()

    def __repr__(self) -> str:
        return f"ResultsStore({self.location!r})"

    # -- connections -------------------------------------------------------------

    def _fail(self, exc: BaseException) -> ResultsStoreError:
        from skarvel.stores._postgres import error_text

        text = error_text(exc, self.url) if self.postgres else str(exc)
        error = ResultsStoreError(f"results store {self.location}: {text}", self.location)
        error.transient = self.postgres and _connection_lost(exc)
        return error

    @contextmanager
    def _connection(self, write: bool) -> Iterator[Any]:
        """A cursor-like ``execute(sql, params)`` inside one transaction, on a store whose
        tables are not looked at."""
        if self.postgres:
            from skarvel.stores._postgres import connect

            with connect(self.url, self.timeout, self._fail, read_only=not write) as conn:
                with conn.transaction():
                    if write:
                        conn.execute(f"SET LOCAL lock_timeout = {int(self.timeout * 1000)}")
                    yield _Cursor(conn, self._dialect)
            return
        if not write and not os.path.exists(self.location):
            raise self._missing()
        conn = None
        try:
            if write:
                os.makedirs(os.path.dirname(self.location) or ".", exist_ok=True)
            conn = sqlite3.connect(self.location, timeout=self.timeout, isolation_level=None)
            if write:
                conn.execute("PRAGMA journal_mode = WAL")
            conn.execute("BEGIN IMMEDIATE" if write else "BEGIN")
            try:
                yield _Cursor(conn, self._dialect)
                conn.execute("COMMIT")
            except BaseException:
                if conn.in_transaction:
                    conn.execute("ROLLBACK")
                raise
        except (sqlite3.Error, OSError) as exc:
            raise self._fail(exc) from exc
        finally:
            if conn is not None:
                conn.close()

    @contextmanager
    def _transaction(self, write: bool) -> Iterator[Any]:
        """As :meth:`_connection`, on a store whose tables are there and up to date
        (made on the first write; a reader of a store without tables sees none)."""
        self._prepare(write)
        with self._connection(write) as cur:
            yield cur

    def _prepare(self, write: bool) -> None:
        if self._ready:
            return
        with self._ready_lock:
            if self._ready:
                return
            if not write:
                # A reader does not create a store; it reads one as it is, brought up
                # to date first when it is older than this code.
                with self._connection(write=False) as cur:
                    if not self._has_tables(cur):
                        return
                    version = self._version(cur)
                if version == SCHEMA_VERSION:
                    self._ready = True
                    return
                self._refuse_newer(version)
            with self._connection(write=True) as cur:
                if self.postgres:
                    # Two clients opening a fresh database at once make its tables once.
                    cur.execute("SELECT pg_advisory_xact_lock(?)", (_PG_LOCK,))
                self._upgrade(cur)
            self._ready = True

    def _version(self, cur: _Cursor) -> int:
        if not self._has_table(cur, "schema_version"):
            return 1
        row = cur.one("SELECT version FROM schema_version WHERE kind = ?", (SCHEMA_KIND,))
        return 1 if row is None else int(row[0])

    def _refuse_newer(self, version: int) -> None:
        if version > SCHEMA_VERSION:
            raise ResultsStoreError(
                f"results store {self.location} has schema version {version}, newer than "
                f"version {SCHEMA_VERSION}, the newest this skarvel-recon knows; "
                "upgrade skarvel-recon to use it",
                self.location,
            )

    def _upgrade(self, cur: _Cursor) -> None:
        fresh = not self._has_tables(cur)
        version = SCHEMA_VERSION if fresh else self._version(cur)
        self._refuse_newer(version)
        for stmt in _SCHEMA:
            cur.execute(stmt)
        cur.execute(_VERSION_TABLE)
        while version < SCHEMA_VERSION:
            for stmt in _UPGRADES[version]:
                cur.execute(stmt)
            version += 1
        if self.postgres:
            cur.execute(
                "INSERT INTO schema_version (kind, version) VALUES (?, ?) "
                "ON CONFLICT (kind) DO UPDATE SET version = EXCLUDED.version",
                (SCHEMA_KIND, version),
            )
        else:
            cur.execute(
                "INSERT OR REPLACE INTO schema_version (kind, version) VALUES (?, ?)",
                (SCHEMA_KIND, version),
            )

    def _missing(self) -> StoreMissingError:
        return StoreMissingError(
            f"no results store at {self.location} (a fleet run creates it)", self.location
        )

    def _has_table(self, cur: _Cursor, name: str) -> bool:
        if self.postgres:
            return bool(cur.one("SELECT to_regclass(?) IS NOT NULL", (name,))[0])
        return (
            cur.one(
                "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                (name,),
            )[0]
            > 0
        )

    def _has_tables(self, cur: _Cursor) -> bool:
        return self._has_table(cur, "fleet_runs")

    # -- writing -----------------------------------------------------------------

    def begin_run(self, run: Mapping[str, Any]) -> None:
        """Record a run as it starts (``status`` "running", its heartbeat now).
        Written again after a lost connection, it changes nothing."""
        with self._transaction(write=True) as cur:
            cur.execute(
                "INSERT INTO fleet_runs (run_id, plan_name, plan, plan_text, seed, job, package, "
                "cluster, started_at, status, models, heartbeat_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (run_id) DO NOTHING",
                (
                    run["run_id"],
                    run["plan_name"],
                    json.dumps(run["plan"], ensure_ascii=False),
                    run["plan_text"],
                    int(run["seed"]),
                    run["job"],
                    run["package"],
                    run["cluster"],
                    run["started_at"],
                    "running",
                    int(run["models"]),
                    run.get("heartbeat_at", run["started_at"]),
                ),
            )

    def claim_run(self, run_id: str, now: str, cluster: str, models: int) -> bool:
        """Mark an unfinished run "running" again for a client that resumes it; False
        when another client holds it (running, with a heartbeat within the lease)."""
        stale = _stamp(_utc_now().timestamp() - self.lease)
        with self._transaction(write=True) as cur:
            changed = cur.execute(
                "UPDATE fleet_runs SET status = 'running', ended_at = NULL, heartbeat_at = ?, "
                "cluster = ?, models = ? WHERE run_id = ? AND (status != 'running' "
                "OR heartbeat_at IS NULL OR heartbeat_at < ? "
                # The same claim again (its answer lost with the connection) holds.
                "OR (heartbeat_at = ? AND cluster = ?))",
                (now, cluster, int(models), run_id, stale, now, cluster),
            ).rowcount
        return bool(changed)

    def heartbeat(self, run_id: str, now: str) -> None:
        """The run's client is alive: its heartbeat is now."""
        with self._transaction(write=True) as cur:
            cur.execute(
                "UPDATE fleet_runs SET heartbeat_at = ? WHERE run_id = ? AND status = 'running'",
                (now, run_id),
            )

    def end_run(self, run_id: str, ended_at: str, status: str, failed: int | None = None) -> None:
        """Record how a run ended; ``failed`` None counts the failed models it holds."""
        with self._transaction(write=True) as cur:
            if failed is None:
                failed = cur.one(
                    "SELECT count(*) FROM fleet_models WHERE run_id = ? AND status != 'ok'",
                    (run_id,),
                )[0]
            cur.execute(
                "UPDATE fleet_runs SET ended_at = ?, status = ?, failed = ? WHERE run_id = ?",
                (ended_at, status, int(failed or 0), run_id),
            )

    def write_model(self, run_id: str, result: Mapping[str, Any]) -> bool:
        """Store one model's result with its rates; False (and nothing written) when the
        run already holds a result for that model."""
        model_id, version = str(result["model_id"]), str(result["version"])
        key = (run_id, model_id, version)
        with self._transaction(write=True) as cur:
            error = result.get("error")
            # One statement decides, also between two clients writing the same model.
            added = cur.execute(
                "INSERT INTO fleet_models (run_id, model_id, version, seed, status, checks, "
                "error, result) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT (run_id, model_id, version) DO NOTHING",
                key
                + (
                    int(result["seed"]),
                    str(result["status"]),
                    json.dumps(result.get("checks", []), ensure_ascii=False),
                    None if error is None else json.dumps(error, ensure_ascii=False),
                    json.dumps(result, ensure_ascii=False),
                ),
            ).rowcount
            if not added:
                return False
            for point in result.get("points") or []:
                for rate in point.get("rates") or []:
                    cur.execute(
                        "INSERT INTO fleet_rates (run_id, model_id, version, point, position, "
                        "sigma, amplitude, detection_rate, false_alarm_rate, "
                        "reconstruction_precision, detected) VALUES "
                        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        key
                        + (
                            point["point"],
                            int(point["position"]),
                            float(rate["sigma"]),
                            _number(rate.get("amplitude")),
                            _number(rate.get("detection_rate")),
                            _number(rate.get("false_alarm_rate")),
                            _number(rate.get("reconstruction_precision")),
                            _number(rate.get("detected")),
                        ),
                    )
                if point.get("min_detectable") is not None:
                    detect, isolate = point["min_detectable"], point.get("min_isolable") or {}
                    cur.execute(
                        "INSERT INTO fleet_points (run_id, model_id, version, point, position, "
                        "min_detectable_sigma, min_detectable, min_isolable_sigma, min_isolable, "
                        "guaranteed_sigma, most_blamed, most_blamed_share) VALUES "
                        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        key
                        + (
                            point["point"],
                            int(point["position"]),
                            _number(detect.get("sigma")),
                            _number(detect.get("raw")),
                            _number(isolate.get("sigma")),
                            _number(isolate.get("raw")),
                            _number(point.get("guaranteed_sigma")),
                            point.get("most_blamed"),
                            _number(point.get("most_blamed_share")),
                        ),
                    )
            return True

    # -- reading -----------------------------------------------------------------

    def _summaries(self, cur: _Cursor, where: str = "", params: Sequence[Any] = ()) -> list[dict]:
        rows = cur.all(f"SELECT {', '.join(RUN_FIELDS)} FROM fleet_runs {where}", params)
        now = _utc_now()
        return [self._as_seen(dict(zip(RUN_FIELDS, row)), now) for row in rows]

    def _as_seen(self, run: dict[str, Any], now: datetime) -> dict[str, Any]:
        """A run as the store reports it: "running" only while its heartbeat is fresh."""
        if run["status"] == "running":
            beat = parse_time(run.get("heartbeat_at") or run.get("started_at"))
            if beat is None or (now - beat).total_seconds() > self.lease:
                run["status"] = "interrupted"
                run["lease_expired"] = True
        return run

    def runs(self) -> list[dict[str, Any]]:
        """Every run, oldest first; a "running" run whose client has gone silent for
        longer than the lease is reported "interrupted" (with ``lease_expired``)."""
        with self._transaction(write=False) as cur:
            if not self._has_tables(cur):
                raise self._missing()
            runs = self._summaries(cur)
        # Sorted here: a server's collation need not order texts by code point.
        return sorted(runs, key=lambda r: (r["started_at"], r["run_id"]))

    def run_info(self, run_id: str) -> dict[str, Any]:
        """A run's summary with its plan, without its results; LookupError naming it
        when the store has no such run."""
        with self._transaction(write=False) as cur:
            found = (
                self._summaries(cur, "WHERE run_id = ?", (run_id,))
                if (self._has_tables(cur))
                else []
            )
            row = (
                cur.one("SELECT plan, plan_text FROM fleet_runs WHERE run_id = ?", (run_id,))
                if found
                else None
            )
        if not found or row is None:
            raise LookupError(f"no fleet run {run_id!r} in the results store {self.location}")
        info = found[0]
        info["plan"] = json.loads(row[0])
        info["plan_text"] = row[1]
        return info

    def model_keys(self, run_id: str) -> set[tuple[str, str]]:
        """The (model id, version) pairs whose results the run holds."""
        with self._transaction(write=False) as cur:
            if not self._has_tables(cur):
                return set()
            return {
                (str(m), str(v))
                for m, v in cur.all(
                    "SELECT model_id, version FROM fleet_models WHERE run_id = ?", (run_id,)
                )
            }

    def load_run(self, run_id: str) -> dict[str, Any]:
        """A run with its plan and every model's result (in model order);
        LookupError naming it when the store has no such run."""
        info = self.run_info(run_id)
        with self._transaction(write=False) as cur:
            models = cur.all(
                "SELECT result FROM fleet_models WHERE run_id = ? ORDER BY model_id, version",
                (run_id,),
            )
        info["results"] = sorted(
            (json.loads(m[0]) for m in models), key=lambda r: (r["model_id"], r["version"])
        )
        return info

    def rate_rows(self, run_id: str) -> list[tuple[Any, ...]]:
        """The flat rate rows of a run: model, version, point, sigma, detection rate."""
        with self._transaction(write=False) as cur:
            return [
                tuple(r)
                for r in cur.all(
                    "SELECT model_id, version, point, sigma, detection_rate FROM fleet_rates "
                    "WHERE run_id = ? ORDER BY model_id, version, position, sigma",
                    (run_id,),
                )
            ]


class _Cursor:
    def __init__(self, conn: Any, dialect: _Dialect) -> None:
        self._conn = conn
        self._dialect = dialect

    def execute(self, sql: str, params: Sequence[Any] = ()) -> Any:
        return self._conn.execute(self._dialect.sql(sql), tuple(params))

    def one(self, sql: str, params: Sequence[Any] = ()) -> Any:
        return self.execute(sql, params).fetchone()

    def all(self, sql: str, params: Sequence[Any] = ()) -> list[Any]:
        return list(self.execute(sql, params).fetchall())


def _utc_now() -> datetime:
    return datetime.now(UTC)


def _stamp(seconds: float) -> str:
    return datetime.fromtimestamp(seconds, UTC).strftime(TIME_FORMAT)[:-3]


def _connection_lost(exc: BaseException) -> bool:
    """Whether a driver error is the server's connection failing rather than the
    statement: lost or refused connections, a server shutting down or starting up,
    too many clients, a pool with no connection to give."""
    try:
        import psycopg
    except ImportError:
        return False
    return isinstance(exc, (psycopg.OperationalError, psycopg.InterfaceError))


def _number(value: Any) -> float | None:
    if value is None or isinstance(value, bool):
        return None
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def open_results(location: str | None = None, *, model_store: str | None = None) -> ResultsStore:
    """The results store at ``location``, else the default beside ``model_store``."""
    return ResultsStore(location or default_results_location(model_store))
