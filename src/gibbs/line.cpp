// The line interval of a move, in the library's order: the binding needs it
// to tell which moves the library would draw from its far-tail
// approximation, and must tell exactly as the library does.
#include "gibbs.h"

#include "../line.h"

namespace gibbs {

Line line_interval(const double *direction, const double *state, const double *values,
                   const double *rates, int m, int d) {
  Line line;
  line.t0 = 0.0;
  for (int i = 0; i < d; ++i) line.t0 = line.t0 + direction[i] * state[i];
  constrained_interval(line.t0, values, rates, m, &line.lower, &line.upper);
  return line;
}

}  // namespace gibbs
