"""Terminal output of the command line: aligned tables, JSON, progress and errors.

Results go to stdout, progress and errors to stderr, so that
``skarvel assess req.json --json > result.json`` writes clean JSON. Every
command reports a failure the same way: ``skarvel CMD: error: WHAT``, then
indented lines with the details.
"""

from __future__ import annotations

import json
import sys
import threading
import time
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import IO, Any

from skarvel.assessment.documents import is_error_document, jsonable
from skarvel.errors import SkarvelError
from skarvel.text import error_headline, format_table, format_value, printable

__all__ = [
    "CommandError",
    "format_value",
    "format_table",
    "printable",
    "print_json",
    "print_error",
    "print_warning",
    "error_headline",
    "is_error_document",
    "jsonable",
    "Progress",
    "point_table",
]


class CommandError(SkarvelError):
    """A failure a command reports as ``skarvel CMD: error: MESSAGE`` and exits on with 1.

    ``details`` are further lines printed under it (what was tried, what to do).
    """

    def __init__(self, message: str, *details: str) -> None:
        super().__init__(message)
        self.details = list(details)


def print_json(value: Any, stream: IO[str] | None = None) -> None:
    stream = stream or sys.stdout
    json.dump(jsonable(value), stream, indent=2, allow_nan=False)
    stream.write("\n")
    stream.flush()


def print_error(
    command: str | None,
    message: str,
    *,
    details: Sequence[str] = (),
    report: str | None = None,
    stream: IO[str] | None = None,
) -> None:
    """``skarvel CMD: error: MESSAGE``, the detail lines under it and, when given, the
    full failure report (a traceback) indented below."""
    stream = stream or sys.stderr
    prefix = f"skarvel {command}" if command else "skarvel"
    stream.write(f"{prefix}: error: {printable(message)}\n")
    for line in details:
        stream.write(f"  {printable(line)}\n")
    if report:
        stream.write("  full report:\n")
        for ln in str(report).rstrip("\n").splitlines():
            stream.write(f"    {printable(ln)}\n")
    stream.flush()


def print_warning(command: str | None, message: str, stream: IO[str] | None = None) -> None:
    stream = stream or sys.stderr
    prefix = f"skarvel {command}" if command else "skarvel"
    stream.write(f"{prefix}: warning: {printable(message)}\n")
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
