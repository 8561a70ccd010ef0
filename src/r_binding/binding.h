// The R binding's marshalling layer (src/r_binding/): .Call routines that
// check R's vectors, hand them without copying to the R-free cores (chain/,
// maps/, blocks/, shares/, start/, on simd/'s helpers) and engines (gibbs/,
// hmc/, tilting/), and shape the results; it may call R and any of those.
// It drives the library's exported entry point through a function pointer,
// which R resolves by the exported name (getNativeSymbolInfo), so no
// library source is built into the binding.
#ifndef TALVENOR_R_BINDING_H
#define TALVENOR_R_BINDING_H

#include "../sampler.h"
#include "../chain/chain_values.h"
#include "../chain/tail_watch.h"
#include "../gibbs/gibbs.h"
#include "../hmc/hmc.h"
#include "../maps/draw_map.h"
#include "../simd/column_sums.h"
#include "../simd/cpu.h"

#include <cmath>
#include <cstddef>

#define R_NO_REMAP
#include <R_ext/Random.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

using SampleWhite = decltype(&sample_truncnorm_white);

// A white bound beyond FAR_BOUND standard deviations, one that overflows
// (an upper bound of .Machine$double.xmax, say) or not, is held there,
// times its row's lift: no point a chain can reach lies that far out, so
// the row binds as little as before, and its bound stays finite, as a
// sampler's bounds must, under a lift (at most 1e6) and a t's scale.
// The front end holds bounds alike (whitened_problem.R).
constexpr double FAR_BOUND = 0x1p900;

// The most HMC's cache of Gram columns takes (hmc_chain.cpp), 2 GiB: every
// face's slot up to d = 6688 at m = 2 d.
constexpr double CACHE_CAP = 2147483648.0;

// A white bound (b - A mean) / scale, held within FAR_BOUND times its
// row's lift.
inline double held_bound(double bound, double lift) {
  const double cap = FAR_BOUND * lift;
  return std::fmax(-cap, std::fmin(cap, bound));
}

// The registered routines, each in the file of its name but for these:
// talvenor_sampler_fault and talvenor_fit_fault are in validate.cpp,
// talvenor_is_sealed in seal.cpp, talvenor_outside_rows and
// talvenor_constants in values.cpp, talvenor_hmc_cache in hmc_chain.cpp,
// talvenor_white_shift in move_lean.cpp, and the talvenor_tilting_
// routines in tilting.cpp.
extern "C" SEXP talvenor_run_chain(SEXP entry, SEXP state, SEXP problem, SEXP directions,
                                   SEXP rates, SEXP burnin_moves, SEXP moves_per_draw,
                                   SEXP n_draws, SEXP chunk_moves, SEXP on_progress,
                                   SEXP progress_seconds, SEXP map, SEXP mixture, SEXP target,
                                   SEXP engine);
extern "C" SEXP talvenor_product(SEXP a, SEXP b);
extern "C" SEXP talvenor_sampler_fault(SEXP sampler);
extern "C" SEXP talvenor_fit_fault(SEXP fit);
extern "C" SEXP talvenor_chain_moments(SEXP draws, SEXP rows, SEXP batch_size, SEXP centres);
extern "C" SEXP talvenor_outside_rows(SEXP rows, SEXP bounds, SEXP lift, SEXP points,
                                      SEXP chains);
extern "C" SEXP talvenor_constants();
extern "C" SEXP talvenor_hmc_cache(SEXP rows, SEXP gram_bytes, SEXP key);
extern "C" SEXP talvenor_cache_key();
extern "C" SEXP talvenor_move_lean(SEXP fit, SEXP mean);
extern "C" SEXP talvenor_continue_lean(SEXP entry, SEXP fit, SEXP n, SEXP constants,
                                       SEXP progress_seconds);
extern "C" SEXP talvenor_white_shift(SEXP cholesky, SEXP given_sigma, SEXP delta);
extern "C" SEXP talvenor_components(SEXP from, SEXP to, SEXP d);
extern "C" SEXP talvenor_exact_chain(SEXP state, SEXP mean, SEXP law, SEXP n_draws, SEXP target,
                                     SEXP on_progress, SEXP progress_seconds);

// A list's element by name, or NULL.
SEXP list_field(SEXP list, const char *name);
// A new list named by `names`, a static array of a kind of object's fields
// (its names vector is made once).
SEXP named_list(const char *const *names, int count);
// Seals of objects the front end made (seal.cpp): x sealed as it is now,
// and whether x's fields are all still the ones it was sealed with. The
// seal's class is registered with the binding.
extern "C" SEXP talvenor_seal(SEXP x);
// In chain_guard.cpp.
extern "C" SEXP talvenor_take_interrupt();
extern "C" SEXP talvenor_is_sealed(SEXP x);
void seal_in_place(SEXP x);
bool is_sealed(SEXP x);

// The draws of `before` (an array of `columns` chains x variables, or a
// pile of such pieces) followed by the piece `more`, as a pile that shares
// their pieces, or one plain array when that is all it holds; the caller
// sets its dimensions (piled_draws.cpp). The pile's class is registered
// with the binding.
SEXP piled_draws(SEXP before, SEXP more, R_xlen_t columns);
void register_piled_draws(DllInfo *dll);
void register_seal(DllInfo *dll);
// run_chain() as registered, or, with `decline_outside`, NULL for a point
// outside the region rather than an error.
SEXP run_chain_with(SEXP entry, SEXP state, SEXP problem, SEXP directions, SEXP rates,
                    SEXP burnin_moves, SEXP moves_per_draw, SEXP n_draws, SEXP chunk_moves,
                    SEXP on_progress, SEXP progress_seconds, SEXP map, SEXP mixture, SEXP target,
                    SEXP engine, bool decline_outside);
void white_shift(const double *cholesky, int d, bool given_sigma, const double *delta, double *y);
bool white_bounds_at(SEXP sampler, const double *mean, const double *b, double *bounds);
extern "C" SEXP talvenor_nearest_point(SEXP tw, SEXP c, SEXP max_rounds);
extern "C" SEXP talvenor_axes_image(SEXP r);
extern "C" SEXP talvenor_tilting_prepare(SEXP sigma, SEXP lower, SEXP upper, SEXP nu);
extern "C" SEXP talvenor_tilting_estimate(SEXP tilt, SEXP first, SEXP n, SEXP shifts, SEXP other,
                                          SEXP threads);
extern "C" SEXP talvenor_tilting_select(SEXP gram, SEXP lower, SEXP upper);
extern "C" SEXP talvenor_tilting_draw(SEXP tilt, SEXP n, SEXP other, SEXP threads);
extern "C" SEXP talvenor_rung_shares(SEXP draws, SEXP problem, SEXP levels, SEXP per_draw,
                                     SEXP df);

// The layout of samplers and fits the binding reads (validate.cpp).
int object_format();

// The entry point behind an external pointer from getNativeSymbolInfo();
// an R error for anything else, another routine's address included.
SampleWhite sample_white_of(SEXP pointer);
// Whether a Gibbs chain's record asks for its far-tail moves to be drawn
// exactly (its `tails` is "exact"; see run_chain.cpp).
bool exact_tails(SEXP record);
// The library's gibbs_step, found by its exported name in the loaded
// library (an R error if it is not there).
gibbs::Step gibbs_step_of();

// An R error unless x is a double vector of `length` elements (any length
// when `length` is negative); returns its length.
R_xlen_t check_doubles(SEXP x, const char *name, R_xlen_t length);
// The column count of a double matrix with `rows` rows; an R error for
// anything else, or for more columns than a 32-bit count holds.
int check_double_matrix(SEXP x, const char *name, R_xlen_t rows);
// A single whole number in [lowest, highest]: an R error otherwise.
double check_whole(SEXP x, const char *name, double lowest, double highest);

// A steady clock, in seconds.
double seconds_now();

// Watches a chain while it runs: every few milliseconds of work it polls
// for an interrupt without letting one jump out of the routine, and every
// `progress_seconds` it calls the R function `on_progress` (R_NilValue for
// none) with the share of the chain's moves made so far. An interrupt, also
// one raised while that function runs, stops the chain.
class ChainGuard {
 public:
  ChainGuard(SEXP on_progress, double progress_seconds, double total_moves,
             double nanoseconds_a_move);
  // Counts `moves` more moves; true when the chain must stop.
  bool stop_after(double moves);
  // The last look, when the chain has run to its end: true when stopped.
  bool stop_at_end();
  bool interrupted() const { return interrupted_; }
  // The moves counted so far: those the chain made.
  double moves_done() const { return moves_done_; }

 private:
  bool report();
  SEXP on_progress_;
  double progress_seconds_, total_moves_, nanoseconds_a_move_;
  double moves_done_ = 0, unclocked_nanoseconds_ = 0;
  double last_poll_, last_report_;
  bool clocked_ = false;
  bool interrupted_ = false;
};

// The one AVX2 probe (simd/cpu.h), by the name the binding's routines call
// it by.
namespace hmc {
using simd::avx2_capable;
}

// Maps blocks of recorded draws into rows of a result (maps/draw_map.h),
// with its scratch from R_alloc (draw_map.cpp): it lasts until the .Call
// returns, so that an R error in the chain that maps leaves nothing behind.
class DrawMap : public maps::DrawMap {
 public:
  DrawMap(int d, int d_out, int block, const double *to_original, const double *mean);
};

// A chain of the HMC engine (hmc_chain.cpp): its iterations move z in
// place, on R's generator (between GetRNGstate and PutRNGstate), and end
// only at points inside by the binding's rule; an iteration whose end lies
// outside, or that hits more than `max_bounces` faces, leaves the chain
// where it stood. Faces' Gram columns and rows are kept in `cache` (no
// slots for none): the cache talvenor_hmc_cache() makes. With
// `enter(root)` the iterations are those of the law restricted to
// W z <= root c, for a scale mixture's moves on root z.
class HmcChain {
 public:
  HmcChain(int d, int m, const double *rows, const double *bounds, const double *scale,
           const double *lift, double max_bounces, const hmc::Columns &cache);
  // Starts from a point inside whose largest value (in A x - b units) is
  // `largest`.
  void start(double largest);
  void iterate(double *z);
  void enter(double root);
  void leave();
  // The largest value at the chain's point, in the units of A x - b.
  double largest() const { return largest_; }
  double bounces() const { return bounces_; }
  double outside() const { return outside_; }
  double cut() const { return cut_; }
  // The work done, in multiply-adds of the passes over W and the faces (a
  // face's hit time, with its root and divisions, counted as 8), but for
  // making the Gram columns kept.
  double work() const;

 private:
  static bool judge(const double *wz, const double *z, void *self);
  int d_, m_;
  const double *bounds_, *scale_, *lift_;
  double max_bounces_;
  double *wz_ = nullptr, *scaled_ = nullptr;
  hmc::Columns cache_{};
  hmc::Problem problem_{};
  hmc::Scratch scratch_{};
  bool current_ = false;
  double root_ = 1;
  double largest_ = R_NegInf, candidate_ = R_NegInf;
  double bounces_ = 0, outside_ = 0, cut_ = 0, work_ = 0;
};

#endif  // TALVENOR_R_BINDING_H
