// Marshalling layer: reads and checks the R objects a chain is given (see
// run_chain.cpp for what each means) into a ChainArgs. It may call R's API
// and the binding's checks and lookups (binding.h); it runs nothing.
#include "chain_args.h"

#include <climits>
#include <cmath>

namespace {

// Turns the R arguments of one chain into plain numbers and raw pointers, raising an R error at
// the first argument that does not fit. The point's length fixes `d`, the constraints fix `m` and
// the directions fix `k`, and the later checks measure their arrays against these sizes. The
// readers therefore run in a set order: the mixture needs the counts, the engine needs the problem
// and the mixture, and the target needs the draw count and the map's output dimension. Vectors are
// not copied here, so the pointers hold only while the R objects live.
bool finite(const double *x, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) return false;
  }
  return true;
}

// The point, the constraints (or the caller's values) and the directions
// with their rates.
void read_problem(ChainArgs &a, SEXP state, SEXP problem, SEXP directions, SEXP rates) {
  // A length of -1 accepts any length, so the point itself defines `d`. The range test must come
  // before the cast to int.
  const R_xlen_t d_long = check_doubles(state, "state", -1);
  if (d_long > INT_MAX) Rf_error("`state` must have at most %d elements", INT_MAX);
  a.state = state;
  a.d = static_cast<int>(d_long);
  if (!finite(REAL(state), a.d)) Rf_error("`state` must be finite");
  a.derived = TYPEOF(problem) == VECSXP;
  if (a.derived && XLENGTH(problem) != 4) {
    Rf_error("`problem` must be a list of rows, bounds, scale and lift, or constraint values");
  }
  a.given_values = a.derived ? R_NilValue : problem;
  // `Rf_nrows` only supplies the row count here. That `rows` is a double matrix with `d` columns
  // is established below, before its data pointer is taken.
  const R_xlen_t m_long = a.derived ? Rf_nrows(VECTOR_ELT(problem, 0))
                                    : check_doubles(a.given_values, "constraint_values", -1);
  if (m_long > INT_MAX) Rf_error("there must be at most %d constraints", INT_MAX);
  a.m = static_cast<int>(m_long);
  if (a.derived) {
    if (check_double_matrix(VECTOR_ELT(problem, 0), "problem$rows", a.m) != a.d) {
      Rf_error("`problem$rows` must have %d columns", a.d);
    }
    check_doubles(VECTOR_ELT(problem, 1), "problem$bounds", a.m);
    check_doubles(VECTOR_ELT(problem, 2), "problem$scale", a.m);
    check_doubles(VECTOR_ELT(problem, 3), "problem$lift", a.m);
    a.rows = REAL(VECTOR_ELT(problem, 0));
    a.bounds = REAL(VECTOR_ELT(problem, 1));
    a.scale = REAL(VECTOR_ELT(problem, 2));
    a.lift = REAL(VECTOR_ELT(problem, 3));
  }
  a.k = check_double_matrix(directions, "directions", a.d);
  if (a.k < 1) Rf_error("`directions` must have at least one column");
  // Rates are m x k: one row a constraint, one column a direction. With d = 3, m = 5 and k = 2,
  // `directions` is 3 x 2 and `rates` 5 x 2.
  if (check_double_matrix(rates, "rates", a.m) != a.k) {
    Rf_error("`rates` must have a column for each of the %d directions", a.k);
  }
  a.directions = REAL(directions);
  a.rates = REAL(rates);
}

void read_counts(ChainArgs &a, SEXP burnin_moves, SEXP moves_per_draw, SEXP n_draws,
                 SEXP chunk_moves, SEXP on_progress, SEXP progress_seconds) {
  // Burn-in stays a double because it may exceed an int; up to this limit, 2^53, a double holds
  // each whole number exactly.
  a.burnin = check_whole(burnin_moves, "burnin_moves", 0, 9007199254740992.0);
  a.moves = static_cast<int>(check_whole(moves_per_draw, "moves_per_draw", 1, INT_MAX));
  a.n = static_cast<int>(check_whole(n_draws, "n_draws", 0, INT_MAX));
  a.chunk = static_cast<int>(check_whole(chunk_moves, "chunk_moves", 1, INT_MAX));
  if (on_progress != R_NilValue && TYPEOF(on_progress) != CLOSXP) {
    Rf_error("`on_progress` must be NULL or a function");
  }
  a.on_progress = on_progress;
  // Written as a negated `>=` so that NaN and NA, which fail every comparison, are refused too.
  // Infinity passes.
  if (TYPEOF(progress_seconds) != REALSXP || XLENGTH(progress_seconds) != 1 ||
      !(REAL(progress_seconds)[0] >= 0)) {
    Rf_error("`progress_seconds` must be a single number, 0 or more");
  }
  a.progress_seconds = REAL(progress_seconds)[0];
}

void read_map(ChainArgs &a, SEXP map) {
  // Without a map the draws keep the chain's own dimension, and `to_original` and `mean` stay
  // null.
  a.d_out = a.d;
  if (map == R_NilValue) return;
  if (TYPEOF(map) != VECSXP || XLENGTH(map) != 2) {
    Rf_error("`map` must be NULL or a list of to_original and mean");
  }
  // The matrix has `d` rows and one column per output variable, so its column count sets `d_out`,
  // which may differ from `d`. For d = 2 and three output variables it is 2 x 3, and `mean` has
  // length 3.
  a.d_out = check_double_matrix(VECTOR_ELT(map, 0), "map$to_original", a.d);
  check_doubles(VECTOR_ELT(map, 1), "map$mean", a.d_out);
  a.to_original = REAL(VECTOR_ELT(map, 0));
  a.mean = REAL(VECTOR_ELT(map, 1));
}

void read_mixture(ChainArgs &a, SEXP mixture) {
  if (mixture == R_NilValue) return;
  a.mixing = true;
  if (TYPEOF(mixture) != VECSXP || XLENGTH(mixture) != 2) {
    Rf_error("`mixture` must be NULL or a list of df and sweep");
  }
  SEXP df = VECTOR_ELT(mixture, 0);
  if (TYPEOF(df) != REALSXP || XLENGTH(df) != 1 || !std::isfinite(REAL(df)[0])) {
    Rf_error("`mixture$df` must be a single finite number");
  }
  a.degrees = REAL(df)[0];
  a.sweep = static_cast<int>(check_whole(VECTOR_ELT(mixture, 1), "mixture$sweep", 1, INT_MAX));
  // Uses `fmod` for burn-in, which is a double, and `%` for the int. With a sweep of 4, burn-in
  // 1000 and 8 moves pass, but 6 moves leave 2 over and are refused. A burn-in of 0 passes, and
  // `sweep` is at least 1 by now, so neither remainder divides by zero.
  if (!(a.degrees > 0) || std::fmod(a.burnin, a.sweep) != 0 || a.moves % a.sweep != 0) {
    Rf_error("`mixture` needs df > 0, and burn-in and moves between draws of whole sweeps");
  }
}

// The cache talvenor_hmc_cache() makes: empty, or slots of the columns
// and rows of a W of this size, with their indices.
void read_cache(ChainArgs &a, SEXP cache) {
  if (TYPEOF(cache) != VECSXP || XLENGTH(cache) != 6) {
    Rf_error("`engine$cache` must be a list of the Gram columns, the rows, their slots and the clock");
  }
  SEXP columns = VECTOR_ELT(cache, 0), rows = VECTOR_ELT(cache, 1), slot_of = VECTOR_ELT(cache, 2),
       face_of = VECTOR_ELT(cache, 3), used = VECTOR_ELT(cache, 4), clock = VECTOR_ELT(cache, 5);
  // An empty cache leaves `a.cache.slots` at 0, which means none.
  if (columns == R_NilValue) return;
  // The slot count comes from `face_of`; a wrong type gives -1, which the range test below
  // rejects. That test also bounds `slots` by `m` before it is multiplied or cast to int. For m =
  // 100, d = 10 and 8 slots, `columns` must hold 800 numbers and `rows` 80.
  const R_xlen_t slots = TYPEOF(face_of) == INTSXP ? XLENGTH(face_of) : -1;
  if (slots < 1 || slots > a.m || TYPEOF(columns) != REALSXP || XLENGTH(columns) != slots * a.m ||
      TYPEOF(rows) != REALSXP || XLENGTH(rows) != slots * a.d || TYPEOF(slot_of) != INTSXP ||
      XLENGTH(slot_of) != a.m || TYPEOF(used) != RAWSXP || XLENGTH(used) != slots ||
      TYPEOF(clock) != REALSXP || XLENGTH(clock) != 2) {
    Rf_error("`engine$cache` holds a cache of another size");
  }
  a.cache = hmc::Columns{static_cast<int>(slots), REAL(columns), REAL(rows), INTEGER(slot_of),
                         INTEGER(face_of), RAW(used), REAL(clock)};
}

// NULL for the library's Gibbs loop, TRUE for Gibbs with exact far-tail
// moves, or list(max_bounces, cache) for HMC.
void read_engine(ChainArgs &a, SEXP engine) {
  // Only a single TRUE selects exact tails. FALSE or NA counts as an HMC request and then fails
  // the list check below.
  a.exact_tail = TYPEOF(engine) == LGLSXP && XLENGTH(engine) == 1 && LOGICAL(engine)[0] == TRUE;
  a.by_hmc = engine != R_NilValue && !a.exact_tail;
  if (a.exact_tail) a.library_step = gibbs_step_of();
  if (!a.by_hmc) return;
  if (TYPEOF(engine) != VECSXP || XLENGTH(engine) != 2 || !a.derived) {
    Rf_error("`engine` must be NULL, TRUE or a list of max_bounces and a cache, with `problem` a "
             "list");
  }
  a.max_bounces = check_whole(VECTOR_ELT(engine, 0), "engine$max_bounces", 1, 9007199254740992.0);
  read_cache(a, VECTOR_ELT(engine, 1));
  // Relies on `read_mixture` having run already.
  if (a.mixing && a.sweep != 1) Rf_error("`mixture$sweep` must be 1 for HMC");
}

void read_target(ChainArgs &a, SEXP target) {
  a.stride = a.n;
  if (target == R_NilValue) {
    // Multiplied as doubles, so the product cannot overflow an integer type before it is compared.
    if (static_cast<double>(a.d_out) * a.n > static_cast<double>(R_XLEN_T_MAX)) {
      Rf_error("`n_draws` draws of %d dimensions do not fit an R matrix", a.d);
    }
    return;
  }
  a.targeted = true;
  if (TYPEOF(target) != VECSXP || XLENGTH(target) != 3 || TYPEOF(VECTOR_ELT(target, 0)) != REALSXP) {
    Rf_error("`target` must be NULL or a list of a double array, an offset and a stride");
  }
  const double length = static_cast<double>(XLENGTH(VECTOR_ELT(target, 0)));
  const double offset = check_whole(VECTOR_ELT(target, 1), "target$offset", 0, length);
  // A stride of at least `n` keeps one variable's draws from running into the next one's. An array
  // shorter than `n` leaves no valid stride and is an error.
  a.stride = static_cast<R_xlen_t>(check_whole(VECTOR_ELT(target, 2), "target$stride", a.n, length));
  // The left side is the last index written. For two chains of 100 draws of 3 variables, the
  // length is 600 and the stride 200; the second chain starts at offset 100 and ends at 100 + 99 +
  // 400 = 599, which fits. Offset 101 would reach 600 and fail. With no draws or no variables
  // nothing is written, so the test is skipped.
  if (a.d_out > 0 && a.n > 0 &&
      offset + (a.n - 1) + static_cast<double>(a.stride) * (a.d_out - 1) >= length) {
    Rf_error("`target` is too short for %d draws of %d variables", a.n, a.d_out);
  }
  a.out_rows = REAL(VECTOR_ELT(target, 0)) + static_cast<R_xlen_t>(offset);
}

}  // namespace

ChainArgs read_chain_args(SEXP entry, SEXP state, SEXP problem, SEXP directions, SEXP rates,
                          SEXP burnin_moves, SEXP moves_per_draw, SEXP n_draws, SEXP chunk_moves,
                          SEXP on_progress, SEXP progress_seconds, SEXP map, SEXP mixture,
                          SEXP target, SEXP engine) {
  ChainArgs a;
  a.sample = sample_white_of(entry);
  read_problem(a, state, problem, directions, rates);
  read_counts(a, burnin_moves, moves_per_draw, n_draws, chunk_moves, on_progress,
              progress_seconds);
  read_map(a, map);
  read_mixture(a, mixture);
  read_engine(a, engine);
  read_target(a, target);
  return a;
}
