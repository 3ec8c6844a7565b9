"""Fleet runs: plans, seeds, the results store, and whole runs on a real Dask LocalCluster of two
worker processes against the cleaning service and the model store (SQLite and PostgreSQL)."""

from __future__ import annotations

import copy
import json
import os
import signal
import sqlite3
import subprocess
import sys

import pytest

from skarvel import cli
from skarvel.fleet.core import (
    FleetError,
    ModelChoice,
    PlanError,
    parse_plan,
    read_plan,
    run_fleet,
    select_models,
    task_seed,
)
from skarvel.reports.fleet import fleet_summary, previous_of, write_fleet_report
from skarvel.stores._postgres import mask_url
from skarvel.stores.models import ModelEntry, StoreMissingError, open_store
from skarvel.stores.results import ResultsStore
from tests.support.browser import assert_renders
from tests.support.cli_support import run_skarvel
from tests.support.plant import TEST_PERIOD, make_plant

distributed = pytest.importorskip("distributed", reason="fleet runs need dask[distributed]")

UNITS = [f"unit-{k:02d}" for k in range(11)]
GHOST = "ghost"  # a model whose points the history does not hold: the service refuses it

PLAN = f"""
name = "weekly"
seed = 2026
samples = 2000
periods = ["{TEST_PERIOD[0]},{TEST_PERIOD[1]}"]
models = "all"

[job]
kind = "assess"
sigmas = [2.0, 4.0]
"""


# -- plans ---------------------------------------------------------------------------


def test_a_toml_plan_and_its_json_twin_read_alike(tmp_path):
    toml = tmp_path / "plan.toml"
    toml.write_text(
        'seed = 5\nstatistic = "spe"\nsamples = 300\nmodel_store = "models.sqlite3"\n'
        'models = [{id = "a", version = "v-1"}, {match = "unit-*", version = "v-2*"}, '
        '"b/v-3", {id = 7, test = true}]\n'
        '[job]\nkind = "sweep"\nsigmas = [1, 2.5]\nlevel = 0.8\n'
    )
    as_json = tmp_path / "plan.json"
    as_json.write_text(
        json.dumps(
            {
                "seed": 5,
                "statistic": "SPE",
                "samples": 300,
                "model_store": "models.sqlite3",
                "models": [
                    {"id": "a", "version": "v-1"},
                    {"match": "unit-*", "version": "v-2*"},
                    "b/v-3",
                    {"id": "7", "test": True},
                ],
                "job": {"kind": "sweep", "sigmas": [1.0, 2.5], "level": 0.8},
            }
        )
    )
    a, b = read_plan(toml), read_plan(as_json)
    assert a.as_dict() | {"name": "x"} == b.as_dict() | {"name": "x"}
    assert a.models == (
        ModelChoice("a", "v-1"),
        ModelChoice("unit-*", "v-2*", pattern=True),
        ModelChoice("b", "v-3"),
        ModelChoice("7", None, test=True),
    )
    # Paths in a plan are the plan's folder's, wherever the command runs.
    assert a.model_store == str(tmp_path / "models.sqlite3")
    assert (a.statistic, a.job, a.sigmas, a.level) == ("SPE", "sweep", (1.0, 2.5), 0.8)


@pytest.mark.parametrize(
    "text, message",
    [
        ("seed = 1\nsamplez = 5", "unknown key 'samplez' in the plan"),
        ("seed = -1", "seed must be between 0 and 2"),
        ("seed = 1\nsamples = 0", "samples must be at least 1"),
        ("seed = 1\nstatistic = 'Q'", "statistic must be one of FAI, SPE, T2"),
        ("seed = 1\n[job]\nkind = 'soak'", "job.kind must be one of assess, sweep"),
        ("seed = 1\n[job]\nsigmas = [2, -1]", "job.sigmas must be a positive number"),
        ("seed = 1\n[job]\nsigmas = [2, 2.0]", "names a fault size twice"),
        ("seed = 1\n[job]\nlevel = 1.5", "job.level must be a share"),
        ("seed = 1\nmodels = [{id = 'a'}]", "models[0] needs a version"),
        ("seed = 1\nmodels = [{version = 'v'}]", "models[0] needs either id"),
        ("seed = 1\nmodels = [{id = 'a', version = 'v', colour = 1}]", "unknown key 'colour'"),
        ("seed = 1\nperiods = ['2021-01-01 00:00:00']", "periods[0] must be"),
        ("seed = 1\ndead = 'yes'", "dead must be true or false"),
        ("seed = 1\nseed = 2", "not valid TOML"),
        ("seed = 1\nclean_ip = ['a:1', 'b:2,c:3']", "clean_ip must be"),
        ("seed = 1\nretry_seconds = -1", "retry_seconds must be 0 .no retry. or more"),
        ("seed = 1\nretry_seconds = 'long'", "retry_seconds must be a number"),
        # Running a plan's own code is the command line's decision, never the plan's.
        ("seed = 1\nallow_siblings = true", "unknown key 'allow_siblings' in the plan"),
    ],
)
def test_plan_mistakes_are_named_by_their_key(text, message):
    with pytest.raises(PlanError, match=message.replace("[", r"\[").replace("]", r"\]")):
        parse_plan(text)


def test_a_plan_command_error_names_the_file_and_exits_1(tmp_path, capsys):
    assert cli.main(["fleet", str(tmp_path / "none.toml"), "--sequential"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("skarvel fleet: error: cannot read the plan") and "none.toml" in err


# -- seeds and selection ---------------------------------------------------------------


SEED_SCRIPT = (
    "import sys; from skarvel.fleet.core import task_seed; "
    "print(task_seed(int(sys.argv[1]), sys.argv[2], sys.argv[3]))"
)


def test_task_seeds_are_the_same_in_every_process_and_differ_per_model():
    seeds = {}
    for hash_seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=hash_seed)
        out = subprocess.run(
            [sys.executable, "-c", SEED_SCRIPT, "2026", "unit-7", "v-1"],
            capture_output=True,
            text=True,
            env=env,
            check=True,
        )
        seeds[hash_seed] = int(out.stdout)
    assert seeds["1"] == seeds["2"] == task_seed(2026, "unit-7", "v-1")
    others = {task_seed(2027, "unit-7", "v-1"), task_seed(2026, "unit-8", "v-1")}
    others |= {task_seed(2026, "unit-7", "v-2"), task_seed(2026, "unit-7v", "-1")}
    assert task_seed(2026, "unit-7", "v-1") not in others and len(others) == 4


class ListedStore:
    location = "listed"

    def __init__(self, pairs):
        self.pairs = pairs

    def list(self, test=None):
        return [ModelEntry(m, v, False, "", 1, 1) for m, v in self.pairs]


@pytest.mark.parametrize(
    "models, expected",
    [
        ('"all"', [("a", "v1"), ("a", "v2"), ("b", "v1")]),
        ('[{match = "a"}]', [("a", "v1"), ("a", "v2")]),
        ('[{match = "*", version = "v1"}]', [("a", "v1"), ("b", "v1")]),
        # Each model once, in the order the plan names them.
        ('["b/v1", {match = "*"}]', [("b", "v1"), ("a", "v1"), ("a", "v2")]),
        ('[{id = "a", test = true}, {id = "zz", version = "v9"}]', [("a", "v-test"), ("zz", "v9")]),
    ],
)
def test_models_are_selected_by_id_pattern_or_all(models, expected):
    store = ListedStore([("a", "v1"), ("a", "v2"), ("b", "v1")])
    assert select_models(parse_plan(f"seed = 1\nmodels = {models}"), store) == expected


def test_a_pattern_that_matches_nothing_is_refused():
    store = ListedStore([("a", "v1")])
    with pytest.raises(FleetError, match="no model of the store matches id 'unit-\\*'"):
        select_models(parse_plan('seed = 1\nmodels = [{match = "unit-*"}]'), store)


# -- the results store -----------------------------------------------------------------


@pytest.fixture(params=["sqlite", "postgresql"])
def results_store(request, tmp_path):
    if request.param == "sqlite":
        return ResultsStore(str(tmp_path / "results.sqlite3"))
    return ResultsStore(request.getfixturevalue("postgres_url"))


def fake_result(model_id, rate, status="ok", version="v-1"):
    return {
        "model_id": model_id,
        "version": version,
        "seed": 11,
        "job": "assess",
        "status": status,
        "error": None if status == "ok" else {"stage": "run", "cause": "the service refused"},
        "checks": [],
        "points": []
        if status != "ok"
        else [
            {
                "point": name,
                "position": i,
                "rates": [{"sigma": 2.0, "amplitude": 0.5, "detection_rate": rate + i / 10}],
            }
            for i, name in enumerate(["A", "B"])
        ],
    }


def begin(store, run_id, started, plan_name="weekly", job="assess"):
    store.begin_run(
        {
            "run_id": run_id,
            "plan_name": plan_name,
            "plan": {"sigmas": [2.0], "level": 0.9, "statistic": "FAI"},
            "plan_text": "seed = 1",
            "seed": 1,
            "job": job,
            "package": "skarvel-recon test",
            "cluster": "here",
            "started_at": started,
            "models": 2,
        }
    )


def test_a_result_that_arrives_twice_is_written_once(results_store):
    begin(results_store, "r1", "2026-01-01 00:00:00")
    first = fake_result("m", 0.5)
    assert results_store.write_model("r1", first) is True
    assert results_store.write_model("r1", fake_result("m", 0.9)) is False
    assert results_store.write_model("r1", fake_result("n", 0.1, status="failed")) is True
    results_store.end_run("r1", "2026-01-01 00:01:00", "finished", 1)
    run = results_store.load_run("r1")
    assert run["results"] == [first, fake_result("n", 0.1, status="failed")]
    assert (run["status"], run["failed"], run["ended_at"]) == ("finished", 1, "2026-01-01 00:01:00")
    assert results_store.rate_rows("r1") == [
        ("m", "v-1", "A", 2.0, 0.5),
        ("m", "v-1", "B", 2.0, 0.6),
    ]


def test_runs_come_oldest_first_and_an_unknown_run_is_named(results_store):
    with pytest.raises(StoreMissingError, match="no results store at"):
        results_store.runs()
    begin(results_store, "b", "2026-01-08 00:00:00")
    begin(results_store, "a", "2026-01-01 00:00:00")
    assert [r["run_id"] for r in results_store.runs()] == ["a", "b"]
    with pytest.raises(LookupError, match="no fleet run 'zz' in the results store"):
        results_store.load_run("zz")


def test_the_previous_run_is_the_last_complete_one_of_the_same_plan():
    runs = [
        {"run_id": "1", "plan_name": "weekly", "job": "assess", "status": "finished"},
        {"run_id": "2", "plan_name": "other", "job": "assess", "status": "finished"},
        {"run_id": "3", "plan_name": "weekly", "job": "sweep", "status": "finished"},
        {"run_id": "4", "plan_name": "weekly", "job": "assess", "status": "finished"},
        {"run_id": "5", "plan_name": "new", "job": "assess", "status": "finished"},
        {"run_id": "6", "plan_name": "weekly", "job": "assess", "status": "interrupted"},
        {"run_id": "7", "plan_name": "weekly", "job": "assess", "status": "failed"},
        {"run_id": "8", "plan_name": "weekly", "job": "assess", "status": "running"},
        {"run_id": "9", "plan_name": "weekly", "job": "assess", "status": "finished"},
    ]
    # A plan's first run has no previous run: another plan's runs are not its baseline,
    # and neither is a run that did not finish.
    assert [previous_of(runs, r) for r in ("1", "4", "5", "9", "zz")] == [
        None,
        "1",
        None,
        "4",
        None,
    ]


# -- the report ----------------------------------------------------------------------


def run_of(run_id, results, job="assess"):
    return {
        "run_id": run_id,
        "plan_name": "weekly",
        "seed": 1,
        "job": job,
        "package": "p",
        "cluster": "c",
        "started_at": "s",
        "ended_at": "e",
        "status": "finished",
        "models": len(results),
        "failed": sum(r["status"] != "ok" for r in results),
        "plan": {"sigmas": [2.0], "level": 0.9, "statistic": "FAI"},
        "results": results,
    }


def test_the_report_names_models_that_got_worse_and_ignores_noise(tmp_path):
    before = run_of(
        "old",
        [
            fake_result("steady", 0.80),
            fake_result("drops", 0.80),
            fake_result("retrained", 0.80),
            fake_result("breaks", 0.80),
        ],
    )
    now = run_of(
        "new",
        [
            fake_result("steady", 0.79),  # within the sampling noise of 5000 rows
            fake_result("drops", 0.60),
            fake_result("retrained", 0.50, version="v-2"),
            fake_result("breaks", 0.0, status="failed"),
        ],
    )
    summary = fleet_summary(now, before)
    worse = {w["model_id"]: w for w in summary["worse"]}
    assert sorted(worse) == ["breaks", "drops", "retrained"]
    assert worse["breaks"].get("failed_now") is True
    assert sorted((p["point"], p["before"], p["now"]) for p in worse["drops"]["points"]) == [
        ("A", 0.8, 0.6),
        ("B", pytest.approx(0.9), pytest.approx(0.7)),
    ]
    assert worse["retrained"]["previous_version"] == "v-1"
    assert summary["failures"] == [
        {
            "model_id": "breaks",
            "version": "v-1",
            "stage": "run",
            "cause": "the service refused",
            "engine": None,
        }
    ]
    heat = summary["heatmap"]
    # Worst first: the failed model (no value), then by the worst point.
    assert heat["models"] == ["breaks v-1", "retrained v-2", "drops v-1", "steady v-1"]
    assert heat["values"][2] == [0.6, pytest.approx(0.7)]
    assert heat["values"][0] == [None, None]
    report = write_fleet_report(summary, tmp_path / "report")
    page = report.html.read_text()
    assert "data:image/png;base64," in page and "retrained v-2 against v-1" in page
    assert "the service refused" in page
    with pytest.raises(ValueError, match="not 3; choose one of them"):
        fleet_summary(now, before, sigma=3.0)


# -- whole runs on a local cluster -------------------------------------------------------


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A history served by the cleaning service and a model store of 12 models: 11 that fit
    the history and one whose points it does not hold."""
    from skarvel.service import start_background

    folder = tmp_path_factory.mktemp("site")
    plant = make_plant(folder)
    store = open_store(str(plant.store))
    store.delete("unit-7", "v-1")
    for unit in UNITS:
        store.put(unit, "v-1", plant.record)
    ghost = copy.deepcopy(plant.record)
    for point in ghost["pointInfo"]:
        point["name"] = "GHOST-" + point["name"]
    store.put(GHOST, "v-1", ghost)
    plan = folder / "plan.toml"
    plan.write_text(PLAN)
    with start_background(plant.history) as service:
        yield {"folder": folder, "store": str(plant.store), "plan": plan, "service": service}


@pytest.fixture(scope="module")
def cluster():
    from dask.distributed import Client, LocalCluster

    # The dashboard on a free port: None would mean the usual 8787, and
    # another cluster holding it makes distributed warn (an error here).
    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as local,
        Client(local) as client,
    ):
        yield local, client


@pytest.fixture(scope="module")
def sequential_run(site):
    """The plan run by the command, one model after another in one process, without Dask."""
    results = site["folder"] / "sequential.sqlite3"
    proc = run_skarvel(
        "fleet",
        str(site["plan"]),
        "--sequential",
        "--model-store",
        site["store"],
        "--results",
        str(results),
        "--clean-ip",
        site["service"].host_port,
        cwd=site["folder"],
    )
    assert proc.returncode == 1, proc.stderr  # the ghost model fails
    store = ResultsStore(str(results))
    return store.load_run(store.runs()[-1]["run_id"])


def test_a_cluster_run_gives_the_sequential_results_bit_for_bit(site, cluster, sequential_run):
    local, _ = cluster
    results = ResultsStore(str(site["folder"] / "cluster.sqlite3"))
    fleet = run_fleet(
        read_plan(site["plan"]),
        store=site["store"],
        results=results,
        clean_ip=site["service"].host_port,
        scheduler=local.scheduler_address,
    )
    stored = results.load_run(fleet.run_id)
    assert stored["results"] == sequential_run["results"] == fleet.results
    assert [r["model_id"] for r in fleet.results] == [GHOST] + UNITS
    ghost = fleet.results[0]
    assert ghost["status"] == "failed" and ghost["error"]["stage"] == "run"
    assert "refused the request" in ghost["error"]["cause"] and "GHOST-" in ghost["error"]["cause"]
    for result in fleet.results[1:]:
        assert result["status"] == "ok" and len(result["points"]) == 4
        assert all([r["sigma"] for r in p["rates"]] == [2.0, 4.0] for p in result["points"])
    # Different seeds per model: the same record gives other rates under another id.
    rates = {json.dumps(r["points"]) for r in fleet.results[1:]}
    assert len(rates) == len(UNITS)
    assert stored["seed"] == 2026 and stored["status"] == "finished" and stored["failed"] == 1


def test_a_killed_worker_loses_no_model_and_doubles_none(site, cluster, sequential_run):
    local, client = cluster
    killed = []

    def kill_a_busy_worker(result, dask_client):
        if killed:
            return
        busy = [w for w, keys in dask_client.processing().items() if keys]
        if not busy:
            return
        pid = dask_client.run(os.getpid, workers=[busy[0]])[busy[0]]
        os.kill(pid, signal.SIGKILL)
        killed.append(pid)

    path = site["folder"] / "killed.sqlite3"
    fleet = run_fleet(
        read_plan(site["plan"]),
        store=site["store"],
        results=ResultsStore(str(path)),
        clean_ip=site["service"].host_port,
        scheduler=local.scheduler_address,
        on_result=kill_a_busy_worker,
    )
    assert killed, "no worker was busy when the first result came in"
    assert fleet.results == sequential_run["results"]
    conn = sqlite3.connect(path)
    try:
        per_model = conn.execute(
            "SELECT model_id, count(*) FROM fleet_models WHERE run_id = ? GROUP BY model_id",
            (fleet.run_id,),
        ).fetchall()
        rates = conn.execute(
            "SELECT count(*) FROM fleet_rates WHERE run_id = ?", (fleet.run_id,)
        ).fetchone()[0]
    finally:
        conn.close()
    assert sorted(per_model) == sorted([(GHOST, 1)] + [(u, 1) for u in UNITS])
    assert rates == len(UNITS) * 4 * 2
    # The nanny brings the cluster back to two workers.
    client.wait_for_workers(2, timeout=60)


def test_several_cleaning_services_share_the_models_and_change_no_result(
    site, cluster, sequential_run
):
    from skarvel.service import start_background

    local, _ = cluster
    stand_in = "second.invalid:1"  # the second service's address, known only once it runs
    plan = parse_plan(f'clean_ip = ["{site["service"].host_port}", "{stand_in}"]\n' + PLAN)
    with start_background(site["folder"] / "history.sqlite3") as second:
        addresses = plan.clean_ip.replace(stand_in, second.host_port)
        fleet = run_fleet(
            plan,
            store=site["store"],
            results=ResultsStore(str(site["folder"] / "two-services.sqlite3")),
            clean_ip=addresses,
            scheduler=local.scheduler_address,
        )
    asked = {r["error"]["cause"].split()[4] for r in fleet.results if r["status"] != "ok"}
    assert asked <= set(addresses.split(","))
    ok = [r for r in fleet.results if r["status"] == "ok"]
    alone = [r for r in sequential_run["results"] if r["status"] == "ok"]
    # Each result names the service that answered it; nothing else differs.
    assert [dict(r, source=None) for r in ok] == [dict(r, source=None) for r in alone]
    assert {r["source"]["clean_ip"] for r in ok} == set(addresses.split(","))


def test_a_sweep_job_gives_what_skarvel_sweep_gives_with_the_task_seed(site, cluster, tmp_path):
    local, _ = cluster
    plan = parse_plan(
        PLAN.replace("samples = 2000", "samples = 300")
        .replace('models = "all"', 'models = ["unit-00/v-1", "unit-03/v-1"]')
        .replace('kind = "assess"', 'kind = "sweep"')
        .replace("sigmas = [2.0, 4.0]", "sigmas = [6.0, 2.0]\nblame_sigma = 4.0")
    )
    path = tmp_path / "sweep.sqlite3"
    fleet = run_fleet(
        plan,
        store=site["store"],
        results=ResultsStore(str(path)),
        clean_ip=site["service"].host_port,
        scheduler=local.scheduler_address,
    )
    assert [r["status"] for r in fleet.results] == ["ok", "ok"]
    for result in fleet.results:
        proc = run_skarvel(
            "sweep",
            "--id",
            result["model_id"],
            "--version",
            "v-1",
            "--period",
            ",".join(TEST_PERIOD),
            "--samples",
            "300",
            "--sigmas",
            "2,6",
            "--blame-sigma",
            "4",
            "--seed",
            str(task_seed(2026, result["model_id"], "v-1")),
            "--json",
            "--out",
            str(tmp_path / result["model_id"]),
            "--model-store",
            site["store"],
            "--clean-ip",
            site["service"].host_port,
            cwd=tmp_path,
        )
        assert proc.returncode == 0, proc.stderr
        alone = {p["point"]: p for p in json.loads(proc.stdout)["points"]}
        for point in result["points"]:
            own = alone[point["point"]]
            assert point["min_detectable"] == own["min_detectable"]
            assert point["min_isolable"] == own["min_isolable"]
            assert [r["detected"] for r in point["rates"]] == own["detected"]
            assert [r["detection_rate"] for r in point["rates"]] == own["found"]
            assert [r["sigma"] for r in point["rates"]] == [2.0, 6.0]
            assert point["most_blamed"] == own["blame"]["most_blamed"]
    conn = sqlite3.connect(path)
    try:
        rows = conn.execute("SELECT count(*) FROM fleet_points").fetchone()[0]
    finally:
        conn.close()
    assert rows == 2 * 4


def test_stores_on_postgresql_give_the_same_results(
    site, cluster, sequential_run, postgres_url, tmp_path, capsys
):
    local, _ = cluster
    source = open_store(site["store"])
    target = open_store(postgres_url)
    for entry in source.list():
        target.put(entry.model_id, entry.version, source.get(entry.model_id, entry.version))
    results = ResultsStore(postgres_url)
    fleet = run_fleet(
        read_plan(site["plan"]),
        store=postgres_url,
        results=results,
        clean_ip=site["service"].host_port,
        scheduler=local.scheduler_address,
    )
    assert results.load_run(fleet.run_id)["results"] == sequential_run["results"]
    # The report names the store with its password masked, and never the password.
    password = postgres_url.split("://", 1)[1].split("@", 1)[0].split(":", 1)[1]
    assert cli.main(["fleet", "report", "--results", postgres_url, "--out", str(tmp_path)]) == 0
    out, err = capsys.readouterr()
    assert fleet.run_id in out and password not in out + err
    assert cli.main(["fleet", "report", "nosuch", "--results", postgres_url]) == 1
    err = capsys.readouterr().err
    assert f"no fleet run 'nosuch' in the results store {results.location}" in err
    assert password not in err and "***" in results.location


def test_a_plan_naming_a_server_store_keeps_its_password_out_of_the_results(
    site, postgres_url, tmp_path
):
    """Whoever reads the results store need not hold the model store's login: the plan is
    kept with the address masked, as read and as written."""
    source = open_store(site["store"])
    target = open_store(postgres_url)
    for entry in source.list():
        target.put(entry.model_id, entry.version, source.get(entry.model_id, entry.version))
    text = f'model_store = "{postgres_url}"\n' + PLAN
    plan = parse_plan(text, name="with-login")
    results = ResultsStore(str(tmp_path / "results.sqlite3"))
    fleet = run_fleet(
        plan,
        store=postgres_url,
        results=results,
        clean_ip=site["service"].host_port,
        sequential=True,
    )
    password = postgres_url.split("://", 1)[1].split("@", 1)[0].split(":", 1)[1]
    kept = results.load_run(fleet.run_id)
    assert len(kept["results"]) == len(source.list())
    assert password not in kept["plan_text"] and password not in json.dumps(kept["plan"])
    assert kept["plan"]["model_store"] == mask_url(postgres_url)
    assert "***" in kept["plan_text"]


def test_the_command_runs_every_model_and_reports_them(site, tmp_path):
    """The whole job as a site runs it: a local cluster of its own, then the report."""
    results = tmp_path / "results.sqlite3"
    common = ["--model-store", site["store"], "--results", str(results)]
    run = run_skarvel(
        "fleet",
        str(site["plan"]),
        "--workers",
        "2",
        "--clean-ip",
        site["service"].host_port,
        *common,
        cwd=tmp_path,
    )
    assert run.returncode == 1, run.stderr
    assert "12/12 models done, 1 failed" in run.stderr
    assert "local Dask cluster of 2 worker process(es)" in run.stderr
    import importlib.util

    if importlib.util.find_spec("bokeh") is None:
        assert "the Dask dashboard is off: bokeh is not installed (install it with: " in run.stderr
    else:
        assert "fleet: Dask dashboard at http://127.0.0.1:" in run.stderr
    assert "skarvel fleet: error: 1 of 12 model(s) failed" in run.stderr
    lines = run.stdout.splitlines()
    assert [ln.split()[0] for ln in lines[2:14] if ln.strip()] == [GHOST] + UNITS
    report = run_skarvel("fleet", "report", "--json", "--out", "rep", *common, cwd=tmp_path)
    assert report.returncode == 0, report.stderr
    summary = json.loads(report.stdout)
    # The failed model first, then the others worst first.
    assert summary["heatmap"]["models"][0] == f"{GHOST} v-1"
    assert sorted(summary["heatmap"]["models"][1:]) == [f"{m} v-1" for m in UNITS]
    assert [f["model_id"] for f in summary["failures"]] == [GHOST]
    assert summary["previous_run"] is None
    page = (tmp_path / "rep" / "report.html").read_text()
    assert "unit-10 v-1" in page and "GHOST-FLOW" in page
    # As a person sees it: the heatmap loads, the run, the models and the failures show.
    state = assert_renders(tmp_path / "rep" / "report.html", tmp_path / "fleet-report.png", 3)
    assert state["tables"][1] == 13  # a header, then one row per model
    assert state["headings"][1:] == [
        "Every model, every point",
        "Worse since the previous run",
        "Trend over the plan's runs",
        "Failures",
    ]


def test_a_scheduler_that_does_not_answer_is_named(site, tmp_path):
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(FleetError) as info:
        run_fleet(
            read_plan(site["plan"]),
            store=site["store"],
            results=ResultsStore(str(tmp_path / "r.sqlite3")),
            scheduler=f"tcp://127.0.0.1:{port}",
            connect_timeout=2,
        )
    assert str(info.value).startswith(f"no Dask scheduler answers at tcp://127.0.0.1:{port}")
    assert "`dask scheduler`" in str(info.value)
    assert not (tmp_path / "r.sqlite3").exists()  # nothing was recorded


@pytest.mark.parametrize(
    "module, argv, extra",
    [
        ("dask", ["fleet", "PLAN", "--workers", "1"], "fleet"),
        ("psycopg", ["models", "list", "--store", "postgresql://u:pw@127.0.0.1:1/m"], "postgres"),
    ],
)
def test_a_missing_extra_is_named_with_its_install_command(
    monkeypatch, tmp_path, capsys, module, argv, extra
):
    from skarvel import _install

    plan = tmp_path / "plan.toml"
    plan.write_text(PLAN)
    for name in [m for m in sys.modules if m == module or m.startswith(module + ".")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, module, None)
    rc = cli.main([str(plan) if a == "PLAN" else a for a in argv])
    err = capsys.readouterr().err
    command = _install.install_command(_install._extra_requirements(extra))
    assert rc == 1 and "Traceback" not in err
    assert (
        f"(part of skarvel-recon[{extra}]), which is not installed; install it with: "
        f"{command}" in err
    )


# -- failures that pass, and a plan's own code ----------------------------------------


def test_retry_seconds_come_from_the_plan_or_the_default():
    assert parse_plan("seed = 1").retry_seconds == 120.0
    assert parse_plan("seed = 1\nretry_seconds = 0").retry_seconds == 0.0


@pytest.mark.parametrize("value", ["-1", "soon", "inf"])
def test_a_bad_retry_seconds_option_is_a_usage_error(tmp_path, capsys, value):
    plan = tmp_path / "plan.toml"
    plan.write_text(PLAN)
    with pytest.raises(SystemExit) as info:
        cli.main(["fleet", str(plan), "--sequential", "--retry-seconds", value])
    assert info.value.code == 2
    assert "--retry-seconds" in capsys.readouterr().err


def test_a_service_that_stays_away_fails_each_model_after_its_retries(site, tmp_path, caplog):
    """--retry-seconds bounds the wait; without a budget the first failure is the last; the
    giving up is logged for whoever watches the workers (here the skarvel logger)."""
    import logging

    from tests.support.dask_cluster import free_port

    dead = f"127.0.0.1:{free_port()}"
    plan = tmp_path / "plan.toml"
    plan.write_text(PLAN.replace('models = "all"', 'models = ["unit-01/v-1", "unit-02/v-1"]'))
    outcomes = {}
    for budget in ("0", "1"):
        results = tmp_path / f"r{budget}.sqlite3"
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="skarvel.fleet.core"):
            rc = cli.main(
                ["fleet", str(plan), "--sequential", "--retry-seconds", budget]
                + ["--model-store", site["store"], "--results", str(results), "--clean-ip", dead]
            )
        assert rc == 1
        store = ResultsStore(str(results))
        outcomes[budget] = (store.load_run(store.runs()[-1]["run_id"])["results"], caplog.text)
    none, none_log = outcomes["0"]
    some, some_log = outcomes["1"]
    for result in none + some:
        assert result["status"] == "failed" and result["error"]["stage"] == "run"
        assert result["error"]["cause"].startswith(f"no cleaning service answers at {dead}")
        assert result["source"] == {"clean_ip": dead, "origin": "--clean-ip", "history": None}
    assert [r["retries"] for r in none] == [0, 0]
    assert all(r["retries"] >= 1 for r in some)
    assert all("still so after" in r["error"]["cause"] for r in some)
    assert "trying again" not in none_log and "trying again" in some_log
    assert none_log.count("skarvel fleet: model unit-0") == 2  # the two failures
    assert "failed (run): no cleaning service answers" in none_log


def test_siblings_are_refused_unless_allowed_also_in_the_worker(site, tmp_path, capsys):
    from skarvel.fleet.core import FleetSettings, ModelTask, run_model

    plan_file = tmp_path / "plan.toml"
    plan_file.write_text('siblings = "nowhere"\n' + PLAN)
    plan = read_plan(plan_file)
    results = tmp_path / "r.sqlite3"
    rc = cli.main(
        ["fleet", str(plan_file), "--sequential", "--model-store", site["store"]]
        + ["--results", str(results)]
    )
    assert rc == 1 and not results.exists()
    err = capsys.readouterr().err
    assert f"the plan names a siblings folder ({tmp_path / 'nowhere'})" in err
    assert "code that runs in every worker" in err and "--allow-siblings" in err
    # A task sent without the permission (by another client) does not run them either.
    settings = FleetSettings.of(plan, site["store"], site["service"].host_port)
    result = run_model(ModelTask("unit-01", "v-1", 5), settings)
    assert result["status"] == "failed" and result["error"]["stage"] == "engine"
    assert "--allow-siblings" in result["error"]["cause"]
    # Allowed, a folder the worker does not have is named, not silently replaced.
    allowed = FleetSettings.of(plan, site["store"], None, allow_siblings=True)
    result = run_model(ModelTask("unit-01", "v-1", 5), allowed)
    assert result["error"]["stage"] == "engine"
    assert "does not exist in this process" in result["error"]["cause"]
