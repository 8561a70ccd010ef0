// literal_interval: the clamped interval of the coordinate along the line,
// constraint by constraint, exactly as defined: the plain line step's, and
// the reference for line_interval.
#include "kernel.h"

void literal_interval(double projection, const double *values, const double *rates,
                      int n_constraints, double *p_lower, double *p_upper) {
  constrained_interval(projection, values, rates, n_constraints, p_lower, p_upper);
}
