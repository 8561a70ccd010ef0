// run_chain: one chain of the sampler inside one .Call. From a point it runs
// `burnin_moves` moves unrecorded, then keeps `n_draws` draws, each the
// state after `moves_per_draw` more moves, mapped to the original
// coordinates, x' = mean' + z' to_original (`map` = list(to_original,
// mean), to_original d x d_out), or whitened when `map` is NULL. The
// library records each draw, and the draws are mapped a block at a time.
//
// `problem` is list(rows, bounds, scale, lift), the whitened constraints
// W z <= c, the factors that turn a value of W z - c back into A x - b and
// the rows' lengths (1 but for rows lifted clear of the rate tolerance): the
// chain's constraint values are derived from its point, at the start and
// whenever their drift is due (ChainValues), and a point outside is an
// error. For a caller who brings only constraint values, `problem` is those
// values, carried as given.
//
// The draws go into a new n_draws x d matrix, or, with `target` =
// list(array, offset, stride), straight into a double array of the caller's
// that no other R object shares: draw i's variable v at offset + i + v *
// stride (so that each chain of a fit writes its own slice of the fit's
// draws, with no copy of them in between).
//
// R's generator is loaded from .Random.seed once at the start and saved back
// at the end, so .Random.seed is exact by R's own mechanism. The point
// handed in is copied, never changed; directions and rates are only read.
// The moves are made in calls of at most `chunk_moves` to the library's
// entry point: between calls the chain polls for an interrupt and reports
// progress. The library's calls compose, so neither the chunking nor an
// interrupt changes the chain.
//
// With `mixture` = list(df, sweep) the chain is of a multivariate t with df
// degrees of freedom, as a scale mixture of normals: before each sweep of
// `sweep` moves the scale g is drawn given the point z,
// g ~ Gamma((df + d) / 2, rate (df + |z|^2) / 2), and the sweep's moves are
// made on u = sqrt(g) z, a standard normal restricted to W u <= sqrt(g) c,
// whose constraint values are sqrt(g) times z's while the rates stay as
// they are. Burn-in and the moves between draws are then whole sweeps.
//
// With `engine` = list(max_bounces, cache) the chain is of exact
// HMC instead (HmcChain): a move is an iteration, of its own trajectory
// and momentum, `directions` and `rates` are not used, and with `mixture`
// the scale is redrawn before each iteration (`sweep` 1). With `engine`
// TRUE it is a Gibbs chain whose far-tail moves are drawn exactly
// (gibbs::run_exact_tail), every other move by the library's gibbs_step,
// as it becomes once its TailWatch sees a far-tail move.
//
// Returns list(state, constraint_values, draws, kept, interrupted,
// violation, far_tail, work, bounces, refused, exact_tail): the final point and its
// values as carried, the draws (NULL with `target`), how many were made,
// and the largest A x - b over every draw made, from the values the chain
// carries at it (-Inf for none); how many of the moves looked at would
// draw from the far-tail approximation, of how many (TailWatch; Gibbs
// only); the HMC engine's multiply-adds, the faces it hit and its
// iterations refused (their end outside by
// more than rounding, or too many bounces: the chain stayed); and for a
// chain that ends with exact far-tail moves, how many it drew so (NA for
// one that does not). After an
// interrupt the draws are those made so far and the state is the chain's.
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

bool finite(const double *x, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) return false;
  }
  return true;
}

}  // namespace

// The recording block holds about this many doubles (64 KB): small enough to
// stay in cache while it is mapped, and for its memory and its transpose's
// to be reused from one call to the next rather than faulted in fresh,
// which for a short chain costs as much as a tenth of its moves.
constexpr int BLOCK_DOUBLES = 1 << 13;

SEXP talvenor_run_chain(SEXP entry, SEXP state, SEXP problem, SEXP directions, SEXP rates,
                        SEXP burnin_moves, SEXP moves_per_draw, SEXP n_draws, SEXP chunk_moves,
                        SEXP on_progress, SEXP progress_seconds, SEXP map, SEXP mixture,
                        SEXP target, SEXP engine) {
  return run_chain_with(entry, state, problem, directions, rates, burnin_moves, moves_per_draw,
                        n_draws, chunk_moves, on_progress, progress_seconds, map, mixture, target,
                        engine, false);
}

SEXP run_chain_with(SEXP entry, SEXP state, SEXP problem, SEXP directions, SEXP rates,
                    SEXP burnin_moves, SEXP moves_per_draw, SEXP n_draws, SEXP chunk_moves,
                    SEXP on_progress, SEXP progress_seconds, SEXP map, SEXP mixture, SEXP target,
                    SEXP engine, bool decline_outside) {
  const SampleWhite sample = sample_white_of(entry);
  const R_xlen_t d_long = check_doubles(state, "state", -1);
  if (d_long > INT_MAX) Rf_error("`state` must have at most %d elements", INT_MAX);
  const int d = static_cast<int>(d_long);
  if (!finite(REAL(state), d)) Rf_error("`state` must be finite");
  const bool derived = TYPEOF(problem) == VECSXP;
  if (derived && XLENGTH(problem) != 4) {
    Rf_error("`problem` must be a list of rows, bounds, scale and lift, or constraint values");
  }
  SEXP given_values = derived ? R_NilValue : problem;
  const R_xlen_t m_long = derived ? Rf_nrows(VECTOR_ELT(problem, 0))
                                  : check_doubles(given_values, "constraint_values", -1);
  if (m_long > INT_MAX) Rf_error("there must be at most %d constraints", INT_MAX);
  const int m = static_cast<int>(m_long);
  if (derived) {
    if (check_double_matrix(VECTOR_ELT(problem, 0), "problem$rows", m) != d) {
      Rf_error("`problem$rows` must have %d columns", d);
    }
    check_doubles(VECTOR_ELT(problem, 1), "problem$bounds", m);
    check_doubles(VECTOR_ELT(problem, 2), "problem$scale", m);
    check_doubles(VECTOR_ELT(problem, 3), "problem$lift", m);
  }
  const int k = check_double_matrix(directions, "directions", d);
  if (k < 1) Rf_error("`directions` must have at least one column");
  if (check_double_matrix(rates, "rates", m) != k) {
    Rf_error("`rates` must have a column for each of the %d directions", k);
  }
  const double burnin = check_whole(burnin_moves, "burnin_moves", 0, 9007199254740992.0);
  const int moves = static_cast<int>(check_whole(moves_per_draw, "moves_per_draw", 1, INT_MAX));
  const int n = static_cast<int>(check_whole(n_draws, "n_draws", 0, INT_MAX));
  const int chunk = static_cast<int>(check_whole(chunk_moves, "chunk_moves", 1, INT_MAX));
  if (on_progress != R_NilValue && TYPEOF(on_progress) != CLOSXP) {
    Rf_error("`on_progress` must be NULL or a function");
  }
  if (TYPEOF(progress_seconds) != REALSXP || XLENGTH(progress_seconds) != 1 ||
      !(REAL(progress_seconds)[0] >= 0)) {
    Rf_error("`progress_seconds` must be a single number, 0 or more");
  }
  const bool mapping = map != R_NilValue;
  if (mapping && (TYPEOF(map) != VECSXP || XLENGTH(map) != 2)) {
    Rf_error("`map` must be NULL or a list of to_original and mean");
  }
  const int d_out = mapping ? check_double_matrix(VECTOR_ELT(map, 0), "map$to_original", d) : d;
  if (mapping) check_doubles(VECTOR_ELT(map, 1), "map$mean", d_out);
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
  bool exact_tail = TYPEOF(engine) == LGLSXP && XLENGTH(engine) == 1 && LOGICAL(engine)[0] == TRUE;
  const bool by_hmc = engine != R_NilValue && !exact_tail;
  if (by_hmc && (TYPEOF(engine) != VECSXP || XLENGTH(engine) != 2 || !derived)) {
    Rf_error("`engine` must be NULL, TRUE or a list of max_bounces and a cache, with `problem` a "
             "list");
  }
  gibbs::Step library_step = exact_tail ? gibbs_step_of() : nullptr;
  const double max_bounces =
      by_hmc ? check_whole(VECTOR_ELT(engine, 0), "engine$max_bounces", 1, 9007199254740992.0) : 0;
  SEXP cache = by_hmc ? VECTOR_ELT(engine, 1) : R_NilValue;
  if (by_hmc && (TYPEOF(cache) != VECSXP || XLENGTH(cache) != 3)) {
    Rf_error("`engine$cache` must be a list of the Gram matrix, its flags and the rows by faces");
  }
  SEXP gram = by_hmc ? VECTOR_ELT(cache, 0) : R_NilValue;
  SEXP have = by_hmc ? VECTOR_ELT(cache, 1) : R_NilValue;
  SEXP faces = by_hmc ? VECTOR_ELT(cache, 2) : R_NilValue;
  if (gram != R_NilValue &&
      (TYPEOF(gram) != REALSXP || XLENGTH(gram) != static_cast<R_xlen_t>(m) * m ||
       TYPEOF(have) != RAWSXP || XLENGTH(have) != m)) {
    Rf_error("`engine$cache` holds a Gram matrix of another size");
  }
  if (faces != R_NilValue &&
      (TYPEOF(faces) != REALSXP || XLENGTH(faces) != static_cast<R_xlen_t>(m) * d)) {
    Rf_error("`engine$cache` holds rows of another size");
  }
  if (by_hmc && mixing && sweep != 1) Rf_error("`mixture$sweep` must be 1 for HMC");
  const bool targeted = target != R_NilValue;
  double *out_rows = nullptr;
  R_xlen_t stride = n;
  if (targeted) {
    if (TYPEOF(target) != VECSXP || XLENGTH(target) != 3 || TYPEOF(VECTOR_ELT(target, 0)) != REALSXP) {
      Rf_error("`target` must be NULL or a list of a double array, an offset and a stride");
    }
    const double length = static_cast<double>(XLENGTH(VECTOR_ELT(target, 0)));
    const double offset = check_whole(VECTOR_ELT(target, 1), "target$offset", 0, length);
    stride = static_cast<R_xlen_t>(check_whole(VECTOR_ELT(target, 2), "target$stride", n, length));
    if (d_out > 0 && n > 0 && offset + (n - 1) + static_cast<double>(stride) * (d_out - 1) >= length) {
      Rf_error("`target` is too short for %d draws of %d variables", n, d_out);
    }
    out_rows = REAL(VECTOR_ELT(target, 0)) + static_cast<R_xlen_t>(offset);
  } else if (static_cast<double>(d_out) * n > static_cast<double>(R_XLEN_T_MAX)) {
    Rf_error("`n_draws` draws of %d dimensions do not fit an R matrix", d);
  }

  SEXP out_state = PROTECT(copy_doubles(state));
  SEXP out_values = PROTECT(derived ? Rf_allocVector(REALSXP, m) : copy_doubles(given_values));
  SEXP draws = PROTECT(targeted ? R_NilValue : Rf_allocMatrix(REALSXP, n, d_out));
  if (!targeted) out_rows = REAL(draws);
  double *z = REAL(out_state);
  double *v = REAL(out_values);
  ChainValues values(d, m, derived ? REAL(VECTOR_ELT(problem, 0)) : nullptr,
                     derived ? REAL(VECTOR_ELT(problem, 1)) : nullptr,
                     derived ? REAL(VECTOR_ELT(problem, 2)) : nullptr,
                     derived ? REAL(VECTOR_ELT(problem, 3)) : nullptr, v);
  const int outside = values.start(z);
  if (outside >= 0 && decline_outside) {
    UNPROTECT(3);
    return R_NilValue;
  }
  if (outside >= 0) {
    Rf_error("the chain's point lies outside the region (constraint %d has value %g)",
             outside + 1, v[outside]);
  }
  const double *u = REAL(directions);
  const double *r = REAL(rates);
  // A Gibbs chain's HmcChain is an empty one, which allocates nothing.
  HmcChain hmc(by_hmc ? d : 0, by_hmc ? m : 0, by_hmc ? REAL(VECTOR_ELT(problem, 0)) : nullptr,
               by_hmc ? REAL(VECTOR_ELT(problem, 1)) : nullptr,
               by_hmc ? REAL(VECTOR_ELT(problem, 2)) : nullptr,
               by_hmc ? REAL(VECTOR_ELT(problem, 3)) : nullptr, max_bounces,
               gram != R_NilValue ? REAL(gram) : nullptr,
               gram != R_NilValue ? RAW(have) : nullptr,
               faces != R_NilValue ? REAL(faces) : nullptr);
  if (by_hmc) hmc.start(values.largest());
  TailWatch tail(d, m, k, u, r, z);
  bool watching = false;  // not in burn-in, where the start still shows
  const int block = std::max(1, std::min(n, BLOCK_DOUBLES / std::max(d, 1)));
  double *recorded = reinterpret_cast<double *>(
      R_alloc(static_cast<std::size_t>(block) * std::max(d, 1), sizeof(double)));
  const DrawMap draw_map(d, d_out, block, mapping ? REAL(VECTOR_ELT(map, 0)) : nullptr,
                         mapping ? REAL(VECTOR_ELT(map, 1)) : nullptr);
  double violation = R_NegInf;

  GetRNGstate();
  // An HMC iteration costs at least its passes over W; bounces cost more,
  // which only makes the guard read its clock more often than it must.
  ChainGuard guard(on_progress, REAL(progress_seconds)[0], burnin + static_cast<double>(n) * moves,
                   by_hmc ? 1.0 * m * d + 50.0 * d + 100.0 : 100.0 + d + m);
  // `count` moves, the state after the last recorded into `record` unless it
  // is null; false when the chain was stopped before the last (a stop that
  // comes due with the last move leaves them made: guard.interrupted() then
  // tells). Each call into the library stays within the moves the values
  // may drift.
  double unpolled = 0;  // moves made since the guard last looked
  double exact_moves = 0;  // far-tail moves drawn exactly
  // A chain on the library's loop whose watch sees a far-tail move goes on
  // with exact ones: its region does reach the far tail, which the start
  // did not show (an order cone's corner edges, whose intervals begin 12 to
  // 19 sd along their lines).
  const auto watch = [&](double moves) {
    tail.after(moves, z, v);
    if (tail.far() > 0 && !exact_tail) {
      exact_tail = true;
      library_step = gibbs_step_of();
    }
  };
  // The library's loop, or the one with exact far-tail moves.
  const auto gibbs_moves = [&](double *rows, int burn, int count) {
    if (exact_tail) {
      exact_moves += gibbs::run_exact_tail(library_step, z, v, u, r, rows, m, k, d, burn, count);
    } else {
      sample(z, v, u, r, rows, &m, &k, &d, &burn, &count);
    }
  };
  const auto advance = [&](double count, double *record) {
    if (by_hmc) {
      for (; count > 0; count -= 1) {
        hmc.iterate(z);
        if (guard.stop_after(1) && count > 1) return false;
      }
      if (record) std::memcpy(record, z, d * sizeof(double));
      return true;
    }
    while (count > 0) {
      const double allowed = std::min(std::min(count, static_cast<double>(chunk)), values.budget());
      const int step = static_cast<int>(allowed);
      if (record && step == count) {
        gibbs_moves(record, step - 1, 1);
      } else {
        gibbs_moves(recorded, step, 0);
      }
      values.moved(z, step);
      count -= step;
      // A chain stops where a draw, or a chunk's worth of moves, left it:
      // the calls that a far point's values cut short are not each a place
      // to stop.
      unpolled += step;
      if (count > 0 && unpolled < chunk) continue;
      const bool stop = guard.stop_after(unpolled);
      unpolled = 0;
      if (stop && count > 0) return false;
    }
    return true;
  };
  // One sweep of the scale mixture, the state after it recorded into
  // `record` unless it is null; false when the chain was stopped before
  // its end.
  const auto mixed_sweep = [&](double *record) {
    double q = 0;
    for (int i = 0; i < d; ++i) q += z[i] * z[i];
    const double root = std::sqrt(Rf_rgamma(0.5 * (df + d), 2.0 / (df + q)));
    for (int i = 0; i < d; ++i) z[i] *= root;
    if (by_hmc) {
      hmc.enter(root);
    } else {
      values.enter(root);
    }
    const bool done = advance(sweep, nullptr);
    // The moves were made on root z: their lines are looked at there.
    if (watching && !by_hmc && !exact_tail) watch(sweep);
    for (int i = 0; i < d; ++i) z[i] /= root;
    if (by_hmc) {
      hmc.leave();
    } else {
      values.leave(z);
    }
    if (record) std::memcpy(record, z, d * sizeof(double));
    return done;
  };
  bool complete = true;
  if (mixing) {
    for (double done = 0; complete && !guard.interrupted() && done < burnin; done += sweep) {
      complete = mixed_sweep(nullptr);
    }
  } else {
    complete = advance(burnin, nullptr);
  }
  watching = true;
  int kept = 0;
  int in_block = 0;  // recorded, not yet mapped
  bool mapped_finite = true;
  const auto map_block = [&]() {
    const R_xlen_t first = kept - in_block;
    draw_map.map(recorded, in_block, out_rows, stride, first);
    for (int v = 0; v < d_out && mapped_finite; ++v) {
      mapped_finite = finite(out_rows + static_cast<R_xlen_t>(v) * stride + first, in_block);
    }
    in_block = 0;
  };
  // Where every move is a draw, a call into the library for each costs more
  // than the move itself on a small problem: there the draws are recorded a
  // run at a time and each is judged by values derived afresh, which costs
  // less than the call (m d <= 100 + d + m). A caller's own carried values
  // need no judging.
  const bool in_runs = !by_hmc && moves == 1 && !mixing &&
                       (!derived || static_cast<double>(m) * d <= 100.0 + d + m);
  double *judged = in_runs && derived
                       ? reinterpret_cast<double *>(R_alloc(std::max(m, 1), sizeof(double)))
                       : nullptr;
  while (in_runs && !guard.interrupted() && kept < n) {
    double *row = recorded + static_cast<std::ptrdiff_t>(in_block) * d;
    const int run = static_cast<int>(
        std::min(std::min(static_cast<double>(std::min(n - kept, block - in_block)),
                          static_cast<double>(chunk)),
                 values.budget()));
    gibbs_moves(row, 0, run);
    values.moved(z, run);
    for (int i = 0; judged && i < run; ++i) {
      violation = std::max(violation, values.largest_at(row + static_cast<std::ptrdiff_t>(i) * d,
                                                        judged));
    }
    kept += run;
    in_block += run;
    if (!exact_tail) watch(run);
    guard.stop_after(run);
    if (in_block == block) map_block();
  }
  while (!in_runs && complete && !guard.interrupted() && kept < n) {
    double *row = recorded + static_cast<std::ptrdiff_t>(in_block) * d;
    if (mixing) {
      for (int j = 0; complete && j < moves; j += sweep) {
        complete = !(j > 0 && guard.interrupted()) && mixed_sweep(j + sweep >= moves ? row : nullptr);
      }
    } else {
      complete = advance(moves, row);
    }
    if (!complete) break;
    if (by_hmc) {
      violation = std::max(violation, hmc.largest());
    } else {
      violation = std::max(violation, values.largest());
      if (!mixing && !exact_tail) watch(moves);
    }
    kept += 1;
    in_block += 1;
    if (in_block == block) map_block();
  }
  if (in_block > 0) map_block();
  guard.stop_at_end();
  PutRNGstate();
  if (by_hmc) derive_values(REAL(VECTOR_ELT(problem, 0)), REAL(VECTOR_ELT(problem, 1)), m, d, z, v);

  // A sampler edited to hold values that are not finite leaves its chain
  // there: not a fit to hand back.
  if (!finite(z, d) || !mapped_finite) {
    Rf_error("the chain's %s non-finite values: the sampler holds values that are not finite",
             mapped_finite ? "point took" : "draws took");
  }
  if (!targeted && kept < n) {
    SEXP made = Rf_allocMatrix(REALSXP, kept, d_out);
    for (int j = 0; j < d_out && kept > 0; ++j) {
      std::memcpy(REAL(made) + static_cast<R_xlen_t>(j) * kept,
                  REAL(draws) + static_cast<R_xlen_t>(j) * n, kept * sizeof(double));
    }
    draws = made;
  }
  PROTECT(draws);
  static const char *const fields[] = {"state",     "constraint_values", "draws", "kept",
                                       "interrupted", "violation", "far_tail", "work",
                                       "bounces", "refused", "exact_tail"};
  SEXP out = PROTECT(named_list(fields, 11));
  SET_VECTOR_ELT(out, 0, out_state);
  SET_VECTOR_ELT(out, 1, out_values);
  SET_VECTOR_ELT(out, 2, draws);
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(kept));
  SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(guard.interrupted()));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(violation));
  SEXP far_tail = Rf_allocVector(REALSXP, 2);
  SET_VECTOR_ELT(out, 6, far_tail);
  REAL(far_tail)[0] = tail.far();
  REAL(far_tail)[1] = tail.looked();
  SET_VECTOR_ELT(out, 7, Rf_ScalarReal(hmc.work()));
  SET_VECTOR_ELT(out, 8, Rf_ScalarReal(hmc.bounces()));
  SEXP refused = Rf_allocVector(REALSXP, 2);
  SET_VECTOR_ELT(out, 9, refused);
  REAL(refused)[0] = hmc.outside();
  REAL(refused)[1] = hmc.cut();
  SEXP exact_count = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(out, 10, exact_count);
  REAL(exact_count)[0] = exact_tail ? exact_moves : NA_REAL;
  UNPROTECT(5);
  return out;
}
