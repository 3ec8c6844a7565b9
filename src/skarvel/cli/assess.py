"""``skarvel assess``: run the assessment driver on a request document.

Also home of what the commands that call the engine share: loading the
request file, loading ``skarvel_recon`` with the sibling modules it needs,
and turning the drivers' answers into an exit code.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import traceback
from pathlib import Path
from types import ModuleType
from typing import Any, Mapping, Sequence

from skarvel.cli import _output

HELP = "assess a model on every fault specification of a request (runs skarvel_recon.main)"

DESCRIPTION = """\
Run the assessment driver skarvel_recon.main on a request document (a JSON
object with Model_id, version, Test_Data, dead, limit, uplow, condition,
Test_Type, Limit_Value, number_sample and the list of fault specifications
under "assess"). The driver fetches the model from the model store and the
test data from the cleaning service, runs one fault-injection assessment per
specification, and reports per specification the fault amplitude, the
detection rate, the false-alarm rate and the reconstruction precision of the
point carrying the fault, with the sample counts before and after cleaning.

The reference host's sibling modules (config, PCA_Test, recon, skarvel_k) are
put on the import path first, unless --no-activate is given. The model store
is $SKARVEL_MODEL_STORE (or --model-store), the cleaning service
$SKARVEL_CLEAN_IP (or --clean-ip).
"""

EXIT_OK = 0
EXIT_FAILED = 1


class CommandError(Exception):
    """A failure the command reports in one line and exits on (exit code 1)."""


def add_engine_options(parser: argparse.ArgumentParser) -> None:
    """Options of every command that loads skarvel_recon."""
    parser.add_argument(
        "--clean-ip",
        metavar="HOST:PORT",
        help="address of the cleaning service (sets config._CLEAN_IP; default: $SKARVEL_CLEAN_IP "
        "or the reference config's default)",
    )
    parser.add_argument(
        "--model-store",
        metavar="PATH",
        help="model store the reference config and PCA_Test read (default: $SKARVEL_MODEL_STORE)",
    )
    parser.add_argument(
        "--no-activate",
        action="store_true",
        help="do not put the reference host's sibling modules on the import path; use the "
        "config, PCA_Test, recon and skarvel_k already importable (a plant's own)",
    )


def add_command_parser(
    subparsers: Any, name: str, help_text: str, description: str
) -> argparse.ArgumentParser:
    """The parser of an engine command, its description printed as written."""
    return subparsers.add_parser(
        name,
        help=help_text,
        description=description,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )


def add_request_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "request", metavar="REQUEST.json", help="the request document, a JSON object"
    )


def register(subparsers: Any) -> None:
    p = add_command_parser(subparsers, "assess", HELP, DESCRIPTION)
    add_request_argument(p)
    p.add_argument("--json", action="store_true", help="print the driver's result as JSON")
    add_engine_options(p)
    p.set_defaults(func=run)


# -- shared by the engine commands ----------------------------------------------


def load_request(path: str) -> dict[str, Any]:
    """The request document of a JSON file; "-" reads standard input."""
    try:
        if path == "-":
            text = sys.stdin.read()
        else:
            text = Path(path).read_text(encoding="utf-8")
    except OSError as exc:
        raise CommandError(f"cannot read the request {path!r}: {exc.strerror or exc}") from None
    except UnicodeDecodeError as exc:
        raise CommandError(f"the request {path!r} is not UTF-8 text: {exc}") from None
    try:
        request = json.loads(text)
    except json.JSONDecodeError as exc:
        raise CommandError(
            f"the request {path!r} is not valid JSON: {exc.msg} at line {exc.lineno}, "
            f"column {exc.colno}"
        ) from None
    if not isinstance(request, dict):
        raise CommandError(
            f"the request {path!r} must be a JSON object, not {type(request).__name__}"
        )
    return request


def configure_environment(clean_ip: str | None, model_store: str | None) -> None:
    """Settings the reference siblings read at import; set before loading them."""
    if clean_ip is not None:
        os.environ["SKARVEL_CLEAN_IP"] = clean_ip
    if model_store is not None:
        os.environ["SKARVEL_MODEL_STORE"] = str(Path(model_store).resolve())


def load_engine(activate: bool = True, clean_ip: str | None = None) -> ModuleType:
    """Import skarvel_recon, with the reference siblings on the path unless told not to."""
    if activate:
        try:
            from skarvel import host
        except ImportError as exc:
            raise CommandError(f"the reference host cannot be loaded: {exc}") from None
        host.activate()
    try:
        import skarvel_recon
    except Exception as exc:
        hint = "the sibling modules config, PCA_Test, recon and skarvel_k must be importable" + (
            "; drop --no-activate to use the reference host's" if not activate else ""
        )
        raise CommandError(
            f"skarvel_recon cannot be loaded: {type(exc).__name__}: {exc} ({hint})"
        ) from None
    if clean_ip is not None:
        # The drivers read config._CLEAN_IP through their own namespace at every call.
        config = getattr(skarvel_recon, "config", None) or sys.modules.get("config")
        if config is not None:
            config._CLEAN_IP = clean_ip
    return skarvel_recon


def open_request(args: argparse.Namespace) -> tuple[dict[str, Any], ModuleType]:
    """The request of an engine command and skarvel_recon, loaded as its options say."""
    request = load_request(args.request)
    configure_environment(args.clean_ip, args.model_store)
    return request, load_engine(not args.no_activate, args.clean_ip)


def call_driver(driver: Any, request: Mapping[str, Any]) -> Any:
    """Run a driver; an exception that escapes it is reported like an error document.

    The drivers answer ordinary failures with an error document themselves;
    this keeps the command's output the same should anything get past them.
    """
    try:
        return driver(request)
    except Exception:
        return [{"CleanOrNot": False, "msg": traceback.format_exc()}]


def succeeded(result: Any) -> bool:
    return isinstance(result, dict) and result.get("CleanOrNot") is True


def run_driver(
    progress: _output.Progress, text: str, driver: Any, request: Mapping[str, Any]
) -> Any:
    """`call_driver` as a progress step, shown as failed when the driver did not succeed."""
    with progress.step(text) as step:
        result = call_driver(driver, request)
        if not succeeded(result):
            step.fail()
    return result


def sample_lines(result: Mapping[str, Any]) -> list[str]:
    """Where the test data came from and how many samples cleaning kept."""
    return [
        f"test data from          {result.get('time')}",
        f"samples before cleaning {result.get('BeforeCleanSamNum')}",
        f"samples after cleaning  {result.get('AfterCleanSamNum')}",
    ]


def report_failure(result: Any, what: str, as_json: bool) -> int:
    """Print an error document (or an answer of the wrong shape) and give the exit code."""
    if _output.is_error_document(result):
        msg = str(result[0].get("msg", ""))
    else:
        msg = (
            f"{what} returned {type(result).__name__} instead of a result mapping: {result!r:.300}"
        )
        result = [{"CleanOrNot": False, "msg": msg}]
    if as_json:
        _output.print_json(result)
    _output.print_error(msg, title=f"{what} failed")
    return EXIT_FAILED


def faulty_position(high_f: Any) -> int | None:
    """Position of the first non-zero upper amplitude, as the assessment driver picks it."""
    if not isinstance(high_f, str):
        return None
    for i, item in enumerate(high_f.split(",")):
        try:
            value = float(item)
        except ValueError:
            return None
        if value != 0 or math.isnan(value):
            return i
    return None


def point_names(request: Mapping[str, Any]) -> list[str]:
    test_data = request.get("Test_Data")
    if isinstance(test_data, Mapping) and isinstance(test_data.get("points"), str):
        return test_data["points"].split(",")
    return []


def assessment_rows(request: Mapping[str, Any], result: Mapping[str, Any]) -> list[dict[str, Any]]:
    """One row per fault specification: the faulty point and its four numbers."""
    names = point_names(request)
    specs = request.get("assess")
    specs = specs if isinstance(specs, list) else []
    series = {
        key: list(result.get(key) or [])
        for key in ("amplitude", "fdr_variable", "far_variable", "Reconstruction_precision")
    }
    count = max((len(s) for s in series.values()), default=0)
    rows = []
    for k in range(count):
        pos = (
            faulty_position(specs[k].get("high_f"))
            if k < len(specs) and isinstance(specs[k], Mapping)
            else None
        )
        name = names[pos] if pos is not None and pos < len(names) else f"#{k}"
        rows.append(
            {
                "point": name,
                "position": pos,
                "amplitude": _at(series["amplitude"], k),
                "detection_rate": _at(series["fdr_variable"], k),
                "false_alarm_rate": _at(series["far_variable"], k),
                "reconstruction_precision": _at(series["Reconstruction_precision"], k),
            }
        )
    return rows


def _at(values: Sequence[Any], k: int) -> Any:
    return values[k] if k < len(values) else None


ASSESS_HEADERS = ["point", "amplitude", "detection rate", "false-alarm rate", "recon. precision"]


def format_assessment(
    rows: Sequence[Mapping[str, Any]],
    result: Mapping[str, Any],
    *,
    extra_columns: dict[str, Sequence[Any]] | None = None,
) -> str:
    """The assessment as text: the sample counts, then one aligned row per specification."""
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
    lines = sample_lines(result) + [
        "",
        # Amplitudes are in the points' own units, from 0.001 to thousands.
        _output.format_table(headers, table_rows, digits=[3, "#.4g"] + [3] * (len(headers) - 2))
        if table_rows
        else "(no fault specifications)",
    ]
    return "\n".join(lines)


def run(args: argparse.Namespace) -> int:
    progress = _output.Progress()
    try:
        request, engine = open_request(args)
    except CommandError as exc:
        _output.print_error(str(exc))
        return EXIT_FAILED
    specs = request.get("assess")
    count = len(specs) if isinstance(specs, list) else "?"
    result = run_driver(progress, f"assessing {count} fault specification(s)", engine.main, request)
    if not succeeded(result):
        return report_failure(result, "skarvel_recon.main", args.json)
    if args.json:
        _output.print_json(result)
    else:
        print(format_assessment(assessment_rows(request, result), result))
    return EXIT_OK
