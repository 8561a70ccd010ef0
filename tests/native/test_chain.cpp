// The chain layer: a chain's values W z - c against the plain sums, the
// rule of "inside" on its edge cases, when the carried values are derived
// anew, and the far-tail watch on a line that starts beyond the cutoff and
// one that does not.
#include "chain/chain_values.h"
#include "chain/tail_watch.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

#include "bits.h"
#include "stream.h"

namespace {

TEST(ChainValues, DerivedValuesAreEachRowsSumInOrderLessItsBound) {
  Stream stream{23};
  const int m = 13, d = 9;
  const std::vector<double> rows = stream.values(m * d, 0.2), bounds = stream.values(m);
  const std::vector<double> z = stream.values(d);
  std::vector<double> expected(m);
  for (int i = 0; i < m; ++i) {
    double s = 0;
    for (int u = 0; u < d; ++u) s = s + rows[i + m * u] * z[u];
    expected[i] = s - bounds[i];
  }
  std::vector<double> got(m);
  derive_values(rows.data(), bounds.data(), m, d, z.data(), got.data());
  EXPECT_EQ(bits(got), bits(expected));
}

TEST(ChainValues, FirstOutsideJudgesByTheRowsToleranceAndMargin) {
  const double size = 3;
  const double tolerance = INSIDE_ABSOLUTE + INSIDE_ULPS * DBL_EPSILON * (2 + size);
  struct Case {
    const char *name;
    double value, length, margin;
    int outside;
  };
  const Case cases[] = {{"on the tolerance", tolerance, 1, 0, -1},
                        {"just past it", tolerance * 1.01, 1, 0, 0},
                        {"past it, within the margin", tolerance + 0.5 * CLAMP_MARGIN, 1,
                         CLAMP_MARGIN, -1},
                        // A row lifted by 4 has its bound, value and tolerance lifted alike.
                        {"a lifted row within its lifted tolerance", 3.9 * tolerance, 4, 0, -1},
                        {"NaN", NAN, 1, CLAMP_MARGIN, 0}};
  for (const Case &c : cases) {
    const double bounds[] = {-1, 2 * c.length}, lengths[] = {1, c.length};
    const double values[] = {-0.5, c.value};
    const int got = first_outside(bounds, lengths, values, 2, size, c.margin);
    EXPECT_EQ(got, c.outside < 0 ? -1 : 1) << c.name;
  }
}

TEST(ChainValues, APointsSizeNeitherOverflowsNorLetsAnInfinitePointIn) {
  const double ordinary[] = {3, 4};
  EXPECT_EQ(point_size(ordinary, 2), 5.0);
  // Past 1.3e154 the squares overflow: an infinite size would make every
  // tolerance infinite.
  const double far[] = {3e200, -4e200};
  EXPECT_NEAR(point_size(far, 2) / 5e200, 1.0, 4 * DBL_EPSILON);
  const double infinite[] = {INFINITY, 0};
  EXPECT_TRUE(std::isnan(point_size(infinite, 2)));
  // Finite entries whose size passes the largest double.
  const double largest[] = {1.7976931348623157e308, -1e307};
  EXPECT_TRUE(std::isnan(point_size(largest, 2)));
  const double bounds[] = {1}, lift[] = {1}, values[] = {INFINITY};
  EXPECT_EQ(first_outside(bounds, lift, values, 1, point_size(infinite, 2), 0), 0);
}

TEST(ChainValues, AStartJustPastAFaceIsTakenAsOnIt) {
  struct Case {
    const char *name;
    double z;
    int outside;
    bool on_face;
  };
  // x <= 1: within the tolerance of "inside" the value is taken as zero
  // (its largest still reported); within the clamp margin the chain is
  // inside but not on the face; beyond it, outside.
  const Case cases[] = {{"inside", 0.5, -1, false},
                        {"within the tolerance", 1 + 5e-10, -1, true},
                        {"within the clamp margin", 1 + 5e-8, -1, false},
                        {"outside", 1.1, 0, false}};
  for (const Case &c : cases) {
    const double rows[] = {1}, bounds[] = {1}, scale[] = {1}, lift[] = {1};
    double v[1] = {-99};
    ChainValues values(1, 1, rows, bounds, scale, lift, v);
    const double z[] = {c.z};
    EXPECT_EQ(values.start(z), c.outside) << c.name;
    if (c.outside >= 0) continue;
    EXPECT_EQ(v[0], c.on_face ? 0.0 : c.z - 1) << c.name;
    EXPECT_EQ(values.largest(), c.z - 1) << c.name;
  }
}

TEST(ChainValues, CarriedValuesAreDerivedAnewWhenTheScheduleIsDue) {
  const double rows[] = {1}, bounds[] = {1}, scale[] = {1}, lift[] = {1};
  double v[1];
  ChainValues values(1, 1, rows, bounds, scale, lift, v);
  const double z[] = {0.25};
  ASSERT_EQ(values.start(z), -1);
  const double every = values.budget();
  EXPECT_GE(every, 1024);
  v[0] = 7;  // as if the library's increments had drifted
  values.moved(z, every - 1);
  EXPECT_EQ(v[0], 7);
  EXPECT_EQ(values.budget(), 1);
  values.moved(z, 1);
  EXPECT_EQ(v[0], -0.75);
  EXPECT_EQ(values.budget(), every);
}

TEST(ChainValues, WithoutRowsTheCallersValuesAreCarriedAsGiven) {
  double v[] = {-2, 5};
  ChainValues values(1, 2, nullptr, nullptr, nullptr, nullptr, v);
  const double z[] = {3};
  EXPECT_EQ(values.start(z), -1);
  EXPECT_EQ(values.budget(), INFINITY);
  values.moved(z, 1e6);
  EXPECT_EQ(v[0], -2);
  EXPECT_EQ(v[1], 5);
}

TEST(TailWatch, CountsLooksAtLinesThatStartBeyondTheCutoff) {
  // One direction, u = 1, along x >= 20 (row -x <= -20, rate -1): from x =
  // 21 the line's interval starts at 20, beyond the cutoff; the line
  // through x = 0 of x >= -20 starts at -20, and goes on through the mean.
  struct Case {
    const char *name;
    double bound, x;
    bool far;
  };
  const Case cases[] = {{"beyond the cutoff", -20, 21, true}, {"through the mean", 20, 0, false}};
  for (const Case &c : cases) {
    const double u[] = {1}, r[] = {-1}, z[] = {c.x}, v[] = {-c.x - c.bound};
    TailWatch watch(1, 1, 1, u, r, z);
    // The first move is looked at, then one in every 32.
    for (double moves : {1.0, 64.0, 31.0, 1.0}) watch.after(moves, z, v);
    EXPECT_EQ(watch.looked(), 4) << c.name;
    EXPECT_EQ(watch.far(), c.far ? 4 : 0) << c.name;
  }
  // A point whose place in the directions would overflow still looks along
  // one of them.
  const double u[] = {1, 0}, r[] = {0, 0}, z[] = {1.7976931348623157e308}, v[] = {-1};
  TailWatch watch(1, 1, 2, u, r, z);
  watch.after(1, z, v);
  EXPECT_EQ(watch.looked(), 1);
}

}  // namespace
