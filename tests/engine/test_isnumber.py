"""isnumber: the integer test applied to range bounds."""

from __future__ import annotations

import traceback

import pytest

import skarvel_recon


@pytest.mark.parametrize(
    "limits,expected",
    [
        (["12", "-3"], True),
        (["1.5"], False),
        ([""], False),
        (["1-2"], True),
        (["--7--"], True),
        (["-"], False),
        (["null", "null"], False),
        (["5", "10", "15"], True),
        (["5", "10", "1.5"], False),
        (["+5"], False),
        ([" 5"], False),
        (["5 "], False),
        (["1e3"], False),
        (["0x1f"], False),
        ([], True),
        (("7", "8"), True),
        (["²"], True),  # superscript two: a digit to the host's digit test
        (["٣٤"], True),  # Arabic-Indic digits
        (["½"], False),  # numeric, but not a digit
        (["Ⅻ"], False),
    ],
)
def test_isnumber(limits, expected: bool) -> None:
    assert skarvel_recon.isnumber(limits) is expected


def test_isnumber_stops_at_the_first_failing_item() -> None:
    # The second item is never looked at, so its kind does not matter.
    assert skarvel_recon.isnumber(["x", 5]) is False


def test_isnumber_takes_any_iterable_of_texts() -> None:
    assert skarvel_recon.isnumber(iter(["1", "2"])) is True
    assert skarvel_recon.isnumber(x for x in ["1", "a"]) is False


@pytest.mark.parametrize(
    "limits,kind,message",
    [
        (["1", 5], AttributeError, "'int' object has no attribute 'replace'"),
        ([None], AttributeError, "'NoneType' object has no attribute 'replace'"),
        ([b"12"], TypeError, "a bytes-like object is required, not 'str'"),
        (5, TypeError, "'int' object is not iterable"),
    ],
)
def test_isnumber_failures_reach_the_caller(limits, kind: type, message: str) -> None:
    with pytest.raises(kind) as info:
        skarvel_recon.isnumber(limits)
    assert str(info.value) == message
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "skarvel_recon.isnumber"
