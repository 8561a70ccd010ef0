// The minimax problem for the tilting parameter: psi(y; mu) is concave in
// the point y (x, and for the t the radius r) and convex in the shift
// (mu, and eta), and its saddle point solves grad psi = 0. Newton's method
// with a backtracking line search on |grad|^2 solves it. The Jacobian's
// shift block is diagonal, so each step solves the Schur complement on y,
// which is negative definite, by a Cholesky factorisation: k^3 / 3 flops
// a step rather than the (2k)^3 / 3 of the whole system.
#include "tilting.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace tilting {

namespace {

constexpr double LOG_SQRT_2PI = 0.918938533204672741780329736406;
constexpr double LOG_2PI = 1.83787706640934548356065947281;
constexpr double LOG_2 = 0.693147180559945309417232121458;

double log_density(double x) { return -0.5 * x * x - LOG_SQRT_2PI; }

// a p, taken as 0 where a is infinite and so p is 0.
double times(double a, double p) { return std::isfinite(a) ? a * p : 0.0; }

// The per-row pieces of psi's derivatives at a point.
struct Rows {
  double *P;   // d w / d(-t): pl - pu
  double *dP;  // d^2 w / dt^2
  double *R;   // d^2 w / dt ds (the t)
  double *S;   // d^2 w / ds^2 (the t)
  double *Q;   // d w / ds (the t)
};

struct Point {
  double *x;
  double *mu;
  double r, eta;
};

// psi at the point, with `rows` filled when not null, and `centre` (k)
// as scratch.
double evaluate(const Factor &f, double nu, const Point &p, double *centre, const Rows *rows) {
  const int k = f.k;
  const std::size_t K = static_cast<std::size_t>(k);
  const int n = k - 1;
  const bool t = nu > 0;
  const double s = t ? p.r / std::sqrt(nu) : 1.0;
  double value = 0.0;
  if (t) {
    const double lc = 0.5 * LOG_2PI - (0.5 * nu - 1.0) * LOG_2 - std::lgamma(0.5 * nu);
    value = ((lc + 0.5 * p.eta * p.eta) + Rf_pnorm5(p.eta, 0.0, 1.0, 1, 1)) +
            (nu - 1.0) * std::log(p.r) - p.eta * p.r;
  }
  for (int i = 0; i < k; ++i) {
    double c = 0.0;
    const double *row = f.rows + K * i;
    for (int j = 0; j < i; ++j) c = c + row[j] * p.x[j];
    centre[i] = c;
    const double mu = i < n ? p.mu[i] : 0.0;
    const double xi = i < n ? p.x[i] : 0.0;
    const double lt = (f.lower[i] * s - mu) - c;
    const double ut = (f.upper[i] * s - mu) - c;
    const double w = log_mass(lt, ut);
    value = ((value + w) + 0.5 * mu * mu) - mu * xi;
    if (rows) {
      const double pl = std::isfinite(lt) ? std::exp(log_density(lt) - w) : 0.0;
      const double pu = std::isfinite(ut) ? std::exp(log_density(ut) - w) : 0.0;
      const double P = pl - pu;
      rows->P[i] = P;
      rows->dP[i] = (times(lt, pl) - times(ut, pu)) - P * P;
      if (t) {
        const double lp = times(f.lower[i], pl);
        const double up = times(f.upper[i], pu);
        rows->Q[i] = up - lp;
        rows->R[i] = (times(lt, lp) - times(ut, up)) - (lp - up) * P;
        rows->S[i] = (times(f.lower[i], times(lt, lp)) - times(f.upper[i], times(ut, up))) -
                     (lp - up) * (lp - up);
      }
    }
  }
  return value;
}

// grad psi in the order x, r, mu, eta (r and eta for the t only).
void gradient(const Factor &f, double nu, const Point &p, const Rows &rows, double *g) {
  const int k = f.k;
  const std::size_t K = static_cast<std::size_t>(k);
  const int n = k - 1;
  const bool t = nu > 0;
  const int ny = n + (t ? 1 : 0);
  for (int j = 0; j < n; ++j) g[j] = -p.mu[j];
  for (int i = 0; i < k; ++i) {
    const double *row = f.rows + K * i;
    for (int j = 0; j < i; ++j) g[j] = g[j] + rows.P[i] * row[j];
  }
  for (int j = 0; j < n; ++j) g[ny + j] = (p.mu[j] - p.x[j]) + rows.P[j];
  if (t) {
    const double root = std::sqrt(nu);
    double sum = 0.0;
    for (int i = 0; i < k; ++i) sum = sum + rows.Q[i];
    g[n] = ((nu - 1.0) / p.r - p.eta) + sum / root;
    const double mills = std::exp(log_density(p.eta) - Rf_pnorm5(p.eta, 0.0, 1.0, 1, 1));
    g[ny + n] = (p.eta - p.r) + mills;
  }
}

double squares(const double *g, int count) {
  double s = 0.0;
  for (int i = 0; i < count; ++i) s = s + g[i] * g[i];
  return s;
}

// x[i] -= a y[i] for i < count: the inner loop of both of a step's k^3
// parts, built twice, for AVX2 and the baseline, and picked when the
// library loads. Either rounds every product and difference alike (no
// fused multiply-add), so the results do not depend on which runs.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
__attribute__((target_clones("avx2", "default")))
#endif
#endif
void subtract_multiple(double *x, const double *y, double a, int count) {
  int i = 0;
#if !defined(__clang__)
  // Four at a time, so that GCC, which at -O2 vectorises only loops it
  // needs no remainder for, still uses vector lanes (clang does better with
  // the plain loop).

  for (; i + 4 <= count; i += 4) {
    const double x0 = x[i] - y[i] * a;
    const double x1 = x[i + 1] - y[i + 1] * a;
    const double x2 = x[i + 2] - y[i + 2] * a;
    const double x3 = x[i + 3] - y[i + 3] * a;
    x[i] = x0;
    x[i + 1] = x1;
    x[i + 2] = x2;
    x[i + 3] = x3;
  }
#endif
  for (; i < count; ++i) x[i] = x[i] - y[i] * a;
}

double largest(const double *g, int count) {
  double s = 0.0;
  for (int i = 0; i < count; ++i) s = std::max(s, std::fabs(g[i]));
  return s;
}

// Solves M v = rhs in place for M (ny x ny by columns, symmetric positive
// definite, its lower triangle read; overwritten by its factor). False when
// M is not definite. Right-looking: each column, once made, updates the
// columns after it along memory, which vectorises; every element still
// subtracts its products in the order of the columns that make them.
bool cholesky_solve(double *M, int ny, double *v) {
  const std::size_t N = static_cast<std::size_t>(ny);
  // PANEL columns are made at a time, then the columns after them take the
  // panel's updates one after the other while in cache.
  constexpr int PANEL = 8;
  for (int j0 = 0; j0 < ny; j0 += PANEL) {
    const int j1 = j0 + PANEL < ny ? j0 + PANEL : ny;
    for (int j = j0; j < j1; ++j) {
      double *lj = M + N * j;
      const double d = lj[j];
      if (!(d > 0)) return false;
      const double root = std::sqrt(d);
      lj[j] = root;
      for (int i = j + 1; i < ny; ++i) lj[i] = lj[i] / root;
      for (int k = j + 1; k < j1; ++k) subtract_multiple(M + N * k + k, lj + k, lj[k], ny - k);
    }
    for (int k = j1; k < ny; ++k) {
      for (int j = j0; j < j1; ++j) {
        const double *lj = M + N * j;
        subtract_multiple(M + N * k + k, lj + k, lj[k], ny - k);
      }
    }
  }
  for (int i = 0; i < ny; ++i) {
    double e = v[i];
    for (int t = 0; t < i; ++t) e = e - M[i + N * t] * v[t];
    v[i] = e / M[i + N * i];
  }
  for (int i = ny - 1; i >= 0; --i) {
    const double *li = M + N * i;
    double e = v[i];
    for (int t = i + 1; t < ny; ++t) e = e - li[t] * v[t];
    v[i] = e / li[i];
  }
  return true;
}

// The t's scale row and column of the Newton system, and its right-hand
// side: newton_step()'s part for nu > 0.
void add_scale_terms(const Factor &f, double nu, const Point &p, const Rows &rows, const double *g,
                     const double *C, double c_eta, double *M, double *d) {
  const int k = f.k;
  const std::size_t K = static_cast<std::size_t>(k);
  const int n = k - 1;
  const int ny = n + 1;
  const std::size_t N = static_cast<std::size_t>(ny);
  const double root = std::sqrt(nu);
  double rr = -(nu - 1.0) / (p.r * p.r);
  for (int i = 0; i < k; ++i) rr = rr + rows.S[i] / nu;
  double rhs_r = g[n] + g[ny + n] / c_eta;
  for (int j = 0; j < n; ++j) {
    double a = 0.0;
    for (int i = j + 1; i < k; ++i) a = a - f.rows[K * i + j] * rows.R[i] / root;
    M[j + N * n] = -a;
  }
  for (int m = 0; m < n; ++m) {
    const double beta = -rows.R[m] / root;
    const double *row = f.rows + K * m;
    const double e = beta * rows.dP[m] / C[m];
    for (int j = 0; j < m; ++j) M[j + N * n] = M[j + N * n] + e * row[j];
    M[m + N * n] = M[m + N * n] - beta / C[m];
    rr = rr - beta * beta / C[m];
    rhs_r = rhs_r - g[ny + m] / C[m] * beta;
  }
  rr = rr - 1.0 / c_eta;
  M[n + N * n] = -rr;
  for (int j = 0; j < n; ++j) M[n + N * j] = M[j + N * n];
  d[n] = rhs_r;
}

// The Newton step d with J d = g, by the Schur complement on (x, r).
bool newton_step(const Factor &f, double nu, const Point &p, const Rows &rows, const double *g,
                 double *d, double *M, double *C) {
  const int k = f.k;
  const std::size_t K = static_cast<std::size_t>(k);
  const int n = k - 1;
  const bool t = nu > 0;
  const int ny = n + (t ? 1 : 0);
  const std::size_t N = static_cast<std::size_t>(ny);
  const double root = std::sqrt(nu);
  for (int m = 0; m < n; ++m) C[m] = 1.0 + rows.dP[m];
  double c_eta = 1.0;
  if (t) {
    const double mills = std::exp(log_density(p.eta) - Rf_pnorm5(p.eta, 0.0, 1.0, 1, 1));
    c_eta = (1.0 - p.eta * mills) - mills * mills;
  }
  for (int m = 0; m < n; ++m) {
    if (!(C[m] > 0)) return false;
  }
  if (!(c_eta > 0)) return false;
  // -S, so that the factorisation sees a positive definite matrix.
  for (std::size_t i = 0; i < N * N; ++i) M[i] = 0.0;
  // L' diag(alpha) L, GROUP rows of L at a time, so that each column of M
  // is brought in once a group rather than once a row. Every element still
  // takes its rows' products in row order; a row's entries at and past its
  // own index are stored zeros, whose products change no value.
  constexpr int GROUP = 8;
  for (int r0 = 0; r0 < k; r0 += GROUP) {
    const int r1 = r0 + GROUP < k ? r0 + GROUP : k;
    const int top = r1 - 1 < n ? r1 - 1 : n;
    for (int j = 0; j < top; ++j) {
      for (int r = r0; r < r1; ++r) {
        if (j >= r) continue;
        const double alpha = r < n ? rows.dP[r] / C[r] : rows.dP[r];
        const double *row = f.rows + K * r;
        subtract_multiple(M + N * j + j, row + j, alpha * row[j], top - j);
      }
    }
  }
  for (int m = 0; m < n; ++m) {
    const double cross = rows.dP[m] / C[m];
    const double *row = f.rows + K * m;
    for (int j = 0; j < m; ++j) M[m + N * j] = M[m + N * j] - cross * row[j];
    M[m + N * m] = M[m + N * m] + 1.0 / C[m];
  }
  for (int j = 0; j < ny; ++j) {
    for (int i = j + 1; i < ny; ++i) M[j + N * i] = M[i + N * j];
  }
  // The right-hand side, g_y - B' C^-1 g_shift.
  for (int j = 0; j < n; ++j) d[j] = g[j];
  for (int m = 0; m < n; ++m) {
    const double e = g[ny + m] / C[m];
    const double *row = f.rows + K * m;
    for (int j = 0; j < m; ++j) d[j] = d[j] - e * rows.dP[m] * row[j];
    d[m] = d[m] + e;
  }
  if (t) add_scale_terms(f, nu, p, rows, g, C, c_eta, M, d);
  for (int j = 0; j < ny; ++j) d[j] = -d[j];
  if (!cholesky_solve(M, ny, d)) return false;
  // The shift's part from the point's: C d_mu = g_mu - B d_y.
  for (int m = 0; m < n; ++m) {
    const double *row = f.rows + K * m;
    double b = -d[m];
    for (int j = 0; j < m; ++j) b = b + rows.dP[m] * row[j] * d[j];
    if (t) b = b - rows.R[m] / root * d[n];
    d[ny + m] = (g[ny + m] - b) / C[m];
  }
  if (t) d[ny + n] = (g[ny + n] + d[n]) / c_eta;
  return true;
}

void unpack(const double *y, int n, bool t, Point &p) {
  const int ny = n + (t ? 1 : 0);
  std::memcpy(p.x, y, sizeof(double) * static_cast<std::size_t>(n));
  std::memcpy(p.mu, y + ny, sizeof(double) * static_cast<std::size_t>(n));
  if (t) {
    p.r = y[n];
    p.eta = y[ny + n];
  }
}

}  // namespace

std::size_t solve_work(int k) {
  const std::size_t K = static_cast<std::size_t>(k) + 1;
  return K * K + 16 * K + 16;
}

double psi(const Factor &f, const Tilt &tilt, double *work) {
  Point p{tilt.x, tilt.mu, tilt.r, tilt.eta};
  return evaluate(f, tilt.nu, p, work, nullptr);
}

namespace {

// Newton's method from the point in `tilt`.
bool solve_from(const Factor &f, Tilt &tilt, double *work) {
  const int k = f.k;
  const int n = k - 1;
  const bool t = tilt.nu > 0;
  const int ny = n + (t ? 1 : 0);
  const int size = 2 * ny;
  const std::size_t K = static_cast<std::size_t>(k);
  double *M = work;
  double *w = work + static_cast<std::size_t>(ny) * ny;
  Rows rows{w, w + K, w + 2 * K, w + 3 * K, w + 4 * K};
  double *centre = w + 5 * K;
  double *C = w + 6 * K;
  double *g = w + 7 * K;          // 2 (k + 1)
  double *d = w + 9 * K + 2;      // 2 (k + 1)
  double *y = w + 11 * K + 4;     // 2 (k + 1)
  double *trial = w + 13 * K + 6; // 2 (k + 1)
  Point p{tilt.x, tilt.mu, tilt.r, tilt.eta};
  // y = (x, r, mu, eta)
  std::memcpy(y, p.x, sizeof(double) * static_cast<std::size_t>(n));
  std::memcpy(y + ny, p.mu, sizeof(double) * static_cast<std::size_t>(n));
  if (t) {
    y[n] = p.r;
    y[ny + n] = p.eta;
  }
  evaluate(f, tilt.nu, p, centre, &rows);
  gradient(f, tilt.nu, p, rows, g);
  double merit = squares(g, size);
  tilt.iterations = 0;
  tilt.converged = false;
  while (tilt.iterations < MAX_NEWTON) {
    if (largest(g, size) < GRADIENT_TOLERANCE) {
      tilt.converged = true;
      break;
    }
    if (!newton_step(f, tilt.nu, p, rows, g, d, M, C)) break;
    ++tilt.iterations;
    double step = 1.0;
    bool moved = false;
    for (int halving = 0; halving < 40; ++halving) {
      for (int i = 0; i < size; ++i) trial[i] = y[i] - step * d[i];
      if (!t || trial[n] > 0) {
        unpack(trial, n, t, p);
        const double value = evaluate(f, tilt.nu, p, centre, &rows);
        if (std::isfinite(value)) {
          gradient(f, tilt.nu, p, rows, g);
          const double next = squares(g, size);
          if (next < merit) {
            merit = next;
            std::memcpy(y, trial, sizeof(double) * static_cast<std::size_t>(size));
            moved = true;
            break;
          }
        }
      }
      step = 0.5 * step;
    }
    if (!moved) {
      unpack(y, n, t, p);
      evaluate(f, tilt.nu, p, centre, &rows);
      gradient(f, tilt.nu, p, rows, g);
      break;
    }
  }
  unpack(y, n, t, p);
  tilt.r = p.r;
  tilt.eta = p.eta;
  tilt.gradient = largest(g, size);
  if (!tilt.converged) tilt.converged = tilt.gradient < GRADIENT_ACCEPTED;
  tilt.psi = evaluate(f, tilt.nu, p, centre, nullptr);
  return tilt.converged;
}

}  // namespace

bool solve(const Factor &f, Tilt &tilt, double *work) {
  if (solve_from(f, tilt, work)) return true;
  if (!(tilt.nu > 0)) return false;
  // Far out, a t's box is reached mostly with a small radius, which Newton's
  // steps from r = sqrt(nu) may not find: starts with smaller radii, and
  // the shift eta = -1 / r that makes eta's own equation nearly hold there.
  const int n = f.k - 1;
  for (double r : {0.1, 0.01, 0.001}) {
    for (int i = 0; i < n; ++i) tilt.x[i] = tilt.mu[i] = 0.0;
    tilt.r = r * std::sqrt(tilt.nu);
    tilt.eta = -1.0 / tilt.r;
    if (solve_from(f, tilt, work)) return true;
  }
  return false;
}

}  // namespace tilting
