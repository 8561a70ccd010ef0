// ChainValues, in the chain layer (src/chain/, R-free; calls simd/'s column
// sums): a chain's constraint values, derived from its point. The
// library carries them from move to move by increments, and each increment
// is rounded at the scale of the point and the bounds, so the carried values
// drift from W z - c like a random walk of those roundings. They are
// recomputed from the point whenever that drift could reach the tolerance of
// "inside", and in any case every so many moves, spaced so that recomputing
// costs a small share of the moves themselves. The rule of "inside"
// (row_tolerance, first_outside) is written here once, and every judge of a
// point uses it, the HMC chain's included; W z - c is derived here for the
// chains and the checks of starts and fits (the HMC engine carries its own
// W z, and the rung shares and the start's solver form theirs for their own
// ends).
#include "chain_values.h"

#include "../simd/column_sums.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

namespace {

// Refreshing costs m d, and streams all of W through memory; moves cost
// about 100 + d + m each. This share of the moves' work, on that count,
// goes into refreshing at ordinary scales (memory makes it about twice that
// in time at d = 2000: bench/refresh.R).
constexpr double REFRESH_SHARE = 0.01;

// Never more often than this at ordinary scales: below it, the calls into
// the library, not the refreshes, would cost.
constexpr double REFRESH_MOVES_FLOOR = 1024;

// Each move rounds a constraint value at about eps times the scale of the
// point and the bound; a few such roundings per move.
constexpr double ROUNDINGS_A_MOVE = 4;

}  // namespace

double inside_tolerance(double bound, double size) {
  return INSIDE_ABSOLUTE + INSIDE_ULPS * DBL_EPSILON * (std::fabs(bound) + size);
}

void derive_values(const double *rows, const double *bounds, int m, int d, const double *z,
                   double *values) {
  for (int i = 0; i < m; ++i) values[i] = 0.0;
  add_column_sums(values, m, rows, m, z, 0, d - 1);
  for (int i = 0; i < m; ++i) values[i] = values[i] - bounds[i];
}

double point_size(const double *z, int d) {
  double squares = 0.0;
  for (int u = 0; u < d; ++u) squares = squares + z[u] * z[u];
  if (!std::isinf(squares)) return std::sqrt(squares);
  // Beyond about 1.3e154 the squares overflow, and an infinite size would
  // make every tolerance infinite and any point inside: the size is then
  // taken scaled by the largest entry, and a point with an infinite entry,
  // or whose size itself passes the largest double (entries near it), has
  // none (NaN), so that no value of it counts as inside.
  double largest = 0.0;
  for (int u = 0; u < d; ++u) largest = std::max(largest, std::fabs(z[u]));
  if (std::isinf(largest)) return NAN;
  double scaled = 0.0;
  for (int u = 0; u < d; ++u) scaled = scaled + (z[u] / largest) * (z[u] / largest);
  const double size = std::sqrt(scaled) * largest;
  return std::isinf(size) ? NAN : size;
}

// A row lifted by a factor (clear of the library's rate tolerance) has its
// value and the value's rounding lifted alike: it is judged by its lift.
double row_tolerance(double bound, double length, double size) {
  return length > 0 ? length * inside_tolerance(bound / length, size) : inside_tolerance(bound, size);
}

int first_outside(const double *bounds, const double *lift, const double *values, int m,
                  double size, double margin) {
  for (int i = 0; i < m; ++i) {
    if (!(values[i] <= row_tolerance(bounds[i], lift[i], size) + margin * lift[i])) {
      return i;
    }
  }
  return -1;
}

ChainValues::ChainValues(int d, int m, const double *rows, const double *bounds,
                         const double *scale, const double *lift, double *values)
    : d_(d), m_(m), rows_(rows), bounds_(bounds), scale_(scale), lift_(lift),
      values_(values) {
  if (!rows_) return;
  refresh_every_ = std::max(REFRESH_MOVES_FLOOR,
                            std::ceil(static_cast<double>(m) * d /
                                      (REFRESH_SHARE * (100.0 + d + m))));
}

int ChainValues::start(const double *z) {
  if (!rows_) return -1;
  refresh(z);
  return first_outside(bounds_, lift_, values_, m_, size_, CLAMP_MARGIN);
}

void ChainValues::refresh(const double *z) {
  if (root_ == 1) {
    derive_values(rows_, bounds_, m_, d_, z, values_);
  } else {
    for (int i = 0; i < m_; ++i) values_[i] = 0.0;
    add_column_sums(values_, m_, rows_, m_, z, 0, d_ - 1);
    for (int i = 0; i < m_; ++i) values_[i] = values_[i] - root_ * bounds_[i];
  }
  size_ = point_size(z, d_) / root_;
  squared_size_ = size_ * size_;
  // A point on a face comes back from rounding a little outside it as often
  // as inside. Handed to the library so, its clamp would let the next move
  // step up to CLAMP_MARGIN further out, which far out in the tail, where
  // the law lies within less than that of the face, is most moves: values
  // within the tolerance of "inside" are taken as on the face. Their
  // largest still counts as the violation of a draw made here.
  on_face_ = -INFINITY;
  for (int i = 0; i < m_; ++i) {
    if (values_[i] > 0 && values_[i] <= root_ * row_tolerance(bounds_[i], lift_[i], size_)) {
      const double value = scale_ ? values_[i] / root_ * scale_[i] : values_[i];
      if (value > on_face_) on_face_ = value;
      values_[i] = 0;
    }
  }
  drift_squared_ = 0;
  moves_since_ = 0;
}

// The roundings of the moves are absolute, at the point's size when they
// were made, and the point can come back from far out in a single move:
// so the drift is held to the tolerance of "inside" of a point near the
// mean, whatever the point's size now.
double ChainValues::budget() const {
  if (!rows_) return INFINITY;
  const double per_move = ROUNDINGS_A_MOVE * DBL_EPSILON * DBL_EPSILON * squared_size_;
  const double allowed = INSIDE_ABSOLUTE * INSIDE_ABSOLUTE - drift_squared_;
  const double by_schedule = refresh_every_ - moves_since_;
  // At ordinary sizes the schedule decides, without a division a call.
  if (per_move * by_schedule <= allowed) return std::max(1.0, by_schedule);
  return std::max(1.0, std::min(by_schedule, std::floor(allowed / per_move)));
}

void ChainValues::moved(const double *z, double moves) {
  if (!rows_) return;
  // A value taken as on a face counts for the point it was taken at.
  if (moves > 0) on_face_ = -INFINITY;
  // Squared, without a root or a division a call: the size's square is
  // all the drift needs.
  const double before = squared_size_;
  double squares = 0.0;
  for (int u = 0; u < d_; ++u) squares = squares + z[u] * z[u];
  squared_size_ = root_ == 1 ? squares : squares / (root_ * root_);
  drift_squared_ += moves * ROUNDINGS_A_MOVE * DBL_EPSILON * DBL_EPSILON *
                    std::max(before, squared_size_);
  moves_since_ += moves;
  if (drift_squared_ >= INSIDE_ABSOLUTE * INSIDE_ABSOLUTE || moves_since_ >= refresh_every_) {
    refresh(z);
  }
}

double ChainValues::largest() const {
  double worst = on_face_;
  for (int i = 0; i < m_; ++i) {
    const double value = scale_ ? values_[i] * scale_[i] : values_[i];
    if (value > worst) worst = value;
  }
  return worst;
}

double ChainValues::largest_at(const double *z, double *scratch) const {
  derive_values(rows_, bounds_, m_, d_, z, scratch);
  double worst = -INFINITY;
  for (int i = 0; i < m_; ++i) {
    const double value = scratch[i] * scale_[i];
    if (value > worst) worst = value;
  }
  return worst;
}

void ChainValues::enter(double root) {
  root_ = root;
  for (int i = 0; i < m_; ++i) values_[i] = values_[i] * root;
}

void ChainValues::leave(const double *z) {
  for (int i = 0; i < m_; ++i) values_[i] = values_[i] / root_;
  root_ = 1;
  moved(z, 0);
}
