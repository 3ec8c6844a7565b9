"""Argument types and options shared by the sub-commands."""

from __future__ import annotations

import argparse
import math
from typing import Any, Callable

from skarvel.store import STORE_ENV, store_location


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


def period_pair(text: str) -> tuple[str, str]:
    """A period "START,END" as two texts (checked as times where they are used)."""
    parts = text.split(",")
    if len(parts) != 2 or not all(p.strip() for p in parts):
        raise argparse.ArgumentTypeError(
            f'a period is "START,END", e.g. "2021-07-14 00:00:00,2021-07-15 00:00:00", not {text!r}'
        )
    return parts[0].strip(), parts[1].strip()


def time_zone(text: str) -> Any:
    """An IANA time zone ("Europe/Berlin") as a tzinfo."""
    from skarvel.data import time_zone as lookup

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
