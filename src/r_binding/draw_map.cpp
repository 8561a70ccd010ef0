// The R binding's marshalling layer (src/r_binding/: may call R, the cores
// and the engines): the map of recorded draws (maps::DrawMap) with its
// scratch from R_alloc, which lasts until the .Call returns, so that an R
// error or interrupt in the chain that uses it leaves nothing behind.
#include "binding.h"

#include <algorithm>
#include <cstddef>

namespace {

maps::DrawScratch scratch_for(int d, int d_out, int block, const double *to_original) {
  maps::DrawScratch s{};
  s.columns = reinterpret_cast<double *>(
      R_alloc(static_cast<std::size_t>(std::max(block, 0)) * std::max(d, 1), sizeof(double)));
  s.sums = reinterpret_cast<double *>(R_alloc(std::max(block, 1), sizeof(double)));
  if (to_original && block > 1) {
    s.first = reinterpret_cast<int *>(R_alloc(std::max(d_out, 1), sizeof(int)));
    s.last = reinterpret_cast<int *>(R_alloc(std::max(d_out, 1), sizeof(int)));
  }
  return s;
}

}  // namespace

DrawMap::DrawMap(int d, int d_out, int block, const double *to_original, const double *mean)
    : maps::DrawMap(d, d_out, block, to_original, mean, scratch_for(d, d_out, block, to_original)) {}
