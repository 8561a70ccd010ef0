# A long run of the Gibbs engine: 10^6 sweeps (5 x 10^7 moves) at d = 50 on a random polytope
# with m = 100. Every returned draw must satisfy the constraints within 1e-9
# when they are recomputed from scratch, and the constraint values a chain
# carries from move to move must stay within 1e-9 of recomputed ones after
# 2 x 10^7 more moves with none recorded (ending just before a refresh);
# prints the worst of each and exits non-zero past the bound.
library(talvenor)

set.seed(20261222)
d <- 50
m <- 100
A <- matrix(rnorm(m * d), m, d)
A <- A / sqrt(rowSums(A^2))
b <- runif(m, 1, 2)
s <- tmvn_sampler(rep(0, d), sigma = 0.5^abs(outer(1:d, 1:d, "-")), A = A, b = b)

pieces <- 10
drift <- 0
violation <- 0
started <- proc.time()[["elapsed"]]
fit <- NULL
for (piece in seq_len(pieces)) {
  fit <- if (is.null(fit)) {
    tmvn_draw(s, n = 1000, burnin = 0, thin = 100, chains = 1, method = "gibbs")
  } else {
    tmvn_continue(fit, n = 1000)
  }
}
w <- s$white
set.seed(1, kind = "L'Ecuyer-CMRG")
on <- talvenor:::native_chain(fit$chains[[1]]$state, list(w$rows, w$bounds, w$scale, w$lift),
                              s$directions, s$rates, 2e7 + 1999, 1, 0)
recomputed <- drop(w$rows %*% on$state) - w$bounds
# Carried values are in the sampler's scaled rows; back in A x - b units.
drift <- max(abs(on$constraint_values - recomputed) * w$scale)
x <- as.matrix(fit)
violation <- max(0, x %*% t(A) - rep(b, each = nrow(x)))
sweeps <- dim(fit$draws)[1] * fit$settings$thin
cat(sprintf("long run: %d sweeps (%g moves) at d = %d, m = %d in %.0f s\n", sweeps,
            sweeps * fit$settings$sweep, d, m, proc.time()[["elapsed"]] - started))
cat(sprintf("  largest constraint violation of the %d draws, recomputed: %.3g\n",
            nrow(x), violation))
cat(sprintf("  worst drift of the carried constraint values from recomputed ones: %.3g\n", drift))
if (violation > 1e-9 || drift > 1e-9) {
  cat("  beyond the bound of 1e-9\n")
  quit(status = 1)
}
