// sample_truncnorm_white_plain: the entry point as a literal loop over the
// plain line step; the reference for the fused kernel.
//
// Each iteration draws one host uniform to pick a direction and, inside the
// step, one more to move along it, so a call of N iterations followed by a
// call of M continues the same stream as one call of N + M.  The host's
// generator state is neither loaded nor saved here; that is the caller's.
#include "kernel.h"

#include <Rmath.h>

#include <cstddef>

void sample_truncnorm_white_plain(double *state, double *constraint_values,
                                  const double *directions, const double *rates,
                                  double *samples, const int *p_n_constraints,
                                  const int *p_n_directions, const int *p_n_dims,
                                  const int *p_n_burnin, const int *p_n_samples) {
  const int n_constraints = *p_n_constraints;
  const int n_directions = *p_n_directions;
  const int n_dims = *p_n_dims;
  const int n_burnin = *p_n_burnin;
  const int n_samples = *p_n_samples;

  if (counts_refused(n_constraints, n_directions, n_dims, n_burnin, n_samples)) return;
  const int n_iterations = n_burnin + n_samples;

  const double directions_count = n_directions;
  double *next_row = samples;
  for (int i = 0; i < n_iterations; ++i) {
    const int k = pick_direction(Rf_runif(0.0, 1.0), directions_count);
    // Offsets in the pointer's width: the row starts of a large direction
    // set may lie beyond 32 bits even though each count fits.
    gibbs_step_plain(state, directions + static_cast<std::ptrdiff_t>(k) * n_dims,
                     constraint_values,
                     rates + static_cast<std::ptrdiff_t>(k) * n_constraints,
                     n_constraints, n_dims);
    if (i >= n_burnin) {
      for (int j = 0; j < n_dims; ++j) {
        next_row[j] = state[j];
      }
      next_row += n_dims;
    }
  }
}
