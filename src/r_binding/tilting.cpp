// The tilting engine on R's vectors: the factor and minimax solution of a
// box, the estimator's sums over lattice points, and exact draws by
// accept-reject from the tilted proposal with R's generator. A box may come
// with other rows, which the estimator weighs by their indicator and the
// draws must satisfy too: values H y + E xi / s <= c, y the box's
// variables, xi standard normals of the directions the box leaves free and
// s the t's scale (1 for the normal law).
//
// Marshalling layer: reads and checks the R objects (a tilt is checked
// field by field each time it comes back), runs the R-free tilting engine
// (tilting/tilting.h) on them, on threads where the engine needs nothing of
// R, and shapes the results. It may call R's API and generator, the
// binding's checks (binding.h) and the engine.
#include "binding.h"
#include "../tilting/tilting.h"

#include <R_ext/Random.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <thread>
#include <vector>

namespace {

const char *const TILT_FIELDS[] = {"rows", "scale", "lower", "upper", "order", "x", "mu",
                                   "r", "eta", "psi", "nu", "converged", "iterations",
                                   "gradient", "status"};

// A tilt's fields, checked: an R error for anything not made by
// tilting_prepare() for a box of k variables.
struct TiltView {
  tilting::Factor factor;
  tilting::Tilt tilt;
};

// Scratch that R frees when the call returns, or unwinds on an error.
double *scratch(std::size_t count) {
  return reinterpret_cast<double *>(R_alloc(count > 0 ? count : 1, sizeof(double)));
}

SEXP field(SEXP list, const char *name) {
  SEXP f = list_field(list, name);
  if (f == R_NilValue) Rf_error("the tilt has no `%s`", name);
  return f;
}

void view_tilt(SEXP t, TiltView &v) {
  if (TYPEOF(t) != VECSXP) Rf_error("the tilt must be a list");
  SEXP scale = field(t, "scale");
  const R_xlen_t k = check_doubles(scale, "tilt$scale", -1);
  if (k < 1 || k > 100000) Rf_error("the tilt's box must have 1 to 100000 variables");
  check_doubles(field(t, "rows"), "tilt$rows", k * k);
  check_doubles(field(t, "lower"), "tilt$lower", k);
  check_doubles(field(t, "upper"), "tilt$upper", k);
  check_doubles(field(t, "x"), "tilt$x", k);
  check_doubles(field(t, "mu"), "tilt$mu", k);
  SEXP order = field(t, "order");
  if (TYPEOF(order) != INTSXP || XLENGTH(order) != k) Rf_error("`tilt$order` must be %d integers", static_cast<int>(k));
  char *seen = R_alloc(static_cast<std::size_t>(k), 1);
  std::memset(seen, 0, static_cast<std::size_t>(k));
  for (R_xlen_t j = 0; j < k; ++j) {
    const int i = INTEGER(order)[j];
    if (i < 0 || i >= k || seen[i]) Rf_error("`tilt$order` must be a permutation");
    seen[i] = 1;
  }
  for (const char *name : {"nu", "r", "eta", "psi"}) check_doubles(field(t, name), name, 1);
  const double nu = REAL(field(t, "nu"))[0];
  const double r = REAL(field(t, "r"))[0];
  const double eta = REAL(field(t, "eta"))[0];
  const double psi = REAL(field(t, "psi"))[0];
  if (!(nu >= 0) || !std::isfinite(psi) || (nu > 0 && !(r > 0 && std::isfinite(eta)))) {
    Rf_error("the tilt's `nu`, `r`, `eta` or `psi` is not a solution's");
  }
  v.factor = tilting::Factor{static_cast<int>(k), REAL(field(t, "rows")), REAL(scale),
                             REAL(field(t, "lower")), REAL(field(t, "upper")), INTEGER(order)};
  v.tilt = tilting::Tilt{nu, REAL(field(t, "x")), REAL(field(t, "mu")), r, eta, psi, 0, 0, true};
}

// The other rows, or none (`other` NULL).
struct Other {
  int m = 0, q = 0;
  const double *H = nullptr, *E = nullptr, *c = nullptr;
};

Other view_other(SEXP other, int k) {
  Other o;
  if (other == R_NilValue) return o;
  if (TYPEOF(other) != VECSXP) Rf_error("`other` must be a list or NULL");
  SEXP c = field(other, "bounds");
  o.m = static_cast<int>(check_doubles(c, "other$bounds", -1));
  if (check_double_matrix(field(other, "H"), "other$H", o.m) != k) Rf_error("`other$H` must have %d columns", k);
  o.q = check_double_matrix(field(other, "E"), "other$E", o.m);
  o.H = REAL(field(other, "H"));
  o.E = REAL(field(other, "E"));
  o.c = REAL(c);
  return o;
}

// Whether a sample's other rows hold: y its k box variables, xi its q free
// normals, s its scale.
bool others_hold(const Other &o, int k, const double *y, const double *xi, double s) {
  for (int i = 0; i < o.m; ++i) {
    double v = 0.0;
    for (int j = 0; j < k; ++j) v = v + o.H[i + static_cast<std::size_t>(o.m) * j] * y[j];
    double e = 0.0;
    for (int j = 0; j < o.q; ++j) e = e + o.E[i + static_cast<std::size_t>(o.m) * j] * xi[j];
    v = v + e / s;
    if (!(v <= o.c[i])) return false;
  }
  return true;
}

// Runs lane(0) .. lane(used - 1), on threads where they can be started
// (lane 0 on this one), and in turn where they cannot. Nothing here may
// throw into R: a failure to start a thread runs its lane here instead.
template <typename Lane>
void run_lanes(int used, Lane &lane) {
  std::vector<std::thread> started;
  int next = 1;
  try {
    started.reserve(static_cast<std::size_t>(used));
    for (; next < used; ++next) started.emplace_back(lane, next);
  } catch (...) {
  }
  lane(0);
  for (int j = next; j < used; ++j) lane(j);
  for (std::thread &thread : started) thread.join();
}

}  // namespace

namespace {

// The factor of sigma into f, and, when it holds (status 0), the minimax
// solution into tilt: the factor's status.
int factor_and_solve(SEXP sigma, SEXP lower, SEXP upper, int k, double df, tilting::Factor &f,
                     tilting::Tilt &tilt) {
  const std::size_t K = static_cast<std::size_t>(k);
  double *copy = scratch(K * K + 3 * K);
  std::memcpy(copy, REAL(sigma), sizeof(double) * K * K);
  const int status = tilting::factor(k, copy, REAL(lower), REAL(upper), f, copy + K * K);
  if (status != 0) return status;
  if (k == 1 && df == 0) {
    tilt.psi = tilting::log_mass(f.lower[0], f.upper[0]);
    tilt.gradient = 0;
    tilt.converged = true;
  } else {
    tilting::solve(f, tilt, scratch(tilting::solve_work(k)));
  }
  return status;
}

}  // namespace

extern "C" SEXP talvenor_tilting_prepare(SEXP sigma, SEXP lower, SEXP upper, SEXP nu) {
  if (!Rf_isMatrix(sigma)) Rf_error("`sigma` must be a double matrix");
  const int k = check_double_matrix(sigma, "sigma", Rf_nrows(sigma));
  if (k < 1 || Rf_nrows(sigma) != k) Rf_error("`sigma` must be a square matrix");
  check_doubles(lower, "lower", k);
  check_doubles(upper, "upper", k);
  check_doubles(nu, "nu", 1);
  const double df = REAL(nu)[0];
  if (!(df >= 0) || !std::isfinite(df)) Rf_error("`nu` must be 0 or a positive number");
  const std::size_t K = static_cast<std::size_t>(k);
  SEXP out = PROTECT(named_list(TILT_FIELDS, 15));
  SEXP rows = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(K * K)));
  SEXP scale = PROTECT(Rf_allocVector(REALSXP, k));
  SEXP lo = PROTECT(Rf_allocVector(REALSXP, k));
  SEXP up = PROTECT(Rf_allocVector(REALSXP, k));
  SEXP order = PROTECT(Rf_allocVector(INTSXP, k));
  SEXP x = PROTECT(Rf_allocVector(REALSXP, k));
  SEXP mu = PROTECT(Rf_allocVector(REALSXP, k));
  std::memset(REAL(x), 0, sizeof(double) * K);
  std::memset(REAL(mu), 0, sizeof(double) * K);
  tilting::Factor f{k, REAL(rows), REAL(scale), REAL(lo), REAL(up), INTEGER(order)};
  tilting::Tilt tilt{df, REAL(x), REAL(mu), df > 0 ? std::sqrt(df) : 0.0,
                     df > 0 ? std::sqrt(df) : 0.0, NA_REAL, NA_REAL, 0, false};
  const int status = factor_and_solve(sigma, lower, upper, k, df, f, tilt);
  SEXP arrays[] = {rows, scale, lo, up, order, x, mu};
  for (int i = 0; i < 7; ++i) SET_VECTOR_ELT(out, i, arrays[i]);
  // Each scalar is made once its list holds it, safe from the collector.
  SET_VECTOR_ELT(out, 7, Rf_ScalarReal(tilt.r));
  SET_VECTOR_ELT(out, 8, Rf_ScalarReal(tilt.eta));
  SET_VECTOR_ELT(out, 9, Rf_ScalarReal(tilt.psi));
  SET_VECTOR_ELT(out, 10, Rf_ScalarReal(df));
  SET_VECTOR_ELT(out, 11, Rf_ScalarLogical(tilt.converged));
  SET_VECTOR_ELT(out, 12, Rf_ScalarInteger(tilt.iterations));
  SET_VECTOR_ELT(out, 13, Rf_ScalarReal(tilt.gradient));
  SET_VECTOR_ELT(out, 14, Rf_ScalarInteger(status));
  UNPROTECT(8);
  return out;
}

namespace {

// One randomisation's sum over its lattice points, on its own buffers.
struct Shift {
  const TiltView *v;
  const double *alpha, *shift;
  double start;
  int count, dims;
  bool avx2;
  double *u, *logw, *work;
  double sum, squares;
  void run() {
    tilting::lattice(static_cast<long>(start), count, dims, alpha, shift, u);
    tilting::log_weights(v->factor, v->tilt, count, u, false, logw, nullptr, nullptr, work, avx2);
    double s = 0.0, q = 0.0;
    for (int i = 0; i < count; ++i) {
      const double w = std::exp(logw[i] - v->tilt.psi);
      s = s + w;
      q = q + w * w;
    }
    sum = s;
    squares = q;
  }
};

}  // namespace

// A maximal linearly independent set of the rows of a box whose covariance
// `gram` may be singular, the tightest first by the factor's own ordering:
// their indices from 1, in the order chosen.
extern "C" SEXP talvenor_tilting_select(SEXP gram, SEXP lower, SEXP upper) {
  if (!Rf_isMatrix(gram)) Rf_error("`gram` must be a double matrix");
  const int k = check_double_matrix(gram, "gram", Rf_nrows(gram));
  if (k < 1 || Rf_nrows(gram) != k) Rf_error("`gram` must be a square matrix");
  check_doubles(lower, "lower", k);
  check_doubles(upper, "upper", k);
  const std::size_t K = static_cast<std::size_t>(k);
  double *copy = scratch(K * K + 3 * K);
  std::memcpy(copy, REAL(gram), sizeof(double) * K * K);
  int *order = reinterpret_cast<int *>(R_alloc(K, sizeof(int)));
  tilting::Factor f{k, scratch(K * K), scratch(K), scratch(K), scratch(K), order};
  int placed = 0;
  tilting::factor(k, copy, REAL(lower), REAL(upper), f, copy + K * K, &placed);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, placed));
  for (int i = 0; i < placed; ++i) INTEGER(out)[i] = order[i] + 1;
  UNPROTECT(1);
  return out;
}

namespace {

// The randomised lattice an estimate sums over: points first .. first +
// count - 1 of a rule in `dims` dimensions, shifted by each of the R
// columns of `shifts`.
struct Lattice {
  const double *alpha, *shifts;
  double start;
  int count, dims, R;
};

// Without other rows: each randomisation on its own buffers, on up to
// `lanes` threads; sums and sums of squares into out (2 x R).
void estimate_by_lanes(const TiltView &v, const Lattice &l, int lanes, bool avx2, double *out) {
  const std::size_t K = static_cast<std::size_t>(v.factor.k);
  const std::size_t N = static_cast<std::size_t>(l.count);
  const std::size_t D = static_cast<std::size_t>(l.dims);
  const int R = l.R;
  const int used = lanes < R ? lanes : R;
  Shift *jobs = reinterpret_cast<Shift *>(R_alloc(static_cast<std::size_t>(R), sizeof(Shift)));
  for (int r = 0; r < R; ++r) {
    jobs[r] = Shift{&v, l.alpha, l.shifts + D * r, l.start, l.count, l.dims, avx2,
                    r < used ? scratch(N * D) : nullptr, r < used ? scratch(N) : nullptr,
                    r < used ? scratch(K * tilting::BLOCK) : nullptr, 0.0, 0.0};
  }
  // Lane j runs randomisations j, j + used, ...: on lane j's buffers.
  auto lane = [&](int j) {
    for (int r = j; r < R; r += used) {
      jobs[r].u = jobs[j].u;
      jobs[r].logw = jobs[j].logw;
      jobs[r].work = jobs[j].work;
      jobs[r].run();
    }
  };
  run_lanes(used, lane);
  for (int r = 0; r < R; ++r) {
    out[2 * r] = jobs[r].sum;
    out[2 * r + 1] = jobs[r].squares;
  }
}

// With other rows: each sample's free normals from R's generator, in this
// thread, and its weight 0 where the other rows fail.
void estimate_with_others(const TiltView &v, const Other &o, const Lattice &l, bool avx2,
                          double *out) {
  const int k = v.factor.k;
  const std::size_t K = static_cast<std::size_t>(k);
  const std::size_t N = static_cast<std::size_t>(l.count);
  const std::size_t D = static_cast<std::size_t>(l.dims);
  double *u = scratch(N * D), *logw = scratch(N), *work = scratch(K * tilting::BLOCK);
  double *draws = scratch(N * K);
  double *radii = v.tilt.nu > 0 ? scratch(N) : nullptr;
  double *y = scratch(N * K);
  double *xi = scratch(static_cast<std::size_t>(o.q));
  GetRNGstate();
  for (int r = 0; r < l.R; ++r) {
    tilting::lattice(static_cast<long>(l.start), l.count, l.dims, l.alpha, l.shifts + D * r, u);
    tilting::log_weights(v.factor, v.tilt, l.count, u, true, logw, draws, radii, work, avx2);
    tilting::to_box(v.factor, l.count, draws, radii, y);
    double sum = 0.0, squares = 0.0;
    for (int s = 0; s < l.count; ++s) {
      double weight = std::exp(logw[s] - v.tilt.psi);
      for (int j = 0; j < o.q; ++j) xi[j] = norm_rand();
      if (!others_hold(o, k, y + K * s, xi, radii ? radii[s] : 1.0)) weight = 0.0;
      sum = sum + weight;
      squares = squares + weight * weight;
    }
    out[2 * r] = sum;
    out[2 * r + 1] = squares;
  }
  PutRNGstate();
}

}  // namespace

// For each randomisation (a column of `shifts`), the sum of the weights
// exp(log w - psi) over lattice points first .. first + n - 1, times the
// other rows' indicator, and the sum of their squares (by which the caller
// judges how uneven they are): a 2 x R matrix. Without other rows the
// randomisations run on up to `threads` threads: each has its own buffers
// and its own sum, so the result does not depend on how many ran; the
// engine calls nothing of R but its normal distribution functions, which
// keep no state. With other rows the free normals come from R's generator,
// in this thread.
extern "C" SEXP talvenor_tilting_estimate(SEXP t, SEXP first, SEXP n, SEXP shifts, SEXP other,
                                          SEXP threads) {
  TiltView v;
  view_tilt(t, v);
  const Other o = view_other(other, v.factor.k);
  const bool whole = other != R_NilValue;
  const int dims = tilting::uniforms_per_sample(v.factor, v.tilt, whole);
  const int count = static_cast<int>(check_whole(n, "n", 1, 1 << 20));
  const double start = check_whole(first, "first", 0, 4e15);
  const int R = check_double_matrix(shifts, "shifts", dims);
  const int lanes = static_cast<int>(check_whole(threads, "threads", 1, 64));
  double *alpha = scratch(static_cast<std::size_t>(dims));
  tilting::lattice_generator(dims, alpha);
  const Lattice l{alpha, REAL(shifts), start, count, dims, R};
  const bool avx2 = hmc::avx2_capable();
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, 2, R));
  if (whole) {
    estimate_with_others(v, o, l, avx2, REAL(out));
  } else {
    estimate_by_lanes(v, l, lanes, avx2, REAL(out));
  }
  UNPROTECT(1);
  return out;
}

namespace {

// A draw's proposals and what came of them, `count` samples of a box of k
// variables with q free normals each.
struct Proposals {
  int count, k, q;
  double *u, *logw, *draws, *radii, *y, *xi;
  char *kept;
};

Proposals new_proposals(const TiltView &v, const Other &o, int count, int dims) {
  const std::size_t K = static_cast<std::size_t>(v.factor.k);
  const std::size_t N = static_cast<std::size_t>(count);
  const std::size_t Q = static_cast<std::size_t>(o.q);
  const std::size_t D = static_cast<std::size_t>(dims);
  Proposals p{count, v.factor.k, o.q, scratch(N * D), scratch(N), scratch(N * K),
              v.tilt.nu > 0 ? scratch(N) : nullptr, scratch(N * K), scratch(N * Q),
              R_alloc(N, 1)};
  std::memset(p.kept, 0, N);
  return p;
}

// The proposals from their uniforms, in runs of whole blocks, one a lane:
// each sample's arithmetic is the same however the runs are cut.
void propose(const TiltView &v, Proposals &p, int dims, int lanes) {
  const std::size_t K = static_cast<std::size_t>(p.k);
  const std::size_t D = static_cast<std::size_t>(dims);
  const bool avx2 = hmc::avx2_capable();
  const int blocks = (p.count + tilting::BLOCK - 1) / tilting::BLOCK;
  const int used = lanes < blocks ? lanes : blocks;
  double *work = scratch(K * tilting::BLOCK * static_cast<std::size_t>(used));
  auto lane = [&](int j) {
    const int from = blocks * j / used * tilting::BLOCK;
    const int to = std::min(p.count, blocks * (j + 1) / used * tilting::BLOCK);
    if (to <= from) return;
    const std::size_t s = static_cast<std::size_t>(from);
    double *radii = p.radii ? p.radii + s : nullptr;
    tilting::log_weights(v.factor, v.tilt, to - from, p.u + s * D, true, p.logw + s,
                         p.draws + s * K, radii, work + K * tilting::BLOCK * j, avx2);
    tilting::to_box(v.factor, to - from, p.draws + s * K, radii, p.y + s * K);
  };
  run_lanes(used, lane);
}

// Each proposal kept when a uniform lies below exp(log w - psi) and the
// other rows hold, its free normals then over its scale: how many were.
int accept(const TiltView &v, const Other &o, Proposals &p) {
  const std::size_t K = static_cast<std::size_t>(p.k);
  const std::size_t Q = static_cast<std::size_t>(p.q);
  int accepted = 0;
  for (int s = 0; s < p.count; ++s) {
    const double test = unif_rand();
    double *z = p.xi + Q * s;
    for (int j = 0; j < o.q; ++j) z[j] = norm_rand();
    if (!(test <= std::exp(p.logw[s] - v.tilt.psi))) continue;
    const double scale = p.radii ? p.radii[s] : 1.0;
    if (!others_hold(o, p.k, p.y + K * s, z, scale)) continue;
    for (int j = 0; j < o.q; ++j) z[j] = z[j] / scale;
    p.kept[s] = 1;
    ++accepted;
  }
  return accepted;
}

SEXP kept_samples(const Proposals &p, int accepted) {
  const std::size_t K = static_cast<std::size_t>(p.k);
  const std::size_t Q = static_cast<std::size_t>(p.q);
  const char *const names[] = {"y", "xi"};
  SEXP out = PROTECT(named_list(names, 2));
  SEXP Y = PROTECT(Rf_allocMatrix(REALSXP, p.k, accepted));
  SEXP X = PROTECT(Rf_allocMatrix(REALSXP, p.q, accepted));
  int c = 0;
  for (int s = 0; s < p.count; ++s) {
    if (!p.kept[s]) continue;
    std::memcpy(REAL(Y) + K * c, p.y + K * s, sizeof(double) * K);
    if (Q) std::memcpy(REAL(X) + Q * c, p.xi + Q * s, sizeof(double) * Q);
    ++c;
  }
  SET_VECTOR_ELT(out, 0, Y);
  SET_VECTOR_ELT(out, 1, X);
  UNPROTECT(3);
  return out;
}

}  // namespace

// Proposals from R's generator, `n` of them, each kept when a uniform lies
// below exp(log w - psi) and the other rows hold: list(y, the kept box
// variables one a column; xi, their free normals over their scale).
extern "C" SEXP talvenor_tilting_draw(SEXP t, SEXP n, SEXP other, SEXP threads) {
  TiltView v;
  view_tilt(t, v);
  const Other o = view_other(other, v.factor.k);
  const int count = static_cast<int>(check_whole(n, "n", 1, 1 << 20));
  const int dims = tilting::uniforms_per_sample(v.factor, v.tilt, true);
  const int lanes = static_cast<int>(check_whole(threads, "threads", 1, 64));
  Proposals p = new_proposals(v, o, count, dims);
  GetRNGstate();
  const std::size_t uniforms = static_cast<std::size_t>(count) * static_cast<std::size_t>(dims);
  for (std::size_t i = 0; i < uniforms; ++i) p.u[i] = unif_rand();
  propose(v, p, dims, lanes);
  const int accepted = accept(v, o, p);
  PutRNGstate();
  return kept_samples(p, accepted);
}
