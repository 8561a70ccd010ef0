// The HMC engine's passes over its arrays (src/hmc/, an R-free engine: it
// may call simd/ and nothing of R), written once for any lane width. Not the
// library's passes (src/passes.h, the Gibbs line step's), which share no
// code with these.
// `Lanes` supplies a vector of doubles and its operations; each is one IEEE
// operation per lane, so every lane computes exactly what the plain
// iteration computes for its element, and the results agree bit for bit
// whatever the width.
#ifndef TALVENOR_HMC_PASSES_H
#define TALVENOR_HMC_PASSES_H

#include "hmc.h"

#include <cstddef>

namespace hmc {

template <class Lanes>
struct HmcPasses {
  using V = typename Lanes::V;
  static constexpr int L = Lanes::width;

  // out = W x, with x[k] at x[k * stride]: each sum over k in order. W is
  // read in the order it is stored, one column after another, while the
  // sums (m doubles) stay in the nearest cache.
  static void times(const double *W, int m, int d, const double *x, std::ptrdiff_t stride,
                    double *out) {
    for (int i = 0; i < m; ++i) out[i] = 0.0;
    const double *w = W;
    for (int k = 0; k < d; ++k, w += m) {
      const V xk = Lanes::set(x[k * stride]);
      const double xs = x[k * stride];
      int i = 0;
      for (; i + L <= m; i += L) {
        Lanes::store(out + i, Lanes::add(Lanes::load(out + i), Lanes::mul(Lanes::load(w + i), xk)));
      }
      for (; i < m; ++i) out[i] = out[i] + w[i] * xs;
    }
  }

  // out_x = W x and out_y = W y in one pass over W.
  static void times_two(const double *W, int m, int d, const double *x, const double *y,
                        double *out_x, double *out_y) {
    for (int i = 0; i < m; ++i) out_x[i] = out_y[i] = 0.0;
    const double *w = W;
    for (int k = 0; k < d; ++k, w += m) {
      const V xk = Lanes::set(x[k]), yk = Lanes::set(y[k]);
      int i = 0;
      for (; i + L <= m; i += L) {
        const V wi = Lanes::load(w + i);
        Lanes::store(out_x + i, Lanes::add(Lanes::load(out_x + i), Lanes::mul(wi, xk)));
        Lanes::store(out_y + i, Lanes::add(Lanes::load(out_y + i), Lanes::mul(wi, yk)));
      }
      for (; i < m; ++i) {
        out_x[i] = out_x[i] + w[i] * x[k];
        out_y[i] = out_y[i] + w[i] * y[k];
      }
    }
  }

  // (a, b) <- (a cos + b sin, b cos - a sin), then, when `reflect`,
  // b <- b - f column.
  template <bool reflect>
  static void turn(double *a, double *b, int m, double cosine, double sine, double f,
                   const double *column) {
    const V c = Lanes::set(cosine), s = Lanes::set(sine), fv = Lanes::set(f);
    int i = 0;
    for (; i + L <= m; i += L) {
      const V x = Lanes::load(a + i), y = Lanes::load(b + i);
      V ny = Lanes::sub(Lanes::mul(y, c), Lanes::mul(x, s));
      if (reflect) ny = Lanes::sub(ny, Lanes::mul(fv, Lanes::load(column + i)));
      Lanes::store(a + i, Lanes::add(Lanes::mul(x, c), Lanes::mul(y, s)));
      Lanes::store(b + i, ny);
    }
    for (; i < m; ++i) {
      const double x = a[i];
      a[i] = x * cosine + b[i] * sine;
      b[i] = b[i] * cosine - x * sine;
      if (reflect) b[i] = b[i] - f * column[i];
    }
  }

  // The first face hit: the smallest key, the lowest index among equal
  // ones; -1 when no face is hit within a half period.
  static int first_hit(const double *wz, const double *along, const double *c, int m,
                       double *key_out) {
    const V inf = Lanes::set(HUGE_VAL), zero = Lanes::set(0.0);
    V best = inf;
    V best_at = Lanes::set(-1.0);
    V at = Lanes::iota();
    const V step = Lanes::set(static_cast<double>(L));
    int i = 0;
    for (; i + L <= m; i += L) {
      const V a = Lanes::load(wz + i), b = Lanes::load(along + i), cc = Lanes::load(c + i);
      const V disc = Lanes::add(Lanes::mul(b, b), Lanes::mul(Lanes::sub(a, cc), Lanes::add(a, cc)));
      const V q = Lanes::sqrt(disc);
      const V outward = Lanes::div(Lanes::sub(cc, a), Lanes::add(b, q));
      const V out_key = Lanes::select(Lanes::gt(outward, zero), outward, zero);
      const V sum = Lanes::add(cc, a);
      const V back = Lanes::sub(b, q);
      const V in_key = Lanes::select(Lanes::lt(sum, zero),
                                     Lanes::select(Lanes::lt(back, zero), Lanes::div(back, sum), inf), inf);
      const V key = Lanes::select(Lanes::ge(disc, zero),
                                  Lanes::select(Lanes::gt(b, zero), out_key, in_key), inf);
      const V better = Lanes::lt(key, best);
      best = Lanes::select(better, key, best);
      best_at = Lanes::select(better, at, best_at);
      at = Lanes::add(at, step);
    }
    double keys[L], places[L];
    Lanes::store(keys, best);
    Lanes::store(places, best_at);
    double key = HUGE_VAL;
    int hit = -1;
    for (int l = 0; l < L; ++l) {
      const int place = static_cast<int>(places[l]);
      if (place >= 0 && (keys[l] < key || (keys[l] == key && place < hit))) {
        key = keys[l];
        hit = place;
      }
    }
    for (; i < m; ++i) {
      const double k = hit_key(wz[i], along[i], c[i]);
      if (k < key) {
        key = k;
        hit = i;
      }
    }
    *key_out = key;
    return hit;
  }
};

// The passes at one lane width, for the iteration to call.
struct PassSet {
  void (*times)(const double *, int, int, const double *, std::ptrdiff_t, double *);
  void (*times_two)(const double *, int, int, const double *, const double *, double *, double *);
  void (*turn)(double *, double *, int, double, double, double, const double *);
  void (*turn_reflect)(double *, double *, int, double, double, double, const double *);
  int (*first_hit)(const double *, const double *, const double *, int, double *);
};

template <class Lanes>
PassSet pass_set() {
  using P = HmcPasses<Lanes>;
  return PassSet{P::times, P::times_two, P::template turn<false>, P::template turn<true>,
                 P::first_hit};
}

PassSet portable_passes();
PassSet avx2_passes();  // only where simd::avx2_capable()

}  // namespace hmc

#endif  // TALVENOR_HMC_PASSES_H
