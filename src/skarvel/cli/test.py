"""``skarvel test``: one fault test with the engine's full detail, written as a report."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any, Mapping

from skarvel.cli import _output
from skarvel.cli.assess import (
    EXIT_FAILED,
    EXIT_OK,
    CommandError,
    add_command_parser,
    add_engine_options,
    add_request_argument,
    open_request,
    report_failure,
    run_driver,
    sample_lines,
    succeeded,
)

HELP = "run a single fault test (skarvel_recon.cleanmain) and write its report with plots"

DESCRIPTION = """\
Run the single-test driver skarvel_recon.cleanmain on a request document: the
same keys as for "skarvel assess", but with one fault given at the top level
(number_fault_variable, low_f, high_f) instead of the list "assess", and
optionally "data", a matrix that replaces the fetched test data.

The report goes into --out: report.html (one self-contained page),
statistic.png (the statistic under test of every test row against the limit),
faulty_point.png (fault-free, faulty and reconstructed series of the faulty
point), reconstruction_error.png (error per point) and result.json (the
driver's complete answer). The terminal shows the rates of the faulty points.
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
    p.set_defaults(func=run)


def faulty_rows(request: Mapping[str, Any], result: Mapping[str, Any]) -> list[dict[str, Any]]:
    """Rates of the points that carried the fault (non-zero lower amplitude)."""
    from skarvel.cli.assess import point_names

    names = point_names(request)
    fdr = list(result.get("fdr_variable") or [])
    far = list(result.get("far_variable") or [])
    prec = list(result.get("Reconstruction_precision") or [])
    amplitude = list(result.get("amplitude") or [])
    low: list[float] | None = None
    if isinstance(request.get("low_f"), str):
        try:
            low = [float(v) for v in request["low_f"].split(",")]
        except ValueError:
            low = None
    if low is not None and len(low) == 1:
        low = low * len(fdr)
    marks = low if low is not None else amplitude
    rows = []
    for v, mark in enumerate(marks):
        if mark == 0 or v >= len(fdr):
            continue
        rows.append(
            {
                "point": names[v] if v < len(names) else f"variable {v}",
                "position": v,
                "amplitude": amplitude[v] if v < len(amplitude) else None,
                "detection_rate": fdr[v],
                "false_alarm_rate": far[v] if v < len(far) else None,
                "reconstruction_precision": prec[v] if v < len(prec) else None,
            }
        )
    return rows


def write_test_report(
    request: Mapping[str, Any], result: Mapping[str, Any], out: Path, **extra: Any
) -> Any:
    from skarvel.report import report_input_from_request, write_report

    info = report_input_from_request(request, **extra)
    return write_report(result, out, info)


def summary_text(rows: list[dict[str, Any]], result: Mapping[str, Any]) -> str:
    table = _output.format_table(
        ["point", "amplitude", "detection rate", "false-alarm rate", "recon. precision"],
        [
            [
                r["point"],
                r["amplitude"],
                r["detection_rate"],
                r["false_alarm_rate"],
                r["reconstruction_precision"],
            ]
            for r in rows
        ],
        digits=[3, "#.4g", 3, 3, 3],
    )
    return "\n".join(
        sample_lines(result)
        + [
            f"test rows               {len(result.get('time_stamp') or [])}",
            "",
            table if rows else "(no point carried a fault)",
        ]
    )


def run(args: argparse.Namespace) -> int:
    progress = _output.Progress()
    out = Path(args.out)
    try:
        if out.exists() and not out.is_dir():
            raise CommandError(f"--out {str(out)!r} exists and is not a folder")
        request, engine = open_request(args)
    except CommandError as exc:
        _output.print_error(str(exc))
        return EXIT_FAILED
    result = run_driver(progress, "running the single fault test", engine.cleanmain, request)
    if not succeeded(result):
        return report_failure(result, "skarvel_recon.cleanmain", args.json)
    try:
        with progress.step(f"writing the report into {out}"):
            report = write_test_report(request, result, out)
    except (OSError, ValueError, TypeError, KeyError) as exc:
        _output.print_error(f"the report cannot be written: {type(exc).__name__}: {exc}")
        return EXIT_FAILED
    rows = faulty_rows(request, result)
    if args.json:
        _output.print_json(
            {
                "time": result.get("time"),
                "BeforeCleanSamNum": result.get("BeforeCleanSamNum"),
                "AfterCleanSamNum": result.get("AfterCleanSamNum"),
                "faulty_points": rows,
                "report": report.as_dict(),
            }
        )
    else:
        print(summary_text(rows, result))
        print(f"\nreport: {report.html}")
    return EXIT_OK
