// Sensor-fault estimation and reconstruction-based diagnosis on a quadratic
// monitoring index J(z) = zᵀ·M·z (SPE, T² or the combined index), pure Eigen.
//
// Conventions shared by every routine here:
//   * n variables; y is a standardised faulty row of n values.
//   * M is the n×n matrix of the index (XᵀX = D·W·Dᵀ for the statistic's
//     triple). It is used through its symmetric part (M + Mᵀ)/2, which defines
//     the same index.
//   * For a set Ξ of variables, f_Ξ = (ΞᵀMΞ)⁺ΞᵀMy (pseudo-inverse, singular
//     values up to 1e-15 of the largest count as zero) is the least-squares
//     fault magnitude along Ξ, and J(y − Ξ·f_Ξ) the reconstructed index.
//   * A lock mask has n bytes, nonzero for a variable that may not be taken as
//     faulty; an empty span means nothing is locked.
//   * Workspaces are sized once for n and reused: with a workspace of the
//     right size the routines do not allocate on the heap in the usual case
//     (a numerically singular sub-problem falls back to an eigen-decomposition,
//     and a Lars path longer than the reserved rows grows its buffer).
//   * Every routine checks the sizes and ranges it relies on and reports a
//     Status instead of failing; callers turn it into their own error. Values
//     are expected finite: the Python layer rejects NaN and infinities before
//     calling in.
//   * No global state: a workspace and a result belong to one thread at a
//     time; the routines may run without the interpreter lock.
//
// The Python entries of skarvel._recon_native are thin layers over these; a
// caller that wants their exact results calls:
//   Lars(X, y, D, W, max_iter, limit, lock)
//       gram_row_major(X) then lars(M, y, max_iter, limit, lock mask);
//       returns (path rows 0..rows−1, entry_order). D and W are only checked.
//   recon_fault_diagnosis_r / _r_c(y, M, limit, pairs, model, exhaustive, S, lock, selectVec, rbc)
//       diagnose(M, y, {limit, pair indices and magnitudes, lock mask, rbc or
//       empty, truth of exhaustive, default_subset_bound, Train_X_mean,
//       Train_X_std}); no_change -> ([], "no fault"), plot -> (raw_row,
//       "plot"), found -> (estimate as n×1, subset as an int64 array).
//   recon_fault_diagnosis_r_l(y, M, index)
//       reconstruct_along(M, y, index) -> (estimate as n×1, index as given).
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace skarvel::core::recon {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;
using Index = Eigen::Index;
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatRef = Eigen::Ref<const Mat>;
using VecRef = Eigen::Ref<const Vec>;

// Interface revision of this header; the native module's capsule carries it.
inline constexpr int api_version = 1;

// Exhaustive subset search runs for a subset size only while the number of
// subsets of that size stays below this bound; larger sizes are searched
// greedily (largest reconstruction-based contribution first).
inline constexpr Index default_subset_bound = 5000;

enum class Status {
    ok,
    empty,               // n == 0
    bad_shape,           // a matrix or vector does not have the expected size
    index_out_of_range,  // a variable position outside 0..n−1
    negative_count,      // a negative iteration count
    not_finite,          // NaN or an infinity where a finite value is needed
    overflow,            // a derived quantity (e.g. XᵀX) overflowed
};

// Short English description of a status, for messages.
const char* describe(Status s) noexcept;

// ---------------------------------------------------------------------------
// Fault estimation by least angle regression (lasso variant)

// M := XᵀX for a k×n transform X stored row by row (k rows of n values, as
// numpy's C order), exactly symmetric; the same bits as the Python entry Lars
// computes. `m` is resized to n×n (no allocation when it already has that
// size). Returns overflow when an entry is not finite.
Status gram_row_major(const double* x, Index k, Index n, Mat& m);

// What a variable is to the regression.
enum class VarState : unsigned char {
    free,      // may enter
    active,    // in the active set
    unusable,  // locked, or invisible to the index
    excluded,  // its column lies in the span of the active ones (until one leaves)
};

// The norms and states of the columns for one M and lock mask, found by
// lars_columns(); never changed once made, so workspaces may share them.
struct LarsColumns {
    Vec norm;
    std::vector<VarState> state;
};

struct LarsWorkspace {
    LarsWorkspace() = default;
    explicit LarsWorkspace(Index n) { resize(n); }
    void resize(Index n);
    Index size() const noexcept { return n; }
    // A workspace of the same size with the same columns (shared), its
    // buffers sized but not copied: for another thread's rows.
    LarsWorkspace shared_copy() const;

    // Internal buffers, sized by resize().
    Index n = 0;
    Vec norm;                       // √m_ii, 0 for a column the index cannot see or a locked one
    Vec corr;                       // correlations of the normalised columns with the residual
    Vec coef;                       // coefficients of the normalised columns
    Vec dir;                        // equiangular direction in coefficient space (active entries)
    Vec gdir;                       // G·dir for every column
    Vec mu;                         // M·u, u the change of f per unit step
    Vec resid;                      // y − f in variable units
    Vec mresid;                     // M·(y − f)
    Vec fvec;                       // current estimate f in variable units
    Mat chol;                       // Cholesky factor of the active Gram matrix (leading block)
    Vec tmp;                        // triangular solves
    Vec up, down;                   // steps at which each free correlation catches up, from above and below
    std::vector<int> active;        // active variables, in order of entry
    std::vector<signed char> sign;  // sign of each active variable's correlation (by position in `active`)
    std::vector<VarState> state;    // per variable
    // Set by lars_columns(): the columns for the one M and lock mask that
    // every following lars() call uses.
    std::shared_ptr<const LarsColumns> columns;
    bool norm_is_columns = false;  // `norm` holds columns->norm already
};

struct LarsResult {
    // Rows 0..rows−1 of `path` hold the path: row 0 zeros, one row per
    // breakpoint, the last row the estimate f (variable units). The buffer may
    // hold more rows than are used.
    RowMat path;
    Index rows = 0;
    // Active variables at the end of the path, in order of entry.
    std::vector<int> entry_order;
    // J(y − f) at the last row.
    double index_value = 0.0;
    // Set false by a caller that reads the estimate alone: the breakpoints
    // are then not copied out, `path` is left as it is (rows 0), and the
    // estimate is the workspace's `fvec` until the next call.
    bool whole_path = true;

    auto estimate() const { return path.row(rows - 1); }
};

// Lasso-LARS of X·y on the unit-normalised columns X·e_i of the unlocked
// variables that the index can see, given through M = XᵀX (use
// gram_row_major()).
// Follows the piecewise-linear path from f = 0 and stops at the first point
// where J(y − f) ≤ limit (inside the last segment, by solving the quadratic in
// the step length); J(y) ≤ limit gives the single zero row. Without reaching
// the limit, the path ends after `max_iter` steps or at the least-squares
// solution. Locked variables are zero in every row. `m` must be exactly
// symmetric (gram_row_major() makes it so).
// `product`, when given, is M·y as kernels::matvec() (or matvec2()) gives
// it, made by a caller that formed it for several rows at once.
Status lars(const MatRef& m, const VecRef& y, long long max_iter, double limit,
            std::span<const unsigned char> locked, LarsWorkspace& ws, LarsResult& out,
            const double* product = nullptr);

// The columns' norms √m_ii and which of them the regression may use, found
// once for many rows of the same M and lock mask: lars() calls with this
// workspace then take them as they are (the same values it would find).
// Resizing the workspace forgets them.
Status lars_columns(const MatRef& m, std::span<const unsigned char> locked, LarsWorkspace& ws);

// ---------------------------------------------------------------------------
// Reconstruction-based diagnosis

struct DiagnosisWorkspace {
    DiagnosisWorkspace() = default;
    explicit DiagnosisWorkspace(Index n) { resize(n); }
    void resize(Index n);
    Index size() const noexcept { return n; }
    // A workspace of the same size with the same index matrix (shared), its
    // buffers sized but not copied: for another thread's rows.
    DiagnosisWorkspace shared_copy() const;

    // Internal buffers, sized by resize().
    Index n = 0;
    std::shared_ptr<const Mat> msym;  // (M + Mᵀ)/2, made by set_index_matrix(); never changed
    Vec my;                           // Msym·y
    double jy = 0.0;                  // J(y)
    Mat g;                            // ΞᵀMΞ of the subset under test (leading block)
    Vec b;                            // ΞᵀMy
    Vec f;                            // f_Ξ
    Vec z;                            // partially reconstructed row
    Vec mz;                           // Msym·z
    std::vector<int> order;           // unlocked candidates in search order
    std::vector<int> comb;            // positions into `order` of the subset under test
    std::vector<int> subset;          // sorted subset under test
    std::vector<int> best;            // best subset of the current size
    std::vector<unsigned char> taken;
    std::vector<double> key;  // ordering key per candidate
};

enum class Outcome {
    no_change,  // J(y) ≤ limit: the caller keeps its estimate
    plot,       // not reachable with every candidate: `raw_row` is the row reconstructed along all of them
    found,      // `estimate` = Ξ·f_Ξ and `subset` = Ξ (ascending), the smallest subset reaching the limit
};

struct DiagnosisResult {
    Outcome outcome = Outcome::no_change;
    Vec estimate;              // found: Ξ·f_Ξ (n values); otherwise zeros
    std::vector<int> subset;   // found: Ξ ascending; otherwise empty
    Vec raw_row;               // plot: (y − Ξ·f_Ξ)·std + mean, Ξ every unlocked candidate (n values)
    double index_value = 0.0;  // J of the returned reconstruction (J(y) for no_change)
};

struct DiagnosisProblem {
    double limit = 0.0;
    std::span<const int> candidates;        // candidate variables (duplicates ignored)
    std::span<const double> magnitudes;     // |estimate| per candidate, same length
    std::span<const unsigned char> locked;  // n bytes, or empty
    std::span<const double> rbc;            // per-variable ordering values (n), or empty: order by magnitude
    bool exhaustive = true;
    Index subset_bound = default_subset_bound;
    std::span<const double> mean;     // Train_X_mean: n values, or 1 applied to all
    std::span<const double> std_dev;  // Train_X_std: n values, or 1 applied to all
};

// Smallest subset of the unlocked candidates whose reconstruction brings J to
// the limit or below; among subsets of one size the lowest reconstructed
// index wins (first in search order on ties). Candidates are searched in
// decreasing order of `rbc` when given, else of their magnitude (ties: list
// order). Sizes are searched exhaustively while `exhaustive` holds and the
// number of subsets of the size stays below `subset_bound`; from the first
// size beyond it the best subset so far grows greedily by the variable of
// largest contribution (e_iᵀMz)²/m_ii of the partially reconstructed row z.
// Passing Mᵀ instead of M (a C-ordered matrix read in column order) gives
// the same bits: only (M + Mᵀ)/2 is used.
Status diagnose(const MatRef& m, const VecRef& y, const DiagnosisProblem& problem, DiagnosisWorkspace& ws,
                DiagnosisResult& out);

// Reconstruction along a given set: `estimate` := Ξ·f_Ξ (n values, resized
// if needed), and when `index_value` is given, *index_value := J(y − Ξ·f_Ξ)
// (which costs a full product with M). Duplicates in `set` are allowed and
// count once.
Status reconstruct_along(const MatRef& m, const VecRef& y, std::span<const int> set, DiagnosisWorkspace& ws,
                         Vec& estimate, double* index_value = nullptr);

// The same two routines for many rows under one matrix: set_index_matrix()
// keeps (M + Mᵀ)/2 in the workspace once, and the *_prepared forms use it for
// each row (same bits as passing M every time). They answer bad_shape for a
// row whose size differs from the matrix kept.
Status set_index_matrix(const MatRef& m, DiagnosisWorkspace& ws);
Status diagnose_prepared(const VecRef& y, const DiagnosisProblem& problem, DiagnosisWorkspace& ws,
                         DiagnosisResult& out);
Status reconstruct_along_prepared(const VecRef& y, std::span<const int> set, DiagnosisWorkspace& ws,
                                  Vec& estimate, double* index_value = nullptr);

}  // namespace skarvel::core::recon
