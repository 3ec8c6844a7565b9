"""The cleaning service: a real server on a loopback port, driven by requests."""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import quote

import pytest
import requests

import skarvel
from skarvel.service import ENDPOINT, Settings, start_background
from skarvel.stores.history import HistoryStore, format_time, parse_time, write_points

T0 = parse_time("2021-01-01 00:00:00")
# The four members the drivers read, then the report and the history they ignore.
MEMBERS = [
    "ClearData",
    "TimeData",
    "BeforeCleanSamNum",
    "AfterCleanSamNum",
    "CleaningReport",
    "History",
]
MINUTE = 60_000


def at(minutes):
    return format_time(T0 + minutes * MINUTE)


# A small plant, one hour from 2021-01-01 00:00:00:
# T1 every 5 minutes, frozen at 00:10 (same value as 00:05), "Bad" at 00:20, ends at 00:50;
# P1 every minute, never repeating; C every 10 minutes (a point no test requests, only
# constrains); GAP starts at 00:12.
T1 = [10.0, 11.0, 11.0, 12.0, "Bad", 13.0, 14.0, 15.0, 16.0, 17.0, 18.0]
C = [250.0, 350.0, 450.0, 650.0, 500.0, 100.0]
PLANT = {
    "T1": [(at(5 * k), v) for k, v in enumerate(T1)],
    "P1": [(at(m), 1.23456789 * m) for m in range(61)],
    "C": [(at(10 * k), v) for k, v in enumerate(C)],
    "GAP": [(at(m), 7.0 + m) for m in range(12, 61)],
}


def p1(minute, digits=6):
    return round(1.23456789 * minute, digits)


@pytest.fixture
def cleaning_service(tmp_path):
    """Start services over histories built from {point: [(time text, value), ...]}.

    Returns a function ``start(samples, settings=None)`` giving a running handle;
    ``handle.host_port`` is what ``config._CLEAN_IP`` takes. All stop at teardown.
    """
    handles = []

    def start(samples, settings=None):
        path = tmp_path / f"history{len(handles)}.sqlite"
        with HistoryStore.create(path) as store:
            write_points(store, samples)
        handle = start_background(path, settings=settings)
        handles.append(handle)
        return handle

    yield start
    for handle in handles:
        handle.stop()


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    path = tmp_path_factory.mktemp("plant") / "history.sqlite"
    with HistoryStore.create(path) as store:
        write_points(store, PLANT)
    with start_background(path) as handle:
        yield handle


def items(*specs):
    """ItemsInfo from names, a trailing "*" asking for dead-zone clearing."""
    return [
        {"ItemName": s.rstrip("*"), "ClearDeadZone": "true" if s.endswith("*") else "false"}
        for s in specs
    ]


def periods(*pairs):
    return [{"StartingTime": a, "TerminalTime": b} for a, b in pairs]


HOUR = periods((at(0), at(50)))


def url(service, items_info, periods_info, constraint="1==1 and ()", interval=300000, dcount=6):
    """The URL as the drivers build it: repr of the lists, every byte but A-Za-z0-9-._~ escaped."""
    names = ("ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount")
    values = (repr(items_info), repr(periods_info), constraint, interval, dcount)
    query = "&".join(f"{k}={quote(str(v), safe='')}" for k, v in zip(names, values))
    return f"{service.url}{ENDPOINT}?{query}"


def fetch(service, *args, **kwargs):
    response = requests.get(url(service, *args, **kwargs))
    assert response.status_code == 200, response.text
    assert response.headers["Content-Type"].startswith("application/json")
    return json.loads(response.text)


def refused(service, target, status=400):
    response = requests.get(target if target.startswith("http") else service.url + target)
    assert response.status_code == status, response.text
    assert response.headers["Content-Type"].startswith("application/json")
    body = response.json()
    assert "Traceback" not in response.text
    return body


# -- answers ------------------------------------------------------------------


def test_answer_members_shapes_and_times(plant):
    content = fetch(plant, items("T1", "P1"), HOUR)
    assert list(content) == MEMBERS
    kept = [0, 5, 10, 15, 25, 30, 35, 40, 45, 50]  # 00:20 is "Bad" for T1
    assert content["TimeData"] == [at(m) for m in kept]
    assert content["ClearData"] == [
        [10.0, 11.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0, 17.0, 18.0],
        [p1(m) for m in kept],
    ]
    assert content["BeforeCleanSamNum"] == 11
    assert content["AfterCleanSamNum"] == 10


def test_dead_zone_drops_frozen_values(plant):
    content = fetch(plant, items("T1*", "P1*"), HOUR)
    # 00:10 repeats 00:05 exactly; P1 never repeats.
    assert content["TimeData"] == [at(m) for m in (0, 5, 15, 25, 30, 35, 40, 45, 50)]
    assert content["ClearData"][0] == [10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0, 17.0, 18.0]
    assert (content["BeforeCleanSamNum"], content["AfterCleanSamNum"]) == (11, 9)


def test_dead_zone_on_a_point_slower_than_the_grid_drops_held_repeats(plant):
    content = fetch(plant, items("C*"), HOUR)
    assert content["TimeData"] == [at(m) for m in (0, 10, 20, 30, 40, 50)]
    assert content["ClearData"] == [C]


def test_dead_zone_restarts_in_each_period(plant):
    content = fetch(plant, items("T1*"), periods((at(0), at(10)), (at(10), at(20))))
    # 00:10 is a repeat in the first period but the first time of the second.
    assert content["TimeData"] == [at(0), at(5), at(10), at(15)]
    assert content["ClearData"] == [[10.0, 11.0, 11.0, 12.0]]
    assert (content["BeforeCleanSamNum"], content["AfterCleanSamNum"]) == (6, 4)


def test_missing_values_drop_grid_times(plant):
    content = fetch(plant, items("P1", "GAP"), periods((at(0), at(20))))
    assert content["TimeData"] == [at(15), at(20)]
    assert content["ClearData"] == [[p1(15), p1(20)], [7.0 + 15, 7.0 + 20]]


def test_samples_count_only_within_their_period(plant):
    # T1's last sample is at 00:50: the period from 01:00 has no value for it.
    content = fetch(plant, items("T1"), periods((at(40), at(50)), (at(60), at(70))))
    assert content["TimeData"] == [at(40), at(45), at(50)]
    assert (content["BeforeCleanSamNum"], content["AfterCleanSamNum"]) == (6, 3)


def test_constraint_on_a_point_not_requested(plant):
    content = fetch(plant, items("P1"), HOUR, "1==1 and ([C]>300 and [C]<600 )")
    kept = [10, 15, 20, 25, 40, 45]
    assert content["TimeData"] == [at(m) for m in kept]
    assert content["ClearData"] == [[p1(m) for m in kept]]
    assert (content["BeforeCleanSamNum"], content["AfterCleanSamNum"]) == (11, 6)


def test_range_terms_as_the_drivers_write_them(plant):
    content = fetch(plant, items("T1", "P1"), HOUR, "[T1]>11 and [T1]<16  and ([P1]>=30)")
    assert content["TimeData"] == [at(25), at(30), at(35)]


def test_constraint_and_dead_zone_and_bad_values_together(plant):
    content = fetch(plant, items("T1*", "C"), HOUR, "not [C]====650 and ()")
    # T1: drop 00:10 (frozen) and 00:20 (Bad); C: drop 00:30 and 00:35 (650).
    assert content["TimeData"] == [at(m) for m in (0, 5, 15, 25, 40, 45, 50)]
    assert content["ClearData"][1] == [250.0, 250.0, 350.0, 450.0, 500.0, 500.0, 100.0]


def test_cleaning_report_counts_what_each_rule_removes(plant):
    content = fetch(plant, items("T1*", "GAP", "C*"), HOUR, "[T1]>11 and [T1]<16  and ([C]>300)")
    # On the 5-minute grid: T1 lacks 00:20 ("Bad") and repeats at 00:10; GAP lacks
    # 00:00-00:10; C (every 10 minutes) repeats at every odd grid time; T1's range
    # holds at 00:15, 00:25, 00:30 and 00:35 only, and C > 300 there too.
    assert content["TimeData"] == [at(30)]
    assert content["CleaningReport"] == {
        "GridTimes": 11,
        "Kept": 1,
        "Constraint": 7,
        "RangeTerms": 7,
        # Why a point lacks values: T1's "Bad" is a status text, GAP has no sample
        # before 00:12. A sample holds for three of the longer of its own step and
        # the grid's.
        "Items": [
            {
                "ItemName": "T1",
                "Missing": 1,
                "DeadZone": 1,
                "Range": 7,
                "Absent": 0,
                "Stale": 0,
                "Empty": 0,
                "StatusTexts": {"Bad": 1},
                "MaxHold": 15 * MINUTE,
                "FirstSample": at(0),
                "LastSample": at(50),
            },
            {
                "ItemName": "GAP",
                "Missing": 3,
                "DeadZone": 0,
                "Range": 0,
                "Absent": 3,
                "Stale": 0,
                "Empty": 0,
                "StatusTexts": {},
                "MaxHold": 15 * MINUTE,
                "FirstSample": at(12),
                "LastSample": at(60),
            },
            {
                "ItemName": "C",
                "Missing": 0,
                "DeadZone": 5,
                "Range": 0,
                "Absent": 0,
                "Stale": 0,
                "Empty": 0,
                "StatusTexts": {},
                "MaxHold": 30 * MINUTE,
                "FirstSample": at(0),
                "LastSample": at(50),
            },
        ],
        "Periods": [
            {
                "StartingTime": at(0),
                "TerminalTime": at(50),
                "GridTimes": 11,
                "Kept": 1,
                "Missing": 4,
                "DeadZone": 6,
                "Constraint": 7,
                "RangeTerms": 7,
                "PointsWithSamples": 3,
            }
        ],
    }


def test_cleaning_report_sums_periods_and_repeats_items(plant):
    two = periods((at(0), at(20)), (at(30), at(50)))
    content = fetch(plant, items("T1*", "T1"), two + two[:1], "[C]>300")
    report = content["CleaningReport"]
    # T1 repeats at 00:10 and lacks 00:20 in the first period (counted twice, as it
    # is requested twice); C > 300 fails at 00:00, 00:05 and 00:50.
    assert [p["GridTimes"] for p in report["Periods"]] == [5, 5, 5]
    assert [p["Constraint"] for p in report["Periods"]] == [2, 1, 2]
    counts = ("ItemName", "Missing", "DeadZone", "Range", "StatusTexts")
    assert [{k: i[k] for k in counts} for i in report["Items"]] == [
        {"ItemName": "T1", "Missing": 2, "DeadZone": 2, "Range": 0, "StatusTexts": {"Bad": 2}}
    ] * 2
    assert report["Kept"] == content["AfterCleanSamNum"] == len(content["TimeData"])
    assert report["GridTimes"] == content["BeforeCleanSamNum"] == 15
    assert report["RangeTerms"] == 0  # a constraint without the drivers' range terms


@pytest.mark.parametrize("dcount", [0, 2, 6, 10])
def test_values_are_rounded_to_dcount_decimals(plant, dcount):
    content = fetch(plant, items("P1"), periods((at(0), at(10))), dcount=dcount)
    assert content["ClearData"] == [[p1(m, dcount) for m in (0, 5, 10)]]


@pytest.mark.parametrize(
    "period, interval, minutes",
    [
        ((at(0), at(12)), 300000, [0, 5, 10]),  # the end need not be on the grid
        ((at(0), at(50)), 600000, [0, 10, 20, 30, 40, 50]),
        ((at(0), at(50)), "600000.0", [0, 10, 20, 30, 40, 50]),
        ((at(3), at(3)), 300000, [3]),
        ((at(1), at(4)), 60000, [1, 2, 3, 4]),
    ],
)
def test_grid_follows_period_start_and_sampling_period(plant, period, interval, minutes):
    content = fetch(plant, items("P1"), periods(period), interval=interval)
    assert content["TimeData"] == [at(m) for m in minutes]
    assert content["BeforeCleanSamNum"] == len(minutes)


def test_no_periods_gives_an_empty_answer(plant):
    content = fetch(plant, items("T1", "P1"), [])
    report = content.pop("CleaningReport")
    assert set(content.pop("History")) == {"id", "store"}
    assert content == {
        "ClearData": [[], []],
        "TimeData": [],
        "BeforeCleanSamNum": 0,
        "AfterCleanSamNum": 0,
    }
    assert report["GridTimes"] == report["Kept"] == 0 and report["Periods"] == []


def test_repeated_items_each_get_a_series(plant):
    content = fetch(plant, items("P1", "P1"), periods((at(0), at(5))))
    assert content["ClearData"] == [[p1(0), p1(5)], [p1(0), p1(5)]]


def test_names_with_quotes_and_odd_characters(cleaning_service):
    odd = "tank's level [m] / ü"
    service = cleaning_service({odd: [(at(0), 1.0), (at(5), 2.0)], 'say "hi"': [(at(0), 3.0)]})
    # repr puts the first name in double quotes, as the drivers do.
    assert '"tank' in repr(items(odd))
    # A name in a constraint may hold anything but "]".
    content = fetch(service, items(odd, 'say "hi"'), periods((at(0), at(5))), '[say "hi"]>0')
    assert content["ClearData"] == [[1.0, 2.0], [3.0, 3.0]]


def test_concurrent_requests_get_the_same_answer(plant):
    target = url(plant, items("T1*", "P1"), HOUR, "[C]>0")
    with ThreadPoolExecutor(8) as pool:
        bodies = list(pool.map(lambda _: requests.get(target).text, range(16)))
    assert len(set(bodies)) == 1 and "ClearData" in bodies[0]


# -- refusals -----------------------------------------------------------------

GOOD = {
    "ItemsInfo": repr(items("T1")),
    "SamplingTimePeriods": repr(HOUR),
    "Constraint": "1==1",
    "SamplingPeriod": "300000",
    "DCount": "6",
}


def query(**changes):
    params = dict(GOOD, **changes)
    return (
        ENDPOINT
        + "?"
        + "&".join(f"{k}={quote(v, safe='')}" for k, v in params.items() if v is not None)
    )


@pytest.mark.parametrize(
    "changes, parameter, words",
    [
        ({"ItemsInfo": None}, "ItemsInfo", "missing query parameter ItemsInfo"),
        ({"SamplingTimePeriods": None}, "SamplingTimePeriods", "missing"),
        ({"SamplingPeriod": None}, "SamplingPeriod", "missing"),
        ({"ItemsInfo": "T1"}, "ItemsInfo", "not a list literal"),
        (
            {"ItemsInfo": "__import__('os').system('echo hacked')"},
            "ItemsInfo",
            "not a list literal",
        ),
        ({"ItemsInfo": repr(items("T1")) + " + []"}, "ItemsInfo", "not a list literal"),
        ({"ItemsInfo": "[" * 500 + "]" * 500}, "ItemsInfo", ""),
        ({"ItemsInfo": "9" * 5000}, "ItemsInfo", ""),
        (
            {"ItemsInfo": "{'ItemName': 'T1', 'ClearDeadZone': 'true'}"},
            "ItemsInfo",
            "must be a list",
        ),
        ({"ItemsInfo": "('T1',)"}, "ItemsInfo", "must be a list"),
        ({"ItemsInfo": "['T1']"}, "ItemsInfo", "ItemsInfo[0] must be a dict"),
        ({"ItemsInfo": "[{'ItemName': 'T1'}]"}, "ItemsInfo", "lacks the key 'ClearDeadZone'"),
        (
            {"ItemsInfo": "[{'ItemName': 1, 'ClearDeadZone': 'true'}]"},
            "ItemsInfo",
            "must be a text",
        ),
        (
            {"ItemsInfo": "[{'ItemName': 'T1', 'ClearDeadZone': True}]"},
            "ItemsInfo",
            "must be a text",
        ),
        (
            {"ItemsInfo": "[{'ItemName': 'T1', 'ClearDeadZone': '1'}]"},
            "ItemsInfo",
            "'true' or 'false'",
        ),
        (
            {"ItemsInfo": repr(items("T1", "NOPE"))},
            "ItemsInfo",
            "ItemsInfo[1]: unknown point 'NOPE'",
        ),
        ({"ItemsInfo": repr(items("x'; DROP TABLE sample; --"))}, "ItemsInfo", "unknown point"),
        (
            {"SamplingTimePeriods": "[{'StartingTime': '2021-01-01 00:00:00'}]"},
            "SamplingTimePeriods",
            "TerminalTime",
        ),
        (
            {"SamplingTimePeriods": repr(periods((at(0), "tomorrow")))},
            "SamplingTimePeriods",
            "'TerminalTime']: time 'tomorrow'",
        ),
        (
            {"SamplingTimePeriods": repr(periods((at(0) + " ", at(5))))},
            "SamplingTimePeriods",
            "StartingTime",
        ),
        (
            {"SamplingTimePeriods": repr(periods((at(10), at(5))))},
            "SamplingTimePeriods",
            "ends before it starts",
        ),
        ({"SamplingPeriod": "0"}, "SamplingPeriod", "whole number of milliseconds"),
        ({"SamplingPeriod": "-300000"}, "SamplingPeriod", "whole number"),
        ({"SamplingPeriod": "1.5"}, "SamplingPeriod", "whole number"),
        ({"SamplingPeriod": "nan"}, "SamplingPeriod", "whole number"),
        ({"SamplingPeriod": "inf"}, "SamplingPeriod", "whole number"),
        ({"SamplingPeriod": "5 minutes"}, "SamplingPeriod", "whole number"),
        ({"SamplingPeriod": "300_000"}, "SamplingPeriod", "in ASCII digits"),
        ({"SamplingPeriod": " 300000"}, "SamplingPeriod", "in ASCII digits"),
        ({"SamplingPeriod": "\u0663\u0660\u0660\u0660\u0660\u0660"}, "SamplingPeriod", "ASCII"),
        ({"SamplingPeriod": "\uff13\uff10\uff10\uff10\uff10\uff10"}, "SamplingPeriod", "ASCII"),
        (
            {"SamplingPeriod": "9223372036854775807"},
            "SamplingPeriod",
            "9223372036854775807 ms is longer than the whole range of times",
        ),
        ({"SamplingPeriod": "1e300"}, "SamplingPeriod", "longer than the whole range"),
        ({"SamplingPeriod": "300000.5"}, "SamplingPeriod", "whole number of milliseconds"),
        (
            {"ItemsInfo": "[{'ItemName': 'T\\ud800', 'ClearDeadZone': 'true'}]"},
            "ItemsInfo",
            "ItemsInfo[0]['ItemName'] is not valid text: character 1 is a lone surrogate",
        ),
        (
            {"SamplingTimePeriods": repr(periods(("\u0662\u0660\u0662\u0661-01-01", at(5))))},
            "SamplingTimePeriods",
            "is not of the form",
        ),
        (
            {"SamplingTimePeriods": repr(periods((at(0), "2021-01-01 00:0\uff15:00")))},
            "SamplingTimePeriods",
            "is not of the form",
        ),
        ({"DCount": "x"}, "DCount", "DCount must be"),
        ({"DCount": "-1"}, "DCount", "DCount must be"),
        ({"DCount": "99"}, "DCount", "DCount must be"),
    ],
)
def test_malformed_parameters_get_400(plant, changes, parameter, words):
    body = refused(plant, query(**changes))
    assert body["error"] == "bad request"
    assert body["parameter"] == parameter
    assert words in body["message"]


@pytest.mark.parametrize(
    "constraint, position, words",
    [
        ("[T1]>", 5, "expected a value"),
        ("[T1]>1 and [NOPE]<3", 11, "unknown point 'NOPE'"),
        ("__import__('os')", 0, "unexpected word"),
        ("[T1]>1e999", 5, "number out of range"),
        ("(" * 5000 + "1==1" + ")" * 5000, 50, "nested deeper than 50"),
    ],
)
def test_bad_constraints_get_400_with_position(plant, constraint, position, words):
    body = refused(plant, query(Constraint=constraint))
    assert body["parameter"] == "Constraint"
    assert body["position"] == position
    assert words in body["message"]


def test_store_survives_hostile_names(plant):
    refused(plant, query(ItemsInfo=repr(items("T1'); DROP TABLE sample; --"))))
    assert fetch(plant, items("T1"), HOUR)["AfterCleanSamNum"] == 10


def test_repeated_parameter_is_refused(plant):
    body = refused(plant, query() + "&DCount=3")
    assert body["parameter"] == "DCount" and "more than once" in body["message"]


def test_constraint_and_dcount_may_be_left_out(plant):
    response = requests.get(plant.url + query(Constraint=None, DCount=None))
    assert response.status_code == 200
    assert response.json()["AfterCleanSamNum"] == 10


@pytest.mark.parametrize("path", ["/", "/orywebapi/orytime/GetCleaningDataX", "/../etc/passwd"])
def test_unknown_paths_get_404_json(plant, path):
    body = refused(plant, path, 404)
    assert body["error"] == "not found"


def test_other_methods_get_405_json(plant):
    response = requests.post(plant.url + query())
    assert response.status_code == 405
    assert response.json()["error"] == "method not allowed"


# -- limits -------------------------------------------------------------------

SMALL = Settings(
    max_query_length=3000, max_items=3, max_periods=2, max_grid=20, max_cells=30, max_depth=4
)


@pytest.fixture
def small(cleaning_service):
    return cleaning_service(PLANT, SMALL)


@pytest.mark.parametrize(
    "changes, status, parameter, words",
    [
        (
            {"ItemsInfo": repr(items("T1", "P1", "C", "GAP"))},
            413,
            "ItemsInfo",
            "4 entries, more than the limit of 3",
        ),
        (
            {"SamplingTimePeriods": repr(periods(*[(at(0), at(5))] * 3))},
            413,
            "SamplingTimePeriods",
            "limit of 2",
        ),
        (
            {"SamplingTimePeriods": repr(periods((at(0), at(100))))},
            413,
            "SamplingTimePeriods",
            "21 grid times",
        ),
        (
            {
                "SamplingPeriod": "1",
                "SamplingTimePeriods": repr(periods(("1900-01-01", "9999-12-31"))),
            },
            413,
            "SamplingTimePeriods",
            "limit of 20",
        ),
        (
            {"ItemsInfo": repr(items("T1", "P1")), "Constraint": "[C]>0"},
            413,
            "ItemsInfo",
            "33 values (11 grid times x 2 items and 1 constraint points)",
        ),
        ({"Constraint": "((((([T1]>1)))))"}, 400, "Constraint", "nested deeper than 4"),
        ({"Constraint": "1==1 and " * 400 + "1==1"}, 413, None, "more than the limit of 3000"),
    ],
)
def test_over_limit_requests_are_refused(small, changes, status, parameter, words):
    body = refused(small, query(**changes), status)
    assert body.get("parameter") == parameter
    assert words in body["message"]


def test_a_step_as_long_as_the_time_range_is_one_grid_time_per_period(plant):
    limit = "315537897599999"
    content = fetch(plant, items("P1"), periods((at(0), at(50))), interval=limit)
    assert content["TimeData"] == [at(0)]


SMALL_COST = Settings(max_cells=1000, max_samples=100, max_constraint_cost=70)


@pytest.mark.parametrize(
    "changes, parameter, words",
    [
        # 11 grid times x 100 copies of one item: the answer holds 1100 values.
        (
            {"ItemsInfo": repr(items(*["P1"] * 100))},
            "ItemsInfo",
            "1100 values (11 grid times x 100 items and 0 constraint points)",
        ),
        # One grid time a minute: 32 for each of the two reads, then the 61
        # samples of P1's block, decoded, pass the limit (counting stops).
        (
            {
                "ItemsInfo": repr(items("P1", "T1")),
                "SamplingPeriod": "60000",
                "SamplingTimePeriods": repr(periods((at(0), at(60)))),
            },
            "SamplingTimePeriods",
            "reads at least 125 samples (2 points over 1 distinct periods",
        ),
        # 4 comparisons, a "not", two "and" and one "or" joining parts: 8 x 11 grid times.
        (
            {"Constraint": "[P1]>0 and [P1]<100 and [T1]>0 or not [C]>0"},
            "Constraint",
            "88 steps to evaluate (8 terms x 11 grid times), more than the limit of 70",
        ),
    ],
)
def test_limits_on_the_real_cost(cleaning_service, changes, parameter, words):
    service = cleaning_service(PLANT, SMALL_COST)
    body = refused(service, query(**changes), 413)
    assert body["parameter"] == parameter
    assert words in body["message"]


def test_repeated_periods_and_items_are_read_once(cleaning_service):
    # 50 copies of the hour: each point is read once, the answer still has
    # every copy.
    service = cleaning_service(PLANT, Settings(max_samples=200))
    content = fetch(service, items("P1", "P1", "T1"), periods(*[(at(0), at(50))] * 50))
    assert content["AfterCleanSamNum"] == 50 * 10
    assert content["ClearData"][0] == content["ClearData"][1]
    assert content["TimeData"][:10] == content["TimeData"][10:20]


def test_answer_text_is_exactly_the_json_of_its_members(plant):
    target = url(
        plant,
        items("T1*", "P1", "T1"),
        periods((at(0), at(20)), (at(30), at(50))),
        "[C]>0",
        dcount=3,
    )
    text = requests.get(target).text
    body = json.loads(text)
    assert text == json.dumps(body, allow_nan=False, separators=(",", ":"))
    assert list(body) == MEMBERS


def test_refusals_are_logged_one_line_each(plant, caplog):
    with caplog.at_level("DEBUG", logger="skarvel.service"):
        refused(plant, query(ItemsInfo=repr(items("TI-201"))))
        fetch(plant, items("T1"), HOUR)
    refusals = [r.getMessage() for r in caplog.records if "refused" in r.getMessage()]
    assert refusals == ["127.0.0.1 refused 400 (ItemsInfo): ItemsInfo[0]: unknown point 'TI-201'"]
    requests_logged = [
        r for r in caplog.records if r.levelname == "DEBUG" and ENDPOINT in r.getMessage()
    ]
    assert [r.getMessage().split(",")[0] for r in requests_logged] == [
        f"127.0.0.1 GET {ENDPOINT} 400",
        f"127.0.0.1 GET {ENDPOINT} 200",
    ]


def test_busy_store_gets_503_with_retry_after(cleaning_service, tmp_path):
    import sqlite3

    service = cleaning_service(PLANT, Settings(busy_timeout=200))
    blocker = sqlite3.connect(tmp_path / "history0.sqlite", isolation_level=None)
    try:
        # Exclusive locking keeps even readers of the log out, as a tool that
        # crashed holding the file would.
        blocker.execute("PRAGMA locking_mode = EXCLUSIVE")
        blocker.execute("BEGIN EXCLUSIVE")
        response = requests.get(service.url + query(), timeout=30)
        assert response.status_code == 503
        assert response.headers["Retry-After"] == "2"
        assert response.json()["error"] == "unavailable"
        assert "history store is busy" in response.json()["message"]
    finally:
        blocker.execute("ROLLBACK")
        blocker.close()
    assert requests.get(service.url + query(), timeout=30).status_code == 200


def test_within_limits_is_answered(small):
    content = fetch(small, items("T1", "P1"), HOUR, "((([T1]>1)))")
    assert content["AfterCleanSamNum"] == 10


def test_huge_grid_is_refused_with_default_limits(plant):
    body = refused(
        plant,
        query(SamplingPeriod="1", SamplingTimePeriods=repr(periods(("1900-01-01", "9999-12-31")))),
        413,
    )
    assert "grid times" in body["message"]


def test_settings_from_environment_and_overrides():
    env = {"SKARVEL_SERVICE_MAX_ITEMS": "7", "SKARVEL_SERVICE_MAX_DEPTH": "9"}
    settings = Settings.from_env(env, max_depth=3)
    assert (settings.max_items, settings.max_depth, settings.max_grid) == (
        7,
        3,
        Settings().max_grid,
    )
    with pytest.raises(ValueError, match="SKARVEL_SERVICE_MAX_GRID must be an integer"):
        Settings.from_env({"SKARVEL_SERVICE_MAX_GRID": "lots"})
    with pytest.raises(ValueError, match="max_depth must be an integer from 1 to 200"):
        Settings(max_depth=10_000)


# -- failures and the handle ----------------------------------------------------


def test_internal_failure_gets_500_json_without_details(cleaning_service, tmp_path, caplog):
    service = cleaning_service(PLANT)
    (tmp_path / "history0.sqlite").write_bytes(b"\0garbage" * 1000)
    with caplog.at_level("ERROR", logger="skarvel.service"):
        body = refused(service, query(), 500)
    assert body == {
        "error": "internal error",
        "message": "the service failed to answer this request",
    }
    assert "not a history store" in caplog.text  # the details go to the log


def test_service_refuses_to_start_without_a_history(tmp_path):
    from skarvel.stores.history import HistoryError

    with pytest.raises(HistoryError, match="no history store"):
        start_background(tmp_path / "missing.sqlite")


def test_handle_binds_loopback_and_stops(cleaning_service):
    service = cleaning_service(PLANT)
    assert service.host == "127.0.0.1"
    assert service.host_port == f"127.0.0.1:{service.port}" and service.port > 0
    assert service.url == f"http://{service.host_port}"
    session = requests.Session()  # keeps a connection open across the stop
    assert session.get(service.url + query()).status_code == 200
    service.stop()
    service.stop()  # twice is harmless
    with pytest.raises(requests.ConnectionError):
        session.get(service.url + query())
    session.close()


def test_skarvel_serve_command(tmp_path):
    path = tmp_path / "h.sqlite"
    with HistoryStore.create(path) as store:
        write_points(store, PLANT)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(skarvel.__file__)))
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "skarvel",
            "serve",
            "--history",
            str(path),
            "--port",
            "0",
            "--max-items",
            "1",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        line = proc.stdout.readline()
        assert line.startswith(f"serving {path} at http://127.0.0.1:"), line + proc.stderr.read()
        with HistoryStore.open(path) as store:
            assert f"{ENDPOINT}, history {store.history_id} (Ctrl-C to stop)" in line
        base = line.split(" at ")[1].split(ENDPOINT)[0]
        assert requests.get(base + query()).json()["AfterCleanSamNum"] == 10
        body = requests.get(base + query(ItemsInfo=repr(items("T1", "P1")))).json()
        assert "more than the limit of 1" in body["message"]
    finally:
        proc.terminate()
        proc.communicate()


def test_skarvel_serve_reports_a_missing_history(tmp_path, capsys):
    from skarvel.cli import main

    assert main(["serve", "--history", str(tmp_path / "none.sqlite"), "--port", "0"]) == 1
    assert "no history store" in capsys.readouterr().err


def _serve(path, *options):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(skarvel.__file__)))
    return subprocess.Popen(
        [sys.executable, "-m", "skarvel", "serve", "--history", str(path), *options],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )


def test_skarvel_serve_logs_refusals_and_exits_130_on_ctrl_c(tmp_path):
    import signal

    path = tmp_path / "h.sqlite"
    with HistoryStore.create(path) as store:
        write_points(store, PLANT)
    proc = _serve(path, "--port", "0")
    try:
        line = proc.stdout.readline()
        base = line.split(" at ")[1].split(ENDPOINT)[0]
        assert requests.get(base + query(ItemsInfo=repr(items("TI-201")))).status_code == 400
        assert requests.get(base + "/nowhere").status_code == 404
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.communicate()
    assert proc.returncode == 130
    lines = [x for x in err.splitlines() if " refused " in x]
    assert lines[0].endswith(
        "skarvel.service: 127.0.0.1 refused 400 (ItemsInfo): ItemsInfo[0]: unknown point 'TI-201'"
    )
    assert "refused 404 (-): no such resource '/nowhere'" in lines[1]
    assert "Traceback" not in err


def test_skarvel_serve_names_the_address_already_in_use(tmp_path, capsys):
    import socket

    from skarvel.cli import main

    path = tmp_path / "h.sqlite"
    HistoryStore.create(path).close()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        assert main(["serve", "--history", str(path), "--port", str(port)]) == 1
    err = capsys.readouterr().err
    assert err == (
        f"skarvel serve: error: cannot listen on 127.0.0.1:{port}: address already in use "
        "(is another service running there?); pick another --port, or --port 0 for any free one\n"
    )


@pytest.mark.parametrize(
    "option, words",
    [
        (["--threads", "100000"], "argument --threads: must be from 1 to 256, not 100000"),
        (["--threads", "0"], "argument --threads: must be from 1 to 256, not 0"),
        (["--max-cells", "lots"], "argument --max-cells: not a whole number: 'lots'"),
        (["--header-timeout", "0"], "argument --header-timeout: must be from 1 to 3600"),
        (["--hold-steps", "0"], "argument --hold-steps: must be from 1 to 1000000, not 0"),
        (["--max-hold", "-5"], "argument --max-hold: must be from 0 to"),
    ],
)
def test_skarvel_serve_usage_errors(tmp_path, capsys, option, words):
    from skarvel.cli import main

    with pytest.raises(SystemExit) as info:
        main(["serve", "--history", str(tmp_path / "h.sqlite"), *option])
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert words in err and "Traceback" not in err


def test_new_limits_from_environment_and_options(tmp_path):
    env = {
        "SKARVEL_SERVICE_MAX_SAMPLES": "123",
        "SKARVEL_SERVICE_MAX_CONSTRAINT_COST": "456",
        "SKARVEL_SERVICE_BUSY_TIMEOUT": "0",
    }
    settings = Settings.from_env(env, header_timeout=3)
    assert (settings.max_samples, settings.max_constraint_cost, settings.busy_timeout) == (
        123,
        456,
        0,
    )
    assert settings.header_timeout == 3 and settings.max_connections == Settings().max_connections


# -- held samples, the history's span and which history answered ----------------------


def _held(service, period, interval=300000):
    return fetch(service, items("T1"), periods(period), interval=interval)


# T1 has samples every 5 minutes until 00:50 ("Bad" at 00:20); past 00:50 a grid
# time holds its last sample only for the bound.
@pytest.mark.parametrize(
    "settings, period, interval, kept_until, stale",
    [
        # Within the bound (3 x 5 minutes): the answer is the same as ever.
        (None, (at(0), at(50)), 5 * MINUTE, 50, 0),
        (None, (at(0), at(65)), 5 * MINUTE, 65, 0),
        # Beyond it the grid times are missing, not filled in.
        (None, (at(0), at(120)), 5 * MINUTE, 65, 11),
        (Settings(hold_steps=1), (at(0), at(120)), 5 * MINUTE, 55, 13),
        (Settings(hold_steps=5), (at(0), at(120)), 5 * MINUTE, 75, 9),
        # A fixed bound for every point and request.
        (Settings(max_hold=60 * MINUTE), (at(0), at(120)), 5 * MINUTE, 110, 2),
        # A coarser grid holds longer: three of its steps.
        (None, (at(0), at(120)), 30 * MINUTE, 120, 0),
        (None, (at(0), at(180)), 30 * MINUTE, 120, 2),
    ],
)
def test_a_sample_holds_for_a_bounded_time(
    cleaning_service, settings, period, interval, kept_until, stale
):
    service = cleaning_service({"T1": PLANT["T1"]}, settings)
    content = _held(service, period, interval)
    grid = range(0, (parse_time(period[1]) - T0) // MINUTE + 1, interval // MINUTE)
    kept = [m for m in grid if m <= kept_until and m != 20]
    assert content["TimeData"] == [at(m) for m in kept]
    # Every value is a real sample: the last one (18.0, at 00:50) at most held.
    last = {m: T1[min(m // 5, 10)] for m in kept}
    assert content["ClearData"] == [[last[m] for m in kept]]
    (item,) = content["CleaningReport"]["Items"]
    bad = 1 if 20 in grid else 0  # "Bad" at 00:20, if the grid meets it
    assert item["Stale"] == stale
    assert item["Missing"] == stale + bad == content["BeforeCleanSamNum"] - len(kept)
    assert item["StatusTexts"] == ({"Bad": 1} if bad else {})
    assert item["Absent"] == item["Empty"] == 0
    assert (item["FirstSample"], item["LastSample"]) == (at(0), at(50))


def test_the_bound_comes_from_the_points_own_step(cleaning_service):
    # C reports every 10 minutes: on a 5-minute grid its samples hold for 30 minutes.
    service = cleaning_service({"C": PLANT["C"]})
    content = fetch(service, items("C"), periods((at(0), at(120))))
    assert content["TimeData"][-1] == at(80)
    (item,) = content["CleaningReport"]["Items"]
    assert (item["MaxHold"], item["Stale"]) == (30 * MINUTE, 8)


def test_a_period_past_the_end_of_the_history_is_named_by_the_checks(plant):
    from skarvel.assessment.checks import after_run

    content = fetch(plant, items("T1", "P1"), periods((at(30), at(24 * 60))))
    assert content["TimeData"][-1] == at(65)  # nothing held for a day
    found = after_run({}, None, content)
    # One check per span of samples: T1's ends at 00:50, P1's at 01:00.
    outside = {c.point: c for c in found.checks if c.code == "outside-history"}
    assert set(outside) == {"T1", "P1"}
    t1 = outside["T1"]
    assert (t1.figures["first_sample"], t1.figures["last_sample"]) == (at(0), at(50))
    assert f"holds samples from {at(0)} to {at(50)}" in t1.message
    assert f"{at(30)} to {at(24 * 60)}" in t1.message
    # From 01:10 to 24:00, every 5 minutes: dropped, not held.
    assert t1.figures["grid_times_without_sample"] == (24 * 60 - 70) // 5 + 1


@pytest.mark.parametrize(
    "period, outside",
    [
        ((at(0), at(50)), False),  # T1's whole history
        ((at(10), at(40)), False),
        ((at(0), at(55)), False),  # past its last sample, within the hold: nothing lost
        ((at(0), at(70)), True),  # past the hold of its last sample
        (("2020-12-31 23:00:00", at(50)), True),  # before its first
    ],
)
def test_outside_history_check_on_both_sides(plant, period, outside):
    from skarvel.assessment.checks import after_run

    content = fetch(plant, items("T1"), periods(period))
    codes = [c.code for c in after_run({}, None, content).checks]
    assert ("outside-history" in codes) is outside


def test_a_period_without_any_sample_is_said_to_be_one(plant):
    from skarvel.assessment.engine import Exchange
    from skarvel.assessment.failures import failure_cause

    future = periods(("2030-01-01 00:00:00", "2030-01-02 00:00:00"))
    response = requests.get(url(plant, items("T1", "P1"), future))
    content = response.json()
    assert content["ClearData"] == [[], []]
    assert [p["PointsWithSamples"] for p in content["CleaningReport"]["Periods"]] == [0]
    exchange = Exchange(response.url, response)
    cause = failure_cause({"points": "T1,P1", "dead": "1,1"}, exchange, "127.0.0.1:1")
    assert cause == (
        "no samples of the model's points between 2030-01-01 00:00:00 and 2030-01-02 00:00:00: "
        f"the history holds samples from {at(0)} to {at(60)}; choose a test period "
        "(Test_Data.time) within it"
    )


def test_the_answer_names_the_history_that_answered(cleaning_service, tmp_path):
    one = cleaning_service({"T1": PLANT["T1"]})
    two = cleaning_service({"T1": PLANT["T1"]})
    answers = [fetch(s, items("T1"), HOUR)["History"] for s in (one, one, two)]
    with HistoryStore.open(tmp_path / "history0.sqlite") as store:
        assert answers[0] == {"id": store.history_id, "store": store.location}
    assert answers[0] == answers[1] and answers[0]["id"] != answers[2]["id"]


def test_an_old_store_is_served_without_an_id(tmp_path):
    import sqlite3

    path = tmp_path / "old.sqlite"
    db = sqlite3.connect(path)
    db.executescript(
        "CREATE TABLE point (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
        "CREATE TABLE sample (point INTEGER NOT NULL, t INTEGER NOT NULL, value, "
        "PRIMARY KEY (point, t)) WITHOUT ROWID;"
        "INSERT INTO point VALUES (1, 'T1');"
    )
    db.executemany(
        "INSERT INTO sample VALUES (1, ?, ?)", [(T0 + 5 * MINUTE * k, v) for k, v in enumerate(T1)]
    )
    db.commit()
    db.close()
    # Read-only, as a service reads a file it may not write: read as it is.
    from skarvel.service.cleaning import clean, parse_request

    args = {"ItemsInfo": repr(items("T1")), "SamplingTimePeriods": repr(HOUR)}
    args["SamplingPeriod"] = "300000"
    with HistoryStore.open(path) as store:
        content = clean(store, parse_request(args, Settings()), Settings()).as_dict()
    assert content["History"] == {"id": None, "store": str(path.resolve())}
    assert content["CleaningReport"]["Items"][0]["StatusTexts"] == {"Bad": 1}
    assert content["AfterCleanSamNum"] == 10
    # Where it may, the service upgrades the store when it starts.
    with start_background(path) as service:
        content = fetch(service, items("T1"), HOUR)
    with HistoryStore.open(path) as store:
        assert store.version == 3 and content["History"]["id"] == store.history_id


def test_hold_settings_from_environment():
    env = {"SKARVEL_SERVICE_HOLD_STEPS": "4", "SKARVEL_SERVICE_MAX_HOLD": "0"}
    settings = Settings.from_env(env)
    assert settings.hold_bound(60_000, 300_000) == 4 * 300_000
    assert settings.hold_bound(None, 300_000) == 4 * 300_000
    assert Settings(max_hold=1234).hold_bound(60_000, 300_000) == 1234
