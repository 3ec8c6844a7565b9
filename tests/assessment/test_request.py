"""Request documents built from the model store, and the checks before a run."""

from __future__ import annotations

import copy

import pytest

from skarvel.assessment import documents
from skarvel.assessment.request import (
    RequestBuildError,
    build_request,
    build_test_request,
    check_request,
    stored_limit,
)
from skarvel.stores.models import open_store
from tests.support.plant import (
    MODEL_ID,
    POINTS,
    STEP_MS,
    TEST_PERIOD,
    TRAIN_PERIOD,
    VERSION,
    make_plant,
)


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    return make_plant(tmp_path_factory.mktemp("plant"))


@pytest.fixture
def store(plant):
    return open_store(str(plant.store))


def _std(plant):
    return plant.record["para"]["Model_info"]["Train_X_std"]


# -- building ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "statistic, key", [("FAI", "FAI_limit"), ("SPE", "QCUL_99"), ("t2", "T2CUL_99")]
)
def test_request_takes_points_lengths_and_limit_from_the_model(plant, store, statistic, key):
    doc = build_request(store, MODEL_ID, VERSION, statistic=statistic, sigma=3.0, samples=300)
    info = plant.record["para"]["Model_info"]
    n = len(POINTS)
    assert doc["Test_Data"] == {
        "time": ",".join(TRAIN_PERIOD),
        "points": ",".join(POINTS),
        "interval": STEP_MS,
    }
    assert doc["Test_Type"] == statistic.upper() and doc["Limit_Value"] == info[key]
    assert documents.flags(doc["dead"]) == [True] * n
    assert documents.flags(doc["limit"]) == [False] * n
    assert doc["uplow"].split(";") == ["null,null"] * n
    assert doc["number_sample"] == 300 and doc["expand"] is False
    assert len(doc["assess"]) == n
    for k, spec in enumerate(doc["assess"]):
        low = documents.number_list(spec["low_f"])
        assert spec["low_f"] == spec["high_f"] and spec["number_fault_variable"] == 1
        assert [i for i, v in enumerate(low) if v] == [k]
        assert low[k] == pytest.approx(3.0 * _std(plant)[k], rel=1e-5)
        assert documents.faulty_position(spec["high_f"]) == k


def test_request_with_periods_amplitudes_and_chosen_points(store):
    doc = build_request(
        store,
        MODEL_ID,
        VERSION,
        periods=[TEST_PERIOD, ("2021-01-01 06:00:00", "2021-01-01 12:00:00")],
        amplitudes={"PRESS": 120.0, "FLOW": -7.5},
        dead=False,
        condition="[TEMP]>50",
        interval=600000.0,
        expand=True,
    )
    assert doc["Test_Data"]["time"] == (
        "2021-01-02 00:00:00,2021-01-02 23:55:00;2021-01-01 06:00:00,2021-01-01 12:00:00"
    )
    assert doc["Test_Data"]["interval"] == 600000 and isinstance(doc["Test_Data"]["interval"], int)
    assert doc["dead"] == "0,0,0,0" and doc["condition"] == "[TEMP]>50" and doc["expand"] is True
    assert [s["high_f"] for s in doc["assess"]] == ["0,0,120.0,0", "-7.5,0,0,0"]


def test_sequence_of_amplitudes_and_a_subset_of_points(store):
    doc = build_request(
        store, MODEL_ID, VERSION, amplitudes=[1, 2, 3, 4], fault_points=["LEVEL", "TEMP"]
    )
    assert [s["low_f"] for s in doc["assess"]] == ["0,0,0,4.0", "0,2.0,0,0"]


def test_test_request_puts_one_fault_at_the_top_level(plant, store):
    doc = build_test_request(store, MODEL_ID, VERSION, point="TEMP", sigma=2.0, statistic="SPE")
    assert "assess" not in doc and doc["number_fault_variable"] == 1
    assert doc["low_f"] == doc["high_f"] == f"0,{2.0 * _std(plant)[1]:.6g},0,0"
    assert doc["Limit_Value"] == plant.record["para"]["Model_info"]["QCUL_99"]


def test_test_model_is_read_by_id_alone(plant, tmp_path):
    store = open_store(str(tmp_path / "m.sqlite3"))
    store.put_test("t-1", plant.record)
    doc = build_request(store, "t-1", None)
    assert doc["version"] == "v-test" and doc["Model_id"] == "t-1"


def test_combined_limit_is_computed_for_a_record_without_one(plant):
    record = copy.deepcopy(plant.record)
    expected = record["para"]["Model_info"].pop("FAI_limit")
    value, source = stored_limit(record, "FAI")
    assert value == pytest.approx(expected, rel=1e-9) and "computed" in source


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"statistic": "XYZ"}, "statistic must be one of FAI, SPE, T2"),
        ({"sigma": 0}, "sigma must be a non-zero number"),
        ({"amplitudes": {"NOPE": 1.0}}, "'NOPE', not a point of the model"),
        ({"amplitudes": [1.0, 2.0]}, "2 amplitudes for the model's 4 points"),
        ({"amplitudes": {"FLOW": 0.0}}, "the fault on FLOW has the amplitude 0"),
        ({"fault_points": ["FLOW", "NOPE"]}, "'NOPE' is not a point of the model"),
        ({"fault_points": ["FLOW", "FLOW"]}, "named twice"),
        ({"periods": [(TEST_PERIOD[1], TEST_PERIOD[0])]}, "is not before"),
        ({"periods": [("2021-01-02", "2021-01-03,x")]}, "holds ',' or ';'"),
        ({"periods": [("yesterday", "today")]}, "is not of the form"),
        ({"periods": []}, "at least one test period"),
        ({"samples": 0}, "samples must be a whole number of at least 1"),
        ({"limit": -1.0}, "the limit must be a positive number"),
        ({"interval": 0}, "the interval must be a positive number"),
    ],
)
def test_unusable_values_are_refused_by_name(store, kwargs, message):
    with pytest.raises(RequestBuildError, match=message.replace("(", r"\(")):
        build_request(store, MODEL_ID, VERSION, **kwargs)


def test_model_without_a_recorded_interval_needs_one(plant, tmp_path):
    record = copy.deepcopy(plant.record)
    del record["para"]["sampling_interval_ms"]
    store = open_store(str(tmp_path / "m.sqlite3"))
    store.put(MODEL_ID, VERSION, record)
    with pytest.raises(RequestBuildError, match="give the interval"):
        build_request(store, MODEL_ID, VERSION)
    assert build_request(store, MODEL_ID, VERSION, interval=60000)["Test_Data"]["interval"] == 60000


def test_unknown_model_is_a_lookup_error(store):
    with pytest.raises(LookupError, match="no model with id 'unit-7' and version 'v-9'"):
        build_request(store, MODEL_ID, "v-9")


# -- checks ------------------------------------------------------------------------


def _doc(store, **kwargs):
    return build_request(store, MODEL_ID, VERSION, samples=100, **kwargs)


def _set(doc, path, value):
    *parents, last = path.split(".")
    target = doc
    for part in parents:
        target = target[int(part)] if part.isdigit() else target[part]
    if value is KeyError:
        del target[last]
    else:
        target[last] = value


SWAPPED = ",".join([POINTS[1], POINTS[0], *POINTS[2:]])


@pytest.mark.parametrize(
    "path, value, code, message",
    [
        ("Test_Data.points", SWAPPED, "points-order", "at position 1: the request has 'TEMP'"),
        ("Test_Data.points", "FLOW, TEMP,PRESS,LEVEL", "points-order", "a blank after a comma?"),
        ("Test_Data.points", "FLOW,TEMP,PRESS", "points-count", "has 3 points, the model 4"),
        ("Test_Data.points", KeyError, "key-missing", "the request has no Test_Data.points"),
        ("Test_Type", "fai", "test-type", "did you mean 'FAI'?"),
        ("Test_Type", "XYZ", "test-type", "is not one of FAI, SPE, T2"),
        ("Limit_Value", 0, "limit-value", "must be a positive number, not 0"),
        ("Limit_Value", "1.5", "limit-value", "must be a positive number"),
        ("Limit_Value", "HUGE", "limit-value", "not a whole number of about 5000 digits"),
        ("number_sample", "5" * 200, "number-sample", "not '55555"),
        ("dead", "1,1,1", "list-length", "dead has 3 items for 4 points"),
        ("limit", "1,0", "list-length", "limit has 2 items"),
        ("Test_Data.time", "2021-01-02 00:00:00", "time-format", "has no comma"),
        (
            "Test_Data.time",
            "2021-01-02 00:00:00, 2021-01-02 12:00:00",
            "time-format",
            "remove the blank around the comma",
        ),
        (
            "Test_Data.time",
            "2021-01-02 12:00:00,2021-01-02 00:00:00",
            "time-order",
            "the start must be before the end",
        ),
        ("Test_Data.interval", 0, "interval", "at least 1"),
        ("number_sample", 0, "number-sample", "at least 1, not 0"),
        ("number_sample", 2.5, "number-sample", "not 2.5"),
        ("assess.0.low_f", "1,0,0", "fault-length", "has 3 amplitudes for the model's 4 points"),
        ("assess.0.low_f", "1,,0,0", "fault-spec", "item 2 '' is not a number"),
        ("assess.0.high_f", "0,0,0,0", "fault-spec", "high_f is all zeros"),
        ("assess.0.number_fault_variable", 2, "fault-spec", "is 2 for 1 faulty point"),
        ("assess", KeyError, "key-missing", "the request has no assess"),
        ("Model_id", "", "model-id", "must be non-empty printable text"),
        ("version", "v-9", "model-missing", "no model with id 'unit-7' and version 'v-9'"),
    ],
)
def test_check_names_the_mistake(store, path, value, code, message):
    doc = _doc(store)
    # An integer too long for Python to print (and so for a test id).
    _set(doc, path, 10**5000 if value == "HUGE" else value)
    errors = [p for p in check_request(doc, store) if p.is_error]
    assert errors, doc
    assert errors[0].code == code and message in errors[0].message, errors


@pytest.mark.parametrize(
    "path, value, code, message",
    [
        ("Limit_Value", 1.0, "limit-differs", "differs from the model's FAI limit"),
        ("expand", "false", "expand-type", "it counts as true"),
        ("dead", "1,1,true,1", "flag-text", "item 3 'true' is neither 1 nor 0"),
    ],
)
def test_check_warns_without_stopping(store, path, value, code, message):
    doc = _doc(store)
    _set(doc, path, value)
    problems = check_request(doc, store)
    assert not [p for p in problems if p.is_error]
    assert [(p.code, message in p.message) for p in problems] == [(code, True)]


@pytest.mark.parametrize(
    "uplow, code, message",
    [
        ("null,null;5;null,null;null,null", "range-bounds", "needs LOW,HIGH"),
        ("null,null;70,50;null,null;null,null", "range-bounds", "must be below the high bound"),
        ("null,null", "list-length", "uplow has no entry for TEMP (point 2)"),
    ],
)
def test_check_range_bounds_of_limited_points(store, uplow, code, message):
    doc = _doc(store)
    doc["limit"], doc["uplow"] = "0,1,0,0", uplow
    errors = [p for p in check_request(doc, store) if p.is_error]
    assert errors[0].code == code and message in errors[0].message


@pytest.mark.parametrize("statistic", ["FAI", "SPE", "T2"])
def test_built_requests_pass_the_checks(store, statistic):
    assert check_request(_doc(store, statistic=statistic), store) == []
    doc = build_test_request(store, MODEL_ID, VERSION, point="PRESS", statistic=statistic)
    assert check_request(doc, store) == []


def test_single_test_request_is_checked_at_its_top_level(store):
    doc = build_test_request(store, MODEL_ID, VERSION, point="PRESS")
    doc["low_f"] = "0,0,1"
    doc["data"] = [[1.0, 2.0]]
    codes = [p.code for p in check_request(doc, store)]
    assert codes == ["fault-length", "data-shape"]


def test_missing_store_is_reported_and_the_document_still_checked(tmp_path):
    store = open_store(str(tmp_path / "nosuch.sqlite3"))
    doc = {"Model_id": "m", "version": "v", "Test_Type": "SPF"}
    problems = check_request(doc, store)
    assert problems[0].code == "key-missing" and problems[0].key == "Test_Data"
    assert [p.code for p in problems if p.key is None] == ["store-missing"]
    assert "did you mean 'SPE'?" in next(p.message for p in problems if p.code == "test-type")
    assert not (tmp_path / "nosuch.sqlite3").exists()


def test_a_model_without_point_names_is_checked_by_count_only(plant, store):
    record = copy.deepcopy(plant.record)
    for point in record["pointInfo"]:
        del point["name"]
    doc = _doc(store)
    assert [p.code for p in check_request(doc, None, record=record)] == ["points-unchecked"]
    doc["Test_Data"]["points"] = "A,B,C"
    assert check_request(doc, None, record=record)[0].code == "points-count"
