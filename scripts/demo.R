# A 2-D standard normal cut by three half-planes, sampled by the native
# routine directly: x1 + x2 <= 1, x1 - x2 <= 1.5, -x1 <= 0.5.
library(talvenor)

A <- rbind(c(1, 1), c(1, -1), c(-1, 0))
b <- c(1, 1.5, 0.5)
angles <- seq(0, pi, length.out = 7)[-7]
directions <- rbind(cos(angles), sin(angles))  # six unit directions
x0 <- c(0, 0)
n <- 20000L

set.seed(2026)
out <- .C("sample_truncnorm_white",
          state = x0, constraint_values = drop(A %*% x0) - b,
          directions = as.double(directions), rates = as.double(A %*% directions),
          samples = double(2 * n),
          n_constraints = nrow(A), n_directions = ncol(directions), n_dims = 2L,
          n_burnin = 1000L, n_samples = n, PACKAGE = "talvenor")
invisible(runif(2 * (1000 + n)))  # move .Random.seed past the uniforms the routine used

x <- matrix(out$samples, nrow = 2)
inside <- colSums(A %*% x - b <= 0) == nrow(A)
cat("2-D standard normal restricted to three half-planes,", n, "draws\n")
print(rbind(mean = rowMeans(x), sd = apply(x, 1, sd)), digits = 4)
cat(sprintf("share of draws satisfying every constraint: %.4f\n", mean(inside)))
