// The R binding: .Call routines that drive the library's exported entry
// point through a function pointer, on R's own vectors, without copying
// them. The library is reached only through that pointer, which R resolves
// by the exported name (getNativeSymbolInfo), so no library source is built
// into the binding.
#ifndef TALVENOR_R_BINDING_H
#define TALVENOR_R_BINDING_H

#include "../sampler.h"
#include "../gibbs/gibbs.h"
#include "../hmc/hmc.h"

#include <cmath>
#include <cstddef>

#define R_NO_REMAP
#include <R_ext/Random.h>
#include <Rinternals.h>

using SampleWhite = decltype(&sample_truncnorm_white);

// The registered routines (see run_chain.cpp, product.cpp, validate.cpp,
// chain_moments.cpp, values.cpp, nearest_point.cpp and axes_image.cpp).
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
extern "C" SEXP talvenor_hmc_cache(SEXP rows, SEXP gram_bytes);
extern "C" SEXP talvenor_move_fit(SEXP fit, SEXP mean);
extern "C" SEXP talvenor_continue_fit(SEXP entry, SEXP fit, SEXP n, SEXP constants);
extern "C" SEXP talvenor_white_shift(SEXP cholesky, SEXP given_sigma, SEXP delta);
extern "C" SEXP talvenor_components(SEXP from, SEXP to, SEXP d);
extern "C" SEXP talvenor_exact_chain(SEXP state, SEXP mean, SEXP law, SEXP n_draws, SEXP target,
                                     SEXP on_progress, SEXP progress_seconds);

// A list's element by name, or NULL.
SEXP list_field(SEXP list, const char *name);
// A new list named by `names`, a static array of a kind of object's fields
// (its names vector is made once).
SEXP named_list(const char *const *names, int count);
// Whether a fit holds together as the chains rely on (fit_fault() is ""),
// but for whether its chains' states lie inside the region: the caller
// judges them where it derives their values anyway.
bool fit_holds_but_states(SEXP fit);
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

// A whitened constraint value counts as inside while it is at most
// INSIDE_ABSOLUTE, plus INSIDE_ULPS roundings at the size of the bound and
// of the point (recomputing W z - c cannot do better than rounding at that
// size).
constexpr double INSIDE_ABSOLUTE = 1e-9;
constexpr double INSIDE_ULPS = 16;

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

 private:
  bool report();
  SEXP on_progress_;
  double progress_seconds_, total_moves_, nanoseconds_a_move_;
  double moves_done_ = 0, unclocked_nanoseconds_ = 0;
  double last_poll_, last_report_;
  bool clocked_ = false;
  bool interrupted_ = false;
};

// Whether the CPU runs AVX2 (x86-64 only; the HMC engine's check, in
// hmc/passes_avx2.cpp): the binding's passes that sum separate lanes, and so
// give the same results either way, take it then (column_sums.cpp).
namespace hmc {
bool avx2_capable();
}

// The first and last nonzero of a[0 .. n - 1] (last < first when all are
// zero).
void nonzero_range(const double *a, int n, int *first, int *last);

// For i < count: sum[i] = ((sum[i] + x_first[i] * a[first]) + ...) +
// x_last[i] * a[last], where x_u starts at x + u * stride: one column of a
// matrix product, its terms added in order.
void add_column_sums(double *sum, int count, const double *x, std::ptrdiff_t stride,
                     const double *a, int first, int last);

// Maps blocks of whitened draws, as the library records them (one draw of
// d values after another), into rows of a result in the original
// coordinates, x' = mean' + z' to_original with to_original d x d_out; with
// no to_original, into rows of the whitened draws themselves (d_out = d).
// Variable v of row i goes to rows[v * stride + i]. Scratch memory comes
// from R_alloc and lasts until the .Call returns.
class DrawMap {
 public:
  DrawMap(int d, int d_out, int block, const double *to_original, const double *mean);
  // Maps `count` (at most `block`) recorded draws into rows first_row,
  // first_row + 1, ... of `rows`.
  void map(const double *recorded, int count, double *rows, R_xlen_t stride,
           R_xlen_t first_row) const;

 private:
  void column_ranges();
  void map_one(const double *z, double *rows, R_xlen_t stride, R_xlen_t row) const;
  int d_, d_out_, block_;
  const double *to_original_, *mean_;
  double *columns_, *sum_;
  int *first_ = nullptr, *last_ = nullptr;  // each column's nonzero coefficients
};

// The tolerance of "inside" for a constraint value of a unit row whose
// bound is `bound`, at a point of length `size`.
double inside_tolerance(double bound, double size);
// The same for a row of length `length` (lifted clear of the library's rate
// tolerance when not 1), whose value and rounding are lifted alike.
double row_tolerance(double bound, double length, double size);
// values = W z - c for the m x d rows W and bounds c, summed in BLAS order.
void derive_values(const double *rows, const double *bounds, int m, int d, const double *z,
                   double *values);
// The length of z.
double point_size(const double *z, int d);
// The first value of a point of length `size` that lies outside the region
// by more than the tolerance of "inside" and `margin` (NaN included), or
// -1; `lengths` are the rows' lengths, 1 but where a row was lifted clear of
// the library's rate tolerance. A chain's point is judged with the margin
// CLAMP_MARGIN: the library's own moves can leave it that far beyond a face
// that rounding has put it outside of (its clamp), and such a chain is no
// edited one. A user's start is judged with none.
int first_outside(const double *bounds, const double *lengths, const double *values, int m,
                  double size, double margin);

// A running chain's constraint values: derived from its point at the start,
// then carried by the library from move to move and derived anew before
// the drift of the carried values could matter (see chain_values.cpp).
// Without rows the values are the caller's and are carried as given.
class ChainValues {
 public:
  ChainValues(int d, int m, const double *rows, const double *bounds, const double *row_scale,
              const double *lift, double *values);
  // Derives the values at the chain's start: the first row outside, or -1.
  int start(const double *z);
  // How many moves may be made before the values must be derived anew.
  double budget() const;
  // Counts `moves` made to reach z; derives the values anew when due.
  void moved(const double *z, double moves);
  // The largest value at the present point, in the units of A x - b,
  // those taken as on a face included.
  double largest() const;
  // The largest value at a recorded point z, derived afresh into `scratch`
  // (m doubles), in the units of A x - b.
  double largest_at(const double *z, double *scratch) const;
  // For the moves of a scale mixture, made on the point times `root`: the
  // values are scaled with it, and derived anew as W z - root c.
  void enter(double root);
  // Back to the point z itself.
  void leave(const double *z);

 private:
  void refresh(const double *z);
  int d_, m_;
  const double *rows_, *bounds_, *row_scale_, *lengths_;
  double *values_;
  double refresh_every_ = INFINITY;
  double size_ = 0, squared_size_ = 0, drift_squared_ = 0, moves_since_ = 0;
  double root_ = 1;
  double on_face_ = R_NegInf;  // the largest value taken as on a face here
};

// A chain of the HMC engine (hmc_chain.cpp): its iterations move z in
// place, on R's generator (between GetRNGstate and PutRNGstate), and end
// only at points inside by the binding's rule; an iteration whose end lies
// outside, or that hits more than `max_bounces` faces, leaves the chain
// where it stood. Faces' Gram columns are kept in `gram` (m x m, null for
// none), column j once `have`[j] is set, and the rows are read by faces
// from `faces` (null for none): the cache talvenor_hmc_cache() makes. With
// `enter(root)` the iterations are those of the law restricted to
// W z <= root c, for a scale mixture's moves on root z.
class HmcChain {
 public:
  HmcChain(int d, int m, const double *rows, const double *bounds, const double *row_scale,
           const double *lift, double max_bounces, double *gram, unsigned char *have,
           const double *faces);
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
  const double *bounds_, *row_scale_, *lengths_;
  double max_bounces_;
  double *wz_ = nullptr, *scaled_ = nullptr;
  unsigned char *have_ = nullptr;
  hmc::Problem problem_{};
  hmc::Scratch scratch_{};
  bool current_ = false;
  double root_ = 1;
  double largest_ = R_NegInf, candidate_ = R_NegInf;
  double bounces_ = 0, outside_ = 0, cut_ = 0, work_ = 0;
};

// Counts how often a Gibbs chain's next move would draw its coordinate
// from the library's far-tail approximation: at the chain's point, now and
// then, the line interval of one direction at a time (in a fixed sequence
// through the set, with no generator) is worked out as the library works it
// out, and counted when it lies wholly beyond TAIL_CUTOFF. For a scale
// mixture, at the point and values the moves were made on.
class TailWatch {
 public:
  TailWatch(int d, int m, int k, const double *directions, const double *rates, const double *z);
  // After `moves` more moves the chain stands at z, with values v: looks
  // at one direction per LOOK_EVERY moves made.
  void after(double moves, const double *z, const double *v);
  double far() const { return far_; }
  double looked() const { return looked_; }

 private:
  int d_, m_, k_;
  const double *directions_, *rates_;
  double owed_, far_ = 0, looked_ = 0, next_ = 0;
};

#endif  // TALVENOR_R_BINDING_H
