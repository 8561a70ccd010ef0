// Bit-for-bit comparison of doubles: tells -0.0 from 0.0 and matches NaN.
#ifndef TALVENOR_TEST_BITS_H
#define TALVENOR_TEST_BITS_H

#include <cstdint>
#include <cstring>
#include <vector>

inline std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline std::vector<std::uint64_t> bits(const std::vector<double>& xs) {
  std::vector<std::uint64_t> out;
  for (double x : xs) out.push_back(bits(x));
  return out;
}

// a * b + c, rounded twice.  Kept out of line: GCC 12 at -O3 -march=native
// fuses a pair of such expressions into one vfmsubadd even under
// -ffp-contract=off, which would make the expected values wrong.
[[gnu::noinline]] inline double product_plus(double a, double b, double c) {
  return a * b + c;
}

#endif  // TALVENOR_TEST_BITS_H
