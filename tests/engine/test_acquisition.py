"""Request preparation and data acquisition: the request document, the model
store, the cleaning-service query and the shaping of its answer, observed
through the drivers with fakes rebound in the module namespace."""

from __future__ import annotations

import json
import re
import types
from typing import Any
from urllib.parse import quote, unquote, urlsplit

import config
import numpy as np
import PCA_Test
import pytest
import requests

import skarvel_recon
from tests.support.http_fixture import (
    MODEL_ID,
    POINTS,
    VERSION,
    CleaningService,
    FakeRequests,
    cleaning_answer,
    model_record,
    sample_request,
)

ANSWER = cleaning_answer([[float(i + j) for j in range(4)] for i in range(9)])
PATH = "/orywebapi/orytime/GetCleaningData"


def query(url: str) -> dict[str, str]:
    """The decoded query values of a cleaning-service URL, checking that every
    raw value is fully percent-encoded."""
    parts = urlsplit(url)
    assert parts.scheme == "http" and parts.path == PATH
    out = {}
    for pair in parts.query.split("&"):
        key, raw = pair.split("=")
        assert re.fullmatch(r"(?:[A-Za-z0-9._~-]|%[0-9A-F]{2})*", raw), raw
        out[key] = unquote(raw, encoding="utf-8", errors="strict")
    assert list(out) == [
        "ItemsInfo",
        "SamplingTimePeriods",
        "Constraint",
        "SamplingPeriod",
        "DCount",
    ]
    return out


class Env:
    def __init__(self, monkeypatch: pytest.MonkeyPatch, answer: Any = ANSWER) -> None:
        self.monkeypatch = monkeypatch
        self.request = sample_request()
        self.request["assess"] = self.request["assess"][:1]
        self.record = model_record()
        monkeypatch.setitem(config.MODELS, (MODEL_ID, VERSION), self.record)
        self.http = FakeRequests(answer)
        monkeypatch.setattr(skarvel_recon, "requests", self.http)
        self.pca_args: list[tuple[Any, ...]] = []

        def pca(*args: Any) -> dict[str, Any]:
            self.pca_args.append(args)
            n = len(args[6])
            return {
                "fdr_variable": [0.5] * n,
                "far_variable": [0.1] * n,
                "Reconstruction_precision": [0.2] * n,
            }

        monkeypatch.setattr(skarvel_recon, "pca", pca)

    def run(self) -> Any:
        result = skarvel_recon.main(self.request)
        assert isinstance(result, dict), result[0]["msg"]
        return result

    def sent(self) -> dict[str, str]:
        assert len(self.http.urls) == 1
        return query(self.http.urls[0])

    def failure(self) -> str:
        result = skarvel_recon.main(self.request)
        assert isinstance(result, list) and result[0]["CleanOrNot"] is False
        return result[0]["msg"].rstrip("\n").splitlines()[-1]


def use_real_requests(monkeypatch: pytest.MonkeyPatch) -> None:
    """The real HTTP client, bounded, straight to loopback."""
    monkeypatch.setattr(skarvel_recon, "requests", requests)
    monkeypatch.setattr(config, "_CLEAN_TIMEOUT", 10, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")


@pytest.fixture
def env(monkeypatch: pytest.MonkeyPatch) -> Env:
    return Env(monkeypatch)


def test_sample_request_url_is_exact(env: Env) -> None:
    env.run()
    items = "[" + ", ".join(f"{{'ItemName': '{p}', 'ClearDeadZone': 'true'}}" for p in POINTS) + "]"
    periods = "[{'StartingTime': '2021-07-14 15:41:04', 'TerminalTime': '2021-07-15 15:41:04'}]"
    constraint = "1==1 and ([RW5_40DEH-01FU101]>300 and [RW5_40DEH-01FU101]<600 )"
    expected = (
        "http://127.0.0.1:9/orywebapi/orytime/GetCleaningData?ItemsInfo="
        + quote(items, safe="")
        + "&SamplingTimePeriods="
        + quote(periods, safe="")
        + "&Constraint="
        + quote(constraint, safe="")
        + "&SamplingPeriod=300000&DCount=6"
    )
    assert env.http.calls == [((expected,), {})]
    # Hand-checked fragments of the encoding: blank, quote, colon, brackets.
    assert expected.startswith(
        "http://127.0.0.1:9/orywebapi/orytime/GetCleaningData?ItemsInfo="
        "%5B%7B%27ItemName%27%3A%20%27RW5_40LCA30CT304%27%2C%20%27ClearDeadZone%27%3A%20%27true%27%7D%2C%20"
    )
    assert "&Constraint=1%3D%3D1%20and%20%28%5BRW5_40DEH-01FU101%5D%3E300%20and%20" in expected


def _set(path: str, value: Any):
    def mutate(request: dict[str, Any]) -> None:
        *outer, last = path.split(".")
        target = request
        for key in outer:
            target = target[key]
        target[last] = value

    return mutate


def _two_points(**keys: Any):
    def mutate(request: dict[str, Any]) -> None:
        request["Test_Data"]["points"] = "A,B"
        request["dead"] = "1,0"
        request["limit"] = "0,0"
        request["uplow"] = "null,null;null,null"
        request.update(keys)

    return mutate


@pytest.mark.parametrize(
    "mutate,field,expected",
    [
        # Dead-zone flags: only the exact text "1" sets one.
        (
            _set("dead", "1,0,1 ,true,01,,1,1,1"),
            "ItemsInfo",
            [("true" if i in (0, 6, 7, 8) else "false") for i in range(9)],
        ),
        # Quotes choose the enclosing quote character; escapes as the host prints.
        (
            _set("Test_Data.points", "O'Brien"),
            "ItemsInfo",
            "[{'ItemName': \"O'Brien\", 'ClearDeadZone': 'true'}]",
        ),
        (
            _set("Test_Data.points", "a'b\"c"),
            "ItemsInfo",
            "[{'ItemName': 'a\\'b\"c', 'ClearDeadZone': 'true'}]",
        ),
        (
            _set("Test_Data.points", "t\tab\\x"),
            "ItemsInfo",
            "[{'ItemName': 't\\tab\\\\x', 'ClearDeadZone': 'true'}]",
        ),
        # Printable non-ASCII stays as it is (then travels as UTF-8 bytes);
        # a non-printable one is escaped.
        (
            _set("Test_Data.points", "Temp°C,Ωmega,zero\u200bwidth"),
            "ItemsInfo",
            "[{'ItemName': 'Temp°C', 'ClearDeadZone': 'true'}, {'ItemName': 'Ωmega', 'ClearDeadZone': 'true'}, "
            "{'ItemName': 'zero\\u200bwidth', 'ClearDeadZone': 'true'}]",
        ),
        (
            _set("Test_Data.points", " A,,B "),
            "ItemsInfo",
            "[{'ItemName': ' A', 'ClearDeadZone': 'true'}, {'ItemName': '', 'ClearDeadZone': 'true'}, "
            "{'ItemName': 'B ', 'ClearDeadZone': 'true'}]",
        ),
        # Condition rewrites.
        (_set("condition", "[B]=1"), "Constraint", "1==1 and ([B]==1)"),
        (_set("condition", "[B]>=1"), "Constraint", "1==1 and ([B]>=1)"),
        (_set("condition", "[B]<=1"), "Constraint", "1==1 and ([B]<=1)"),
        (_set("condition", "[B]==1"), "Constraint", "1==1 and ([B]====1)"),
        (_set("condition", "[B]!=1"), "Constraint", "1==1 and ([B]!==1)"),
        (_set("condition", ""), "Constraint", "1==1 and ()"),
        (_set("condition", "[B]>1\nand [B]<5\r\n"), "Constraint", "1==1 and ([B]>1 and [B]<5\r )"),
        # Range terms.
        (
            _two_points(limit="1,0", uplow="0,100;x", condition="[B]>=5"),
            "Constraint",
            "[A]>0 and [A]<100  and ([B]>=5)",
        ),
        (
            _two_points(limit="1,1", uplow="1,2;3,4", condition="x"),
            "Constraint",
            "[A]>1 and [A]<2 and [B]>3 and [B]<4  and (x)",
        ),
        (
            _two_points(limit="1,0", uplow="-5,10", condition="x"),
            "Constraint",
            "[A]>-5 and [A]<10  and (x)",
        ),
        (_two_points(limit="1,0", uplow="2.5,10", condition="x"), "Constraint", "1==1 and (x)"),
        (_two_points(limit="1,0", uplow="null,null", condition="x"), "Constraint", "1==1 and (x)"),
        (
            _two_points(limit="1,0", uplow="5,10,15", condition="x"),
            "Constraint",
            "[A]>5 and [A]<10  and (x)",
        ),
        (_two_points(limit="1,0", uplow="5,10,1.5", condition="x"), "Constraint", "1==1 and (x)"),
        (
            _two_points(limit="1,0", uplow="1-2,3", condition="x"),
            "Constraint",
            "[A]>1-2 and [A]<3  and (x)",
        ),
        (
            _two_points(limit="1 ,1", uplow="1,2;3,4", condition="x"),
            "Constraint",
            "[B]>3 and [B]<4  and (x)",
        ),
        # Periods.
        (
            _set("Test_Data.time", "a,b;c,d"),
            "SamplingTimePeriods",
            "[{'StartingTime': 'a', 'TerminalTime': 'b'}, {'StartingTime': 'c', 'TerminalTime': 'd'}]",
        ),
        (
            _set("Test_Data.time", " a ,b,extra"),
            "SamplingTimePeriods",
            "[{'StartingTime': ' a ', 'TerminalTime': 'b'}]",
        ),
        # The sampling period is the host's text of the value.
        (_set("Test_Data.interval", 300000.0), "SamplingPeriod", "300000.0"),
        (_set("Test_Data.interval", 0.1), "SamplingPeriod", "0.1"),
        (_set("Test_Data.interval", "5 min/&"), "SamplingPeriod", "5 min/&"),
    ],
)
def test_query_values(env: Env, mutate, field: str, expected: Any) -> None:
    mutate(env.request)
    env.request["assess"] = []
    env.run()
    sent = env.sent()
    if isinstance(expected, list):  # dead-zone settings of the item list
        assert re.findall(r"'ClearDeadZone': '(\w+)'", sent[field]) == expected
    else:
        assert sent[field] == expected
    assert sent["DCount"] == "6"


def test_reserved_and_non_ascii_characters_are_percent_encoded(env: Env) -> None:
    env.request["Test_Data"]["points"] = "A/B&C=D?E#F+G%H"
    env.request["dead"] = "0"
    env.request["condition"] = "[Ω]>°"
    env.request["assess"] = []
    env.run()
    url = env.http.urls[0]
    assert "ItemsInfo=%5B%7B%27ItemName%27%3A%20%27A%2FB%26C%3DD%3FE%23F%2BG%25H%27%2C" in url
    assert "&Constraint=1%3D%3D1%20and%20%28%5B%CE%A9%5D%3E%C2%B0%29&" in url


def test_without_time_the_training_periods_are_requested(env: Env) -> None:
    del env.request["Test_Data"]["time"]
    env.request["assess"] = []
    result = env.run()
    assert env.sent()["SamplingTimePeriods"] == (
        "[{'StartingTime': '2021-03-02 00:00:00', 'TerminalTime': '2021-03-03 00:00:00'}, "
        "{'StartingTime': '2021-01-05 00:00:00', 'TerminalTime': '2021-01-06 00:00:00'}]"
    )
    # The result's time is the earliest start, whatever the record's order.
    assert result["time"] == "2021-01-05 00:00:00"


def test_non_text_training_bounds_render_as_the_host_prints_them(env: Env) -> None:
    del env.request["Test_Data"]["time"]
    env.request["assess"] = []
    env.record["trainTime"] = [{"st": 3, "et": 4.5}, {"st": 1, "et": None}]
    result = env.run()
    assert env.sent()["SamplingTimePeriods"] == (
        "[{'StartingTime': 3, 'TerminalTime': 4.5}, {'StartingTime': 1, 'TerminalTime': None}]"
    )
    assert result["time"] == 1


def test_address_is_read_at_every_call_and_the_wait_is_bounded_when_configured(env: Env) -> None:
    env.request["assess"] = []
    env.monkeypatch.setattr(config, "_CLEAN_IP", "cleaning.example:8080")
    env.run()
    env.monkeypatch.setattr(config, "_CLEAN_IP", "10.1.2.3")
    env.monkeypatch.setattr(config, "_CLEAN_TIMEOUT", 2.5, raising=False)
    env.run()
    (first, kw1), (second, kw2) = env.http.calls
    assert first[0].startswith("http://cleaning.example:8080/orywebapi/")
    assert kw1 == {}
    assert second[0].startswith("http://10.1.2.3/orywebapi/")
    assert kw2 == {"timeout": 2.5}


def test_siblings_are_looked_up_in_the_module_namespace(env: Env, monkeypatch) -> None:
    seen = []
    fake_config = types.SimpleNamespace(
        _CLEAN_IP=7, get_model_by_id_and_version=lambda *a: seen.append(("config", a)) or env.record
    )
    fake_test = types.SimpleNamespace(
        get_model_by_ID=lambda *a: seen.append(("PCA_Test", a)) or env.record
    )
    monkeypatch.setattr(skarvel_recon, "config", fake_config)
    monkeypatch.setattr(skarvel_recon, "PCA_Test", fake_test)
    env.request["assess"] = []
    env.run()
    env.request["version"] = "v-test"
    env.run()
    assert seen == [("config", (MODEL_ID, VERSION)), ("PCA_Test", (MODEL_ID,))]
    # _CLEAN_IP goes through the host's str().
    assert env.http.urls[0].startswith("http://7/orywebapi/")


@pytest.mark.parametrize(
    "version,store",
    [("v-test", "PCA_Test"), ("v-test ", "config"), ("V-test", "config"), (VERSION, "config")],
)
def test_version_routes_the_model_lookup(env: Env, monkeypatch, version: str, store: str) -> None:
    env.request["version"] = version
    env.request["assess"] = []
    model_id = object()  # passed on unchanged
    env.request["Model_id"] = model_id
    if store == "PCA_Test":
        monkeypatch.setitem(PCA_Test.MODELS, model_id, env.record)
    else:
        monkeypatch.setitem(config.MODELS, (model_id, version), env.record)
    env.run()
    assert len(env.http.calls) == 1


def test_a_missing_model_fails_before_the_service_is_asked(env: Env) -> None:
    env.request["version"] = "v-unknown"
    assert env.failure() == "TypeError: 'NoneType' object is not subscriptable"
    assert env.http.calls == []


class RaisingBool:
    def __bool__(self) -> bool:
        raise ValueError("no truth value")


@pytest.mark.parametrize(
    "point_info,expected",
    [
        (
            [{"lock": v} for v in [False, True, False, False, True, False, False, False, False]],
            [1, 4],
        ),
        (
            [{"lock": "0"}, {"lock": ""}, {"lock": 0}, {"lock": None}, {"lock": []}, {"lock": [0]}],
            [0, 5],
        ),
        (
            [
                {"name": "no lock"},
                None,
                5,
                {"lock": RaisingBool()},
                {"lock": np.array([1, 1])},
                {"lock": 1},
            ],
            [5],
        ),
        ([], []),
        ("ab", []),  # entries are texts: "a"["lock"] fails, the point is unlocked
        ({0: {"lock": True}, 2: {"lock": True}}, [0]),  # position access, index 1 missing
    ],
)
def test_lock_list(env: Env, point_info: Any, expected: list[int]) -> None:
    env.record["pointInfo"] = point_info
    env.run()
    lock = env.pca_args[0][1]
    assert lock == expected
    assert all(type(i) is int for i in lock)


def test_lock_list_needs_a_length(env: Env) -> None:
    env.record["pointInfo"] = 5
    assert env.failure() == "TypeError: object of type 'int' has no len()"


def test_isnumber_is_looked_up_and_given_the_bounds(env: Env, monkeypatch) -> None:
    seen = []

    def isnumber(limits):
        seen.append(limits)
        return len(seen) == 1  # any truth value is tested with the host's truth test

    monkeypatch.setattr(skarvel_recon, "isnumber", isnumber)
    _two_points(limit="1,1", uplow="a,b,c;d,e", condition="z")(env.request)
    env.request["assess"] = []
    env.run()
    assert seen == [["a", "b", "c"], ["d", "e"]]
    assert env.sent()["Constraint"] == "[A]>a and [A]<b  and (z)"


@pytest.mark.parametrize(
    "series,stamps,data,time_data",
    [
        ([[1, 2, 3], [4, 5, 6]], ["a", "b", "c"], [[1, 4], [2, 5], [3, 6]], [["a"], ["b"], ["c"]]),
        ([[1.5, 2.5]], [10, 20], [[1.5], [2.5]], [[10], [20]]),
        ([[1, 2], [3, 4]], ["a", "b", "c", "d"], [[1, 3], [2, 4]], [["a", "b"], ["c", "d"]]),
        ([[1], [2]], [["t", 7]], [[1, 2]], [["t", 7]]),
    ],
)
def test_response_shapes_the_data_and_time_stamps(
    env: Env, series, stamps, data, time_data
) -> None:
    env.http.body = json.dumps(cleaning_answer(series, stamps))
    env.run()
    args = env.pca_args[0]
    got_data, got_time = args[2], args[9]
    assert got_data.dtype == np.float64
    assert got_data.tolist() == data
    assert got_time.shape == (len(time_data), len(time_data[0]))
    assert got_time.tolist() == time_data
    # Time stamps keep their JSON type.
    assert [type(v) for v in got_time.ravel()] == [type(v) for row in time_data for v in row]


def test_status_is_not_examined_and_the_declared_charset_decodes(monkeypatch) -> None:
    env = Env(monkeypatch)
    use_real_requests(monkeypatch)
    answer = dict(ANSWER, BeforeCleanSamNum="déjà")
    body = json.dumps(answer, ensure_ascii=False).encode("latin-1")
    with CleaningService(
        body, status=500, content_type="application/json; charset=latin-1"
    ) as service:
        monkeypatch.setattr(config, "_CLEAN_IP", service.address)
        env.request["assess"] = []
        result = env.run()
    assert result["BeforeCleanSamNum"] == "déjà"
    assert len(service.paths) == 1


def test_end_to_end_over_loopback_http(monkeypatch) -> None:
    env = Env(monkeypatch)
    use_real_requests(monkeypatch)
    env.request["Test_Data"]["points"] = "Temp°C,B"
    env.request["dead"] = "1,0"
    with CleaningService(cleaning_answer([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])) as service:
        monkeypatch.setattr(config, "_CLEAN_IP", service.address)
        result = env.run()
    (path,) = service.paths
    sent = query("http://" + service.address + path)
    assert sent["ItemsInfo"] == (
        "[{'ItemName': 'Temp°C', 'ClearDeadZone': 'true'}, {'ItemName': 'B', 'ClearDeadZone': 'false'}]"
    )
    assert sent["SamplingPeriod"] == "300000"
    assert env.pca_args[0][2].tolist() == [[1.0, 4.0], [2.0, 5.0], [3.0, 6.0]]
    assert result["BeforeCleanSamNum"] == 288 and result["AfterCleanSamNum"] == 3


def test_an_unreachable_service_gives_the_clients_failure(env: Env, monkeypatch) -> None:
    use_real_requests(monkeypatch)
    with CleaningService(b"{}") as service:
        address = service.address  # a loopback port that is closed once the server stops
    monkeypatch.setattr(config, "_CLEAN_IP", address)
    assert env.failure().startswith("requests.exceptions.ConnectionError: ")
