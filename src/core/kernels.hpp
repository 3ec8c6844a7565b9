// Small dense kernels of the row loop, with a second build for processors
// with AVX2 chosen at run time. Every kernel computes each output entry by the
// same sequence of IEEE operations on either build (no fused multiply-add), so
// results do not depend on the processor or on which caller ran them.
#pragma once

#include <Eigen/Core>

namespace skarvel::core::kernels {

using Index = Eigen::Index;

// out = M·x for a column-major matrix (`rows`×`cols`, leading dimension
// `ld`), summed in the order of Eigen's matrix-vector product: per output, the
// products over a block of columns added one after another to a sum started at
// zero, the blocks' sums added to the output in turn (one block below 128
// columns, else blocks of 16, or of 4 for a leading dimension of 4000 or
// more). `out` must not overlap `m` or `x`.
void matvec(const double* m, Index ld, Index rows, Index cols, const double* x, double* out) noexcept;

// out0 = M·x0 and out1 = M·x1, each exactly as matvec() gives it, in one pass
// over M (which is then read once for both). The outputs must not overlap
// the inputs or each other.
void matvec2(const double* m, Index ld, Index rows, Index cols, const double* x0, const double* x1,
             double* out0, double* out1) noexcept;

// The same for four vectors: out[v] = M·x[v], v < 4.
void matvec4(const double* m, Index ld, Index rows, Index cols, const double* const* x,
             double* const* out) noexcept;

// out[i] = num[i] / den[i] where den[i] > 0, else 0.
void quotient_where_positive(const double* num, const double* den, Index n, double* out) noexcept;

// The steps at which each correlation c[i], moving at rate g[i] per unit
// step, catches up with a common correlation shrinking from `c_max` at rate 1:
// up[i] = max(c_max − c[i], 0) / (1 − g[i]) and
// down[i] = max(c_max + c[i], 0) / (1 + g[i]), as std::max and a division give
// them; +∞ where the denominator is not positive, where `open[i]` is not 0
// and where the quotient is NaN (no step that can be taken).
void catch_up_steps(const double* c, const double* g, double c_max, const unsigned char* open, Index n,
                    double* up, double* down) noexcept;

// Whether every step catch_up_steps() would give (those it does not set to
// +∞) is above t, told by products instead of quotients: for each i whose
// `open[i]` is 0, max(c_max − c[i], 0) > t·(1 − g[i]) where 1 − g[i] > 0, and
// max(c_max + c[i], 0) > t·(1 + g[i]) where 1 + g[i] > 0. Variable `skip` (or
// −1) leaves out its up side for `skip_side` +1, its down side for −1. A
// numerator that is NaN gives false. When true, each of those quotients
// rounds to a value of at least t.
bool steps_above(const double* c, const double* g, double c_max, const unsigned char* open, Index n, double t,
                 Index skip, int skip_side) noexcept;

// The first smallest of up[0], down[0], up[1], down[1], ... (in that order;
// none NaN): its value, with its position in `at` and +1 (up) or −1 (down) in
// `side`; +∞ and at = −1 when every value is +∞.
double first_smallest(const double* up, const double* down, Index n, Index& at, int& side) noexcept;

// The first i with `open[i]` 0 whose |c[i]| is the largest of those and
// above 0 (NaN never is); −1 when there is none.
Index first_largest_magnitude(const double* c, const unsigned char* open, Index n) noexcept;

// The positions i of v with |v[i]| > 0, ascending, into `at` (room for n);
// returns how many.
Index nonzero_positions(const double* v, Index n, int* at) noexcept;

// One row of a reconstruction's absolute errors added to per-column sums:
// acc[j] = acc[j] + |origin[j] − (((d[j] + noise[j]) − beta[j])·sd[j] + mean[j])|.
void add_reconstruction_errors(const double* d, const double* noise, const double* beta, const double* origin,
                               const double* sd, const double* mean, Index n, double* acc) noexcept;
// The same errors written to out[j] (out may be beta itself). Each comes out
// of a subtraction, so it is never a signalling NaN: these are the bits of
// adding them to zeros.
void reconstruction_errors(const double* d, const double* noise, const double* beta, const double* origin,
                           const double* sd, const double* mean, Index n, double* out) noexcept;

// out[j] = (x[j] − mean[j]) / sd[j] for j < n.
void standardise(const double* x, const double* mean, const double* sd, Index n, double* out) noexcept;

// out[i] = a[i] + b[i], and out[i] = a[i]·b[i], for i < n.
void add(const double* a, const double* b, Index n, double* out) noexcept;
void multiply(const double* a, const double* b, Index n, double* out) noexcept;

// Whether x[0 .. n) are all finite (no NaN, no infinity).
bool all_finite(const double* x, Index n) noexcept;

// acc[i] = (first ? 0 : acc[i]) + x[i]·s for i < n: a sum of scaled columns
// started at zero (the zero added, as a sum started at zero adds it).
void add_scaled(const double* x, double s, Index n, double* acc, bool first) noexcept;

// The residuals after a step along a direction: mr[i] = mr[i] − step·u[i]
// and r[i] = y[i] − f[i] for i < n.
void step_residuals(double step, const double* u, const double* y, const double* f, Index n, double* mr,
                    double* r) noexcept;

// a·b over n entries, summed in the order of Eigen's dot product of two
// aligned vectors on two-wide packets: two running packets over blocks of
// four (entries 4k, 4k+1 and 4k+2, 4k+3), added together, then a last pair,
// the packet's two lanes, and a last odd entry.
double dot(const double* a, const double* b, Index n) noexcept;

}  // namespace skarvel::core::kernels
