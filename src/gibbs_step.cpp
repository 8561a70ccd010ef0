// gibbs_step: one Gibbs move of the point along one direction.
//
// The line through state along direction is cut by every constraint into an
// interval of the coordinate t along it; t is redrawn from the standard
// normal restricted to that interval and the point moves to it.  Constraint
// values are carried forward by rate x distance, never recomputed, so the
// caller's values must match the starting point.  Gives exactly what
// gibbs_step_plain gives, with the constraint pass on vector lanes.
#include "draw_truncnorm.h"
#include "kernel.h"

void gibbs_step(double *state, const double *direction,
                double *constraint_values, const double *rates,
                int n_constraints, int n_dims) {
  const double projection = projection_on(direction, state, n_dims);
  const int n = n_constraints > 0 ? n_constraints : 0;
  const QuotientExtremes extremes = select_kernel().extremes(constraint_values, rates, n);
  double lower, upper;
  line_interval(projection, extremes, &lower, &upper);

  const double delta = draw_truncnorm(lower, upper) - projection;
  move_along(state, direction, n_dims, delta);
  move_along(constraint_values, rates, n_constraints, delta);
}
