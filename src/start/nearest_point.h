// The start layer (src/start/, an R-free core of the binding): the point of
// the region nearest the mean, where a chain starts. It may call simd/'s
// CPU probe and nothing of R; its memory is std::vector's (running short
// throws std::bad_alloc, which the marshalling turns into an R error).
#ifndef TALVENOR_START_NEAREST_POINT_H
#define TALVENOR_START_NEAREST_POINT_H

#include "../simd/rounding.h"

#include <vector>

namespace start {

struct Solution {
  bool solved = false;
  std::vector<double> z;
  std::vector<int> active;   // the working set, 0-based
  std::vector<double> away;  // least-norm v with W_S v = -1
  int rounds = 0;
  int added = 0;  // rows added to the working set, those that left again included
};

// argmin |z| subject to W z <= c, for wt (d x m, a row of W a column) and c
// (m), in at most max_rounds rounds. Solved only where the answer is
// certified (see nearest_point.cpp); with d or m zero, not solved.
Solution nearest_point(const double *wt, int d, int m, const double *c, int max_rounds);

// The solver's two passes over many rows, as built for the baseline and
// for AVX2 (the latter only where simd::avx2_capable()), for the tests to
// hold to one result: out[j + k e] = w_cols[j] . w_with[e], and slack[i] =
// c[i] - w_i . z, each dot summed in four lanes (element i in lane i mod 4,
// then (lane 0 + lane 2) + (lane 1 + lane 3), then the elements past the
// last four in order).
void cross_portable(const double *wt, int d, const int *cols, int k, const int *with, int p,
                    double *out);
void cross_avx2(const double *wt, int d, const int *cols, int k, const int *with, int p,
                double *out);
void slacks_portable(const double *wt, int d, int m, const double *c, const double *z,
                     double *slack);
void slacks_avx2(const double *wt, int d, int m, const double *c, const double *z,
                 double *slack);

}  // namespace start

#endif  // TALVENOR_START_NEAREST_POINT_H
