# Order-restricted means: x1 <= ... <= xd with a decreasing mean (AR(1)
# correlation 0.5), where the law lives near the corner at which the faces
# meet. Prints R-hat and the smallest bulk ESS of 4 chains of 1000 draws
# after 200 sweeps of burn-in, for the default directions and for the same
# set without the directions along the corner (given as a matrix, which
# the sampler takes as it is).
#
# Usage: Rscript bench/order_cone.R   (with the package installed, see bench/run.sh)
suppressPackageStartupMessages(library(talvenor))
for (d in c(20, 200)) {
  A <- cbind(diag(d - 1), 0) - cbind(0, diag(d - 1))
  mu <- seq(3, -3, length.out = d)
  sigma <- 0.5^abs(outer(seq_len(d), seq_len(d), "-"))
  s <- suppressWarnings(tmvn_sampler(mu, sigma, A = A, b = double(d - 1)))
  plain <- t(s$covariance$to_original) %*% s$directions[, seq_len(2 * d)]
  without <- suppressWarnings(tmvn_sampler(mu, sigma, A = A, b = double(d - 1), directions = plain))
  for (run in list(list("default directions", s), list("without the corner's", without))) {
    set.seed(1)
    started <- proc.time()[["elapsed"]]
    fit <- tmvn_draw(run[[2]], n = 1000, burnin = 200, chains = 4)
    elapsed <- proc.time()[["elapsed"]] - started
    sm <- summary(fit, "rhat", "ess_bulk")
    cat(sprintf("d = %3d, %-22s (%3d): R-hat %.3f, smallest bulk ESS %4.0f, %.1f s\n", d, run[[1]],
                ncol(run[[2]]$directions), max(sm$rhat), min(sm$ess_bulk), elapsed))
  }
}
