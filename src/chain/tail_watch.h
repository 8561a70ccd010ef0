// The chain layer (src/chain/, an R-free core of the binding): the watch on
// a Gibbs chain's far-tail moves. It may call the Gibbs engine's line
// interval (gibbs/gibbs.h) and nothing of R.
#ifndef TALVENOR_TAIL_WATCH_H
#define TALVENOR_TAIL_WATCH_H

#include "../simd/rounding.h"

// Counts how often a Gibbs chain's next move would draw its coordinate
// from the library's far-tail approximation: at the chain's point, now and
// then, the line interval of one direction at a time (in a fixed sequence
// through the set, with no generator) is worked out as the library works it
// out, and counted when it lies wholly beyond TAIL_CUTOFF. For a scale
// mixture, at the point and values the moves were made on.
class TailWatch {
 public:
  TailWatch(int d, int m, int k, const double *directions, const double *rates, const double *z);
  // After `moves` more moves the chain stands at z, with values v: looks
  // at one direction per LOOK_EVERY moves made.
  void after(double moves, const double *z, const double *v);
  double far() const { return far_; }
  double looked() const { return looked_; }

 private:
  int d_, m_, k_;
  const double *directions_, *rates_;
  double owed_, far_ = 0, looked_ = 0, next_ = 0;
};

#endif  // TALVENOR_TAIL_WATCH_H
