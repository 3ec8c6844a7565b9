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
"""

from __future__ import annotations

import json
import os
import sqlite3
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Iterator, Mapping, Sequence

from skarvel._postgres import is_postgres_url, is_server_url, mask_url
from skarvel.store import ModelStoreError, StoreMissingError, default_store_path

__all__ = [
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
)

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
        failed      INTEGER NOT NULL DEFAULT 0)""",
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
_PG_LOCK = 0x736B7273  # "skrs": writers creating the tables of a fresh database


class ResultsStoreError(ModelStoreError):
    """The results store cannot be used; the message names it (password masked)."""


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


@dataclass(frozen=True)
class _Dialect:
    postgres: bool

    def sql(self, text: str) -> str:
        # The statements are written with "?" (no literal one appears in them).
        return text.replace("?", "%s") if self.postgres else text


class ResultsStore:
    """Runs and their per-model results. Every operation opens its own connection."""

    def __init__(self, location: str, *, timeout: float = 10.0) -> None:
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
        self._dialect = _Dialect(self.postgres)

    def __repr__(self) -> str:
        return f"ResultsStore({self.location!r})"

    # -- connections -------------------------------------------------------------

    def _fail(self, exc: BaseException) -> ResultsStoreError:
        from skarvel._postgres import error_text

        text = error_text(exc, self.url) if self.postgres else str(exc)
        return ResultsStoreError(f"results store {self.location}: {text}", self.location)

    @contextmanager
    def _transaction(self, write: bool) -> Iterator[Any]:
        """A cursor-like ``execute(sql, params)`` inside one transaction."""
        if self.postgres:
            from skarvel._postgres import connect

            with connect(self.url, self.timeout, self._fail, read_only=not write) as conn:
                with conn.transaction():
                    if write:
                        conn.execute(f"SET LOCAL lock_timeout = {int(self.timeout * 1000)}")
                        conn.execute("SELECT pg_advisory_xact_lock(%s)", (_PG_LOCK,))
                        for stmt in _SCHEMA:
                            conn.execute(stmt)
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
                if write:
                    for stmt in _SCHEMA:
                        conn.execute(stmt)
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

    def _missing(self) -> StoreMissingError:
        return StoreMissingError(
            f"no results store at {self.location} (a fleet run creates it)", self.location
        )

    def _has_tables(self, cur: _Cursor) -> bool:
        if self.postgres:
            return bool(cur.one("SELECT to_regclass('fleet_runs') IS NOT NULL")[0])
        return (
            cur.one(
                "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                ("fleet_runs",),
            )[0]
            > 0
        )

    # -- writing -----------------------------------------------------------------

    def begin_run(self, run: Mapping[str, Any]) -> None:
        """Record a run as it starts (``status`` "running")."""
        with self._transaction(write=True) as cur:
            cur.execute(
                "INSERT INTO fleet_runs (run_id, plan_name, plan, plan_text, seed, job, package, "
                "cluster, started_at, status, models) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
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
                ),
            )

    def end_run(self, run_id: str, ended_at: str, status: str, failed: int) -> None:
        with self._transaction(write=True) as cur:
            cur.execute(
                "UPDATE fleet_runs SET ended_at = ?, status = ?, failed = ? WHERE run_id = ?",
                (ended_at, status, int(failed), run_id),
            )

    def write_model(self, run_id: str, result: Mapping[str, Any]) -> bool:
        """Store one model's result with its rates; False (and nothing written) when the
        run already holds a result for that model."""
        model_id, version = str(result["model_id"]), str(result["version"])
        key = (run_id, model_id, version)
        with self._transaction(write=True) as cur:
            if cur.one(
                "SELECT count(*) FROM fleet_models WHERE run_id = ? AND model_id = ? "
                "AND version = ?",
                key,
            )[0]:
                return False
            error = result.get("error")
            cur.execute(
                "INSERT INTO fleet_models (run_id, model_id, version, seed, status, checks, "
                "error, result) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                key
                + (
                    int(result["seed"]),
                    str(result["status"]),
                    json.dumps(result.get("checks", []), ensure_ascii=False),
                    None if error is None else json.dumps(error, ensure_ascii=False),
                    json.dumps(result, ensure_ascii=False),
                ),
            )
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

    def runs(self) -> list[dict[str, Any]]:
        """Every run, oldest first."""
        with self._transaction(write=False) as cur:
            if not self._has_tables(cur):
                raise self._missing()
            rows = cur.all(f"SELECT {', '.join(RUN_FIELDS)} FROM fleet_runs")
        runs = [dict(zip(RUN_FIELDS, row)) for row in rows]
        # Sorted here: a server's collation need not order texts by code point.
        return sorted(runs, key=lambda r: (r["started_at"], r["run_id"]))

    def load_run(self, run_id: str) -> dict[str, Any]:
        """A run with its plan and every model's result (in model order);
        LookupError naming it when the store has no such run."""
        with self._transaction(write=False) as cur:
            row = (
                cur.one("SELECT plan, plan_text FROM fleet_runs WHERE run_id = ?", (run_id,))
                if self._has_tables(cur)
                else None
            )
            if row is None:
                raise LookupError(f"no fleet run {run_id!r} in the results store {self.location}")
            models = cur.all(
                "SELECT result FROM fleet_models WHERE run_id = ? ORDER BY model_id, version",
                (run_id,),
            )
        info = next(r for r in self.runs() if r["run_id"] == run_id)
        info["plan"] = json.loads(row[0])
        info["plan_text"] = row[1]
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
