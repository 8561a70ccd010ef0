// gibbs_step_plain: one Gibbs move of the point along one direction, as
// literal loops in the order of the definition. It is the reference the fast
// line step and the fused passes are tested against, bit for bit.
//
// The line through state along direction is cut by every constraint into an
// interval of the coordinate t along it; t is redrawn from the standard
// normal restricted to that interval and the point moves to it.  Constraint
// values are carried forward by rate x distance, never recomputed, so the
// caller's values must match the starting point.
#include "draw_truncnorm.h"
#include "kernel.h"

void gibbs_step_plain(double *state, const double *direction,
                      double *constraint_values, const double *rates,
                      int n_constraints, int n_dims) {
  const double projection = projection_on(direction, state, n_dims);
  double lower, upper;
  literal_interval(projection, constraint_values, rates, n_constraints, &lower, &upper);

  const double delta = draw_truncnorm(lower, upper) - projection;
  move_along(state, direction, n_dims, delta);
  move_along(constraint_values, rates, n_constraints, delta);
}
