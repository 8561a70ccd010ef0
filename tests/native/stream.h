// A fixed stream of test numbers (xorshift64), so that every run of the
// binding's core tests sees the same problems.
#ifndef TALVENOR_TEST_STREAM_H
#define TALVENOR_TEST_STREAM_H

#include <cstdint>
#include <vector>

struct Stream {
  std::uint64_t x;
  double uniform() {  // in (0, 1)
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return (static_cast<double>(x >> 11) + 0.5) / 9007199254740992.0;
  }
  // In (-1, 1), with exact zeros where `zero_share` says: the cores skip
  // zero coefficients, so the fixtures must have some.
  double signed_value(double zero_share = 0) {
    const double u = uniform();
    return u < zero_share ? 0.0 : 2 * uniform() - 1;
  }
  std::vector<double> values(std::size_t n, double zero_share = 0) {
    std::vector<double> out(n);
    for (double &v : out) v = signed_value(zero_share);
    return out;
  }
};

#endif  // TALVENOR_TEST_STREAM_H
