# The problems several benchmarks time, built alike in each: AR(1)
# covariances, random polytopes and cones through an apex. Sourced from the
# repository's root.

ar1 <- function(d, rho) rho^abs(outer(seq_len(d), seq_len(d), "-"))

# `faces` d random faces, each 1 to 2 sd (along its normal) from the mean.
polytope <- function(d, faces = 2, rho = 0.5) {
  set.seed(d)
  S <- ar1(d, rho)
  A <- matrix(rnorm(faces * d * d), faces * d)
  b <- runif(faces * d, 1, 2) * sqrt(rowSums((A %*% S) * A))
  list(mean = double(d), sigma = S, A = A, b = b)
}

# m = 2d faces through an apex 3 sd (Mahalanobis) from the mean, the mean
# beyond it, opposite the opening.
cone <- function(d, rho = 0.5) {
  set.seed(100 + d)
  S <- ar1(d, rho)
  e <- rnorm(d)
  e <- e / sqrt(sum(e * solve(S, e)))
  A <- matrix(rnorm(2 * d * d), 2 * d)
  A <- A * ifelse(drop(A %*% e) > 0, -1, 1)
  apex <- 3 * e
  list(mean = double(d), sigma = S, A = A, b = drop(A %*% apex))
}

# The package's internal functions of these names, bound in the caller.
internals <- function(names, envir = parent.frame()) {
  for (name in names) assign(name, get(name, envir = asNamespace("talvenor")), envir = envir)
}
