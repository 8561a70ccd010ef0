/*
 * Checks one Gibbs step through its effects and through the interval it hands to the draw. That
 * interval is not returned, so it is read back from the logged distribution-function calls, which
 * works because the intervals read back here are drawn by inversion. The later tests check the
 * move itself, counts of zero or below, and how the sampler turns its first uniform into a
 * direction. Each test scripts its uniforms just before the call, and expected values repeat the
 * order of operations so that they match to the last bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "bits.h"
#include "draw_truncnorm.h"
#include "sampler.h"
#include "test_host.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();
// An ordered comparison with NaN is false, so a NaN bound can neither tighten the interval nor
// count as violated.
const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The interval a step handed to the draw, read back from the arguments of
// the two distribution-function calls of an inversion.
struct Interval {
  double lower, upper;
};

// `first` is the position of the first of them in the log.
Interval interval_handed_on(double expected_lower, std::size_t first = 0) {
  // The log alone is ambiguous: arguments -1 and -2 come from [-1, -2] drawn from below or from
  // [1, 2] drawn from above. The sign of the expected lower bound settles which, so callers pass
  // it in.
  const auto& calls = test_host::calls();
  EXPECT_GE(calls.size(), first + 2);
  EXPECT_EQ(calls[first].name, "pnorm");
  // Inversion from below is asked Phi(lower), Phi(upper); from above,
  // Phi(-lower), Phi(-upper).
  const double a = calls[first].x, b = calls[first + 1].x;
  if (expected_lower < 0) return {a, b};
  return {-a, -b};
}

}  // namespace

TEST(GibbsStep, IntervalFromTheConstraints) {
  struct Case {
    const char* what;
    double x0;
    std::vector<double> values, rates;
    // Each bound is -value / rate plus the coordinate: value -1.5 at rate 1 from 0.5 gives an
    // upper bound of 2. When both sides are violated, value 1 at rate -1 gives a lower bound of
    // 1.5, which is pulled back to just under 0.5, while the upper bound stays at -0.5.
    double lower, upper;
  } cases[] = {
      {"rate exactly 1e-7 never restricts", 0.5, {5}, {1e-7}, -1e12, 1e12},
      {"rate exactly -1e-7 never restricts", 0.5, {5}, {-1e-7}, -1e12, 1e12},
      {"rate 5e-8 never restricts", 0.5, {5}, {5e-8}, -1e12, 1e12},
      {"rate +0 never restricts", 0.5, {1}, {0.0}, -1e12, 1e12},
      {"rate -0 never restricts", 0.5, {1}, {-0.0}, -1e12, 1e12},
      {"zero over zero never restricts", 0.5, {0}, {0.0}, -1e12, 1e12},
      {"NaN rate never restricts", 0.5, {-1}, {not_a_number}, -1e12, 1e12},
      {"NaN value never restricts", 0.5, {not_a_number}, {1}, -1e12, 1e12},
      {"rate just past the tolerance restricts", 0.5, {-1}, {2e-7}, -1e12, 1.0 / 2e-7 + 0.5},
      {"positive rate bounds from above", 0.5, {-1.5}, {1}, -1e12, 1.5 / 1.0 + 0.5},
      {"negative rate bounds from below", 0.5, {-1.5}, {-1}, 1.5 / -1.0 + 0.5, 1e12},
      {"the tightest bound on each side wins",
       0.5, {-1.5, -0.5, -3, -2}, {1, 1, -1, -2}, 2.0 / -2.0 + 0.5, 0.5 / 1.0 + 0.5},
      {"infinite value of the feasible sign never restricts", 0.5, {-inf}, {1}, -1e12, 1e12},
      {"infinite violated value clamps the upper bound", 0.5, {inf}, {1}, -1e12, 0.5 + 1e-7},
      {"infinite violated value clamps the lower bound", 0.5, {inf}, {-1}, 0.5 - 1e-7, 1e12},
      {"infinite rate puts the bound at the coordinate", 0.5, {-1}, {inf}, -1e12, 0.5},
      {"slightly violated from above: upper moves past the coordinate",
       0.5, {1e-12}, {1}, -1e12, 0.5 + 1e-7},
      {"slightly violated from below: lower moves past the coordinate",
       0.5, {1e-12}, {-1}, 0.5 - 1e-7, 1e12},
      {"violated on both sides: only lower moves, the interval stays inverted",
       0.5, {1, 1}, {1, -1}, 0.5 - 1e-7, -1.0 / 1.0 + 0.5},
      {"a coordinate beyond +1e12 widens the default interval", 2e12, {}, {}, -1e12, 2e12 + 1e-7},
      {"a coordinate beyond -1e12 widens the default interval", -2e12, {}, {}, -2e12 - 1e-7, 1e12},
  };
  // Not const, because the step updates the constraint values in place.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One dimension with direction 1 makes the coordinate along the line equal to x0.
    double state[] = {c.x0};
    const double direction[] = {1.0};
    test_host::script({0.3});
    gibbs_step(state, direction, c.values.data(), c.rates.data(),
               static_cast<int>(c.values.size()), 1);
    const Interval got = interval_handed_on(c.lower);
    EXPECT_EQ(bits(got.lower), bits(c.lower));
    EXPECT_EQ(bits(got.upper), bits(c.upper));
    EXPECT_EQ(test_host::uniforms_left(), 0u);
  }
}

TEST(GibbsStep, MovesStateAndConstraintValuesByTheDrawnDistance) {
  double state[] = {0.3, -0.2};
  const double direction[] = {0.6, 0.8};
  double values[] = {-1.0, -2.0, -0.5};
  // The third rate is within the tolerance, so it sets no bound below, yet its constraint value
  // must still move with the step.
  const double rates[] = {0.7, -0.4, 1e-8};

  // The sum starts at zero and adds one dimension at a time, since another order could round
  // differently. It comes to about 0.02, which puts the interval near [-4.98, 1.449].
  const double projection = 0.0 + 0.6 * 0.3 + 0.8 * -0.2;
  const double lower = 2.0 / -0.4 + projection;
  const double upper = 1.0 / 0.7 + projection;
  test_host::script({0.8});
  const double t = draw_truncnorm(lower, upper);
  const double delta = t - projection;

  // The draw above used up the script, so the same uniform is set again for the step to land on
  // the same t.
  test_host::script({0.8});
  gibbs_step(state, direction, values, rates, 3, 2);

  EXPECT_EQ(bits(std::vector<double>(state, state + 2)),
            bits(std::vector<double>{product_plus(0.6, delta, 0.3), product_plus(0.8, delta, -0.2)}));
  EXPECT_EQ(bits(std::vector<double>(values, values + 3)),
            bits(std::vector<double>{product_plus(0.7, delta, -1.0),
                                     product_plus(-0.4, delta, -2.0),
                                     product_plus(1e-8, delta, -0.5)}));
}

TEST(GibbsStep, WithoutDimensionsTheCoordinateIsZeroAndOnlyValuesMove) {
  for (int n_dims : {0, -3}) {
    SCOPED_TRACE(n_dims);
    // A sentinel: with no dimensions the state must be neither read into the coordinate nor
    // written.
    double state[] = {42.0};
    const double direction[] = {1.0};
    double values[] = {-1.0};
    const double rates[] = {2.0};
    test_host::script({0.4});
    const double t = draw_truncnorm(-1e12, 1.0 / 2.0 + 0.0);
    test_host::script({0.4});
    gibbs_step(state, direction, values, rates, 1, n_dims);
    EXPECT_EQ(state[0], 42.0);
    EXPECT_EQ(bits(values[0]), bits(product_plus(2.0, t - 0.0, -1.0)));
  }
}

TEST(GibbsStep, WithoutConstraintsTheValuesAreNotTouched) {
  for (int n_constraints : {0, -1}) {
    SCOPED_TRACE(n_constraints);
    double state[] = {0.25};
    const double direction[] = {1.0};
    // If this value were read, 42 at rate 1 would put the upper bound at -41.75, below the
    // coordinate, and the interval check would fail as well.
    double values[] = {42.0};
    const double rates[] = {1.0};
    test_host::script({0.6});
    gibbs_step(state, direction, values, rates, n_constraints, 1);
    EXPECT_EQ(values[0], 42.0);
    const Interval got = interval_handed_on(-1e12);
    EXPECT_EQ(got.lower, -1e12);
    EXPECT_EQ(got.upper, 1e12);
  }
}

TEST(SampleTruncnormWhite, FirstUniformPicksDirectionFloorOfUTimesCount) {
  // Three directions along the same axis, told apart by the upper bound
  // their rates give: 1, 2 and 3 above the start at 0.
  const double directions[] = {1.0, 1.0, 1.0};
  const double rates[] = {1.0, 0.5, 1.0 / 3.0};
  struct Case {
    double u;
    // The product is floored: 0.3333333 * 3 is just under 1 and picks 0, while 1.0 / 3.0 * 3
    // rounds to exactly 1 and picks 1. The largest u stays below 3, so the index never runs past
    // the last row.
    int k;
  } cases[] = {{1e-12, 0}, {0.3333333, 0}, {1.0 / 3.0, 1}, {0.5, 1}, {0.7, 2}, {1 - 1e-12, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.u);
    double state[] = {0.0};
    double values[] = {-1.0};
    double samples[] = {0.0};
    const int n_constraints = 1, n_directions = 3, n_dims = 1, n_burnin = 0, n_samples = 1;
    // The order matters: the first uniform picks the direction, the second drives the move.
    test_host::script({c.u, 0.5});
    sample_truncnorm_white(state, values, directions, rates, samples, &n_constraints,
                           &n_directions, &n_dims, &n_burnin, &n_samples);
    // Position 1 skips the logged uniform that picked the direction.
    EXPECT_EQ(interval_handed_on(-1e12, 1).upper, 1.0 / rates[c.k] + 0.0);
    EXPECT_EQ(test_host::uniforms_left(), 0u);
    // With no burn-in and one sample, the recorded row is the state after the only move.
    EXPECT_EQ(samples[0], state[0]);
  }
}
