"""The skarvel command line: demo end to end, assess and test, reports, error paths.

The end-to-end tests run the installed ``skarvel`` in a subprocess, so that
the reference siblings it activates are the ones skarvel_recon loads (this
test process has the stand-ins of tests/support/siblings on its path). The rest runs
in-process with a fake engine where only the command's own behaviour is
under test.
"""

from __future__ import annotations

import io
import json
import os
import signal
import socket
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest

from skarvel import cli
from skarvel.assessment.documents import RequestDocument, faulty_position
from skarvel.cli import _output, _run, demo
from tests.support.cli_support import run_skarvel
from tests.support.names import MAIN_KEYS

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
NAMES = ["FLOW", "TEMP", "PRESS"]


def xfail_if_engine_missing(proc: subprocess.CompletedProcess) -> None:
    # While the native drivers are being built they answer "... not built yet".
    if proc.returncode != 0 and "not built yet" in proc.stderr:
        pytest.xfail("skarvel_recon engine not built yet: " + _output.error_headline(proc.stderr))


def assert_port_closed(host_port: str) -> None:
    host, port = host_port.rsplit(":", 1)
    with pytest.raises(OSError):
        socket.create_connection((host, int(port)), timeout=2).close()


def assert_png(path: Path) -> None:
    import matplotlib.image

    assert path.read_bytes()[:8] == PNG_SIGNATURE, path
    image = matplotlib.image.imread(str(path))
    assert image.ndim == 3 and image.shape[0] > 100 and image.shape[1] > 100


def fake_record(n: int = 3, m: int = 40, faulty: int = 1, amplitude: float = 2.5) -> dict:
    """A cleanmain answer of the documented shape, from seeded random data."""
    rng = np.random.default_rng(7)
    mean, std = rng.uniform(10, 50, n), rng.uniform(0.5, 2.0, n)
    test = mean[:, None] + std[:, None] * rng.standard_normal((n, m))
    error = 0.2 * std[:, None] * rng.standard_normal((n, m))
    stamps = [
        f"2021-07-14 {h:02d}:{mi:02d}:00"
        for h, mi in zip(rng.integers(0, 24, m), rng.integers(0, 60, m))
    ]
    amp = [0.0] * n
    amp[faulty] = amplitude
    fdr = [0] * n
    far = [0] * n
    fdr[faulty], far[faulty] = 0.875, 0.05
    return {
        "fdr_variable": fdr,
        "far_variable": far,
        "Reconstruction_precision": np.abs(error).mean(axis=1).round(3).tolist(),
        "error_data": error.round(3).tolist(),
        "test_data": test.round(3).tolist(),
        "original_line": rng.chisquare(3, m).tolist(),
        "time_stamp": stamps,
        "max_recon": [(0.5, -0.5)] * n,
        "mean": mean.tolist(),
        "std": std.tolist(),
        "time": "2021-07-14 00:00:00",
        "BeforeCleanSamNum": 288,
        "AfterCleanSamNum": 250,
        "amplitude": amp,
        "CleanOrNot": True,
    }


def fake_request(n: int = 3, faulty: int = 1, amplitude: float = 2.5, **extra) -> RequestDocument:
    amps = ["0"] * n
    amps[faulty] = str(amplitude)
    request = {
        "Model_id": "m1",
        "version": "v-1",
        "Test_Data": {
            "time": "2021-07-14 00:00:00,2021-07-15 00:00:00",
            "points": ",".join(NAMES[:n]),
            "interval": 300000,
        },
        "dead": ",".join(["1"] * n),
        "limit": ",".join(["0"] * n),
        "uplow": ";".join(["null,null"] * n),
        "condition": "[FLOW]>0",
        "Test_Type": "FAI",
        "Limit_Value": 4.2,
        "number_sample": 40,
        "expand": False,
        "number_fault_variable": 1,
        "low_f": ",".join(amps),
        "high_f": ",".join(amps),
    }
    request.update(extra)
    return request


@pytest.fixture
def fake_engine(monkeypatch):
    """Replace skarvel_recon for the in-process commands; returns the fake to configure."""
    engine = types.SimpleNamespace(calls=[])

    def loader(activate=True, clean_ip=None):
        engine.activate = activate
        return engine

    # Both engine commands load the engine through _run.prepare; there is no
    # model store to check the requests against.
    monkeypatch.setattr(_run, "load_engine", loader)
    monkeypatch.setattr(_run, "check_request", lambda *args, **kwargs: [])
    return engine


def write_json(path: Path, value) -> Path:
    path.write_text(json.dumps(value), encoding="utf-8")
    return path


# -- output helpers ------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, expected",
    [
        (
            [["a", 1.0, 2], ["long name", 0.12345, 10]],
            [
                "name           x   n",
                "---------  -----  --",
                "a          1.000   2",
                "long name  0.123  10",
            ],
        ),
        ([["x", None, 3]], ["name  x  n", "----  -  -", "x        3"]),
        ([["nan", float("nan"), -1]], ["name    x   n", "----  ---  --", "nan   nan  -1"]),
    ],
)
def test_table_aligns_columns_and_right_aligns_numbers(rows, expected):
    assert _output.format_table(["name", "x", "n"], rows).splitlines() == expected


@pytest.mark.parametrize(
    "value, digits, text",
    [
        (4.07, "#.4g", "4.070"),
        (0.074623, "#.4g", "0.07462"),
        (1234.4, "#.4g", "1234"),
        (2.0625, 3, "2.062"),
        (7, 3, "7"),
        (None, 3, ""),
        (True, 3, "yes"),
        (float("-inf"), "#.4g", "-inf"),
    ],
)
def test_cell_formats(value, digits, text):
    assert _output.format_value(value, digits) == text


def test_table_refuses_ragged_rows():
    with pytest.raises(ValueError, match="2 cells, expected 3"):
        _output.format_table(["a", "b", "c"], [[1, 2]])


@pytest.mark.parametrize(
    "msg, headline",
    [
        (
            "Traceback (most recent call last):\n  File x\nKeyError: 'assess'\n",
            "KeyError: 'assess'",
        ),
        ("one line", "one line"),
        ("Traceback:\n  File y\nValueError: bad\n\n  \n", "ValueError: bad"),
        ("", "unknown failure"),
    ],
)
def test_error_headline_is_the_last_line_of_the_report(msg, headline):
    assert _output.error_headline(msg) == headline


def test_json_output_is_strict_json():
    stream = io.StringIO()
    _output.print_json({"a": float("nan"), "b": (1.5, float("inf")), "c": np.float64(2.0)}, stream)
    assert json.loads(stream.getvalue()) == {"a": None, "b": [1.5, None], "c": 2.0}


@pytest.mark.parametrize(
    "value, is_error",
    [
        ([{"CleanOrNot": False, "msg": "x"}], True),
        ([{"CleanOrNot": True, "msg": "x"}], False),
        ({"CleanOrNot": False, "msg": "x"}, False),
        ([{"CleanOrNot": False}, {"CleanOrNot": False}], False),
        ([], False),
    ],
)
def test_error_document_recognised_by_shape(value, is_error):
    assert _output.is_error_document(value) is is_error


def test_progress_reports_done_and_failed_steps():
    stream = io.StringIO()
    progress = _output.Progress(stream)
    with progress.step("first"):
        pass
    with progress.step("second") as step:
        step.fail()
    with pytest.raises(RuntimeError), progress.step("third"):
        raise RuntimeError("boom")
    lines = stream.getvalue().splitlines()
    assert lines[0] == "first ..." and lines[1].startswith("  done (")
    assert lines[2] == "second ..." and lines[3].startswith("  failed (")
    assert lines[4] == "third ..." and lines[5].startswith("  failed (")


@pytest.mark.parametrize(
    "high_f, position",
    [("0,0,3.5", 2), ("1,0,0", 0), ("0,nan,1", 1), ("0,0,0", None), ("0,x,1", None), (None, None)],
)
def test_faulty_position_is_the_first_nonzero_upper_amplitude(high_f, position):
    assert faulty_position(high_f) == position


# -- report ----------------------------------------------------------------------------


def test_report_writes_valid_pngs_and_self_contained_html(tmp_path):
    from skarvel.reports.single import report_input_from_request, write_report

    record = fake_record()
    report = write_report(record, tmp_path / "rep", report_input_from_request(fake_request()))
    assert set(report.pngs) == {"statistic", "series", "errors"}
    for png in report.pngs.values():
        assert_png(png)
    page = report.html.read_text(encoding="utf-8")
    assert page.count("data:image/png;base64,") == 3
    assert 'src="http' not in page and "<script" not in page
    # The rates of the faulty point (in percent, as the headers say), every point by name.
    assert "<td>87.5</td>" in page and "<td>5.0</td>" in page
    for name in NAMES:
        assert name in page
    assert json.loads(report.result_json.read_text())["AfterCleanSamNum"] == 250


def test_report_without_per_row_statistic_still_renders(tmp_path):
    from skarvel.reports.single import ReportInput, write_report

    record = fake_record()
    record["original_line"] = []  # the engine records none for a T² test
    record["time_stamp"] = list(range(len(record["time_stamp"])))
    report = write_report(
        record, tmp_path, ReportInput(names=NAMES, test_type="T2", limit_value=None)
    )
    for png in report.pngs.values():
        assert_png(png)
    assert "no cleaned data were at hand" in report.html.read_text(encoding="utf-8")


@pytest.mark.parametrize(
    "largest, limit, log",
    [(4.2e2, 4.2, False), (4.3e2, 4.2, True), (99.0, None, False), (101.0, None, True)],
)
def test_statistic_goes_to_a_log_axis_beyond_a_hundred_times_the_limit(largest, limit, log):
    from skarvel.reports.single import log_scale

    # Without a limit the median (1.0 here) is the yardstick; zeros do not count.
    assert log_scale(np.array([0.0, 0.5, 1.0, 1.0, 1.5, largest]), limit) is log


@pytest.mark.parametrize("case", ["engine", "wide", "host-t2"])
def test_reports_render_in_a_browser(tmp_path, case):
    from skarvel.assessment.checks import after_run
    from skarvel.monitoring.train import train_model
    from skarvel.reports.single import report_input_from_request, write_report
    from tests.support.browser import assert_renders

    record = fake_record()
    request = fake_request()
    found = None
    if case == "wide":
        record["original_line"][:3] = [3e6, 1e7, 5e5]
    if case == "host-t2":
        request["Test_Type"] = "T2"
        record["original_line"] = []
        rng = np.random.default_rng(2)
        train = rng.normal(size=(200, 3)) @ [[1, 0.5, 0.2], [0, 1, 0.4], [0, 0, 1]]
        model = train_model(train, NAMES, [("a", "b")], k=2)
        request["Limit_Value"] = model["para"]["Model_info"]["T2CUL_99"]
        answer = {"ClearData": train[:60].T.tolist(), "TimeData": record["time_stamp"] * 2}
        answer["TimeData"] = answer["TimeData"][:60]
        found = after_run(request, model, answer)
    info = report_input_from_request(request, source="r.json", found=found)
    report = write_report(record, tmp_path / "rep", info)
    state = assert_renders(report.html, tmp_path / f"report-{case}.png", tables=3)
    assert len(state["images"]) == 3
    page = report.html.read_text(encoding="utf-8")
    assert ("computed by the host" in page) is (case == "host-t2")


def test_report_refuses_inconsistent_record(tmp_path):
    from skarvel.reports.single import write_report

    record = fake_record()
    record["error_data"] = record["error_data"][:2]
    with pytest.raises(ValueError, match="equal n x M"):
        write_report(record, tmp_path)


# -- assess and test with a fake engine ----------------------------------------------


def test_assess_prints_one_row_per_fault_specification(tmp_path, fake_engine, capsys):
    specs = [
        {"number_fault_variable": 1, "low_f": "3,0,0", "high_f": "3,0,0"},
        {"number_fault_variable": 1, "low_f": "0,0,7", "high_f": "0,0,7"},
    ]
    request = fake_request(assess=specs)
    result = {
        "time": "2021-07-14 00:00:00",
        "BeforeCleanSamNum": 288,
        "AfterCleanSamNum": 250,
        "amplitude": [3.0, 7.0],
        "CleanOrNot": True,
        "far_variable": [0.01, 0.02],
        "fdr_variable": [0.9, 0.6],
        "Reconstruction_precision": [0.25, 1.5],
    }
    fake_engine.main = lambda info: fake_engine.calls.append(info) or result
    rc = cli.main(["assess", str(write_json(tmp_path / "r.json", request))])
    out = capsys.readouterr().out
    assert rc == 0 and fake_engine.calls == [request] and fake_engine.activate is True
    rows = [ln.split() for ln in out.splitlines() if ln.startswith(("FLOW", "PRESS"))]
    assert rows == [
        ["FLOW", "3.000", "0.900", "0.010", "0.250"],
        ["PRESS", "7.000", "0.600", "0.020", "1.500"],
    ]
    assert "samples before cleaning 288" in out and "samples after cleaning  250" in out


def test_assess_json_prints_the_driver_result_with_named_rows(tmp_path, fake_engine, capsys):
    result = {
        "time": "t",
        "BeforeCleanSamNum": 1,
        "AfterCleanSamNum": 1,
        "amplitude": [7.0],
        "CleanOrNot": True,
        "far_variable": [0.02],
        "fdr_variable": [0.6],
        "Reconstruction_precision": [1.5],
    }
    fake_engine.main = lambda info: result
    specs = [{"number_fault_variable": 1, "low_f": "0,0,7", "high_f": "0,0,7"}]
    rc = cli.main(
        [
            "assess",
            str(write_json(tmp_path / "r.json", fake_request(assess=specs))),
            "--json",
            "--no-activate",
        ]
    )
    assert rc == 0 and fake_engine.activate is False
    out = json.loads(capsys.readouterr().out)
    assert {k: out[k] for k in result} == result
    assert out["rows"] == [
        {
            "point": "PRESS",
            "position": 2,
            "amplitude": 7.0,
            "detection_rate": 0.6,
            "false_alarm_rate": 0.02,
            "reconstruction_precision": 1.5,
        }
    ]


SPECS = [{"number_fault_variable": 1, "low_f": "0,0,7", "high_f": "0,0,7"}]

TRACEBACK = (
    "Traceback (most recent call last):\n"
    '  File "skarvel_recon/drivers/drivers.cpp", line 40, in skarvel_recon.main\n'
    "KeyError: 'assess'\n"
)


@pytest.mark.parametrize("verbose", [False, True])
@pytest.mark.parametrize("command", ["assess", "test"])
def test_error_document_prints_its_last_line_and_on_request_the_report(
    tmp_path, fake_engine, capsys, command, verbose
):
    error = [{"CleanOrNot": False, "msg": TRACEBACK}]
    fake_engine.main = fake_engine.cleanmain = lambda info: error
    args = [command, str(write_json(tmp_path / "r.json", fake_request(assess=SPECS)))]
    if command == "test":
        args += ["--out", str(tmp_path / "rep")]
    rc = cli.main(args + (["--verbose"] if verbose else []))
    err = capsys.readouterr().err
    assert rc == 1
    driver = "main" if command == "assess" else "cleanmain"
    headline = f"skarvel {command}: error: skarvel_recon.{driver}: KeyError: 'assess'"
    assert headline in err
    if verbose:
        # The whole report follows the headline.
        assert err.index(headline) < err.index("drivers.cpp") < err.rindex("KeyError: 'assess'")
    else:
        assert "drivers.cpp" not in err and "--verbose" in err
    assert not (tmp_path / "rep" / "report.html").exists()


def test_error_document_as_json_keeps_the_full_report(tmp_path, fake_engine, capsys):
    error = [{"CleanOrNot": False, "msg": TRACEBACK}]
    fake_engine.main = lambda info: error
    rc = cli.main(
        ["assess", str(write_json(tmp_path / "r.json", fake_request(assess=SPECS))), "--json"]
    )
    captured = capsys.readouterr()
    out = json.loads(captured.out)
    assert rc == 1 and out["CleanOrNot"] is False and out["msg"] == TRACEBACK
    assert out["engine"] == "KeyError: 'assess'" and "KeyError: 'assess'" in captured.err


def test_exception_escaping_the_driver_is_reported_not_raised(tmp_path, fake_engine, capsys):
    def main(info):
        raise ZeroDivisionError("float division by zero")

    fake_engine.main = main
    rc = cli.main(["assess", str(write_json(tmp_path / "r.json", fake_request(assess=SPECS)))])
    assert rc == 1
    assert (
        "skarvel assess: error: skarvel_recon.main: ZeroDivisionError: float division by zero"
        in capsys.readouterr().err
    )


def test_test_command_writes_report_and_prints_faulty_point(tmp_path, fake_engine, capsys):
    fake_engine.cleanmain = lambda info: fake_record()
    out_dir = tmp_path / "report"
    rc = cli.main(
        ["test", str(write_json(tmp_path / "r.json", fake_request())), "--out", str(out_dir)]
    )
    out = capsys.readouterr().out
    assert rc == 0
    assert [ln.split()[:3] for ln in out.splitlines() if ln.startswith("TEMP")] == [
        ["TEMP", "2.500", "0.875"]
    ]
    assert f"report: {out_dir / 'report.html'}" in out
    for name in ("statistic.png", "faulty_point.png", "reconstruction_error.png"):
        assert_png(out_dir / name)


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "cannot read the request"),
        (
            "{not json",
            "is not valid JSON: Expecting property name enclosed in double quotes at line 1",
        ),
        ('{"a": "x\ny"}', "is not valid JSON: Invalid control character at line 1, column 9"),
        ("[1, 2]", "must be a JSON object, not list"),
        ("[" * 200_000 + "]" * 200_000, "is nested too deeply to be a request document"),
        ('{"number_sample": ' + "9" * 5000 + "}", "Exceeds the limit"),
    ],
    ids=["missing", "not-json", "control-character", "list", "deep", "long-integer"],
)
@pytest.mark.parametrize("command", ["assess", "test", "check"])
def test_unusable_request_file(tmp_path, fake_engine, capsys, content, message, command):
    path = tmp_path / "request.json"
    if content is not None:
        path.write_text(content, encoding="utf-8")
    args = [command, str(path)] + (["--out", str(tmp_path / "o")] if command == "test" else [])
    rc = cli.main(args)
    assert rc == 1
    err = capsys.readouterr().err
    assert err.startswith(f"skarvel {command}: error: ") and message in err
    assert len(err.splitlines()) == 1 and "at at" not in err
    assert fake_engine.calls == []


@pytest.mark.parametrize(
    "argv, needle",
    [
        (["demo", "--help"], "default: ./skarvel-demo"),
        (["demo", "--help"], "with replacement (default: 5000)"),
        (["assess", "--help"], "skarvel_recon.main"),
        (["test", "--help"], "report.html"),
        (["--help"], "skarvel demo"),
    ],
)
def test_help_explains_commands_and_defaults(capsys, argv, needle):
    with pytest.raises(SystemExit) as exc:
        cli.main(argv)
    assert exc.value.code == 0
    assert needle in " ".join(capsys.readouterr().out.split())


@pytest.mark.parametrize(
    "argv",
    [
        ["test", "r.json"],
        ["demo", "--samples", "0"],
        ["demo", "--points", "x"],
        ["demo", "--sigma", "-1"],
    ],
)
def test_usage_errors_exit_2(capsys, argv):
    with pytest.raises(SystemExit) as exc:
        cli.main(argv)
    assert exc.value.code == 2
    assert "error:" in capsys.readouterr().err


# -- the demo's service lifetime -------------------------------------------------------


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    path = tmp_path_factory.mktemp("history") / "history.sqlite3"
    from skarvel.stores.history import HistoryStore

    with HistoryStore.create(path) as store:
        store.write("A", ["2021-01-01 00:00:00", "2021-01-01 00:03:00"], [1.0, 2.0])
    return path


@pytest.mark.parametrize(
    "failure, caught",
    [
        (lambda: (_ for _ in ()).throw(RuntimeError("boom")), RuntimeError),
        (lambda: (_ for _ in ()).throw(KeyboardInterrupt()), KeyboardInterrupt),
        (lambda: os.kill(os.getpid(), signal.SIGTERM), SystemExit),
    ],
    ids=["error", "ctrl-c", "sigterm"],
)
def test_service_is_stopped_however_the_demo_ends(history, failure, caught):
    progress = _output.Progress(io.StringIO())
    before = signal.getsignal(signal.SIGTERM)
    seen = {}
    with (
        pytest.raises(caught),
        demo.stop_on_signals(),
        demo.cleaning_service(history, progress) as handle,
    ):
        seen["address"] = handle.host_port
        socket.create_connection(handle.host_port.rsplit(":", 1), timeout=2).close()
        failure()
    assert_port_closed(seen["address"])
    assert signal.getsignal(signal.SIGTERM) is before


def test_demo_refuses_a_workdir_that_is_a_file(tmp_path, capsys):
    target = tmp_path / "file"
    target.write_text("x")
    assert cli.main(["demo", "--workdir", str(target)]) == 1
    assert "exists and is not a folder" in capsys.readouterr().err
    assert target.read_text() == "x"


def test_demo_refuses_an_unknown_test_point(tmp_path, capsys):
    assert cli.main(["demo", "--workdir", str(tmp_path / "w"), "--test-point", "XMEAS(99)"]) == 1
    assert "--test-point 'XMEAS(99)' is not a point of the model" in capsys.readouterr().err


# -- end to end, on the installed command ---------------------------------------------


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("demo") / "skarvel-demo"
    (workdir.parent / "keep.txt").write_text("not the demo's")
    proc = run_skarvel(
        "demo",
        "--workdir",
        str(workdir),
        "--samples",
        "200",
        "--points",
        "3",
        "--seed",
        "1",
        "--json",
        cwd=workdir.parent,
    )
    return workdir, proc


def test_demo_end_to_end(demo_run):
    workdir, proc = demo_run
    xfail_if_engine_missing(proc)
    assert proc.returncode == 0, proc.stderr
    summary = json.loads(proc.stdout)
    points = summary["points"]
    assert [p["point"] for p in points] == ["XMEAS(1)", "XMEAS(2)", "XMEAS(3)"]
    result = summary["result"]
    assert list(result) == MAIN_KEYS
    assert 0 < result["AfterCleanSamNum"] <= result["BeforeCleanSamNum"]
    request = json.loads((workdir / "assess_request.json").read_text())
    store = json.loads((workdir / "demo_result.json").read_text())
    assert store["points"] == points
    assert (
        len(request["assess"]) == 3
        and request["number_sample"] == 200
        and request["expand"] is False
    )
    for k, p in enumerate(points):
        amplitude = float(request["assess"][k]["high_f"].split(",")[k])
        assert p["amplitude"] == pytest.approx(amplitude)
        assert 0 <= p["detection_rate"] <= 1 and 0 <= p["false_alarm_rate"] <= 1
        assert p["reconstruction_precision"] >= 0
    # Progress went to stderr, one line per phase.
    for phase in (
        "importing Tennessee Eastman",
        "training a PCA model",
        "assessing 3 fault",
        "single fault test",
        "amplitude 4/4: 8 σ on 3 point(s)",
    ):
        assert phase in proc.stderr
    assert_port_closed(summary["service"])
    for report in (summary["test"]["report"], summary["sweep"]["report"]):
        assert Path(report["html"]).is_file()
        for png in report["pngs"].values():
            assert_png(Path(png))
    assert (workdir.parent / "keep.txt").read_text() == "not the demo's"


def test_demo_reports_as_a_person_sees_them(demo_run, tmp_path):
    from tests.support.browser import assert_renders

    workdir, proc = demo_run
    xfail_if_engine_missing(proc)
    summary = json.loads(proc.stdout)
    # The checks after the data arrived, with what they rest on.
    assert {"checks", "fault_free_exceedance", "cleaning_report"} <= set(summary)
    result = summary["result"]
    assert summary["cleaning_report"]["Kept"] == result["AfterCleanSamNum"]
    assert summary["fault_free_exceedance"]["samples"] == result["AfterCleanSamNum"]
    single = assert_renders(
        Path(summary["test"]["report"]["html"]), tmp_path / "demo-single-test.png", tables=3
    )
    assert {"Checks", "Detection and false alarms", "All points"} <= set(single["headings"])
    assert_renders(Path(summary["sweep"]["report"]["html"]), tmp_path / "demo-sweep.png", tables=2)


def test_demo_second_run_rebuilds_the_folder_and_prints_a_table(demo_run):
    workdir, first = demo_run
    xfail_if_engine_missing(first)
    proc = run_skarvel(
        "demo", "--workdir", str(workdir), "--samples", "200", "--points", "2", cwd=workdir.parent
    )
    xfail_if_engine_missing(proc)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    header = next(i for i, ln in enumerate(lines) if ln.startswith("point"))
    assert lines[header].split("  ")[0] == "point"
    for name in ("amplitude", "detection rate", "false-alarm rate", "recon. precision"):
        assert name in lines[header]
    rows = [ln.split() for ln in lines[header + 2 :] if ln.startswith("XMEAS")]
    assert [r[0] for r in rows] == ["XMEAS(1)", "XMEAS(2)"]
    assert all(len(r) == 6 for r in rows)
    assert "report of the single test on XMEAS(1):" in proc.stdout
    assert f"sweep report: {workdir / 'sweep' / 'report.html'}" in proc.stdout
    # The rebuilt store holds the one model again, and the request has two specifications.
    assert len(json.loads((workdir / "assess_request.json").read_text())["assess"]) == 2


@pytest.fixture
def served_history(demo_run):
    """The demo's history, served again for the commands that take a request file."""
    workdir, proc = demo_run
    xfail_if_engine_missing(proc)
    assert proc.returncode == 0, proc.stderr
    from skarvel.service import start_background

    with start_background(workdir / "history.sqlite3") as handle:
        yield workdir, handle.host_port


def test_assess_on_the_demo_request(served_history):
    workdir, host_port = served_history
    proc = run_skarvel(
        "assess",
        "assess_request.json",
        "--json",
        "--clean-ip",
        host_port,
        "--model-store",
        "models.sqlite3",
        cwd=workdir,
    )
    xfail_if_engine_missing(proc)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    # The request file is whatever the latest demo run in that folder wrote.
    specs = json.loads((workdir / "assess_request.json").read_text())["assess"]
    assert result["CleanOrNot"] is True and len(result["fdr_variable"]) == len(specs) >= 2


def test_test_on_the_demo_request(served_history, tmp_path):
    workdir, host_port = served_history
    out = tmp_path / "single"
    proc = run_skarvel(
        "test",
        str(workdir / "test_request.json"),
        "--out",
        str(out),
        "--json",
        "--clean-ip",
        host_port,
        "--model-store",
        str(workdir / "models.sqlite3"),
        cwd=tmp_path,
    )
    xfail_if_engine_missing(proc)
    assert proc.returncode == 0, proc.stderr
    summary = json.loads(proc.stdout)
    assert [p["point"] for p in summary["faulty_points"]] == ["XMEAS(1)"]
    for png in summary["report"]["pngs"].values():
        assert_png(Path(png))
    record = json.loads((out / "result.json").read_text())
    assert len(record["test_data"]) == len(demo.POINTS) and len(record["time_stamp"]) == 200


def test_sweep_on_the_demo_request_repeats_with_its_seed(served_history, tmp_path):
    workdir, host_port = served_history

    def sweep(out, *extra):
        return run_skarvel(
            "sweep",
            "assess_request.json",
            "--sigmas",
            "2,4",
            "--points",
            "XMEAS(1),XMEAS(7)",
            "--seed",
            "3",
            "--out",
            str(tmp_path / out),
            "--clean-ip",
            host_port,
            "--model-store",
            "models.sqlite3",
            *extra,
            cwd=workdir,
        )

    first, again, text = sweep("a", "--json"), sweep("b", "--json"), sweep("c")
    for proc in (first, again, text):
        assert proc.returncode == 0, proc.stderr
    assert "amplitude 2/2: 4 σ on 2 point(s)" in first.stderr
    results = [json.loads(proc.stdout) for proc in (first, again)]
    for result in results:
        result.pop("timing")
        report = result.pop("report")
    assert results[0] == results[1]
    result = results[0]
    assert [p["point"] for p in result["points"]] == ["XMEAS(1)", "XMEAS(7)"]
    assert result["rows"]["rows_check"] == "same rows"
    assert [len(row) for row in result["isolation"]["matrix"]] == [len(demo.POINTS)] * 2
    for png in report["pngs"].values():
        assert_png(Path(png))
    page = Path(report["html"]).read_text(encoding="utf-8")
    assert page.count("data:image/png;base64,") == 3
    header = next(ln for ln in text.stdout.splitlines() if ln.startswith("point"))
    assert "min detectable σ" in header and "blamed instead" in header
    assert f"sweep report: {tmp_path / 'c' / 'report.html'}" in text.stdout


def test_sweep_builds_its_request_as_skarvel_request_does(served_history, tmp_path):
    workdir, host_port = served_history
    demo_request = json.loads((workdir / "assess_request.json").read_text())
    model = ["--id", "TEP", "--version", "v-demo", "--model-store", "models.sqlite3"]
    data = ["--period", demo_request["Test_Data"]["time"], "--samples", "150", "--statistic", "SPE"]
    sweep = ["--sigmas", "3", "--points", "XMEAS(7)", "--seed", "4", "--json"]
    engine = ["--clean-ip", host_port]
    written = run_skarvel("request", *model, *data, "--out", str(tmp_path / "r.json"), cwd=workdir)
    assert written.returncode == 0, written.stderr
    from_file = run_skarvel(
        "sweep",
        str(tmp_path / "r.json"),
        "--model-store",
        "models.sqlite3",
        *sweep,
        *engine,
        "--out",
        str(tmp_path / "a"),
        cwd=workdir,
    )
    built = run_skarvel(
        "sweep", *model, *data, *sweep, *engine, "--out", str(tmp_path / "b"), cwd=workdir
    )
    results = []
    for proc in (from_file, built):
        assert proc.returncode == 0, proc.stderr
        result = json.loads(proc.stdout)
        for key in ("timing", "report", "warnings"):
            result.pop(key)
        results.append(result)
    assert results[0] == results[1]
    assert results[0]["statistic"] == "SPE" and results[0]["rows"]["per_test"] == 150


@pytest.mark.parametrize(
    "argv, message",
    [
        (["sweep"], "no request: give a request file, or the model with --id and --version"),
        (["sweep", "r.json", "--id", "TEP", "--version", "v"], "exclude each other"),
        (["sweep", "--id", "TEP"], "--id needs --version V (or --test-model)"),
        (["sweep", "r.json", "--samples", "100", "--no-dead"], "--samples, --no-dead build a"),
    ],
)
def test_sweep_needs_one_request(tmp_path, capsys, argv, message):
    assert cli.main(argv + ["--out", str(tmp_path / "out")]) == 1
    err = capsys.readouterr().err
    assert err.startswith("skarvel sweep: error: ") and message in err


def test_no_activate_without_siblings_says_what_is_missing(tmp_path):
    path = write_json(tmp_path / "r.json", fake_request(assess=SPECS))
    proc = run_skarvel("assess", str(path), "--no-activate", cwd=tmp_path)
    assert proc.returncode == 1
    assert "skarvel_recon cannot be loaded: ModuleNotFoundError" in proc.stderr
    assert "drop --no-activate" in proc.stderr


# -- missing optional dependencies ---------------------------------------------------


@pytest.mark.parametrize(
    "installer, start",
    [
        ("pip", [sys.executable, "-m", "pip", "install"]),
        ("uv", ["uv", "pip", "install", "--python", sys.executable]),
        ("pipx", ["pipx", "inject", "skarvel-recon"]),
    ],
)
def test_install_command_fits_the_installer(monkeypatch, installer, start):
    import shlex

    from skarvel import _install

    monkeypatch.setattr(_install, "_installer", lambda: installer)
    words = shlex.split(_install.install_command(["h11>=0.14", "flask>=2.3"]))
    assert words == start + ["h11>=0.14", "flask>=2.3"]


@pytest.mark.parametrize(
    "module, argv, extra",
    [
        ("h11", ["serve", "--history", "HISTORY"], "host"),
        (
            "scipy",
            ["train", "--csv", "CSV", "--id", "m", "--version", "v1", "--store", "S"],
            "host",
        ),
        ("matplotlib", ["test", "REQUEST", "--out", "OUT", "--model-store", "S"], "plot"),
    ],
)
def test_missing_optional_dependency_prints_the_install_command(
    monkeypatch, tmp_path, capsys, history, module, argv, extra
):
    from skarvel import _install

    csv = tmp_path / "t.csv"
    csv.write_text("t,a,b\n" + "".join(f"2021-01-01 00:00:{i:02d},{i},{i * i}\n" for i in range(9)))
    places = {
        "HISTORY": str(history),
        "CSV": str(csv),
        "REQUEST": str(write_json(tmp_path / "r.json", fake_request())),
        "OUT": str(tmp_path / "out"),
        "S": str(tmp_path / "m.sqlite3"),
    }
    for name in [m for m in sys.modules if m == module or m.startswith(module + ".")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.delitem(sys.modules, "skarvel.service.server", raising=False)
    monkeypatch.setitem(sys.modules, module, None)  # import of it fails
    rc = cli.main([places.get(a, a) for a in argv])
    err = capsys.readouterr().err
    assert rc == 1 and "Traceback" not in err
    command = _install.install_command(_install._extra_requirements(extra))
    assert err == (
        f"skarvel {argv[0]}: error: this needs {module} (part of skarvel-recon[{extra}]), which "
        f"is not installed; install it with: {command}\n"
    )


@pytest.mark.parametrize(
    "argv,pinned",
    [
        (["demo", "--points", "2"], True),
        (["--json", "demo"], True),
        (["train", "x"], False),
        ([], False),
    ],
)
def test_blas_runs_on_one_thread_for_the_demo_only(monkeypatch, argv, pinned):
    for variable in cli.BLAS_THREAD_VARIABLES:
        monkeypatch.delenv(variable, raising=False)
    modules = dict(sys.modules)
    modules.pop("numpy", None)
    monkeypatch.setattr(sys, "modules", modules)
    cli.pin_blas_threads(argv)
    assert all((os.environ.get(v) == "1") is pinned for v in cli.BLAS_THREAD_VARIABLES)


def test_blas_setting_of_the_environment_is_kept(monkeypatch):
    monkeypatch.setenv("OPENBLAS_NUM_THREADS", "4")
    modules = dict(sys.modules)
    modules.pop("numpy", None)
    monkeypatch.setattr(sys, "modules", modules)
    cli.pin_blas_threads(["demo"])
    assert os.environ["OPENBLAS_NUM_THREADS"] == "4"
