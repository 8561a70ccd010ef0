// Marshalling: move_lean, tmvn_update() of a fit to a new mean, the step of a Gibbs
// loop, in one call: R code costs about a microsecond an operation here,
// and the step is a few dozen of them. Each chain keeps its point in the
// original coordinates, x = mean + T z, so its whitened state moves by
// T^-1 (old mean - new mean); the white bounds are derived from the new
// mean. Whatever this does not handle (a mean with names, a subspace, a
// chain the new region leaves outside, a face in the far tail, a fit not
// sealed as made, a fit of blocks) it declines by returning NULL, and the
// front end's general path does it, with its errors and warnings. What it
// makes it seals.
#include "binding.h"

#include <cmath>
#include <cstring>

// T^-1 delta for the sampler's covariance: with sigma = R'R given, T = R'
// and this solves R' y = delta in order, each row's sum in four partial
// sums (k = 0, 4, 8, ... in the first, and so on), added pairwise at the
// end: one running sum would wait on each addition in turn, and the step
// of a Gibbs loop pays d^2 / 2 of them. With a precision Q = R'R, T = R^-1
// and y = R delta, each sum taken term by term in increasing k.
void white_shift(const double *cholesky, int d, bool given_sigma, const double *delta, double *y) {
  if (given_sigma) {
    for (int i = 0; i < d; ++i) {
      const double *column = cholesky + static_cast<std::ptrdiff_t>(i) * d;
      double part[4] = {0, 0, 0, 0};
      int k = 0;
      for (; k + 4 <= i; k += 4) {
        for (int lane = 0; lane < 4; ++lane) part[lane] = part[lane] + column[k + lane] * y[k + lane];
      }
      for (int lane = 0; k < i; ++k, ++lane) part[lane] = part[lane] + column[k] * y[k];
      y[i] = (delta[i] - ((part[0] + part[1]) + (part[2] + part[3]))) / column[i];
    }
  } else {
    for (int i = 0; i < d; ++i) {
      double sum = 0;
      for (int k = i; k < d; ++k) sum = sum + cholesky[i + static_cast<std::ptrdiff_t>(k) * d] * delta[k];
      y[i] = sum;
    }
  }
}

// The white rows' bounds for `mean` and the constraints' right-hand side
// `b`: (b - A mean)[kept] / scale, held within FAR_BOUND (held_bound()),
// with A mean summed as product() sums it,
// or read off the mean where the rows are the bounds alone. False when a
// slack is not finite (the front end says why).
bool white_bounds_at(SEXP sampler, const double *mean, const double *b, double *bounds) {
  SEXP cs = list_field(sampler, "constraints");
  SEXP white = list_field(sampler, "white");
  SEXP A = list_field(cs, "A");
  const int rows = Rf_nrows(A), d = Rf_ncols(A);
  const int from_A = static_cast<int>(Rf_asReal(list_field(cs, "from_A")));
  const bool bounds_only = from_A == 0 && LOGICAL(list_field(cs, "on_x"))[0];
  SEXP kept = list_field(white, "kept");
  const double *scale = REAL(list_field(white, "scale"));
  const int m = static_cast<int>(XLENGTH(kept));
  double *slack = reinterpret_cast<double *>(R_alloc(rows > 0 ? rows : 1, sizeof(double)));
  if (bounds_only) {
    SEXP upper = list_field(cs, "upper");
    SEXP lower = list_field(cs, "lower");
    const int nu = static_cast<int>(XLENGTH(upper));
    const int *up = INTEGER(upper), *low = INTEGER(lower);
    const int nl = static_cast<int>(XLENGTH(lower));
    for (int i = 0; i < nu; ++i) slack[i] = mean[up[i] - 1];
    for (int i = 0; i < nl; ++i) slack[nu + i] = -mean[low[i] - 1];
  } else {
    std::memset(slack, 0, static_cast<std::size_t>(rows) * sizeof(double));
    int first, last;
    nonzero_range(mean, d, &first, &last);
    add_column_sums(slack, rows, REAL(A), rows, mean, first, last);
  }
  for (int i = 0; i < rows; ++i) {
    slack[i] = b[i] - slack[i];
    if (!std::isfinite(slack[i])) return false;
  }
  const int *rows_kept = INTEGER(kept);
  const double *lift = REAL(list_field(white, "lift"));
  for (int i = 0; i < m; ++i) bounds[i] = held_bound(slack[rows_kept[i] - 1] / scale[i], lift[i]);
  // Rows left out (zero once whitened) must hold as 0 <= slack.
  if (m < rows) {
    unsigned char *used = reinterpret_cast<unsigned char *>(R_alloc(rows, 1));
    std::memset(used, 0, rows);
    for (int i = 0; i < m; ++i) used[rows_kept[i] - 1] = 1;
    for (int i = 0; i < rows; ++i) {
      if (!used[i] && slack[i] < 0) return false;
    }
  }
  return true;
}

namespace {

// A copy of list `x`, its attributes with it, sharing its elements.
SEXP shallow_copy(SEXP x) { return Rf_shallow_duplicate(x); }

void set_field(SEXP list, const char *name, SEXP value) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
      SET_VECTOR_ELT(list, i, value);
      return;
    }
  }
  Rf_error("internal: no field `%s`", name);
}

}  // namespace

// The fit with no draws, its sampler and chains replaced.
SEXP emptied_copy(SEXP fit, SEXP sampler, SEXP chains) {
  const R_xlen_t count = XLENGTH(chains);
  SEXP out = PROTECT(shallow_copy(fit));
  set_field(out, "sampler", sampler);
  set_field(out, "chains", chains);
  // No draws: they belong to the old law.
  SEXP old_draws = list_field(fit, "draws");
  SEXP draws = PROTECT(Rf_allocVector(REALSXP, 0));
  SEXP draws_dim = PROTECT(Rf_allocVector(INTSXP, 3));
  INTEGER(draws_dim)[0] = 0;
  INTEGER(draws_dim)[1] = static_cast<int>(count);
  INTEGER(draws_dim)[2] = INTEGER(Rf_getAttrib(old_draws, R_DimSymbol))[2];
  Rf_setAttrib(draws, R_DimSymbol, draws_dim);
  Rf_setAttrib(draws, R_DimNamesSymbol, Rf_getAttrib(old_draws, R_DimNamesSymbol));
  set_field(out, "draws", draws);
  SEXP settings = PROTECT(shallow_copy(list_field(fit, "settings")));
  set_field(settings, "n", Rf_ScalarInteger(0));
  set_field(out, "settings", settings);
  SEXP time = PROTECT(shallow_copy(list_field(fit, "time")));
  set_field(time, "elapsed", Rf_ScalarReal(0));
  SEXP chain_times = PROTECT(Rf_allocVector(REALSXP, count));
  for (R_xlen_t j = 0; j < count; ++j) REAL(chain_times)[j] = 0;
  set_field(time, "chains", chain_times);
  set_field(out, "time", time);
  set_field(out, "max_violation", Rf_ScalarReal(0));
  // The fit's seal covers its sampler: sealing that too would cost a
  // step as much again, for a sampler that is seldom taken out of its fit.
  seal_in_place(out);
  UNPROTECT(6);
  return out;
}

namespace {

// Whether two vectors of d doubles are equal, as identical() finds them.
bool same_values(const double *x, const double *y, int d) {
  if (x == y) return true;
  for (int i = 0; i < d; ++i) {
    if (!(x[i] == y[i])) return false;
  }
  return true;
}

// `record` with its `state` replaced and its `law` set to `law`, or removed
// when `law` is NULL, as `$<-` does it in R: in place when the record has
// one, else added at the end.
SEXP record_with(SEXP record, SEXP state, SEXP law) {
  SEXP names = Rf_getAttrib(record, R_NamesSymbol);
  const R_xlen_t n = XLENGTH(record);
  R_xlen_t at = -1;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), "law") == 0) at = i;
  }
  if ((at >= 0) == (law != R_NilValue)) {
    SEXP out = PROTECT(shallow_copy(record));
    set_field(out, "state", state);
    if (at >= 0) SET_VECTOR_ELT(out, at, law);
    UNPROTECT(1);
    return out;
  }
  // Added, or removed.
  const R_xlen_t length = law != R_NilValue ? n + 1 : n - 1;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, length));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, length));
  for (R_xlen_t i = 0, k = 0; i < n; ++i) {
    if (i == at) continue;
    SET_VECTOR_ELT(out, k, VECTOR_ELT(record, i));
    SET_STRING_ELT(labels, k++, STRING_ELT(names, i));
  }
  if (law != R_NilValue) {
    SET_VECTOR_ELT(out, n, law);
    SET_STRING_ELT(labels, n, Rf_mkChar("law"));
  }
  Rf_setAttrib(out, R_NamesSymbol, labels);
  set_field(out, "state", state);
  UNPROTECT(2);
  return out;
}

}  // namespace

namespace {

// Beyond this many standard deviations from the new mean, or where the
// standardised bounds (bound - mean) / sd overflow or leave no room, a
// chain's law is left to the general path, which refuses what cannot be
// drawn, by name: the step of a Gibbs loop seldom goes there.
constexpr double PLAIN_DEPTH = 67108864.0;  // 2^26

// Whether the law [lower, upper] about `mu`, in standard deviations `sd`,
// lies plainly within what the exact draws take.
bool plain_law(const double *mu, const double *sd, const double *lower, const double *upper, int d) {
  for (int i = 0; i < d; ++i) {
    const double a = (lower[i] - mu[i]) / sd[i], b = (upper[i] - mu[i]) / sd[i];
    if (!(a < b) || (std::isinf(a) && std::isfinite(lower[i])) ||
        (std::isinf(b) && std::isfinite(upper[i])) || a > PLAIN_DEPTH || b < -PLAIN_DEPTH) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Independent coordinates: each point whitened anew, z + (old mean - new
// mean) / sd, its old mean its own or the sampler's, as
// update_independent_fit() does it (the next draws do not depend on it). A
// mean for each chain is kept in the chain's own law (`record$law`, with
// its bounds, its own or the sampler's), and the sampler's is left as it
// was; when every chain is left the same law, that law is the sampler's and
// no chain keeps one.
SEXP move_independent(SEXP fit, SEXP s, SEXP law, SEXP mean, int d, bool each) {
  SEXP chains = list_field(fit, "chains");
  const R_xlen_t count = XLENGTH(chains);
  const double *sd = REAL(list_field(law, "sd"));
  const double *sampler_mean = REAL(list_field(s, "mean"));
  const double *given = REAL(mean);
  // Each chain's bounds, its own or the sampler's, and whether all chains
  // are left one law.
  SEXP lower_of = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP upper_of = PROTECT(Rf_allocVector(VECSXP, count));
  bool same = true;
  for (R_xlen_t j = 0; j < count; ++j) {
    SEXP own = list_field(VECTOR_ELT(chains, j), "law");
    SET_VECTOR_ELT(lower_of, j, list_field(own != R_NilValue ? own : law, "lower"));
    SET_VECTOR_ELT(upper_of, j, list_field(own != R_NilValue ? own : law, "upper"));
    if (!plain_law(given + (each ? j * d : 0), sd, REAL(VECTOR_ELT(lower_of, j)),
                   REAL(VECTOR_ELT(upper_of, j)), d)) {
      UNPROTECT(2);
      return R_NilValue;
    }
    same = same && (!each || same_values(given + j * d, given, d)) &&
           same_values(REAL(VECTOR_ELT(lower_of, j)), REAL(VECTOR_ELT(lower_of, 0)), d) &&
           same_values(REAL(VECTOR_ELT(upper_of, j)), REAL(VECTOR_ELT(upper_of, 0)), d);
  }
  static const char *const law_fields[] = {"mean", "lower", "upper"};
  SEXP moved = PROTECT(Rf_allocVector(VECSXP, count));
  for (R_xlen_t j = 0; j < count; ++j) {
    SEXP record = VECTOR_ELT(chains, j);
    SEXP own = list_field(record, "law");
    const double *old_mean = own != R_NilValue ? REAL(list_field(own, "mean")) : sampler_mean;
    const double *mu = given + (each ? j * d : 0);
    const double *z = REAL(list_field(record, "state"));
    SEXP state = PROTECT(Rf_allocVector(REALSXP, d));
    double *to = REAL(state);
    for (int i = 0; i < d; ++i) to[i] = z[i] + (old_mean[i] - mu[i]) / sd[i];
    SEXP kept = R_NilValue;
    if (!same) {
      kept = PROTECT(named_list(law_fields, 3));
      SEXP own_mean = Rf_allocVector(REALSXP, d);
      SET_VECTOR_ELT(kept, 0, own_mean);
      std::memcpy(REAL(own_mean), mu, d * sizeof(double));
      SET_VECTOR_ELT(kept, 1, VECTOR_ELT(lower_of, j));
      SET_VECTOR_ELT(kept, 2, VECTOR_ELT(upper_of, j));
    }
    SET_VECTOR_ELT(moved, j, record_with(record, state, kept));
    UNPROTECT(same ? 1 : 2);
  }
  SEXP sampler = s;
  if (same) {
    // One law for all: the sampler's.
    sampler = PROTECT(shallow_copy(s));
    SEXP new_mean = Rf_allocVector(REALSXP, d);
    set_field(sampler, "mean", new_mean);
    std::memcpy(REAL(new_mean), given, d * sizeof(double));
    if (count > 0 && (VECTOR_ELT(lower_of, 0) != list_field(law, "lower") ||
                      VECTOR_ELT(upper_of, 0) != list_field(law, "upper"))) {
      SEXP new_law = PROTECT(shallow_copy(law));
      set_field(new_law, "lower", VECTOR_ELT(lower_of, 0));
      set_field(new_law, "upper", VECTOR_ELT(upper_of, 0));
      set_field(sampler, "independent", new_law);
      UNPROTECT(1);
    }
  } else {
    PROTECT(sampler);
  }
  SEXP out = emptied_copy(fit, sampler, moved);
  UNPROTECT(4);
  return out;
}

namespace {

// Whether this path moves `fit` to `mean`, and so whether it is one mean
// for all chains or a d x chains matrix of a mean for each (*each): it
// declines what the general path must do, or must word an error for.
bool moves_here(SEXP fit, SEXP mean, bool *each) {
  if (!Rf_inherits(fit, "tmvn_fit") || !is_sealed(fit)) return false;
  SEXP s = list_field(fit, "sampler");
  if (list_field(s, "blocks") != R_NilValue) return false;
  if (!LOGICAL(list_field(fit, "resumable"))[0] || list_field(s, "embed") != R_NilValue) return false;
  const int d = static_cast<int>(Rf_asReal(list_field(s, "dim")));
  SEXP chains = list_field(fit, "chains");
  const R_xlen_t count = XLENGTH(chains);
  // Chains of their own bounds are moved by the general path.
  for (R_xlen_t j = 0; j < count; ++j) {
    if (list_field(VECTOR_ELT(chains, j), "b") != R_NilValue) return false;
  }
  SEXP dim = Rf_getAttrib(mean, R_DimSymbol);
  *each = dim != R_NilValue && XLENGTH(dim) == 2 && INTEGER(dim)[1] != 1;
  // A classed mean is the general path's to judge, as tmvn_sampler() would.
  if (TYPEOF(mean) != REALSXP || OBJECT(mean) || Rf_getAttrib(mean, R_NamesSymbol) != R_NilValue ||
      (dim != R_NilValue && !(XLENGTH(dim) == 2 && INTEGER(dim)[0] == d &&
                              (INTEGER(dim)[1] == 1 || INTEGER(dim)[1] == count))) ||
      XLENGTH(mean) != (*each ? d * count : d)) {
    return false;
  }
  const double *given = REAL(mean);
  for (R_xlen_t i = 0; i < XLENGTH(mean); ++i) {
    if (!std::isfinite(given[i])) return false;
  }
  // A mean for each chain with row names is put in order (or refused) by
  // chain_means().
  SEXP dimnames = Rf_getAttrib(mean, R_DimNamesSymbol);
  return !(*each && dimnames != R_NilValue && VECTOR_ELT(dimnames, 0) != R_NilValue);
}

// Chain j's record moved to the mean mu: its whitened state shifted by
// T^-1 (its old mean - mu), and mu kept as its own when `each`; NULL when
// the state would lie outside the region of `bounds`.
SEXP moved_chain(SEXP s, SEXP record, const double *mu, const double *bounds, bool each,
                 double *scratch) {
  SEXP white = list_field(s, "white"), rows = list_field(white, "rows");
  const int d = Rf_ncols(rows), m = Rf_nrows(rows);
  SEXP covariance = list_field(s, "covariance");
  const bool given_sigma = std::strcmp(CHAR(STRING_ELT(list_field(covariance, "given"), 0)), "sigma") == 0;
  double *delta = scratch, *shift = scratch + d, *values = scratch + 2 * d;
  SEXP own = list_field(record, "mean");
  const double *old_mean = REAL(own != R_NilValue ? own : list_field(s, "mean"));
  for (int i = 0; i < d; ++i) delta[i] = old_mean[i] - mu[i];
  white_shift(REAL(list_field(covariance, "cholesky")), d, given_sigma, delta, shift);
  static const char *const record_fields[] = {"state", "rng", "mean"};
  SEXP next = PROTECT(named_list(record_fields, each ? 3 : 2));
  SEXP state = Rf_allocVector(REALSXP, d);
  SET_VECTOR_ELT(next, 0, state);
  SET_VECTOR_ELT(next, 1, list_field(record, "rng"));
  const double *z = REAL(list_field(record, "state"));
  double *to = REAL(state);
  for (int i = 0; i < d; ++i) to[i] = z[i] + shift[i];
  if (each) {
    SEXP own_mean = Rf_allocVector(REALSXP, d);
    SET_VECTOR_ELT(next, 2, own_mean);
    std::memcpy(REAL(own_mean), mu, d * sizeof(double));
  }
  derive_values(REAL(rows), bounds, m, d, REAL(state), values);
  const double *lift = REAL(list_field(white, "lift"));
  const bool outside = first_outside(bounds, lift, values, m, point_size(REAL(state), d), CLAMP_MARGIN) >= 0;
  UNPROTECT(1);
  return outside ? R_NilValue : next;
}

// The white bounds for the mean mu, or false when a face then lies in the
// far tail (TAIL_CUTOFF sd from the mean or more), which the general path
// warns of.
bool near_bounds_at(SEXP s, const double *mu, double *bounds) {
  SEXP white = list_field(s, "white");
  const int m = Rf_nrows(list_field(white, "rows"));
  const double *lift = REAL(list_field(white, "lift"));
  bool near = white_bounds_at(s, mu, REAL(list_field(list_field(s, "constraints"), "b")), bounds);
  for (int i = 0; near && i < m; ++i) near = -bounds[i] / lift[i] < TAIL_CUTOFF;
  return near;
}

// The fit of chains moved to `mean`, or NULL where the general path must
// move them.
SEXP moved_fit(SEXP fit, SEXP mean, bool each) {
  SEXP s = list_field(fit, "sampler");
  SEXP white = list_field(s, "white");
  const int m = Rf_nrows(list_field(white, "rows")), d = Rf_ncols(list_field(white, "rows"));
  double *scratch = reinterpret_cast<double *>(R_alloc(2 * d + (m > 0 ? m : 1), sizeof(double)));
  // The common bounds become the sampler's; a chain's own are judged only.
  SEXP common = PROTECT(Rf_allocVector(REALSXP, m));
  double *own_bounds = reinterpret_cast<double *>(R_alloc(m > 0 ? m : 1, sizeof(double)));
  SEXP chains = list_field(fit, "chains");
  const R_xlen_t count = XLENGTH(chains);
  SEXP moved = PROTECT(Rf_allocVector(VECSXP, count));
  for (R_xlen_t j = 0; j < count; ++j) {
    const double *mu = REAL(mean) + (each ? j * d : 0);
    double *bounds = each ? own_bounds : REAL(common);
    SEXP next = R_NilValue;
    if ((j > 0 && !each) || near_bounds_at(s, mu, bounds)) {
      next = moved_chain(s, VECTOR_ELT(chains, j), mu, bounds, each, scratch);
    }
    if (next == R_NilValue) {
      UNPROTECT(2);
      return R_NilValue;
    }
    SET_VECTOR_ELT(moved, j, next);
  }
  // A mean for each chain leaves the sampler's own as it was.
  SEXP sampler = PROTECT(shallow_copy(s));
  SEXP new_white = PROTECT(shallow_copy(white));
  if (!each) {
    set_field(new_white, "bounds", common);
    SEXP new_mean = Rf_allocVector(REALSXP, d);
    set_field(sampler, "mean", new_mean);
    std::memcpy(REAL(new_mean), REAL(mean), d * sizeof(double));
    set_field(sampler, "white", new_white);
  }
  SEXP out = emptied_copy(fit, sampler, moved);
  UNPROTECT(4);
  return out;
}

}  // namespace

SEXP talvenor_move_lean(SEXP fit, SEXP mean) {
  bool each = false;
  if (!moves_here(fit, mean, &each)) return R_NilValue;
  SEXP s = list_field(fit, "sampler");
  SEXP law = list_field(s, "independent");
  if (law != R_NilValue) {
    return move_independent(fit, s, law, mean, static_cast<int>(Rf_asReal(list_field(s, "dim"))), each);
  }
  return moved_fit(fit, mean, each);
}

// T^-1 X for the front end's general path, by the same sums as the fast one.
SEXP talvenor_white_shift(SEXP cholesky, SEXP given_sigma, SEXP delta) {
  if (TYPEOF(cholesky) != REALSXP || !Rf_isMatrix(cholesky)) Rf_error("`cholesky` must be a double matrix");
  const int d = Rf_nrows(cholesky);
  check_double_matrix(cholesky, "cholesky", d);
  if (Rf_ncols(cholesky) != d) Rf_error("`cholesky` must be square");
  check_doubles(delta, "delta", d);
  if (TYPEOF(given_sigma) != LGLSXP || XLENGTH(given_sigma) != 1) Rf_error("`given_sigma` must be TRUE or FALSE");
  SEXP out = PROTECT(Rf_allocVector(REALSXP, d));
  white_shift(REAL(cholesky), d, LOGICAL(given_sigma)[0], REAL(delta), REAL(out));
  UNPROTECT(1);
  return out;
}
