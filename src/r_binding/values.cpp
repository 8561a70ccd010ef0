// outside_rows: for points z, one a column, the first constraint each lies
// outside of by more than the tolerance of "inside" (0 for none), from
// W z - c derived as a running chain derives it; with `chains`, points of
// chains, given the library's clamp margin (see first_outside()). The front end's starts,
// resumed chains and updated fits are judged here, by the same rule as the
// chains themselves. And constants: the library's and the binding's
// thresholds, for the front end's tests to tie its own to.
#include "binding.h"

#include <climits>
#include <cstddef>

SEXP talvenor_outside_rows(SEXP rows, SEXP bounds, SEXP lift, SEXP points, SEXP chains) {
  SEXP dim = Rf_getAttrib(rows, R_DimSymbol);
  if (TYPEOF(rows) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) {
    Rf_error("`rows` must be a double matrix");
  }
  const int m = INTEGER(dim)[0];
  const int d = INTEGER(dim)[1];
  check_doubles(bounds, "bounds", m);
  check_doubles(lift, "lift", m);
  const int n = check_double_matrix(points, "points", d);
  if (TYPEOF(chains) != LGLSXP || XLENGTH(chains) != 1 || LOGICAL(chains)[0] == NA_LOGICAL) {
    Rf_error("`chains` must be TRUE or FALSE");
  }
  const double margin = LOGICAL(chains)[0] ? CLAMP_MARGIN : 0.0;
  double *v = reinterpret_cast<double *>(R_alloc(m > 0 ? m : 1, sizeof(double)));
  SEXP outside = PROTECT(Rf_allocVector(INTSXP, n));
  for (int j = 0; j < n; ++j) {
    const double *z = REAL(points) + static_cast<std::ptrdiff_t>(j) * d;
    derive_values(REAL(rows), REAL(bounds), m, d, z, v);
    INTEGER(outside)[j] = first_outside(REAL(bounds), REAL(lift), v, m, point_size(z, d), margin) + 1;
  }
  UNPROTECT(1);
  return outside;
}

SEXP talvenor_constants() {
  const char *names[] = {"TAIL_CUTOFF", "RATE_TOLERANCE", "BOUND_LIMIT", "INSIDE_ABSOLUTE",
                         "INSIDE_ULPS", "OBJECT_FORMAT", "FAR_BOUND", "CACHE_CAP"};
  const double values[] = {TAIL_CUTOFF, RATE_TOLERANCE, BOUND_LIMIT, INSIDE_ABSOLUTE, INSIDE_ULPS,
                           static_cast<double>(object_format()), FAR_BOUND, CACHE_CAP};
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 8));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, 8));
  for (int i = 0; i < 8; ++i) {
    REAL(out)[i] = values[i];
    SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(out, R_NamesSymbol, labels);
  UNPROTECT(2);
  return out;
}
