// HmcChain: a chain of the HMC engine inside one .Call, on R's generator,
// judged by the binding's rule of "inside". The engine carries W z from one
// iteration to the next and derives it afresh at each iteration's end, so
// the values a draw is judged by are never older than its iteration.
//
// Marshalling layer: adapts the R-free HMC engine (hmc/hmc.h) to R's
// generator and memory, and makes the cache talvenor_hmc_cache() hands to
// R. It may call R's API and generator, the engine, and the binding's rule
// of "inside" (binding.h, chain_values.cpp).
#include "binding.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

double r_uniform(void *) { return unif_rand(); }
double r_normal(void *) { return norm_rand(); }

double *doubles(std::size_t n) {
  return reinterpret_cast<double *>(R_alloc(std::max<std::size_t>(n, 1), sizeof(double)));
}

}  // namespace

HmcChain::HmcChain(int d, int m, const double *rows, const double *bounds, const double *scale,
                   const double *lift, double max_bounces, double *gram, unsigned char *have,
                   const double *faces)
    : d_(d), m_(m), bounds_(bounds), scale_(scale), lift_(lift),
      max_bounces_(max_bounces) {
  if (!rows) return;
  wz_ = doubles(m);
  scaled_ = doubles(m);
  std::memcpy(scaled_, bounds, sizeof(double) * m);
  problem_ = hmc::Problem{d, m, rows, scaled_};
  have_ = gram ? have : nullptr;
  scratch_ = hmc::Scratch{doubles(d), doubles(d), doubles(m), doubles(m), doubles(m), gram, have_,
                          faces};
}

// The cache: made by the caller once for every chain of a run (and its
// pilots), so that each face's Gram column is made once, not once a chain.
// Its vectors are written in place and must be shared with nothing else.
SEXP talvenor_hmc_cache(SEXP rows, SEXP gram_bytes) {
  const R_xlen_t m_long = Rf_nrows(rows);
  const int d = check_double_matrix(rows, "rows", m_long);
  const int m = static_cast<int>(m_long);
  const double budget = check_whole(gram_bytes, "gram_bytes", 0, 9007199254740992.0);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  if (static_cast<double>(m) * m * sizeof(double) <= budget) {
    // Left uninitialised: pages of columns never hit are never touched, so
    // never made.
    SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(m) * m));
    SEXP have = Rf_allocVector(RAWSXP, m);
    SET_VECTOR_ELT(out, 1, have);
    if (m > 0) std::memset(RAW(have), 0, m);
  }
  // The rows by faces, within the same budget.
  if (static_cast<double>(m) * d * sizeof(double) <= budget) {
    SEXP faces = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(m) * d);
    SET_VECTOR_ELT(out, 2, faces);
    const double *w = REAL(rows);
    double *f = REAL(faces);
    for (int k = 0; k < d; ++k) {
      for (int i = 0; i < m; ++i) {
        f[static_cast<std::size_t>(i) * d + k] = w[i + static_cast<std::size_t>(k) * m];
      }
    }
  }
  UNPROTECT(1);
  return out;
}

bool HmcChain::judge(const double *wz, const double *z, void *self) {
  HmcChain &c = *static_cast<HmcChain *>(self);
  const double size = point_size(z, c.d_) / c.root_;
  double worst = R_NegInf;
  for (int i = 0; i < c.m_; ++i) {
    const double value = wz[i] - c.scaled_[i];
    if (!(value <= c.root_ * row_tolerance(c.bounds_[i], c.lift_[i], size))) return false;
    const double scaled = value / c.root_ * c.scale_[i];
    if (scaled > worst) worst = scaled;
  }
  c.candidate_ = worst;
  return true;
}

void HmcChain::iterate(double *z) {
  const hmc::Generator generator{r_uniform, r_normal, nullptr};
  const hmc::Judge judge_it{judge, this};
  const bool current = current_;
  const hmc::Result result =
      hmc::iterate(problem_, z, wz_, current, scratch_, generator, judge_it, max_bounces_);
  current_ = true;
  bounces_ += result.bounces;
  work_ += static_cast<double>(m_) * d_ * (current ? 2 : 3) +
           (result.bounces + 1) * (8.0 * m_ + 2.0 * d_);
  if (result.outcome == hmc::Outcome::moved) {
    largest_ = candidate_;
  } else if (result.outcome == hmc::Outcome::outside) {
    outside_ += 1;
  } else {
    cut_ += 1;
  }
}

void HmcChain::start(double largest) {
  largest_ = largest;
  current_ = false;
}

void HmcChain::enter(double root) {
  root_ = root;
  for (int i = 0; i < m_; ++i) scaled_[i] = root * bounds_[i];
  current_ = false;
}

void HmcChain::leave() {
  root_ = 1;
  std::memcpy(scaled_, bounds_, sizeof(double) * m_);
  current_ = false;
}

// A kept Gram column is made once per face and call, at most m of them, a
// cost that long runs spread thin and that is left out here; without the
// cache every reflection computes its column.
double HmcChain::work() const { return work_ + (have_ ? 0 : bounces_ * m_ * d_); }
