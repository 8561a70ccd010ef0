// The univariate pieces: the log mass of an interval of the standard normal
// and the inverse of its distribution function on it, exact at any depth of
// the tail (R's pnorm in logs, and qnorm refined by Newton steps where R's
// own is approximate) and for intervals too narrow for a difference of
// distribution values (a series about the midpoint).
#include "tilting.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tilting {

namespace {

constexpr double LOG_SQRT_2PI = 0.918938533204672741780329736406;
constexpr double INF = std::numeric_limits<double>::infinity();

double log_density(double x) { return -0.5 * x * x - LOG_SQRT_2PI; }
double log_upper(double x) { return Rf_pnorm5(x, 0.0, 1.0, 0, 1); }
double log_lower(double x) { return Rf_pnorm5(x, 0.0, 1.0, 1, 1); }

// log(exp(p) + exp(q)).
double log_sum(double p, double q) {
  const double hi = std::max(p, q);
  const double lo = std::min(p, q);
  if (hi == -INF) return -INF;
  return hi + std::log1p(std::exp(lo - hi));
}

bool is_narrow(double a, double b) {
  const double mid = std::fabs(0.5 * a + 0.5 * b);
  return (b - a) * std::max(1.0, mid) < NARROW;
}

// The mass of [a, b] is 2 h phi(m) sum_n He_2n(m) h^2n / (2n + 1)! about
// its midpoint m with half-width h; with t = h m, each term is a
// polynomial in t and h, which neither overflows nor loses digits. Beyond
// the He_6 term the series falls below 1e-24 of the mass while the
// interval is narrow.
double narrow_log_mass(double a, double b) {
  const double w = b - a;
  if (w == 0) return -INF;
  // The half-width, which may underflow where the width is subnormal: the
  // series then needs no terms, and the log is taken of the width itself.
  const double h = 0.5 * w;
  const double m = 0.5 * a + 0.5 * b;
  const double t = h * m;
  const double h2 = h * h;
  const double t2 = t * t;
  const double he2 = t2 - h2;
  const double he4 = t2 * t2 - 6.0 * t2 * h2 + 3.0 * h2 * h2;
  const double he6 = t2 * t2 * t2 - 15.0 * t2 * t2 * h2 + 45.0 * t2 * h2 * h2 - 15.0 * h2 * h2 * h2;
  const double series = he2 / 6.0 + he4 / 120.0 + he6 / 5040.0;
  return std::log(w) + log_density(m) + std::log1p(series);
}

// Newton steps on log Q(x) = target from R's quantile, for upper tails
// beyond where that quantile is exact; log Q is concave, so the steps
// converge from either side.
double polish_upper(double x, double target) {
  for (int step = 0; step < 3; ++step) {
    const double lq = log_upper(x);
    const double rate = std::exp(log_density(x) - lq);
    x = x + (lq - target) / rate;
  }
  return x;
}

// A narrow interval's quantile: the inverse for a density exp(-g v) on
// v in [0, 1] (the normal's, to first order), then Newton steps on the
// interval's own distribution function by the series.
double narrow_invert(double a, double b, double u, double lm) {
  const double w = b - a;
  const double g = w * (0.5 * a + 0.5 * b);
  double v = std::fabs(g) < 1e-12 ? u : -std::log1p(u * std::expm1(-g)) / g;
  double x = a + w * v;
  for (int step = 0; step < 2; ++step) {
    const double share = std::exp(narrow_log_mass(a, x) - lm);
    const double density = std::exp(log_density(x) - lm);
    x = x - (share - u) / density;
    x = std::min(std::max(x, a), b);
  }
  return x;
}

}  // namespace

double log_mass(double a, double b) {
  if (!(a < b)) return a == b ? -INF : std::numeric_limits<double>::quiet_NaN();
  if (is_narrow(a, b)) return narrow_log_mass(a, b);
  // Beyond about 1.9e154 sd the tail's log is -inf itself (its square
  // overflows): so is the interval's.
  if (a > 0) {
    const double pa = log_upper(a);
    if (pa == -INF) return -INF;
    return pa + std::log1p(-std::exp(log_upper(b) - pa));
  }
  if (b < 0) {
    const double pb = log_lower(b);
    if (pb == -INF) return -INF;
    return pb + std::log1p(-std::exp(log_lower(a) - pb));
  }
  const double below = Rf_pnorm5(a, 0.0, 1.0, 1, 0);
  const double above = Rf_pnorm5(b, 0.0, 1.0, 0, 0);
  return std::log1p(-below - above);
}

Piece invert(double a, double b, double u) {
  Piece out;
  if (!(a < b)) {
    out.log_mass = log_mass(a, b);
    out.x = a;
    return out;
  }
  double x;
  if (is_narrow(a, b)) {
    out.log_mass = narrow_log_mass(a, b);
    x = narrow_invert(a, b, u, out.log_mass);
  } else if (a > 0) {
    // In the upper tail: Q(x) = Q(a) ((1 - u) + u Q(b) / Q(a)). Beyond the
    // range of the tail's log, the interval's mass is all at a.
    const double pa = log_upper(a);
    if (pa == -INF) {
      out.log_mass = -INF;
      out.x = a;
      return out;
    }
    const double ratio = log_upper(b) - pa;
    out.log_mass = pa + std::log1p(-std::exp(ratio));
    const double target = pa + log_sum(std::log1p(-u), std::log(u) + ratio);
    x = Rf_qnorm5(target, 0.0, 1.0, 0, 1);
    if (target < POLISH_BELOW) x = polish_upper(x, target);
  } else if (b < 0) {
    // The mirror image: Phi(x) = Phi(b) (u + (1 - u) Phi(a) / Phi(b)).
    const double pb = log_lower(b);
    if (pb == -INF) {
      out.log_mass = -INF;
      out.x = b;
      return out;
    }
    const double ratio = log_lower(a) - pb;
    out.log_mass = pb + std::log1p(-std::exp(ratio));
    const double target = pb + log_sum(std::log(u), std::log1p(-u) + ratio);
    x = Rf_qnorm5(target, 0.0, 1.0, 1, 1);
    if (target < POLISH_BELOW) x = -polish_upper(-x, target);
  } else {
    // Across 0, from whichever side the point lies on, so that the
    // probability handed to qnorm is at most a half.
    const double below = Rf_pnorm5(a, 0.0, 1.0, 1, 0);
    const double above = Rf_pnorm5(b, 0.0, 1.0, 0, 0);
    const double mass = (1.0 - below) - above;
    out.log_mass = std::log1p(-below - above);
    const double low = below + u * mass;
    x = low <= 0.5 ? Rf_qnorm5(low, 0.0, 1.0, 1, 0)
                   : Rf_qnorm5(above + (1.0 - u) * mass, 0.0, 1.0, 0, 0);
  }
  out.x = std::min(std::max(x, a), b);
  return out;
}

}  // namespace tilting
