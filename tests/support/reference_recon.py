"""Plain numpy reference of the recon routines: the oracle for ``skarvel._recon_native``.

Same algorithms, same argument and result forms, written for clarity rather than
speed. Notation: y a standardised faulty row of n values, M the n×n matrix of the
index J(z) = zᵀMz (XᵀX for ``Lars``), f_Ξ = (ΞᵀMΞ)⁺ΞᵀMy the least-squares fault
magnitude along a set Ξ of variables and J(y − Ξ·f_Ξ) the reconstructed index.
"""

from __future__ import annotations

from collections.abc import Sequence
from itertools import combinations
from math import comb
from typing import Any

import numpy as np

SUBSET_BOUND = 5000  # exhaustive search while a size has fewer subsets than this
COLLINEAR_TOL = 1e-11  # squared distance of a unit column from the active span


def _lock_mask(lock: Any, n: int) -> np.ndarray:
    mask = np.zeros(n, dtype=bool)
    for item in lock:
        i = int(item)
        if not 0 <= i < n:
            raise ValueError(f"lock entry {i} is outside 0..{n - 1}")
        mask[i] = True
    return mask


def _gram(X: np.ndarray) -> np.ndarray:
    M = X.T @ X
    return np.tril(M) + np.tril(M, -1).T


def Lars(
    X: Any, y: Any, D: Any, W: Any, max_iter: int, limit: float, lock: Sequence[int]
) -> tuple[np.ndarray, list[int]]:
    """Lasso-LARS of X·y on the unit-normalised columns of the unlocked variables,
    stopped at the first point where J(y − f) <= limit."""
    X = np.asarray(X, dtype=float)
    y = np.asarray(y, dtype=float).ravel()
    n = y.size
    M = _gram(X)
    locked = _lock_mask(lock, n)
    limit = float(limit)

    f = np.zeros(n)
    path = [f.copy()]
    r = y.copy()
    Mr = M @ r
    J = float(r @ Mr)
    if not J > limit:
        return np.array(path), []

    diag = np.diag(M)
    tol = n * np.finfo(float).eps * max(float(diag.max()), 0.0)
    usable = (~locked) & (diag > tol)
    norm = np.where(usable, np.sqrt(np.where(usable, diag, 1.0)), 0.0)
    # state: 0 free, 1 active, 2 unusable, 3 set aside as collinear
    state = np.where(usable, 0, 2)
    coef = np.zeros(n)
    active: list[int] = []
    signs: list[float] = []

    def unit_gram(rows: list[int], cols: list[int]) -> np.ndarray:
        return M[np.ix_(rows, cols)] / np.outer(norm[rows], norm[cols])

    def independent(cols: list[int], j: int) -> bool:
        if not cols:
            return True
        g = unit_gram(cols, [j])[:, 0]
        w = np.linalg.solve(np.linalg.cholesky(unit_gram(cols, cols)), g)
        return bool(1.0 - w @ w > COLLINEAR_TOL)

    steps = 0
    just_dropped = -1
    dropped_sign = 0.0
    while True:
        corr = np.where(norm > 0, Mr / np.where(norm > 0, norm, 1.0), 0.0)
        if not active:
            free = np.flatnonzero(state == 0)
            if free.size == 0 or not np.abs(corr[free]).max() > 0:
                break
            j = int(free[np.argmax(np.abs(corr[free]))])
            active.append(j)
            signs.append(1.0 if corr[j] > 0 else -1.0)
            state[j] = 1
        C = float(np.abs(corr[active]).max())
        if not C > 0 or steps >= max_iter:
            break

        G = unit_gram(active, active)
        d = np.linalg.solve(G, np.array(signs))
        u = np.zeros(n)
        u[active] = d / norm[active]
        gdir = np.where(norm > 0, (M @ u) / np.where(norm > 0, norm, 1.0), 0.0)

        gamma_enter, enter, enter_sign = C, -1, 0.0
        for i in range(n):
            if state[i] != 0:
                continue
            # a variable that just left meets its old sign's bound trivially at 0
            left = i == just_dropped
            den = 1.0 - gdir[i]
            if den > 0 and not (left and dropped_sign > 0):
                g = max(C - corr[i], 0.0) / den
                if g < gamma_enter:
                    gamma_enter, enter, enter_sign = g, i, 1.0
            den = 1.0 + gdir[i]
            if den > 0 and not (left and dropped_sign < 0):
                g = max(C + corr[i], 0.0) / den
                if g < gamma_enter:
                    gamma_enter, enter, enter_sign = g, i, -1.0
        if enter >= 0 and gamma_enter >= (1.0 - 1e-9) * C:
            enter, gamma_enter = -1, C  # at γ = C every correlation vanishes: the end
        gamma_drop, drop_pos = np.inf, -1
        for k, a in enumerate(active):
            if coef[a] != 0 and d[k] != 0:
                g = -coef[a] / d[k]
                if 0 < g < gamma_drop:
                    gamma_drop, drop_pos = g, k
        drop = gamma_drop < gamma_enter
        gamma = gamma_drop if drop else gamma_enter

        g1 = float(d @ corr[active])
        g2 = float(d @ gdir[active])
        if not (g1 > 0 and g2 > 0):
            break
        gamma = min(gamma, g1 / g2)  # J is smallest there; absorbs rounding
        excess = J - limit
        stop_inside = J - gamma * (2 * g1 - gamma * g2) <= limit
        step = gamma
        if stop_inside:
            disc = max(g1 * g1 - g2 * excess, 0.0)
            step = min(gamma, excess / (g1 + np.sqrt(disc)))
        coef[active] += step * d
        f[active] = coef[active] / norm[active]
        steps += 1
        if drop and not stop_inside:
            a = active[drop_pos]
            coef[a] = 0.0
            f[a] = 0.0
        r = y - f
        Mr = M @ r
        J = float(r @ Mr)
        path.append(f.copy())
        if stop_inside:
            break
        if drop:
            a = active.pop(drop_pos)
            dropped_sign = signs.pop(drop_pos)
            state[a] = 0
            state[state == 3] = 0
            just_dropped = a
        elif enter >= 0:
            just_dropped = -1
            if independent(active, enter):
                active.append(enter)
                signs.append(enter_sign)
                state[enter] = 1
            else:
                state[enter] = 3
        else:
            break
        if not J > limit:
            break
    return np.array(path), list(active)


def _prepare(y: Any, M: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, float]:
    y = np.asarray(y, dtype=float).ravel()
    M = np.asarray(M, dtype=float)
    Ms = 0.5 * (M + M.T)
    My = Ms @ y
    return y, Ms, My, float(y @ My)


def _evaluate(
    Ms: np.ndarray, My: np.ndarray, jy: float, subset: list[int]
) -> tuple[float, np.ndarray]:
    if not subset:
        return jy, np.zeros(0)
    G = Ms[np.ix_(subset, subset)]
    b = My[subset]
    f = np.linalg.pinv(G) @ b
    return float(jy - 2 * b @ f + f @ G @ f), f


def recon_fault_diagnosis_r_l(y: Any, M: Any, index: Sequence[int]) -> tuple[np.ndarray, list[int]]:
    """Reconstruction along the candidate set: (Ξ·f_Ξ as n×1, the set as a list)."""
    y, Ms, My, jy = _prepare(y, M)
    n = y.size
    idx = [int(i) for i in index]
    for i in idx:
        if not 0 <= i < n:
            raise ValueError(f"index entry {i} is outside 0..{n - 1}")
    subset = sorted(set(idx))
    _, f = _evaluate(Ms, My, jy, subset)
    est = np.zeros((n, 1))
    est[subset, 0] = f
    return est, idx


def _diagnose(
    y: Any,
    M: Any,
    limit: float,
    pairs: Sequence[tuple[int, float]],
    model: Any,
    exhaustive: Any,
    lock: Sequence[int],
    rbc: Any,
    bound: int = SUBSET_BOUND,
) -> tuple[Any, Any]:
    y, Ms, My, jy = _prepare(y, M)
    n = y.size
    limit = float(limit)
    if not jy > limit:
        return [], "no fault"
    locked = _lock_mask(lock, n)
    rbc_v = None if rbc is None else np.asarray(rbc, dtype=float).ravel()
    order: list[int] = []
    key: dict[int, float] = {}
    for i, mag in pairs:
        i = int(i)
        if i in key or locked[i]:
            continue
        key[i] = float(mag) if rbc_v is None else float(rbc_v[i])
        order.append(i)
    order.sort(key=lambda i: -key[i])  # stable: ties keep list order
    m = len(order)

    all_set = sorted(order)
    j_all, f_all = _evaluate(Ms, My, jy, all_set)
    if not j_all <= limit:
        z = y.copy()
        z[all_set] -= f_all
        mean = np.asarray(model["Train_X_mean"], dtype=float)
        std = np.asarray(model["Train_X_std"], dtype=float)
        return z * std + mean, "plot"

    best: list[int] = []
    best_j = jy
    greedy = not exhaustive
    for s in range(1, m + 1):
        if not greedy and comb(m, s) < bound:
            best_j = np.inf
            for c in combinations(range(m), s):
                subset = sorted(order[p] for p in c)
                jv, _ = _evaluate(Ms, My, jy, subset)
                if jv < best_j:
                    best_j, best = jv, subset
        else:
            greedy = True
            cur = sorted(best)
            _, f = _evaluate(Ms, My, jy, cur)
            z = y.copy()
            z[cur] -= f
            mz = Ms @ z
            pick, pick_rbc = -1, -1.0
            for i in order:
                if i in cur:
                    continue
                mii = Ms[i, i]
                contribution = mz[i] ** 2 / mii if mii > 0 else 0.0
                if contribution > pick_rbc:
                    pick, pick_rbc = i, contribution
            best = sorted(cur + [pick])
            best_j, _ = _evaluate(Ms, My, jy, best)
        if best_j <= limit:
            break
    if not best_j <= limit:
        best = all_set
    _, f = _evaluate(Ms, My, jy, best)
    est = np.zeros((n, 1))
    est[best, 0] = f
    return est, np.array(best, dtype=np.int64)


def recon_fault_diagnosis_r(
    y: Any,
    S: Any,
    limit: float,
    pairs: Sequence[tuple[int, float]],
    model: Any,
    exhaustive: Any,
    S2: Any,
    lock: Sequence[int],
    selectVec: Any,
    rbc: Any = None,
) -> tuple[Any, Any]:
    """Diagnosis on the SPE index J(z) = zᵀSz."""
    return _diagnose(y, S, limit, pairs, model, exhaustive, lock, rbc)


def recon_fault_diagnosis_r_c(
    y: Any,
    Phi: Any,
    limit: float,
    pairs: Sequence[tuple[int, float]],
    model: Any,
    exhaustive: Any,
    S: Any,
    lock: Sequence[int],
    selectVec: Any,
    rbc: Any = None,
) -> tuple[Any, Any]:
    """Diagnosis on the combined index J(z) = zᵀΦz."""
    return _diagnose(y, Phi, limit, pairs, model, exhaustive, lock, rbc)
