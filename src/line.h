// The line of a Gibbs move as the library defines it: the interval of the
// coordinate along the direction that the constraints leave, clamped to
// hold the point, and whether it lies wholly in a far tail. One inline
// definition, for the library's literal step and for the binding's Gibbs
// core and tail watch, which must judge every move exactly as the library
// draws it. Header-only: it adds nothing to either library's symbols.
#ifndef TALVENOR_LINE_H
#define TALVENOR_LINE_H

#include "sampler.h"

// Carried-forward values can leave the point just outside its own
// interval; widen the violated side so the draw still holds the point.
// When both sides are violated only the lower one is moved, and the
// interval stays inverted.
inline void clamp_interval(double projection, double *lower, double *upper) {
  if (*lower > projection) {
    *lower = projection - CLAMP_MARGIN;
  } else if (projection > *upper) {
    *upper = projection + CLAMP_MARGIN;
  }
}

// The clamped interval of the coordinate along the line through a point
// whose coordinate is `projection`, constraint by constraint: each bound is
// made for every constraint, whatever its rate (a zero rate gives an
// infinite or NaN bound, which the ordered comparisons ignore).
inline void constrained_interval(double projection, const double *values, const double *rates,
                                 int n_constraints, double *p_lower, double *p_upper) {
  double lower = -BOUND_LIMIT;
  double upper = BOUND_LIMIT;
  for (int i = 0; i < n_constraints; ++i) {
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

// Whether an interval lies wholly in the lower or the upper far tail, where
// its draw is a truncated exponential rather than an inversion.
inline bool in_lower_tail(double upper) { return upper < -TAIL_CUTOFF; }
inline bool in_upper_tail(double lower) { return lower > TAIL_CUTOFF; }

#endif
