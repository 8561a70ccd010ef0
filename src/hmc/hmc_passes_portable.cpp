// The HMC engine's passes one double at a time, for any CPU (src/hmc/,
// R-free).
#include "hmc_passes.h"

#include <cmath>

namespace hmc {
namespace {

struct ScalarLanes {
  using V = double;
  static constexpr int width = 1;
  static V set(double x) { return x; }
  static V iota() { return 0.0; }
  static V load(const double *p) { return *p; }
  static void store(double *p, V x) { *p = x; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V div(V a, V b) { return a / b; }
  static V sqrt(V a) { return std::sqrt(a); }
  // Masks are all ones or zero, as a vector compare gives.
  static V gt(V a, V b) { return a > b ? 1.0 : 0.0; }
  static V lt(V a, V b) { return a < b ? 1.0 : 0.0; }
  static V ge(V a, V b) { return a >= b ? 1.0 : 0.0; }
  static V select(V mask, V a, V b) { return mask != 0.0 ? a : b; }
};

}  // namespace

PassSet portable_passes() { return pass_set<ScalarLanes>(); }

}  // namespace hmc
