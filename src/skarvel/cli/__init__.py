"""The `skarvel` command line.

Each sub-command lives in a module of this package that defines
``register(subparsers)``; it adds its parser and sets ``func`` to a callable
taking the parsed arguments and returning the exit code.

Exit codes: 0 success, 1 a failure reported on stderr (for the engine
commands: the request was refused by the checks, or the driver answered with
its error document), 2 a usage error, 128 + N stopped by signal N (130 for
Ctrl-C, 143 for SIGTERM). Every command reports a failure as
``skarvel CMD: error: WHAT``: any :class:`skarvel.errors.SkarvelError` that
escapes a command is printed so, with its details under it; a missing
optional dependency is reported with the one command that installs it; any
other exception is an unexpected failure, printed with its full report.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
import traceback
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from skarvel import __version__

# Modules that provide sub-commands, in the order --help lists them.
COMMAND_MODULES = (
    "demo",
    "request",
    "check",
    "assess",
    "test",
    "sweep",
    "fleet",
    "train",
    "models",
    "serve",
    "importcmd",
)

EPILOG = """\
start here:
  skarvel demo                      the whole job on Tennessee Eastman data
  skarvel request --id ID --version V --out REQUEST.json
                                    write a request for a stored model
  skarvel assess REQUEST.json       assess a model on it
  skarvel test REQUEST.json --out DIR
                                    one fault test, written as a report with plots
  skarvel sweep REQUEST.json        smallest detectable fault per point, who is blamed
  skarvel fleet PLAN.toml           one plan on every model of a site, on Dask

"skarvel COMMAND --help" explains each command and its defaults.
"""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="skarvel",
        description="Assess how well a PCA process-monitoring model finds sensor faults: "
        "inject faults into historical plant data, and measure how often the faulty point "
        "is found, how often healthy points are blamed, and how well the faulty measurement "
        "is reconstructed.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    for name in COMMAND_MODULES:
        try:
            module = importlib.import_module(f"{__name__}.{name}")
        except ModuleNotFoundError as exc:
            if exc.name == f"{__name__}.{name}":
                continue  # command not installed in this build
            raise
        module.register(sub)
    return parser


# Commands whose own numpy work is small matrices (the demo's training and
# checks), where a BLAS thread pool only adds overhead and competes with the
# engine's threads for the cores.
SMALL_NUMPY_COMMANDS = ("demo",)
BLAS_THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


def pin_blas_threads(argv: list[str]) -> None:
    """One BLAS thread for the commands above, unless the environment says otherwise.

    The BLAS libraries read these variables when numpy loads, so this runs
    before any command module imports numpy; later, it changes nothing.
    """
    words = [a for a in argv if not a.startswith("-")]
    if "numpy" in sys.modules or not words or words[0] not in SMALL_NUMPY_COMMANDS:
        return
    for variable in BLAS_THREAD_VARIABLES:
        os.environ.setdefault(variable, "1")


def main(argv: list[str] | None = None) -> int:
    with _process_as_found():
        return _main(argv)


@contextmanager
def _process_as_found() -> Iterator[None]:
    """A command run in-process (a notebook or a test calling ``main``) leaves the process as
    it found it: the environment, and the cleaning address of the config sibling, which the
    commands point at their service and which the next call would otherwise inherit."""
    environ = dict(os.environ)
    config = sys.modules.get("config")
    address = getattr(config, "_CLEAN_IP", None)
    try:
        yield
    finally:
        if dict(os.environ) != environ:
            os.environ.clear()
            os.environ.update(environ)
        now: Any = sys.modules.get("config")
        if now is not None and id(now) == id(config) and address is not None:
            now._CLEAN_IP = address
        elif now is not None and config is None:
            # Loaded by this command: the address its import gives in this environment.
            default = getattr(now, "_address_from_environment", None)
            if callable(default):
                now._CLEAN_IP = default()


def _main(argv: list[str] | None) -> int:
    pin_blas_threads(sys.argv[1:] if argv is None else list(argv))
    parser = build_parser()
    args = parser.parse_args(argv)
    if not getattr(args, "func", None):
        parser.print_help()
        return 2
    command = getattr(args, "command", None)
    from skarvel.cli._output import print_error
    from skarvel.errors import Interrupted, SkarvelError
    from skarvel.text import printable

    try:
        return int(args.func(args) or 0)
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away (`skarvel ... | head`); nothing to report.
        return 1
    except Interrupted as exc:
        # Stopped by a signal: the exit code says which, as for a process it killed.
        if exc.signum:
            print(f"\ninterrupted: {printable(str(exc))}", file=sys.stderr)
        else:
            print_error(command, str(exc), details=exc.details)
        return exc.exit_code
    except SkarvelError as exc:
        # Raised on purpose (a refusal, a store that cannot be used, a bad input): its
        # message names the cause and what to do, so no traceback.
        print_error(command, str(exc), details=exc.details)
        return 1
    except ImportError as exc:
        from skarvel._install import missing_dependency_message

        message = missing_dependency_message(exc)
        if message is None:
            print_error(command, _unexpected(exc), report=traceback.format_exc())
        else:
            print_error(command, message)
        return 1
    except Exception as exc:
        print_error(command, _unexpected(exc), report=traceback.format_exc())
        return 1


def _unexpected(exc: BaseException) -> str:
    return f"unexpected failure: {type(exc).__name__}: {exc}"


if __name__ == "__main__":
    sys.exit(main())
