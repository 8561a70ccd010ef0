// Time per iteration of the entry point on random polytopes of the sizes the
// front end meets: m = 2 d half-spaces at distance 1 to 2 from the origin,
// d random unit directions, every state recorded.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "sampler.h"

namespace {

struct Problem {
  int n_dims, n_constraints, n_directions;
  std::vector<double> state, values, directions, rates, samples;
};

Problem random_problem(int n_dims, int n_constraints, int n_iterations) {
  std::mt19937_64 rng(20261221);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> offset(1.0, 2.0);
  Problem p;
  p.n_dims = n_dims;
  p.n_constraints = n_constraints;
  p.n_directions = n_dims > 0 ? n_dims : 1;
  const auto unit_rows = [&](int rows, int cols) {
    std::vector<double> out(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r) {
      double norm = 0;
      for (int c = 0; c < cols; ++c) {
        out[r * cols + c] = normal(rng);
        norm += out[r * cols + c] * out[r * cols + c];
      }
      for (int c = 0; c < cols; ++c) out[r * cols + c] /= std::sqrt(norm);
    }
    return out;
  };
  const std::vector<double> a = unit_rows(n_constraints, n_dims);
  p.directions = unit_rows(p.n_directions, n_dims);
  p.state.assign(n_dims, 0.0);
  for (int i = 0; i < n_constraints; ++i) p.values.push_back(-offset(rng));
  p.rates.resize(static_cast<std::size_t>(p.n_directions) * n_constraints);
  for (int k = 0; k < p.n_directions; ++k) {
    for (int i = 0; i < n_constraints; ++i) {
      double rate = 0;
      for (int j = 0; j < n_dims; ++j) rate += a[i * n_dims + j] * p.directions[k * n_dims + j];
      p.rates[k * n_constraints + i] = rate;
    }
  }
  p.samples.resize(static_cast<std::size_t>(n_iterations) * n_dims);
  return p;
}

void BM_sample_truncnorm_white(benchmark::State& state) {
  const int n_dims = static_cast<int>(state.range(0));
  const int n_constraints = static_cast<int>(state.range(1));
  const int n_iterations = 200;
  Problem p = random_problem(n_dims, n_constraints, n_iterations);
  const int n_burnin = 0;
  for (auto _ : state) {
    sample_truncnorm_white(p.state.data(), p.values.data(), p.directions.data(),
                           p.rates.data(), p.samples.data(), &p.n_constraints,
                           &p.n_directions, &p.n_dims, &n_burnin, &n_iterations);
    benchmark::DoNotOptimize(p.samples.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_iteration"] = benchmark::Counter(
      n_iterations, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_sample_truncnorm_white)
    ->ArgNames({"n_dims", "n_constraints"})
    ->Args({10, 20})
    ->Args({100, 200})
    ->Args({1000, 2000});

BENCHMARK_MAIN();
