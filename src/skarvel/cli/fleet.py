"""``skarvel fleet``: one plan, every model of a site, on Dask; and the report of a run."""

from __future__ import annotations

import argparse
import dataclasses
import sys
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from skarvel.cli import _output
from skarvel.cli._args import positive_float, positive_int
from skarvel.cli._output import CommandError
from skarvel.cli._run import add_command_parser

HELP = "run one plan on every model of a site, on Dask (skarvel fleet report: its report)"

DESCRIPTION = """\
Run the job of a plan (TOML or JSON) on every model it names, one Dask task
per model: each task builds the model's request as "skarvel request" does,
checks it as "skarvel check" does and runs skarvel_recon.main (job "assess",
at the plan's fault sizes) or the detectability sweep (job "sweep"). The seed
of each task comes from the plan's seed and the model's id and version, so a
run gives the same numbers on 1 worker or 50. A model that fails (bad model,
a refusing cleaning service) keeps its error document and the run goes on.

  skarvel fleet plan.toml                  embedded local cluster, one worker per core
  skarvel fleet plan.toml --workers 4
  skarvel fleet plan.toml --scheduler tcp://HOST:8786   an existing Dask cluster
  skarvel fleet plan.toml --resume         the models an interrupted run lacks
  skarvel fleet report                     HTML report of the latest run
  skarvel fleet report RUN --json

Every result goes into the results store as it arrives (--results; default
$SKARVEL_RESULTS_STORE, else fleet-results.sqlite3 beside the model store, or
the same database for a postgresql:// model store). The report shows a
heatmap of models x points (detection rate, or the minimum detectable fault
of a sweep), the models that got worse since the previous run, and the
failures. Exit code 1 when any model failed.

A run prints its id as it starts. Ctrl-C or SIGTERM stops it, keeping every
result received and marking it "interrupted" (exit code 130 or 143), as does
the loss of its Dask cluster (exit code 1); so does a client that was killed,
once its heartbeat is older than $SKARVEL_FLEET_LEASE seconds (60). --resume
then runs only the models that run lacks, with its seed, into the same run.
While the results store does not answer (a server restarting), results are
held here and written once it is back (--outage).
"""

DEFAULT_REPORT_DIR = "skarvel-fleet-report"


def _addresses(text: str) -> str:
    """One or more cleaning-service addresses, each in a form the drivers can use."""
    from skarvel.cli._args import clean_ip

    return ",".join(clean_ip(part) for part in text.split(","))


def register(subparsers: Any) -> None:
    from skarvel.cli._args import add_store_option

    p = add_command_parser(subparsers, "fleet", HELP, DESCRIPTION)
    p.add_argument(
        "plan", metavar="PLAN | report", help="the plan file (.toml or .json), or 'report'"
    )
    p.add_argument(
        "run_id", nargs="?", metavar="RUN", help="with report: the run (default: the latest)"
    )
    add_store_option(p)
    p.add_argument(
        "--results",
        metavar="PATH|URL",
        help="the results store: a SQLite file or a postgresql:// address (default: "
        "$SKARVEL_RESULTS_STORE, else beside the model store)",
    )
    p.add_argument("--json", action="store_true", help="print the results (or the report) as JSON")
    run = p.add_argument_group("running a plan")
    where = run.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=positive_int,
        metavar="N",
        help="worker processes of the embedded local cluster (default: one per core)",
    )
    where.add_argument(
        "--scheduler",
        metavar="tcp://HOST:8786",
        help="run on an existing Dask cluster instead (its workers need skarvel-recon and "
        "must reach the stores and the cleaning service)",
    )
    where.add_argument(
        "--sequential",
        action="store_true",
        help="run the models here, one after another, without Dask",
    )
    run.add_argument(
        "--resume",
        nargs="?",
        const=True,
        default=False,
        metavar="RUN",
        help="run only the models an unfinished run of this plan lacks, into that run, "
        "with its seed (default: the latest interrupted or failed run of this plan)",
    )
    run.add_argument(
        "--outage",
        type=positive_float,
        metavar="SECONDS",
        help="how long results are held here while the results store does not answer "
        "(a server restarting) before the run stops (default: 120)",
    )
    run.add_argument(
        "--clean-ip",
        type=_addresses,
        metavar="HOST:PORT[,...]",
        help="the cleaning service's address, or several serving the same history, which "
        "share the models in turn; a model whose service fails goes on to the next "
        "(default: the plan's clean_ip, else $SKARVEL_CLEAN_IP or the config sibling's)",
    )
    run.add_argument(
        "--allow-siblings",
        action="store_true",
        help="run the plan's siblings folder: its config, PCA_Test, recon and skarvel_k are "
        "code that runs in every worker (a plan naming one is refused without this)",
    )
    run.add_argument(
        "--retry-seconds",
        type=_seconds,
        metavar="S",
        help="how long a model goes on trying after a failure that passes (the cleaning "
        "service or the model store gone for a while); 0: never (default: the plan's "
        "retry_seconds, else 120)",
    )
    report = p.add_argument_group("report")
    report.add_argument(
        "--out",
        metavar="DIR",
        help=f"folder of the report (default: ./{DEFAULT_REPORT_DIR}/RUN)",
    )
    report.add_argument(
        "--sigma",
        type=positive_float,
        metavar="S",
        help="the fault size of the heatmap of an assess run (default: the plan's size at "
        "which the models' medians spread most)",
    )
    report.add_argument(
        "--confidence",
        type=positive_float,
        metavar="P",
        help="a detection rate counts as worse since the previous complete run when a "
        "one-sided two-proportion z-test finds the drop at this confidence per model "
        "(default: 0.99)",
    )
    p.set_defaults(func=run_command)


def _seconds(text: str) -> float:
    import math

    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not (value >= 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be 0 or more seconds, not {text!r}")
    return value


def _model_store(args: argparse.Namespace, plan_store: str | None) -> Any:
    from skarvel.stores.models import StoreLocation, store_location

    if args.model_store is None and plan_store is not None:
        return StoreLocation(plan_store, "the plan")
    return store_location(args.model_store)


def _results(args: argparse.Namespace, store_path: str) -> Any:
    from skarvel.stores.results import ResultsStore, default_results_location

    return ResultsStore(args.results or default_results_location(store_path))


def run_command(args: argparse.Namespace) -> int:
    if args.plan == "report":
        for option in ("resume", "outage"):
            if getattr(args, option, None):
                raise CommandError(f"--{option} goes with running a plan")
        return report_command(args)
    if args.run_id is not None and args.resume is True:
        args.resume = args.run_id  # `skarvel fleet PLAN RUN --resume`
    elif args.run_id is not None:
        raise CommandError(
            f"unexpected argument {args.run_id!r}: a run id goes with 'skarvel fleet report'"
        )
    for option in ("out", "sigma", "confidence"):
        if getattr(args, option) is not None:
            raise CommandError(f"--{option} goes with 'skarvel fleet report'")
    from skarvel.fleet.core import (
        DEFAULT_OUTAGE,
        FleetError,
        FleetInterrupted,
        PlanError,
        read_plan,
        run_fleet,
    )
    from skarvel.stores.models import environment_location

    try:
        plan = read_plan(args.plan)
    except PlanError as exc:
        raise CommandError(str(exc), "the README's section on fleet plans has an example") from None
    if args.retry_seconds is not None:
        plan = dataclasses.replace(plan, retry_seconds=args.retry_seconds)
    location = _model_store(args, plan.model_store)
    store = environment_location(location.path)
    results = _results(args, location.path)
    progress = _output.Progress()
    progress.note(f"model store: {location.describe()}")
    progress.note(f"results store: {results.location}")
    try:
        fleet = run_fleet(
            plan,
            store=store,
            results=results,
            clean_ip=args.clean_ip,
            scheduler=args.scheduler,
            workers=args.workers,
            sequential=args.sequential,
            stream=sys.stderr,
            resume=args.resume,
            outage=args.outage if args.outage is not None else DEFAULT_OUTAGE,
            allow_siblings=args.allow_siblings,
        )
    except FleetInterrupted as stop:
        # A signal stops the run as asked: only the line that says how far it got.
        if stop.signum is None:
            _output.print_error("fleet", str(stop))
        print(stop.line(args.plan), file=sys.stderr, flush=True)
        return 128 + stop.signum if stop.signum else 1
    except FleetError as exc:
        raise CommandError(str(exc)) from None
    # A resumed run shows all of itself, its earlier sessions' models too.
    everything = results.load_run(fleet.run_id)["results"] if fleet.earlier else fleet.results
    failed = [r for r in everything if r["status"] != "ok"]
    if args.json:
        _output.print_json(
            {
                "run_id": fleet.run_id,
                "results_store": results.location,
                "cluster": fleet.cluster,
                "seconds": fleet.seconds,
                "failed": len(failed),
                "models": everything,
            }
        )
    else:
        print(format_results(plan, everything))
        print(
            f"\nrun {fleet.run_id}: {len(everything)} model(s), {len(failed)} failed, "
            f"{fleet.seconds:.1f} s; report: skarvel fleet report {fleet.run_id}"
            + (f" --results {results.location}" if args.results else "")
        )
    if failed:
        _output.print_error(
            "fleet",
            f"{len(failed)} of {len(everything)} model(s) failed; their error documents "
            "are in the results store",
            details=[f"skarvel fleet report {fleet.run_id} lists them"],
        )
        return 1
    return 0


def format_results(plan: Any, results: Sequence[Mapping[str, Any]]) -> str:
    """One row per model: for each fault size how many points are caught (detection rate at
    the plan's level or more) and the worst point; for a sweep the points whose minimum
    detectable fault was reached and the largest of them; last the codes of the checks its
    rates rest on, as the report marks them."""
    from skarvel.reports.fleet import marking_checks

    level = plan.level
    if plan.job == "assess":
        headers = (
            ["model", "version", "status"]
            + [f"caught at {s:g} σ" for s in plan.sigmas]
            + ["worst point", "its rate"]
        )
    else:
        headers = [
            "model",
            "version",
            "status",
            "min. detectable reached",
            "largest (σ)",
            "at point",
        ]
    headers.append("checks")
    rows = []
    for r in results:
        points = r.get("points") or []
        codes = ", ".join(sorted({str(c.get("code")) for c in marking_checks(r)}))
        if r["status"] != "ok":
            cause = (r.get("error") or {}).get("cause") or "?"
            rows.append(
                [r["model_id"], r["version"], "failed: " + _output.printable(cause)[:60]]
                + [""] * (len(headers) - 3)
            )
            continue
        if plan.job == "assess":
            cells: list[Any] = []
            for s in plan.sigmas:
                rates = [_rate(p, s) for p in points]
                cells.append(
                    f"{sum(1 for v in rates if v is not None and v >= level)}/{len(points)}"
                )
            first = min(plan.sigmas)
            worst = min(points, key=lambda p: _sort_rate(p, first), default=None)
            rows.append(
                [r["model_id"], r["version"], "ok"]
                + cells
                + [worst["point"] if worst else "", _rate(worst, first) if worst else None]
                + [codes]
            )
        else:
            reached = [p for p in points if (p.get("min_detectable") or {}).get("reached")]
            largest = max(reached, key=lambda p: p["min_detectable"]["sigma"], default=None)
            rows.append(
                [
                    r["model_id"],
                    r["version"],
                    "ok",
                    f"{len(reached)}/{len(points)}",
                    largest["min_detectable"]["sigma"] if largest else None,
                    largest["point"] if largest else "",
                    codes,
                ]
            )
    return _output.format_table(headers, rows, digits=3) if rows else "(no models)"


def _sort_rate(point: Mapping[str, Any], sigma: float) -> float:
    # A point without a rate sorts after every real one.
    rate = _rate(point, sigma)
    return 2.0 if rate is None else rate


def _rate(point: Mapping[str, Any] | None, sigma: float) -> float | None:
    if point is None:
        return None
    for r in point.get("rates") or []:
        if r["sigma"] == sigma:
            value = r.get("detection_rate")
            return float(value) if isinstance(value, (int, float)) else None
    return None


def report_command(args: argparse.Namespace) -> int:
    from skarvel.reports.fleet import (
        DEFAULT_CONFIDENCE,
        fleet_summary,
        history_of,
        previous_of,
        summary_lines,
        write_fleet_report,
    )
    from skarvel.stores.models import StoreMissingError

    for option in ("workers", "scheduler", "clean_ip"):
        if getattr(args, option) is not None:
            raise CommandError(f"--{option.replace('_', '-')} goes with running a plan")
    if args.sequential:
        raise CommandError("--sequential goes with running a plan")
    confidence = args.confidence if args.confidence is not None else DEFAULT_CONFIDENCE
    if not 0.5 < confidence < 1.0:
        raise CommandError(
            f"--confidence {confidence:g} is not a confidence: give one between 0.5 and 1, "
            "e.g. 0.99"
        )
    location = _model_store(args, None)
    results = _results(args, location.path)
    try:
        runs = results.runs()
    except StoreMissingError as exc:
        raise CommandError(str(exc), "a fleet run creates it: skarvel fleet PLAN") from None
    if not runs:
        raise CommandError(
            f"the results store {results.location} holds no fleet run",
            "a fleet run writes one: skarvel fleet PLAN",
        )
    run_id = args.run_id or runs[-1]["run_id"]
    try:
        run = results.load_run(run_id)
    except LookupError as exc:
        raise CommandError(
            str(exc.args[0]), f"its runs: {', '.join(r['run_id'] for r in runs[-5:])}"
        ) from None
    # Only complete runs of the same plan are compared with and drawn in the trend.
    history = [results.load_run(r) for r in history_of(runs, run_id)]
    before = previous_of(runs, run_id)
    previous = next((h for h in history if h["run_id"] == before), None)
    if before is not None and previous is None:
        previous = results.load_run(before)
    try:
        summary = fleet_summary(
            run, previous, history=history, sigma=args.sigma, confidence=confidence
        )
    except ValueError as exc:
        raise CommandError(str(exc)) from None
    from skarvel.cli.test import need_plots

    need_plots()
    out = Path(args.out) if args.out else Path(DEFAULT_REPORT_DIR) / run_id
    if out.exists() and not out.is_dir():
        raise CommandError(f"--out {str(out)!r} exists and is not a folder")
    try:
        report = write_fleet_report(summary, out)
    except OSError as exc:
        raise CommandError(f"the fleet report cannot be written: {exc}") from None
    if args.json:
        _output.print_json(dict(summary, report=report.as_dict()))
    else:
        for line in summary_lines(summary):
            print(_output.printable(line))
        print(f"\nfleet report: {report.html}")
    return 0
