// axes_image, in the maps layer (src/maps/, R-free; its scratch is a
// std::vector): X = R'^-1 for an upper triangular R, what backsolve(R,
// diag(d), transpose = TRUE) gives with the reference BLAS, bit for bit:
// its dtrsm forms each X(i, j) as (delta_ij - R(0, i) X(0, j) - ... -
// R(i - 1, i) X(i - 1, j)) / R(i, i), subtracting the terms one by one in
// that order, and so does this. The terms with X(k, j) = 0 (k < j) change
// nothing (0 - r 0 is +0), so they are left out. The reference dtrsm walks
// the whole of R for every column of X, a d^3 / 6 stream of memory that takes
// most of a second at d = 1000; here the columns of X are formed together,
// a block of rows i at a time, each term's products for all of them from
// one pass over R's column and X's rows so far. The result is then also
// the same whatever BLAS R was linked with.
#include "maps.h"

#include <algorithm>
#include <cstddef>
#include <vector>

// The lanes over j are independent sums, each rounded as written, so vector
// code gives the same results; GCC only vectorizes them at -O2 when asked.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize")
#endif

namespace maps {

namespace {

// Rows of X formed together: their partial sums (ROW_BLOCK rows of d) stay
// in cache while X's rows so far stream past once for all of them.
constexpr int ROW_BLOCK = 8;

// t[0 .. count - 1] -= r * y[0 .. count - 1]
void subtract_scaled(double *t, double r, const double *y, int count) {
  for (int j = 0; j < count; ++j) t[j] = t[j] - r * y[j];
}

}  // namespace

int axes_image(const double *R, int d, double *x) {
  auto at = [R, d](int k, int i) { return R[k + static_cast<std::ptrdiff_t>(i) * d]; };
  for (int i = 0; i < d; ++i) {
    if (at(i, i) == 0.0) return i;
  }
  // Row i of X, X(i, 0 .. i), held contiguously: y + i * d.
  std::vector<double> rows(static_cast<std::size_t>(d) * d + 1, 0.0);
  double *y = rows.data();
  for (int i0 = 0; i0 < d; i0 += ROW_BLOCK) {
    const int count = std::min(ROW_BLOCK, d - i0);
    for (int b = 0; b < count; ++b) y[static_cast<std::size_t>(i0 + b) * d + i0 + b] = 1.0;
    // Terms k < i0, shared by the block's rows: X(k, j) is nonzero for j <= k.
    for (int k = 0; k < i0; ++k) {
      const double *yk = &y[static_cast<std::size_t>(k) * d];
      for (int b = 0; b < count; ++b) {
        subtract_scaled(&y[static_cast<std::size_t>(i0 + b) * d], at(k, i0 + b), yk, k + 1);
      }
    }
    // Then each row's terms within the block, in order, and its division.
    for (int b = 0; b < count; ++b) {
      const int i = i0 + b;
      double *yi = &y[static_cast<std::size_t>(i) * d];
      for (int k = i0; k < i; ++k) subtract_scaled(yi, at(k, i), &y[static_cast<std::size_t>(k) * d], k + 1);
      const double diagonal = at(i, i);
      for (int j = 0; j <= i; ++j) yi[j] = yi[j] / diagonal;
    }
  }
  for (int j = 0; j < d; ++j) {
    for (int i = 0; i < d; ++i) {
      x[i + static_cast<std::ptrdiff_t>(j) * d] = y[static_cast<std::size_t>(i) * d + j];
    }
  }
  return -1;
}

}  // namespace maps
