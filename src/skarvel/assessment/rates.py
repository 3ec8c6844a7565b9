"""What the engine's result record says beyond its own rates."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

__all__ = ["healthy_blamed_share", "healthy_blamed_share_of"]


def healthy_blamed_share(result: Mapping[str, Any], faulty: Sequence[int]) -> float | None:
    """The share of test rows in which the diagnosis named at least one healthy point
    (a point not in ``faulty``); None without test rows or without a healthy point.

    A healthy point carries no fault, so its reconstruction differs from its fault-free
    value (``error_data`` not zero) exactly in the rows in which it was named.
    """
    try:
        error = np.asarray(result.get("error_data") or [], dtype=float)
    except (TypeError, ValueError):
        return None
    return healthy_blamed_share_of(error, faulty)


def healthy_blamed_share_of(error: np.ndarray, faulty: Sequence[int]) -> float | None:
    """:func:`healthy_blamed_share` of a record's ``error_data`` read as an array."""
    if error.ndim != 2 or error.shape[1] == 0:
        return None
    healthy = [v for v in range(error.shape[0]) if v not in set(faulty)]
    if not healthy:
        return None
    return float(np.mean(np.any(error[healthy] != 0, axis=0)))
