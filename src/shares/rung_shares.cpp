// rung_shares, in the shares layer (src/shares/, R-free: calls simd/'s
// column sums and Rmath.h's pnorm and pt; memory from std::vector): for
// whitened draws on one rung of the nested estimator's ladder, their slack
// (the largest of unit_r z - offset_r over the rows a level moves, `moved`)
// and an estimate of the probability that the rung's law puts on the next
// rung, {slack <= next}.
//
// The estimate is the indicator of that event averaged over lines: along a
// fixed direction e through a draw z of the rung's law, the law restricted
// to the line is known (for N(0, I), lambda ~ N(-a, 1) with a = e'z, cut to
// the rung's chord), so the mass of the next rung's chord over the mass of
// the rung's own has the indicator's expectation and at most its variance
// (Rao-Blackwell). Each draw takes `per_draw` directions of the sampler's
// set in turn, chosen by the draw's index alone, never by its value. For a
// t of df degrees of freedom in dimension d, lambda + a is a t of df + d - 1
// degrees of freedom with scale sqrt((df + |z|^2 - a^2) / (df + d - 1)).
//
// The rows' constraint on the rung at level t is unit_r z - offset_r <= t
// for moved rows and <= 0 for the others; `level` = Inf is the whole space
// (the moved rows do not apply). `rates` are the unit rows' rates along
// `directions` (m x k and d x k).
#include "rung_shares.h"

#include "../simd/column_sums.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace shares {

namespace {

// Beyond this many scale units from the median a tail's probability is
// worked in logarithms; nearer, directly (a tail there is at least 1e-198).
constexpr double LOG_TAIL = 30;

constexpr double INF = std::numeric_limits<double>::infinity();

}  // namespace

// Each difference is formed on the side of the median its chord lies on,
// so that no tail's probability is lost to cancellation.
double chord_ratio(double lo, double hi, double lo0, double hi0, double df) {
  const auto cdf = [df](double x, bool lower, bool log_p) {
    return df > 0 ? Rf_pt(x, df, lower ? 1 : 0, log_p ? 1 : 0)
                  : Rf_pnorm5(x, 0.0, 1.0, lower ? 1 : 0, log_p ? 1 : 0);
  };
  const auto log_mass = [&](double lo, double hi) {
    if (!(lo < hi)) return -std::numeric_limits<double>::infinity();
    if (lo > 0) {
      const double a = cdf(lo, false, true), b = cdf(hi, false, true);
      return a + std::log1p(-std::exp(b - a));
    }
    if (hi < 0) {
      const double a = cdf(hi, true, true), b = cdf(lo, true, true);
      return a + std::log1p(-std::exp(b - a));
    }
    return std::log1p(-(cdf(lo, true, false) + cdf(hi, false, false)));
  };
  const auto mass = [&](double lo, double hi) {
    if (!(lo < hi)) return 0.0;
    if (lo > 0) return cdf(lo, false, false) - cdf(hi, false, false);
    if (hi < 0) return cdf(hi, true, false) - cdf(lo, true, false);
    return 1 - cdf(lo, true, false) - cdf(hi, false, false);
  };
  if (lo0 > LOG_TAIL || hi0 < -LOG_TAIL) return std::exp(log_mass(lo, hi) - log_mass(lo0, hi0));
  return mass(lo, hi) / mass(lo0, hi0);
}

namespace {

// Each row's bound on the rung and on the next (the whole space leaves
// the moved rows unbounded), and each rate's inverse with its sign: a
// row bounds a line's chord above where its rate is positive, below
// where it is negative, and not at all where it is zero (unless the
// point lies beyond it, which empties the chord).
struct Chords {
  std::vector<double> bound, bound_next, inverse;
  std::vector<char> rising, falling;

  Chords(const Rungs &p, double level, double next)
      : bound(p.m), bound_next(p.m), inverse(static_cast<std::size_t>(p.m) * p.k),
        rising(inverse.size()), falling(inverse.size()) {
    for (int r = 0; r < p.m; ++r) {
      bound[r] = p.moved[r] ? level : 0;
      bound_next[r] = p.moved[r] ? next : 0;
    }
    for (std::size_t u = 0; u < inverse.size(); ++u) {
      rising[u] = p.rates[u] > 0;
      falling[u] = p.rates[u] < 0;
      inverse[u] = p.rates[u] != 0 ? 1 / p.rates[u] : 0;
    }
  }
};

// A draw z (its values `value`, its slack g, |z|^2 = norm2) along
// direction q: the share of its line's chord on the rung that lies on the
// next.
double line_share(const Rungs &p, const Chords &chords, int q, const double *z,
                  const double *value, double norm2, double g, double next, double df) {
  const int m = p.m, d = p.d;
  const double *e = p.directions + static_cast<std::ptrdiff_t>(d) * q;
  const std::size_t column = static_cast<std::size_t>(m) * q;
  const double *iw = chords.inverse.data() + column;
  const double *top = chords.bound.data(), *top_next = chords.bound_next.data();
  const char *up = chords.rising.data() + column, *down = chords.falling.data() + column;
  double a = 0;
  for (int j = 0; j < d; ++j) a += e[j] * z[j];
  // The chords of the rung and of the next, lambda in [lo, hi].
  double lo = -INF, hi = INF, lo_next = -INF, hi_next = INF;
  bool blocked = false;
  for (int r = 0; r < m; ++r) {
    const double v = value[r];
    const double limit = (top[r] - v) * iw[r], limit_next = (top_next[r] - v) * iw[r];
    hi = up[r] && limit < hi ? limit : hi;
    lo = down[r] && limit > lo ? limit : lo;
    hi_next = up[r] && limit_next < hi_next ? limit_next : hi_next;
    lo_next = down[r] && limit_next > lo_next ? limit_next : lo_next;
    blocked |= !up[r] && !down[r] && v > top_next[r];
  }
  if (blocked) hi_next = -INF;
  lo_next = std::max(lo_next, lo);
  hi_next = std::min(hi_next, hi);
  if (lo_next <= lo && hi_next >= hi) return 1;  // no face of the next rung crosses this chord
  if (!(lo_next < hi_next)) return 0;
  double scale = 1;
  if (df > 0) scale = std::sqrt(std::max(0.0, df + norm2 - a * a) / (df + d - 1));
  double ratio = chord_ratio((lo_next + a) / scale, (hi_next + a) / scale, (lo + a) / scale,
                             (hi + a) / scale, df > 0 ? df + d - 1 : 0);
  // A draw the rounding put a hair outside its own rung has no chord of its
  // own: its indicator.
  if (!std::isfinite(ratio)) ratio = g <= next ? 1 : 0;
  return std::min(1.0, std::max(0.0, ratio));
}

}  // namespace

void rung_shares(const Rungs &p, const double *draws, std::ptrdiff_t n, double level,
                 double next, int per_draw, double df, double *slack, double *share) {
  const int m = p.m, d = p.d;
  const Chords chords(p, level, next);
  std::vector<double> z(d), values(m);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    double norm2 = 0;
    for (int j = 0; j < d; ++j) {
      z[j] = draws[i + n * j];
      norm2 += z[j] * z[j];
    }
    std::fill(values.begin(), values.end(), 0.0);
    add_column_sums(values.data(), m, p.unit, m, z.data(), 0, d - 1);
    double g = -INF;
    for (int r = 0; r < m; ++r) {
      values[r] -= p.offset[r];
      if (p.moved[r] && values[r] > g) g = values[r];
    }
    slack[i] = g;
    double sum = 0;
    for (int t = 0; t < per_draw; ++t) {
      const int q = static_cast<int>((i * per_draw + t) % p.k);
      sum += line_share(p, chords, q, z.data(), values.data(), norm2, g, next, df);
    }
    share[i] = sum / per_draw;
  }
}

}  // namespace shares
