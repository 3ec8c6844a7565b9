"""Fleet runs on a Dask cluster started from the command line (`dask scheduler`, `dask worker
--nthreads 4`) against `skarvel serve`: any number of threads per worker, any order and any mix
of plans give the `--sequential` results; no task leaves anything behind for the next; a plan's
siblings run only when the command line allows them; an outage of the cleaning service loses no
model."""

from __future__ import annotations

import copy
import json
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from skarvel import cli
from skarvel.fleet.core import FleetError, read_plan, run_fleet
from skarvel.stores.history import HistoryStore
from skarvel.stores.models import open_store
from skarvel.stores.results import ResultsStore
from tests.support import ROOT
from tests.support.dask_cluster import (
    Service,
    child_env,
    dask_cluster,
    free_port,
    load_engine_here,
    worker_state,
)
from tests.support.plant import TEST_PERIOD, make_plant

distributed = pytest.importorskip("distributed", reason="fleet runs need dask[distributed]")

UNITS = [f"unit-{k:02d}" for k in range(7)]
GHOST = "ghost"  # its points are not in the history: the service refuses it, every time

ASSESS = f"""
name = "assess"
seed = 41
samples = 300
periods = ["{TEST_PERIOD[0]},{TEST_PERIOD[1]}"]
models = "all"

[job]
kind = "assess"
sigmas = [2.0, 4.0]
"""

SWEEP = f"""
name = "sweep"
seed = 43
samples = 200
periods = ["{TEST_PERIOD[0]},{TEST_PERIOD[1]}"]
models = ["unit-00/v-1", "unit-01/v-1", "unit-02/v-1", "unit-03/v-1", "unit-04/v-1"]

[job]
kind = "sweep"
sigmas = [2.0, 6.0]
blame_sigma = 4.0
"""

# A plant's own siblings: the reference lookups and routines, plus a record of every lookup
# (which model, with which store in the environment) in the folder, and a helper module of
# their own that must not outlive the task.
PLANT_CONFIG = """
import os
import plant_helper
from skarvel.stores.models import open_store

_CLEAN_IP = os.environ.get("SKARVEL_CLEAN_IP") or "127.0.0.1:8765"


def get_model_by_id_and_version(model_id, version):
    plant_helper.note(model_id)
    return open_store().get(model_id, version)
"""
PLANT_HELPER = """
import os

def note(model_id):
    with open(os.path.join(os.path.dirname(__file__), "calls.txt"), "a") as out:
        out.write(f"{model_id} {os.environ.get('SKARVEL_MODEL_STORE')}\\n")
"""
PLANT_TEST = """
from skarvel.stores.models import open_store


def get_model_by_ID(model_id):
    return open_store().get_test(model_id)
"""
PLANT_RECON = """
from skarvel._recon_native import (
    Lars,
    recon_fault_diagnosis_r,
    recon_fault_diagnosis_r_c,
    recon_fault_diagnosis_r_l,
)
"""


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A model store of 8 models (7 fit the history, one does not) and two cleaning services
    over two different histories of the same points: A and B."""
    folder = tmp_path_factory.mktemp("cluster-site")
    (folder / "a").mkdir()
    (folder / "b").mkdir()
    plant = make_plant(folder / "a")
    other = make_plant(folder / "b", seed=11)  # other rows, other rates
    store = open_store(str(plant.store))
    store.delete("unit-7", "v-1")
    for unit in UNITS:
        store.put(unit, "v-1", plant.record)
    ghost = copy.deepcopy(plant.record)
    for point in ghost["pointInfo"]:
        point["name"] = "GHOST-" + point["name"]
    store.put(GHOST, "v-1", ghost)
    for name, text in (("assess.toml", ASSESS), ("sweep.toml", SWEEP)):
        (folder / name).write_text(text)
    with Service(plant.history, folder) as a, Service(other.history, folder) as b:
        yield {
            "folder": folder,
            "store": str(plant.store),
            "history": plant.history,
            "a": a,
            "b": b,
        }


@pytest.fixture(scope="module")
def cluster(site):
    """A scheduler and two workers: one process of 4 threads, one of 2; the workers' own
    cleaning service (their $SKARVEL_CLEAN_IP) is B."""
    from dask.distributed import Client

    env = {"SKARVEL_CLEAN_IP": site["b"].host_port}
    with dask_cluster(site["folder"] / "dask", nthreads=(4, 2), env=env) as address:
        with Client(address) as client:
            yield address, client


def sequential(site, plan, *options, env=None, store=None):
    """The plan run by `skarvel fleet --sequential` in a process of its own."""
    results = site["folder"] / f"seq-{os.urandom(4).hex()}.sqlite3"
    args = [sys.executable, "-m", "skarvel", "fleet", str(plan), "--sequential"]
    args += ["--model-store", store or site["store"], "--results", str(results), *options]
    proc = subprocess.run(
        args, cwd=site["folder"], env=child_env(env), capture_output=True, text=True, timeout=600
    )
    assert proc.returncode in (0, 1), proc.stderr
    store = ResultsStore(str(results))
    return store.load_run(store.runs()[-1]["run_id"])["results"]


def on_cluster(site, cluster, plan, store=None, **options):
    address, _ = cluster
    results = ResultsStore(str(site["folder"] / f"run-{os.urandom(4).hex()}.sqlite3"))
    fleet = run_fleet(
        plan, store=store or site["store"], results=results, scheduler=address, **options
    )
    assert results.load_run(fleet.run_id)["results"] == fleet.results
    return fleet


def rates(results):
    return [(r["model_id"], json.dumps(r["points"])) for r in results if r["status"] == "ok"]


def test_a_sweep_then_an_assess_plan_on_threaded_workers_give_the_sequential_tables(site, cluster):
    a = site["a"].host_port
    for name, models in (("sweep.toml", UNITS[:5]), ("assess.toml", [GHOST, *UNITS])):
        plan = site["folder"] / name
        alone = sequential(site, plan, "--clean-ip", a)
        fleet = on_cluster(site, cluster, read_plan(plan), clean_ip=a)
        assert [r["model_id"] for r in fleet.results] == models  # each model once
        assert fleet.results == alone
        ok = [r for r in fleet.results if r["status"] == "ok"]
        assert [r["model_id"] for r in ok] == [m for m in models if m != GHOST]
        # Each result names the service that answered and the history it read.
        with HistoryStore.open(site["history"]) as history:
            served = history.history_id
        assert served
        assert all(
            r["source"]["clean_ip"] == a
            and r["source"]["origin"] == "--clean-ip"
            and r["source"]["history"]["id"] == served
            and Path(r["source"]["history"]["store"]).name == Path(site["history"]).name
            for r in ok
        )
        # The same record under other ids: every model its own seed, its own rates.
        assert len({points for _, points in rates(ok)}) == len(ok)


def test_a_run_without_clean_ip_after_one_with_it_asks_the_workers_own_service(site, cluster):
    a, b = site["a"].host_port, site["b"].host_port
    plan = read_plan(site["folder"] / "assess.toml")
    first = on_cluster(site, cluster, plan, clean_ip=a)
    then = on_cluster(site, cluster, plan)
    assert {r["source"]["clean_ip"] for r in first.results} == {a}
    assert {r["source"]["clean_ip"] for r in then.results} == {b}
    # Two services over two histories: the results say which one each read.
    ids = [
        {r["source"]["history"]["id"] for r in f.results if r["status"] == "ok"}
        for f in (first, then)
    ]
    assert len(ids[0]) == len(ids[1]) == 1 and ids[0] != ids[1]
    assert {r["source"]["origin"] for r in then.results} == {"$SKARVEL_CLEAN_IP of the worker"}
    # B's history gives other rates than A's, and exactly those of a run against B alone.
    assert rates(then.results) != rates(first.results)
    alone = sequential(site, site["folder"] / "assess.toml", env={"SKARVEL_CLEAN_IP": b})
    assert then.results == alone


def test_a_plans_siblings_run_only_when_allowed_and_leave_nothing_behind(
    site, cluster, tmp_path, capsys
):
    address, client = cluster
    folder = tmp_path / "plant-siblings"
    folder.mkdir()
    for name, text in (
        ("config.py", PLANT_CONFIG),
        ("PCA_Test.py", PLANT_TEST),
        ("recon.py", PLANT_RECON),
        ("plant_helper.py", PLANT_HELPER),
    ):
        (folder / name).write_text(text)
    plan_file = tmp_path / "plant.toml"
    plan_file.write_text('siblings = "plant-siblings"\n' + ASSESS)
    plan = read_plan(plan_file)
    a = site["a"].host_port

    # Refused unless the command line says so; the plan alone cannot.
    with pytest.raises(FleetError) as info:
        run_fleet(plan, store=site["store"], results=None, scheduler=address, clean_ip=a)
    message = str(info.value)
    assert "code that runs in every worker" in message and "--allow-siblings" in message
    results = tmp_path / "refused.sqlite3"
    argv = ["fleet", str(plan_file), "--scheduler", address, "--model-store", site["store"]]
    assert cli.main([*argv, "--results", str(results), "--clean-ip", a]) == 1
    err = capsys.readouterr().err
    assert "skarvel fleet: error: the plan names a siblings folder" in err
    assert (
        "--allow-siblings" in err and not results.exists() and not (folder / "calls.txt").exists()
    )

    client.run(load_engine_here)
    before = client.run(worker_state, str(folder))
    fleet = on_cluster(site, cluster, plan, clean_ip=a, allow_siblings=True)
    after = client.run(worker_state, str(folder))
    assert after == before
    assert all(state["from_folder"] == [] for state in after.values())
    # The plant's code did run, in the workers, for every model, with its own task's store.
    calls = (folder / "calls.txt").read_text().splitlines()
    assert sorted(set(calls)) == sorted(f"{m} {site['store']}" for m in [GHOST, *UNITS])
    # Its routines are the reference ones, so are its numbers; the address is the run's.
    alone = sequential(site, site["folder"] / "assess.toml", "--clean-ip", a)
    assert rates(fleet.results) == rates(alone)
    assert {r["source"]["clean_ip"] for r in fleet.results} == {a}
    # The next plan, without siblings, on the same workers: the reference siblings again.
    after_plant = on_cluster(site, cluster, read_plan(site["folder"] / "assess.toml"), clean_ip=a)
    assert after_plant.results == alone
    assert len((folder / "calls.txt").read_text().splitlines()) == len(calls)


def worker_logs(client):
    return [m for lines in client.get_worker_logs().values() for _, m in lines]


def test_a_cleaning_service_down_for_seconds_loses_no_model(site, cluster):
    _, client = cluster
    service = Service(site["history"], site["folder"]).start()
    plan_file = site["folder"] / "assess.toml"
    where = f"(at {service.host_port})"

    def back_once_met():
        # Up again a few seconds after the first task found it gone.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if any(where in m and "trying again" in m for m in worker_logs(client)):
                break
            time.sleep(0.2)
        time.sleep(3.0)
        service.start()

    try:
        alone = sequential(site, plan_file, "--clean-ip", service.host_port)
        service.stop()
        restart = threading.Thread(target=back_once_met)
        restart.start()
        try:
            fleet = on_cluster(site, cluster, read_plan(plan_file), clean_ip=service.host_port)
        finally:
            restart.join()
    finally:
        service.stop()
    assert [r["model_id"] for r in fleet.results] == [GHOST, *UNITS]
    assert [r["status"] for r in fleet.results] == ["failed"] + ["ok"] * len(UNITS)
    assert [dict(r, retries=0) for r in fleet.results] == alone
    # The tasks that started while it was gone waited for it (a thread each, so those
    # queued behind them started once it was back).
    assert any(r["retries"] >= 2 for r in fleet.results)


def test_with_two_services_listed_and_one_down_every_model_is_answered(site, cluster):
    _, client = cluster
    a = site["a"].host_port
    dead = f"127.0.0.1:{free_port()}"  # nothing listens there
    plan_file = site["folder"] / "assess.toml"
    fleet = on_cluster(site, cluster, read_plan(plan_file), clean_ip=f"{dead},{a}")
    alone = sequential(site, plan_file, "--clean-ip", a)
    assert [r["status"] for r in fleet.results] == ["failed"] + ["ok"] * len(UNITS)
    assert [dict(r, source=None, retries=0) for r in fleet.results] == [
        dict(r, source=None) for r in alone
    ]
    assert {r["source"]["clean_ip"] for r in fleet.results} == {a}
    # Those given the dead one first went on to the next at once: one retry each.
    moved = [r for r in fleet.results if r["retries"]]
    assert moved and all(r["retries"] == 1 for r in moved)
    assert all(r["source"]["origin"] == "--clean-ip, the next one listed" for r in moved)
    # The ghost's refusal is permanent, and the worker logged it where Dask shows it.
    assert any(f"skarvel fleet: model {GHOST} v-1 failed (run)" in m for m in worker_logs(client))


SCRIPTS = os.path.join(ROOT, "scripts")


class PrivatePostgres:
    """A PostgreSQL server of this test alone (scripts/postgres.sh), which it may stop and
    start again on the same port."""

    def __init__(self):
        import tempfile

        # Under /tmp itself: the server's own user must reach it (pytest's folders are private).
        self.folder = Path(tempfile.mkdtemp(prefix="skarvel-pg-"))
        proc = subprocess.run(
            ["bash", os.path.join(SCRIPTS, "postgres.sh"), "start", str(self.folder)],
            capture_output=True,
            text=True,
            timeout=120,
        )
        if proc.returncode != 0:
            shutil.rmtree(self.folder, ignore_errors=True)
            pytest.skip(f"no PostgreSQL server could be started: {proc.stderr.strip()[-300:]}")
        self.url = proc.stdout.strip()
        self.port = self.url.rsplit(":", 1)[1].split("/", 1)[0]

    def _script(self, action):
        # Through the script, which keeps what a test run preloads (the sanitizers')
        # away from the server's own programs.
        subprocess.run(
            ["bash", os.path.join(SCRIPTS, "postgres.sh"), action, str(self.folder)],
            capture_output=True,
            timeout=120,
            check=True,
        )

    def stop(self):
        self._script("down")

    def start(self):
        self._script("up")

    def close(self):
        subprocess.run(
            ["bash", os.path.join(SCRIPTS, "postgres.sh"), "stop", str(self.folder)],
            capture_output=True,
            timeout=120,
        )
        shutil.rmtree(self.folder, ignore_errors=True)


def test_a_model_store_server_down_for_seconds_loses_no_model(site, cluster):
    pytest.importorskip("psycopg")
    _, client = cluster
    server = PrivatePostgres()
    a = site["a"].host_port
    # The models named one by one: the run starts without asking the store for a listing.
    plan_file = site["folder"] / "exact.toml"
    named = ", ".join(f'"{m}/v-1"' for m in [GHOST, *UNITS])
    plan_file.write_text(ASSESS.replace('models = "all"', f"models = [{named}]"))
    try:
        source, target = open_store(site["store"]), open_store(server.url)
        for entry in source.list():
            target.put(entry.model_id, entry.version, source.get(entry.model_id, entry.version))
        alone = sequential(site, plan_file, "--clean-ip", a, store=server.url)
        server.stop()

        def back_once_met():
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                logs = worker_logs(client)
                if any(f"port {server.port} failed" in m and "trying again" in m for m in logs):
                    break
                time.sleep(0.2)
            time.sleep(3.0)
            server.start()

        restart = threading.Thread(target=back_once_met)
        restart.start()
        try:
            fleet = on_cluster(site, cluster, read_plan(plan_file), store=server.url, clean_ip=a)
        finally:
            restart.join()
    finally:
        server.close()
    assert [r["status"] for r in fleet.results] == ["failed"] + ["ok"] * len(UNITS)
    assert [dict(r, retries=0) for r in fleet.results] == alone
    assert any(r["retries"] >= 2 for r in fleet.results)
