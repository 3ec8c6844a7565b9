"""Requests through the real command line against a real cleaning service on a loopback port:
`skarvel request` output runs, every ordinary mistake is refused or explained by its cause."""

from __future__ import annotations

import copy
import hashlib
import json
import socket
from pathlib import Path

import numpy as np
import pytest

from skarvel.service import start_background
from tests.support.cli_support import run_skarvel
from tests.support.plant import MODEL_ID, POINTS, TEST_PERIOD, VERSION, make_plant


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    plant = make_plant(tmp_path_factory.mktemp("plant"))
    with start_background(plant.history) as service:
        plant.address = service.host_port
        yield plant


def skarvel(plant, *args, cwd):
    return run_skarvel(
        *args, "--model-store", str(plant.store), "--clean-ip", plant.address, cwd=cwd
    )


def write_request(plant, folder: Path, *extra: str) -> Path:
    out = folder / "request.json"
    proc = run_skarvel(
        "request",
        "--id",
        MODEL_ID,
        "--version",
        VERSION,
        "--model-store",
        str(plant.store),
        "--period",
        ",".join(TEST_PERIOD),
        "--samples",
        "200",
        "--out",
        str(out),
        *extra,
        cwd=folder,
    )
    assert proc.returncode == 0, proc.stderr
    return out


def digest(*paths: Path) -> list[str]:
    return [hashlib.sha256(p.read_bytes()).hexdigest() for p in paths]


@pytest.mark.parametrize("statistic", ["FAI", "SPE", "T2"])
def test_written_requests_run_through_assess_and_test(plant, tmp_path, statistic):
    path = write_request(plant, tmp_path, "--statistic", statistic)
    proc = skarvel(plant, "assess", str(path), "--json", "--seed", "3", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    assert result["CleanOrNot"] is True and result["warnings"] == []
    # Each row carries the name of the point whose rates it holds.
    assert [row["point"] for row in result["rows"]] == POINTS
    assert [row["detection_rate"] for row in result["rows"]] == result["fdr_variable"]
    assert f"cleaning service: {plant.address} (--clean-ip)" in proc.stderr

    single = write_request(plant, tmp_path, "--statistic", statistic, "--point", "PRESS")
    proc = skarvel(
        plant, "test", str(single), "--out", str(tmp_path / "rep"), "--json", cwd=tmp_path
    )
    assert proc.returncode == 0, proc.stderr
    summary = json.loads(proc.stdout)
    assert [row["point"] for row in summary["faulty_points"]] == ["PRESS"]
    assert Path(summary["report"]["html"]).is_file()


def test_seed_repeats_a_run_exactly(plant, tmp_path):
    path = write_request(plant, tmp_path)
    runs = [
        skarvel(plant, "assess", str(path), "--json", "--seed", seed, cwd=tmp_path)
        for seed in ("11", "11", "12")
    ]
    assert all(p.returncode == 0 for p in runs), [p.stderr for p in runs]
    first, again, other = (json.loads(p.stdout)["rows"] for p in runs)
    assert first == again
    assert first != other


def test_check_accepts_a_written_request_and_lists_what_is_wrong(plant, tmp_path):
    path = write_request(plant, tmp_path)
    proc = run_skarvel("check", str(path), "--model-store", str(plant.store), cwd=tmp_path)
    assert proc.returncode == 0 and "ready to run" in proc.stdout, proc.stdout + proc.stderr
    request = json.loads(path.read_text())
    request["Test_Type"] = "T²"
    request["Limit_Value"] = 99.0
    path.write_text(json.dumps(request))
    proc = run_skarvel(
        "check", str(path), "--model-store", str(plant.store), "--json", cwd=tmp_path
    )
    out = json.loads(proc.stdout)
    assert proc.returncode == 1 and out["ok"] is False
    assert [(p["code"], p["severity"]) for p in out["problems"]] == [("test-type", "error")]
    assert "did you mean 'T2'?" in out["problems"][0]["message"]


def _closed_port() -> str:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{sock.getsockname()[1]}"


def _swap_first_points(request):
    names = request["Test_Data"]["points"].split(",")
    names[0], names[1] = names[1], names[0]
    request["Test_Data"]["points"] = ",".join(names)


def _set_test_data(key, value):
    def change(request):
        request["Test_Data"][key] = value

    return change


def _set(key, value):
    return lambda request: request.__setitem__(key, value)


DAY = TEST_PERIOD[0][:10]

# Each mistake: how the request (or the command) is changed, the options added, and the
# words the first line of the error must hold.
MISTAKES = [
    ("wrong-order", _swap_first_points, [], "differs from the model's points at position 1"),
    (
        "wrong-count",
        _set_test_data("points", "FLOW,TEMP,PRESS"),
        [],
        "Test_Data.points has 3 points, the model 4",
    ),
    (
        "wrong-count-unchecked",
        _set_test_data("points", "FLOW,TEMP,PRESS"),
        ["--no-check"],
        "Test_Data.points has 3 points, the model 4",
    ),
    ("test-type-typo", _set("Test_Type", "fai"), [], "did you mean 'FAI'?"),
    ("test-type-unknown", _set("Test_Type", "XYZ"), [], "is not one of FAI, SPE, T2"),
    (
        "unknown-point",
        _set_test_data("points", "FLOW,TEMP,PRESS,LEVEL2"),
        ["--no-check"],
        "refused the request (400 bad request in ItemsInfo): ItemsInfo[3]: unknown point 'LEVEL2'",
    ),
    (
        "unknown-point-in-condition",
        _set("condition", "[LEVEL9]>1"),
        [],
        "Constraint: unknown point 'LEVEL9' at position",
    ),
    (
        "blank-after-comma-in-points",
        _set_test_data("points", "FLOW, TEMP,PRESS,LEVEL"),
        [],
        "(a blank after a comma?)",
    ),
    (
        "blank-after-comma-in-time",
        _set_test_data("time", f"{DAY} 00:00:00, {DAY} 12:00:00"),
        [],
        "remove the blank around the comma",
    ),
    (
        "blank-after-comma-in-time-unchecked",
        _set_test_data("time", f"{DAY} 00:00:00, {DAY} 12:00:00"),
        ["--no-check"],
        "SamplingTimePeriods[0]['TerminalTime']: time ' 2021-01-02 12:00:00' is not of the form",
    ),
    (
        "reversed-period",
        _set_test_data("time", f"{DAY} 12:00:00,{DAY} 00:00:00"),
        [],
        "the start must be before the end",
    ),
    (
        "reversed-period-unchecked",
        _set_test_data("time", f"{DAY} 12:00:00,{DAY} 00:00:00"),
        ["--no-check"],
        "SamplingTimePeriods[0] ends before it starts",
    ),
    (
        "one-time-value",
        _set_test_data("time", f"{DAY} 00:00:00"),
        ["--no-check"],
        "Test_Data.time period 1 '2021-01-02 00:00:00' has no comma",
    ),
    (
        "constraint-syntax-error",
        _set("condition", "[TEMP]>>5"),
        [],
        "the condition '[TEMP]>>5' cannot be read: expected a value after '>' but found '>' "
        "at character 8 of the condition",
    ),
    (
        "constraint-syntax-error-unchecked",
        _set("condition", "[TEMP]>>5"),
        ["--no-check"],
        "refused the request (400 bad request in condition): the condition '[TEMP]>>5' cannot "
        "be read: expected a value after '>' but found '>' at character 8 of the condition",
    ),
    (
        "no-samples-left",
        _set("condition", "[TEMP]>100000"),
        [],
        "no samples left after cleaning (288 before, 0 after); samples are removed by the "
        "condition '[TEMP]>100000', dead-zone clearing (dead) on 4 point(s), any point",
    ),
    ("limit-value-text", _set("Limit_Value", "1.3"), [], "Limit_Value must be a positive number"),
    (
        "no-service",
        None,
        ["--clean-ip", "CLOSED"],
        "no cleaning service answers at CLOSED (connection refused); start one with "
        "`skarvel serve --history",
    ),
    ("missing-store", None, ["--model-store", "nosuch.sqlite3"], "no model store at "),
    (
        "missing-model",
        _set("version", "v-9"),
        [],
        "no model with id 'unit-7' and version 'v-9'",
    ),
]


@pytest.fixture(scope="module")
def built(plant):
    """The requests `skarvel request` writes (same builder), for assess and for test."""
    from skarvel.assessment.request import build_request, build_test_request
    from skarvel.stores.models import open_store

    store = open_store(str(plant.store))
    common = {"periods": [TEST_PERIOD], "samples": 200}
    return {
        "assess": build_request(store, MODEL_ID, VERSION, **common),
        "test": build_test_request(store, MODEL_ID, VERSION, point="TEMP", **common),
    }


@pytest.mark.parametrize("command", ["assess", "test"])
@pytest.mark.parametrize(
    "change, options, words", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES]
)
def test_every_mistake_exits_1_naming_its_cause(
    plant, built, tmp_path, command, change, options, words
):
    request = copy.deepcopy(built[command])
    path = tmp_path / "request.json"
    if change is not None:
        change(request)
    path.write_text(json.dumps(request))
    closed = _closed_port()
    options = [closed if o == "CLOSED" else o for o in options]
    words = words.replace("CLOSED", closed)
    before = digest(plant.history, plant.store)
    args = [command, str(path), *options]
    if command == "test":
        args += ["--out", str(tmp_path / "report")]
    # The options given last win over the fixture's --model-store and --clean-ip.
    proc = run_skarvel(
        *args[:2],
        "--model-store",
        str(plant.store),
        "--clean-ip",
        plant.address,
        *args[2:],
        cwd=tmp_path,
    )
    assert proc.returncode == 1, proc.stderr
    first = proc.stderr.splitlines()[
        next(i for i, ln in enumerate(proc.stderr.splitlines()) if ": error: " in ln)
    ]
    assert first.startswith(f"skarvel {command}: error: ") and words in first, proc.stderr
    assert "Traceback" not in proc.stderr and proc.stdout == ""
    assert digest(plant.history, plant.store) == before
    assert not (tmp_path / "nosuch.sqlite3").exists()
    assert not (tmp_path / "report" / "report.html").exists()


def test_a_store_trained_from_a_csv_export(tmp_path):
    """The whole way of a plant's own data: import, train, request, assess."""
    rng = np.random.default_rng(5)
    stamps = np.datetime64("2021-03-01T00:00") + np.arange(2 * 288) * np.timedelta64(5, "m")
    latent = rng.standard_normal((len(stamps), 1))
    values = np.hstack([latent * [[2.0]], latent * [[-1.0]], latent * [[0.5]]]) + 0.2 * (
        rng.standard_normal((len(stamps), 3))
    )
    lines = ["Timestamp;TI-101;PI-102;FI-103"] + [
        f"{str(t).replace('T', ' ')};" + ";".join(f"{v:.4f}".replace(".", ",") for v in row)
        for t, row in zip(stamps, values + [50, 3, 120])
    ]
    export = tmp_path / "export.csv"
    export.write_text("\n".join(lines) + "\n", encoding="utf-8")
    train = tmp_path / "train.csv"
    train.write_text("\n".join(lines[: 1 + 288]) + "\n", encoding="utf-8")
    history, store = str(tmp_path / "plant.sqlite3"), str(tmp_path / "models.sqlite3")
    steps = [
        ["import", "--history", history, "--csv", str(export)],
        ["train", "--csv", str(train), "--id", "u-1", "--version", "v-1", "--model-store", store],
        [
            "request",
            "--id",
            "u-1",
            "--version",
            "v-1",
            "--model-store",
            store,
            "--period",
            "2021-03-02 00:00:00,2021-03-02 23:55:00",
            "--samples",
            "300",
            "--out",
            str(tmp_path / "request.json"),
        ],
    ]
    for step in steps:
        proc = run_skarvel(*step, cwd=tmp_path)
        assert proc.returncode == 0, proc.stderr
    again = run_skarvel(*steps[1], cwd=tmp_path)
    assert again.returncode == 1 and "already holds model 'u-1' version 'v-1'" in again.stderr
    assert "--replace" in again.stderr
    request = json.loads((tmp_path / "request.json").read_text())
    assert request["Test_Data"]["points"] == "TI-101,PI-102,FI-103"
    assert request["Test_Data"]["interval"] == 300000
    with start_background(history) as service:
        proc = run_skarvel(
            "assess",
            "request.json",
            "--model-store",
            store,
            "--clean-ip",
            service.host_port,
            cwd=tmp_path,
        )
    assert proc.returncode == 0, proc.stderr
    rows = [ln.split()[0] for ln in proc.stdout.splitlines() if ln.startswith(("TI", "PI", "FI"))]
    assert rows == ["TI-101", "PI-102", "FI-103"]


@pytest.mark.parametrize(
    "options, words",
    [
        (["--point", "NOPE"], "'NOPE' is not a point of the model"),
        (["--version", "v-9"], "no model with id 'unit-7' and version 'v-9'"),
        (["--model-store", "nosuch.sqlite3"], "no model store at nosuch.sqlite3"),
        (["--amplitudes", "1,2"], "2 amplitudes for the model's 4 points"),
        (["--amplitudes", "LEVEL=0"], "the fault on LEVEL has the amplitude 0"),
        (
            ["--period", "2021-01-02 12:00:00,2021-01-02 00:00:00"],
            "period 1: '2021-01-02 12:00:00' is not before '2021-01-02 00:00:00'",
        ),
    ],
)
def test_request_refuses_what_it_cannot_build(plant, tmp_path, capsys, monkeypatch, options, words):
    from skarvel.cli import main

    monkeypatch.chdir(tmp_path)
    argv = ["request", "--id", MODEL_ID, "--version", VERSION, "--model-store", str(plant.store)]
    assert main(argv + options + ["--out", "r.json"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("skarvel request: error: ") and words in err.splitlines()[0]
    assert not (tmp_path / "r.json").exists() and not (tmp_path / "nosuch.sqlite3").exists()


@pytest.mark.parametrize("kind", ["damaged", "server-address"])
@pytest.mark.parametrize("command", ["request", "check", "assess"])
def test_an_unusable_store_is_named_without_a_traceback(plant, tmp_path, command, kind):
    if kind == "damaged":
        where = tmp_path / "bad.sqlite3"
        where.write_bytes(b"garbage" * 100)
        shown = str(where)
    else:
        # A server store where no server listens: a closed port on the loopback address.
        where = "postgresql://ops:pw-7731@127.0.0.1:1/models"
        shown = "postgresql://ops:***@127.0.0.1:1/models"
    path = write_request(plant, tmp_path)
    args = {
        "request": ["request", "--id", MODEL_ID, "--version", VERSION],
        "check": ["check", str(path)],
        "assess": ["assess", str(path), "--clean-ip", plant.address],
    }[command]
    proc = run_skarvel(*args, "--model-store", str(where), cwd=tmp_path)
    assert proc.returncode == 1
    # check lists the problems it found on stdout; everything else reports on stderr.
    first = (proc.stdout or proc.stderr).splitlines()[0]
    assert shown in first and "Traceback" not in proc.stderr + proc.stdout
    assert "pw-7731" not in proc.stderr + proc.stdout
    assert ("damaged" in first or "not a model store" in first) or "cannot connect" in first
