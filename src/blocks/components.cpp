// components, in the blocks layer (src/blocks/, R-free; its memory is
// std::vector's): the connected components of a graph on d variables given
// by its edges, as a label for each variable, 1 to k in the order of each
// component's first variable. The front end splits a problem into its
// independent blocks with it: an edge joins two variables that share a
// covariance or a constraint.
#include "components.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace blocks {

namespace {

int root_of(int *parent, int v) {
  while (parent[v] != v) {
    parent[v] = parent[parent[v]];
    v = parent[v];
  }
  return v;
}

}  // namespace

void components(const int *from, const int *to, std::size_t edges, int d, int *labels) {
  std::vector<int> parent(d);
  std::iota(parent.begin(), parent.end(), 0);
  for (std::size_t i = 0; i < edges; ++i) {
    const int x = root_of(parent.data(), from[i] - 1), y = root_of(parent.data(), to[i] - 1);
    if (x != y) parent[std::max(x, y)] = std::min(x, y);
  }
  std::vector<int> label_of(d, 0);
  int next = 0;
  for (int v = 0; v < d; ++v) {
    const int r = root_of(parent.data(), v);
    if (label_of[r] == 0) label_of[r] = ++next;
    labels[v] = label_of[r];
  }
}

}  // namespace blocks
