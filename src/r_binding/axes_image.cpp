// The R binding's marshalling layer (src/r_binding/: may call R, the cores
// and the engines): talvenor_axes_image, R'^-1 as the reference BLAS forms
// it (maps/maps.h), on R's matrix.
#include "binding.h"
#include "guard.h"

#include "../maps/maps.h"

SEXP talvenor_axes_image(SEXP r) {
  SEXP dim = Rf_getAttrib(r, R_DimSymbol);
  if (TYPEOF(r) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
      INTEGER(dim)[0] != INTEGER(dim)[1]) {
    Rf_error("`r` must be a square double matrix");
  }
  const int d = INTEGER(dim)[0];
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, d, d));
  int zero = -1;
  run_guarded("the axes' image", [&] { zero = maps::axes_image(REAL(r), d, REAL(out)); });
  if (zero >= 0) Rf_error("singular matrix: the diagonal of `r` has a zero at %d", zero + 1);
  UNPROTECT(1);
  return out;
}
