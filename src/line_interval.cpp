// line_interval: the clamped interval of the coordinate along the line, from
// the quotient extremes of the fast passes.
#include "kernel.h"

void line_interval(double projection, QuotientExtremes extremes,
                   const double *values, const double *rates, int n_constraints,
                   double *p_lower, double *p_upper) {
  // x - x is 0 exactly when x is finite (NaN for infinities and NaN). Not
  // std::isfinite: unoptimised builds emit it as a symbol of namespace std,
  // which the library would then export.
  if (!(projection - projection == 0.0)) {
    // An infinite or NaN projection makes bounds NaN that the quotient alone
    // would not; only the literal loop gets those right.
    literal_interval(projection, values, rates, n_constraints, p_lower, p_upper);
    return;
  }
  // Rounding is monotone: the smallest rounded bound is the rounded sum of
  // the smallest quotient and the projection (and so for the largest).
  double lower = -BOUND_LIMIT;
  double upper = BOUND_LIMIT;
  const double rising = extremes.rising_min + projection;
  if (rising < upper) upper = rising;
  const double falling = extremes.falling_max + projection;
  if (falling > lower) lower = falling;
  clamp_interval(projection, &lower, &upper);
  *p_lower = lower;
  *p_upper = upper;
}
