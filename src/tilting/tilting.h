// Minimax exponential tilting (Botev, 2017) for the normal law N(0, S)
// restricted to a box l <= y <= u, and its multivariate t version (Botev and
// L'Ecuyer, 2015): the probability of the box by randomised quasi-Monte
// Carlo with vanishing relative error in the tail, and exact independent
// draws by accept-reject from the tilted proposal.
//
// The box is factored as S = L L' with the variables reordered as Genz and
// Bretz do (the tightest conditional interval first), and each row of L
// scaled by its diagonal. A draw is made coordinate by coordinate: y_i given
// the earlier ones is a normal truncated to an interval, drawn from the
// normal shifted by mu_i instead; the shifts (and, for the t, the radius's)
// solve a convex minimax problem, by Newton's method here, which makes the
// log of the importance weight nearly constant and bounded above by its
// value psi* at the solution.
//
// No R object appears here: the caller owns every array, and the normal
// distribution and quantile functions are R's own (Rmath). Every result is
// reproducible bit for bit, so each floating-point operation is rounded on
// its own, in the order written.
#ifndef TALVENOR_TILTING_H
#define TALVENOR_TILTING_H

#include "../rounding.h"

#include <cstddef>

namespace tilting {

// An interval of the standard normal counts as narrow when its width times
// the density's rate of change across it, max(1, |midpoint|), is below
// this: there the difference of two distribution values would cancel, and
// a series about the midpoint gives the mass to rounding instead.
constexpr double NARROW = 1e-2;

// R's qnorm is fully accurate for log probabilities above about -729 (in
// R before 4.3 it was only approximate below); quantiles further out are
// refined by Newton steps on the log tail.
constexpr double POLISH_BELOW = -700.0;

// The Newton solve of the minimax problem stops when every component of
// the gradient is below this, and gives up after MAX_NEWTON steps.
constexpr double GRADIENT_TOLERANCE = 1e-10;
constexpr int MAX_NEWTON = 100;
// A solve that stalls (no step reduces the gradient) is still taken when
// its gradient is below this: the estimator stays unbiased for any shift,
// and the draws' bound psi* holds to its rounding.
constexpr double GRADIENT_ACCEPTED = 1e-7;

// A pivot of the reordered Cholesky factor below this share of its
// variable's variance means the rows are linearly dependent.
constexpr double PIVOT_TOLERANCE = 1e-12;

// log(Phi(b) - Phi(a)) for a <= b, without cancellation at any depth of the
// tail and for intervals of any width.
double log_mass(double a, double b);

// The point of [a, b] whose share of the interval's mass below it is u in
// (0, 1), by inversion of R's normal quantile function, tail-safe; with the
// interval's log mass, which it computes on the way.
struct Piece {
  double log_mass;
  double x;
};
Piece invert(double a, double b, double u);

// The factored box. `rows` is k x k by rows, strictly lower: element (i, j),
// j < i, at i k + j, scaled by 1 / scale[i]; the diagonal and above are 0.
// Row i is the original variable order[i], scale[i] its pivot, and lower and
// upper its bounds over scale[i].
struct Factor {
  int k;
  double *rows;
  double *scale;
  double *lower;
  double *upper;
  int *order;
};

// Factors the covariance `sigma` (k x k by columns, symmetric; overwritten)
// of the box [lower, upper] into `out`, whose arrays the caller sized.
// Returns 0, or 1 + the step at which a pivot fell below PIVOT_TOLERANCE.
// `work` holds 3 k doubles. With `placed`, the rows need not be
// independent: it chooses, in the same order, a maximal independent set of
// them, the tightest first, and gives their number in `placed` and their
// rows first in out.order (the factor itself is then not finished).
int factor(int k, double *sigma, const double *lower, const double *upper, const Factor &out,
           double *work, int *placed = nullptr);

// The tilting parameter. For the normal law (nu 0): x and mu, k - 1 each
// (the last coordinate needs none). For the t (nu > 0) also the radius r
// and its shift eta.
struct Tilt {
  double nu;
  double *x;
  double *mu;
  double r, eta;
  double psi;        // psi at the solution, the bound of every log weight
  double gradient;   // the largest component of the gradient there
  int iterations;
  bool converged;
};

// Doubles of work solve() needs for a box of k variables.
std::size_t solve_work(int k);
// Solves the minimax problem from the point in `tilt` (zeros, and for the t
// r = eta = sqrt(nu), when starting afresh). Returns whether it converged.
bool solve(const Factor &f, Tilt &tilt, double *work);

// psi at the tilt's point, for its shift.
double psi(const Factor &f, const Tilt &tilt, double *work);

// Uniforms a sample of the proposal takes: one per coordinate but the last
// (which the estimator integrates out), and for the t one for the radius
// first; with `whole`, one for the last coordinate too.
int uniforms_per_sample(const Factor &f, const Tilt &tilt, bool whole);

// For each of n samples of the proposal, made from `uniforms` (n rows of
// uniforms_per_sample(), sample by sample), the log of its importance
// weight. With `whole`, `draws` (n x k, sample by sample) receives each
// sample's coordinates in the factor's frame and `radii` (n, the t only)
// its scale r / sqrt(nu); otherwise both may be null. `work` holds
// BLOCK k doubles; with `avx2` (only where the CPU has it) the products run
// four doubles a lane. log_weights_plain() is the same sums in the same
// order, one sample at a time: the oracle.
constexpr int BLOCK = 16;
void log_weights(const Factor &f, const Tilt &tilt, int n, const double *uniforms, bool whole,
                 double *logw, double *draws, double *radii, double *work, bool avx2);
void log_weights_plain(const Factor &f, const Tilt &tilt, int n, const double *uniforms,
                       bool whole, double *logw, double *draws, double *radii);

// Maps n samples in the factor's frame (as log_weights() gives them) to the
// box's own variables: y[order[i]] = scale[i] (z_i + sum_j rows(i, j) z_j),
// over the radius for the t. `out` is n x k, sample by sample.
void to_box(const Factor &f, int n, const double *draws, const double *radii, double *out);

// Points first .. first + n - 1 of the randomly shifted Richtmyer lattice in
// `dims` dimensions, with the baker's (tent) transform: frac(i alpha + shift)
// with alpha the square roots of the first primes. `out` is n x dims,
// sample by sample; every value lies in (0, 1).
void lattice(long first, int n, int dims, const double *alpha, const double *shift, double *out);
// The fractional parts of the square roots of the first `dims` primes.
void lattice_generator(int dims, double *alpha);

}  // namespace tilting

#endif  // TALVENOR_TILTING_H
