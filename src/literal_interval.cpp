// literal_interval: the clamped interval of the coordinate along the line,
// constraint by constraint, exactly as defined: the plain line step's, and
// the reference for line_interval.
#include "kernel.h"

void literal_interval(double projection, const double *values, const double *rates,
                      int n_constraints, double *p_lower, double *p_upper) {
  double lower = -BOUND_LIMIT;
  double upper = BOUND_LIMIT;
  for (int i = 0; i < n_constraints; ++i) {
    // Made for every constraint, whatever its rate: a zero rate gives an
    // infinite or NaN bound, which the ordered comparisons below ignore.
    const double bound = (-values[i]) / rates[i] + projection;
    if (rates[i] > RATE_TOLERANCE && bound < upper) {
      upper = bound;
    } else if (rates[i] < -RATE_TOLERANCE && bound > lower) {
      lower = bound;
    }
  }
  clamp_interval(projection, &lower, &upper);
  *p_lower = lower;
  *p_upper = upper;
}
