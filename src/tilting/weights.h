// What the two versions of the proposal's loop share: the radius's part of
// the t's log weight.
#ifndef TALVENOR_TILTING_WEIGHTS_H
#define TALVENOR_TILTING_WEIGHTS_H

#include "tilting.h"

#include <Rmath.h>

#include <cmath>

namespace tilting {

// The t's radius r is drawn from N(eta, 1) on r > 0 in place of the chi
// law of nu degrees of freedom; its log weight is
// log c + (nu - 1) log r + eta^2 / 2 - eta r + log Phi(eta), with c the
// chi density's constant over the normal's. radius_base() is the part that
// does not depend on r.
inline double radius_base(const Tilt &tilt) {
  constexpr double LOG_2PI = 1.83787706640934548356065947281;
  constexpr double LOG_2 = 0.693147180559945309417232121458;
  const double lc = 0.5 * LOG_2PI - (0.5 * tilt.nu - 1.0) * LOG_2 - std::lgamma(0.5 * tilt.nu);
  return (lc + 0.5 * tilt.eta * tilt.eta) + Rf_pnorm5(tilt.eta, 0.0, 1.0, 1, 1);
}

inline double radius_log_weight(const Tilt &tilt, double base, double r) {
  if (!(r > 0)) return -INFINITY;
  return (base + (tilt.nu - 1.0) * std::log(r)) - tilt.eta * r;
}

}  // namespace tilting

#endif  // TALVENOR_TILTING_WEIGHTS_H
