// talvenor: a random-direction Gibbs sampler for the standard normal law
// N(0, I) restricted to a polyhedron, in whitened coordinates.
//
// The host (R) loads the library and calls sample_truncnorm_white through
// .C; C code may call gibbs_step directly.  A point is feasible when every
// constraint value is zero or below.  The caller precomputes, for each
// candidate direction, the rate at which every constraint value changes per
// unit move along it, so no iteration touches a constraint matrix.
//
// Every result is reproducible bit for bit: each floating-point operation is
// rounded on its own, in the order written.  That rules out fused
// multiply-adds and value-changing optimisations, so both are refused here,
// in the sources, rather than in build flags a user may override.
#ifndef TALVENOR_SAMPLER_H
#define TALVENOR_SAMPLER_H

#include "rounding.h"

#include <R_ext/Visibility.h>

// The interval of the line before any constraint is applied is
// [-BOUND_LIMIT, BOUND_LIMIT]; it keeps the draw finite when nothing
// restricts the move.
constexpr double BOUND_LIMIT = 1e12;

// A constraint whose rate along the direction lies within +-RATE_TOLERANCE
// does not restrict the move: its bound would be a huge, noisy quotient.
constexpr double RATE_TOLERANCE = 1e-7;

// When rounding in the carried-forward constraint values has left the current
// coordinate outside the computed interval, the violated bound is moved this
// far beyond the coordinate, so the draw still has an interval that holds it.
constexpr double CLAMP_MARGIN = 1e-7;

// Intervals lying wholly beyond +-TAIL_CUTOFF standard deviations are drawn
// as a truncated exponential; inversion of the distribution function would
// lose all precision there.
constexpr double TAIL_CUTOFF = 10.0;

extern "C" {

// Runs *n_burnin + *n_samples Gibbs iterations from state (n_dims doubles)
// with its constraint_values (n_constraints doubles).  directions holds
// n_directions unit rows of n_dims doubles, rates the matching rows of
// n_constraints doubles.  The states after the burn-in are written row by
// row into samples (n_samples rows of n_dims doubles).  Each iteration draws
// two uniforms from the host generator: one picks the direction, one drives
// the move.  Returns at once, touching nothing, when the counts are
// inconsistent (no direction, a negative count, an iteration count beyond
// 32 bits) or there is nothing to do.
attribute_visible void sample_truncnorm_white(double *state,
                                              double *constraint_values,
                                              const double *directions,
                                              const double *rates,
                                              double *samples,
                                              const int *n_constraints,
                                              const int *n_directions,
                                              const int *n_dims,
                                              const int *n_burnin,
                                              const int *n_samples);

// Moves state and constraint_values in place by one Gibbs step along
// direction, whose constraint rates are rates.
attribute_visible void gibbs_step(double *state, const double *direction,
                                  double *constraint_values,
                                  const double *rates, int n_constraints,
                                  int n_dims);

}  // extern "C"

#endif  // TALVENOR_SAMPLER_H
