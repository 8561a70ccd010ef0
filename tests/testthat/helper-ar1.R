# Reference orthant probabilities of the stationary AR(1) Gaussian chain,
# against which probability engines are tested and benchmarked. Base R and
# stats only, so that benchmarks can source() this file without the package.

# log P(X_1 > l_1, ..., X_d > l_d) for X_1 ~ N(0, 1) and
# X_k = rho X_{k-1} + sqrt(1 - rho^2) e_k, so that cor(X_i, X_j) = rho^|i - j|.
#
# The chain is Markov, so the probability is a d-fold iterated integral:
# a_1(x) = phi(x) and a_k(y) = int_{x > l_{k-1}} a_{k-1}(x) N(y; rho x, 1 - rho^2) dx
# on y > l_k, with P = int a_d. Each coordinate gets Simpson's rule on
# [l_k, l_k + width]; the messages are smooth there (the bounds of the other
# coordinates enter only through their integrals, and each rule starts at its
# own bound), so the rule's error is O(h^4) with no kink to spoil it. Each
# message is rescaled to unit integral and the log of the scale kept, because
# P itself reaches 1e-160 at d = 1000 and the raw messages would underflow.
#
# Why stopping at l_k + width is safe: the grids compute
# P(l_k < X_k < l_k + width for all k), which falls short of P by at most
# sum_k P(X_k > l_k + width | X > l). Given X > l, a convex set, the law of X
# is more log-concave than N(0, Sigma); by Caffarelli's contraction theorem
# each X_k is then a 1-Lipschitz function (Sigma_kk = 1) of a standard normal,
# so P(X_k > m_k + t | X > l) <= pnorm(-t) about its conditional median m_k:
# no heavier than N(0, 1)'s tail, pnorm(-12) = 1.8e-33 at 12 sd. The medians
# sit at most 1.25 above the bounds in the cases benchmarked (1.22 mid-chain
# at rho = 0.9, l = 0.5), so each term is below pnorm(-10.75) = 3e-27 and the
# sum over d = 1000 below 3e-24 relative, far under rounding. Widening to 16
# leaves the log unchanged to the last bit.
#
# When all bounds are equal the chain looks the same run backwards (it is
# stationary and reversible), so P(X_{m+1..d} > l | X_m = x) = a_{d-m+1}(x) / phi(x)
# and P = int a_m(x) a_{d-m+1}(x) / phi(x) dx with m = ceiling(d / 2): half
# the steps. The kernel matrix then never changes and is built once; with
# bounds that vary it is rebuilt only when the pair (l_{k-1}, l_k) changes.
#
# The kernel has standard deviation sqrt(1 - rho^2) in y and that over rho in
# x; h must be well below both, so rho near +-1 needs a smaller h.
ar1_orthant_log_probability <- function(d, rho, l, h = 0.004, width = 12) {
  stopifnot(length(d) == 1, d >= 1, d == round(d), length(rho) == 1, abs(rho) < 1,
            length(l) %in% c(1, d), all(is.finite(l)), h > 0, width > 0)
  l <- rep_len(as.double(l), d)
  n <- 2 * ceiling(width / (2 * h))
  u <- (0:n) * (width / n)
  w <- width / n / 3 * c(1, rep_len(c(4, 2), n - 1), 1)
  s <- sqrt(1 - rho^2)
  # Rows are target nodes, columns source nodes. The differences come from a
  # rank-2 product, as outer() would build them through three more matrices
  # of this size, and the Simpson weights and the density's constant go on
  # the vector at each step, not on the matrix.
  kernel <- function(from, to) {
    exp(-tcrossprod(cbind(to + u, 1) / (s * sqrt(2)), cbind(1, -rho * (from + u)))^2)
  }
  step_weights <- w / (s * sqrt(2 * pi))
  # R's default matprod scans both operands for NaN before calling BLAS; the
  # operands here are finite, and the scan costs nearly half the run time.
  old <- options(matprod = "blas")
  on.exit(options(old))

  a <- dnorm(l[1] + u)
  scale <- log(sum(w * a))
  a <- a / sum(w * a)
  if (d == 1) return(scale)
  mirrored <- all(l == l[1])
  meet <- if (mirrored) ceiling(d / 2) else d
  last <- if (mirrored) d - meet + 1 else d
  at_meet <- list(a = a, scale = scale)
  built <- c(NA, NA)
  for (k in seq_len(last)[-1]) {
    if (!identical(built, l[k - 1:0])) {
      K <- kernel(l[k - 1], l[k])
      built <- l[k - 1:0]
    }
    a <- drop(K %*% (step_weights * a))
    total <- sum(w * a)
    scale <- scale + log(total)
    a <- a / total
    if (k == meet) at_meet <- list(a = a, scale = scale)
  }
  if (!mirrored) return(scale)
  # a / phi in logs: phi underflows first when the bound is high.
  ratio <- exp(log(a) - dnorm(l[1] + u, log = TRUE))
  at_meet$scale + scale + log(sum(w * at_meet$a * ratio))
}
