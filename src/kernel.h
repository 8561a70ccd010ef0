// Private to the library (src/*.cpp, which calls R's maths library and
// nothing of the binding's folders): the pieces of the fast sampler kernel
// and the plain literal versions they must agree with bit for bit.
//
// The interval pass needs, per direction, only the smallest quotient
// -value / rate over the constraints whose rate exceeds RATE_TOLERANCE and
// the largest over those below -RATE_TOLERANCE. Rounding is monotone, so
// round(min q + t0) equals the smallest round(q + t0): the quotients do not
// depend on the projection t0 and can be formed on vector lanes, beside the
// projection's chain of dependent adds. The same holds for an infinite or NaN
// t0, as line_interval explains.
#ifndef TALVENOR_KERNEL_H
#define TALVENOR_KERNEL_H

#include "line.h"
#include "sampler.h"

#include <climits>
#include <cmath>

// Extremes of the quotients -value / rate, NaN quotients left out: the
// smallest over rising constraints (+inf if none), the largest over falling
// ones (-inf if none). Which zero a zero extreme carries never matters: the
// projection is never -0, so adding it gives the same bound either way.
struct QuotientExtremes {
  double rising_min;
  double falling_max;
};

// One pass that finishes a move and prepares the next: moves the point by
// delta along direction (constraint rates `rates`), copies the new state to
// sample_row unless it is null, and returns the projection on, and the
// quotient extremes along, next_direction (rates `next_rates`).
struct FusedPass {
  double *state;
  const double *direction;
  const double *next_direction;
  double *sample_row;
  int n_dims;
  double *values;
  const double *rates;
  const double *next_rates;
  int n_constraints;
  double delta;
};

struct PassResult {
  double projection;
  QuotientExtremes extremes;
};

// A set of passes for one instruction set.
struct Kernel {
  QuotientExtremes (*extremes)(const double *values, const double *rates, int n);
  PassResult (*fused)(const FusedPass &pass);
};

Kernel portable_kernel();
// Needs a CPU with AVX2 (x86-64 only); elsewhere it is the portable kernel.
Kernel avx2_kernel();
bool avx2_available();
// The widest kernel this CPU runs.
Kernel select_kernel();

// The direction a host uniform u picks among directions_count: u lies
// strictly inside (0, 1), so the index stays below the count.
inline int pick_direction(double u, double directions_count) {
  return static_cast<int>(std::floor(u * directions_count));
}

// The point's coordinate along direction: products added in index order.
inline double projection_on(const double *direction, const double *state, int n_dims) {
  double projection = 0.0;
  for (int j = 0; j < n_dims; ++j) projection = projection + direction[j] * state[j];
  return projection;
}

// Moves x[i] by rates[i] * delta: the state along its direction, or the
// constraint values along their rates.
inline void move_along(double *x, const double *rates, int n, double delta) {
  for (int i = 0; i < n; ++i) x[i] = rates[i] * delta + x[i];
}

// The clamped interval, constraint by constraint as defined.
void literal_interval(double projection, const double *values, const double *rates,
                      int n_constraints, double *lower, double *upper);

// The same interval, from the quotient extremes.
void line_interval(double projection, QuotientExtremes extremes, double *lower,
                   double *upper);

// The entry point with a given kernel.
void sample_truncnorm_white_with(Kernel kernel, double *state,
                                 double *constraint_values,
                                 const double *directions, const double *rates,
                                 double *samples, int n_constraints,
                                 int n_directions, int n_dims, int n_burnin,
                                 int n_samples);

// The literal readings of the line step and the entry point: plain loops in
// the order of their definition. The fast kernel is tested against them.
void gibbs_step_plain(double *state, const double *direction,
                      double *constraint_values, const double *rates,
                      int n_constraints, int n_dims);
void sample_truncnorm_white_plain(double *state, double *constraint_values,
                                  const double *directions, const double *rates,
                                  double *samples, const int *n_constraints,
                                  const int *n_directions, const int *n_dims,
                                  const int *n_burnin, const int *n_samples);

// Counts that cannot describe the caller's arrays: a negative count, no
// direction to move along, or more iterations than an int holds. (Zero
// iterations are not refused: the entry point returns before drawing.)
inline bool counts_refused(int n_constraints, int n_directions, int n_dims,
                           int n_burnin, int n_samples) {
  return n_directions < 1 || n_constraints < 0 || n_dims < 0 || n_burnin < 0 ||
         n_samples < 0 || n_burnin > INT_MAX - n_samples;
}

#endif  // TALVENOR_KERNEL_H
