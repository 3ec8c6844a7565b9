/*
 * Measures how well a diagnosis finds injected faults and how closely a reconstruction follows the
 * original data. Scoring is built from the faulty variables, takes one row at a time through
 * either score_row overload, and can take over a later block of rows through append; closing_rates
 * then turns its hit counts into per-variable shares. reconstruct forms the full error matrix,
 * while reconstruction_precision reaches the column means without storing it and can start from
 * rows already summed or already turned into errors. Column sums run in row order in both, because
 * another order could round differently.
 */
#include "core/assessment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/kernels.hpp"

namespace skarvel::core {

// The compensated path collects the rounding losses in c and adds them once at the end. For 1e16,
// 1, -1e16 the 1 vanishes from sum but is kept in c, so the result is 1 where plain summing gives
// 0. Empty input gives 0 either way.
double host_float_sum(std::span<const double> values, bool compensated) noexcept {
    double sum = 0.0;
    if (!compensated) {
        for (double v : values) sum += v;
        return sum;
    }
    // Neumaier's variant, as the built-in sum of newer hosts applies to floats.
    double c = 0.0;
    for (double v : values) {
        const double t = sum + v;
        // The larger operand comes first in the subtraction, since the bits t lost are low bits of
        // the smaller one. Swapped, the lost part could itself be rounded away.
        if (std::fabs(sum) >= std::fabs(v)) {
            c += (sum - t) + v;
        } else {
            c += (v - t) + sum;
        }
        sum = t;
    }
    // Once sum has overflowed to an infinity, c becomes infinite or NaN as well. Leaving it out
    // keeps the infinity as the result instead of turning it into NaN.
    if (c != 0.0 && std::isfinite(c)) sum += c;
    return sum;
}

// Builds a flag table up to the largest entry, so is_faulty is a lookup: findex 2, 5 gives six
// flags with 2 and 5 set. An empty findex leaves top at -1 and the table empty. Entries must not
// be negative, since each is used directly as an index.
Scoring::Scoring(std::vector<long long> findex, long long n) : findex_(std::move(findex)) {
    long long top = -1;
    for (long long v : findex_) top = std::max(top, v);
    faulty_.assign(static_cast<std::size_t>(top + 1), 0);
    for (long long v : findex_) faulty_[static_cast<std::size_t>(v)] = 1;
    hits_.assign(findex_.size(), 0);
    // The small term keeps the divisor above zero when all n variables are faulty. With n = 10 and
    // two faulty variables it is 8.0001.
    divisor_ = static_cast<double>(n - static_cast<long long>(findex_.size())) + 0.0001;
}

// Repeats count differently on the two sides: each non-faulty entry adds a false alarm, but a
// faulty variable gains at most one hit per row. With findex 2, 5 and index 2, 2, 7, 7 the row has
// two false alarms and one hit, for 2.
void Scoring::score_row(std::span<const long long> index) {
    std::size_t false_alarms = 0;
    for (long long x : index) {
        if (!is_faulty(x)) ++false_alarms;
    }
    // findex is ascending, so a variable is named when one index entry equals it.
    for (std::size_t k = 0; k < findex_.size(); ++k) {
        const long long v = findex_[k];
        if (std::find(index.begin(), index.end(), v) != index.end()) ++hits_[k];
    }
    all_far_.push_back(static_cast<double>(false_alarms) / divisor_);
}

// Leaves the same state as the other overload, so the two can be mixed between rows. Entries of
// findex_ beyond the end of `hits` count as not named.
void Scoring::score_row(std::span<const unsigned char> hits, std::size_t false_alarms) {
    for (std::size_t k = 0; k < findex_.size() && k < hits.size(); ++k) {
        if (hits[k]) ++hits_[k];
    }
    all_far_.push_back(static_cast<double>(false_alarms) / divisor_);
}

// Hits are added by position, so both scorings need the same findex in the same order. Any row
// scored before `later` was copied would be counted twice.
void Scoring::append(const Scoring& later) {
    for (std::size_t k = 0; k < hits_.size() && k < later.hits_.size(); ++k) hits_[k] += later.hits_[k];
    all_far_.insert(all_far_.end(), later.all_far_.begin(), later.all_far_.end());
}

// Turns hit counts into shares of rows: 3 hits in 4 rows give 0.75. A negative n gives empty
// vectors, and the division is done in double, so zero rows yield NaN rather than an integer trap.
Rates closing_rates(const Scoring& scoring, long long n, long long rows, double far) {
    Rates out;
    const auto count = static_cast<std::size_t>(std::max(n, 0LL));
    out.fdr.assign(count, 0.0);
    out.far.assign(count, 0.0);
    out.faulty.assign(count, 0);
    const auto& findex = scoring.findex();
    for (std::size_t k = 0; k < findex.size(); ++k) {
        const long long v = findex[k];
        // A faulty variable outside 0 .. n - 1 has no slot in the result. It is passed over and
        // does not set any_faulty.
        if (v < 0 || v >= n) continue;
        const auto i = static_cast<std::size_t>(v);
        out.faulty[i] = 1;
        out.any_faulty = true;
        // Every faulty variable holds one outcome per row.
        out.fdr[i] = static_cast<double>(scoring.hits()[k]) / static_cast<double>(rows);
        out.far[i] = far;
    }
    return out;
}

namespace {

// numpy's maximum/minimum reductions propagate NaN.
double nan_max(double a, double b) noexcept {
    // A NaN in a is returned by the first test; a NaN in b makes a >= b false, so b is returned.
    // nan_min works the same way.
    return (std::isnan(a) || a >= b) ? a : b;
}
double nan_min(double a, double b) noexcept {
    return (std::isnan(a) || a <= b) ? a : b;
}

}  // namespace

// Works in three passes whose order matters: errors for all rows, then the plot rows written over
// them, then the column means of what stands there. The vectors in `out` are assigned afresh, so
// one object can serve several calls.
void reconstruct(const RowMat& data, const RowMat& fault_noise, const RowMat& beta_path,
                 const RowMat& data_origin, const Broadcast& mean, const Broadcast& std_dev,
                 std::span<const std::ptrdiff_t> plot_index, std::span<const double* const> plot_rows,
                 Reconstruction& out) {
    const Eigen::Index rows = data.rows();
    const Eigen::Index cols = data.cols();
    const auto ucols = static_cast<std::size_t>(cols);
    // data_origin − recon, recon = ((data + noise) − beta_path)·std + mean
    // with the plot rows written over it in order (a later one wins). All
    // matrices are row-major and walked in storage order.
    out.real_error.resize(rows, cols);
    for (Eigen::Index r = 0; r < rows; ++r) {
        const double* d = data.data() + r * cols;
        const double* noise = fault_noise.data() + r * cols;
        const double* beta = beta_path.data() + r * cols;
        const double* origin = data_origin.data() + r * cols;
        // A row_stride of 0 makes every r point at the same stored values, and a col_stride of 0
        // repeats one value along the row.
        const double* m = mean.values.data() + r * mean.row_stride;
        const double* sd = std_dev.values.data() + r * std_dev.row_stride;
        double* err = out.real_error.data() + r * cols;
        for (Eigen::Index j = 0; j < cols; ++j) {
            const double fault = d[j] + noise[j];
            const double final_value = fault - beta[j];
            err[j] = origin[j] - (final_value * sd[j * std_dev.col_stride] + m[j * mean.col_stride]);
        }
    }
    // Plot rows are already in raw units, so they are compared with data_origin directly, without
    // scaling by std or adding mean. Each index must name an existing row.
    for (std::size_t k = 0; k < plot_index.size() && k < plot_rows.size(); ++k) {
        const double* row = plot_rows[k];
        for (Eigen::Index j = 0; j < cols; ++j)
            out.real_error(plot_index[k], j) = data_origin(plot_index[k], j) - row[j];
    }
    // Row by row, the order in which numpy reduces along the first axis.
    out.precision.assign(ucols, 0.0);
    for (Eigen::Index r = 0; r < rows; ++r) {
        const double* err = out.real_error.data() + r * cols;
        for (std::size_t j = 0; j < ucols; ++j) out.precision[j] += std::fabs(err[j]);
    }
    for (auto& p : out.precision) p /= static_cast<double>(rows);

    // Per column over the rows in order (NaN propagates).
    out.max_recon.assign(ucols, std::numeric_limits<double>::quiet_NaN());
    out.min_recon.assign(ucols, std::numeric_limits<double>::quiet_NaN());
    // Without rows the extremes stay NaN, and precision is 0 / 0, NaN too. Past this point row 0
    // exists and can seed both extremes.
    if (rows == 0) return;
    for (std::size_t j = 0; j < ucols; ++j) {
        out.max_recon[j] = out.min_recon[j] = beta_path(0, static_cast<Eigen::Index>(j));
    }
    for (Eigen::Index r = 1; r < rows; ++r) {
        const double* beta = beta_path.data() + r * cols;
        for (std::size_t j = 0; j < ucols; ++j) {
            out.max_recon[j] = nan_max(out.max_recon[j], beta[j]);
            out.min_recon[j] = nan_min(out.min_recon[j], beta[j]);
        }
    }
}

namespace {

template <bool accumulate>
void row_errors_into(const double* d, const double* noise, const double* beta, const double* origin,
                     const Broadcast& mean, const Broadcast& std_dev, Eigen::Index r, Eigen::Index cols,
                     double* acc) noexcept {
    const double* m = mean.values.data() + r * mean.row_stride;
    const double* sd = std_dev.values.data() + r * std_dev.row_stride;
    // The kernels read sd and m as cols consecutive values, so both strides must be 1. A single
    // value repeated along the row takes the loop below, which does the same operations in the
    // same order.
    if (mean.col_stride == 1 && std_dev.col_stride == 1) {
        if constexpr (accumulate) {
            kernels::add_reconstruction_errors(d, noise, beta, origin, sd, m, cols, acc);
        } else {
            kernels::reconstruction_errors(d, noise, beta, origin, sd, m, cols, acc);
        }
        return;
    }
    for (Eigen::Index j = 0; j < cols; ++j) {
        const double err = reconstruction_error(d[j] + noise[j], beta[j], origin[j],
                                                sd[j * std_dev.col_stride], m[j * mean.col_stride]);
        if constexpr (accumulate) {
            acc[j] += err;
        } else {
            acc[j] = err;
        }
    }
}

}  // namespace

void add_row_errors(const double* d, const double* noise, const double* beta, const double* origin,
                    const Broadcast& mean, const Broadcast& std_dev, Eigen::Index r, Eigen::Index cols,
                    double* acc) noexcept {
    row_errors_into<true>(d, noise, beta, origin, mean, std_dev, r, cols, acc);
}

void row_errors(const double* d, const double* noise, const double* beta, const double* origin,
                const Broadcast& mean, const Broadcast& std_dev, Eigen::Index r, Eigen::Index cols,
                double* out) noexcept {
    row_errors_into<false>(d, noise, beta, origin, mean, std_dev, r, cols, out);
}

// Splits the rows into three ranges: those already in `sums`, those whose errors stand in
// beta_path, and those still to be formed. With 10 rows, error_rows 6 and summed_rows 4, rows 0 to
// 3 come from sums, 4 and 5 from beta_path, and 6 to 9 are computed.
std::vector<double> reconstruction_precision(const RowMat& data, const RowMat& fault_noise,
                                             const RowMat& beta_path, const RowMat& data_origin,
                                             const Broadcast& mean, const Broadcast& std_dev,
                                             std::span<const std::ptrdiff_t> plot_index,
                                             std::span<const double* const> plot_rows,
                                             Eigen::Index error_rows, std::span<const double> sums,
                                             Eigen::Index summed_rows, Eigen::Index point) {
    const Eigen::Index rows = data.rows();
    const Eigen::Index cols = data.cols();
    // The row written over each row, if any: the last one given for it.
    std::vector<const double*> written(static_cast<std::size_t>(rows), nullptr);
    for (std::size_t k = 0; k < plot_index.size() && k < plot_rows.size(); ++k)
        written[static_cast<std::size_t>(plot_index[k])] = plot_rows[k];
    // The errors of reconstruct(), formed by the same operations, summed in
    // the same order.
    std::vector<double> precision(static_cast<std::size_t>(cols), 0.0);
    // Clamping keeps 0 <= summed <= formed <= rows, which the loops below rely on to cover each
    // row exactly once.
    const Eigen::Index formed = std::min(std::max<Eigen::Index>(error_rows, 0), rows);
    Eigen::Index summed = 0;
    // When `sums` does not have cols values, summed stays 0 and the rows up to `formed` are all
    // added from beta_path instead.
    if (static_cast<Eigen::Index>(sums.size()) == cols) {
        summed = std::min(std::max<Eigen::Index>(summed_rows, 0), formed);
        if (summed > 0) precision.assign(sums.begin(), sums.end());
    }
    // The single-column case follows the same three ranges in the same order as the full case, but
    // touches one entry per row.
    if (point >= 0 && point < cols) {
        const auto t = static_cast<std::size_t>(point);
        double sum = precision[t];
        for (Eigen::Index r = summed; r < formed; ++r) sum += beta_path(r, point);
        for (Eigen::Index r = formed; r < rows; ++r) {
            const double origin = data_origin(r, point);
            if (const double* row = written[static_cast<std::size_t>(r)]; row != nullptr) {
                sum += std::fabs(origin - row[point]);
                continue;
            }
            sum += reconstruction_error(data(r, point) + fault_noise(r, point), beta_path(r, point), origin,
                                        std_dev(r, point), mean(r, point));
        }
        // The other columns may still hold partial sums, so the whole vector is reset. The wanted
        // start value was already copied into `sum`.
        precision.assign(static_cast<std::size_t>(cols), std::numeric_limits<double>::quiet_NaN());
        precision[t] = sum / static_cast<double>(rows);
        return precision;
    }
    // These rows of beta_path hold absolute errors rather than estimates, so they are added as
    // they are.
    for (Eigen::Index r = summed; r < formed; ++r) {
        const double* errors = beta_path.data() + r * cols;
        for (Eigen::Index j = 0; j < cols; ++j) precision[static_cast<std::size_t>(j)] += errors[j];
    }
    for (Eigen::Index r = formed; r < rows; ++r) {
        const double* origin = data_origin.data() + r * cols;
        if (const double* row = written[static_cast<std::size_t>(r)]; row != nullptr) {
            for (Eigen::Index j = 0; j < cols; ++j)
                precision[static_cast<std::size_t>(j)] += std::fabs(origin[j] - row[j]);
            continue;
        }
        add_row_errors(data.data() + r * cols, fault_noise.data() + r * cols, beta_path.data() + r * cols,
                       origin, mean, std_dev, r, cols, precision.data());
    }
    for (auto& p : precision) p /= static_cast<double>(rows);
    return precision;
}

}  // namespace skarvel::core
