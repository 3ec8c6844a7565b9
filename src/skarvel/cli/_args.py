"""Argument types and options shared by the sub-commands."""

from __future__ import annotations

import argparse
from typing import Callable


def positive_int(text: str) -> int:
    """A whole number of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def name_list(kind: str) -> Callable[[str], list[str]]:
    """A type for comma-separated names; ``kind`` names them in the error ("point", "run")."""

    def parse(text: str) -> list[str]:
        names = text.split(",")
        if any(not n for n in names):
            raise argparse.ArgumentTypeError(f"empty {kind} name in {text!r}")
        return names

    return parse


def add_store_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--store", metavar="PATH", help="model store file (default: $SKARVEL_MODEL_STORE)"
    )
