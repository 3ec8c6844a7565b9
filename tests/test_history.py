"""The history store and `skarvel import`."""

import math
import sqlite3

import numpy as np
import pytest

from skarvel import data
from skarvel.cli import main as cli_main
from skarvel.history import HistoryError, HistoryStore, format_time, format_times, parse_time

MINUTE = 60_000


@pytest.mark.parametrize(
    "text, millis",
    [
        ("1970-01-01 00:00:00", 0),
        ("1970-01-01", 0),
        ("1970-01-01 00:01", MINUTE),
        ("1970-01-02T00:00:00", 86_400_000),
        ("2021-07-14 15:41:04", 1_626_277_264_000),
        ("2021-07-14 15:41:04.5", 1_626_277_264_500),
        ("1969-12-31 23:59:59", -1000),
        ("2024-02-29 12:00:00", 1_709_208_000_000),
    ],
)
def test_parse_time(text, millis):
    assert parse_time(text) == millis


@pytest.mark.parametrize(
    "text",
    [
        "",
        "2021-07-14 15:41:04 ",  # trailing blank
        " 2021-07-14 15:41:04",
        "2021-13-01 00:00:00",
        "2021-02-30 00:00:00",
        "2021-07-14 25:00:00",
        "21-07-14 15:41:04",
        "2021-07-14 15:41:04+02:00",
        "2021-07-14 15:41:04.1234",
        "yesterday",
    ],
)
def test_parse_time_refuses(text):
    with pytest.raises(ValueError, match="time"):
        parse_time(text)


@pytest.mark.parametrize(
    "millis, text",
    [
        (0, "1970-01-01 00:00:00"),
        (1_626_277_264_000, "2021-07-14 15:41:04"),
        (1_626_277_264_250, "2021-07-14 15:41:04.250"),
        (-1000, "1969-12-31 23:59:59"),
    ],
)
def test_format_time(millis, text):
    assert format_time(millis) == text
    assert parse_time(text) == millis


def test_format_times_mixes_whole_and_fractional_seconds():
    assert format_times(np.array([0, 1500, 3000])) == [
        "1970-01-01 00:00:00",
        "1970-01-01 00:00:01.500",
        "1970-01-01 00:00:03",
    ]


@pytest.fixture
def store(tmp_path):
    with HistoryStore.create(tmp_path / "h.sqlite") as s:
        yield s


def naive_hold(samples, start, grid):
    """The latest valid-or-not sample at or before each grid time, from ``start`` on."""
    out = []
    for g in grid:
        before = [(t, v) for t, v in samples if start <= t <= g]
        if not before:
            out.append(math.nan)
            continue
        v = max(before)[1]
        out.append(v if isinstance(v, float) and math.isfinite(v) else math.nan)
    return out


@pytest.mark.parametrize("chunk", [1, 2, 3, 7, 1000])
def test_hold_matches_a_naive_reading_for_every_chunk_size(store, chunk):
    rng = np.random.default_rng(5)
    times = np.sort(rng.choice(np.arange(0, 400 * MINUTE, 7_000), size=120, replace=False))
    values = [float(v) for v in np.round(rng.normal(size=times.size), 2)]
    for i in (3, 40, 41, 90):
        values[i] = "Bad"
    values[60] = None
    values[61] = math.inf
    store.write("P", [int(t) for t in times], values)
    expected_samples = [
        (int(t), (None if v is None else (float(v) if not isinstance(v, str) else v)))
        for t, v in zip(times, values)
    ]
    start, end = 30 * MINUTE, 390 * MINUTE
    grid = np.arange(start, end + 1, 5 * MINUTE)
    got = store.hold(store.point_id("P"), start, end, grid, chunk=chunk)
    np.testing.assert_array_equal(got, naive_hold(expected_samples, start, grid))


def test_hold_takes_the_latest_sample_even_when_it_is_bad(store):
    store.write("P", [0, MINUTE, 2 * MINUTE, 4 * MINUTE], [1.0, "Bad", 3.0, "I/O Timeout"])
    grid = np.arange(0, 6 * MINUTE, MINUTE)
    got = store.hold(store.point_id("P"), 0, 5 * MINUTE, grid)
    np.testing.assert_array_equal(got, [1.0, math.nan, 3.0, 3.0, math.nan, math.nan])


def test_hold_ignores_samples_before_the_period(store):
    store.write("P", [0, 10 * MINUTE], [1.0, 2.0])
    grid = np.array([5 * MINUTE, 10 * MINUTE, 15 * MINUTE])
    got = store.hold(store.point_id("P"), 5 * MINUTE, 15 * MINUTE, grid)
    np.testing.assert_array_equal(got, [math.nan, 2.0, 2.0])


def test_chunks_are_bounded_and_in_time_order(store):
    store.write("P", [5 * MINUTE * k for k in range(10)][::-1], [float(k) for k in range(10)][::-1])
    pieces = list(store.chunks(store.point_id("P"), 0, 100 * MINUTE, chunk=4))
    assert [len(t) for t, _ in pieces] == [4, 4, 2]
    times = np.concatenate([t for t, _ in pieces])
    assert (np.diff(times) > 0).all()


def test_numeric_texts_are_numbers_and_rewrites_replace(store):
    store.write("P", ["2021-01-01 00:00:00", "2021-01-01 00:01:00"], ["1.5", "Bad"])
    store.write("P", ["2021-01-01 00:01:00"], [2.5])
    pid = store.point_id("P")
    ((t, v),) = list(store.chunks(pid, 0, parse_time("2022-01-01")))
    assert v.tolist() == [1.5, 2.5]
    assert store.summary() == (1, 2, "2021-01-01 00:00:00", "2021-01-01 00:01:00")


def test_sample_table_is_keyed_on_point_and_time(store):
    plan = store._db.execute(
        "EXPLAIN QUERY PLAN SELECT t, value FROM sample WHERE point = 1 AND t BETWEEN 0 AND 9 ORDER BY t"
    ).fetchall()
    detail = " ".join(row[-1] for row in plan)
    assert "SEARCH" in detail and "PRIMARY KEY" in detail
    assert "TEMP B-TREE" not in detail  # no sort: the key already orders by time


def test_import_table_stores_missing_values_as_missing(store):
    table = data.Table(
        ["2021-01-01 00:00:00", "2021-01-01 00:03:00"],
        ["X", "Y"],
        np.array([[1.0, math.nan], [2.0, 4.0]]),
    )
    assert store.import_table(table) == 4
    assert store.points() == ["X", "Y"]
    grid = np.array([0, 3 * MINUTE]) + parse_time("2021-01-01")
    y = store.hold(store.point_id("Y"), int(grid[0]), int(grid[-1]), grid)
    np.testing.assert_array_equal(y, [math.nan, 4.0])


def test_open_refuses_what_is_not_a_history(tmp_path):
    with pytest.raises(HistoryError, match="no history store"):
        HistoryStore.open(tmp_path / "missing.sqlite")
    junk = tmp_path / "junk.sqlite"
    junk.write_bytes(b"this is not a database at all" * 100)
    with pytest.raises(HistoryError, match="not a history store"):
        HistoryStore.open(junk)
    other = tmp_path / "other.sqlite"
    db = sqlite3.connect(other)
    db.execute("CREATE TABLE t (x)")
    db.commit()
    db.close()
    with pytest.raises(HistoryError, match="no point and sample tables"):
        HistoryStore.open(other)


def test_read_only_store_refuses_writes(tmp_path):
    HistoryStore.create(tmp_path / "h.sqlite").close()
    with HistoryStore.open(tmp_path / "h.sqlite") as ro, pytest.raises(sqlite3.OperationalError):
        ro.write("P", [0], [1.0])


# -- skarvel import -----------------------------------------------------------


def test_import_csv(tmp_path, capsys):
    csv = tmp_path / "plant.csv"
    csv.write_text(
        "time,T1,P1\n"
        "2021-01-01 00:00:00,1.5,10\n"
        "2021-01-01 00:05:00,Bad,11\n"
        "2021-01-01 00:10:00,1.7,\n"
    )
    history = tmp_path / "h.sqlite"
    assert cli_main(["import", "--history", str(history), "--csv", str(csv)]) == 0
    out = capsys.readouterr().out
    assert "imported 6 samples of 2 points" in out
    with HistoryStore.open(history) as s:
        assert s.points() == ["T1", "P1"]
        start = parse_time("2021-01-01 00:00:00")
        grid = start + 5 * MINUTE * np.arange(3)
        t1 = s.hold(s.point_id("T1"), start, int(grid[-1]), grid)
        p1 = s.hold(s.point_id("P1"), start, int(grid[-1]), grid)
    np.testing.assert_array_equal(t1, [1.5, math.nan, 1.7])
    np.testing.assert_array_equal(p1, [10.0, 11.0, math.nan])


def test_import_tep_runs_end_to_end_in_time(tmp_path, monkeypatch, capsys):
    calls = []

    def fake_read_tep(name="d00", start="2021-01-01 00:00:00"):
        calls.append((name, start))
        t0 = parse_time(start)
        times = [format_time(t0 + 3 * MINUTE * i) for i in range(4)]
        return data.Table(times, ["XMEAS(1)"], np.full((4, 1), float(len(calls))))

    monkeypatch.setattr(data, "read_tep", fake_read_tep)
    history = tmp_path / "h.sqlite"
    argv = [
        "import",
        "--history",
        str(history),
        "--tep",
        "d00,d00_te",
        "--start",
        "2021-03-01 00:00:00",
    ]
    assert cli_main(argv) == 0
    assert calls == [("d00", "2021-03-01 00:00:00"), ("d00_te", "2021-03-01 00:12:00")]
    with HistoryStore.open(history) as s:
        assert s.summary() == (1, 8, "2021-03-01 00:00:00", "2021-03-01 00:21:00")


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--csv", "{tmp}/nothing.csv"], "No such file"),
        (["--tep", "d00", "--start", "soon"], "start"),
        (["--tep", "bogus"], "not a Tennessee Eastman run name"),
    ],
)
def test_import_reports_bad_input(tmp_path, capsys, argv, message):
    argv = [a.replace("{tmp}", str(tmp_path)) for a in argv]
    assert cli_main(["import", "--history", str(tmp_path / "h.sqlite"), *argv]) == 1
    assert message in capsys.readouterr().err
