"""`skarvel serve`: run the cleaning service over a history store."""

from __future__ import annotations

import argparse
import errno
import logging
import signal
import sys
import threading
from typing import Any

from skarvel.service.settings import HOLD_SETTINGS, LIMITS, SERVER_SETTINGS, Settings
from skarvel.service.workers import MAX_WORKERS, default_workers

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
        help=f"worker threads answering requests in each worker process, 1 to {MAX_THREADS} "
        "(default: 4)",
    )
    p.add_argument(
        "--workers",
        type=_bounded(1, MAX_WORKERS),
        default=None,
        metavar="N",
        help="worker processes answering requests side by side on the one port, 1 to "
        f"{MAX_WORKERS} (default: one per core this process may use; 1 on Windows, which "
        "runs the service in one process)",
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


_LOG_FORMAT = "%(asctime)s %(name)s: %(message)s"


def _log_to_stderr(level: str, fmt: str = _LOG_FORMAT) -> Any:
    """Send the service's log to stderr; returns what undoes it."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(fmt))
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


def _build(args: argparse.Namespace, settings: Settings, workers: int) -> Any:
    """The bound server (one process) or the started worker processes."""
    from skarvel.service.server import make_server

    if workers == 1:
        return make_server(args.history, args.host, args.port, settings, args.threads)
    from skarvel.service.app import check_history
    from skarvel.service.workers import Workers

    check_history(args.history, settings)
    return Workers(
        args.history, args.host, args.port, settings, args.threads, workers, args.log_level
    )


def _on_stop_signals(service: Any, caught: list[int]) -> Any:
    """SIGINT and SIGTERM stop ``service`` (recorded in ``caught``); returns what
    puts the former handlers back."""
    if threading.current_thread() is not threading.main_thread():
        return lambda: None

    def stop(signum: int, frame: Any) -> None:
        caught.append(signum)
        service.shutdown()

    before = {s: signal.signal(s, stop) for s in (signal.SIGINT, signal.SIGTERM)}

    def undo() -> None:
        for s, handler in before.items():
            signal.signal(s, handler)

    return undo


def run(args: argparse.Namespace) -> int:
    # Without the host extras this import fails; the command line names the
    # one install command that fits.
    from skarvel.service.server import make_server  # noqa: F401
    from skarvel.service.workers import (
        LOG_FORMAT,
        WINDOWS_NOTE,
        WorkerStartError,
        several_supported,
    )
    from skarvel.stores.history import HistoryError

    workers = default_workers() if args.workers is None else args.workers
    if workers > 1 and not several_supported():
        return _fail(WINDOWS_NOTE)
    names = [*LIMITS, *SERVER_SETTINGS, *HOLD_SETTINGS]
    where = f"[{args.host}]:{args.port}" if ":" in args.host else f"{args.host}:{args.port}"
    try:
        settings = Settings.from_env(**{name: getattr(args, name) for name in names})
        note = _upgrade_note(args.history)
        if note:
            print(f"skarvel serve: {note}", file=sys.stderr, flush=True)
        service = _build(args, settings, workers)
    except (HistoryError, ValueError) as exc:
        return _fail(str(exc))
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE or getattr(exc, "winerror", None) == 10048:
            return _fail(
                f"cannot listen on {where}: address already in use (is another service running "
                "there?); pick another --port, or --port 0 for any free one"
            )
        return _fail(f"cannot listen on {where}: {exc.strerror or exc}")
    undo_logging = _log_to_stderr(args.log_level, LOG_FORMAT if workers > 1 else _LOG_FORMAT)
    caught: list[int] = []
    undo_signals = _on_stop_signals(service, caught)
    try:
        if workers > 1:
            try:
                service.start()
            except WorkerStartError as exc:
                return _fail(str(exc))
        if not caught:
            _announce(args, service)
            service.run()
    except KeyboardInterrupt:  # before the handlers were in place, or without them
        caught.append(signal.SIGINT)
    finally:
        undo_signals()
        service.close()
        undo_logging()
    if caught:
        print("\nstopped", file=sys.stderr)
        return 128 + caught[0]
    return 0


def _upgrade_note(location: str) -> str | None:
    from skarvel.stores.history import HistoryStore

    return HistoryStore.upgrade_note(location)


def _announce(args: argparse.Namespace, service: Any) -> None:
    from skarvel.stores.history import shown_address

    # The same line whatever the processes: the log says how many there are.
    host = service.effective_host
    shown = f"[{host}]" if ":" in host else host
    print(
        f"serving {shown_address(args.history)} at http://{shown}:{service.effective_port}"
        f"/orywebapi/orytime/GetCleaningData, {_history_id(args.history)} (Ctrl-C to stop)",
        flush=True,
    )
