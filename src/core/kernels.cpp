#include "core/kernels.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(SKARVEL_NO_AVX2)
#define SKARVEL_AVX2_KERNELS 1
#include <immintrin.h>
#endif

namespace skarvel::core::kernels {

namespace {

// Columns per block of the column-major product, as Eigen blocks them.
Index block_columns(Index ld, Index cols) noexcept {
    if (cols < 128) return cols;
    return ld * static_cast<Index>(sizeof(double)) < 32000 ? 16 : 4;
}

void matvec_generic(const double* m, Index ld, Index rows, Index cols, const double* x,
                    double* out) noexcept {
    const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> a(m, rows, cols,
                                                                       Eigen::OuterStride<>(ld));
    const Eigen::Map<const Eigen::VectorXd> v(x, cols);
    Eigen::Map<Eigen::VectorXd> r(out, rows);
    r.noalias() = a * v;
}

void quotient_generic(const double* num, const double* den, Index n, double* out) noexcept {
    for (Index i = 0; i < n; ++i) out[i] = den[i] > 0.0 ? num[i] / den[i] : 0.0;
}

void catch_up_generic(const double* c, const double* g, double c_max, Index n, double* up,
                      double* down) noexcept {
    for (Index i = 0; i < n; ++i) {
        up[i] = std::max(c_max - c[i], 0.0) / (1.0 - g[i]);
        down[i] = std::max(c_max + c[i], 0.0) / (1.0 + g[i]);
    }
}

#ifdef SKARVEL_AVX2_KERNELS

// Per output i: s = 0, then s = s + m(i, j)·x[j] over the block's columns in
// order, and out[i] = out[i] + s (out[i] = s for the first block).
__attribute__((target("avx2"))) void matvec_avx2(const double* m, Index ld, Index rows, Index cols,
                                                 const double* x, double* out) noexcept {
    const Index block = block_columns(ld, cols);
    for (Index j2 = 0; j2 < cols; j2 += block) {
        const Index jend = std::min(j2 + block, cols);
        const bool first = j2 == 0;
        Index i = 0;
        for (; i + 16 <= rows; i += 16) {
            __m256d c0 = _mm256_setzero_pd(), c1 = _mm256_setzero_pd();
            __m256d c2 = _mm256_setzero_pd(), c3 = _mm256_setzero_pd();
            for (Index j = j2; j < jend; ++j) {
                const double* col = m + j * ld + i;
                const __m256d b = _mm256_broadcast_sd(x + j);
                c0 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(col), b), c0);
                c1 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(col + 4), b), c1);
                c2 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(col + 8), b), c2);
                c3 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(col + 12), b), c3);
            }
            if (!first) {
                c0 = _mm256_add_pd(_mm256_loadu_pd(out + i), c0);
                c1 = _mm256_add_pd(_mm256_loadu_pd(out + i + 4), c1);
                c2 = _mm256_add_pd(_mm256_loadu_pd(out + i + 8), c2);
                c3 = _mm256_add_pd(_mm256_loadu_pd(out + i + 12), c3);
            }
            _mm256_storeu_pd(out + i, c0);
            _mm256_storeu_pd(out + i + 4, c1);
            _mm256_storeu_pd(out + i + 8, c2);
            _mm256_storeu_pd(out + i + 12, c3);
        }
        for (; i + 4 <= rows; i += 4) {
            __m256d c0 = _mm256_setzero_pd();
            for (Index j = j2; j < jend; ++j)
                c0 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(m + j * ld + i), _mm256_broadcast_sd(x + j)),
                                   c0);
            if (!first) c0 = _mm256_add_pd(_mm256_loadu_pd(out + i), c0);
            _mm256_storeu_pd(out + i, c0);
        }
        for (; i < rows; ++i) {
            double c0 = 0.0;
            for (Index j = j2; j < jend; ++j) c0 = c0 + m[j * ld + i] * x[j];
            out[i] = first ? c0 : out[i] + c0;
        }
    }
    if (cols == 0) std::fill(out, out + rows, 0.0);
}

__attribute__((target("avx2"))) void quotient_avx2(const double* num, const double* den, Index n,
                                                   double* out) noexcept {
    const __m256d zero = _mm256_setzero_pd();
    Index i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d d = _mm256_loadu_pd(den + i);
        const __m256d q = _mm256_div_pd(_mm256_loadu_pd(num + i), d);
        _mm256_storeu_pd(out + i, _mm256_and_pd(_mm256_cmp_pd(d, zero, _CMP_GT_OQ), q));
    }
    for (; i < n; ++i) out[i] = den[i] > 0.0 ? num[i] / den[i] : 0.0;
}

__attribute__((target("avx2"))) void catch_up_avx2(const double* c, const double* g, double c_max, Index n,
                                                   double* up, double* down) noexcept {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d top = _mm256_set1_pd(c_max);
    Index i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d ci = _mm256_loadu_pd(c + i);
        const __m256d gi = _mm256_loadu_pd(g + i);
        // max_pd(0, v) is v unless 0 > v, as std::max(v, 0.0) (NaN and -0 kept).
        const __m256d u = _mm256_max_pd(zero, _mm256_sub_pd(top, ci));
        const __m256d d = _mm256_max_pd(zero, _mm256_add_pd(top, ci));
        _mm256_storeu_pd(up + i, _mm256_div_pd(u, _mm256_sub_pd(one, gi)));
        _mm256_storeu_pd(down + i, _mm256_div_pd(d, _mm256_add_pd(one, gi)));
    }
    for (; i < n; ++i) {
        up[i] = std::max(c_max - c[i], 0.0) / (1.0 - g[i]);
        down[i] = std::max(c_max + c[i], 0.0) / (1.0 + g[i]);
    }
}

// SKARVEL_GENERIC_KERNELS=1 (read once) takes the generic build everywhere:
// for comparing the two builds on one machine.
bool have_avx2() noexcept {
    static const bool yes = [] {
        const char* generic = std::getenv("SKARVEL_GENERIC_KERNELS");
        if (generic != nullptr && *generic != '\0' && std::strcmp(generic, "0") != 0) return false;
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

#endif

}  // namespace

void matvec(const double* m, Index ld, Index rows, Index cols, const double* x, double* out) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return matvec_avx2(m, ld, rows, cols, x, out);
#endif
    matvec_generic(m, ld, rows, cols, x, out);
}

void quotient_where_positive(const double* num, const double* den, Index n, double* out) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return quotient_avx2(num, den, n, out);
#endif
    quotient_generic(num, den, n, out);
}

void catch_up_steps(const double* c, const double* g, double c_max, Index n, double* up,
                    double* down) noexcept {
#ifdef SKARVEL_AVX2_KERNELS
    if (have_avx2()) return catch_up_avx2(c, g, c_max, n, up, down);
#endif
    catch_up_generic(c, g, c_max, n, up, down);
}

}  // namespace skarvel::core::kernels
