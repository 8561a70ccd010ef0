# What the exponential approximation of the far tail costs. In one
# dimension, N(0, 1) restricted to x >= a for a beyond 10: every move then
# draws from the approximation. Prints, for each a, the mean and variance
# of the overshoot x - a from 4 chains x 250 000 draws against the exact
# values (with their Monte Carlo standard errors).
#
# Usage: Rscript bench/far_tail.R   (with the package installed, see bench/run.sh)
library(talvenor)

exact <- function(a) {
  # Mills ratio, in logs so that it holds far out.
  lambda <- exp(stats::dnorm(a, log = TRUE) - stats::pnorm(a, lower.tail = FALSE, log.p = TRUE))
  c(mean = lambda - a, var = 1 + a * lambda - lambda^2)
}

rows <- lapply(c(10.5, 12, 20, 40), function(a) {
  set.seed(1)
  s <- tmvn_sampler(0, matrix(1), lower = a)
  fit <- suppressWarnings(tmvn_draw(s, n = 250000, burnin = 10, chains = 4))
  over <- as.vector(fit$draws) - a
  ex <- exact(a)
  ess <- posterior::ess_basic(fit$draws[, , 1])
  data.frame(a = a, mean = mean(over), exact_mean = ex[["mean"]],
             mean_rel_error = mean(over) / ex[["mean"]] - 1,
             mean_se = stats::sd(over) / sqrt(ess) / ex[["mean"]],
             var_rel_error = stats::var(over) / ex[["var"]] - 1,
             var_se = sqrt(2 / ess))
})
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
