// exact_chain: the draws of independent coordinates, x_v = mean_v + sd_v q
// with q a standard normal restricted to [(lower_v - mean_v) / sd_v,
// (upper_v - mean_v) / sd_v], each by inversion of R's normal distribution
// function on one of R's uniforms, a draw's variables in order, draw after
// draw: so that n1 draws and then n2 are the n1 + n2 of one call. An
// interval in a tail is inverted in that tail's log probabilities, so that
// a bound 40 or 1e5 standard deviations out is drawn as exactly as one at
// 1. The draws go into `target` as run_chain() writes them; the chain's
// state is the last draw's whitened point, (x - mean) / sd.
#include "binding.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>

namespace {

// Beyond this many standard deviations the upper tail's probabilities
// (below 1e-196) are taken in logs, before they leave double precision's
// normal range near 37.5.
constexpr double LOG_TAIL = 30;

// A standard normal restricted to [a, b], a < b, on the uniform u in (0, 1).
double truncated_normal(double a, double b, double u) {
  if (b <= 0) return -truncated_normal(-b, -a, u);
  double q;
  if (a >= LOG_TAIL) {
    // log P(X > a) and log P(X > b); the draw's upper tail probability lies
    // between, a share u of the way up from the smaller.
    const double la = Rf_pnorm5(a, 0, 1, 0, 1);
    const double lb = Rf_pnorm5(b, 0, 1, 0, 1);
    const double ratio = std::exp(lb - la);
    const double target = la + std::log(ratio + u * (1 - ratio));
    q = Rf_qnorm5(target, 0, 1, 0, 1);
    // R's qnorm() of a log probability below about -700 is good to a few
    // digits only before R 4.3, and 1 / a is all a draw has beyond the
    // bound: Newton's steps on log P(X > q), whose slope is -phi(q) / P(X > q).
    for (int step = 0; step < 2; ++step) {
      const double log_upper = Rf_pnorm5(q, 0, 1, 0, 1);
      q += (log_upper - target) / std::exp(Rf_dnorm4(q, 0, 1, 1) - log_upper);
    }
  } else if (a >= 0) {
    // In the upper tail's probabilities, which keep their precision there.
    const double pa = Rf_pnorm5(a, 0, 1, 0, 0);
    const double pb = Rf_pnorm5(b, 0, 1, 0, 0);
    q = Rf_qnorm5(pb + u * (pa - pb), 0, 1, 0, 0);
  } else {
    const double pa = Rf_pnorm5(a, 0, 1, 1, 0);
    const double pb = Rf_pnorm5(b, 0, 1, 1, 0);
    q = Rf_qnorm5(pa + u * (pb - pa), 0, 1, 1, 0);
  }
  // Rounding may put q a hair beyond a bound.
  return std::min(std::max(q, a), b);
}

}  // namespace

SEXP talvenor_exact_chain(SEXP state, SEXP mean, SEXP law, SEXP n_draws, SEXP target,
                          SEXP on_progress, SEXP progress_seconds) {
  const R_xlen_t d_long = check_doubles(state, "state", -1);
  const int d = static_cast<int>(d_long);
  check_doubles(mean, "mean", d);
  if (TYPEOF(law) != VECSXP) Rf_error("`law` must be a list");
  SEXP sd = list_field(law, "sd"), lower = list_field(law, "lower"), upper = list_field(law, "upper");
  check_doubles(sd, "law$sd", d);
  check_doubles(lower, "law$lower", d);
  check_doubles(upper, "law$upper", d);
  const int n = static_cast<int>(check_whole(n_draws, "n_draws", 0, INT_MAX));
  if (TYPEOF(target) != VECSXP || XLENGTH(target) != 3 || TYPEOF(VECTOR_ELT(target, 0)) != REALSXP) {
    Rf_error("`target` must be a list of a double array, an offset and a stride");
  }
  const double length = static_cast<double>(XLENGTH(VECTOR_ELT(target, 0)));
  const double offset = check_whole(VECTOR_ELT(target, 1), "target$offset", 0, length);
  const R_xlen_t stride =
      static_cast<R_xlen_t>(check_whole(VECTOR_ELT(target, 2), "target$stride", n, length));
  if (d > 0 && n > 0 && offset + (n - 1) + static_cast<double>(stride) * (d - 1) >= length) {
    Rf_error("`target` is too short for %d draws of %d variables", n, d);
  }
  if (on_progress != R_NilValue && TYPEOF(on_progress) != CLOSXP) {
    Rf_error("`on_progress` must be NULL or a function");
  }
  if (TYPEOF(progress_seconds) != REALSXP || XLENGTH(progress_seconds) != 1 ||
      !(REAL(progress_seconds)[0] >= 0)) {
    Rf_error("`progress_seconds` must be a single number, 0 or more");
  }
  const double *mu = REAL(mean), *s = REAL(sd), *lo = REAL(lower), *hi = REAL(upper);
  double *out = REAL(VECTOR_ELT(target, 0)) + static_cast<R_xlen_t>(offset);
  double *a = reinterpret_cast<double *>(R_alloc(std::max(d, 1), sizeof(double)));
  double *b = reinterpret_cast<double *>(R_alloc(std::max(d, 1), sizeof(double)));
  for (int v = 0; v < d; ++v) {
    a[v] = (lo[v] - mu[v]) / s[v];
    b[v] = (hi[v] - mu[v]) / s[v];
    if (!(a[v] < b[v]) || std::isnan(a[v]) || std::isnan(b[v])) {
      Rf_error("variable %d has no room between its bounds once standardised", v + 1);
    }
  }
  SEXP next = PROTECT(Rf_allocVector(REALSXP, d));
  double *z = REAL(next);
  std::copy(REAL(state), REAL(state) + d, z);
  double violation = R_NegInf;
  GetRNGstate();
  ChainGuard guard(on_progress, REAL(progress_seconds)[0], n, 60.0 * d + 50.0);
  int kept = 0;
  for (; kept < n && !guard.interrupted(); ++kept) {
    for (int v = 0; v < d; ++v) {
      const double q = truncated_normal(a[v], b[v], unif_rand());
      const double x = std::min(std::max(mu[v] + s[v] * q, lo[v]), hi[v]);
      out[kept + v * stride] = x;
      z[v] = q;
    }
    guard.stop_after(1);
  }
  guard.stop_at_end();
  PutRNGstate();
  // Every draw lies within its bounds: nothing beyond them to report.
  if (kept > 0) violation = 0;
  static const char *const fields[] = {"state", "kept", "interrupted", "violation", "far_tail",
                                       "work",  "bounces", "refused"};
  SEXP result = PROTECT(named_list(fields, 8));
  SET_VECTOR_ELT(result, 0, next);
  SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(kept));
  SET_VECTOR_ELT(result, 2, Rf_ScalarLogical(guard.interrupted()));
  SET_VECTOR_ELT(result, 3, Rf_ScalarReal(violation));
  SET_VECTOR_ELT(result, 4, Rf_allocVector(REALSXP, 2));
  REAL(VECTOR_ELT(result, 4))[0] = REAL(VECTOR_ELT(result, 4))[1] = 0;
  SET_VECTOR_ELT(result, 5, Rf_ScalarReal(0));
  SET_VECTOR_ELT(result, 6, Rf_ScalarReal(0));
  SET_VECTOR_ELT(result, 7, Rf_allocVector(REALSXP, 2));
  REAL(VECTOR_ELT(result, 7))[0] = REAL(VECTOR_ELT(result, 7))[1] = 0;
  UNPROTECT(2);
  return result;
}
