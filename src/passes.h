// Private to the library (src/*.cpp; not the HMC engine's passes,
// src/hmc/hmc_passes.h, which share no code with these): the Gibbs line
// step's passes over the arrays, written once for any lane width. `Lanes`
// supplies a vector of doubles and its operations; each operation is one
// IEEE operation per lane, so every lane computes exactly what the literal
// scalar loop computes for its element.
#ifndef TALVENOR_PASSES_H
#define TALVENOR_PASSES_H

#include "kernel.h"

// How far ahead, in doubles, the fused pass asks for the rows of the next
// direction. Those rows are a random pick from a set too large for the
// nearer caches, and the pass walks them faster than the hardware
// prefetcher ramps up on a new stream; 2 KB covers the memory latency.
constexpr int PREFETCH_AHEAD = 256;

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

  // Folds the quotients of W constraints into the running extremes. A lane
  // whose rate does not pass the tolerance offers +inf (or -inf), which
  // never wins; `min(a, b)` is `a < b ? a : b`, so a NaN quotient never
  // wins either, exactly as it never restricts in the literal loop. Only
  // the min and the max sit on the loop-carried chain.
  static void fold(Running &run, V values, V rates) {
    const V q = Lanes::div(Lanes::neg(values), rates);
    const V rising = Lanes::select(Lanes::gt(rates, Lanes::set(RATE_TOLERANCE)), q,
                                   Lanes::set(__builtin_inf()));
    const V falling = Lanes::select(Lanes::lt(rates, Lanes::set(-RATE_TOLERANCE)), q,
                                    Lanes::set(-__builtin_inf()));
    run.rising_min = Lanes::min(rising, run.rising_min);
    run.falling_max = Lanes::max(falling, run.falling_max);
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
  // everything else is independent lane work. The move of the state and
  // the products of the projection run on lanes, leaving one scalar add per
  // dimension on the chain, and the constraint lanes are interleaved in
  // proportion so that they run in the chain's shadow.
  template <bool Record>
  static PassResult fused(const FusedPass &f) {
    const int n_dim_vec = f.n_dims / W;
    const int n_vec = f.n_constraints / W;
    const double delta = f.delta;
    const V delta_v = Lanes::set(delta);
    double projection = 0.0;
    Running run = start();

    // Start the next direction's rows on their way, then keep asking
    // PREFETCH_AHEAD doubles ahead, once a cache line.
    for (int o = 0; o < f.n_constraints && o < PREFETCH_AHEAD; o += 8) {
      __builtin_prefetch(f.next_rates + o);
    }
    for (int o = 0; o < f.n_dims && o < PREFETCH_AHEAD; o += 8) {
      __builtin_prefetch(f.next_direction + o);
    }
    auto ask_ahead = [](const double *row, int i, int n) {
      if (i % 8 == 0 && i + PREFETCH_AHEAD < n) __builtin_prefetch(row + i + PREFETCH_AHEAD);
    };
    auto dim_step = [&](int v) {
      const int j = v * W;
      ask_ahead(f.next_direction, j, f.n_dims);
      const V s = Lanes::add(Lanes::mul(Lanes::load(f.direction + j), delta_v),
                             Lanes::load(f.state + j));
      Lanes::store(f.state + j, s);
      if (Record) Lanes::store(f.sample_row + j, s);
      alignas(64) double products[W];
      Lanes::store(products, Lanes::mul(Lanes::load(f.next_direction + j), s));
      for (int l = 0; l < W; ++l) projection = projection + products[l];
    };
    auto vec_step = [&](int v) {
      const int i = v * W;
      ask_ahead(f.next_rates, i, f.n_constraints);
      const V moved = Lanes::add(Lanes::mul(Lanes::load(f.rates + i), delta_v),
                                 Lanes::load(f.values + i));
      Lanes::store(f.values + i, moved);
      fold(run, moved, Lanes::load(f.next_rates + i));
    };

    interleave(n_dim_vec, dim_step, n_vec, vec_step);
    // The tails, in index order: the projection's last adds come last.
    for (int j = n_dim_vec * W; j < f.n_dims; ++j) {
      const double s = f.direction[j] * delta + f.state[j];
      f.state[j] = s;
      if (Record) f.sample_row[j] = s;
      projection = projection + f.next_direction[j] * s;
    }
    QuotientExtremes e = reduce(run);
    for (int i = n_vec * W; i < f.n_constraints; ++i) {
      const double moved = f.rates[i] * delta + f.values[i];
      f.values[i] = moved;
      fold_scalar(e, moved, f.next_rates[i]);
    }
    return PassResult{projection, e};
  }

  // Runs a(0 .. n_a - 1) and b(0 .. n_b - 1), each in order, interleaved by
  // Bresenham's stepping: after any prefix of the longer sequence the
  // shorter one has done its proportional share, and both end together.
  template <class A, class B>
  static void interleave(int n_a, A &a, int n_b, B &b) {
    if (n_a < n_b) return interleave(n_b, b, n_a, a);
    long long error = 0;
    int j = 0;
    for (int i = 0; i < n_a; ++i) {
      a(i);
      error += n_b;
      if (error >= n_a) {
        error -= n_a;
        b(j++);
      }
    }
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
  static V select(bool m, V a, V b) { return m ? a : b; }
  static V min(V a, V b) { return a < b ? a : b; }
  static V max(V a, V b) { return a > b ? a : b; }
  static double min_lane(V a) { return a; }
  static double max_lane(V a) { return a; }
};

#endif  // TALVENOR_PASSES_H
