"""The CSV import's C-parser reader gives what the row reader gives, file for file."""

from __future__ import annotations

import contextlib
import math
import re
from datetime import datetime, timedelta

import numpy as np
import pytest

from skarvel.service import data
from skarvel.stores.history import HistoryStore

pytest.importorskip("pandas")

H = "time,A,B\n"
T0, T1, T2 = "2021-01-01 00:00:00", "2021-01-01 00:00:01", "2021-01-01 00:00:02"

CASES = {
    "plain": H + f"{T0},1.5,2\n{T1},-3e2,4\n",
    "milliseconds": H + "2021-01-01 00:00:00.250,1,2\n2021-01-01 00:00:00.5,3,4\n",
    "fraction zero": H + "2021-01-01 00:00:00.000,1,2\n",
    "status texts": H + f"{T0},Bad,2\n{T1},I/O Timeout,\n{T2},Bad,nan\n",
    "empty and inf": H + f"{T0},,inf\n{T1},1e400,-inf\n",
    "spaces": H + f"{T0}, 1.5 ,2\n",
    "blank lines": H + f"{T0},1,2\n\n{T1},3,4\n\n",
    "empty row": H + f"{T0},1,2\n,,\n{T1},3,4\n",
    "short row": H + f"{T0},1,2\n{T1},3\n",
    "long row": H + f"{T0},1,2\n{T1},3,4,5\n",
    "quotes": H + f'{T0},"1.5","Bad, very"\n',
    "number-like": H + f"{T0},12.5.3,2\n",
    "underscore": H + f"{T0},1_0,2\n",
    "booleans": H + f"{T0},True,2\n{T1},FALSE,3\n",
    "integers": H + f"{T0},7,9007199254740993\n",
    "slashed time": H + "2021/1/2 3:4:5,1,2\n",
    "bad time": H + "2021-02-30 00:00:00,1,2\n",
    "offset": H + "2021-01-01T00:00:00+01:00,1,2\n",
    "repeated stamp": H + f"{T0},1,2\n{T0},3,4\n",
    "crlf": (H + f"{T0},1,2\n{T1},3,4\n").replace("\n", "\r\n"),
    "no data": H,
    "nul": H + f"{T0},1\x002,2\n",
    "long field": H + f"{T0},{'1' * 140_000},2\n",
    "time column last": "A,B,time\n1,2," + T0 + "\n",
    "time column between": "A,time,B\n1," + T0 + ",2\n3," + T1 + ",Bad\n",
    "quoted header": '"time","A","B"\n' + f"{T0},1,2\n",
    "header over two lines": '"time","A\nB","C"\n' + f"{T0},1,2\n",
    "lone carriage return in header": "time,A\r,B\n" + f"{T0},1,2\n",
    "only carriage returns": (H + f"{T0},1,2\n{T1},3,4\n").replace("\n", "\r"),
}


def _read(path, monkeypatch, fast: bool, **kw):
    with monkeypatch.context() as m:
        if not fast:
            m.setattr(data, "_fast_csv", lambda *a, **k: None)
        try:
            return data.read_csv(str(path), **kw)
        except ValueError as exc:
            return str(exc)


def _same(a, b) -> None:
    if isinstance(a, str) or isinstance(b, str):
        assert a == b
        return
    assert a.times == b.times
    assert a.names == b.names
    np.testing.assert_array_equal(a.values, b.values)  # NaN equal to NaN
    assert (a.not_numbers, a.dropped_rows, a.fall_back_rows) == (
        b.not_numbers,
        b.dropped_rows,
        b.fall_back_rows,
    )
    assert a.texts == b.texts


@pytest.mark.parametrize("duplicates", ["keep", "refuse", "first", "last"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_fast_reader_matches_row_reader(tmp_path, monkeypatch, case, duplicates):
    path = tmp_path / "export.csv"
    path.write_text(CASES[case], encoding="utf-8", newline="")
    kw = {"duplicates": duplicates, "time_column": "time"}
    _same(_read(path, monkeypatch, True, **kw), _read(path, monkeypatch, False, **kw))


@pytest.mark.parametrize("zone", [None, "Europe/Berlin"])
@pytest.mark.parametrize("encoding", ["utf-8", "latin-1", "cp1252"])
def test_encodings_zones_and_bom(tmp_path, monkeypatch, encoding, zone):
    text = "\ufeff" if encoding == "utf-8" else ""
    text += H + f"{T0},Stör,1\n2021-06-01 12:00:00Z,2,3\n{T2},4,5\n"
    path = tmp_path / "export.csv"
    path.write_bytes(text.encode(encoding, errors="replace"))
    kw = {"encoding": encoding, "timezone": data.time_zone(zone) if zone else None}
    _same(_read(path, monkeypatch, True, **kw), _read(path, monkeypatch, False, **kw))


def test_undecodable_byte_named_by_line(tmp_path, monkeypatch):
    path = tmp_path / "export.csv"
    path.write_bytes((H + f"{T0},1,2\n{T1},3,").encode() + b"\xff\n")
    got = _read(path, monkeypatch, True)
    assert got == _read(path, monkeypatch, False)
    assert "line 3" in got and "not utf-8" in got


def test_large_plain_export_read_in_chunks(tmp_path, monkeypatch):
    """More rows than one parser chunk, status texts in a later chunk: the rows'
    numbering of the texts runs on across chunks."""
    monkeypatch.setattr(data, "_SPAN_BYTES", 20_000)
    rng = np.random.default_rng(3)
    rows = 3500
    values = rng.normal(size=(rows, 3)) * 1e3
    lines = ["time,A,B,C"]
    for i in range(rows):
        cells = [repr(float(v)) for v in values[i]]
        if i in (17, 2345):
            cells[1] = "Bad"
        lines.append(
            f"2021-01-01 {i // 3600:02d}:{i // 60 % 60:02d}:{i % 60:02d}," + ",".join(cells)
        )
    path = tmp_path / "export.csv"
    path.write_text("\n".join(lines) + "\n")
    parsed = []
    parse = data._parse_span
    monkeypatch.setattr(data, "_parse_span", lambda *a: parsed.append(parse(*a)) or parsed[-1])
    fast = data.read_csv(str(path))
    spans = sorted(p.values.shape[0] for p in parsed)
    # The C reader took it, span by span of about 20 000 bytes (75 bytes a row).
    assert len(spans) >= path.stat().st_size // 20_001 and sum(spans) == rows
    assert spans[-1] <= 20_000 // 60
    _same(fast, _read(path, monkeypatch, False))
    assert fast.texts == [(17, 1, "Bad"), (2345, 1, "Bad")]
    assert math.isnan(fast.values[2345, 1]) and fast.values[2346, 1] == values[2346, 1]


def _export(path, rows: int, cells=None) -> None:
    """An export of three points, one sample a second; ``cells`` overrides
    {(row, column): text}."""
    lines = ["time,A,B,C"]
    for i in range(rows):
        values = [f"{i * 0.5 + k:.2f}" for k in range(3)]
        for (r, k), text in (cells or {}).items():
            if r == i:
                values[k] = text
        lines.append(
            f"2021-01-01 {i // 3600:02d}:{i // 60 % 60:02d}:{i % 60:02d}," + ",".join(values)
        )
    path.write_text("\n".join(lines) + "\n")


def _contents(path):
    import sqlite3

    with HistoryStore.open(path) as store:
        samples = [
            (name, t, None if math.isnan(v) else v)
            for name in sorted(store.points())
            for times, values in store.chunks(store.point_id(name), -(2**63), 2**63 - 1)
            for t, v in zip(times.tolist(), values.tolist())
        ]
    with sqlite3.connect(path) as db:
        texts = db.execute(
            "SELECT p.name, s.t, s.text FROM status_text s JOIN point p ON p.id = s.point "
            "ORDER BY p.name, s.t"
        ).fetchall()
    return samples, texts


STREAMS = {
    "plain": ({}, "refuse"),
    "texts late": ({(17, 0): "Bad", (2345, 2): "I/O Timeout", (2999, 1): ""}, "refuse"),
    "repeat, first": ({(2600, -1): None}, "first"),
    "repeat, last": ({(2600, -1): None}, "last"),
    "quoted cell": ({(2200, 1): '"7.5"'}, "refuse"),
}


@pytest.mark.parametrize("case", sorted(STREAMS))
def test_streamed_import_stores_what_the_table_import_stores(tmp_path, monkeypatch, case):
    from skarvel.stores.history import HistoryStore

    monkeypatch.setattr(data, "_SPAN_BYTES", 20_000)
    cells, duplicates = STREAMS[case]
    export = tmp_path / "export.csv"
    _export(export, 3000, {k: v for k, v in cells.items() if v is not None})
    if (2600, -1) in cells:  # row 2600 repeats the stamp of row 10, in another chunk
        lines = export.read_text().splitlines()
        lines[2601] = lines[11].split(",", 1)[0] + ",1,2,3"
        export.write_text("\n".join(lines) + "\n")
    table = data.read_csv(str(export), duplicates=duplicates)
    stream = data.CsvImport(str(export), duplicates=duplicates)
    stores = []
    for name, source in (("table", table), ("stream", stream)):
        store_path = tmp_path / f"{name}.sqlite"
        with HistoryStore.create(store_path) as store:
            # A sample already held at a time of the export, with a text, is replaced.
            store.write("B", ["2021-01-01 00:00:17"], ["Old text"])
            (written,) = store.import_tables([source])
        assert written == len(table.times) * 3
        stores.append(_contents(store_path))
    assert stores[0] == stores[1]
    assert list(stream.times) == table.times
    assert (stream.not_numbers, stream.dropped_rows, stream.texts) == (
        table.not_numbers,
        table.dropped_rows,
        table.texts,
    )


def test_a_fault_in_a_later_chunk_names_its_line_and_leaves_the_store(tmp_path, monkeypatch):
    from skarvel.stores.history import HistoryStore

    monkeypatch.setattr(data, "_SPAN_BYTES", 20_000)
    export = tmp_path / "export.csv"
    _export(export, 3000, {(2500, 1): "12.5.3"})
    store_path = tmp_path / "history.sqlite"
    with HistoryStore.create(store_path) as store:
        store.write("A", ["2021-01-01 00:00:00"], [99.0])
    before = _contents(store_path)
    with HistoryStore.create(store_path) as store:
        with pytest.raises(ValueError) as info:
            store.import_tables([data.CsvImport(str(export))])
    assert str(info.value).startswith(f"{export}, line 2502, column 'B': '12.5.3' is not a number")
    assert _contents(store_path) == before


@pytest.mark.parametrize("held", [False, True], ids=["new-store", "held-store"])
def test_cli_import_refusing_a_late_row_leaves_no_trace(tmp_path, held):
    from tests.support.cli_support import run_skarvel

    export = tmp_path / "export.csv"
    _export(export, 40, {(30, 2): "1.2.3"})
    history = tmp_path / "history.sqlite"
    if held:
        good = tmp_path / "good.csv"
        _export(good, 5)
        assert (
            run_skarvel(
                "import", "--history", str(history), "--csv", str(good), cwd=tmp_path
            ).returncode
            == 0
        )
        before = _contents(history)
    proc = run_skarvel("import", "--history", str(history), "--csv", str(export), cwd=tmp_path)
    assert proc.returncode == 1
    assert f"{export}, line 32, column 'C': '1.2.3' is not a number" in proc.stderr
    assert proc.stdout == ""
    if held:
        assert _contents(history) == before
    else:
        assert sorted(p.name for p in tmp_path.iterdir()) == ["export.csv"]


# -- big files read span by span on several threads ---------------------------

BIG_ROWS = 1200


def _big(path, lines=None, *, end="\n", final=True) -> None:
    """An export of BIG_ROWS rows of three points, one a second; ``lines``
    replaces {row: line text} (None drops the row)."""
    out = ["time,A,B,C"]
    for i in range(BIG_ROWS):
        line = (
            f"2021-01-01 {i // 3600:02d}:{i // 60 % 60:02d}:{i % 60:02d},"
            f"{i * 0.25:.2f},{-i},{i % 7 * 1e-3:.4f}"
        )
        line = (lines or {}).get(i, line)
        if line is not None:
            out.append(line)
    path.write_bytes((end.join(out) + (end if final else "")).encode("utf-8"))


def _stamp(i: int) -> str:
    return f"2021-01-01 {i // 3600:02d}:{i // 60 % 60:02d}:{i % 60:02d}"


def _fall_back_rows() -> dict:
    # Ten-second UTC samples across the fall-back of 2021-10-31 in Berlin: its
    # wall-clock hour 02:00-03:00 comes twice.
    start = datetime(2021, 10, 30, 23, 0, 0)
    return {
        i: f"{(start + timedelta(seconds=10 * i)).isoformat()}Z,{i},1,2" for i in range(BIG_ROWS)
    }


def _many_digits() -> dict:
    # Values the C parser must convert exactly as float() does: 17 digits,
    # long mantissas, exponents near the ends of the range, integers past 2**53.
    rng = np.random.default_rng(5)
    rows = {}
    for i in range(BIG_ROWS):
        a = repr(float(rng.normal() * 10.0 ** int(rng.integers(-300, 300))))
        b = f"{rng.integers(0, 10**18)}.{rng.integers(0, 10**18)}e{rng.integers(-330, 300)}"
        c = str(int(rng.integers(2**53, 2**62)))
        rows[i] = f"{_stamp(i)},{a},{b},{c}"
    return rows


BIG = {
    "plain": {},
    "many digits": _many_digits(),
    "texts": {5: f"{_stamp(5)},Bad,,3", 700: f"{_stamp(700)},1,I/O Timeout,nan", 1199: None},
    "repeat across spans": {900: f"{_stamp(10)},1,2,3"},
    "repeat next row": {601: f"{_stamp(600)},1,2,3"},
    "milliseconds": {i: f"{_stamp(i)}.{i % 1000:03d},1,2,3" for i in range(300, 320)},
    "fraction zero and comma": {40: f"{_stamp(40)}.000,1,2,3", 41: f"{_stamp(41)},5,1,2,3"},
    "other time forms late": {1000: "2021-01-01T00:16:40,1,2,3", 1001: "2021/1/1 0:16:41,1,2,3"},
    "bad time late": {1100: "2021-02-30 00:00:00,1,2,3"},
    "short row late": {1150: f"{_stamp(1150)},1,2"},
    "long row late": {1150: f"{_stamp(1150)},1,2,3,4"},
    "empty row late": {1150: ",,,"},
    "number-like late": {1150: f"{_stamp(1150)},1,12.5.3,3"},
    "quote late": {1150: f'{_stamp(1150)},"1.5",2,3'},
    "nul late": {1150: f"{_stamp(1150)},1\x002,2,3"},
    "long field late": {1150: f"{_stamp(1150)},{'1' * 140_000},2,3"},
    "booleans late": {i: f"{_stamp(i)},True,2,3" for i in range(1100, 1200)},
    "blank lines": {i: "" for i in range(100, 1200, 97)},
    "whitespace lines": {i: " \t " for i in range(100, 1200, 97)},
    "offsets": {i: f"{_stamp(i).replace(' ', 'T')}+01:00,1,2,3" for i in range(500, 510)},
    "fall-back": _fall_back_rows(),
}


def _streamed(path, **kw):
    """What CsvImport yields, as the table the row reader makes (or the error)."""
    from skarvel.stores.history import format_times

    stream = data.CsvImport(str(path), **kw)
    try:
        parts = list(stream.chunks())
    except ValueError as exc:
        return str(exc)
    # After the C parser gave up part way, the row reader's rows come again
    # from the first: the last pass is what a store holds.
    while sum(m.size for m, _, _ in parts) > len(stream.times):
        parts.pop(0)
    millis = np.concatenate([m for m, _, _ in parts])
    table = data.Table(format_times(millis), stream.names, np.concatenate([v for _, v, _ in parts]))
    assert list(stream.times) == table.times
    table.not_numbers, table.dropped_rows = stream.not_numbers, stream.dropped_rows
    table.fall_back_rows, table.texts = stream.fall_back_rows, stream.texts
    return table


@pytest.mark.parametrize(("threads", "span"), [(1, 3000), (3, 2000), (4, 9000)])
@pytest.mark.parametrize("duplicates", ["refuse", "first", "last"])
@pytest.mark.parametrize("case", sorted(BIG))
def test_spans_on_threads_read_what_the_row_reader_reads(
    tmp_path, monkeypatch, case, duplicates, threads, span
):
    """Span ends and thread hand-overs fall all over the file (about 45 bytes a
    row): the streamed import and the table gives exactly the row reader's rows,
    values, texts and errors."""
    monkeypatch.setattr(data, "_THREADS", threads)
    monkeypatch.setattr(data, "_SPAN_BYTES", span)
    monkeypatch.setattr(data, "_parse_threads", lambda: threads)
    path = tmp_path / "export.csv"
    _big(path, BIG[case])
    zone = data.time_zone("Europe/Berlin") if case in ("fall-back", "offsets") else None
    kw = {"duplicates": duplicates, "timezone": zone}
    slow = _read(path, monkeypatch, False, **kw)
    taken = []
    fast_csv = data._fast_csv
    monkeypatch.setattr(data, "_fast_csv", lambda *a: taken.append(fast_csv(*a)) or taken[-1])
    _same(_read(path, monkeypatch, True, **kw), slow)
    # The plain files are the C parser's (else the comparison would prove nothing).
    assert taken[0] is not None or case not in FAST_CASES
    _same(_streamed(path, **kw), slow)


FAST_CASES = {
    "plain",
    "many digits",
    "texts",
    "milliseconds",
    "other time forms late",
    "blank lines",
    "whitespace lines",
    "offsets",
}


@pytest.mark.parametrize(
    ("end", "final"), [("\r\n", True), ("\n", False), ("\r\n", False), ("\r", True)]
)
def test_line_ends_and_a_last_line_without_one(tmp_path, monkeypatch, end, final):
    monkeypatch.setattr(data, "_SPAN_BYTES", 2500)
    path = tmp_path / "export.csv"
    _big(path, {700: f"{_stamp(700)},Bad,,1"}, end=end, final=final)
    slow = _read(path, monkeypatch, False)
    assert not isinstance(slow, str) and len(slow.times) == BIG_ROWS
    _same(_read(path, monkeypatch, True), slow)
    _same(_streamed(path), slow)


@pytest.mark.parametrize(
    ("row", "line", "message"),
    [
        (1150, f"{_stamp(1150)},1,2", "line 1152: 3 fields where the header has 4"),
        (1150, f"{_stamp(1150)},1,2,3,4", "line 1152: 5 fields where the header has 4"),
        (
            1199,
            "2021-01-01 00:19:60,1,2,3",
            "line 1201: not a date and time: '2021-01-01 00:19:60' (second",
        ),
        (900, f"{_stamp(900)},1,2,1.2.3", "line 902, column 'C': '1.2.3' is not a number"),
    ],
)
def test_a_fault_far_into_a_big_file_is_named_by_its_line(
    tmp_path, monkeypatch, row, line, message
):
    monkeypatch.setattr(data, "_SPAN_BYTES", 2000)
    path = tmp_path / "export.csv"
    _big(path, {row: line})
    seen = []
    parse = data._parse_span
    monkeypatch.setattr(data, "_parse_span", lambda *a: seen.append(a[1]) or parse(*a))
    got = _streamed(path)
    assert got.startswith(f"{path}, {message}")
    assert len(seen) > 10  # the spans before it were read by the C parser


def test_a_stamp_repeated_in_a_later_span_is_refused_with_both_lines(tmp_path, monkeypatch):
    monkeypatch.setattr(data, "_SPAN_BYTES", 2000)
    path = tmp_path / "export.csv"
    _big(path, {900: f"{_stamp(10)},1,2,3"})
    got = _streamed(path, duplicates="refuse")
    assert got == (
        f"{path}: 1 rows repeat the time stamp of an earlier row ({_stamp(10)} on lines 12 "
        "and 902); the store keeps one sample per point and time: choose with "
        "--duplicates first or --duplicates last"
    )
    first, last = _streamed(path, duplicates="first"), _streamed(path, duplicates="last")
    assert first.dropped_rows == last.dropped_rows == 1
    assert first.values[10].tolist() == [2.5, -10.0, 0.003]
    assert first.times.index(_stamp(10)) == 10 and last.times.index(_stamp(10)) == 899
    assert last.values[899].tolist() == [1.0, 2.0, 3.0]


STAMPS = [
    "2021-01-01 00:00:00",
    "2021-01-01 00:00:00.000",
    "2021-01-01 00:00:00.5",
    "2021-01-01 00:00:00.050",
    "2021-01-01 00:00:00.1234",
    "2021-01-01 00:00:00,123",
    "2021-01-01T00:00:00",
    " 2021-01-01 00:00:00",
    "2021-01-01 00:00:00 ",
    "2021-01-01 00:00",
    "2021-01-01",
    "2020-02-29 23:59:59.999",
    "2021-02-29 00:00:00",
    "1900-02-29 00:00:00",
    "2000-02-29 00:00:00",
    "2021-04-31 00:00:00",
    "2021-12-31 23:59:59",
    "2021-13-01 00:00:00",
    "2021-00-10 00:00:00",
    "2021-01-00 00:00:00",
    "2021-01-01 24:00:00",
    "2021-01-01 00:60:00",
    "2021-01-01 00:00:60",
    "0000-01-01 00:00:00",
    "0001-01-01 00:00:00",
    "0999-03-01 12:00:00",
    "9999-12-31 23:59:59.999",
    "1969-12-31 23:59:59.999",
    "2021-01-01 00:00:0a",
    "2021-01-01 00:00:00.12a",
    "2021-01-01 00:00:00:000",
    "2021-01-01 00:00:00Z",
    "２０２１-01-01 00:00:00",
    "",
]


def _row_reader_millis(text: str):
    from skarvel.stores.history import parse_time

    try:
        return parse_time(data.parse_stamp(text)[0])
    except ValueError:
        return None


# The plain form the vectorised reader takes; every other form is the row reader's.
PLAIN = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3})?", re.ASCII)


def _check_fixed(texts: list[str]) -> int:
    """The vectorised reader takes a text exactly when it is of the plain form
    and the row reader reads it, and then as the row reader reads it."""
    cells = np.array([t.encode("utf-8") for t in texts], dtype=f"S{data._STAMP_WIDTH}")
    millis, ok = data._fixed_stamps(cells)
    for text, got, taken in zip(texts, millis.tolist(), ok.tolist()):
        want = _row_reader_millis(text)
        assert taken == (PLAIN.fullmatch(text) is not None and want is not None), text
        if taken:
            assert got == want, text
    return int(ok.sum())


@pytest.mark.parametrize("text", STAMPS)
def test_fixed_width_times_are_read_as_the_row_reader_reads_them(text):
    _check_fixed([text])


def test_fixed_width_times_against_the_row_reader_at_random():
    rng = np.random.default_rng(11)
    base = np.datetime64("1600-01-01T00:00:00", "ms")
    moments = base + rng.integers(0, 600 * 365 * 86_400_000, 4000).astype("timedelta64[ms]")
    texts = [str(m).replace("T", " ") for m in moments]
    texts = [t[:19] if rng.random() < 0.5 else t for t in texts]
    for i in rng.integers(0, len(texts), 1500).tolist():  # a digit or mark changed
        at = int(rng.integers(0, len(texts[i])))
        texts[i] = texts[i][:at] + "0123456789 -:.T"[int(rng.integers(0, 15))] + texts[i][at + 1 :]
    assert _check_fixed(texts) > 2000


@pytest.mark.parametrize("stop", ["read whole", "left after one chunk", "fault late"])
def test_no_parse_thread_outlives_the_read(tmp_path, monkeypatch, stop):
    """The parse threads end with the read: when it is done, when its reader
    is closed part way, and when a late fault sends it to the row reader."""
    import threading

    monkeypatch.setattr(data, "_SPAN_BYTES", 2000)
    monkeypatch.setattr(data, "_parse_threads", lambda: 3)
    path = tmp_path / "export.csv"
    _big(path, {1150: f"{_stamp(1150)},1,2"} if stop == "fault late" else {})
    chunks = data.CsvImport(str(path)).chunks()
    first = next(chunks)
    assert any(t.name.startswith("skarvel-csv") for t in threading.enumerate())
    if stop == "left after one chunk":
        chunks.close()
    else:
        with pytest.raises(ValueError) if stop == "fault late" else contextlib.nullcontext():
            rows = first[0].size + sum(m.size for m, _, _ in chunks)
            assert rows == BIG_ROWS
    assert not [t for t in threading.enumerate() if t.name.startswith("skarvel-csv")]
