// The fast kernel against the literal loops, bit for bit: every path
// (portable and AVX2 lanes, the fused entry point and the unfused line step)
// on random problems and on adversarial ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "kernel.h"
#include "test_host.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// NaNs compare equal whatever their payload: which NaN an operation returns
// is the CPU's and the compiler's choice, not the sampler's.
std::vector<std::uint64_t> canonical(const std::vector<double>& xs) {
  std::vector<std::uint64_t> out;
  for (double x : xs) out.push_back(std::isnan(x) ? 0x7ff8000000000000ull : bits(x));
  return out;
}

struct Problem {
  int n_dims, n_constraints, n_directions, n_burnin, n_samples;
  std::vector<double> state, values, directions, rates;
  std::vector<double> uniforms;
};

// Values that sit on the edges the kernel must treat exactly as the loop.
const double edge_values[] = {0.0, -0.0, 1e-7, -1e-7, 1.0000000000000002e-7, -1.0000000000000002e-7,
                              5e-8, 10.0, -10.0, 1e12, -1e12, inf, -inf, not_a_number,
                              5e-324, -5e-324, 1e300, -1e300, 1.0, -1.0};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  double uniform() {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double x;
    do x = u(rng_); while (x <= 0.0 || x >= 1.0);
    return x;
  }
  int count(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double normal() { return std::normal_distribution<double>()(rng_); }
  // Mostly ordinary numbers; with probability `edge` one of the edge values.
  double value(double edge) {
    if (uniform() < edge) return edge_values[count(0, std::size(edge_values) - 1)];
    return normal();
  }

  // A problem feasible at its start when `edge` is 0; with `edge` > 0 any
  // array may hold NaN, infinities, zeros of either sign, subnormals, huge
  // values and rates on the tolerance.
  Problem problem(double edge) {
    Problem p;
    p.n_dims = count(0, 9);
    p.n_constraints = count(0, 13);
    if (uniform() < 0.2) p.n_constraints = count(14, 41);
    p.n_directions = count(1, 5);
    p.n_burnin = count(0, 5);
    p.n_samples = count(0, 25);
    for (int j = 0; j < p.n_dims; ++j) p.state.push_back(edge > 0 ? value(edge) * 0.1 : 0.0);
    for (int k = 0; k < p.n_directions; ++k) {
      std::vector<double> d(p.n_dims);
      double norm = 0;
      for (double& x : d) {
        x = normal();
        norm += x * x;
      }
      for (double& x : d) p.directions.push_back(norm > 0 ? x / std::sqrt(norm) : 0.0);
    }
    for (int i = 0; i < p.n_constraints; ++i) {
      p.values.push_back(edge > 0 ? value(edge) : -0.5 - uniform());
    }
    for (int k = 0; k < p.n_directions * p.n_constraints; ++k) p.rates.push_back(value(edge));
    for (int i = 0; i < 2 * (p.n_burnin + p.n_samples); ++i) {
      p.uniforms.push_back(uniform() < 0.02 ? 0.5 : uniform());
    }
    return p;
  }

 private:
  std::mt19937_64 rng_;
};

struct Outcome {
  std::vector<double> state, values, samples;
  std::vector<std::string> call_names;
  std::vector<double> call_arguments;
};

Outcome record(const Problem& p, Outcome out) {
  for (const auto& c : test_host::calls()) {
    out.call_names.push_back(c.name);
    out.call_arguments.push_back(c.x);
  }
  return out;
}

Outcome run_plain(const Problem& p) {
  Outcome out{p.state, p.values, std::vector<double>(p.n_samples * p.n_dims, 42.0), {}, {}};
  test_host::script(p.uniforms);
  sample_truncnorm_white_plain(out.state.data(), out.values.data(), p.directions.data(),
                               p.rates.data(), out.samples.data(), &p.n_constraints,
                               &p.n_directions, &p.n_dims, &p.n_burnin, &p.n_samples);
  return record(p, out);
}

Outcome run_fast(const Problem& p, Kernel kernel) {
  Outcome out{p.state, p.values, std::vector<double>(p.n_samples * p.n_dims, 42.0), {}, {}};
  test_host::script(p.uniforms);
  sample_truncnorm_white_with(kernel, out.state.data(), out.values.data(), p.directions.data(),
                              p.rates.data(), out.samples.data(), p.n_constraints,
                              p.n_directions, p.n_dims, p.n_burnin, p.n_samples);
  return record(p, out);
}

void expect_same(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(canonical(got.state), canonical(want.state));
  EXPECT_EQ(canonical(got.values), canonical(want.values));
  EXPECT_EQ(canonical(got.samples), canonical(want.samples));
  EXPECT_EQ(got.call_names, want.call_names);
  EXPECT_EQ(canonical(got.call_arguments), canonical(want.call_arguments));
}

std::vector<std::pair<std::string, Kernel>> kernels() {
  std::vector<std::pair<std::string, Kernel>> out = {{"portable", portable_kernel()}};
  if (avx2_available()) out.push_back({"avx2", avx2_kernel()});
  return out;
}

}  // namespace

TEST(Kernel, EntryPointMatchesTheLiteralLoopOnRandomProblems) {
  Generator gen(1);
  for (int trial = 0; trial < 400; ++trial) {
    const Problem p = gen.problem(0.0);
    const Outcome want = run_plain(p);
    for (const auto& [name, kernel] : kernels()) {
      SCOPED_TRACE(name + ", trial " + std::to_string(trial));
      expect_same(run_fast(p, kernel), want);
    }
  }
}

TEST(Kernel, EntryPointMatchesTheLiteralLoopOnAdversarialProblems) {
  Generator gen(2);
  for (double edge : {0.05, 0.3, 0.9}) {
    for (int trial = 0; trial < 400; ++trial) {
      const Problem p = gen.problem(edge);
      const Outcome want = run_plain(p);
      for (const auto& [name, kernel] : kernels()) {
        SCOPED_TRACE(name + ", edge share " + std::to_string(edge) + ", trial " +
                     std::to_string(trial));
        expect_same(run_fast(p, kernel), want);
      }
    }
  }
}

TEST(Kernel, LineStepMatchesTheLiteralStep) {
  Generator gen(3);
  for (double edge : {0.0, 0.1, 0.5}) {
    for (int trial = 0; trial < 500; ++trial) {
      Problem p = gen.problem(edge);
      std::vector<double> state = p.state, values = p.values;
      std::vector<double> plain_state = p.state, plain_values = p.values;
      test_host::script({p.uniforms.empty() ? 0.3 : p.uniforms[0]});
      gibbs_step_plain(plain_state.data(), p.directions.data(), plain_values.data(),
                       p.rates.data(), p.n_constraints, p.n_dims);
      std::vector<double> plain_args;
      for (const auto& c : test_host::calls()) plain_args.push_back(c.x);
      test_host::script({p.uniforms.empty() ? 0.3 : p.uniforms[0]});
      gibbs_step(state.data(), p.directions.data(), values.data(), p.rates.data(),
                 p.n_constraints, p.n_dims);
      std::vector<double> args;
      for (const auto& c : test_host::calls()) args.push_back(c.x);
      SCOPED_TRACE("edge share " + std::to_string(edge) + ", trial " + std::to_string(trial));
      EXPECT_EQ(canonical(state), canonical(plain_state));
      EXPECT_EQ(canonical(values), canonical(plain_values));
      EXPECT_EQ(canonical(args), canonical(plain_args));
    }
  }
}

TEST(Kernel, QuotientExtremesOfEveryPathAgree) {
  // Lengths around each multiple of the lane width, including the tail.
  Generator gen(4);
  for (int n = 0; n <= 19; ++n) {
    for (int trial = 0; trial < 50; ++trial) {
      std::vector<double> values, rates;
      for (int i = 0; i < n; ++i) {
        values.push_back(gen.value(0.3));
        rates.push_back(gen.value(0.3));
      }
      const QuotientExtremes want = portable_kernel().extremes(values.data(), rates.data(), n);
      // The literal definition: strict comparisons, NaN never enters.
      double rising = inf, falling = -inf;
      for (int i = 0; i < n; ++i) {
        const double q = (-values[i]) / rates[i];
        if (rates[i] > 1e-7 && q < rising) rising = q;
        if (rates[i] < -1e-7 && q > falling) falling = q;
      }
      EXPECT_EQ(want.rising_min, rising);
      EXPECT_EQ(want.falling_max, falling);
      for (const auto& [name, kernel] : kernels()) {
        const QuotientExtremes got = kernel.extremes(values.data(), rates.data(), n);
        EXPECT_EQ(got.rising_min, want.rising_min) << name << ", n = " << n;
        EXPECT_EQ(got.falling_max, want.falling_max) << name << ", n = " << n;
      }
    }
  }
}

TEST(Kernel, NonFiniteProjectionsGiveTheLiteralInterval) {
  // An infinite projection turns every bound into itself or NaN, a NaN one
  // into NaN: the extremes must still decide as the loop does, on each side
  // with quotients that are finite, infinite of either sign or NaN, and with
  // no constraint at all.
  const double projections[] = {inf, -inf, not_a_number};
  const std::vector<std::pair<std::vector<double>, std::vector<double>>> constraints = {
      {{}, {}},
      {{-1.0, -1.0}, {1.0, -1.0}},
      {{inf, -1.0}, {1.0, 1.0}},        // rising quotients -inf and 1
      {{inf}, {1.0}},                   // rising -inf only
      {{-inf}, {1.0}},                  // rising +inf only
      {{inf, -2.0}, {-1.0, -1.0}},      // falling +inf and -2
      {{-inf}, {-1.0}},                 // falling -inf only
      {{inf, -inf}, {inf, -inf}},       // NaN quotients
      {{-1.0, 2.0, -inf, inf}, {5e-8, -1e-7, 2.0, -3.0}},
  };
  for (const auto& [name, kernel] : kernels()) {
    for (double t0 : projections) {
      for (std::size_t c = 0; c < constraints.size(); ++c) {
        const auto& [values, rates] = constraints[c];
        const int n = static_cast<int>(values.size());
        double want_lower, want_upper, lower, upper;
        literal_interval(t0, values.data(), rates.data(), n, &want_lower, &want_upper);
        line_interval(t0, kernel.extremes(values.data(), rates.data(), n), &lower, &upper);
        SCOPED_TRACE(name + ", projection " + std::to_string(t0) + ", case " + std::to_string(c));
        EXPECT_EQ(canonical({lower, upper}), canonical({want_lower, want_upper}));
      }
    }
  }
}
