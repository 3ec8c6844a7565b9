"""A messy plant export end to end: import -> train from the history store ->
serve -> assess -> test, and the checks that say when the rates mean little.

The export covers three days in 5-minute steps, stamped with UTC offsets in
Europe/Berlin across the night the clocks go back. Day one trains the model;
day two is clean; on day three FROZEN freezes after two and a half hours,
TEXTS reports status texts in 40 % of the samples and DRIFT sits 300 training
standard deviations off. DUP repeats A. Every count the service reports is
checked against one computed here from the generated samples.
"""

from __future__ import annotations

import json
from datetime import UTC, datetime, timedelta

import numpy as np
import pytest

from skarvel import cli
from skarvel.stores.history import HistoryStore
from tests.support.browser import assert_renders
from tests.support.cli_support import run_skarvel

ZONE = "Europe/Berlin"
STEP = timedelta(minutes=5)
START = datetime(2021, 10, 30, 10, 0, tzinfo=UTC)  # 12:00 in Berlin (CEST)
DAY = 288
POINTS = ["A", "B", "C", "D", "FROZEN", "TEXTS", "DRIFT", "DUP"]
MODEL = ["A", "B", "C", "D", "FROZEN", "TEXTS", "DRIFT"]
# Wall-clock periods; the first holds the repeated hour 02:00-02:55 of 31 October.
TRAIN = ("2021-10-30 12:00:00", "2021-10-31 10:55:00")
CLEAN = ("2021-10-31 11:00:00", "2021-11-01 10:55:00")
MESSY = ("2021-11-01 11:00:00", "2021-11-02 10:55:00")
FREEZES_AFTER = 30  # grid times of day three before FROZEN stops moving
TRAIN_TEXTS = [40, 41, 100, 101, 102]  # rows of day one where TEXTS says "Bad"


def generate(seed=5):
    """The samples as the CSV writes them: texts, one row per 5 minutes of UTC."""
    rng = np.random.default_rng(seed)
    latent = rng.standard_normal((3 * DAY, 2))
    mixing = np.array(
        [
            [1.0, 0.7, -0.5, 0.2, 0.6, -0.3, 0.4],
            [0.2, 0.6, 0.8, -0.9, 0.3, 0.7, -0.5],
        ]
    )
    x = 50 + 5 * (latent @ mixing + 0.4 * rng.standard_normal((3 * DAY, 7)))
    messy = slice(2 * DAY, 3 * DAY)
    x[2 * DAY + FREEZES_AFTER :, 4] = x[2 * DAY + FREEZES_AFTER, 4]
    train_std = x[:DAY, 6].std(ddof=1)
    x[messy, 6] += 300 * train_std
    cells = [[f"{v:.6f}" for v in row] for row in x]
    for r in TRAIN_TEXTS:
        cells[r][5] = "Bad"
    texts = rng.random(DAY) < 0.4
    for r in np.nonzero(texts)[0]:
        cells[2 * DAY + r][5] = "I/O Timeout" if r % 2 else "Bad"
    for row in cells:
        row.append(row[0])  # DUP
    return cells


def stamps():
    zone = _zone()
    return [(START + k * STEP).astimezone(zone).isoformat(sep=" ") for k in range(3 * DAY)]


def _zone():
    from zoneinfo import ZoneInfo

    return ZoneInfo(ZONE)


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    folder = tmp_path_factory.mktemp("plant")
    cells = generate()
    csv = folder / "export.csv"
    csv.write_text(
        "time,"
        + ",".join(POINTS)
        + "\n"
        + "".join(f"{t},{','.join(row)}\n" for t, row in zip(stamps(), cells))
    )
    return folder, csv, cells


def run_cli(capsys, *argv):
    rc = cli.main(list(argv))
    out, err = capsys.readouterr()
    return rc, out, err


def import_argv(history, csv, *extra):
    return ["import", "--history", str(history), "--csv", str(csv), *extra]


CONVERTED = ("--timezone", ZONE, "--duplicates", "first")


def test_import_converts_offsets_and_reports_the_fall_back(plant, capsys):
    folder, csv, _ = plant
    history = folder / "history.sqlite3"
    rc, _, err = run_cli(capsys, *import_argv(history, csv))
    assert rc == 1 and "carries a UTC offset (+02:00)" in err and "--timezone ZONE" in err
    rc, _, err = run_cli(capsys, *import_argv(history, csv, "--timezone", ZONE))
    assert rc == 1
    assert "12 rows fall on a wall-clock time that repeats at a daylight-saving fall-back" in err
    assert "2021-10-31 02:00:00 on lines 170 and 182" in err
    rc, out, _ = run_cli(capsys, *import_argv(history, csv, *CONVERTED))
    assert rc == 0
    assert "12 rows fell on a wall-clock time that repeats at the daylight-saving fall-back" in out
    with HistoryStore.open(history) as store:
        points, samples, first, last = store.summary()
    assert (points, samples) == (len(POINTS), len(POINTS) * (3 * DAY - 12))
    assert (first, last) == ("2021-10-30 12:00:00", "2021-11-02 10:55:00")


@pytest.fixture(scope="module")
def imported(plant):
    folder, csv, cells = plant
    history = folder / "history.sqlite3"
    if not history.exists():
        assert cli.main(import_argv(history, csv, *CONVERTED)) == 0
    return folder, history, cells


def train_argv(history, store, *extra):
    return ["train", "--history", str(history), "--period", ",".join(TRAIN), "--id", "plant",
            "--version", "v1", "--k", "3", "--store", str(store), *extra]  # fmt: skip


def test_train_from_the_history_store_refuses_the_duplicate_then_drops_it(imported, capsys):
    folder, history, _ = imported
    store = str(folder / "models.sqlite3")
    argv = train_argv(history, store)
    rc, _, err = run_cli(capsys, *argv)
    assert rc == 1 and "DUP (duplicate of A)" in err and "--drop-bad" in err
    rc, out, _ = run_cli(capsys, *argv, "--drop-bad")
    assert rc == 0, out
    # Day one has 288 samples, 12 of them in the repeated hour: 276 wall-clock grid times.
    assert "rows lost to missing values  TEXTS 5" in out
    assert "271 of 276 grid times" in out and "DUP (duplicate of A)" in out
    from skarvel.stores.models import open_store

    record = open_store(store).get("plant", "v1")
    assert [p["name"] for p in record["pointInfo"]] == MODEL
    assert record["trainTime"] == [{"st": TRAIN[0], "et": TRAIN[1]}]
    assert record["para"]["sampling_interval_ms"] == 300_000
    assert record["para"]["Model_info"]["n_train"] == 271


@pytest.fixture(scope="module")
def served(imported):
    folder, history, cells = imported
    store = folder / "models.sqlite3"
    if not store.exists():
        assert cli.main(train_argv(history, store, "--drop-bad")) == 0
    from skarvel.assessment.request import build_request, build_test_request
    from skarvel.service import start_background
    from skarvel.stores.models import open_store

    models = open_store(str(store))
    requests = {}
    for name, period in (("clean", CLEAN), ("messy", MESSY)):
        doc = build_request(models, "plant", "v1", periods=[period], samples=300)
        requests[name] = folder / f"{name}.json"
        requests[name].write_text(json.dumps(doc))
    single = build_test_request(
        models, "plant", "v1", point="A", periods=[MESSY], samples=300, statistic="T2"
    )
    requests["single"] = folder / "single.json"
    requests["single"].write_text(json.dumps(single))
    with start_background(history) as handle:
        yield folder, handle.host_port, requests, cells


def engine_command(served, *args):
    folder, host_port, _, _ = served
    proc = run_skarvel(
        *args,
        "--json",
        "--seed",
        "3",
        "--clean-ip",
        host_port,
        "--model-store",
        str(folder / "models.sqlite3"),
        cwd=folder,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_a_clean_period_gives_no_check(served):
    result = engine_command(served, "assess", str(served[2]["clean"]))
    assert result["checks"] == []
    report = result["cleaning_report"]
    assert report["GridTimes"] == result["BeforeCleanSamNum"] == DAY
    assert report["Kept"] == result["AfterCleanSamNum"] == DAY
    assert all(i["Missing"] == i["DeadZone"] == 0 for i in report["Items"])
    excess = result["fault_free_exceedance"]
    assert excess["samples"] == DAY and excess["share"] <= 0.1 and excess["nominal"] == 0.01


def messy_counts(cells):
    """What each rule removes on day three, from the samples as written."""
    rows = cells[2 * DAY :]
    column = {name: [row[POINTS.index(name)] for row in rows] for name in MODEL}
    missing = {n: sum(not _number(v) for v in vs) for n, vs in column.items()}
    dead = {n: sum(a == b and _number(a) for a, b in zip(vs, vs[1:])) for n, vs in column.items()}
    kept = sum(
        all(_number(column[n][k]) for n in MODEL)
        and (k == 0 or all(column[n][k] != column[n][k - 1] for n in MODEL))
        for k in range(DAY)
    )
    return missing, dead, kept


def _number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


MESSY_CHECKS = [
    ("few-samples", None),
    ("frozen-point", "FROZEN"),
    ("status-texts", "TEXTS"),
    ("model-misfit", None),
]


def test_a_messy_period_says_why_its_rates_mean_little(served):
    result = engine_command(served, "assess", str(served[2]["messy"]))
    assert [(c["code"], c["point"]) for c in result["checks"]] == MESSY_CHECKS
    missing, dead, kept = messy_counts(served[3])
    report = result["cleaning_report"]
    assert {i["ItemName"]: i["Missing"] for i in report["Items"]} == missing
    assert {i["ItemName"]: i["DeadZone"] for i in report["Items"]} == dead
    assert dead["FROZEN"] == DAY - FREEZES_AFTER - 1 and missing["TEXTS"] > 0.3 * DAY
    assert report["Kept"] == result["AfterCleanSamNum"] == kept < 100
    assert result["fault_free_exceedance"]["share"] == 1.0
    misfit = result["checks"][-1]
    assert [p["point"] for p in misfit["figures"]["points"]] == ["DRIFT"]


def test_single_test_report_of_the_messy_period(served, tmp_path):
    out = tmp_path / "report"
    result = engine_command(served, "test", str(served[2]["single"]), "--out", str(out))
    assert [(c["code"], c["point"]) for c in result["checks"]] == MESSY_CHECKS
    record = json.loads((out / "result.json").read_text())
    errors = np.array(record["error_data"])
    for row in result["points"]:
        if row["faulty"]:
            assert row["point"] == "A" and row["blamed_share"] is None
        else:
            # The engine's filler zeros give way to how often the point was blamed.
            assert row["detection_rate"] is None and row["false_alarm_rate"] is None
            share = np.count_nonzero(errors[row["position"]]) / errors.shape[1]
            assert row["blamed_share"] == pytest.approx(share)
    page = (out / "report.html").read_text(encoding="utf-8")
    for text in (
        "single.json",
        "plant v1 (K = 3, 7 points)",
        f"{MESSY[0]} to {MESSY[1]}",
        # T2's values the engine does not record: the host's, from the model.
        "records no per-row values of this statistic",
        "frozen-point",
        "model-misfit",
    ):
        assert text in page
    state = assert_renders(out / "report.html", tmp_path / "plant-t2-report.png", tables=3)
    assert "Checks" in state["headings"]


# -- status texts, the span of the history and which history answered --------------


def _kept_rows():
    """The rows the import keeps: the first of each wall-clock stamp."""
    seen, kept = set(), []
    for k, stamp in enumerate(stamps()):
        wall = datetime.fromisoformat(stamp).replace(tzinfo=None)
        if wall not in seen:
            seen.add(wall)
            kept.append(k)
    return kept


def _texts(cells, rows):
    counts = {}
    for r in rows:
        cell = cells[r][POINTS.index("TEXTS")]
        if not _number(cell):
            counts[cell] = counts.get(cell, 0) + 1
    return dict(sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])))


def test_import_counts_the_status_texts(plant, tmp_path, capsys):
    _, csv, cells = plant
    rc, out, _ = run_cli(capsys, *import_argv(tmp_path / "h.sqlite", csv, *CONVERTED))
    assert rc == 0
    texts = _texts(cells, _kept_rows())
    assert set(texts) == {"Bad", "I/O Timeout"}
    shown = ", ".join(f"{t} {n} (TEXTS {n})" for t, n in texts.items())
    assert f"status texts: {shown} (kept with their missing samples)" in out


def test_the_model_records_the_history_it_was_trained_on(served):
    folder = served[0]
    from skarvel.stores.models import open_store

    record = open_store(str(folder / "models.sqlite3")).get("plant", "v1")
    with HistoryStore.open(folder / "history.sqlite3") as store:
        assert record["historyId"] == store.history_id is not None


def test_status_texts_check_names_the_texts_and_their_counts(served):
    result = engine_command(served, "assess", str(served[2]["messy"]))
    (check,) = [c for c in result["checks"] if c["code"] == "status-texts"]
    texts = _texts(served[3], range(2 * DAY, 3 * DAY))
    named = ", ".join(f'"{t}" {n}' for t, n in texts.items())
    assert (
        f"TEXTS has no valid value at {sum(texts.values())} of {DAY} grid times"
        in (check["message"])
    )
    assert f"historian status texts {named}" in check["message"]
    assert check["figures"]["status_texts"] == texts
    (item,) = [i for i in result["cleaning_report"]["Items"] if i["ItemName"] == "TEXTS"]
    assert item["StatusTexts"] == texts and item["Stale"] == item["Absent"] == 0


def _request(served, name, period, version="v1"):
    from skarvel.assessment.request import build_request
    from skarvel.stores.models import open_store

    folder = served[0]
    models = open_store(str(folder / "models.sqlite3"))
    doc = build_request(models, "plant", version, periods=[period], samples=300)
    path = folder / f"{name}.json"
    path.write_text(json.dumps(doc))
    return path


def test_a_period_past_the_end_of_the_history_is_checked_not_filled(served):
    period = (MESSY[0], "2021-11-03 10:55:00")  # a day past the last sample
    result = engine_command(served, "assess", str(_request(served, "past", period)))
    (check,) = [c for c in result["checks"] if c["code"] == "outside-history"]
    assert check["point"] is None and check["figures"]["points"] == MODEL
    first, last = "2021-10-30 12:00:00", "2021-11-02 10:55:00"
    assert (check["figures"]["first_sample"], check["figures"]["last_sample"]) == (first, last)
    assert f"holds samples from {first} to {last}" in check["message"]
    # The last sample holds for three grid steps; the rest of the day is dropped.
    assert result["BeforeCleanSamNum"] == 2 * DAY
    for item in result["cleaning_report"]["Items"]:
        assert item["Stale"] == DAY - 3 and item["LastSample"] == last
    assert result["cleaning_report"]["Periods"][0]["PointsWithSamples"] == len(MODEL)


def test_a_period_in_the_future_is_named_as_empty(served):
    folder, host_port = served[0], served[1]
    period = ("2031-01-01 00:00:00", "2031-01-02 00:00:00")
    proc = run_skarvel(
        "assess", str(_request(served, "future", period)), "--clean-ip", host_port,
        "--model-store", str(folder / "models.sqlite3"), cwd=folder,
    )  # fmt: skip
    assert proc.returncode == 1
    headline = proc.stderr.splitlines()
    (error,) = [line for line in headline if line.startswith("skarvel assess: error:")]
    assert error == (
        "skarvel assess: error: no samples of the model's points between 2031-01-01 00:00:00 "
        "and 2031-01-02 00:00:00: the history holds samples from 2021-10-30 12:00:00 to "
        "2021-11-02 10:55:00; choose a test period (Test_Data.time) within it"
    )
    assert "dead-zone" not in error and "reshape" not in error


def test_assess_names_the_history_and_notes_another_training_history(served):
    folder, host_port = served[0], served[1]
    from skarvel.stores.models import open_store

    models = open_store(str(folder / "models.sqlite3"))
    record = models.get("plant", "v1")
    with HistoryStore.open(folder / "history.sqlite3") as store:
        hid, location = store.history_id, store.location
    record["historyId"] = "a-history-elsewhere"
    models.put("plant", "v-elsewhere", record, replace=True)
    for version, note in (("v1", False), ("v-elsewhere", True)):
        request = _request(served, f"history-{version}", CLEAN, version)
        proc = run_skarvel(
            "assess", str(request), "--seed", "3", "--clean-ip", host_port,
            "--model-store", str(folder / "models.sqlite3"), cwd=folder,
        )  # fmt: skip
        assert proc.returncode == 0, proc.stderr
        lines = proc.stdout.splitlines()
        assert f"history  {hid} ({location})" in lines
        noted = "  note: the model was trained on another history (a-history-elsewhere); "
        assert any(line.startswith(noted) for line in lines) is note
    result = engine_command(served, "assess", str(request))
    assert result["history"] == {
        "id": hid,
        "store": location,
        "model_history_id": "a-history-elsewhere",
        "same_as_model": False,
    }
