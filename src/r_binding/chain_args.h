// Marshalling layer, private to run_chain: the arguments of one chain's
// .Call, each checked and read once (chain_args.cpp) into plain values and
// pointers into R's own vectors, which the runners of run_chain.cpp then
// trust. Includes binding.h only.
#ifndef TALVENOR_R_BINDING_CHAIN_ARGS_H
#define TALVENOR_R_BINDING_CHAIN_ARGS_H

#include "binding.h"

struct ChainArgs {
  SampleWhite sample = nullptr;
  SEXP state = R_NilValue;  // copied, never changed
  int d = 0, m = 0, k = 0;
  // The whitened constraints when the chain derives its values (`derived`);
  // else the caller's values, carried as given.
  bool derived = false;
  const double *rows = nullptr, *bounds = nullptr, *scale = nullptr, *lift = nullptr;
  SEXP given_values = R_NilValue;
  const double *directions = nullptr, *rates = nullptr;
  double burnin = 0;
  int moves = 1, n = 0, chunk = 1;
  SEXP on_progress = R_NilValue;
  double progress_seconds = 0;
  // The map to the original coordinates (null for whitened draws).
  int d_out = 0;
  const double *to_original = nullptr, *mean = nullptr;
  // The scale mixture of a multivariate t (`mixing`).
  bool mixing = false;
  double degrees = 0;  // of freedom (not `df`, which Rmath.h defines)
  int sweep = 1;
  // Gibbs with exact far-tail moves from the start, on the library's
  // gibbs_step; or HMC with its bounce cap and cache.
  bool exact_tail = false, by_hmc = false;
  gibbs::Step library_step = nullptr;
  double max_bounces = 0;
  // The Gram columns' cache (`cache.slots` 0 for none).
  hmc::Columns cache{};
  // The caller's array the draws go into (`targeted`), else a new matrix.
  bool targeted = false;
  double *out_rows = nullptr;
  R_xlen_t stride = 0;
};

// Every argument of talvenor_run_chain(), checked in the order the
// registered routine has always checked them, so that the first fault is
// the one named: an R error for any argument that is not as the chain needs.
ChainArgs read_chain_args(SEXP entry, SEXP state, SEXP problem, SEXP directions, SEXP rates,
                          SEXP burnin_moves, SEXP moves_per_draw, SEXP n_draws, SEXP chunk_moves,
                          SEXP on_progress, SEXP progress_seconds, SEXP map, SEXP mixture,
                          SEXP target, SEXP engine);

#endif  // TALVENOR_R_BINDING_CHAIN_ARGS_H
