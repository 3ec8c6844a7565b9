"""Test stand-in for a host's recon sibling: simple deterministic routines.

Lars returns the least-squares style estimate "the faulty row itself where it is
large", which is enough to exercise every path of the engine; the diagnosis
routines leave the estimate alone. Tests rebind these names in the module
namespace when they need other behaviour.
"""

import numpy as np


def Lars(X, y, D, W, max_iter, limit, lock):
    y = np.asarray(y, dtype=float).ravel()
    est = np.where(np.abs(y) > 3.0, y, 0.0)
    for i in lock:
        est[int(i)] = 0.0
    path = np.vstack([np.zeros_like(est), est])
    return path, [int(i) for i in np.nonzero(est)[0]]


def recon_fault_diagnosis_r(y, S, limit, pairs, model, exhaustive, S2, lock, selectVec, rbc):
    return [], "no change"


def recon_fault_diagnosis_r_c(
    y, Phi, limit, pairs, model, exhaustive, S, lock, selectVec, rbc=None
):
    return [], "no change"


def recon_fault_diagnosis_r_l(y, M, index):
    y = np.asarray(y, dtype=float).ravel()
    est = np.zeros((y.size, 1))
    for i in index:
        est[int(i), 0] = y[int(i)]
    return est, list(index)
