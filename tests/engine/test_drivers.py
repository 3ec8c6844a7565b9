"""The drivers main and cleanmain: the assessment result, the single-test
result, the error document and what passes through, with the engine and the
HTTP client replaced by fakes rebound in the module namespace."""

from __future__ import annotations

import gc
import json
import math
import operator
import re
import sys
import traceback
import types
import weakref
from collections.abc import Callable
from typing import Any

import config
import numpy as np
import pytest

import skarvel_recon
from tests.support.http_fixture import (
    AMPLITUDES,
    MODEL_ID,
    POINTS,
    VERSION,
    CleaningService,
    FakeRequests,
    amplitude_text,
    cleaning_answer,
    model_record,
    sample_request,
)
from tests.support.names import CLEANMAIN_ADDED_KEYS as ADDED_KEYS
from tests.support.names import MAIN_KEYS, RECORD_KEYS
from tests.support.source_lines import pointed_line

# The binding made at load, before any test rebinds the name.
NATIVE_PCA = skarvel_recon.pca


class Record(dict):
    """A pca result record that can be watched with a weak reference."""


class FakePca:
    """Stands in for pca: records its arguments, answers a ten-key record whose
    per-variable entries tell the variables apart."""

    def __init__(self) -> None:
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
        self.fail: BaseException | None = None

    def __call__(self, *args: Any, **kwargs: Any) -> Record:
        self.calls.append((args, kwargs))
        if self.fail is not None:
            raise self.fail
        n = len(args[6])
        return Record(
            fdr_variable=[round(0.1 * i, 3) for i in range(n)],
            far_variable=[round(0.01 * i, 3) for i in range(n)],
            Reconstruction_precision=[i + 0.5 for i in range(n)],
            error_data=[[0.0]] * n,
            test_data=[[1.0]] * n,
            original_line=[0.25],
            time_stamp=["t0"],
            max_recon=[(0.0, 0.0)] * n,
            mean=[0.0] * n,
            std=[1.0] * n,
        )


class Ctx:
    def __init__(self, monkeypatch: pytest.MonkeyPatch) -> None:
        self.monkeypatch = monkeypatch
        self.request: Any = sample_request()
        # cleanmain's own keys; main ignores them.
        self.request.update(
            number_fault_variable=1, low_f=amplitude_text(0), high_f=amplitude_text(0)
        )
        self.record: Any = model_record()
        self.answer: Any = cleaning_answer(
            [[float(i * 10 + j) for j in range(5)] for i in range(9)]
        )
        self.http = FakeRequests("")
        self.pca = FakePca()
        monkeypatch.setattr(skarvel_recon, "requests", self.http)
        monkeypatch.setattr(skarvel_recon, "pca", self.pca)

    def run(self, driver: str = "main") -> Any:
        self.monkeypatch.setitem(config.MODELS, (MODEL_ID, VERSION), self.record)
        self.http.body = self.answer if isinstance(self.answer, str) else json.dumps(self.answer)
        return getattr(skarvel_recon, driver)(self.request)

    def ok(self, driver: str = "main") -> Any:
        result = self.run(driver)
        assert isinstance(result, dict), result[0]["msg"]
        return result

    def error(self, driver: str = "main") -> str:
        result = self.run(driver)
        assert isinstance(result, list) and len(result) == 1, result
        (doc,) = result
        assert list(doc) == ["CleanOrNot", "msg"]
        assert doc["CleanOrNot"] is False
        assert isinstance(doc["msg"], str) and doc["msg"].startswith(
            "Traceback (most recent call last):\n"
        )
        assert f"in skarvel_recon.{driver}\n" in doc["msg"]
        return doc["msg"]


def last_line(msg: str) -> str:
    return msg.rstrip("\n").splitlines()[-1]


@pytest.fixture
def ctx(monkeypatch: pytest.MonkeyPatch) -> Ctx:
    return Ctx(monkeypatch)


def test_sample_request_assesses_every_point(ctx: Ctx) -> None:
    result = ctx.ok()
    assert list(result) == MAIN_KEYS
    assert result["time"] == "2021-07-14 15:41:04"
    assert result["BeforeCleanSamNum"] == 288 and result["AfterCleanSamNum"] == 5
    assert result["amplitude"] == AMPLITUDES
    assert result["CleanOrNot"] is True
    # Entry k of each series is the value of point k, from run k.
    assert result["fdr_variable"] == [round(0.1 * k, 3) for k in range(9)]
    assert result["far_variable"] == [round(0.01 * k, 3) for k in range(9)]
    assert result["Reconstruction_precision"] == [k + 0.5 for k in range(9)]
    # One exchange, nine engine runs with twelve positional arguments.
    assert len(ctx.http.calls) == 1
    assert len(ctx.pca.calls) == 9
    first = ctx.pca.calls[0][0]
    for k, (args, kwargs) in enumerate(ctx.pca.calls):
        assert kwargs == {} and len(args) == 12
        (
            model,
            lock,
            data,
            number_sample,
            nfv,
            low_f,
            high_f,
            test_type,
            limit,
            time_data,
            spe,
            expand,
        ) = args
        assert model is ctx.record["para"]["Model_info"]
        assert lock == [] and lock is first[1]
        assert data is first[2] and time_data is first[9]
        assert data.shape == (5, 9) and time_data.shape == (5, 1)
        assert (number_sample, nfv, test_type, limit) == (5000, 1, "FAI", 1.359)
        expected = [AMPLITUDES[k] if i == k else 0.0 for i in range(9)]
        assert low_f == expected and high_f == expected
        assert all(type(v) is float for v in low_f + high_f)
        assert spe is False and expand is False


def test_engine_is_looked_up_at_every_run(ctx: Ctx, monkeypatch) -> None:
    ctx.request["assess"] = ctx.request["assess"][:2]
    second = FakePca()
    calls = []

    def first(*args):
        calls.append("first")
        # Rebinding during the loop changes the next specification's engine.
        monkeypatch.setattr(skarvel_recon, "pca", second)
        return ctx.pca(*args)

    monkeypatch.setattr(skarvel_recon, "pca", first)
    ctx.ok()
    assert calls == ["first"] and len(second.calls) == 1


@pytest.mark.parametrize("present,value", [(False, None), (True, False), (True, 0), (True, "yes")])
def test_expand_defaults_only_when_absent(ctx: Ctx, present: bool, value: Any) -> None:
    ctx.request["assess"] = ctx.request["assess"][:1]
    if present:
        ctx.request["expand"] = value
    else:
        del ctx.request["expand"]
    ctx.ok()
    ctx.ok("cleanmain")
    expected = value if present else True
    assert [args[11] for args, _ in ctx.pca.calls] == [expected, expected]


@pytest.mark.parametrize(
    "high_f,low_f,t_index,amplitude",
    [
        ("0,nan,5", "0,0,5", 1, math.nan),
        ("-0.0,0,2", "0,0,2", 2, 2.0),
        ("0e5, 3 ,0", "0,3,0", 1, 3.0),
        ("-inf,1,1", "1,1,1", 0, -math.inf),
    ],
)
def test_t_index_is_the_first_non_zero_upper_amplitude(
    ctx: Ctx, high_f, low_f, t_index, amplitude
) -> None:
    ctx.request["assess"] = [{"number_fault_variable": 1, "low_f": low_f, "high_f": high_f}]
    result = ctx.ok()
    assert result["fdr_variable"] == [round(0.1 * t_index, 3)]
    assert result["far_variable"] == [round(0.01 * t_index, 3)]
    assert result["Reconstruction_precision"] == [t_index + 0.5]
    (got,) = result["amplitude"]
    assert type(got) is float
    assert (math.isnan(got) and math.isnan(amplitude)) or got == amplitude


def test_empty_assess_still_queries_store_and_service(ctx: Ctx) -> None:
    ctx.request["assess"] = []
    result = ctx.ok()
    assert list(result) == MAIN_KEYS
    assert [
        result[k] for k in ["amplitude", "far_variable", "fdr_variable", "Reconstruction_precision"]
    ] == [[], [], [], []]
    assert len(ctx.http.calls) == 1 and ctx.pca.calls == []


def test_result_time_without_time_is_the_earliest_training_start(ctx: Ctx) -> None:
    del ctx.request["Test_Data"]["time"]
    ctx.record["trainTime"] = [
        {"st": "b", "et": "1"},
        {"st": "a", "et": "2"},
        {"st": "c", "et": "3"},
    ]
    assert ctx.ok()["time"] == "a"
    assert ctx.ok("cleanmain")["time"] == "a"


def test_result_time_is_the_text_before_the_first_comma(ctx: Ctx) -> None:
    ctx.request["Test_Data"]["time"] = "a,b;c,d"
    assert ctx.ok()["time"] == "a"


def test_cleanmain_returns_the_record_with_five_added_keys(ctx: Ctx) -> None:
    ctx.request["low_f"] = ctx.request["high_f"] = "3.31,0,0,0,0,0,0,0,0"
    result = ctx.ok("cleanmain")
    assert list(result) == RECORD_KEYS + ADDED_KEYS
    assert result["amplitude"] == [3.31] + [0.0] * 8
    assert all(type(v) is float for v in result["amplitude"])
    assert result["time"] == "2021-07-14 15:41:04"
    assert result["BeforeCleanSamNum"] == 288 and result["AfterCleanSamNum"] == 5
    assert result["CleanOrNot"] is True
    ((args, kwargs),) = ctx.pca.calls
    assert len(args) == 12 and kwargs == {}
    assert args[3:5] == (5000, 1)
    assert args[5] == args[6] == [3.31] + [0.0] * 8
    assert args[2].shape == (5, 9)


def test_cleanmain_with_supplied_data(ctx: Ctx) -> None:
    supplied = [[1, 2, 3, 4, 5, 6, 7, 8, 9], [9, 8, 7, 6, 5, 4, 3, 2, 1]]
    ctx.request["data"] = supplied
    ctx.request["high_f"] = "0,0,0,0,0,0,0,0,0"  # no failure for cleanmain
    result = ctx.ok("cleanmain")
    ((args, _),) = ctx.pca.calls
    # Rows as supplied, no transpose; the fetched time stamps stay.
    assert args[2].dtype == np.float64 and args[2].tolist() == supplied
    assert args[9].shape == (5, 1)
    assert len(ctx.http.calls) == 1
    assert result["amplitude"] == [0.0] * 9


# Spellings float() reads, each as one amplitude: the plain decimals are read
# without calling float(), the rest by float() itself; both must give its bits.
AMPLITUDE_SPELLINGS = [
    "4.5",
    "-0",
    "0.1",
    "1.",
    ".5",
    "-.5e+2",
    "1E-3",
    "007",
    "0.30000000000000004",
    "2.2250738585072014e-308",
    "4.9e-324",
    "2e-324",
    "1e-400",
    "1e400",
    "1.7976931348623157e308",
    "1.7976931348623159e308",
    "123456789012345678901234567890",
    "9007199254740993",
    " 3",
    "3 ",
    "+1",
    "1_0",
    "inf",
    "-nan",
    "Infinity",
    "\u0661\u0662",
]


# Plain decimals within the floats' range only: a text of them is read in one pass.
PLAIN_SPELLINGS = [x for x in AMPLITUDE_SPELLINGS[:18] if "e4" not in x and "e-4" not in x]
PLAIN_SPELLINGS = [x for x in PLAIN_SPELLINGS if x not in ("2e-324", "1.7976931348623159e308")]


@pytest.mark.parametrize("spellings", [AMPLITUDE_SPELLINGS, PLAIN_SPELLINGS], ids=["all", "plain"])
def test_amplitudes_are_read_as_float_reads_them(ctx: Ctx, spellings: list[str]) -> None:
    text = ",".join(spellings)
    ctx.request["low_f"] = ctx.request["high_f"] = text
    ctx.ok("cleanmain")
    ((args, _),) = ctx.pca.calls
    expected = [float(x) for x in spellings]
    for got in (args[5], args[6]):
        assert all(type(v) is float for v in got)
        assert [v.hex() for v in got] == [v.hex() for v in expected]


@pytest.mark.parametrize("bad", ["1e", "-", ".", "1-2", "e5", "--1", "1e5.3", "0x10", "1.2.3", ""])
def test_an_unreadable_amplitude_fails_as_float_fails(ctx: Ctx, bad: str) -> None:
    ctx.request["assess"] = [{"number_fault_variable": 1, "low_f": f"0,{bad}", "high_f": "0,1"}]
    with pytest.raises(ValueError) as expected:
        float(bad)
    assert last_line(ctx.error()) == f"ValueError: {expected.value}"


@pytest.mark.parametrize(
    "series",
    [
        pytest.param([[0.5, -0.0, 1e-310], [math.inf, -math.inf, 2.0]], id="floats"),
        pytest.param([[1, 2, 3], [4, 5, 6]], id="ints"),
        pytest.param([[1.5, 2, 3.5], [4.0, 5.0, 6.0]], id="mixed"),
        pytest.param([[True, 0.5, 1.0], [1.0, 2.0, 3.0]], id="bool"),
        pytest.param([[1.0, 2.0, 3.0], [4.0, 5.0]], id="ragged"),
        pytest.param([[1.0, 2.0, 3.0], "abc"], id="text-row"),
        pytest.param([[1.0, None, 3.0], [4.0, 5.0, 6.0]], id="null"),
        pytest.param([[1.0, 2.0, 3.0], [[4.0], 5.0, 6.0]], id="nested"),
    ],
)
def test_the_answers_series_become_the_array_numpy_makes(ctx: Ctx, series) -> None:
    ctx.answer = cleaning_answer(series, [f"t{i}" for i in range(3)])
    try:
        expected = np.array(json.loads(json.dumps(series)), dtype=float).T
    except (ValueError, TypeError) as e:
        assert last_line(ctx.error("cleanmain")) == f"{type(e).__name__}: {e}"
        return
    ctx.ok("cleanmain")
    ((args, _),) = ctx.pca.calls
    data = args[2]
    assert type(data) is np.ndarray and data.dtype == np.float64
    assert data.shape == expected.shape and data.strides == expected.strides
    assert data.base is not None and data.base.flags.owndata
    assert data.tobytes() == expected.tobytes()


# The host's own description of a failure, computed here independently.
def host(fail: Callable[[], Any]) -> str:
    try:
        fail()
    except Exception as e:
        return traceback.format_exception_only(type(e), e)[-1].rstrip("\n")
    raise AssertionError("expected a failure")


def _walk(target: Any, keys: list[str]) -> Any:
    for key in keys:
        target = target[int(key)] if isinstance(target, list) else target[key]
    return target


def drop(path: str):
    def mutate(c: Ctx) -> None:
        root, *keys = path.split(".")
        del _walk(getattr(c, root), keys[:-1])[keys[-1]]

    return mutate


def put(path: str, value: Any):
    def mutate(c: Ctx) -> None:
        root, *keys = path.split(".")
        if not keys:
            setattr(c, root, value)
            return
        _walk(getattr(c, root), keys[:-1])[keys[-1]] = value

    return mutate


def both(*mutations):
    def mutate(c: Ctx) -> None:
        for m in mutations:
            m(c)

    return mutate


def raising_store(c: Ctx) -> None:
    def lookup(model_id, version):
        raise LookupError(f"no model {model_id} of version {version}")

    c.monkeypatch.setattr(config, "get_model_by_id_and_version", lookup)


RAGGED = [[1.0, 2.0], [3.0]]
EIGHT = "1,1,1,1,1,1,1,1"

# (mutation, last line of msg, GETs sent, pca runs) for the shared front half.
FRONT = [
    ("Model_id", drop("request.Model_id"), "KeyError: 'Model_id'", 0),
    ("version", drop("request.version"), "KeyError: 'version'", 0),
    (
        "not-a-mapping",
        put("request", ["Model_id"]),
        "TypeError: list indices must be integers or slices, not str",
        0,
    ),
    ("record-none", put("record", None), "TypeError: 'NoneType' object is not subscriptable", 0),
    ("store-raises", raising_store, f"LookupError: no model {MODEL_ID} of version {VERSION}", 0),
    ("pointInfo", drop("record.pointInfo"), "KeyError: 'pointInfo'", 0),
    ("Test_Data", drop("request.Test_Data"), "KeyError: 'Test_Data'", 0),
    (
        "Test_Data-text",
        put("request.Test_Data", "x"),
        host(lambda: operator.getitem("x", "interval")),
        0,
    ),
    ("interval", drop("request.Test_Data.interval"), "KeyError: 'interval'", 0),
    (
        "pointInfo-len",
        put("record.pointInfo", 3),
        "TypeError: object of type 'int' has no len()",
        0,
    ),
    ("points", drop("request.Test_Data.points"), "KeyError: 'points'", 0),
    (
        "points-list",
        put("request.Test_Data.points", POINTS),
        "AttributeError: 'list' object has no attribute 'split'",
        0,
    ),
    (
        "time-no-comma",
        put("request.Test_Data.time", "2021-07-14 15:41:04"),
        "IndexError: list index out of range",
        0,
    ),
    (
        "time-list",
        put("request.Test_Data.time", ["a", "b"]),
        "AttributeError: 'list' object has no attribute 'split'",
        0,
    ),
    (
        "trainTime",
        both(drop("request.Test_Data.time"), drop("record.trainTime")),
        "KeyError: 'trainTime'",
        0,
    ),
    (
        "trainTime-et",
        both(drop("request.Test_Data.time"), drop("record.trainTime.0.et")),
        "KeyError: 'et'",
        0,
    ),
    ("para", drop("record.para"), "KeyError: 'para'", 0),
    ("Model_info", drop("record.para.Model_info"), "KeyError: 'Model_info'", 0),
    ("condition", drop("request.condition"), "KeyError: 'condition'", 0),
    (
        "condition-int",
        put("request.condition", 5),
        "AttributeError: 'int' object has no attribute 'replace'",
        0,
    ),
    ("dead", drop("request.dead"), "KeyError: 'dead'", 0),
    ("limit", drop("request.limit"), "KeyError: 'limit'", 0),
    ("uplow", drop("request.uplow"), "KeyError: 'uplow'", 0),
    ("dead-short", put("request.dead", EIGHT), "IndexError: list index out of range", 0),
    (
        "limit-short",
        put("request.limit", "0,0,0,0,0,0,0,0"),
        "IndexError: list index out of range",
        0,
    ),
    (
        "uplow-short",
        both(put("request.limit", "0,0,0,0,0,0,0,0,1"), put("request.uplow", "1,2;" * 7 + "1,2")),
        "IndexError: list index out of range",
        0,
    ),
    (
        "single-bound",
        both(put("request.limit", "1,0,0,0,0,0,0,0,0"), put("request.uplow", "5")),
        "IndexError: list index out of range",
        0,
    ),
    (
        "not-json",
        put("answer", "<html>busy</html>"),
        host(lambda: json.loads("<html>busy</html>")),
        1,
    ),
    ("ClearData", drop("answer.ClearData"), "KeyError: 'ClearData'", 1),
    ("TimeData", drop("answer.TimeData"), "KeyError: 'TimeData'", 1),
    ("ragged", put("answer.ClearData", RAGGED), host(lambda: np.array(RAGGED, dtype=float)), 1),
    (
        "non-numeric",
        put("answer.ClearData", [["1", "x"]]),
        host(lambda: np.array([["1", "x"]], dtype=float)),
        1,
    ),
    (
        "no-series",
        both(put("answer.ClearData", []), put("answer.TimeData", [])),
        host(lambda: np.array([], dtype=object).reshape(0, -1)),
        1,
    ),
    (
        "TimeData-S+1",
        put("answer.TimeData", ["a"] * 6),
        host(lambda: np.array(["a"] * 6, dtype=object).reshape(5, -1)),
        1,
    ),
]

MAIN_ONLY = [
    ("Test_Type", drop("request.Test_Type"), "KeyError: 'Test_Type'", 1, 0),
    ("Limit_Value", drop("request.Limit_Value"), "KeyError: 'Limit_Value'", 1, 0),
    ("number_sample", drop("request.number_sample"), "KeyError: 'number_sample'", 1, 0),
    ("assess", drop("request.assess"), "KeyError: 'assess'", 1, 0),
    ("assess-int", put("request.assess", 5), "TypeError: 'int' object is not iterable", 1, 0),
    (
        "nfv",
        drop("request.assess.0.number_fault_variable"),
        "KeyError: 'number_fault_variable'",
        1,
        0,
    ),
    ("low_f", drop("request.assess.0.low_f"), "KeyError: 'low_f'", 1, 0),
    ("high_f", drop("request.assess.0.high_f"), "KeyError: 'high_f'", 1, 0),
    (
        "low_f-empty-item",
        put("request.assess.0.low_f", "3.31,,0"),
        "ValueError: could not convert string to float: ''",
        1,
        0,
    ),
    (
        "high_f-word",
        put("request.assess.0.high_f", "3.31,x"),
        "ValueError: could not convert string to float: 'x'",
        1,
        0,
    ),
    (
        "low_f-list",
        put("request.assess.0.low_f", [3.31]),
        "AttributeError: 'list' object has no attribute 'split'",
        1,
        0,
    ),
    (
        "high_f-zero",
        put("request.assess.0.high_f", "0,0,0"),
        host(lambda: np.nonzero([0.0, 0.0, 0.0])[0][0]),
        1,
        1,
    ),
    ("second-spec", drop("request.assess.1.low_f"), "KeyError: 'low_f'", 1, 1),
    ("Before", drop("answer.BeforeCleanSamNum"), "KeyError: 'BeforeCleanSamNum'", 1, 9),
    ("After", drop("answer.AfterCleanSamNum"), "KeyError: 'AfterCleanSamNum'", 1, 9),
]

CLEANMAIN_ONLY = [
    (
        "number_sample-first",
        both(drop("request.number_sample"), drop("request.number_fault_variable")),
        "KeyError: 'number_sample'",
        1,
        0,
    ),
    ("nfv", drop("request.number_fault_variable"), "KeyError: 'number_fault_variable'", 1, 0),
    ("low_f", drop("request.low_f"), "KeyError: 'low_f'", 1, 0),
    ("high_f", drop("request.high_f"), "KeyError: 'high_f'", 1, 0),
    (
        "low_f-before-Test_Type",
        both(drop("request.low_f"), drop("request.Test_Type")),
        "KeyError: 'low_f'",
        1,
        0,
    ),
    ("Limit_Value", drop("request.Limit_Value"), "KeyError: 'Limit_Value'", 1, 0),
    ("data-ragged", put("request.data", RAGGED), host(lambda: np.array(RAGGED, dtype=float)), 1, 0),
    ("After", drop("answer.AfterCleanSamNum"), "KeyError: 'AfterCleanSamNum'", 1, 1),
]


@pytest.mark.parametrize("driver", ["main", "cleanmain"])
@pytest.mark.parametrize("name,mutate,expected,gets", FRONT, ids=[c[0] for c in FRONT])
def test_malformed_front_half(ctx: Ctx, driver, name, mutate, expected, gets) -> None:
    mutate(ctx)
    msg = ctx.error(driver)
    assert last_line(msg) == expected
    assert len(ctx.http.calls) == gets
    assert ctx.pca.calls == []


@pytest.mark.parametrize(
    "driver,name,mutate,expected,gets,runs",
    [("main", *c) for c in MAIN_ONLY] + [("cleanmain", *c) for c in CLEANMAIN_ONLY],
    ids=[f"main-{c[0]}" for c in MAIN_ONLY] + [f"cleanmain-{c[0]}" for c in CLEANMAIN_ONLY],
)
def test_malformed_back_half(ctx: Ctx, driver, name, mutate, expected, gets, runs) -> None:
    mutate(ctx)
    msg = ctx.error(driver)
    assert last_line(msg) == expected
    assert len(ctx.http.calls) == gets
    assert len(ctx.pca.calls) == runs


def test_engine_failure_report_carries_the_call_levels(ctx: Ctx) -> None:
    def pca(*args):
        raise ValueError("engine says no")

    ctx.monkeypatch.setattr(skarvel_recon, "pca", pca)
    msg = ctx.error()
    lines = msg.splitlines()
    main_at = next(i for i, s in enumerate(lines) if s.endswith("in skarvel_recon.main"))
    pca_at = next(i for i, s in enumerate(lines) if s.endswith(", in pca"))
    assert main_at < pca_at
    assert 'File "skarvel_recon/' in lines[main_at] and '.cpp", line ' in lines[main_at]
    assert last_line(msg) == "ValueError: engine says no"


@pytest.mark.parametrize(
    "driver,part,key",
    [
        ("main", "request", "Model_id"),
        ("main", "request", "Test_Data"),
        ("main", "request", "assess"),
        ("cleanmain", "request", "number_sample"),
        ("main", "record", "pointInfo"),
        ("cleanmain", "answer", "ClearData"),
    ],
)
def test_report_entry_points_at_the_statement_reading_the_key(ctx: Ctx, driver, part, key) -> None:
    del {"request": ctx.request, "record": ctx.record, "answer": ctx.answer}[part][key]
    msg = ctx.error(driver)
    assert last_line(msg) == f"KeyError: '{key}'"
    # The driver's entry in the report, read back as a traceback entry.
    found = re.search(rf'File "([^"]+)", line (\d+), in skarvel_recon\.{driver}\n', msg)
    assert found, msg
    entry = traceback.FrameSummary(found[1], int(found[2]), f"skarvel_recon.{driver}")
    assert key in pointed_line(entry)


def test_native_engine_entries_appear_in_the_report(ctx: Ctx, monkeypatch) -> None:
    # The module's own pca, failing on an empty parameter block.
    monkeypatch.setattr(skarvel_recon, "pca", NATIVE_PCA)
    ctx.record["para"]["Model_info"] = {}
    ctx.request["assess"] = ctx.request["assess"][:1]
    msg = ctx.error()
    names = [line.rsplit(" in ", 1)[-1] for line in msg.splitlines() if line.startswith("  File ")]
    assert names[:2] == ["skarvel_recon.main", "skarvel_recon.pca"]
    assert ": " in last_line(msg)


class FlakyEntry(dict):
    """A training period whose start can be read once (for the period list)
    and then fails (in the sort key)."""

    def __getitem__(self, key):
        if key == "st":
            self["reads"] = self.get("reads", 0) + 1
            if self["reads"] > 1:
                raise KeyError("st")
        return dict.__getitem__(self, key)


@pytest.mark.parametrize(
    "driver,entry",
    [("main", "skarvel_recon.main.lambda1"), ("cleanmain", "skarvel_recon.cleanmain.lambda")],
)
def test_sort_key_failure_has_its_own_entry(ctx: Ctx, driver: str, entry: str) -> None:
    del ctx.request["Test_Data"]["time"]
    ctx.record["trainTime"] = [FlakyEntry(st="b", et="c"), FlakyEntry(st="a", et="d")]
    msg = ctx.error(driver)
    names = [line.rsplit(" in ", 1)[-1] for line in msg.splitlines() if line.startswith("  File ")]
    assert names.index(f"skarvel_recon.{driver}") < names.index(entry)
    assert last_line(msg) == "KeyError: 'st'"


def test_incomparable_training_starts_fail(ctx: Ctx) -> None:
    del ctx.request["Test_Data"]["time"]
    ctx.record["trainTime"] = [{"st": "a", "et": "b"}, {"st": 1, "et": 2}]
    assert last_line(ctx.error()) == host(lambda: sorted(["a", 1]))


def test_empty_training_periods_fail_at_the_result_time(ctx: Ctx) -> None:
    del ctx.request["Test_Data"]["time"]
    ctx.record["trainTime"] = []
    assert last_line(ctx.error()) == "IndexError: list index out of range"
    assert len(ctx.pca.calls) == 9


class Missing(dict):
    """A mapping whose absent keys raise `error` instead of KeyError."""

    def __init__(self, *args, error: BaseException, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.error = error

    def __missing__(self, key):
        raise self.error


class OtherKeyError(KeyError):
    pass


@pytest.mark.parametrize(
    "driver,where,key",
    [
        ("main", "Test_Data", "time"),
        ("main", "request", "expand"),
        ("cleanmain", "request", "data"),
    ],
)
@pytest.mark.parametrize(
    "error,falls_back", [(LookupError("not a KeyError"), False), (OtherKeyError("absent"), True)]
)
def test_fallbacks_answer_only_a_failed_key_lookup(
    ctx: Ctx, driver, where, key, error, falls_back
) -> None:
    ctx.request["assess"] = ctx.request["assess"][:1]
    if where == "Test_Data":
        ctx.request["Test_Data"] = Missing(ctx.request["Test_Data"], error=error)
        ctx.request["Test_Data"].pop(key, None)
    else:
        ctx.request = Missing(ctx.request, error=error)
        ctx.request.pop(key, None)
    if falls_back:
        ctx.ok(driver)
    else:
        assert last_line(ctx.error(driver)) == "LookupError: not a KeyError"


class Interrupting:
    def __init__(self, error: BaseException) -> None:
        self.error = error

    def __bool__(self) -> bool:
        raise self.error


@pytest.mark.parametrize("driver", ["main", "cleanmain"])
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_interruption_and_exit_pass_through(ctx: Ctx, driver: str, error: BaseException) -> None:
    ctx.pca.fail = error
    with pytest.raises(type(error)) as info:
        ctx.run(driver)
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)]
    assert f"skarvel_recon.{driver}" in names
    assert names.count(f"skarvel_recon.{driver}") == 1


def test_interruption_while_reading_a_lock_flag_passes_through(ctx: Ctx) -> None:
    ctx.record["pointInfo"][2]["lock"] = Interrupting(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        ctx.run()
    assert ctx.http.calls == []


def test_a_failure_while_reporting_leaves_the_driver(ctx: Ctx, monkeypatch) -> None:
    def format_exc():
        raise RuntimeError("no report")

    monkeypatch.setattr(skarvel_recon, "traceback", types.SimpleNamespace(format_exc=format_exc))
    del ctx.request["Model_id"]
    with pytest.raises(RuntimeError) as info:
        ctx.run()
    # Chained to the failure that was being handled.
    assert isinstance(info.value.__context__, KeyError)
    assert "skarvel_recon.main" in [e.name for e in traceback.extract_tb(info.value.__traceback__)]


def test_report_is_formatted_while_handling_and_the_handled_exception_is_restored(
    ctx: Ctx, monkeypatch
) -> None:
    seen = []

    def format_exc():
        seen.append(sys.exc_info())
        return traceback.format_exc()

    monkeypatch.setattr(skarvel_recon, "traceback", types.SimpleNamespace(format_exc=format_exc))
    del ctx.request["version"]
    outer = ValueError("outer")
    try:
        raise outer
    except ValueError:
        msg = ctx.error()
        assert sys.exc_info()[1] is outer
    assert sys.exc_info() == (None, None, None)
    ((kind, value, tb),) = seen
    assert kind is KeyError and value.args == ("version",) and tb is value.__traceback__
    assert traceback.extract_tb(tb)[0].name == "skarvel_recon.main"
    assert last_line(msg) == "KeyError: 'version'"


def test_nothing_is_kept_alive(ctx: Ctx) -> None:
    class Info(dict):
        pass

    class Boom(Exception):
        pass

    engine: dict[str, Any] = {}
    # One rebinding for the whole test (monkeypatch keeps what it replaces).
    ctx.monkeypatch.setattr(skarvel_recon, "pca", lambda *args: engine["run"](*args))
    ctx.monkeypatch.setitem(config.MODELS, (MODEL_ID, VERSION), ctx.record)
    ctx.http.body = json.dumps(ctx.answer)

    def run_once(driver: str, fail: bool) -> tuple[weakref.ref, weakref.ref]:
        request = Info(ctx.request)
        request["assess"] = ctx.request["assess"][:2]
        records: list[Record] = []
        error = Boom("x") if fail else None

        def pca(*args):
            if error is not None:
                raise error
            records.append(FakePca()(*args))
            return records[-1]

        engine["run"] = pca
        result = getattr(skarvel_recon, driver)(request)
        engine.clear()
        assert isinstance(result, list) == fail
        # Everything local dies with this frame.
        return weakref.ref(request), weakref.ref(error if fail else records[-1])

    record_refs = sys.getrefcount(ctx.record)
    for driver in ["main", "cleanmain"]:
        for fail in [False, True]:
            for _ in range(3):
                refs = run_once(driver, fail)
                gc.collect()
                assert [r() for r in refs] == [None, None], (driver, fail)
    after = sys.getrefcount(ctx.record)  # outside the assert: its rewriting holds operands
    assert after == record_refs


def test_end_to_end_over_loopback_http_with_the_real_client(ctx: Ctx, monkeypatch) -> None:
    import requests

    monkeypatch.setattr(skarvel_recon, "requests", requests)
    monkeypatch.setattr(config, "_CLEAN_TIMEOUT", 10, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    with CleaningService(ctx.answer) as service:
        monkeypatch.setattr(config, "_CLEAN_IP", service.address)
        result = ctx.run()
        clean = ctx.run("cleanmain")
    assert len(service.paths) == 2
    assert result["amplitude"] == AMPLITUDES and result["AfterCleanSamNum"] == 5
    assert list(clean) == RECORD_KEYS + ADDED_KEYS


def _trained_model(data: np.ndarray, k: int) -> dict[str, Any]:
    mean = data.mean(axis=0)
    std = data.std(axis=0, ddof=1)
    corr = np.corrcoef((data - mean) / std, rowvar=False)
    values, vectors = np.linalg.eigh(corr)
    order = np.argsort(values)[::-1]
    values, vectors = values[order], vectors[:, order]
    return {
        "Train_X_mean": mean.tolist(),
        "Train_X_std": std.tolist(),
        "featValue": values.tolist(),
        "featVec": vectors.tolist(),
        "K": k,
        "T2CUL_99": 13.0,
        "QCUL_99": float(values[k:].sum() * 3.0),
    }


def test_sample_request_with_the_real_engine(monkeypatch) -> None:
    """The sample request end to end with the module's own pca and the fixture
    recon routines (tests/support/siblings/recon.py); no fake engine."""
    rng = np.random.default_rng(7)
    samples = 60
    latent = rng.normal(size=(samples, 3))
    data = latent @ rng.normal(size=(3, 9)) + 0.3 * rng.normal(size=(samples, 9)) + 50.0
    record = model_record(model_info=_trained_model(data, 3))
    monkeypatch.setitem(config.MODELS, (MODEL_ID, VERSION), record)
    http = FakeRequests(cleaning_answer(data.T.tolist()))
    monkeypatch.setattr(skarvel_recon, "requests", http)
    request = sample_request()
    request["number_sample"] = 50  # the sample's 5000 rows per point would only slow the suite down
    np.random.seed(11)
    __import__("random").seed(11)
    result = skarvel_recon.main(request)
    if isinstance(result, list) and last_line(result[0]["msg"]).startswith("NotImplementedError"):
        pytest.xfail("engine not merged")
    assert isinstance(result, dict), result[0]["msg"]
    assert list(result) == MAIN_KEYS
    assert result["time"] == "2021-07-14 15:41:04"
    assert result["amplitude"] == AMPLITUDES
    assert result["CleanOrNot"] is True
    for key in ["far_variable", "fdr_variable"]:
        assert len(result[key]) == 9
        assert all(isinstance(v, float) and 0.0 <= v <= 1.0 for v in result[key]), result[key]
    assert all(isinstance(v, float) and v >= 0.0 for v in result["Reconstruction_precision"])
