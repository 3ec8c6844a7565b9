"""``skarvel assess``: run the assessment driver on a request document."""

from __future__ import annotations

import argparse
from collections.abc import Mapping, Sequence
from typing import Any

from skarvel.assessment.checks import Findings
from skarvel.assessment.documents import succeeded
from skarvel.assessment.rows import assessment_json, assessment_rows
from skarvel.cli import _output
from skarvel.cli._run import (
    EXIT_OK,
    CheckFailed,
    add_command_parser,
    add_engine_options,
    add_request_argument,
    findings,
    prepare,
    report_failure,
    report_refusal,
    run,
    sample_lines,
    warnings_json,
)
from skarvel.reports.single import FALSE_ALARM_DEFINITION

HELP = "assess a model on every fault specification of a request (runs skarvel_recon.main)"

DESCRIPTION = """\
Run the assessment driver skarvel_recon.main on a request document (a JSON
object with Model_id, version, Test_Data, dead, limit, uplow, condition,
Test_Type, Limit_Value, number_sample and the list of fault specifications
under "assess"; `skarvel request` writes one from the model). The driver
fetches the model from the model store and the test data from the cleaning
service, runs one fault-injection assessment per specification, and reports
per specification the fault amplitude, the detection rate, the false-alarm
rate and the reconstruction precision of the point carrying the fault, with
the sample counts before and after cleaning.

Before anything is sent, the request is checked against the model (points in
the model's count and order, Test_Type, Limit_Value, list lengths, periods):
a request that fails the checks is refused with what to fix (--no-check runs
it as it is). A failed run names its cause first: the cleaning service's own
refusal, no service at the address, no samples left after cleaning.

After the run, checks on the cleaned data and on the model say above the
table when the rates mean little: too few distinct samples, points frozen or
full of status texts, a model that does not fit the period (fault-free
samples above Limit_Value far beyond the nominal 1 %), collinear points.

The reference host's sibling modules (config, PCA_Test, recon and skarvel_k)
are put on the import path first, unless --no-activate is given.
"""


def register(subparsers: Any) -> None:
    p = add_command_parser(subparsers, "assess", HELP, DESCRIPTION)
    add_request_argument(p)
    p.add_argument(
        "--json",
        action="store_true",
        help="print the driver's result as JSON, with one named row per fault specification",
    )
    add_engine_options(p)
    p.set_defaults(func=run_command)


ASSESS_HEADERS = ["point", "amplitude", "detection rate", "false-alarm rate", "recon. precision"]


def format_assessment(
    rows: Sequence[Mapping[str, Any]],
    result: Mapping[str, Any],
    *,
    extra_columns: dict[str, Sequence[Any]] | None = None,
    found: Findings | None = None,
) -> str:
    """The assessment as text: the checks after the data arrived, the sample counts and
    the fault-free exceedance, then one aligned row per specification."""
    extra_columns = extra_columns or {}
    # Extra columns describe the amplitude, so they follow it.
    headers = ASSESS_HEADERS[:2] + list(extra_columns) + ASSESS_HEADERS[2:]
    table_rows = []
    for k, row in enumerate(rows):
        extra = [values[k] if k < len(values) else None for values in extra_columns.values()]
        table_rows.append(
            [row["point"], row["amplitude"]]
            + extra
            + [row["detection_rate"], row["false_alarm_rate"], row["reconstruction_precision"]]
        )
    # Amplitudes are in the points' own units, from 0.001 to thousands.
    digits: list[int | str] = [3, "#.4g"]
    digits += [3] * (len(headers) - 2)
    checks = found.lines() if found is not None else []
    lines = (
        checks
        + sample_lines(result, found)
        + [
            "",
            _output.format_table(headers, table_rows, digits=digits)
            if table_rows
            else "(no fault specifications)",
        ]
    )
    if table_rows:
        lines += ["", FALSE_ALARM_DEFINITION]
    return "\n".join(lines)


def run_command(args: argparse.Namespace) -> int:
    progress = _output.Progress()
    try:
        prepared = prepare(args, "main", "assess")
    except CheckFailed as exc:
        return report_refusal("assess", exc, args.json)
    specs = prepared.request.get("assess")
    count = len(specs) if isinstance(specs, list) else "?"
    outcome = run(prepared, progress, f"assessing {count} fault specification(s)", args.seed)
    result: Any = outcome.answer
    if not succeeded(result):
        return report_failure("assess", prepared, outcome, as_json=args.json, verbose=args.verbose)
    found = findings(prepared, outcome)
    if args.json:
        _output.print_json(
            {
                **assessment_json(prepared.request, result),
                "warnings": warnings_json(prepared),
                **found.as_json(),
            }
        )
    else:
        print(format_assessment(assessment_rows(prepared.request, result), result, found=found))
    return EXIT_OK
