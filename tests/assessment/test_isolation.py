"""One caller of the engine at a time, and nothing left behind: ``skarvel.assessment.engine.isolated``;
which failures of a fleet task pass by themselves, and how long it waits for them."""

from __future__ import annotations

import http.client
import json
import os
import random
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import requests

from skarvel.assessment import engine as host_engine
from skarvel.assessment.engine import (
    ENGINE_LOCK,
    SIBLING_MODULES,
    Exchange,
    isolated,
    run_driver,
    set_clean_ip,
)
from skarvel.fleet.retry import Backoff, transient_cause, transient_run
from skarvel.stores.models import ModelStoreError
from tests.support.dask_cluster import child_env

PLANT_SIBLINGS = {
    "config.py": "import plant_helper\n_CLEAN_IP = '10.9.9.9:9'\n"
    "def get_model_by_id_and_version(model_id, version):\n    return None\n",
    "PCA_Test.py": "def get_model_by_ID(model_id):\n    return None\n",
    "recon.py": "from skarvel._recon_native import (Lars, recon_fault_diagnosis_r,\n"
    "    recon_fault_diagnosis_r_c, recon_fault_diagnosis_r_l)\n",
    "plant_helper.py": "SEEN = []\n",
}


@pytest.fixture
def engine():
    import skarvel_recon

    return skarvel_recon


@pytest.fixture
def plant_siblings(tmp_path):
    # A library the plant's code imports stays loaded, as any import does; only the
    # folder's own modules are the plant's.
    import skarvel._recon_native  # noqa: F401

    folder = tmp_path / "plant"
    folder.mkdir()
    for name, text in PLANT_SIBLINGS.items():
        (folder / name).write_text(text)
    return str(folder)


def process_state(engine):
    """Everything a caller of the engine could change in this process."""
    return {
        "random": random.getstate(),
        "numpy": [np.random.get_state()[1].tolist(), *np.random.get_state()[2:]],
        "environ": dict(os.environ),
        "path": list(sys.path),
        "engine": {k: id(v) for k, v in vars(engine).items()},
        "config": {k: id(v) for k, v in vars(engine.config).items()},
        "clean_ip": engine.config._CLEAN_IP,
        "siblings": {n: id(sys.modules.get(n)) for n in SIBLING_MODULES},
        "modules": sorted(sys.modules),
    }


@pytest.mark.parametrize("fails", [False, True], ids=["returns", "raises"])
def test_a_scope_puts_back_everything_its_caller_changed(
    engine, plant_siblings, monkeypatch, fails
):
    monkeypatch.setenv("SKARVEL_TEST_GONE", "here before")
    random.seed(1)
    np.random.seed(1)
    before = process_state(engine)
    reference_config = engine.config
    try:
        with isolated(
            engine,
            seed=5,
            environ={"SKARVEL_CLEAN_IP": "10.0.0.1:1", "SKARVEL_TEST_GONE": None},
            siblings=plant_siblings,
        ):
            assert engine.config.__file__.startswith(plant_siblings)
            assert engine.config._CLEAN_IP == "10.9.9.9:9"
            assert sys.modules["plant_helper"].__file__.startswith(plant_siblings)
            assert os.environ["SKARVEL_CLEAN_IP"] == "10.0.0.1:1"
            assert "SKARVEL_TEST_GONE" not in os.environ
            drawn = (random.random(), float(np.random.random_sample()))
            # What a task may do besides: rebind names, point config elsewhere, set more.
            set_clean_ip(engine, "10.0.0.2:2")
            engine.requests = object()
            engine.pca = lambda *args: None
            engine.added_by_task = 1
            engine.config.added = 2
            os.environ["SKARVEL_THREADS"] = "3"
            sys.path.append("/nowhere")
            if fails:
                raise RuntimeError("the task failed")
    except RuntimeError:
        assert fails
    assert engine.config is reference_config
    assert process_state(engine) == before
    # The seed was the scope's: the same draws as a process seeded alike.
    assert drawn == (random.Random(5).random(), float(np.random.RandomState(5).random_sample()))


def test_the_siblings_a_scope_finds_bound_are_not_imported_again(engine, monkeypatch):
    folder = os.path.dirname(engine.config.__file__)
    helper = sys.modules.get("recon")
    with isolated(engine, siblings=folder):
        assert sys.modules.get("recon") is helper
    assert sys.modules.get("recon") is helper


@pytest.mark.parametrize(
    "files, message",
    [
        (None, "does not exist in this process"),
        ({}, "holds none of skarvel_k.py, PCA_Test.py, config.py, recon.py"),
        ({"config.py": "raise ValueError('plant')"}, "cannot be loaded: ValueError: plant"),
        ({"recon.py": "Lars = None"}, "cannot be loaded: ImportError: cannot import name"),
    ],
)
def test_siblings_that_cannot_be_loaded_are_named_and_leave_nothing(
    engine, tmp_path, files, message
):
    folder = tmp_path / "plant"
    if files is not None:
        folder.mkdir()
        for name, text in files.items():
            (folder / name).write_text(text)
    before = process_state(engine)
    with pytest.raises(host_engine.EngineLoadError, match=message):
        with isolated(engine, siblings=str(folder)):
            pass
    assert process_state(engine) == before


def test_threads_in_scopes_each_draw_their_own_seeded_sequence(engine):
    drawn: dict[int, list[float]] = {}

    def task(seed):
        with isolated(engine, seed=seed):
            values = []
            for _ in range(300):
                values.append(random.random())
                time.sleep(0)  # hand the interpreter to the other threads
            drawn[seed] = values

    threads = [threading.Thread(target=task, args=(s,)) for s in range(1, 7)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for seed, values in drawn.items():
        expected = random.Random(seed)
        assert values == [expected.random() for _ in range(300)]
    assert sorted(drawn) == list(range(1, 7))


def test_a_driver_run_leaves_the_generators_seeded_and_its_client_unbound(engine):
    client = engine.requests
    run = run_driver(engine, "main", {"Model_id": "none", "version": "v-1"}, seed=9)
    assert run.answer[0]["CleanOrNot"] is False  # the stand-in store holds no model
    assert engine.requests is client
    # As the command line relies on: what follows a seeded call goes on from that seed.
    assert random.random() == random.Random(9).random()


def test_the_lock_is_one_and_reentrant():
    with ENGINE_LOCK, isolated(), isolated(seed=3):
        assert random.random() == random.Random(3).random()


LOAD_SCRIPT = """
import threading
from skarvel.assessment.engine import load_engine, set_clean_ip

barrier = threading.Barrier(8)
errors = []

def load():
    barrier.wait()
    try:
        engine = load_engine()
        set_clean_ip(engine, "127.0.0.1:1")
        assert callable(engine.main) and engine.config.get_model_by_id_and_version
    except Exception as exc:
        errors.append(f"{type(exc).__name__}: {exc}")

threads = [threading.Thread(target=load) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(errors)
"""


def test_the_first_load_from_many_threads_at_once_gives_each_the_whole_engine():
    for _ in range(3):
        out = subprocess.run(
            [sys.executable, "-c", LOAD_SCRIPT],
            env=child_env(),
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "[]"


# -- what passes by itself -----------------------------------------------------------


def _pg(name, *args):
    psycopg = pytest.importorskip("psycopg")
    return (
        getattr(psycopg.errors, name)(*args)
        if name != "OperationalError"
        else (psycopg.OperationalError(*args))
    )


def _store_error_from(inner):
    try:
        try:
            raise inner
        except Exception:
            raise ModelStoreError("model store postgresql://u:***@h/db: cannot connect") from None
    except ModelStoreError as exc:
        return exc


@pytest.mark.parametrize(
    "make, cause",
    [
        (lambda: requests.ConnectionError("[Errno 111] Connection refused"), "connection refused"),
        (
            lambda: requests.ConnectionError(ConnectionResetError(104, "Connection reset by peer")),
            "connection reset",
        ),
        (lambda: requests.ReadTimeout("Read timed out."), "no answer in time"),
        (lambda: requests.ConnectTimeout("timed out"), "no answer in time"),
        (lambda: requests.exceptions.ChunkedEncodingError("IncompleteRead"), "cut off"),
        (lambda: http.client.IncompleteRead(b"{"), "cut off"),
        (lambda: ConnectionRefusedError(111, "refused"), "connection refused"),
        (lambda: requests.exceptions.SSLError("certificate verify failed"), None),
        (lambda: LookupError("the model store has no model 'a' version 'v'"), None),
        (lambda: ValueError("the model record has no para.Model_info"), None),
        (lambda: ModelStoreError("model store m.sqlite3: no such table"), None),
        (lambda: _pg("AdminShutdown", "terminating connection"), "shut down"),
        (lambda: _pg("CrashShutdown", "crashed"), "crashed"),
        (lambda: _pg("CannotConnectNow", "the database system is starting up"), "cannot accept"),
        (lambda: _pg("TooManyConnections", "too many clients already"), "too many connections"),
        (lambda: _pg("OperationalError", "connection failed: refused"), "connection to the"),
        (lambda: _pg("ConnectionFailure", "lost"), "connection to the PostgreSQL server failed"),
        (lambda: _pg("UndefinedTable", 'relation "models" does not exist'), None),
        (lambda: _pg("InsufficientPrivilege", "permission denied"), None),
        (lambda: _pg("QueryCanceled", "canceling statement"), None),
        (lambda: _store_error_from(_pg("AdminShutdown", "terminating")), "shut down"),
        (lambda: _store_error_from(ValueError("bad record")), None),
    ],
)
def test_exceptions_that_pass_are_told_from_those_that_do_not(make, cause):
    found = transient_cause(make())
    if cause is None:
        assert found is None
    else:
        assert found is not None and cause in found


def test_a_postgresql_store_that_no_server_answers_is_transient():
    pytest.importorskip("psycopg")
    from skarvel.stores.models import open_store
    from tests.support.dask_cluster import free_port

    store = open_store(f"postgresql://skarvel:secret@127.0.0.1:{free_port()}/none", timeout=1)
    with pytest.raises(ModelStoreError) as info:
        store.get("a", "v-1")
    assert "PostgreSQL" in (transient_cause(info.value) or "")


class Response:
    def __init__(self, status, text):
        self.status_code = status
        self.text = text


class Run:
    def __init__(self, exchange, msg=""):
        self.exchange = exchange
        self.answer = [{"CleanOrNot": False, "msg": msg}]


def exchange(status=None, text=None, error=None):
    ex = Exchange("http://127.0.0.1:1/GetCleaningData")
    ex.response = None if status is None else Response(status, text)
    ex.error = error
    return ex


@pytest.mark.parametrize(
    "run, cause",
    [
        (Run(exchange(error=requests.ConnectionError("Connection refused"))), "connection refused"),
        (Run(exchange(error=requests.ReadTimeout("read timed out"))), "no answer in time"),
        (Run(exchange(503, '{"error":"unavailable","message":"busy"}')), "503"),
        (Run(exchange(200, '{"ClearData": [[1.0, 2.')), "cut off"),
        (Run(exchange(200, '{"ClearData": [], "TimeData": []}')), None),
        (Run(exchange(200, "<html>not the service</html>")), None),
        (Run(exchange(400, '{"error":"bad request","message":"unknown point"}')), None),
        (Run(exchange(500, '{"error":"internal"}')), None),
        (
            Run(
                None,
                "ModelStoreError: model store postgresql://u:***@h/db: cannot connect: "
                "server closed the connection unexpectedly",
            ),
            "model store: the PostgreSQL server closed the connection",
        ),
        (
            Run(None, "FATAL: terminating connection due to administrator command"),
            "model store: the PostgreSQL server restarted",
        ),
        (Run(None, "sorry, too many clients already"), "too many connections"),
        (Run(None, "KeyError: 'Train_X_mean'"), None),
        # A refusal is the answer; a connection word in the report does not make it pass.
        (Run(exchange(400, '{"error":"x","message":"y"}'), "connection refused"), None),
    ],
)
def test_failed_driver_runs_that_pass_are_told_from_those_that_do_not(run, cause):
    found = transient_run(run)
    if cause is None:
        assert found is None
    else:
        assert found is not None and cause in found


def schedule(backoff, attempt_seconds=0.0, limit=50):
    """The delays of ``backoff`` under a clock that runs while it waits and tries."""
    now = [0.0]
    backoff.clock = lambda: now[0]
    delays = []
    for _ in range(limit):
        delay = backoff.next_delay()
        delays.append(delay)
        if delay is None:
            break
        now[0] += delay + attempt_seconds
    return delays


@pytest.mark.parametrize(
    "backoff, expected",
    [
        (Backoff(10.0), [0.5, 1.0, 2.0, 4.0, None]),
        (Backoff(40.0, cap=8.0), [0.5, 1.0, 2.0, 4.0, 8.0, 8.0, 8.0, 8.0, None]),
        # Two services: the other one at once, then a wait, then the other one again ...
        (Backoff(4.0, services=2), [0.0, 0.5, 0.0, 1.0, 0.0, 2.0, 0.0, None]),
        (Backoff(0.0, services=3), [None]),
    ],
)
def test_the_backoff_tries_other_services_first_then_waits_longer(backoff, expected):
    assert schedule(backoff) == expected
    assert backoff.retries == len(expected) - 1


def test_the_default_budget_outlasts_a_one_minute_outage():
    from skarvel.fleet.retry import DEFAULT_RETRY_SECONDS

    backoff = Backoff(DEFAULT_RETRY_SECONDS)
    now = [0.0]
    backoff.clock = lambda: now[0]
    tries = []
    while (delay := backoff.next_delay()) is not None:
        now[0] += delay
        tries.append(now[0])
    assert any(60.0 <= t <= 80.0 for t in tries)


def test_the_history_a_service_names_is_kept_with_its_password_masked():
    from skarvel.fleet.core import _history

    answer = {
        "ClearData": [],
        "History": {"id": "h-42", "store": "postgresql://svc:hunter2@db:5432/history"},
    }
    found = _history(exchange(200, json.dumps(answer)))
    assert found == {"id": "h-42", "store": "postgresql://svc:***@db:5432/history"}
    assert _history(exchange(200, '{"ClearData": []}')) is None
    assert _history(None) is None
