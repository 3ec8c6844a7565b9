"""The history store: measured samples per point and time, in SQLite.

Layout: a ``point`` table (id, unique name) and a ``sample`` table keyed on
(point, time), so that a range read of one point is an index scan. Times are
integer milliseconds since 1970-01-01 00:00:00 on the plant's own clock (no
time zone, no daylight saving: the texts are taken as written). A sample's
value is stored as given: a real for a measurement, NULL for a missing one,
a text such as "Bad" for what a historian flagged; only finite reals count as
valid values when the store is read.
"""

from __future__ import annotations

import math
import re
import sqlite3
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any, Iterable, Iterator, Sequence

import numpy as np

__all__ = [
    "HistoryError",
    "HistoryStore",
    "parse_time",
    "format_time",
    "format_times",
    "DEFAULT_CHUNK",
]

DEFAULT_CHUNK = 65536
_SCHEMA_VERSION = 1
_EPOCH = datetime(1970, 1, 1)
_MS = timedelta(milliseconds=1)
_TIME = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?)?\Z"
)

_SCHEMA = """
CREATE TABLE IF NOT EXISTS point (
    id   INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS sample (
    point INTEGER NOT NULL REFERENCES point(id),
    t     INTEGER NOT NULL,
    value,
    PRIMARY KEY (point, t)
) WITHOUT ROWID;
"""


class HistoryError(Exception):
    """The history store cannot be opened or read."""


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


def format_times(millis: np.ndarray) -> list[str]:
    """Texts of many times at once (see `format_time`)."""
    stamps = np.asarray(millis, dtype=np.int64).astype("datetime64[ms]")
    texts = np.datetime_as_string(stamps, unit="s").tolist()
    fractional = np.nonzero(np.asarray(millis, dtype=np.int64) % 1000)[0]
    if fractional.size:
        exact = np.datetime_as_string(stamps[fractional], unit="ms").tolist()
        for i, text in zip(fractional.tolist(), exact):
            texts[i] = text
    return [text.replace("T", " ") for text in texts]


def _stored(value: Any) -> Any:
    """What goes into the value column for one sample."""
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)):
        return float(value)
    if isinstance(value, (int, float, np.integer, np.floating)):
        value = float(value)
        return None if math.isnan(value) else value
    text = str(value)
    try:
        number = float(text)
    except ValueError:
        return text
    return None if math.isnan(number) else number


def _time_ms(value: str | int | np.integer) -> int:
    if isinstance(value, str):
        return parse_time(value)
    return int(value)


class HistoryStore:
    """One SQLite history file. Use as a context manager or call `close`."""

    def __init__(self, path: str | Path, *, create: bool = False, readonly: bool = False):
        self.path = Path(path)
        if create and readonly:
            raise ValueError("a history cannot be created read-only")
        if not create and not self.path.is_file():
            raise HistoryError(f"no history store at {str(self.path)!r}")
        try:
            if readonly:
                uri = self.path.resolve().as_uri() + "?mode=ro"
                self._db = sqlite3.connect(uri, uri=True, check_same_thread=False)
            else:
                self._db = sqlite3.connect(str(self.path), check_same_thread=False)
        except sqlite3.Error as exc:
            raise HistoryError(f"cannot open history store {str(self.path)!r}: {exc}") from None
        try:
            if create:
                with self._db:
                    self._db.executescript(_SCHEMA)
                    self._db.execute(f"PRAGMA user_version = {_SCHEMA_VERSION}")
            self._check_schema()
        except (sqlite3.Error, HistoryError) as exc:
            self._db.close()
            if isinstance(exc, HistoryError):
                raise
            raise HistoryError(f"{str(self.path)!r} is not a history store: {exc}") from None
        self._ids: dict[str, int | None] = {}

    @classmethod
    def create(cls, path: str | Path) -> HistoryStore:
        """Open a history for writing, creating the file and its tables if needed."""
        return cls(path, create=True)

    @classmethod
    def open(cls, path: str | Path, readonly: bool = True) -> HistoryStore:
        """Open an existing history (read-only unless told otherwise)."""
        return cls(path, readonly=readonly)

    def _check_schema(self) -> None:
        tables = {
            row[0]
            for row in self._db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")
        }
        if not {"point", "sample"} <= tables:
            raise HistoryError(
                f"{str(self.path)!r} is not a history store (no point and sample tables)"
            )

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

    def _ensure_point(self, name: str) -> int:
        if not isinstance(name, str) or not name:
            raise ValueError(f"point name must be a non-empty text, not {name!r}")
        pid = self.point_id(name)
        if pid is None:
            cur = self._db.execute("INSERT INTO point (name) VALUES (?)", (name,))
            pid = int(cur.lastrowid)  # type: ignore[arg-type]
            self._ids[name] = pid
        return pid

    # -- writing -------------------------------------------------------------

    def write(
        self,
        name: str,
        times: Iterable[str | int],
        values: Iterable[Any],
    ) -> int:
        """Store samples of one point (times as texts or milliseconds); a sample
        already stored at the same time is replaced. Returns the count written."""
        with self._db:
            pid = self._ensure_point(name)
            rows = [(pid, _time_ms(t), _stored(v)) for t, v in zip(times, values)]
            self._db.executemany(
                "INSERT OR REPLACE INTO sample (point, t, value) VALUES (?, ?, ?)", rows
            )
        return len(rows)

    def import_table(self, table: Any, chunk: int = DEFAULT_CHUNK) -> int:
        """Store a table with ``times``, ``names`` and a rows×points ``values``
        array (NaN for missing samples). Returns the number of samples written."""
        times = [parse_time(t) for t in table.times]
        names = list(table.names)
        values = np.asarray(table.values, dtype=float)
        if values.ndim != 2 or values.shape != (len(times), len(names)):
            raise ValueError(
                f"table values have shape {values.shape}, expected ({len(times)}, {len(names)})"
            )
        if len(set(names)) != len(names):
            raise ValueError("table has repeated point names")
        written = 0
        with self._db:
            ids = [self._ensure_point(name) for name in names]
            for j, pid in enumerate(ids):
                column = values[:, j].tolist()
                for lo in range(0, len(times), chunk):
                    rows = [
                        (pid, t, None if v != v else v)
                        for t, v in zip(times[lo : lo + chunk], column[lo : lo + chunk])
                    ]
                    self._db.executemany(
                        "INSERT OR REPLACE INTO sample (point, t, value) VALUES (?, ?, ?)", rows
                    )
                    written += len(rows)
        return written

    # -- reading -------------------------------------------------------------

    def summary(self) -> tuple[int, int, str | None, str | None]:
        """(points, samples, first time, last time) of the whole store."""
        points = self._db.execute("SELECT count(*) FROM point").fetchone()[0]
        samples, first, last = self._db.execute(
            "SELECT count(*), min(t), max(t) FROM sample"
        ).fetchone()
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
        cur = self._db.execute(
            "SELECT t, CASE WHEN typeof(value) IN ('real', 'integer') THEN value END "
            "FROM sample WHERE point = ? AND t BETWEEN ? AND ? ORDER BY t",
            (point, start, end),
        )
        try:
            while True:
                rows = cur.fetchmany(chunk)
                if not rows:
                    return
                t = np.fromiter((r[0] for r in rows), dtype=np.int64, count=len(rows))
                v = np.array([r[1] for r in rows], dtype=float)
                v[~np.isfinite(v)] = np.nan
                yield t, v
        finally:
            cur.close()

    def hold(
        self, point: int, start: int, end: int, grid: np.ndarray, chunk: int = DEFAULT_CHUNK
    ) -> np.ndarray:
        """The point's value at each grid time: its latest sample at or before
        that time and not before ``start``; NaN where there is none or it is not
        a valid number. ``grid`` is sorted and lies within [start, end]."""
        grid = np.asarray(grid, dtype=np.int64)
        out = np.full(grid.shape, np.nan)
        done = 0  # grid[:done] is settled
        last = np.nan  # value of the latest sample seen so far
        for t, v in self.chunks(point, start, end, chunk):
            # Grid times before this chunk's last sample are settled by it (or
            # by the carry from the previous chunk); later ones wait.
            upto = int(np.searchsorted(grid, t[-1], side="left"))
            if upto > done:
                g = grid[done:upto]
                idx = np.searchsorted(t, g, side="right") - 1
                out[done:upto] = np.where(idx >= 0, v[np.maximum(idx, 0)], last)
                done = upto
            last = v[-1]
        if done < grid.size:
            out[done:] = last
        return out

    def sample_count(self, point: int, start: int, end: int) -> int:
        row = self._db.execute(
            "SELECT count(*) FROM sample WHERE point = ? AND t BETWEEN ? AND ?", (point, start, end)
        ).fetchone()
        return int(row[0])


def write_points(store: HistoryStore, samples: dict[str, Sequence[tuple[str | int, Any]]]) -> int:
    """Convenience for fixtures: {name: [(time, value), ...]} into ``store``."""
    written = 0
    for name, pairs in samples.items():
        written += store.write(name, [p[0] for p in pairs], [p[1] for p in pairs])
    return written
