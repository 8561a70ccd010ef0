// The Gibbs chain with exact far-tail moves (see gibbs.h).
#include "gibbs.h"

#include "../tilting/tilting.h"

#include <Rmath.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace gibbs {

void far_move(const Line &line, double u, double *state, const double *direction,
              double *values, const double *rates, int m, int d) {
  double t = line.t0;
  if (line.lower < line.upper) {
    t = tilting::invert(line.lower, line.upper, u).x;
    t = std::min(std::max(t, line.lower), line.upper);
  } else if (line.lower == line.upper) {
    t = line.lower;
  }
  // An interval the clamp left inverted has no room: the point stays.
  const double delta = t - line.t0;
  for (int i = 0; i < d; ++i) state[i] = direction[i] * delta + state[i];
  for (int i = 0; i < m; ++i) values[i] = rates[i] * delta + values[i];
}

namespace {

// False only where the move along `direction` is surely not a far-tail
// one, at a small share of a move's cost. With no value above zero every
// bound lies on its own side of t0 (rounding is monotone), so the interval
// holds t0 and lies wholly in a far tail only when |t0| exceeds
// TAIL_CUTOFF. That t0 is summed here in four running sums, which pipeline,
// rather than in the library's order: the two sums differ by at most
// 2 (d + 4) eps sum |u_i z_i|, well inside the margin taken.
bool may_be_far(const double *direction, const double *state, const double *values, int m,
                int d) {
  // Four running values of each, in registers of their own. A value that
  // is not a number restricts no move, and max() passes it by.
  double top0 = -HUGE_VAL, top1 = -HUGE_VAL, top2 = -HUGE_VAL, top3 = -HUGE_VAL;
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    top0 = std::max(top0, values[i]);
    top1 = std::max(top1, values[i + 1]);
    top2 = std::max(top2, values[i + 2]);
    top3 = std::max(top3, values[i + 3]);
  }
  for (; i < m; ++i) top0 = std::max(top0, values[i]);
  if (std::max(std::max(top0, top1), std::max(top2, top3)) > 0) return true;
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0, a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (i = 0; i + 4 <= d; i += 4) {
    const double p0 = direction[i] * state[i], p1 = direction[i + 1] * state[i + 1];
    const double p2 = direction[i + 2] * state[i + 2], p3 = direction[i + 3] * state[i + 3];
    s0 = s0 + p0;
    s1 = s1 + p1;
    s2 = s2 + p2;
    s3 = s3 + p3;
    a0 = a0 + std::fabs(p0);
    a1 = a1 + std::fabs(p1);
    a2 = a2 + std::fabs(p2);
    a3 = a3 + std::fabs(p3);
  }
  for (; i < d; ++i) {
    const double p = direction[i] * state[i];
    s0 = s0 + p;
    a0 = a0 + std::fabs(p);
  }
  const double t0 = (s0 + s1) + (s2 + s3);
  const double size = (a0 + a1) + (a2 + a3);
  const double margin = 4.0 * (d + 4) * DBL_EPSILON * size + DBL_MIN;
  // Not-a-number fails the test, and is judged in full.
  return !(std::fabs(t0) + margin <= TAIL_CUTOFF);
}

template <bool screened>
double run(Step step, double *state, double *values, const double *directions,
           const double *rates, double *samples, int m, int k, int d, int burnin, int count) {
  if (k < 1 || burnin < 0 || count < 0 || static_cast<long long>(burnin) + count > INT_MAX) return 0;
  const int total = burnin + count;
  const double directions_count = k;
  double far = 0;
  double *row = samples;
  for (int it = 0; it < total; ++it) {
    const double pick = Rf_runif(0.0, 1.0);
    const int j = static_cast<int>(std::floor(pick * directions_count));
    const double *u = directions + static_cast<std::ptrdiff_t>(j) * d;
    const double *r = rates + static_cast<std::ptrdiff_t>(j) * m;
    // The move's rates are read only after the screen: asked for now, they
    // arrive while it runs.
    for (int i = 0; i < m; i += 8) __builtin_prefetch(r + i);
    bool done = false;
    if (!screened || may_be_far(u, state, values, m, d)) {
      const Line line = line_interval(u, state, values, r, m, d);
      if (is_far(line)) {
        far_move(line, Rf_runif(0.0, 1.0), state, u, values, r, m, d);
        far += 1;
        done = true;
      }
    }
    if (!done) step(state, u, values, r, m, d);
    if (it >= burnin) {
      if (d > 0) std::memcpy(row, state, static_cast<std::size_t>(d) * sizeof(double));
      row += d;
    }
  }
  return far;
}

}  // namespace

double run_exact_tail(Step step, double *state, double *values, const double *directions,
                      const double *rates, double *samples, int m, int k, int d, int burnin,
                      int count) {
  return run<true>(step, state, values, directions, rates, samples, m, k, d, burnin, count);
}

double run_exact_tail_plain(Step step, double *state, double *values, const double *directions,
                            const double *rates, double *samples, int m, int k, int d,
                            int burnin, int count) {
  return run<false>(step, state, values, directions, rates, samples, m, k, d, burnin, count);
}

}  // namespace gibbs
