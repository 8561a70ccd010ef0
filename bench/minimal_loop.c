/* The least any front end can spend on a chain: the library's entry point,
 * called once per kept draw (after the burn-in in one call), writing each
 * draw straight into an R matrix, with R's generator loaded and saved once.
 * No checks, no interrupts, no progress, no mapping back: the benchmark's
 * yardstick for the front end's overhead.
 *
 * minimal_loop(entry, state, constraint_values, directions, rates,
 *              burnin_moves, moves_per_draw, n_draws) -> d x n_draws matrix */
#include <R.h>
#include <Rinternals.h>
#include <string.h>

typedef void (*sample_white)(double *, double *, const double *, const double *, double *,
                             const int *, const int *, const int *, const int *, const int *);

SEXP minimal_loop(SEXP entry, SEXP state, SEXP values, SEXP directions, SEXP rates,
                  SEXP burnin_moves, SEXP moves_per_draw, SEXP n_draws) {
  sample_white sample = (sample_white) R_ExternalPtrAddrFn(entry);
  const int d = LENGTH(state), m = LENGTH(values), k = LENGTH(directions) / d;
  const int burnin = asInteger(burnin_moves), before = asInteger(moves_per_draw) - 1;
  const int n = asInteger(n_draws), none = 0, one = 1;
  SEXP z = PROTECT(duplicate(state)), v = PROTECT(duplicate(values));
  SEXP draws = PROTECT(allocMatrix(REALSXP, d, n));
  GetRNGstate();
  sample(REAL(z), REAL(v), REAL(directions), REAL(rates), REAL(draws), &m, &k, &d, &burnin, &none);
  for (int i = 0; i < n; ++i) {
    sample(REAL(z), REAL(v), REAL(directions), REAL(rates), REAL(draws) + (R_xlen_t) i * d,
           &m, &k, &d, &before, &one);
  }
  PutRNGstate();
  UNPROTECT(3);
  return draws;
}
