// draw_truncnorm: one draw from the standard normal law restricted to
// [lower, upper].
//
// Method: inversion of the normal distribution function, except for an
// interval wholly beyond TAIL_CUTOFF, which is drawn as an exponential
// truncated to the interval (the normal tail beyond c behaves as an
// exponential of rate c; see Devroye, Non-Uniform Random Variate Generation,
// 1986, ch. IX.1).  Each call uses exactly one host uniform, whatever the
// method, so the caller's draw stream has a fixed shape.
#include "draw_truncnorm.h"
#include "line.h"

#include <Rmath.h>

#include <cmath>

namespace {

double normal_cdf(double x) { return Rf_pnorm5(x, 0.0, 1.0, 1, 0); }

double normal_quantile(double p) { return Rf_qnorm5(p, 0.0, 1.0, 1, 0); }

}  // namespace

double draw_truncnorm(double lower, double upper) {
  if (in_lower_tail(upper)) {
    // Exponential of rate |upper| running down from upper, cut at lower.
    const double u = Rf_runif(0.0, 1.0);
    const double e = std::exp(-std::fabs((lower - upper) * upper));
    return std::log(1.0 - (1.0 - e) * u) / std::fabs(upper) + upper;
  }
  if (in_upper_tail(lower)) {
    // Exponential of rate lower running up from lower, cut at upper.
    const double u = Rf_runif(0.0, 1.0);
    const double e = std::exp(-std::fabs((upper - lower) * lower));
    return lower - std::log(1.0 - u * (1.0 - e)) / lower;
  }
  if (lower < 0.0) {
    const double f_lower = normal_cdf(lower);
    const double f_upper = normal_cdf(upper);
    const double u = Rf_runif(0.0, 1.0);
    const double p = u * (f_upper - f_lower) + f_lower;
    // The quantile is only asked for p < 1/2: above it, 1 - p keeps the
    // precision that p itself has already lost.
    return p < 0.5 ? normal_quantile(p) : -normal_quantile(1.0 - p);
  }
  // A non-negative lower bound: invert the mirrored interval
  // [-upper, -lower], whose lower tail holds the precision.
  const double g_lower = normal_cdf(-lower);
  const double g_upper = normal_cdf(-upper);
  const double u = Rf_runif(0.0, 1.0);
  const double p = u * (g_lower - g_upper) + g_upper;
  return p < 0.5 ? -normal_quantile(p) : normal_quantile(1.0 - p);
}
