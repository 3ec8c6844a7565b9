"""Plain text for terminals and reports: table cells, aligned tables, a failure's headline."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

__all__ = ["printable", "format_value", "format_table", "error_headline"]


def printable(text: str) -> str:
    """``text`` with control and other unprintable characters escaped (line feeds kept),
    so that names and messages from files cannot drive the terminal."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() or c == "\n" else repr(c)[1:-1] for c in text)


def format_value(value: Any, digits: int | str = 3) -> str:
    """Text of one table cell, None blank; floats with ``digits`` decimals, or
    formatted with ``digits`` as a format spec when it is a text (".4g")."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, str):
        return printable(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        if isinstance(digits, str):
            # "#" keeps trailing zeros (4.070, not 4.07); a bare trailing point goes.
            text = format(value, digits)
            return text[:-1] if text.endswith(".") else text
        return f"{value:.{digits}f}"
    return str(value)


def _is_numeric(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def format_table(
    headers: Sequence[str],
    rows: Sequence[Sequence[Any]],
    *,
    digits: int | str | Sequence[int | str] = 3,
    indent: str = "",
) -> str:
    """Plain-text table with aligned columns; numeric columns are right-aligned.

    ``digits`` applies to every column, or per column when it is a sequence.
    """
    ncols = len(headers)
    per_column = [digits] * ncols if isinstance(digits, (int, str)) else list(digits)
    if len(per_column) != ncols:
        raise ValueError(f"{len(per_column)} column formats for {ncols} columns")
    cells = [[format_value(v, per_column[j]) for j, v in enumerate(row)] for row in rows]
    for row in cells:
        if len(row) != ncols:
            raise ValueError(f"table row has {len(row)} cells, expected {ncols}")
    widths = [len(h) for h in headers]
    for row in cells:
        for j, cell in enumerate(row):
            widths[j] = max(widths[j], len(cell))
    # A column is right-aligned when every non-empty value in it is a number.
    right = [
        bool(rows) and all(_is_numeric(row[j]) or row[j] is None for row in rows)
        for j in range(ncols)
    ]

    def line(values: Sequence[str]) -> str:
        parts = [
            v.rjust(widths[j]) if right[j] else v.ljust(widths[j]) for j, v in enumerate(values)
        ]
        return (indent + "  ".join(parts)).rstrip()

    out = [line(list(headers)), indent + "  ".join("-" * w for w in widths)]
    out.extend(line(row) for row in cells)
    return "\n".join(out)


def error_headline(msg: str) -> str:
    """Last non-blank line of a formatted traceback: the kind of failure and its message."""
    lines = [ln for ln in str(msg).splitlines() if ln.strip()]
    return lines[-1].strip() if lines else "unknown failure"
