// rung_shares: for whitened draws on one rung of the nested estimator's
// ladder, their slack (the largest of unit_r z - offset_r over the rows a
// level moves, `moved`) and an estimate of the probability that the rung's
// law puts on the next rung, {slack <= next}.
//
// The estimate is the indicator of that event averaged over lines: along a
// fixed direction e through a draw z of the rung's law, the law restricted
// to the line is known (for N(0, I), lambda ~ N(-a, 1) with a = e'z, cut to
// the rung's chord), so the mass of the next rung's chord over the mass of
// the rung's own has the indicator's expectation and at most its variance
// (Rao-Blackwell). Each draw takes `per_draw` directions of the sampler's
// set in turn, chosen by the draw's index alone, never by its value. For a
// t of df degrees of freedom in dimension d, lambda + a is a t of df + d - 1
// degrees of freedom with scale sqrt((df + |z|^2 - a^2) / (df + d - 1)).
//
// The rows' constraint on the rung at level t is unit_r z - offset_r <= t
// for moved rows and <= 0 for the others; `level` = Inf is the whole space
// (the moved rows do not apply). `rates` are the unit rows' rates along
// `directions` (m x k and d x k).
#include "binding.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Beyond this many scale units from the median a tail's probability is
// worked in logarithms; nearer, directly (a tail there is at least 1e-198).
constexpr double LOG_TAIL = 30;

// F(hi) - F(lo) over F(hi0) - F(lo0) for the line's law, F the standard
// normal's or the t's distribution function, [lo, hi] inside [lo0, hi0];
// each difference is formed on the side of the median its chord lies on,
// so that no tail's probability is lost to cancellation. NaN when the
// outer chord has no mass.
double chord_ratio(double lo, double hi, double lo0, double hi0, double df) {
  const auto cdf = [df](double x, bool lower, bool log_p) {
    return df > 0 ? Rf_pt(x, df, lower ? 1 : 0, log_p ? 1 : 0)
                  : Rf_pnorm5(x, 0.0, 1.0, lower ? 1 : 0, log_p ? 1 : 0);
  };
  const auto log_mass = [&](double lo, double hi) {
    if (!(lo < hi)) return -std::numeric_limits<double>::infinity();
    if (lo > 0) {
      const double a = cdf(lo, false, true), b = cdf(hi, false, true);
      return a + std::log1p(-std::exp(b - a));
    }
    if (hi < 0) {
      const double a = cdf(hi, true, true), b = cdf(lo, true, true);
      return a + std::log1p(-std::exp(b - a));
    }
    return std::log1p(-(cdf(lo, true, false) + cdf(hi, false, false)));
  };
  const auto mass = [&](double lo, double hi) {
    if (!(lo < hi)) return 0.0;
    if (lo > 0) return cdf(lo, false, false) - cdf(hi, false, false);
    if (hi < 0) return cdf(hi, true, false) - cdf(lo, true, false);
    return 1 - cdf(lo, true, false) - cdf(hi, false, false);
  };
  if (lo0 > LOG_TAIL || hi0 < -LOG_TAIL) return std::exp(log_mass(lo, hi) - log_mass(lo0, hi0));
  return mass(lo, hi) / mass(lo0, hi0);
}

}  // namespace

SEXP talvenor_rung_shares(SEXP draws, SEXP problem, SEXP levels, SEXP per_draw_, SEXP df_) {
  if (TYPEOF(problem) != VECSXP || XLENGTH(problem) != 5) {
    Rf_error("`problem` must be list(unit, offset, moved, rates, directions)");
  }
  SEXP unit_ = VECTOR_ELT(problem, 0), offset_ = VECTOR_ELT(problem, 1),
       moved_ = VECTOR_ELT(problem, 2), rates_ = VECTOR_ELT(problem, 3),
       directions_ = VECTOR_ELT(problem, 4);
  SEXP unit_dim = Rf_getAttrib(unit_, R_DimSymbol);
  if (TYPEOF(unit_) != REALSXP || TYPEOF(unit_dim) != INTSXP || XLENGTH(unit_dim) != 2) {
    Rf_error("`problem$unit` must be a double matrix");
  }
  const int m = INTEGER(unit_dim)[0];
  const int d = INTEGER(unit_dim)[1];
  check_doubles(offset_, "problem$offset", m);
  if (TYPEOF(moved_) != LGLSXP || XLENGTH(moved_) != m) Rf_error("`problem$moved` must be logical, one a row");
  const int k = check_double_matrix(rates_, "problem$rates", m);
  if (check_double_matrix(directions_, "problem$directions", d) != k || k < 1) {
    Rf_error("`problem$directions` must have a column for each column of the rates");
  }
  SEXP draws_dim = Rf_getAttrib(draws, R_DimSymbol);
  if (TYPEOF(draws) != REALSXP || TYPEOF(draws_dim) != INTSXP || XLENGTH(draws_dim) != 2 ||
      INTEGER(draws_dim)[1] != d) {
    Rf_error("`draws` must be a double matrix with a column a dimension");
  }
  const R_xlen_t n = INTEGER(draws_dim)[0];
  check_doubles(levels, "levels", 2);
  const double level = REAL(levels)[0], next = REAL(levels)[1];
  if (!(next <= level)) Rf_error("`levels` must be the rung's and a lower one");
  const int per_draw = Rf_asInteger(per_draw_);
  if (per_draw < 1) Rf_error("`per_draw` must be a positive whole number");
  const double df = Rf_isNull(df_) ? 0 : Rf_asReal(df_);
  if (!(df >= 0)) Rf_error("`df` must be NULL or positive");

  const double *unit = REAL(unit_), *offset = REAL(offset_), *rates = REAL(rates_),
               *directions = REAL(directions_), *Z = REAL(draws);
  const int *moved = LOGICAL(moved_);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP slack_ = SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, n));
  SEXP share_ = SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, n));
  double *slack = REAL(slack_), *share = REAL(share_);
  std::vector<double> z(d), values(m);
  const double inf = std::numeric_limits<double>::infinity();
  // Each row's bound on the rung and on the next (the whole space leaves
  // the moved rows unbounded), and each rate's inverse with its sign: a
  // row bounds a line's chord above where its rate is positive, below
  // where it is negative, and not at all where it is zero (unless the
  // point lies beyond it, which empties the chord).
  std::vector<double> bound(m), bound_next(m), inverse(static_cast<std::size_t>(m) * k);
  std::vector<char> rising(inverse.size()), falling(inverse.size());
  for (int r = 0; r < m; ++r) {
    bound[r] = moved[r] ? level : 0;
    bound_next[r] = moved[r] ? next : 0;
  }
  for (std::size_t u = 0; u < inverse.size(); ++u) {
    rising[u] = rates[u] > 0;
    falling[u] = rates[u] < 0;
    inverse[u] = rates[u] != 0 ? 1 / rates[u] : 0;
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    double norm2 = 0;
    for (int j = 0; j < d; ++j) {
      z[j] = Z[i + n * j];
      norm2 += z[j] * z[j];
    }
    std::fill(values.begin(), values.end(), 0.0);
    add_column_sums(values.data(), m, unit, m, z.data(), 0, d - 1);
    double g = -inf;
    double *value = values.data();
    for (int r = 0; r < m; ++r) {
      value[r] -= offset[r];
      if (moved[r] && value[r] > g) g = value[r];
    }
    slack[i] = g;
    double sum = 0;
    for (int t = 0; t < per_draw; ++t) {
      const int q = static_cast<int>((i * per_draw + t) % k);
      const double *e = directions + static_cast<std::ptrdiff_t>(d) * q;
      const std::size_t column = static_cast<std::size_t>(m) * q;
      const double *iw = inverse.data() + column;
      const double *top = bound.data(), *top_next = bound_next.data();
      const char *up = rising.data() + column, *down = falling.data() + column;
      double a = 0;
      for (int j = 0; j < d; ++j) a += e[j] * z[j];
      // The chords of the rung and of the next, lambda in [lo, hi].
      double lo = -inf, hi = inf, lo_next = -inf, hi_next = inf;
      bool blocked = false;
      for (int r = 0; r < m; ++r) {
        const double v = value[r];
        const double limit = (top[r] - v) * iw[r], limit_next = (top_next[r] - v) * iw[r];
        hi = up[r] && limit < hi ? limit : hi;
        lo = down[r] && limit > lo ? limit : lo;
        hi_next = up[r] && limit_next < hi_next ? limit_next : hi_next;
        lo_next = down[r] && limit_next > lo_next ? limit_next : lo_next;
        blocked |= !up[r] && !down[r] && v > top_next[r];
      }
      if (blocked) hi_next = -inf;
      lo_next = std::max(lo_next, lo);
      hi_next = std::min(hi_next, hi);
      double ratio;
      if (lo_next <= lo && hi_next >= hi) {
        ratio = 1;  // no face of the next rung crosses this line's chord
      } else if (!(lo_next < hi_next)) {
        ratio = 0;
      } else {
        double scale = 1;
        if (df > 0) scale = std::sqrt(std::max(0.0, df + norm2 - a * a) / (df + d - 1));
        ratio = chord_ratio((lo_next + a) / scale, (hi_next + a) / scale, (lo + a) / scale,
                            (hi + a) / scale, df > 0 ? df + d - 1 : 0);
        // A draw the rounding put a hair outside its own rung has no chord
        // of its own: its indicator.
        if (!std::isfinite(ratio)) ratio = g <= next ? 1 : 0;
        ratio = std::min(1.0, std::max(0.0, ratio));
      }
      sum += ratio;
    }
    share[i] = sum / per_draw;
  }
  UNPROTECT(1);
  return out;
}
