/*
 * Provides the vector and matrix loops of the numerics, each as a portable version and, where the
 * platform allows, an AVX2 version; the matrix products have an AVX-512 version too. The public
 * functions at the end choose between them at each call from two flags set once at load time. The
 * versions are written to do the same operations in the same order, so a change to the grouping of
 * a sum or the treatment of NaN in one has to be made in the others. The step functions work as a
 * chain: catch_up_steps fills two arrays, first_smallest picks from them, and steps_above checks a
 * bound without forming the quotients.
 */
#include "core/kernels.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(SKARVEL_NO_AVX2)
// The vector code uses GCC and Clang target attributes and builtins as well as x86-64 intrinsics,
// hence the three conditions. Without this macro the public functions reduce to the generic
// versions.
#define SKARVEL_AVX2_KERNELS 1
#include <immintrin.h>
#endif

namespace skarvel::core::kernels {

namespace {

// Columns per block of the column-major product, as Eigen blocks them.
Index block_columns(Index ld, Index cols) noexcept {
    // The block size affects rounding, not just speed: each block is summed from zero and then
    // added to the output. Below 128 columns the whole product is one block.
    if (cols < 128) return cols;
    // The test is on the bytes of one column step. With ld = 500 that is 4000 bytes and blocks of
    // 16 columns; with ld = 5000 it is 40000 bytes and blocks of 4.
    return ld * static_cast<Index>(sizeof(double)) < 32000 ? 16 : 4;
}

// The maps wrap the caller's memory without copying, with ld as the distance between column
// starts. noalias lets Eigen write straight into out, so out must not overlap m or x.
void matvec_generic(const double* m, Index ld, Index rows, Index cols, const double* x,
                    double* out) noexcept {
    const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> a(m, rows, cols,
                                                                       Eigen::OuterStride<>(ld));
    const Eigen::Map<const Eigen::VectorXd> v(x, cols);
    Eigen::Map<Eigen::VectorXd> r(out, rows);
    r.noalias() = a * v;
}

// A NaN denominator fails the comparison and gives 0, like a zero or negative one. A NaN numerator
// over a positive denominator passes through.
void quotient_generic(const double* num, const double* den, Index n, double* out) noexcept {
    for (Index i = 0; i < n; ++i) out[i] = den[i] > 0.0 ? num[i] / den[i] : 0.0;
}

// Infinity loses every strict less-than comparison, so an entry holding it cannot be picked as the
// smallest step.
constexpr double no_step = std::numeric_limits<double>::infinity();

// The up step t solves c - t·g = c_max - t, and the down step solves -(c - t·g) = c_max - t. For
// c_max = 3, c = 1, g = 0.6 these are 2 / 0.4 = 5 and 4 / 1.6 = 2.5; at t = 2.5 both sides of the
// second equation are 0.5.
void catch_up_generic(const double* c, const double* g, double c_max, const unsigned char* open, Index n,
                      double* up, double* down) noexcept {
    for (Index i = 0; i < n; ++i) {
        // Clamping at 0 turns a c slightly beyond c_max, as rounding can leave it, into a step of
        // 0 instead of a negative one. std::max with the difference first lets a NaN through, to
        // be caught below.
        const double u = std::max(c_max - c[i], 0.0) / (1.0 - g[i]);
        const double d = std::max(c_max + c[i], 0.0) / (1.0 + g[i]);
        // The division has already run, so a quotient from a zero or negative denominator is
        // dropped here. u == u is false for NaN, which means the arrays end up holding numbers or
        // infinity but no NaN.
        up[i] = open[i] == 0 && 1.0 - g[i] > 0.0 && u == u ? u : no_step;
        down[i] = open[i] == 0 && 1.0 + g[i] > 0.0 && d == d ? d : no_step;
    }
}

// Tells whether every step that counts is above t, by multiplying instead of dividing: for a
// positive denominator, num / den > t becomes num > t·den. With c_max = 3, c = 1, g = 0.6 and t =
// 3, the up side passes (2 > 1.2) but the down side fails (4 > 4.8 is false), so the answer is
// false.
bool steps_above_generic(const double* c, const double* g, double c_max, const unsigned char* open, Index n,
                         double t, Index skip, int skip_side) noexcept {
    for (Index i = 0; i < n; ++i) {
        if (open[i] != 0) continue;
        const double den_up = 1.0 - g[i];
        // The comparison is negated rather than turned round so that a NaN counts as not above t.
        // The exemption covers one side of one variable: skip_side above 0 leaves out the up step
        // of `skip`, below 0 its down step, and 0 leaves out neither.
        if (den_up > 0.0 && !(i == skip && skip_side > 0) && !(std::max(c_max - c[i], 0.0) > t * den_up))
            return false;
        const double den_down = 1.0 + g[i];
        if (den_down > 0.0 && !(i == skip && skip_side < 0) && !(std::max(c_max + c[i], 0.0) > t * den_down))
            return false;
    }
    return true;
}

// The strict comparison keeps the first of equal magnitudes and passes over NaN. Since best starts
// at 0, a vector whose free entries are all zero gives -1, as does an empty one. For free entries
// -3, 3, 2 the result is 0.
Index first_largest_magnitude_generic(const double* c, const unsigned char* open, Index n) noexcept {
    Index at = -1;
    double best = 0.0;
    for (Index i = 0; i < n; ++i) {
        if (open[i] == 0 && std::abs(c[i]) > best) best = std::abs(c[i]), at = i;
    }
    return at;
}

// `at` needs room for n positions, as every entry may be nonzero. `offset` lets the AVX2 version
// hand over its last entries and still get positions in the whole vector. Zeros of either sign and
// NaN are left out.
Index nonzero_positions_generic(const double* v, Index n, int* at, int offset = 0) noexcept {
    Index count = 0;
    for (Index i = 0; i < n; ++i) {
        if (std::fabs(v[i]) > 0.0) at[count++] = offset + static_cast<int>(i);
    }
    return count;
}

// The errors added to acc (accumulate), or written to it (acc may then be
// beta itself: each entry is read before it is written).
template <bool accumulate>
void reconstruction_errors_generic(const double* d, const double* noise, const double* beta,
                                   const double* origin, const double* sd, const double* mean, Index n,
                                   double* acc) noexcept {
    for (Index j = 0; j < n; ++j) {
        // beta[j] is read here, before acc[j] is written below, which is what allows both to be
        // the same array.
        const double final_value = (d[j] + noise[j]) - beta[j];
        const double err = std::fabs(origin[j] - (final_value * sd[j] + mean[j]));
        if constexpr (accumulate) {
            acc[j] += err;
        } else {
            acc[j] = err;
        }
    }
}

void standardise_generic(const double* x, const double* mean, const double* sd, Index n,
                         double* out) noexcept {
    // Division by a zero sd follows the floating-point rules and gives an infinity or NaN; no
    // value is put in its place.
    for (Index j = 0; j < n; ++j) out[j] = (x[j] - mean[j]) / sd[j];
}

// The entrywise operations of add() and multiply().
enum class Entrywise { add, multiply };

template <Entrywise op>
void entrywise_generic(const double* a, const double* b, Index n, double* out) noexcept {
    // `op` is a template argument, so the choice is fixed for each instantiation. Each entry is
    // read before its result is stored, so out may be a or b itself.
    for (Index i = 0; i < n; ++i) out[i] = op == Entrywise::add ? a[i] + b[i] : a[i] * b[i];
}

// An empty vector counts as finite, and the AVX2 version agrees.
bool all_finite_generic(const double* x, Index n) noexcept {
    for (Index i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) return false;
    }
    return true;
}

// With `first` set, the old contents of acc are not read, so it need not be initialised. Starting
// from 0.0 instead of storing the product alone also turns a product of -0.0 into +0.0, as adding
// to a cleared vector would.
void add_scaled_generic(const double* x, double s, Index n, double* acc, bool first) noexcept {
    for (Index i = 0; i < n; ++i) acc[i] = (first ? 0.0 : acc[i]) + x[i] * s;
}

// Two updates share one pass: mr is changed in place by -step·u, while r is formed anew from y - f
// and does not depend on its old contents.
void step_residuals_generic(double step, const double* u, const double* y, const double* f, Index n,
                            double* mr, double* r) noexcept {
    for (Index i = 0; i < n; ++i) {
        mr[i] = mr[i] - step * u[i];
        r[i] = y[i] - f[i];
    }
}

// Keeps four running sums so that the additions are grouped as in dot_avx2. For n = 7, products 0
// to 3 start the four sums, these fold into two, products 4 and 5 join them, the two are added,
// and product 6 comes last.
double dot_generic(const double* a, const double* b, Index n) noexcept {
    if (n <= 0) return 0.0;
    // One entry has to be handled apart because the start below reads a[1] and b[1].
    if (n == 1) return a[0] * b[0];
    // Packets (p0, p1) and (q0, q1).
    double p0 = a[0] * b[0];
    double p1 = a[1] * b[1];
    const Index end4 = n / 4 * 4;
    const Index end2 = n / 2 * 2;
    // True from n = 4 on, so a[2] and a[3] exist. For n = 2 or 3 the first pair is the only one.
    if (end2 > 2) {
        double q0 = a[2] * b[2];
        double q1 = a[3] * b[3];
        for (Index i = 4; i < end4; i += 4) {
            p0 = p0 + a[i] * b[i];
            p1 = p1 + a[i + 1] * b[i + 1];
            q0 = q0 + a[i + 2] * b[i + 2];
            q1 = q1 + a[i + 3] * b[i + 3];
        }
        // The second pair is folded in before a leftover pair is added. Exchanging these steps
        // would regroup the additions and could change the last bits.
        p0 = p0 + q0;
        p1 = p1 + q1;
        if (end2 > end4) {
            p0 = p0 + a[end4] * b[end4];
            p1 = p1 + a[end4 + 1] * b[end4 + 1];
        }
    }
    double sum = p0 + p1;
    if (end2 < n) sum = sum + a[n - 1] * b[n - 1];
    return sum;
}

// Ties go to the lower index, and at one index to the up side, because it is tested first and both
// tests are strict. For up 5, 2 and down 2.5, 2 the result is 2 at index 1 with side 1. If nothing
// lies below no_step, at stays -1 and side 0.
double first_smallest_generic(const double* up, const double* down, Index n, Index& at, int& side) noexcept {
    double best = no_step;
    at = -1;
    side = 0;
    for (Index i = 0; i < n; ++i) {
        if (up[i] < best) best = up[i], at = i, side = 1;
        if (down[i] < best) best = down[i], at = i, side = -1;
    }
    return best;
}

#ifdef SKARVEL_AVX2_KERNELS

// The lanes of four variables whose state byte (of `open_bytes`, lowest
// first) is 0: the free variables.
__attribute__((target("avx2"), always_inline)) inline __m256d open_lanes(std::int32_t open_bytes) noexcept {
    // Each byte is widened to a 64-bit lane so that one comparison yields a full-lane mask. State
    // bytes 0, 1, 0, 2 set lanes 0 and 2.
    const __m256i wide = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(open_bytes));
    return _mm256_castsi256_pd(_mm256_cmpeq_epi64(wide, _mm256_setzero_si256()));
}

// The state bytes of variables i .. i + 3.
inline std::int32_t state_bytes(const unsigned char* open) noexcept {
    // Copying through memcpy puts no alignment demand on `open`. On this platform open[0] lands in
    // the lowest byte and so belongs to lane 0.
    std::int32_t bytes = 0;
    std::memcpy(&bytes, open, sizeof bytes);
    return bytes;
}

// The state bytes of the last k (1 to 3) variables, the lanes after them
// closed.
inline std::int32_t last_state_bytes(const unsigned char* open, Index k) noexcept {
    // Starting from -1 fills every byte with 0xff, which is nonzero and therefore reads as closed.
    // For k = 2 and two free variables the result is 0xffff0000: lanes 0 and 1 are free, 2 and 3
    // closed.
    std::int32_t bytes = -1;
    std::memcpy(&bytes, open, static_cast<std::size_t>(k));
    return bytes;
}

// Lanes 0 .. k − 1 of four, as a mask for masked loads and stores.
__attribute__((target("avx2"), always_inline)) inline __m256i first_lanes(Index k) noexcept {
    // Lane j is set when k > j, so k = 3 sets lanes 0, 1 and 2.
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(k)), _mm256_setr_epi64x(0, 1, 2, 3));
}

// Rows [i, i + 4K + R) of one column block of V products at once, in one pass
// over its columns (each loaded once for all V): per product, K sums of four
// rows each and the R (0 to 3) rows after them as the lanes of one more,
// independent of each other so that the additions' latency overlaps. Per
// output: s = 0, then s = s + m(i, j)·x[j] over the block's columns in order,
// and out[i] = s for the first block, else out[i] + s.
template <int K, int R, int V>
__attribute__((target("avx2"))) void matvecs_rows_avx2(const double* m, Index ld, Index i, Index j2,
                                                       Index jend, bool first, const double* const* x,
                                                       double* const* out) noexcept {
    // An array cannot have length zero, so K = 0, where there are just the R remaining rows, still
    // gets one unused slot per product.
    __m256d c[V][K > 0 ? K : 1];
    __m256d t[V];
    const __m256i rest = _mm256_cmpgt_epi64(_mm256_set1_epi64x(R), _mm256_setr_epi64x(0, 1, 2, 3));
    // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
        t[v] = _mm256_setzero_pd();
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) c[v][k] = _mm256_setzero_pd();
    }
    for (Index j = j2; j < jend; ++j) {
        // Points at row i of column j; ld, not the number of rows, separates the columns.
        const double* col = m + j * ld + i;
        __m256d b[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) b[v] = _mm256_set1_pd(x[v][j]);
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) {
            const __m256d a = _mm256_loadu_pd(col + 4 * Index{k});
#pragma GCC unroll 4
            // The multiply and the add are written as two steps. A fused operation would round
            // once instead of twice and could differ in the last bit.
            for (int v = 0; v < V; ++v) c[v][k] = _mm256_add_pd(_mm256_mul_pd(a, b[v]), c[v][k]);
        }
        if constexpr (R > 0) {
            // The masked load leaves out the lanes beyond the R rows, so nothing past the last row
            // of the matrix is touched.
            const __m256d a = _mm256_maskload_pd(col + 4 * Index{K}, rest);
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) t[v] = _mm256_add_pd(t[v], _mm256_mul_pd(a, b[v]));
        }
    }
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) {
            double* o = out[v] + i + 4 * Index{k};
            // For the first column block the sum overwrites the output, whose old contents are not
            // used. Later blocks add to what the first one stored.
            _mm256_storeu_pd(o, first ? c[v][k] : _mm256_add_pd(_mm256_loadu_pd(o), c[v][k]));
        }
        if constexpr (R > 0) {
            double* o = out[v] + i + 4 * Index{K};
            // The masked store changes just the R rows, so whatever lies behind the output vector
            // stays as it was.
            _mm256_maskstore_pd(o, rest, first ? t[v] : _mm256_add_pd(_mm256_maskload_pd(o, rest), t[v]));
        }
    }
}

using RowsKernels = void (*)(const double*, Index, Index, Index, Index, bool, const double* const*,
                             double* const*) noexcept;

// Entry KR of the table handles KR rows: KR / 4 full vectors and KR % 4 single lanes. Entry 13 is
// the kernel with K = 3 and R = 1, which lets the caller index by the number of rows left.
template <int V, int... KR>
constexpr std::array<RowsKernels, sizeof...(KR)> rows_kernels_of(std::integer_sequence<int, KR...>) {
    return {&matvecs_rows_avx2<KR / 4, KR % 4, V>...};
}

// V products in blocks of 4·B rows (B sums of four per vector, as many as the
// registers hold), then the rest (fewer than 4·B rows) in one pass.
template <int V, int B>
__attribute__((target("avx2"))) void matvecs_avx2(const double* m, Index ld, Index rows, Index cols,
                                                  const double* const* x, double* const* out) noexcept {
    // Without columns the block loop below would not run and the outputs would keep their old
    // contents, whereas an empty product is zero.
    if (cols == 0) {
        for (int v = 0; v < V; ++v) std::fill(out[v], out[v] + rows, 0.0);
        return;
    }
    static constexpr auto tails = rows_kernels_of<V>(std::make_integer_sequence<int, 4 * B>{});
    const Index block = block_columns(ld, cols);
    constexpr Index block_rows = Index{4} * B;
    for (Index j2 = 0; j2 < cols; j2 += block) {
        const Index jend = std::min(j2 + block, cols);
        // Marks the block that overwrites the outputs. It has to cover all rows of that block,
        // including the remaining ones, or old values would be added in.
        const bool first = j2 == 0;
        Index i = 0;
        // With B = 8 and 45 rows, one pass takes rows 0 to 31 and tails[13] takes the other 13.
        // The table has 4·B entries, enough since fewer than 4·B rows can be left.
        for (; i + block_rows <= rows; i += block_rows)
            matvecs_rows_avx2<B, 0, V>(m, ld, i, j2, jend, first, x, out);
        if (i < rows) tails[static_cast<std::size_t>(rows - i)](m, ld, i, j2, jend, first, x, out);
    }
}

// The same products with AVX-512: eight rows per vector. Rows
// [i, i + 8K) as K vectors and, with `Rest`, the rows after them (`rest`'s
// lanes) as one more, per product; per output the operations of the AVX2
// build above, in the same order, so the two give the same bits.
template <int K, bool Rest, int V>
__attribute__((target("avx512f"))) void matvecs_rows_avx512(const double* m, Index ld, Index i, Index j2,
                                                            Index jend, bool first, __mmask8 rest,
                                                            const double* const* x,
                                                            double* const* out) noexcept {
    // The remaining rows get an accumulator of their own behind the K full ones, at index K.
    constexpr int W = K + (Rest ? 1 : 0);
    __m512d c[V][W > 0 ? W : 1];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
#pragma GCC unroll 16
        for (int k = 0; k < W; ++k) c[v][k] = _mm512_setzero_pd();
    }
    for (Index j = j2; j < jend; ++j) {
        const double* col = m + j * ld + i;
        __m512d b[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) b[v] = _mm512_set1_pd(x[v][j]);
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) {
            const __m512d a = _mm512_loadu_pd(col + 8 * Index{k});
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) c[v][k] = _mm512_add_pd(_mm512_mul_pd(a, b[v]), c[v][k]);
        }
        if constexpr (Rest) {
            // Lanes outside `rest` are neither read from memory nor left undefined; they become
            // zero and are not stored later.
            const __m512d a = _mm512_maskz_loadu_pd(rest, col + 8 * Index{K});
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) c[v][K] = _mm512_add_pd(_mm512_mul_pd(a, b[v]), c[v][K]);
        }
    }
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) {
            double* o = out[v] + i + 8 * Index{k};
            _mm512_storeu_pd(o, first ? c[v][k] : _mm512_add_pd(_mm512_loadu_pd(o), c[v][k]));
        }
        if constexpr (Rest) {
            double* o = out[v] + i + 8 * Index{K};
            // Both the load and the store use the same mask, so the output entries after the last
            // row are untouched.
            _mm512_mask_storeu_pd(o, rest,
                                  first ? c[v][K] : _mm512_add_pd(_mm512_maskz_loadu_pd(rest, o), c[v][K]));
        }
    }
}

using Rows512Kernels = void (*)(const double*, Index, Index, Index, Index, bool, __mmask8,
                                const double* const*, double* const*) noexcept;

// Builds a table indexed by the number of full vectors. `Rest` chooses whether its kernels also
// handle a masked vector of one to seven further rows.
template <int V, bool Rest, int... K>
constexpr std::array<Rows512Kernels, sizeof...(K)> rows512_kernels_of(std::integer_sequence<int, K...>) {
    return {&matvecs_rows_avx512<K, Rest, V>...};
}

// V products in blocks of B vectors of rows while more than `Last` vectors'
// rows are left, then those (at most 8·Last rows) in one pass: a model of up
// to 8·Last variables takes a single pass over its columns.
template <int V, int B, int Last>
__attribute__((target("avx512f"))) void matvecs_avx512(const double* m, Index ld, Index rows, Index cols,
                                                       const double* const* x, double* const* out) noexcept {
    if (cols == 0) {
        for (int v = 0; v < V; ++v) std::fill(out[v], out[v] + rows, 0.0);
        return;
    }
    // The two tables differ in length because at most 8·Last rows remain. Without a remainder that
    // can be Last full vectors; with one, at most Last - 1 full vectors come before it.
    static constexpr auto whole = rows512_kernels_of<V, false>(std::make_integer_sequence<int, Last + 1>{});
    static constexpr auto ragged = rows512_kernels_of<V, true>(std::make_integer_sequence<int, Last>{});
    const Index block = block_columns(ld, cols);
    constexpr Index block_rows = Index{8} * B;
    constexpr Index last_rows = Index{8} * Last;
    for (Index j2 = 0; j2 < cols; j2 += block) {
        const Index jend = std::min(j2 + block, cols);
        const bool first = j2 == 0;
        Index i = 0;
        // Runs while more than the final pass can take is left. With B = 8 and Last = 9, 72 rows
        // skip this loop altogether, while 75 rows take one block of 64 and leave 11.
        for (; rows - i > last_rows; i += block_rows)
            matvecs_rows_avx512<B, false, V>(m, ld, i, j2, jend, first, 0, x, out);
        const Index left = rows - i;
        // The instantiations here have Last = B + 1, so the loop leaves more than 8 rows behind;
        // this is reached when there are no rows at all.
        if (left <= 0) continue;
        const auto vectors = static_cast<std::size_t>(left / 8);
        const auto rest = static_cast<unsigned>(left % 8);
        if (rest == 0) {
            whole[vectors](m, ld, i, j2, jend, first, 0, x, out);
        } else {
            // The mask has one bit per remaining row. For 11 rows left, vectors is 1 and rest is
            // 3, giving the mask 7: one full vector plus three lanes.
            ragged[vectors](m, ld, i, j2, jend, first, static_cast<__mmask8>((1U << rest) - 1U), x, out);
        }
    }
}

__attribute__((target("avx2"))) void quotient_avx2(const double* num, const double* den, Index n,
                                                   double* out) noexcept {
    const __m256d zero = _mm256_setzero_pd();
    Index i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d d = _mm256_loadu_pd(den + i);
        const __m256d q = _mm256_div_pd(_mm256_loadu_pd(num + i), d);
        // All lanes are divided, then those whose denominator is not above zero are cleared to
        // +0.0 by the mask. The ordered comparison is false for NaN, matching quotient_generic.
        _mm256_storeu_pd(out + i, _mm256_and_pd(_mm256_cmp_pd(d, zero, _CMP_GT_OQ), q));
    }
    if (i < n) {
        // The last one to three as the lanes of one more.
        const __m256i lanes = first_lanes(n - i);
        const __m256d d = _mm256_maskload_pd(den + i, lanes);
        const __m256d q = _mm256_div_pd(_mm256_maskload_pd(num + i, lanes), d);
        _mm256_maskstore_pd(out + i, lanes, _mm256_and_pd(_mm256_cmp_pd(d, zero, _CMP_GT_OQ), q));
    }
}

// Of four variables, their catch-up steps from above and below (no_step
// where a variable is not free or its step does not count).
struct Steps {
    __m256d up, down;
};
__attribute__((target("avx2"), always_inline)) inline Steps catch_up_lanes(__m256d ci, __m256d gi,
                                                                           std::int32_t open_bytes,
                                                                           __m256d top) noexcept {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d none = _mm256_set1_pd(no_step);
    const __m256d is_open = open_lanes(open_bytes);
    const __m256d den_up = _mm256_sub_pd(one, gi);
    const __m256d den_down = _mm256_add_pd(one, gi);
    // max_pd(0, v) is v unless 0 > v, as std::max(v, 0.0) (NaN and -0 kept).
    const __m256d u = _mm256_div_pd(_mm256_max_pd(zero, _mm256_sub_pd(top, ci)), den_up);
    const __m256d d = _mm256_div_pd(_mm256_max_pd(zero, _mm256_add_pd(top, ci)), den_down);
    // A lane counts when the variable is free, the denominator is positive and the quotient is not
    // NaN. Comparing u with itself tests the last, as u == u does in catch_up_generic.
    const __m256d take_u = _mm256_and_pd(
        is_open, _mm256_and_pd(_mm256_cmp_pd(den_up, zero, _CMP_GT_OQ), _mm256_cmp_pd(u, u, _CMP_EQ_OQ)));
    const __m256d take_d = _mm256_and_pd(
        is_open, _mm256_and_pd(_mm256_cmp_pd(den_down, zero, _CMP_GT_OQ), _mm256_cmp_pd(d, d, _CMP_EQ_OQ)));
    // The blend takes the quotient where the mask is set and infinity elsewhere, so the lanes hold
    // no NaN.
    return {_mm256_blendv_pd(none, u, take_u), _mm256_blendv_pd(none, d, take_d)};
}

__attribute__((target("avx2"))) void catch_up_avx2(const double* c, const double* g, double c_max,
                                                   const unsigned char* open, Index n, double* up,
                                                   double* down) noexcept {
    const __m256d top = _mm256_set1_pd(c_max);
    Index i = 0;
    // `up` and `down` receive n entries each. Whole groups of four come first, and the masked
    // block below finishes n not divisible by four.
    for (; i + 4 <= n; i += 4) {
        const Steps st =
            catch_up_lanes(_mm256_loadu_pd(c + i), _mm256_loadu_pd(g + i), state_bytes(open + i), top);
        _mm256_storeu_pd(up + i, st.up);
        _mm256_storeu_pd(down + i, st.down);
    }
    if (i < n) {
        // The last one to three as the lanes of one more (those after them
        // read as zeros, closed, and not stored).
        const __m256i lanes = first_lanes(n - i);
        const Steps st = catch_up_lanes(_mm256_maskload_pd(c + i, lanes), _mm256_maskload_pd(g + i, lanes),
                                        last_state_bytes(open + i, n - i), top);
        _mm256_maskstore_pd(up + i, lanes, st.up);
        _mm256_maskstore_pd(down + i, lanes, st.down);
    }
}

// Of four variables (`open_bytes` their states), the lanes whose up or down
// step counts and is not shown above t: the numerator is not above t times
// the denominator (NaN included, the comparison being false).
__attribute__((target("avx2"), always_inline)) inline __m256d short_lanes(__m256d ci, __m256d gi,
                                                                          std::int32_t open_bytes,
                                                                          __m256d top,
                                                                          __m256d step) noexcept {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d is_open = open_lanes(open_bytes);
    const __m256d den_up = _mm256_sub_pd(one, gi);
    const __m256d den_down = _mm256_add_pd(one, gi);
    const __m256d num_up = _mm256_max_pd(zero, _mm256_sub_pd(top, ci));
    const __m256d num_down = _mm256_max_pd(zero, _mm256_add_pd(top, ci));
    // andnot inverts its first operand, so a lane is set when the step counts and the comparison
    // "numerator above t·den" is false. Testing for "less or equal" instead would let a NaN pass
    // as above.
    const __m256d short_up =
        _mm256_andnot_pd(_mm256_cmp_pd(num_up, _mm256_mul_pd(step, den_up), _CMP_GT_OQ),
                         _mm256_and_pd(is_open, _mm256_cmp_pd(den_up, zero, _CMP_GT_OQ)));
    const __m256d short_down =
        _mm256_andnot_pd(_mm256_cmp_pd(num_down, _mm256_mul_pd(step, den_down), _CMP_GT_OQ),
                         _mm256_and_pd(is_open, _mm256_cmp_pd(den_down, zero, _CMP_GT_OQ)));
    return _mm256_or_pd(short_up, short_down);
}

// First asks whether any step is short while ignoring `skip`, which needs no branch per variable.
// The exemption matters just when that answer is yes, and is then left to the scalar version.
__attribute__((target("avx2"))) bool steps_above_avx2(const double* c, const double* g, double c_max,
                                                      const unsigned char* open, Index n, double t,
                                                      Index skip, int skip_side) noexcept {
    const __m256d top = _mm256_set1_pd(c_max);
    const __m256d step = _mm256_set1_pd(t);
    // Lanes that count and whose numerator is not above t times the
    // denominator, gathered over every block before one test.
    __m256d short_any = _mm256_setzero_pd();
    Index i = 0;
    for (; i + 4 <= n; i += 4) {
        short_any = _mm256_or_pd(short_any, short_lanes(_mm256_loadu_pd(c + i), _mm256_loadu_pd(g + i),
                                                        state_bytes(open + i), top, step));
    }
    if (i < n) {
        // The last one to three, as lanes of one more block that the others
        // do not count in.
        const __m256i valid = first_lanes(n - i);
        const __m256d ci = _mm256_maskload_pd(c + i, valid);
        const __m256d gi = _mm256_maskload_pd(g + i, valid);
        short_any =
            _mm256_or_pd(short_any, short_lanes(ci, gi, last_state_bytes(open + i, n - i), top, step));
    }
    // If no lane is short, leaving one variable out could not change the result, so true holds
    // whatever `skip` is.
    if (_mm256_movemask_pd(short_any) == 0) return true;
    // Something is short: the variable left out may be the only one.
    if (skip < 0 || skip >= n) return false;
    // Scans again from the start with the exemption applied. This also covers a `skip` variable
    // that has one exempt side and one that still counts.
    return steps_above_generic(c, g, c_max, open, n, t, skip, skip_side);
}

__attribute__((target("avx2"))) double first_smallest_avx2(const double* up, const double* down, Index n,
                                                           Index& at, int& side) noexcept {
    // The smallest value first, then its first place.
    __m256d low = _mm256_set1_pd(no_step);
    Index i = 0;
    // min_pd returns its second operand when either is NaN, so the inputs must hold none for the
    // minimum to be right. catch_up_steps meets this by writing infinity in such places.
    for (; i + 4 <= n; i += 4)
        low = _mm256_min_pd(low, _mm256_min_pd(_mm256_loadu_pd(up + i), _mm256_loadu_pd(down + i)));
    // The aligned store requires this 32-byte alignment.
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, low);
    double best = std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
    for (Index k = i; k < n; ++k) best = std::min(best, std::min(up[k], down[k]));
    at = -1;
    side = 0;
    // Covers empty input and arrays of infinities alike, with at = -1 and side = 0 as in
    // first_smallest_generic.
    if (!(best < no_step)) return no_step;
    const __m256d target = _mm256_set1_pd(best);
    for (i = 0; i + 4 <= n; i += 4) {
        const int hit_up = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(up + i), target, _CMP_EQ_OQ));
        const int hit_down = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(down + i), target, _CMP_EQ_OQ));
        const int hits = hit_up | hit_down;
        if (hits != 0) {
            // The lowest set bit is the first lane with a match. For hit_up 0100 and hit_down 0110
            // that is lane 1, where just the down side matches, so side becomes -1. If both match
            // in that lane, up wins.
            const int lane = __builtin_ctz(static_cast<unsigned>(hits));
            at = i + lane;
            side = ((hit_up >> lane) & 1) != 0 ? 1 : -1;
            // Returns the stored entry rather than best: +0.0 and -0.0 compare equal, and the
            // scalar version returns the one found first.
            return side > 0 ? up[at] : down[at];
        }
    }
    // Reached when the minimum lies in the last one to three entries. Testing up before down keeps
    // the tie rule.
    for (; i < n; ++i) {
        if (up[i] == best) {
            at = i, side = 1;
            return up[i];
        }
        if (down[i] == best) {
            at = i, side = -1;
            return down[i];
        }
    }
    return no_step;  // not reached: best is one of the values
}

// |c| where the variable is open (byte 0) and c is not NaN, else 0.
__attribute__((target("avx2"), always_inline)) inline __m256d open_magnitudes(
    const double* c, const unsigned char* open) noexcept {
    const __m256d is_open = open_lanes(state_bytes(open));
    const __m256d v = _mm256_loadu_pd(c);
    // -0.0 has just the sign bit set, so andnot clears the sign and leaves the magnitude.
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
    // Closed variables and NaN become 0, which cannot raise a maximum that starts at 0, nor equal
    // a positive target in the second pass.
    return _mm256_and_pd(_mm256_and_pd(is_open, _mm256_cmp_pd(v, v, _CMP_ORD_Q)), magnitude);
}

__attribute__((target("avx2"))) Index first_largest_magnitude_avx2(const double* c, const unsigned char* open,
                                                                   Index n) noexcept {
    // The largest first, then its first place.
    __m256d high = _mm256_setzero_pd();
    Index i = 0;
    for (; i + 4 <= n; i += 4) high = _mm256_max_pd(high, open_magnitudes(c + i, open + i));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, high);
    double best = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    // The last entries are compared one by one with the same free and strictly-greater tests as
    // the scalar version, so a NaN is passed over here too.
    for (Index k = i; k < n; ++k) {
        if (open[k] == 0 && std::abs(c[k]) > best) best = std::abs(c[k]);
    }
    // No free entry has a magnitude above zero. Going on would search for 0 and could match a
    // closed variable, since those lanes read as 0.
    if (!(best > 0.0)) return -1;
    const __m256d target = _mm256_set1_pd(best);
    for (i = 0; i + 4 <= n; i += 4) {
        const int hits =
            _mm256_movemask_pd(_mm256_cmp_pd(open_magnitudes(c + i, open + i), target, _CMP_EQ_OQ));
        // Blocks are visited in ascending order and the lowest bit is taken, so the first of equal
        // magnitudes is returned.
        if (hits != 0) return i + __builtin_ctz(static_cast<unsigned>(hits));
    }
    for (; i < n; ++i) {
        if (open[i] == 0 && std::abs(c[i]) == best) return i;
    }
    return -1;  // not reached: best is one of the magnitudes
}

__attribute__((target("avx2"))) Index nonzero_positions_avx2(const double* v, Index n, int* at) noexcept {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d zero = _mm256_setzero_pd();
    Index count = 0;
    Index i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d magnitude = _mm256_andnot_pd(sign, _mm256_loadu_pd(v + i));
        // One bit per lane: set for a nonzero value, clear for either zero and for NaN, as the
        // ordered comparison is false there.
        auto hits = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(magnitude, zero, _CMP_GT_OQ)));
        while (hits != 0) {
            at[count++] = static_cast<int>(i + __builtin_ctz(hits));
            // Clears the lowest set bit. For hits 1010 the loop writes i + 1, then i + 3, so
            // positions come out ascending.
            hits &= hits - 1;
        }
    }
    // The scalar version appends behind the positions found so far, and its offset i makes them
    // count from the start of v. Positions are stored as int, so n has to fit in one.
    return count + nonzero_positions_generic(v + i, n - i, at + count, static_cast<int>(i));
}

template <bool accumulate>
__attribute__((target("avx2"))) void reconstruction_errors_avx2(const double* d, const double* noise,
                                                                const double* beta, const double* origin,
                                                                const double* sd, const double* mean, Index n,
                                                                double* acc) noexcept {
    const __m256d sign = _mm256_set1_pd(-0.0);
    Index j = 0;
    for (; j + 4 <= n; j += 4) {
        // All four entries of beta are loaded before any of the four results is stored, so acc may
        // be beta when the errors are written rather than added. Arrays that overlap at a shift
        // would not have this property.
        const __m256d final_value = _mm256_sub_pd(
            _mm256_add_pd(_mm256_loadu_pd(d + j), _mm256_loadu_pd(noise + j)), _mm256_loadu_pd(beta + j));
        const __m256d value =
            _mm256_add_pd(_mm256_mul_pd(final_value, _mm256_loadu_pd(sd + j)), _mm256_loadu_pd(mean + j));
        const __m256d err = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_loadu_pd(origin + j), value));
        if constexpr (accumulate) {
            _mm256_storeu_pd(acc + j, _mm256_add_pd(_mm256_loadu_pd(acc + j), err));
        } else {
            _mm256_storeu_pd(acc + j, err);
        }
    }
    // Handles the remaining zero to three entries with the same operations.
    reconstruction_errors_generic<accumulate>(d + j, noise + j, beta + j, origin + j, sd + j, mean + j, n - j,
                                              acc + j);
}

__attribute__((target("avx2"))) void standardise_avx2(const double* x, const double* mean, const double* sd,
                                                      Index n, double* out) noexcept {
    Index j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m256d centred = _mm256_sub_pd(_mm256_loadu_pd(x + j), _mm256_loadu_pd(mean + j));
        _mm256_storeu_pd(out + j, _mm256_div_pd(centred, _mm256_loadu_pd(sd + j)));
    }
    // The leftover entries go through the scalar version, which does nothing when n is a multiple
    // of four.
    standardise_generic(x + j, mean + j, sd + j, n - j, out + j);
}

template <Entrywise op>
__attribute__((target("avx2"), always_inline)) inline __m256d entrywise_lanes(__m256d a, __m256d b) noexcept {
    if constexpr (op == Entrywise::add) {
        return _mm256_add_pd(a, b);
    } else {
        return _mm256_mul_pd(a, b);
    }
}

template <Entrywise op>
__attribute__((target("avx2"))) void entrywise_avx2(const double* a, const double* b, Index n,
                                                    double* out) noexcept {
    Index i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(out + i, entrywise_lanes<op>(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
    // Lanes past the end are loaded as zeros and not stored, so neither inputs nor output are
    // touched beyond n.
    if (i < n) {
        const __m256i lanes = first_lanes(n - i);
        _mm256_maskstore_pd(
            out + i, lanes,
            entrywise_lanes<op>(_mm256_maskload_pd(a + i, lanes), _mm256_maskload_pd(b + i, lanes)));
    }
}

// x − x is 0 for a finite x and NaN otherwise.
__attribute__((target("avx2"))) bool all_finite_avx2(const double* x, Index n) noexcept {
    const __m256d zero = _mm256_setzero_pd();
    // Starts with every lane true, so an empty vector is reported as finite.
    __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    Index i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        // An infinity minus itself is NaN, and a NaN fails the ordered equality. A lane that has
        // gone false stays false through the and.
        ok = _mm256_and_pd(ok, _mm256_cmp_pd(_mm256_sub_pd(v, v), zero, _CMP_EQ_OQ));
    }
    if (i < n) {
        // The lanes past the end read as zeros.
        const __m256d v = _mm256_maskload_pd(x + i, first_lanes(n - i));
        ok = _mm256_and_pd(ok, _mm256_cmp_pd(_mm256_sub_pd(v, v), zero, _CMP_EQ_OQ));
    }
    // All four lane bits must still be set; one non-finite entry clears its lane's bit.
    return _mm256_movemask_pd(ok) == 0xf;
}

__attribute__((target("avx2"))) void add_scaled_avx2(const double* x, double s, Index n, double* acc,
                                                     bool first) noexcept {
    const __m256d scale = _mm256_set1_pd(s);
    Index i = 0;
    for (; i + 4 <= n; i += 4) {
        // With `first` set, acc is not loaded at all, so its old contents, even NaN, cannot reach
        // the result.
        const __m256d start = first ? _mm256_setzero_pd() : _mm256_loadu_pd(acc + i);
        _mm256_storeu_pd(acc + i, _mm256_add_pd(start, _mm256_mul_pd(_mm256_loadu_pd(x + i), scale)));
    }
    add_scaled_generic(x + i, s, n - i, acc + i, first);
}

__attribute__((target("avx2"))) void step_residuals_avx2(double step, const double* u, const double* y,
                                                         const double* f, Index n, double* mr,
                                                         double* r) noexcept {
    const __m256d scale = _mm256_set1_pd(step);
    Index i = 0;
    for (; i + 4 <= n; i += 4) {
        // Multiply and subtract stay separate operations, as in the scalar version that finishes
        // the last entries.
        _mm256_storeu_pd(
            mr + i, _mm256_sub_pd(_mm256_loadu_pd(mr + i), _mm256_mul_pd(scale, _mm256_loadu_pd(u + i))));
        _mm256_storeu_pd(r + i, _mm256_sub_pd(_mm256_loadu_pd(y + i), _mm256_loadu_pd(f + i)));
    }
    step_residuals_generic(step, u + i, y + i, f + i, n - i, mr + i, r + i);
}

__attribute__((target("avx2"))) double dot_avx2(const double* a, const double* b, Index n) noexcept {
    // The first load takes four entries, so shorter vectors go to the scalar version.
    if (n < 4) return dot_generic(a, b, n);
    // Lanes 0, 1 are the first packet, lanes 2, 3 the second.
    __m256d acc = _mm256_mul_pd(_mm256_loadu_pd(a), _mm256_loadu_pd(b));
    const Index end4 = n / 4 * 4;
    const Index end2 = n / 2 * 2;
    for (Index i = 4; i < end4; i += 4)
        acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
    // Adds lanes 0 and 1 to lanes 2 and 3, the same fold as p0 + q0 and p1 + q1 in dot_generic. It
    // comes before the leftover pair for the same reason.
    __m128d p = _mm_add_pd(_mm256_castpd256_pd128(acc), _mm256_extractf128_pd(acc, 1));
    if (end2 > end4) p = _mm_add_pd(p, _mm_mul_pd(_mm_loadu_pd(a + end4), _mm_loadu_pd(b + end4)));
    // Adds the two halves of p, after which just an odd last product can be left.
    double sum = _mm_cvtsd_f64(_mm_add_sd(p, _mm_unpackhi_pd(p, p)));
    if (end2 < n) sum = sum + a[n - 1] * b[n - 1];
    return sum;
}

// SKARVEL_GENERIC_KERNELS=1 (read once) takes the generic build everywhere:
// for comparing the two builds on one machine.
bool detect_avx2() noexcept {
    const char* generic = std::getenv("SKARVEL_GENERIC_KERNELS");
    // Unset, empty and "0" leave the choice to the processor test. Any other text, "no" included,
    // selects the generic build.
    if (generic != nullptr && *generic != '\0' && std::strcmp(generic, "0") != 0) return false;
    // Run from a static initialiser, maybe before the runtime's own.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

// Decided once, when the module loads (before any kernel runs): a plain load
// at each call, where a function's static would test its guard first.
const bool avx2_chosen = detect_avx2();

inline bool have_avx2() noexcept {
    // Until its initialiser has run the flag is zero, so a kernel called from another static
    // initialiser before that would take the generic build.
    return avx2_chosen;
}

// The products' AVX-512 build, where the processor has it and the AVX2 build
// is taken; SKARVEL_NO_AVX512=1 (read once) keeps them at AVX2, for comparing
// the builds on one machine.
bool detect_avx512() noexcept {
    // Switching AVX2 off therefore switches AVX-512 off as well. When this passes, detect_avx2 has
    // already called __builtin_cpu_init, which the test below relies on.
    if (!avx2_chosen) return false;
    const char* off = std::getenv("SKARVEL_NO_AVX512");
    if (off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0) return false;
    return __builtin_cpu_supports("avx512f") != 0;
}

// Reads avx2_chosen, so it has to stay below that definition: within one file such variables are
// initialised in the order they are defined.
const bool avx512_chosen = detect_avx512();

inline bool have_avx512() noexcept {
    return avx512_chosen;
}

#endif

}  // namespace

// &x and &out serve as arrays of one pointer for the templates. Up to 72 rows take one pass per
// column block with AVX-512. The output must not overlap x or m, because it is written after the
// first column block while later blocks still read them.
void matvec(const double* m, Index ld, Index rows, Index cols, const double* x, double* out) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx512()) return matvecs_avx512<1, 8, 9>(m, ld, rows, cols, &x, &out);
    if (have_avx2()) return matvecs_avx2<1, 8>(m, ld, rows, cols, &x, &out);
#endif
    matvec_generic(m, ld, rows, cols, x, out);
}

// Computes two products in one pass over the matrix, each with the operations matvec would use for
// it alone. AVX2 has fewer registers than AVX-512, so it takes 4 vectors of rows per product,
// which keeps eight sums as in matvec.
void matvec2(const double* m, Index ld, Index rows, Index cols, const double* x0, const double* x1,
             double* out0, double* out1) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) {
        const std::array<const double*, 2> x{x0, x1};
        const std::array<double*, 2> out{out0, out1};
        if (have_avx512()) return matvecs_avx512<2, 8, 9>(m, ld, rows, cols, x.data(), out.data());
        return matvecs_avx2<2, 4>(m, ld, rows, cols, x.data(), out.data());
    }
#endif
    matvec_generic(m, ld, rows, cols, x0, out0);
    matvec_generic(m, ld, rows, cols, x1, out1);
}

// x and out each hold four pointers. The number of vectors per product shrinks as products are
// added: two with AVX2, again eight sums in all, and up to five with AVX-512.
void matvec4(const double* m, Index ld, Index rows, Index cols, const double* const* x,
             double* const* out) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx512()) return matvecs_avx512<4, 4, 5>(m, ld, rows, cols, x, out);
    if (have_avx2()) return matvecs_avx2<4, 2>(m, ld, rows, cols, x, out);
#endif
    for (int v = 0; v < 4; ++v) matvec_generic(m, ld, rows, cols, x[v], out[v]);
}

// out may be num or den itself, since both builds load their operands before they store the
// results.
void quotient_where_positive(const double* num, const double* den, Index n, double* out) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return quotient_avx2(num, den, n, out);
#endif
    quotient_generic(num, den, n, out);
}

// Writes both arrays in full, with infinity wherever a step does not count, so first_smallest can
// read them without looking at `open`.
void catch_up_steps(const double* c, const double* g, double c_max, const unsigned char* open, Index n,
                    double* up, double* down) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return catch_up_avx2(c, g, c_max, open, n, up, down);
#endif
    catch_up_generic(c, g, c_max, open, n, up, down);
}

// Answers whether the steps that catch_up_steps would form all exceed t, without writing arrays.
// With no variable that counts the answer is true.
bool steps_above(const double* c, const double* g, double c_max, const unsigned char* open, Index n, double t,
                 Index skip, int skip_side) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return steps_above_avx2(c, g, c_max, open, n, t, skip, skip_side);
#endif
    return steps_above_generic(c, g, c_max, open, n, t, skip, skip_side);
}

// `at` and `side` are set on every call, so the caller need not initialise them. side is 1 for an
// entry of up, -1 for one of down and 0 when nothing was found.
double first_smallest(const double* up, const double* down, Index n, Index& at, int& side) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return first_smallest_avx2(up, down, n, at, side);
#endif
    return first_smallest_generic(up, down, n, at, side);
}

// A result of -1 means no free variable has a nonzero magnitude, so it must be checked before
// being used as an index.
Index first_largest_magnitude(const double* c, const unsigned char* open, Index n) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return first_largest_magnitude_avx2(c, open, n);
#endif
    return first_largest_magnitude_generic(c, open, n);
}

// Returns how many positions were written; entries of `at` beyond that count have no meaning.
Index nonzero_positions(const double* v, Index n, int* at) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return nonzero_positions_avx2(v, n, at);
#endif
    return nonzero_positions_generic(v, n, at);
}

// add_row_errors comes here when mean and sd are stored with one value per column. The errors are
// added to acc, so the caller has to clear it before the first row.
void add_reconstruction_errors(const double* d, const double* noise, const double* beta, const double* origin,
                               const double* sd, const double* mean, Index n, double* acc) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return reconstruction_errors_avx2<true>(d, noise, beta, origin, sd, mean, n, acc);
#endif
    reconstruction_errors_generic<true>(d, noise, beta, origin, sd, mean, n, acc);
}

// Overwrites out instead of adding to it, so no clearing is needed.
void reconstruction_errors(const double* d, const double* noise, const double* beta, const double* origin,
                           const double* sd, const double* mean, Index n, double* out) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return reconstruction_errors_avx2<false>(d, noise, beta, origin, sd, mean, n, out);
#endif
    reconstruction_errors_generic<false>(d, noise, beta, origin, sd, mean, n, out);
}

void standardise(const double* x, const double* mean, const double* sd, Index n, double* out) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return standardise_avx2(x, mean, sd, n, out);
#endif
    standardise_generic(x, mean, sd, n, out);
}

void add(const double* a, const double* b, Index n, double* out) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return entrywise_avx2<Entrywise::add>(a, b, n, out);
#endif
    entrywise_generic<Entrywise::add>(a, b, n, out);
}

void multiply(const double* a, const double* b, Index n, double* out) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return entrywise_avx2<Entrywise::multiply>(a, b, n, out);
#endif
    entrywise_generic<Entrywise::multiply>(a, b, n, out);
}

// The AVX2 build reads the whole vector before answering, while the generic one stops at the first
// non-finite entry; the result is the same.
bool all_finite(const double* x, Index n) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return all_finite_avx2(x, n);
#endif
    return all_finite_generic(x, n);
}

// For a sum of several scaled vectors, the first call passes first = true and the later ones
// false, which saves clearing acc beforehand.
void add_scaled(const double* x, double s, Index n, double* acc, bool first) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return add_scaled_avx2(x, s, n, acc, first);
#endif
    add_scaled_generic(x, s, n, acc, first);
}

// Both updates happen in one call, so mr and r stay in step with each other and neither may
// overlap an input the other still needs.
void step_residuals(double step, const double* u, const double* y, const double* f, Index n, double* mr,
                    double* r) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return step_residuals_avx2(step, u, y, f, n, mr, r);
#endif
    step_residuals_generic(step, u, y, f, n, mr, r);
}

// Both builds group the additions alike. A plain left-to-right loop here could give a different
// last bit.
double dot(const double* a, const double* b, Index n) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return dot_avx2(a, b, n);
#endif
    return dot_generic(a, b, n);
}

}  // namespace skarvel::core::kernels
