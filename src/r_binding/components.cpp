// components: the connected components of a graph on d variables given by
// its edges (from[i], to[i], 1-based), as a label for each variable, 1 to
// k in the order of each component's first variable. The front end splits
// a problem into its independent blocks with it: an edge joins two
// variables that share a covariance or a constraint.
#include "binding.h"

#include <algorithm>
#include <climits>
#include <numeric>

namespace {

int root_of(int *parent, int v) {
  while (parent[v] != v) {
    parent[v] = parent[parent[v]];
    v = parent[v];
  }
  return v;
}

}  // namespace

SEXP talvenor_components(SEXP from, SEXP to, SEXP d_value) {
  if (TYPEOF(from) != INTSXP || TYPEOF(to) != INTSXP || XLENGTH(from) != XLENGTH(to)) {
    Rf_error("`from` and `to` must be integer vectors of one length");
  }
  const int d = static_cast<int>(check_whole(d_value, "d", 1, INT_MAX));
  // R's memory, so that running out is an R error.
  int *parent = reinterpret_cast<int *>(R_alloc(d, sizeof(int)));
  std::iota(parent, parent + d, 0);
  const int *a = INTEGER(from), *b = INTEGER(to);
  for (R_xlen_t i = 0; i < XLENGTH(from); ++i) {
    if (a[i] == NA_INTEGER || b[i] == NA_INTEGER || a[i] < 1 || a[i] > d || b[i] < 1 || b[i] > d) {
      Rf_error("edge %.0f joins no two of the %d variables", static_cast<double>(i + 1), d);
    }
    const int x = root_of(parent, a[i] - 1), y = root_of(parent, b[i] - 1);
    if (x != y) parent[std::max(x, y)] = std::min(x, y);
  }
  SEXP labels = PROTECT(Rf_allocVector(INTSXP, d));
  int *label_of = reinterpret_cast<int *>(R_alloc(d, sizeof(int)));
  std::fill(label_of, label_of + d, 0);
  int next = 0;
  for (int v = 0; v < d; ++v) {
    const int r = root_of(parent, v);
    if (label_of[r] == 0) label_of[r] = ++next;
    INTEGER(labels)[v] = label_of[r];
  }
  UNPROTECT(1);
  return labels;
}
