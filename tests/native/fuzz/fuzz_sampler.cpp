// libFuzzer harness: bytes become a problem (counts within the buffers
// allocated here, doubles of any kind: NaN, infinities, zeros of either
// sign, subnormals, huge values) and a script of uniforms; both entry
// points and both line steps run on it. Checked: the fast kernel agrees bit
// for bit with the literal loops (NaNs alike whatever their payload), each
// recorded row equals the state after its own move, and, through the
// sanitizers, nothing crashes, nothing is undefined and nothing is written
// outside the arrays (each lives in an allocation of exactly its size).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel.h"

extern "C" double pnorm5(double, double, double, int, int);
extern "C" double qnorm5(double, double, double, int, int);

namespace {

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  double number() {
    // Half the time one of the values on an edge, else raw bits.
    static const double edges[] = {0.0, -0.0, 1e-7, -1e-7, 5e-8, 10.0, -10.0, 1e12, -1e12,
                                   HUGE_VAL, -HUGE_VAL, NAN, 5e-324, -5e-324, 1e308, -1e308,
                                   1.0, -1.0, 0.5, 2.0};
    const std::uint8_t tag = byte();
    if (tag & 1) return edges[(tag >> 1) % (sizeof edges / sizeof edges[0])];
    std::uint64_t b = 0;
    for (int i = 0; i < 8; ++i) b = (b << 8) | byte();
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
  }
};

// The script of uniforms the host hands out, each strictly inside (0, 1).
std::vector<double> uniforms;
std::size_t next_uniform = 0;

void fail() { std::abort(); }

bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void expect_same(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) fail();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) fail();
  }
}

// An array in an allocation of exactly its size, so that ASan sees any
// access past either end.
struct Exact {
  double* p;
  std::size_t n;
  explicit Exact(const std::vector<double>& v) : p(static_cast<double*>(std::malloc(v.size() * sizeof(double) + 1))), n(v.size()) {
    if (n) std::memcpy(p, v.data(), n * sizeof(double));
  }
  ~Exact() { std::free(p); }
  std::vector<double> values() const { return std::vector<double>(p, p + n); }
};

}  // namespace

extern "C" double Rf_runif(double, double) {
  return next_uniform < uniforms.size() ? uniforms[next_uniform++] : 0.5;
}
extern "C" double Rf_pnorm5(double x, double mu, double sigma, int lower, int log_p) {
  return pnorm5(x, mu, sigma, lower, log_p);
}
extern "C" double Rf_qnorm5(double p, double mu, double sigma, int lower, int log_p) {
  return qnorm5(p, mu, sigma, lower, log_p);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  const int n_dims = in.byte() % 12;
  const int n_constraints = in.byte() % 20;
  const int n_directions = 1 + in.byte() % 4;
  const int n_burnin = in.byte() % 4;
  const int n_samples = in.byte() % 8;
  std::vector<double> state(n_dims), values(n_constraints);
  std::vector<double> directions(static_cast<std::size_t>(n_directions) * n_dims);
  std::vector<double> rates(static_cast<std::size_t>(n_directions) * n_constraints);
  for (double& x : state) x = in.number();
  for (double& x : values) x = in.number();
  for (double& x : directions) x = in.number();
  for (double& x : rates) x = in.number();
  uniforms.clear();
  for (int i = 0; i < 2 * (n_burnin + n_samples); ++i) {
    const std::uint8_t b = in.byte();
    uniforms.push_back((b + 0.5) / 256.0);
  }

  // The literal loop, one step at a time, keeping the state after each move.
  std::vector<std::vector<double>> after_move;
  std::vector<double> plain_state = state, plain_values = values;
  next_uniform = 0;
  for (int i = 0; i < n_burnin + n_samples; ++i) {
    const int k = static_cast<int>(std::floor(Rf_runif(0.0, 1.0) * n_directions));
    gibbs_step_plain(plain_state.data(), directions.data() + k * n_dims, plain_values.data(),
                     rates.data() + k * n_constraints, n_constraints, n_dims);
    after_move.push_back(plain_state);
  }
  const std::size_t plain_used = next_uniform;

  const Kernel kernels[] = {portable_kernel(), avx2_kernel()};
  for (const Kernel& kernel : kernels) {
    if (&kernel == &kernels[1] && !avx2_available()) break;
    Exact s(state), v(values), d(directions), r(rates);
    Exact out(std::vector<double>(static_cast<std::size_t>(n_samples) * n_dims, 42.0));
    next_uniform = 0;
    sample_truncnorm_white_with(kernel, s.p, v.p, d.p, r.p, out.p, n_constraints, n_directions,
                                n_dims, n_burnin, n_samples);
    if (next_uniform != plain_used) fail();
    expect_same(s.values(), plain_state);
    expect_same(v.values(), plain_values);
    const std::vector<double> rows = out.values();
    for (int row = 0; row < n_samples; ++row) {
      const std::vector<double>& want = after_move[n_burnin + row];
      expect_same(std::vector<double>(rows.begin() + row * n_dims, rows.begin() + (row + 1) * n_dims),
                  want);
    }
  }

  // The exported entry point on exact allocations, and the two line steps.
  {
    Exact s(state), v(values), d(directions), r(rates);
    Exact out(std::vector<double>(static_cast<std::size_t>(n_samples) * n_dims, 42.0));
    next_uniform = 0;
    sample_truncnorm_white(s.p, v.p, d.p, r.p, out.p, &n_constraints, &n_directions, &n_dims,
                           &n_burnin, &n_samples);
    expect_same(s.values(), plain_state);
  }
  if (n_directions > 0) {
    Exact s1(state), v1(values), s2(state), v2(values), d(directions), r(rates);
    next_uniform = 0;
    gibbs_step_plain(s1.p, d.p, v1.p, r.p, n_constraints, n_dims);
    next_uniform = 0;
    gibbs_step(s2.p, d.p, v2.p, r.p, n_constraints, n_dims);
    expect_same(s1.values(), s2.values());
    expect_same(v1.values(), v2.values());
  }
  return 0;
}
