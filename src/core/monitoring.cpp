/*
 * Turns a stored eigen-decomposition and two control limits into the matrices of three monitoring
 * indices. The clamped component count splits the loadings: the retained columns feed the T²
 * triple, their complement the SPE one, and the combined index weights all columns. Steps run in
 * dependency order, and a failed check returns at once, leaving the later fields untouched.
 */
#include "core/monitoring.hpp"

#include <cmath>

namespace skarvel::core {

Eigen::Index slice_count(long long k, Eigen::Index n) noexcept {
    if (k < 0) {
        // A negative k counts back from n: with n = 5, −2 gives 3 and −7 gives 0.
        long long m = static_cast<long long>(n) + k;
        return m > 0 ? static_cast<Eigen::Index>(m) : 0;
    }
    return k < static_cast<long long>(n) ? static_cast<Eigen::Index>(k) : n;
}

MonitoringStatus build_monitoring(const Vec& feat_value, const Mat& feat_vec, long long k_raw, double t2cul,
                                  double qcul, Monitoring& out) {
    const Eigen::Index n = feat_value.size();
    out.n = n;
    out.feat_value = feat_value.array() + 1e-5;
    out.feat_vec = feat_vec;
    const Eigen::Index k = slice_count(k_raw, n);
    out.k = k;
    out.select_vec = feat_vec.leftCols(k);
    out.c = Mat::Identity(n, n) - out.select_vec * out.select_vec.transpose();
    out.x_spe = out.c.transpose();
    out.diag_spe = Mat::Identity(n, n);

    // Pseudo-inverse of a diagonal matrix: singular values are |λ'|, cut off
    // at 1e-15 times the largest.
    const Vec lam = out.feat_value.head(k);
    for (Eigen::Index i = 0; i < k; ++i) {
        // Tested before the cut-off, since a NaN would compare false there, become 0 and be
        // reported as t2_not_positive_definite instead.
        if (!std::isfinite(lam[i])) return MonitoringStatus::svd_failed;
    }
    const double cutoff = k > 0 ? 1e-15 * lam.cwiseAbs().maxCoeff() : 0.0;
    out.diag_t2 = Mat::Zero(k, k);
    for (Eigen::Index i = 0; i < k; ++i) {
        out.diag_t2(i, i) = std::abs(lam[i]) > cutoff ? 1.0 / lam[i] : 0.0;
    }
    Vec l_t2(k);
    for (Eigen::Index i = 0; i < k; ++i) {
        const double d = out.diag_t2(i, i);
        if (!(d > 0.0)) return MonitoringStatus::t2_not_positive_definite;
        // The Cholesky factor of a diagonal matrix is its entrywise square root.
        l_t2[i] = std::sqrt(d);
    }
    out.d_t2 = out.select_vec;
    out.x_t2 = (out.d_t2 * l_t2.asDiagonal()).transpose();

    out.ii = out.feat_value;
    // With n = 4 and k = 2: λ'0·t2cul, λ'1·t2cul, qcul, qcul.
    for (Eigen::Index i = 0; i < n; ++i) out.ii[i] = i < k ? out.ii[i] * t2cul : qcul;
    out.diag_fai = Mat::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        if (out.ii[i] == 0.0) return MonitoringStatus::fai_singular;
        out.diag_fai(i, i) = 1.0 / out.ii[i];
    }
    Vec l_fai(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double d = out.diag_fai(i, i);
        // The negated test also rejects NaN, which passes the zero check above.
        if (!(d > 0.0)) return MonitoringStatus::fai_not_positive_definite;
        l_fai[i] = std::sqrt(d);
    }
    out.d_fai = feat_vec;
    out.x_fai = (out.d_fai * l_fai.asDiagonal()).transpose();

    out.s = out.x_spe * out.x_spe.transpose();
    out.phi = out.d_fai * out.diag_fai * out.d_fai.transpose();
    out.det_s = n > 0 ? Eigen::PartialPivLU<Mat>(out.s).determinant() : 1.0;
    out.det_phi = n > 0 ? Eigen::PartialPivLU<Mat>(out.phi).determinant() : 1.0;
    return MonitoringStatus::ok;
}

}  // namespace skarvel::core
