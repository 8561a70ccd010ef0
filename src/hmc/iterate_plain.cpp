// The HMC iteration written the obvious way: every sum an element at a
// time, every face's key in turn, every Gram column computed when needed.
// The fast iteration does the same arithmetic in the same order.
#include "hmc.h"

#include <cmath>
#include <cstring>

namespace hmc {

double travel_time(double u) {
  return TRAVEL_CENTRE * (1.0 + TRAVEL_SPREAD * (2.0 * u - 1.0));
}

namespace {

double row_times(const Problem &p, int i, const double *x) {
  double sum = 0.0;
  for (int k = 0; k < p.d; ++k) sum = sum + p.rows[i + static_cast<std::ptrdiff_t>(k) * p.m] * x[k];
  return sum;
}

}  // namespace

Result iterate_plain(const Problem &p, double *z, double *wz, bool wz_current, const Scratch &s,
                     const Generator &g, const Judge &judge, double max_bounces) {
  const int d = p.d, m = p.m;
  const double *W = p.rows;
  const double *c = p.bounds;
  double *velocity = s.velocity;
  double *along = s.along;
  for (int k = 0; k < d; ++k) velocity[k] = g.normal(g.context);
  double left = travel_time(g.uniform(g.context));
  for (int i = 0; i < m; ++i) {
    if (!wz_current) wz[i] = row_times(p, i, z);
    along[i] = row_times(p, i, velocity);
  }
  const Kept kept(s, z, wz, d, m);

  double bounces = 0;
  for (;;) {
    int hit = -1;
    double key = HUGE_VAL;
    for (int i = 0; i < m; ++i) {
      const double k = hit_key(wz[i], along[i], c[i]);
      if (k < key) {
        key = k;
        hit = i;
      }
    }
    if (hit < 0 || key > std::tan(0.5 * left)) break;
    if (bounces >= max_bounces) return kept.stay(Outcome::cut, bounces);
    bounces += 1;
    const Turn turn = turn_to(key, &left);
    const double cosine = turn.cosine, sine = turn.sine;
    for (int k = 0; k < d; ++k) {
      const double x = z[k];
      z[k] = x * cosine + velocity[k] * sine;
      velocity[k] = velocity[k] * cosine - x * sine;
    }
    for (int i = 0; i < m; ++i) {
      const double a = wz[i];
      wz[i] = a * cosine + along[i] * sine;
      along[i] = along[i] * cosine - a * sine;
    }
    // On the face by definition; moving out but for a grazing hit that
    // rounding turned inward, which needs no reflection.
    wz[hit] = c[hit];
    const double out = along[hit];
    if (out > 0) {
      double *column = s.column;
      for (int i = 0; i < m; ++i) {
        double sum = 0.0;
        for (int k = 0; k < d; ++k) {
          const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(k) * m;
          sum = sum + W[i + at] * W[hit + at];
        }
        column[i] = sum;
      }
      const double f = (2.0 * out) / column[hit];
      for (int i = 0; i < m; ++i) along[i] = along[i] - f * column[i];
      for (int k = 0; k < d; ++k) {
        velocity[k] = velocity[k] - f * W[hit + static_cast<std::ptrdiff_t>(k) * m];
      }
    }
    along[hit] = -std::fabs(out);
  }
  const double cosine = std::cos(left);
  const double sine = std::sin(left);
  for (int k = 0; k < d; ++k) z[k] = z[k] * cosine + velocity[k] * sine;
  for (int i = 0; i < m; ++i) wz[i] = row_times(p, i, z);
  if (!judge.inside(wz, z, judge.context)) return kept.stay(Outcome::outside, bounces);
  return Result{Outcome::moved, bounces};
}

}  // namespace hmc
