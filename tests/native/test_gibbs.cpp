// The Gibbs chain with exact far-tail moves: the library's moves where none
// is far, the screened loop as its plain form, and exact draws in the tail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gibbs/gibbs.h"
#include "sampler.h"
#include "test_host.h"

namespace {

// Whitened constraints W z <= c, with k random unit directions and their
// rates W u, and a point with its values.
struct Problem {
  int d, m, k;
  std::vector<double> rows, bounds, directions, rates, state, values;
};

Problem make(int d, const std::vector<std::vector<double>> &rows, const std::vector<double> &bounds,
             const std::vector<double> &state, int k, unsigned seed) {
  Problem p{d, static_cast<int>(rows.size()), k, {}, bounds, {}, {}, state, {}};
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  for (int j = 0; j < k; ++j) {
    std::vector<double> u(d);
    double length = 0;
    for (double &x : u) length += (x = normal(gen)) * x;
    for (double &x : u) x /= std::sqrt(length);
    p.directions.insert(p.directions.end(), u.begin(), u.end());
    for (const auto &w : rows) {
      double r = 0;
      for (int i = 0; i < d; ++i) r += w[i] * u[i];
      p.rates.push_back(r);
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double v = -bounds[i];
    for (int j = 0; j < d; ++j) v += rows[i][j] * state[j];
    p.values.push_back(v);
  }
  return p;
}

std::vector<double> uniforms(int count, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> out(count);
  for (double &x : out) x = u(gen);
  return out;
}

struct Result {
  std::vector<double> state, values, samples;
  double far;
};

using Runner = double (*)(gibbs::Step, double *, double *, const double *, const double *, double *,
                          int, int, int, int, int);

Result run(Runner runner, Problem p, int burnin, int count, const std::vector<double> &u) {
  test_host::script(u);
  Result r{p.state, p.values, std::vector<double>(static_cast<std::size_t>(count) * p.d), 0};
  r.far = runner(&gibbs_step, r.state.data(), r.values.data(), p.directions.data(), p.rates.data(),
                 r.samples.data(), p.m, p.k, p.d, burnin, count);
  return r;
}

Result run_library(Problem p, int burnin, int count, const std::vector<double> &u) {
  test_host::script(u);
  Result r{p.state, p.values, std::vector<double>(static_cast<std::size_t>(count) * p.d), 0};
  sample_truncnorm_white(r.state.data(), r.values.data(), p.directions.data(), p.rates.data(),
                         r.samples.data(), &p.m, &p.k, &p.d, &burnin, &count);
  return r;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A box about the mean in d = 5 and two faces 12 and 30 sd out in d = 3.
Problem near_problem() {
  return make(5,
              {{1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0.6, 0.8, 0, 0},
               {0, 0, 0, -1, 0}, {0.5, 0.5, 0.5, 0.5, 0}},
              {1, 1, 2, 0.5, 3, 1.5}, {0.1, -0.2, 0.3, 0.0, 0.5}, 10, 1);
}

Problem far_problem() {
  return make(3, {{-1, 0, 0}, {0, -0.6, -0.8}}, {-12, -30}, {12.5, 18.0, 24.0}, 6, 2);
}

}  // namespace

TEST(ExactTail, WhereNoMoveIsFarItIsTheLibrarysLoop) {
  const Problem p = near_problem();
  const auto u = uniforms(2 * 700, 3);
  const Result library = run_library(p, 200, 500, u);
  const Result exact = run(&gibbs::run_exact_tail, p, 200, 500, u);
  EXPECT_EQ(exact.far, 0);
  EXPECT_TRUE(same_bits(exact.state, library.state));
  EXPECT_TRUE(same_bits(exact.values, library.values));
  EXPECT_TRUE(same_bits(exact.samples, library.samples));
  EXPECT_EQ(test_host::uniforms_left(), 0u);
}

TEST(ExactTail, TheScreenedLoopIsThePlainOneBitForBit) {
  for (const Problem &p : {near_problem(), far_problem()}) {
    const auto u = uniforms(2 * 3000, 4);
    const Result plain = run(&gibbs::run_exact_tail_plain, p, 1000, 2000, u);
    const Result fast = run(&gibbs::run_exact_tail, p, 1000, 2000, u);
    EXPECT_EQ(fast.far, plain.far);
    EXPECT_TRUE(same_bits(fast.state, plain.state));
    EXPECT_TRUE(same_bits(fast.values, plain.values));
    EXPECT_TRUE(same_bits(fast.samples, plain.samples));
  }
}

TEST(ExactTail, FarMovesAreExactAndStayInside) {
  const Problem p = far_problem();
  const int count = 4000;
  const Result r = run(&gibbs::run_exact_tail, p, 0, count, uniforms(2 * count, 5));
  // Most moves are far: the faces are 12 and 30 sd out, and only lines
  // nearly along both faces reach nearer the mean.
  EXPECT_GT(r.far, 0.5 * count);
  double depth = 0;
  for (int i = 0; i < count; ++i) {
    const double *z = &r.samples[static_cast<std::size_t>(i) * 3];
    EXPECT_GE(z[0], 12 - 1e-9);
    EXPECT_GE(0.6 * z[1] + 0.8 * z[2], 30 - 1e-9);
    depth += z[0] - 12;
  }
  // The law of x1 - 12 beyond its face is about exponential of rate 12 (the
  // library's approximation has the same mean; its fault is in the spread
  // at the interval's other end, which this region does not have), so this
  // checks the draws are in the right place, not their fine shape.
  EXPECT_NEAR(depth / count, 1.0 / 12, 0.25 / 12);
}

TEST(ExactTail, AFarMoveIsTheTailsQuantile) {
  // One move along the first axis, beyond a face at 15: its new coordinate
  // has Q(t) = Q(15) (1 - u), where the library would take an exponential.
  Problem p = make(1, {{-1}}, {-15}, {15.5}, 1, 6);
  const double u = 0.75;
  const Result r = run(&gibbs::run_exact_tail, p, 0, 1, {0.5, u});
  ASSERT_EQ(r.far, 1);
  const long double q15 = 0.5L * std::erfc(15.0L / std::sqrt(2.0L));
  const long double qt = 0.5L * std::erfc(static_cast<long double>(r.state[0]) / std::sqrt(2.0L));
  EXPECT_NEAR(static_cast<double>(qt / (q15 * (1 - u))), 1.0, 1e-10);
  EXPECT_NEAR(r.values[0], 15 - r.state[0], 1e-12);
}

TEST(ExactTail, LineIntervalIsTheLibrarys) {
  // Through the library's own step: the interval it hands its draw is the
  // one line_interval() gives (read from the draw's two pnorm calls).
  const Problem p = near_problem();
  for (int j = 0; j < p.k; ++j) {
    const gibbs::Line line = gibbs::line_interval(&p.directions[j * p.d], p.state.data(), p.values.data(),
                                                  &p.rates[j * p.m], p.m, p.d);
    std::vector<double> z = p.state, v = p.values;
    test_host::script({0.4});
    gibbs_step(z.data(), &p.directions[j * p.d], v.data(), &p.rates[j * p.m], p.m, p.d);
    const auto &calls = test_host::calls();
    ASSERT_GE(calls.size(), 2u);
    const bool below = line.lower < 0;
    EXPECT_EQ(below ? calls[0].x : -calls[0].x, line.lower);
    EXPECT_EQ(below ? calls[1].x : -calls[1].x, line.upper);
  }
}
