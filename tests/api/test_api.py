"""The Python API: models, histories and assessments in this process, with the
command line's numbers."""

from __future__ import annotations

import doctest
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import matplotlib
import numpy as np
import pandas as pd
import pytest

import skarvel
from skarvel.assessment.request import SAMPLING_INTERVAL_KEY
from tests.support.plant import POINTS, TEST_PERIOD, TRAIN_PERIOD, make_plant

matplotlib.use("Agg")


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    return make_plant(tmp_path_factory.mktemp("plant"))


@pytest.fixture(scope="module")
def model(plant):
    return skarvel.open_model(plant.store, "unit-7", "v-1")


@pytest.fixture(scope="module")
def history(plant):
    return skarvel.open_history(plant.history)


# -- the command line's numbers -------------------------------------------------------


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """The demo's history and model stores, and its test period and condition."""
    from skarvel.cli import demo

    folder = tmp_path_factory.mktemp("demo")
    paths = {"history": folder / "history.sqlite3", "store": folder / "models.sqlite3"}
    tables = demo.import_history(paths["history"])
    demo.train_and_store(tables["train"], paths["store"])
    start, end = tables["test"].periods()[0]
    return folder, paths, (start, end), demo.condition(tables["test"])


def _run(*args, cwd):
    from tests.support.cli_support import run_skarvel

    done = run_skarvel(*args, cwd=cwd)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def served_demo(demo):
    """`skarvel assess --seed 1 --json` on the demo's request, through `skarvel serve`."""
    folder, paths, (start, end), condition = demo
    request = folder / "request.json"
    # fmt: off
    _run("request", "--id", "TEP", "--version", "v-demo", "--period", f"{start},{end}",
         "--samples", "1000", "--condition", condition, "--model-store", str(paths["store"]),
         "--out", str(request), cwd=folder)
    # fmt: on
    env = {k: v for k, v in os.environ.items() if not k.startswith("SKARVEL_")}
    env["PYTHONPATH"] = str(Path(skarvel.__file__).resolve().parents[1])
    serve = subprocess.Popen(
        [sys.executable, "-m", "skarvel", "serve", "--history", str(paths["history"])]
        + ["--host", "127.0.0.1", "--port", "0", "--workers", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        line = serve.stdout.readline()
        if " at http://" not in line:
            pytest.skip(f"skarvel serve did not start: {line}{serve.stderr.read()}")
        address = line.split(" at http://")[1].split("/")[0]
        # fmt: off
        out = _run("assess", str(request), "--seed", "1", "--json", "--clean-ip", address,
                   "--model-store", str(paths["store"]), cwd=folder)
        # fmt: on
    finally:
        serve.terminate()
        serve.communicate(timeout=30)
    return json.loads(request.read_text()), json.loads(out)


def test_assess_on_a_history_frame_gives_the_command_lines_numbers(demo, served_demo):
    _, paths, (start, end), condition = demo
    cli_request, cli = served_demo
    model = skarvel.open_model(paths["store"], "TEP", "v-demo")
    frame = skarvel.open_history(paths["history"]).frame(model.points, start, end)
    a = model.assess(frame, sigma=4, seed=1, samples=1000, condition=condition)
    assert a.request == cli_request
    rows = cli["rows"]
    assert a.table.index.tolist() == [r["point"] for r in rows]
    for column, key in [
        ("amplitude", "amplitude"),
        ("detection_rate", "detection_rate"),
        ("false_alarm_rate", "false_alarm_rate"),
        ("precision", "reconstruction_precision"),
    ]:
        assert a.table[column].tolist() == [r[key] for r in rows], column
    assert a.result["AfterCleanSamNum"] == cli["AfterCleanSamNum"]


def test_assess_on_the_history_prints_what_assess_json_prints(demo, served_demo):
    _, paths, (start, end), condition = demo
    _, cli = served_demo
    model = skarvel.open_model(paths["store"], "TEP", "v-demo")
    history = skarvel.open_history(paths["history"])
    a = model.assess(history, periods=[(start, end)], seed=1, samples=1000, condition=condition)
    assert json.loads(a.to_json()) == cli
    assert [c.code for c in a.checks] == [c["code"] for c in cli["checks"]]


def test_assess_leaves_the_process_as_it_found_it(plant, model, history):
    from skarvel.assessment.engine import load_engine

    engine = load_engine(True)
    client = getattr(engine, "requests", None)
    environ = dict(os.environ)
    np.random.seed(7)
    random.seed(7)
    before = (np.random.random(), random.random())
    np.random.seed(7)
    random.seed(7)
    first = model.assess(history, periods=[TEST_PERIOD], seed=3, samples=300)
    assert (np.random.random(), random.random()) == before
    assert getattr(engine, "requests", None) is client
    assert dict(os.environ) == environ
    again = model.assess(history, periods=[TEST_PERIOD], seed=3, samples=300)
    pd.testing.assert_frame_equal(first.table, again.table)
    other = model.assess(history, periods=[TEST_PERIOD], seed=4, samples=300)
    assert not first.table.equals(other.table)


def test_a_frame_of_raw_samples_assesses_as_its_history(model, history):
    raw = history.frame(None, *TEST_PERIOD)
    assert list(raw.columns) == POINTS and len(raw) == 288
    by_store = model.assess(history, periods=[TEST_PERIOD], seed=2, samples=400)
    by_frame = model.assess(raw, seed=2, samples=400)
    pd.testing.assert_frame_equal(by_store.table, by_frame.table)
    # A changed sample changes the answer: the frame's own values are cleaned.
    shifted = raw.copy()
    shifted["FLOW"] += 1000.0
    moved = model.assess(shifted, seed=2, samples=400)
    assert not moved.table.equals(by_frame.table)
    assert moved.findings.exceedance.share > by_frame.findings.exceedance.share


def test_raw_frame_keeps_each_points_own_times(tmp_path):
    from skarvel.stores.history import HistoryStore, write_points

    path = tmp_path / "h.sqlite3"
    with HistoryStore.create(path) as store:
        # fmt: off
        write_points(store, {
            "A": [("2021-01-01 00:00:00", 1.0), ("2021-01-01 00:01:00", 2.0)],
            "B": [("2021-01-01 00:00:30", 5.0), ("2021-01-01 00:01:00", "Bad")],
        })
        # fmt: on
    frame = skarvel.open_history(path).frame(["A", "B"], "2021-01-01", "2021-01-01 00:05:00")
    assert [str(t) for t in frame.index] == [
        "2021-01-01 00:00:00",
        "2021-01-01 00:00:30",
        "2021-01-01 00:01:00",
    ]
    assert frame["A"].tolist()[::2] == [1.0, 2.0] and np.isnan(frame["A"].iloc[1])
    assert np.isnan(frame["B"].iloc[0]) and frame["B"].iloc[1] == 5.0
    assert np.isnan(frame["B"].iloc[2])  # a status text is no number


def test_grid_frame_is_what_training_reads(plant, history):
    from skarvel.service.data import read_history

    grid = history.frame(["FLOW", "TEMP"], *TRAIN_PERIOD, interval=600000)
    table = read_history(
        str(plant.history), [TRAIN_PERIOD], ["FLOW", "TEMP"], interval=600000
    ).table
    assert len(grid) == 144
    assert [str(t) for t in grid.index] == table.times
    assert np.array_equal(grid.to_numpy(), table.values)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda h: h.frame(["NOPE"], *TEST_PERIOD), "no point 'NOPE'"),
        (lambda h: h.frame(None, TEST_PERIOD[1], TEST_PERIOD[0]), "ends before it starts"),
        (lambda h: h.frame(None, "yesterday", TEST_PERIOD[1]), "not of the form"),
        (lambda h: h.frame(None, *TEST_PERIOD, interval=60000, condition="[FLOW>"), "condition"),
    ],
)
def test_frame_names_what_is_wrong(history, call, message):
    with pytest.raises(skarvel.SkarvelError, match=message):
        call(history)


# -- training ---------------------------------------------------------------------------


def test_fit_trains_as_train_history_does(plant, history, tmp_path):
    from tests.support.cli_support import run_skarvel

    store = tmp_path / "m.sqlite3"
    # fmt: off
    done = run_skarvel("train", "--history", str(plant.history), "--period", ",".join(TRAIN_PERIOD),
                       "--interval", "600000", "--k", "2", "--id", "x", "--version", "v",
                       "--model-store", str(store), cwd=tmp_path)
    # fmt: on
    assert done.returncode == 0, done.stderr
    trained = skarvel.open_model(store, "x", "v").record["para"]
    fitted = skarvel.Model.fit(history.frame(None, *TRAIN_PERIOD, interval=600000), k=2)
    para = fitted.record["para"]
    for key in ("K", "FAI_limit", "QCUL_99", "T2CUL_99"):
        assert para["Model_info"][key] == trained["Model_info"][key], key
    for key in ("featVec", "Train_X_mean", "Train_X_std"):
        assert np.array_equal(
            np.array(para["Model_info"][key]), np.array(trained["Model_info"][key])
        )
    assert para[SAMPLING_INTERVAL_KEY] == trained[SAMPLING_INTERVAL_KEY] == 600000


def _frame(columns: dict) -> pd.DataFrame:
    rows = len(next(iter(columns.values())))
    index = pd.date_range("2021-01-01", periods=rows, freq="5min")
    return pd.DataFrame(columns, index=index)


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda x: {"A": x[:, 0], "B": x[:, 1], "STUCK": np.full(len(x), 3.0)}, "STUCK"),
        (lambda x: {"A": x[:, 0], "B": x[:, 1], "COPY": x[:, 0] * 2 + 1}, "COPY"),
        (lambda x: {"A": x[:3, 0], "B": x[:3, 1], "C": x[:3, 2]}, "rows"),
        (lambda x: {"A": x[:, 0], "B": ["high"] * len(x)}, "'B' holds values that are no numbers"),
    ],
)
def test_fit_refuses_by_name(make, message):
    x = np.random.default_rng(0).standard_normal((200, 3))
    with pytest.raises(skarvel.SkarvelError, match=message):
        skarvel.Model.fit(_frame(make(x)))


def test_fit_then_assess_and_save(tmp_path, history):
    fitted = skarvel.Model.fit(history.frame(None, *TRAIN_PERIOD), k=2)
    assert fitted.store is None and fitted.points == POINTS
    a = fitted.assess(history.frame(None, *TEST_PERIOD), seed=1, samples=300)
    assert a.table.index.tolist() == POINTS
    fitted.save(tmp_path / "m.sqlite3", "fresh", "v-1")
    again = skarvel.open_model(tmp_path / "m.sqlite3", "fresh", "v-1")
    assert again.record["para"]["Model_info"]["K"] == 2
    b = again.assess(history.frame(None, *TEST_PERIOD), seed=1, samples=300)
    pd.testing.assert_frame_equal(a.table, b.table)
    with pytest.raises(skarvel.SkarvelError, match="already holds model 'fresh'"):
        fitted.save(tmp_path / "m.sqlite3", "fresh", "v-1")
    fitted.save(tmp_path / "m.sqlite3", "fresh", "v-1", replace=True)


def _test_frame(history):
    return history.frame(None, *TEST_PERIOD)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda p, m, h: skarvel.open_model(p.store, "unit-7", "v-9"), "v-9"),
        (lambda p, m, h: skarvel.open_model(p.history.parent / "none", "a", "b"), "no model store"),
        (lambda p, m, h: skarvel.open_history(p.history.parent / "none"), "no history store"),
        (lambda p, m, h: m.test(h, "NOPE", periods=[TEST_PERIOD]), "no point 'NOPE'"),
        (lambda p, m, h: m.assess([1, 2]), "History or a pandas DataFrame"),
        (lambda p, m, h: m.assess(h, periods=[TEST_PERIOD], statistic="XYZ"), "XYZ"),
        (lambda p, m, h: m.assess(h, periods=[("2030-01-01", "2030-01-02")]), "samples"),
        (lambda p, m, h: m.assess(_test_frame(h)[POINTS[:3]]), "no column 'LEVEL'"),
        (lambda p, m, h: m.assess(_test_frame(h), condition="[OTHER]>1"), "no column 'OTHER'"),
        (lambda p, m, h: m.assess(_test_frame(h).reset_index(drop=True)), "not numbers"),
        (
            lambda p, m, h: m.assess(h, periods=[TEST_PERIOD], condition="[OTHER]>1"),
            "refused the request: Constraint: unknown point 'OTHER'",
        ),
    ],
)
def test_mistakes_are_named(plant, model, history, call, message):
    with pytest.raises(skarvel.SkarvelError, match=message):
        call(plant, model, history)


# -- a single test and its plots --------------------------------------------------------


@pytest.fixture(scope="module")
def single(model, history):
    return model.test(history, "TEMP", periods=[TEST_PERIOD], seed=1, samples=300)


def test_single_test_plots_into_the_axes_given(single):
    import matplotlib.pyplot as plt
    from matplotlib.axes import Axes

    fig, axes = plt.subplots(1, 3)
    for draw, ax in zip((single.plot_statistic, single.plot_point, single.plot_errors), axes):
        assert draw(ax) is ax
        assert ax.has_data()
    plt.close(fig)
    own = single.plot_statistic()
    assert isinstance(own, Axes) and own.get_ylabel() == "combined index (FAI)"
    assert single.plot_point().get_ylabel() == "TEMP"
    assert [t.get_text() for t in single.plot_errors().get_yticklabels()][1] == "TEMP *"
    plt.close("all")


def test_single_test_html_embeds_the_plots(single, tmp_path):
    page = single._repr_html_()
    assert page.count('src="data:image/png;base64,') == 3
    assert "TEMP" in page
    written = single.to_html(tmp_path / "t.html").read_text()
    assert written.count("data:image/png;base64,") == 3
    assert single.table.loc["TEMP", "amplitude"] == single.result["amplitude"][1] > 0


# -- the examples in the docstrings -----------------------------------------------------


def test_docstring_examples_run(plant, model, history, tmp_path):
    import skarvel.api.history
    import skarvel.api.model
    import skarvel.api.results

    globs = {
        "skarvel": skarvel,
        "plant": plant,
        "model": model,
        "history": history,
        "plant_test_period": TEST_PERIOD,
        "plant_train_period": TRAIN_PERIOD,
        "tmp": tmp_path,
    }
    attempted = 0
    for module in (skarvel.api.history, skarvel.api.model, skarvel.api.results):
        result = doctest.testmod(module, globs=dict(globs), optionflags=doctest.ELLIPSIS)
        assert result.failed == 0, module.__name__
        attempted += result.attempted
    assert attempted >= 20
