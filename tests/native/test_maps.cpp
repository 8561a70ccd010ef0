// The maps: the product, R'^-1 and the map of draws, each against a plain
// reading of the reference BLAS's order of sums, bit for bit, on shapes
// that cross every block edge of the fast loops (8 columns, 256 rows and 8
// terms for the product; 8 rows for R'^-1).
#include "maps/draw_map.h"
#include "maps/maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "bits.h"
#include "stream.h"

namespace {

// c(i, j) = a(i, f) b(f, j) + ... + a(i, l) b(l, j) from zero, [f, l] the
// nonzero range of b's column j.
std::vector<double> product_twin(const std::vector<double> &a, int m, int k,
                                 const std::vector<double> &b, int n) {
  std::vector<double> c(static_cast<std::size_t>(m) * n);
  for (int j = 0; j < n; ++j) {
    int first = 0, last = k - 1;
    while (first < k && b[first + k * j] == 0) ++first;
    while (last >= first && b[last + k * j] == 0) --last;
    for (int i = 0; i < m; ++i) {
      double s = 0;
      for (int u = first; u <= last; ++u) s = s + a[i + m * u] * b[u + k * j];
      c[i + m * j] = s;
    }
  }
  return c;
}

// X(i, j) = (delta_ij - R(j, i) X(j, j) - ... - R(i - 1, i) X(i - 1, j)) /
// R(i, i) for i >= j, and 0 above the diagonal.
std::vector<double> axes_image_twin(const std::vector<double> &r, int d) {
  std::vector<double> x(static_cast<std::size_t>(d) * d, 0.0);
  for (int j = 0; j < d; ++j) {
    for (int i = j; i < d; ++i) {
      double t = i == j ? 1.0 : 0.0;
      for (int k = j; k < i; ++k) t = t - r[k + d * i] * x[k + d * j];
      x[i + d * j] = t / r[i + d * i];
    }
  }
  return x;
}

// An upper triangular d x d matrix (zeros below the diagonal), its
// diagonal away from zero.
std::vector<double> upper_triangle(Stream &stream, int d) {
  std::vector<double> r(static_cast<std::size_t>(d) * d, 0.0);
  for (int j = 0; j < d; ++j) {
    for (int i = 0; i < j; ++i) r[i + d * j] = stream.signed_value(0.1);
    r[j + d * j] = 0.5 + stream.uniform();
  }
  return r;
}

TEST(Product, SumsEachColumnAsTheReferenceBlasDoes) {
  struct Case {
    const char *name;
    int m, k, n;
    bool triangular;
  };
  const Case cases[] = {{"small", 3, 2, 4, false},
                        {"every block edge crossed", 300, 19, 11, true},
                        {"square triangular", 21, 21, 21, true},
                        {"no columns", 5, 3, 0, false},
                        {"no rows", 0, 3, 2, false},
                        {"no terms", 4, 0, 3, false}};
  Stream stream{11};
  for (const Case &c : cases) {
    const std::vector<double> a = stream.values(static_cast<std::size_t>(c.m) * c.k);
    std::vector<double> b = c.triangular && c.k == c.n
                                ? upper_triangle(stream, c.k)
                                : stream.values(static_cast<std::size_t>(c.k) * c.n, 0.3);
    // A column of zeros alone, and one with zeros at both ends.
    if (c.n > 2 && c.k > 2) {
      std::fill(b.begin(), b.begin() + c.k, 0.0);
      b[c.k] = b[2 * c.k - 1] = 0.0;
    }
    std::vector<double> got(static_cast<std::size_t>(c.m) * c.n, -1.0);
    maps::product(a.data(), c.m, c.k, b.data(), c.n, got.data());
    EXPECT_EQ(bits(got), bits(product_twin(a, c.m, c.k, b, c.n))) << c.name;
  }
}

TEST(AxesImage, SolvesAsTheReferenceDtrsmDoes) {
  Stream stream{13};
  for (int d : {0, 1, 7, 8, 9, 21}) {
    const std::vector<double> r = upper_triangle(stream, d);
    std::vector<double> got(static_cast<std::size_t>(d) * d, -1.0);
    EXPECT_EQ(maps::axes_image(r.data(), d, got.data()), -1) << d;
    EXPECT_EQ(bits(got), bits(axes_image_twin(r, d))) << d;
  }
}

TEST(AxesImage, AZeroOnTheDiagonalIsReportedAndNothingWritten) {
  Stream stream{17};
  const int d = 5;
  std::vector<double> r = upper_triangle(stream, d);
  r[3 + d * 3] = 0.0;
  std::vector<double> got(d * d, -1.0);
  EXPECT_EQ(maps::axes_image(r.data(), d, got.data()), 3);
  EXPECT_EQ(got, std::vector<double>(d * d, -1.0));
}

// Row i of the result, variable v at rows[v * stride + first_row + i]:
// mean_v + (z_0 T(0, v) + ... + z_{d-1} T(d - 1, v)), or z_v with no map.
std::vector<double> draw_map_twin(int d, int d_out, const double *t, const double *mean,
                                  const std::vector<double> &recorded, int count,
                                  std::vector<double> rows, std::ptrdiff_t stride,
                                  std::ptrdiff_t first_row) {
  for (int i = 0; i < count; ++i) {
    const double *z = recorded.data() + static_cast<std::ptrdiff_t>(i) * d;
    for (int v = 0; v < d_out; ++v) {
      double s = 0;
      for (int u = 0; t && u < d; ++u) s = s + z[u] * t[u + static_cast<std::ptrdiff_t>(d) * v];
      rows[v * stride + first_row + i] = t ? s + mean[v] : z[v];
    }
  }
  return rows;
}

TEST(DrawMap, MapsRecordedDrawsAsAProductAndASumWould) {
  struct Case {
    const char *name;
    int d, d_out, block, count;
    bool mapped;
  };
  // A whole block and part of one, a Gibbs step's block of one draw (mapped
  // by its own loop), a subspace mapped into a larger space, and no map.
  const Case cases[] = {{"a full block", 6, 6, 16, 16, true},
                        {"part of a block", 9, 9, 16, 5, true},
                        {"one draw a block", 7, 7, 1, 1, true},
                        {"a subspace", 3, 6, 8, 8, true},
                        {"no map", 5, 5, 8, 3, false}};
  Stream stream{19};
  for (const Case &c : cases) {
    const std::vector<double> t = c.d == c.d_out
                                      ? upper_triangle(stream, c.d)
                                      : stream.values(static_cast<std::size_t>(c.d) * c.d_out, 0.3);
    const std::vector<double> mean = stream.values(c.d_out);
    const std::vector<double> recorded = stream.values(static_cast<std::size_t>(c.count) * c.d);
    std::vector<double> columns(static_cast<std::size_t>(c.block) * c.d), sums(c.block);
    std::vector<int> first(c.d_out), last(c.d_out);
    const maps::DrawMap map(c.d, c.d_out, c.block, c.mapped ? t.data() : nullptr, mean.data(),
                            {columns.data(), sums.data(), first.data(), last.data()});
    const std::ptrdiff_t stride = c.count + 4, first_row = 2;
    const std::vector<double> untouched(stride * c.d_out, -1.0);
    std::vector<double> got = untouched;
    map.map(recorded.data(), c.count, got.data(), stride, first_row);
    EXPECT_EQ(bits(got), bits(draw_map_twin(c.d, c.d_out, c.mapped ? t.data() : nullptr,
                                            mean.data(), recorded, c.count, untouched, stride,
                                            first_row)))
        << c.name;
  }
}

}  // namespace
