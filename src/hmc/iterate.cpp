// The HMC engine (src/hmc/, R-free: it calls its own passes and simd/'s CPU
// probe, nothing of R). The iteration on the widest passes the CPU
// supports: the same arithmetic as the plain iteration, with each face's
// Gram column computed once, when it is first hit, and kept.
#include "hmc_passes.h"

#include "../simd/cpu.h"

#include <cmath>
#include <cstring>

namespace hmc {

Result iterate(const Problem &p, double *z, double *wz, bool wz_current, const Scratch &s,
               const Generator &g, const Judge &judge, double max_bounces) {
  const PassSet passes = simd::avx2_capable() ? avx2_passes() : portable_passes();
  const int d = p.d, m = p.m;
  const double *W = p.rows;
  const double *c = p.bounds;
  double *velocity = s.velocity;
  double *along = s.along;
  for (int k = 0; k < d; ++k) velocity[k] = g.normal(g.context);
  double left = travel_time(g.uniform(g.context));
  if (wz_current) {
    passes.times(W, m, d, velocity, 1, along);
  } else {
    passes.times_two(W, m, d, z, velocity, wz, along);
  }
  const Kept kept(s, z, wz, d, m);

  double bounces = 0;
  for (;;) {
    double key;
    const int hit = passes.first_hit(wz, along, c, m, &key);
    if (hit < 0 || key > std::tan(0.5 * left)) break;
    if (bounces >= max_bounces) return kept.stay(Outcome::cut, bounces);
    bounces += 1;
    const Turn turn = turn_to(key, &left);
    const double cosine = turn.cosine, sine = turn.sine;
    const double out = along[hit] * cosine - wz[hit] * sine;
    const std::ptrdiff_t face = hit;
    if (out > 0) {
      double *column = s.column;
      if (s.gram) {
        column = s.gram + face * m;
        if (!s.have[hit]) {
          passes.times(W, m, d, W + face, m, column);
          s.have[hit] = 1;
        }
      } else {
        passes.times(W, m, d, W + face, m, column);
      }
      const double f = (2.0 * out) / column[hit];
      passes.turn_reflect(wz, along, m, cosine, sine, f, column);
      if (s.faces) {
        const double *row = s.faces + face * d;
        for (int k = 0; k < d; ++k) {
          const double x = z[k];
          z[k] = x * cosine + velocity[k] * sine;
          velocity[k] = velocity[k] * cosine - x * sine;
          velocity[k] = velocity[k] - f * row[k];
        }
      } else {
        for (int k = 0; k < d; ++k) {
          const double x = z[k];
          z[k] = x * cosine + velocity[k] * sine;
          velocity[k] = velocity[k] * cosine - x * sine;
          velocity[k] = velocity[k] - f * W[face + static_cast<std::ptrdiff_t>(k) * m];
        }
      }
    } else {
      passes.turn(wz, along, m, cosine, sine, 0.0, nullptr);
      for (int k = 0; k < d; ++k) {
        const double x = z[k];
        z[k] = x * cosine + velocity[k] * sine;
        velocity[k] = velocity[k] * cosine - x * sine;
      }
    }
    wz[hit] = c[hit];
    along[hit] = -std::fabs(out);
  }
  const double cosine = std::cos(left);
  const double sine = std::sin(left);
  for (int k = 0; k < d; ++k) z[k] = z[k] * cosine + velocity[k] * sine;
  passes.times(W, m, d, z, 1, wz);
  if (!judge.inside(wz, z, judge.context)) return kept.stay(Outcome::outside, bounces);
  return Result{Outcome::moved, bounces};
}

}  // namespace hmc
