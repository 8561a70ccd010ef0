// The binding's layer of shared helpers (src/simd/): the rounding every core
// and shared helper is built with, included first by each of their headers.
// R-free. Their results are held bit for bit to plain twins and to what R's
// reference BLAS gives, so they take the library's rounding (../rounding.h).
#ifndef TALVENOR_SIMD_ROUNDING_H
#define TALVENOR_SIMD_ROUNDING_H

#include "../rounding.h"

#endif  // TALVENOR_SIMD_ROUNDING_H
