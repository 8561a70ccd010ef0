// A random-direction Gibbs chain whose moves in the far tail are drawn
// exactly. The library draws a move whose whole line interval lies beyond
// TAIL_CUTOFF from an exponential approximation of the normal tail, which
// biases chains that go there often (an order cone's corner edges, a face
// far from the mean). This loop makes the library's moves itself, two
// uniforms an iteration as the library draws them, handing every move to
// the library's gibbs_step but those whose interval lies wholly in a far
// tail: these are drawn by inversion of the normal law in logs, with no
// approximation. It is R-free but for R's uniform generator and normal
// functions, which the library uses too.
#ifndef TALVENOR_GIBBS_H
#define TALVENOR_GIBBS_H

#include "../line.h"
#include "../sampler.h"

namespace gibbs {

using Step = decltype(&gibbs_step);

// A move's line interval, as the library works it out: the coordinate t0
// of the point along the direction, and [lower, upper] after its clamp.
struct Line {
  double t0, lower, upper;
};

Line line_interval(const double *direction, const double *state, const double *values,
                   const double *rates, int m, int d);

// Whether the library would draw the move on `line` from its far-tail
// approximation.
inline bool is_far(const Line &line) {
  return in_lower_tail(line.upper) || in_upper_tail(line.lower);
}

// The exact draw of a far-tail move along `line`, from the uniform u, and
// the move itself: state and values by the library's own increments.
void far_move(const Line &line, double u, double *state, const double *direction,
              double *values, const double *rates, int m, int d);

// `burnin` + `count` iterations from state with its values, as
// sample_truncnorm_white makes them (the states after the burn-in written
// row by row into samples), but for far-tail moves, drawn exactly.
// Returns how many moves were far-tail ones.
double run_exact_tail(Step step, double *state, double *values, const double *directions,
                      const double *rates, double *samples, int m, int k, int d, int burnin,
                      int count);

// The same chain, bit for bit, with the interval of every move worked out
// in full: the plain form the screened loop is tested against.
double run_exact_tail_plain(Step step, double *state, double *values, const double *directions,
                            const double *rates, double *samples, int m, int k, int d,
                            int burnin, int count);

}  // namespace gibbs

#endif  // TALVENOR_GIBBS_H
