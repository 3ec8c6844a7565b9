"""The CSV import's C-parser reader gives what the row reader gives, file for file."""

from __future__ import annotations

import math

import numpy as np
import pytest

from skarvel.service import data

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

    with sqlite3.connect(path) as db:
        samples = db.execute(
            "SELECT p.name, s.t, s.value FROM sample s JOIN point p ON p.id = s.point "
            "ORDER BY p.name, s.t"
        ).fetchall()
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
