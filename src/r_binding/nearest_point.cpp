// The R binding's marshalling layer (src/r_binding/: may call R, the cores
// and the engines): talvenor_nearest_point, the start's quadratic program
// (start/nearest_point.h) on R's vectors.
#include "binding.h"
#include "guard.h"

#include "../start/nearest_point.h"

#include <algorithm>
#include <cstddef>

namespace {

// The result list of a solution.
SEXP solution_list(const start::Solution &got, int d) {
  const bool ok = got.solved;
  const char *names[] = {"solved", "z", "active", "away", "rounds", "added", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(ok));
  SEXP z = SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, ok ? d : 0));
  SEXP active = SET_VECTOR_ELT(out, 2, Rf_allocVector(INTSXP, ok ? got.active.size() : 0));
  SEXP away = SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, ok ? d : 0));
  if (ok) {
    std::copy(got.z.begin(), got.z.end(), REAL(z));
    for (std::size_t j = 0; j < got.active.size(); ++j) INTEGER(active)[j] = got.active[j] + 1;
    std::copy(got.away.begin(), got.away.end(), REAL(away));
  }
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(got.rounds));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(got.added));
  UNPROTECT(1);
  return out;
}

}  // namespace

// .Call: tw (d x m, the rows of W as columns), c (m). A list: solved
// (TRUE/FALSE), z, active (1-based rows of the working set), away (the
// least-norm v with W_S v = -1), rounds, added.
SEXP talvenor_nearest_point(SEXP tw, SEXP c, SEXP max_rounds) {
  SEXP dim = Rf_getAttrib(tw, R_DimSymbol);
  if (TYPEOF(tw) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) {
    Rf_error("`tw` must be a double matrix");
  }
  const int d = INTEGER(dim)[0];
  const int m = INTEGER(dim)[1];
  check_doubles(c, "c", m);
  const int rounds = static_cast<int>(check_whole(max_rounds, "max_rounds", 1, 1e9));
  start::Solution got;
  run_guarded("the nearest point's working set",
              [&] { got = start::nearest_point(REAL(tw), d, m, REAL(c), rounds); });
  // (Should R run out of memory for the few small vectors of the result,
  // its error skips got's destructor: a leak of d doubles, not a crash.)
  return solution_list(got, d);
}
