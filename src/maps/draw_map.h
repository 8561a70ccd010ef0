// The maps layer (src/maps/, an R-free core of the binding): the map of
// recorded whitened draws into rows of a result in the original
// coordinates. It may call simd/'s column sums and nothing of R; it
// allocates nothing, working in the scratch its caller hands it.
#ifndef TALVENOR_MAPS_DRAW_MAP_H
#define TALVENOR_MAPS_DRAW_MAP_H

#include "../simd/rounding.h"

#include <cstddef>

namespace maps {

// The scratch a DrawMap works in, owned by the caller: `columns` holds
// block * max(d, 1) doubles and `sums` max(block, 1); `first` and `last`
// hold max(d_out, 1) ints each, and are needed only with a to_original and
// a block of more than one draw (null otherwise).
struct DrawScratch {
  double *columns, *sums;
  int *first, *last;
};

// Maps blocks of whitened draws, as the library records them (one draw of
// d values after another), into rows of a result in the original
// coordinates, x' = mean' + z' to_original with to_original d x d_out; with
// no to_original, into rows of the whitened draws themselves (d_out = d).
// Variable v of row i goes to rows[v * stride + i].
class DrawMap {
 public:
  DrawMap(int d, int d_out, int block, const double *to_original, const double *mean,
          DrawScratch scratch);
  // Maps `count` (at most `block`) recorded draws into rows first_row,
  // first_row + 1, ... of `rows`.
  void map(const double *recorded, int count, double *rows, std::ptrdiff_t stride,
           std::ptrdiff_t first_row) const;

 private:
  void column_ranges();
  void map_one(const double *z, double *rows, std::ptrdiff_t stride, std::ptrdiff_t row) const;
  int d_, d_out_, block_;
  const double *to_original_, *mean_;
  DrawScratch scratch_;
};

}  // namespace maps

#endif  // TALVENOR_MAPS_DRAW_MAP_H
