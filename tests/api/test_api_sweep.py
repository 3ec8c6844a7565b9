"""The Python API's sweep: the numbers of `skarvel sweep --seed`, and its plots."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import matplotlib
import numpy as np
import pytest

import skarvel
from tests.support.plant import TEST_PERIOD, make_plant

matplotlib.use("Agg")

SIGMAS = [1.0, 2.0, 4.0, 8.0]


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    return make_plant(tmp_path_factory.mktemp("plant"))


@pytest.fixture(scope="module")
def sweep(plant):
    model = skarvel.open_model(plant.store, "unit-7", "v-1")
    history = skarvel.open_history(plant.history)
    return model.sweep(history, sigmas=SIGMAS, samples=300, seed=1, periods=[TEST_PERIOD])


def test_sweep_gives_the_command_lines_numbers(plant, sweep, tmp_path):
    from tests.support.cli_support import run_skarvel

    env = {k: v for k, v in os.environ.items() if not k.startswith("SKARVEL_")}
    env["PYTHONPATH"] = str(Path(skarvel.__file__).resolve().parents[1])
    serve = subprocess.Popen(
        [sys.executable, "-m", "skarvel", "serve", "--history", str(plant.history)]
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
        done = run_skarvel(
            "sweep", "--id", "unit-7", "--version", "v-1", "--period", ",".join(TEST_PERIOD),
            "--sigmas", ",".join(map(str, SIGMAS)), "--samples", "300", "--seed", "1", "--json",
            "--clean-ip", address, "--model-store", str(plant.store), "--out", str(tmp_path / "s"),
            cwd=tmp_path,
        )
        # fmt: on
    finally:
        serve.terminate()
        serve.communicate(timeout=30)
    assert done.returncode == 0, done.stderr
    cli = json.loads(done.stdout)
    from skarvel.assessment.documents import jsonable

    mine = jsonable(sweep.result)
    assert mine["points"] == cli["points"]
    assert mine["isolation"] == cli["isolation"]
    table = sweep.table
    for p in cli["points"]:
        row = table.loc[p["point"]]
        for column, entry in [
            ("min_detectable", "min_detectable"),
            ("min_isolable", "min_isolable"),
        ]:
            expected = p[entry]["raw"] if p[entry]["reached"] else np.nan
            assert row[column] == pytest.approx(expected, nan_ok=True, rel=0, abs=0)
        assert row["guaranteed_sigma"] == p["guaranteed"]["sigma"]


def test_sweep_plots_into_the_axes_given(sweep, tmp_path):
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2)
    assert sweep.plot_minimum(left) is left and left.has_data()
    assert sweep.plot_isolation(right) is right and right.images
    assert len(sweep.plot_curves().axes) >= len(sweep.table)
    assert sweep._repr_html_().count("data:image/png;base64,") == 2
    assert sweep.to_html(tmp_path / "s.html").read_text().count("data:image/png;base64,") == 3
    plt.close("all")


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"sigmas": []}, "at least one amplitude"),
        ({"sigmas": [1, -2]}, "positive"),
        ({"level": 1.5}, "level"),
        ({"points": ["NOPE"]}, "NOPE"),
    ],
)
def test_sweep_settings_are_checked(plant, options, message):
    model = skarvel.open_model(plant.store, "unit-7", "v-1")
    history = skarvel.open_history(plant.history)
    with pytest.raises(skarvel.SkarvelError, match=message):
        model.sweep(history, samples=100, seed=1, periods=[TEST_PERIOD], **options)
