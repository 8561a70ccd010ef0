// The binding's layer of shared SIMD helpers (src/simd/): sums of columns
// weighted by a coefficient column, the inner loop of a matrix product as
// the reference BLAS forms it. R-free; may call only simd/cpu.h. Used by
// the maps (maps/), the chain's values (chain/) and the rung shares
// (shares/).
#ifndef TALVENOR_SIMD_COLUMN_SUMS_H
#define TALVENOR_SIMD_COLUMN_SUMS_H

#include "rounding.h"

#include <cstddef>

// The first and last nonzero of a[0 .. n - 1] (last < first when all are
// zero).
void nonzero_range(const double *a, int n, int *first, int *last);

// For i < count: sum[i] = ((sum[i] + x_first[i] * a[first]) + ...) +
// x_last[i] * a[last], where x_u starts at x + u * stride: one column of a
// matrix product, its terms added in order. On AVX2 where the CPU has it.
void add_column_sums(double *sum, int count, const double *x, std::ptrdiff_t stride,
                     const double *a, int first, int last);

namespace simd {

// The two builds add_column_sums() chooses between, for the tests to hold
// to one result (column_sums_avx2 only where avx2_capable()).
void column_sums_portable(double *sum, int count, const double *x, std::ptrdiff_t stride,
                          const double *a, int first, int last);
void column_sums_avx2(double *sum, int count, const double *x, std::ptrdiff_t stride,
                      const double *a, int first, int last);

}  // namespace simd

#endif  // TALVENOR_SIMD_COLUMN_SUMS_H
