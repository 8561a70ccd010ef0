// The line interval of a move, in the library's order: the binding needs it
// to tell which moves the library would draw from its far-tail
// approximation, and must tell exactly as the library does.
#include "gibbs.h"

namespace gibbs {

Line line_interval(const double *direction, const double *state, const double *values,
                   const double *rates, int m, int d) {
  Line line;
  line.t0 = 0.0;
  for (int i = 0; i < d; ++i) line.t0 = line.t0 + direction[i] * state[i];
  line.lower = -BOUND_LIMIT;
  line.upper = BOUND_LIMIT;
  for (int i = 0; i < m; ++i) {
    const double bound = -values[i] / rates[i] + line.t0;
    if (rates[i] > RATE_TOLERANCE && bound < line.upper) {
      line.upper = bound;
    } else if (rates[i] < -RATE_TOLERANCE && bound > line.lower) {
      line.lower = bound;
    }
  }
  if (line.lower > line.t0) {
    line.lower = line.t0 - CLAMP_MARGIN;
  } else if (line.t0 > line.upper) {
    line.upper = line.t0 + CLAMP_MARGIN;
  }
  return line;
}

}  // namespace gibbs
