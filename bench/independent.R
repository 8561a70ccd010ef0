# Independent coordinates (probit latents given the coefficients: diagonal
# sigma, one bound each), d = 500 and 2000: the step of a Gibbs loop,
# tmvn_continue(tmvn_update(fit, mean = ...), n = 1), against the plain R
# inversion loop a user would write, in effective draws a second (both
# draw independent exact draws, so a draw is an effective one); the
# sampler's size and build time; and a whole run's draws against plain
# inversion of as many. Ratios are of figures measured in turn in this run.
#
# Usage: Rscript bench/independent.R   (with the package installed, see bench/run.sh)
library(talvenor)

plain_step <- function(mu, lower, upper) {
  lo <- pnorm(lower, mu)
  hi <- pnorm(upper, mu)
  qnorm(runif(length(mu), lo, hi), mu)
}

for (d in c(500, 2000)) {
  set.seed(d)
  y <- runif(d) < 0.5
  lower <- ifelse(y, 0, -Inf)
  upper <- ifelse(y, Inf, 0)
  means <- matrix(rnorm(50 * d, sd = 0.5), 50)
  gc()
  built <- system.time(s <- tmvn_sampler(double(d), diag(d), lower = lower, upper = upper))[["elapsed"]]
  size <- as.numeric(object.size(s))
  fit <- tmvn_draw(s, n = 1, chains = 1)
  steps <- 2000
  ours <- system.time(for (i in seq_len(steps)) {
    fit <- tmvn_continue(tmvn_update(fit, mean = means[(i - 1) %% 50 + 1, ]), n = 1)
  })[["elapsed"]]
  theirs <- system.time(for (i in seq_len(steps)) {
    z <- plain_step(means[(i - 1) %% 50 + 1, ], lower, upper)
  })[["elapsed"]]
  run <- system.time(big <- tmvn_draw(s, n = 5000, chains = 1))[["elapsed"]]
  plain <- system.time(for (i in 1:5000) z <- plain_step(means[1, ], lower, upper))[["elapsed"]]
  cat(sprintf(paste0("d = %4d: sampler %.1f KB, built in %.3f s (%s); Gibbs-loop step %.0f us ",
                     "against plain inversion %.0f us: ESS/s ratio %.2f (target >= 0.5); ",
                     "5000 draws %.2f s against %.2f s (ratio %.2f)\n"),
              d, size / 1024, built, big$settings$method, ours / steps * 1e6, theirs / steps * 1e6,
              theirs / ours, run, plain, plain / run))
}
