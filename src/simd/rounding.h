// The binding's layer of shared helpers (src/simd/): the rounding every core
// and shared helper is built with, included first by each of their headers.
// R-free; includes nothing. Their results are held bit for bit to plain
// twins and to what R's reference BLAS gives, so each floating-point
// operation is rounded on its own, in the order written: fused
// multiply-adds and value-changing optimisations are refused here.
#ifndef TALVENOR_SIMD_ROUNDING_H
#define TALVENOR_SIMD_ROUNDING_H

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "the binding's cores must not be compiled with -ffast-math (or -ffinite-math-only): it breaks the rounding order their results depend on"
#endif

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif  // TALVENOR_SIMD_ROUNDING_H
