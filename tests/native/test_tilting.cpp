// The tilting engine against references it does not share code with: the
// normal's interval masses in long double (erfc, Gauss-Legendre) and R's
// own pnorm, the factor by rebuilding the covariance from it, the Newton
// solution by finite differences of psi, the blocked proposal loop against
// the plain one bit for bit, and the estimator on boxes whose probability
// is known exactly.
#include "simd/cpu.h"
#include "tilting/tilting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "bits.h"
#include "stream.h"

extern "C" double pnorm5(double, double, double, int, int);

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double eps = std::numeric_limits<double>::epsilon();

std::string show(double x) {
  char s[40];
  std::snprintf(s, sizeof s, "%.17g", x);
  return s;
}

std::string interval(double a, double b) { return "[" + show(a) + ", " + show(b) + "]"; }


// ---------------------------------------------------------------------------
// References in long double (64-bit significand: 11 bits beyond a double).

long double upper_tail(long double x) { return 0.5L * std::erfc(x / std::sqrt(2.0L)); }

// Phi(b) - Phi(a), from the tails on the side that does not cancel.
long double reference_mass(double a, double b) {
  if (a > 0) return upper_tail(a) - upper_tail(b);
  if (b < 0) return upper_tail(-b) - upper_tail(-a);
  return (1.0L - upper_tail(-static_cast<long double>(a))) - upper_tail(b);
}

// The distribution values a difference must cancel (the tail beyond the
// far end, or both outer tails for an interval across 0), over the mass:
// the factor by which that difference's rounding grows relative to it.
long double cancellation(double a, double b) {
  const long double tails =
      a > 0 ? upper_tail(b) : b < 0 ? upper_tail(-static_cast<long double>(a))
                                    : upper_tail(-static_cast<long double>(a)) + upper_tail(b);
  return tails / reference_mass(a, b);
}

struct Legendre {
  std::vector<long double> node, weight;
};

// Gauss-Legendre on [-1, 1], by Newton's method on P_n.
Legendre gauss_legendre(int n) {
  Legendre g;
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int i = 1; i <= n; ++i) {
    long double x = std::cos(pi * (i - 0.25L) / (n + 0.5L));
    long double dp = 0;
    for (int step = 0; step < 100; ++step) {
      long double p0 = 1, p1 = x;
      for (int j = 2; j <= n; ++j) {
        const long double p2 = ((2 * j - 1) * x * p1 - (j - 1) * p0) / j;
        p0 = p1;
        p1 = p2;
      }
      dp = n * (x * p1 - p0) / (x * x - 1);
      const long double dx = p1 / dp;
      x -= dx;
      if (std::fabs(dx) < 1e-21L) break;
    }
    g.node.push_back(x);
    g.weight.push_back(2 / ((1 - x * x) * dp * dp));
  }
  return g;
}

// log of the mass of a narrow [a, b]: the density at the midpoint m times
// the integral of exp(-m s - s^2 / 2) over the half-widths, by 12-point
// Gauss-Legendre (exact to degree 23, so for |m| h <= 0.05 its error is
// below (0.05)^24 / 24!).
long double reference_narrow_log_mass(double a, double b) {
  static const Legendre g = gauss_legendre(12);
  const long double m = (static_cast<long double>(a) + b) / 2;
  const long double h = (static_cast<long double>(b) - a) / 2;
  long double sum = 0;
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    const long double s = h * g.node[i];
    sum += g.weight[i] * std::exp(-m * s - s * s / 2);
  }
  const long double log_sqrt_2pi = 0.918938533204672741780329736406L;
  return std::log(h * sum) - m * m / 2 - log_sqrt_2pi;
}

// Moving an interval by d moves its log mass by up to about x d, x the
// larger of its finite ends in size (the log density's slope there), and
// rounding an end (or the midpoint) moves it by eps x / 2. So no method on
// doubles can promise better than a few eps (1 + x^2) in the log mass, and
// 64 of them leave room for the handful of roundings a method takes.
double location_tolerance(double a, double b) {
  const double m = std::max(std::isfinite(a) ? std::fabs(a) : 0.0,
                            std::isfinite(b) ? std::fabs(b) : 0.0);
  return 64 * eps * (1 + m * m);
}

// ---------------------------------------------------------------------------
// log_mass

TEST(TiltingLogMass, MatchesLongDoubleErfcOnWideIntervals) {
  const double cases[][2] = {
      {-1, 1},     {-inf, 0},   {0, inf},     {-inf, inf}, {-2, 3},       {-0.1, 30},
      {0.5, 2},    {-3, -0.5},  {2, 2.5},     {-inf, -5},  {3, 8},        {-8, 8},
      {-37, 37},   {40, 41},     {-41, -40},  {1, 1.02},     {-0.006, 0.006},
      {5, 5.01},   {0, 0.011},  {-1e-3, 20},  {10, inf},   {-inf, -1e-3}, {1e-3, 1e-3 + 0.02},
      {0, 0.3},
  };
  for (const auto &c : cases) {
    const double a = c[0], b = c[1];
    SCOPED_TRACE(interval(a, b));
    const long double expected = std::log(reference_mass(a, b));
    // Where the mass is a difference of distribution values, that
    // difference loses the cancellation factor's share of digits, on top of
    // the location's sensitivity.
    const double tolerance =
        location_tolerance(a, b) * (1 + static_cast<double>(cancellation(a, b)));
    EXPECT_NEAR(tilting::log_mass(a, b), static_cast<double>(expected), tolerance);
  }
}

TEST(TiltingLogMass, FarTailsAreRsPnormAndItsAsymptoticSeries) {
  const double pi = 3.14159265358979323846;
  for (double a : {10.0, 40.0, 100.0, 1e3, 1e5}) {
    SCOPED_TRACE(show(a));
    const double r = pnorm5(a, 0.0, 1.0, 0, 1);
    // One-sided: nothing to subtract, so R's value itself, to the bit.
    EXPECT_EQ(bits(tilting::log_mass(a, inf)), bits(r));
    EXPECT_EQ(bits(tilting::log_mass(-inf, -a)), bits(r));
    // log Q(a) = -a^2/2 - log(a sqrt(2 pi)) + log(1 - 1/a^2 + 3/a^4 - 15/a^6 + ...):
    // the series alternates, so it stops short of the truth by less than
    // the first term left out, 105 / a^8, which moves its log by that over
    // the sum; the value's own rounding adds a few eps of it.
    const long double A = a, A2 = A * A;
    const long double sum = 1 - 1 / A2 + 3 / (A2 * A2) - 15 / (A2 * A2 * A2);
    const long double series =
        -A2 / 2 - std::log(A * std::sqrt(2 * static_cast<long double>(pi))) + std::log(sum);
    const double tolerance =
        static_cast<double>(105 / (A2 * A2 * A2 * A2) / sum) + 4 * eps * std::fabs(r);
    EXPECT_NEAR(tilting::log_mass(a, inf), static_cast<double>(series), tolerance);
  }
}

TEST(TiltingLogMass, IsSymmetricUnderMirroring) {
  const double cases[][2] = {
      {-1, 1},   {-inf, 0.3},  {0.2, inf},    {-2, 3},         {0.5, 2},      {40, 41},
      {1e5, inf}, {1, 1.02},   {-1e-9, 2e-9}, {5, 5 + 1e-6},   {-0.3, -0.2},  {39.99, 40.01},
      {0, 1},    {-inf, inf},  {7, 7.5},      {-1e-3, 1e-3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(interval(c[0], c[1]));
    EXPECT_EQ(bits(tilting::log_mass(c[0], c[1])), bits(tilting::log_mass(-c[1], -c[0])));
  }
}

TEST(TiltingLogMass, NarrowIntervalsMatchGaussLegendre) {
  std::vector<std::pair<double, double>> cases = {
      {0, 1e-300}, {-1e-300, 1e-300}, {-5e-324, 5e-324}, {1e-300, 3e-300}};
  for (double mid : {0.0, 1.0, 5.0, 40.0}) {
    for (int e = 3; e <= 15; ++e) {
      const double width = std::pow(10.0, -e);
      cases.push_back({mid - width / 2, mid + width / 2});
    }
  }
  for (const auto &[a, b] : cases) {
    SCOPED_TRACE(interval(a, b));
    if (a == b) {  // a width below the midpoint's resolution
      EXPECT_EQ(tilting::log_mass(a, b), -inf);
      continue;
    }
    // Logs as large as log(1e-300) carry their own rounding, a few eps.
    const double expected = static_cast<double>(reference_narrow_log_mass(a, b));
    EXPECT_NEAR(tilting::log_mass(a, b), expected,
                location_tolerance(a, b) + 4 * eps * std::fabs(expected));
  }
}

TEST(TiltingLogMass, EmptyIntervalsHaveNoMassAndReversedOnesNone) {
  for (double a : {0.0, -0.0, 1.0, -3.0, 40.0, 1e300, inf, -inf}) {
    SCOPED_TRACE(show(a));
    EXPECT_EQ(tilting::log_mass(a, a), -inf);
  }
  const double reversed[][2] = {{1, 0}, {0, -1e-300}, {inf, -inf}, {41, 40}, {2, 2 - 1e-15},
                                {0, std::nan("")}, {std::nan(""), 1}};
  for (const auto &c : reversed) {
    SCOPED_TRACE(interval(c[0], c[1]));
    EXPECT_TRUE(std::isnan(tilting::log_mass(c[0], c[1])));
  }
}

// ---------------------------------------------------------------------------
// invert

TEST(TiltingInvert, GivesThePointWithTheAskedShareOfTheMass) {
  const double cases[][2] = {
      // central and one-sided
      {-1, 2}, {-inf, inf}, {-inf, 0.5}, {-0.5, inf}, {0.3, 4}, {-4, -0.3}, {2, inf}, {-inf, -3},
      {-0.1, 0.05}, {1, 1.02}, {-0.006, 0.006},
      // far tails, where R's quantile needs polishing
      {40, inf}, {40, 40.5}, {200, inf}, {-inf, -200}, {1e4, inf}, {1e4, 1e4 + 1e-3},
      // narrow
      {-1e-6, 1e-6}, {0, 1e-8}, {-1e-300, 1e-300}, {-2e-3, 1e-3}, {1, 1 + 1e-9}, {5, 5.001},
      {40, 40 + 1e-5},
  };
  const double shares[] = {1e-12, 1e-6, 0.01, 0.123456789, 0.3, 0.5 - 1e-9, 0.5,
                           0.5 + 1e-9, 0.7, 0.99, 1 - 1e-6, 1 - 1e-12};
  for (const auto &c : cases) {
    const double a = c[0], b = c[1];
    const double lm = tilting::log_mass(a, b);
    for (double u : shares) {
      SCOPED_TRACE(interval(a, b) + " at " + show(u));
      const tilting::Piece p = tilting::invert(a, b, u);
      EXPECT_EQ(bits(p.log_mass), bits(lm));
      ASSERT_GE(p.x, a);
      ASSERT_LE(p.x, b);
      // x is a double, so its share is resolved no finer than its ulp:
      // the check is that within two ulps of x lies a point of share u.
      // The share is taken from the nearer end, where it is small. A
      // sampler needs it to absolute accuracy (the draw's law is off by
      // that much). For an interval across 0 the share is found from
      // distribution values near 1/2, whose rounding over the mass costs
      // up to about 60 eps when the interval is just too wide to be
      // narrow (0.01 wide, mass 0.004): so 128 eps. A share measured (or
      // found) as a difference of log masses is off by their rounding, a
      // few eps of their size.
      const double lo = std::max(a, std::nextafter(std::nextafter(p.x, -inf), -inf));
      const double hi = std::min(b, std::nextafter(std::nextafter(p.x, inf), inf));
      const bool below = u <= 0.5;
      const double target = below ? u : 1 - u;
      // The share on the near side of the bracket's nearer and farther ends.
      const double l_near = below ? tilting::log_mass(a, lo) - lm : tilting::log_mass(hi, b) - lm;
      const double l_far = below ? tilting::log_mass(a, hi) - lm : tilting::log_mass(lo, b) - lm;
      const double tolerance = 128 * eps + 4 * eps * (std::fabs(l_far + lm) + std::fabs(lm));
      EXPECT_LE(std::exp(l_near), target + tolerance);
      EXPECT_GE(std::exp(l_far), target - tolerance);
    }
  }
}

// ---------------------------------------------------------------------------
// The factor

// A covariance with correlations of every size and variances from 0.01
// to 100: A A' / k plus a ridge that keeps every pivot well above the
// tolerance, scaled.
std::vector<double> random_covariance(int k, Stream &s) {
  const std::size_t K = static_cast<std::size_t>(k);
  std::vector<double> A(K * K), S(K * K), sd(K);
  for (double &x : A) x = 2 * s.uniform() - 1;
  for (double &x : sd) x = std::pow(10.0, 2 * s.uniform() - 1);
  for (std::size_t i = 0; i < K; ++i) {
    for (std::size_t j = 0; j < K; ++j) {
      double v = 0;
      for (std::size_t t = 0; t < K; ++t) v += A[i * K + t] * A[j * K + t];
      v = v / k + (i == j ? 0.05 : 0.0);
      S[i + K * j] = v * sd[i] * sd[j];
    }
  }
  return S;
}

// Bounds of every kind: one-sided either way, two-sided, and none.
void random_box(int k, const std::vector<double> &S, Stream &s, std::vector<double> &lower,
                std::vector<double> &upper) {
  lower.assign(k, -inf);
  upper.assign(k, inf);
  for (int i = 0; i < k; ++i) {
    const double sd = std::sqrt(S[i + static_cast<std::size_t>(k) * i]);
    switch (static_cast<int>(4 * s.uniform())) {
      case 0: lower[i] = sd * (3 * s.uniform() - 1); break;
      case 1: upper[i] = sd * (1 - 3 * s.uniform()); break;
      case 2:
        lower[i] = sd * (3 * s.uniform() - 2);
        upper[i] = lower[i] + sd * (0.3 + 2 * s.uniform());
        break;
      default: break;
    }
  }
}

// A box: its covariance (by columns) and bounds.
struct Problem {
  std::string name;
  std::vector<double> sigma, lower, upper;
};

// A factor with its own arrays.
struct Box {
  int k = 0, status = -1;
  std::vector<double> rows, scale, lower, upper;
  std::vector<int> order;
  tilting::Factor f{};
};

Box make_box(std::vector<double> sigma, const std::vector<double> &lower,
             const std::vector<double> &upper) {
  Box b;
  b.k = static_cast<int>(lower.size());
  const std::size_t K = static_cast<std::size_t>(b.k);
  b.rows.assign(K * K, std::nan(""));
  b.scale.assign(K, std::nan(""));
  b.lower.assign(K, std::nan(""));
  b.upper.assign(K, std::nan(""));
  b.order.assign(K, -1);
  b.f = tilting::Factor{b.k, b.rows.data(), b.scale.data(), b.lower.data(), b.upper.data(),
                        b.order.data()};
  std::vector<double> work(3 * K);
  b.status = tilting::factor(b.k, sigma.data(), lower.data(), upper.data(), b.f, work.data());
  return b;
}

TEST(TiltingFactor, RebuildsTheReorderedCovarianceAndBox) {
  Stream s{20240917};
  for (int k = 1; k <= 30; ++k) {
    SCOPED_TRACE("k = " + std::to_string(k));
    const std::size_t K = static_cast<std::size_t>(k);
    const std::vector<double> S = random_covariance(k, s);
    std::vector<double> lower, upper;
    random_box(k, S, s, lower, upper);
    const Box b = make_box(S, lower, upper);
    ASSERT_EQ(b.status, 0);
    std::vector<int> sorted = b.order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> identity(K);
    std::iota(identity.begin(), identity.end(), 0);
    ASSERT_EQ(sorted, identity);
    // The first variable placed is the one whose own interval holds the
    // least mass.
    double least = inf;
    int tightest = -1;
    for (int i = 0; i < k; ++i) {
      const double sd = std::sqrt(S[i + K * i]);
      const double lm = tilting::log_mass(lower[i] / sd, upper[i] / sd);
      if (lm < least) least = lm, tightest = i;
    }
    EXPECT_EQ(b.order[0], tightest);
    // L = diag(scale) (I + rows), and L L' = S[order, order]. A Cholesky
    // factor's backward error is below (k + 1) eps |L| |L'|, and |L| |L'|
    // is at most sqrt(S_ii S_jj); the scaling adds two roundings.
    std::vector<double> L(K * K, 0.0);
    for (std::size_t i = 0; i < K; ++i) {
      EXPECT_GT(b.scale[i], 0);
      for (std::size_t j = i; j < K; ++j) EXPECT_EQ(b.rows[i * K + j], 0.0);
      for (std::size_t j = 0; j < i; ++j) L[i * K + j] = b.scale[i] * b.rows[i * K + j];
      L[i * K + i] = b.scale[i];
    }
    for (std::size_t i = 0; i < K; ++i) {
      const std::size_t oi = static_cast<std::size_t>(b.order[i]);
      for (std::size_t j = 0; j <= i; ++j) {
        const std::size_t oj = static_cast<std::size_t>(b.order[j]);
        long double v = 0;
        for (std::size_t t = 0; t < K; ++t) {
          v += static_cast<long double>(L[i * K + t]) * L[j * K + t];
        }
        const double size = std::sqrt(S[oi + K * oi] * S[oj + K * oj]);
        EXPECT_NEAR(static_cast<double>(v), S[oi + K * oj], 4 * (k + 3) * eps * size)
            << "at (" << i << ", " << j << ")";
      }
      // The bounds over the scale, infinities kept.
      const double lo = lower[oi], up = upper[oi];
      if (std::isinf(lo)) EXPECT_EQ(b.lower[i], lo);
      else EXPECT_NEAR(b.lower[i] * b.scale[i], lo, 2 * eps * std::fabs(lo));
      if (std::isinf(up)) EXPECT_EQ(b.upper[i], up);
      else EXPECT_NEAR(b.upper[i] * b.scale[i], up, 2 * eps * std::fabs(up));
    }
    // to_box maps the unit vectors of the factor's frame onto the columns
    // of L, in the box's own order: so its images of the identity are a
    // square root of S itself.
    std::vector<double> identity_draws(K * K, 0.0), y(K * K);
    for (std::size_t i = 0; i < K; ++i) identity_draws[i * K + i] = 1.0;
    tilting::to_box(b.f, k, identity_draws.data(), nullptr, y.data());
    for (std::size_t p = 0; p < K; ++p) {
      for (std::size_t q = 0; q < K; ++q) {
        long double v = 0;
        for (std::size_t t = 0; t < K; ++t) {
          v += static_cast<long double>(y[t * K + p]) * y[t * K + q];
        }
        const double size = std::sqrt(S[p + K * p] * S[q + K * q]);
        EXPECT_NEAR(static_cast<double>(v), S[p + K * q], 4 * (k + 3) * eps * size)
            << "to_box at (" << p << ", " << q << ")";
      }
    }
  }
}

TEST(TiltingFactor, PlacesTheTightestIntervalGivenThosePlacedNext) {
  // y0 in [-0.5, 3] holds the least mass (0.69 against 0.73 and 0.76) and
  // comes first; given it at its truncated mean, about 0.5, the one of y1
  // and y2 that rises with it has its interval cut to about 0.6 or 0.7 of
  // the mass, the other widened to 0.99. In the second case that reverses
  // their marginal order: so the order shows that the conditional masses
  // are used, and at a mean of the right sign (the interval spans 0, so
  // a mean of the wrong sign is not saved by clamping it into [a, b]).
  struct Case {
    std::string name;
    double c1, c2;  // covariances of y1 and y2 with y0
    std::vector<int> order;
  };
  const Case cases[] = {
      {"y1 cut", 0.9, -0.9, {0, 1, 2}},
      {"y2 cut", -0.9, 0.9, {0, 2, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // y1 = c1 y0 + e1 and y2 = c2 y0 + e2, e1 and e2 independent: the
    // variables listed y1, y2, y0, so that placing y0 first is a swap.
    const double v = 1 - 0.81;
    const std::vector<double> sigma = {c.c1 * c.c1 + v, c.c1 * c.c2, c.c1,
                                       c.c1 * c.c2, c.c2 * c.c2 + v, c.c2,
                                       c.c1, c.c2, 1.0};
    const Box b = make_box(sigma, {-inf, -inf, -0.5}, {0.6, 0.7, 3});
    ASSERT_EQ(b.status, 0);
    std::vector<int> order;  // by the variables' names
    for (int i : b.order) order.push_back(i == 2 ? 0 : i + 1);
    EXPECT_EQ(order, c.order);
  }
}

TEST(TiltingFactor, DependentRowsAreRefusedAtTheStepTheyShow) {
  struct Case {
    std::string name;
    std::vector<double> sigma;  // by columns
    int status;                 // 1 + the step, or 0
  };
  const double near = 1 - 1e-14, apart = 1 - 1e-10;  // pivots 2e-14 and 2e-10
  const Case cases[] = {
      {"a variable twice", {1, 1, 1, 1}, 2},
      {"no variance", {1, 0, 0, 0}, 2},
      {"the third the sum of the others", {1, 0, 1, 0, 1, 1, 1, 1, 2}, 3},
      {"a pivot below the tolerance", {1, near, near, 1}, 2},
      {"a pivot above it", {1, apart, apart, 1}, 0},
      {"a scaled copy among four", {4, 0.5, 0, 2, 0.5, 1, 0.2, 0.25, 0, 0.2, 1, 0,
                                    2, 0.25, 0, 1}, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int k = static_cast<int>(std::lround(std::sqrt(c.sigma.size())));
    const Box b = make_box(c.sigma, std::vector<double>(k, -1.0), std::vector<double>(k, 2.0));
    EXPECT_EQ(b.status, c.status);
  }
}

// The Gram matrix G G' of m rows of d columns (rank d when m > d), and a
// box for it of every kind of bound.
Problem rows_problem(const std::string &name, int m, int d, Stream &s) {
  const std::size_t M = static_cast<std::size_t>(m), D = static_cast<std::size_t>(d);
  std::vector<double> G(M * D), S(M * M);
  for (double &x : G) x = 2 * s.uniform() - 1;
  for (std::size_t i = 0; i < M; ++i) {
    for (std::size_t j = 0; j < M; ++j) {
      double v = 0;
      for (std::size_t t = 0; t < D; ++t) v += G[i * D + t] * G[j * D + t];
      S[i + M * j] = v;
    }
  }
  Problem p{name, S, {}, {}};
  random_box(m, S, s, p.lower, p.upper);
  return p;
}

// The rows `pick` of a problem, in that order.
Problem sub_problem(const Problem &p, const std::vector<int> &pick) {
  const std::size_t M = p.lower.size(), N = pick.size();
  Problem q{p.name, std::vector<double>(N * N), {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    q.lower.push_back(p.lower[pick[i]]);
    q.upper.push_back(p.upper[pick[i]]);
    for (std::size_t j = 0; j < N; ++j) q.sigma[i + N * j] = p.sigma[pick[i] + M * pick[j]];
  }
  return q;
}

TEST(TiltingFactor, ChoosesAMaximalIndependentSetOfRowsInItsOwnOrder) {
  Stream s{2027};
  std::vector<std::pair<Problem, int>> cases;  // with the rank
  for (int k : {1, 4, 9}) {
    Problem p{"independent, k = " + std::to_string(k), random_covariance(k, s), {}, {}};
    random_box(k, p.sigma, s, p.lower, p.upper);
    cases.push_back({p, k});
  }
  cases.push_back({rows_problem("7 rows of rank 3", 7, 3, s), 3});
  cases.push_back({rows_problem("24 rows of rank 12", 24, 12, s), 12});
  cases.push_back({rows_problem("5 rows of rank 1", 5, 1, s), 1});
  {  // a row twice and a row scaled: spanned exactly
    Problem p{"copies", {1, 1, 0.5, 0.3, 1, 1, 0.5, 0.3, 0.5, 0.5, 0.25, 0.15, 0.3, 0.3, 0.15, 1},
              {-1, 0, -inf, 1}, {0.5, inf, 0.2, 2}};
    cases.push_back({p, 2});
  }
  for (const auto &[p, rank] : cases) {
    SCOPED_TRACE(p.name);
    const int m = static_cast<int>(p.lower.size());
    const std::size_t M = static_cast<std::size_t>(m);
    std::vector<double> sigma = p.sigma, rows(M * M), scale(M), lower(M), upper(M), work(3 * M);
    std::vector<int> order(M, -1);
    const tilting::Factor f{m, rows.data(), scale.data(), lower.data(), upper.data(), order.data()};
    int placed = -1;
    ASSERT_EQ(tilting::factor(m, sigma.data(), p.lower.data(), p.upper.data(), f, work.data(),
                              &placed),
              0);
    EXPECT_EQ(placed, rank);
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> identity(M);
    std::iota(identity.begin(), identity.end(), 0);
    ASSERT_EQ(sorted, identity);
    // The rows chosen are independent, and factored alone they keep the
    // order they were chosen in: the rows left out never took part.
    const std::vector<int> chosen(order.begin(), order.begin() + placed);
    const Problem sub = sub_problem(p, chosen);
    const Box b = make_box(sub.sigma, sub.lower, sub.upper);
    ASSERT_EQ(b.status, 0);
    std::vector<int> kept(static_cast<std::size_t>(placed));
    std::iota(kept.begin(), kept.end(), 0);
    EXPECT_EQ(b.order, kept);
    // Every row left out is spanned by the chosen: adding it breaks down.
    for (int r = placed; r < m; ++r) {
      std::vector<int> more = chosen;
      more.push_back(order[r]);
      const Problem q = sub_problem(p, more);
      EXPECT_NE(make_box(q.sigma, q.lower, q.upper).status, 0) << "row " << order[r];
    }
    // Rows that are independent are all chosen, in the plain factor's order.
    if (rank == m) {
      EXPECT_EQ(order, make_box(p.sigma, p.lower, p.upper).order);
    }
  }
}

// ---------------------------------------------------------------------------
// The minimax solution

struct Solved {
  Box box;
  double nu = 0;
  std::vector<double> x, mu;
  tilting::Tilt tilt{};
  bool converged = false;
};

Solved solve(Box box, double nu) {
  Solved s;
  s.box = std::move(box);
  s.box.f.rows = s.box.rows.data();
  s.box.f.scale = s.box.scale.data();
  s.box.f.lower = s.box.lower.data();
  s.box.f.upper = s.box.upper.data();
  s.box.f.order = s.box.order.data();
  s.nu = nu;
  const int k = s.box.k;
  s.x.assign(std::max(k - 1, 1), 0.0);
  s.mu.assign(std::max(k - 1, 1), 0.0);
  s.tilt.nu = nu;
  s.tilt.x = s.x.data();
  s.tilt.mu = s.mu.data();
  s.tilt.r = s.tilt.eta = nu > 0 ? std::sqrt(nu) : 0.0;
  std::vector<double> work(tilting::solve_work(k));
  s.converged = tilting::solve(s.box.f, s.tilt, work.data());
  return s;
}

// Equal correlation rho between k variables of unit variance.
std::vector<double> equicorrelated(int k, double rho) {
  const std::size_t K = static_cast<std::size_t>(k);
  std::vector<double> S(K * K, rho);
  for (std::size_t i = 0; i < K; ++i) S[i + K * i] = 1.0;
  return S;
}

// Boxes for the solver: random ones, and tail orthants where the proposal
// must move far from the law's centre.
std::vector<Problem> solver_problems() {
  std::vector<Problem> out;
  Stream s{77};
  for (int k : {2, 3, 5, 8, 13, 20}) {
    Problem p{"random, k = " + std::to_string(k), random_covariance(k, s), {}, {}};
    random_box(k, p.sigma, s, p.lower, p.upper);
    out.push_back(p);
  }
  for (int k : {2, 6, 12}) {
    out.push_back({"tail orthant, k = " + std::to_string(k), equicorrelated(k, 0.5),
                   std::vector<double>(k, 2.5), std::vector<double>(k, inf)});
  }
  {  // a two-sided box in the tail, of negatively correlated variables
    Problem p{"far box, k = 4", equicorrelated(4, -0.2), std::vector<double>(4, 4.0),
              std::vector<double>(4, 4.5)};
    out.push_back(p);
  }
  return out;
}

TEST(TiltingSolve, StopsWherePsiIsStationaryAndASaddle) {
  for (const Problem &p : solver_problems()) {
    for (double nu : {0.0, 1.0, 3.0, 10.0}) {
      SCOPED_TRACE(p.name + ", nu = " + show(nu));
      Solved s = solve(make_box(p.sigma, p.lower, p.upper), nu);
      ASSERT_EQ(s.box.status, 0);
      ASSERT_TRUE(s.converged);
      EXPECT_TRUE(s.tilt.converged);
      EXPECT_LT(s.tilt.gradient, tilting::GRADIENT_TOLERANCE);
      // Newton's steps converge fast near the solution: at most 10 steps
      // here; more than 25 means the steps no longer follow psi's Jacobian.
      EXPECT_LE(s.tilt.iterations, 25);
      ASSERT_TRUE(std::isfinite(s.tilt.psi));
      const int k = s.box.k;
      std::vector<double> work(tilting::solve_work(k));
      EXPECT_EQ(bits(tilting::psi(s.box.f, s.tilt, work.data())), bits(s.tilt.psi));
      // Each coordinate of the point and the shift (and, for the t, r and
      // eta): its central difference of psi must be ~0, as the gradient the
      // solver reports. With h = 1e-5 the truncation (h^2 / 6 times the
      // third derivative) is near 1e-10, and psi's rounding (k log masses,
      // each to a few tens of eps) over h at most 3e-8 here: 1e-6 is far
      // above both, and far below what a wrong term in the gradient leaves
      // (the solution moves, and psi's slope there is of the term's size).
      // Second differences with step 1e-3 (h^2 psi'', at least 5e-10 here
      // against rounding near 1e-14) must show psi concave in the point
      // and convex in the shift: a saddle, whose value bounds the weights.
      struct Coordinate {
        std::string name;
        double *value;
        bool concave;
      };
      std::vector<Coordinate> coordinates;
      for (int i = 0; i < k - 1; ++i) {
        coordinates.push_back({"x" + std::to_string(i), &s.x[i], true});
        coordinates.push_back({"mu" + std::to_string(i), &s.mu[i], false});
      }
      if (nu > 0) {
        coordinates.push_back({"r", &s.tilt.r, true});
        coordinates.push_back({"eta", &s.tilt.eta, false});
      }
      for (const Coordinate &c : coordinates) {
        SCOPED_TRACE(c.name);
        const double v = *c.value;
        auto at = [&](double d) {
          *c.value = v + d;
          const double out = tilting::psi(s.box.f, s.tilt, work.data());
          *c.value = v;
          return out;
        };
        const double h = 1e-5 * std::max(1.0, std::fabs(v));
        EXPECT_NEAR((at(h) - at(-h)) / (2 * h), 0.0, 1e-6);
        const double h2 = 1e-3 * std::max(1.0, std::fabs(v));
        const double second = (at(h2) + at(-h2)) - 2 * s.tilt.psi;
        if (c.concave) EXPECT_LE(second, 1e-12 * (1 + std::fabs(s.tilt.psi)));
        else EXPECT_GT(second, 0.0);
      }
    }
  }
}

TEST(TiltingSolve, PsiBoundsTheLogWeightOfEveryProposal) {
  // The accept-reject draws accept with probability exp(log w - psi):
  // psi must bound every log weight. Rounding of psi's sums (terms of size
  // up to |psi| + 1) allows 1e-12 of that.
  const std::vector<std::string> chosen = {"random, k = 3", "random, k = 20",
                                           "tail orthant, k = 6", "far box, k = 4"};
  Stream s{4242};
  for (const Problem &p : solver_problems()) {
    if (std::find(chosen.begin(), chosen.end(), p.name) == chosen.end()) continue;
    for (double nu : {0.0, 1.0, 3.0, 10.0}) {
      SCOPED_TRACE(p.name + ", nu = " + show(nu));
      Solved sv = solve(make_box(p.sigma, p.lower, p.upper), nu);
      ASSERT_TRUE(sv.converged);
      const int n = 10000;
      const int dims = tilting::uniforms_per_sample(sv.box.f, sv.tilt, true);
      const std::size_t K = static_cast<std::size_t>(sv.box.k);
      std::vector<double> u(static_cast<std::size_t>(n) * dims), logw(n), draws(n * K), radii(n);
      std::vector<double> work(K * tilting::BLOCK);
      for (double &x : u) x = s.uniform();
      tilting::log_weights(sv.box.f, sv.tilt, n, u.data(), true, logw.data(), draws.data(),
                           radii.data(), work.data(), false);
      const double bound = sv.tilt.psi + 1e-12 * (1 + std::fabs(sv.tilt.psi));
      double most = -inf;
      for (double w : logw) most = std::max(most, w);
      EXPECT_LE(most, bound) << "psi " << show(sv.tilt.psi);
      // And the bound is close, or the draws would be rejected nearly
      // always: the tilting makes the weight nearly constant, so the best
      // of 10^4 proposals has an acceptance probability above 1/e (seen
      // here: above 0.93).
      EXPECT_GT(most, sv.tilt.psi - 1);
    }
  }
}

// ---------------------------------------------------------------------------
// The proposal's loop

struct Weights {
  std::vector<double> logw, draws, radii;
};

Weights weigh(const Solved &s, int n, const std::vector<double> &u, bool whole, int engine) {
  const std::size_t K = static_cast<std::size_t>(s.box.k);
  const std::size_t N = static_cast<std::size_t>(n);
  Weights w;
  w.logw.assign(N, std::nan(""));
  if (whole) {
    w.draws.assign(N * K, std::nan(""));
    if (s.nu > 0) w.radii.assign(N, std::nan(""));
  }
  double *draws = whole ? w.draws.data() : nullptr;
  double *radii = whole && s.nu > 0 ? w.radii.data() : nullptr;
  if (engine == 0) {
    tilting::log_weights_plain(s.box.f, s.tilt, n, u.data(), whole, w.logw.data(), draws, radii);
  } else {
    // Past the block's last row the work array holds garbage, as a
    // caller's reused buffer would.
    std::vector<double> work(K * tilting::BLOCK, std::nan(""));
    tilting::log_weights(s.box.f, s.tilt, n, u.data(), whole, w.logw.data(), draws, radii,
                         work.data(), engine == 2);
  }
  return w;
}

TEST(TiltingWeights, BlockedLoopMatchesThePlainOneBitForBit) {
  std::vector<int> engines = {1};
  if (simd::avx2_capable()) engines.push_back(2);
  Stream s{31337};
  for (int k : {1, 2, 5, 64, 65, 200}) {
    const std::vector<double> S = random_covariance(k, s);
    std::vector<double> lower, upper;
    random_box(k, S, s, lower, upper);
    for (double nu : {0.0, 3.0}) {
      Solved sv = solve(make_box(S, lower, upper), nu);
      ASSERT_EQ(sv.box.status, 0);
      for (int n : {1, 15, 16, 17, 100}) {
        // The uniforms of a whole sample: those of the estimator's, then
        // one for the last coordinate.
        const int part = tilting::uniforms_per_sample(sv.box.f, sv.tilt, false);
        const int dims = tilting::uniforms_per_sample(sv.box.f, sv.tilt, true);
        ASSERT_EQ(dims, part + 1);
        std::vector<double> whole_u(static_cast<std::size_t>(n) * dims), part_u;
        for (double &x : whole_u) x = s.uniform();
        for (int i = 0; i < n; ++i) {
          part_u.insert(part_u.end(), whole_u.begin() + static_cast<std::ptrdiff_t>(i) * dims,
                        whole_u.begin() + static_cast<std::ptrdiff_t>(i) * dims + part);
        }
        for (bool whole : {true, false}) {
          SCOPED_TRACE("k = " + std::to_string(k) + ", nu = " + show(nu) + ", n = " +
                       std::to_string(n) + (whole ? ", whole" : ""));
          const std::vector<double> &u = whole ? whole_u : part_u;
          const Weights plain = weigh(sv, n, u, whole, 0);
          for (int engine : engines) {
            SCOPED_TRACE(engine == 2 ? "avx2" : "portable");
            const Weights blocked = weigh(sv, n, u, whole, engine);
            EXPECT_EQ(bits(blocked.logw), bits(plain.logw));
            EXPECT_EQ(bits(blocked.draws), bits(plain.draws));
            EXPECT_EQ(bits(blocked.radii), bits(plain.radii));
          }
          for (double w : plain.logw) ASSERT_TRUE(std::isfinite(w));
        }
        // Drawing the last coordinate too leaves every weight as it was:
        // the estimator integrates that coordinate out.
        EXPECT_EQ(bits(weigh(sv, n, whole_u, true, 0).logw),
                  bits(weigh(sv, n, part_u, false, 0).logw));
      }
    }
  }
}

TEST(TiltingWeights, DrawsMapIntoTheBox) {
  Stream s{555};
  for (int k : {1, 3, 10}) {
    const std::vector<double> S = random_covariance(k, s);
    std::vector<double> lower, upper;
    random_box(k, S, s, lower, upper);
    for (double nu : {0.0, 1.0, 10.0}) {
      SCOPED_TRACE("k = " + std::to_string(k) + ", nu = " + show(nu));
      Solved sv = solve(make_box(S, lower, upper), nu);
      ASSERT_TRUE(sv.converged);
      const int n = 500;
      const std::size_t K = static_cast<std::size_t>(k);
      std::vector<double> u(n * static_cast<std::size_t>(
                                    tilting::uniforms_per_sample(sv.box.f, sv.tilt, true)));
      for (double &x : u) x = s.uniform();
      const Weights w = weigh(sv, n, u, true, 1);
      std::vector<double> y(n * K);
      tilting::to_box(sv.box.f, n, w.draws.data(), nu > 0 ? w.radii.data() : nullptr, y.data());
      const tilting::Factor &f = sv.box.f;
      for (std::size_t t = 0; t < static_cast<std::size_t>(n); ++t) {
        const double *z = w.draws.data() + t * K;
        const double radius = nu > 0 ? w.radii[t] : 1.0;
        for (std::size_t i = 0; i < K; ++i) {
          // Row i's value is z_i plus a sum of i products, z_i drawn from
          // an interval whose ends took the bound times the radius less
          // the shift and that sum: a few roundings of each of those
          // sizes, (k + 4) eps of their total, scaled back.
          double size = std::fabs(z[i]) + (i + 1 < K ? std::fabs(sv.mu[i]) : 0.0);
          for (std::size_t j = 0; j < i; ++j) size += 2 * std::fabs(f.rows[i * K + j] * z[j]);
          for (double bound : {f.lower[i], f.upper[i]}) {
            if (std::isfinite(bound)) size += std::fabs(bound * radius);
          }
          const double slack = (k + 4) * eps * size * f.scale[i] / radius;
          const std::size_t j = static_cast<std::size_t>(f.order[i]);
          const double v = y[t * K + j];
          EXPECT_GE(v, lower[j] - slack) << "sample " << t << ", variable " << j;
          EXPECT_LE(v, upper[j] + slack) << "sample " << t << ", variable " << j;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The estimator

struct Estimate {
  double mean, se;
};

// 16 random shifts of the lattice, each an unbiased estimate: their mean,
// and its standard error from their spread.
Estimate estimate(const Solved &s, int n, std::uint64_t seed) {
  const int dims = tilting::uniforms_per_sample(s.box.f, s.tilt, false);
  std::vector<double> alpha(dims), shift(dims), u(static_cast<std::size_t>(n) * dims), logw(n);
  std::vector<double> work(static_cast<std::size_t>(s.box.k) * tilting::BLOCK);
  tilting::lattice_generator(dims, alpha.data());
  Stream stream{seed};
  const int shifts = 16;
  std::vector<double> each;
  for (int r = 0; r < shifts; ++r) {
    for (double &x : shift) x = stream.uniform();
    tilting::lattice(1, n, dims, alpha.data(), shift.data(), u.data());
    tilting::log_weights(s.box.f, s.tilt, n, u.data(), false, logw.data(), nullptr, nullptr,
                         work.data(), false);
    double sum = 0;
    for (double w : logw) sum += std::exp(w - s.tilt.psi);
    each.push_back(std::exp(s.tilt.psi) * sum / n);
  }
  double mean = 0, spread = 0;
  for (double e : each) mean += e / shifts;
  for (double e : each) spread += (e - mean) * (e - mean) / (shifts - 1);
  return {mean, std::sqrt(spread / shifts)};
}

// The bivariate normal's mass of [l1, u1] x [l2, u2] by 30 panels of
// 12-point Gauss-Legendre over the first variable (finite bounds), the
// second's conditional mass in closed form: an integrand this smooth is
// integrated to long double's rounding.
long double bivariate_reference(const double S[4], const double l[2], const double u[2]) {
  static const Legendre g = gauss_legendre(12);
  const long double s1 = std::sqrt(static_cast<long double>(S[0]));
  const long double slope = S[1] / static_cast<long double>(S[0]);
  const long double sd = std::sqrt(S[3] - S[1] * slope);
  const long double a = l[0] / s1, b = u[0] / s1;  // the first, standardised
  const int panels = 30;
  long double sum = 0;
  for (int p = 0; p < panels; ++p) {
    const long double lo = a + (b - a) * p / panels, hi = a + (b - a) * (p + 1) / panels;
    for (std::size_t i = 0; i < g.node.size(); ++i) {
      const long double z = (lo + hi) / 2 + (hi - lo) / 2 * g.node[i];
      const long double y1 = z * s1;
      const long double lo2 = (l[1] - slope * y1) / sd, hi2 = (u[1] - slope * y1) / sd;
      const long double cond = lo2 > 0 ? upper_tail(lo2) - upper_tail(hi2)
                                       : (1 - upper_tail(-lo2)) - upper_tail(hi2);
      const long double density =
          std::exp(-z * z / 2) / std::sqrt(2 * 3.141592653589793238462643383279502884L);
      sum += (hi - lo) / 2 * g.weight[i] * density * cond;
    }
  }
  return sum;
}

// The t's mass of a box whose coordinates are independent given the radius
// (a diagonal scale; bounds standardised): the chi law's integral of the
// product of the normal's interval masses at the scale r / sqrt(nu), by
// 400 panels of 12-point Gauss-Legendre over r in [0, 16] (the chi
// density beyond is below e^-100 of its peak): each panel spans less than
// 1/25 of the narrowest scale on which the integrand here varies.
long double t_reference(double nu, const std::vector<double> &lower,
                        const std::vector<double> &upper) {
  static const Legendre g = gauss_legendre(12);
  const long double root = std::sqrt(static_cast<long double>(nu));
  const long double log_constant =
      (1 - nu / 2) * std::log(2.0L) - std::lgamma(static_cast<long double>(nu) / 2);
  const int panels = 400;
  const long double top = 16;
  long double sum = 0;
  for (int p = 0; p < panels; ++p) {
    const long double lo = top * p / panels, hi = top * (p + 1) / panels;
    for (std::size_t i = 0; i < g.node.size(); ++i) {
      const long double r = (lo + hi) / 2 + (hi - lo) / 2 * g.node[i];
      long double value = std::exp(log_constant + (nu - 1) * std::log(r) - r * r / 2);
      for (std::size_t j = 0; j < lower.size(); ++j) {
        const long double a = lower[j] * r / root, b = upper[j] * r / root;
        value *= a > 0 ? upper_tail(a) - upper_tail(b)
                       : (1 - upper_tail(-a)) - upper_tail(b);
      }
      sum += (hi - lo) / 2 * g.weight[i] * value;
    }
  }
  return sum;
}

TEST(TiltingEstimator, MatchesProbabilitiesKnownExactly) {
  // Shift estimates are independent and unbiased, so (mean - P) / se is
  // nearly Student's t on 15 degrees of freedom: beyond 4 with probability
  // about 1e-3; the seeds are fixed, so the test cannot flip. The se must
  // also be small, or a noisy estimator would pass: the tilting's relative
  // error, at 1000 points a shift, is far below 1e-3.
  const double pi = 3.14159265358979323846;
  struct Case {
    std::string name;
    std::vector<double> sigma, lower, upper;
    double nu;
    double exact;
  };
  std::vector<Case> cases;
  // Orthant probabilities of an elliptical law depend on the correlations
  // only: the same for the normal and every t.
  const double trivariate = 1.0 / 8 + 3 * std::asin(0.5) / (4 * pi);
  for (double nu : {0.0, 1.0, 3.0, 10.0}) {
    cases.push_back({"orthant, rho = 0.5, k = 3", equicorrelated(3, 0.5), {0, 0, 0},
                     {inf, inf, inf}, nu, trivariate});
  }
  // y1 <= 0 <= y2 is the positive orthant of (-y1, y2), correlated +0.3.
  const double bivariate = 0.25 + std::asin(0.3) / (2 * pi);
  for (double nu : {0.0, 1.0}) {
    cases.push_back({"quadrant, rho = -0.3, k = 2", {2, -0.6, -0.6, 2}, {-inf, 0}, {0, inf}, nu,
                     bivariate});
  }
  {
    const double S[4] = {1, 0.6, 0.6, 2}, l[2] = {-0.5, -1}, u[2] = {1.5, 0.7};
    cases.push_back({"central box, d = 2", {S[0], S[1], S[2], S[3]}, {l[0], l[1]}, {u[0], u[1]},
                     0, static_cast<double>(bivariate_reference(S, l, u))});
  }
  {
    const double S[4] = {1, 0.8, 0.8, 1}, l[2] = {3, 2}, u[2] = {4, 5};
    cases.push_back({"tail box, d = 2", {S[0], S[1], S[2], S[3]}, {l[0], l[1]}, {u[0], u[1]},
                     0, static_cast<double>(bivariate_reference(S, l, u))});
  }
  // The t on one interval: the radius alone carries the estimate. Cauchy's
  // tail is 1/2 - atan(x) / pi; t2's distribution 1/2 + x / (2 sqrt(2 + x^2)).
  cases.push_back({"Cauchy tail, k = 1", {1}, {20}, {inf}, 1, 0.5 - std::atan(20.0) / pi});
  {
    auto t2 = [](double x) { return 0.5 + x / (2 * std::sqrt(2 + x * x)); };
    const double sd = std::sqrt(2.0);
    cases.push_back({"t2 interval, k = 1", {2}, {1}, {4}, 2, t2(4 / sd) - t2(1 / sd)});
  }
  // Independent coordinates given the radius: a one-dimensional integral,
  // itself checked on the closed forms above (to long double's rounding
  // and the quadrature's, far below 1e-14).
  for (std::size_t i = cases.size() - 2; i < cases.size(); ++i) {
    const Case &c = cases[i];
    const double sd = std::sqrt(c.sigma[0]);
    EXPECT_NEAR(static_cast<double>(t_reference(c.nu, {c.lower[0] / sd}, {c.upper[0] / sd})),
                c.exact, 1e-14 * c.exact)
        << c.name;
  }
  cases.push_back({"diagonal t3 box, k = 2", {1, 0, 0, 4}, {2, 2}, {inf, 6}, 3,
                   static_cast<double>(t_reference(3, {2, 1}, {inf, 3}))});
  cases.push_back({"diagonal t10 box, k = 3", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {-1, 0.5, -inf},
                   {1, 2, -1}, 10, static_cast<double>(t_reference(10, {-1, 0.5, -inf},
                                                                   {1, 2, -1}))});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + ", nu = " + show(c.nu) + ", exact " + show(c.exact));
    Solved s = solve(make_box(c.sigma, c.lower, c.upper), c.nu);
    ASSERT_TRUE(s.converged);
    const Estimate e = estimate(s, 1000, 2718281828);
    EXPECT_NEAR(e.mean, c.exact, 4 * e.se);
    EXPECT_LT(e.se, 1e-3 * c.exact);
  }
}

TEST(TiltingEstimator, IndependentBoxesAreExact) {
  // Without correlation the minimax shift is 0 (to the Newton step's
  // rounding) and every weight is the box's probability itself: no spread
  // at all, psi the sum of the intervals' log masses.
  struct Case {
    std::string name;
    std::vector<double> lower, upper, variance;
  };
  const Case cases[] = {
      {"central", {-1, 0, -inf}, {1, inf, 0.5}, {1, 4, 0.25}},
      {"tails", {5, -inf, 3, 6}, {inf, -4, 3.5, 7}, {1, 1, 1, 1}},
      {"one", {-2}, {1}, {9}},
      {"far", {40, -inf}, {inf, -20}, {1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int k = static_cast<int>(c.lower.size());
    const std::size_t K = static_cast<std::size_t>(k);
    std::vector<double> S(K * K, 0.0);
    long double log_exact = 0;
    double tolerance = 0;
    for (std::size_t i = 0; i < K; ++i) {
      S[i + K * i] = c.variance[i];
      const double sd = std::sqrt(c.variance[i]);
      const double a = c.lower[i] / sd, b = c.upper[i] / sd;
      log_exact += std::log(reference_mass(a, b));
      tolerance += location_tolerance(a, b);
    }
    Solved s = solve(make_box(S, c.lower, c.upper), 0);
    ASSERT_TRUE(s.converged);
    EXPECT_NEAR(s.tilt.psi, static_cast<double>(log_exact), tolerance);
    const int n = 40;
    std::vector<double> u(n * static_cast<std::size_t>(
                                  tilting::uniforms_per_sample(s.box.f, s.tilt, false)));
    Stream st{99};
    for (double &x : u) x = st.uniform();
    const Weights w = weigh(s, n, u, false, 1);
    // A shift of a few eps moves each weight by as little.
    for (double lw : w.logw) EXPECT_NEAR(lw, s.tilt.psi, 8 * eps * (1 + std::fabs(s.tilt.psi)));
  }
}

// ---------------------------------------------------------------------------
// Situations that once broke the engine.

// log Q(a) for a beyond sqrt(2 DBL_MAX), about 1.9e154, is below -DBL_MAX:
// R's pnorm gives -inf, and an interval wholly out there has no mass a
// double can show; the difference of two -infs was NaN, and so was the
// point drawn.
TEST(TiltingFarBeyond, IntervalsBeyondTheDoublesTailHaveNoMass) {
  const double cases[][2] = {{1e155, inf}, {1e200, 1e300}, {-inf, -1e155}, {-1e300, -1e200}};
  for (const auto &c : cases) {
    SCOPED_TRACE(interval(c[0], c[1]));
    EXPECT_EQ(tilting::log_mass(c[0], c[1]), -inf);
    const tilting::Piece p = tilting::invert(c[0], c[1], 0.5);
    EXPECT_EQ(p.log_mass, -inf);
    EXPECT_GE(p.x, c[0]);
    EXPECT_LE(p.x, c[1]);
  }
}

// [0, 5e-324] holds 5e-324 phi(0) of mass, log -745.36; its half-width
// underflows to 0.
TEST(TiltingNarrow, ASubnormalWidthStillHasMass) {
  const double b = std::numeric_limits<double>::denorm_min();
  EXPECT_NEAR(tilting::log_mass(0, b), static_cast<double>(reference_narrow_log_mass(0, b)),
              1e-12);
  EXPECT_NEAR(tilting::log_mass(-b, 0), static_cast<double>(reference_narrow_log_mass(0, b)),
              1e-12);
}

// For the Cauchy (nu = 1) in the tail the saddle point has a small radius
// and a far negative eta (here r = 0.0226, eta = -44.2, psi = -5.26). From
// r = eta = sqrt(nu) alone Newton's steps drive r towards 0 with eta near
// -10, where no step lowers the gradient.
TEST(TiltingSolve, ACauchyTailBoxSolves) {
  Solved s = solve(make_box({1, 0, 0, 1}, {20, 20}, {inf, inf}), 1);
  ASSERT_EQ(s.box.status, 0);
  ASSERT_TRUE(s.converged) << "gradient " << s.tilt.gradient << " after "
                           << s.tilt.iterations << " steps, r " << s.tilt.r;
  // Then the estimate, against the radius integral, as the estimator's
  // other cases are judged.
  const double exact = static_cast<double>(t_reference(1, {20, 20}, {inf, inf}));
  const Estimate e = estimate(s, 1000, 2718281828);
  EXPECT_NEAR(e.mean, exact, 4 * e.se);
  EXPECT_LT(e.se, 1e-3 * exact);
}

// ---------------------------------------------------------------------------
// The lattice

TEST(TiltingLattice, GeneratorIsTheFractionalPartsOfRootsOfPrimes) {
  const int primes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47,
                        53, 59, 61, 67, 71, 73, 79, 83, 89, 97, 101, 103, 107, 109, 113};
  const int dims = static_cast<int>(std::size(primes));
  std::vector<double> alpha(dims, std::nan(""));
  tilting::lattice_generator(dims, alpha.data());
  for (int q = 0; q < dims; ++q) {
    SCOPED_TRACE(primes[q]);
    // sqrt is correctly rounded and taking off its integer part is exact:
    // within half an ulp of the root.
    const long double root = std::sqrt(static_cast<long double>(primes[q]));
    const double expected = static_cast<double>(root - std::floor(root));
    EXPECT_NEAR(alpha[q], expected, 0.5 * eps * static_cast<double>(root));
  }
}

TEST(TiltingLattice, PointsAreTheFoldedLatticeStrictlyInsideTheCube) {
  const int dims = 7;
  std::vector<double> alpha(dims);
  tilting::lattice_generator(dims, alpha.data());
  Stream s{8};
  struct Case {
    std::string name;
    long first;
    std::vector<double> shift;
  };
  std::vector<Case> cases = {
      {"no shift, from 0: the cell's corner", 0, std::vector<double>(dims, 0.0)},
      {"half shift, from 0: the fold's centre", 0, std::vector<double>(dims, 0.5)},
      {"shift next to 1", 0, std::vector<double>(dims, 1 - eps / 2)},
      {"far along", 1L << 30, std::vector<double>(dims, 0.25)},
  };
  Case random{"random shift", 1, {}};
  for (int q = 0; q < dims; ++q) random.shift.push_back(s.uniform());
  cases.push_back(random);
  const int n = 300;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> u(static_cast<std::size_t>(n) * dims, std::nan(""));
    tilting::lattice(c.first, n, dims, alpha.data(), c.shift.data(), u.data());
    for (int i = 0; i < n; ++i) {
      for (int q = 0; q < dims; ++q) {
        const double v = u[static_cast<std::size_t>(i) * dims + q];
        ASSERT_GT(v, 0.0) << "point " << i << ", dimension " << q;
        ASSERT_LT(v, 1.0) << "point " << i << ", dimension " << q;
        // |2 frac(i alpha + shift) - 1|, the fold continuous across the
        // cell's edge: the double sum's rounding, eps (i alpha + 1),
        // doubled by the fold.
        const long double t = static_cast<long double>(c.first + i) * alpha[q] + c.shift[q];
        const long double expected = std::fabs(2 * (t - std::floor(t)) - 1);
        const double index = static_cast<double>(c.first + i);
        EXPECT_NEAR(v, static_cast<double>(expected), 4 * eps * (index + 2))
            << "point " << i << ", dimension " << q;
      }
    }
  }
}

}  // namespace
