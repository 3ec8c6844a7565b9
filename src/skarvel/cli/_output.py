"""Terminal output of the command line: aligned tables, JSON, progress and errors.

Results go to stdout, progress and errors to stderr, so that
``skarvel assess req.json --json > result.json`` writes clean JSON.
"""

from __future__ import annotations

import json
import math
import sys
import threading
import time
from contextlib import contextmanager
from typing import IO, Any, Iterator, Sequence


def format_value(value: Any, digits: int | str = 3) -> str:
    """Text of one table cell, None blank; floats with ``digits`` decimals, or
    formatted with ``digits`` as a format spec when it is a text (".4g")."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "yes" if value else "no"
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


def jsonable(value: Any) -> Any:
    """Copy of a result with non-finite floats as null, so that the output is strict JSON."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {str(k): jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    if hasattr(value, "tolist"):  # numpy scalars and arrays
        return jsonable(value.tolist())
    return value


def print_json(value: Any, stream: IO[str] | None = None) -> None:
    stream = stream or sys.stdout
    json.dump(jsonable(value), stream, indent=2, allow_nan=False)
    stream.write("\n")
    stream.flush()


def is_error_document(result: Any) -> bool:
    """The drivers answer a failure with a one-element list holding CleanOrNot false."""
    return (
        isinstance(result, list)
        and len(result) == 1
        and isinstance(result[0], dict)
        and result[0].get("CleanOrNot") is False
    )


def error_headline(msg: str) -> str:
    """Last non-blank line of a formatted traceback: the kind of failure and its message."""
    lines = [ln for ln in str(msg).splitlines() if ln.strip()]
    return lines[-1].strip() if lines else "unknown failure"


def print_error(msg: str, *, title: str = "error", stream: IO[str] | None = None) -> None:
    """A failure report: its last line first and prominently, the whole text under it."""
    stream = stream or sys.stderr
    text = str(msg).rstrip("\n")
    stream.write(f"\n{title}: {error_headline(text)}\n")
    if "\n" in text:
        stream.write("\nfull report:\n")
        for ln in text.splitlines():
            stream.write(f"    {ln}\n")
    stream.flush()


class _StepStatus:
    def __init__(self) -> None:
        self.failed = False

    def fail(self) -> None:
        """Report the step as failed although no exception left it."""
        self.failed = True


class Progress:
    """Progress lines on stderr.

    ``step(text)`` prints the text when work starts and the time taken when it
    ends. On a terminal a ticking counter shows that long work is still alive;
    elsewhere (logs, pipes, tests) only the start and end lines are written.
    """

    def __init__(self, stream: IO[str] | None = None, *, quiet: bool = False) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.quiet = quiet
        isatty = getattr(self.stream, "isatty", None)
        self.live = bool(isatty and isatty())

    def note(self, text: str) -> None:
        if not self.quiet:
            self.stream.write(f"{text}\n")
            self.stream.flush()

    @contextmanager
    def step(self, text: str) -> Iterator[_StepStatus]:
        status_box = _StepStatus()
        if self.quiet:
            yield status_box
            return
        start = time.monotonic()
        stop = threading.Event()
        ticker: threading.Thread | None = None
        if self.live:
            self.stream.write(f"{text} ...")
            self.stream.flush()

            def tick() -> None:
                while not stop.wait(0.5):
                    self.stream.write(f"\r{text} ... {time.monotonic() - start:4.0f} s")
                    self.stream.flush()

            ticker = threading.Thread(target=tick, daemon=True)
            ticker.start()
        else:
            self.stream.write(f"{text} ...\n")
            self.stream.flush()
        ok = False
        try:
            yield status_box
            ok = not status_box.failed
        finally:
            stop.set()
            if ticker is not None:
                ticker.join()
            took = time.monotonic() - start
            status = "done" if ok else "failed"
            if self.live:
                self.stream.write(f"\r{text} ... {status} ({took:.1f} s)\n")
            else:
                self.stream.write(f"  {status} ({took:.1f} s)\n")
            self.stream.flush()


def point_table(
    names: Sequence[str],
    columns: Sequence[str],
    series: Sequence[Sequence[Any]],
    *,
    digits: int | str = 3,
) -> str:
    """Table with one row per point: the name followed by one value from each series."""
    rows: list[list[Any]] = []
    for i, name in enumerate(names):
        rows.append([name] + [s[i] if i < len(s) else None for s in series])
    return format_table(["point"] + list(columns), rows, digits=digits)
