// axes_image: X = R'^-1 for an upper triangular R, what backsolve(R,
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
#include "binding.h"

#include <algorithm>
#include <cstring>

// The lanes over j are independent sums, each rounded as written, so vector
// code gives the same results; GCC only vectorizes them at -O2 when asked.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize")
#endif

namespace {

// Rows of X formed together: their partial sums (ROW_BLOCK rows of d) stay
// in cache while X's rows so far stream past once for all of them.
constexpr int ROW_BLOCK = 8;

// t[0 .. count - 1] -= r * y[0 .. count - 1]
void subtract_scaled(double *t, double r, const double *y, int count) {
  for (int j = 0; j < count; ++j) t[j] = t[j] - r * y[j];
}

}  // namespace

SEXP talvenor_axes_image(SEXP r) {
  SEXP dim = Rf_getAttrib(r, R_DimSymbol);
  if (TYPEOF(r) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
      INTEGER(dim)[0] != INTEGER(dim)[1]) {
    Rf_error("`r` must be a square double matrix");
  }
  const int d = INTEGER(dim)[0];
  const double *R = REAL(r);
  auto at = [R, d](int k, int i) { return R[k + static_cast<std::ptrdiff_t>(i) * d]; };
  for (int i = 0; i < d; ++i) {
    if (at(i, i) == 0.0) Rf_error("singular matrix: the diagonal of `r` has a zero at %d", i + 1);
  }
  // Row i of X, X(i, 0 .. i), held contiguously: y + i * d. R's memory, so
  // that running out is an R error.
  double *y = reinterpret_cast<double *>(R_alloc(static_cast<std::size_t>(d) * d + 1, sizeof(double)));
  std::fill(y, y + static_cast<std::size_t>(d) * d, 0.0);
  for (int i0 = 0; i0 < d; i0 += ROW_BLOCK) {
    const int rows = std::min(ROW_BLOCK, d - i0);
    for (int b = 0; b < rows; ++b) y[static_cast<std::size_t>(i0 + b) * d + i0 + b] = 1.0;
    // Terms k < i0, shared by the block's rows: X(k, j) is nonzero for j <= k.
    for (int k = 0; k < i0; ++k) {
      const double *yk = &y[static_cast<std::size_t>(k) * d];
      for (int b = 0; b < rows; ++b) {
        subtract_scaled(&y[static_cast<std::size_t>(i0 + b) * d], at(k, i0 + b), yk, k + 1);
      }
    }
    // Then each row's terms within the block, in order, and its division.
    for (int b = 0; b < rows; ++b) {
      const int i = i0 + b;
      double *yi = &y[static_cast<std::size_t>(i) * d];
      for (int k = i0; k < i; ++k) subtract_scaled(yi, at(k, i), &y[static_cast<std::size_t>(k) * d], k + 1);
      const double diagonal = at(i, i);
      for (int j = 0; j <= i; ++j) yi[j] = yi[j] / diagonal;
    }
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, d, d));
  double *x = REAL(out);
  for (int j = 0; j < d; ++j) {
    for (int i = 0; i < d; ++i) {
      x[i + static_cast<std::ptrdiff_t>(j) * d] = y[static_cast<std::size_t>(i) * d + j];
    }
  }
  UNPROTECT(1);
  return out;
}
