// The shared SIMD helpers: the column sums on either build against the plain
// sum of each column's terms in order, bit for bit, and the nonzero range
// they are given.
#include "simd/column_sums.h"
#include "simd/cpu.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "bits.h"
#include "stream.h"

namespace {

// sum[i] + x_first[i] a[first] + ... + x_last[i] a[last], left to right.
void column_sums_twin(double *sum, int count, const double *x, std::ptrdiff_t stride,
                      const double *a, int first, int last) {
  for (int i = 0; i < count; ++i) {
    double s = sum[i];
    for (int u = first; u <= last; ++u) s = s + x[u * stride + i] * a[u];
    sum[i] = s;
  }
}

TEST(ColumnSums, EitherBuildAddsEachColumnsTermsInOrder) {
  struct Case {
    const char *name;
    int count, terms, padding, first, last;
  };
  // Counts around the vector width, term runs around the four a pass, a
  // stride wider than the count, and an empty range.
  const Case cases[] = {{"one lane", 1, 1, 0, 0, 0},         {"three lanes", 3, 5, 0, 0, 4},
                        {"many lanes, odd terms", 37, 11, 0, 0, 10},
                        {"a range inside", 9, 12, 3, 2, 9}, {"padded stride", 17, 8, 5, 0, 7},
                        {"no terms", 6, 4, 0, 3, 2}};
  Stream stream{7};
  for (const Case &c : cases) {
    const std::ptrdiff_t stride = c.count + c.padding;
    const std::vector<double> x = stream.values(stride * c.terms);
    const std::vector<double> a = stream.values(c.terms, 0.2);
    const std::vector<double> start = stream.values(c.count);
    std::vector<double> expected = start;
    column_sums_twin(expected.data(), c.count, x.data(), stride, a.data(), c.first, c.last);
    std::vector<double> portable = start, chosen = start;
    simd::column_sums_portable(portable.data(), c.count, x.data(), stride, a.data(), c.first,
                               c.last);
    add_column_sums(chosen.data(), c.count, x.data(), stride, a.data(), c.first, c.last);
    EXPECT_EQ(bits(portable), bits(expected)) << c.name;
    EXPECT_EQ(bits(chosen), bits(expected)) << c.name;
    if (simd::avx2_capable()) {
      std::vector<double> avx2 = start;
      simd::column_sums_avx2(avx2.data(), c.count, x.data(), stride, a.data(), c.first, c.last);
      EXPECT_EQ(bits(avx2), bits(expected)) << c.name;
    }
  }
}

TEST(ColumnSums, NonzeroRangeSkipsOnlyLeadingAndTrailingZeros) {
  struct Case {
    std::vector<double> a;
    int first, last;
  };
  const Case cases[] = {{{0, 0, 1, 0, 2, 0}, 2, 4},
                        {{3}, 0, 0},
                        {{-0.0, 5, -0.0}, 1, 1},  // a negative zero is a zero
                        {{0, 0, 0}, 3, 2},        // all zero: last < first
                        {{}, 0, -1}};
  for (const Case &c : cases) {
    int first = -7, last = -7;
    nonzero_range(c.a.data(), static_cast<int>(c.a.size()), &first, &last);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

}  // namespace
