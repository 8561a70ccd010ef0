// The HMC engine (src/hmc/, R-free: it calls its own passes and simd/'s CPU
// probe, nothing of R). The iteration on the widest passes the CPU
// supports: the same arithmetic as the plain iteration, with the Gram
// columns of the faces hit kept in a cache of bounded size.
#include "hmc_passes.h"

#include "../simd/cpu.h"

#include <cmath>
#include <cstring>

namespace hmc {

namespace {

// The slot of `face` in the cache, its column and row made when it has none.
int slot_for(Columns &cache, std::ptrdiff_t face, const double *W, int m, int d, const PassSet &passes) {
  int slot = cache.slot_of[face];
  if (slot >= 0) {
    cache.used[slot] = 1;
    return slot;
  }
  // The loop ends within one lap and a step, because each slot passed over loses its mark: with 2
  // slots both marked and the hand at 0, it clears 0, then 1, and takes 0. There must be at least
  // one slot.
  for (;;) {
    const int hand = static_cast<int>(cache.clock[0]);
    cache.clock[0] = hand + 1 == cache.slots ? 0 : hand + 1;
    if (cache.face_of[hand] < 0 || !cache.used[hand]) {
      slot = hand;
      break;
    }
    cache.used[hand] = 0;
  }
  // The face that loses the slot must forget it, or its next hit would return a column that now
  // belongs to another face.
  if (cache.face_of[slot] >= 0) {
    cache.slot_of[cache.face_of[slot]] = -1;
    cache.clock[1] += 1;
  }
  cache.face_of[slot] = static_cast<int>(face);
  cache.slot_of[face] = slot;
  cache.used[slot] = 1;
  const std::ptrdiff_t at = slot;
  // Row `face` of W starts at W + face with stride m, so this forms W w for that face's normal w,
  // and entry `face` of the result is w'w.
  passes.times(W, m, d, W + face, m, cache.columns + at * m);
  double *row = cache.rows + at * d;
  for (int k = 0; k < d; ++k) row[k] = W[face + static_cast<std::ptrdiff_t>(k) * m];
  return slot;
}

}  // namespace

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
  // Taken once wz is filled and before z moves, so a refusal restores a matching pair.
  const Kept kept(s, z, wz, d, m);

  double bounces = 0;
  for (;;) {
    double key;
    const int hit = passes.first_hit(wz, along, c, m, &key);
    // A key of 0 still counts as a hit when no travel is left, since only a strictly larger key
    // ends the loop.
    if (hit < 0 || key > std::tan(0.5 * left)) break;
    if (bounces >= max_bounces) return kept.stay(Outcome::cut, bounces);
    bounces += 1;
    const Turn turn = turn_to(key, &left);
    const double cosine = turn.cosine, sine = turn.sine;
    // The outward speed after the turn is needed before the pass, which rotates and reflects
    // together; it is the value the pass itself computes for this face.
    const double out = along[hit] * cosine - wz[hit] * sine;
    const std::ptrdiff_t face = hit;
    if (out > 0) {
      const double *column = s.column;
      const double *row = nullptr;
      if (s.cache) {
        const std::ptrdiff_t slot = slot_for(*s.cache, face, W, m, d, passes);
        column = s.cache->columns + slot * m;
        row = s.cache->rows + slot * d;
      } else {
        passes.times(W, m, d, W + face, m, s.column);
      }
      // Taking f times the column off reverses the speed through the face: with w = (3, 4) and out
      // = 10, column[hit] is 25, f is 0.8 and the speed becomes 10 - 20 = -10.
      const double f = (2.0 * out) / column[hit];
      passes.turn_reflect(wz, along, m, cosine, sine, f, column);
      if (row) {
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
    // Pinning the face to its bound with an inward speed stops rounding from giving it key 0 again
    // at once. It can still be hit later if its bound is negative: c = -1 and speed -1 give key 1,
    // a quarter period on.
    wz[hit] = c[hit];
    along[hit] = -std::fabs(out);
  }
  const double cosine = std::cos(left);
  const double sine = std::sin(left);
  for (int k = 0; k < d; ++k) z[k] = z[k] * cosine + velocity[k] * sine;
  // Computed afresh from z, which drops the rounding gathered over the turns before the judge sees
  // it.
  passes.times(W, m, d, z, 1, wz);
  if (!judge.inside(wz, z, judge.context)) return kept.stay(Outcome::outside, bounces);
  return Result{Outcome::moved, bounces};
}

}  // namespace hmc
