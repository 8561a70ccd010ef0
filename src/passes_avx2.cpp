// The passes on four doubles a lane, for x86-64 CPUs with AVX2. Only AVX2 is
// enabled here, not FMA: a fused multiply-add would change the rounding.
// Chosen at run time (select_kernel), so the package still builds for the
// architecture's baseline.
#include "kernel.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TALVENOR_HAVE_AVX2_PATH 1
#endif

#ifdef TALVENOR_HAVE_AVX2_PATH
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "passes.h"

namespace {

struct Avx2Lanes {
  using V = __m256d;
  static constexpr int width = 4;
  static V set(double x) { return _mm256_set1_pd(x); }
  static V load(const double *p) { return _mm256_loadu_pd(p); }
  static void store(double *p, V x) { _mm256_storeu_pd(p, x); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
  // Flips the sign bit only, as scalar negation does (NaN included).
  static V neg(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
  static V gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static V lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static V select(V m, V a, V b) { return _mm256_blendv_pd(b, a, m); }
  // a < b ? a : b lane by lane (b when either is NaN), as in the scalar code.
  static V min(V a, V b) { return _mm256_min_pd(a, b); }
  static V max(V a, V b) { return _mm256_max_pd(a, b); }
  // Lanes never hold NaN, and which of two equal zeros wins does not matter.
  static double min_lane(V a) {
    alignas(32) double x[4];
    _mm256_store_pd(x, a);
    double m = x[0];
    for (int i = 1; i < 4; ++i) m = x[i] < m ? x[i] : m;
    return m;
  }
  static double max_lane(V a) {
    alignas(32) double x[4];
    _mm256_store_pd(x, a);
    double m = x[0];
    for (int i = 1; i < 4; ++i) m = x[i] > m ? x[i] : m;
    return m;
  }
};

}  // namespace

Kernel avx2_kernel() {
  return Kernel{&Passes<Avx2Lanes>::extremes, &Passes<Avx2Lanes>::fused_any};
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool avx2_available() { return __builtin_cpu_supports("avx2"); }

#else

Kernel avx2_kernel() { return portable_kernel(); }
bool avx2_available() { return false; }

#endif
