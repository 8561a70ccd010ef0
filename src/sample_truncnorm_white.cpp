// sample_truncnorm_white: the host's entry point, a run of random-direction
// Gibbs iterations over the caller's arrays (R's .C convention: every
// argument a pointer, results only through the arrays).
//
// Each iteration draws one host uniform to pick a direction and, inside the
// step, one more to move along it, so a call of N iterations followed by a
// call of M continues the same stream as one call of N + M.  The host's
// generator state is neither loaded nor saved here; that is the caller's.
//
// The next direction is drawn as soon as the current move's draw is done,
// which keeps the order of the two uniforms, so one pass over the arrays can
// finish a move and prepare the next one.  The results are those of the
// literal loop (sample_truncnorm_white_plain), bit for bit.
#include "draw_truncnorm.h"
#include "kernel.h"

#include <Rmath.h>

#include <cstddef>

void sample_truncnorm_white_with(Kernel kernel, double *state,
                                 double *constraint_values,
                                 const double *directions, const double *rates,
                                 double *samples, int n_constraints,
                                 int n_directions, int n_dims, int n_burnin,
                                 int n_samples) {
  if (counts_refused(n_constraints, n_directions, n_dims, n_burnin, n_samples)) return;
  const int n_iterations = n_burnin + n_samples;
  if (n_iterations == 0) return;  // and draw nothing
  const double directions_count = n_directions;
  // Offsets in the pointer's width: the row starts of a large direction set
  // may lie beyond 32 bits even though each count fits.
  const auto direction_of = [&](int k) {
    return directions + static_cast<std::ptrdiff_t>(k) * n_dims;
  };
  const auto rates_of = [&](int k) {
    return rates + static_cast<std::ptrdiff_t>(k) * n_constraints;
  };

  int k = pick_direction(Rf_runif(0.0, 1.0), directions_count);
  const double *direction = direction_of(k);
  const double *rate = rates_of(k);
  double projection = projection_on(direction, state, n_dims);
  QuotientExtremes extremes = kernel.extremes(constraint_values, rate, n_constraints);

  double *row = samples;
  for (int i = 0; i < n_iterations; ++i) {
    double lower, upper;
    line_interval(projection, extremes, &lower, &upper);
    const double delta = draw_truncnorm(lower, upper) - projection;
    double *sample_row = i >= n_burnin ? row : nullptr;

    if (i + 1 < n_iterations) {
      k = pick_direction(Rf_runif(0.0, 1.0), directions_count);
      FusedPass pass{state, direction, direction_of(k), sample_row, n_dims,
                     constraint_values, rate, rates_of(k), n_constraints, delta};
      const PassResult next = kernel.fused(pass);
      projection = next.projection;
      extremes = next.extremes;
      direction = pass.next_direction;
      rate = pass.next_rates;
    } else {
      move_along(state, direction, n_dims, delta);
      move_along(constraint_values, rate, n_constraints, delta);
      if (sample_row) {
        for (int j = 0; j < n_dims; ++j) sample_row[j] = state[j];
      }
    }
    if (sample_row) row += n_dims;
  }
}

void sample_truncnorm_white(double *state, double *constraint_values,
                            const double *directions, const double *rates,
                            double *samples, const int *n_constraints,
                            const int *n_directions, const int *n_dims,
                            const int *n_burnin, const int *n_samples) {
  // The counts are read once, here.
  sample_truncnorm_white_with(select_kernel(), state, constraint_values, directions,
                              rates, samples, *n_constraints, *n_directions, *n_dims,
                              *n_burnin, *n_samples);
}
