"""``skarvel sweep``: the smallest fault on each point that the model catches, and who is blamed."""

from __future__ import annotations

import argparse
import dataclasses
import math
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from skarvel.cli import _output
from skarvel.cli._args import fraction, name_list, positive_float
from skarvel.cli._output import CommandError
from skarvel.cli._run import (
    EXIT_OK,
    CheckFailed,
    add_command_parser,
    add_engine_options,
    prepare,
    report_failure,
    report_refusal,
    warnings_json,
)

HELP = "sweep fault amplitudes: minimum detectable and isolable fault per point, who is blamed"

DESCRIPTION = """\
For every point of a model, inject fixed offsets of a series of amplitudes
(--sigmas in training standard deviations, or --amplitudes in each point's own
units) and measure, per point and amplitude:

  detected  share of faulty test rows whose statistic exceeds Limit_Value
            (computed here, in numpy, on the very rows the engine tested)
  found     the engine's detection rate: the diagnosis named the faulty point
  and the false-alarm rate and the reconstruction precision along them.

From the curves: the minimum detectable and the minimum isolable fault at
--level, interpolated between amplitudes (or "not reached within the sweep"),
beside the amplitude the theory guarantees from the model alone. One single
test per point (at --blame-sigma) gives the isolation matrix: which point is
blamed when another one carries the fault.

The request is an assessment request: a file (as for "skarvel assess"; its
"assess" list is replaced by the sweep's), or built from the model store as
"skarvel request" builds one (the options of the last group):

  skarvel sweep request.json
  skarvel sweep --id 292 --version v-1 --period "2021-07-14 00:00:00,2021-07-15 00:00:00"

It is checked against the model first, as by "skarvel assess". One
skarvel_recon.main run per amplitude and one single test per point (the pca
call of cleanmain, on the data fetched once), each seeded with --seed first,
so a sweep repeats exactly (without --seed a seed is chosen and printed). The report (report.html with three plots,
sweep.json) goes into --out.
"""

DEFAULT_OUT = "skarvel-sweep"


def _number_list(what: str) -> Callable[[str], list[float]]:
    def parse(text: str) -> list[float]:
        values = []
        for item in text.split(","):
            try:
                value = float(item)
            except ValueError:
                raise argparse.ArgumentTypeError(f"not a number in {what}: {item!r}") from None
            if not (math.isfinite(value) and value > 0):
                raise argparse.ArgumentTypeError(f"{what} must be positive, not {item!r}")
            values.append(value)
        return values

    return parse


def register(subparsers: Any) -> None:
    from skarvel.assessment.sweep import DEFAULT_LEVEL, DEFAULT_SIGMAS
    from skarvel.cli.request import add_model_options

    p = add_command_parser(subparsers, "sweep", HELP, DESCRIPTION)
    p.add_argument(
        "request",
        nargs="?",
        metavar="REQUEST.json",
        help='the request document, a JSON object ("-": stdin); or build one with --id',
    )
    amplitudes = p.add_mutually_exclusive_group()
    amplitudes.add_argument(
        "--sigmas",
        type=_number_list("--sigmas"),
        default=None,
        metavar="LIST",
        help="amplitudes in training standard deviations of each point, comma-separated "
        f"(default: {','.join(f'{s:g}' for s in DEFAULT_SIGMAS)})",
    )
    amplitudes.add_argument(
        "--amplitudes",
        type=_number_list("--amplitudes"),
        default=None,
        metavar="LIST",
        help="raw amplitudes instead, the same values in every point's own units",
    )
    p.add_argument(
        "--level",
        type=fraction,
        default=DEFAULT_LEVEL,
        help="share of rows at which a fault counts as detected / isolated (default: %(default)s)",
    )
    p.add_argument(
        "--blame-sigma",
        type=positive_float,
        default=None,
        metavar="S",
        help="amplitude of the single tests behind the isolation matrix, in training standard "
        "deviations (default: the sweep's amplitude nearest 4)",
    )
    p.add_argument(
        "--points",
        type=name_list("point"),
        default=None,
        metavar="NAMES",
        help="sweep only these points of the request, comma-separated (default: all)",
    )
    p.add_argument(
        "--out",
        metavar="DIR",
        default=DEFAULT_OUT,
        help="folder for the report (created if needed; default: ./%(default)s)",
    )
    p.add_argument(
        "--json", action="store_true", help="print the whole sweep, every curve, as JSON"
    )
    add_engine_options(p)
    group = p.add_argument_group(
        "the request built from the model store, as skarvel request builds it (instead of a file)"
    )
    add_model_options(group, required=False)
    p.set_defaults(func=run)


def settings_from(args: argparse.Namespace) -> Any:
    from skarvel.assessment.sweep import DEFAULT_SIGMAS, SweepSettings

    return SweepSettings(
        sigmas=args.sigmas if args.sigmas is not None else DEFAULT_SIGMAS,
        amplitudes=args.amplitudes,
        level=args.level,
        seed=args.seed,
        blame_sigma=args.blame_sigma,
        points=args.points,
    )


def sweep_and_report(
    engine: Any, request: Mapping[str, Any], settings: Any, out: Path, progress: _output.Progress
) -> tuple[dict[str, Any], Any]:
    """Run the sweep and write its report; SweepError and report failures propagate."""
    from skarvel.assessment.sweep import run_sweep
    from skarvel.reports.sweep import write_sweep_report

    result = run_sweep(engine, request, settings, progress)
    with progress.step(f"writing the sweep report into {out}"):
        report = write_sweep_report(result, out)
    return result, report


def built_request(args: argparse.Namespace) -> dict[str, Any] | None:
    """The request built from the model store when --id is given; None for a request file."""
    from skarvel.cli.request import add_model_options, request_from_options

    if args.model_id is None:
        if args.request is None:
            raise CommandError(
                "no request: give a request file, or the model with --id and --version",
                "skarvel sweep REQUEST.json  or  skarvel sweep --id ID --version V",
            )
        # The options that build a request would be ignored beside a file: say so.
        parser = argparse.ArgumentParser(add_help=False)
        add_model_options(parser, required=False)
        defaults = vars(parser.parse_args([]))
        given = []
        for action in parser._actions:
            value = getattr(args, action.dest)
            if value == defaults[action.dest]:
                continue
            # Of the two switches of one setting (--dead, --no-dead), the one that was given.
            if action.nargs == 0 and action.const != value:
                continue
            given.append(action.option_strings[0])
        if given:
            raise CommandError(
                f"{', '.join(given)} build a request with --id; the request file "
                f"{args.request!r} already holds its own settings"
            )
        return None
    if args.request is not None:
        raise CommandError(
            f"a request file ({args.request!r}) and --id exclude each other; give one of them"
        )
    if args.version is None and not args.test_model:
        raise CommandError("--id needs --version V (or --test-model)")
    doc, _ = request_from_options(args)
    return dict(doc)


def run(args: argparse.Namespace) -> int:
    from skarvel.assessment.sweep import SweepError
    from skarvel.cli.test import need_plots
    from skarvel.reports.sweep import format_sweep

    progress = _output.Progress()
    out = Path(args.out)
    if out.exists() and not out.is_dir():
        raise CommandError(f"--out {str(out)!r} exists and is not a folder")
    need_plots()
    request = built_request(args)
    try:
        prepared = prepare(args, "main", "sweep", request)
    except CheckFailed as exc:
        return report_refusal("sweep", exc, args.json)
    progress.note(f"cleaning service: {prepared.address} ({prepared.address_origin})")
    try:
        result, report = sweep_and_report(
            prepared.engine, dict(prepared.request), settings_from(args), out, progress
        )
    except SweepError as exc:
        if exc.run is None or exc.driver is None:
            raise CommandError(str(exc)) from None
        # Reported like a failed assess or test: its cause first.
        sent: Any = exc.request if exc.request is not None else prepared.request
        failed = dataclasses.replace(prepared, driver=exc.driver, request=sent)
        return report_failure("sweep", failed, exc.run, as_json=args.json, verbose=args.verbose)
    except OSError as exc:
        raise CommandError(f"the sweep report cannot be written: {exc}") from None
    if args.json:
        _output.print_json(dict(result, report=report.as_dict(), warnings=warnings_json(prepared)))
    else:
        print(format_sweep(result))
        print(f"\nsweep report: {report.html}")
    return EXIT_OK


# -- the demo's short sweep ---------------------------------------------------------

# A few amplitudes around where Tennessee Eastman's faults become detectable, on fewer
# rows than the assessment, so that the demo stays quick.
DEMO_SIGMAS = (2.0, 4.0, 6.0, 8.0)
DEMO_ROWS = 1000
DEMO_DIR = "sweep"


def demo_sweep(
    engine: Any,
    request: Mapping[str, Any],
    points: Any,
    seed: int | None,
    workdir: Path,
    progress: _output.Progress,
) -> tuple[dict[str, Any], Any]:
    """The demo's closing sweep of ``points`` into ``workdir``/sweep; CommandError on failure."""
    from skarvel.assessment.sweep import SweepError, SweepSettings

    short = dict(request, number_sample=min(int(request["number_sample"]), DEMO_ROWS))
    settings = SweepSettings(sigmas=DEMO_SIGMAS, seed=seed, points=list(points))
    try:
        return sweep_and_report(engine, short, settings, workdir / DEMO_DIR, progress)
    except SweepError as exc:
        raise CommandError(f"the detectability sweep failed: {exc}") from None


def demo_lines(result: dict[str, Any], report: Any) -> list[str]:
    """What the demo prints about its sweep."""
    points = result["points"]
    reached = sum(1 for p in points if p["min_detectable"]["reached"])
    sigmas = ", ".join(f"{s:g}" for s in result["amplitudes"])
    return [
        f"detectability sweep at {sigmas} σ ({result['rows']['per_test']} test rows each): "
        f"minimum detectable fault at level {result['level']:g} reached on {reached} of "
        f"{len(points)} points",
        f"sweep report: {report.html}",
    ]
