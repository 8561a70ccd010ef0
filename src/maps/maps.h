// The maps layer (src/maps/, an R-free core of the binding): the dense
// products the whitening maps are made with, each summed in the reference
// BLAS's order so that the result does not depend on the BLAS R was linked
// with. They may call simd/'s column sums and nothing of R.
#ifndef TALVENOR_MAPS_MAPS_H
#define TALVENOR_MAPS_MAPS_H

#include "../simd/rounding.h"

namespace maps {

// c = a b for a (m x k) and b (k x n), column-major, into c (m x n): each
// sum over the k terms in order from zero, as the reference BLAS's dgemm
// forms it, the leading and trailing zeros of b's columns left out.
void product(const double *a, int m, int k, const double *b, int n, double *c);

// x = r'^-1 (d x d, column-major) for an upper triangular r with no zero on
// its diagonal, as the reference BLAS's dtrsm forms it (backsolve(r,
// diag(d), transpose = TRUE)). Returns the first zero of the diagonal (from
// 0) and leaves x as it was, or -1 when there is none. Its scratch (d^2
// doubles) is a std::vector: running short throws std::bad_alloc.
int axes_image(const double *r, int d, double *x);

}  // namespace maps

#endif  // TALVENOR_MAPS_MAPS_H
