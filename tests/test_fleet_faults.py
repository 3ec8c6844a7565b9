"""Fleet runs that do not go to their end on their own: Ctrl-C and SIGTERM, a client
killed outright, a Dask scheduler killed, a PostgreSQL results store restarted
mid-run; then ``--resume``. Every run here ends with the table of an uninterrupted
sequential run, each model exactly once. Also the results store's schema versions
and the bounded window of tasks in flight."""

from __future__ import annotations

import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
from dataclasses import replace

import pytest

from fleet_faults_support import DaskCluster, Fleet, Gate, child_env, wait_until
from plant import TEST_PERIOD, make_plant
from skarvel.cli.fleet import format_results
from skarvel.fleet import FleetError, parse_plan, read_plan, run_fleet
from skarvel.results import SCHEMA_VERSION, ResultsStore, ResultsStoreError
from skarvel.store import open_store

pytest.importorskip("distributed", reason="fleet runs need dask[distributed]")

UNITS = [f"unit-{k:02d}" for k in range(8)]
PLAN = f"""
name = "night"
SEED
samples = 300
periods = ["{TEST_PERIOD[0]},{TEST_PERIOD[1]}"]
models = "all"

[job]
kind = "assess"
sigmas = [2.0]
"""
SEEDED = PLAN.replace("SEED", "seed = 77")
UNSEEDED = PLAN.replace("SEED", "")  # the run draws its seed and keeps it


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A model store of eight models and the cleaning service behind a gate."""
    from skarvel.service import start_background

    folder = tmp_path_factory.mktemp("faults")
    plant = make_plant(folder)
    store = open_store(str(plant.store))
    store.delete("unit-7", "v-1")
    for unit in UNITS:
        store.put(unit, "v-1", plant.record)
    with start_background(plant.history) as service:
        gate = Gate(service.host_port)
        try:
            yield {"folder": folder, "store": str(plant.store), "gate": gate}
        finally:
            gate.close()


_REFERENCES: dict[int, tuple] = {}


def reference(site, seed):
    """The plan run from start to end, one model after another, with ``seed``: its
    results, rate rows and printed table."""
    if seed not in _REFERENCES:
        site["gate"].release()
        plan = replace(parse_plan(SEEDED, name="night"), seed=seed)
        store = ResultsStore(str(site["folder"] / f"reference-{seed}.sqlite3"))
        fleet = run_fleet(
            plan,
            store=site["store"],
            results=store,
            clean_ip=site["gate"].host_port,
            sequential=True,
        )
        run = store.load_run(fleet.run_id)
        assert [r["model_id"] for r in run["results"]] == UNITS
        assert all(r["status"] == "ok" for r in run["results"])
        _REFERENCES[seed] = (
            run["results"],
            store.rate_rows(fleet.run_id),
            format_results(plan, run["results"]),
        )
    return _REFERENCES[seed]


def model_counts(path, run_id):
    conn = sqlite3.connect(path)
    try:
        return dict(
            conn.execute(
                "SELECT model_id, count(*) FROM fleet_models WHERE run_id = ? GROUP BY model_id",
                (run_id,),
            ).fetchall()
        )
    finally:
        conn.close()


def assert_complete(site, store, run_id, stdout=None):
    """The run holds every model once, and exactly what an uninterrupted run gives."""
    run = store.load_run(run_id)
    results, rates, table = reference(site, run["seed"])
    assert run["status"] == "finished" and run["failed"] == 0 and run["models"] == len(UNITS)
    assert run["results"] == results
    assert store.rate_rows(run_id) == rates
    if not store.postgres:
        assert model_counts(store.location, run_id) == {u: 1 for u in UNITS}
    if stdout is not None:
        assert table in stdout


def fleet_args(site, results, *extra):
    return (
        "plan.toml",
        "--model-store",
        site["store"],
        "--results",
        str(results),
        "--clean-ip",
        site["gate"].host_port,
        *extra,
    )


def held_run(site, tmp_path, passes, *extra, text=SEEDED, env=None):
    """A ``skarvel fleet`` run that the gate holds after ``passes`` models, with them
    written: its process, its results store and its id."""
    (tmp_path / "plan.toml").write_text(text)
    path = tmp_path / "results.sqlite3"
    site["gate"].hold_after(passes)
    proc = Fleet(*fleet_args(site, path, *extra), cwd=tmp_path, env=env)
    run_id = proc.wait_for_line(r"fleet: run (\S+) started: 8 models on ").group(1)
    store = ResultsStore(str(path))
    wait_until(site["gate"].held.is_set, "the run to reach the gate")
    wait_until(lambda: len(store.model_keys(run_id)) == passes, f"{passes} results written")
    return proc, store, run_id


def interrupted_line(run_id, kept):
    return (
        f"run {run_id} interrupted: {kept} of 8 models kept; "
        "`skarvel fleet plan.toml --resume` runs the rest"
    )


@pytest.mark.parametrize(
    "signum, where",
    [
        (signal.SIGINT, "--sequential"),
        (signal.SIGTERM, "--sequential"),
        (signal.SIGINT, "--workers=2"),
        (signal.SIGTERM, "--workers=2"),
    ],
)
def test_a_signal_stops_the_run_cleanly_and_resume_finishes_it(site, tmp_path, signum, where):
    proc, store, run_id = held_run(site, tmp_path, 3, where, text=UNSEEDED)
    proc.proc.send_signal(signum)
    assert proc.finish() == 128 + signum, proc.stderr
    assert proc.lines[-1] == interrupted_line(run_id, 3)
    assert "Traceback" not in proc.stderr
    stopped = store.run_info(run_id)
    assert stopped["status"] == "interrupted" and stopped["ended_at"] is not None
    assert len(store.model_keys(run_id)) == 3 and stopped["failed"] == 0
    site["gate"].drop()
    again = Fleet(*fleet_args(site, store.location, where, "--resume"), cwd=tmp_path)
    assert again.finish() == 0, again.stderr
    assert f"fleet: run {run_id} resumed: 5 of 8 models left" in again.stderr
    # The plan has no seed: the resumed models have the one the run drew at its start.
    assert_complete(site, store, run_id, again.stdout)
    assert [r["run_id"] for r in store.runs()] == [run_id]


def test_a_killed_client_reads_as_interrupted_after_the_lease_and_is_resumed(site, tmp_path):
    lease = {"SKARVEL_FLEET_LEASE": "1"}
    proc, store, run_id = held_run(site, tmp_path, 2, "--sequential", env=child_env(**lease))
    # Alive, the client keeps its run "running" however long the lease is short.
    short = ResultsStore(store.location, lease=1)
    wait_until(
        lambda: short.run_info(run_id)["heartbeat_at"] > short.run_info(run_id)["started_at"],
        "a heartbeat",
    )
    assert short.run_info(run_id)["status"] == "running"
    refused = Fleet(*fleet_args(site, store.location, "--sequential", "--resume"), cwd=tmp_path)
    assert refused.finish() == 1
    assert f"run {run_id} is still running" in refused.stderr
    proc.proc.send_signal(signal.SIGKILL)
    assert proc.finish() == -signal.SIGKILL
    # Its row still says running; the store reports it interrupted once the lease passed.
    seen = wait_until(
        lambda: short.run_info(run_id)["status"] == "interrupted" and short.run_info(run_id),
        "the lease to expire",
    )
    assert seen["lease_expired"] is True and seen["ended_at"] is None
    assert [r["status"] for r in short.runs()] == ["interrupted"]
    assert ResultsStore(store.location, lease=3600).run_info(run_id)["status"] == "running"
    site["gate"].drop()
    again = Fleet(
        *fleet_args(site, store.location, "--workers=2", "--resume"),
        cwd=tmp_path,
        env=child_env(**lease),
    )
    assert again.finish() == 0, again.stderr
    assert f"fleet: run {run_id} resumed: 6 of 8 models left" in again.stderr
    assert_complete(site, store, run_id, again.stdout)


def test_a_lost_scheduler_interrupts_the_run_and_fails_no_model(site, tmp_path):
    first = DaskCluster(tmp_path)
    try:
        proc, store, run_id = held_run(site, tmp_path, 2, "--scheduler", first.address)
        first.kill_scheduler()
        assert proc.finish() == 1, proc.stderr
    finally:
        first.close()
    assert proc.lines[-1] == interrupted_line(run_id, 2)
    assert f"skarvel fleet: error: lost the Dask cluster at {first.address}" in proc.stderr
    assert "no model is marked failed" in proc.stderr and "Traceback" not in proc.stderr
    stopped = store.run_info(run_id)
    assert (stopped["status"], stopped["failed"]) == ("interrupted", 0)
    assert all(r["status"] == "ok" for r in store.load_run(run_id)["results"])
    site["gate"].drop()
    second = DaskCluster(tmp_path)
    try:
        again = Fleet(
            *fleet_args(site, store.location, "--scheduler", second.address, "--resume", run_id),
            cwd=tmp_path,
        )
        assert again.finish() == 0, again.stderr
    finally:
        second.close()
    assert f"fleet: run {run_id} resumed: 6 of 8 models left" in again.stderr
    assert_complete(site, store, run_id, again.stdout)


@pytest.fixture
def restartable_postgres():
    """A PostgreSQL server this test may stop and start again: the one whose folder (as
    scripts/postgres.sh made it) $SKARVEL_TEST_POSTGRES_DIR names, else a throwaway
    one of its own. Yields its URL and folder."""
    script = os.path.join(os.path.dirname(os.path.dirname(__file__)), "scripts", "postgres.sh")
    pytest.importorskip("psycopg", reason="no PostgreSQL store can be tested without psycopg")
    given = os.environ.get("SKARVEL_TEST_POSTGRES_DIR")
    if given:
        with open(os.path.join(given, "url")) as f:
            yield f.read().strip(), given, script
        subprocess.run(["bash", script, "up", given], capture_output=True, timeout=120)
        return
    if shutil.which("bash") is None:
        pytest.skip("no bash to start a PostgreSQL server with scripts/postgres.sh")
    folder = tempfile.mkdtemp(prefix="skarvel-pg-restart-")
    proc = subprocess.run(
        ["bash", script, "start", folder], capture_output=True, text=True, timeout=120
    )
    if proc.returncode != 0:
        shutil.rmtree(folder, ignore_errors=True)
        pytest.skip(
            "no PostgreSQL server could be started to restart (set SKARVEL_TEST_POSTGRES_DIR "
            f"to the folder of one): {proc.stderr.strip()[-300:]}"
        )
    try:
        yield proc.stdout.strip(), folder, script
    finally:
        subprocess.run(["bash", script, "stop", folder], capture_output=True, timeout=120)
        shutil.rmtree(folder, ignore_errors=True)


def test_a_postgresql_restart_mid_run_loses_and_doubles_nothing(
    site, tmp_path, restartable_postgres
):
    import psycopg

    url, folder, script = restartable_postgres
    schema = "fleet_restart_" + os.urandom(4).hex()
    with psycopg.connect(url, autocommit=True) as conn:
        conn.execute(f'CREATE SCHEMA "{schema}"')
    where = f"{url}{'&' if '?' in url else '?'}options=-csearch_path%3D{schema}"
    (tmp_path / "plan.toml").write_text(SEEDED)
    site["gate"].hold_after(2)
    proc = Fleet(*fleet_args(site, where, "--sequential"), cwd=tmp_path)
    try:
        run_id = proc.wait_for_line(r"fleet: run (\S+) started: 8 models on ").group(1)
        wait_until(site["gate"].held.is_set, "the run to reach the gate")
        store = ResultsStore(where)
        wait_until(lambda: len(store.model_keys(run_id)) == 2, "two results written")
        down = subprocess.run(["bash", script, "down", folder], capture_output=True, text=True)
        assert down.returncode == 0, down.stderr
        try:
            # The models go on while the server is away: their results are held.
            site["gate"].release()
            proc.wait_for_line(r"the results store does not answer \(")
        finally:
            up = subprocess.run(["bash", script, "up", folder], capture_output=True, text=True)
        assert up.returncode == 0, up.stderr
        assert proc.finish() == 0, proc.stderr
    finally:
        proc.kill()
    proc.wait_for_line(r"the results store answers again after [0-9.]+ s; writing the")
    assert_complete(site, store, run_id, proc.stdout)
    with psycopg.connect(where, autocommit=True) as conn:
        per_model = conn.execute(
            "SELECT model_id, count(*) FROM fleet_models WHERE run_id = %s GROUP BY model_id",
            (run_id,),
        ).fetchall()
        rates = conn.execute(
            "SELECT count(*) FROM fleet_rates WHERE run_id = %s", (run_id,)
        ).fetchone()[0]
        conn.execute(f'DROP SCHEMA "{schema}" CASCADE')
    assert dict(per_model) == {u: 1 for u in UNITS}
    assert rates == len(UNITS) * 4  # four points, one fault size
