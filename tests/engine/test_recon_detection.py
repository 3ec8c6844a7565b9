"""Detection on a synthetic plant: the engine with the native recon routines.

A PCA model is trained with numpy on Gaussian data from a known latent model,
with the control limits from scipy.stats; the engine then assesses it with the
native Lars and diagnosis routines bound in its namespace, as the reference
host does.
"""

from __future__ import annotations

import numpy as np
import pytest
import scipy.stats as stats

import skarvel._recon_native as nat
import skarvel_recon

N_VARIABLES = 10
N_COMPONENTS = 3


def train(data: np.ndarray, K: int) -> tuple[dict, float]:
    """Model parameter block and the combined-index limit g·χ²_h(0.99)."""
    N, n = data.shape
    mean, std = data.mean(0), data.std(0, ddof=1)
    R = np.corrcoef(((data - mean) / std).T)
    lam, P = np.linalg.eigh(R)
    order = np.argsort(lam)[::-1]
    lam, P = lam[order], P[:, order]
    t2 = K * (N**2 - 1) / (N * (N - K)) * stats.f.ppf(0.99, K, N - K)
    theta = [np.sum(lam[K:] ** i) for i in (1, 2, 3)]
    h0 = 1 - 2 * theta[0] * theta[2] / (3 * theta[1] ** 2)
    c = stats.norm.ppf(0.99)
    q = theta[0] * (
        c * np.sqrt(2 * theta[1] * h0**2) / theta[0] + 1 + theta[1] * h0 * (h0 - 1) / theta[0] ** 2
    ) ** (1 / h0)
    II = np.where(np.arange(n) < K, (lam + 1e-5) * t2, q)
    PR = P @ np.diag(1 / II) @ P.T @ R
    g = np.trace(PR @ PR) / np.trace(PR)
    h = np.trace(PR) ** 2 / np.trace(PR @ PR)
    model = {
        "Train_X_mean": mean.tolist(),
        "Train_X_std": std.tolist(),
        "featValue": lam.tolist(),
        "featVec": P.tolist(),
        "K": K,
        "T2CUL_99": float(t2),
        "QCUL_99": float(q),
    }
    return model, float(g * stats.chi2.ppf(0.99, h))


@pytest.fixture(scope="module")
def plant():
    rng = np.random.default_rng(0)
    loadings = rng.standard_normal((N_VARIABLES, N_COMPONENTS))
    offset = rng.uniform(10, 50, N_VARIABLES)

    def draw(rows: int) -> np.ndarray:
        latent = rng.standard_normal((rows, N_COMPONENTS))
        return latent @ loadings.T + 0.5 * rng.standard_normal((rows, N_VARIABLES)) + offset

    model, limit = train(draw(2000), N_COMPONENTS)
    return model, limit, draw(300)


@pytest.fixture
def native_recon(monkeypatch):
    for name in (
        "Lars",
        "recon_fault_diagnosis_r",
        "recon_fault_diagnosis_r_c",
        "recon_fault_diagnosis_r_l",
    ):
        monkeypatch.setattr(skarvel_recon, name, getattr(nat, name))


def assess(model, limit, data, low_f, high_f, nfv):
    time_data = [[i] for i in range(len(data))]
    return skarvel_recon.pca(
        model, [], data, len(data), nfv, low_f, high_f, "FAI", limit, time_data, None
    )


@pytest.mark.usefixtures("native_recon")
def test_single_sensor_biases_of_four_deviations_are_found(plant):
    model, limit, data = plant
    std = np.array(model["Train_X_std"])
    for v in range(N_VARIABLES):
        amplitude = [0.0] * N_VARIABLES
        amplitude[v] = 4.0 * std[v]
        record = assess(model, limit, data, amplitude, amplitude, 1)
        assert record["fdr_variable"][v] >= 0.9, (v, record["fdr_variable"][v])
        assert record["far_variable"][v] <= 0.05, (v, record["far_variable"][v])


@pytest.mark.usefixtures("native_recon")
def test_fault_free_assessment_names_few_variables(plant):
    model, limit, data = plant
    zeros = [0.0] * N_VARIABLES
    record = assess(model, limit, data, zeros, zeros, 0)
    # No variable carries a fault, so the rates stay at their int 0; the
    # variables named in a row show as nonzero reconstruction errors (the
    # estimate, in raw units).
    assert record["fdr_variable"] == [0] * N_VARIABLES
    assert record["far_variable"] == [0] * N_VARIABLES
    error = np.array(record["error_data"])  # variables × rows
    assert error.shape == (N_VARIABLES, len(data))
    rows_named = (error != 0).any(axis=0)
    assert rows_named.mean() <= 0.05
    assert (error != 0).mean() <= 0.01
