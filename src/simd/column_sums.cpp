// column_sums, in the binding's layer of shared SIMD helpers (R-free; calls
// only simd/cpu.h): sums of columns weighted by a coefficient column, the
// inner loop of a matrix product as the reference BLAS forms it: for each
// i, sum[i] = ((sum[i] + x_first[i] * a_first) + x_next[i] * a_next) + ...
// Leading and trailing zero coefficients are left out: they could only add
// zeros, and a triangular factor has half its coefficients zero.
#include "column_sums.h"

#include "cpu.h"

#include <cstddef>

// The sums over i are independent lanes, each rounded as written, so vector
// code gives the same results; GCC only vectorizes them at -O2 when asked.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize")
#endif

void nonzero_range(const double *a, int n, int *first, int *last) {
  int f = 0, l = n - 1;
  while (f < n && a[f] == 0.0) ++f;
  while (l >= f && a[l] == 0.0) --l;
  *first = f;
  *last = l;
}

namespace {

// The loop itself, compiled twice below: each sum's terms in order.
inline void column_sums_body(double *sum, int count, const double *x, std::ptrdiff_t stride,
                             const double *a, int first, int last) {
  int u = first;
  // Four terms a pass: each sum is loaded and stored once for them, and
  // still takes them in order.
  for (; u + 3 <= last; u += 4) {
    const double a0 = a[u], a1 = a[u + 1], a2 = a[u + 2], a3 = a[u + 3];
    const double *x0 = x + u * stride;
    const double *x1 = x0 + stride, *x2 = x1 + stride, *x3 = x2 + stride;
    for (int i = 0; i < count; ++i) {
      sum[i] = (((sum[i] + x0[i] * a0) + x1[i] * a1) + x2[i] * a2) + x3[i] * a3;
    }
  }
  for (; u <= last; ++u) {
    const double au = a[u];
    const double *xu = x + u * stride;
    for (int i = 0; i < count; ++i) sum[i] = sum[i] + xu[i] * au;
  }
}

}  // namespace

namespace simd {

void column_sums_portable(double *sum, int count, const double *x, std::ptrdiff_t stride,
                          const double *a, int first, int last) {
  column_sums_body(sum, count, x, stride, a, first, last);
}

// Four lanes of the sums at once on x86-64 CPUs with AVX2, chosen at run
// time; AVX2 only, not FMA, which would round the products otherwise. The
// lanes are separate sums, so the results are those of the portable loop.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void column_sums_avx2(double *sum, int count, const double *x,
                                                      std::ptrdiff_t stride, const double *a,
                                                      int first, int last) {
  column_sums_body(sum, count, x, stride, a, first, last);
}
#else
void column_sums_avx2(double *sum, int count, const double *x, std::ptrdiff_t stride,
                      const double *a, int first, int last) {
  column_sums_body(sum, count, x, stride, a, first, last);
}
#endif

}  // namespace simd

void add_column_sums(double *sum, int count, const double *x, std::ptrdiff_t stride,
                     const double *a, int first, int last) {
  if (simd::avx2_capable()) {
    simd::column_sums_avx2(sum, count, x, stride, a, first, last);
  } else {
    simd::column_sums_portable(sum, count, x, stride, a, first, last);
  }
}
