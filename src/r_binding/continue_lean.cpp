// Marshalling: continue_lean, tmvn_continue() of a short run in this R
// process, the other half of a Gibbs loop's step, in one call. It runs each
// chain as run_chain() does, on the chain's own generator state put in
// .Random.seed, writes the new draws into a piece of their own, piled after
// the fit's (piled_draws.cpp), and assembles the continued fit as the front
// end does (new_fit() and append_fit(), which stay the reference the tests
// hold this to). It declines (NULL) what the front end's general path must
// do: a fit not sealed as made, a fit of blocks, a run long enough to
// report progress, draws that need a look at free memory, chains on a
// subspace, a session whose generator was never seeded. An interrupt
// returns the chains' results for the front end to cut to a common length.
#include "binding.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

SEXP pair(SEXP a, SEXP b) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, a);
  SET_VECTOR_ELT(out, 1, b);
  UNPROTECT(1);
  return out;
}

double number(SEXP list, const char *name) { return Rf_asReal(list_field(list, name)); }

struct Run {
  SEXP entry, fit, constants;
  SEXP draws;             // the new draws' piece
  SEXP progress_seconds;  // the option's value, as the front end reads it
  int n;
  SEXP results;  // one per chain
  SEXP saved_seed;
  bool declined;
};

// A chain of independent coordinates, of its own law (`record$law`: its
// mean and bounds, the sampler's standard deviations) when it has one, as
// exact_chain() runs it.
SEXP exact_chain_of(SEXP record, SEXP s, SEXP law, SEXP n_draws, SEXP target, SEXP progress_seconds) {
  SEXP own = list_field(record, "law");
  if (own == R_NilValue) {
    return talvenor_exact_chain(list_field(record, "state"), list_field(s, "mean"), law, n_draws, target,
                                R_NilValue, progress_seconds);
  }
  static const char *const fields[] = {"sd", "lower", "upper"};
  SEXP chain_law = PROTECT(named_list(fields, 3));
  SET_VECTOR_ELT(chain_law, 0, list_field(law, "sd"));
  SET_VECTOR_ELT(chain_law, 1, list_field(own, "lower"));
  SET_VECTOR_ELT(chain_law, 2, list_field(own, "upper"));
  SEXP out = talvenor_exact_chain(list_field(record, "state"), list_field(own, "mean"), chain_law, n_draws,
                                  target, R_NilValue, progress_seconds);
  UNPROTECT(1);
  return out;
}

// What every chain of the fit runs on: its whitened problem, the map to
// the original coordinates, the t mixture, the engine and the counts, as
// run_chain() takes them.
struct Shared {
  SEXP s, law, white, problem, map, mixture, engine, chunk_moves, none, per_draw, n_draws;
  bool by_hmc;
  int m;
};

// The Shared of `run`, its R objects protected (8 of them).
Shared shared_of(const Run &run) {
  Shared c;
  SEXP fit = run.fit, settings = list_field(fit, "settings");
  c.s = list_field(fit, "sampler");
  // Independent coordinates are drawn exactly, with no rows.
  c.law = list_field(c.s, "independent");
  c.white = list_field(c.s, "white");
  SEXP rows = list_field(c.white, "rows");
  c.m = c.law != R_NilValue ? 0 : Rf_nrows(rows);
  const int d = c.law != R_NilValue ? static_cast<int>(XLENGTH(list_field(c.s, "mean"))) : Rf_ncols(rows);
  c.by_hmc = std::strcmp(CHAR(STRING_ELT(list_field(settings, "method"), 0)), "hmc") == 0;
  c.problem = PROTECT(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(c.problem, 0, rows);
  SET_VECTOR_ELT(c.problem, 1, list_field(c.white, "bounds"));
  SET_VECTOR_ELT(c.problem, 2, list_field(c.white, "scale"));
  SET_VECTOR_ELT(c.problem, 3, list_field(c.white, "lift"));
  c.map = PROTECT(pair(list_field(list_field(c.s, "covariance"), "to_original"), list_field(c.s, "mean")));
  SEXP df = list_field(c.s, "df");
  c.mixture = PROTECT(df == R_NilValue ? R_NilValue : pair(R_NilValue, R_NilValue));
  if (df != R_NilValue) {
    SET_VECTOR_ELT(c.mixture, 0, Rf_ScalarReal(Rf_asReal(df)));
    SET_VECTOR_ELT(c.mixture, 1, Rf_ScalarInteger(static_cast<int>(number(settings, "sweep"))));
  }
  SEXP constants = run.constants;
  c.engine = PROTECT(c.by_hmc ? pair(list_field(constants, "max_bounces"), R_NilValue) : R_NilValue);
  if (c.by_hmc) SET_VECTOR_ELT(c.engine, 1, talvenor_hmc_cache(rows, list_field(constants, "gram_bytes"),
                                                            Rf_getAttrib(c.white, Rf_install("cache_key"))));
  const double chunk = std::max(
      1.0, std::min(2147483647.0,
                    std::floor(number(constants, "chunk_nanoseconds") /
                               (number(constants, "move_ns") + number(constants, "dimension_ns") * d +
                                number(constants, "row_ns") * c.m))));
  c.chunk_moves = PROTECT(Rf_ScalarInteger(static_cast<int>(chunk)));
  c.none = PROTECT(Rf_ScalarReal(0));
  c.per_draw = PROTECT(Rf_ScalarInteger(static_cast<int>(number(settings, "thin") * number(settings, "sweep"))));
  c.n_draws = PROTECT(Rf_ScalarInteger(run.n));
  return c;
}

// Chain j's run, its draws written at `target`: run_chain_with()'s or
// exact_chain()'s result, or NULL for a state outside.
SEXP run_one(const Run &run, Shared &c, SEXP record, SEXP target) {
  SEXP s = c.s;
  // A chain of its own law: its bounds and its draws' offset are its own.
  SEXP own = list_field(record, "mean");
  SEXP own_b = list_field(record, "b");
  if (own != R_NilValue || own_b != R_NilValue) {
    SEXP bounds = Rf_allocVector(REALSXP, c.m);
    SET_VECTOR_ELT(c.problem, 1, bounds);
    SEXP centre = own != R_NilValue ? own : list_field(s, "mean");
    white_bounds_at(s, REAL(centre),
                    REAL(own_b != R_NilValue ? own_b : list_field(list_field(s, "constraints"), "b")),
                    REAL(bounds));
    SET_VECTOR_ELT(c.map, 1, centre);
  } else {
    SET_VECTOR_ELT(c.problem, 1, list_field(c.white, "bounds"));
    SET_VECTOR_ELT(c.map, 1, list_field(s, "mean"));
  }
  if (c.law != R_NilValue) {
    return exact_chain_of(record, s, c.law, c.n_draws, target, run.progress_seconds);
  }
  SEXP engine = c.by_hmc || !exact_tails(record) ? c.engine : Rf_ScalarLogical(TRUE);
  return run_chain_with(run.entry, list_field(record, "state"), c.problem, list_field(s, "directions"),
                        list_field(s, "rates"), c.none, c.per_draw, c.n_draws, c.chunk_moves,
                        R_NilValue, run.progress_seconds, c.map, c.mixture, target, engine, true);
}

// The record as it was, its point and generator state moved on; a chain
// that has come to draw its far-tail moves exactly goes on so (draws of
// independent coordinates count none). `exact` is out's count of them, NA
// for none counted.
SEXP moved_record(SEXP record, SEXP out, double exact) {
  SEXP next = PROTECT(Rf_shallow_duplicate(record));
  SEXP labels = Rf_getAttrib(next, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(next); ++i) {
    const char *label = CHAR(STRING_ELT(labels, i));
    if (std::strcmp(label, "state") == 0) SET_VECTOR_ELT(next, i, list_field(out, "state"));
    if (std::strcmp(label, "rng") == 0) {
      SET_VECTOR_ELT(next, i, Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed")));
    }
  }
  if (ISNAN(exact) || exact_tails(next)) {
    UNPROTECT(1);
    return next;
  }
  const R_xlen_t length = XLENGTH(next);
  SEXP longer = PROTECT(Rf_allocVector(VECSXP, length + 1));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, length + 1));
  for (R_xlen_t i = 0; i < length; ++i) {
    SET_VECTOR_ELT(longer, i, VECTOR_ELT(next, i));
    SET_STRING_ELT(names, i, STRING_ELT(labels, i));
  }
  SET_VECTOR_ELT(longer, length, Rf_mkString("exact"));
  SET_STRING_ELT(names, length, Rf_mkChar("tails"));
  Rf_setAttrib(longer, R_NamesSymbol, names);
  UNPROTECT(3);
  return longer;
}

// A chain's result as run_chains() gathers it.
SEXP chain_result(SEXP next, SEXP out, double seconds, double exact) {
  static const char *const fields[] = {"record", "kept", "violation", "interrupted", "elapsed",
                                       "far_tail", "work", "bounces", "refused", "exact_tail",
                                       "moves"};
  SEXP result = PROTECT(named_list(fields, 11));
  SET_VECTOR_ELT(result, 0, next);
  SET_VECTOR_ELT(result, 1, list_field(out, "kept"));
  SET_VECTOR_ELT(result, 2, list_field(out, "violation"));
  SET_VECTOR_ELT(result, 3, list_field(out, "interrupted"));
  SET_VECTOR_ELT(result, 4, Rf_ScalarReal(seconds));
  SET_VECTOR_ELT(result, 5, list_field(out, "far_tail"));
  SET_VECTOR_ELT(result, 6, list_field(out, "work"));
  SET_VECTOR_ELT(result, 7, list_field(out, "bounces"));
  SET_VECTOR_ELT(result, 8, list_field(out, "refused"));
  SET_VECTOR_ELT(result, 9, Rf_ScalarReal(ISNAN(exact) ? 0 : exact));
  SET_VECTOR_ELT(result, 10, list_field(out, "moves"));
  UNPROTECT(1);
  return result;
}

// The chains, one after the other, each on its own generator state in
// .Random.seed; stops after one that was interrupted.
SEXP run_each_chain(void *data) {
  Run &run = *static_cast<Run *>(data);
  Shared c = shared_of(run);
  SEXP chains = list_field(run.fit, "chains");
  const double rows_per_chain = run.n;
  const double stride = rows_per_chain * XLENGTH(chains);
  for (R_xlen_t j = 0; j < XLENGTH(chains); ++j) {
    const double started = seconds_now();
    SEXP record = VECTOR_ELT(chains, j);
    Rf_defineVar(Rf_install(".Random.seed"), list_field(record, "rng"), R_GlobalEnv);
    SEXP target = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(target, 0, run.draws);
    SET_VECTOR_ELT(target, 1, Rf_ScalarReal(rows_per_chain * j));
    SET_VECTOR_ELT(target, 2, Rf_ScalarReal(stride));
    SEXP out = PROTECT(run_one(run, c, record, target));
    if (out == R_NilValue) {
      // A state outside: the general path says so, of the fit as given.
      run.declined = true;
      UNPROTECT(2);
      break;
    }
    SEXP exact_field = list_field(out, "exact_tail");
    const double exact = TYPEOF(exact_field) == REALSXP && XLENGTH(exact_field) == 1
                             ? REAL(exact_field)[0]
                             : NA_REAL;
    SEXP next = PROTECT(moved_record(record, out, exact));
    SET_VECTOR_ELT(run.results, j, chain_result(next, out, seconds_now() - started, exact));
    UNPROTECT(3);
    if (LOGICAL(list_field(out, "interrupted"))[0]) break;
  }
  UNPROTECT(8);
  return R_NilValue;
}

// The session's generator as it was, also after an error.
void restore_seed(void *data) {
  Rf_defineVar(Rf_install(".Random.seed"), static_cast<Run *>(data)->saved_seed, R_GlobalEnv);
}

// Whether this path makes the continuation of `fit` by n_value draws a
// chain (the count, in *n): it declines what the general path must do.
bool runs_here(SEXP fit, SEXP n_value, SEXP constants, SEXP progress_seconds, double *n) {
  if (!Rf_inherits(fit, "tmvn_fit") || !is_sealed(fit)) return false;
  SEXP s = list_field(fit, "sampler");
  // A fit of independent blocks is continued block by block.
  if (list_field(s, "blocks") != R_NilValue) return false;
  SEXP settings = list_field(fit, "settings");
  if (!LOGICAL(list_field(fit, "resumable"))[0] || list_field(s, "embed") != R_NilValue) return false;
  // A count with attributes (a Date, a factor, names) is the general path's
  // to judge.
  if ((TYPEOF(n_value) != REALSXP && TYPEOF(n_value) != INTSXP) || ATTRIB(n_value) != R_NilValue) {
    return false;
  }
  *n = Rf_asReal(n_value);
  if (XLENGTH(n_value) != 1 || !(*n >= 1 && *n <= 2147483647.0) || *n != std::floor(*n)) return false;
  if (Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed")) == R_UnboundValue) return false;
  const double count = XLENGTH(list_field(fit, "chains"));
  SEXP rows = list_field(list_field(s, "white"), "rows");
  const bool exact = list_field(s, "independent") != R_NilValue;
  const double m = exact ? 0 : Rf_nrows(rows);
  const double d = exact ? XLENGTH(list_field(s, "mean")) : Rf_ncols(rows);
  const bool by_hmc = std::strcmp(CHAR(STRING_ELT(list_field(settings, "method"), 0)), "hmc") == 0;
  // As the front end's run_chains() weighs a run: too long a one reports progress.
  double total = count * *n * number(settings, "thin") * number(settings, "sweep");
  // (draw_moves(): an HMC iteration costs about m d multiply-adds.)
  if (by_hmc) {
    total *= std::max(1.0, number(constants, "multiply_add_ns") * m * d /
                               (number(constants, "move_ns") + number(constants, "dimension_ns") * d +
                                number(constants, "row_ns") * m));
  }
  if (exact) total *= d;
  if (TYPEOF(progress_seconds) != REALSXP || XLENGTH(progress_seconds) != 1) return false;
  const double seconds = REAL(progress_seconds)[0];
  if (!(total < number(constants, "progress_min_moves") *
                    std::min(1.0, seconds / number(constants, "progress_seconds")))) {
    return false;
  }
  const int *dim = INTEGER(Rf_getAttrib(list_field(fit, "draws"), R_DimSymbol));
  return 8 * count * dim[2] * (*n + 2.0 * dim[0]) < number(constants, "memory_checked_bytes");
}

// The engine record of the continued fit: the chains' counts, the moves
// they made among them, added to the fit's, as combine_engine() adds them.
SEXP continued_engine(SEXP old_engine, SEXP results) {
  double made = 0, far[2] = {0, 0}, bounces = 0, refused[2] = {0, 0}, exact_moves = 0;
  for (R_xlen_t j = 0; j < XLENGTH(results); ++j) {
    SEXP r = VECTOR_ELT(results, j);
    made = made + REAL(list_field(r, "moves"))[0];
    for (int i = 0; i < 2; ++i) {
      far[i] = far[i] + REAL(list_field(r, "far_tail"))[i];
      refused[i] = refused[i] + REAL(list_field(r, "refused"))[i];
    }
    bounces = bounces + REAL(list_field(r, "bounces"))[0];
    exact_moves = exact_moves + REAL(list_field(r, "exact_tail"))[0];
  }
  static const char *const engine_fields[] = {"reason", "moves", "far_tail", "bounces", "refused",
                                              "exact_tail"};
  SEXP engine = PROTECT(named_list(engine_fields, 6));
  // A fit of an earlier version counted none.
  SEXP exact_before = list_field(old_engine, "exact_tail");
  SET_VECTOR_ELT(engine, 5, Rf_ScalarReal(exact_moves + (TYPEOF(exact_before) == REALSXP &&
                                                           XLENGTH(exact_before) == 1
                                                       ? REAL(exact_before)[0]
                                                       : 0)));
  SET_VECTOR_ELT(engine, 0, list_field(old_engine, "reason"));
  SET_VECTOR_ELT(engine, 1, Rf_ScalarReal(REAL(list_field(old_engine, "moves"))[0] + made));
  SEXP far_tail = Rf_allocVector(REALSXP, 2);
  SET_VECTOR_ELT(engine, 2, far_tail);
  SET_VECTOR_ELT(engine, 3, Rf_ScalarReal(REAL(list_field(old_engine, "bounces"))[0] + bounces));
  SEXP refused_total = Rf_allocVector(REALSXP, 2);
  SET_VECTOR_ELT(engine, 4, refused_total);
  for (int i = 0; i < 2; ++i) {
    REAL(far_tail)[i] = REAL(list_field(old_engine, "far_tail"))[i] + far[i];
    REAL(refused_total)[i] = REAL(list_field(old_engine, "refused"))[i] + refused[i];
  }
  UNPROTECT(1);
  return engine;
}

// The continued fit, as new_fit() and append_fit() make it, sealed.
SEXP continued_fit(SEXP fit, SEXP results, SEXP draws, double n, double elapsed) {
  SEXP settings = list_field(fit, "settings"), old_time = list_field(fit, "time");
  const R_xlen_t count = XLENGTH(results);
  SEXP records = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP chain_times = PROTECT(Rf_allocVector(REALSXP, count));
  double violation = 0;
  for (R_xlen_t j = 0; j < count; ++j) {
    SEXP r = VECTOR_ELT(results, j);
    SET_VECTOR_ELT(records, j, list_field(r, "record"));
    violation = std::max(violation, REAL(list_field(r, "violation"))[0]);
    REAL(chain_times)[j] = REAL(list_field(old_time, "chains"))[j] + REAL(list_field(r, "elapsed"))[0];
  }
  SEXP engine = PROTECT(continued_engine(list_field(fit, "engine"), results));
  static const char *const settings_fields[] = {"n", "burnin", "thin", "sweep", "chains", "method"};
  SEXP new_settings = PROTECT(named_list(settings_fields, 6));
  SET_VECTOR_ELT(new_settings, 0, Rf_ScalarInteger(static_cast<int>(number(settings, "n") + n)));
  SET_VECTOR_ELT(new_settings, 1, list_field(settings, "burnin"));
  SET_VECTOR_ELT(new_settings, 2, list_field(settings, "thin"));
  SET_VECTOR_ELT(new_settings, 3, list_field(settings, "sweep"));
  SET_VECTOR_ELT(new_settings, 4, Rf_ScalarInteger(static_cast<int>(count)));
  SET_VECTOR_ELT(new_settings, 5, list_field(settings, "method"));
  static const char *const time_fields[] = {"elapsed", "chains"};
  SEXP time = PROTECT(named_list(time_fields, 2));
  SET_VECTOR_ELT(time, 0, Rf_ScalarReal(REAL(list_field(old_time, "elapsed"))[0] + elapsed));
  SET_VECTOR_ELT(time, 1, chain_times);
  static const char *const fit_fields[] = {"format", "draws",  "sampler", "chains",       "settings",
                                           "engine", "time",   "max_violation", "resumable"};
  SEXP out = PROTECT(named_list(fit_fields, 9));
  SET_VECTOR_ELT(out, 0, list_field(fit, "format"));
  SET_VECTOR_ELT(out, 1, draws);
  SET_VECTOR_ELT(out, 2, list_field(fit, "sampler"));
  SET_VECTOR_ELT(out, 3, records);
  SET_VECTOR_ELT(out, 4, new_settings);
  SET_VECTOR_ELT(out, 5, engine);
  SET_VECTOR_ELT(out, 6, time);
  SET_VECTOR_ELT(out, 7, Rf_ScalarReal(std::max(REAL(list_field(fit, "max_violation"))[0], violation)));
  SET_VECTOR_ELT(out, 8, Rf_ScalarLogical(TRUE));
  Rf_classgets(out, PROTECT(Rf_mkString("tmvn_fit")));
  seal_in_place(out);
  UNPROTECT(7);
  return out;
}

// The draws of `fit` followed by the `n` a chain of `piece`, as one array.
SEXP all_draws(SEXP fit, SEXP piece, int n, int count) {
  SEXP old_draws = list_field(fit, "draws");
  const int *old_dim = INTEGER(Rf_getAttrib(old_draws, R_DimSymbol));
  const int held = old_dim[0], variables = old_dim[2];
  SEXP draws = PROTECT(piled_draws(old_draws, piece, static_cast<R_xlen_t>(count) * variables));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
  INTEGER(dim)[0] = held + n;
  INTEGER(dim)[1] = count;
  INTEGER(dim)[2] = variables;
  Rf_setAttrib(draws, R_DimSymbol, dim);
  Rf_setAttrib(draws, R_DimNamesSymbol, Rf_getAttrib(old_draws, R_DimNamesSymbol));
  UNPROTECT(2);
  return draws;
}

}  // namespace

SEXP talvenor_continue_lean(SEXP entry, SEXP fit, SEXP n_value, SEXP constants,
                            SEXP progress_seconds) {
  double n = 0;
  if (!runs_here(fit, n_value, constants, progress_seconds, &n)) return R_NilValue;
  const int count = static_cast<int>(XLENGTH(list_field(fit, "chains")));
  const int variables = INTEGER(Rf_getAttrib(list_field(fit, "draws"), R_DimSymbol))[2];
  // Once a chain's state is in .Random.seed, nothing else holds the session's.
  SEXP saved = PROTECT(Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed")));
  // The new draws are a piece of their own, piled after the fit's.
  SEXP piece = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n * count * variables)));
  SEXP results = PROTECT(Rf_allocVector(VECSXP, count));
  Run run{entry, fit, constants, piece, progress_seconds, static_cast<int>(n), results, saved, false};
  const double started = seconds_now();
  R_ExecWithCleanup(run_each_chain, &run, restore_seed, &run);
  const double elapsed = seconds_now() - started;
  if (run.declined) {
    UNPROTECT(3);
    return R_NilValue;
  }
  SEXP draws = PROTECT(all_draws(fit, piece, static_cast<int>(n), count));
  bool interrupted = false;
  for (R_xlen_t j = 0; j < count; ++j) {
    SEXP r = VECTOR_ELT(results, j);
    interrupted = interrupted || r == R_NilValue || LOGICAL(list_field(r, "interrupted"))[0];
  }
  SEXP out;
  if (interrupted) {
    static const char *const fields[] = {"results", "draws", "elapsed"};
    out = PROTECT(named_list(fields, 3));
    SET_VECTOR_ELT(out, 0, results);
    SET_VECTOR_ELT(out, 1, draws);
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(elapsed));
  } else {
    out = PROTECT(continued_fit(fit, results, draws, n, elapsed));
  }
  UNPROTECT(5);
  return out;
}
