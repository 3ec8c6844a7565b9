"""`skarvel models`: list the stored models and show one."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from skarvel.cli._args import add_store_option
from skarvel.cli._output import CommandError, format_table, print_json
from skarvel.stores.models import (
    TEST_VERSION,
    ModelStoreError,
    open_store,
    shown_location,
    store_location,
)


def register(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "models", help="list or show the stored models", description="Inspect the model store."
    )
    store = argparse.ArgumentParser(add_help=False)
    add_store_option(store)
    sub = p.add_subparsers(dest="models_command", metavar="ACTION")
    ls = sub.add_parser("list", parents=[store], help="list the stored models")
    ls.add_argument(
        "--json",
        action="store_true",
        help="print the store's location and one object per model as JSON",
    )
    ls.set_defaults(func=run_list)
    show = sub.add_parser(
        "show",
        parents=[store],
        help="show one model",
        description=f"Show one model; the version {TEST_VERSION} shows the test model of that id.",
    )
    show.add_argument("model_id", metavar="ID")
    show.add_argument("version", metavar="VERSION")
    show.add_argument("--json", action="store_true", help="print the whole record as JSON")
    show.set_defaults(func=run_show)
    p.set_defaults(func=lambda args: _usage(p))


def _usage(parser: argparse.ArgumentParser) -> int:
    parser.print_usage(sys.stderr)
    print("skarvel models: error: name an action: list or show", file=sys.stderr)
    return 2


def run_list(args: argparse.Namespace) -> int:
    location = store_location(args.model_store)
    try:
        entries = open_store(location.path).list()
    except ModelStoreError as exc:
        raise CommandError(f"{exc} ({location.origin})") from None
    if args.json:
        print_json(
            {
                "model_store": shown_location(location.path),
                "model_store_origin": location.origin,
                "models": [
                    {
                        "model_id": e.model_id,
                        "version": TEST_VERSION if e.test else e.version,
                        "test": e.test,
                        "points": e.points,
                        "K": e.K,
                        "stored_at": e.stored_at,
                    }
                    for e in entries
                ],
            }
        )
        return 0
    print(f"model store: {location.describe()}")
    if not entries:
        print("no models in it yet; `skarvel train` stores one")
        return 0
    rows = [
        [e.model_id, TEST_VERSION if e.test else e.version, e.points, e.K, e.stored_at]
        for e in entries
    ]
    print(format_table(["id", "version", "points", "K", "stored (UTC)"], rows))
    return 0


def run_show(args: argparse.Namespace) -> int:
    location = store_location(args.model_store)
    try:
        store = open_store(location.path)
        if args.version == TEST_VERSION:
            record = store.get_test(args.model_id)
        else:
            record = store.get(args.model_id, args.version)
    except (LookupError, ModelStoreError, ValueError) as exc:
        raise CommandError(
            str(exc.args[0]) if exc.args else str(exc), f"model store: {location.describe()}"
        ) from None
    if args.json:
        print_json(record)
        return 0
    _print_record(args.model_id, args.version, record)
    return 0


def _print_record(model_id: str, version: str, record: dict[str, Any]) -> None:
    info = record.get("para", {}).get("Model_info", {})
    head: list[list[Any]] = [["model id", model_id], ["version", version]]
    for key in ("K", "T2CUL_99", "QCUL_99", "FAI_limit", "cpv", "n_train"):
        if key in info:
            value = info[key]
            head.append([key, f"{value:.4f}" if isinstance(value, float) else value])
    interval = record.get("para", {}).get("sampling_interval_ms")
    if interval is not None:
        head.append(["sampling interval", f"{interval} ms"])
    for period in record.get("trainTime") or []:
        head.append(["training period", f"{period.get('st')} .. {period.get('et')}"])
    print(format_table(["", "model"], head))
    print()
    points = record.get("pointInfo") or []
    mean = info.get("Train_X_mean") or []
    std = info.get("Train_X_std") or []
    rows = [
        [
            p.get("name", "") if isinstance(p, dict) else "",
            bool(p.get("lock")) if isinstance(p, dict) else None,
            mean[i] if i < len(mean) else None,
            std[i] if i < len(std) else None,
        ]
        for i, p in enumerate(points)
    ]
    print(format_table(["point", "locked", "mean", "std"], rows, digits=4))
