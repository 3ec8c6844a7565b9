"""The cleaning service's answer is parsed once per driver call: the checks after the run
read what the driver parsed, never another text's parse, and the engine's bindings are
as they were once the call is over."""

from __future__ import annotations

import json
import types

import numpy as np
import pytest

import skarvel_recon
from skarvel import _recon_native as native
from skarvel.assessment import engine as host_engine
from skarvel.assessment.checks import after_run
from skarvel.assessment.engine import RecordedResponse, run_driver
from tests.support.http_fixture import CleaningService, FakeResponse, cleaning_answer

ROUTINES = [
    "Lars",
    "recon_fault_diagnosis_r",
    "recon_fault_diagnosis_r_c",
    "recon_fault_diagnosis_r_l",
]
NAMES = ["A", "B", "C", "D"]


def _model_record():
    from skarvel.monitoring.train import train_model

    rng = np.random.default_rng(7)
    latent = rng.normal(size=(400, 2))
    data = latent @ rng.normal(size=(2, 4)) + 0.3 * rng.normal(size=(400, 4)) + 10.0
    return train_model(data, NAMES, [("2021-01-01 00:00:00", "2021-01-02 00:00:00")], k=2)


RECORD = _model_record()


def _answer_text(seed: int = 1, samples: int = 60) -> str:
    info = RECORD["para"]["Model_info"]
    rng = np.random.default_rng(seed)
    mean, std = np.array(info["Train_X_mean"]), np.array(info["Train_X_std"])
    rows = mean + std * rng.normal(size=(samples, 4))
    stamps = [f"2021-02-01 {m // 60:02d}:{m % 60:02d}:00" for m in range(samples)]
    return json.dumps(cleaning_answer(rows.T.tolist(), stamps))


def _request():
    return {
        "Model_id": "m",
        "version": "v",
        "Test_Data": {
            "time": "2021-02-01 00:00:00,2021-02-01 01:00:00",
            "points": ",".join(NAMES),
            "interval": 60000,
        },
        "dead": "0,0,0,0",
        "limit": "0,0,0,0",
        "uplow": ";".join(["null,null"] * 4),
        "condition": "",
        "Test_Type": "SPE",
        "Limit_Value": RECORD["para"]["Model_info"]["QCUL_99"],
        "number_sample": 200,
        "expand": False,
        "assess": [
            {"number_fault_variable": 1, "low_f": f, "high_f": f} for f in ("3,0,0,0", "0,0,4,0")
        ],
    }


@pytest.fixture
def engine(monkeypatch):
    """skarvel_recon with the native routines and a model store of one model; the cleaning
    service is set per test (``use(body)``)."""
    config = types.SimpleNamespace(
        _CLEAN_IP="127.0.0.1:9", get_model_by_id_and_version=lambda model_id, version: RECORD
    )
    monkeypatch.setattr(skarvel_recon, "config", config)
    for name in ROUTINES:
        monkeypatch.setattr(skarvel_recon, name, getattr(native, name))
    return skarvel_recon


@pytest.fixture
def counted(monkeypatch):
    """Every call of json's loads, as (argument, result or exception)."""
    real = json.loads
    calls: list[tuple[object, object]] = []

    def loads(s, *args, **kwargs):
        try:
            value = real(s, *args, **kwargs)
        except Exception as exc:
            calls.append((s, exc))
            raise
        calls.append((s, value))
        return value

    monkeypatch.setattr(json, "loads", loads)
    return calls


def _bindings(engine):
    return {k: v for k, v in vars(engine).items()}


def _same_bindings(before, after):
    return before.keys() == after.keys() and all(after[k] is v for k, v in before.items())


def test_the_checks_after_a_run_read_the_answer_the_driver_parsed(engine, counted):
    body = _answer_text()
    with CleaningService(body) as service:
        engine.config._CLEAN_IP = service.address
        run = run_driver(engine, "main", _request(), seed=4)
    assert run.answer["CleanOrNot"] is True and len(run.answer["fdr_variable"]) == 2
    parses = [(s, v) for s, v in counted if s == body]
    assert len(parses) == 1  # the driver's own
    answer = run.exchange.answer()
    found = after_run(_request(), RECORD, run.exchange.answer())
    assert answer is parses[0][1]  # the very object the driver parsed
    assert answer == json.JSONDecoder().decode(body)
    assert [s for s, _ in counted if s == body] == [parses[0][0]]  # still one parse
    assert found.data is not None and found.data.values.shape == (60, 4)


@pytest.mark.parametrize(
    "body",
    [
        _answer_text(2),
        "<html>not a cleaning service</html>",
        _answer_text(3)[:-40],  # cut off: JSON that does not end
        json.dumps({"error": "bad-constraint", "message": "no"}),
    ],
    ids=["answer", "not-json", "cut-off", "refusal"],
)
def test_the_driver_answers_as_it_would_without_the_kept_parse(engine, monkeypatch, body):
    with CleaningService(body) as service:
        engine.config._CLEAN_IP = service.address
        kept = run_driver(engine, "main", _request(), seed=4)
        monkeypatch.setattr(host_engine, "bind_parse_once", lambda engine: None)
        plain = run_driver(engine, "main", _request(), seed=4)
    # The same answer, error reports (their tracebacks) included.
    assert kept.answer == plain.answer
    assert kept.exchange.text() == plain.exchange.text() == body
    assert repr(kept.exchange.answer()) == repr(plain.exchange.answer())


def test_a_text_not_json_is_parsed_once_too(engine, counted):
    body = _answer_text(5)[:-10]
    with CleaningService(body) as service:
        engine.config._CLEAN_IP = service.address
        run = run_driver(engine, "main", _request())
    assert run.answer[0]["CleanOrNot"] is False
    assert run.exchange.answer() is None and run.exchange.answer() is None
    # The driver's parse failed (nothing kept of it) and the host's once, then remembered.
    failed = [v for s, v in counted if s == body]
    assert len(failed) == 2 and all(isinstance(v, ValueError) for v in failed)


@pytest.mark.parametrize("replace", ["other text", "same response read again"])
def test_another_text_is_never_answered_from_the_drivers_parse(engine, counted, replace):
    body = _answer_text(6)
    with CleaningService(body) as service:
        engine.config._CLEAN_IP = service.address
        run = run_driver(engine, "main", _request())
    exchange = run.exchange
    driver_parse = exchange.answer()
    if replace == "other text":
        other = _answer_text(7)
        exchange.response = FakeResponse(other)
        assert exchange.answer() == json.JSONDecoder().decode(other) != driver_parse
    else:
        # The client's response decodes a new string: equal, but not the text the driver read.
        assert isinstance(exchange.response, RecordedResponse)
        exchange.response = RecordedResponse(exchange.response.response)
        again = exchange.answer()
        assert again == driver_parse and again is not driver_parse
    assert len(counted) == 2  # the driver's parse, and one here of the other text


def test_each_call_keeps_its_own_answer(engine):
    first, second = _answer_text(8), _answer_text(9)
    runs = []
    for body in (first, second):
        with CleaningService(body) as service:
            engine.config._CLEAN_IP = service.address
            runs.append(run_driver(engine, "main", _request(), seed=1))
    assert [r.exchange.answer() for r in runs] == [json.loads(first), json.loads(second)]
    assert runs[0].answer != runs[1].answer


class Interrupted(BaseException):
    pass


@pytest.mark.parametrize("failure", [None, ValueError("broken"), Interrupted("stop")])
def test_the_engines_bindings_are_put_back_after_the_call(engine, monkeypatch, failure):
    body = _answer_text(10)
    seen = {}

    def driver(info):
        # What a driver sees during the call: the stand-in, whose loads parses.
        seen["json"] = engine.json
        response = engine.requests.get(f"http://{engine.config._CLEAN_IP}/x")
        seen["parsed"] = engine.json.loads(response.text)
        if failure is not None:
            raise failure
        return {"CleanOrNot": True}

    monkeypatch.setattr(engine, "main", driver)
    with CleaningService(body) as service:
        engine.config._CLEAN_IP = service.address
        before = _bindings(engine)
        if isinstance(failure, Interrupted):
            with pytest.raises(Interrupted):
                run_driver(engine, "main", _request())
        else:
            run = run_driver(engine, "main", _request())
            assert run.exchange.answer() is seen["parsed"]
    assert seen["json"] is not json and seen["json"].dumps is json.dumps
    assert seen["parsed"] == json.loads(body)
    assert engine.json is json
    assert _same_bindings(before, _bindings(engine))


def test_a_json_binding_of_a_plants_own_is_left_alone(engine, monkeypatch, counted):
    body = _answer_text(11)
    own = types.SimpleNamespace(loads=lambda s: {"own": True, **json.JSONDecoder().decode(s)})
    seen = []

    def driver(info):
        seen.append(engine.json)
        response = engine.requests.get(f"http://{engine.config._CLEAN_IP}/x")
        engine.json.loads(response.text)
        return {"CleanOrNot": True}

    monkeypatch.setattr(engine, "main", driver)
    monkeypatch.setattr(engine, "json", own, raising=False)
    with CleaningService(body) as service:
        engine.config._CLEAN_IP = service.address
        run = run_driver(engine, "main", _request())
    assert seen == [own] and engine.json is own
    # The host's own parse of the answer, not the plant's.
    assert run.exchange.answer() == json.JSONDecoder().decode(body)
    assert len(counted) == 1


def test_an_exchange_travels_without_its_calls_parse(engine):
    import pickle

    body = _answer_text(12)
    with CleaningService(body) as service:
        engine.config._CLEAN_IP = service.address
        run = run_driver(engine, "main", _request())
    parsed = run.exchange.answer()
    copy = pickle.loads(pickle.dumps(run.exchange))
    assert copy.url == run.exchange.url and copy.status == 200
    again = copy.answer()  # parsed here, from the text the copy carries
    assert again == parsed and again is not parsed
    assert run.exchange.answer() is parsed
