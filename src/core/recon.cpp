#include "core/recon.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/kernels.hpp"

namespace skarvel::core::recon {

namespace {

constexpr double machine_eps = std::numeric_limits<double>::epsilon();
constexpr double infinity = std::numeric_limits<double>::infinity();

// A column whose squared distance from the span of the active (unit) columns
// is below this is treated as lying in that span: adding it would make the
// active Gram matrix singular.
constexpr double collinear_tol = 1e-11;

// numpy's pseudo-inverse cut-off, relative to the largest singular value.
constexpr double pinv_rcond = 1e-15;

// Cholesky pivots below this fraction of the largest diagonal entry send a
// sub-problem to the pseudo-inverse, where the cut-off above applies.
constexpr double chol_rel_tol = 1e-12;

bool in_range(int i, Index n) noexcept {
    return i >= 0 && static_cast<Index>(i) < n;
}

// Stable insertion sort of variable positions by decreasing key: candidate
// lists are short, and std::stable_sort may allocate.
void sort_by_key_desc(std::vector<int>& v, const std::vector<double>& key) {
    for (std::size_t a = 1; a < v.size(); ++a) {
        const int x = v[a];
        std::size_t b = a;
        while (b > 0 && key[static_cast<std::size_t>(v[b - 1])] < key[static_cast<std::size_t>(x)]) {
            v[b] = v[b - 1];
            --b;
        }
        v[b] = x;
    }
}

void sort_ascending(std::vector<int>& v) {
    for (std::size_t a = 1; a < v.size(); ++a) {
        const int x = v[a];
        std::size_t b = a;
        while (b > 0 && v[b - 1] > x) {
            v[b] = v[b - 1];
            --b;
        }
        v[b] = x;
    }
}

// True when C(m, s) < bound, without overflow.
bool binomial_below(Index m, Index s, Index bound) noexcept {
    if (bound <= 0) return false;
    if (s > m - s) s = m - s;
    unsigned long long c = 1;
    const auto b = static_cast<unsigned long long>(bound);
    for (Index i = 1; i <= s; ++i) {
        const Index next = m - s + i;
        const auto factor = static_cast<unsigned long long>(next);
        if (c > std::numeric_limits<unsigned long long>::max() / factor) return false;
        c = c * factor / static_cast<unsigned long long>(i);  // exact: a product of i consecutive integers
        if (c >= b) return false;
    }
    return c < b;
}

// In-place lower Cholesky factor of the leading s×s block of `g`; false when a
// pivot is not clearly positive (numerically singular or indefinite).
bool cholesky_in_place(Mat& g, Index s) noexcept {
    double max_diag = 0.0;
    for (Index j = 0; j < s; ++j) max_diag = std::max(max_diag, g(j, j));
    if (!(max_diag > 0.0) || !std::isfinite(max_diag)) return false;
    const double tol = chol_rel_tol * max_diag;
    for (Index j = 0; j < s; ++j) {
        double d = g(j, j);
        for (Index k = 0; k < j; ++k) d -= g(j, k) * g(j, k);
        if (!(d > tol)) return false;
        d = std::sqrt(d);
        g(j, j) = d;
        for (Index i = j + 1; i < s; ++i) {
            double v = g(i, j);
            for (Index k = 0; k < j; ++k) v -= g(i, k) * g(j, k);
            g(i, j) = v / d;
        }
    }
    return true;
}

// Triangular solves with the leading k×k block of a lower Cholesky factor
// `l`: L·x = b and Lᵀ·x = b, in place. Active sets are mostly small, where a
// plain loop beats the general blocked solver by far; large ones go to it.
constexpr Index small_solve = 16;

template <class V>
void solve_lower(const Mat& l, Index k, V&& x) {
    if (k > small_solve) {
        l.topLeftCorner(k, k).triangularView<Eigen::Lower>().solveInPlace(x);
        return;
    }
    for (Index i = 0; i < k; ++i) {
        // x / 1 is x: the first pivot of a Lars factor is exactly 1.
        const double xi = l(i, i) == 1.0 ? x[i] : x[i] / l(i, i);
        x[i] = xi;
        for (Index r = i + 1; r < k; ++r) x[r] -= xi * l(r, i);
    }
}

template <class V>
void solve_lower_transposed(const Mat& l, Index k, V&& x) {
    if (k > small_solve) {
        l.topLeftCorner(k, k).transpose().triangularView<Eigen::Upper>().solveInPlace(x);
        return;
    }
    for (Index i = k - 1; i >= 0; --i) {
        double xi = x[i];
        for (Index c = i + 1; c < k; ++c) xi -= l(c, i) * x[c];
        x[i] = l(i, i) == 1.0 ? xi : xi / l(i, i);
    }
}

// ---------------------------------------------------------------------------
// Lars helpers

void push_row(LarsResult& out, const Vec& f) {
    if (!out.whole_path) return;
    if (out.rows == out.path.rows()) {
        // Rare: a path longer than the reserved rows (many drops).
        out.path.conservativeResize(std::max<Index>(2, 2 * out.path.rows()), out.path.cols());
    }
    out.path.row(out.rows) = f.transpose();
    ++out.rows;
}

// Gram entry of the unit-normalised columns i and j.
inline double unit_gram(const MatRef& m, const Vec& norm, int i, int j) {
    return m(i, j) / (norm[i] * norm[j]);
}

// Appends variable j as row `na` of the Cholesky factor of the Gram matrix of
// active[0..na); false (factor unchanged) when its column lies in their span.
bool chol_append(const MatRef& m, LarsWorkspace& ws, Index na, int j) {
    for (Index k = 0; k < na; ++k)
        ws.tmp[k] = unit_gram(m, ws.norm, ws.active[static_cast<std::size_t>(k)], j);
    if (na > 0) solve_lower(ws.chol, na, ws.tmp.head(na));
    const double d = 1.0 - ws.tmp.head(na).squaredNorm();
    if (!(d > collinear_tol)) return false;
    for (Index k = 0; k < na; ++k) ws.chol(na, k) = ws.tmp[k];
    ws.chol(na, na) = std::sqrt(d);
    return true;
}

// Refactors after a variable left. The survivors were independent, so in
// exact arithmetic none fails; one that does by rounding is set aside.
void chol_rebuild(const MatRef& m, LarsWorkspace& ws) {
    const std::size_t total = ws.active.size();
    std::size_t kept = 0;
    for (std::size_t k = 0; k < total; ++k) {
        const int j = ws.active[k];
        const signed char sj = ws.sign[k];
        if (chol_append(m, ws, static_cast<Index>(kept), j)) {
            ws.active[kept] = j;
            ws.sign[kept] = sj;
            ++kept;
        } else {
            ws.state[static_cast<std::size_t>(j)] = VarState::excluded;
            ws.mresid.noalias() += m.col(j) * ws.fvec[j];
            ws.coef[j] = 0.0;
            ws.fvec[j] = 0.0;
        }
    }
    ws.active.resize(kept);
    ws.sign.resize(kept);
}

}  // namespace

const char* describe(Status s) noexcept {
    switch (s) {
        case Status::ok:
            return "ok";
        case Status::empty:
            return "no variables";
        case Status::bad_shape:
            return "sizes do not agree";
        case Status::index_out_of_range:
            return "variable position out of range";
        case Status::negative_count:
            return "negative iteration count";
        case Status::not_finite:
            return "value is not finite";
        case Status::overflow:
            return "overflow";
    }
    return "unknown status";
}

Status gram_row_major(const double* x, Index k, Index n, Mat& m) {
    m.resize(n, n);
    m.setZero();
    if (k > 0 && n > 0) {
        // k rows of n in C order is Xᵀ in column order (n×k).
        const Eigen::Map<const Mat> xt(x, n, k);
        m.selfadjointView<Eigen::Lower>().rankUpdate(xt);
    }
    m.triangularView<Eigen::StrictlyUpper>() = m.transpose();
    return m.allFinite() ? Status::ok : Status::overflow;
}

void LarsWorkspace::resize(Index size) {
    n = size;
    norm.resize(n);
    corr.resize(n);
    coef.resize(n);
    dir.resize(n);
    gdir.resize(n);
    mu.resize(n);
    resid.resize(n);
    mresid.resize(n);
    fvec.resize(n);
    chol.resize(n, n);
    tmp.resize(n);
    up.resize(n);
    down.resize(n);
    active.clear();
    active.reserve(static_cast<std::size_t>(n));
    sign.clear();
    sign.reserve(static_cast<std::size_t>(n));
    state.assign(static_cast<std::size_t>(n), VarState::free);
    columns.reset();
    norm_is_columns = false;
}

LarsWorkspace LarsWorkspace::shared_copy() const {
    LarsWorkspace copy(n);
    copy.columns = columns;
    return copy;
}

namespace {

void usable_columns(const MatRef& m, std::span<const unsigned char> locked, std::vector<VarState>& state,
                    Vec& norm) {
    const Index n = m.rows();
    double max_diag = 0.0;
    for (Index i = 0; i < n; ++i) max_diag = std::max(max_diag, m(i, i));
    const double visible_tol = static_cast<double>(n) * machine_eps * max_diag;
    for (Index i = 0; i < n; ++i) {
        const bool usable =
            (locked.empty() || locked[static_cast<std::size_t>(i)] == 0) && m(i, i) > visible_tol;
        state[static_cast<std::size_t>(i)] = usable ? VarState::free : VarState::unusable;
        norm[i] = usable ? std::sqrt(m(i, i)) : 0.0;
    }
}

// The next breakpoint of a segment: the step γ at which a free variable's
// correlation catches up (entry) or an active coefficient crosses zero (drop).
struct Entry {
    double gamma;
    int var = -1;
    signed char sign = 0;
};
struct Drop {
    double gamma = infinity;
    Index pos = -1;  // position in the active set
};

// SKARVEL_LARS_ALL_BREAKPOINTS=1 (read once) finds every segment's next
// breakpoint even where the limit is certain to come first: for comparing the
// two ways on one machine, which must give the same bits.
bool shortcut_to_the_limit() noexcept {
    static const bool yes = [] {
        const char* every = std::getenv("SKARVEL_LARS_ALL_BREAKPOINTS");
        return every == nullptr || *every == '\0' || std::strcmp(every, "0") == 0;
    }();
    return yes;
}

// One Lasso-LARS run over the workspace; the steps of lars() below.
class LarsPath {
  public:
    LarsPath(const MatRef& m, const VecRef& y, double limit, LarsWorkspace& ws, LarsResult& out,
             const double* product)
        : m_(m), y_(y), limit_(limit), ws_(ws), out_(out), n_(y.size()), product_(product) {}

    // Row 0 of the path (zeros) and J(y); false when J(y) already meets the
    // limit.
    bool start() {
        ws_.fvec.setZero();
        ws_.coef.setZero();
        ws_.active.clear();
        ws_.sign.clear();
        push_row(out_, ws_.fvec);
        if (product_ != nullptr) {
            std::copy(product_, product_ + n_, ws_.mresid.data());
        } else {
            kernels::matvec(m_.data(), m_.outerStride(), n_, n_, y_.data(), ws_.mresid.data());
        }
        // (The residual y − f is y: the steps form it when they move f.)
        jval_ = kernels::dot(y_.data(), ws_.mresid.data(), n_);
        out_.index_value = jval_;
        return jval_ > limit_;
    }

    // Columns the regression may use: unlocked and visible to the index.
    void mark_usable(std::span<const unsigned char> locked) {
        if (ws_.columns) {
            ws_.state.assign(ws_.columns->state.begin(), ws_.columns->state.end());
            // Nothing but this writes the norms: copied once for the calls.
            if (!ws_.norm_is_columns) ws_.norm = ws_.columns->norm;
            ws_.norm_is_columns = true;
            return;
        }
        ws_.norm_is_columns = false;
        usable_columns(m_, locked, ws_.state, ws_.norm);
    }

    // Segment after segment until the limit is met, the iteration budget is
    // spent or the least-squares solution is reached.
    void follow(long long max_iter) {
        for (;;) {
            correlations();
            if (ws_.active.empty() && !enter_first()) break;
            const Index na = static_cast<Index>(ws_.active.size());
            const double c_max = common_correlation(na);
            if (!(c_max > 0.0) || steps_ >= max_iter) break;
            equiangular_direction(na);
            const Slope slope = segment_slope(na);
            const Drop drop_at = next_drop(na);
            if (const double root = limit_before_breakpoints(c_max, slope, drop_at); root >= 0.0) {
                stopped_inside_ = true;
                move(na, root, false, -1);
                break;
            }
            const Entry entry = next_entry(c_max);
            const bool drop = drop_at.gamma < entry.gamma;
            if (!advance(na, slope, drop ? drop_at.gamma : entry.gamma, drop, drop_at.pos)) break;
            if (stopped_inside_) break;
            if (drop) {
                drop_variable(drop_at.pos);
            } else if (entry.var >= 0) {
                add_variable(entry);
            } else {
                break;  // γ = C: the least-squares solution over the active span
            }
            if (!(jval_ > limit_)) break;
        }
    }

    void finish() {
        out_.index_value = jval_;
        out_.entry_order.assign(ws_.active.begin(), ws_.active.end());
    }

  private:
    // Correlations of the normalised columns with the residual.
    void correlations() {
        // Zero where the column is unusable.
        kernels::quotient_where_positive(ws_.mresid.data(), ws_.norm.data(), n_, ws_.corr.data());
    }

    // The first active variable: the free one of largest |correlation|; false
    // when the residual is invisible to every usable column.
    bool enter_first() {
        static_assert(sizeof(VarState) == 1 && static_cast<int>(VarState::free) == 0);
        const auto j = static_cast<int>(kernels::first_largest_magnitude(
            ws_.corr.data(), reinterpret_cast<const unsigned char*>(ws_.state.data()), n_));
        if (j < 0) return false;
        ws_.chol(0, 0) = 1.0;
        ws_.active.push_back(j);
        ws_.sign.push_back(ws_.corr[j] > 0.0 ? 1 : -1);
        ws_.state[static_cast<std::size_t>(j)] = VarState::active;
        return true;
    }

    // C, the largest |correlation| of the active variables.
    double common_correlation(Index na) const {
        double c_max = 0.0;
        for (Index k = 0; k < na; ++k)
            c_max = std::max(c_max, std::abs(ws_.corr[ws_.active[static_cast<std::size_t>(k)]]));
        return c_max;
    }

    // G_AA·d = s, then M·u for the step u of f per unit γ, and from it G·d for
    // every column.
    void equiangular_direction(Index na) {
        auto d = ws_.dir.head(na);
        for (Index k = 0; k < na; ++k) d[k] = ws_.sign[static_cast<std::size_t>(k)];
        solve_lower(ws_.chol, na, d);
        solve_lower_transposed(ws_.chol, na, d);
        // μ = 0 + Σ col(a)·(d/|a|), the columns added in turn.
        for (Index k = 0; k < na; ++k) {
            const int a = ws_.active[static_cast<std::size_t>(k)];
            kernels::add_scaled(m_.col(a).data(), d[k] / ws_.norm[a], n_, ws_.mu.data(), k == 0);
        }
        if (na == 0) ws_.mu.setZero();
        kernels::quotient_where_positive(ws_.mu.data(), ws_.norm.data(), n_, ws_.gdir.data());
    }

    // Step to the next entry (a free correlation reaching ±(C − γ)).
    Entry next_entry(double c_max) const {
        Entry e{c_max};
        // The quotients of every free column with a positive denominator at
        // once (+∞ for the others), then the first smallest of them.
        static_assert(sizeof(VarState) == 1 && static_cast<int>(VarState::free) == 0);
        kernels::catch_up_steps(ws_.corr.data(), ws_.gdir.data(), c_max,
                                reinterpret_cast<const unsigned char*>(ws_.state.data()), n_, ws_.up.data(),
                                ws_.down.data());
        // A variable that just left meets its old sign's bound trivially at
        // γ = 0; only a catch-up on the other side counts.
        if (just_dropped_ >= 0) {
            if (dropped_sign_ > 0) ws_.up[just_dropped_] = infinity;
            if (dropped_sign_ < 0) ws_.down[just_dropped_] = infinity;
        }
        Index at = -1;
        int side = 0;
        const double g = kernels::first_smallest(ws_.up.data(), ws_.down.data(), n_, at, side);
        if (g < e.gamma) e = {g, static_cast<int>(at), static_cast<signed char>(side)};
        // A catch-up at γ = C, where every correlation vanishes, is the end of
        // the path rather than an entry (only rounding tells them apart).
        if (e.var >= 0 && e.gamma >= (1.0 - 1e-9) * c_max) e = {c_max};
        return e;
    }

    // Step to the first zero crossing of an active coefficient.
    Drop next_drop(Index na) const {
        const auto d = ws_.dir.head(na);
        Drop drop;
        for (Index k = 0; k < na; ++k) {
            const double b = ws_.coef[ws_.active[static_cast<std::size_t>(k)]];
            if (b != 0.0 && d[k] != 0.0) {
                const double g = -b / d[k];
                if (g > 0.0 && g < drop.gamma) drop = {g, k};
            }
        }
        return drop;
    }

    // J along the segment: J − 2γ·g1 + γ²·g2, smallest at γ = g1/g2 (= C
    // exactly; the step is capped there only to absorb rounding so that J
    // never rises).
    struct Slope {
        double g1 = 0.0;
        double g2 = 0.0;
    };
    Slope segment_slope(Index na) const {
        const auto d = ws_.dir.head(na);
        Slope s;
        for (Index k = 0; k < na; ++k) {
            const int a = ws_.active[static_cast<std::size_t>(k)];
            s.g1 += d[k] * ws_.corr[a];
            s.g2 += d[k] * ws_.gdir[a];
        }
        return s;
    }

    // The smallest root of g2·γ² − 2·g1·γ + (J − limit) = 0, in its stable
    // form: where the index meets the limit along the segment.
    double limit_root(const Slope& s) const {
        const double excess = jval_ - limit_;
        const double disc = std::max(s.g1 * s.g1 - s.g2 * excess, 0.0);
        return excess / (s.g1 + std::sqrt(disc));
    }

    // The step at which the index meets the limit when that is certain to
    // come before the segment's next breakpoint (entry, drop or its end),
    // else −1. The breakpoint's step γ is then not needed: with any γ from
    // some t ≥ root on, advance() finds the limit inside the segment (J's
    // formula at γ, rounding included, stays at or below the limit) and
    // moves by the root. So the entry steps are only compared with t, by
    // products, instead of being divided out and searched.
    double limit_before_breakpoints(double c_max, const Slope& s, const Drop& drop) const {
        if (!shortcut_to_the_limit() || !(s.g1 > 0.0) || !(s.g2 > 0.0)) return -1.0;
        const double root = limit_root(s);
        const double end = s.g1 / s.g2;
        const double t = root * (1.0 + 0x1p-20);
        if (!(root > 0.0) || !(t < end) || !(t < c_max) || !(t < drop.gamma)) return -1.0;
        // J falls on [t, end]; the formula's rounding at any γ there is below
        // this bound, and J at t is below the limit by more than twice it.
        const double rounding = 16.0 * machine_eps * (std::fabs(jval_) + 10.0 * s.g1 * end);
        const double j_t = jval_ - t * (2.0 * s.g1 - t * s.g2);
        if (!(j_t + 4.0 * rounding <= limit_)) return -1.0;
        static_assert(sizeof(VarState) == 1 && static_cast<int>(VarState::free) == 0);
        if (!kernels::steps_above(ws_.corr.data(), ws_.gdir.data(), c_max,
                                  reinterpret_cast<const unsigned char*>(ws_.state.data()), n_, t,
                                  just_dropped_, dropped_sign_))
            return -1.0;
        return root;
    }

    // Moves along the segment by γ (less when the index reaches the limit
    // inside it) and records the new row; false when the segment does not
    // lower the index.
    bool advance(Index na, const Slope& s, double gamma, bool drop, Index drop_pos) {
        if (!(s.g1 > 0.0) || !(s.g2 > 0.0)) return false;
        gamma = std::min(gamma, s.g1 / s.g2);

        // Does the index reach the limit inside this segment?
        const double j_end = jval_ - gamma * (2.0 * s.g1 - gamma * s.g2);
        stopped_inside_ = j_end <= limit_;
        const double step = stopped_inside_ ? std::min(gamma, limit_root(s)) : gamma;
        move(na, step, drop, drop_pos);
        return true;
    }

    // The move by `step` along the direction, and the new row.
    void move(Index na, double step, bool drop, Index drop_pos) {
        const auto d = ws_.dir.head(na);
        for (Index k = 0; k < na; ++k) {
            const int a = ws_.active[static_cast<std::size_t>(k)];
            ws_.coef[a] += step * d[k];
            ws_.fvec[a] = ws_.coef[a] / ws_.norm[a];
        }
        ++steps_;
        // M·(y − f) follows the step: O(n) instead of a product with M.
        if (drop && !stopped_inside_) {
            ws_.mresid.noalias() -= step * ws_.mu;
            const int a = ws_.active[static_cast<std::size_t>(drop_pos)];
            ws_.mresid.noalias() += m_.col(a) * ws_.fvec[a];  // the rounding left at the crossing
            ws_.coef[a] = 0.0;                                // exactly at the crossing
            ws_.fvec[a] = 0.0;
            ws_.resid = y_ - ws_.fvec;
        } else {
            kernels::step_residuals(step, ws_.mu.data(), y_.data(), ws_.fvec.data(), n_, ws_.mresid.data(),
                                    ws_.resid.data());
        }
        jval_ = kernels::dot(ws_.resid.data(), ws_.mresid.data(), n_);
        push_row(out_, ws_.fvec);
    }

    // The variable at `pos` leaves the active set.
    void drop_variable(Index pos) {
        const int a = ws_.active[static_cast<std::size_t>(pos)];
        ws_.active.erase(ws_.active.begin() + pos);
        dropped_sign_ = ws_.sign[static_cast<std::size_t>(pos)];
        ws_.sign.erase(ws_.sign.begin() + pos);
        ws_.state[static_cast<std::size_t>(a)] = VarState::free;
        // The active span shrank: columns set aside as collinear may count again.
        for (auto& st : ws_.state) {
            if (st == VarState::excluded) st = VarState::free;
        }
        chol_rebuild(m_, ws_);
        ws_.resid = y_ - ws_.fvec;
        jval_ = kernels::dot(ws_.resid.data(), ws_.mresid.data(), n_);
        just_dropped_ = a;
    }

    // The entering variable joins the active set, or is set aside when its
    // column lies in the active span.
    void add_variable(const Entry& entry) {
        just_dropped_ = -1;
        const auto j = static_cast<std::size_t>(entry.var);
        if (chol_append(m_, ws_, static_cast<Index>(ws_.active.size()), entry.var)) {
            ws_.active.push_back(entry.var);
            ws_.sign.push_back(entry.sign);
            ws_.state[j] = VarState::active;
        } else {
            ws_.state[j] = VarState::excluded;
        }
    }

    const MatRef& m_;
    const VecRef& y_;
    const double limit_;
    LarsWorkspace& ws_;
    LarsResult& out_;
    const Index n_;
    const double* const product_;  // M·y given by the caller, or null
    double jval_ = 0.0;            // J(y − f) at the last row
    long long steps_ = 0;
    bool stopped_inside_ = false;
    int just_dropped_ = -1;
    signed char dropped_sign_ = 0;
};

}  // namespace

// Least angle regression with the lasso modification. The working quantities
// live in the space of the unit-normalised columns a_i = X·e_i/|X·e_i|:
// correlations c = Aᵀr with r = X(y − f), coefficients b with f_i = b_i/|X·e_i|.
// Along a segment the active coefficients move by γ·d with G_AA·d = s (signs of
// the active correlations), so every active correlation shrinks at rate 1 and
// J(γ) = J − 2γ·dᵀc_A + γ²·dᵀG_AA·d decreases until γ = C, the common
// correlation magnitude. A segment ends where an inactive correlation catches
// up (entry) or an active coefficient crosses zero (the variable leaves).
Status lars(const MatRef& m, const VecRef& y, long long max_iter, double limit,
            std::span<const unsigned char> locked, LarsWorkspace& ws, LarsResult& out,
            const double* product) {
    const Index n = y.size();
    if (n == 0) return Status::empty;
    if (m.rows() != n || m.cols() != n) return Status::bad_shape;
    if (!locked.empty() && static_cast<Index>(locked.size()) != n) return Status::bad_shape;
    if (max_iter < 0) return Status::negative_count;
    if (std::isnan(limit)) return Status::not_finite;
    if (ws.n != n) ws.resize(n);

    // The path buffer only for a caller that reads the path (the row loop's
    // copies of the loop then carry none).
    const Index reserve_rows = 2 + std::min<long long>(max_iter, 2 * static_cast<long long>(n));
    if (out.whole_path && (out.path.cols() != n || out.path.rows() < 2)) out.path.resize(reserve_rows, n);
    out.rows = 0;
    out.entry_order.clear();
    out.entry_order.reserve(static_cast<std::size_t>(n));

    LarsPath path(m, y, limit, ws, out, product);
    if (path.start()) {
        path.mark_usable(locked);
        path.follow(max_iter);
        path.finish();
    }
    return Status::ok;
}

Status lars_columns(const MatRef& m, std::span<const unsigned char> locked, LarsWorkspace& ws) {
    const Index n = m.rows();
    if (n == 0) return Status::empty;
    if (m.cols() != n) return Status::bad_shape;
    if (!locked.empty() && static_cast<Index>(locked.size()) != n) return Status::bad_shape;
    if (ws.n != n) ws.resize(n);
    auto columns = std::make_shared<LarsColumns>();
    columns->state.assign(static_cast<std::size_t>(n), VarState::free);
    columns->norm.resize(n);
    usable_columns(m, locked, columns->state, columns->norm);
    ws.columns = std::move(columns);
    ws.norm_is_columns = false;
    return Status::ok;
}

// ---------------------------------------------------------------------------
// Reconstruction-based diagnosis

void DiagnosisWorkspace::resize(Index size) {
    n = size;
    msym.reset();
    my.resize(n);
    g.resize(n, n);
    b.resize(n);
    f.resize(n);
    z.resize(n);
    mz.resize(n);
    const auto un = static_cast<std::size_t>(n);
    order.clear();
    order.reserve(un);
    comb.clear();
    comb.reserve(un);
    subset.clear();
    subset.reserve(un);
    best.clear();
    best.reserve(un);
    taken.assign(un, 0);
    key.assign(un, 0.0);
}

DiagnosisWorkspace DiagnosisWorkspace::shared_copy() const {
    DiagnosisWorkspace copy(n);
    copy.msym = msym;
    return copy;
}

namespace {

// The row's part: Msym·y and J(y), under the matrix kept in the workspace.
void prepare_row(const VecRef& y, DiagnosisWorkspace& ws) {
    ws.my.noalias() = *ws.msym * y;
    ws.jy = y.dot(ws.my);
}

// Reconstructed index along the ascending set `s` (ws.subset); leaves f_Ξ in
// ws.f.head(|Ξ|).
double evaluate(const std::vector<int>& s, DiagnosisWorkspace& ws) {
    const Index k = static_cast<Index>(s.size());
    if (k == 0) return ws.jy;
    const Mat& msym = *ws.msym;
    for (Index c = 0; c < k; ++c) {
        const int jc = s[static_cast<std::size_t>(c)];
        ws.b[c] = ws.my[jc];
        for (Index r = c; r < k; ++r) ws.g(r, c) = msym(s[static_cast<std::size_t>(r)], jc);
    }
    auto f = ws.f.head(k);
    auto b = ws.b.head(k);
    if (cholesky_in_place(ws.g, k)) {
        f = b;
        solve_lower(ws.g, k, f);
        solve_lower_transposed(ws.g, k, f);
        return ws.jy - b.dot(f);
    }
    // Numerically singular sub-problem: the pseudo-inverse with numpy's cut-off.
    Mat gk(k, k);
    for (Index c = 0; c < k; ++c) {
        for (Index r = 0; r < k; ++r)
            gk(r, c) = msym(s[static_cast<std::size_t>(r)], s[static_cast<std::size_t>(c)]);
    }
    Eigen::SelfAdjointEigenSolver<Mat> es(gk);
    if (es.info() != Eigen::Success) {
        f.setZero();
        return ws.jy;
    }
    const Vec& lam = es.eigenvalues();
    const double cut = pinv_rcond * lam.cwiseAbs().maxCoeff();
    Vec proj = es.eigenvectors().transpose() * b;
    for (Index i = 0; i < k; ++i) proj[i] = std::abs(lam[i]) > cut ? proj[i] / lam[i] : 0.0;
    f = es.eigenvectors() * proj;
    return ws.jy - 2.0 * b.dot(f) + f.dot(gk * f);
}

// z := y − Ξ·f_Ξ and mz := Msym·z from the f left by evaluate().
void residual(const VecRef& y, const std::vector<int>& s, DiagnosisWorkspace& ws) {
    ws.z = y;
    ws.mz = ws.my;
    for (std::size_t c = 0; c < s.size(); ++c) {
        const int j = s[c];
        const double fj = ws.f[static_cast<Index>(c)];
        ws.z[j] -= fj;
        ws.mz.noalias() -= ws.msym->col(j) * fj;
    }
}

void scatter(const std::vector<int>& s, const DiagnosisWorkspace& ws, Vec& estimate) {
    estimate.setZero();
    for (std::size_t c = 0; c < s.size(); ++c) estimate[s[c]] += ws.f[static_cast<Index>(c)];
}

inline double broadcast(std::span<const double> v, Index i) {
    return v.size() == 1 ? v[0] : v[static_cast<std::size_t>(i)];
}

}  // namespace

Status set_index_matrix(const MatRef& m, DiagnosisWorkspace& ws) {
    const Index n = m.rows();
    if (n == 0) return Status::empty;
    if (m.cols() != n) return Status::bad_shape;
    if (ws.n != n) ws.resize(n);
    ws.msym = std::make_shared<const Mat>(0.5 * (m + m.transpose()));
    return Status::ok;
}

// Reconstruction-based diagnosis: reconstructing along a set Ξ removes the
// part of the row the index attributes to Ξ; the smallest set that brings the
// index under the limit is the diagnosis. Adding variables never raises the
// reconstructed index, so the row along every candidate decides first whether
// any subset can succeed.
Status diagnose(const MatRef& m, const VecRef& y, const DiagnosisProblem& p, DiagnosisWorkspace& ws,
                DiagnosisResult& out) {
    const Index n = y.size();
    if (n == 0) return Status::empty;
    if (m.rows() != n || m.cols() != n) return Status::bad_shape;
    const Status st = set_index_matrix(m, ws);
    return st == Status::ok ? diagnose_prepared(y, p, ws, out) : st;
}

namespace {

Status check_problem(Index n, const DiagnosisProblem& p, const DiagnosisWorkspace& ws) {
    if (n == 0) return Status::empty;
    if (ws.n != n || !ws.msym) return Status::bad_shape;
    if (p.candidates.size() != p.magnitudes.size()) return Status::bad_shape;
    if (!p.locked.empty() && static_cast<Index>(p.locked.size()) != n) return Status::bad_shape;
    if (!p.rbc.empty() && static_cast<Index>(p.rbc.size()) != n) return Status::bad_shape;
    const auto sized = [n](std::span<const double> v) {
        return v.size() == 1 || static_cast<Index>(v.size()) == n;
    };
    if (!sized(p.mean) || !sized(p.std_dev)) return Status::bad_shape;
    for (const int i : p.candidates) {
        if (!in_range(i, n)) return Status::index_out_of_range;
    }
    if (std::isnan(p.limit)) return Status::not_finite;
    return Status::ok;
}

// ws.order := the unlocked candidates, each once, in search order.
void search_order(const DiagnosisProblem& p, DiagnosisWorkspace& ws) {
    std::fill(ws.taken.begin(), ws.taken.end(), static_cast<unsigned char>(0));
    ws.order.clear();
    for (std::size_t k = 0; k < p.candidates.size(); ++k) {
        const auto i = static_cast<std::size_t>(p.candidates[k]);
        if (ws.taken[i] != 0 || (!p.locked.empty() && p.locked[i] != 0)) continue;
        ws.taken[i] = 1;
        ws.order.push_back(static_cast<int>(i));
        ws.key[i] = p.rbc.empty() ? p.magnitudes[k] : p.rbc[i];
    }
    sort_by_key_desc(ws.order, ws.key);
}

// The best subset of size s over every subset of that size (in lexicographic
// order of search positions) into ws.best; returns its index.
double best_of_size(Index count, Index s, DiagnosisWorkspace& ws) {
    ws.comb.resize(static_cast<std::size_t>(s));
    for (Index c = 0; c < s; ++c) ws.comb[static_cast<std::size_t>(c)] = static_cast<int>(c);
    double best_j = infinity;
    for (;;) {
        ws.subset.clear();
        for (const int c : ws.comb) ws.subset.push_back(ws.order[static_cast<std::size_t>(c)]);
        sort_ascending(ws.subset);
        const double jv = evaluate(ws.subset, ws);
        if (jv < best_j || (std::isnan(best_j) && !std::isnan(jv))) {
            best_j = jv;
            ws.best.assign(ws.subset.begin(), ws.subset.end());
        }
        // Next combination.
        Index c = s - 1;
        while (c >= 0 && ws.comb[static_cast<std::size_t>(c)] == static_cast<int>(count - s + c)) --c;
        if (c < 0) break;
        ++ws.comb[static_cast<std::size_t>(c)];
        for (Index t = c + 1; t < s; ++t) {
            ws.comb[static_cast<std::size_t>(t)] = ws.comb[static_cast<std::size_t>(t - 1)] + 1;
        }
    }
    return best_j;
}

// Grows ws.best by the variable of largest contribution to the row
// reconstructed along it; returns the grown subset's index.
double grow_greedily(const VecRef& y, DiagnosisWorkspace& ws) {
    ws.subset.assign(ws.best.begin(), ws.best.end());
    sort_ascending(ws.subset);
    evaluate(ws.subset, ws);
    residual(y, ws.subset, ws);
    std::fill(ws.taken.begin(), ws.taken.end(), static_cast<unsigned char>(0));
    for (const int i : ws.best) ws.taken[static_cast<std::size_t>(i)] = 1;
    int pick = -1;
    double pick_rbc = -1.0;
    for (const int i : ws.order) {
        if (ws.taken[static_cast<std::size_t>(i)] != 0) continue;
        const double mii = (*ws.msym)(i, i);
        const double rbc = mii > 0.0 ? ws.mz[i] * ws.mz[i] / mii : 0.0;
        if (rbc > pick_rbc) {
            pick_rbc = rbc;
            pick = i;
        }
    }
    if (pick < 0) {
        // Only NaN contributions left: take the next in search order.
        for (const int i : ws.order) {
            if (ws.taken[static_cast<std::size_t>(i)] == 0) {
                pick = i;
                break;
            }
        }
    }
    ws.best.push_back(pick);
    sort_ascending(ws.best);
    return evaluate(ws.best, ws);
}

// The smallest subset of ws.order reaching the limit into ws.best: sizes one
// by one, exhaustively while allowed and small enough, then greedily.
void search_subsets(const VecRef& y, const DiagnosisProblem& p, DiagnosisWorkspace& ws) {
    const Index count = static_cast<Index>(ws.order.size());
    ws.best.clear();
    double best_j = ws.jy;
    bool greedy = !p.exhaustive;
    for (Index s = 1; s <= count; ++s) {
        if (!greedy && binomial_below(count, s, p.subset_bound)) {
            best_j = best_of_size(count, s, ws);
        } else {
            greedy = true;
            best_j = grow_greedily(y, ws);
        }
        if (best_j <= p.limit) break;
    }
    if (!(best_j <= p.limit)) {
        // Rounding only: the full set met the limit before the search.
        ws.best.assign(ws.order.begin(), ws.order.end());
        sort_ascending(ws.best);
    }
}

}  // namespace

Status diagnose_prepared(const VecRef& y, const DiagnosisProblem& p, DiagnosisWorkspace& ws,
                         DiagnosisResult& out) {
    const Index n = y.size();
    if (const Status st = check_problem(n, p, ws); st != Status::ok) return st;

    prepare_row(y, ws);
    out.estimate.setZero(n);
    out.raw_row.setZero(n);
    out.subset.clear();
    out.subset.reserve(static_cast<std::size_t>(n));
    out.index_value = ws.jy;
    if (!(ws.jy > p.limit)) {
        out.outcome = Outcome::no_change;
        return Status::ok;
    }

    search_order(p, ws);
    // The row along every candidate first: no subset does better.
    ws.subset.assign(ws.order.begin(), ws.order.end());
    sort_ascending(ws.subset);
    const double j_all = evaluate(ws.subset, ws);
    if (!(j_all <= p.limit)) {
        residual(y, ws.subset, ws);
        for (Index i = 0; i < n; ++i)
            out.raw_row[i] = ws.z[i] * broadcast(p.std_dev, i) + broadcast(p.mean, i);
        out.index_value = j_all;
        out.outcome = Outcome::plot;
        return Status::ok;
    }

    search_subsets(y, p, ws);
    ws.subset.assign(ws.best.begin(), ws.best.end());
    out.index_value = evaluate(ws.subset, ws);
    scatter(ws.subset, ws, out.estimate);
    out.subset.assign(ws.subset.begin(), ws.subset.end());
    out.outcome = Outcome::found;
    return Status::ok;
}

Status reconstruct_along(const MatRef& m, const VecRef& y, std::span<const int> set, DiagnosisWorkspace& ws,
                         Vec& estimate, double* index_value) {
    const Index n = y.size();
    if (n == 0) return Status::empty;
    if (m.rows() != n || m.cols() != n) return Status::bad_shape;
    for (const int i : set) {
        if (!in_range(i, n)) return Status::index_out_of_range;
    }
    const Status st = set_index_matrix(m, ws);
    return st == Status::ok ? reconstruct_along_prepared(y, set, ws, estimate, index_value) : st;
}

Status reconstruct_along_prepared(const VecRef& y, std::span<const int> set, DiagnosisWorkspace& ws,
                                  Vec& estimate, double* index_value) {
    const Index n = y.size();
    if (n == 0) return Status::empty;
    if (ws.n != n || !ws.msym) return Status::bad_shape;
    for (const int i : set) {
        if (!in_range(i, n)) return Status::index_out_of_range;
    }
    std::fill(ws.taken.begin(), ws.taken.end(), static_cast<unsigned char>(0));
    ws.subset.clear();
    for (const int i : set) {
        if (ws.taken[static_cast<std::size_t>(i)] != 0) continue;
        ws.taken[static_cast<std::size_t>(i)] = 1;
        ws.subset.push_back(i);
    }
    sort_ascending(ws.subset);
    // The estimate needs (Msym·y) only on the set; J(y) only for the index.
    for (const int j : ws.subset) ws.my[j] = ws.msym->col(j).dot(y);
    ws.jy = std::numeric_limits<double>::quiet_NaN();
    if (index_value != nullptr) {
        ws.mz.noalias() = *ws.msym * y;
        ws.jy = y.dot(ws.mz);
    }
    const double value = evaluate(ws.subset, ws);
    if (index_value != nullptr) *index_value = value;
    estimate.setZero(n);
    scatter(ws.subset, ws, estimate);
    return Status::ok;
}

}  // namespace skarvel::core::recon
