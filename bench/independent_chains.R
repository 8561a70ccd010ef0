# Independent coordinates with several chains, each of its own law: the
# step of a probit loop with 4 chains of their own coefficients,
# tmvn_continue(tmvn_update(fit, mean = M), n = 1) with M a d x 4 matrix (a
# mean for each chain), against the same step with one mean shared by all
# chains, at d = 2000 latents. Also the R path of the same per-chain step
# (update_fit_general() and continue_fit(), which the lean path is tested
# against), and a plain R inversion of the 4 chains' latents. Prints the
# medians over rounds of steps, in microseconds; the rounds of the kinds
# alternate, as the machine is shared.
#
# Usage: Rscript bench/independent_chains.R   (with the package installed, see bench/run.sh)
library(talvenor)

d <- 2000
chains <- 4
set.seed(d)
y <- runif(d) < 0.5
lower <- ifelse(y, 0, -Inf)
upper <- ifelse(y, Inf, 0)
# A few means to cycle through: a column each chain.
means <- replicate(8, matrix(rnorm(d * chains, sd = 0.5), d), simplify = FALSE)
s <- tmvn_sampler(double(d), diag(d), lower = lower, upper = upper)
start <- tmvn_draw(s, n = 1, chains = chains)

step_time <- function(update, continue, per_chain, steps) {
  fit <- start
  started <- proc.time()[["elapsed"]]
  for (i in seq_len(steps)) {
    m <- means[[(i - 1) %% 8 + 1]]
    fit <- continue(update(fit, if (per_chain) m else m[, 1]), 1)
  }
  (proc.time()[["elapsed"]] - started) / steps * 1e6
}

lean_update <- function(fit, m) tmvn_update(fit, mean = m)
general_update <- function(fit, m) talvenor:::update_fit_general(fit, m, NULL, NULL, NULL)
plain <- function(steps) {
  started <- proc.time()[["elapsed"]]
  for (i in seq_len(steps)) {
    m <- means[[(i - 1) %% 8 + 1]]
    for (j in seq_len(chains)) {
      lo <- pnorm(lower, m[, j])
      hi <- pnorm(upper, m[, j])
      z <- qnorm(runif(d, lo, hi), m[, j])
    }
  }
  (proc.time()[["elapsed"]] - started) / steps * 1e6
}

# Whether this build takes a mean for each chain of independent coordinates.
each_taken <- !inherits(try(tmvn_update(start, mean = means[[1]]), silent = TRUE), "try-error")
kinds <- list(
  shared = function(steps) step_time(lean_update, tmvn_continue, FALSE, steps),
  each = if (each_taken) function(steps) step_time(lean_update, tmvn_continue, TRUE, steps),
  each_r_path = if (each_taken) {
    function(steps) step_time(general_update, talvenor:::continue_fit, TRUE, steps)
  },
  plain_r = plain)
kinds <- Filter(Negate(is.null), kinds)
rounds <- 7
steps <- 200
times <- matrix(NA_real_, rounds, length(kinds), dimnames = list(NULL, names(kinds)))
for (r in seq_len(rounds)) for (k in names(kinds)) times[r, k] <- kinds[[k]](steps)
med <- apply(times, 2, stats::median)
cat(sprintf("d = %d latents, %d chains: update + continue(n = 1), median of %d rounds of %d steps\n",
            d, chains, rounds, steps))
label <- c(shared = "one mean for all chains (lean path)",
           each = "a mean for each chain (lean path)",
           each_r_path = "a mean for each chain (R path)",
           plain_r = "plain R inversion of the 4 chains")
for (k in names(med)) {
  cat(sprintf("  %-38s %8.0f us a step (%.0f ns a latent draw)\n", label[[k]], med[[k]],
              med[[k]] * 1e3 / (d * chains)))
}
if (!each_taken) cat("  a mean for each chain: refused by this build\n")
