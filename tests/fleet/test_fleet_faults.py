"""Fleet runs that do not go to their end on their own: Ctrl-C and SIGTERM, a client
killed outright, a Dask scheduler killed, a PostgreSQL results store restarted
mid-run; then ``--resume``. Every run here ends with the table of an uninterrupted
sequential run, each model exactly once. Also the results store's schema versions
and the bounded window of tasks in flight."""

from __future__ import annotations

import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile

import pytest

from skarvel.cli.fleet import format_results
from skarvel.fleet.core import FleetError, parse_plan, run_fleet
from skarvel.stores.models import open_store
from skarvel.stores.results import SCHEMA_VERSION, ResultsStore, ResultsStoreError
from tests.support import ROOT
from tests.support.fleet_faults_support import DaskCluster, Fleet, Gate, child_env, wait_until
from tests.support.plant import TEST_PERIOD, make_plant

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
    """The plan run from start to end by ``skarvel fleet --sequential`` with ``seed``:
    its results, rate rows and printed table."""
    if seed not in _REFERENCES:
        site["gate"].release()
        folder = site["folder"] / f"reference-{seed}"
        folder.mkdir()
        (folder / "plan.toml").write_text(PLAN.replace("SEED", f"seed = {seed}"))
        path = folder / "results.sqlite3"
        proc = Fleet(*fleet_args(site, path, "--sequential"), cwd=folder)
        assert proc.finish() == 0, proc.stderr
        store = ResultsStore(str(path))
        [run] = store.runs()
        results = store.load_run(run["run_id"])["results"]
        assert [r["model_id"] for r in results] == UNITS
        assert all(r["status"] == "ok" for r in results)
        plan = parse_plan(SEEDED, name="night")
        assert format_results(plan, results) in proc.stdout
        _REFERENCES[seed] = (results, store.rate_rows(run["run_id"]), format_results(plan, results))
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
    # To the whole process group, as a terminal's Ctrl-C or a service manager's stop
    # sends it: the cluster's worker processes get it too.
    os.killpg(proc.proc.pid, signum)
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
    script = os.path.join(ROOT, "scripts", "postgres.sh")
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


@pytest.fixture
def restart_store(restartable_postgres):
    """A results store in a schema of its own on the server that the test restarts:
    its URL, the server's folder and the script; the schema is dropped afterwards."""
    import psycopg

    url, folder, script = restartable_postgres
    schema = "fleet_faults_" + os.urandom(4).hex()
    with psycopg.connect(url, autocommit=True) as conn:
        conn.execute(f'CREATE SCHEMA "{schema}"')
    yield f"{url}{'&' if '?' in url else '?'}options=-csearch_path%3D{schema}", folder, script
    # The server is up again whatever the test did (starting a running one changes nothing).
    subprocess.run(["bash", script, "up", folder], capture_output=True, timeout=120)
    with psycopg.connect(url, autocommit=True) as conn:
        conn.execute(f'DROP SCHEMA "{schema}" CASCADE')


def server(script, action, folder):
    done = subprocess.run(["bash", script, action, folder], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize(
    "how, where",
    [
        # Stopped while the models go on, so that results arrive with the server away.
        ("down, then up", "--sequential"),
        # In one step, as an operator restarts it: connections opened before it are gone.
        ("restart", "--workers=2"),
    ],
)
def test_a_postgresql_restart_mid_run_loses_and_doubles_nothing(
    site, tmp_path, restart_store, how, where
):
    import psycopg

    url, folder, script = restart_store
    (tmp_path / "plan.toml").write_text(SEEDED)
    site["gate"].hold_after(2)
    proc = Fleet(*fleet_args(site, url, where), cwd=tmp_path)
    try:
        run_id = proc.wait_for_line(r"fleet: run (\S+) started: 8 models on ").group(1)
        wait_until(site["gate"].held.is_set, "the run to reach the gate")
        store = ResultsStore(url)
        wait_until(lambda: len(store.model_keys(run_id)) == 2, "two results written")
        if how == "restart":
            server(script, "restart", folder)
            site["gate"].release()
        else:
            server(script, "down", folder)
            try:
                # The models go on while the server is away: their results are held.
                site["gate"].release()
                proc.wait_for_line(r"the results store does not answer \(")
            finally:
                server(script, "up", folder)
        assert proc.finish() == 0, proc.stderr
    finally:
        proc.kill()
    if how != "restart":
        proc.wait_for_line(r"the results store answers again after [0-9.]+ s; writing the")
    assert_complete(site, store, run_id, proc.stdout)
    with psycopg.connect(url, autocommit=True) as conn:
        per_model = conn.execute(
            "SELECT model_id, count(*) FROM fleet_models WHERE run_id = %s GROUP BY model_id",
            (run_id,),
        ).fetchall()
        rates = conn.execute(
            "SELECT count(*) FROM fleet_rates WHERE run_id = %s", (run_id,)
        ).fetchone()[0]
    assert dict(per_model) == {u: 1 for u in UNITS}
    assert rates == len(UNITS) * 4  # four points, one fault size


def test_a_results_store_away_for_longer_than_the_outage_stops_the_run_resumably(
    site, tmp_path, restart_store
):
    where, folder, script = restart_store
    (tmp_path / "plan.toml").write_text(SEEDED)
    site["gate"].hold_after(2)
    lease = child_env(SKARVEL_FLEET_LEASE="1")
    proc = Fleet(*fleet_args(site, where, "--sequential", "--outage", "1"), cwd=tmp_path, env=lease)
    try:
        run_id = proc.wait_for_line(r"fleet: run (\S+) started: 8 models on ").group(1)
        wait_until(site["gate"].held.is_set, "the run to reach the gate")
        store = ResultsStore(where, lease=1)
        wait_until(lambda: len(store.model_keys(run_id)) == 2, "two results written")
        down = subprocess.run(["bash", script, "down", folder], capture_output=True, text=True)
        assert down.returncode == 0, down.stderr
        try:
            site["gate"].release()
            assert proc.finish() == 1, proc.stderr
        finally:
            up = subprocess.run(["bash", script, "up", folder], capture_output=True, text=True)
        assert up.returncode == 0, up.stderr
    finally:
        proc.kill()
    assert proc.lines[-1] == interrupted_line(run_id, 2)
    assert re.search(
        r"skarvel fleet: error: the results store .* has not answered for [0-9]+ s \(.*\); 6 "
        r"result\(s\) held here could not be written; the run is still marked running",
        proc.stderr,
    ), proc.stderr
    # Its row could not be changed: it reads as interrupted once the lease has passed.
    wait_until(lambda: store.run_info(run_id)["status"] == "interrupted", "the lease to pass")
    again = Fleet(*fleet_args(site, where, "--sequential", "--resume"), cwd=tmp_path, env=lease)
    assert again.finish() == 0, again.stderr
    assert f"fleet: run {run_id} resumed: 6 of 8 models left" in again.stderr
    assert_complete(site, store, run_id, again.stdout)


# -- resuming: what cannot be resumed --------------------------------------------------


def begin(store, run_id, plan_name="night", text=SEEDED, status=None, started=None):
    store.begin_run(
        {
            "run_id": run_id,
            "plan_name": plan_name,
            "plan": {},
            "plan_text": text,
            "seed": 77,
            "job": "assess",
            "package": "skarvel-recon test",
            "cluster": "here",
            "started_at": started or "2026-12-01 00:00:00.000",
            "models": 8,
        }
    )
    if status is not None:
        store.end_run(run_id, "2026-12-01 00:01:00.000", status)


@pytest.mark.parametrize(
    "runs, argv, message",
    [
        (
            [],
            ["--resume"],
            "nothing to resume: the results store .* holds no unfinished run of "
            "plan 'night' as it is written now",
        ),
        ([("a", "night", SEEDED, "finished")], ["--resume"], "nothing to resume"),
        ([("a", "night", SEEDED, "finished")], ["--resume", "a"], "run a is finished: nothing"),
        (
            [("a", "other", SEEDED, "interrupted")],
            ["--resume", "a"],
            "run a belongs to plan 'other', not to this plan 'night'",
        ),
        (
            [("a", "night", SEEDED + "\n# changed", "interrupted")],
            ["--resume", "a"],
            "run a belongs to another text of plan 'night'",
        ),
        (
            [("a", "night", SEEDED + "\n# changed", "interrupted")],
            ["--resume"],
            "nothing to resume",
        ),
        ([("a", "night", SEEDED, "interrupted")], ["--resume", "zz"], "no fleet run 'zz' in"),
        (
            [("a", "night", SEEDED, None)],
            ["--resume"],
            "run a is still running: its client's last heartbeat was at .* UTC",
        ),
    ],
)
def test_a_run_that_cannot_be_resumed_is_refused_saying_why(tmp_path, capsys, runs, argv, message):

    from skarvel import cli

    (tmp_path / "plan.toml").write_text(SEEDED)
    path = tmp_path / "results.sqlite3"
    store = ResultsStore(str(path))
    for run_id, name, text, status in runs:
        started = None if status else store_time()
        begin(store, run_id, name, text, status, started)
    plan = str(tmp_path / "plan.toml")
    rc = cli.main(["fleet", plan, "--sequential", "--results", str(path), *argv])
    err = capsys.readouterr().err
    assert rc == 1 and re.search("skarvel fleet: error: " + message, err), err
    assert "Traceback" not in err
    if path.exists():  # nothing was started or changed
        assert [(r["run_id"], r["status"]) for r in store.runs()] == [
            (run_id, status or "running") for run_id, _, _, status in runs
        ]


def store_time():
    from skarvel.fleet.core import _now

    return _now()


def test_resume_takes_the_latest_unfinished_run_of_the_plan(tmp_path):
    store = ResultsStore(str(tmp_path / "results.sqlite3"))
    plan = parse_plan(SEEDED, name="night")
    begin(store, "old", status="interrupted", started="2026-12-01 00:00:00.000")
    begin(store, "other", plan_name="else", status="interrupted", started="2026-12-03 00:00:00.000")
    begin(store, "newer", status="failed", started="2026-12-02 00:00:00.000")
    begin(store, "done", status="finished", started="2026-12-04 00:00:00.000")
    from skarvel.fleet.core import find_resumable

    assert find_resumable(store, plan)["run_id"] == "newer"
    assert find_resumable(store, plan, "old")["run_id"] == "old"
    with pytest.raises(FleetError, match="run done is finished"):
        find_resumable(store, plan, "done")


# -- the results store's schema ----------------------------------------------------------

V1_RUNS = """CREATE TABLE fleet_runs (
    run_id TEXT NOT NULL PRIMARY KEY, plan_name TEXT NOT NULL, plan TEXT NOT NULL,
    plan_text TEXT NOT NULL, seed BIGINT NOT NULL, job TEXT NOT NULL, package TEXT NOT NULL,
    cluster TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT, status TEXT NOT NULL,
    models INTEGER NOT NULL, failed INTEGER NOT NULL DEFAULT 0)"""
V1_MODELS = """CREATE TABLE fleet_models (
    run_id TEXT NOT NULL, model_id TEXT NOT NULL, version TEXT NOT NULL, seed BIGINT NOT NULL,
    status TEXT NOT NULL, checks TEXT NOT NULL, error TEXT, result TEXT NOT NULL,
    PRIMARY KEY (run_id, model_id, version))"""
V1_RUN_ROW = (
    "INSERT INTO fleet_runs (run_id, plan_name, plan, plan_text, seed, job, package, cluster, "
    "started_at, status, models) VALUES ('stuck', 'night', '{}', 'seed = 1', 1, 'assess', "
    "'skarvel-recon 0', 'here', '2026-11-01 00:00:00', 'running', 50)"
)


class Raw:
    """Plain statements on the store's database, SQLite file or PostgreSQL schema."""

    def __init__(self, store):
        self.store = store

    def run(self, *statements):
        """Each statement's rows (empty for one that returns none)."""
        if self.store.postgres:
            import psycopg

            with psycopg.connect(self.store.url, autocommit=True) as conn:
                out = []
                for statement in statements:
                    cur = conn.execute(statement)
                    out.append(cur.fetchall() if cur.description else [])
                return out
        conn = sqlite3.connect(self.store.location)
        try:
            out = [conn.execute(s).fetchall() for s in statements]
            conn.commit()
            return out
        finally:
            conn.close()


@pytest.fixture(params=["sqlite", "postgresql"])
def empty_store(request, tmp_path):
    if request.param == "sqlite":
        return ResultsStore(str(tmp_path / "results.sqlite3"))
    return ResultsStore(request.getfixturevalue("postgres_url"))


def test_a_store_without_a_version_row_is_upgraded_when_opened(empty_store):
    raw = Raw(empty_store)
    raw.run(V1_RUNS, V1_MODELS, V1_RUN_ROW)
    # The run its client left "running" for ever is seen as interrupted, hence resumable.
    [run] = empty_store.runs()
    assert (run["run_id"], run["status"], run["heartbeat_at"]) == ("stuck", "interrupted", None)
    [version] = raw.run("SELECT version FROM schema_version WHERE kind = 'results'")
    assert version == [(SCHEMA_VERSION,)] and SCHEMA_VERSION == 2
    assert (
        empty_store.write_model(
            "stuck", {"model_id": "m", "version": "v", "seed": 1, "status": "ok", "points": []}
        )
        is True
    )
    assert ResultsStore(empty_store.url).model_keys("stuck") == {("m", "v")}


@pytest.mark.parametrize("use", ["runs", "begin"])
def test_a_store_of_a_newer_version_is_refused_naming_both(empty_store, use):
    raw = Raw(empty_store)
    raw.run(
        V1_RUNS,
        "CREATE TABLE schema_version (kind TEXT PRIMARY KEY, version INTEGER NOT NULL)",
        "INSERT INTO schema_version VALUES ('results', 3)",
    )
    with pytest.raises(ResultsStoreError) as info:
        if use == "runs":
            empty_store.runs()
        else:
            begin(empty_store, "r")
    assert str(info.value) == (
        f"results store {empty_store.location} has schema version 3, newer than version 2, "
        "the newest this skarvel-recon knows; upgrade skarvel-recon to use it"
    )
    assert raw.run("SELECT count(*) FROM fleet_runs") == [[(0,)]]


def test_the_tables_are_made_once_per_open_store(tmp_path, monkeypatch):
    statements = []
    connect = sqlite3.connect

    def traced(*args, **kwargs):
        conn = connect(*args, **kwargs)
        conn.set_trace_callback(statements.append)
        return conn

    monkeypatch.setattr(sqlite3, "connect", traced)
    store = ResultsStore(str(tmp_path / "results.sqlite3"))
    begin(store, "r")
    made = [s for s in statements if s.lstrip().upper().startswith("CREATE TABLE")]
    assert len(made) == 5  # four tables and the schema's version
    statements.clear()
    for k in range(3):
        store.write_model("r", {"model_id": f"m{k}", "version": "v", "seed": 1, "status": "ok"})
    store.heartbeat("r", store_time())
    store.end_run("r", store_time(), "finished")
    assert not [s for s in statements if "CREATE" in s.upper()]
    assert store.run_info("r")["status"] == "finished"
    statements.clear()
    ResultsStore(store.location).runs()  # another open reads the version, makes nothing
    assert not [s for s in statements if "CREATE" in s.upper()]


# -- a bounded window of tasks ------------------------------------------------------------


def test_the_tasks_go_to_the_cluster_a_window_at_a_time(site, tmp_path):
    from dask.distributed import LocalCluster

    site["gate"].release()
    in_flight = []

    def count(result, client):
        in_flight.append(
            client.run_on_scheduler(
                lambda dask_scheduler: sum(
                    1 for k in dask_scheduler.tasks if str(k).startswith("skarvel-fleet-")
                )
            )
        )

    store = ResultsStore(str(tmp_path / "results.sqlite3"))
    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as local:
        fleet = run_fleet(
            parse_plan(SEEDED, name="night"),
            store=site["store"],
            results=store,
            clean_ip=site["gate"].host_port,
            scheduler=local.scheduler_address,
            window=3,
            on_result=count,
        )
    # Three submitted, and one more only as one completes: at the first result two are
    # still in flight, never more than three.
    assert len(in_flight) == len(UNITS) and 2 <= max(in_flight) <= 3
    assert_complete(site, store, fleet.run_id)


def test_dask_losing_the_cluster_is_told_apart_from_giving_up_on_a_task():
    from distributed import KilledWorker
    from distributed.client import FutureCancelledError
    from distributed.comm.core import CommClosedError

    from skarvel.fleet.core import _lost_cluster

    class Client:
        def __init__(self, status):
            self.status = status

    running, closed = Client("running"), Client("closed")
    killed = KilledWorker("skarvel-fleet-x-1", "tcp://127.0.0.1:1", 3)
    lost = FutureCancelledError("skarvel-fleet-x-1", "scheduler-connection-lost")
    assert _lost_cluster(killed, running) is False
    assert _lost_cluster(ValueError("a task's own"), running) is False
    for exc in (lost, CommClosedError("gone"), TimeoutError("no answer"), ConnectionError()):
        assert _lost_cluster(exc, running) is True, exc
    # Whatever a closed client says, its cluster is gone for this run.
    assert _lost_cluster(ValueError("any"), closed) is True


def test_the_run_holds_sigterm_only_while_it_goes_on(site, tmp_path):
    seen = []

    def own(signum, frame):  # pragma: no cover - never sent
        raise AssertionError("the run's own handler should have been in place")

    previous = signal.signal(signal.SIGTERM, own)
    try:
        plan = parse_plan(SEEDED.replace('models = "all"', 'models = ["unit-00/v-1"]'))
        fleet = run_fleet(
            plan,
            store=site["store"],
            results=ResultsStore(str(tmp_path / "results.sqlite3")),
            clean_ip=site["gate"].host_port,
            sequential=True,
            on_result=lambda result, client: seen.append(signal.getsignal(signal.SIGTERM)),
        )
        assert len(fleet.results) == 1 and seen and seen[0] is not own
        assert signal.getsignal(signal.SIGTERM) is own
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        signal.signal(signal.SIGTERM, previous)
