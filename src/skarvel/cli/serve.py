"""`skarvel serve`: run the cleaning service over a history store."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from skarvel.cli._args import positive_int
from skarvel.service.settings import LIMITS, Settings


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"port must be from 0 to 65535, not {value}")
    return value


def register(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "serve",
        help="run the cleaning service over a history store",
        description="Answer GET /orywebapi/orytime/GetCleaningData from a history store "
        "(fill one with `skarvel import`). Listens on the loopback address unless --host says "
        "otherwise. Stop with Ctrl-C.",
    )
    p.add_argument("--history", required=True, metavar="PATH", help="the history store (SQLite)")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default: 127.0.0.1)")
    p.add_argument(
        "--port",
        type=_port,
        default=8765,
        help="port to listen on, 0 for any free one (default: 8765)",
    )
    p.add_argument("--threads", type=positive_int, default=4, help="worker threads (default: 4)")
    limits = p.add_argument_group(
        "request limits", "each also settable through the environment variable shown"
    )
    defaults = Settings()
    for name, (_, _, text) in LIMITS.items():
        limits.add_argument(
            "--" + name.replace("_", "-"),
            dest=name,
            type=positive_int,
            metavar="N",
            help=f"{text} (default: {getattr(defaults, name)}; {Settings.env_name(name)})",
        )
    p.set_defaults(func=run)


def run(args: argparse.Namespace) -> int:
    from skarvel.history import HistoryError
    from skarvel.service.server import make_server

    try:
        settings = Settings.from_env(**{name: getattr(args, name) for name in LIMITS})
        server = make_server(args.history, args.host, args.port, settings, args.threads)
    except (HistoryError, ValueError, OSError) as exc:
        print(f"skarvel serve: {exc}", file=sys.stderr)
        return 1
    host = server.effective_host
    where = f"[{host}]" if ":" in host else host
    print(
        f"serving {args.history} at http://{where}:{server.effective_port}"
        "/orywebapi/orytime/GetCleaningData (Ctrl-C to stop)",
        flush=True,
    )
    try:
        server.run()
    except KeyboardInterrupt:
        pass
    finally:
        server.task_dispatcher.shutdown()
        server.close()
    return 0
