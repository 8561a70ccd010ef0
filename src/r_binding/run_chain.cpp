// run_chain: one chain of the sampler inside one .Call.
//
// Marshalling layer: its arguments are read and checked once
// (chain_args.cpp); it then runs the chain on the library's entry point
// (through the pointer it is given, and gibbs_step by name), the R-free
// engines (gibbs::run_exact_tail, and HMC through HmcChain) and the
// binding's helpers declared in binding.h (ChainValues, TailWatch, DrawMap,
// ChainGuard), and shapes the result. It calls nothing else.
//
// From a point it runs `burnin_moves` moves unrecorded, then keeps
// `n_draws` draws, each the state after `moves_per_draw` more moves, mapped
// to the original coordinates, x' = mean' + z' to_original (`map` =
// list(to_original, mean), to_original d x d_out), or whitened when `map`
// is NULL. The library records each draw, and the draws are mapped a block
// at a time.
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
// violation, far_tail, work, bounces, refused, exact_tail, moves): the final point and its
// values as carried, the draws (NULL with `target`), how many were made,
// and the largest A x - b over every draw made, from the values the chain
// carries at it (-Inf for none); how many of the moves looked at would
// draw from the far-tail approximation, of how many (TailWatch; Gibbs
// only); the HMC engine's multiply-adds, the faces it hit and its
// iterations refused (their end outside by
// more than rounding, or too many bounces: the chain stayed); and for a
// chain that ends with exact far-tail moves, how many it drew so (NA for
// one that does not), and the moves (HMC iterations) made, burn-in
// included, which after an interrupt are fewer than planned. After an
// interrupt the draws are those made so far and the state is the chain's.
#include "binding.h"
#include "chain_args.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// The recording block holds about this many doubles (64 KB): small enough to
// stay in cache while it is mapped, and for its memory and its transpose's
// to be reused from one call to the next rather than faulted in fresh,
// which for a short chain costs as much as a tenth of its moves.
constexpr int BLOCK_DOUBLES = 1 << 13;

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

// A running chain: its point z and values v (R's vectors, handed back), the
// engine that moves it, and the draws it has made. Its runners return false
// when the chain was stopped before their last move (a stop that comes due
// with the last move leaves them made: guard.interrupted() then tells).
class Chain {
 public:
  Chain(const ChainArgs &args, ChainValues &values, double *z, double *v, double *out_rows);
  // Burn-in, then the draws, until all are made or the chain is stopped.
  void run();
  const ChainArgs &a;
  ChainValues &values;
  double *z, *v;
  // A Gibbs chain's HmcChain is an empty one, which allocates nothing.
  HmcChain hmc;
  TailWatch tail;
  ChainGuard guard;
  bool exact_tail;  // far-tail moves drawn exactly, from the start or since the watch saw one
  double exact_moves = 0;  // far-tail moves drawn exactly
  double violation = R_NegInf;
  int kept = 0;
  bool mapped_finite = true;

 private:
  void gibbs_moves(double *rows, int burn, int count);
  void watch(double moves);
  bool gibbs_advance(double count, double *record);
  bool hmc_advance(double count, double *record);
  bool advance(double count, double *record) {
    return a.by_hmc ? hmc_advance(count, record) : gibbs_advance(count, record);
  }
  bool mixed_sweep(double *record);
  void burn_in();
  bool in_runs() const;
  void draw_in_runs();
  void draw_each();
  void map_block();
  gibbs::Step library_step_;
  const int block_;
  double *recorded_;
  const DrawMap draw_map_;
  double *out_rows_;
  bool watching_ = false;  // not in burn-in, where the start still shows
  bool complete_ = true;
  double unpolled_ = 0;  // moves made since the guard last looked
  int in_block_ = 0;  // recorded, not yet mapped
};

// An HMC iteration costs at least its passes over W; bounces cost more,
// which only makes the guard read its clock more often than it must.
Chain::Chain(const ChainArgs &args, ChainValues &chain_values, double *point, double *carried,
             double *out_rows)
    : a(args),
      values(chain_values),
      z(point),
      v(carried),
      hmc(a.by_hmc ? a.d : 0, a.by_hmc ? a.m : 0, a.by_hmc ? a.rows : nullptr,
          a.by_hmc ? a.bounds : nullptr, a.by_hmc ? a.scale : nullptr,
          a.by_hmc ? a.lift : nullptr, a.max_bounces, a.cache),
      tail(a.d, a.m, a.k, a.directions, a.rates, z),
      guard(a.on_progress, a.progress_seconds, a.burnin + static_cast<double>(a.n) * a.moves,
            a.by_hmc ? 1.0 * a.m * a.d + 50.0 * a.d + 100.0 : 100.0 + a.d + a.m),
      exact_tail(a.exact_tail),
      library_step_(a.library_step),
      block_(std::max(1, std::min(a.n, BLOCK_DOUBLES / std::max(a.d, 1)))),
      recorded_(reinterpret_cast<double *>(
          R_alloc(static_cast<std::size_t>(block_) * std::max(a.d, 1), sizeof(double)))),
      draw_map_(a.d, a.d_out, block_, a.to_original, a.mean),
      out_rows_(out_rows) {
  if (a.by_hmc) hmc.start(values.largest());
}

// `count` moves of the library's loop, the last `count` of them recorded
// into `rows` after `burn` unrecorded; or, once the chain draws its far-tail
// moves exactly, of the loop that does.
void Chain::gibbs_moves(double *rows, int burn, int count) {
  if (exact_tail) {
    exact_moves += gibbs::run_exact_tail(library_step_, z, v, a.directions, a.rates, rows, a.m,
                                         a.k, a.d, burn, count);
  } else {
    a.sample(z, v, a.directions, a.rates, rows, &a.m, &a.k, &a.d, &burn, &count);
  }
}

// A chain on the library's loop whose watch sees a far-tail move goes on
// with exact ones: its region does reach the far tail, which the start
// did not show (an order cone's corner edges, whose intervals begin 12 to
// 19 sd along their lines).
void Chain::watch(double moves) {
  tail.after(moves, z, v);
  if (tail.far() > 0 && !exact_tail) {
    exact_tail = true;
    library_step_ = gibbs_step_of();
  }
}

// `count` Gibbs moves, the state after the last recorded into `record`
// unless it is null. Each call into the library stays within the moves the
// values may drift.
bool Chain::gibbs_advance(double count, double *record) {
  while (count > 0) {
    const double allowed =
        std::min(std::min(count, static_cast<double>(a.chunk)), values.budget());
    const int step = static_cast<int>(allowed);
    if (record && step == count) {
      gibbs_moves(record, step - 1, 1);
    } else {
      gibbs_moves(recorded_, step, 0);
    }
    values.moved(z, step);
    count -= step;
    // A chain stops where a draw, or a chunk's worth of moves, left it:
    // the calls that a far point's values cut short are not each a place
    // to stop.
    unpolled_ += step;
    if (count > 0 && unpolled_ < a.chunk) continue;
    const bool stop = guard.stop_after(unpolled_);
    unpolled_ = 0;
    if (stop && count > 0) return false;
  }
  return true;
}

// `count` HMC iterations, the state after the last recorded into `record`
// unless it is null.
bool Chain::hmc_advance(double count, double *record) {
  for (; count > 0; count -= 1) {
    hmc.iterate(z);
    if (guard.stop_after(1) && count > 1) return false;
  }
  if (record) std::memcpy(record, z, a.d * sizeof(double));
  return true;
}

// One sweep of the scale mixture, the state after it recorded into
// `record` unless it is null.
bool Chain::mixed_sweep(double *record) {
  const int d = a.d;
  double q = 0;
  for (int i = 0; i < d; ++i) q += z[i] * z[i];
  const double root = std::sqrt(Rf_rgamma(0.5 * (a.degrees + d), 2.0 / (a.degrees + q)));
  for (int i = 0; i < d; ++i) z[i] *= root;
  if (a.by_hmc) {
    hmc.enter(root);
  } else {
    values.enter(root);
  }
  const bool done = advance(a.sweep, nullptr);
  // The moves were made on root z: their lines are looked at there.
  if (watching_ && !a.by_hmc && !exact_tail) watch(a.sweep);
  for (int i = 0; i < d; ++i) z[i] /= root;
  if (a.by_hmc) {
    hmc.leave();
  } else {
    values.leave(z);
  }
  if (record) std::memcpy(record, z, d * sizeof(double));
  return done;
}

void Chain::burn_in() {
  if (a.mixing) {
    for (double done = 0; complete_ && !guard.interrupted() && done < a.burnin; done += a.sweep) {
      complete_ = mixed_sweep(nullptr);
    }
  } else {
    complete_ = advance(a.burnin, nullptr);
  }
}

void Chain::run() {
  burn_in();
  watching_ = true;
  if (in_runs()) {
    draw_in_runs();
  } else {
    draw_each();
  }
  if (in_block_ > 0) map_block();
}

// Where every move is a draw, a call into the library for each costs more
// than the move itself on a small problem: there the draws are recorded a
// run at a time and each is judged by values derived afresh, which costs
// less than the call (m d <= 100 + d + m). A caller's own carried values
// need no judging.
bool Chain::in_runs() const {
  return !a.by_hmc && a.moves == 1 && !a.mixing &&
         (!a.derived || static_cast<double>(a.m) * a.d <= 100.0 + a.d + a.m);
}

void Chain::draw_in_runs() {
  double *judged =
      a.derived ? reinterpret_cast<double *>(R_alloc(std::max(a.m, 1), sizeof(double))) : nullptr;
  while (!guard.interrupted() && kept < a.n) {
    double *row = recorded_ + static_cast<std::ptrdiff_t>(in_block_) * a.d;
    const int run = static_cast<int>(
        std::min(std::min(static_cast<double>(std::min(a.n - kept, block_ - in_block_)),
                          static_cast<double>(a.chunk)),
                 values.budget()));
    gibbs_moves(row, 0, run);
    values.moved(z, run);
    for (int i = 0; judged && i < run; ++i) {
      violation = std::max(violation, values.largest_at(row + static_cast<std::ptrdiff_t>(i) * a.d,
                                                        judged));
    }
    kept += run;
    in_block_ += run;
    if (!exact_tail) watch(run);
    guard.stop_after(run);
    if (in_block_ == block_) map_block();
  }
}

// A draw every `moves` moves (or sweeps' worth of them, for the mixture).
void Chain::draw_each() {
  while (complete_ && !guard.interrupted() && kept < a.n) {
    double *row = recorded_ + static_cast<std::ptrdiff_t>(in_block_) * a.d;
    if (a.mixing) {
      for (int j = 0; complete_ && j < a.moves; j += a.sweep) {
        complete_ = !(j > 0 && guard.interrupted()) &&
                    mixed_sweep(j + a.sweep >= a.moves ? row : nullptr);
      }
    } else {
      complete_ = advance(a.moves, row);
    }
    if (!complete_) break;
    if (a.by_hmc) {
      violation = std::max(violation, hmc.largest());
    } else {
      violation = std::max(violation, values.largest());
      if (!a.mixing && !exact_tail) watch(a.moves);
    }
    kept += 1;
    in_block_ += 1;
    if (in_block_ == block_) map_block();
  }
}

// The block's draws into their rows, each judged finite. Its counts are
// held in locals, which stay in registers: a loop of one-draw calls runs
// this over every variable once a call.
void Chain::map_block() {
  const R_xlen_t first = kept - in_block_;
  const R_xlen_t stride = a.stride;
  const int count = in_block_;
  draw_map_.map(recorded_, count, out_rows_, stride, first);
  bool all = mapped_finite;
  for (int j = 0; j < a.d_out && all; ++j) {
    all = finite(out_rows_ + static_cast<R_xlen_t>(j) * stride + first, count);
  }
  mapped_finite = all;
  in_block_ = 0;
}

// The draws made, as a matrix of `kept` rows (a new one when the chain
// made fewer than it was asked for).
SEXP kept_draws(const ChainArgs &a, int kept, SEXP draws) {
  if (a.targeted || kept >= a.n) return draws;
  SEXP made = Rf_allocMatrix(REALSXP, kept, a.d_out);
  for (int j = 0; j < a.d_out && kept > 0; ++j) {
    std::memcpy(REAL(made) + static_cast<R_xlen_t>(j) * kept,
                REAL(draws) + static_cast<R_xlen_t>(j) * a.n, kept * sizeof(double));
  }
  return made;
}

SEXP chain_result(const Chain &c, SEXP out_state, SEXP out_values, SEXP draws) {
  // A sampler edited to hold values that are not finite leaves its chain
  // there: not a fit to hand back.
  if (!finite(c.z, c.a.d) || !c.mapped_finite) {
    Rf_error("the chain's %s non-finite values: the sampler holds values that are not finite",
             c.mapped_finite ? "point took" : "draws took");
  }
  draws = PROTECT(kept_draws(c.a, c.kept, draws));
  static const char *const fields[] = {"state",     "constraint_values", "draws", "kept",
                                       "interrupted", "violation", "far_tail", "work",
                                       "bounces", "refused", "exact_tail", "moves"};
  SEXP out = PROTECT(named_list(fields, 12));
  SET_VECTOR_ELT(out, 0, out_state);
  SET_VECTOR_ELT(out, 1, out_values);
  SET_VECTOR_ELT(out, 2, draws);
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(c.kept));
  SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(c.guard.interrupted()));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(c.violation));
  SEXP far_tail = Rf_allocVector(REALSXP, 2);
  SET_VECTOR_ELT(out, 6, far_tail);
  REAL(far_tail)[0] = c.tail.far();
  REAL(far_tail)[1] = c.tail.looked();
  SET_VECTOR_ELT(out, 7, Rf_ScalarReal(c.hmc.work()));
  SET_VECTOR_ELT(out, 8, Rf_ScalarReal(c.hmc.bounces()));
  SEXP refused = Rf_allocVector(REALSXP, 2);
  SET_VECTOR_ELT(out, 9, refused);
  REAL(refused)[0] = c.hmc.outside();
  REAL(refused)[1] = c.hmc.cut();
  SEXP exact_count = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(out, 10, exact_count);
  REAL(exact_count)[0] = c.exact_tail ? c.exact_moves : NA_REAL;
  SET_VECTOR_ELT(out, 11, Rf_ScalarReal(c.guard.moves_done()));
  UNPROTECT(2);
  return out;
}

}  // namespace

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
  const ChainArgs a = read_chain_args(entry, state, problem, directions, rates, burnin_moves,
                                      moves_per_draw, n_draws, chunk_moves, on_progress,
                                      progress_seconds, map, mixture, target, engine);
  SEXP out_state = PROTECT(copy_doubles(a.state));
  SEXP out_values = PROTECT(a.derived ? Rf_allocVector(REALSXP, a.m) : copy_doubles(a.given_values));
  SEXP draws = PROTECT(a.targeted ? R_NilValue : Rf_allocMatrix(REALSXP, a.n, a.d_out));
  double *z = REAL(out_state);
  double *v = REAL(out_values);
  ChainValues values(a.d, a.m, a.rows, a.bounds, a.scale, a.lift, v);
  const int outside = values.start(z);
  if (outside >= 0 && decline_outside) {
    UNPROTECT(3);
    return R_NilValue;
  }
  if (outside >= 0) {
    Rf_error("the chain's point lies outside the region (constraint %d has value %g)",
             outside + 1, v[outside]);
  }
  Chain chain(a, values, z, v, a.targeted ? a.out_rows : REAL(draws));
  GetRNGstate();
  chain.run();
  chain.guard.stop_at_end();
  PutRNGstate();
  if (a.by_hmc) derive_values(a.rows, a.bounds, a.m, a.d, z, v);
  SEXP out = chain_result(chain, out_state, out_values, draws);
  UNPROTECT(3);
  return out;
}
