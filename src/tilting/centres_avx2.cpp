// A block's centres on four doubles a lane, for x86-64 CPUs with AVX2: the
// sixteen sums stay in registers across the row. Only AVX2 is enabled, not
// FMA: a fused multiply-add would change the rounding. Chosen at run time by
// the caller, so the package still builds for the architecture's baseline.
#include "tilting.h"
#include "centres.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace tilting {

__attribute__((target("avx2"))) void block_centres_avx2(const double *row, int i,
                                                       const double *zb, double *c) {
  __m256d c0 = _mm256_setzero_pd(), c1 = _mm256_setzero_pd(), c2 = _mm256_setzero_pd(),
          c3 = _mm256_setzero_pd();
  for (int j = 0; j < i; ++j) {
    const __m256d l = _mm256_set1_pd(row[j]);
    const double *z = zb + static_cast<std::size_t>(j) * BLOCK;
    c0 = _mm256_add_pd(c0, _mm256_mul_pd(l, _mm256_loadu_pd(z)));
    c1 = _mm256_add_pd(c1, _mm256_mul_pd(l, _mm256_loadu_pd(z + 4)));
    c2 = _mm256_add_pd(c2, _mm256_mul_pd(l, _mm256_loadu_pd(z + 8)));
    c3 = _mm256_add_pd(c3, _mm256_mul_pd(l, _mm256_loadu_pd(z + 12)));
  }
  _mm256_storeu_pd(c, c0);
  _mm256_storeu_pd(c + 4, c1);
  _mm256_storeu_pd(c + 8, c2);
  _mm256_storeu_pd(c + 12, c3);
}

}  // namespace tilting

#else

namespace tilting {
void block_centres_avx2(const double *row, int i, const double *zb, double *c) {
  block_centres(row, i, zb, c);
}
}  // namespace tilting

#endif
