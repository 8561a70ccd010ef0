// nearest_point, in the start layer (src/start/, R-free: it calls simd/'s
// CPU probe and nothing of R; its memory is std::vector's, and running
// short throws std::bad_alloc): argmin |z| subject to W z <= c, the start's
// quadratic program, for problems too large for quadprog's dense updates
// (about d^3 operations a solve in R's reference BLAS, seconds at d = 1000).
//
// A dual active-set method (the nonnegative least squares of Lawson and
// Hanson, applied to the dual): the multipliers lambda >= 0 of a working set
// S of rows held as equalities give z = -W_S' lambda, and the slacks of all
// rows are the dual's gradient. It starts from z = 0, the mean, and adds the
// most violated rows in batches, keeping the Cholesky factor of the working
// set's Gram matrix W_S W_S' by appending its columns and, when a
// multiplier must leave, by Givens rotations; a batch that makes no headway
// is retried one row at a time, the classical method, which does. Work is
// about |S|^2 d / 2 for the Gram matrix and |S|^3 / 3 for the solves, plus
// m d a round for the slacks: a few hundred milliseconds at d = 1000, m =
// 2000.
//
// The answer is certified: it is returned only where the KKT conditions
// hold to rounding (every slack at least -tolerance, the working set's at
// most tolerance in size, every multiplier nonnegative), and then it is the
// unique minimum. Anything else (rows dependent on the working set that no
// multiplier can give way to, an empty region, a stall) is "failed", and
// the caller asks quadprog.
//
// Reference: Lawson, C. L. and Hanson, R. J. (1974). Solving Least Squares
// Problems. Prentice-Hall. Chapter 23.
#include "nearest_point.h"

#include "../simd/cpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace start {

namespace {

// A row is violated when its slack is below -VIOLATION times the size of
// its terms, |c_i| + |w_i| |z|: rounding of the slack itself is a few
// hundred times smaller at d in the thousands.
constexpr double VIOLATION = 1e-12;
// The working set's rows must hold as equalities within this many times
// the violation tolerance for the answer to count.
constexpr double ON_FACE = 8;
// A row whose part outside the span of the working set is below this share
// of its length counts as dependent on it: that part is found as |w|^2 -
// |R'^-1 W_S w|^2, whose rounding grows with the factor's condition, and
// a smaller pivot would leave the factor few digits. A full working set
// (d rows) takes no more, whatever rounding says.
constexpr double DEPENDENT = 1e-5;
// Rows added at once at the start, and the most at once: a batch costs one
// pass over the slacks, and rows added in vain cost their Gram column.
constexpr int FIRST_BATCH = 16;
constexpr int LARGEST_BATCH = 64;
// Rounds in a row without headway before giving up on a degenerate problem.
constexpr int STALLS = 20;
// Refinements of the working set's multipliers once no row is violated.
constexpr int REFINEMENTS = 3;

// Two lanes of doubles (SSE2 on x86-64, the baseline): plain IEEE
// arithmetic, each lane rounded as written.
typedef double Pair __attribute__((vector_size(16)));
// Four lanes: one AVX2 register, or two of SSE2 where the CPU has no AVX2.
// Every dot product sums lane l over the elements i = l mod 4 and adds the
// lanes as (0 + 2) + (1 + 3), so that it is the same number either way.
typedef double Quad __attribute__((vector_size(32)));

inline Pair load(const double *p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double *p, Pair v) { std::memcpy(p, &v, sizeof v); }
#define ALWAYS_INLINE inline __attribute__((always_inline))
// (Quads are passed by reference only: by value their ABI would depend on
// the target.)
ALWAYS_INLINE void load4(Quad &v, const double *p) { std::memcpy(&v, p, sizeof v); }
ALWAYS_INLINE double lanes_sum(const Quad &s) { return (s[0] + s[2]) + (s[1] + s[3]); }

ALWAYS_INLINE double dot_body(const double *a, const double *b, int n) {
  Quad s = {0, 0, 0, 0}, x, y;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    load4(x, a + i);
    load4(y, b + i);
    s += x * y;
  }
  double t = lanes_sum(s);
  for (; i < n; ++i) t += a[i] * b[i];
  return t;
}

// The same sums on two Pairs, lanes 0 and 1, and 2 and 3.
double dot(const double *a, const double *b, int n) {
  Pair s0 = {0, 0}, s1 = {0, 0};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += load(a + i) * load(b + i);
    s1 += load(a + i + 2) * load(b + i + 2);
  }
  double t = (s0[0] + s1[0]) + (s0[1] + s1[1]);
  for (; i < n; ++i) t += a[i] * b[i];
  return t;
}

// y += t x
void axpy(double *y, double t, const double *x, int n) {
  const Pair tt = {t, t};
  int i = 0;
  for (; i + 2 <= n; i += 2) store(y + i, load(y + i) + tt * load(x + i));
  for (; i < n; ++i) y[i] += t * x[i];
}

// out[u] = a . b_u for four columns b_u at once: a is read once for them.
ALWAYS_INLINE void dot4(const double *a, const double *const *b, int n, double *out) {
  Quad s[4] = {}, x, y;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    load4(x, a + i);
    for (int u = 0; u < 4; ++u) {
      load4(y, b[u] + i);
      s[u] += x * y;
    }
  }
  for (int u = 0; u < 4; ++u) {
    double t = lanes_sum(s[u]);
    for (int j = i; j < n; ++j) t += a[j] * b[u][j];
    out[u] = t;
  }
}

// out[u + 4 v] = a_v . b_u for two columns a_v and four b_u: each load
// serves two or four products.
ALWAYS_INLINE void dot24(const double *a0, const double *a1, const double *const *b, int n,
                         double *out) {
  Quad s[8] = {}, x0, x1, y;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    load4(x0, a0 + i);
    load4(x1, a1 + i);
    for (int u = 0; u < 4; ++u) {
      load4(y, b[u] + i);
      s[u] += x0 * y;
      s[u + 4] += x1 * y;
    }
  }
  for (int u = 0; u < 4; ++u) {
    double t0 = lanes_sum(s[u]), t1 = lanes_sum(s[u + 4]);
    for (int j = i; j < n; ++j) {
      t0 += a0[j] * b[u][j];
      t1 += a1[j] * b[u][j];
    }
    out[u] = t0;
    out[u + 4] = t1;
  }
}

// The columns of wt (d x m, a row of W a column) at `cols`, each dotted with
// the columns at `with`: out[j + k * e] = w_cols[j] . w_with[e].
ALWAYS_INLINE void cross_body(const double *wt, int d, const int *cols, int k, const int *with,
                              int p, double *out) {
  auto column = [wt, d](int i) { return wt + static_cast<std::ptrdiff_t>(i) * d; };
  const double *col[4];
  double got[8];
  int e = 0;
  for (; e + 4 <= p; e += 4) {
    for (int u = 0; u < 4; ++u) col[u] = column(with[e + u]);
    int j = 0;
    for (; j + 2 <= k; j += 2) {
      dot24(column(cols[j]), column(cols[j + 1]), col, d, got);
      for (int u = 0; u < 4; ++u) {
        out[j + static_cast<std::ptrdiff_t>(k) * (e + u)] = got[u];
        out[j + 1 + static_cast<std::ptrdiff_t>(k) * (e + u)] = got[u + 4];
      }
    }
    for (; j < k; ++j) {
      dot4(column(cols[j]), col, d, got);
      for (int u = 0; u < 4; ++u) out[j + static_cast<std::ptrdiff_t>(k) * (e + u)] = got[u];
    }
  }
  for (; e < p; ++e) {
    for (int j = 0; j < k; ++j) {
      out[j + static_cast<std::ptrdiff_t>(k) * e] = dot_body(column(cols[j]), column(with[e]), d);
    }
  }
}

// slack[i] = c[i] - w_i . z for every row.
ALWAYS_INLINE void slacks_body(const double *wt, int d, int m, const double *c, const double *z,
                               double *slack) {
  const double *col[4];
  double got[4];
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    for (int u = 0; u < 4; ++u) col[u] = wt + static_cast<std::ptrdiff_t>(i + u) * d;
    dot4(z, col, d, got);
    for (int u = 0; u < 4; ++u) slack[i + u] = c[i + u] - got[u];
  }
  for (; i < m; ++i) slack[i] = c[i] - dot_body(wt + static_cast<std::ptrdiff_t>(i) * d, z, d);
}

}  // namespace

// The two passes over many rows compiled twice: for the baseline, and for
// x86-64 CPUs with AVX2 (not FMA, which would round the products
// otherwise), chosen at run time. Their lanes make the results the same.
void cross_portable(const double *wt, int d, const int *cols, int k, const int *with, int p,
                    double *out) {
  cross_body(wt, d, cols, k, with, p, out);
}
void slacks_portable(const double *wt, int d, int m, const double *c, const double *z,
                     double *slack) {
  slacks_body(wt, d, m, c, z, slack);
}
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void cross_avx2(const double *wt, int d, const int *cols, int k,
                                                const int *with, int p, double *out) {
  cross_body(wt, d, cols, k, with, p, out);
}
__attribute__((target("avx2"))) void slacks_avx2(const double *wt, int d, int m, const double *c,
                                                 const double *z, double *slack) {
  slacks_body(wt, d, m, c, z, slack);
}
#else
void cross_avx2(const double *wt, int d, const int *cols, int k, const int *with, int p,
                double *out) {
  cross_body(wt, d, cols, k, with, p, out);
}
void slacks_avx2(const double *wt, int d, int m, const double *c, const double *z,
                 double *slack) {
  slacks_body(wt, d, m, c, z, slack);
}
#endif

namespace {

void cross(const double *wt, int d, const int *cols, int k, const int *with, int p,
           double *out) {
  (simd::avx2_capable() ? cross_avx2 : cross_portable)(wt, d, cols, k, with, p, out);
}
void slacks(const double *wt, int d, int m, const double *c, const double *z, double *slack) {
  (simd::avx2_capable() ? slacks_avx2 : slacks_portable)(wt, d, m, c, z, slack);
}

// The upper triangular R with R'R = W_S W_S', held by rows (row i from its
// diagonal on, contiguous), so that the solves, the Givens rotations and
// the removal of a column all run along memory.
class GramFactor {
 public:
  explicit GramFactor(int capacity)
      : capacity_(capacity), r_(static_cast<std::size_t>(capacity) * capacity) {}
  int size() const { return k_; }
  int capacity() const { return capacity_; }

  // x := R'^{-1} x (x has size() elements).
  void forward(double *x) const {
    for (int i = 0; i < k_; ++i) {
      x[i] /= at(i, i);
      axpy(x + i + 1, -x[i], &at(i, i + 1), k_ - i - 1);
    }
  }
  // The same for p vectors at once, held by rows (x[i * p + e] is element
  // i of vector e): R is read once for all of them.
  void forward_block(double *x, int p) const {
    for (int i = 0; i < k_; ++i) {
      double *xi = x + static_cast<std::ptrdiff_t>(i) * p;
      const double diagonal = at(i, i);
      for (int e = 0; e < p; ++e) xi[e] /= diagonal;
      const double *r = &at(i, 0);
      for (int j = i + 1; j < k_; ++j) axpy(x + static_cast<std::ptrdiff_t>(j) * p, -r[j], xi, p);
    }
  }
  // Finishes x := R'^{-1} x for x whose first `done` elements are solved
  // already, the rest not yet touched by them.
  void forward_rest(double *x, int done) const {
    for (int j = done; j < k_; ++j) {
      double t = x[j];
      for (int i = 0; i < done; ++i) t -= at(i, j) * x[i];
      x[j] = t;
    }
    for (int i = done; i < k_; ++i) {
      x[i] /= at(i, i);
      axpy(x + i + 1, -x[i], &at(i, i + 1), k_ - i - 1);
    }
  }
  // x := R^{-1} x.
  void backward(double *x) const {
    for (int i = k_ - 1; i >= 0; --i) {
      x[i] = (x[i] - dot(&at(i, i + 1), x + i + 1, k_ - i - 1)) / at(i, i);
    }
  }
  // x := (R'R)^{-1} x.
  void solve(double *x) const {
    forward(x);
    backward(x);
  }
  // A new last column: y = R'^{-1} W_S w, the new diagonal pivot.
  void append(const double *y, double pivot) {
    for (int i = 0; i < k_; ++i) at(i, k_) = y[i];
    at(k_, k_) = pivot;
    ++k_;
  }
  // Drops column q: the rows below it shift left onto the subdiagonal,
  // which rotations of neighbouring rows clear.
  void remove(int q) {
    for (int i = 0; i < k_; ++i) {
      const int from = std::max(i, q + 1);
      if (from < k_) std::memmove(&at(i, from - 1), &at(i, from), (k_ - from) * sizeof(double));
    }
    --k_;
    for (int i = q; i < k_; ++i) {
      const double a = at(i, i), b = at(i + 1, i);
      const double h = std::hypot(a, b);
      const double cs = a / h, sn = b / h;
      at(i, i) = h;
      double *upper = &at(i, i + 1), *lower = &at(i + 1, i + 1);
      for (int j = 0; j < k_ - i - 1; ++j) {
        const double x = upper[j], y = lower[j];
        upper[j] = cs * x + sn * y;
        lower[j] = cs * y - sn * x;
      }
    }
  }

 private:
  double &at(int i, int j) { return r_[static_cast<std::size_t>(i) * capacity_ + j]; }
  const double &at(int i, int j) const { return r_[static_cast<std::size_t>(i) * capacity_ + j]; }
  int capacity_;
  int k_ = 0;
  std::vector<double> r_;
};

class DualActiveSet {
 public:
  DualActiveSet(const double *wt, int d, int m, const double *c)
      : wt_(wt), d_(d), m_(m), c_(c), factor_(std::min(d, m)), norm_(m), in_(m, 0), z_(d, 0.0),
        slack_(m) {
    for (int i = 0; i < m; ++i) norm_[i] = std::sqrt(dot(row(i), row(i), d));
  }

  Solution run(int max_rounds) {
    Solution out;
    int batch = FIRST_BATCH, stalls = 0, refinements = 0;
    double reached = -1;
    std::vector<int> violated;
    for (int round = 0; round < max_rounds; ++round) {
      out.rounds = round + 1;
      slacks(wt_, d_, m_, c_, z_.data(), slack_.data());
      for (int i = 0; i < m_; ++i) {
        if (!std::isfinite(slack_[i])) return out;
      }
      const double size = std::sqrt(dot(z_.data(), z_.data(), d_));
      violated.clear();
      for (int i = 0; i < m_; ++i) {
        if (!in_[i] && slack_[i] < -tolerance(i, size)) violated.push_back(i);
      }
      if (violated.empty()) {
        double worst = 0;
        for (int i : set_) worst = std::max(worst, std::fabs(slack_[i]) / tolerance(i, size));
        if (worst <= 1 || (refinements == REFINEMENTS && worst <= ON_FACE)) {
          return solved(out);
        }
        if (refinements++ == REFINEMENTS || !refine()) return out;
        continue;
      }
      // The most violated first, each by its row's length.
      const int p = std::min<int>(batch, violated.size());
      std::partial_sort(violated.begin(), violated.begin() + p, violated.end(),
                        [this](int a, int b) { return slack_[a] / norm_[a] < slack_[b] / norm_[b]; });
      chosen_.assign(violated.begin(), violated.begin() + p);
      if (!add_batch()) return out;
      settle();
      int kept = 0;
      for (int e = 0; e < p; ++e) kept += in_[chosen_[e]];
      z_.assign(d_, 0.0);
      for (std::size_t j = 0; j < set_.size(); ++j) axpy(z_.data(), -lambda_[j], row(set_[j]), d_);
      // The dual's value is -|z|^2 / 2 at a working set's optimum: |z|
      // grows with every round that makes headway.
      const double reach = dot(z_.data(), z_.data(), d_);
      if (reach > reached * (1 + 1e-14)) {
        reached = reach;
        stalls = 0;
        // Larger batches while most of a batch stays, smaller once most of
        // it leaves again: a row that leaves has cost its Gram column and
        // its removal for nothing.
        batch = 2 * kept >= p ? std::min(2 * batch, LARGEST_BATCH) : std::max(1, batch / 2);
      } else {
        batch = 1;
        if (++stalls > STALLS) return out;
      }
    }
    return out;
  }

 private:
  // Adds the rows chosen_ to the working set: the batch's dots with the
  // working set, forward-solved together; then each row in turn against the
  // rows of the batch added before it. False when none could be added and
  // none of the working set can give way.
  bool add_batch() {
    const int p = static_cast<int>(chosen_.size());
    const int k0 = factor_.size();
    block_.resize(static_cast<std::size_t>(k0) * p);
    cross(wt_, d_, set_.data(), k0, chosen_.data(), p, block_.data());
    by_rows_.resize(block_.size());
    for (int e = 0; e < p; ++e) {
      for (int j = 0; j < k0; ++j) by_rows_[j * p + e] = block_[j + static_cast<std::ptrdiff_t>(k0) * e];
    }
    factor_.forward_block(by_rows_.data(), p);
    int added = 0, dependent = -1;
    for (int e = 0; e < p; ++e) {
      const int row_e = chosen_[e];
      y_.resize(k0);
      for (int j = 0; j < k0; ++j) y_[j] = by_rows_[j * p + e];
      for (int a = k0; a < factor_.size(); ++a) y_.push_back(dot(row(row_e), row(set_[a]), d_));
      factor_.forward_rest(y_.data(), k0);
      if (!add_solved(row_e, y_, 0.0)) {
        if (dependent < 0 && added == 0) {
          dependent = e;
          x_ = y_;
        }
      } else {
        ++added;
      }
    }
    // Every row of the batch lies in the span of the working set: the
    // first gives a direction of the dual along which it gains at the
    // rate of its violation, until a multiplier reaches zero and its
    // row leaves. None can leave: no point satisfies them all.
    return added > 0 || give_way(chosen_[dependent], x_);
  }

  const double *row(int i) const { return wt_ + static_cast<std::ptrdiff_t>(i) * d_; }
  double tolerance(int i, double size) const {
    return VIOLATION * (std::fabs(c_[i]) + norm_[i] * size) + std::numeric_limits<double>::min();
  }

  // Appends row i to the working set with multiplier `lambda`, given its
  // dots with the working set's rows (overwritten); false when it is
  // dependent on them.
  bool add(int i, std::vector<double> &y, double lambda) {
    factor_.forward(y.data());
    return add_solved(i, y, lambda);
  }
  // The same with y forward-solved already.
  bool add_solved(int i, const std::vector<double> &y, double lambda) {
    if (factor_.size() == factor_.capacity()) return false;
    double outside = norm_[i] * norm_[i];
    for (int j = 0; j < factor_.size(); ++j) outside -= y[j] * y[j];
    if (!(outside > DEPENDENT * DEPENDENT * norm_[i] * norm_[i])) return false;
    factor_.append(y.data(), std::sqrt(outside));
    ++added_;
    set_.push_back(i);
    lambda_.push_back(lambda);
    in_[i] = 1;
    return true;
  }

  void drop(int q) {
    factor_.remove(q);
    in_[set_[q]] = 0;
    set_.erase(set_.begin() + q);
    lambda_.erase(lambda_.begin() + q);
  }

  // Row i, violated and dependent on the working set (y its dots with the
  // working set's rows, forward-solved): w_i = W_S' a, so moving lambda
  // by t (e_i - a) keeps z and lowers the dual by t times the violation.
  bool give_way(int i, std::vector<double> y) {
    factor_.backward(y.data());
    int q = -1;
    double t = INFINITY;
    for (int j = 0; j < factor_.size(); ++j) {
      if (y[j] > 0 && lambda_[j] / y[j] < t) {
        t = lambda_[j] / y[j];
        q = j;
      }
    }
    if (q < 0) return false;
    for (int j = 0; j < factor_.size(); ++j) lambda_[j] = std::max(0.0, lambda_[j] - t * y[j]);
    drop(q);
    std::vector<double> dots(factor_.size());
    for (int j = 0; j < factor_.size(); ++j) dots[j] = dot(row(i), row(set_[j]), d_);
    return add(i, dots, t);
  }

  // From multipliers >= 0 on the working set to its optimum: towards the
  // unconstrained minimum on the set, as far as keeps every multiplier
  // nonnegative; those that reach zero leave, and again.
  void settle() {
    std::vector<double> target;
    while (!set_.empty()) {
      const int k = factor_.size();
      target.resize(k);
      for (int j = 0; j < k; ++j) target[j] = -c_[set_[j]];
      factor_.solve(target.data());
      double step = 1;
      for (int j = 0; j < k; ++j) {
        if (target[j] <= 0) {
          const double gap = lambda_[j] - target[j];
          step = std::min(step, gap > 0 ? lambda_[j] / gap : 0.0);
        }
      }
      if (step >= 1) {
        lambda_ = target;
        return;
      }
      std::vector<int> leaving;
      for (int j = 0; j < k; ++j) {
        const double gap = lambda_[j] - target[j];
        const bool hits = target[j] <= 0 && (gap > 0 ? lambda_[j] / gap : 0.0) <= step;
        lambda_[j] = hits ? 0.0 : std::max(0.0, lambda_[j] + step * (target[j] - lambda_[j]));
        if (hits) leaving.push_back(j);
      }
      for (auto j = leaving.rbegin(); j != leaving.rend(); ++j) drop(*j);
    }
  }

  // One step of iterative refinement: the working set's slacks, which
  // should be zero, are the residual of the Gram system. A multiplier it
  // would take below zero stays at zero, and the next round judges.
  bool refine() {
    const int k = factor_.size();
    std::vector<double> r(k);
    for (int j = 0; j < k; ++j) r[j] = slack_[set_[j]];
    factor_.solve(r.data());
    z_.assign(d_, 0.0);
    for (int j = 0; j < k; ++j) {
      lambda_[j] = std::max(0.0, lambda_[j] - r[j]);
      if (!std::isfinite(lambda_[j])) return false;
      axpy(z_.data(), -lambda_[j], row(set_[j]), d_);
    }
    return true;
  }

  Solution &solved(Solution &out) {
    out.solved = true;
    out.added = added_;
    out.z = z_;
    out.active = set_;
    std::vector<double> u(factor_.size(), 1.0);
    factor_.solve(u.data());
    out.away.assign(d_, 0.0);
    for (std::size_t j = 0; j < set_.size(); ++j) axpy(out.away.data(), -u[j], row(set_[j]), d_);
    return out;
  }

  const double *wt_;
  int d_, m_;
  const double *c_;
  GramFactor factor_;
  std::vector<double> norm_;
  std::vector<char> in_;
  std::vector<int> set_;
  std::vector<double> lambda_;
  std::vector<double> z_, slack_;
  // A round's batch and the work arrays of adding it.
  std::vector<int> chosen_;
  std::vector<double> block_, by_rows_, y_, x_;
  int added_ = 0;
};

}  // namespace

Solution nearest_point(const double *wt, int d, int m, const double *c, int max_rounds) {
  if (d <= 0 || m <= 0) return Solution{};
  return DualActiveSet(wt, d, m, c).run(max_rounds);
}

}  // namespace start
