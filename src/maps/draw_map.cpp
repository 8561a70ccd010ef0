// DrawMap, in the maps layer (src/maps/, R-free; calls simd/'s column sums,
// allocates nothing): whitened draws, recorded one a column as the library
// records them, into rows of the result: x' = mean' + z' T (T =
// to_original, d x d_out: a subspace's draws map into the larger space they
// live in), or z' alone when there is no map.
//
// Each x_v is summed over u in order, (((z_0 T_0v) + z_1 T_1v) + ...), and
// the mean added last, as a matrix product followed by a sum would do it
// (add_column_sums). A block is turned into columns first, so that the sums
// run over contiguous memory.
#include "draw_map.h"

#include "../simd/column_sums.h"

namespace maps {

void DrawMap::column_ranges() {
  for (int v = 0; v < d_out_; ++v) {
    nonzero_range(to_original_ + static_cast<std::ptrdiff_t>(v) * d_, d_, &scratch_.first[v],
                  &scratch_.last[v]);
  }
}

DrawMap::DrawMap(int d, int d_out, int block, const double *to_original, const double *mean,
                 DrawScratch scratch)
    : d_(d), d_out_(d_out), block_(block), to_original_(to_original), mean_(mean),
      scratch_(scratch) {
  // A block of one draw (a Gibbs loop's step) is mapped whole, below.
  if (to_original_ && block > 1) column_ranges();
}

// One draw: each x_v is its own sum over u in order, as add_column_sums()
// forms it, four of them at a time so that each waits on its own additions
// only. The zero coefficients are added too: z is finite, so each adds a
// zero, which leaves the sum as it was.
void DrawMap::map_one(const double *z, double *rows, std::ptrdiff_t stride,
                      std::ptrdiff_t row) const {
  int v = 0;
  for (; v + 4 <= d_out_; v += 4) {
    const double *t0 = to_original_ + static_cast<std::ptrdiff_t>(v) * d_;
    const double *t1 = t0 + d_, *t2 = t1 + d_, *t3 = t2 + d_;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int u = 0; u < d_; ++u) {
      s0 = s0 + z[u] * t0[u];
      s1 = s1 + z[u] * t1[u];
      s2 = s2 + z[u] * t2[u];
      s3 = s3 + z[u] * t3[u];
    }
    rows[static_cast<std::ptrdiff_t>(v) * stride + row] = s0 + mean_[v];
    rows[static_cast<std::ptrdiff_t>(v + 1) * stride + row] = s1 + mean_[v + 1];
    rows[static_cast<std::ptrdiff_t>(v + 2) * stride + row] = s2 + mean_[v + 2];
    rows[static_cast<std::ptrdiff_t>(v + 3) * stride + row] = s3 + mean_[v + 3];
  }
  for (; v < d_out_; ++v) {
    const double *t = to_original_ + static_cast<std::ptrdiff_t>(v) * d_;
    double s = 0.0;
    for (int u = 0; u < d_; ++u) s = s + z[u] * t[u];
    rows[static_cast<std::ptrdiff_t>(v) * stride + row] = s + mean_[v];
  }
}

void DrawMap::map(const double *recorded, int count, double *rows, std::ptrdiff_t stride,
                  std::ptrdiff_t first_row) const {
  double *columns = scratch_.columns, *sums = scratch_.sums;
  if (block_ == 1 && to_original_ && count == 1) {
    map_one(recorded, rows, stride, first_row);
    return;
  }
  for (int i = 0; i < count; ++i) {
    const double *z = recorded + static_cast<std::ptrdiff_t>(i) * d_;
    for (int u = 0; u < d_; ++u) columns[static_cast<std::ptrdiff_t>(u) * block_ + i] = z[u];
  }
  for (int v = 0; v < d_out_; ++v) {
    double *x = rows + static_cast<std::ptrdiff_t>(v) * stride + first_row;
    if (!to_original_) {
      const double *z = columns + static_cast<std::ptrdiff_t>(v) * block_;
      for (int i = 0; i < count; ++i) x[i] = z[i];
      continue;
    }
    for (int i = 0; i < count; ++i) sums[i] = 0.0;
    add_column_sums(sums, count, columns, block_, to_original_ + static_cast<std::ptrdiff_t>(v) * d_,
                    scratch_.first[v], scratch_.last[v]);
    for (int i = 0; i < count; ++i) x[i] = sums[i] + mean_[v];
  }
}

}  // namespace maps
