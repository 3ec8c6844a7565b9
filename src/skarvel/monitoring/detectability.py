"""Detectability of sensor faults: what a PCA monitoring model can catch, in theory and measured.

Everything here is plain numpy on the model parameter block (``Model_info``)
and on data rows; nothing calls the engine.

- The **statistic** of a standardised row y is the squared length of X·y, with
  X the transform the engine builds for the statistic under test (SPE, T² or
  the combined index, "FAI").
- The **guarantee**: a bias f along point i's direction ξᵢ is detected in
  every row that is itself within the limit once |f|·‖X·ξᵢ‖ > 2·√limit, since
  ‖X(y + fξᵢ)‖ ≥ |f|·‖Xξᵢ‖ − ‖Xy‖ > 2√limit − √limit. For SPE ‖Xξᵢ‖ is
  ‖C̃ξᵢ‖ (C̃ = I − PPᵀ), for T² ‖Λ^{-1/2}Pᵀξᵢ‖ and for the combined index
  ‖Φ^{1/2}ξᵢ‖. The bound is sufficient, not necessary: most rows lie well
  inside the limit, so measured detection usually comes at smaller faults.
- The **detected** share: faulty rows whose statistic exceeds the limit.
- The **minimum** of a curve at a level: the amplitude where the curve first
  reaches the level, interpolated linearly between the two amplitudes around it.
- The **isolation matrix** from single-test records: how often each point was
  named while another one carried the fault.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

__all__ = [
    "STATISTIC_LABELS",
    "NOT_DETECTABLE",
    "Guarantee",
    "Reach",
    "statistic_of",
    "statistic_transform",
    "statistic_limits",
    "guaranteed_amplitudes",
    "standardise",
    "detected_shares",
    "reach",
    "isolation_row",
    "confusable_pairs",
]

# The engine's names of the statistics, and how a report writes them.
STATISTIC_LABELS = {"FAI": "combined index", "SPE": "SPE", "T2": "T²"}

# How a point whose fault the statistic cannot see is described.
NOT_DETECTABLE = {
    "SPE": "not detectable by SPE",
    "T2": "not detectable by T²",
    "FAI": "not detectable by the combined index",
}

# A direction whose transformed length is below this (for a unit direction) lies
# in the blind subspace of the statistic: for SPE, the model's plane.
BLIND_NORM = 1e-6

# The engine adds this to every eigenvalue before it weights a component.
EIGENVALUE_OFFSET = 1e-5


def statistic_of(test_type: Any) -> str:
    """ "FAI" and "SPE" name themselves (exact text); anything else is T², as in the engine."""
    if test_type == "FAI" and isinstance(test_type, str):
        return "FAI"
    if test_type == "SPE" and isinstance(test_type, str):
        return "SPE"
    return "T2"


def _block(model_info: Mapping[str, Any]) -> tuple[np.ndarray, np.ndarray, int]:
    lam = np.asarray(model_info["featValue"], dtype=float).ravel() + EIGENVALUE_OFFSET
    vec = np.asarray(model_info["featVec"], dtype=float)
    n = lam.size
    if vec.shape != (n, n):
        raise ValueError(f"featVec must be {n} x {n} for {n} eigenvalues, not {vec.shape}")
    k = model_info["K"]
    if isinstance(k, bool) or not isinstance(k, (int, np.integer)):
        raise ValueError(f"K must be an integer, not {k!r}")
    return lam, vec, min(max(int(k), 0), n)


def statistic_transform(model_info: Mapping[str, Any], statistic: str) -> np.ndarray:
    """The matrix X with statistic(y) = ‖X·y‖² for a standardised row y, as the engine builds it.

    SPE: (I − PPᵀ)ᵀ. T²: diag(λ'^{-1/2})·Pᵀ, a component with λ' ≤ 1e-15·max
    counting as zero weight. Combined index: diag(II^{-1/2})·featVecᵀ with
    IIᵢ = λ'ᵢ·T2CUL_99 for the K retained components and QCUL_99 for the others.
    λ' is the stored eigenvalue plus 1e-5; P the first K columns of featVec.
    """
    lam, vec, k = _block(model_info)
    n = lam.size
    p = vec[:, :k]
    if statistic == "SPE":
        return (np.eye(n) - p @ p.T).T
    if statistic == "T2":
        retained = lam[:k]
        cut = 1e-15 * (np.max(np.abs(retained)) if retained.size else 0.0)
        with np.errstate(divide="ignore", invalid="ignore"):
            weight = np.where(np.abs(retained) > cut, 1.0 / retained, 0.0)
        if np.any(weight < 0):
            raise ValueError("a retained eigenvalue is negative: the T² weights are undefined")
        return np.sqrt(weight)[:, None] * p.T
    if statistic == "FAI":
        ii = lam.copy()
        ii[:k] = ii[:k] * float(model_info["T2CUL_99"])
        ii[k:] = float(model_info["QCUL_99"])
        if not np.all(ii > 0):
            raise ValueError(
                "the combined index needs positive T2CUL_99, QCUL_99 and retained eigenvalues"
            )
        return (1.0 / np.sqrt(ii))[:, None] * vec.T
    raise ValueError(
        f"unknown statistic {statistic!r}; expected one of {', '.join(STATISTIC_LABELS)}"
    )


def statistic_limits(
    model_info: Mapping[str, Any], statistic_under_test: str, limit_value: float
) -> dict[str, float | None]:
    """The limit of each statistic: the request's limit for the one under test, the model's
    own for the others, as ``skarvel request`` takes them (QCUL_99, T2CUL_99, FAI_limit or
    the combined-index limit computed from the block)."""
    from skarvel.monitoring.limits import model_limit

    limits: dict[str, float | None] = {}
    for name in STATISTIC_LABELS:
        found = model_limit(model_info, name)
        limits[name] = None if found is None else found[0]
    limits[statistic_under_test] = float(limit_value)
    return limits


@dataclass(frozen=True)
class Guarantee:
    """The smallest bias on one point that the theory guarantees to detect."""

    statistic: str
    limit: float
    norm: float  # ‖X·ξᵢ‖: how strongly a unit bias on the point moves the statistic
    sigma: float | None  # guaranteed amplitude in training standard deviations
    raw: float | None  # the same in the point's units

    @property
    def detectable(self) -> bool:
        return self.sigma is not None

    def as_dict(self) -> dict[str, Any]:
        return {
            "statistic": self.statistic,
            "limit": self.limit,
            "norm": self.norm,
            "detectable": self.detectable,
            "sigma": self.sigma,
            "raw": self.raw,
            "note": None if self.detectable else NOT_DETECTABLE[self.statistic],
        }


def guaranteed_amplitudes(
    model_info: Mapping[str, Any], statistic: str, limit: float
) -> list[Guarantee]:
    """Per point: |f| > 2·√limit / ‖X·ξᵢ‖ (standardised), times the training std for raw units.

    A point whose ‖X·ξᵢ‖ is near zero (below 1e-6) gets no amplitude: a bias
    on it does not move this statistic at all (for SPE: it lies in the model's
    plane).
    """
    x = statistic_transform(model_info, statistic)
    std = np.asarray(model_info["Train_X_std"], dtype=float).ravel()
    n = x.shape[1]
    if std.size == 1:
        std = np.full(n, std[0])
    if std.size != n:
        raise ValueError(f"Train_X_std has {std.size} entries for {n} variables")
    limit = float(limit)
    if not (math.isfinite(limit) and limit > 0):
        raise ValueError(
            f"the limit of {STATISTIC_LABELS[statistic]} must be positive, not {limit!r}"
        )
    norms = np.linalg.norm(x, axis=0)
    out = []
    for i in range(n):
        norm = float(norms[i])
        if not norm > BLIND_NORM:
            out.append(Guarantee(statistic, limit, norm, None, None))
            continue
        sigma = 2.0 * math.sqrt(limit) / norm
        out.append(Guarantee(statistic, limit, norm, sigma, sigma * float(std[i])))
    return out


def standardise(rows: np.ndarray, model_info: Mapping[str, Any]) -> np.ndarray:
    """Raw rows (rows × n) in standardised units with the training means and deviations."""
    mean = np.asarray(model_info["Train_X_mean"], dtype=float)
    std = np.asarray(model_info["Train_X_std"], dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        return (np.asarray(rows, dtype=float) - mean) / std


def detected_shares(
    transform: np.ndarray,
    rows: np.ndarray,
    position: int,
    offsets: Sequence[float],
    limit: float,
) -> np.ndarray:
    """For each offset (standardised units) on variable ``position``: the share of the
    standardised ``rows`` whose statistic ‖X(y + offset·ξ)‖² exceeds ``limit``."""
    z = np.asarray(rows, dtype=float) @ transform.T  # X·y of every row
    if z.shape[0] == 0:
        return np.full(len(offsets), math.nan)
    column = transform[:, position]
    shares = np.empty(len(offsets))
    for k, f in enumerate(offsets):
        faulty = z + float(f) * column
        shares[k] = np.count_nonzero(np.einsum("ij,ij->i", faulty, faulty) > limit) / z.shape[0]
    return shares


@dataclass(frozen=True)
class Reach:
    """Where a curve first reaches a level: ``amplitude`` None when it never does within
    the amplitudes; ``at_first`` when it is already reached at the smallest one, so that
    the true value may lie lower still."""

    amplitude: float | None
    at_first: bool = False

    @property
    def reached(self) -> bool:
        return self.amplitude is not None


def reach(amplitudes: Sequence[float], curve: Sequence[float], level: float) -> Reach:
    """The amplitude at which ``curve`` first reaches ``level``, linear between neighbours.

    ``amplitudes`` ascend. A value that is not a number never counts as reached,
    and the interpolation starts from the last amplitude with a number below.
    """
    if len(amplitudes) != len(curve):
        raise ValueError(f"{len(amplitudes)} amplitudes but {len(curve)} curve values")
    previous: tuple[float, float] | None = None
    for k, (a, c) in enumerate(zip(amplitudes, curve)):
        a, c = float(a), float(c)
        if math.isnan(c):
            continue
        if c >= level:
            if previous is None:
                return Reach(a, at_first=k == 0)
            a0, c0 = previous
            return Reach(a0 + (level - c0) * (a - a0) / (c - c0))
        previous = (a, c)
    return Reach(None)


def isolation_row(record: Mapping[str, Any], faulty: int) -> np.ndarray:
    """One row of the isolation matrix from a single-test record with the fault on ``faulty``.

    Entry j ≠ faulty: the share of test rows in which point j's reconstruction
    error is non-zero; a healthy point that nobody named is reconstructed as it
    was measured, so a non-zero error marks that it was named. The diagonal is
    the record's detection rate of the faulty point: its own error is non-zero
    whether it was named or not.
    """
    errors = np.asarray(record["error_data"], dtype=float)
    if errors.ndim != 2:
        raise ValueError("error_data must be a list of one list of test rows per point")
    n, m = errors.shape
    row = np.count_nonzero(errors != 0, axis=1) / m if m else np.full(n, math.nan)
    row[faulty] = float(record["fdr_variable"][faulty])
    return row


def confusable_pairs(
    matrix: np.ndarray, faulty: Sequence[str], names: Sequence[str], top: int = 10
) -> list[dict[str, Any]]:
    """The largest off-diagonal entries: (faulty point, point blamed instead, share), largest
    first; only entries above zero. Row k belongs to ``faulty[k]``, column j to ``names[j]``."""
    found: list[tuple[float, str, str]] = []
    for k, fault in enumerate(faulty):
        for j, name in enumerate(names):
            share = float(matrix[k, j])
            if name != fault and share > 0:
                found.append((share, fault, name))
    found.sort(key=lambda t: (-t[0], t[1], t[2]))
    return [{"faulty": f, "blamed": b, "share": s} for s, f, b in found[:top]]
