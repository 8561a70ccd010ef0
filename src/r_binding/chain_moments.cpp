// chain_moments: the sums the quick diagnostics of a fit need, in one pass
// over each chain's draws and without copying them. The R side turns them
// into the classic split R-hat and a batch-means effective sample size.
#include "binding.h"

#include <climits>
#include <cmath>

namespace {

// The draws as they are, or folded about a centre: |x - centre|, whose
// spread tells chains of equal means but unequal spreads apart.
struct Draws {
  const double *x;
  bool folded;
  double centre;
  double operator[](R_xlen_t i) const {
    return folded ? std::fabs(x[i] - centre) : x[i];
  }
};

// Mean and sum of squared deviations of x[first .. first + n - 1], in two
// passes, so that a large mean does not swamp the spread.
void mean_and_spread(const Draws &x, R_xlen_t first, R_xlen_t n, double *mean, double *spread) {
  double sum = 0.0;
  for (R_xlen_t i = first; i < first + n; ++i) sum = sum + x[i];
  const double m = sum / static_cast<double>(n);
  double squares = 0.0;
  for (R_xlen_t i = first; i < first + n; ++i) squares = squares + (x[i] - m) * (x[i] - m);
  *mean = m;
  *spread = squares;
}

}  // namespace

// draws: a double array of n x columns (one column a chain and variable);
// batch: the batch size b; centres: NULL, or one number a column about
// which its draws are folded first. Returns a 7 x columns matrix, for each
// column:
// the mean and the sum of squared deviations of its first half and of its
// second half (the middle draw of an odd n left out), the mean and sum of
// squared deviations of its first (n %/% b) * b draws, and the sum of
// squared deviations of their batch means from that mean.
extern "C" SEXP talvenor_chain_moments(SEXP draws, SEXP rows, SEXP batch_size, SEXP centres) {
  const R_xlen_t total = check_doubles(draws, "draws", -1);
  const double n_rows = check_whole(rows, "rows", 4, 4503599627370496.0);
  const R_xlen_t n = static_cast<R_xlen_t>(n_rows);
  if (total % n != 0) Rf_error("`draws` must hold whole columns of `rows` draws");
  const R_xlen_t columns = total / n;
  if (columns > INT_MAX) Rf_error("`draws` has too many columns");
  const R_xlen_t batch = static_cast<R_xlen_t>(check_whole(batch_size, "batch", 1, n_rows / 2));
  const R_xlen_t half = n / 2, n_batches = n / batch, batched = n_batches * batch;
  const bool folded = centres != R_NilValue;
  if (folded) check_doubles(centres, "centres", columns);

  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, 7, static_cast<int>(columns)));
  double *out = REAL(result);
  for (R_xlen_t j = 0; j < columns; ++j, out += 7) {
    const Draws x{REAL(draws) + j * n, folded, folded ? REAL(centres)[j] : 0.0};
    mean_and_spread(x, 0, half, &out[0], &out[1]);
    mean_and_spread(x, n - half, half, &out[2], &out[3]);
    mean_and_spread(x, 0, batched, &out[4], &out[5]);
    double spread = 0.0;
    for (R_xlen_t k = 0; k < n_batches; ++k) {
      double sum = 0.0;
      for (R_xlen_t i = k * batch; i < (k + 1) * batch; ++i) sum = sum + x[i];
      const double deviation = sum / static_cast<double>(batch) - out[4];
      spread = spread + deviation * deviation;
    }
    out[6] = spread;
  }
  UNPROTECT(1);
  return result;
}
