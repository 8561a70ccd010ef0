// The shares layer (src/shares/, an R-free core of the binding): the nested
// estimator's rung shares. It may call simd/'s column sums and R's maths
// library (Rmath.h: pnorm, pt), nothing that touches R's objects; its
// memory is std::vector's (running short throws std::bad_alloc).
#ifndef TALVENOR_SHARES_RUNG_SHARES_H
#define TALVENOR_SHARES_RUNG_SHARES_H

#include "../simd/rounding.h"

#include <cstddef>

namespace shares {

// A rung's rows, as the estimator hands them over: unit (m x d) and offset
// (m) give the rows' values unit_r z - offset_r; `moved` (m, nonzero for
// yes) marks the rows a level moves; rates (m x k) are the unit rows' rates
// along the k directions (d x k). All column-major.
struct Rungs {
  int m, d, k;
  const double *unit, *offset;
  const int *moved;
  const double *rates, *directions;
};

// For n whitened draws (n x d, column-major) on the rung at `level` (Inf
// for the whole space), each draw's slack (the largest value of a moved
// row) and its share: the estimate, averaged over `per_draw` lines, of the
// probability that the rung's law puts on the rung at `next` (next <=
// level). df is 0 for the normal law, or a t's degrees of freedom.
void rung_shares(const Rungs &rungs, const double *draws, std::ptrdiff_t n, double level,
                 double next, int per_draw, double df, double *slack, double *share);

// F(hi) - F(lo) over F(hi0) - F(lo0), [lo, hi] inside [lo0, hi0], for F
// the standard normal's distribution function (df = 0) or the t's; NaN when
// the outer chord has no mass.
double chord_ratio(double lo, double hi, double lo0, double hi0, double df);

}  // namespace shares

#endif  // TALVENOR_SHARES_RUNG_SHARES_H
