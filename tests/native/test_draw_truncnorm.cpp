/*
 * Checks draw_truncnorm bit for bit against four formulas written out here: two for the far tails,
 * two that invert the normal distribution function. Each draw runs on one scripted uniform, and
 * the log of host calls then shows which kind of method ran and what it asked. The script has to
 * be set before the draw, and the log read before the next one. Later tests cover the edges: a
 * probability of one half, underflow, and empty or inverted intervals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bits.h"
#include "draw_truncnorm.h"
#include "test_host.h"

// The expected values call these directly, so they add nothing to the log of host calls that the
// tests compare. The arguments are x, mean, standard deviation, lower tail, log scale.
extern "C" double pnorm5(double, double, double, int, int);
extern "C" double qnorm5(double, double, double, int, int);

namespace {

const double inf = std::numeric_limits<double>::infinity();

double Phi(double x) { return pnorm5(x, 0.0, 1.0, 1, 0); }
double Phi_inv(double p) { return qnorm5(p, 0.0, 1.0, 1, 0); }

// The four methods written out from their formulas, for expected values.
double left_tail(double lower, double upper, double u) {
  // The exponential mass that the far end cuts off. On [-11, -11] the exponent is 0 and e is 1, so
  // the logarithm below is log(1) = 0 and the result is upper itself.
  const double e = std::exp(-std::fabs((lower - upper) * upper));
  return std::log(1 - (1 - e) * u) / std::fabs(upper) + upper;
}
// Mirror of left_tail, measured from lower: u near 0 gives lower, u near 1 gives upper.
double right_tail(double lower, double upper, double u) {
  const double e = std::exp(-std::fabs((upper - lower) * lower));
  return lower - std::log(1 - u * (1 - e)) / lower;
}
double from_below(double lower, double upper, double u) {
  const double fl = Phi(lower), fu = Phi(upper);
  // u runs from Phi(lower) to Phi(upper), so a larger u gives a larger draw. At one half and above
  // the quantile is taken of 1 - p and negated, which keeps its argument at or below one half.
  const double p = u * (fu - fl) + fl;
  return p < 0.5 ? Phi_inv(p) : -Phi_inv(1 - p);
}
double from_above(double lower, double upper, double u) {
  // These are upper-tail masses, hence the flipped signs below. Here a larger u gives a smaller
  // draw: on [0, 1], u = 0.1 gives about 0.87, where from_below would give about 0.09.
  const double gl = Phi(-lower), gu = Phi(-upper);
  const double p = u * (gl - gu) + gu;
  return p < 0.5 ? -Phi_inv(p) : Phi_inv(1 - p);
}

double draw_with(double lower, double upper, double u) {
  test_host::script({u});
  const double t = draw_truncnorm(lower, upper);
  EXPECT_EQ(test_host::uniforms_left(), 0u) << "each draw takes exactly one uniform";
  return t;
}

// The names of the host calls made, in order.
std::vector<std::string> call_names() {
  std::vector<std::string> names;
  for (const auto& c : test_host::calls()) names.push_back(c.name);
  return names;
}

}  // namespace

TEST(DrawTruncnorm, MethodIsChosenByWhereTheIntervalLies) {
  struct Case {
    const char* what;
    double lower, upper;
    double (*method)(double, double, double);
  } cases[] = {
      {"wholly below -10", -1e12, -10.5, left_tail},
      {"upper exactly -10 is not a left tail", -1e12, -10.0, from_below},
      {"wholly above 10", 10.5, 1e12, right_tail},
      {"lower exactly 10 is not a right tail", 10.0, 1e12, from_above},
      {"lower exactly 0 inverts from above", 0.0, 1.0, from_above},
      {"lower -0.0 is not below 0", -0.0, 1.0, from_above},
      {"lower just below 0 inverts from below", -1e-300, 1.0, from_below},
      {"no constraint at all", -1e12, 1e12, from_below},
      {"straddling the upper cutoff", 5.0, 20.0, from_above},
      {"straddling the lower cutoff", -20.0, -5.0, from_below},
      {"infinite bounds", -inf, inf, from_below},
  };
  const std::vector<std::string> tail = {"runif"};
  const std::vector<std::string> inversion = {"pnorm", "pnorm", "runif", "qnorm"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (double u : {0.1, 0.5, 0.9}) {
      const double t = draw_with(c.lower, c.upper, u);
      // The log cannot tell the two inversions apart, nor the two tails; the value has to.
      EXPECT_EQ(bits(t), bits(c.method(c.lower, c.upper, u))) << "u = " << u;
      const bool is_tail = c.method == left_tail || c.method == right_tail;
      EXPECT_EQ(call_names(), is_tail ? tail : inversion);
    }
  }
}

TEST(DrawTruncnorm, InversionAsksTheHostWithFixedArgumentsInOrder) {
  struct Case {
    double lower, upper, first_x, second_x;
  } cases[] = {
      {-1.0, 2.0, -1.0, 2.0},  // from below: Phi(lower), then Phi(upper)
      {1.0, 2.0, -1.0, -2.0},  // from above: Phi(-lower), then Phi(-upper)
  };
  for (const auto& c : cases) {
    draw_with(c.lower, c.upper, 0.3);
    const auto& calls = test_host::calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(bits(calls[0].x), bits(c.first_x));
    EXPECT_EQ(bits(calls[1].x), bits(c.second_x));
    for (const auto& call : calls) {
      SCOPED_TRACE(call.name);
      if (call.name == "runif") {
        EXPECT_EQ(call.a, 0.0);
        EXPECT_EQ(call.b, 1.0);
      } else {
        EXPECT_EQ(call.a, 0.0);
        EXPECT_EQ(call.b, 1.0);
        EXPECT_EQ(call.lower_tail, 1);
        EXPECT_EQ(call.log_p, 0);
      }
    }
    // At u = 0.3 the first case gives p = 0.3 * 0.8186 + 0.1587, about 0.404, and the second about
    // 0.064, so the strict bound holds. Exactly one half is tested separately.
    EXPECT_LT(calls[3].x, 0.5) << "the quantile is never asked above one half";
  }
}

// Bits are compared because -0.0 == 0.0 is true, so a plain comparison would pass on either
// branch.
TEST(DrawTruncnorm, ProbabilityOfExactlyOneHalfTakesTheMirroredQuantile) {
  // p = u on the unrestricted line, so u = 0.5 gives p = 0.5 exactly: the
  // second branch returns -qnorm(0.5) = -0.0, the first would give +0.0.
  EXPECT_EQ(bits(draw_with(-1e12, 1e12, 0.5)), bits(-0.0));
  EXPECT_EQ(test_host::calls()[3].x, 0.5);
  // On [0, 0] the mirrored p is 0.5 whatever u: qnorm(1 - 0.5) = +0.0.
  EXPECT_EQ(bits(draw_with(0.0, 0.0, 0.7)), bits(0.0));
}

TEST(DrawTruncnorm, FarTailUnderflowLeavesAnUntruncatedExponential) {
  for (double u : {1e-9, 0.25, 0.75, 1 - 1e-9}) {
    // exp(-(1e12 - 12) * 12) underflows to 0.
    EXPECT_EQ(bits(draw_with(-1e12, -12.0, u)), bits(std::log(1 - u) / 12.0 + -12.0));
    // With e = 0 the far bound drops out of the formula: u = 0.75 gives 12 + 1.386 / 12, about
    // 12.1155.
    EXPECT_EQ(bits(draw_with(12.0, 1e12, u)), bits(12.0 - std::log(1 - u) / 12.0));
  }
}

TEST(DrawTruncnorm, DegenerateIntervals) {
  for (double u : {0.2, 0.8}) {
    EXPECT_EQ(draw_with(-11.0, -11.0, u), -11.0) << "left tail returns the point itself";
    EXPECT_EQ(draw_with(11.0, 11.0, u), 11.0) << "right tail returns the point itself";
    for (double x : {-3.0, -0.4, 0.4, 3.0}) {
      const double t = draw_with(x, x, u);
      EXPECT_EQ(bits(t), bits(x < 0 ? from_below(x, x, u) : from_above(x, x, u)));
      EXPECT_NEAR(t, x, 1e-12) << "inversion gives the point up to the host's precision";
    }
  }
}

TEST(DrawTruncnorm, InvertedIntervalsUseTheFormulasUnchanged) {
  struct Case {
    double lower, upper, low_end, high_end;  // the result lies in [low_end, high_end]
    double (*method)(double, double, double);
  } cases[] = {
      {2.0, 1.0, 1.0, 2.0, from_above},
      {-1.0, -2.0, -2.0, -1.0, from_below},
      {-11.0, -12.0, -13.0, -12.0, left_tail},  // down to 2 upper - lower
      {12.0, 11.0, 12.0, 13.0, right_tail},     // up to 2 lower - upper
  };
  for (const auto& c : cases) {
    for (double u : {0.01, 0.5, 0.99}) {
      const double t = draw_with(c.lower, c.upper, u);
      EXPECT_EQ(bits(t), bits(c.method(c.lower, c.upper, u)));
      // For [-11, -12] the exponent is -|1 * -12| = -12, so the draw runs from -12 down to -12 -
      // 12 / 12 = -13, away from lower. The inversions stay between the two bounds instead.
      EXPECT_GE(t, c.low_end);
      EXPECT_LE(t, c.high_end);
    }
  }
}
