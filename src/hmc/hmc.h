// Exact Hamiltonian Monte Carlo for the standard normal law N(0, I)
// restricted to the polyhedron {z : W z <= c} (Pakman and Paninski, 2014).
//
// Under the Hamiltonian of N(0, I) a point moves on the ellipse
// z(t) = z cos t + p sin t, so each face's value along the path,
// w'z(t) - c = a cos t + b sin t - c with a = w'z and b = w'p, reaches zero at
// a time known in closed form, and the first face hit is found without
// integrating anything. At a hit the velocity is reflected off the face,
// which leaves the law invariant; between hits the motion is exact. Each
// iteration draws a fresh momentum, so a chain's state is its point alone.
//
// No R object appears here: the host hands in its generator and its rule
// for "inside" as function pointers. Every result is reproducible bit for
// bit, so each floating-point operation is rounded on its own, in the
// order written: fused multiply-adds and value-changing optimisations are
// refused in the sources.
#ifndef TALVENOR_HMC_H
#define TALVENOR_HMC_H

#include "../rounding.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace hmc {

// An iteration travels for T = TRAVEL_CENTRE (1 + TRAVEL_SPREAD (2u - 1)),
// u uniform. A quarter period maps the unrestricted law's point to an
// independent one, and a fixed time could lock onto a periodic orbit of the
// bounces; the spread breaks that. Every T stays below a half period, where
// the half-angle tangent that orders the faces' hit times is monotone.
constexpr double TRAVEL_CENTRE = 1.5707963267948966;
constexpr double TRAVEL_SPREAD = 0.5;

// The host's generator: uniforms in (0, 1) and standard normals.
struct Generator {
  double (*uniform)(void *context);
  double (*normal)(void *context);
  void *context;
};

// The host's judge of the point an iteration ends at, given W z: true when
// it lies inside (to the host's tolerance of rounding).
struct Judge {
  bool (*inside)(const double *wz, const double *z, void *context);
  void *context;
};

// W is m x d, stored by columns (element (i, k) at i + k m); c has m values.
struct Problem {
  int d, m;
  const double *rows;
  const double *bounds;
};

// Gram columns of the faces hit, kept in `slots` slots of the caller's
// memory: slot k holds a face's column (m doubles at k m of `columns`) and
// its row of W (d doubles at k d of `rows`), read in one run of memory
// instead of d strides of m. A face is given a slot the first time it is
// hit; once every slot is taken, the slot of a face not hit since the
// clock hand last passed it is given over (the clock's approximation of
// least recently used), so the faces a chain keeps hitting stay and the
// cache needs no room for faces it never reaches. Before the first use
// `slot_of` (m) and `face_of` (slots) must hold -1 and `clock` (2: the
// hand, then the slots given over) 0; the memory may be kept from one
// iteration, chain or call to the next, as long as W is the same.
struct Columns {
  int slots;
  double *columns;
  double *rows;
  int *slot_of;
  int *face_of;
  unsigned char *used;
  double *clock;
};

// The caller's memory. Without `cache` (null) each hit computes its Gram
// column afresh, in O(m d).
struct Scratch {
  double *start;     // d: the point the iteration left
  double *velocity;  // d
  double *along;     // m: W velocity
  double *kept;      // m: W z at the start
  double *column;    // m: a face's Gram column when none is cached
  Columns *cache;
};

enum class Outcome {
  moved,    // the chain moved to the trajectory's end
  outside,  // the end lay outside by more than rounding: the chain stays
  cut       // more than `max_bounces` hits: the chain stays
};

struct Result {
  Outcome outcome;
  double bounces;
};

// One iteration from z, moving it in place. `wz` holds W z on entry when
// `wz_current`, and holds W z of the point returned on exit. Draws d
// normals, then one uniform.
Result iterate(const Problem &problem, double *z, double *wz, bool wz_current,
               const Scratch &scratch, const Generator &generator, const Judge &judge,
               double max_bounces);

// The same iteration written plainly, one element at a time and with no
// cached Gram columns: the oracle that `iterate` must match bit for bit.
Result iterate_plain(const Problem &problem, double *z, double *wz, bool wz_current,
                     const Scratch &scratch, const Generator &generator, const Judge &judge,
                     double max_bounces);

// The travel time for the uniform u.
double travel_time(double u);

// The half-angle tangent s = tan(t / 2) of the first time t in (0, pi) at
// which a face whose value moves as a cos t + b sin t - c turns from inside
// to outside, or +inf when it does not within a half period; 0 for a point
// on (or, by rounding, just beyond) the face and moving out. Increasing in
// t, so faces are compared by it without an angle.
inline double hit_key(double a, double b, double c) {
  // tan(t/2) = s turns a cos t + b sin t = c into
  // (c + a) s^2 - 2 b s + (c - a) = 0, whose discriminant over 4 is this.
  const double discriminant = b * b + (a - c) * (a + c);
  if (!(discriminant >= 0)) return HUGE_VAL;
  const double q = std::sqrt(discriminant);
  // Each root in the form that adds terms of one sign.
  if (b > 0) {
    const double s = (c - a) / (b + q);
    return s > 0 ? s : 0.0;
  }
  // At rest on a face (b = q = 0) the point is not entering it: no key 0
  // that would hit the same face again and again at no time.
  if (c + a < 0 && b - q < 0) return (b - q) / (c + a);
  return HUGE_VAL;
}

// What both iterations share, step for step.

// The rotation to the hit time t whose half-angle tangent is `key`, from
// that tangent alone; `left`, the travel left, loses t.
struct Turn {
  double cosine, sine;
};
inline Turn turn_to(double key, double *left) {
  const double square = key * key;
  *left = *left - 2.0 * std::atan(key);
  if (*left < 0) *left = 0;
  return Turn{(1.0 - square) / (1.0 + square), (2.0 * key) / (1.0 + square)};
}

// The point an iteration leaves, and its W z, kept in the scratch memory:
// a refused iteration puts the chain back there.
class Kept {
 public:
  Kept(const Scratch &s, double *z, double *wz, int d, int m) : s_(s), z_(z), wz_(wz), d_(d), m_(m) {
    copy(s.start, z, d);
    copy(s.kept, wz, m);
  }
  Result stay(Outcome outcome, double bounces) const {
    copy(z_, s_.start, d_);
    copy(wz_, s_.kept, m_);
    return Result{outcome, bounces};
  }

 private:
  // Without faces (or dimensions) the arrays may be null.
  static void copy(double *to, const double *from, int n) {
    if (n > 0) std::memcpy(to, from, sizeof(double) * n);
  }
  const Scratch &s_;
  double *z_, *wz_;
  int d_, m_;
};

}  // namespace hmc

#endif  // TALVENOR_HMC_H
