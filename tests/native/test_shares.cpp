// The rung shares against a plain reading of their lines and chords, bit
// for bit, for the normal and the t, on a rung and on the whole space; and
// the chord ratio on chords whose masses are known, the far tail's too.
#include "shares/rung_shares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "bits.h"
#include "stream.h"

namespace {

// Draw z's slack and share, one line and one row at a time: each row bounds
// the line where its rate is nonzero, at (bound - value) times the rate's
// inverse (the rung's bound, and the next rung's).
void rung_share_twin(const shares::Rungs &p, const std::vector<double> &z, std::ptrdiff_t i,
                     double level, double next, int per_draw, double df, double *slack,
                     double *share) {
  const int m = p.m, d = p.d;
  std::vector<double> value(m);
  double norm2 = 0, g = -INFINITY;
  for (int j = 0; j < d; ++j) norm2 += z[j] * z[j];
  for (int r = 0; r < m; ++r) {
    double s = 0;
    for (int j = 0; j < d; ++j) s = s + p.unit[r + m * j] * z[j];
    value[r] = s - p.offset[r];
    if (p.moved[r]) g = std::max(g, value[r]);
  }
  double sum = 0;
  for (int t = 0; t < per_draw; ++t) {
    const int q = static_cast<int>((i * per_draw + t) % p.k);
    double a = 0;
    for (int j = 0; j < d; ++j) a += p.directions[j + d * q] * z[j];
    double lo = -INFINITY, hi = INFINITY, lo_next = -INFINITY, hi_next = INFINITY;
    bool empty = false;
    for (int r = 0; r < m; ++r) {
      const double rate = p.rates[r + m * q];
      const double top = p.moved[r] ? level : 0, top_next = p.moved[r] ? next : 0;
      if (rate == 0) {
        empty = empty || value[r] > top_next;
        continue;
      }
      const double limit = (top - value[r]) * (1 / rate);
      const double limit_next = (top_next - value[r]) * (1 / rate);
      if (rate > 0 && limit < hi) hi = limit;
      if (rate > 0 && limit_next < hi_next) hi_next = limit_next;
      if (rate < 0 && limit > lo) lo = limit;
      if (rate < 0 && limit_next > lo_next) lo_next = limit_next;
    }
    if (empty) hi_next = -INFINITY;
    lo_next = std::max(lo_next, lo);
    hi_next = std::min(hi_next, hi);
    double ratio = 0;
    if (lo_next <= lo && hi_next >= hi) {
      ratio = 1;
    } else if (lo_next < hi_next) {
      const double scale = df > 0 ? std::sqrt(std::max(0.0, df + norm2 - a * a) / (df + d - 1)) : 1;
      ratio = shares::chord_ratio((lo_next + a) / scale, (hi_next + a) / scale, (lo + a) / scale,
                                  (hi + a) / scale, df > 0 ? df + d - 1 : 0);
      if (!std::isfinite(ratio)) ratio = g <= next ? 1 : 0;
      ratio = std::min(1.0, std::max(0.0, ratio));
    }
    sum += ratio;
  }
  *slack = g;
  *share = sum / per_draw;
}

TEST(RungShares, EachDrawsShareIsThePlainAverageOverItsLines) {
  // Four rows in three dimensions (two moved, one with a zero rate along a
  // direction), five directions, draws inside and outside the rungs.
  const int m = 4, d = 3, k = 5;
  Stream stream{29};
  std::vector<double> unit = stream.values(m * d), directions = stream.values(d * k);
  const std::vector<double> offset = {0.4, 0.2, 0.6, 0.5};
  const std::vector<int> moved = {1, 0, 1, 0};
  std::vector<double> rates(m * k);
  for (int q = 0; q < k; ++q) {
    for (int r = 0; r < m; ++r) {
      double s = 0;
      for (int j = 0; j < d; ++j) s += unit[r + m * j] * directions[j + d * q];
      rates[r + m * q] = s;
    }
  }
  rates[1 + m * 2] = 0;
  const shares::Rungs p{m, d, k, unit.data(), offset.data(), moved.data(), rates.data(),
                        directions.data()};
  const std::ptrdiff_t n = 40;
  const std::vector<double> draws = stream.values(n * d);
  struct Case {
    double level, next, df;
    int per_draw;
  };
  const Case cases[] = {{0.3, -0.1, 0, 3}, {INFINITY, 0.1, 0, 2}, {0.3, 0.0, 6, 4}};
  for (const Case &c : cases) {
    std::vector<double> slack(n), share(n), slack_twin(n), share_twin(n);
    shares::rung_shares(p, draws.data(), n, c.level, c.next, c.per_draw, c.df, slack.data(),
                        share.data());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      std::vector<double> z(d);
      for (int j = 0; j < d; ++j) z[j] = draws[i + n * j];
      rung_share_twin(p, z, i, c.level, c.next, c.per_draw, c.df, &slack_twin[i], &share_twin[i]);
    }
    EXPECT_EQ(bits(slack), bits(slack_twin)) << c.level << " " << c.df;
    EXPECT_EQ(bits(share), bits(share_twin)) << c.level << " " << c.df;
  }
}

TEST(RungShares, ChordRatioOnKnownMasses) {
  // The far tail's by Mills's ratio, P(Z > x) = phi(x) / x (1 - 1 / x^2 +
  // 3 / x^4), whose next term is 15 / x^6 (4e-9 at x = 39): a tolerance of
  // 1e-7 of the ratio. Formed directly, both masses would round to 0.
  const auto series = [](double x) { return 1 - 1 / (x * x) + 3 / (x * x * x * x); };
  const double far = std::exp(-(40.0 * 40.0 - 39.0 * 39.0) / 2) * (39.0 / 40.0) *
                     (series(40) / series(39));
  struct Case {
    const char *name;
    double lo, hi, lo0, hi0, df, expected, tolerance;
  };
  const Case cases[] = {
      {"half the normal", 0, INFINITY, -INFINITY, INFINITY, 0, 0.5, 0},
      {"a quarter of the Cauchy", 0, 1, -INFINITY, INFINITY, 1, 0.25, 1e-15},
      {"the normal's far tail", 40, INFINITY, 39, INFINITY, 0, far, 1e-7 * far},
      {"the far tail on the left", -INFINITY, -40, -INFINITY, -39, 0, far, 1e-7 * far}};
  for (const Case &c : cases) {
    EXPECT_NEAR(shares::chord_ratio(c.lo, c.hi, c.lo0, c.hi0, c.df), c.expected, c.tolerance)
        << c.name;
  }
  EXPECT_TRUE(std::isnan(shares::chord_ratio(1, 1, 2, 2, 0))) << "no outer mass";
}

}  // namespace
