# The far tail, drawn exactly. In one dimension, N(0, 1) restricted to
# x >= a for a beyond 10, every Gibbs move's interval lies in the far tail:
# the library's own loop draws the overshoot x - a from an exponential
# approximation of the normal tail, whose mean and variance are off by
# construction; the package's Gibbs chains draw those moves by exact
# inversion instead. Prints, for each a, the relative error of the
# overshoot's mean and variance from 4 chains x 250 000 draws of each, with
# their Monte Carlo standard errors, beside the approximation's errors by
# construction (mean 1/a, variance 1/a^2).
#
# Usage: Rscript bench/far_tail.R   (with the package installed, see bench/run.sh)
suppressPackageStartupMessages(library(talvenor))

exact <- function(a) {
  # Mills ratio, in logs so that it holds far out.
  lambda <- exp(stats::dnorm(a, log = TRUE) - stats::pnorm(a, lower.tail = FALSE, log.p = TRUE))
  c(mean = lambda - a, var = 1 + a * lambda - lambda^2)
}

# The overshoots of 4 chains by the library's own loop, from the fit's
# starts and streams.
library_loop <- function(fit, n) {
  s <- fit$sampler
  w <- s$white
  sapply(fit$chains, function(record) {
    talvenor:::keeping_session_rng({
      talvenor:::set_rng_state(record$rng)
      out <- talvenor:::native_chain(record$state, list(w$rows, w$bounds, w$scale, w$lift),
                                     s$directions, s$rates, 0, 1L, n,
                                     map = talvenor:::original_map(s))
      out$draws[, 1]
    })
  })
}

errors <- function(x, a) {
  over <- x - a
  ex <- exact(a)
  ess <- posterior::ess_basic(over)
  c(mean = mean(over) / ex[["mean"]] - 1, mean_se = stats::sd(over) / sqrt(ess) / ex[["mean"]],
    var = stats::var(as.vector(over)) / ex[["var"]] - 1, var_se = sqrt(8 / ess))
}

rows <- lapply(c(10.5, 12, 20, 40), function(a) {
  # A half-line of A x <= b rather than a bound, so that a chain draws it
  # (a bound alone would be drawn by inversion, with no chain).
  s <- tmvn_sampler(0, matrix(1), A = matrix(-1), b = -a)
  fit <- tmvn_draw(s, n = 250000, burnin = 10, chains = 4, method = "gibbs", seed = round(10 * a))
  chained <- errors(matrix(fit$draws[, , 1], ncol = 4), a)
  approximated <- errors(library_loop(tmvn_draw(s, n = 1, burnin = 10, chains = 4, method = "gibbs",
                                                seed = round(10 * a)), 250000), a)
  ex <- exact(a)
  data.frame(a = a, mean_error = chained[["mean"]], mean_se = chained[["mean_se"]],
             var_error = chained[["var"]], var_se = chained[["var_se"]],
             library_mean_error = approximated[["mean"]], library_var_error = approximated[["var"]],
             exponential_mean_error = (1 / a) / ex[["mean"]] - 1,
             exponential_var_error = (1 / a^2) / ex[["var"]] - 1)
})
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
