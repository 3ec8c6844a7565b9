// Monitoring matrices of a PCA model: the SPE, T² and combined-index triples
// (direction D, diagonal weight W, transform X with XᵀX = D·W·Dᵀ), derived once
// per assessment from the stored eigen-decomposition and control limits.
#pragma once

#include <Eigen/Dense>

namespace skarvel::core {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

struct Monitoring {
    Eigen::Index n = 0;  // number of variables (entries of featValue)
    Eigen::Index k = 0;  // retained components actually selected
    Vec feat_value;      // eigenvalues + 1e-5
    Mat feat_vec;        // n×n loadings as stored
    Mat select_vec;      // P: first k columns of feat_vec (n×k)
    Mat c;               // C_ = I − P·Pᵀ
    Mat x_spe;           // C_ᵀ
    Mat diag_spe;        // I
    Mat diag_t2;         // pinv(diag(λ'[0..k)))  (k×k)
    Mat d_t2;            // P
    Mat x_t2;            // (D_T2·chol(DIAG_T2))ᵀ  (k×n)
    Vec ii;              // λ'·T2CUL_99 for i < k, QCUL_99 for i ≥ k
    Mat diag_fai;        // diag(1/II)
    Mat d_fai;           // feat_vec
    Mat x_fai;           // (D_Fai·chol(DIAG_Fai))ᵀ
    Mat s;               // SPE matrix X_SPE·X_SPEᵀ
    Mat phi;             // combined-index matrix D_Fai·DIAG_Fai·D_Faiᵀ
    double det_s = 0.0;
    double det_phi = 0.0;
};

enum class MonitoringStatus {
    ok,
    svd_failed,                // non-finite retained eigenvalue in the pseudo-inverse
    t2_not_positive_definite,  // Cholesky of DIAG_T2
    fai_singular,              // diag(II) has a zero entry
    fai_not_positive_definite  // Cholesky of DIAG_Fai
};

// Number of columns that Python's slice [:k] selects from n.
Eigen::Index slice_count(long long k, Eigen::Index n) noexcept;

// Builds every derived quantity. `feat_vec` must be n×n with n = feat_value.size().
// On failure `out` is partially filled and must not be used.
MonitoringStatus build_monitoring(const Vec& feat_value, const Mat& feat_vec, long long k, double t2cul,
                                  double qcul, Monitoring& out);

// Size class of the diagnosis from the number of entries of the lower
// amplitude list.
inline int para_length(long long entries) noexcept {
    return entries >= 12 ? 3 : (entries >= 7 ? 2 : 1);
}

}  // namespace skarvel::core
