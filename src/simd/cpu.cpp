// The binding's layer of shared SIMD helpers: the one AVX2 probe of the
// engines and the binding's cores. R-free; calls only the compiler's CPU
// probe.
#include "cpu.h"

namespace simd {

namespace {

bool probe() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // Probed here, not left to the loader: the binding's own checks, made from
  // static initialisers, may run before the loader's.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

bool avx2_capable() {
  static const bool capable = probe();
  return capable;
}

}  // namespace simd
