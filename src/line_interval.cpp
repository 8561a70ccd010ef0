// line_interval: the clamped interval of the coordinate along the line, from
// the quotient extremes of the fast passes.
#include "kernel.h"

#include <cmath>

void line_interval(double projection, QuotientExtremes extremes,
                   const double *values, const double *rates, int n_constraints,
                   double *p_lower, double *p_upper) {
  double lower = -BOUND_LIMIT;
  double upper = BOUND_LIMIT;
  if (std::isfinite(projection)) {
    // Rounding is monotone: the smallest rounded bound is the rounded sum of
    // the smallest quotient and the projection (and so for the largest).
    const double rising = extremes.rising_min + projection;
    if (rising < upper) upper = rising;
    const double falling = extremes.falling_max + projection;
    if (falling > lower) lower = falling;
  } else {
    // An infinite or NaN projection makes bounds NaN that the quotient alone
    // would not; only the literal loop gets those right.
    for (int i = 0; i < n_constraints; ++i) {
      const double bound = (-values[i]) / rates[i] + projection;
      if (rates[i] > RATE_TOLERANCE && bound < upper) {
        upper = bound;
      } else if (rates[i] < -RATE_TOLERANCE && bound > lower) {
        lower = bound;
      }
    }
  }
  // Carried-forward values can leave the point just outside its own
  // interval; widen the violated side so the draw still holds the point.
  // When both sides are violated only the lower one is moved, and the
  // interval stays inverted.
  if (lower > projection) {
    lower = projection - CLAMP_MARGIN;
  } else if (projection > upper) {
    upper = projection + CLAMP_MARGIN;
  }
  *p_lower = lower;
  *p_upper = upper;
}
