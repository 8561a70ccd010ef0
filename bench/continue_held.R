# A one-draw tmvn_continue() of a fit that already holds many draws, as a
# script that streams draws one call at a time makes it: its cost must not
# grow with the draws held. Gibbs, d = 10 (AR(1) 0.5, a positive orthant),
# one and four chains; the median of 5 rounds of 400 calls at each size,
# the sizes measured in turn within each round.
#
# Usage: Rscript bench/continue_held.R   (with the package installed, see bench/run.sh)
library(talvenor)

d <- 10
s <- tmvn_sampler(double(d), 0.5^abs(outer(seq_len(d), seq_len(d), "-")), lower = rep(0, d))
held <- c(100, 1e4, 1e5)
for (chains in c(1, 4)) {
  set.seed(chains)
  fits <- lapply(held, function(n) {
    suppressWarnings(tmvn_draw(s, n, burnin = 10, chains = chains, method = "gibbs"))
  })
  rounds <- replicate(5, vapply(fits, function(fit) {
    started <- proc.time()[["elapsed"]]
    for (i in 1:400) more <- suppressWarnings(tmvn_continue(fit, 1))
    (proc.time()[["elapsed"]] - started) / 400
  }, 0))
  us <- apply(rounds, 1, median) * 1e6
  for (k in seq_along(held)) {
    cat(sprintf("%d chain%s, %6s draws held: one-draw continue %6.1f us (%.2f times at 100; target 2)\n",
                chains, if (chains == 1) " " else "s", format(held[k], scientific = FALSE), us[k],
                us[k] / us[1]))
  }
}
