"""Where the history store reads one point's samples from, in time order.

`BlockSource` reads the blocks of the current layout (see `_blocks`);
`RowSource` reads a store of an older layout, one row per sample, as it is
(a store opened read-only is never upgraded). Both give the samples of a
time range as segments, (times, values) array pairs in time order, values NaN
where a sample is not a finite number; the store's reading methods are built
on those. They take the store's database adapter (see `_history_db`), so the
same SQL reads a file and a server.
"""

from __future__ import annotations

from collections.abc import Generator, Iterator
from typing import Any

import numpy as np

from skarvel.stores import _blocks

__all__ = ["Segments", "BlockSource", "RowSource"]

Segments = Generator[tuple[np.ndarray, np.ndarray], None, None]
_LOWEST = -(2**63)
_HIGHEST = 2**63 - 1


def _clip(t: np.ndarray, v: np.ndarray, lo: int, hi: int) -> tuple[np.ndarray, np.ndarray]:
    if t.size and (t[0] < lo or t[-1] > hi):
        a = int(np.searchsorted(t, lo, side="left"))
        b = int(np.searchsorted(t, hi, side="right"))
        return t[a:b], v[a:b]
    return t, v


class BlockSource:
    """The samples of a store in blocks."""

    # The blocks of a point that hold samples in [?2, ?3]: the last one that
    # starts at or before ?2, then those that start up to ?3.
    _RANGE = (
        "FROM block WHERE point = ?1 AND t0 <= ?3 AND t0 >= coalesce("
        "(SELECT t0 FROM block WHERE point = ?1 AND t0 <= ?2 ORDER BY t0 DESC LIMIT 1), ?2) "
        "ORDER BY t0"
    )

    # First times of blocks asked for by name, per query.
    _IN_CHUNK = 500

    def __init__(self, db: Any) -> None:
        self._db = db

    def meta(self, point: int, lo: int, hi: int) -> np.ndarray:
        """(t0, t1, n) rows of the blocks holding samples in [lo, hi], in order."""
        rows = self._db.execute("SELECT t0, t1, n " + self._RANGE, (point, lo, hi)).fetchall()
        meta = np.array(rows, dtype=np.int64).reshape(-1, 3)
        return meta[meta[:, 1] >= lo]

    def segments(
        self, point: int, lo: int, hi: int, wanted: np.ndarray | None = None, values: bool = True
    ) -> Segments:
        """The samples with lo <= t <= hi, a block at a time; with ``wanted``
        (first times of blocks), only those blocks. Without ``values`` the
        values are not decoded (an empty array stands for them)."""
        columns = "t0, n, step, times" + (", vals " if values else " ")
        if wanted is None:
            yield from self._decoded(
                self._db.stream("SELECT " + columns + self._RANGE, (point, lo, hi)),
                lo,
                hi,
                values,
            )
            return
        # Only the blocks asked for leave the database (a sparse grid over a
        # long range reads a few of its blocks, not all of them).
        firsts = sorted(set(np.asarray(wanted, dtype=np.int64).tolist()))
        for k in range(0, len(firsts), self._IN_CHUNK):
            part = firsts[k : k + self._IN_CHUNK]
            query = (
                f"SELECT {columns} FROM block WHERE point = ? AND t0 IN "
                f"({', '.join('?' * len(part))}) ORDER BY t0"
            )
            yield from self._decoded(self._db.execute(query, (point, *part)), lo, hi, values)

    @staticmethod
    def _decoded(cur: Any, lo: int, hi: int, values: bool) -> Segments:
        empty = np.zeros(0)
        try:
            for row in cur:
                t = _blocks.decode_times(row[0], row[1], row[2], row[3])
                v = _blocks.decode_values(row[1], row[4]) if values else empty
                if values:
                    t, v = _clip(t, v, lo, hi)
                else:
                    t = _clip(t, t, lo, hi)[0]
                if t.size:
                    yield t, v
        finally:
            cur.close()

    def times_before(self, point: int, end: int) -> Iterator[np.ndarray]:
        """The times of the samples at or before ``end``, a block at a time, latest first."""
        cur = self._db.stream(
            "SELECT t0, n, step, times FROM block WHERE point = ? AND t0 <= ? ORDER BY t0 DESC",
            (point, end),
        )
        try:
            for t0, n, step, times in cur:
                t = _blocks.decode_times(t0, n, step, times)
                t = t[: int(np.searchsorted(t, end, side="right"))]
                if t.size:
                    yield t
        finally:
            cur.close()

    def count(self, point: int, lo: int, hi: int) -> int:
        meta = self.meta(point, lo, hi)
        if not meta.size:
            return 0
        inside = (meta[:, 0] >= lo) & (meta[:, 1] <= hi)
        total = int(meta[inside, 2].sum())
        for k in np.flatnonzero(~inside).tolist():
            for t, _ in self.segments(point, lo, hi, meta[k : k + 1, 0], values=False):
                total += t.size
        return total

    def span(self, point: int, lo: int | None, hi: int | None) -> tuple[int, int] | None:
        if lo is None and hi is None:
            row = self._db.execute(
                "SELECT min(t0), max(t1) FROM block WHERE point = ?", (point,)
            ).fetchone()
            return None if row[0] is None else (int(row[0]), int(row[1]))
        lo = _LOWEST if lo is None else lo
        hi = _HIGHEST if hi is None else hi
        firsts = self.meta(point, lo, hi)[:, 0]
        first = self._edge(point, lo, hi, firsts, 0)
        if first is None:
            return None
        return first, int(self._edge(point, lo, hi, firsts[::-1], -1))  # type: ignore[arg-type]

    def _edge(self, point: int, lo: int, hi: int, firsts: np.ndarray, end: int) -> int | None:
        """The time at ``end`` (0: first, -1: last) of the first block of
        ``firsts`` (block first times, in the order to look) with a sample in
        [lo, hi]; None where none has one."""
        for t0 in firsts:
            block = self.segments(point, lo, hi, np.array([t0]), values=False)
            try:
                found = next(block, None)
            finally:
                block.close()
            if found is not None:
                return int(found[0][end])
        return None

    def asof_blocks(self, point: int, lo: int, grid: np.ndarray) -> tuple[np.ndarray, int]:
        """The first times of the blocks that hold the latest sample at or before
        some time of sorted ``grid`` (all >= lo), and the samples they hold."""
        meta = self.meta(point, lo, int(grid[-1]))
        if not meta.size:
            return meta[:, 0], 0
        # Block k holds the samples of the grid times from its first time up to
        # the next block's: it is wanted where there is at least one of those.
        # (A search per block, not per grid time.)
        starts = np.searchsorted(grid, meta[:, 0], side="left")
        ends = np.append(starts[1:], grid.size)
        chosen = ends > starts
        return meta[chosen, 0], int(meta[chosen, 2].sum())


class RowSource:
    """The samples of a store of the older layout: one row per sample."""

    _VALUE = "CASE WHEN typeof(value) IN ('real', 'integer') THEN value END"

    def __init__(self, db: Any) -> None:
        self._db = db

    def segments(
        self, point: int, lo: int, hi: int, wanted: np.ndarray | None = None, values: bool = True
    ) -> Segments:
        cur = self._db.execute(
            f"SELECT t, {self._VALUE} FROM sample WHERE point = ? AND t BETWEEN ? AND ? ORDER BY t",
            (point, lo, hi),
        )
        try:
            while rows := cur.fetchmany(_blocks.BLOCK):
                t = np.fromiter((r[0] for r in rows), dtype=np.int64, count=len(rows))
                v = np.array([r[1] for r in rows], dtype=float)
                v[~np.isfinite(v)] = np.nan
                yield t, v
        finally:
            cur.close()

    def times_before(self, point: int, end: int) -> Iterator[np.ndarray]:
        rows = self._db.execute(
            "SELECT t FROM sample WHERE point = ? AND t <= ? ORDER BY t DESC LIMIT 1000",
            (point, end),
        ).fetchall()
        if rows:
            yield np.array([r[0] for r in reversed(rows)], dtype=np.int64)

    def count(self, point: int, lo: int, hi: int) -> int:
        row = self._db.execute(
            "SELECT count(*) FROM sample WHERE point = ? AND t BETWEEN ? AND ?", (point, lo, hi)
        ).fetchone()
        return int(row[0])

    def span(self, point: int, lo: int | None, hi: int | None) -> tuple[int, int] | None:
        row = self._db.execute(
            "SELECT min(t), max(t) FROM sample WHERE point = ? AND t BETWEEN ? AND ?",
            (point, _LOWEST if lo is None else lo, _HIGHEST if hi is None else hi),
        ).fetchone()
        return None if row[0] is None else (int(row[0]), int(row[1]))

    def asof_blocks(self, point: int, lo: int, grid: np.ndarray) -> tuple[None, int]:
        return None, self.count(point, lo, int(grid[-1]))
