"""The documents that cross the boundary of ``skarvel_recon``, typed, and their text encodings.

A request document is what the host hands ``skarvel_recon.main`` and
``skarvel_recon.cleanmain``; the drivers answer with an assessment result,
a single-test result or the error document. The keys are the drivers' own,
mixed case and all. Per-point lists travel as comma-separated text, the
sampling periods as "start,end" pairs separated by ";"; the readers here
split them exactly as the drivers do (items are never trimmed, empty items
count), so that every command, the report and the tests read a request the
same way.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import Any, TypedDict

__all__ = [
    "RequestTestData",
    "FaultSpec",
    "RequestDocument",
    "AssessmentResult",
    "SingleTestResult",
    "ErrorEntry",
    "ErrorDocument",
    "DriverAnswer",
    "STATISTICS",
    "comma_items",
    "flags",
    "number_list",
    "periods",
    "point_names",
    "faulty_position",
    "faulty_points",
    "is_error_document",
    "succeeded",
    "jsonable",
]

# The statistics the engine tells apart; any other Test_Type runs as T².
STATISTICS = ("FAI", "SPE", "T2")


class RequestTestData(TypedDict, total=False):
    """``Test_Data``: which data the model is tested on."""

    points: str  # required: the model's points in its order, comma-separated
    time: str  # optional: "start,end[;start,end...]"; absent: the model's training periods
    interval: int | float  # required: sampling period sent to the cleaning service


class FaultSpec(TypedDict):
    """One fault specification, an entry of ``assess``."""

    number_fault_variable: int
    low_f: str  # comma list, one amplitude per model point (raw units), or a single one
    high_f: str


class RequestDocument(TypedDict, total=False):
    """The request of both drivers. Every key but ``expand``, ``Test_Data.time`` and
    ``data`` is required; ``assess`` by ``main``, the three fault keys by ``cleanmain``."""

    Model_id: str | int
    version: str  # "v-test" selects the test model of Model_id
    Test_Data: RequestTestData
    dead: str  # comma list of flags, "1" sets dead-zone clearing for point i
    limit: str  # comma list of flags, "1" puts point i's uplow range into the constraint
    uplow: str  # "low,high" per point, separated by ";" ("null,null": no range)
    condition: str  # extra cleaning condition in the cleaning service's syntax
    Test_Type: str  # "FAI", "SPE" or "T2"
    Limit_Value: float
    number_sample: int
    expand: bool  # absent: true
    assess: list[FaultSpec]  # main only
    number_fault_variable: int  # cleanmain only, as in a fault specification
    low_f: str
    high_f: str
    data: list[list[float]]  # cleanmain only: replaces the fetched data matrix
    Model_alg: str  # not read by the drivers
    number: int  # not read by the drivers


class AssessmentResult(TypedDict):
    """The answer of ``main``: one entry per fault specification in each series."""

    time: Any
    BeforeCleanSamNum: Any
    AfterCleanSamNum: Any
    amplitude: list[float]
    CleanOrNot: bool
    far_variable: list[Any]
    fdr_variable: list[Any]
    Reconstruction_precision: list[Any]


class SingleTestResult(TypedDict):
    """The answer of ``cleanmain``: the engine's result record and five keys more."""

    fdr_variable: list[Any]
    far_variable: list[Any]
    Reconstruction_precision: list[Any]
    error_data: list[list[float]]
    test_data: list[list[float]]
    original_line: list[float]
    time_stamp: list[Any]
    max_recon: list[Any]
    mean: list[float]
    std: list[float]
    time: Any
    BeforeCleanSamNum: Any
    AfterCleanSamNum: Any
    amplitude: list[float]
    CleanOrNot: bool


class ErrorEntry(TypedDict):
    CleanOrNot: bool  # always false
    msg: str  # the formatted failure report; its last line names the failure


ErrorDocument = list[ErrorEntry]
DriverAnswer = AssessmentResult | SingleTestResult | ErrorDocument


# -- the text encodings, read as the drivers read them -----------------------------


def comma_items(text: str) -> list[str]:
    """A comma list split at every ",", untrimmed; "" is one empty item."""
    return text.split(",")


def flags(text: str) -> list[bool]:
    """``dead`` and ``limit``: a flag is set only by the exact item "1"."""
    return [item == "1" for item in comma_items(text)]


def number_list(text: Any) -> list[float]:
    """``low_f``/``high_f`` as reals; ValueError naming the first item that is no number.

    Each item is converted as the drivers convert it (surrounding blanks,
    "inf" and "nan" allowed; an empty item is no number).
    """
    if not isinstance(text, str):
        raise ValueError(f"must be a comma list of numbers in a text, not {type(text).__name__}")
    values = []
    for i, item in enumerate(comma_items(text)):
        try:
            values.append(float(item))
        except ValueError:
            raise ValueError(f"item {i + 1} {item!r} is not a number") from None
    return values


def periods(text: str) -> list[tuple[str, str]]:
    """``Test_Data.time`` as (start, end) texts; ValueError for a period without a comma.

    Parts after the second of a period are ignored, as by the drivers.
    """
    out = []
    for i, period in enumerate(text.split(";")):
        parts = period.split(",")
        if len(parts) < 2:
            raise ValueError(f"period {i + 1} {period!r} has no comma; write START,END")
        out.append((parts[0], parts[1]))
    return out


def point_names(request: Mapping[str, Any]) -> list[str]:
    """The request's ``Test_Data.points``, split; empty when it has none."""
    test_data = request.get("Test_Data")
    if isinstance(test_data, Mapping) and isinstance(test_data.get("points"), str):
        return comma_items(test_data["points"])
    return []


def faulty_position(high_f: Any) -> int | None:
    """Position of the first non-zero upper amplitude, as ``main`` picks the point it reports."""
    try:
        values = number_list(high_f)
    except ValueError:
        return None
    for i, value in enumerate(values):
        if value != 0 or math.isnan(value):
            return i
    return None


def faulty_points(low_f: Sequence[float] | None, n: int) -> list[int]:
    """Positions that carry the fault: a non-zero lower amplitude (one value for all)."""
    if not low_f:
        return []
    values = list(low_f) * n if len(low_f) == 1 else list(low_f)
    return [i for i, v in enumerate(values[:n]) if v != 0]


def is_error_document(answer: Any) -> bool:
    """The drivers answer a failure with a one-element list holding CleanOrNot false."""
    return (
        isinstance(answer, list)
        and len(answer) == 1
        and isinstance(answer[0], dict)
        and answer[0].get("CleanOrNot") is False
    )


def succeeded(answer: Any) -> bool:
    return isinstance(answer, dict) and answer.get("CleanOrNot") is True


def jsonable(value: Any) -> Any:
    """Copy of a document with non-finite floats as null, so that it is strict JSON."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {str(k): jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    if hasattr(value, "tolist"):  # numpy scalars and arrays
        return jsonable(value.tolist())
    return value
