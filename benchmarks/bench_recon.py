"""Per-call time of the native recon routines against the numpy reference.

Run:  python benchmarks/bench_recon.py [--rows R] [--faults F]

For each n a PCA model is trained on data from a random latent model, faulty
rows get F sensor biases of 6 to 12 standard deviations, the limit is the 99 %
quantile of the index on the training rows, and each routine is
called once per row with the arguments the engine passes on a combined-index
(FAI) test. The table shows the mean time per call in microseconds.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Callable
from typing import Any

# The matrices are small: BLAS threads would only spin beside the native code
# and blur both columns.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

import skarvel._recon_native as native  # noqa: E402

# The checkout's root on the path: the numpy reference comes from tests.support,
# as the tests import it.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.support import reference_recon as reference  # noqa: E402


def make_case(n: int, rows: int, faults: int, seed: int = 0) -> dict:
    rng = np.random.default_rng(seed)
    K = max(2, n // 4)
    L = rng.standard_normal((n, K))
    data = rng.standard_normal((max(4 * n, 500), K)) @ L.T + 0.4 * rng.standard_normal(
        (max(4 * n, 500), n)
    )
    mean, std = data.mean(0), data.std(0, ddof=1)
    lam, P = np.linalg.eigh(np.corrcoef(((data - mean) / std).T))
    order = np.argsort(lam)[::-1]
    lam, P = lam[order] + 1e-5, P[:, order]
    II = np.where(np.arange(n) < K, lam * 12.0, 2.5)
    X = np.ascontiguousarray((P @ np.diag(1 / np.sqrt(II))).T)
    Phi = np.ascontiguousarray(P @ np.diag(1 / II) @ P.T)
    C = np.eye(n) - P[:, :K] @ P[:, :K].T
    # The control limit: the 99 % quantile of the index on the training rows.
    Z = (data - mean) / std
    limit = float(np.quantile(np.einsum("ij,jk,ik->i", Z, Phi, Z), 0.99))
    ys = []
    for _ in range(rows):
        y = 0.5 * rng.standard_normal(n)
        where = rng.choice(n, faults, replace=False)
        y[where] += rng.choice([-1.0, 1.0], faults) * rng.uniform(6, 12, faults)
        ys.append(y)
    return {
        "X": X,
        "D": np.ascontiguousarray(P),
        "W": np.diag(1 / II),
        "Phi": Phi,
        "S": np.ascontiguousarray(C @ C.T),
        "P": np.ascontiguousarray(P[:, :K]),
        "model": {"Train_X_mean": mean.tolist(), "Train_X_std": std.tolist()},
        "rows": ys,
        "limit": limit,
    }


def per_call(fn: Callable[[Any], Any], items: list, repeat: int = 3) -> float:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for item in items:
            fn(item)
        best = min(best, (time.perf_counter() - t0) / len(items))
    return best * 1e6


def bench(n: int, rows: int, faults: int) -> list[tuple[str, float, float]]:
    c = make_case(n, rows, faults)
    X, D, W, Phi, limit = c["X"], c["D"], c["W"], c["Phi"], c["limit"]
    calls = []
    for y in c["rows"]:
        beta, _ = native.Lars(X, y, D, W, 50000, limit, [])
        be = np.abs(beta[-1])
        index = [i for i in range(n) if be[i] > 0]
        pairs = [(i, float(be[i])) for i in index]
        calls.append((y, index, pairs))
    out = []
    for name, impl in (
        ("Lars", "lars"),
        ("recon_fault_diagnosis_r_c", "r_c"),
        ("recon_fault_diagnosis_r_l", "r_l"),
    ):
        times = []
        for mod in (native, reference):
            if impl == "lars":

                def fn(a, mod=mod):
                    return mod.Lars(X, a[0], D, W, 50000, limit, [])
            elif impl == "r_c":

                def fn(a, mod=mod):
                    return mod.recon_fault_diagnosis_r_c(
                        a[0], Phi, limit, a[2], c["model"], True, c["S"], [], c["P"], rbc=None
                    )
            else:

                def fn(a, mod=mod):
                    return mod.recon_fault_diagnosis_r_l(a[0], Phi, a[1])

            times.append(per_call(fn, calls))
        out.append((name, times[0], times[1]))
    return out


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--rows", type=int, default=30, help="faulty rows per n")
    parser.add_argument("--faults", type=int, default=2, help="biased sensors per row")
    parser.add_argument("--sizes", type=int, nargs="*", default=[9, 20, 52, 100])
    args = parser.parse_args()
    print(f"mean time per call in µs ({args.rows} rows, {args.faults} faults per row, best of 3)")
    print(f"{'n':>4}  {'routine':<27} {'native':>10} {'numpy ref':>11} {'speed-up':>9}")
    for n in args.sizes:
        for name, t_native, t_ref in bench(n, args.rows, args.faults):
            print(f"{n:>4}  {name:<27} {t_native:>10.1f} {t_ref:>11.1f} {t_ref / t_native:>8.1f}x")


if __name__ == "__main__":
    main()
