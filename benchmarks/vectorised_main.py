"""A vectorised numpy assessment: the three numbers ``main`` keeps per fault
specification, computed for all rows of a specification at once.

This is the baseline the engine's part of ``main`` is timed against: what a
competent engineer would write in numpy for the same job, with whole-matrix
operations and no Python loop over rows. Per specification it draws the test
rows and amplitudes from numpy's global generator exactly as the engine does
(``np.random.choice`` then one ``random_sample`` of all amplitudes), forms the
combined index of every faulty row, names for each alarmed row the smallest
set of variables found by greedy reconstruction (the variable whose
reconstruction lowers the index most, until the index is back under the
limit), estimates the faults along that set by least squares, and closes with
the detection rate, the false-alarm rate and the reconstruction precision of
the first faulty variable.

It does less than the engine: no Lars path, no exhaustive subset search, no
lock list, no plotting rows. Its numbers are close to the engine's, not equal.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np


def combined_index_matrix(model: Mapping[str, Any]) -> np.ndarray:
    """Phi = P·diag(1/II)·Pᵀ over all components, II = lambda·T2CUL for the first K,
    QCUL for the rest (the engine's combined index)."""
    lam = np.asarray(model["featValue"], dtype=float) + 1e-5
    vec = np.asarray(model["featVec"], dtype=float)
    k = int(model["K"])
    ii = np.where(np.arange(lam.size) < k, lam * float(model["T2CUL_99"]), float(model["QCUL_99"]))
    return (vec / ii) @ vec.T


def assess_spec(
    phi: np.ndarray,
    data: np.ndarray,
    mean: np.ndarray,
    std: np.ndarray,
    low_f: Sequence[float],
    high_f: Sequence[float],
    number_fault_variable: int,
    number_sample: int,
    limit: float,
) -> tuple[float, float, float]:
    """(FAR, FDR, reconstruction precision) at the first faulty variable."""
    n = phi.shape[0]
    rows = np.random.choice(data.shape[0], number_sample)
    origin = data[rows]
    y = (origin - mean) / std
    low = np.asarray(low_f, dtype=float) / std
    high = np.asarray(high_f, dtype=float) / std
    findex = np.flatnonzero(low)
    u = np.random.random_sample((number_sample, number_fault_variable))
    y[:, findex] += low[findex] + (high[findex] - low[findex]) * u

    g0 = y @ phi  # Phi·y per row (Phi is symmetric)
    index = np.einsum("ij,ij->i", y, g0)
    alarmed = np.flatnonzero(index > limit)

    # Greedy reconstruction on the alarmed rows, all at once. The first step
    # needs only Phi's diagonal; rows still alarmed after it continue with
    # their own index matrix reduced by the variables taken so far (rank-one
    # updates), which is few rows for a clear fault.
    m = alarmed.size
    chosen = np.zeros((m, n), dtype=bool)
    order = np.full((m, n), -1, dtype=np.int64)
    size = np.zeros(m, dtype=np.int64)
    if m:
        g = g0[alarmed]
        diag = np.diag(phi)
        gain = g**2 / diag
        j = np.argmax(gain, axis=1)
        rows_m = np.arange(m)
        left = index[alarmed] - gain[rows_m, j]
        chosen[rows_m, j] = True
        order[:, 0] = j
        size[:] = 1
        active = np.flatnonzero(left > limit)
        if active.size:
            col = phi[:, j[active]].T  # Phi·e_j per row
            pivot = diag[j[active]]
            reduced = phi[None, :, :] - col[:, :, None] * (col / pivot[:, None])[:, None, :]
            g = g[active] - col * (g[active, j[active]] / pivot)[:, None]
            left = left[active]
            with np.errstate(divide="ignore", invalid="ignore"):
                for step in range(1, n):
                    if active.size == 0:
                        break
                    diag = np.einsum("ijj->ij", reduced)
                    gain = np.where(chosen[active] | (diag <= 1e-12), -np.inf, g**2 / diag)
                    j = np.argmax(gain, axis=1)
                    rows_a = np.arange(active.size)
                    col = reduced[rows_a, :, j]
                    pivot = diag[rows_a, j]
                    g = g - col * (g[rows_a, j] / pivot)[:, None]
                    reduced = reduced - col[:, :, None] * (col / pivot[:, None])[:, None, :]
                    left = left - gain[rows_a, j]
                    chosen[active, j] = True
                    order[active, step] = j
                    size[active] += 1
                    keep = left > limit
                    active, g, reduced, left = active[keep], g[keep], reduced[keep], left[keep]

    # Least-squares fault magnitudes along each row's set, grouped by set size.
    beta = np.zeros_like(y)
    for k in np.unique(size[size > 0]):
        sel = np.flatnonzero(size == k)
        idx = order[sel, :k]
        a = phi[idx[:, :, None], idx[:, None, :]]
        b = np.take_along_axis(g0[alarmed[sel]], idx, axis=1)
        f = np.linalg.solve(a, b[:, :, None])[:, :, 0]
        sub = beta[alarmed[sel]]
        np.put_along_axis(sub, idx, f, axis=1)
        beta[alarmed[sel]] = sub

    named = np.zeros((number_sample, n), dtype=bool)
    named[alarmed] = chosen
    faulty = np.zeros(n, dtype=bool)
    faulty[findex] = True
    false_alarms = (named & ~faulty).sum(axis=1) / (n - findex.size + 0.0001)
    t = int(np.flatnonzero(np.asarray(high_f))[0])
    error = origin - ((y - beta) * std + mean)
    far = float(false_alarms.mean())
    fdr = float(named[:, t].mean())
    precision = float(np.abs(error[:, t]).mean())
    return round(far, 3), round(fdr, 3), round(precision, 3)


def _numbers(value: Any) -> list[float]:
    """A request's amplitude list: numbers, or one text of comma-separated numbers."""
    if isinstance(value, str):
        return [float(v) for v in value.split(",")]
    return [float(v) for v in value]


def assess(
    model: Mapping[str, Any], data: np.ndarray, request: Mapping[str, Any]
) -> dict[str, list]:
    """The three lists of ``main``'s result for ``request``'s fault specifications."""
    phi = combined_index_matrix(model)
    mean = np.asarray(model["Train_X_mean"], dtype=float)
    std = np.asarray(model["Train_X_std"], dtype=float)
    out: dict[str, list] = {"far_variable": [], "fdr_variable": [], "Reconstruction_precision": []}
    for spec in request["assess"]:
        far, fdr, rec = assess_spec(
            phi,
            data,
            mean,
            std,
            _numbers(spec["low_f"]),
            _numbers(spec["high_f"]),
            int(spec["number_fault_variable"]),
            int(request["number_sample"]),
            float(request["Limit_Value"]),
        )
        out["far_variable"].append(far)
        out["fdr_variable"].append(fdr)
        out["Reconstruction_precision"].append(rec)
    return out
