"""``skarvel check``: check a request document against its model, without running it."""

from __future__ import annotations

import argparse
from typing import Any

from skarvel.assessment.documents import point_names
from skarvel.assessment.request import check_request, driver_of
from skarvel.cli import _output
from skarvel.cli._args import add_store_option
from skarvel.cli._run import (
    SHOWN_PROBLEMS,
    add_command_parser,
    add_request_argument,
    load_request,
    more_problems,
    problem_lines,
)
from skarvel.stores.models import open_store, store_location

HELP = "check a request document against its model before running it"

DESCRIPTION = """\
Check a request document the way "skarvel assess" and "skarvel test" do
before they run it, and list every problem found: the model store and the
model exist; Test_Data.points has the model's count and order; Test_Type is
one of SPE, FAI, T2; Limit_Value is a positive number (with a warning when it
differs from the model's stored limit); every per-point list and fault
specification has the lengths the engine needs; Test_Data.time holds
"start,end" pairs with the start before the end; number_sample is a positive
whole number. Exit code 0 when nothing stops a run (warnings may remain),
1 otherwise.
"""


def register(subparsers: Any) -> None:
    p = add_command_parser(subparsers, "check", HELP, DESCRIPTION)
    add_request_argument(p)
    add_store_option(p)
    p.add_argument(
        "--for",
        dest="driver",
        choices=("assess", "test"),
        help='the command the request is for (default: "assess" when it has "assess", else "test")',
    )
    p.add_argument(
        "--all",
        action="store_true",
        help=f"list every problem (default: the first {SHOWN_PROBLEMS} and a count of the rest)",
    )
    p.add_argument("--json", action="store_true", help="print the problems as JSON (all of them)")
    p.set_defaults(func=run)


def run(args: argparse.Namespace) -> int:
    request = load_request(args.request)
    location = store_location(args.model_store)
    driver = {"assess": "main", "test": "cleanmain", None: driver_of(request)}[args.driver]
    problems = check_request(request, open_store(location.path), driver=driver)
    errors = [p for p in problems if p.is_error]
    if args.json:
        _output.print_json(
            {
                "ok": not errors,
                "for": "assess" if driver == "main" else "test",
                "model_store": location.path,
                "problems": [p.as_dict() for p in problems],
            }
        )
    else:
        shown = problems if args.all else problems[:SHOWN_PROBLEMS]
        for line in problem_lines(shown):
            print(_output.printable(line))
        if len(shown) < len(problems):
            print(more_problems(len(problems) - len(shown), args.request, driver))
        specs = request.get("assess")
        what = (
            f"{len(specs)} fault specification(s)"
            if driver == "main" and isinstance(specs, list)
            else "a single test"
        )
        verdict = (
            f"{len(errors)} error(s), {len(problems) - len(errors)} warning(s): fix the errors "
            "before running it"
            if errors
            else f"ready to run: model {request.get('Model_id')} {request.get('version')}, "
            f"{len(point_names(request))} points, {what}"
            + (f", {len(problems)} warning(s)" if problems else "")
        )
        print(f"{args.request}: {verdict}")
        print(f"model store: {location.describe()}")
    return 1 if errors else 0
