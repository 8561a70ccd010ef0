// TailWatch, in the chain layer (src/chain/, R-free; calls the Gibbs
// engine's line interval): how often a Gibbs chain's moves fall into the
// library's far-tail branch, where the coordinate along the line is drawn
// from an exponential approximation of the normal tail. A chain whose moves go
// there often is biased without its diagnostics showing it (an order cone's
// corner-edge moves, whose intervals start 12 to 19 standard deviations
// along their lines), so the share is measured, on a sample of moves.
#include "tail_watch.h"

#include "../gibbs/gibbs.h"

#include <cmath>
#include <cstddef>

namespace {

// One look costs about what a move costs: this many moves a look keeps the
// measurement to a few per cent of a chain's work.
constexpr double LOOK_EVERY = 32;

// The fractional part of the golden ratio: steps by it visit the directions
// evenly, in no order a chain's moves could follow.
constexpr double GOLDEN_STEP = 0.6180339887498949;

}  // namespace

// The first moves a chain makes in a call are looked at, and where in the
// sequence of directions the looks begin is set by the chain's point: a
// loop that makes a few moves a call still has them looked at, and not
// always along the same direction.
TailWatch::TailWatch(int d, int m, int k, const double *directions, const double *rates,
                     const double *z)
    : d_(d), m_(m), k_(k), directions_(directions), rates_(rates), owed_(LOOK_EVERY - 1) {
  // Near the largest double the product overflows, and an infinite or NaN
  // place would pick no direction at all.
  const double place = d > 0 ? std::fabs(z[0]) * 1024.0 : 0.0;
  if (std::isfinite(place)) next_ = std::fmod(place, 1.0);
}

void TailWatch::after(double moves, const double *z, const double *v) {
  owed_ += moves;
  while (owed_ >= LOOK_EVERY) {
    owed_ -= LOOK_EVERY;
    next_ += GOLDEN_STEP;
    if (next_ >= 1) next_ -= 1;
    const int j = static_cast<int>(next_ * k_);
    const double *u = directions_ + static_cast<std::ptrdiff_t>(j) * d_;
    const double *r = rates_ + static_cast<std::ptrdiff_t>(j) * m_;
    const gibbs::Line line = gibbs::line_interval(u, z, v, r, m_, d_);
    looked_ += 1;
    if (gibbs::is_far(line)) far_ += 1;
  }
}
