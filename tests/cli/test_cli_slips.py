"""The slips a plant engineer makes at the command line, each answered with its real cause:
an address as `skarvel serve` prints it, a condition's error placed in the condition, a
request given to the wrong command, seconds written as milliseconds, a date alone as a
period end, a missing --period, a store path typo, a long list of problems, the store
listed as JSON, a refusal without the engine's KeyError, and a demo folder that holds
someone's stores."""

from __future__ import annotations

import copy
import json
import re
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

from skarvel import cli
from skarvel.assessment.forms import AddressError, clean_ip_address, period_bounds
from skarvel.cli import _run, demo
from skarvel.service import constraint as cons
from skarvel.service import start_background
from skarvel.service.settings import Settings
from tests.support.cli_support import run_skarvel
from tests.support.plant import MODEL_ID, POINTS, TEST_PERIOD, TRAIN_PERIOD, VERSION, make_plant

DAY = TEST_PERIOD[0][:10]


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    plant = make_plant(tmp_path_factory.mktemp("plant"))
    with start_background(plant.history) as service:
        plant.address = service.host_port
        yield plant


@pytest.fixture(scope="module")
def requests(plant):
    """An assessment request and a single-test request over the test day, as built."""
    from skarvel.assessment.request import build_request, build_test_request
    from skarvel.stores.models import open_store

    store = open_store(str(plant.store))
    common = {"periods": [TEST_PERIOD], "samples": 100}
    return {
        "assess": build_request(store, MODEL_ID, VERSION, **common),
        "test": build_test_request(store, MODEL_ID, VERSION, point="TEMP", **common),
    }


def write(path: Path, request) -> Path:
    path.write_text(json.dumps(request), encoding="utf-8")
    return path


def error_lines(stderr: str) -> list[str]:
    """The error line and the indented lines under it."""
    lines = stderr.splitlines()
    start = next(i for i, ln in enumerate(lines) if ": error: " in ln)
    end = start + 1
    while end < len(lines) and lines[end].startswith("  "):
        end += 1
    return lines[start:end]


# -- 1. the cleaning service's address -------------------------------------------------


@pytest.mark.parametrize(
    "text, address",
    [
        ("http://127.0.0.1:8776", "127.0.0.1:8776"),  # as `skarvel serve` prints it
        ("http://127.0.0.1:8776/", "127.0.0.1:8776"),
        ("HTTP://cleaning.plant:80", "cleaning.plant:80"),
        ("127.0.0.1:8776", "127.0.0.1:8776"),
        ("cleaning.plant", "cleaning.plant:8765"),
        ("http://cleaning.plant", "cleaning.plant:8765"),
        (" 127.0.0.1:8776 ", "127.0.0.1:8776"),
        ("http://proxy.plant:80/cleaning/", "proxy.plant:80/cleaning"),
        ("http://127.0.0.1:8776/orywebapi/orytime/GetCleaningData", "127.0.0.1:8776"),
        ("http://[::1]:8776", "[::1]:8776"),
        ("[::1]", "[::1]:8765"),
        ("::1", "[::1]:8765"),
    ],
)
def test_an_address_in_any_usual_form_becomes_what_the_drivers_put_after_http(text, address):
    assert clean_ip_address(text) == address


@pytest.mark.parametrize(
    "text, words",
    [
        ("https://127.0.0.1:8776", "starts with https://, but the drivers always send http://"),
        ("127.0.0.1:99999", "has the port '99999', not a number from 1 to 65535"),
        ("127.0.0.1:", "has the port ''"),
        ("127.0.0.1:http", "has the port 'http'"),
        ("http://:8776", "has no host"),
        ("", "is empty"),
        ("http://127.0.0.1:8776/?x=1", "holds a query or fragment"),
        ("a:1,b:2", "holds a comma or a blank"),
        ("http://user@h:1", "holds a user name"),
        ("h:1/a%20b", "has a path with characters a URL cannot carry"),
    ],
)
def test_an_address_in_no_usable_form_is_refused_naming_the_forms(text, words):
    with pytest.raises(AddressError) as caught:
        clean_ip_address(text)
    message = str(caught.value)
    assert words in message
    assert message.endswith(
        'give it as "host:port", "http://host:port[/path]" or "host" (port 8765)'
    )


@pytest.fixture
def loaded(monkeypatch):
    """Stop prepare() at the engine: record the address it loads the engine with."""
    seen = {}

    class Loaded(BaseException):  # past the command line's own handling
        pass

    def loader(activate=True, clean_ip=None):
        import os

        seen["clean_ip"] = clean_ip
        # What the reference config sibling would read, were it imported now.
        seen["environ"] = os.environ.get("SKARVEL_CLEAN_IP")
        raise Loaded

    monkeypatch.setattr(_run, "load_engine", loader)
    monkeypatch.delenv("SKARVEL_CLEAN_IP", raising=False)
    seen["stop"] = Loaded
    return seen


@pytest.mark.parametrize(
    "option, env, address",
    [
        (["--clean-ip", "http://127.0.0.1:8776"], None, "127.0.0.1:8776"),
        (["--clean-ip", "cleaning.plant"], None, "cleaning.plant:8765"),
        ([], "http://127.0.0.1:8776/", "127.0.0.1:8776"),
        (["--clean-ip", "10.0.0.5:9000"], "http://127.0.0.1:8776", "10.0.0.5:9000"),
        ([], None, None),
    ],
)
def test_the_engine_gets_the_address_in_the_drivers_form(
    tmp_path, monkeypatch, loaded, requests, option, env, address
):
    import os

    if env is not None:
        monkeypatch.setenv("SKARVEL_CLEAN_IP", env)
    path = write(tmp_path / "r.json", requests["assess"])
    with pytest.raises(loaded["stop"]):
        cli.main(["assess", str(path), *option])
    assert loaded["clean_ip"] == address
    if address is not None:
        # The reference config sibling reads the same form from the environment...
        assert loaded["environ"] == address
    # ... which the command, run in-process, leaves as it found it.
    assert os.environ.get("SKARVEL_CLEAN_IP") == env


def test_a_bad_address_in_the_environment_is_named(tmp_path, monkeypatch, loaded, requests, capsys):
    monkeypatch.setenv("SKARVEL_CLEAN_IP", "ftp://127.0.0.1:8776")
    path = write(tmp_path / "r.json", requests["assess"])
    assert cli.main(["assess", str(path)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("skarvel assess: error: $SKARVEL_CLEAN_IP: the cleaning service's ")
    assert "starts with ftp://" in err and "clean_ip" not in loaded


@pytest.mark.parametrize("how", ["option", "environment"])
def test_a_run_reaches_the_service_at_the_url_serve_prints(plant, requests, tmp_path, how):
    path = write(tmp_path / "r.json", requests["assess"])
    url = f"http://{plant.address}/"
    args = ["assess", str(path), "--model-store", str(plant.store), "--json"]
    if how == "option":
        proc = run_skarvel(*args, "--clean-ip", url, cwd=tmp_path)
    else:
        proc = run_skarvel(*args, cwd=tmp_path, env={"SKARVEL_CLEAN_IP": url})
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)["CleanOrNot"] is True
    origin = "--clean-ip" if how == "option" else "$SKARVEL_CLEAN_IP"
    assert f"cleaning service: {plant.address} ({origin})" in proc.stderr


# -- 2. a condition's error, in the condition ------------------------------------------


@pytest.mark.parametrize(
    "condition, position, reason",
    [
        ("[TEMP]>>5", 7, "expected a value after '>' but found '>'"),
        # The drivers' closing parenthesis is not the user's: the condition just ends.
        (
            "[FLOW]>1 and [TEMP]<",
            20,
            "expected a value after '<' but found the end of the condition",
        ),
        ("[FLOW]>1 and", 12, "expected a comparison but found the end of the condition"),
        ("[FLOW]>1)", 8, "')' without a matching '('"),
        ("([FLOW]>1 and ([TEMP]<3)", 0, "'(' that is never closed"),
        # "=" becomes "==" on the way: the position is still the user's.
        ("[FLOW]=1 and [TEMP]>>2", 20, "expected a value after '>' but found '>'"),
        ("[FLOW]>=1 and\n[TEMP] 2", 21, "expected a comparison operator but found '2'"),
        ("[FLOW]>1 and TEMP<2", 13, "unexpected word 'TEMP'"),
    ],
)
def test_a_condition_error_points_into_the_condition(condition, position, reason):
    error = cons.condition_error(condition)
    assert error is not None and error.position == position
    assert error.reason.startswith(reason)
    text, caret = cons.caret_lines(condition, error.position)
    assert text == condition.replace("\n", " ")
    assert caret == " " * position + "^"


@pytest.mark.parametrize("condition", ["", "[FLOW]=1", "[FLOW]>=1 and [TEMP]<=2", "[A]==1", "()"])
def test_a_condition_the_service_takes_has_no_error(condition):
    assert cons.condition_error(condition) is None


CONDITION_TEXT = st.text(alphabet="[]()<>=! \nAFLOW1.5andortx", max_size=30)


@given(CONDITION_TEXT)
def test_a_condition_fails_exactly_when_the_constraint_the_drivers_send_fails(condition):
    sent = (
        "1==1 and ("
        + condition.replace("=", "==").replace(">=", ">").replace("<=", "<").replace("\n", " ")
        + ")"
    )
    try:
        cons.parse(sent)
        refused = False
    except cons.ConstraintError:
        refused = True
    error = cons.condition_error(condition)
    assert (error is not None) == refused
    if error is not None:
        assert 0 <= error.position <= len(condition)


def test_caret_of_a_long_text_stays_under_its_character():
    text = "[A]>1 and " * 30 + "[B]>>2" + " and [C]<1" * 30
    position = text.index(">>") + 1
    shown, caret = cons.caret_lines(text, position, width=60)
    assert len(shown) <= 66 and shown.startswith("...") and shown.endswith("...")
    assert shown[caret.index("^")] == ">" and shown[caret.index("^") - 1] == ">"


@pytest.mark.parametrize("checked", [True, False], ids=["checked", "no-check"])
def test_a_bad_condition_is_shown_with_a_caret_and_no_keyerror(plant, requests, tmp_path, checked):
    request = copy.deepcopy(requests["assess"])
    request["condition"] = "[FLOW]>1 and [TEMP]<"
    path = write(tmp_path / "r.json", request)
    args = ["assess", str(path), "--model-store", str(plant.store), "--clean-ip", plant.address]
    proc = run_skarvel(*args, *([] if checked else ["--no-check"]), cwd=tmp_path)
    assert proc.returncode == 1
    lines = error_lines(proc.stderr)
    assert (
        "the condition '[FLOW]>1 and [TEMP]<' cannot be read: expected a value after '<' "
        in (lines[0])
    )
    assert lines[0].endswith("found the end of the condition at its end")
    assert lines[1] == "  [FLOW]>1 and [TEMP]<"
    assert lines[2] == "  " + " " * 20 + "^"
    assert "KeyError" not in proc.stderr and "Traceback" not in proc.stderr
    if not checked:
        assert "refused the request (400 bad request in condition)" in lines[0]
        again = run_skarvel(*args, "--no-check", "--json", cwd=tmp_path)
        answer = json.loads(again.stdout)
        # The engine's own last line is kept where the whole report goes.
        assert answer["engine"] == "KeyError: 'ClearData'" and "ClearData" in answer["msg"]


def test_check_shows_the_caret_too(plant, requests, tmp_path):
    request = dict(requests["test"], condition="[FLOW]>1)")
    path = write(tmp_path / "r.json", request)
    proc = run_skarvel("check", str(path), "--model-store", str(plant.store), cwd=tmp_path)
    assert proc.returncode == 1
    lines = proc.stdout.splitlines()
    at = next(i for i, ln in enumerate(lines) if "[condition-syntax]" in ln)
    assert "')' without a matching '(' at character 9 of the condition" in lines[at]
    assert lines[at + 1 : at + 3] == ["  [FLOW]>1)", "  " + " " * 8 + "^"]


@pytest.mark.parametrize("command", ["request", "train"])
def test_a_bad_condition_option_is_refused_with_a_caret(plant, tmp_path, capsys, command):
    argv = {
        "request": ["request", "--id", MODEL_ID, "--version", VERSION],
        "train": ["train", "--history", str(plant.history), "--period", ",".join(TRAIN_PERIOD)]
        + ["--id", "new", "--version", "v-1"],
    }[command]
    store = tmp_path / "m.sqlite3" if command == "train" else plant.store
    rc = cli.main(argv + ["--model-store", str(store), "--condition", "[FLOW]>>1"])
    err = capsys.readouterr().err.splitlines()
    assert rc == 1
    assert f"skarvel {command}: error: --condition" in err[0] and "at character 8" in err[0]
    assert err[1:3] == ["  [FLOW]>>1", "  " + " " * 7 + "^"]
    assert not (tmp_path / "m.sqlite3").exists()


# -- 3. a request given to the wrong command -------------------------------------------


@pytest.mark.parametrize("no_check", [False, True], ids=["checked", "no-check"])
@pytest.mark.parametrize(
    "kind, command, message",
    [
        (
            "assess",
            "test",
            "this is an assessment request (it has `assess`); run it with `skarvel assess PATH`",
        ),
        (
            "test",
            "assess",
            "this is a single-test request (it has `number_fault_variable`, `low_f`, `high_f`, "
            "no `assess`); run it with `skarvel test PATH --out DIR`",
        ),
    ],
)
def test_a_request_for_the_other_command_names_that_command(
    plant, requests, tmp_path, capsys, kind, command, message, no_check
):
    path = write(tmp_path / "r.json", requests[kind])
    argv = [command, str(path), "--model-store", str(plant.store), "--clean-ip", plant.address]
    argv += ["--out", str(tmp_path / "rep")] if command == "test" else []
    assert cli.main(argv + (["--no-check"] if no_check else [])) == 1
    err = capsys.readouterr().err
    assert err.splitlines()[0] == f"skarvel {command}: error: " + message.replace("PATH", str(path))
    assert "has no" not in err and "--no-check" not in err


def test_check_for_the_other_command_names_it(plant, requests, tmp_path):
    path = write(tmp_path / "r.json", requests["assess"])
    proc = run_skarvel(
        "check",
        str(path),
        "--for",
        "test",
        "--model-store",
        str(plant.store),
        "--json",
        cwd=tmp_path,
    )
    problems = json.loads(proc.stdout)["problems"]
    assert proc.returncode == 1 and [p["code"] for p in problems] == ["wrong-driver"]
    assert "run it with `skarvel assess FILE`" in problems[0]["message"]


# -- 4. seconds written where milliseconds go ------------------------------------------


@pytest.mark.parametrize(
    "interval, warned",
    [
        ("180", "--interval is in milliseconds: 180 ms; for 180 s write --interval 180000"),
        ("1", "--interval is in milliseconds: 1 ms; for 1 s write --interval 1000"),
        ("1000", None),
        ("300000", None),
    ],
)
def test_request_warns_of_an_interval_that_reads_like_seconds(
    plant, tmp_path, capsys, monkeypatch, interval, warned
):
    argv = ["request", "--id", MODEL_ID, "--version", VERSION, "--model-store", str(plant.store)]
    argv += ["--period", ",".join(TEST_PERIOD), "--interval", interval, "--out", "r.json"]
    monkeypatch.chdir(tmp_path)
    assert cli.main(argv) == 0  # 1-ms data exist: warned, not refused
    err = capsys.readouterr().err
    written = json.loads((tmp_path / "r.json").read_text())["Test_Data"]["interval"]
    assert written == float(interval)
    if warned is None:
        assert "warning" not in err
    else:
        assert f"skarvel request: warning: {warned}\n" in err


def test_train_warns_of_an_interval_that_reads_like_seconds(plant, tmp_path, capsys):
    argv = ["train", "--history", str(plant.history), "--id", "fast", "--version", "v-1"]
    argv += ["--period", f"{DAY} 00:00:00,{DAY} 00:01:00", "--interval", "180"]
    cli.main(argv + ["--model-store", str(tmp_path / "m.sqlite3")])
    err = capsys.readouterr().err
    assert (
        "skarvel train: warning: --interval is in milliseconds: 180 ms; for 180 s write "
        "--interval 180000" in err
    )


def test_a_request_too_large_at_a_small_interval_gets_the_hint_and_no_keyerror(
    plant, requests, tmp_path
):
    request = copy.deepcopy(requests["assess"])
    request["Test_Data"]["interval"] = 180
    path = write(tmp_path / "r.json", request)
    with start_background(plant.history, settings=Settings(max_cells=100_000)) as small:
        proc = run_skarvel(
            "assess",
            str(path),
            "--model-store",
            str(plant.store),
            "--clean-ip",
            small.host_port,
            cwd=tmp_path,
        )
        verbose = run_skarvel(
            "assess",
            str(path),
            "--model-store",
            str(plant.store),
            "--clean-ip",
            small.host_port,
            "--verbose",
            cwd=tmp_path,
        )
    assert proc.returncode == 1
    lines = error_lines(proc.stderr)
    assert "refused the request (413 too large in " in lines[0]
    assert lines[0].endswith(
        "; Test_Data.interval is in milliseconds: 180 ms (for 180 s write 180000)"
    )
    assert "KeyError" not in proc.stderr
    assert "KeyError: 'ClearData'" in verbose.stderr


# -- 5. a date alone as a period end ---------------------------------------------------


@pytest.mark.parametrize(
    "start, end, sent, noted",
    [
        ("2021-01-05", "2021-01-06", ("2021-01-05 00:00:00", "2021-01-06 23:59:59.999"), True),
        (
            "2021-01-05 06:00:00",
            "2021-01-06",
            ("2021-01-05 06:00:00", "2021-01-06 23:59:59.999"),
            True,
        ),
        (
            "2021-01-05",
            "2021-01-06 12:00:00",
            ("2021-01-05 00:00:00", "2021-01-06 12:00:00"),
            False,
        ),
        (
            "2021-01-05 00:00:00",
            "2021-01-06 00:00:00",
            ("2021-01-05 00:00:00", "2021-01-06 00:00:00"),
            False,
        ),
    ],
)
def test_a_date_alone_ends_at_the_end_of_its_day(start, end, sent, noted):
    bounds = period_bounds(start, end)
    assert bounds.pair() == sent
    assert (bounds.note is not None) == noted
    if noted:
        assert "taken as the end of that day, 2021-01-06 23:59:59.999" in bounds.note


def test_a_dates_only_period_covers_the_whole_last_day(plant, tmp_path):
    out = tmp_path / "r.json"
    proc = run_skarvel(
        "request",
        "--id",
        MODEL_ID,
        "--version",
        VERSION,
        "--model-store",
        str(plant.store),
        "--period",
        f"{DAY},{DAY}",
        "--samples",
        "50",
        "--out",
        str(out),
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert json.loads(out.read_text())["Test_Data"]["time"] == (
        f"{DAY} 00:00:00,{DAY} 23:59:59.999"
    )
    assert f"the period end {DAY} is a date alone: taken as the end of that day" in proc.stderr
    run = run_skarvel(
        "assess",
        str(out),
        "--model-store",
        str(plant.store),
        "--clean-ip",
        plant.address,
        "--json",
        cwd=tmp_path,
    )
    assert run.returncode == 0, run.stderr
    # Every 5-minute sample of the day, the last at 23:55, not the day's first moment alone.
    assert json.loads(run.stdout)["BeforeCleanSamNum"] == 288


def test_train_takes_a_dates_only_period_to_the_end_of_its_day(plant, tmp_path):
    store = tmp_path / "m.sqlite3"
    proc = run_skarvel(
        "train",
        "--history",
        str(plant.history),
        "--period",
        f"{DAY},{DAY}",
        "--id",
        "d",
        "--version",
        "v-1",
        "--model-store",
        str(store),
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert "taken as the end of that day" in proc.stderr
    assert re.search(r"rows used\s+288 of 288 grid times", proc.stdout), proc.stdout
    from skarvel.stores.models import open_store

    periods = open_store(str(store)).get("d", "v-1")["trainTime"]
    assert [(p["st"], p["et"]) for p in periods] == [(f"{DAY} 00:00:00", f"{DAY} 23:59:59.999")]


def test_a_request_file_with_a_dates_only_end_is_warned_about(plant, requests, tmp_path):
    request = copy.deepcopy(requests["assess"])
    request["Test_Data"]["time"] = f"{TRAIN_PERIOD[0][:10]},{DAY}"
    path = write(tmp_path / "r.json", request)
    proc = run_skarvel(
        "check", str(path), "--model-store", str(plant.store), "--json", cwd=tmp_path
    )
    out = json.loads(proc.stdout)
    assert proc.returncode == 0 and out["ok"] is True
    assert [(p["code"], p["severity"]) for p in out["problems"]] == [("time-date-only", "warning")]
    assert f"for the whole day write '{DAY} 23:59:59.999'" in out["problems"][0]["message"]


# -- 6. no --period ----------------------------------------------------------------------


@pytest.mark.parametrize("period", [None, ",".join(TEST_PERIOD)])
def test_request_without_period_says_it_tests_on_the_training_period(
    plant, tmp_path, capsys, monkeypatch, period
):
    monkeypatch.chdir(tmp_path)
    argv = ["request", "--id", MODEL_ID, "--version", VERSION, "--model-store", str(plant.store)]
    argv += ["--period", period] if period else []
    assert cli.main(argv + ["--out", "r.json"]) == 0
    err = capsys.readouterr().err
    note = (
        "no --period: the request tests on the model's training period "
        f"({TRAIN_PERIOD[0]} .. {TRAIN_PERIOD[1]})"
    )
    assert (note in err) == (period is None)


# -- 7. --no-check only where checking is the problem ------------------------------------


@pytest.mark.parametrize(
    "case, advised",
    [("store-typo", False), ("model-missing", False), ("unreadable", False), ("content", True)],
)
def test_no_check_is_advised_only_for_the_request_content(
    plant, requests, tmp_path, capsys, case, advised
):
    request = copy.deepcopy(requests["assess"])
    store = str(plant.store)
    if case == "store-typo":
        store = str(plant.store.with_name("no-such-store.sqlite3"))
    elif case == "model-missing":
        request["version"] = "v-9"
    elif case == "content":
        request["Test_Type"] = "XYZ"
    path = write(tmp_path / "r.json", request)
    if case == "unreadable":
        path.write_text('{"Model_id": ', encoding="utf-8")
    rc = cli.main(["assess", str(path), "--model-store", store, "--clean-ip", plant.address])
    err = capsys.readouterr().err
    assert rc == 1 and err.startswith("skarvel assess: error: ")
    assert ("--no-check" in err) == advised, err


# -- 8. a long list of problems --------------------------------------------------------


def test_a_long_problem_list_shows_ten_and_counts_the_rest(plant, requests, tmp_path, capsys):
    request = copy.deepcopy(requests["assess"])
    wide = ",".join(["1"] + ["0"] * 91)
    request["assess"] = [{"number_fault_variable": 1, "low_f": wide, "high_f": wide}] * 40
    path = write(tmp_path / "old.json", request)
    check = run_skarvel(
        "check", str(path), "--model-store", str(plant.store), "--json", cwd=tmp_path
    )
    total = len(json.loads(check.stdout)["problems"])
    assert total == 80
    assert cli.main(["assess", str(path), "--model-store", str(plant.store)]) == 1
    lines = error_lines(capsys.readouterr().err)
    problems = [ln for ln in lines[1:] if ln.startswith("  error: ")]
    assert len(problems) == 9  # the headline is the first of ten
    assert f"  ... and {total - 10} more problems; `skarvel check {path} --all` lists them" in lines
    listed = run_skarvel("check", str(path), "--model-store", str(plant.store), cwd=tmp_path)
    assert sum(ln.startswith("error: ") for ln in listed.stdout.splitlines()) == 10
    assert f"... and {total - 10} more problems" in listed.stdout
    every = run_skarvel(
        "check", str(path), "--all", "--model-store", str(plant.store), cwd=tmp_path
    )
    assert sum(ln.startswith("error: ") for ln in every.stdout.splitlines()) == total
    assert "more problems" not in every.stdout


# -- 9. models list --json -------------------------------------------------------------


def test_models_list_as_json(plant, tmp_path, capsys):
    from skarvel.stores.models import open_store

    store = tmp_path / "m.sqlite3"
    open_store(str(store)).put("b-2", "v-3", plant.record)
    open_store(str(store)).put_test("a-1", plant.record)
    assert cli.main(["models", "list", "--json", "--model-store", str(store)]) == 0
    listing = json.loads(capsys.readouterr().out)
    assert listing["model_store"] == str(store.resolve())
    assert [(m["model_id"], m["version"], m["test"], m["points"]) for m in listing["models"]] == [
        ("b-2", "v-3", False, len(POINTS)),
        ("a-1", "v-test", True, len(POINTS)),
    ]
    assert all(m["K"] == 2 and m["stored_at"] for m in listing["models"])
    assert (
        cli.main(["models", "list", "--json", "--model-store", str(tmp_path / "no.sqlite3")]) == 1
    )
    assert "no model store at" in capsys.readouterr().err


# -- 10. a refusal without the engine's KeyError ---------------------------------------


@pytest.mark.parametrize("verbose", [False, True])
def test_a_service_refusal_is_not_followed_by_the_engines_keyerror(
    plant, requests, tmp_path, verbose
):
    request = copy.deepcopy(requests["assess"])
    request["Test_Data"]["points"] = request["Test_Data"]["points"].replace("LEVEL", "LEVEL2")
    path = write(tmp_path / "r.json", request)
    proc = run_skarvel(
        "assess",
        str(path),
        "--model-store",
        str(plant.store),
        "--clean-ip",
        plant.address,
        "--no-check",
        *(["--verbose"] if verbose else []),
        cwd=tmp_path,
    )
    assert proc.returncode == 1
    assert "unknown point 'LEVEL2'" in error_lines(proc.stderr)[0]
    assert ("skarvel_recon.main: KeyError: 'ClearData'" in proc.stderr) is False
    assert ("KeyError: 'ClearData'" in proc.stderr) == verbose


# -- 11. the demo's folder ---------------------------------------------------------------


def fill(folder: Path, names, text: str = "plant data") -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for name in names:
        (folder / name).write_text(text)


@pytest.mark.parametrize(
    "names",
    [
        ["models.sqlite3"],
        ["history.sqlite3", "models.sqlite3"],
        ["history.sqlite3-wal"],
        ["assess_request.json"],
    ],
)
def test_demo_refuses_a_folder_with_files_it_did_not_make(tmp_path, capsys, names):
    work = tmp_path / "plant"
    fill(work, names)
    assert cli.main(["demo", "--workdir", str(work)]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"skarvel demo: error: --workdir {str(work)!r} holds files the demo")
    assert all(name in err.splitlines()[0] for name in names)
    assert "--force" in err
    assert all((work / name).read_text() == "plant data" for name in names)


def test_demo_replaces_what_an_earlier_run_made_but_not_what_changed_since(tmp_path):
    work = tmp_path / "skarvel-demo"
    fill(work, ["history.sqlite3", "models.sqlite3", "demo_result.json"], "the demo's")
    demo.write_marker(work)
    (work / "keep.txt").write_text("mine")
    paths = demo.prepare_workdir(work)
    assert not paths["history"].exists() and not paths["store"].exists()
    assert (work / "keep.txt").read_text() == "mine"
    # A store the user put there after the run is not the demo's any more.
    fill(work, ["history.sqlite3", "models.sqlite3"], "the demo's")
    demo.write_marker(work)
    (work / "models.sqlite3").write_text("12 models")
    with pytest.raises(demo.CommandError) as caught:
        demo.prepare_workdir(work)
    assert "models.sqlite3" in str(caught.value) and "history.sqlite3" not in str(caught.value)
    demo.prepare_workdir(work, force=True)
    assert not (work / "models.sqlite3").exists()
