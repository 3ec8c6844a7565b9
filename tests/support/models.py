"""Hand-made model blocks shared by the tests."""

import numpy as np


def axis_model(n, K=1, std=1.0, mean=0.0, featValue=1.0, T2CUL_99=10.0, QCUL_99=5.0):
    """Loadings along the axes: component i is variable i (n may be 0 or 1)."""
    return {
        "Train_X_mean": [mean] * n,
        "Train_X_std": [std] * n,
        "featValue": [featValue] * n,
        "featVec": np.eye(n).tolist(),
        "K": K,
        "T2CUL_99": T2CUL_99,
        "QCUL_99": QCUL_99,
    }
