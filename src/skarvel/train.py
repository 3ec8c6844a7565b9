"""Training a PCA monitoring model from normal-operation data.

The data are standardised with the training means and standard deviations,
and the model is the eigen-decomposition of their correlation matrix. Control
limits, all at 99 %: T² from the F distribution, SPE by Jackson and Mudholkar,
and the combined index (T²/T²-limit + SPE/SPE-limit) by the scaled χ²
approximation of Yue and Qin, to be used as the assessment's limit value.
"""

from __future__ import annotations

import math
from typing import Any, Mapping, Sequence, Tuple, Union

import numpy as np

ALPHA = 0.99

Period = Union[Tuple[str, str], Sequence[str], Mapping[str, str]]


def _stats():
    # scipy belongs to the host extra; import it only when a model is trained.
    try:
        from scipy import stats
    except ImportError as exc:  # pragma: no cover - depends on the installation
        raise ImportError("training needs scipy: pip install 'skarvel-recon[host]'") from exc
    return stats


def t2_limit(k: int, n: int, alpha: float = ALPHA) -> float:
    """T² control limit K(N²−1)/(N(N−K))·F_alpha(K, N−K) for K components and N samples."""
    if not 0 < k < n:
        raise ValueError(f"the T² limit needs 0 < K < N, got K={k}, N={n}")
    f = _stats().f.ppf(alpha, k, n - k)
    return float(k * (n * n - 1) / (n * (n - k)) * f)


def spe_limit(residual_eigenvalues: Sequence[float], alpha: float = ALPHA) -> tuple[float, str]:
    """SPE control limit from the eigenvalues of the residual subspace, and the method used.

    Jackson–Mudholkar. Its exponent h0 = 1 − 2θ1θ3/(3θ2²) is not positive when
    one residual eigenvalue dominates many small ones, and the formula then
    gives a limit below the mean SPE; there the three-moment χ² approximation
    of Pearson is used instead.
    """
    lam = np.asarray(residual_eigenvalues, dtype=float)
    theta1, theta2, theta3 = (float(np.sum(lam**i)) for i in (1, 2, 3))
    if not theta1 > 0 or not theta2 > 0:
        raise ValueError("the residual subspace holds no variance; choose fewer components")
    stats = _stats()
    h0 = 1.0 - 2.0 * theta1 * theta3 / (3.0 * theta2**2)
    if h0 > 0:
        c = stats.norm.ppf(alpha)
        base = (
            c * math.sqrt(2.0 * theta2 * h0**2) / theta1
            + 1.0
            + theta2 * h0 * (h0 - 1.0) / theta1**2
        )
        return float(theta1 * base ** (1.0 / h0)), "jackson-mudholkar"
    # A χ² with h degrees of freedom, shifted and scaled to SPE's first three moments.
    h = theta2**3 / theta3**2
    chi = stats.chi2.ppf(alpha, h)
    return float(theta1 + math.sqrt(2.0 * theta2) * (chi - h) / math.sqrt(2.0 * h)), "pearson"


def combined_limit(
    corr: np.ndarray,
    loadings: np.ndarray,
    eigenvalues: np.ndarray,
    t2lim: float,
    qlim: float,
    alpha: float = ALPHA,
) -> float:
    """Limit g·χ²_alpha(h) of the combined index with φ = PΛ⁻¹Pᵀ/T²lim + (I − PPᵀ)/Qlim.

    g = tr((Sφ)²)/tr(Sφ) and h = tr(Sφ)²/tr((Sφ)²), S the correlation matrix.
    """
    p = loadings
    n = corr.shape[0]
    phi = p @ np.diag(1.0 / eigenvalues) @ p.T / t2lim + (np.eye(n) - p @ p.T) / qlim
    s_phi = corr @ phi
    tr1 = float(np.trace(s_phi))
    tr2 = float(np.trace(s_phi @ s_phi))
    g, h = tr2 / tr1, tr1 * tr1 / tr2
    return float(g * _stats().chi2.ppf(alpha, h))


def _periods(periods: Sequence[Period]) -> list[dict[str, str]]:
    if isinstance(periods, (str, bytes)) or not isinstance(periods, Sequence):
        raise ValueError("training periods must be a list of (start, end) pairs")
    out = []
    for i, period in enumerate(periods):
        if isinstance(period, Mapping):
            st, et = period.get("st"), period.get("et")
        elif isinstance(period, Sequence) and not isinstance(period, str) and len(period) == 2:
            st, et = period
        else:
            raise ValueError(f"training period {i} is not a (start, end) pair: {period!r}")
        if not isinstance(st, str) or not isinstance(et, str):
            raise ValueError(f"training period {i} must have text bounds: {period!r}")
        out.append({"st": st, "et": et})
    if not out:
        raise ValueError("at least one training period is needed")
    return out


def _usable(
    x: np.ndarray, names: Sequence[str], drop_bad: bool
) -> tuple[np.ndarray, list[int], dict[str, str]]:
    """Complete rows of the points that vary; returns (rows, kept columns, refused points)."""
    all_missing = np.all(np.isnan(x), axis=0)
    bad: dict[str, str] = {names[j]: "all missing" for j in np.nonzero(all_missing)[0]}
    kept = [j for j in range(x.shape[1]) if not all_missing[j]]
    while True:
        sub = x[:, kept]
        rows = sub[~np.isnan(sub).any(axis=1)]
        if rows.shape[0] == 0:
            break
        const = [j for j, c in zip(kept, rows.T) if np.ptp(c) == 0]
        if not const:
            break
        for j in const:
            bad[names[j]] = "constant"
        if not drop_bad:
            break
        # Rows that were incomplete only in a dropped point count again.
        kept = [j for j in kept if j not in const]
    return rows, kept, bad


def train_model(
    values: Any,
    names: Sequence[str],
    periods: Sequence[Period],
    *,
    cpv: float = 0.85,
    k: int | None = None,
    drop_bad: bool = False,
) -> dict[str, Any]:
    """Train a model record from normal-operation data (rows × points, NaN missing).

    Rows with a missing value are left out. K is ``k`` when given, else the
    fewest components whose eigenvalues reach the fraction ``cpv`` of the total
    variance (at most n − 1, so that the SPE has a residual subspace). Points
    that are all missing or constant are refused, or left out with ``drop_bad``.
    """
    x = np.array(values, dtype=float, copy=True)
    if x.ndim != 2:
        raise ValueError(f"training data must be rows × points, got a {x.ndim}-D array")
    names = [str(n) for n in names]
    if len(names) != x.shape[1]:
        raise ValueError(f"{x.shape[1]} data columns but {len(names)} point names")
    dupes = sorted({n for n in names if names.count(n) > 1})
    if dupes:
        raise ValueError("duplicate point names: " + ", ".join(dupes))
    train_time = _periods(periods)
    if k is None:
        if isinstance(cpv, bool) or not isinstance(cpv, (int, float)) or not 0 < cpv <= 1:
            raise ValueError(f"cpv must be a fraction in (0, 1], not {cpv!r}")
    elif isinstance(k, bool) or not isinstance(k, (int, np.integer)):
        raise ValueError(f"k must be an integer, not {k!r}")
    x[~np.isfinite(x)] = np.nan

    rows, kept, bad = _usable(x, names, drop_bad)
    if bad and not drop_bad:
        listed = ", ".join(f"{n} ({why})" for n, why in bad.items())
        raise ValueError(f"points without usable data: {listed}; leave them out or use drop_bad")
    used = [names[j] for j in kept]
    n_points = len(used)
    if n_points < 2:
        raise ValueError(f"a model needs at least 2 usable points, got {n_points}")
    n_rows = rows.shape[0]
    if k is not None and not 1 <= k < n_points:
        raise ValueError(f"k must be between 1 and {n_points - 1} for {n_points} points, not {k}")

    if n_rows < 3:
        raise ValueError(
            f"only {n_rows} complete rows (without missing values) in the training data; "
            "at least 3 are needed"
        )
    mean = rows.mean(axis=0)
    std = rows.std(axis=0, ddof=1)
    z = (rows - mean) / std
    corr = z.T @ z / (n_rows - 1)
    corr = (corr + corr.T) / 2.0
    lam, vec = np.linalg.eigh(corr)
    order = np.argsort(lam)[::-1]
    lam = np.clip(lam[order], 0.0, None)
    vec = vec[:, order]
    # A sign per component, so that the same data always give the same model.
    flip = np.sign(vec[np.argmax(np.abs(vec), axis=0), np.arange(n_points)])
    vec = vec * np.where(flip == 0, 1.0, flip)

    total = float(np.sum(lam))
    cum = np.cumsum(lam) / total
    if k is None:
        k = int(np.searchsorted(cum, cpv - 1e-12) + 1)
        k = min(max(k, 1), n_points - 1)
    k = int(k)
    if n_rows <= k:
        raise ValueError(f"{n_rows} complete rows are too few for {k} components")

    if not lam[k - 1] > 0:
        raise ValueError(f"component {k} has no variance; choose fewer components")
    t2 = t2_limit(k, n_rows)
    q, q_method = spe_limit(lam[k:])
    fai = combined_limit(corr, vec[:, :k], lam[:k], t2, q)

    model_info: dict[str, Any] = {
        "Train_X_mean": mean.tolist(),
        "Train_X_std": std.tolist(),
        "featValue": lam.tolist(),
        "featVec": vec.tolist(),
        "K": k,
        "T2CUL_99": t2,
        "QCUL_99": q,
        "FAI_limit": fai,
        "cpv": float(cum[k - 1]),
        "n_train": int(n_rows),
        "QCUL_method": q_method,
    }
    return {
        "pointInfo": [{"name": n, "lock": False} for n in used],
        "trainTime": train_time,
        "para": {"Model_info": model_info, "dropped_points": dict(bad) if drop_bad else {}},
    }
