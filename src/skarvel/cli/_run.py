"""What the commands that run the engine share: reading the request, checking it
against the model, running a driver and reporting a failure by its cause."""

from __future__ import annotations

import argparse
import json
import os
import shlex
import sys
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType
from typing import Any, NoReturn

from skarvel.assessment.checks import Findings, after_run
from skarvel.assessment.documents import RequestDocument, is_error_document, succeeded
from skarvel.assessment.engine import (
    CLEAN_IP_ENV,
    DriverRun,
    EngineLoadError,
    SiblingModels,
    clean_address,
    clean_ip_origin,
    load_engine,
    run_driver,
)
from skarvel.assessment.failures import (
    connection_failure,
    failure_cause,
    failure_details,
    service_refusal,
)
from skarvel.assessment.forms import AddressError, clean_ip_address
from skarvel.assessment.request import (
    ModelSource,
    Problem,
    check_request,
    driver_mismatch,
    fetch_model,
)
from skarvel.cli import _output
from skarvel.cli._args import add_store_option, clean_ip
from skarvel.cli._output import CommandError
from skarvel.service.constraint import caret_lines
from skarvel.stores.models import (
    STORE_ENV,
    StoreLocation,
    environment_location,
    open_store,
    store_location,
)

EXIT_OK = 0
EXIT_FAILED = 1

DRIVER_NAMES = {"main": "skarvel_recon.main", "cleanmain": "skarvel_recon.cleanmain"}


def add_command_parser(
    subparsers: Any, name: str, help_text: str, description: str
) -> argparse.ArgumentParser:
    """The parser of a command, its description printed as written."""
    return subparsers.add_parser(
        name,
        help=help_text,
        description=description,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )


def add_request_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "request", metavar="REQUEST.json", help='the request document, a JSON object ("-": stdin)'
    )


def add_engine_options(parser: argparse.ArgumentParser) -> None:
    """Options of every command that runs a driver."""
    parser.add_argument(
        "--clean-ip",
        type=clean_ip,
        metavar="HOST:PORT",
        help="address of the cleaning service: host:port, http://host:port[/path] (as `skarvel "
        "serve` prints it) or a host alone (port 8765); sets config._CLEAN_IP (default: "
        "$SKARVEL_CLEAN_IP or the reference config's 127.0.0.1:8765)",
    )
    add_store_option(parser)
    parser.add_argument(
        "--no-activate",
        action="store_true",
        help="do not put the reference host's sibling modules on the import path; use the "
        "config, PCA_Test, recon and skarvel_k already importable (a plant's own)",
    )
    parser.add_argument(
        "--no-check",
        action="store_true",
        help="run the request as it is, without checking it against the model first",
    )
    parser.add_argument(
        "--seed",
        type=int,
        metavar="N",
        help="seed the random draws of test rows and amplitudes, so that a run repeats exactly",
    )
    parser.add_argument(
        "--verbose", action="store_true", help="print the engine's full failure report"
    )


# -- the request file ------------------------------------------------------------


def load_request(path: str) -> dict[str, Any]:
    """The request document of a JSON file; "-" reads standard input."""
    shown = "from standard input" if path == "-" else repr(path)
    try:
        if path == "-":
            text = sys.stdin.read()
        else:
            text = Path(path).read_text(encoding="utf-8")
    except OSError as exc:
        raise CommandError(f"cannot read the request {shown}: {exc.strerror or exc}") from None
    except UnicodeDecodeError as exc:
        raise CommandError(f"the request {shown} is not UTF-8 text: {exc}") from None
    try:
        request = json.loads(text)
    except json.JSONDecodeError as exc:
        # Some of json's messages end in "at" themselves ("Invalid control character at").
        what = exc.msg[:-3] if exc.msg.endswith(" at") else exc.msg
        raise CommandError(
            f"the request {shown} is not valid JSON: {what} at line {exc.lineno}, "
            f"column {exc.colno}"
        ) from None
    except RecursionError:
        raise CommandError(
            f"the request {shown} is nested too deeply to be a request document"
        ) from None
    except ValueError as exc:  # integers too long to convert
        raise CommandError(f"the request {shown} cannot be read: {exc}") from None
    if not isinstance(request, dict):
        raise CommandError(
            f"the request {shown} must be a JSON object, not {type(request).__name__}"
        )
    return request


# -- loading and checking --------------------------------------------------------


@dataclass
class Prepared:
    """A request ready to run, with the engine and the model it was checked against."""

    request: RequestDocument
    engine: ModuleType
    driver: str
    location: StoreLocation | None
    record: dict[str, Any] | None
    warnings: list[Problem] = field(default_factory=list)
    address: str | None = None
    address_origin: str = ""


def model_source(engine: ModuleType, activated: bool, location: StoreLocation) -> ModelSource:
    """The model store the drivers will read: ours, or the plant's siblings'."""
    if activated:
        return open_store(location.path)
    return SiblingModels(engine)


def problem_lines(problems: Sequence[Problem]) -> list[str]:
    # The messages name the key at fault themselves; a condition's error is shown in it.
    lines = []
    for p in problems:
        lines.append(f"{p.severity}: {p.message} [{p.code}]")
        lines.extend(f"  {line}" for line in position_lines(p))
    return lines


def position_lines(problem: Problem) -> list[str]:
    """The text a problem points into, with a caret under the place (none for most)."""
    text, position = problem.figures.get("condition"), problem.figures.get("position")
    if isinstance(text, str) and isinstance(position, int):
        return caret_lines(text, position)
    return []


# Problems shown before the rest are only counted.
SHOWN_PROBLEMS = 10
# Errors that no change to the request's content, and no --no-check, would cure.
NOT_THE_REQUEST = ("store-missing", "model-missing", "store", "wrong-driver")


def check_command(source: str, driver: str) -> str:
    """The `skarvel check` command that lists every problem of the request ``source``."""
    return (
        f"skarvel check {check_source(source)}"
        + (" --for test" if driver == "cleanmain" else "")
        + " --all"
    )


def more_problems(hidden: int, source: str, driver: str) -> str:
    return (
        f"... and {hidden} more problem{'s' if hidden != 1 else ''}; "
        f"`{check_command(source, driver)}` lists them"
    )


class CheckFailed(CommandError):
    """A request refused by the checks before a run; carries every problem found."""

    def __init__(self, message: str, problems: Sequence[Problem], details: Sequence[str]) -> None:
        super().__init__(message, *details)
        self.problems = list(problems)


def refuse(
    problems: Sequence[Problem],
    location: StoreLocation | None,
    source: str = "",
    driver: str = "main",
) -> NoReturn:
    """Raise the refusal of a request that did not pass the checks: the first error, then
    the next problems up to ten in all and a count of the rest."""
    errors = [p for p in problems if p.is_error]
    first = errors[0]
    rest = [p for p in problems if p is not first]
    shown = rest[: SHOWN_PROBLEMS - 1]
    details = position_lines(first) + problem_lines(shown)
    if len(rest) > len(shown):
        details.append(more_problems(len(rest) - len(shown), source, driver))
    if any(p.code in ("store-missing", "model-missing") for p in errors) and location is not None:
        details.append(f"model store: {location.describe()}")
    if any(p.code in NOT_THE_REQUEST for p in errors):
        details.append("nothing was sent")
    else:
        details.append(
            "nothing was sent; fix the request (`skarvel request` writes one from the model)"
        )
        details.append("or run it as it is with --no-check")
    raise CheckFailed(first.message, problems, details)


def _clean_ip(args: argparse.Namespace, activated: bool) -> str | None:
    """The address the drivers are to use: --clean-ip, else (for the reference siblings)
    $SKARVEL_CLEAN_IP, both in the form config._CLEAN_IP takes; None leaves the config's."""
    if args.clean_ip is not None:
        return str(args.clean_ip)
    text = os.environ.get(CLEAN_IP_ENV)
    if not activated or not text:
        return None
    try:
        return clean_ip_address(text)
    except AddressError as exc:
        raise CommandError(f"${CLEAN_IP_ENV}: {exc}", "or pass --clean-ip") from None


def prepare(
    args: argparse.Namespace, driver: str, command: str, request: dict[str, Any] | None = None
) -> Prepared:
    """Read the request (unless given), load the engine as the options say and check it."""
    source = getattr(args, "request", None) or ""
    if request is None:
        request = load_request(args.request)
    # A request for the other driver fails there whatever the checks say.
    mismatch = driver_mismatch(request, driver, check_source(source))
    if mismatch is not None:
        refuse([Problem("wrong-driver", mismatch)], None, source, driver)
    location = store_location(args.model_store)
    if args.model_store is not None:
        # The reference siblings find the store through the environment.
        os.environ[STORE_ENV] = environment_location(args.model_store)
    activated = not args.no_activate
    address = _clean_ip(args, activated)
    if address is not None:
        os.environ[CLEAN_IP_ENV] = address
    try:
        engine = load_engine(activated, address)
    except EngineLoadError as exc:
        raise CommandError(str(exc)) from None
    models = model_source(engine, activated, location)
    prepared = Prepared(
        request,  # type: ignore[arg-type]  # checked below, or run as it is on request
        engine,
        driver,
        location if activated else None,
        None,
        address=clean_address(engine),
        address_origin=clean_ip_origin(args.clean_ip, activated),
    )
    if not args.no_check:
        problems = check_request(request, models, driver=driver)
        if any(p.is_error for p in problems):
            refuse(problems, prepared.location, source, driver)
        prepared.warnings = problems
        for p in problems:
            _output.print_warning(command, p.message)
    try:
        prepared.record = fetch_model(models, request.get("Model_id"), request.get("version"))
    except Exception:
        prepared.record = None  # the driver will report it
    return prepared


def check_source(source: str) -> str:
    """A request file as the messages write it in a command ("FILE" for standard input)."""
    return "FILE" if source in ("", "-") else shlex.quote(source)


# -- running and reporting -------------------------------------------------------


def run(prepared: Prepared, progress: _output.Progress, text: str, seed: int | None) -> DriverRun:
    """The driver as a progress step, shown as failed when it did not succeed."""
    progress.note(f"cleaning service: {prepared.address} ({prepared.address_origin})")
    with progress.step(text) as step:
        result = run_driver(prepared.engine, prepared.driver, prepared.request, seed)
        if not succeeded(result.answer):
            step.fail()
    return result


def failure(prepared: Prepared, result: DriverRun) -> dict[str, Any]:
    """What went wrong, as the JSON the commands print: the cause in one line when an
    ordinary mistake explains it, the engine's last line and its whole report."""
    answer: Any = result.answer
    if is_error_document(answer):
        msg = str(answer[0].get("msg", ""))
    else:
        msg = (
            f"{DRIVER_NAMES[prepared.driver]} returned {type(answer).__name__} instead of a "
            f"result mapping: {answer!r:.300}"
        )
    cause = failure_cause(
        prepared.request, result.exchange, prepared.address, prepared.record, prepared.driver
    )
    exchange = result.exchange
    # A refusal or an unreachable service is the whole story: the engine then only
    # failed at the answer it did not get ("KeyError: 'ClearData'").
    answered_for = cause is not None and (
        service_refusal(exchange, prepared.address, prepared.request) is not None
        or connection_failure(exchange, prepared.address) is not None
    )
    service = None
    if exchange is not None:
        service = {
            "address": prepared.address,
            "status": exchange.status,
            "error": None if exchange.error is None else repr(exchange.error),
        }
        refusal = exchange.answer()
        if exchange.status is not None and exchange.status >= 400:
            service["answer"] = refusal
    return {
        "CleanOrNot": False,
        "cause": cause,
        "cause_details": failure_details(prepared.request, exchange) if cause else [],
        "engine": _output.error_headline(msg),
        "engine_explained": answered_for,
        "msg": msg,
        "service": service,
    }


def report_failure(
    command: str, prepared: Prepared, result: DriverRun, *, as_json: bool, verbose: bool
) -> int:
    """Print a failed driver call, its cause first; the full report with --verbose."""
    info = failure(prepared, result)
    if as_json:
        _output.print_json(info)
    engine_line = f"{DRIVER_NAMES[prepared.driver]}: {info['engine']}"
    details = list(info["cause_details"])
    if info["cause"] and not info["engine_explained"]:
        # Under a cause, the engine's own line only confirms it: shortened.
        details.append(shorten(engine_line))
    if not verbose:
        details.append("the full failure report: --verbose")
    _output.print_error(
        command,
        info["cause"] or engine_line,
        details=details,
        report=info["msg"] if verbose else None,
    )
    return EXIT_FAILED


def shorten(text: str, limit: int = 160) -> str:
    return text if len(text) <= limit else text[: limit - 3] + "..."


def report_refusal(command: str, exc: CheckFailed, as_json: bool) -> int:
    if as_json:
        _output.print_json(
            {
                "CleanOrNot": False,
                "cause": str(exc),
                "problems": [p.as_dict() for p in exc.problems],
            }
        )
    _output.print_error(command, str(exc), details=exc.details)
    return EXIT_FAILED


def warnings_json(prepared: Prepared) -> list[dict[str, Any]]:
    return [p.as_dict() for p in prepared.warnings]


def sample_lines(result: Mapping[str, Any], found: Findings | None = None) -> list[str]:
    """Which history and period the test data came from, how many samples cleaning
    kept and how many of them lie above the limit before any fault."""
    lines = found.history_lines() if found is not None else []
    lines += [
        f"test data from          {result.get('time')}",
        f"samples before cleaning {result.get('BeforeCleanSamNum')}",
        f"samples after cleaning  {result.get('AfterCleanSamNum')}",
    ]
    if found is not None and found.exceedance is not None:
        lines.append(f"fault-free {found.exceedance.statistic:<12} {found.exceedance.text()}")
    return lines


def findings(prepared: Prepared, result: DriverRun) -> Findings:
    """The checks after a successful run, on the data the cleaning service answered
    (as the recording client saw them: no second query)."""
    answer = result.exchange.answer() if result.exchange is not None else None
    return after_run(prepared.request, prepared.record, answer)
