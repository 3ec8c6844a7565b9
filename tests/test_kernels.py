"""The row loop's dense kernels have a build for processors with AVX2 and a
generic one; both must give the same bits. SKARVEL_GENERIC_KERNELS=1 forces
the generic build in a fresh process, so the two are compared on one machine
(on a processor without AVX2 both runs take the generic build)."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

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


def run(generic: bool) -> bytes:
    env = dict(os.environ)
    env.pop("SKARVEL_GENERIC_KERNELS", None)
    if generic:
        env["SKARVEL_GENERIC_KERNELS"] = "1"
    done = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, timeout=120)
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
