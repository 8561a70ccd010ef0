// The R binding's marshalling layer (src/r_binding/: may call R, the cores
// and the engines): talvenor_components, a problem's independent blocks
// (blocks/components.h) from R's edge vectors.
#include "binding.h"
#include "guard.h"

#include "../blocks/components.h"

#include <climits>
#include <cstddef>

SEXP talvenor_components(SEXP from, SEXP to, SEXP d_value) {
  if (TYPEOF(from) != INTSXP || TYPEOF(to) != INTSXP || XLENGTH(from) != XLENGTH(to)) {
    Rf_error("`from` and `to` must be integer vectors of one length");
  }
  const int d = static_cast<int>(check_whole(d_value, "d", 1, INT_MAX));
  const int *a = INTEGER(from), *b = INTEGER(to);
  const R_xlen_t edges = XLENGTH(from);
  for (R_xlen_t i = 0; i < edges; ++i) {
    if (a[i] == NA_INTEGER || b[i] == NA_INTEGER || a[i] < 1 || a[i] > d || b[i] < 1 || b[i] > d) {
      Rf_error("edge %.0f joins no two of the %d variables", static_cast<double>(i + 1), d);
    }
  }
  SEXP labels = PROTECT(Rf_allocVector(INTSXP, d));
  int *label = INTEGER(labels);
  run_guarded("the blocks' labels", [&] {
    blocks::components(a, b, static_cast<std::size_t>(edges), d, label);
  });
  UNPROTECT(1);
  return labels;
}
