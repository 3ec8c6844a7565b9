"""The cleaning service: cleaned samples of named points from the history store, over HTTP.

``start_background(history)`` runs it in a daemon thread and returns a handle
with ``url``, ``host_port`` and ``stop()``; ``skarvel serve`` runs it in the
foreground. The request, the cleaning rules, the constraint language and the
limits are described in the "Cleaning service" section of the repository's
README.md.

The web parts (Flask, h11) load on first use, so that the constraint
parser and the settings work without them.
"""

from __future__ import annotations

import importlib
from typing import Any

__all__ = ["ENDPOINT", "Settings", "ServiceHandle", "create_app", "make_server", "start_background"]

_HOMES = {
    "ENDPOINT": "skarvel.service.app",
    "create_app": "skarvel.service.app",
    "ServiceHandle": "skarvel.service.server",
    "make_server": "skarvel.service.server",
    "start_background": "skarvel.service.server",
    "Settings": "skarvel.service.settings",
}


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(home), name)


def __dir__() -> list:
    return sorted(list(globals()) + list(_HOMES))
