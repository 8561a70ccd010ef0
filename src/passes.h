// Private to the library: the passes over the arrays, written once for any
// lane width. `Lanes` supplies a vector of doubles and its operations; each
// operation is one IEEE operation per lane, so every lane computes exactly
// what the literal scalar loop computes for its element.
#ifndef TALVENOR_PASSES_H
#define TALVENOR_PASSES_H

#include "kernel.h"

template <class Lanes>
struct Passes {
  using V = typename Lanes::V;
  static constexpr int W = Lanes::width;

  struct Running {
    V rising_min;
    V falling_max;
  };

  // Nothing folded yet: no rising and no falling constraint.
  static Running start() { return Running{Lanes::set(__builtin_inf()), Lanes::set(-__builtin_inf())}; }

  // Folds the quotients of W constraints into the running extremes. The
  // ordered comparisons are false for NaN, so a NaN quotient or rate never
  // enters, exactly as it never restricts in the literal loop.
  static void fold(Running &run, V values, V rates) {
    const V q = Lanes::div(Lanes::neg(values), rates);
    const auto rising = Lanes::gt(rates, Lanes::set(RATE_TOLERANCE));
    const auto falling = Lanes::lt(rates, Lanes::set(-RATE_TOLERANCE));
    run.rising_min = Lanes::select(Lanes::both(rising, Lanes::lt(q, run.rising_min)), q,
                                   run.rising_min);
    run.falling_max = Lanes::select(Lanes::both(falling, Lanes::gt(q, run.falling_max)), q,
                                    run.falling_max);
  }

  static void fold_scalar(QuotientExtremes &e, double value, double rate) {
    const double q = (-value) / rate;
    if (rate > RATE_TOLERANCE && q < e.rising_min) e.rising_min = q;
    if (rate < -RATE_TOLERANCE && q > e.falling_max) e.falling_max = q;
  }

  static QuotientExtremes reduce(const Running &run) {
    QuotientExtremes e{Lanes::min_lane(run.rising_min), Lanes::max_lane(run.falling_max)};
    return e;
  }

  static QuotientExtremes extremes(const double *values, const double *rates, int n) {
    Running run = start();
    const int n_vec = n / W;
    for (int v = 0; v < n_vec; ++v) {
      fold(run, Lanes::load(values + v * W), Lanes::load(rates + v * W));
    }
    QuotientExtremes e = reduce(run);
    for (int i = n_vec * W; i < n; ++i) fold_scalar(e, values[i], rates[i]);
    return e;
  }

  // The projection's adds form one dependent chain (their order is fixed);
  // the constraint lanes are independent and throughput-bound. Interleaving
  // the two in proportion lets the lanes run in the chain's shadow.
  template <bool Record>
  static PassResult fused(const FusedPass &f) {
    const int n_dims = f.n_dims;
    const int n_vec = f.n_constraints / W;
    const double delta = f.delta;
    const V delta_v = Lanes::set(delta);
    double projection = 0.0;
    Running run = start();

    auto dim_step = [&](int j) {
      const double s = f.direction[j] * delta + f.state[j];
      f.state[j] = s;
      if (Record) f.sample_row[j] = s;
      projection = projection + f.next_direction[j] * s;
    };
    auto vec_step = [&](int v) {
      const int i = v * W;
      const V moved = Lanes::add(Lanes::mul(Lanes::load(f.rates + i), delta_v),
                                 Lanes::load(f.values + i));
      Lanes::store(f.values + i, moved);
      fold(run, moved, Lanes::load(f.next_rates + i));
    };

    // Bresenham's stepping: after any prefix of the longer loop, the shorter
    // one has done its proportional share, and both end together.
    if (n_dims >= n_vec) {
      long long error = 0;
      int v = 0;
      for (int j = 0; j < n_dims; ++j) {
        dim_step(j);
        error += n_vec;
        if (error >= n_dims) {
          error -= n_dims;
          vec_step(v++);
        }
      }
    } else {
      long long error = 0;
      int j = 0;
      for (int v = 0; v < n_vec; ++v) {
        vec_step(v);
        error += n_dims;
        if (error >= n_vec) {
          error -= n_vec;
          dim_step(j++);
        }
      }
    }

    QuotientExtremes e = reduce(run);
    for (int i = n_vec * W; i < f.n_constraints; ++i) {
      const double moved = f.rates[i] * delta + f.values[i];
      f.values[i] = moved;
      fold_scalar(e, moved, f.next_rates[i]);
    }
    return PassResult{projection, e};
  }

  static PassResult fused_any(const FusedPass &f) {
    return f.sample_row ? fused<true>(f) : fused<false>(f);
  }
};

// One double a lane: the portable path, and the scalar tail of wider ones.
struct ScalarLanes {
  using V = double;
  static constexpr int width = 1;
  static V set(double x) { return x; }
  static V load(const double *p) { return *p; }
  static void store(double *p, V x) { *p = x; }
  static V add(V a, V b) { return a + b; }
  static V mul(V a, V b) { return a * b; }
  static V div(V a, V b) { return a / b; }
  static V neg(V a) { return -a; }
  static bool gt(V a, V b) { return a > b; }
  static bool lt(V a, V b) { return a < b; }
  static bool both(bool a, bool b) { return a && b; }
  static V select(bool m, V a, V b) { return m ? a : b; }
  static double min_lane(V a) { return a; }
  static double max_lane(V a) { return a; }
};

#endif  // TALVENOR_PASSES_H
