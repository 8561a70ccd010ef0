// The R binding's marshalling layer (src/r_binding/: may call R, the cores
// and the engines): talvenor_product, the reference BLAS's product
// (maps/maps.h) on R's matrices. It allocates nothing but the result.
#include "binding.h"

#include "../maps/maps.h"

SEXP talvenor_product(SEXP a, SEXP b) {
  SEXP a_dim = Rf_getAttrib(a, R_DimSymbol);
  if (TYPEOF(a) != REALSXP || TYPEOF(a_dim) != INTSXP || XLENGTH(a_dim) != 2) {
    Rf_error("`a` must be a double matrix");
  }
  const int m = INTEGER(a_dim)[0];
  const int k = INTEGER(a_dim)[1];
  const int n = check_double_matrix(b, "b", k);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, m, n));
  maps::product(REAL(a), m, k, REAL(b), n, REAL(out));
  UNPROTECT(1);
  return out;
}
