// product: the matrix product A %*% B, summed in the order the reference
// BLAS sums it (column by column of B, each term added in turn to a sum that
// starts at zero), with each column's leading and trailing zeros of B left
// out. A triangular B, as whitening gives, costs half a full product, and
// the result does not depend on the BLAS R was linked with.
#include "binding.h"

#include <cstring>

SEXP talvenor_product(SEXP a, SEXP b) {
  SEXP a_dim = Rf_getAttrib(a, R_DimSymbol);
  if (TYPEOF(a) != REALSXP || TYPEOF(a_dim) != INTSXP || XLENGTH(a_dim) != 2) {
    Rf_error("`a` must be a double matrix");
  }
  const int m = INTEGER(a_dim)[0];
  const int k = INTEGER(a_dim)[1];
  const int n = check_double_matrix(b, "b", k);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, m, n));
  double *c = REAL(out);
  if (m > 0 && n > 0) std::memset(c, 0, static_cast<std::size_t>(m) * n * sizeof(double));
  for (int j = 0; j < n; ++j) {
    const double *column = REAL(b) + static_cast<std::ptrdiff_t>(j) * k;
    int first, last;
    nonzero_range(column, k, &first, &last);
    add_column_sums(c + static_cast<std::ptrdiff_t>(j) * m, m, REAL(a), m, column, first, last);
  }
  UNPROTECT(1);
  return out;
}
