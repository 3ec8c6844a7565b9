"""The history store and `skarvel import` (the store's reading and writing in a
file and on a PostgreSQL server alike)."""

import math
import sqlite3
import sys
import uuid

import numpy as np
import pytest

from skarvel.cli import main as cli_main
from skarvel.service import data
from skarvel.stores.history import (
    NO_SAMPLE,
    HistoryError,
    HistoryStore,
    format_time,
    format_times,
    parse_time,
)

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
def sqlite_store(tmp_path):
    with HistoryStore.create(tmp_path / "h.sqlite") as s:
        yield s


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request, tmp_path):
    """A new history in a file, and one on a PostgreSQL server."""
    if request.param == "sqlite":
        yield request.getfixturevalue("sqlite_store")
        return
    with HistoryStore.create(request.getfixturevalue("postgres_url")) as s:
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


def test_a_range_read_searches_the_block_key_without_sorting(sqlite_store):
    from skarvel.stores._sources import BlockSource

    plan = sqlite_store._db.execute(
        "EXPLAIN QUERY PLAN SELECT t0, vals " + BlockSource._RANGE, (1, 0, 9)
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
    with pytest.raises(HistoryError, match="no point and block tables"):
        HistoryStore.open(other)


def test_read_only_store_refuses_writes(tmp_path):
    HistoryStore.create(tmp_path / "h.sqlite").close()
    with (
        HistoryStore.open(tmp_path / "h.sqlite") as ro,
        pytest.raises(HistoryError, match="readonly database; the store is as it was before"),
    ):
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


@pytest.mark.parametrize(
    "text",
    ["\u0662\u0660\u0662\u0661-01-01", "2021-01-01 00:00:0\uff15", "2021-01-01 00:00:00.\u0665"],
)
def test_parse_time_takes_ascii_digits_only(text):
    with pytest.raises(ValueError, match="is not of the form"):
        parse_time(text)


def test_times_before_the_year_1000_round_trip():
    millis = parse_time("0999-03-04 05:06:07.250")
    assert format_time(millis) == "0999-03-04 05:06:07.250"
    assert format_time(parse_time("0001-01-01")) == "0001-01-01 00:00:00"


@pytest.mark.parametrize("step", [1, 7 * MINUTE, MINUTE, 5 * MINUTE, 61 * MINUTE])
def test_seeking_and_scanning_read_the_same_values(store, step):
    rng = np.random.default_rng(8)
    times = np.sort(rng.choice(np.arange(0, 400 * MINUTE, 3_000), size=300, replace=False))
    values: list = [float(v) for v in np.round(rng.normal(size=times.size), 2)]
    for i in (3, 40, 41, 90, 299):
        values[i] = "Bad"
    values[60] = None
    values[61] = math.inf
    values[62] = math.nan
    store.write("P", [int(t) for t in times], values)
    expected_samples = [
        (int(t), v if isinstance(v, float) else None) for t, v in zip(times, values)
    ]
    pid = store.point_id("P")
    start = int(times[5]) - 1  # the sample before the start does not count
    size = (390 * MINUTE - start) // step + 1
    if size > 20_000:
        size = 20_000
    grid = start + step * np.arange(size)
    expected = naive_hold(expected_samples, start, grid) if size < 2000 else None
    seeking = store.grid_values(pid, start, step, size, seek=True)
    scanning = store.grid_values(pid, start, step, size, seek=False)
    np.testing.assert_array_equal(seeking, scanning)
    if expected is not None:
        np.testing.assert_array_equal(seeking, expected)


def test_count_upto_stops_at_its_cap(store):
    store.write("P", list(range(0, 100_000, 10)), [1.0] * 10_000)
    pid = store.point_id("P")
    assert store.count_upto(pid, 0, 10**9, 10**9) == 10_000
    assert store.count_upto(pid, 0, 10**9, 11) == 11
    assert store.count_upto(pid, 50, 59, 5) == 1


def _journal_mode(path):
    db = sqlite3.connect(path)
    try:
        return db.execute("PRAGMA journal_mode").fetchone()[0]
    finally:
        db.close()


def test_store_is_in_write_ahead_log_mode(tmp_path):
    path = tmp_path / "h.sqlite"
    HistoryStore.create(path).close()
    assert _journal_mode(path) == "wal"


def test_a_store_of_the_old_journal_is_converted_when_prepared(tmp_path):
    path = tmp_path / "h.sqlite"
    db = sqlite3.connect(path)
    db.executescript("PRAGMA journal_mode = DELETE;")
    db.close()
    with HistoryStore.create(path) as s:
        s._db.execute("PRAGMA journal_mode = DELETE")
        s.write("P", [0], [1.0])
    assert _journal_mode(path) == "delete"
    HistoryStore.prepare(path)
    assert _journal_mode(path) == "wal"


def test_create_refuses_another_kind_of_database(tmp_path):
    path = tmp_path / "models.sqlite3"
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE models (id TEXT)")
    db.commit()
    db.close()
    before = path.read_bytes()
    with pytest.raises(HistoryError, match="no point and block tables"):
        HistoryStore.create(path)
    assert path.read_bytes() == before


def test_import_refuses_repeated_times(store):
    table = data.Table(["2021-01-01 00:00:00"] * 2, ["X"], np.array([[1.0], [2.0]]))
    with pytest.raises(ValueError, match="repeated time stamps"):
        store.import_table(table)
    assert store.points() == []


def test_failed_import_of_several_tables_stores_none(store):
    good = data.Table(["2021-01-01 00:00:00"], ["X"], np.array([[1.0]]))
    bad = data.Table(["2021-01-01 00:00:00"], ["Y"], np.array([[1.0]]))
    bad.names = ["X", "X"]  # slips past the table's own check
    bad.values = np.array([[1.0, 2.0]])
    with pytest.raises(ValueError):
        store.import_tables([good, bad])
    assert store.summary() == (0, 0, None, None)


# -- skarvel import: without loss, one line per error --------------------------


def _summary(path):
    with HistoryStore.open(path) as s:
        return s.summary()


def test_import_keeps_milliseconds_and_counts_what_it_stored(tmp_path, capsys):
    csv = tmp_path / "ms.csv"
    csv.write_text("time,A,B\n2021-01-01 00:00:00.100,1,Bad\n2021-01-01 00:00:00.900,2,3\n")
    history = tmp_path / "h.sqlite"
    assert cli_main(["import", "--history", str(history), "--csv", str(csv)]) == 0
    out = capsys.readouterr().out
    assert "imported 4 samples of 2 points (2 time stamps, 2021-01-01 00:00:00.100 to" in out
    assert "1 cells held no number and are stored as missing" in out
    assert _summary(history) == (2, 4, "2021-01-01 00:00:00.100", "2021-01-01 00:00:00.900")


@pytest.mark.parametrize(
    "option, stored, note",
    [
        ([], None, None),
        (["--duplicates", "first"], [1.0, 2.0], "1 rows repeating a time stamp were left out"),
        (["--duplicates", "last"], [3.0, 2.0], "(kept the last row of each)"),
    ],
)
def test_import_of_repeated_stamps(tmp_path, capsys, option, stored, note):
    csv = tmp_path / "dup.csv"
    csv.write_text("time,A\n2021-01-01 00:00:00,1\n2021-01-01 00:01:00,2\n2021-01-01 00:00:00,3\n")
    history = tmp_path / "h.sqlite"
    code = cli_main(["import", "--history", str(history), "--csv", str(csv), *option])
    out, err = capsys.readouterr()
    if stored is None:
        assert code == 1
        assert err.startswith(f"skarvel import: error: {csv}: 1 rows repeat the time stamp")
        assert "00:00:00 on lines 2 and 4" in err and err.count("\n") == 1
        assert not history.exists() or _summary(history)[1] == 0
        return
    assert code == 0 and note in out
    assert "imported 2 samples of 1 points (2 time stamps" in out
    with HistoryStore.open(history) as s:
        t0 = parse_time("2021-01-01")
        got = s.grid_values(s.point_id("A"), t0, MINUTE, 2, seek=True)
    assert got.tolist() == stored


def test_import_with_an_encoding(tmp_path, capsys):
    csv = tmp_path / "latin.csv"
    csv.write_bytes("Zeit;Temperatur °C\n2021-01-01 00:00:00;1,5\n".encode("latin-1"))
    history = tmp_path / "h.sqlite"
    argv = ["import", "--history", str(history), "--csv", str(csv)]
    assert cli_main(argv) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"skarvel import: error: {csv}, line 1: not utf-8 text")
    assert "--encoding latin-1" in err and err.count("\n") == 1
    assert not history.exists() or _summary(history)[1] == 0
    assert cli_main([*argv, "--encoding", "latin-1"]) == 0
    with HistoryStore.open(history) as s:
        assert s.points() == ["Temperatur °C"]


def _cli(argv):
    try:
        return cli_main(argv)
    except SystemExit as exc:  # argparse's usage errors
        return exc.code


@pytest.mark.parametrize(
    "argv, words",
    [
        (["--csv", "x.csv", "--encoding", "klingon"], "unknown encoding 'klingon'"),
        (["--tep", "d00", "--duplicates", "first"], "--duplicates applies to --csv only"),
        (["--tep", "d00", "--encoding", "latin-1"], "--encoding applies to --csv only"),
    ],
)
def test_import_usage_errors(tmp_path, capsys, argv, words):
    assert _cli(["import", "--history", str(tmp_path / "h.sqlite"), *argv]) == 2
    assert words in capsys.readouterr().err
    assert not (tmp_path / "h.sqlite").exists()


def _child_env():
    import os

    import skarvel

    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(skarvel.__file__)))


HOLD_THE_STORE = """
import sys, time
import numpy as np
from skarvel.stores.history import HistoryStore
with HistoryStore.create(sys.argv[1]) as store:
    with store._writing():
        pid = store._ensure_point("HELD")
        store._put(pid, np.arange(50_000, dtype=np.int64), np.ones(50_000))
        print("writing", flush=True)
        time.sleep(float(sys.argv[2]))
print("done", flush=True)
"""


def _holder(path, seconds):
    import subprocess
    import sys

    proc = subprocess.Popen(
        [sys.executable, "-c", HOLD_THE_STORE, str(path), str(seconds)],
        stdout=subprocess.PIPE,
        text=True,
        env=_child_env(),
    )
    assert proc.stdout.readline() == "writing\n"
    return proc


def _small_csv(tmp_path, name="B"):
    csv = tmp_path / f"{name}.csv"
    csv.write_text(f"time,{name}\n2021-01-01 00:00:00,1\n2021-01-01 00:01:00,2\n")
    return csv


def test_concurrent_imports_wait_for_each_other(tmp_path, capsys):
    import time

    history = tmp_path / "h.sqlite"
    HistoryStore.create(history).close()
    holder = _holder(history, 1.5)
    try:
        started = time.monotonic()
        assert (
            cli_main(["import", "--history", str(history), "--csv", str(_small_csv(tmp_path))]) == 0
        )
        waited = time.monotonic() - started
        assert holder.wait(30) == 0
    finally:
        holder.kill()
        holder.stdout.close()
    err = capsys.readouterr().err
    assert "is being written by another program; waiting for it to finish" in err
    assert waited > 0.5
    with HistoryStore.open(history) as s:
        assert s.points() == ["HELD", "B"]
        assert s.summary()[1] == 50_002


@pytest.mark.no_sanitizer  # child interpreters; the store is pure Python
def test_killed_import_leaves_the_store_as_it_was(tmp_path, capsys):
    history = tmp_path / "h.sqlite"
    assert (
        cli_main(["import", "--history", str(history), "--csv", str(_small_csv(tmp_path, "A"))])
        == 0
    )
    before = _summary(history)
    holder = _holder(history, 60)
    holder.kill()
    holder.wait()
    holder.stdout.close()
    # Readers see the last committed state, also through a fresh read-only open.
    assert _summary(history) == before
    assert cli_main(["import", "--history", str(history), "--csv", str(_small_csv(tmp_path))]) == 0
    assert _summary(history)[:2] == (2, 4)


@pytest.mark.skipif(sys.platform != "linux", reason="file size limits through setrlimit (Linux)")
@pytest.mark.no_sanitizer
def test_full_disk_during_an_import_is_one_line_and_loses_nothing(tmp_path):
    import os
    import resource
    import subprocess

    history = tmp_path / "h.sqlite"
    assert (
        cli_main(["import", "--history", str(history), "--csv", str(_small_csv(tmp_path, "A"))])
        == 0
    )
    before = _summary(history)
    big = tmp_path / "big.csv"
    with open(big, "w") as fh:
        fh.write("time," + ",".join(f"C{j}" for j in range(8)) + "\n")
        for i in range(20_000):
            # Values that do not compress: the store keeps them at about 8 bytes each.
            row = "".join(f",{math.sin(i * 8 + j):.9f}" for j in range(8))
            fh.write(format_time(parse_time("2022-01-01") + 1000 * i) + row + "\n")
    limit = os.path.getsize(history) + 256 * 1024

    def small_disk():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    done = subprocess.run(
        [sys.executable, "-m", "skarvel", "import", "--history", str(history), "--csv", str(big)],
        capture_output=True,
        text=True,
        env=_child_env(),
        preexec_fn=small_disk,
        timeout=120,
    )
    assert done.returncode == 1, done.stderr
    assert done.stderr.startswith(
        f"skarvel import: error: cannot write to history store '{history}'"
    )
    assert "the store is as it was before" in done.stderr
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert _summary(history) == before


# -- status texts, the store's id and its schema version --------------------------


def test_status_texts_are_kept_beside_missing_samples(store):
    store.write("P", [0, MINUTE, 2 * MINUTE, 3 * MINUTE], [1.0, " Bad ", "Inp OutRange", None])
    pid = store.point_id("P")
    # The value column holds no text: a text is a missing sample with its text kept.
    ((t, v),) = list(store.chunks(pid, 0, 10 * MINUTE))
    assert t.tolist() == [0, MINUTE, 2 * MINUTE, 3 * MINUTE]
    np.testing.assert_array_equal(v, [1.0, math.nan, math.nan, math.nan])
    assert store.status_texts(pid, range(0, 4 * MINUTE, MINUTE)) == {
        MINUTE: "Bad",
        2 * MINUTE: "Inp OutRange",
    }
    # A sample written anew loses its text; a new text replaces the old one.
    store.write("P", [MINUTE, 2 * MINUTE], [2.0, "Bad"])
    assert store.status_texts(pid, [MINUTE, 2 * MINUTE]) == {2 * MINUTE: "Bad"}


def test_import_table_keeps_the_texts_of_its_cells(store):
    table = data.Table(
        ["2021-01-01 00:00:00", "2021-01-01 00:03:00"],
        ["X", "Y"],
        np.array([[math.nan, 1.0], [2.0, math.nan]]),
    )
    table.texts = [(0, 0, "Bad"), (1, 1, "I/O Timeout")]
    store.import_table(table)
    t0 = parse_time("2021-01-01")
    assert store.status_texts(store.point_id("X"), [t0, t0 + 3 * MINUTE]) == {t0: "Bad"}
    assert store.status_texts(store.point_id("Y"), [t0, t0 + 3 * MINUTE]) == {
        t0 + 3 * MINUTE: "I/O Timeout"
    }
    # Imported again with numbers, the texts go.
    table.values = np.array([[1.0, 1.0], [2.0, 2.0]])
    table.texts = []
    store.import_table(table)
    assert store.status_texts(store.point_id("Y"), [t0 + 3 * MINUTE]) == {}


def test_history_id_is_stable_across_reopening(tmp_path):
    with HistoryStore.create(tmp_path / "a.sqlite") as a:
        first = a.history_id
    assert str(uuid.UUID(first)) == first
    with HistoryStore.create(tmp_path / "a.sqlite") as again:
        assert again.history_id == first
    with HistoryStore.open(tmp_path / "a.sqlite") as readonly:
        assert (readonly.history_id, readonly.version) == (first, 3)
    with HistoryStore.create(tmp_path / "b.sqlite") as b:
        assert b.history_id != first


def _old_store(path, texts=("Bad",)):
    """A store as version 1 wrote it: no version row, texts in the value column."""
    db = sqlite3.connect(path)
    db.executescript(
        "CREATE TABLE point (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
        "CREATE TABLE sample (point INTEGER NOT NULL REFERENCES point(id), t INTEGER NOT NULL, "
        "value, PRIMARY KEY (point, t)) WITHOUT ROWID;"
        "PRAGMA user_version = 1;"
        "INSERT INTO point VALUES (1, 'P');"
    )
    rows = [(1, 0, 1.0)] + [(1, (k + 1) * MINUTE, text) for k, text in enumerate(texts)]
    db.executemany("INSERT INTO sample VALUES (?, ?, ?)", rows)
    db.commit()
    db.close()


def test_an_old_store_is_read_as_it_is_and_upgraded_when_written(tmp_path):
    path = tmp_path / "old.sqlite"
    _old_store(path, texts=("Bad", "Inp OutRange"))
    expected = {MINUTE: "Bad", 2 * MINUTE: "Inp OutRange"}
    with HistoryStore.open(path) as readonly:
        assert (readonly.version, readonly.history_id) == (1, None)
        assert readonly.status_texts(1, [0, MINUTE, 2 * MINUTE]) == expected
    with HistoryStore.create(path) as upgraded:
        assert upgraded.version == 3 and upgraded.history_id is not None
        hid = upgraded.history_id
        assert upgraded.status_texts(1, [0, MINUTE, 2 * MINUTE]) == expected
        ((t, v),) = list(upgraded.chunks(1, 0, 10 * MINUTE))
        assert t.tolist() == [0, MINUTE, 2 * MINUTE]
        assert v[0] == 1.0 and np.isnan(v[1:]).all()
    db = sqlite3.connect(path)
    assert db.execute("SELECT kind, version FROM schema_version").fetchall() == [("history", 3)]
    tables = {name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert "sample" not in tables and "block" in tables
    db.close()
    with HistoryStore.open(path) as reopened:
        assert (reopened.version, reopened.history_id) == (3, hid)


@pytest.mark.parametrize("readonly", [True, False])
def test_a_store_of_a_newer_version_is_refused(tmp_path, readonly):
    path = tmp_path / "new.sqlite"
    HistoryStore.create(path).close()
    db = sqlite3.connect(path)
    db.execute("UPDATE schema_version SET version = 4 WHERE kind = 'history'")
    db.commit()
    db.close()
    before = path.read_bytes()
    with pytest.raises(HistoryError) as caught:
        HistoryStore.open(path, readonly=readonly)
    message = str(caught.value)
    assert "schema version 4" in message and "up to 3" in message
    assert "upgrade skarvel-recon" in message
    assert path.read_bytes() == before


@pytest.mark.parametrize("seek", [True, False])
@pytest.mark.parametrize(
    "hold, kept_until",
    [
        (None, 120),  # unbounded: held to the end of the period
        (15 * MINUTE, 65),  # 00:50 + 15 minutes
        (14 * MINUTE, 60),
        (5 * MINUTE, 55),
    ],
)
def test_grid_values_hold_a_sample_for_the_bound_only(store, seek, hold, kept_until):
    # Samples every 5 minutes until 00:50, then nothing; the grid runs to 02:00.
    store.write("P", [5 * MINUTE * k for k in range(11)], [float(k) for k in range(11)])
    got = store.grid_values(store.point_id("P"), 0, 5 * MINUTE, 25, seek=seek, hold=hold)
    minutes = 5 * np.arange(25)
    expected = np.where(minutes <= 50, minutes / 5, 10.0)
    expected[minutes > kept_until] = np.nan
    np.testing.assert_array_equal(got, expected)


def test_held_times_and_sample_span(store):
    store.write("P", [10 * MINUTE, 20 * MINUTE, 30 * MINUTE], [1.0, "Bad", 3.0])
    pid = store.point_id("P")
    held = store.held_times(pid, 5 * MINUTE, np.array([5, 10, 25, 40]) * MINUTE)
    assert held.tolist() == [NO_SAMPLE, 10 * MINUTE, 20 * MINUTE, 30 * MINUTE]
    assert store.sample_span(pid) == (10 * MINUTE, 30 * MINUTE)
    assert store.recent_step(pid, 30 * MINUTE) == 10 * MINUTE


def test_import_counts_the_status_texts_by_text_and_point(tmp_path, capsys):
    csv = tmp_path / "plant.csv"
    csv.write_text(
        "time,T1,P1\n"
        "2021-01-01 00:00:00,Bad,10\n"
        "2021-01-01 00:05:00,Bad,Bad\n"
        "2021-01-01 00:10:00,Inp OutRange,\n"
        "2021-01-01 00:15:00,Bad,12\n"
    )
    history = tmp_path / "h.sqlite"
    assert cli_main(["import", "--history", str(history), "--csv", str(csv)]) == 0
    out = capsys.readouterr().out
    assert "status texts: Bad 4 (T1 3, P1 1), Inp OutRange 1 (T1 1)" in out
    t0 = parse_time("2021-01-01")
    with HistoryStore.open(history) as s:
        texts = s.status_texts(s.point_id("T1"), t0 + 5 * MINUTE * np.arange(4))
        empty = s.status_texts(s.point_id("P1"), [t0 + 10 * MINUTE])
    assert list(texts.values()) == ["Bad", "Bad", "Inp OutRange", "Bad"]
    assert empty == {}  # an empty cell is missing, not a text


@pytest.mark.parametrize(
    "header, name, why",
    [
        ('time,"FI,101",T2', "FI,101", "a comma"),
        ("time,FI;101,T2", "FI;101", "a semicolon"),
    ],
)
def test_import_refuses_names_a_request_cannot_carry(tmp_path, capsys, header, name, why):
    csv = tmp_path / "plant.csv"
    csv.write_text(header + "\n2021-01-01 00:00:00,1,2\n")
    history = tmp_path / "h.sqlite"
    assert cli_main(["import", "--history", str(history), "--csv", str(csv)]) == 1
    err = capsys.readouterr().err
    assert f"{name!r} ({why})" in err and "Rename these columns" in err
    with HistoryStore.open(history) as s:
        assert s.points() == []
