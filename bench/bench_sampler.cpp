// Time per iteration of the entry point, beside the floor measured in the
// same run: the host functions' cost (2 uniforms, 2 distribution values, 1
// quantile), plus the larger of n_dims dependent adds and n_constraints
// vector divisions, plus streaming passes over the arrays an iteration
// touches. Prints, per size, the time, the floor, time / floor and the
// speed-up over the plain literal loop.
//
// Problems: m random half-spaces at distance 1 to 2 from the origin,
// max(d, 1) random unit directions, every state recorded.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Measures the sampler's entry point, its plain loop and several floor costs as separate
// benchmarks, then combines them in a summary table. main registers them by name and size,
// Collector gathers each one's time per iteration while the library runs them, and main looks the
// times up again under the same names. The names are therefore the link between registration and
// summary, and both must be changed together. Problems come from a fixed seed, so entry, plain and
// the streaming floor start from equal data at a given size.
extern "C" double Rf_runif(double, double);
extern "C" double Rf_pnorm5(double, double, double, int, int);
extern "C" double Rf_qnorm5(double, double, double, int, int);

namespace {

constexpr int kIterations = 200;  // per call of the entry point

struct Problem {
  int n_dims, n_constraints, n_directions;
  std::vector<double> state, values, directions, rates, samples;
  std::vector<int> picks;  // random rows, for the streaming floor
};

Problem random_problem(int n_dims, int n_constraints) {
  std::mt19937_64 rng(20261221);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> offset(1.0, 2.0);
  Problem p;
  p.n_dims = n_dims;
  p.n_constraints = n_constraints;
  // One direction is kept even with no dimensions, so there is still a row of rates to move the
  // constraint values by.
  p.n_directions = n_dims > 0 ? n_dims : 1;
  const auto unit_rows = [&](int rows, int cols) {
    std::vector<double> out(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r) {
      double norm = 0;
      for (int c = 0; c < cols; ++c) {
        out[r * cols + c] = normal(rng);
        norm += out[r * cols + c] * out[r * cols + c];
      }
      // With no columns norm stays 0, but this loop does not run either, so nothing is divided by
      // it.
      for (int c = 0; c < cols; ++c) out[r * cols + c] /= std::sqrt(norm);
    }
    return out;
  };
  const std::vector<double> a = unit_rows(n_constraints, n_dims);
  p.directions = unit_rows(p.n_directions, n_dims);
  if (n_dims == 0) p.directions.clear();
  p.state.assign(n_dims, 0.0);
  // A constraint's value at the origin is minus its offset, between -2 and -1, so the starting
  // state lies inside every half-space.
  for (int i = 0; i < n_constraints; ++i) p.values.push_back(-offset(rng));
  p.rates.resize(static_cast<std::size_t>(p.n_directions) * n_constraints);
  for (int k = 0; k < p.n_directions; ++k) {
    for (int i = 0; i < n_constraints; ++i) {
      // Without dimensions the dot product below would leave every rate at 0, so a random rate
      // stands in for it.
      double rate = n_dims == 0 ? normal(rng) : 0;
      for (int j = 0; j < n_dims; ++j) rate += a[i * n_dims + j] * p.directions[k * n_dims + j];
      p.rates[k * n_constraints + i] = rate;
    }
  }
  // The extra element keeps the array non-empty when n_dims is 0.
  p.samples.resize(static_cast<std::size_t>(kIterations) * n_dims + 1);
  std::uniform_int_distribution<int> pick(0, p.n_directions - 1);
  for (int i = 0; i < kIterations; ++i) p.picks.push_back(pick(rng));
  return p;
}

void per_iteration(benchmark::State& state, int iterations_per_loop) {
  // The library multiplies the count by its loops, divides by the time and inverts, leaving
  // seconds per iteration. A loop of 100 us over 200 iterations gives 0.5e-6, which Collector
  // turns into 500 ns.
  state.counters["ns"] = benchmark::Counter(
      iterations_per_loop, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <bool Plain>
void entry(benchmark::State& state, int n_dims, int n_constraints) {
  Problem p = random_problem(n_dims, n_constraints);
  const int n_burnin = 0, n_samples = kIterations;
  // state and values are not reset between loops: each call continues the chain where the last one
  // stopped, and the two arrays must stay matched to each other.
  for (auto _ : state) {
    if (Plain) {
      sample_truncnorm_white_plain(p.state.data(), p.values.data(), p.directions.data(),
                                   p.rates.data(), p.samples.data(), &p.n_constraints,
                                   &p.n_directions, &p.n_dims, &n_burnin, &n_samples);
    } else {
      sample_truncnorm_white(p.state.data(), p.values.data(), p.directions.data(),
                             p.rates.data(), p.samples.data(), &p.n_constraints,
                             &p.n_directions, &p.n_dims, &n_burnin, &n_samples);
    }
    // Makes the compiler treat the written arrays as read, so the stores cannot be dropped.
    benchmark::ClobberMemory();
  }
  per_iteration(state, kIterations);
}

void floor_host(benchmark::State& state) {
  double sink = 0;
  double x = -1.3;
  for (auto _ : state) {
    const double u1 = Rf_runif(0.0, 1.0);
    const double fl = Rf_pnorm5(x, 0.0, 1.0, 1, 0);
    const double fu = Rf_pnorm5(x + 2.5, 0.0, 1.0, 1, 0);
    const double u2 = Rf_runif(0.0, 1.0);
    sink += Rf_qnorm5(u2 * (fu - fl) + fl, 0.0, 1.0, 1, 0) + u1;
    // Feeding u1 back moves x within -1.3 to -1.2, so the distribution calls get new arguments
    // each time and cannot be hoisted out of the loop.
    x = -1.3 + u1 * 0.1;
  }
  benchmark::DoNotOptimize(sink);
  per_iteration(state, 1);
}

void floor_chain(benchmark::State& state, int n_dims) {
  std::vector<double> x(n_dims, 1e-3);
  for (auto _ : state) {
    double s = 0.0;
    // Each add needs the previous sum, so the loop is bound by the latency of an add and not by
    // how many fit side by side.
    for (int j = 0; j < n_dims; ++j) s = s + x[j];  // one dependent chain
    benchmark::DoNotOptimize(s);
  }
  per_iteration(state, 1);
}

#if defined(__x86_64__)
// The target attribute allows AVX2 instructions in this function alone, so callers must check the
// CPU before choosing it.
__attribute__((target("avx2"))) void divide_avx2(const double* a, const double* b, double* q, int n) {
  int i = 0;
  // Whole groups of four go through the lanes and the rest singly: n = 10 takes 0 to 3 and 4 to 7
  // here, then 8 and 9 below.
  for (; i + 4 <= n; i += 4) {
    _mm256_storeu_pd(q + i, _mm256_div_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
  }
  for (; i < n; ++i) q[i] = a[i] / b[i];
}
#endif

void divide_portable(const double* a, const double* b, double* q, int n) {
  for (int i = 0; i < n; ++i) q[i] = a[i] / b[i];
}

void floor_divide(benchmark::State& state, int n_constraints) {
  std::vector<double> a(n_constraints, 1.5), b(n_constraints, 0.7), q(n_constraints);
  auto divide = divide_portable;
#if defined(__x86_64__)
  // Chosen before the timed loop, so the CPU check is not part of the floor.
  if (avx2_available()) divide = divide_avx2;
#endif
  for (auto _ : state) {
    divide(a.data(), b.data(), q.data(), n_constraints);
    benchmark::ClobberMemory();
  }
  per_iteration(state, 1);
}

// The memory an iteration must move: its direction and rates rows (a random
// one each time), the state and constraint values read and written, and
// the recorded row written; on the widest lanes, with nothing else to do.
void add_rows_portable(double* __restrict to, const double* __restrict from, int n) {
  for (int i = 0; i < n; ++i) to[i] = to[i] + from[i];
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void add_rows_avx2(double* __restrict to,
                                                   const double* __restrict from, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm256_storeu_pd(to + i, _mm256_add_pd(_mm256_loadu_pd(to + i), _mm256_loadu_pd(from + i)));
  }
  for (; i < n; ++i) to[i] = to[i] + from[i];
}
#endif

void floor_stream(benchmark::State& state, int n_dims, int n_constraints) {
  Problem p = random_problem(n_dims, n_constraints);
  auto add_rows = add_rows_portable;
#if defined(__x86_64__)
  if (avx2_available()) add_rows = add_rows_avx2;
#endif
  for (auto _ : state) {
    double* row = p.samples.data();
    // The picks were drawn in advance, so this floor pays for no random numbers. The sums have no
    // meaning as a chain; only the memory traffic counts.
    for (int k : p.picks) {
      add_rows(p.state.data(), p.directions.data() + static_cast<std::ptrdiff_t>(k) * n_dims, n_dims);
      std::memcpy(row, p.state.data(), sizeof(double) * n_dims);
      add_rows(p.values.data(), p.rates.data() + static_cast<std::ptrdiff_t>(k) * n_constraints,
               n_constraints);
      // 200 rows fill the recorded samples once, and the next loop starts again at the first row.
      row += n_dims;
    }
    benchmark::ClobberMemory();
  }
  per_iteration(state, kIterations);
}

// Collects each benchmark's ns per iteration for the summary: the median
// over repetitions where there are several (these machines are shared and
// noisy), else the one run.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto it = run.counters.find("ns");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        // The run name carries no aggregate suffix, so a median replaces the single-run value
        // stored under the same key.
        if (run.aggregate_name == "median") ns[name] = it->second.value * 1e9;
      } else if (!ns.count(name) || single_runs_.count(name)) {
        // A later run may replace an earlier one, but a median that arrived before any single run
        // is left alone.
        ns[name] = it->second.value * 1e9;
        single_runs_[name] = true;
      }
    }
    // Passes the runs on so that the usual console table is still printed.
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::map<std::string, bool> single_runs_;
};

// Pairs of dimensions and constraints; the last two remove one side entirely, which shows the cost
// of the other alone.
const std::vector<std::pair<int, int>> kSizes = {
    {10, 20}, {100, 200}, {1000, 2000}, {1000, 0}, {0, 2000}};

std::string size_name(int d, int m) { return std::to_string(d) + "x" + std::to_string(m); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("floor/host", floor_host);
  for (const auto& [d, m] : kSizes) {
    const std::string size = size_name(d, m);
    benchmark::RegisterBenchmark(("entry/" + size).c_str(), entry<false>, d, m);
    benchmark::RegisterBenchmark(("plain/" + size).c_str(), entry<true>, d, m);
    benchmark::RegisterBenchmark(("floor/chain/" + size).c_str(), floor_chain, d);
    benchmark::RegisterBenchmark(("floor/divide/" + size).c_str(), floor_divide, m);
    benchmark::RegisterBenchmark(("floor/stream/" + size).c_str(), floor_stream, d, m);
  }
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  auto& ns = collector.ns;
  std::printf("\nkernel: %s\n", avx2_available() ? "AVX2 lanes" : "portable");
  std::printf("%-12s %10s %10s %10s %12s %14s\n", "d x m", "ns/iter", "floor", "plain",
              "time/floor", "plain/time");
  for (const auto& [d, m] : kSizes) {
    const std::string size = size_name(d, m);
    const std::string names[] = {"entry/" + size, "plain/" + size, "floor/chain/" + size,
                                 "floor/divide/" + size, "floor/stream/" + size};
    bool complete = ns.count("floor/host");
    // Checked with count because operator[] would insert a missing name with time 0.
    for (const auto& n : names) complete = complete && ns.count(n);
    if (!complete) continue;  // filtered out
    const double time = ns["entry/" + size];
    // The chain and the divisions do not depend on each other and can overlap, so only the larger
    // counts. With host 100, chain 500, divide 300 and stream 50 the floor is 650, and a time of
    // 1300 prints as 2.00.
    const double floor = ns["floor/host"] +
                         std::max(ns["floor/chain/" + size], ns["floor/divide/" + size]) +
                         ns["floor/stream/" + size];
    std::printf("%-12s %10.1f %10.1f %10.1f %12.2f %14.2f\n", size.c_str(), time, floor,
                ns["plain/" + size], time / floor, ns["plain/" + size] / time);
  }
  return 0;
}
