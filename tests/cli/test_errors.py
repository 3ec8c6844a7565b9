"""One family for the package's own exceptions, and how the command line reports them."""

from __future__ import annotations

import importlib
import inspect
import pkgutil
import signal

import pytest

import skarvel
from skarvel.assessment.forms import AddressError
from skarvel.assessment.request import RequestBuildError
from skarvel.assessment.sweep import SweepError
from skarvel.cli import main
from skarvel.cli._output import CommandError
from skarvel.errors import Interrupted, SkarvelError
from skarvel.fleet.core import FleetError, FleetInterrupted, PlanError
from skarvel.monitoring.train import TooFewRowsError
from skarvel.service.constraint import ConstraintError
from skarvel.stores.history import HistoryBusy, HistoryError
from skarvel.stores.models import ModelStoreError, StoreMissingError
from skarvel.stores.results import ResultsStoreError

# Running ``python -m skarvel`` is what this module does on import.
NOT_IMPORTED = {"skarvel.__main__"}
# Signals that unwind a run derive from BaseException only, like KeyboardInterrupt, so
# that no ``except Exception`` on the way stops them; the run turns them into Interrupted.
OUTSIDE_EXCEPTION = {"skarvel.fleet.core._Terminated"}


def package_exception_classes() -> dict[str, type[BaseException]]:
    """Every exception class defined in a module of the skarvel package, by qualified name."""
    found: dict[str, type[BaseException]] = {}
    for info in pkgutil.walk_packages(skarvel.__path__, "skarvel."):
        if info.name in NOT_IMPORTED:
            continue
        module = importlib.import_module(info.name)
        for value in vars(module).values():
            if (
                inspect.isclass(value)
                and issubclass(value, BaseException)
                and value.__module__ == module.__name__
            ):
                found[f"{value.__module__}.{value.__qualname__}"] = value
    return found


def test_every_exception_class_of_the_package_is_a_skarvel_error():
    classes = package_exception_classes()
    # The walk reaches the layers (a walk that found nothing would pass the check below).
    assert {
        "skarvel.errors.SkarvelError",
        "skarvel.cli._output.CommandError",
        "skarvel.fleet.core.PlanError",
        "skarvel.stores.models.StoreMissingError",
        "skarvel.service.constraint.ConstraintError",
    } <= set(classes)
    outside = {name for name, cls in classes.items() if not issubclass(cls, Exception)}
    assert outside == OUTSIDE_EXCEPTION
    strays = sorted(
        name
        for name, cls in classes.items()
        if name not in OUTSIDE_EXCEPTION and not issubclass(cls, SkarvelError)
    )
    assert strays == [], f"exception classes outside the SkarvelError family: {strays}"


@pytest.mark.parametrize(
    "make, builtin",
    [
        (lambda: PlanError("the cause"), ValueError),
        (lambda: AddressError("the cause"), ValueError),
        (lambda: RequestBuildError("the cause"), ValueError),
        (lambda: ConstraintError("the cause", 3), ValueError),
        (lambda: TooFewRowsError(2, 5, 10), ValueError),
        (lambda: StoreMissingError("the cause"), LookupError),
        (lambda: StoreMissingError("the cause"), ModelStoreError),
        (lambda: ResultsStoreError("the cause"), ModelStoreError),
        (lambda: HistoryBusy("the cause"), HistoryError),
        (lambda: fleet_stop(None), FleetError),
        (lambda: fleet_stop(None), Interrupted),
    ],
)
def test_the_family_keeps_each_class_s_earlier_bases(make, builtin):
    # ``except ValueError`` (or the class's earlier parent) still catches it, and so
    # does ``except SkarvelError``.
    exc = make()
    with pytest.raises(builtin) as caught:
        raise exc
    assert isinstance(caught.value, SkarvelError)
    assert str(caught.value) == str(exc) != ""


def fleet_stop(signum: int | None) -> FleetInterrupted:
    return FleetInterrupted("the cluster went away", run_id="r1", kept=2, total=5, signum=signum)


# (exception raised in the command, the lines expected on stderr after the prefix)
ESCAPES = [
    (SkarvelError("the store is locked"), ["the store is locked"]),
    (
        CommandError("no such request", "tried: req.json", "write one with skarvel request"),
        ["no such request", "  tried: req.json", "  write one with skarvel request"],
    ),
    (PlanError("plan: 'models' is missing"), ["plan: 'models' is missing"]),
    (StoreMissingError("no model store at /x"), ["no model store at /x"]),
    (HistoryBusy("the history store is busy"), ["the history store is busy"]),
    (ConstraintError("unexpected ')'", 5), ["unexpected ')' at position 5"]),
    # A message from a file cannot drive the terminal.
    (SweepError("no amplitude \x1b[2J found"), ["no amplitude \\x1b[2J found"]),
    (fleet_stop(None), ["the cluster went away"]),
]
# (command line, module of the command, the function the command runs)
COMMANDS = [
    (["models", "list"], "skarvel.cli.models", "run_list"),
    (["check", "request.json"], "skarvel.cli.check", "run"),
    (["fleet", "plan.toml"], "skarvel.cli.fleet", "run_command"),
]


def raising(exc: BaseException):
    def run(args):
        raise exc

    return run


@pytest.mark.parametrize("argv, module, function", COMMANDS, ids=lambda v: str(v))
@pytest.mark.parametrize("exc, lines", ESCAPES, ids=lambda v: type(v).__name__)
def test_a_skarvel_error_escaping_a_command_is_one_error_line(
    monkeypatch, capsys, argv, module, function, exc, lines
):
    monkeypatch.setattr(importlib.import_module(module), function, raising(exc))
    assert main(argv) == 1
    out, err = capsys.readouterr()
    assert out == ""
    first, *rest = lines
    assert err.splitlines() == [f"skarvel {argv[0]}: error: {first}", *rest]


@pytest.mark.parametrize("signum, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_run_stopped_by_a_signal_exits_with_its_number(monkeypatch, capsys, signum, code):
    stop = fleet_stop(signum)
    monkeypatch.setattr(importlib.import_module("skarvel.cli.check"), "run", raising(stop))
    assert main(["check", "request.json"]) == code
    err = capsys.readouterr().err
    assert err == "\ninterrupted: the cluster went away\n"


def test_any_other_exception_is_an_unexpected_failure_with_its_report(monkeypatch, capsys):
    boom = raising(ZeroDivisionError("division by zero"))
    monkeypatch.setattr(importlib.import_module("skarvel.cli.check"), "run", boom)
    assert main(["check", "request.json"]) == 1
    err = capsys.readouterr().err.splitlines()
    assert err[0] == "skarvel check: error: unexpected failure: ZeroDivisionError: division by zero"
    assert err[1] == "  full report:"
    assert any("raise exc" in line for line in err[2:])


def test_the_package_exports_the_family_base():
    assert skarvel.SkarvelError is SkarvelError
    assert set(skarvel.__all__) >= {"SkarvelError", "__version__"}
