// The R binding's marshalling layer (src/r_binding/: may call R, the cores
// and the engines): talvenor_rung_shares, the nested estimator's rung
// shares (shares/rung_shares.h) on R's vectors. It checks the problem's
// parts, allocates the result, and runs the core under the guard.
#include "binding.h"
#include "guard.h"

#include "../shares/rung_shares.h"

namespace {

// The rung's rows from `problem`, list(unit, offset, moved, rates,
// directions): an R error for anything else.
shares::Rungs rungs_of(SEXP problem) {
  if (TYPEOF(problem) != VECSXP || XLENGTH(problem) != 5) {
    Rf_error("`problem` must be list(unit, offset, moved, rates, directions)");
  }
  SEXP unit = VECTOR_ELT(problem, 0), offset = VECTOR_ELT(problem, 1),
       moved = VECTOR_ELT(problem, 2), rates = VECTOR_ELT(problem, 3),
       directions = VECTOR_ELT(problem, 4);
  SEXP unit_dim = Rf_getAttrib(unit, R_DimSymbol);
  if (TYPEOF(unit) != REALSXP || TYPEOF(unit_dim) != INTSXP || XLENGTH(unit_dim) != 2) {
    Rf_error("`problem$unit` must be a double matrix");
  }
  shares::Rungs p{};
  p.m = INTEGER(unit_dim)[0];
  p.d = INTEGER(unit_dim)[1];
  check_doubles(offset, "problem$offset", p.m);
  if (TYPEOF(moved) != LGLSXP || XLENGTH(moved) != p.m) {
    Rf_error("`problem$moved` must be logical, one a row");
  }
  p.k = check_double_matrix(rates, "problem$rates", p.m);
  if (check_double_matrix(directions, "problem$directions", p.d) != p.k || p.k < 1) {
    Rf_error("`problem$directions` must have a column for each column of the rates");
  }
  p.unit = REAL(unit);
  p.offset = REAL(offset);
  p.moved = LOGICAL(moved);
  p.rates = REAL(rates);
  p.directions = REAL(directions);
  return p;
}

}  // namespace

SEXP talvenor_rung_shares(SEXP draws, SEXP problem, SEXP levels, SEXP per_draw_, SEXP df_) {
  const shares::Rungs p = rungs_of(problem);
  SEXP draws_dim = Rf_getAttrib(draws, R_DimSymbol);
  if (TYPEOF(draws) != REALSXP || TYPEOF(draws_dim) != INTSXP || XLENGTH(draws_dim) != 2 ||
      INTEGER(draws_dim)[1] != p.d) {
    Rf_error("`draws` must be a double matrix with a column a dimension");
  }
  const R_xlen_t n = INTEGER(draws_dim)[0];
  check_doubles(levels, "levels", 2);
  const double level = REAL(levels)[0], next = REAL(levels)[1];
  if (!(next <= level)) Rf_error("`levels` must be the rung's and a lower one");
  const int per_draw = Rf_asInteger(per_draw_);
  if (per_draw < 1) Rf_error("`per_draw` must be a positive whole number");
  const double df = Rf_isNull(df_) ? 0 : Rf_asReal(df_);
  if (!(df >= 0)) Rf_error("`df` must be NULL or positive");

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  double *slack = REAL(SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, n)));
  double *share = REAL(SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, n)));
  run_guarded("the rung shares", [&] {
    shares::rung_shares(p, REAL(draws), n, level, next, per_draw, df, slack, share);
  });
  UNPROTECT(1);
  return out;
}
