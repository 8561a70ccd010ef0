// The HMC engine's passes on four doubles a lane (src/hmc/, R-free; the
// CPU is probed by simd/cpu.h), for x86-64 CPUs with AVX2. Only
// AVX2 is enabled here, not FMA: a fused multiply-add would change the
// rounding. Chosen at run time, so the package still builds for the
// architecture's baseline.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "hmc_passes.h"

namespace hmc {
namespace {

struct Avx2Lanes {
  using V = __m256d;
  static constexpr int width = 4;
  static V set(double x) { return _mm256_set1_pd(x); }
  static V iota() { return _mm256_set_pd(3.0, 2.0, 1.0, 0.0); }
  static V load(const double *p) { return _mm256_loadu_pd(p); }
  static void store(double *p, V x) { _mm256_storeu_pd(p, x); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
  static V sqrt(V a) { return _mm256_sqrt_pd(a); }
  static V gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static V lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static V ge(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
  static V select(V mask, V a, V b) { return _mm256_blendv_pd(b, a, mask); }
};

}  // namespace

PassSet avx2_passes() { return pass_set<Avx2Lanes>(); }

}  // namespace hmc

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

#include "hmc_passes.h"

namespace hmc {
PassSet avx2_passes() { return portable_passes(); }
}  // namespace hmc

#endif
