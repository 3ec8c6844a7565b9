"""``skarvel test``: one fault test with the engine's full detail, written as a report."""

from __future__ import annotations

import argparse
import importlib.util
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from skarvel.assessment.checks import Findings, blame_shares
from skarvel.assessment.documents import faulty_points, number_list, point_names, succeeded
from skarvel.cli import _output
from skarvel.cli._output import CommandError
from skarvel.cli._run import (
    EXIT_FAILED,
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
from skarvel.reports.single import (
    FALSE_ALARM_DEFINITION,
    HEALTHY_BLAMED_DEFINITION,
    HEALTHY_BLAMED_LABEL,
    healthy_blamed_share,
)

HELP = "run a single fault test (skarvel_recon.cleanmain) and write its report with plots"

DESCRIPTION = """\
Run the single-test driver skarvel_recon.cleanmain on a request document: the
same keys as for "skarvel assess", but with one fault given at the top level
(number_fault_variable, low_f, high_f) instead of the list "assess", and
optionally "data", a matrix that replaces the fetched test data.
`skarvel request --point NAME` writes one from the model.

The request is checked against the model first, as by "skarvel assess".

After the run, checks on the cleaned data and on the model say above the
table when the rates mean little: too few distinct samples, points frozen or
full of status texts, a model that does not fit the period (fault-free
samples above Limit_Value far beyond the nominal 1 %), collinear points.

The report goes into --out: report.html (one self-contained page),
statistic.png (the statistic under test of the faulty test rows against
the limit, beside the same rows before the fault),
faulty_point.png (fault-free, faulty and reconstructed series of the faulty
point), reconstruction_error.png (error per point) and result.json (the
driver's complete answer). The terminal shows the rates of the faulty points
and, for every healthy point, how often the diagnosis blamed it.
"""


def register(subparsers: Any) -> None:
    p = add_command_parser(subparsers, "test", HELP, DESCRIPTION)
    add_request_argument(p)
    p.add_argument(
        "--out",
        metavar="DIR",
        required=True,
        help="folder for the report (created if needed; its report files are replaced)",
    )
    p.add_argument(
        "--json",
        action="store_true",
        help="print the rates of the faulty points and the report's file names as JSON",
    )
    add_engine_options(p)
    p.set_defaults(func=run_command)


def point_rows(request: Mapping[str, Any], result: Mapping[str, Any]) -> list[dict[str, Any]]:
    """One row per point: the rates of a point that carried the fault (non-zero lower
    amplitude); for a healthy one, where the engine has filler zeros, the share of test
    rows in which the diagnosis blamed it."""
    names = point_names(request)
    fdr = list(result.get("fdr_variable") or [])
    far = list(result.get("far_variable") or [])
    prec = list(result.get("Reconstruction_precision") or [])
    amplitude = list(result.get("amplitude") or [])
    blamed = blame_shares(result)
    try:
        low = number_list(request.get("low_f"))
    except ValueError:
        low = amplitude
    faulty = set(faulty_points(low, len(fdr)))
    rows = []
    for v in range(len(fdr)):
        rows.append(
            {
                "point": names[v] if v < len(names) else f"variable {v}",
                "position": v,
                "faulty": v in faulty,
                "amplitude": amplitude[v] if v < len(amplitude) and v in faulty else None,
                "detection_rate": fdr[v] if v in faulty else None,
                "false_alarm_rate": far[v] if v < len(far) and v in faulty else None,
                "blamed_share": blamed[v] if v < len(blamed) and v not in faulty else None,
                "reconstruction_precision": prec[v] if v < len(prec) else None,
            }
        )
    return rows


def faulty_rows(request: Mapping[str, Any], result: Mapping[str, Any]) -> list[dict[str, Any]]:
    """Rates of the points that carried the fault (non-zero lower amplitude)."""
    keys = (
        "point",
        "position",
        "amplitude",
        "detection_rate",
        "false_alarm_rate",
        "reconstruction_precision",
    )
    return [{k: r[k] for k in keys} for r in point_rows(request, result) if r["faulty"]]


def write_test_report(
    request: Mapping[str, Any], result: Mapping[str, Any], out: Path, **extra: Any
) -> Any:
    """The report of a single test; ``extra`` as ``report_input_from_request`` takes it
    (``source``, ``record``, ``found``, further summary lines)."""
    from skarvel.reports.single import report_input_from_request, write_report

    info = report_input_from_request(request, **extra)
    return write_report(result, out, info)


def summary_text(
    rows: list[dict[str, Any]], result: Mapping[str, Any], found: Findings | None = None
) -> str:
    table = _output.format_table(
        ["point", "amplitude", "detection rate", "false-alarm rate", "blamed", "recon. precision"],
        [
            [
                r["point"],
                r["amplitude"],
                r["detection_rate"],
                r["false_alarm_rate"],
                r["blamed_share"],
                r["reconstruction_precision"],
            ]
            for r in rows
        ],
        digits=[3, "#.4g", 3, 3, 3, 3],
    )
    checks = found.lines() if found is not None else []
    faulty = [r["position"] for r in rows if r["faulty"]]
    blamed = healthy_blamed_share(result, faulty)
    return "\n".join(
        checks
        + sample_lines(result, found)
        + [
            f"test rows               {len(result.get('time_stamp') or [])}",
            "",
            table if rows else "(the result holds no points)",
            "",
            f"{HEALTHY_BLAMED_LABEL}: " + ("–" if blamed is None else f"{100 * blamed:.1f} %"),
            "",
            FALSE_ALARM_DEFINITION,
            "blamed: for a healthy point, the share of the test rows in which the diagnosis "
            "named it",
            HEALTHY_BLAMED_DEFINITION,
        ]
    )


def need_plots() -> None:
    """The report needs matplotlib; find out before the engine runs."""
    if importlib.util.find_spec("matplotlib") is None:
        raise ModuleNotFoundError("No module named 'matplotlib'", name="matplotlib")


def run_command(args: argparse.Namespace) -> int:
    progress = _output.Progress()
    out = Path(args.out)
    if out.exists() and not out.is_dir():
        raise CommandError(f"--out {str(out)!r} exists and is not a folder")
    need_plots()
    try:
        prepared = prepare(args, "cleanmain", "test")
    except CheckFailed as exc:
        return report_refusal("test", exc, args.json)
    outcome = run(prepared, progress, "running the single fault test", args.seed)
    result: Any = outcome.answer
    if not succeeded(result):
        return report_failure("test", prepared, outcome, as_json=args.json, verbose=args.verbose)
    found = findings(prepared, outcome)
    try:
        with progress.step(f"writing the report into {out}"):
            report = write_test_report(
                prepared.request,
                result,
                out,
                source="standard input" if args.request == "-" else args.request,
                record=prepared.record,
                found=found,
            )
    except (OSError, ValueError, TypeError, KeyError) as exc:
        _output.print_error("test", f"the report cannot be written: {type(exc).__name__}: {exc}")
        return EXIT_FAILED
    rows = point_rows(prepared.request, result)
    if args.json:
        _output.print_json(
            {
                "time": result.get("time"),
                "BeforeCleanSamNum": result.get("BeforeCleanSamNum"),
                "AfterCleanSamNum": result.get("AfterCleanSamNum"),
                "faulty_points": faulty_rows(prepared.request, result),
                "points": rows,
                "healthy_blamed_rows": healthy_blamed_share(
                    result, [r["position"] for r in rows if r["faulty"]]
                ),
                "report": report.as_dict(),
                "warnings": warnings_json(prepared),
                **found.as_json(),
            }
        )
    else:
        print(summary_text(rows, result, found))
        print(f"\nreport: {report.html}")
    return EXIT_OK
