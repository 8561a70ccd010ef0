// The binding's layer of shared SIMD helpers (src/simd/): what the running
// CPU offers. R-free; it calls nothing but the compiler's CPU probe. The
// engines (hmc/, tilting/) and the binding's cores choose their AVX2 passes
// by it. The library (src/*.cpp) keeps its own probe, avx2_available(): it
// is a library of its own and links nothing from here.
#ifndef TALVENOR_SIMD_CPU_H
#define TALVENOR_SIMD_CPU_H

#include "rounding.h"

namespace simd {

// Whether the CPU runs AVX2 (x86-64 only; false elsewhere). Passes chosen by
// it keep their lanes separate sums, so their results are the same either
// way: only their speed depends on it.
bool avx2_capable();

}  // namespace simd

#endif  // TALVENOR_SIMD_CPU_H
