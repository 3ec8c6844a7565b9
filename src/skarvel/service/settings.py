"""Bounds on what one cleaning request may ask for.

Every bound has a default, can be set from the environment (``SKARVEL_SERVICE_*``)
and from the command line of ``skarvel serve``.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass, fields, replace
from typing import Any

__all__ = [
    "Settings",
    "ENV_PREFIX",
    "LIMITS",
    "SERVER_SETTINGS",
    "HOLD_SETTINGS",
    "LOG_TEXT_BYTES",
    "log_text",
]

ENV_PREFIX = "SKARVEL_SERVICE_"
# The most bytes of a client's text (a path, a parameter) one log line repeats.
LOG_TEXT_BYTES = 200


def log_text(text: object, limit: int = LOG_TEXT_BYTES) -> str:
    """``text`` for a log line: its first ``limit`` bytes (UTF-8) and, when it
    is longer, "… (N bytes)", so that a client cannot fill the log."""
    value = str(text)
    data = value.encode("utf-8", "backslashreplace")
    if len(data) <= limit:
        return value
    return data[:limit].decode("utf-8", "ignore") + f"… ({len(data)} bytes)"


# name: (smallest allowed value, largest allowed value, help text)
LIMITS: dict[str, Any] = {
    "max_query_length": (1, 10_000_000, "longest query string accepted, in bytes"),
    "max_items": (1, 100_000, "most items in ItemsInfo"),
    "max_periods": (1, 100_000, "most periods in SamplingTimePeriods"),
    "max_grid": (1, 100_000_000, "most grid times over all periods of one request"),
    "max_cells": (
        1,
        1_000_000_000,
        "most grid times × (items, each repeat counted, and points only the constraint reads)",
    ),
    "max_samples": (
        1,
        1_000_000_000,
        "most samples decoded from the history store for one request (the samples of "
        "the blocks that hold the grid times' values; each read of a point over a period "
        "counts 32 more)",
    ),
    "max_constraint_cost": (
        1,
        100_000_000_000,
        "most constraint terms (comparisons, and/or/not) × grid times",
    ),
    "max_depth": (1, 200, "deepest nesting of parentheses and 'not' in a constraint"),
}

# How the service treats connections and the store, rather than what one
# request may ask for.
SERVER_SETTINGS: dict[str, Any] = {
    "header_timeout": (
        1,
        3600,
        "seconds a connection has to send a complete request head, counted from its opening "
        "or from the end of its previous answer",
    ),
    "max_connections": (16, 1_000_000, "most open connections; the oldest idle one makes room"),
    "busy_timeout": (
        0,
        600_000,
        "milliseconds a request waits for a lock another program holds on the history store "
        "before it gets 503",
    ),
    "answer_memory": (
        1,
        1_048_576,
        "megabytes (2^20 bytes) of answers one service process holds for clients still "
        "reading them; past it the slowest readers are closed, or a new answer gets 503",
    ),
}
# How long a point's last sample stands for it on the grid. Past the bound a
# grid time has no value of that point, as if the sample were missing: a
# history that ends, or a point that stops reporting, is never filled in.
HOLD_SETTINGS: dict[str, Any] = {
    "hold_steps": (
        1,
        1_000_000,
        "a point's last sample holds for at most this many steps, a step being the longer "
        "of the point's typical sampling step and the request's grid step",
    ),
    "max_hold": (
        0,
        400 * 366 * 86_400_000,
        "milliseconds a point's last sample holds at most, for every point and request "
        "(0: as --hold-steps says)",
    ),
}
_ALL = {**LIMITS, **SERVER_SETTINGS, **HOLD_SETTINGS}


@dataclass(frozen=True)
class Settings:
    max_query_length: int = 100_000
    max_items: int = 1000
    max_periods: int = 1000
    max_grid: int = 1_000_000
    max_cells: int = 8_000_000
    max_samples: int = 64_000_000
    max_constraint_cost: int = 200_000_000
    max_depth: int = 50
    header_timeout: int = 10
    max_connections: int = 5000
    busy_timeout: int = 5000
    answer_memory: int = 256
    hold_steps: int = 3
    max_hold: int = 0

    def hold_bound(self, point_step: int | None, grid_step: int) -> int:
        """How long (milliseconds) a sample of a point with this typical step
        (None: unknown) stands for it on a grid of this step."""
        if self.max_hold:
            return self.max_hold
        return self.hold_steps * max(point_step or 0, grid_step)

    def __post_init__(self) -> None:
        for f in fields(self):
            value = getattr(self, f.name)
            low, high, _ = _ALL[f.name]
            if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
                raise ValueError(
                    f"setting {f.name} must be an integer from {low} to {high}, not {value!r}"
                )

    @staticmethod
    def env_name(name: str) -> str:
        return ENV_PREFIX + name.upper()

    @classmethod
    def from_env(
        cls, environ: Mapping[str, str] | None = None, **overrides: int | None
    ) -> Settings:
        """Defaults, then the environment, then the non-None ``overrides``."""
        environ = os.environ if environ is None else environ
        values: dict[str, int] = {}
        for f in fields(cls):
            key = cls.env_name(f.name)
            if key in environ:
                try:
                    values[f.name] = int(environ[key])
                except ValueError:
                    raise ValueError(f"{key} must be an integer, not {environ[key]!r}") from None
        settings = cls(**values)
        given = {k: v for k, v in overrides.items() if v is not None}
        return replace(settings, **given) if given else settings
