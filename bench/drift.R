# Chains that must stay in their region where rounding pulls them out: the
# large cases behind the tests of derived constraint values. Each prints how
# many draws lie outside (A x - b > 1e-9 at ordinary scales), the largest
# A x - b recomputed from the draws beside the fit's max_violation, and,
# where the answer is known exactly, the chains' means against it with
# their Monte Carlo standard errors.
#
# Usage: Rscript bench/drift.R   (with the package installed, see bench/run.sh)
library(talvenor)

ar1 <- function(d, rho) rho^abs(outer(seq_len(d), seq_len(d), "-"))
report <- function(name, fit, A, b, tolerance = 1e-9) {
  x <- matrix(fit$draws, ncol = dim(fit$draws)[3])
  excess <- x %*% t(A) - rep(b, each = nrow(x))
  cat(sprintf("%-34s %8d draws, %6d outside, largest A x - b %9.3g (max_violation %9.3g), %.1f s\n",
              name, nrow(x), sum(excess > tolerance), max(excess), fit$max_violation,
              fit$time$elapsed))
}
mcse <- function(fit) {
  s <- summary(fit)
  sprintf("%.4f +- %.4f", s$mean, s$mcse_mean %||% (s$sd / sqrt(s$ess_bulk)))
}
`%||%` <- function(x, y) if (is.null(x)) y else x

# The truncated multivariate t with 0.2 degrees of freedom: huge scales.
s <- tmvn_sampler(mean = c(0, 0), sigma = diag(2), A = rbind(c(1, 1)), b = 1, df = 0.2)
for (seed in 1:3) {
  set.seed(seed)
  report(sprintf("t, df = 0.2, seed %d", seed), tmvn_draw(s, n = 50000, chains = 4),
         rbind(c(1, 1)), 1)
}

# A feasible start 1e18 out. Exactly: u = 1'x ~ N(0, 1' S 1) given u <= 1,
# and E[x] = S 1 / (1' S 1) E[u].
S <- ar1(3, 0.5)
A <- rbind(c(1, 1, 1))
v <- sum(S)
eu <- -sqrt(v) * dnorm(1 / sqrt(v)) / pnorm(1 / sqrt(v))
exact <- drop(S %*% rep(1, 3)) / v * eu
for (start in c(-1e18, -1e12)) {
  s <- tmvn_sampler(mean = c(0, 0, 0), sigma = S, A = A, b = 1, start = c(start, 0, 0))
  set.seed(1)
  fit <- tmvn_draw(s, n = 20000, chains = 4)
  report(sprintf("start %g out", start), fit, A, 1)
  sm <- summary(fit)
  cat(sprintf("    means %s, exact %s, largest |error| / sd error %.2f\n",
              paste(sprintf("%.4f", sm$mean), collapse = " "),
              paste(sprintf("%.4f", exact), collapse = " "),
              max(abs(sm$mean - exact) / (sm$sd / sqrt(sm$ess_bulk)))))
}

# A face 1.24e7 standard deviations from the mean. Exactly (to 1e-14 of
# the tail's scale): the depth -u = -(x1 + x2) below the face has mean
# (1' S 1) / 2e7 = 1.3e-7.
S <- matrix(c(1, 0.3, 0.3, 1), 2)
s <- suppressWarnings(tmvn_sampler(mean = c(1e7, 1e7), sigma = S, A = rbind(c(1, 1)), b = 0))
set.seed(1)
fit <- tmvn_draw(s, n = 250000, chains = 4)
# Rounding places a point 1e7 out only to within about 2e-9.
report("a face 1.24e7 sd out", fit, rbind(c(1, 1)), 0, tolerance = 1e-8)
u <- -(fit$draws[, , 1] + fit$draws[, , 2])
cat(sprintf("    depth below the face: mean %.4g (exact %.4g), %.2f%% off\n", mean(u), sum(S) / 2e7,
            100 * (mean(u) / (sum(S) / 2e7) - 1)))

# max_violation covers every draw: d = 2000, m = 4000, one move a draw.
set.seed(2000)
d <- 2000
m <- 2 * d
A <- matrix(rnorm(m * d), m, d)
A <- A / sqrt(rowSums(A^2))
b <- runif(m, 1, 2)
s <- tmvn_sampler(double(d), ar1(d, 0.5), A = A, b = b, start = double(d))
set.seed(1)
fit <- tmvn_draw(s, n = 4000, burnin = 0, sweep = 1, chains = 1)
report("d = 2000, m = 4000, sweep = 1", fit, A, b)
