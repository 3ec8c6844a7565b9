"""Numpy implementation of the fault-injection assessment engine ``pca``.

This is the engine as a host without the native module would write it: plain
Python and numpy, vectorised where numpy vectorises (sampling, standardisation,
monitoring statistics, closing sums) and one Python iteration per test row,
because the recon routines are called row by row. It makes the same calls to the
host's random generators and to the recon routines, in the same order and with
the same argument forms, as the native ``skarvel_recon.pca``. With the same seeds
(``random.seed(s); np.random.seed(s)``) and deterministic recon routines both
return equal records, so the tests use this module as an oracle and
``bench_pca.py`` uses it as the baseline the native engine is timed against.

The names the engine takes from its surroundings (``np``, ``random``, ``Lars``,
``recon_fault_diagnosis_r``, ``recon_fault_diagnosis_r_c``,
``recon_fault_diagnosis_r_l``) are looked up at the moment of use in a
namespace: the module's ``NS`` by default, which holds numpy and random and
whose recon names the caller sets (``reference_pca.NS.update(Lars=...)``), or
any mapping passed as ``ns`` (``ns=skarvel_recon.__dict__`` shares the native
module's bindings).
"""

from __future__ import annotations

import operator
import random as _random
from collections.abc import Mapping
from typing import Any

import numpy as _np

__all__ = ["NS", "pca"]

NS: dict[str, Any] = {"np": _np, "random": _random}

# Argument of Lars fixed by the engine (its iteration budget).
LARS_MAX_STEPS = 50000
DET_THRESHOLD = 1e-15
# Marks "no long diagnosis ran"; a routine that returns None is a result of the
# wrong form and must fail like any other.
_NOT_RUN = object()


def _lookup(ns: Mapping[str, Any], name: str) -> Any:
    try:
        return ns[name]
    except KeyError:
        raise NameError(f"name '{name}' is not defined") from None


def _para_length(entries: int) -> int:
    if entries >= 12:
        return 3
    if entries >= 7:
        return 2
    return 1


class _Monitoring:
    """The matrices derived once per call from the model parameter block."""

    def __init__(self, np: Any, model: Mapping[str, Any]) -> None:
        featValue = np.asarray(model["featValue"], dtype=float) + 1e-5
        featVec = np.asarray(model["featVec"], dtype=float)
        n = len(featValue)
        K = operator.index(model["K"])
        t2cul = float(model["T2CUL_99"])
        qcul = float(model["QCUL_99"])
        if featVec.shape != (n, n):
            raise ValueError(
                f"featVec must be a {n}x{n} matrix (one row per variable), "
                f"got shape {featVec.shape}"
            )
        self.n = n

        # A slice, so a K beyond n takes every column and a negative K counts
        # from the end, as column selection does everywhere in numpy.
        P = np.ascontiguousarray(featVec[:, :K])
        k = P.shape[1]
        self.selectVec = P

        self.C_ = np.eye(n) - P @ P.T
        self.X_SPE = np.ascontiguousarray(self.C_.T)
        self.DIAG_SPE = np.eye(n)

        lam = featValue[:k]
        # LAPACK's answer for infinite entries varies between builds; the SVD
        # of a non-finite matrix is reported as not converging everywhere.
        if not np.isfinite(lam).all():
            raise np.linalg.LinAlgError("SVD did not converge")
        self.DIAG_T2 = np.ascontiguousarray(np.linalg.pinv(np.diag(lam), rcond=1e-15))
        self.D_T2 = P.copy()
        self.X_T2 = np.ascontiguousarray((self.D_T2 @ np.linalg.cholesky(self.DIAG_T2)).T)

        II = featValue.copy()
        II[:k] *= t2cul
        II[k:] = qcul
        self.DIAG_Fai = np.linalg.inv(np.diag(II))
        self.D_Fai = featVec.copy()
        self.X_Fai = np.ascontiguousarray((self.D_Fai @ np.linalg.cholesky(self.DIAG_Fai)).T)

        self.S = self.X_SPE @ self.X_SPE.T
        self.Phi = self.D_Fai @ self.DIAG_Fai @ self.D_Fai.T
        self._np = np
        self._det_S: float | None = None
        self._det_Phi: float | None = None

    # The determinants are only needed for rows with many candidates, and only
    # for the statistic under test; each is computed at most once per call.
    def det_S(self) -> float:
        if self._det_S is None:
            self._det_S = float(self._np.linalg.det(self.S))
        return self._det_S

    def det_Phi(self) -> float:
        if self._det_Phi is None:
            self._det_Phi = float(self._np.linalg.det(self.Phi))
        return self._det_Phi


def _candidates(np: Any, beta_end: Any, n: int) -> list[int]:
    """Positions i < n with beta_end[i] > 0 (NaN is not a candidate)."""
    if beta_end.shape[0] < n:
        beta_end[beta_end.shape[0]]  # the IndexError an element-wise scan would hit
    return (beta_end[:n] > 0).nonzero()[0].tolist()


def _first_values(np: Any, rows: Any) -> list[Any]:
    """First entry of each time-stamp row, as plain Python values."""
    if isinstance(rows, np.ndarray) and rows.ndim == 2:
        return rows[:, 0].tolist()
    values = []
    for row in rows:
        value = row[0]
        if isinstance(value, np.generic):
            value = value.item()
        values.append(value)
    return values


def pca(
    model: Mapping[str, Any],
    LockVariable: Any,
    Data_origin: Any,
    number_sample: Any,
    number_fault_variable: Any,
    low_f: Any,
    high_f: Any,
    Test_type: Any,
    Limit_value: Any,
    time_data: Any,
    spe_recon: Any,
    expand: Any = True,
    sort_data: Any = False,
    *,
    ns: Mapping[str, Any] | None = None,
) -> dict[str, Any]:
    """Assess ``model`` by injecting faults into rows drawn from ``Data_origin``.

    Returns the ten-key result record (detection and false-alarm rates,
    reconstruction precision, the plotting series). ``spe_recon`` and
    ``sort_data`` are accepted for the host's calling convention and unused.
    """
    names = NS if ns is None else ns
    np = _lookup(names, "np")
    random = _lookup(names, "random")

    para_length = _para_length(len(low_f))

    mean_obj = model["Train_X_mean"]
    std_obj = model["Train_X_std"]
    mean = np.asarray(mean_obj, dtype=float)
    std = np.asarray(std_obj, dtype=float)
    # IEEE arithmetic throughout: a zero deviation gives inf/nan, not a warning.
    with np.errstate(all="ignore"):
        low_f = np.asarray(low_f, dtype=float) / std
        high_f = np.asarray(high_f, dtype=float) / std

    # Test rows.
    Data_origin = np.asarray(Data_origin, dtype=float)
    if Data_origin.ndim != 2:
        raise ValueError(
            f"Data_origin must be a matrix of samples x points, got {Data_origin.ndim} dimension(s)"
        )
    N = Data_origin.shape[0]
    if N == 0:
        raise ValueError("Data_origin holds no rows to draw from")
    if expand:
        if N <= 999:
            random_row: Any = list(range(N))
        else:
            random_row = random.sample(range(N), number_sample)
    else:
        random_row = np.random.choice(N, number_sample)

    if isinstance(time_data, np.ndarray):
        time_original: Any = time_data[random_row]
    else:
        time_original = [time_data[i] for i in random_row]
    Data_origin = Data_origin[random_row]
    M = len(random_row)
    with np.errstate(all="ignore"):
        Data = (Data_origin - mean) / std

    mon = _Monitoring(np, model)
    limit_line = float(Limit_value)
    n = mon.n

    findex: list[int] = np.flatnonzero(low_f != 0).tolist()
    m = len(findex)

    rows, cols = Data_origin.shape
    Fault_noise = np.zeros((rows, cols))
    paraState = np.zeros((rows, cols))

    # Fault offsets: all amplitudes of the call in one draw, row-major, which
    # is the order of one draw per row and faulty variable.
    if M > 0:
        nfv = operator.index(number_fault_variable)
        U = np.random.random_sample((M, max(nfv, 0)))
        if nfv > m:
            raise IndexError(f"index {m} is out of bounds for axis 0 with size {m}")
        drawn = findex[: max(nfv, 0)]
        with np.errstate(all="ignore"):
            noise = low_f[drawn] + (high_f[drawn] - low_f[drawn]) * U
        if noise.shape[1] in (m, 1):
            Fault_noise[:, findex] = noise
        else:
            Fault_noise[0, findex] = noise[0]  # raises numpy's shape-mismatch error

    if isinstance(Test_type, str) and Test_type in ("FAI", "SPE"):
        test = Test_type
    else:
        test = "T2"

    # Statistic of each row without its fault.
    original_line: list[float] = []
    if M > 0 and test != "T2":
        with np.errstate(all="ignore"):
            if test == "FAI":
                values = ((Data @ mon.Phi) * Data).sum(axis=1)
            else:
                Z = Data @ mon.X_SPE.T
                values = (Z * Z).sum(axis=1)
        original_line = values.tolist()

    if test == "FAI":
        X, D, W = mon.X_Fai, mon.D_Fai, mon.DIAG_Fai
    elif test == "SPE":
        X, D, W = mon.X_SPE, mon.C_, mon.DIAG_SPE
    else:
        X, D, W = mon.X_T2, mon.D_T2, mon.DIAG_T2

    with np.errstate(all="ignore"):
        fault_data = Data + Fault_noise

    S, Phi, P = mon.S, mon.Phi, mon.selectVec
    beta_path: list[Any] = []
    plots_matrix: list[Any] = []
    plots_index: list[int] = []
    fdr: dict[int, list[int]] = {}
    all_FAR: list[float] = []
    far_divisor = n - m + 0.0001

    for r in range(M):
        y_f = fault_data[r].copy()
        res = _lookup(names, "Lars")(X, y_f, D, W, LARS_MAX_STEPS, limit_line, LockVariable)
        beta, _ = res
        beta_end = abs(beta[-1, :])
        index: Any = _candidates(np, beta_end, n)
        c = len(index)

        # Diagnosis.
        if c > para_length:
            res = _NOT_RUN
            if test == "SPE" and mon.det_S() > DET_THRESHOLD:
                pairs = [(i, float(beta_end[i])) for i in index]
                diagnose = _lookup(names, "recon_fault_diagnosis_r")
                res = diagnose(y_f, S, limit_line, pairs, model, True, S, LockVariable, P, None)
            elif test == "FAI" and mon.det_Phi() > DET_THRESHOLD:
                pairs = [(i, float(beta_end[i])) for i in index]
                diagnose = _lookup(names, "recon_fault_diagnosis_r_c")
                res = diagnose(
                    y_f, Phi, limit_line, pairs, model, True, S, LockVariable, P, rbc=None
                )
            if res is not _NOT_RUN:
                first, second = res[0], res[1]
                if isinstance(first, list):
                    pass
                elif isinstance(second, str) and second == "plot":
                    plots_matrix.append(first)
                    plots_index.append(r)
                else:
                    beta[-1, :] = np.transpose(first)
                    index = second
        elif c >= 1 and test != "T2":
            matrix = S if test == "SPE" else Phi
            res = _lookup(names, "recon_fault_diagnosis_r_l")(y_f, matrix, index)
            beta[-1, :] = np.transpose(res[0])
            index = res[1]

        paraState[r, index] = 1
        with np.errstate(all="ignore"):
            beta_path.append(beta[-1, :] * paraState[r])

        # Scoring against the injected faults.
        d = [x for x in index if x in findex]
        for v in findex:
            outcome = 1 if v in index else 0
            if v in fdr:
                fdr[v].append(outcome)
            else:
                fdr[v] = [outcome]
        a = [x for x in index if x not in d]
        all_FAR.append(len(a) / far_divisor)

    # Closing: rates, reconstruction and the record. With no rows this is
    # 0 / 0 and raises ZeroDivisionError("division by zero").
    FAR = sum(all_FAR) / M
    fdr_variable: list[Any] = []
    far_variable: list[Any] = []
    for v in range(n):
        if v in fdr:
            fdr_variable.append(sum(fdr[v]) / len(fdr[v]))
            far_variable.append(FAR)
        else:
            fdr_variable.append(0)
            far_variable.append(0)

    beta_path_m = np.array(beta_path)
    with np.errstate(all="ignore"):
        finalData = fault_data - beta_path_m
        reconData = finalData * std + mean
    for k in range(len(plots_matrix)):
        reconData[plots_index[k]] = plots_matrix[k]
    with np.errstate(all="ignore"):
        real_error = Data_origin - reconData
        Reconstruction_precision = np.sum(np.abs(real_error), axis=0) / M

    return {
        "fdr_variable": np.around(fdr_variable, 3).tolist(),
        "far_variable": np.around(far_variable, 3).tolist(),
        "Reconstruction_precision": np.around(Reconstruction_precision, 3).tolist(),
        "error_data": np.around(real_error.T, 3).tolist(),
        "test_data": np.around(Data_origin.T, 3).tolist(),
        "original_line": original_line,
        "time_stamp": _first_values(np, time_original),
        "max_recon": list(zip(beta_path_m.max(axis=0).tolist(), beta_path_m.min(axis=0).tolist())),
        "mean": mean_obj,
        "std": std_obj,
    }
