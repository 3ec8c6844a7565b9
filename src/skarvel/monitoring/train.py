"""Training a PCA monitoring model from normal-operation data.

The data are standardised with the training means and standard deviations,
and the model is the eigen-decomposition of their correlation matrix. Control
limits, all at 99 %: T² from the F distribution, SPE by Jackson and Mudholkar,
and the combined index (T²/T²-limit + SPE/SPE-limit) by the scaled χ²
approximation of Yue and Qin, to be used as the assessment's limit value.

Real process data are seldom Gaussian, and these theoretical limits may then
be exceeded by far more than 1 % of the training rows themselves. The trainer
counts, for each limit, the share of training rows above it (the statistics as
the engine computes them) and stores it with the model (``para["limits"]``);
a share above twice the nominal one is a warning stored with the model
(``para["training_warnings"]``). ``limits="empirical"`` sets each limit at the
99 % quantile of its statistic on the training rows instead: T² and SPE first,
then the combined index, whose weights are those two limits.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from skarvel.errors import SkarvelError

ALPHA = 0.99
# The share of training rows above a limit that fits them: 1 − ALPHA.
NOMINAL_SHARE = 1.0 - ALPHA
# A training exceedance above this many times the nominal share is warned about.
EXCEEDANCE_WARN_FACTOR = 2.0
# How the limits are set: from the distributions that Gaussian data would follow,
# or at the quantile of the training rows' own statistics.
LIMIT_METHODS = ("theory", "empirical")
# Rows per point below which a model is warned about: a correlation matrix of P
# points has P(P − 1)/2 entries to estimate, and its smallest eigenvalues (the
# residual subspace that SPE rests on) come out too small from few rows.
ROWS_PER_POINT = 10
# A quantile at the 99 % level from fewer rows is about their largest value.
EMPIRICAL_MIN_ROWS = 100
# Characters that separate the entries of a request's lists: a point name holding
# one of them can be trained on but never named in a request.
SEPARATORS = {",": "a comma", ";": "a semicolon"}
# The statistics whose limits are stored, and the keys of the block they are stored in.
LIMIT_KEYS = {"T2": "T2CUL_99", "SPE": "QCUL_99", "FAI": "FAI_limit"}

Period = tuple[str, str] | Sequence[str] | Mapping[str, str]


# Two points correlated this closely are one measurement twice (a duplicated or
# a computed tag) as far as a model can tell: a fault on one cannot be told from
# a fault on the other.
COLLINEAR_CORRELATION = 0.9999
# A combination of points, in units of their standard deviations, that varies
# by less than this (an eigenvalue of their correlation matrix, whose
# eigenvalues average 1) is an exact relation between them, up to the
# rounding of the export: one of them is computed from the others.
COLLINEAR_EIGENVALUE = 1e-6


class TooFewRowsError(SkarvelError, ValueError):
    """Fewer complete rows than a PCA model needs for its points."""

    def __init__(self, rows: int, points: int, total: int) -> None:
        self.rows, self.points = rows, points
        without = " (rows without missing values)" if rows < total else ""
        super().__init__(
            f"{rows} row{'' if rows == 1 else 's'} for {points} points: a PCA model needs "
            "more rows than points"
            f"{without}; give at least {points + 1} rows, better {ROWS_PER_POINT * points} "
            "or more, or fewer points"
        )


class UnusablePointsError(SkarvelError, ValueError):
    """Points that are all missing, constant or collinear; ``points`` maps each to the reason."""

    def __init__(self, points: Mapping[str, str]) -> None:
        self.points = dict(points)
        listed = ", ".join(f"{n} ({why})" for n, why in self.points.items())
        super().__init__(f"points the model cannot use: {listed}; leave them out or use drop_bad")


def collinear_points(corr: Any, names: Sequence[str]) -> dict[str, str]:
    """The points to leave out so that the others are not collinear, each with why.

    ``corr`` is the points' correlation (or covariance) matrix. First every
    point that correlates with an earlier kept one at ``|r| >= COLLINEAR_CORRELATION``;
    then, while the kept points' correlation matrix has an eigenvalue below
    COLLINEAR_EIGENVALUE, the point that weighs most in that combination.
    """
    c = np.array(corr, dtype=float)
    scale = np.sqrt(np.abs(np.diag(c)))
    with np.errstate(divide="ignore", invalid="ignore"):
        r = c / np.outer(scale, scale)
    out: dict[str, str] = {}
    kept: list[int] = []
    for j in range(len(names)):
        match = next((i for i in kept if abs(r[i, j]) >= COLLINEAR_CORRELATION), None)
        if match is None:
            kept.append(j)
        elif r[match, j] > 1 - 1e-12:  # the same series, up to units and offset
            out[names[j]] = f"duplicate of {names[match]}"
        else:
            out[names[j]] = f"collinear with {names[match]}, correlation {r[match, j]:+.8g}"
    while len(kept) > 1:
        sub = r[np.ix_(kept, kept)]
        if not np.all(np.isfinite(sub)):
            break
        lam, vec = np.linalg.eigh((sub + sub.T) / 2.0)
        if not lam[0] < COLLINEAR_EIGENVALUE:
            break
        weight = np.abs(vec[:, 0])
        # Of equal weights, the point later in the model's order goes.
        worst = int(len(weight) - 1 - np.argmax(weight[::-1]))
        partners = [
            names[kept[i]]
            for i in np.argsort(-weight)
            if i != worst and weight[i] >= 0.1 * weight[worst]
        ]
        out[names[kept[worst]]] = (
            f"collinear with {', '.join(partners[:5])}"
            + (" and more" if len(partners) > 5 else "")
            + f": a combination of them varies by {max(lam[0], 0.0):.1e} of a point's variance"
        )
        del kept[worst]
    return out


def _special():
    # scipy belongs to the host extra; import it only when a model is trained.
    # Only quantiles are needed: scipy.special's inverse distribution
    # functions, which scipy.stats' ppf methods call, at half its import time.
    try:
        from scipy import special
    except ImportError as exc:  # pragma: no cover - depends on the installation
        raise ImportError("training needs scipy: pip install 'skarvel-recon[host]'") from exc
    return special


def _chi2_ppf(alpha: float, df: float) -> float:
    """The alpha quantile of χ² with df degrees of freedom."""
    return float(2.0 * _special().gammaincinv(df / 2.0, alpha))


def t2_limit(k: int, n: int, alpha: float = ALPHA) -> float:
    """T² control limit K(N²−1)/(N(N−K))·F_alpha(K, N−K) for K components and N samples."""
    if not 0 < k < n:
        raise ValueError(f"the T² limit needs 0 < K < N, got K={k}, N={n}")
    f = _special().fdtri(k, n - k, alpha)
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
    h0 = 1.0 - 2.0 * theta1 * theta3 / (3.0 * theta2**2)
    if h0 > 0:
        c = _special().ndtri(alpha)
        base = (
            c * math.sqrt(2.0 * theta2 * h0**2) / theta1
            + 1.0
            + theta2 * h0 * (h0 - 1.0) / theta1**2
        )
        return float(theta1 * base ** (1.0 / h0)), "jackson-mudholkar"
    # A χ² with h degrees of freedom, shifted and scaled to SPE's first three moments.
    h = theta2**3 / theta3**2
    chi = _chi2_ppf(alpha, h)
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
    return float(g * _chi2_ppf(alpha, h))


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
    """Complete rows of the points that vary and are not collinear; returns
    (rows, kept columns, refused points with the reason)."""
    all_missing = np.all(np.isnan(x), axis=0)
    bad: dict[str, str] = {names[int(j)]: "all missing" for j in np.nonzero(all_missing)[0]}
    kept = [j for j in range(x.shape[1]) if not all_missing[j]]
    while True:
        rows = _complete(x, kept)
        if rows.shape[0] == 0:
            break
        const = [j for j, c in zip(kept, rows.T) if np.ptp(c) == 0]
        # Collinearity among the points that vary, judged as if the constant ones were gone.
        varying = [j for j in kept if j not in const]
        rows_v = _complete(x, varying) if const else rows
        # In n <= P rows any P points are collinear (and in one row all are constant):
        # say what is short, not which point.
        if rows_v.shape[0] <= max(len(varying), 1):
            raise TooFewRowsError(rows_v.shape[0], len(varying) or len(kept), x.shape[0])
        collinear = (
            _collinear(rows_v, [names[j] for j in varying])
            if rows_v.shape[0] > 2 and len(varying) > 1
            else {}
        )
        bad.update({names[j]: "constant" for j in const})
        bad.update(collinear)
        dropped = const + [j for j in varying if names[j] in collinear]
        if not dropped or not drop_bad:
            break
        # Rows that were incomplete only in a dropped point count again.
        kept = [j for j in kept if j not in dropped]
    return rows, kept, bad


def _complete(x: np.ndarray, columns: Sequence[int]) -> np.ndarray:
    sub = x[:, list(columns)]
    return sub[~np.isnan(sub).any(axis=1)]


def _collinear(rows: np.ndarray, names: Sequence[str]) -> dict[str, str]:
    z = (rows - rows.mean(axis=0)) / rows.std(axis=0, ddof=1)
    return collinear_points(z.T @ z / (rows.shape[0] - 1), names)


def missing_rows(x: np.ndarray, names: Sequence[str]) -> dict[str, int]:
    """Per point, the rows that its missing values cost (a row missing several
    points counts for each), only the points that cost any."""
    counts = np.count_nonzero(np.isnan(x), axis=0)
    return {names[j]: int(c) for j, c in enumerate(counts) if c}


def train_model(
    values: Any,
    names: Sequence[str],
    periods: Sequence[Period],
    *,
    cpv: float = 0.85,
    k: int | None = None,
    drop_bad: bool = False,
    limits: str = "theory",
) -> dict[str, Any]:
    """Train a model record from normal-operation data (rows × points, NaN missing).

    Rows with a missing value are left out. K is ``k`` when given, else the
    fewest components whose eigenvalues reach the fraction ``cpv`` of the total
    variance (at most n − 1, so that the SPE has a residual subspace). Points
    that are all missing or constant, and points collinear with others
    (`collinear_points`), are refused, or left out with ``drop_bad``; so are
    (always) names holding a comma or semicolon. No more complete rows than
    points is refused (`TooFewRowsError`), fewer than ``ROWS_PER_POINT`` per
    point warned about. ``limits`` is "theory" or "empirical" (the 99 %
    quantiles of the training rows' statistics); the limits in the block are
    the chosen ones, the theoretical ones and every limit's exceedance on the
    training rows are kept in ``para["limits"]``, and the warnings in
    ``para["training_warnings"]`` (each with ``code``, ``message`` and
    ``figures``).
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
    _refuse_separators(names)
    if limits not in LIMIT_METHODS:
        raise ValueError(f"limits must be one of {', '.join(LIMIT_METHODS)}, not {limits!r}")
    train_time = _periods(periods)
    if k is None:
        if isinstance(cpv, bool) or not isinstance(cpv, (int, float)) or not 0 < cpv <= 1:
            raise ValueError(f"cpv must be a fraction in (0, 1], not {cpv!r}")
    elif isinstance(k, bool) or not isinstance(k, (int, np.integer)):
        raise ValueError(f"k must be an integer, not {k!r}")
    x[~np.isfinite(x)] = np.nan

    rows, kept, bad = _usable(x, names, drop_bad)
    if bad and not drop_bad:
        raise UnusablePointsError(bad)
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
    theory = {"T2": t2, "SPE": q, "FAI": fai}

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
    warnings = _rows_warnings(n_rows, n_points, limits)
    if limits == "empirical":
        _empirical_limits(model_info, z)
    exceeded = training_exceedance(model_info, z)
    warnings += _exceedance_warnings(exceeded, n_rows, limits)
    return {
        "pointInfo": [{"name": n, "lock": False} for n in used],
        "trainTime": train_time,
        "para": {
            "Model_info": model_info,
            "dropped_points": dict(bad) if drop_bad else {},
            "missing_rows": missing_rows(x[:, kept], used),
            "limits": {"method": limits, "level": ALPHA, "theory": theory, "training": exceeded},
            "training_warnings": warnings,
        },
    }


def _refuse_separators(names: Sequence[str]) -> None:
    found = {}
    for name in names:
        why = [what for sep, what in SEPARATORS.items() if sep in name]
        if why:
            found[name] = " and ".join(why)
    if found:
        listed = ", ".join(f"{n!r} ({why})" for n, why in found.items())
        it = "it" if len(found) == 1 else "them"
        raise ValueError(
            f"point names a request cannot carry: {listed}. A request lists its points "
            "separated by commas and its periods and ranges by semicolons, so such a point "
            f"could never be assessed; rename {it} in the data, or leave {it} out"
        )


def _statistic(info: Mapping[str, Any], z: np.ndarray, name: str) -> np.ndarray:
    """The statistic ``name`` of the standardised rows ``z``, as the engine computes it."""
    from skarvel.monitoring.detectability import statistic_transform

    y = z @ statistic_transform(info, name).T
    return np.einsum("ij,ij->i", y, y)


def upper_quantile(values: np.ndarray, alpha: float) -> float:
    """The alpha quantile of ``values`` as a limit: halfway between the largest value that
    stays within it and the smallest above, so that exactly ⌊(1 − alpha)·N⌋ of the N
    values lie above it (fewer where values tie) and a value recomputed with other
    rounding does not cross it."""
    v = np.sort(np.asarray(values, dtype=float))
    above = int(math.floor((1.0 - alpha) * v.size + 1e-9))
    if above == 0:
        return float(v[-1])
    return float((v[-above - 1] + v[-above]) / 2.0)


def _empirical_limits(info: dict[str, Any], z: np.ndarray) -> None:
    """Set the block's limits at the ALPHA quantiles of the training rows' statistics:
    T² and SPE first, then the combined index that they weight (`upper_quantile`)."""
    for name in ("T2", "SPE", "FAI"):
        value = upper_quantile(_statistic(info, z, name), ALPHA)
        if not (math.isfinite(value) and value > 0):
            raise ValueError(
                f"the {ALPHA:.0%} quantile of the training rows' {name} is {value:g}: "
                "no limit can be set there; choose fewer components or --limits theory"
            )
        info[LIMIT_KEYS[name]] = value


def training_exceedance(info: Mapping[str, Any], z: np.ndarray) -> dict[str, Any]:
    """Per statistic, its limit in the block and the training rows above it (standardised
    rows ``z``): ``{"rows": N, "T2": {"limit", "above", "share"}, "SPE": ..., "FAI": ...}``."""
    rows = int(z.shape[0])
    out: dict[str, Any] = {"rows": rows}
    for name in LIMIT_KEYS:
        values = _statistic(info, z, name)
        limit = float(info[LIMIT_KEYS[name]])
        above = int(np.count_nonzero(values > limit))
        out[name] = {"limit": limit, "above": above, "share": above / rows if rows else 0.0}
    return out


def _rows_warnings(rows: int, points: int, limits: str) -> list[dict[str, Any]]:
    out = []
    if rows < ROWS_PER_POINT * points:
        out.append(
            {
                "code": "few-samples",
                "message": f"the model was trained on {rows} rows for {points} points, fewer "
                f"than {ROWS_PER_POINT} per point ({ROWS_PER_POINT * points}): its correlations "
                "and limits are uncertain, and its smallest eigenvalues (the residual subspace "
                "SPE rests on) too small; train on a longer period",
                "figures": {"rows": rows, "points": points, "minimum": ROWS_PER_POINT * points},
            }
        )
    if limits == "empirical" and rows < EMPIRICAL_MIN_ROWS:
        out.append(
            {
                "code": "few-samples",
                "message": f"the {ALPHA:.0%} quantile of {rows} training rows is about their "
                f"largest value: an empirical limit needs {EMPIRICAL_MIN_ROWS} rows or more",
                "figures": {"rows": rows, "minimum": EMPIRICAL_MIN_ROWS},
            }
        )
    return out


def _exceedance_warnings(
    exceeded: Mapping[str, Any], rows: int, limits: str
) -> list[dict[str, Any]]:
    out = []
    for name in LIMIT_KEYS:
        found = exceeded[name]
        # An empirical limit has at most the nominal share above it, by construction.
        if limits != "theory" or found["share"] <= EXCEEDANCE_WARN_FACTOR * NOMINAL_SHARE:
            continue
        label = {"T2": "T²", "SPE": "SPE", "FAI": "FAI"}[name]
        out.append(
            {
                "code": "limit-exceeded",
                "message": f"{label} limit {found['limit']:.3g} is exceeded by "
                f"{100 * found['share']:.1f} % of the {rows} training rows (nominal "
                f"{100 * NOMINAL_SHARE:g} %): the training rows are not distributed as the "
                "theory assumes; consider --limits empirical",
                "figures": {"statistic": name, "nominal": NOMINAL_SHARE, **found, "rows": rows},
            }
        )
    return out
