// The start's nearest point: its passes over the rows on either build
// against a plain four-lane dot product, bit for bit, and the solver on
// small problems whose nearest point is known, an empty region among them.
#include "simd/cpu.h"
#include "start/nearest_point.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "bits.h"
#include "stream.h"

namespace {

// a . b as the solver forms every dot product: element i into lane i mod 4
// while four remain, then (lane 0 + lane 2) + (lane 1 + lane 3), then the
// rest in order.
double lane_dot(const double *a, const double *b, int n) {
  double lane[4] = {0, 0, 0, 0};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int l = 0; l < 4; ++l) lane[l] = lane[l] + a[i + l] * b[i + l];
  }
  double t = (lane[0] + lane[2]) + (lane[1] + lane[3]);
  for (; i < n; ++i) t = t + a[i] * b[i];
  return t;
}

TEST(NearestPoint, PassesOverTheRowsSumInFourLanesOnEitherBuild) {
  const int d = 10, m = 7;
  Stream stream{31};
  const std::vector<double> wt = stream.values(d * m), c = stream.values(m), z = stream.values(d);
  const std::vector<int> cols = {4, 0, 6}, with = {1, 2, 3, 5, 6, 0};
  const int k = static_cast<int>(cols.size()), p = static_cast<int>(with.size());
  const auto column = [&](int i) { return wt.data() + static_cast<std::ptrdiff_t>(i) * d; };
  std::vector<double> cross_expected(k * p), slacks_expected(m);
  for (int e = 0; e < p; ++e) {
    for (int j = 0; j < k; ++j) cross_expected[j + k * e] = lane_dot(column(cols[j]), column(with[e]), d);
  }
  for (int i = 0; i < m; ++i) slacks_expected[i] = c[i] - lane_dot(z.data(), column(i), d);

  std::vector<double> cross(k * p), slacks(m);
  start::cross_portable(wt.data(), d, cols.data(), k, with.data(), p, cross.data());
  start::slacks_portable(wt.data(), d, m, c.data(), z.data(), slacks.data());
  EXPECT_EQ(bits(cross), bits(cross_expected));
  EXPECT_EQ(bits(slacks), bits(slacks_expected));
  if (!simd::avx2_capable()) return;
  start::cross_avx2(wt.data(), d, cols.data(), k, with.data(), p, cross.data());
  start::slacks_avx2(wt.data(), d, m, c.data(), z.data(), slacks.data());
  EXPECT_EQ(bits(cross), bits(cross_expected));
  EXPECT_EQ(bits(slacks), bits(slacks_expected));
}

TEST(NearestPoint, SolvesSmallProblemsWhoseAnswerIsKnown) {
  struct Case {
    const char *name;
    int d;
    std::vector<std::vector<double>> rows;  // W's rows
    std::vector<double> c;
    bool solved;
    std::vector<double> z;
    std::vector<int> active;  // sorted
  };
  const Case cases[] = {
      {"the mean inside", 2, {{1, 0}, {0, 1}}, {1, 2}, true, {0, 0}, {}},
      {"two faces of a box, one far", 3, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {-1, -2, 5}, true,
       {-1, -2, 0}, {0, 1}},
      {"a slanted face, another not reached", 2, {{1, 1}, {1, 0}}, {-2, -0.5}, true, {-1, -1},
       {0}},
      {"a corner of two faces", 2, {{1, 0}, {1, 2}}, {-1, -3}, true, {-1, -1}, {0, 1}},
      {"a face given twice joins once", 1, {{1}, {1}}, {-1, -1}, true, {-1}, {0}},
      {"an empty region", 1, {{1}, {-1}}, {-1, -1}, false, {}, {}}};
  for (const Case &c : cases) {
    const int m = static_cast<int>(c.rows.size());
    std::vector<double> wt;
    for (const auto &row : c.rows) wt.insert(wt.end(), row.begin(), row.end());
    const start::Solution got = start::nearest_point(wt.data(), c.d, m, c.c.data(), 100);
    ASSERT_EQ(got.solved, c.solved) << c.name;
    if (!c.solved) continue;
    ASSERT_EQ(got.z.size(), c.z.size()) << c.name;
    for (std::size_t u = 0; u < c.z.size(); ++u) {
      // A few roundings of the Gram factor's solves.
      EXPECT_NEAR(got.z[u], c.z[u], 1e-14) << c.name;
    }
    std::vector<int> active = got.active;
    std::sort(active.begin(), active.end());
    if (c.rows.size() == 2 && c.rows[0] == c.rows[1]) {
      EXPECT_EQ(active.size(), 1u) << c.name;
    } else {
      EXPECT_EQ(active, c.active) << c.name;
    }
  }
}

TEST(NearestPoint, AwayStepsOffEveryActiveFaceAtUnitRate) {
  // The box's two active faces: away is the least-norm v with W_S v = -1.
  const std::vector<double> wt = {1, 0, 0, 0, 1, 0, 0, 0, 1}, c = {-1, -2, 5};
  const start::Solution got = start::nearest_point(wt.data(), 3, 3, c.data(), 100);
  ASSERT_TRUE(got.solved);
  EXPECT_EQ(got.away, (std::vector<double>{-1, -1, 0}));
}

TEST(NearestPoint, NoRowsOrNoDimensionsIsNotSolved) {
  const double wt[] = {1}, c[] = {1};
  EXPECT_FALSE(start::nearest_point(wt, 0, 1, c, 10).solved);
  EXPECT_FALSE(start::nearest_point(wt, 1, 0, c, 10).solved);
}

}  // namespace
