// The chain layer (src/chain/, an R-free core of the binding): a running
// chain's constraint values W z - c and the rule of "inside" every point is
// judged by. It may call simd/ and the library's public header (sampler.h,
// for its constants); it includes no R header and reports no error: the
// binding's marshalling checks what it hands over.
#ifndef TALVENOR_CHAIN_VALUES_H
#define TALVENOR_CHAIN_VALUES_H

#include "../simd/rounding.h"

#include "../sampler.h"

#include <cmath>

// A whitened constraint value counts as inside while it is at most
// INSIDE_ABSOLUTE, plus INSIDE_ULPS roundings at the size of the bound and
// of the point (recomputing W z - c cannot do better than rounding at that
// size).
constexpr double INSIDE_ABSOLUTE = 1e-9;
constexpr double INSIDE_ULPS = 16;

// The tolerance of "inside" for a constraint value of a unit row whose
// bound is `bound`, at a point of length `size`.
double inside_tolerance(double bound, double size);
// The same for a row of length `length` (lifted clear of the library's rate
// tolerance when not 1), whose value and rounding are lifted alike.
double row_tolerance(double bound, double length, double size);
// values = W z - c for the m x d rows W and bounds c, summed in BLAS order.
void derive_values(const double *rows, const double *bounds, int m, int d, const double *z,
                   double *values);
// The length of z.
double point_size(const double *z, int d);
// The first value of a point of length `size` that lies outside the region
// by more than the tolerance of "inside" and `margin` (NaN included), or
// -1; `lift` holds the rows' lengths, 1 but where a row was lifted clear of
// the library's rate tolerance. A chain's point is judged with the margin
// CLAMP_MARGIN: the library's own moves can leave it that far beyond a face
// that rounding has put it outside of (its clamp), and such a chain is no
// edited one. A user's start is judged with none.
int first_outside(const double *bounds, const double *lift, const double *values, int m,
                  double size, double margin);

// A running chain's constraint values: derived from its point at the start,
// then carried by the library from move to move and derived anew before
// the drift of the carried values could matter (see chain_values.cpp).
// Without rows the values are the caller's and are carried as given.
class ChainValues {
 public:
  ChainValues(int d, int m, const double *rows, const double *bounds, const double *scale,
              const double *lift, double *values);
  // Derives the values at the chain's start: the first row outside, or -1.
  int start(const double *z);
  // How many moves may be made before the values must be derived anew.
  double budget() const;
  // Counts `moves` made to reach z; derives the values anew when due.
  void moved(const double *z, double moves);
  // The largest value at the present point, in the units of A x - b,
  // those taken as on a face included.
  double largest() const;
  // The largest value at a recorded point z, derived afresh into `scratch`
  // (m doubles), in the units of A x - b.
  double largest_at(const double *z, double *scratch) const;
  // For the moves of a scale mixture, made on the point times `root`: the
  // values are scaled with it, and derived anew as W z - root c.
  void enter(double root);
  // Back to the point z itself.
  void leave(const double *z);

 private:
  void refresh(const double *z);
  int d_, m_;
  const double *rows_, *bounds_, *scale_, *lift_;
  double *values_;
  double refresh_every_ = INFINITY;
  double size_ = 0, squared_size_ = 0, drift_squared_ = 0, moves_since_ = 0;
  double root_ = 1;
  double on_face_ = -INFINITY;  // the largest value taken as on a face here
};

#endif  // TALVENOR_CHAIN_VALUES_H
