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
                   const double *lift, double max_bounces, const hmc::Columns &cache)
    : d_(d), m_(m), bounds_(bounds), scale_(scale), lift_(lift),
      max_bounces_(max_bounces) {
  if (!rows) return;
  wz_ = doubles(m);
  scaled_ = doubles(m);
  std::memcpy(scaled_, bounds, sizeof(double) * m);
  problem_ = hmc::Problem{d, m, rows, scaled_};
  cache_ = cache;
  scratch_ = hmc::Scratch{doubles(d), doubles(d), doubles(m), doubles(m), doubles(m),
                          cache_.slots > 0 ? &cache_ : nullptr};
}

namespace {

// The caches of the last few samplers' rows, each a weak reference whose
// key is the sampler's key (the attribute `cache_key` of its `white`, an
// external pointer made with the sampler and never dereferenced) and whose
// value is
// list(cache, rows, budget). The key lives as long as the sampler and its
// copies do, so a cache outlives the calls that use it, not its sampler;
// and a copy with other rows, which shares the key, is told apart by the
// rows themselves, which the value holds and R therefore copies before any
// change. Nothing of it is saved with the sampler: its key reads back as a
// new pointer.
constexpr int SHELF = 4;
SEXP shelf = nullptr;
int shelf_next = 0;

SEXP shelved(SEXP key, SEXP rows, double budget) {
  if (!shelf || key == R_NilValue) return R_NilValue;
  for (int i = 0; i < SHELF; ++i) {
    SEXP ref = VECTOR_ELT(shelf, i);
    if (ref == R_NilValue || R_WeakRefKey(ref) != key) continue;
    SEXP value = R_WeakRefValue(ref);
    if (TYPEOF(value) == VECSXP && VECTOR_ELT(value, 1) == rows &&
        REAL(VECTOR_ELT(value, 2))[0] == budget) {
      return VECTOR_ELT(value, 0);
    }
  }
  return R_NilValue;
}

void shelve(SEXP key, SEXP rows, double budget, SEXP cache) {
  if (key == R_NilValue) return;
  if (!shelf) {
    shelf = Rf_allocVector(VECSXP, SHELF);
    R_PreserveObject(shelf);
  }
  SEXP value = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(value, 0, cache);
  SET_VECTOR_ELT(value, 1, rows);
  SET_VECTOR_ELT(value, 2, Rf_ScalarReal(budget));
  SET_VECTOR_ELT(shelf, shelf_next, R_MakeWeakRef(key, value, R_NilValue, FALSE));
  shelf_next = (shelf_next + 1) % SHELF;
  UNPROTECT(1);
}

SEXP new_cache(int m, int d, double budget) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
  const double per_slot = 8.0 * (static_cast<double>(m) + d);
  const int slots = static_cast<int>(std::min<double>(m, std::floor(budget / per_slot)));
  if (slots > 0) {
    // Left uninitialised: only slots given to a face are written.
    SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(slots) * m));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(slots) * d));
    SEXP slot_of = Rf_allocVector(INTSXP, m);
    SET_VECTOR_ELT(out, 2, slot_of);
    std::fill(INTEGER(slot_of), INTEGER(slot_of) + m, -1);
    SEXP face_of = Rf_allocVector(INTSXP, slots);
    SET_VECTOR_ELT(out, 3, face_of);
    std::fill(INTEGER(face_of), INTEGER(face_of) + slots, -1);
    SEXP used = Rf_allocVector(RAWSXP, slots);
    SET_VECTOR_ELT(out, 4, used);
    std::memset(RAW(used), 0, slots);
    SEXP clock = Rf_allocVector(REALSXP, 2);
    SET_VECTOR_ELT(out, 5, clock);
    REAL(clock)[0] = REAL(clock)[1] = 0;
  }
  UNPROTECT(1);
  return out;
}

}  // namespace

// The cache of the rows' Gram columns, within `gram_bytes` or three times
// the rows' size, whichever is larger: the one kept
// for these rows under `key` (NULL for none) if there is one, so that a
// loop of short calls (a Gibbs-within-Gibbs step, one draw a call) does
// not make the columns again at each; else a new one, kept for the next
// call. Made once for
// every chain of a run (and its pilots), so that a face's column is made
// once, not once a chain. Its vectors are written in place and must be
// shared with nothing else.
SEXP talvenor_hmc_cache(SEXP rows, SEXP gram_bytes, SEXP key) {
  const R_xlen_t m_long = Rf_nrows(rows);
  const int d = check_double_matrix(rows, "rows", m_long);
  const int m = static_cast<int>(m_long);
  // Within the larger of the budget and three times the rows' own size,
  // every face of a polytope of up to 2 d faces has its slot; but never
  // more than CACHE_CAP, which a machine that holds the rows can spare.
  const double budget = std::max(check_whole(gram_bytes, "gram_bytes", 0, 9007199254740992.0),
                                 std::min(3.0 * sizeof(double) * m * d, CACHE_CAP));
  if (TYPEOF(key) != EXTPTRSXP) key = R_NilValue;
  SEXP kept = shelved(key, rows, budget);
  if (kept != R_NilValue) return kept;
  SEXP cache = PROTECT(new_cache(m, d, budget));
  shelve(key, rows, budget, cache);
  UNPROTECT(1);
  return cache;
}

// A key for a sampler's cache.
SEXP talvenor_cache_key() { return R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue); }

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

// A kept Gram column is made once per face, a cost that long runs spread
// thin and that is left out here. Where the cache has fewer slots than
// faces, the share of bounces whose face has none is priced as if the
// faces were hit alike, not by the misses the cache's history gave: the
// engine's price, and so auto's choice, depends on the seed alone. Without
// the cache every reflection computes its column.
double HmcChain::work() const {
  const double uncached = cache_.slots > 0 ? 1.0 - static_cast<double>(cache_.slots) / m_ : 1.0;
  return work_ + bounces_ * uncached * m_ * d_;
}
