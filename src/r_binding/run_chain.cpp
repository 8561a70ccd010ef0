// run_chain: one chain of the sampler inside one .Call. From a state and its
// constraint values it runs `burnin_moves` moves unrecorded, then keeps
// `n_draws` draws, each the state after `moves_per_draw` more moves, and
// returns them as the rows of an n_draws x d matrix: mapped to the original
// coordinates, x' = mean' + z' to_original, or whitened when `to_original`
// is NULL. The library records the draws into a small block, which is
// mapped into the result whenever it fills. With `check`, a list of the
// white rows, their bounds and scale, and `every`, every every-th draw and
// the last are checked against the constraints recomputed from scratch.
//
// R's generator is loaded from .Random.seed once at the start and saved back
// at the end, so .Random.seed is exact by R's own mechanism. The state and
// constraint values handed in are copied, never changed; directions and
// rates are only read. The moves are made in calls of at most `chunk_moves`
// to the library's entry point: between calls the chain polls for an
// interrupt and reports progress. The library's calls compose, so neither
// the chunking nor an interrupt changes the chain.
//
// With `mixture` = list(df, sweep) the chain is of a multivariate t with df
// degrees of freedom, as a scale mixture of normals: before each sweep of
// `sweep` moves the scale g is drawn given the point z,
// g ~ Gamma((df + d) / 2, rate (df + |z|^2) / 2), and the sweep's moves are
// made on u = sqrt(g) z, a standard normal restricted to W u <= sqrt(g) c,
// whose constraint values are sqrt(g) times z's while the rates stay as
// they are. Burn-in and the moves between draws are then whole sweeps.
//
// Returns list(state, constraint_values, draws, interrupted, violation):
// violation is the largest A x - b of the draws checked (-Inf for none;
// NULL without `check`). After an interrupt the draws are those made so far
// and the state is the chain's.
#include "binding.h"

#include <Rmath.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

SEXP copy_doubles(SEXP x) {
  SEXP out = Rf_allocVector(REALSXP, XLENGTH(x));
  if (XLENGTH(x) > 0) std::memcpy(REAL(out), REAL(x), XLENGTH(x) * sizeof(double));
  return out;
}

}  // namespace

// The recording block holds about this many doubles (64 KB): small enough to
// stay in cache while it is mapped, and for its memory and its transpose's
// to be reused from one call to the next rather than faulted in fresh,
// which for a short chain costs as much as a tenth of its moves.
constexpr int BLOCK_DOUBLES = 1 << 13;

SEXP talvenor_run_chain(SEXP entry, SEXP state, SEXP constraint_values, SEXP directions,
                        SEXP rates, SEXP burnin_moves, SEXP moves_per_draw, SEXP n_draws,
                        SEXP chunk_moves, SEXP on_progress, SEXP progress_seconds,
                        SEXP to_original, SEXP mean, SEXP check, SEXP mixture) {
  const SampleWhite sample = sample_white_of(entry);
  const R_xlen_t d_long = check_doubles(state, "state", -1);
  const R_xlen_t m_long = check_doubles(constraint_values, "constraint_values", -1);
  if (d_long > INT_MAX || m_long > INT_MAX) {
    Rf_error("`state` and `constraint_values` must each have at most %d elements", INT_MAX);
  }
  const int d = static_cast<int>(d_long);
  const int m = static_cast<int>(m_long);
  const int k = check_double_matrix(directions, "directions", d);
  if (k < 1) Rf_error("`directions` must have at least one column");
  if (check_double_matrix(rates, "rates", m) != k) {
    Rf_error("`rates` must have a column for each of the %d directions", k);
  }
  const double burnin = check_whole(burnin_moves, "burnin_moves", 0, 9007199254740992.0);
  const int moves = static_cast<int>(check_whole(moves_per_draw, "moves_per_draw", 1, INT_MAX));
  const int n = static_cast<int>(check_whole(n_draws, "n_draws", 0, INT_MAX));
  if (static_cast<double>(d) * n > static_cast<double>(R_XLEN_T_MAX)) {
    Rf_error("`n_draws` draws of %d dimensions do not fit an R matrix", d);
  }
  const int chunk = static_cast<int>(check_whole(chunk_moves, "chunk_moves", 1, INT_MAX));
  if (on_progress != R_NilValue && TYPEOF(on_progress) != CLOSXP) {
    Rf_error("`on_progress` must be NULL or a function");
  }
  if (TYPEOF(progress_seconds) != REALSXP || XLENGTH(progress_seconds) != 1 ||
      !(REAL(progress_seconds)[0] >= 0)) {
    Rf_error("`progress_seconds` must be a single number, 0 or more");
  }

  if (to_original != R_NilValue) {
    if (check_double_matrix(to_original, "to_original", d) != d) {
      Rf_error("`to_original` must be a square matrix");
    }
    check_doubles(mean, "mean", d);
  } else if (mean != R_NilValue) {
    Rf_error("`mean` needs `to_original`");
  }

  const bool checking = check != R_NilValue;
  if (checking && (TYPEOF(check) != VECSXP || XLENGTH(check) != 4)) {
    Rf_error("`check` must be NULL or a list of rows, bounds, scale and every");
  }
  if (checking) {
    check_double_matrix(VECTOR_ELT(check, 0), "check$rows", m);
    if (Rf_ncols(VECTOR_ELT(check, 0)) != d) Rf_error("`check$rows` must have %d columns", d);
    check_doubles(VECTOR_ELT(check, 1), "check$bounds", m);
    check_doubles(VECTOR_ELT(check, 2), "check$scale", m);
  }
  const int every =
      checking ? static_cast<int>(check_whole(VECTOR_ELT(check, 3), "check$every", 1, INT_MAX)) : 1;
  const bool mixing = mixture != R_NilValue;
  if (mixing && (TYPEOF(mixture) != VECSXP || XLENGTH(mixture) != 2)) {
    Rf_error("`mixture` must be NULL or a list of df and sweep");
  }
  SEXP df_value = mixing ? VECTOR_ELT(mixture, 0) : R_NilValue;
  if (mixing && (TYPEOF(df_value) != REALSXP || XLENGTH(df_value) != 1 ||
                 !std::isfinite(REAL(df_value)[0]))) {
    Rf_error("`mixture$df` must be a single finite number");
  }
  const double df = mixing ? REAL(df_value)[0] : 0;
  const int sweep =
      mixing ? static_cast<int>(check_whole(VECTOR_ELT(mixture, 1), "mixture$sweep", 1, INT_MAX)) : 1;
  if (mixing && (!(df > 0) || std::fmod(burnin, sweep) != 0 || moves % sweep != 0)) {
    Rf_error("`mixture` needs df > 0, and burn-in and moves between draws of whole sweeps");
  }

  SEXP out_state = PROTECT(copy_doubles(state));
  SEXP out_values = PROTECT(copy_doubles(constraint_values));
  SEXP draws = PROTECT(Rf_allocMatrix(REALSXP, n, d));
  double *z = REAL(out_state);
  double *v = REAL(out_values);
  const double *u = REAL(directions);
  const double *r = REAL(rates);
  const int block = std::max(1, std::min(n, BLOCK_DOUBLES / std::max(d, 1)));
  double *recorded = reinterpret_cast<double *>(
      R_alloc(static_cast<std::size_t>(block) * std::max(d, 1), sizeof(double)));
  const DrawMap map(d, block, to_original == R_NilValue ? nullptr : REAL(to_original),
                    to_original == R_NilValue ? nullptr : REAL(mean));
  double violation = R_NegInf;
  const DrawCheck draw_check(
      d, m, checking ? REAL(VECTOR_ELT(check, 0)) : nullptr,
      checking ? REAL(VECTOR_ELT(check, 1)) : nullptr,
      checking ? REAL(VECTOR_ELT(check, 2)) : nullptr,
      every);
  const int none = 0;
  const int one = 1;

  GetRNGstate();
  ChainGuard guard(on_progress, REAL(progress_seconds)[0], burnin + static_cast<double>(n) * moves,
                   100.0 + d + m);
  // Unrecorded moves, in chunks; false when the chain was stopped.
  const auto unrecorded = [&](double count) {
    while (count > 0) {
      const int step = count < chunk ? static_cast<int>(count) : chunk;
      sample(z, v, u, r, recorded, &m, &k, &d, &step, &none);
      count -= step;
      if (guard.stop_after(step)) return false;
    }
    return true;
  };
  int kept = 0;
  int in_block = 0;  // recorded, not yet mapped
  const auto map_block = [&]() {
    const int first = kept - in_block;
    map.map(recorded, in_block, REAL(draws), n, first);
    for (int i = 0; checking && i < in_block; ++i) {
      if (!draw_check.wants(first + i, n)) continue;
      const double worst = draw_check.largest(recorded + static_cast<std::ptrdiff_t>(i) * d);
      if (worst > violation) violation = worst;
    }
    in_block = 0;
  };
  // One sweep of the scale mixture; false when the chain was stopped.
  const auto mixed_sweep = [&]() {
    double q = 0;
    for (int i = 0; i < d; ++i) q += z[i] * z[i];
    const double root = std::sqrt(Rf_rgamma(0.5 * (df + d), 2.0 / (df + q)));
    for (int i = 0; i < d; ++i) z[i] *= root;
    for (int i = 0; i < m; ++i) v[i] *= root;
    const bool done = unrecorded(sweep);
    for (int i = 0; i < d; ++i) z[i] /= root;
    for (int i = 0; i < m; ++i) v[i] /= root;
    return done;
  };
  bool going = true;
  if (mixing) {
    for (double done = 0; going && done < burnin; done += sweep) going = mixed_sweep();
    while (going && kept < n) {
      for (int j = 0; going && j < moves; j += sweep) going = mixed_sweep();
      if (!going) break;
      std::memcpy(recorded + static_cast<std::ptrdiff_t>(in_block) * d, z, d * sizeof(double));
      kept += 1;
      in_block += 1;
      if (in_block == block) map_block();
    }
  } else {
    going = unrecorded(burnin);
  }
  while (going && !mixing && kept < n) {
    double *column = recorded + static_cast<std::ptrdiff_t>(in_block) * d;
    if (moves == 1) {
      // Every move is kept: a run of them is recorded in one call.
      const int batch = std::min(std::min(n - kept, chunk), block - in_block);
      sample(z, v, u, r, column, &m, &k, &d, &none, &batch);
      kept += batch;
      in_block += batch;
      going = !guard.stop_after(batch);
    } else {
      int before = moves - 1;
      if (before > chunk) {
        going = unrecorded(before - chunk);
        before = chunk;
        if (!going) break;
      }
      sample(z, v, u, r, column, &m, &k, &d, &before, &one);
      kept += 1;
      in_block += 1;
      going = !guard.stop_after(before + 1.0);
    }
    if (in_block == block) map_block();
  }
  if (in_block > 0) map_block();
  guard.stop_at_end();
  PutRNGstate();

  if (kept < n) {
    SEXP made = Rf_allocMatrix(REALSXP, kept, d);
    for (int j = 0; j < d && kept > 0; ++j) {
      std::memcpy(REAL(made) + static_cast<R_xlen_t>(j) * kept,
                  REAL(draws) + static_cast<R_xlen_t>(j) * n, kept * sizeof(double));
    }
    draws = made;
  }
  PROTECT(draws);
  SEXP worst = PROTECT(checking ? Rf_ScalarReal(violation) : R_NilValue);
  const char *fields[] = {"state", "constraint_values", "draws", "interrupted", "violation"};
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
  for (int i = 0; i < 5; ++i) SET_STRING_ELT(names, i, Rf_mkChar(fields[i]));
  SET_VECTOR_ELT(out, 0, out_state);
  SET_VECTOR_ELT(out, 1, out_values);
  SET_VECTOR_ELT(out, 2, draws);
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(guard.interrupted()));
  SET_VECTOR_ELT(out, 4, worst);
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(7);
  return out;
}
