// The rounding every source of talvenor is built with, the library's and
// the binding's alike: each floating-point operation rounded on its own, in
// the order written. Results are reproducible bit for bit only so, which
// rules out fused multiply-adds and value-changing optimisations: both are
// refused here, in the sources, rather than in build flags a user may
// override. Included first by the library's and the engines' headers.
#ifndef TALVENOR_ROUNDING_H
#define TALVENOR_ROUNDING_H

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "talvenor must not be compiled with -ffast-math (or -ffinite-math-only): it breaks NaN comparisons and the rounding order the sampler's results depend on"
#endif

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif  // TALVENOR_ROUNDING_H
