// Numerics of the assessment that surround the per-row estimation: scoring of
// a row's candidate set against the injected faults, the closing rates, the
// reconstruction and its precision, and the host's rounding. Pure C++.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace skarvel::core {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// numpy's around(x, 3): x·1000 rounded to the nearest integer (ties to even),
// divided by 1000.
inline double round3(double x) noexcept {
    const double y = x * 1000.0;
    // Adding and taking away 2^52 leaves the nearest integer, ties to even (the
    // default rounding mode); values from 2^52 on, infinities and NaN are
    // integral or pass through as they are.
    constexpr double two52 = 4503599627370496.0;
    const double a = std::fabs(y);
    if (!(a < two52)) return y / 1000.0;
    return std::copysign((a + two52) - two52, y) / 1000.0;
}

// Sum of floats as the host's built-in sum() forms it: left to right, or with
// the running compensation that newer hosts apply.
double host_float_sum(std::span<const double> values, bool compensated) noexcept;

// Per-call scoring state: the faulty variables and, per faulty variable, the
// number of rows in which the diagnosis named it.
class Scoring {
  public:
    // `findex` ascending, `n` the number of model variables.
    Scoring(std::vector<long long> findex, long long n);

    const std::vector<long long>& findex() const noexcept { return findex_; }
    bool is_faulty(long long v) const noexcept {
        return v >= 0 && v < static_cast<long long>(faulty_.size()) && faulty_[static_cast<std::size_t>(v)];
    }
    // Scores one row whose final candidate set holds `index` (values as given,
    // duplicates and out-of-range values counted as the host would).
    void score_row(std::span<const long long> index);
    // Scores one row from outcomes computed elsewhere: `hits[k]` tells whether
    // findex[k] was named, `false_alarms` how many named entries are not faulty.
    void score_row(std::span<const unsigned char> hits, std::size_t false_alarms);

    // Adds the rows `later` scored (a copy of this scoring, made before any
    // row, that scored the rows following these).
    void append(const Scoring& later);

    const std::vector<long long>& hits() const noexcept { return hits_; }
    const std::vector<double>& all_far() const noexcept { return all_far_; }
    void reserve(std::size_t rows) { all_far_.reserve(rows); }

  private:
    std::vector<long long> findex_;
    std::vector<unsigned char> faulty_;  // faulty_[v] for 0 <= v <= max(findex)
    std::vector<long long> hits_;        // per entry of findex_
    std::vector<double> all_far_;
    double divisor_;
};

// Per-variable rates of the record: for v < n, the share of rows in which v
// was named when v is faulty, and FAR then; `faulty[v]` false gives zeros.
struct Rates {
    std::vector<double> fdr;
    std::vector<double> far;
    std::vector<unsigned char> faulty;  // v is a faulty variable
    bool any_faulty = false;
};
Rates closing_rates(const Scoring& scoring, long long n, long long rows, double far);

// A rows × cols matrix given by fewer values, repeated along an axis whose
// stored extent is 1 (numpy's broadcasting of a per-column vector, a single
// value, or a row).
struct Broadcast {
    std::vector<double> values;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
    double operator()(Eigen::Index r, Eigen::Index j) const noexcept {
        return values[static_cast<std::size_t>(r * row_stride + j * col_stride)];
    }
};

// Reconstruction and its errors. All matrices rows × cols; `mean` and `std`
// broadcast to that. `plots` lists rows written in as given (raw units):
// plot_rows[k] (cols values) replaces row plot_index[k], in order.
struct Reconstruction {
    RowMat real_error;              // data_origin − reconstruction
    std::vector<double> precision;  // mean absolute error per column
    std::vector<double> max_recon;  // per column, over beta_path (NaN propagates)
    std::vector<double> min_recon;
};
void reconstruct(const RowMat& data, const RowMat& fault_noise, const RowMat& beta_path,
                 const RowMat& data_origin, const Broadcast& mean, const Broadcast& std_dev,
                 std::span<const std::ptrdiff_t> plot_index, std::span<const double* const> plot_rows,
                 Reconstruction& out);

// The precision of that reconstruction alone, without its matrices: the same
// values as Reconstruction::precision. The errors of the rows before
// `summed_rows` (plot rows included) are summed already, in order, in `sums`
// (cols values, or empty when summed_rows is 0); rows from there up to
// `error_rows` of beta_path hold their row's errors (see add_row_errors()).
// The plot rows given for either are not read. With `point` in range, the
// precision of that column alone (NaN in the others): the sums, the errors'
// rows and the others' estimates are read there only.
std::vector<double> reconstruction_precision(const RowMat& data, const RowMat& fault_noise,
                                             const RowMat& beta_path, const RowMat& data_origin,
                                             const Broadcast& mean, const Broadcast& std_dev,
                                             std::span<const std::ptrdiff_t> plot_index,
                                             std::span<const double* const> plot_rows,
                                             Eigen::Index error_rows = 0, std::span<const double> sums = {},
                                             Eigen::Index summed_rows = 0, Eigen::Index point = -1);

// One entry of a row's reconstruction error, as add_row_errors() forms it:
// |origin − ((fault − estimate)·std + mean)|, fault the faulty row's entry.
inline double reconstruction_error(double fault, double estimate, double origin, double std_dev,
                                   double mean) noexcept {
    return std::fabs(origin - ((fault - estimate) * std_dev + mean));
}

// Row r's absolute reconstruction errors added to acc (cols values):
// acc[j] + |origin[j] − (((d[j] + noise[j]) − beta[j])·std + mean)|, with the
// row's own values (d, noise, beta, origin: row r of each matrix) and mean and
// std at (r, j). Added to zeros they are the errors that the precision sums.
void add_row_errors(const double* d, const double* noise, const double* beta, const double* origin,
                    const Broadcast& mean, const Broadcast& std_dev, Eigen::Index r, Eigen::Index cols,
                    double* acc) noexcept;
// The same errors written to out (which may be beta itself), bit for bit
// what adding them to zeros gives.
void row_errors(const double* d, const double* noise, const double* beta, const double* origin,
                const Broadcast& mean, const Broadcast& std_dev, Eigen::Index r, Eigen::Index cols,
                double* out) noexcept;

}  // namespace skarvel::core
