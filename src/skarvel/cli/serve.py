"""`skarvel serve`: run the cleaning service over a history store."""

from __future__ import annotations

import argparse
import errno
import logging
import sys
from typing import Any

from skarvel.service.settings import HOLD_SETTINGS, LIMITS, SERVER_SETTINGS, Settings

# Kept in step with skarvel.service.server.MAX_THREADS, which needs the web
# parts to import.
MAX_THREADS = 256
LOG_LEVELS = ("debug", "info", "warning")


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"port must be from 0 to 65535, not {value}")
    return value


def _bounded(low: int, high: int) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be from {low} to {high}, not {value}")
        return value

    return parse


def register(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "serve",
        help="run the cleaning service over a history store",
        description="Answer GET /orywebapi/orytime/GetCleaningData from a history store "
        "(fill one with `skarvel import`). Listens on the loopback address unless --host says "
        "otherwise; put a reverse proxy in front of an address other machines can reach. "
        "Every refused request is logged to stderr, one line each. Stop with Ctrl-C.",
    )
    p.add_argument(
        "--history",
        required=True,
        metavar="PATH",
        help="the history store: an SQLite file or a postgresql:// address",
    )
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default: 127.0.0.1)")
    p.add_argument(
        "--port",
        type=_port,
        default=8765,
        help="port to listen on, 0 for any free one (default: 8765)",
    )
    p.add_argument(
        "--threads",
        type=_bounded(1, MAX_THREADS),
        default=4,
        metavar="N",
        help=f"worker threads answering requests, 1 to {MAX_THREADS} (default: 4)",
    )
    p.add_argument(
        "--log-level",
        choices=LOG_LEVELS,
        default="info",
        help="info logs every refusal, debug also every request (default: info)",
    )
    defaults = Settings()
    for title, group in (
        ("request limits", LIMITS),
        ("connections and the store", SERVER_SETTINGS),
        ("holding samples", HOLD_SETTINGS),
    ):
        options = p.add_argument_group(
            title, "each also settable through the environment variable shown"
        )
        for name, (low, high, text) in group.items():
            options.add_argument(
                "--" + name.replace("_", "-"),
                dest=name,
                type=_bounded(low, high),
                metavar="N",
                help=f"{text} (default: {getattr(defaults, name)}; {Settings.env_name(name)})",
            )
    p.set_defaults(func=run)


def _fail(message: str) -> int:
    from skarvel.cli._output import print_error

    print_error("serve", message)
    return 1


def _log_to_stderr(level: str) -> Any:
    """Send the service's log to stderr; returns what undoes it."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(asctime)s %(name)s: %(message)s"))
    logger = logging.getLogger("skarvel.service")
    before = (logger.level, logger.propagate)
    logger.setLevel(getattr(logging, level.upper()))
    logger.addHandler(handler)
    logger.propagate = False

    def undo() -> None:
        logger.removeHandler(handler)
        logger.setLevel(before[0])
        logger.propagate = before[1]

    return undo


def _history_id(path: str) -> str:
    """'history ID', or why there is none (an older store this process may not write)."""
    from skarvel.stores.history import HistoryError, HistoryStore

    try:
        with HistoryStore.open(path) as store:
            hid = store.history_id
    except HistoryError:
        return "history id unknown"
    if hid:
        return f"history {hid}"
    return "no history id: a store of an older version, upgraded when `skarvel import` writes it"


def run(args: argparse.Namespace) -> int:
    # Without the host extras this import fails; the command line names the
    # one install command that fits.
    from skarvel.service.server import make_server
    from skarvel.stores.history import HistoryError, shown_address

    names = [*LIMITS, *SERVER_SETTINGS, *HOLD_SETTINGS]
    where = f"[{args.host}]:{args.port}" if ":" in args.host else f"{args.host}:{args.port}"
    try:
        settings = Settings.from_env(**{name: getattr(args, name) for name in names})
        server = make_server(args.history, args.host, args.port, settings, args.threads)
    except (HistoryError, ValueError) as exc:
        return _fail(str(exc))
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE or getattr(exc, "winerror", None) == 10048:
            return _fail(
                f"cannot listen on {where}: address already in use (is another service running "
                "there?); pick another --port, or --port 0 for any free one"
            )
        return _fail(f"cannot listen on {where}: {exc.strerror or exc}")
    undo_logging = _log_to_stderr(args.log_level)
    host = server.effective_host
    shown = f"[{host}]" if ":" in host else host
    print(
        f"serving {shown_address(args.history)} at http://{shown}:{server.effective_port}"
        f"/orywebapi/orytime/GetCleaningData, {_history_id(args.history)} (Ctrl-C to stop)",
        flush=True,
    )
    try:
        server.run()
    except KeyboardInterrupt:
        print("\nstopped", file=sys.stderr)
        return 130
    finally:
        server.close()
        undo_logging()
    return 0
