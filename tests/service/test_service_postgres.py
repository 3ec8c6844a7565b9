"""The cleaning service over a history on a PostgreSQL server: the same answers,
byte for byte, as over the same samples in an SQLite file (but for the History
member, which names the store), in process and from `skarvel serve`."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import uuid
from urllib.parse import quote

import numpy as np
import pytest
import requests

import skarvel
from skarvel.service import ENDPOINT, Settings
from skarvel.service.cleaning import clean, clean_arrays, parse_request
from skarvel.stores import _postgres
from skarvel.stores.history import HistoryStore, write_points
from tests.service.test_service import PLANT, at, items, periods

DAY = 86_400_000
T0 = 1_609_459_200_000  # 2021-01-01 00:00:00


def _dense_plant():
    """Points over several blocks each: a fast one with a gap, frozen runs and
    status texts across block edges, an irregular one with non-finite values,
    and a slow one that constrains."""
    rng = np.random.default_rng(11)
    fast_t = T0 + 10_000 * np.arange(3 * 8192 + 100)
    fast_t = fast_t[(fast_t < T0 + DAY // 3) | (fast_t > T0 + DAY // 3 + 2 * 3_600_000)]
    fast: list[object] = list(np.round(50 + rng.normal(size=fast_t.size), 3))
    for k in range(1000, fast_t.size, 997):
        fast[k] = "Bad" if k % 2 else "Inp OutRange"
    for k in range(8190, 8200):
        fast[k] = 42.0  # frozen across the first block edge
    slow_t = np.cumsum(rng.integers(1_000, 120_000, size=12_000)) + T0
    slow = rng.normal(size=slow_t.size) * 10
    slow[::500] = np.nan
    slow[7::1000] = np.inf
    gate_t = T0 + 300_000 * np.arange(3 * 288)
    gate = 100 + 50 * np.sin(np.arange(gate_t.size) / 20)
    return {
        "FAST": (fast_t.tolist(), fast),
        "SLOW": (slow_t.tolist(), slow.tolist()),
        "GATE": (gate_t.tolist(), gate.tolist()),
    }


def _fill(store):
    write_points(store, PLANT)
    for name, (times, values) in _dense_plant().items():
        store.write(name, times, values)


@pytest.fixture(scope="module")
def histories(postgres_server, tmp_path_factory):
    """The same samples in a file and in a schema of its own on the server."""
    import psycopg

    schema = f"s_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(postgres_server, autocommit=True) as conn:
        conn.execute(f'CREATE SCHEMA "{schema}"')
    sep = "&" if "?" in postgres_server else "?"
    url = f"{postgres_server}{sep}options={quote(f'-csearch_path={schema}')}"
    path = tmp_path_factory.mktemp("history") / "h.sqlite"
    for where in (str(path), url):
        with HistoryStore.create(where) as store:
            _fill(store)
    yield path, url
    _postgres.close_pools()
    with psycopg.connect(postgres_server, autocommit=True) as conn:
        conn.execute(f'DROP SCHEMA "{schema}" CASCADE')


def _args(names, spans, constraint="1==1 and ()", interval=300_000, dcount=6):
    return {
        "ItemsInfo": repr(items(*names)),
        "SamplingTimePeriods": repr(periods(*spans)),
        "Constraint": constraint,
        "SamplingPeriod": str(interval),
        "DCount": str(dcount),
    }


def _day(hours_from, hours_to):
    return (at(60 * hours_from), at(60 * hours_to))


HOUR = (at(0), at(50))
# Requests touching texts, gaps, holds (also past a point's end), dead zones,
# constraints, several periods and block edges.
REQUESTS = [
    (_args(["T1", "P1"], [HOUR]), None),
    (_args(["T1*", "P1*", "GAP"], [HOUR]), None),
    (_args(["P1"], [HOUR], "1==1 and ([C]>300 and [C]<600 )"), None),
    (_args(["T1*", "C"], [HOUR], "not [C]====650 and ()"), None),
    (_args(["T1*", "GAP", "C*"], [HOUR], "[T1]>11 and [T1]<16  and ([C]>300)"), None),
    (_args(["T1"], [(at(0), at(120))]), Settings(hold_steps=1)),
    (_args(["T1", "C"], [(at(40), at(50)), (at(60), at(70)), HOUR]), None),
    (_args(["FAST*", "SLOW", "GATE"], [_day(0, 30)], interval=10_000, dcount=3), None),
    (_args(["FAST", "SLOW*"], [_day(5, 12), _day(20, 40)], "1==1 and ([GATE]>120)", 7_000), None),
    (_args(["SLOW", "FAST"], [_day(0, 72)], interval=3_600_000, dcount=10), None),
    (_args(["FAST", "GATE*"], [_day(22, 23), _day(0, 1)], interval=997, dcount=0), None),
    (_args(["SLOW"], [_day(60, 80)], interval=60_000), Settings(max_hold=600_000)),
]


@pytest.mark.parametrize("args, settings", REQUESTS)
def test_a_server_history_answers_byte_for_byte_as_a_file(histories, args, settings):
    path, url = histories
    settings = settings or Settings()
    request = parse_request(args, settings)
    answers, arrays, members = [], [], []
    for where in (path, url):
        with HistoryStore.open(where) as store:
            answer = clean(store, request, settings)
            answers.append(b"".join(answer.parts[:-1]))
            members.append((json.loads(answer.parts[-1][len(b'"History":') : -1]), store))
            arrays.append(clean_arrays(store, request, settings))
    assert answers[0] == answers[1]
    assert json.loads(answers[0] + b'"History":null}')["AfterCleanSamNum"] > 0
    for member, store in members:
        assert member == {"id": store.history_id, "store": store.location}
    assert members[1][0]["store"] == _postgres.mask_url(url)
    assert members[0][0]["id"] != members[1][0]["id"]  # two histories, two ids
    sqlite, server = arrays
    np.testing.assert_array_equal(sqlite.times, server.times)
    assert list(sqlite.values) == list(server.values)
    for name in sqlite.values:
        assert sqlite.values[name].tobytes() == server.values[name].tobytes()
    assert (sqlite.before, sqlite.after, sqlite.report) == (
        server.before,
        server.after,
        server.report,
    )


def _serve(history):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(skarvel.__file__)))
    return subprocess.Popen(
        [sys.executable, "-m", "skarvel", "serve", "--history", history, "--port", "0"]
        + ["--workers", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )


def _query(args):
    return ENDPOINT + "?" + "&".join(f"{k}={quote(v, safe='')}" for k, v in args.items())


def test_two_services_over_one_server_history_answer_the_same_bytes(histories):
    path, url = histories
    password = re.search(r"://[^:/@]+:([^@]+)@", url).group(1)
    procs = [_serve(url), _serve(url)]
    try:
        bases = []
        for proc in procs:
            line = proc.stdout.readline()
            assert line.startswith(f"serving {_postgres.mask_url(url)} at http://127.0.0.1:"), (
                line + proc.stderr.read()
            )
            assert password not in line
            with HistoryStore.open(url) as store:
                assert f"history {store.history_id} (Ctrl-C to stop)" in line
            bases.append(line.split(" at ")[1].split(ENDPOINT)[0])
        plain = [args for args, settings in REQUESTS if settings is None]
        with HistoryStore.open(path) as store:
            file_answers = [
                b"".join(clean(store, parse_request(a, Settings()), Settings()).parts[:-1])
                for a in plain
            ]
        for args, expected in zip(plain, file_answers):
            bodies = [requests.get(base + _query(args)).content for base in bases]
            assert bodies[0] == bodies[1]
            assert bodies[0].rsplit(b'"History":', 1)[0] == expected
            assert password.encode() not in bodies[0]
    finally:
        for proc in procs:
            proc.terminate()
            proc.communicate(timeout=60)


def test_skarvel_serve_names_a_server_it_cannot_reach(tmp_path):
    proc = _serve("postgresql://ops:pw-5521@127.0.0.1:1/history")
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 1 and out == ""
    (line,) = err.strip().splitlines()
    assert line.startswith("skarvel serve: error: cannot open history store")
    assert "the server cannot be reached" in line and "pw-5521" not in line
