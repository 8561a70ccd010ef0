// The blocks layer (src/blocks/, an R-free core of the binding): how a
// problem splits into independent blocks. It calls nothing of R; its memory
// is std::vector's (running short throws std::bad_alloc).
#ifndef TALVENOR_BLOCKS_COMPONENTS_H
#define TALVENOR_BLOCKS_COMPONENTS_H

#include "../simd/rounding.h"

#include <cstddef>

namespace blocks {

// The connected components of a graph on d variables given by `edges`
// edges (from[i], to[i]), numbered from 1 as the front end numbers them,
// each in [1, d]: labels[v] is 1 to k in the order of each component's
// first variable.
void components(const int *from, const int *to, std::size_t edges, int d, int *labels);

}  // namespace blocks

#endif  // TALVENOR_BLOCKS_COMPONENTS_H
