"""The cleaning constraint language: parsing, evaluation on a grid, and refusals."""

import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from skarvel.service import constraint as cons

NAN = math.nan

# Grid of five times; B has no valid value at the third.
VALUES = {
    "A": np.array([1.0, 2.0, 3.0, 4.0, 5.0]),
    "B": np.array([5.0, 4.0, NAN, 2.0, 1.0]),
    "RW5_40DEH-01FU101": np.array([250.0, 300.0, 450.0, 599.0, 600.0]),
    "odd name: ü/(x) == 1 and [": np.array([0.0, 1.0, 0.0, 1.0, 0.0]),
}
T, F = True, False


def mask(text, values=VALUES):
    return cons.evaluate(cons.parse(text), values, 5).tolist()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", [T, T, T, T, T]),
        ("   ", [T, T, T, T, T]),
        ("1==1", [T, T, T, T, T]),
        ("1!=1", [F, F, F, F, F]),
        ("[A]>2", [F, F, T, T, T]),
        ("[A]>=2", [F, T, T, T, T]),
        ("[A]<2", [T, F, F, F, F]),
        ("[A]<=2", [T, T, F, F, F]),
        ("[A]==3", [F, F, T, F, F]),
        ("[A]!=3", [T, T, F, T, T]),
        # What the drivers make of a condition's "==" and "!=".
        ("[A]====3", [F, F, T, F, F]),
        ("[A]!==3", [T, T, F, T, T]),
        ("[A]>-1.5", [T, T, T, T, T]),
        ("[A]<+2.5", [T, T, F, F, F]),
        ("[A]<.5e1", [T, T, T, T, F]),
        ("[A]<[B]", [T, T, F, F, F]),
        ("2<[A]", [F, F, T, T, T]),
        ("[A]>1 and [A]<5", [F, T, T, T, F]),
        ("[A]<2 or [A]>4", [T, F, F, F, T]),
        ("not [A]>2", [T, T, F, F, F]),
        ("not not [A]>2", [F, F, T, T, T]),
        ("[A]<2 or [A]>3 and [A]<5", [T, F, F, T, F]),  # "and" binds tighter
        ("([A]<2 or [A]>3) and [A]<5", [T, F, F, T, F]),
        ("([A]<3 or [A]>3) and [A]<5", [T, T, F, T, F]),
        ("[A]>1 AND NOT [A]>4", [F, T, T, T, F]),
        ("\t[A]>1\r\nand\n[A]<3 ", [F, T, F, F, F]),
        ("[odd name: ü/(x) == 1 and []==1", [F, T, F, T, F]),
        # The drivers' forms: no range term, and an empty condition.
        ("1==1 and ([RW5_40DEH-01FU101]>300 and [RW5_40DEH-01FU101]<600 )", [F, F, T, T, F]),
        ("1==1 and ()", [T, T, T, T, T]),
        ("[A]>1 and [A]<5  and ([B]>=2)", [F, T, F, T, F]),
        ("()", [T, T, T, T, T]),
        ("(())", [T, T, T, T, T]),
    ],
)
def test_valid_constraints(text, expected):
    assert mask(text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        # A comparison with a missing value is unknown, and unknown is not kept ...
        ("[B]>0", [T, T, F, T, T]),
        ("[B]!=3", [T, T, F, T, T]),
        ("not [B]>0", [F, F, F, F, F]),
        ("[B]>0 and 1==1", [T, T, F, T, T]),
        # ... unless the rest decides: false and unknown is false, true or unknown is true.
        ("[B]>0 or 1==1", [T, T, T, T, T]),
        ("not ([B]>0 and 1!=1)", [T, T, T, T, T]),
        ("[B]>0 or [A]==3", [T, T, T, T, T]),
        ("[B]>0 or [A]==2", [T, T, F, T, T]),
    ],
)
def test_missing_values_follow_three_valued_logic(text, expected):
    assert mask(text) == expected


@pytest.mark.parametrize(
    "text, position, words",
    [
        ("[A]>", 4, "expected a value"),
        ("[A]", 3, "expected a comparison operator"),
        ("[A]>>3", 4, "expected a value"),
        ("[A]=3", 3, "unknown operator"),
        ("[A]=>3", 3, "unknown operator"),
        ("([A]>1", 6, "expected ')'"),
        ("[A]>1)", 5, "unexpected ')'"),
        ("[A>1", 0, "missing ']'"),
        ("[]>1", 0, "empty point name"),
        ("A>1", 0, "square brackets"),
        ("1==1 and", 8, "expected a comparison"),
        ("and 1==1", 0, "expected a comparison"),
        ("1==1 and or 1==1", 9, "expected a comparison"),
        ("[A]>1 [B]<2", 6, "unexpected"),
        ("1.2.3==1", 0, "malformed number"),
        ("--1==1", 0, "malformed number"),
        ("- 1==1", 0, "malformed number"),
        ("12abc==1", 0, "malformed number"),
        ("[A]>1 andd [A]<3", 6, "unexpected word"),
        ("[A]>1 && [A]<3", 6, "unexpected character"),
        ("1==1 and ( )x", 12, "unexpected word"),
        ("[A]>3 == 1", 6, "unexpected"),
    ],
)
def test_syntax_errors_name_the_position(text, position, words):
    with pytest.raises(cons.ConstraintError) as info:
        cons.parse(text)
    assert info.value.position == position
    assert words in info.value.reason
    assert f"at position {position}" in str(info.value)


@pytest.mark.parametrize(
    "text, position",
    [
        ("__import__('os')", 0),
        ("__import__('os').system('rm -rf /')", 0),
        ("[A]>1 and __import__('os')", 10),
        ("[A]>1 or eval('1')", 9),
        ("lambda: 1", 0),
        ("1==1 and [A].__class__", 12),
        ("1==1; import os", 4),
        ("'1'=='1'", 0),
        ("1e999==1", 0),  # overflows to infinity
        ("[A]>-1e400", 4),
        ("9" * 400 + "==1", 0),
    ],
)
def test_hostile_texts_are_refused(text, position):
    with pytest.raises(cons.ConstraintError) as info:
        cons.parse(text)
    assert info.value.position == position


@pytest.mark.parametrize(
    "text",
    [
        "(" * 10_000 + "1==1" + ")" * 10_000,
        "not " * 10_000 + "1==1",
        "(not " * 5_000 + "1==1" + ")" * 5_000,
    ],
)
def test_deep_nesting_is_refused_without_recursion_error(text):
    with pytest.raises(cons.ConstraintError) as info:
        cons.parse(text)
    assert "nested deeper than" in info.value.reason


def mask_of(node):
    return cons.evaluate(node, VALUES, 5).tolist()


@pytest.mark.parametrize("depth, ok", [(5, True), (6, False)])
def test_depth_bound_is_exact(depth, ok):
    text = "(" * depth + "[A]>1" + ")" * depth
    if ok:
        assert mask_of(cons.parse(text, max_depth=5)) == [F, T, T, T, T]
    else:
        with pytest.raises(cons.ConstraintError):
            cons.parse(text, max_depth=5)


def test_long_flat_chains_are_fine():
    # Chains of "and"/"or" do not nest, so the depth bound does not limit them.
    text = " and ".join(["[A]>1"] * 5000)
    assert mask(text) == [F, T, T, T, T]


def test_point_names_in_order_of_first_mention():
    node = cons.parse("[B]>1 and ([A]<2 or not [B]==[C]) and [D]>=0")
    assert list(cons.point_names(node).items()) == [("B", 0), ("A", 11), ("C", 29), ("D", 38)]


def test_evaluation_of_unknown_point_names_it():
    with pytest.raises(cons.ConstraintError) as info:
        cons.evaluate(cons.parse("[A]>1 and [Z]<3"), VALUES, 5)
    assert "'Z'" in info.value.reason and info.value.position == 10


@given(st.text(alphabet=st.sampled_from(list("[]()AB 01.-+=!<>andortx'_e")), max_size=60))
def test_any_text_parses_or_gives_constraint_error(text):
    try:
        node = cons.parse(text)
    except cons.ConstraintError as exc:
        assert 0 <= exc.position <= len(text)
    else:
        values = {name: np.array([1.0, NAN]) for name in cons.point_names(node)}
        assert cons.evaluate(node, values, 2).dtype == bool


@pytest.mark.parametrize(
    "text, terms",
    [
        ("1==1 and ()", {}),
        ("[A]>0 and [A]<100  and ([B]>=5)", {0: "A", 1: "A"}),
        (
            "[A]>-3 and [A]<3 and [B]>1 and [B]<2  and ([A]>0 and [B]<9)",
            {0: "A", 1: "A", 2: "B", 3: "B"},
        ),
        ("[A]>5", {}),  # a condition alone: no range terms
        ("[A]>0 or [A]<100", {}),
        ("1==1 and ([A]>0)", {}),
    ],
)
def test_range_terms_are_the_drivers_leading_bounds(text, terms):
    node = cons.parse(text)
    assert cons.range_terms(node) == terms
    # Evaluated part by part, the constraint keeps exactly what it keeps as a whole.
    keep, in_range, per_point = cons.evaluate_with_ranges(node, VALUES, 5)
    assert keep.tolist() == cons.evaluate(node, VALUES, 5).tolist()
    assert set(per_point) == set(terms.values())
    assert not (keep & ~in_range).any()
