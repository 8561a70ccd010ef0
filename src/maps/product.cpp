// product, in the maps layer (src/maps/, R-free; calls simd/'s column sums,
// allocates nothing): the matrix product A %*% B, summed in the order the reference
// BLAS sums it (column by column of B, each term added in turn to a sum that
// starts at zero), with each column's leading and trailing zeros of B left
// out. A triangular B, as whitening gives, costs half a full product, and
// the result does not depend on the BLAS R was linked with.
#include "maps.h"

#include "../simd/column_sums.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace maps {

namespace {

// Columns of the product formed together, a block of rows and of terms at
// a time: the block's sums and the pieces of a's columns they take stay in
// the first-level cache, and a is read once for BLOCK_COLUMNS columns
// rather than once for each. Every sum still takes its terms one by one,
// in order.
constexpr int BLOCK_COLUMNS = 8;
constexpr int BLOCK_ROWS = 256;
constexpr int BLOCK_TERMS = 8;

}  // namespace

void product(const double *a, int m, int k, const double *b, int n, double *c) {
  if (m > 0 && n > 0) std::memset(c, 0, static_cast<std::size_t>(m) * n * sizeof(double));
  int first[BLOCK_COLUMNS], last[BLOCK_COLUMNS];
  for (int j0 = 0; j0 < n; j0 += BLOCK_COLUMNS) {
    const int width = std::min(BLOCK_COLUMNS, n - j0);
    int from = k, to = -1;
    for (int v = 0; v < width; ++v) {
      nonzero_range(b + static_cast<std::ptrdiff_t>(j0 + v) * k, k, &first[v], &last[v]);
      if (first[v] <= last[v]) {
        from = std::min(from, first[v]);
        to = std::max(to, last[v]);
      }
    }
    for (int i0 = 0; i0 < m; i0 += BLOCK_ROWS) {
      const int rows = std::min(BLOCK_ROWS, m - i0);
      for (int u0 = from; u0 <= to; u0 += BLOCK_TERMS) {
        for (int v = 0; v < width; ++v) {
          add_column_sums(c + static_cast<std::ptrdiff_t>(j0 + v) * m + i0, rows, a + i0, m,
                          b + static_cast<std::ptrdiff_t>(j0 + v) * k,
                          std::max(u0, first[v]), std::min(u0 + BLOCK_TERMS - 1, last[v]));
        }
      }
    }
  }
}

}  // namespace maps
