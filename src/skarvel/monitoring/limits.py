"""A model's own control limits, read from its parameter block."""

from __future__ import annotations

import math
import numbers
from collections.abc import Mapping
from typing import Any

__all__ = ["LIMIT_KEYS", "finite_real", "model_limit"]

# Where the parameter block keeps each statistic's limit.
LIMIT_KEYS = {"FAI": "FAI_limit", "SPE": "QCUL_99", "T2": "T2CUL_99"}


def finite_real(value: Any) -> float | None:
    """A real number that is finite, as a float; None for anything else (booleans too)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        return None
    try:
        number = float(value)
    except OverflowError:  # an integer beyond any float
        return None
    return number if math.isfinite(number) else None


def model_limit(info: Mapping[str, Any], statistic: str) -> tuple[float, str] | None:
    """The limit for ``statistic`` in the parameter block ``info`` and where it came from,
    None without one. A block without ``FAI_limit`` (trained elsewhere) gets the
    combined-index limit computed from it, as the trainer computes it."""
    key = LIMIT_KEYS.get(statistic)
    if key is None:
        return None
    value = finite_real(info.get(key))
    if value is not None and value > 0:
        return value, key
    if statistic == "FAI":
        computed = _combined_limit(info)
        if computed is not None:
            return computed, "computed from T2CUL_99 and QCUL_99"
    return None


def _combined_limit(info: Mapping[str, Any]) -> float | None:
    try:
        import numpy as np

        from skarvel.monitoring.train import combined_limit

        vec = np.asarray(info["featVec"], dtype=float)
        lam = np.asarray(info["featValue"], dtype=float)
        k = int(info["K"])
        t2, q = float(info["T2CUL_99"]), float(info["QCUL_99"])
        corr = vec @ np.diag(lam) @ vec.T
        value = combined_limit(corr, vec[:, :k], lam[:k], t2, q)
    except Exception:  # any unusable block: no limit to offer
        return None
    return value if math.isfinite(value) and value > 0 else None
