# What the exponential approximation of the far tail costs. In one
# dimension, N(0, 1) restricted to x >= a for a beyond 10: every move then
# draws from the approximation. Prints, for each a, the mean and variance
# of the overshoot x - a from 4 chains x 250 000 draws against the
# truncated normal's, with their Monte Carlo standard errors, beside the
# errors the approximation makes by construction: the overshoot is then
# exponential of rate a, mean 1/a and variance 1/a^2.
#
# Usage: Rscript bench/far_tail.R   (with the package installed, see bench/run.sh)
library(talvenor)

exact <- function(a) {
  # Mills ratio, in logs so that it holds far out.
  lambda <- exp(stats::dnorm(a, log = TRUE) - stats::pnorm(a, lower.tail = FALSE, log.p = TRUE))
  c(mean = lambda - a, var = 1 + a * lambda - lambda^2)
}

rows <- lapply(c(10.5, 12, 20, 40), function(a) {
  set.seed(round(10 * a))   # each a its own sample, so the rows' errors are independent
  s <- tmvn_sampler(0, matrix(1), lower = a)
  fit <- suppressWarnings(tmvn_draw(s, n = 250000, burnin = 10, chains = 4))
  over <- as.vector(fit$draws) - a
  ex <- exact(a)
  ess <- posterior::ess_basic(fit$draws[, , 1])
  data.frame(a = a, mean = mean(over), exact_mean = ex[["mean"]],
             mean_rel_error = mean(over) / ex[["mean"]] - 1,
             mean_se = stats::sd(over) / sqrt(ess) / ex[["mean"]],
             mean_rel_error_exponential = (1 / a) / ex[["mean"]] - 1,
             var_rel_error = stats::var(over) / ex[["var"]] - 1,
             # An exponential's sample variance has variance 8 var^2 / n.
             var_se = sqrt(8 / ess),
             var_rel_error_exponential = (1 / a^2) / ex[["var"]] - 1)
})
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
