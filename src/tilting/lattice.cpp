// The randomly shifted Richtmyer lattice: point i is frac(i alpha + shift),
// alpha the square roots of the first primes, an extensible sequence (any
// number of points, in any dimension), folded by the baker's transform,
// which makes the estimator's error fall faster for smooth integrands.
#include "tilting.h"

#include <algorithm>
#include <cmath>

namespace tilting {

void lattice_generator(int dims, double *alpha) {
  int found = 0;
  for (long candidate = 2; found < dims; ++candidate) {
    bool prime = true;
    for (long q = 2; q * q <= candidate; ++q) {
      if (candidate % q == 0) {
        prime = false;
        break;
      }
    }
    if (!prime) continue;
    const double root = std::sqrt(static_cast<double>(candidate));
    alpha[found++] = root - std::floor(root);
  }
}

void lattice(long first, int n, int dims, const double *alpha, const double *shift, double *out) {
  // The transform reaches 0 and 1 only at lattice points on a cell's edge;
  // inversion needs the open interval.
  constexpr double LOW = 0x1p-60;
  constexpr double HIGH = 1.0 - 0x1p-53;
  for (int s = 0; s < n; ++s) {
    const double index = static_cast<double>(first + s);
    double *u = out + static_cast<std::size_t>(s) * dims;
    for (int q = 0; q < dims; ++q) {
      const double frac = std::fmod(index * alpha[q] + shift[q], 1.0);
      u[q] = std::min(std::max(std::fabs(2.0 * frac - 1.0), LOW), HIGH);
    }
  }
}

}  // namespace tilting
