// The proposal's samples and log weights one sample at a time, as the
// method reads: the oracle log_weights() is held to, bit for bit.
#include "tilting.h"
#include "weights.h"

#include <cmath>
#include <vector>

namespace tilting {

// draws takes k values per sample, samples back to back; it is written only when whole is true,
// and radii only when nu > 0 as well.
void log_weights_plain(const Factor &f, const Tilt &tilt, int n, const double *uniforms,
                       bool whole, double *logw, double *draws, double *radii) {
  const int k = f.k;
  const std::size_t K = static_cast<std::size_t>(k);
  const int dims = uniforms_per_sample(f, tilt, whole);
  const bool t = tilt.nu > 0;
  const int off = t ? 1 : 0;
  const double base = t ? radius_base(tilt) : 0.0;
  std::vector<double> own(whole ? 0 : K);
  for (int s = 0; s < n; ++s) {
    const double *u = uniforms + static_cast<std::size_t>(s) * dims;
    double p = 0.0;
    double scale = 1.0;
    if (t) {
      // The piece is a standard normal kept above -eta, so adding eta shifts it to r > 0; its
      // log_mass goes unused because base already holds log Phi(eta).
      const double r = tilt.eta + invert(-tilt.eta, INFINITY, u[0]).x;
      p = radius_log_weight(tilt, base, r);
      scale = r / std::sqrt(tilt.nu);
      if (whole) radii[s] = scale;
    }
    double *z = whole ? draws + K * s : own.data();
    for (int i = 0; i < k; ++i) {
      const double *row = f.rows + K * i;
      double c = 0.0;
      for (int j = 0; j < i; ++j) c = c + row[j] * z[j];
      const double mu = i < k - 1 ? tilt.mu[i] : 0.0;
      const double lt = (f.lower[i] * scale - mu) - c;
      const double ut = (f.upper[i] * scale - mu) - c;
      // Without whole the last coordinate needs no draw: its mu is 0, so only the interval's mass
      // counts, and no later row reads its z.
      if (i < k - 1 || whole) {
        const Piece piece = invert(lt, ut, u[off + i]);
        z[i] = mu + piece.x;
        // The mu terms are the log density ratio of N(0, 1) to N(mu, 1) at z: mu = 1, z = 2 gives
        // 0.5 - 2 = -1.5.
        p = ((p + piece.log_mass) + 0.5 * mu * mu) - mu * z[i];
      } else {
        p = p + log_mass(lt, ut);
      }
    }
    logw[s] = p;
  }
}

}  // namespace tilting
