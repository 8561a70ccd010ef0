// constraint_values: W z - c for points z, one a column, as a running chain
// derives them, and for each point the first constraint it lies outside of
// by more than the tolerance of "inside" (0 for none). The front end's
// starts, resumed chains and updated fits are judged here, by the same rule
// as the chains themselves. And constants: the library's and the binding's
// thresholds, for the front end's tests to tie its own to.
#include "binding.h"

#include <climits>
#include <cstddef>

SEXP talvenor_constraint_values(SEXP rows, SEXP bounds, SEXP lift, SEXP points) {
  SEXP dim = Rf_getAttrib(rows, R_DimSymbol);
  if (TYPEOF(rows) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) {
    Rf_error("`rows` must be a double matrix");
  }
  const int m = INTEGER(dim)[0];
  const int d = INTEGER(dim)[1];
  check_doubles(bounds, "bounds", m);
  check_doubles(lift, "lift", m);
  const int n = check_double_matrix(points, "points", d);
  SEXP values = PROTECT(Rf_allocMatrix(REALSXP, m, n));
  SEXP outside = PROTECT(Rf_allocVector(INTSXP, n));
  for (int j = 0; j < n; ++j) {
    const double *z = REAL(points) + static_cast<std::ptrdiff_t>(j) * d;
    double *v = REAL(values) + static_cast<std::ptrdiff_t>(j) * m;
    derive_values(REAL(rows), REAL(bounds), m, d, z, v);
    INTEGER(outside)[j] = first_outside(REAL(bounds), REAL(lift), v, m, point_size(z, d)) + 1;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("values"));
  SET_STRING_ELT(names, 1, Rf_mkChar("outside"));
  SET_VECTOR_ELT(out, 0, values);
  SET_VECTOR_ELT(out, 1, outside);
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(4);
  return out;
}

SEXP talvenor_constants() {
  const char *names[] = {"TAIL_CUTOFF", "RATE_TOLERANCE", "BOUND_LIMIT", "INSIDE_ABSOLUTE",
                         "INSIDE_ULPS"};
  const double values[] = {TAIL_CUTOFF, RATE_TOLERANCE, BOUND_LIMIT, INSIDE_ABSOLUTE, INSIDE_ULPS};
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 5));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, 5));
  for (int i = 0; i < 5; ++i) {
    REAL(out)[i] = values[i];
    SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(out, R_NamesSymbol, labels);
  UNPROTECT(2);
  return out;
}
