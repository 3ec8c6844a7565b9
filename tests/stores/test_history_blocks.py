"""The history store's blocks: what is written is what is read, at every block
edge, after overwrites, out-of-order writes and upgrades of row stores; in an
SQLite file and on a PostgreSQL server alike."""

from __future__ import annotations

import sqlite3

import numpy as np
import pytest

from skarvel.stores import _blocks
from skarvel.stores.history import NO_SAMPLE, HistoryStore

BLOCK = _blocks.BLOCK


class Oracle:
    """What a store should hold: a dict of time -> value per point."""

    def __init__(self) -> None:
        self.samples: dict[int, float] = {}

    def write(self, times, values) -> None:
        for t, v in zip(np.asarray(times).tolist(), np.asarray(values, dtype=float).tolist()):
            self.samples[t] = v

    def arrays(self, lo=-(2**63), hi=2**63 - 1):
        t = np.array(sorted(k for k in self.samples if lo <= k <= hi), dtype=np.int64)
        v = np.array([self.samples[k] for k in t.tolist()], dtype=float)
        v[~np.isfinite(v)] = np.nan
        return t, v

    def asof(self, start, grid):
        t, v = self.arrays(start)
        k = np.searchsorted(t, grid, side="right") - 1
        values = (
            np.where(k >= 0, v[np.maximum(k, 0)], np.nan) if t.size else np.full(len(grid), np.nan)
        )
        held = (
            np.where(k >= 0, t[np.maximum(k, 0)], NO_SAMPLE)
            if t.size
            else np.full(len(grid), NO_SAMPLE)
        )
        return values, held


def _read_all(store, pid, lo=-(2**63), hi=2**63 - 1):
    parts = list(store.chunks(pid, lo, hi))
    if not parts:
        return np.zeros(0, np.int64), np.zeros(0)
    return np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts])


def _blocks_of(store, pid):
    return store._db.execute(
        "SELECT t0, t1, n FROM block WHERE point = ? ORDER BY t0", (pid,)
    ).fetchall()


def _assert_blocks_sound(store, pid):
    rows = _blocks_of(store, pid)
    for (a0, a1, _), (b0, _, _) in zip(rows, rows[1:]):
        assert a0 <= a1 < b0  # never overlapping, in order
    assert all(0 < n <= BLOCK for _, _, n in rows)


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request, tmp_path):
    """A new history in a file, and one on a PostgreSQL server: the same
    statements through the store's database adapter."""
    where = (
        str(tmp_path / "h.sqlite")
        if request.param == "sqlite"
        else request.getfixturevalue("postgres_url")
    )
    with HistoryStore.create(where) as s:
        yield s


def _writes(seed):
    """Writes of one point that cross block edges: a long regular run, an
    irregular run, overwrites inside and across blocks, appends one at a
    time, a write before everything, repeated times in one write, non-finite
    values."""
    rng = np.random.default_rng(seed)
    yield np.arange(0, 3 * BLOCK + 17) * 1000, rng.normal(size=3 * BLOCK + 17)
    irregular = np.cumsum(rng.integers(1, 5000, size=BLOCK + 5)) + 10**8
    yield irregular, rng.normal(size=irregular.size)
    inside = rng.choice(3 * BLOCK, size=500, replace=False) * 1000
    yield inside, rng.normal(size=500)
    yield np.arange(BLOCK - 100, 2 * BLOCK + 100) * 1000 + 500, rng.normal(size=BLOCK + 200)
    for k in range(5):
        yield np.array([2 * 10**8 + k * 1000]), rng.normal(size=1)
    yield np.array([-5000, -4000]), np.array([np.inf, -np.inf])
    yield np.array([7000, 7000, 9000]), np.array([1.0, 2.0, np.nan])


@pytest.mark.parametrize("seed", [1, 2])
def test_what_is_written_is_read_back_whatever_the_blocks(store, seed):
    oracle = Oracle()
    for times, values in _writes(seed):
        store.write("P", times.tolist(), values.tolist())
        oracle.write(times, values)
    pid = store.point_id("P")
    _assert_blocks_sound(store, pid)
    t, v = _read_all(store, pid)
    et, ev = oracle.arrays()
    np.testing.assert_array_equal(t, et)
    np.testing.assert_array_equal(v, ev)
    assert store.summary()[1] == et.size
    # Ranges that start and end at, inside and between blocks.
    edges = [int(r[0]) for r in _blocks_of(store, pid)] + [
        int(r[1]) for r in _blocks_of(store, pid)
    ]
    for lo, hi in [(edges[1], edges[-2]), (edges[2] + 1, edges[3] - 1), (500, 2 * BLOCK * 1000)]:
        t, v = _read_all(store, pid, lo, hi)
        et, ev = oracle.arrays(lo, hi)
        np.testing.assert_array_equal(t, et)
        np.testing.assert_array_equal(v, ev)
        assert store.sample_count(pid, lo, hi) == et.size
        assert store.sample_span(pid, lo, hi) == (int(et[0]), int(et[-1]))


def test_later_of_two_equal_times_in_one_write_wins(store):
    store.write("P", [5, 3, 5], [1.0, 2.0, 3.0])
    t, v = _read_all(store, store.point_id("P"))
    assert t.tolist() == [3, 5] and v.tolist() == [2.0, 3.0]


def test_appends_one_at_a_time_fill_blocks_instead_of_making_one_each(store):
    for k in range(50):
        store.write("P", [k * 1000], [float(k)])
    assert len(_blocks_of(store, store.point_id("P"))) == 1


@pytest.mark.parametrize(
    "start, step, size",
    [
        (0, 1000, 3 * BLOCK),  # dense: every block
        (0, 997, 2000),  # a grid step that is not the sample step
        (123, 60 * 60 * 1000, 12),  # sparse: most blocks skipped
        (-10_000, 5 * BLOCK * 1000, 3),  # past every block's end
        (1500, 1, 50),  # between two samples
    ],
)
def test_grid_values_and_held_times_match_the_samples(store, start, step, size):
    oracle = Oracle()
    for times, values in _writes(3):
        store.write("P", times.tolist(), values.tolist())
        oracle.write(times, values)
    pid = store.point_id("P")
    grid = start + step * np.arange(size, dtype=np.int64)
    expected, held = oracle.asof(start, grid)
    np.testing.assert_array_equal(store.grid_values(pid, start, step, size), expected)
    np.testing.assert_array_equal(store.held_times(pid, start, grid), held)
    shuffled = np.random.default_rng(0).permutation(size)
    np.testing.assert_array_equal(store.held_times(pid, start, grid[shuffled]), held[shuffled])
    hold = 3 * step
    bounded = store.grid_values(pid, start, step, size, hold=hold)
    np.testing.assert_array_equal(bounded, np.where(grid - held > hold, np.nan, expected))


def test_a_sparse_grid_decodes_only_the_blocks_it_falls_in(store):
    store.write("P", list(range(0, 100 * BLOCK * 10, 10)), [1.0] * (100 * BLOCK))
    pid = store.point_id("P")
    grid = np.array([0, 50 * BLOCK * 10 + 5], dtype=np.int64)
    assert store.read_cost(pid, 0, grid) == 2 * BLOCK
    every = np.arange(0, 100 * BLOCK * 10, 10 * BLOCK // 2, dtype=np.int64)
    assert store.read_cost(pid, 0, every) == 100 * BLOCK


def _row_store(path, rows, version=2):
    """A store of the row layout (versions 1 and 2)."""
    db = sqlite3.connect(path)
    db.executescript(
        "CREATE TABLE point (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
        "CREATE TABLE sample (point INTEGER NOT NULL REFERENCES point(id), t INTEGER NOT NULL, "
        "value, PRIMARY KEY (point, t)) WITHOUT ROWID;"
        "INSERT INTO point VALUES (1, 'A'), (2, 'B');"
    )
    if version == 2:
        db.executescript(
            "CREATE TABLE status_text (point INTEGER NOT NULL, t INTEGER NOT NULL, "
            "text TEXT NOT NULL, PRIMARY KEY (point, t)) WITHOUT ROWID;"
            "CREATE TABLE store_info (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE schema_version (kind TEXT PRIMARY KEY, version INTEGER NOT NULL);"
            "INSERT INTO store_info VALUES ('id', 'the-old-id');"
            "INSERT INTO schema_version VALUES ('history', 2);"
            "INSERT INTO status_text VALUES (2, 3000, 'Bad');"
        )
    db.executemany("INSERT INTO sample VALUES (?, ?, ?)", rows)
    db.commit()
    db.close()


def _old_rows():
    rng = np.random.default_rng(5)
    times = np.cumsum(rng.integers(1, 3000, size=2 * BLOCK + 3))
    rows = [(1, int(t), float(v)) for t, v in zip(times, rng.normal(size=times.size))]
    rows += [(1, int(times[-1]) + 1, 7)]  # an integer, as older imports wrote some
    rows += [(2, 1000, 1.5), (2, 2000, None), (2, 3000, None), (2, 4000, 2.5)]
    return rows


def _everything(store):
    found = {}
    for name in ("A", "B"):
        pid = store.point_id(name)
        t, v = _read_all(store, pid)
        grid = np.arange(0, int(t[-1]) + 5000, 777, dtype=np.int64)
        found[name] = (
            t.tolist(),
            v.tolist(),
            store.grid_values(pid, 0, 777, grid.size).tolist(),
            store.held_times(pid, 0, grid).tolist(),
            store.sample_span(pid),
            store.sample_span(pid, 1500, 3500),
            store.recent_step(pid, 3500),
            store.sample_count(pid, 0, 3000),
            store.status_texts(pid, [1000, 2000, 3000]),
        )
    return found


def test_a_row_store_reads_the_same_before_and_after_its_upgrade(tmp_path):
    path = tmp_path / "old.sqlite"
    _row_store(path, _old_rows())
    with HistoryStore.open(path) as readonly:
        assert readonly.version == 2
        before = _everything(readonly)
    with HistoryStore.create(path) as upgraded:
        assert (upgraded.version, upgraded.history_id) == (3, "the-old-id")
        after = _everything(upgraded)
        _assert_blocks_sound(upgraded, upgraded.point_id("A"))
    assert repr(before) == repr(after)  # NaN included
    assert after["B"][8] == {3000: "Bad"}
    assert after["A"][1][-1] == 7.0


class _Streamed:
    """A table read as it is written: ``chunks`` of (times, rows × points, texts)."""

    def __init__(self, names, parts):
        self.names = names
        self._parts = parts
        self.times = [t for p in parts for t in p[0].tolist()]

    def chunks(self):
        yield from self._parts


@pytest.mark.parametrize(
    "sizes, shift",
    [
        ([5000, 9000, 20000, 3], None),  # in time order: whole blocks encoded ahead
        ([5000, 9000, 20000], -30_000),  # the last chunk goes back over earlier ones
        ([BLOCK, BLOCK, 1], None),  # chunks of whole blocks
        ([BLOCK, BLOCK, BLOCK], -30_000),  # whole blocks, the last back over the first
    ],
)
def test_a_streamed_import_stores_what_it_is_given(store, sizes, shift):
    rng = np.random.default_rng(len(sizes))
    oracles = {"A": Oracle(), "B": Oracle()}
    # B already holds samples, some within the import's span.
    before = np.arange(-100, 500, dtype=np.int64) * 700
    store.write("B", before.tolist(), rng.normal(size=before.size).tolist())
    oracles["B"].write(before, _read_all(store, store.point_id("B"))[1])
    parts, start = [], 0
    for k, size in enumerate(sizes):
        times = (start + np.arange(size, dtype=np.int64)) * 1000
        if shift is not None and k == len(sizes) - 1:
            # Back into the first two chunks, between their samples.
            times = (shift + 33_000 + np.arange(size, dtype=np.int64)) * 1000 + 3
        start += size
        values = rng.normal(size=(size, 2))
        texts = [(0, 1, "Bad")] if size > 1 else []
        parts.append((times, values, texts))
        for j, name in enumerate("AB"):
            oracles[name].write(times, values[:, j])
    (written,) = store.import_tables([_Streamed(["A", "B"], parts)])
    assert written == sum(sizes) * 2
    for name in "AB":
        pid = store.point_id(name)
        _assert_blocks_sound(store, pid)
        t, v = _read_all(store, pid)
        et, ev = oracles[name].arrays()
        np.testing.assert_array_equal(t, et)
        np.testing.assert_array_equal(v, ev)
    texts = store.status_texts(store.point_id("B"), [int(p[0][0]) for p in parts])
    assert set(texts.values()) <= {"Bad"} and len(texts) == sum(1 for p in parts if p[2])


def test_an_import_into_a_row_store_says_it_upgrades_it_first(tmp_path, capsys):
    from skarvel.cli import main as cli_main

    path = tmp_path / "old.sqlite"
    _row_store(path, _old_rows())
    assert "schema version 2 to 3" in HistoryStore.upgrade_note(path)
    csv = tmp_path / "c.csv"
    csv.write_text("time,C\n2021-01-01 00:00:00,1\n2021-01-01 00:01:00,2\n")
    assert cli_main(["import", "--history", str(path), "--csv", str(csv)]) == 0
    err = capsys.readouterr().err
    assert err.startswith(f"skarvel import: upgrading the history store {path} from schema")
    with HistoryStore.open(path) as store:
        assert store.version == 3 and store.history_id == "the-old-id"
    assert HistoryStore.upgrade_note(path) is None  # once
    assert cli_main(["import", "--history", str(path), "--csv", str(csv)]) == 0
    assert "upgrading" not in capsys.readouterr().err
