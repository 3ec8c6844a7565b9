"""Plans: what a plan may ask for, the passwords kept out of what a run keeps, and a store
holding a record that cannot be read."""

from __future__ import annotations

import json
import sqlite3

import pytest

from skarvel.fleet.core import (
    DEFAULT_MAX_MODELS,
    DEFAULT_MAX_SIGMAS,
    FleetError,
    PlanError,
    parse_plan,
    select_models,
)
from skarvel.stores.models import ModelEntry


class ListedStore:
    location = "listed"

    def __init__(self, count):
        self.pairs = [(f"m{k:03d}", "v1") for k in range(count)]  # m000, m001, ...

    def list(self, test=None):
        return [ModelEntry(m, v, False, "", 1, 1) for m, v in self.pairs]


def sigmas_plan(count):
    return f"seed = 1\n[job]\nsigmas = [{', '.join(str(k + 1) for k in range(count))}]\n"


# -- bounds ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "env, count, refused",
    [
        (None, DEFAULT_MAX_SIGMAS, False),
        (None, DEFAULT_MAX_SIGMAS + 1, True),
        ("3", 3, False),
        ("3", 4, True),
        ("40", DEFAULT_MAX_SIGMAS + 8, False),
    ],
)
def test_the_fault_sizes_of_a_plan_are_bounded(monkeypatch, env, count, refused):
    if env is None:
        monkeypatch.delenv("SKARVEL_FLEET_MAX_SIGMAS", raising=False)
    else:
        monkeypatch.setenv("SKARVEL_FLEET_MAX_SIGMAS", env)
    most = DEFAULT_MAX_SIGMAS if env is None else int(env)
    if not refused:
        assert len(parse_plan(sigmas_plan(count)).sigmas) == count
        return
    with pytest.raises(PlanError) as info:
        parse_plan(sigmas_plan(count))
    assert str(info.value) == (
        f"job.sigmas names {count} fault sizes, more than the {most} a plan may name; "
        "name fewer, or set SKARVEL_FLEET_MAX_SIGMAS to raise the bound"
    )


def test_a_default_of_more_fault_sizes_than_the_bound_is_named(monkeypatch):
    from skarvel.assessment.sweep import DEFAULT_SIGMAS

    monkeypatch.setenv("SKARVEL_FLEET_MAX_SIGMAS", str(len(DEFAULT_SIGMAS) - 1))
    with pytest.raises(PlanError) as info:
        parse_plan('seed = 1\njob = "sweep"')
    assert str(info.value).startswith(
        f"job.sigmas is left at the sweep's default of {len(DEFAULT_SIGMAS)} fault sizes, "
        f"more than the {len(DEFAULT_SIGMAS) - 1} a plan may name;"
    )
    monkeypatch.setenv("SKARVEL_FLEET_MAX_SIGMAS", str(len(DEFAULT_SIGMAS)))
    assert parse_plan('seed = 1\njob = "sweep"').sigmas == tuple(DEFAULT_SIGMAS)


def test_the_default_bounds():
    assert (DEFAULT_MAX_SIGMAS, DEFAULT_MAX_MODELS) == (32, 100_000)


@pytest.mark.parametrize(
    "env, listed, models, refused",
    [
        ("5", 5, '"all"', False),
        ("5", 6, '"all"', True),
        ("10", 12, '[{match = "m00*"}]', False),  # m000 to m009
        ("9", 12, '[{match = "m00*"}]', True),
        ("2", 6, '["m000/v1", "m001/v1", {match = "m00[01]"}]', False),  # each once
        ("2", 6, '["m000/v1", "m001/v1", "m002/v1"]', True),
        (None, DEFAULT_MAX_MODELS, '"all"', False),
        (None, DEFAULT_MAX_MODELS + 1, '"all"', True),
    ],
)
def test_the_models_a_plan_selects_are_bounded(monkeypatch, env, listed, models, refused):
    if env is None:
        monkeypatch.delenv("SKARVEL_FLEET_MAX_MODELS", raising=False)
    else:
        monkeypatch.setenv("SKARVEL_FLEET_MAX_MODELS", env)
    most = DEFAULT_MAX_MODELS if env is None else int(env)
    plan = parse_plan(f"seed = 1\nmodels = {models}")
    if not refused:
        chosen = select_models(plan, ListedStore(listed))
        assert len(chosen) == len(set(chosen)) <= most
        return
    with pytest.raises(FleetError) as info:
        select_models(plan, ListedStore(listed))
    assert str(info.value) == (
        f"the plan selects more than {most} models, the most a plan may select; "
        "select fewer, or set SKARVEL_FLEET_MAX_MODELS to raise the bound"
    )


@pytest.mark.parametrize("name", ["SKARVEL_FLEET_MAX_SIGMAS", "SKARVEL_FLEET_MAX_MODELS"])
@pytest.mark.parametrize("bad", ["0", "-3", "many", "2.5"])
def test_a_bound_set_wrongly_is_named(monkeypatch, name, bad):
    monkeypatch.setenv(name, bad)
    message = f"${name} must be a whole number of at least 1, not '{bad}'"
    with pytest.raises((PlanError, FleetError)) as info:
        plan = parse_plan('seed = 1\nmodels = ["a/v1"]\n[job]\nsigmas = [1.0]')
        select_models(plan, ListedStore(1))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "seed, ok",
    [(0, True), (2**63 - 1, True), (-1, False), (2**63, False), (-(2**63), False), (10**30, False)],
)
def test_seeds_must_fit_in_63_bits(seed, ok):
    text = json.dumps({"seed": seed})
    if ok:
        assert parse_plan(text).seed == seed
        return
    with pytest.raises(PlanError) as info:
        parse_plan(text)
    assert str(info.value) == f"seed must be between 0 and 2**63-1, not {seed}"


# -- passwords kept out of what a run keeps -----------------------------------------------

MODEL_STORE = "postgresql://ops:store-pw-4417@db.plant:5432/models"


def test_passwords_in_comments_and_any_value_of_a_toml_plan_are_masked():
    text = (
        "# results go to postgresql://fleet:results-pw-2231@db.plant/results\n"
        "# (the old history: postgres://hist@db.plant/h?password=hist-pw-9080&sslmode=require)\n"
        f'model_store = "{MODEL_STORE}"\n'
        'condition = "see https://wiki.plant/fleet#plans for postgresql://x:cond-pw-5512@h/d"\n'
        "seed = 7\n"
    )
    plan = parse_plan(text)
    kept, kept_text = plan.kept()
    everything = kept_text + json.dumps(kept)
    for secret in ("store-pw-4417", "results-pw-2231", "hist-pw-9080", "cond-pw-5512"):
        assert secret in text and secret not in everything
    assert kept["model_store"] == "postgresql://ops:***@db.plant:5432/models"
    assert "# results go to postgresql://fleet:***@db.plant/results\n" in kept_text
    assert "password=***&sslmode=require" in kept_text
    # Everything else as written; an address without a password untouched.
    assert kept_text.count("https://wiki.plant/fleet#plans") == 1
    assert parse_plan(kept_text).seed == 7
    assert kept["condition"] == "see https://wiki.plant/fleet#plans for postgresql://x:***@h/d"
    # The plan as run still holds the address it needs.
    assert plan.model_store == MODEL_STORE


PLAIN_JSON = {
    "seed": 3,
    "model_store": MODEL_STORE,
    "name": "weekly, results in postgresql://fleet:json-pw-6120@db/results",
}


def escaped(text, *pairs):
    for old, new in pairs:
        assert old in text
        text = text.replace(old, new)
    return text


@pytest.mark.parametrize(
    "text, rewritten",
    [
        (json.dumps(PLAIN_JSON), False),
        # JSON may escape any character: a password escaped inside an address...
        (escaped(json.dumps(PLAIN_JSON), ("json-pw", "json-\\u0070w")), False),
        # ...or an address whose slashes are escaped too, so that it is no longer
        # found as written: then the plan as read is kept instead of its text.
        (
            escaped(
                json.dumps(PLAIN_JSON),
                ("postgresql://ops:", "postgresql:\\/\\/ops:"),
                ("store-pw", "store-\\u0070w"),
            ),
            True,
        ),
    ],
    ids=["plain", "escaped-password", "escaped-address"],
)
def test_passwords_in_a_json_plan_are_masked_even_when_escaped(text, rewritten):
    kept, kept_text = parse_plan(text).kept()
    everything = kept_text + json.dumps(kept)
    assert "store-pw-4417" not in everything and "json-pw-6120" not in everything
    assert "\\u0070w" not in kept_text
    assert kept["name"] == "weekly, results in postgresql://fleet:***@db/results"
    assert kept["model_store"] == "postgresql://ops:***@db.plant:5432/models"
    assert kept_text.startswith("# The plan's text held a password") == rewritten
    body = kept_text.split("\n", 2)[2] if rewritten else kept_text
    assert json.loads(body)["model_store"] == "postgresql://ops:***@db.plant:5432/models"


def test_a_plan_without_passwords_is_kept_as_written():
    text = '# see https://wiki.plant/x?y=1\nseed = 4\nmodel_store = "postgresql://ops@db/m"\n'
    plan = parse_plan(text)
    assert plan.kept() == (plan.as_dict(), text)


# -- a store holding a record that cannot be read ------------------------------------------


@pytest.fixture(scope="module")
def plant_site(tmp_path_factory):
    from skarvel.service import start_background
    from tests.support.plant import make_plant

    folder = tmp_path_factory.mktemp("plant")
    plant = make_plant(folder)
    with start_background(plant.history) as service:
        yield plant, service


DEEP = 100_000
BROKEN = {"deep": "[" * DEEP + "]" * DEEP, "cut": '{"pointInfo": [{"name": '}

# The run in a process of its own, with the package under test and not the stand-in
# siblings of this test process on the path: skarvel_recon then loads the reference ones.
SEQUENTIAL = """
import json, sys
from skarvel.fleet.core import parse_plan, run_fleet
from skarvel.stores.results import ResultsStore
store, clean_ip, results, plan = sys.argv[1:5]
fleet = run_fleet(
    parse_plan(plan), store=store, results=ResultsStore(results), clean_ip=clean_ip,
    sequential=True,
)
print(json.dumps({"run_id": fleet.run_id, "results": fleet.results}))
"""


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_a_fleet_over_a_store_with_unreadable_records_fails_those_models_only(
    plant_site, backend, request, tmp_path
):
    import os
    import subprocess
    import sys

    import skarvel
    from skarvel.stores.models import open_store
    from skarvel.stores.results import ResultsStore
    from tests.support.plant import TEST_PERIOD

    plant, service = plant_site
    where = (
        str(tmp_path / "models.sqlite3")
        if backend == "sqlite"
        else request.getfixturevalue("postgres_url")
    )
    store = open_store(where)
    for mid in ("a-good", "deep", "cut", "z-good"):
        store.put(mid, "v-1", plant.record)
    for mid, text in BROKEN.items():
        sql = "UPDATE models SET record = ? WHERE model_id = ?"
        if backend == "sqlite":
            with sqlite3.connect(where) as conn:
                conn.execute(sql, (text, mid))
        else:
            import psycopg

            with psycopg.connect(where, autocommit=True) as conn:
                conn.execute(sql.replace("?", "%s"), (text, mid))
    plan = (
        f'seed = 5\nsamples = 500\nmodels = "all"\n'
        f'periods = ["{TEST_PERIOD[0]},{TEST_PERIOD[1]}"]\n[job]\nsigmas = [3.0]\n'
    )
    results = str(tmp_path / "results.sqlite3")
    env = {k: v for k, v in os.environ.items() if not k.startswith("SKARVEL_")}
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(skarvel.__file__))
    proc = subprocess.run(
        [sys.executable, "-c", SEQUENTIAL, where, service.host_port, results, plan],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    fleet = json.loads(proc.stdout)
    by_id = {r["model_id"]: r for r in fleet["results"]}
    assert sorted(by_id) == ["a-good", "cut", "deep", "z-good"]
    for mid in ("a-good", "z-good"):
        assert by_id[mid]["status"] == "ok", by_id[mid]["error"]
        assert len(by_id[mid]["points"]) == 4
    for mid, words in (("deep", "nested too deeply"), ("cut", "damaged")):
        error = by_id[mid]["error"]
        assert by_id[mid]["status"] == "failed" and error["stage"] == "request"
        assert f"the record of model '{mid}' version 'v-1'" in error["cause"]
        assert words in error["cause"] and "Traceback" not in error["cause"]
    kept = ResultsStore(results).load_run(fleet["run_id"])
    assert kept["failed"] == 2 and kept["results"] == fleet["results"]


# -- addresses and periods as people write them ------------------------------------------


@pytest.mark.parametrize(
    "given, kept",
    [
        ('"127.0.0.1:8765"', "127.0.0.1:8765"),
        ('"http://127.0.0.1:8776"', "127.0.0.1:8776"),  # the URL skarvel serve prints
        ('"cleaning.plant"', "cleaning.plant:8765"),  # a host alone: the default port
        ('["http://a:1/", "b"]', "a:1,b:8765"),
    ],
)
def test_a_plans_clean_ip_takes_the_forms_the_command_line_takes(given, kept):
    assert parse_plan(f"seed = 1\nclean_ip = {given}\n").clean_ip == kept


@pytest.mark.parametrize("given", ['"ftp://a:1"', '"a:99999"', '"a b"'])
def test_a_plans_clean_ip_in_no_usable_form_is_refused_naming_the_forms(given):
    with pytest.raises(PlanError, match=r"^clean_ip: .*give it as"):
        parse_plan(f"seed = 1\nclean_ip = {given}\n")


def test_a_plans_period_ending_in_a_date_alone_runs_to_the_end_of_that_day():
    plan = parse_plan('seed = 1\nperiods = ["2021-01-05,2021-01-06"]\n')
    assert plan.periods == (("2021-01-05 00:00:00", "2021-01-06 23:59:59.999"),)
