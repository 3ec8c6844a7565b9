"""The row loop's dense kernels have a build for processors with AVX2 (its
matrix products also one for AVX-512) and a generic one; all must give the
same bits. SKARVEL_GENERIC_KERNELS=1 forces the generic build and
SKARVEL_NO_AVX512=1 keeps the products at AVX2, in a fresh process, so the
builds are compared on one machine (on a processor without AVX2 both runs of
the first comparison take the generic build)."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest


def has_avx512() -> bool:
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as info:
            return any(line.startswith("flags") and " avx512f" in line for line in info)
    except OSError:
        return False


# Lars on problems whose sizes reach every block of the kernels: fewer rows
# than one vector, a remainder after whole vectors, one column block (below
# 128 columns) and several; locked columns leave zero norms to skip.
SCRIPT = r"""
import pickle, sys
import numpy as np
from skarvel import _recon_native as native

out = []
for n in (3, 17, 33, 64, 130):
    rng = np.random.default_rng(n)
    X = rng.standard_normal((n + 5, n))
    X[:, 0] *= 1e-3
    eye = np.eye(n)
    for k in range(6):
        y = rng.standard_normal(n) * (1 + k)
        y[k % n] += 8.0
        lock = [1] if k % 2 else []
        path, order = native.Lars(X, y, eye, eye, 50000, float(n) / (k + 1), lock)
        out.append((n, k, path.tobytes(), path.shape, list(order)))
sys.stdout.buffer.write(pickle.dumps(out))
"""


def run(generic: bool, script: str = SCRIPT, switch: str = "SKARVEL_GENERIC_KERNELS") -> bytes:
    env = dict(os.environ)
    env.pop(switch, None)
    if generic:
        env[switch] = "1"
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout


@pytest.mark.skipif(
    sys.platform == "win32", reason="the kernels' second build is for x86-64 Unix compilers"
)
def test_generic_and_avx2_kernels_give_the_same_bits() -> None:
    import pickle

    fast, generic = run(False), run(True)
    paths = pickle.loads(fast)
    # The problems take real paths (more than the zero row), so the
    # comparison covers the kernels' arithmetic.
    assert sum(shape[0] > 2 for _, _, _, shape, _ in paths) >= len(paths) // 2
    assert fast == generic


# The row loop forms the index's products for four rows at once (two, or one,
# for the last rows); whole pca records on models whose sizes reach every
# block of those kernels (one column block and several, rests of one to
# seven rows, whole vectors only, more rows than one pass takes), with row
# counts that end in a group of two and of one.
ROW_LOOP = r"""
import pickle, random, sys
import numpy as np
from skarvel import host
host.activate()
import skarvel_recon
from skarvel import _recon_native as native
from skarvel.monitoring.train import train_model

for name in ("Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_c", "recon_fault_diagnosis_r_l"):
    setattr(skarvel_recon, name, getattr(native, name))
out = []
for n in (3, 6, 17, 33, 40, 48, 130):
    rng = np.random.default_rng(n)
    latent = max(1, n // 3)
    a = rng.standard_normal((n, latent))
    def draw(rows):
        return rng.standard_normal((rows, latent)) @ a.T + 0.3 * rng.standard_normal((rows, n))
    record = train_model(draw(600), [f"P{i}" for i in range(n)], [("2021-01-01 00:00:00", "2021-01-02 00:00:00")])
    model = record["para"]["Model_info"]
    data = draw(400)
    std = np.asarray(model["Train_X_std"], dtype=float)
    low, high = [0.0] * n, [0.0] * n
    low[0], high[0] = 2.0 * std[0], 6.0 * std[0]
    stamps = [[f"t{i}"] for i in range(len(data))]
    for test_type, rows in (("FAI", 301), ("SPE", 302), ("T2", 301), ("FAI", 302)):
        random.seed(n)
        np.random.seed(n)
        limit = float(model["T2CUL_99"]) if test_type == "T2" else 3.0
        rec = skarvel_recon.pca(model, [], data, rows, 1, low, high, test_type, limit, stamps, False, False)
        out.append((n, test_type, rows, rec))
sys.stdout.buffer.write(pickle.dumps(out))
"""


@pytest.mark.skipif(
    sys.platform == "win32", reason="the kernels' second build is for x86-64 Unix compilers"
)
def test_the_row_loop_gives_the_same_records_on_both_kernel_builds() -> None:
    fast, generic = run(False, ROW_LOOP), run(True, ROW_LOOP)
    assert fast == generic


# Lars stops where the index meets the limit. Where that is certain to come
# before the segment's next breakpoint, the breakpoint itself is not worked
# out; these problems put the limit at, just around and between the index's
# values at the breakpoints of the full path (where "certain" is decided by a
# hair), on plain, correlated (variables leave the path) and locked columns.
NEAR_BREAKPOINTS = r"""
import pickle, sys
import numpy as np
from skarvel import _recon_native as native

out = []
stops = 0
for n in (3, 8, 17, 33, 64):
    rng = np.random.default_rng(100 + n)
    for case in range(4):
        X = rng.standard_normal((n + 4, n))
        if case == 1:
            X[:, 1:] += 0.9 * X[:, :1]  # correlated: drops along the path
        eye = np.eye(n)
        y = rng.standard_normal(n) * 2.0
        y[case % n] += 6.0
        lock = [n - 1] if case == 2 else []
        full, _ = native.Lars(X, y, eye, eye, 50000, 0.0, lock)
        levels = [float(np.sum((X @ (y - f)) ** 2)) for f in full]
        limits = set()
        for a, b in zip(levels, levels[1:]):
            limits.add((a + b) / 2)
            for j in (a, b):
                for rel in (0.0, 1e-15, 1e-12, 1e-9, 1e-6, 1e-3):
                    limits.update((j * (1 + rel), j * (1 - rel)))
        for limit in sorted(limits):
            path, order = native.Lars(X, y, eye, eye, 50000, limit, lock)
            stops += path.shape[0] > 1
            out.append((n, case, limit, path.tobytes(), path.shape, list(order)))
assert stops > 1000, stops
sys.stdout.buffer.write(pickle.dumps(out))
"""


def test_the_shortcut_to_the_limit_gives_the_bits_of_the_full_search() -> None:
    shortcut = run(False, NEAR_BREAKPOINTS, "SKARVEL_LARS_ALL_BREAKPOINTS")
    every = run(True, NEAR_BREAKPOINTS, "SKARVEL_LARS_ALL_BREAKPOINTS")
    assert shortcut == every


@pytest.mark.skipif(
    not has_avx512(), reason="this processor has no AVX-512: its build cannot run here"
)
@pytest.mark.parametrize("script", [SCRIPT, ROW_LOOP], ids=["lars", "row-loop"])
def test_the_avx512_products_give_the_bits_of_the_avx2_ones(script: str) -> None:
    assert run(False, script) == run(True, script, "SKARVEL_NO_AVX512")
