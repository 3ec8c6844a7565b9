"""Times the native engine ``skarvel_recon.pca`` against the numpy reference.

The workload: a PCA model of ``--vars`` variables trained here with numpy on 288
samples of a latent-factor process, then one ``pca`` call per variable (a fault
on that variable alone, "FAI" test, ``--rows`` rows drawn with replacement from
a history of the same process). Both engines run in the same process, on the
same data and seeds, with the same recon routines, and their records are
compared.

Recon routine sets:

* Python routines (always): small numpy routines written below, called through
  Python by both engines.
* ``--native-recon``: the native routines of ``skarvel._recon_native``. The
  native engine then runs its fast path; the reference calls (a) the numpy
  routines of ``tests/support/reference_recon.py`` (the all-numpy baseline) and
  (b) the native routines through Python.

    python benchmarks/bench_pca.py [--rows 5000] [--vars 9] [--repeat 3]
                                   [--native-recon] [--scaling]
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import random
import sys
import time
import tracemalloc
from collections.abc import Callable
from typing import Any

import numpy as np
from scipy import stats

# The checkout's root on the path: the numpy reference engine comes from
# tests.support, as the tests import it.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.support import SIBLINGS, reference_pca, reference_recon  # noqa: E402

# skarvel_recon imports its sibling modules config, PCA_Test and recon at load.
if SIBLINGS not in sys.path:
    sys.path.insert(0, SIBLINGS)

import skarvel._recon_native  # noqa: E402
import skarvel_recon  # noqa: E402

RECON_NAMES = (
    "Lars",
    "recon_fault_diagnosis_r",
    "recon_fault_diagnosis_r_c",
    "recon_fault_diagnosis_r_l",
)
TRAIN_SAMPLES = 288
CONFIDENCE = 0.99
VARIANCE_KEPT = 0.85


# --------------------------------------------------------------------------
# Python recon routines: a value beyond 3 standard deviations is taken for the
# fault; the diagnosis keeps the estimate (many candidates) or re-estimates the
# candidates as their own values (few candidates).


def py_lars(X, y, D, W, max_iter, limit, lock):
    y = np.asarray(y, dtype=float).ravel()
    est = np.where(np.abs(y) > 3.0, y, 0.0)
    if len(lock):
        est[list(lock)] = 0.0
    return np.vstack([np.zeros_like(est), est]), np.flatnonzero(est).tolist()


def py_recon_r(y, S, limit, pairs, model, exhaustive, S2, lock, selectVec, rbc):
    return [], "no change"


def py_recon_r_c(y, Phi, limit, pairs, model, exhaustive, S, lock, selectVec, rbc=None):
    return [], "no change"


def py_recon_r_l(y, M, index):
    y = np.asarray(y, dtype=float).ravel()
    est = np.zeros((y.size, 1))
    est[index, 0] = y[index]
    return est, list(index)


PY_RECON = dict(zip(RECON_NAMES, (py_lars, py_recon_r, py_recon_r_c, py_recon_r_l)))


# Near-free Python routines (an all-zero estimate, so no diagnosis runs): what
# is left of a call's time is the engine's own work around the routines.
def bare_lars(X, y, D, W, max_iter, limit, lock):
    return np.zeros((2, len(y))), []


BARE_RECON = dict(PY_RECON, Lars=bare_lars)


def routines_of(module: Any) -> dict[str, Any]:
    """The four recon routines of a module."""
    return {name: getattr(module, name) for name in RECON_NAMES}


NATIVE_RECON = routines_of(skarvel._recon_native)
NUMPY_RECON = routines_of(reference_recon)


# --------------------------------------------------------------------------
# Model and data.


class Process:
    """Latent-factor process: x = mu + sigma * (A z + e), z ~ N(0, I), e ~ N(0, 0.3² I)."""

    def __init__(self, n: int, seed: int) -> None:
        rng = np.random.default_rng(seed)
        self.rng = rng
        self.n = n
        self.latent = max(2, n // 3)
        self.A = rng.normal(size=(n, self.latent))
        self.mu = rng.uniform(10.0, 100.0, size=n)
        self.sigma = rng.uniform(0.5, 5.0, size=n)

    def sample(self, rows: int) -> np.ndarray:
        z = self.rng.normal(size=(rows, self.latent))
        e = 0.3 * self.rng.normal(size=(rows, self.n))
        return self.mu + self.sigma * (z @ self.A.T + e)


def train(X: np.ndarray) -> tuple[dict[str, Any], float]:
    """A model parameter block and the combined-index limit, from normal data X."""
    N, n = X.shape
    mean = X.mean(axis=0)
    std = X.std(axis=0, ddof=1)
    Z = (X - mean) / std
    R = np.corrcoef(Z, rowvar=False)
    values, vectors = np.linalg.eigh(R)
    order = np.argsort(values)[::-1]
    values, vectors = values[order], vectors[:, order]
    K = int(np.searchsorted(np.cumsum(values) / values.sum(), VARIANCE_KEPT) + 1)
    K = min(K, n - 1)

    t2 = K * (N - 1) * (N + 1) / (N * (N - K)) * stats.f.ppf(CONFIDENCE, K, N - K)

    # Jackson–Mudholkar limit of SPE from the residual eigenvalues.
    residual = values[K:]
    theta1, theta2, theta3 = (float(np.sum(residual**i)) for i in (1, 2, 3))
    h0 = 1.0 - 2.0 * theta1 * theta3 / (3.0 * theta2**2)
    c = stats.norm.ppf(CONFIDENCE)
    q = theta1 * (
        c * math.sqrt(2.0 * theta2 * h0**2) / theta1 + 1.0 + theta2 * h0 * (h0 - 1.0) / theta1**2
    ) ** (1.0 / h0)

    # Combined index phi = T²/t2 + SPE/q, limit g·χ²(h) from the moments of phi.
    P = vectors[:, :K]
    Phi = P @ np.diag(1.0 / values[:K]) @ P.T / t2 + (np.eye(n) - P @ P.T) / q
    SPhi = R @ Phi
    tr1 = float(np.trace(SPhi))
    tr2 = float(np.trace(SPhi @ SPhi))
    g, h = tr2 / tr1, tr1**2 / tr2
    limit = g * stats.chi2.ppf(CONFIDENCE, h)

    model = {
        "Train_X_mean": mean.tolist(),
        "Train_X_std": std.tolist(),
        "featValue": values.tolist(),
        "featVec": vectors.tolist(),
        "K": K,
        "T2CUL_99": float(t2),
        "QCUL_99": float(q),
    }
    return model, float(limit)


class Workload:
    """One fault specification per variable: amplitudes 3 to 6 training deviations."""

    def __init__(self, n: int, rows: int, history: int, seed: int) -> None:
        process = Process(n, seed)
        self.n = n
        self.rows = rows
        self.model, self.limit = train(process.sample(TRAIN_SAMPLES))
        self.data = process.sample(history)
        start = datetime.datetime(2024, 1, 1)
        step = datetime.timedelta(minutes=5)
        self.time_data = [
            [(start + i * step).strftime("%Y-%m-%d %H:%M:%S")] for i in range(history)
        ]
        self.seed = seed
        std = self.model["Train_X_std"]
        self.faults = []
        for v in range(n):
            low = [0.0] * n
            high = [0.0] * n
            low[v], high[v] = 3.0 * std[v], 6.0 * std[v]
            self.faults.append((v, low, high))

    def call(
        self, pca: Callable[..., Any], fault: tuple[int, list, list], rows: int | None = None
    ) -> dict[str, Any]:
        v, low, high = fault
        random.seed(self.seed + v)
        np.random.seed(self.seed + v)
        rows = self.rows if rows is None else rows
        return pca(
            self.model,
            [],
            self.data,
            rows,
            1,
            low,
            high,
            "FAI",
            self.limit,
            self.time_data,
            None,
            False,
        )


# --------------------------------------------------------------------------
# The two engines.


def reference_engine(routines: dict[str, Any]) -> Callable[..., Any]:
    ns = dict(reference_pca.NS, **routines)

    def pca(*args: Any) -> Any:
        return reference_pca.pca(*args, ns=ns)

    return pca


def native_engine(routines: dict[str, Any]) -> Callable[..., Any]:
    """skarvel_recon.pca with the given recon routines bound in its namespace for the call."""
    namespace = vars(skarvel_recon)

    def pca(*args: Any) -> Any:
        saved = {name: namespace.get(name) for name in RECON_NAMES}
        namespace.update(routines)
        try:
            return skarvel_recon.pca(*args)
        finally:
            namespace.update(saved)

    return pca


# --------------------------------------------------------------------------
# Measurements.


def timed(pca: Callable[..., Any], workload: Workload, repeat: int) -> tuple[float, list]:
    """Best wall time of the whole workload over `repeat` runs, and the records."""
    best = math.inf
    records: list = []
    for _ in range(repeat):
        start = time.perf_counter()
        records = [workload.call(pca, fault) for fault in workload.faults]
        best = min(best, time.perf_counter() - start)
    return best, records


def peak_memory(pca: Callable[..., Any], workload: Workload) -> tuple[int, int]:
    """tracemalloc peak of one call (first specification), and its record's size."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    record = workload.call(pca, workload.faults[0])
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak, deep_size(record)


def deep_size(obj: Any, seen: set | None = None) -> int:
    """Bytes held by obj and everything it refers to, each object counted once."""
    seen = set() if seen is None else seen
    if id(obj) in seen:
        return 0
    seen.add(id(obj))
    if isinstance(obj, np.ndarray):
        return sys.getsizeof(obj) + (0 if obj.base is None else obj.nbytes)
    size = sys.getsizeof(obj)
    if isinstance(obj, dict):
        size += sum(deep_size(k, seen) + deep_size(v, seen) for k, v in obj.items())
    elif isinstance(obj, (list, tuple, set)):
        size += sum(deep_size(x, seen) for x in obj)
    return size


def close(a: Any, b: Any, rel: float, abs_: float) -> bool:
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(close(x, y, rel, abs_) for x, y in zip(a, b))
    if isinstance(a, float) or isinstance(b, float):
        return math.isclose(a, b, rel_tol=rel, abs_tol=abs_) or (a != a and b != b)
    return a == b


ROUNDED = ("fdr_variable", "far_variable", "Reconstruction_precision", "error_data", "test_data")


def compare(left: list, right: list) -> str:
    """'yes', or where two lists of records first differ beyond rounding noise."""
    for k, (a, b) in enumerate(zip(left, right)):
        if list(a) != list(b):
            return f"no (call {k}: keys)"
        for key in a:
            # Rounded values may fall either side of a rounding boundary.
            tol = (0.0, 1.01e-3) if key in ROUNDED else (1e-9, 1e-12)
            if not close(a[key], b[key], *tol):
                return f"no (call {k}: {key})"
    return "yes" if len(left) == len(right) else "no (count)"


def mib(nbytes: float) -> str:
    return f"{nbytes / 2**20:.2f}"


def fmt(value: float, digits: int = 3) -> str:
    return f"{value:.{digits}f}"


def ratio(ref: float, nat: float) -> str:
    return f"{ref / nat:.1f}x"


def table(header: list[str], rows: list[list[str]]) -> str:
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    line = lambda r: "  ".join(str(c).rjust(w) for c, w in zip(r, widths))  # noqa: E731
    return "\n".join([line(header), line(["-" * w for w in widths]), *map(line, rows)])


# --------------------------------------------------------------------------


def configurations(args: argparse.Namespace) -> list[tuple[str, Any, Any]]:
    """(label, routines for the reference, routines for the native engine)."""
    configs: list[tuple[str, Any, Any]] = [
        ("Python recon, both engines", PY_RECON, PY_RECON),
        ("near-free Python recon (engine overhead)", BARE_RECON, BARE_RECON),
    ]
    if args.native_recon:
        configs.append(("(a) all-numpy ref vs native fast path", NUMPY_RECON, NATIVE_RECON))
        configs.append(("(b) ref + native recon vs native fast path", NATIVE_RECON, NATIVE_RECON))
    return configs


def main_table(args: argparse.Namespace) -> None:
    workload = Workload(args.vars, args.rows, args.history, args.seed)
    print(
        f"workload: {args.vars} variables (K = {workload.model['K']}), {len(workload.faults)} pca "
        f'calls x {args.rows} rows drawn with replacement from {args.history}, "FAI", '
        f"best of {args.repeat}"
    )
    rows = []
    native_cache: dict[int, tuple] = {}
    for label, ref_routines, nat_routines in configurations(args):
        ref = reference_engine(ref_routines)
        ref_t, ref_records = timed(ref, workload, args.repeat)
        ref_mem = peak_memory(ref, workload)
        key = id(nat_routines)
        if key not in native_cache:
            nat = native_engine(nat_routines)
            t, records = timed(nat, workload, args.repeat)
            native_cache[key] = (t, records, peak_memory(nat, workload))
        nat_t, nat_records, nat_mem = native_cache[key]
        rows.append(
            [
                label,
                fmt(ref_t),
                fmt(nat_t),
                ratio(ref_t, nat_t),
                compare(ref_records, nat_records),
                mib(ref_mem[0]),
                mib(nat_mem[0]),
            ]
        )
    print(
        table(
            [
                "configuration",
                "reference s",
                "native s",
                "ratio",
                "records agree",
                "ref peak MiB",
                "native peak MiB",
            ],
            rows,
        )
    )
    inputs = deep_size((workload.model, workload.data, workload.time_data, workload.faults[0]))
    record = reference_engine(PY_RECON)
    print(
        f"one call: input data {mib(inputs)} MiB, returned record "
        f"{mib(deep_size(workload.call(record, workload.faults[0])))} MiB"
    )


def scaling_table(args: argparse.Namespace) -> None:
    configs = configurations(args)
    header = ["n", "rows"]
    for label, _, _ in configs:
        tag = (
            label.split(" ")[0]
            if label.startswith("(")
            else ("bare" if label.startswith("near-free") else "py")
        )
        header += [f"{tag} ref s", f"{tag} native s", f"{tag} ratio"]
    rows = []
    for n in (9, 20, 52, 100):
        for count in (1000, 5000, 20000):
            workload = Workload(n, count, args.history, args.seed)
            workload.faults = workload.faults[:1]
            row = [str(n), str(count)]
            native_cache: dict[int, float] = {}
            for _, ref_routines, nat_routines in configs:
                ref_t = timed(reference_engine(ref_routines), workload, 1)[0]
                key = id(nat_routines)
                if key not in native_cache:
                    native_cache[key] = timed(native_engine(nat_routines), workload, 1)[0]
                nat_t = native_cache[key]
                row += [fmt(ref_t), fmt(nat_t), ratio(ref_t, nat_t)]
            rows.append(row)
            print(f"  n={n} rows={count} done", file=sys.stderr)
    print("scaling: one pca call (fault on variable 0), seconds")
    print(table(header, rows))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=5000, help="rows drawn per pca call")
    parser.add_argument("--vars", type=int, default=9, help="number of model variables")
    parser.add_argument("--repeat", type=int, default=3, help="runs per timing; the best is shown")
    parser.add_argument("--history", type=int, default=288, help="rows of history to draw from")
    parser.add_argument("--seed", type=int, default=20240101)
    parser.add_argument(
        "--native-recon",
        action="store_true",
        help="also time the native recon routines (fast path) and the all-numpy baseline",
    )
    parser.add_argument(
        "--scaling",
        action="store_true",
        help="add the table over n in {9, 20, 52, 100} and rows in {1000, 5000, 20000}",
    )
    args = parser.parse_args(argv)
    if args.vars < 2 or args.rows < 1 or args.repeat < 1 or args.history < 1:
        parser.error("--vars must be at least 2, --rows, --repeat and --history at least 1")

    print(f"Python {sys.version.split()[0]}, numpy {np.__version__}")
    main_table(args)
    if args.scaling:
        print()
        scaling_table(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
