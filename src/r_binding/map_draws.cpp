// map_draws: whitened draws, recorded one a column as the library records
// them, into rows of the result: x' = mean' + z' T (T = to_original), or
// z' alone when there is no map.
//
// Each x_v is summed over u in order, (((z_0 T_0v) + z_1 T_1v) + ...), and
// the mean added last, as a matrix product followed by a sum would do it.
// Coefficients of T that are zero by its triangular shape are skipped: they
// could only add zeros. A block is turned into columns first, so that the
// sums run over contiguous memory.
#include "binding.h"

#include <cstddef>

// The sums over draws are independent lanes, each rounded as written, so
// vector code gives the same results; GCC only vectorizes them at -O2 when
// asked.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize")
#endif

void DrawMap::column_ranges() {
  first_ = reinterpret_cast<int *>(R_alloc(d_ > 0 ? d_ : 1, sizeof(int)));
  last_ = reinterpret_cast<int *>(R_alloc(d_ > 0 ? d_ : 1, sizeof(int)));
  for (int v = 0; v < d_; ++v) {
    const double *column = to_original_ + static_cast<std::ptrdiff_t>(v) * d_;
    int first = 0, last = d_ - 1;
    while (first < d_ && column[first] == 0.0) ++first;
    while (last >= first && column[last] == 0.0) --last;
    first_[v] = first;
    last_[v] = last;
  }
}

DrawMap::DrawMap(int d, int block, const double *to_original, const double *mean)
    : d_(d), block_(block), to_original_(to_original), mean_(mean) {
  columns_ = reinterpret_cast<double *>(
      R_alloc(static_cast<std::size_t>(block) * (d > 0 ? d : 1), sizeof(double)));
  sum_ = reinterpret_cast<double *>(R_alloc(block > 0 ? block : 1, sizeof(double)));
  if (to_original_) column_ranges();
}

void DrawMap::map(const double *recorded, int count, double *rows, R_xlen_t n_rows,
                  R_xlen_t first_row) const {
  for (int i = 0; i < count; ++i) {
    const double *z = recorded + static_cast<std::ptrdiff_t>(i) * d_;
    for (int u = 0; u < d_; ++u) columns_[static_cast<std::ptrdiff_t>(u) * block_ + i] = z[u];
  }
  for (int v = 0; v < d_; ++v) {
    double *x = rows + static_cast<R_xlen_t>(v) * n_rows + first_row;
    if (!to_original_) {
      const double *z = columns_ + static_cast<std::ptrdiff_t>(v) * block_;
      for (int i = 0; i < count; ++i) x[i] = z[i];
      continue;
    }
    for (int i = 0; i < count; ++i) sum_[i] = 0.0;
    const double *t = to_original_ + static_cast<std::ptrdiff_t>(v) * d_;
    int u = first_[v];
    // Four terms a pass: the sum of each draw is loaded and stored once for
    // them, and still takes them in order.
    for (; u + 3 <= last_[v]; u += 4) {
      const double a0 = t[u], a1 = t[u + 1], a2 = t[u + 2], a3 = t[u + 3];
      const double *z0 = columns_ + static_cast<std::ptrdiff_t>(u) * block_;
      const double *z1 = z0 + block_, *z2 = z1 + block_, *z3 = z2 + block_;
      for (int i = 0; i < count; ++i) {
        sum_[i] = (((sum_[i] + z0[i] * a0) + z1[i] * a1) + z2[i] * a2) + z3[i] * a3;
      }
    }
    for (; u <= last_[v]; ++u) {
      const double a = t[u];
      const double *z = columns_ + static_cast<std::ptrdiff_t>(u) * block_;
      for (int i = 0; i < count; ++i) sum_[i] = sum_[i] + z[i] * a;
    }
    for (int i = 0; i < count; ++i) x[i] = sum_[i] + mean_[v];
  }
}
