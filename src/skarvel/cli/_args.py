"""Argument types and options shared by the sub-commands."""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable, Sequence
from typing import Any

from skarvel.stores.models import STORE_ENV, store_location


def positive_int(text: str) -> int:
    """A whole number of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def positive_float(text: str) -> float:
    """A finite number above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be a positive number, not {text!r}")
    return value


def fraction(text: str) -> float:
    """A share above 0 and at most 1."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"must be a fraction in (0, 1], not {text}")
    return value


def name_list(kind: str) -> Callable[[str], list[str]]:
    """A type for comma-separated names; ``kind`` names them in the error ("point", "run")."""

    def parse(text: str) -> list[str]:
        names = text.split(",")
        if any(not n for n in names):
            raise argparse.ArgumentTypeError(f"empty {kind} name in {text!r}")
        return names

    return parse


class PeriodArg(tuple):
    """A period of the command line: the pair (start, end) as sent, and ``note``, what a
    date alone in it was taken to mean (None when it holds none)."""

    note: str | None

    def __new__(cls, start: str, end: str, note: str | None = None) -> PeriodArg:
        period = super().__new__(cls, (start, end))
        period.note = note
        return period


def period_pair(text: str) -> PeriodArg:
    """A period "START,END" as two texts (checked as times where they are used); a date
    alone is the start of its day as a start, the end of its day as an end."""
    from skarvel.assessment.forms import period_bounds

    parts = text.split(",")
    if len(parts) != 2 or not all(p.strip() for p in parts):
        raise argparse.ArgumentTypeError(
            f'a period is "START,END", e.g. "2021-07-14 00:00:00,2021-07-15 00:00:00", not {text!r}'
        )
    bounds = period_bounds(parts[0], parts[1])
    return PeriodArg(bounds.start, bounds.end, bounds.note)


def period_notes(periods: Sequence[Any] | None) -> list[str]:
    """What dates alone in the periods of ``period_pair`` were taken to mean."""
    return [p.note for p in periods or () if getattr(p, "note", None)]


def clean_ip(text: str) -> str:
    """A cleaning service's address as ``config._CLEAN_IP`` takes it ("host:port[/path]")."""
    from skarvel.assessment.forms import AddressError, clean_ip_address

    try:
        return clean_ip_address(text)
    except AddressError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


# Sampling intervals below this many milliseconds are most often seconds meant.
INTERVAL_HINT_BELOW = 1000


def interval_hint(option: str, value: float | None) -> str | None:
    """The warning for an interval that looks like seconds written where milliseconds go.

    Data sampled every few milliseconds exist, so such an interval is not refused."""
    if value is None or value >= INTERVAL_HINT_BELOW:
        return None
    shown = f"{value:g}"
    return f"{option} is in milliseconds: {shown} ms; for {shown} s write {option} {value * 1000:g}"


def time_zone(text: str) -> Any:
    """An IANA time zone ("Europe/Berlin") as a tzinfo."""
    from skarvel.service.data import time_zone as lookup

    try:
        return lookup(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def add_store_option(parser: argparse.ArgumentParser) -> None:
    """``--model-store PATH`` (also spelt ``--store``); the help names the store in use now."""
    where = store_location().describe().replace("%", "%%")
    parser.add_argument(
        "--model-store",
        "--store",
        dest="model_store",
        metavar="PATH",
        help=f"the model store file (default: ${STORE_ENV}, else the user's data folder; "
        f"now: {where})",
    )
