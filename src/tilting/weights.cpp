// The proposal's samples and log weights, BLOCK samples at a time: each
// row's products with the coordinates drawn so far run across the block,
// where they vectorise, while every sample's sums keep the plain loop's
// order (log_weights_plain(), which this must match bit for bit).
#include "tilting.h"
#include "centres.h"
#include "weights.h"

#include <cmath>

namespace tilting {

// Sixteen running sums a row, kept in locals so that the compiler holds
// them in registers across it.
void block_centres(const double *row, int i, const double *zb, double *c) {
  double a[BLOCK];
  for (int s = 0; s < BLOCK; ++s) a[s] = 0.0;
  for (int j = 0; j < i; ++j) {
    const double lij = row[j];
    const double *zj = zb + static_cast<std::size_t>(j) * BLOCK;
    for (int s = 0; s < BLOCK; ++s) a[s] = a[s] + lij * zj[s];
  }
  for (int s = 0; s < BLOCK; ++s) c[s] = a[s];
}

int uniforms_per_sample(const Factor &f, const Tilt &tilt, bool whole) {
  return (f.k - (whole ? 0 : 1)) + (tilt.nu > 0 ? 1 : 0);
}

void log_weights(const Factor &f, const Tilt &tilt, int n, const double *uniforms, bool whole,
                 double *logw, double *draws, double *radii, double *work, bool avx2) {
  const int k = f.k;
  const std::size_t K = static_cast<std::size_t>(k);
  const int dims = uniforms_per_sample(f, tilt, whole);
  const bool t = tilt.nu > 0;
  const int off = t ? 1 : 0;
  const double base = t ? radius_base(tilt) : 0.0;
  const double root = t ? std::sqrt(tilt.nu) : 1.0;
  // The block's coordinates, coordinate by coordinate: z(i, s) at i BLOCK + s.
  double *zb = work;
  double p[BLOCK], scale[BLOCK], c[BLOCK];
  for (int s0 = 0; s0 < n; s0 += BLOCK) {
    const int b = n - s0 < BLOCK ? n - s0 : BLOCK;
    for (int s = 0; s < b; ++s) {
      const double *u = uniforms + static_cast<std::size_t>(s0 + s) * dims;
      p[s] = 0.0;
      scale[s] = 1.0;
      if (t) {
        const double r = tilt.eta + invert(-tilt.eta, INFINITY, u[0]).x;
        p[s] = radius_log_weight(tilt, base, r);
        scale[s] = r / root;
        if (whole) radii[s0 + s] = scale[s];
      }
    }
    for (int i = 0; i < k; ++i) {
      const double *row = f.rows + K * i;
      if (avx2) {
        block_centres_avx2(row, i, zb, c);
      } else {
        block_centres(row, i, zb, c);
      }
      const double mu = i < k - 1 ? tilt.mu[i] : 0.0;
      double *zi = zb + static_cast<std::size_t>(i) * BLOCK;
      for (int s = 0; s < b; ++s) {
        const double lt = (f.lower[i] * scale[s] - mu) - c[s];
        const double ut = (f.upper[i] * scale[s] - mu) - c[s];
        if (i < k - 1 || whole) {
          const double *u = uniforms + static_cast<std::size_t>(s0 + s) * dims;
          const Piece piece = invert(lt, ut, u[off + i]);
          zi[s] = mu + piece.x;
          p[s] = ((p[s] + piece.log_mass) + 0.5 * mu * mu) - mu * zi[s];
        } else {
          p[s] = p[s] + log_mass(lt, ut);
        }
      }
      // Lanes past a short last block stay finite, so that the products
      // above, which run over the whole block, raise nothing.
      for (int s = b; s < BLOCK; ++s) zi[s] = 0.0;
    }
    for (int s = 0; s < b; ++s) {
      logw[s0 + s] = p[s];
      if (whole) {
        double *z = draws + K * (s0 + s);
        for (int i = 0; i < k; ++i) z[i] = zb[static_cast<std::size_t>(i) * BLOCK + s];
      }
    }
  }
}

void to_box(const Factor &f, int n, const double *draws, const double *radii, double *out) {
  const int k = f.k;
  const std::size_t K = static_cast<std::size_t>(k);
  for (int s = 0; s < n; ++s) {
    const double *z = draws + K * s;
    double *y = out + K * s;
    for (int i = 0; i < k; ++i) {
      const double *row = f.rows + K * i;
      double c = 0.0;
      for (int j = 0; j < i; ++j) c = c + row[j] * z[j];
      double v = (z[i] + c) * f.scale[i];
      if (radii) v = v / radii[s];
      y[f.order[i]] = v;
    }
  }
}

}  // namespace tilting
