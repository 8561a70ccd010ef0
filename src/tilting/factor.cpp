// The Cholesky factor of a box's covariance with the variables reordered as
// Genz and Bretz do: at each step the variable whose interval, given the
// expected values of those already placed, holds the least mass comes next.
// The tightest constraints then come first, where the tilted proposal has
// the most freedom to follow them; the reordering changes no probability.
#include "tilting.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tilting {

namespace {

constexpr double LOG_SQRT_2PI = 0.918938533204672741780329736406;

// The mean of the standard normal truncated to [a, b], from its log mass.
double truncated_mean(double a, double b, double lm) {
  const double pa = std::isfinite(a) ? std::exp(-0.5 * a * a - LOG_SQRT_2PI - lm) : 0.0;
  const double pb = std::isfinite(b) ? std::exp(-0.5 * b * b - LOG_SQRT_2PI - lm) : 0.0;
  const double mean = pa - pb;
  // Rounding of a near-empty interval can put the mean outside it.
  return std::min(std::max(mean, a), b);
}

}  // namespace

namespace {

// Rows j and i trade places in everything the factorisation keeps.
void swap_rows(int j, int i, int k, double *sigma, double *left, double *centre, double *L,
               const Factor &out) {
  const std::size_t K = static_cast<std::size_t>(k);
  std::swap(left[j], left[i]);
  std::swap(centre[j], centre[i]);
  std::swap(out.lower[j], out.lower[i]);
  std::swap(out.upper[j], out.upper[i]);
  std::swap(out.order[j], out.order[i]);
  for (int t = 0; t < j; ++t) std::swap(L[K * j + t], L[K * i + t]);
  for (int t = 0; t < k; ++t) std::swap(sigma[t + K * j], sigma[t + K * i]);
  for (int t = 0; t < k; ++t) std::swap(sigma[j + K * t], sigma[i + K * t]);
}

}  // namespace

int factor(int k, double *sigma, const double *lower, const double *upper, const Factor &out,
           double *work, int *placed) {
  double *left = work;           // each variable's variance not yet explained
  double *centre = work + k;     // sum_t L(i, t) z_t over the variables placed
  double *expected = work + 2 * k;
  const std::size_t K = static_cast<std::size_t>(k);
  double *L = out.rows;  // unscaled until the end, diagonal included
  for (std::size_t i = 0; i < K * K; ++i) L[i] = 0.0;
  for (int i = 0; i < k; ++i) {
    left[i] = sigma[i + K * i];
    centre[i] = 0.0;
    out.lower[i] = lower[i];
    out.upper[i] = upper[i];
    out.order[i] = i;
  }
  // With `placed`, rows that the ones placed already span are moved past
  // `end` and left out; without, the first of them is a failure.
  int end = k;
  for (int j = 0; j < end; ++j) {
    if (placed) {
      for (int i = end - 1; i >= j; --i) {
        if (!(left[i] > PIVOT_TOLERANCE * sigma[i + K * i])) swap_rows(i, --end, k, sigma, left, centre, L, out);
      }
      if (j == end) break;
    }
    int pick = j;
    double least = std::numeric_limits<double>::infinity();
    for (int i = j; i < end; ++i) {
      const double s = std::sqrt(std::max(left[i], 0.0));
      const double lm = s > 0 ? log_mass((out.lower[i] - centre[i]) / s,
                                         (out.upper[i] - centre[i]) / s)
                              : 0.0;
      if (lm < least) {
        least = lm;
        pick = i;
      }
    }
    if (pick != j) swap_rows(j, pick, k, sigma, left, centre, L, out);
    const double variance = sigma[j + K * j];
    double pivot = variance;
    for (int t = 0; t < j; ++t) pivot = pivot - L[K * j + t] * L[K * j + t];
    if (!(pivot > PIVOT_TOLERANCE * variance)) {
      if (!placed) return j + 1;
      // Rounding of the running variance let a spanned row through.
      swap_rows(j, --end, k, sigma, left, centre, L, out);
      --j;
      continue;
    }
    const double root = std::sqrt(pivot);
    L[K * j + j] = root;
    for (int i = j + 1; i < k; ++i) {
      double v = sigma[i + K * j];
      for (int t = 0; t < j; ++t) v = v - L[K * i + t] * L[K * j + t];
      const double lij = v / root;
      L[K * i + j] = lij;
      left[i] = left[i] - lij * lij;
    }
    const double a = (out.lower[j] - centre[j]) / root;
    const double b = (out.upper[j] - centre[j]) / root;
    expected[j] = truncated_mean(a, b, log_mass(a, b));
    for (int i = j + 1; i < k; ++i) centre[i] = centre[i] + L[K * i + j] * expected[j];
  }
  if (placed) {
    *placed = end;
    return 0;
  }
  for (int i = 0; i < k; ++i) {
    const double root = L[K * i + i];
    out.scale[i] = root;
    out.lower[i] = out.lower[i] / root;
    out.upper[i] = out.upper[i] / root;
    for (int t = 0; t < i; ++t) L[K * i + t] = L[K * i + t] / root;
    L[K * i + i] = 0.0;
  }
  return 0;
}

}  // namespace tilting
