// DrawCheck: the largest constraint value of a whitened draw, recomputed
// from scratch, W z - c for every row, scaled back to A x - b. The chain
// carries its constraint values forward by increments; this is the check
// that they still describe where the draws are.
#include "binding.h"

DrawCheck::DrawCheck(int d, int m, const double *rows, const double *bounds,
                     const double *scale, int every)
    : d_(d), m_(m), rows_(rows), bounds_(bounds), scale_(scale), every_(every) {
  values_ = reinterpret_cast<double *>(R_alloc(m > 0 ? m : 1, sizeof(double)));
}

double DrawCheck::largest(const double *z) const {
  for (int r = 0; r < m_; ++r) values_[r] = 0.0;
  add_column_sums(values_, m_, rows_, m_, z, 0, d_ - 1);
  double worst = R_NegInf;
  for (int r = 0; r < m_; ++r) {
    const double value = (values_[r] - bounds_[r]) * scale_[r];
    if (value > worst) worst = value;
  }
  return worst;
}
