// line_interval: the clamped interval of the coordinate along the line, from
// the quotient extremes of the fast passes.
//
// Rounding is monotone, so for a finite projection t0 the smallest rounded
// bound round(q + t0) is round(min q + t0), and so for the largest. For an
// infinite t0 every bound q + t0 is either t0 itself or NaN (when q = -t0),
// and NaN never restricts: the literal loop moves a side to t0 exactly when
// some quotient on that side differs from -t0 and t0 passes the side's
// comparison, which is when the extreme differs from -t0, so min q + t0 (or
// max q + t0) decides alike. A NaN t0 makes every bound NaN on both paths.
// No projection needs the literal loop.
#include "kernel.h"

void line_interval(double projection, QuotientExtremes extremes, double *p_lower,
                   double *p_upper) {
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
