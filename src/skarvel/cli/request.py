"""``skarvel request``: write a complete request document from the model store."""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any

from skarvel.assessment.documents import STATISTICS, RequestDocument, jsonable
from skarvel.assessment.request import (
    RequestBuildError,
    RequestOptions,
    assess_request,
    condition_problem,
    fetch_model,
    single_test_request,
    stored_limit,
)
from skarvel.cli import _output
from skarvel.cli._args import (
    add_store_option,
    interval_hint,
    name_list,
    period_notes,
    period_pair,
    positive_int,
)
from skarvel.cli._output import CommandError
from skarvel.cli._run import add_command_parser
from skarvel.service.constraint import caret_lines
from skarvel.stores.models import ModelStoreError, open_store, store_location

HELP = "write a request document for a stored model (for skarvel assess or skarvel test)"

DESCRIPTION = """\
Write a complete, valid request document for a model in the model store, so
that nobody has to write one by hand: the model's points in the model's order,
per-point lists of the model's length, Limit_Value from the model's stored
limit of the statistic (FAI: FAI_limit, SPE: QCUL_99, T2: T2CUL_99), and one
fault specification per point, each a fault of --sigma training standard
deviations (or --amplitudes) on that point alone. With --point NAME the
request is for "skarvel test": one fault on that point, at the top level.

The test data are the model's training periods unless --period says
otherwise; the sampling interval is the one the model was trained at unless
--interval says otherwise.

  skarvel request --id 292 --version v-1 --period "2021-07-14 00:00:00,2021-07-15 00:00:00" \\
      --out request.json
  skarvel assess request.json
"""


def _amplitudes(text: str) -> dict[str, float] | list[float]:
    """ "A,B,..." one per model point, or "NAME=A,NAME=B" for some points."""
    items = text.split(",")
    try:
        if any("=" in item for item in items):
            pairs = [item.rsplit("=", 1) for item in items]
            if any(len(p) != 2 for p in pairs):
                raise ValueError
            return {name.strip(): float(value) for name, value in pairs}
        return [float(item) for item in items]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"amplitudes are numbers, one per model point (A,B,...) or NAME=VALUE,..., not {text!r}"
        ) from None


def _number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def add_model_options(
    p: argparse.ArgumentParser | argparse._ArgumentGroup, *, required: bool = True
) -> None:
    """The options that choose the model, the test data and the statistic of a request.

    ``skarvel sweep`` builds its request from the same options; there the
    model options are not required, since a request file may be given instead.
    """
    p.add_argument("--id", required=required, dest="model_id", metavar="ID", help="model id")
    which = p.add_mutually_exclusive_group(required=required)
    which.add_argument("--version", metavar="V", help="model version")
    which.add_argument(
        "--test-model", action="store_true", help="the test model of --id (version v-test)"
    )
    p.add_argument(
        "--period",
        action="append",
        type=period_pair,
        metavar='"START,END"',
        help="a test period, YYYY-MM-DD HH:MM:SS each; a date alone ends at the end of its day "
        "(repeat for more; default: the model's training periods)",
    )
    p.add_argument(
        "--statistic",
        type=str.upper,
        choices=STATISTICS,
        default="FAI",
        help="the statistic under test (default: %(default)s); Limit_Value is the model's "
        "limit for it",
    )
    p.add_argument(
        "--limit",
        type=_number,
        metavar="X",
        help="Limit_Value to use instead of the model's stored limit",
    )
    p.add_argument(
        "--samples",
        type=positive_int,
        default=5000,
        metavar="N",
        help="test rows drawn per fault specification (number_sample; default: %(default)s)",
    )
    dead = p.add_mutually_exclusive_group()
    dead.add_argument(
        "--dead",
        dest="dead",
        action="store_true",
        help="dead-zone clearing on every point: drop samples where a point repeats its value "
        "(the default)",
    )
    dead.add_argument("--no-dead", dest="dead", action="store_false", help="no dead-zone clearing")
    p.set_defaults(dead=True)
    p.add_argument(
        "--condition",
        default="",
        metavar="TEXT",
        help='an extra cleaning condition, e.g. "[FI-101]>300 and [FI-101]<600" (default: none)',
    )
    p.add_argument(
        "--interval",
        type=_number,
        metavar="MS",
        help="sampling interval in milliseconds, 180000 for 3 minutes (default: the model's "
        "training interval)",
    )
    p.add_argument(
        "--expand",
        action="store_true",
        help="draw test rows without replacement (all rows when fewer than 1000)",
    )


def register(subparsers: Any) -> None:
    p = add_command_parser(subparsers, "request", HELP, DESCRIPTION)
    add_model_options(p)
    add_store_option(p)
    size = p.add_mutually_exclusive_group()
    size.add_argument(
        "--sigma",
        type=_number,
        default=4.0,
        metavar="S",
        help="fault amplitude in training standard deviations of the point (default: %(default)s)",
    )
    size.add_argument(
        "--amplitudes",
        type=_amplitudes,
        metavar="A,B,...",
        help="fault amplitudes in the points' units: one per model point, or NAME=VALUE,... "
        "for the points named",
    )
    p.add_argument(
        "--fault-points",
        type=name_list("point"),
        metavar="A,B,...",
        help="the points that get a fault, one specification each (default: every point)",
    )
    p.add_argument(
        "--point",
        metavar="NAME",
        help='write a single-test request for "skarvel test", with the fault on this point',
    )
    p.add_argument("--out", metavar="FILE", help="write the request here (default: stdout)")
    p.set_defaults(func=run)


def options_from(
    args: argparse.Namespace, *, sigma: float | None = 4.0, amplitudes: Any = None
) -> RequestOptions:
    """The request options that ``add_model_options`` parsed, with the fault size given."""
    return RequestOptions(
        periods=args.period,
        statistic=args.statistic,
        limit=args.limit,
        sigma=sigma,
        amplitudes=amplitudes,
        samples=args.samples,
        dead=args.dead,
        condition=args.condition,
        interval=args.interval,
        expand=args.expand,
    )


def request_from_options(
    args: argparse.Namespace,
    options: RequestOptions | None = None,
    *,
    fault_points: Any = None,
    point: str | None = None,
) -> tuple[RequestDocument, dict[str, Any]]:
    """The request the options of ``add_model_options`` describe (``options``, default:
    those of ``args`` at 4 σ), with the faults given here, and the model record it was
    built from; CommandError when it cannot be built."""
    location = store_location(args.model_store)
    store = open_store(location.path)
    version = None if args.test_model else args.version
    options = options or options_from(args)
    problem = condition_problem(args.condition) if isinstance(args.condition, str) else None
    if problem is not None:
        raise CommandError(
            f"--condition: {problem.message}",
            *caret_lines(args.condition, problem.figures["position"]),
        )
    progress = _output.Progress()
    hint = interval_hint("--interval", args.interval)
    try:
        record = fetch_model(store, args.model_id, version)
        if point is not None:
            if fault_points is not None:
                raise CommandError("--point and --fault-points exclude each other")
            doc = single_test_request(store, args.model_id, version, options, point)
        else:
            doc = assess_request(store, args.model_id, version, options, fault_points)
    except (LookupError, ModelStoreError) as exc:
        raise CommandError(
            str(exc.args[0]) if exc.args else str(exc), f"model store: {location.describe()}"
        ) from None
    except RequestBuildError as exc:
        raise CommandError(str(exc)) from None
    if hint is not None:
        _output.print_warning(getattr(args, "command", None), hint)
    for note in period_notes(args.period):
        progress.note(note)
    if not args.period:
        train = record.get("trainTime") or []
        spans = "; ".join(f"{p.get('st')} .. {p.get('et')}" for p in train if isinstance(p, dict))
        progress.note(
            f"no --period: the request tests on the model's training period"
            f"{'s' if len(train) != 1 else ''} ({spans})"
        )
    return doc, record


def run(args: argparse.Namespace) -> int:
    options = options_from(
        args,
        sigma=args.sigma if args.amplitudes is None else None,
        amplitudes=args.amplitudes,
    )
    doc, record = request_from_options(
        args,
        options,
        fault_points=args.fault_points,
        point=args.point,
    )
    text = json.dumps(jsonable(doc), indent=2, ensure_ascii=False) + "\n"
    if args.out is None:
        sys.stdout.write(text)
        sys.stdout.flush()
    else:
        try:
            Path(args.out).write_text(text, encoding="utf-8")
        except OSError as exc:
            raise CommandError(f"cannot write {args.out!r}: {exc.strerror or exc}") from None
    found = stored_limit(record, args.statistic)
    limit_source = "given" if args.limit is not None or found is None else found[1]
    what = (
        f"one fault on {args.point}"
        if args.point is not None
        else f"{len(doc.get('assess', []))} fault specification(s)"
    )
    _output.Progress().note(
        f"request for model {args.model_id} {doc['version']}: "
        f"{len(doc['Test_Data']['points'].split(','))} points, {what}, "
        f"{doc['Test_Type']} limit {doc['Limit_Value']:.6g} ({limit_source})"
        + (f", written to {args.out}" if args.out else "")
    )
    return 0
