"""The cleaning constraint: a small boolean expression language over point values.

Grammar (keywords are case-insensitive, blanks of any kind separate tokens)::

    expr       := and_expr ("or" and_expr)*
    and_expr   := not_expr ("and" not_expr)*
    not_expr   := "not" not_expr | primary
    primary    := "(" ")" | "(" expr ")" | comparison
    comparison := operand OP operand
    operand    := "[" name "]" | number
    OP         := "==" | "!=" | ">" | "<" | ">=" | "<=" | "====" | "!=="

"====" and "!==" are what a condition's "==" and "!=" become on their way
through the drivers' "=" rewriting, so they read as "==" and "!=". An empty
group "()" is true: the drivers send " and ()" for an empty condition.

The parser is a hand-written recursive descent with a depth bound; nothing is
ever handed to ``eval``. Evaluation is vectorised over the grid with numpy in
three-valued logic: a comparison with a missing value is unknown, "and"/"or"
/"not" follow Kleene's rules, and only grid times where the whole constraint
is true are kept.
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from skarvel.errors import SkarvelError

__all__ = [
    "ConstraintError",
    "Node",
    "parse",
    "point_names",
    "cost",
    "evaluate",
    "evaluate_with_ranges",
    "range_terms",
    "DEFAULT_MAX_DEPTH",
    "drivers_condition",
    "condition_error",
    "caret_lines",
]

DEFAULT_MAX_DEPTH = 50

# Three-valued truth as small integers, so that "and" is min, "or" is max and
# "not" is 2 - x.
FALSE, UNKNOWN, TRUE = 0, 1, 2


class ConstraintError(SkarvelError, ValueError):
    """A constraint that cannot be parsed or evaluated; ``position`` is a 0-based offset."""

    def __init__(self, message: str, position: int) -> None:
        super().__init__(f"{message} at position {position}")
        self.reason = message
        self.position = position


@dataclass(frozen=True)
class Point:
    name: str
    position: int


@dataclass(frozen=True)
class Number:
    value: float
    position: int


@dataclass(frozen=True)
class Compare:
    op: str
    left: Point | Number
    right: Point | Number
    position: int


@dataclass(frozen=True)
class Logic:
    op: str  # "and" | "or"
    parts: tuple[Node, ...]


@dataclass(frozen=True)
class Not:
    operand: Node


@dataclass(frozen=True)
class Constant:
    value: bool


Node = Compare | Logic | Not | Constant

_OPERATORS = ("====", "!==", "==", "!=", ">=", "<=", ">", "<")
_CANONICAL = {"====": "==", "!==": "!="}
_NUMBER = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_KEYWORDS = ("and", "or", "not")

# Token kinds
_LPAREN, _RPAREN, _POINT, _NUM, _OP, _KW, _END = (
    "(",
    ")",
    "point",
    "number",
    "operator",
    "kw",
    "end",
)


@dataclass(frozen=True)
class _Token:
    kind: str
    text: str
    position: int
    value: object = None


def _describe(token: _Token) -> str:
    if token.kind == _END:
        return "end of constraint"
    return repr(token.text)


def _tokenize(text: str) -> list[_Token]:
    tokens: list[_Token] = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c.isspace():
            i += 1
            continue
        if c == "(":
            tokens.append(_Token(_LPAREN, c, i))
            i += 1
        elif c == ")":
            tokens.append(_Token(_RPAREN, c, i))
            i += 1
        elif c == "[":
            end = text.find("]", i + 1)
            if end < 0:
                raise ConstraintError("unterminated point name (missing ']')", i)
            name = text[i + 1 : end]
            if not name:
                raise ConstraintError("empty point name '[]'", i)
            tokens.append(_Token(_POINT, text[i : end + 1], i, name))
            i = end + 1
        elif c in "=!<>":
            for op in _OPERATORS:
                if text.startswith(op, i):
                    tokens.append(_Token(_OP, op, i, _CANONICAL.get(op, op)))
                    i += len(op)
                    break
            else:
                raise ConstraintError(f"unknown operator {c!r}", i)
        elif c.isdigit() or c in "+-.":
            m = _NUMBER.match(text, i)
            # A number glued to a word ("12abc") is a typo, not two tokens.
            if not m or (m.end() < n and (text[m.end()].isalnum() or text[m.end()] in "_.")):
                raise ConstraintError("malformed number", i)
            value = float(m.group())
            if not math.isfinite(value):
                raise ConstraintError("number out of range", i)
            tokens.append(_Token(_NUM, m.group(), i, value))
            i = m.end()
        else:
            m = _WORD.match(text, i)
            if m and m.group().lower() in _KEYWORDS:
                tokens.append(_Token(_KW, m.group(), i, m.group().lower()))
                i = m.end()
            elif m:
                raise ConstraintError(
                    f"unexpected word {m.group()!r} (point names go in square brackets)", i
                )
            else:
                raise ConstraintError(f"unexpected character {c!r}", i)
    tokens.append(_Token(_END, "", n))
    return tokens


class _Parser:
    def __init__(self, tokens: list[_Token], max_depth: int) -> None:
        self.tokens = tokens
        self.pos = 0
        self.max_depth = max_depth

    def peek(self) -> _Token:
        return self.tokens[self.pos]

    def take(self) -> _Token:
        token = self.tokens[self.pos]
        self.pos += 1
        return token

    def at_keyword(self, word: str) -> bool:
        token = self.peek()
        return token.kind == _KW and token.value == word

    def enter(self, depth: int, token: _Token) -> int:
        if depth >= self.max_depth:
            raise ConstraintError(
                f"constraint nested deeper than {self.max_depth} levels", token.position
            )
        return depth + 1

    def expr(self, depth: int) -> Node:
        parts = [self.and_expr(depth)]
        while self.at_keyword("or"):
            self.take()
            parts.append(self.and_expr(depth))
        return parts[0] if len(parts) == 1 else Logic("or", tuple(parts))

    def and_expr(self, depth: int) -> Node:
        parts = [self.not_expr(depth)]
        while self.at_keyword("and"):
            self.take()
            parts.append(self.not_expr(depth))
        return parts[0] if len(parts) == 1 else Logic("and", tuple(parts))

    def not_expr(self, depth: int) -> Node:
        # "not not not ..." nests as deeply as parentheses do, so it counts too.
        nots = 0
        while self.at_keyword("not"):
            depth = self.enter(depth, self.take())
            nots += 1
        node = self.primary(depth)
        for _ in range(nots):
            node = Not(node)
        return node

    def primary(self, depth: int) -> Node:
        token = self.peek()
        if token.kind == _LPAREN:
            self.take()
            if self.peek().kind == _RPAREN:
                self.take()
                return Constant(True)
            node = self.expr(self.enter(depth, token))
            closing = self.take()
            if closing.kind != _RPAREN:
                raise ConstraintError(
                    f"expected ')' but found {_describe(closing)}", closing.position
                )
            return node
        left = self.operand("a comparison")
        op = self.take()
        if op.kind != _OP:
            raise ConstraintError(
                f"expected a comparison operator but found {_describe(op)}", op.position
            )
        right = self.operand(f"a value after {op.text!r}")
        return Compare(str(op.value), left, right, left.position)

    def operand(self, what: str) -> Point | Number:
        token = self.take()
        if token.kind == _POINT:
            return Point(str(token.value), token.position)
        if token.kind == _NUM:
            return Number(float(token.value), token.position)  # type: ignore[arg-type]
        raise ConstraintError(f"expected {what} but found {_describe(token)}", token.position)


def parse(text: str, max_depth: int = DEFAULT_MAX_DEPTH) -> Node:
    """Parse a constraint; an empty or blank text is true (no constraint)."""
    tokens = _tokenize(text)
    if tokens[0].kind == _END:
        return Constant(True)
    parser = _Parser(tokens, max_depth)
    node = parser.expr(0)
    trailing = parser.peek()
    if trailing.kind != _END:
        raise ConstraintError(f"unexpected {_describe(trailing)}", trailing.position)
    return node


def point_names(node: Node) -> dict[str, int]:
    """Each point the constraint reads, with the position of its first mention, in order."""
    found: dict[str, int] = {}
    stack: list[Node] = [node]
    while stack:
        current = stack.pop()
        if isinstance(current, Compare):
            for side in (current.left, current.right):
                if isinstance(side, Point) and side.name not in found:
                    found[side.name] = side.position
        elif isinstance(current, Logic):
            stack.extend(reversed(current.parts))
        elif isinstance(current, Not):
            stack.append(current.operand)
    return dict(sorted(found.items(), key=lambda item: item[1]))


def cost(node: Node) -> int:
    """The work of evaluating the constraint, in whole-grid steps: one per
    comparison, constant and "not", one per "and"/"or" joining two parts."""
    total = 0
    stack: list[Node] = [node]
    while stack:
        current = stack.pop()
        if isinstance(current, Logic):
            total += len(current.parts) - 1
            stack.extend(current.parts)
        elif isinstance(current, Not):
            total += 1
            stack.append(current.operand)
        else:
            total += 1
    return total


_COMPARE: dict[str, Callable[[Any, Any], Any]] = {
    "==": np.equal,
    "!=": np.not_equal,
    ">": np.greater,
    "<": np.less,
    ">=": np.greater_equal,
    "<=": np.less_equal,
}


def _truth(node: Node, values: Mapping[str, np.ndarray], size: int) -> np.ndarray:
    if isinstance(node, Constant):
        return np.full(size, TRUE if node.value else FALSE, dtype=np.int8)
    if isinstance(node, Compare):
        sides: list[Any] = []
        known: np.ndarray | None = None
        for side in (node.left, node.right):
            if isinstance(side, Number):
                sides.append(side.value)  # a scalar: numpy broadcasts it
                continue
            try:
                series = values[side.name]
            except KeyError:
                raise ConstraintError(f"unknown point {side.name!r}", side.position) from None
            sides.append(series)
            finite = np.isfinite(series)
            known = finite if known is None else known & finite
        if known is None:  # two numbers: the same truth at every grid time
            holds = bool(_COMPARE[node.op](sides[0], sides[1]))
            return np.full(size, TRUE if holds else FALSE, dtype=np.int8)
        with np.errstate(invalid="ignore"):
            holds = _COMPARE[node.op](sides[0], sides[1])
        result = holds.view(np.int8) * np.int8(TRUE)
        result[~known] = UNKNOWN
        return result
    if isinstance(node, Not):
        result = _truth(node.operand, values, size)
        np.subtract(TRUE, result, out=result)
        return result
    combine = np.minimum if node.op == "and" else np.maximum
    result = _truth(node.parts[0], values, size)
    for part in node.parts[1:]:
        combine(result, _truth(part, values, size), out=result)
    return result


def evaluate(node: Node, values: Mapping[str, np.ndarray], size: int | None = None) -> np.ndarray:
    """Boolean mask of the grid times where the constraint is true.

    ``values`` maps each point the constraint reads to its float array on the
    grid (NaN where the point has no valid value); ``size`` is the grid length.
    """
    if size is None:
        size = len(next(iter(values.values()))) if values else 1
    return _truth(node, values, size) == TRUE


def range_terms(node: Node) -> dict[int, str]:
    """The range terms of a constraint as the drivers write it: in a top-level
    "and", every part before the last (the request's condition, which the
    drivers always append in parentheses) that compares a point with a
    number by ">" or "<". Maps each such part's index to its point."""
    if not isinstance(node, Logic) or node.op != "and":
        return {}
    found = {}
    for index, part in enumerate(node.parts[:-1]):
        if (
            isinstance(part, Compare)
            and part.op in (">", "<")
            and isinstance(part.left, Point)
            and isinstance(part.right, Number)
        ):
            found[index] = part.left.name
    return found


def evaluate_with_ranges(
    node: Node, values: Mapping[str, np.ndarray], size: int
) -> tuple[np.ndarray, np.ndarray, dict[str, np.ndarray]]:
    """`evaluate`, and what the range terms alone decide, at the same cost.

    Returns the mask of grid times where the whole constraint is true, the
    mask where all range terms are true, and per point the mask where its
    own range terms are true (see `range_terms`).
    """
    ranges = range_terms(node)
    if not ranges:
        keep = evaluate(node, values, size)
        return keep, np.ones(size, dtype=bool), {}
    assert isinstance(node, Logic)
    whole = np.full(size, TRUE, dtype=np.int8)
    in_range = np.full(size, TRUE, dtype=np.int8)
    per_point: dict[str, np.ndarray] = {}
    for index, part in enumerate(node.parts):
        truth = _truth(part, values, size)
        np.minimum(whole, truth, out=whole)
        name = ranges.get(index)
        if name is not None:
            np.minimum(in_range, truth, out=in_range)
            if name in per_point:
                np.minimum(per_point[name], truth, out=per_point[name])
            else:
                per_point[name] = truth
    return whole == TRUE, in_range == TRUE, {n: t == TRUE for n, t in per_point.items()}


# -- a request's condition, as the drivers send it ----------------------------------

# What the drivers put before a request's condition when no range term comes first; any
# range terms they write instead are just as well formed, so where a condition fails
# does not depend on them.
_DRIVERS_PREFIX = "1==1 and ("
_DRIVERS_REWRITES = (("=", "=="), (">=", ">"), ("<=", "<"), ("\n", " "))


def _rewrite(text: str, origins: list[int], old: str, new: str) -> tuple[str, list[int]]:
    """``text.replace(old, new)``, with the offset in the original text of every character."""
    out: list[str] = []
    where: list[int] = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith(old, i):
            out.append(new)
            where.extend([origins[i]] * len(new))
            i += len(old)
        else:
            out.append(text[i])
            where.append(origins[i])
            i += 1
    return "".join(out), where


def drivers_condition(condition: str) -> tuple[str, list[int]]:
    """The condition as the drivers rewrite it ("=" to "==", ">=" and "<=" kept, line
    feeds to blanks), and for each of its characters the offset in ``condition``."""
    text, origins = condition, list(range(len(condition)))
    for old, new in _DRIVERS_REWRITES:
        text, origins = _rewrite(text, origins, old, new)
    return text, origins


def _unbalanced(condition: str) -> tuple[str, int] | None:
    """The first ')' without a '(' before it, else the last '(' never closed."""
    opened: list[int] = []
    for i, c in enumerate(condition):
        if c == "(":
            opened.append(i)
        elif c == ")":
            if not opened:
                return "')' without a matching '('", i
            opened.pop()
    if opened:
        return "'(' that is never closed", opened[-1]
    return None


def condition_error(condition: str, max_depth: int = DEFAULT_MAX_DEPTH) -> ConstraintError | None:
    """Why the cleaning service would refuse a request's ``condition``, None when it would
    not: the condition is parsed as the drivers send it, inside their parentheses, and the
    error's ``position`` is an offset into ``condition`` itself (``len(condition)`` for its
    end)."""
    rewritten, origins = drivers_condition(condition)
    start = len(_DRIVERS_PREFIX)
    try:
        parse(_DRIVERS_PREFIX + rewritten + ")", max_depth + 1)
    except ConstraintError as exc:
        offset = exc.position - start
        reason = exc.reason.replace("end of constraint", "the end of the condition")
        if 0 <= offset < len(rewritten):
            return ConstraintError(reason, origins[offset])
        # At the drivers' closing parenthesis or after it: the condition's parentheses
        # do not pair up, or it ends too early.
        unbalanced = _unbalanced(condition)
        if unbalanced is not None:
            return ConstraintError(unbalanced[0], unbalanced[1])
        return ConstraintError(
            reason.replace("found ')'", "found the end of the condition"), len(condition)
        )
    return None


def caret_lines(text: str, position: int, width: int = 100) -> list[str]:
    """Two lines that show ``position`` in ``text``: the text (line feeds and tabs as
    blanks; a window of about ``width`` characters around the position of a long text)
    and a caret under the character."""
    shown = "".join(" " if c in "\n\r\t" else c for c in text)
    position = max(0, min(position, len(shown)))
    lead = ""
    if len(shown) > width:
        first = max(0, min(position - width // 2, len(shown) - width))
        last = first + width
        lead = "..." if first > 0 else ""
        shown = lead + shown[first:last] + ("..." if last < len(text) else "")
        position = position - first + len(lead)
    return [shown, " " * position + "^"]
