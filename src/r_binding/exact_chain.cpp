// exact_chain: the draws of independent coordinates, x_v = mean_v + sd_v q
// with q a standard normal restricted to [(lower_v - mean_v) / sd_v,
// (upper_v - mean_v) / sd_v], each by inversion of R's normal distribution
// function on one of R's uniforms, a draw's variables in order, draw after
// draw: so that n1 draws and then n2 are the n1 + n2 of one call. An
// interval in a tail is inverted in that tail's log probabilities, so that
// a bound 40 or 1e5 standard deviations out is drawn as exactly as one at
// 1, and one beyond 2^26 as the exponential the normal's tail is there.
// The draws go into `target` as run_chain() writes them; the chain's state
// is the last draw's whitened point, (x - mean) / sd.
//
// Marshalling layer, with its one small kernel (truncated_normal(), which
// needs R's distribution functions): reads and checks the law and target,
// draws on R's generator and shapes run_chain()'s result. It may call R's
// API and Rmath, and the binding's checks and ChainGuard (binding.h).
#include "binding.h"

#include <Rmath.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Beyond this many standard deviations the upper tail's probabilities
// (below 1e-196) are taken in logs, before they leave double precision's
// normal range near 37.5.
constexpr double LOG_TAIL = 30;

// Beyond this many standard deviations the tail's log probabilities, about
// -q^2 / 2, are rounded by more than the log of q itself (q^2 2^-53 > 1),
// so Newton's steps on them carry no information; and there the normal's
// density beyond a, exp(-a (q - a) - (q - a)^2 / 2), is the exponential's
// of rate a to within (q - a)^2 / 2 ~ 1 / a^2 < 2^-52 relative.
constexpr double EXPONENTIAL_TAIL = 67108864.0;  // 2^26

// A standard normal restricted to [a, b], a < b, on the uniform u in (0, 1).
double truncated_normal(double a, double b, double u) {
  if (b <= 0) return -truncated_normal(-b, -a, u);
  double q;
  if (a >= EXPONENTIAL_TAIL) {
    // q - a is exponential of rate a, cut at b - a: inverted in closed
    // form, with no logs of the tail.
    const double kept = -std::expm1(-a * (b - a));
    q = a + -std::log1p(-u * kept) / a;
  } else if (a >= LOG_TAIL) {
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

// The chain's law and where its draws go, checked: each variable's mean,
// sd and bounds, and its bounds standardised, a_v < b_v.
struct ExactLaw {
  int d = 0, n = 0;
  const double *mu = nullptr, *s = nullptr, *lo = nullptr, *hi = nullptr;
  double *a = nullptr, *b = nullptr;
  double *out = nullptr;
  R_xlen_t stride = 0;
};

void read_target(ExactLaw &l, SEXP target) {
  if (TYPEOF(target) != VECSXP || XLENGTH(target) != 3 || TYPEOF(VECTOR_ELT(target, 0)) != REALSXP) {
    Rf_error("`target` must be a list of a double array, an offset and a stride");
  }
  const double length = static_cast<double>(XLENGTH(VECTOR_ELT(target, 0)));
  const double offset = check_whole(VECTOR_ELT(target, 1), "target$offset", 0, length);
  l.stride = static_cast<R_xlen_t>(check_whole(VECTOR_ELT(target, 2), "target$stride", l.n, length));
  if (l.d > 0 && l.n > 0 && offset + (l.n - 1) + static_cast<double>(l.stride) * (l.d - 1) >= length) {
    Rf_error("`target` is too short for %d draws of %d variables", l.n, l.d);
  }
  l.out = REAL(VECTOR_ELT(target, 0)) + static_cast<R_xlen_t>(offset);
}

void standardise(ExactLaw &l) {
  l.a = reinterpret_cast<double *>(R_alloc(std::max(l.d, 1), sizeof(double)));
  l.b = reinterpret_cast<double *>(R_alloc(std::max(l.d, 1), sizeof(double)));
  for (int v = 0; v < l.d; ++v) {
    l.a[v] = (l.lo[v] - l.mu[v]) / l.s[v];
    l.b[v] = (l.hi[v] - l.mu[v]) / l.s[v];
    if (!(l.a[v] < l.b[v]) || std::isnan(l.a[v]) || std::isnan(l.b[v])) {
      Rf_error("variable %d has no room between its bounds once standardised", v + 1);
    }
  }
}

ExactLaw read_law(SEXP state, SEXP mean, SEXP law, SEXP n_draws, SEXP target, SEXP on_progress,
                  SEXP progress_seconds) {
  ExactLaw l;
  l.d = static_cast<int>(check_doubles(state, "state", -1));
  check_doubles(mean, "mean", l.d);
  if (TYPEOF(law) != VECSXP) Rf_error("`law` must be a list");
  SEXP sd = list_field(law, "sd"), lower = list_field(law, "lower"), upper = list_field(law, "upper");
  check_doubles(sd, "law$sd", l.d);
  check_doubles(lower, "law$lower", l.d);
  check_doubles(upper, "law$upper", l.d);
  l.n = static_cast<int>(check_whole(n_draws, "n_draws", 0, INT_MAX));
  read_target(l, target);
  if (on_progress != R_NilValue && TYPEOF(on_progress) != CLOSXP) {
    Rf_error("`on_progress` must be NULL or a function");
  }
  if (TYPEOF(progress_seconds) != REALSXP || XLENGTH(progress_seconds) != 1 ||
      !(REAL(progress_seconds)[0] >= 0)) {
    Rf_error("`progress_seconds` must be a single number, 0 or more");
  }
  l.mu = REAL(mean);
  l.s = REAL(sd);
  l.lo = REAL(lower);
  l.hi = REAL(upper);
  standardise(l);
  return l;
}

// Draws until all n are made or the guard stops the chain, the last one's
// whitened point left in z: how many were made.
int draw(const ExactLaw &l, double *z, ChainGuard &guard) {
  int kept = 0;
  for (; kept < l.n && !guard.interrupted(); ++kept) {
    for (int v = 0; v < l.d; ++v) {
      const double q = truncated_normal(l.a[v], l.b[v], unif_rand());
      const double x = std::min(std::max(l.mu[v] + l.s[v] * q, l.lo[v]), l.hi[v]);
      l.out[kept + v * l.stride] = x;
      z[v] = q;
    }
    guard.stop_after(1);
  }
  return kept;
}

// The fields of run_chain()'s result that a chain of inversion has: its
// engine statistics are all 0, and each draw is one move (it has no
// burn-in).
SEXP exact_result(SEXP next, int kept, bool interrupted) {
  // Every draw lies within its bounds: nothing beyond them to report.
  const double violation = kept > 0 ? 0 : R_NegInf;
  static const char *const fields[] = {"state", "kept", "interrupted", "violation", "far_tail",
                                       "work",  "bounces", "refused", "moves"};
  SEXP result = PROTECT(named_list(fields, 9));
  SET_VECTOR_ELT(result, 0, next);
  SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(kept));
  SET_VECTOR_ELT(result, 2, Rf_ScalarLogical(interrupted));
  SET_VECTOR_ELT(result, 3, Rf_ScalarReal(violation));
  SET_VECTOR_ELT(result, 4, Rf_allocVector(REALSXP, 2));
  REAL(VECTOR_ELT(result, 4))[0] = REAL(VECTOR_ELT(result, 4))[1] = 0;
  SET_VECTOR_ELT(result, 5, Rf_ScalarReal(0));
  SET_VECTOR_ELT(result, 6, Rf_ScalarReal(0));
  SET_VECTOR_ELT(result, 7, Rf_allocVector(REALSXP, 2));
  REAL(VECTOR_ELT(result, 7))[0] = REAL(VECTOR_ELT(result, 7))[1] = 0;
  SET_VECTOR_ELT(result, 8, Rf_ScalarReal(kept));
  UNPROTECT(1);
  return result;
}

}  // namespace

SEXP talvenor_exact_chain(SEXP state, SEXP mean, SEXP law, SEXP n_draws, SEXP target,
                          SEXP on_progress, SEXP progress_seconds) {
  const ExactLaw l = read_law(state, mean, law, n_draws, target, on_progress, progress_seconds);
  SEXP next = PROTECT(Rf_allocVector(REALSXP, l.d));
  double *z = REAL(next);
  std::copy(REAL(state), REAL(state) + l.d, z);
  GetRNGstate();
  ChainGuard guard(on_progress, REAL(progress_seconds)[0], l.n, 60.0 * l.d + 50.0);
  const int kept = draw(l, z, guard);
  guard.stop_at_end();
  PutRNGstate();
  SEXP result = exact_result(next, kept, guard.interrupted());
  UNPROTECT(1);
  return result;
}
