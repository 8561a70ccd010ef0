# Statistical checks with fixed seeds. Moments are compared within 4 Monte
# Carlo standard errors (posterior's mcse_mean, which accounts for
# autocorrelation): a two-sided false-alarm rate of 6e-5 per comparison.

# Mean and Monte Carlo standard error of an iteration x chain matrix.
mcse_of <- function(values) c(mean = mean(values), mcse = posterior::mcse_mean(values))

# First and second central moments against expected values; `mu_se` and
# `sigma_se` hold the standard errors of the expected values themselves where
# those are estimates (a rejection run), else 0.
expect_moments <- function(fit, mu, sigma, label, mu_se = 0 * mu, sigma_se = 0 * sigma) {
  x <- unclass(fit$draws)
  d <- length(mu)
  for (i in seq_len(d)) {
    got <- mcse_of(x[, , i])
    expect_lt(abs(got[["mean"]] - mu[i]), 4 * sqrt(got[["mcse"]]^2 + mu_se[i]^2),
              label = sprintf("%s: |mean error| of x[%d]", label, i))
    for (j in i:d) {
      got <- mcse_of((x[, , i] - mu[i]) * (x[, , j] - mu[j]))
      expect_lt(abs(got[["mean"]] - sigma[i, j]), 4 * sqrt(got[["mcse"]]^2 + sigma_se[i, j]^2),
                label = sprintf("%s: |covariance error| of x[%d], x[%d]", label, i, j))
    }
  }
}

test_that("without constraints the draws have the Gaussian's moments", {
  mu <- c(1, -2, 0.5)
  S <- ar1(3, 0.8) * c(1, 2, 0.5) %o% c(1, 2, 0.5)
  s <- tmvn_sampler(mean = mu, sigma = S)
  set.seed(101)
  fit <- tmvn_draw(s, n = 3000, burnin = 100, chains = 4)
  expect_moments(fit, mu, S, "unconstrained")
})

test_that("in one dimension the draws follow the exact truncated normal", {
  # One dimension: every move redraws the point afresh, so the draws are
  # independent and the DKW bound (n = 10^4, false alarm 0.001) applies.
  s <- tmvn_sampler(mean = 1, sigma = matrix(4), lower = 0, upper = 3)
  set.seed(102)
  x <- as.vector(as.matrix(tmvn_draw(s, n = 2500, burnin = 10, chains = 4)))
  cdf <- function(q) (pnorm((q - 1) / 2) - pnorm(-0.5)) / (pnorm(1) - pnorm(-0.5))
  n <- length(x)
  x <- sort(x)
  ks <- max(pmax(seq_len(n) / n - cdf(x), cdf(x) - (seq_len(n) - 1) / n))
  expect_lt(ks, sqrt(log(2 / 0.001) / (2 * n)))
})

test_that("box-constrained draws match the exact truncated moments", {
  skip_if_not_installed("tmvtnorm")
  cases <- list(
    "2-D box" = list(mu = c(0.5, -0.5), S = ar1(2, 0.7), lower = c(0, -1), upper = c(2, 0),
                     by = "sigma"),
    "5-D box, precision given" = list(mu = c(0, 1, 0, -1, 0), S = ar1(5, 0.5) * 2,
                                     lower = c(-1, 0, -Inf, -2, 0.5), upper = c(1, Inf, 0.5, 0, 3),
                                     by = "precision")
  )
  for (case in names(cases)) {
    cs <- cases[[case]]
    exact <- tmvtnorm::mtmvnorm(mean = cs$mu, sigma = cs$S, lower = cs$lower, upper = cs$upper)
    s <- if (cs$by == "sigma") {
      tmvn_sampler(cs$mu, sigma = cs$S, lower = cs$lower, upper = cs$upper)
    } else {
      tmvn_sampler(cs$mu, precision = solve(cs$S), lower = cs$lower, upper = cs$upper)
    }
    set.seed(103)
    fit <- tmvn_draw(s, n = 4000, burnin = 200, chains = 4)
    expect_moments(fit, exact$tmean, exact$tvar, case)
  }
})

test_that("a polytope with more faces than dimensions matches a long rejection run", {
  s <- polytope_sampler()
  set.seed(104)
  fit <- tmvn_draw(s, n = 4000, burnin = 200, chains = 4)
  # Rejection from the unconstrained Gaussian: 2e6 proposals.
  z <- matrix(rnorm(2e6 * 3), ncol = 3) %*% chol(ar1(3, 0.6))
  z <- z + rep(c(0.2, -0.1, 0), each = nrow(z))
  inside <- z[rowSums(z %*% t(s$constraints$A) > rep(s$constraints$b, each = nrow(z))) == 0, ]
  n <- nrow(inside)
  mu <- colMeans(inside)
  centred <- sweep(inside, 2, mu)
  sigma <- crossprod(centred) / n
  sigma_se <- sqrt(outer(1:3, 1:3, Vectorize(function(i, j) stats::var(centred[, i] * centred[, j]) / n)))
  expect_moments(fit, mu, sigma, "polytope", mu_se = sqrt(diag(sigma) / n), sigma_se = sigma_se)
})

test_that("thin slabs, thin wedges and faces far from the mean are travelled, not stalled or left", {
  set.seed(111)
  # Slabs 0.5 - w/2 <= x1 + x2 <= 0.5 + w/2 under N(0, I): x1 - x2 is free,
  # and u = (x1 + x2) / sqrt(2) a normal truncated to the slab.
  for (w in c(2e-6, 0.1, 1)) {
    s <- tmvn_sampler(c(0, 0), diag(2), A = rbind(c(1, 1), c(-1, -1)), b = c(0.5 + w / 2, w / 2 - 0.5))
    fit <- tmvn_draw(s, n = 4000, burnin = 100, chains = 4)
    ends <- (0.5 + c(-1, 1) * w / 2) / sqrt(2)
    mass <- diff(pnorm(ends))
    u_mean <- -diff(dnorm(ends)) / mass
    u_var <- 1 - diff(ends * dnorm(ends)) / mass - u_mean^2
    expect_moments(fit, rep(u_mean / sqrt(2), 2),
                   matrix(c(u_var + 1, u_var - 1, u_var - 1, u_var + 1), 2) / 2,
                   sprintf("slab of width %g", w))
    # A chain that crawls along the slab has a wide Monte Carlo error, which
    # the moments alone would forgive.
    expect_gt(posterior::ess_bulk(fit$draws[, , 1]), 2000, label = sprintf("ESS in a slab of width %g", w))
    expect_lte(fit$max_violation, 1e-9)
  }
  # The wedge |x2| <= 5e-8 x1, 0 <= x1 <= 1, whose faces meet the x1 axis
  # at rates under the library's tolerance: x1 has density x1 phi(x1) on
  # [0, 1].
  s <- tmvn_sampler(c(0, 0), diag(2), A = rbind(c(-5e-8, 1), c(-5e-8, -1)), b = c(0, 0),
                    lower = c(0, -Inf), upper = c(1, Inf))
  fit <- tmvn_draw(s, n = 4000, burnin = 100, chains = 4)
  moment <- function(k) integrate(function(t) t^k * t * dnorm(t), 0, 1)$value /
    integrate(function(t) t * dnorm(t), 0, 1)$value
  expect_lte(fit$max_violation, 1e-12)
  fit$draws <- fit$draws[, , 1, drop = FALSE]
  expect_moments(fit, moment(1), matrix(moment(2) - moment(1)^2), "thin wedge")
  # The half-plane x1 + x2 <= -100: along the face x1 - x2 is free, across
  # it (x1 + x2) / sqrt(2) is a normal truncated 70.7 sd out.
  s <- suppressWarnings(tmvn_sampler(c(0, 0), diag(2), A = rbind(c(1, 1)), b = -100))
  fit <- tmvn_draw(s, n = 4000, burnin = 100, chains = 4)
  a <- 100 / sqrt(2)
  lambda <- exp(dnorm(a, log = TRUE) - pnorm(a, lower.tail = FALSE, log.p = TRUE))
  across <- c(mean = -lambda, var = 1 + a * lambda - lambda^2)
  mu <- rep(across[["mean"]] / sqrt(2), 2)
  S <- matrix(c(1 + across[["var"]], across[["var"]] - 1, across[["var"]] - 1, 1 + across[["var"]]), 2) / 2
  expect_moments(fit, mu, S, "far half-plane")
  expect_gt(posterior::ess_bulk(fit$draws[, , 1]), 2000, label = "ESS along the far half-plane")
})

test_that("bounds on D x draw what the same rows written as A x <= b draw", {
  S <- ar1(3, 0.6)
  D <- rbind(c(1, 1, 0), c(0, 1, -1))
  lower <- c(-1, -Inf)
  upper <- c(2, 0.5)
  on_D <- tmvn_sampler(c(0.5, 0, 1), S, D = D, lower = lower, upper = upper)
  on_A <- tmvn_sampler(c(0.5, 0, 1), S, A = rbind(D[1:2, ], -D[1, , drop = FALSE]), b = c(2, 0.5, 1))
  set.seed(112)
  x <- tmvn_draw(on_D, n = 2000, chains = 2)
  set.seed(112)
  y <- tmvn_draw(on_A, n = 2000, chains = 2)
  expect_identical(x$draws, y$draws)
  expect_true(all(as.matrix(x) %*% D[1, ] >= -1 & as.matrix(x) %*% D[2, ] <= 0.5))
})

test_that("a probit data-augmentation loop of tmvn_update() and tmvn_continue() gives the exact posterior", {
  # Three correlated latent utilities z ~ N(x beta, S), y = (z > 0), and
  # beta ~ N(0, 4). The posterior mean of beta is a one-dimensional
  # integral of the orthant probability, computed here with mvtnorm.
  x <- c(1, -0.5, 2)
  y <- c(1, 1, 0)
  S <- ar1(3, 0.5)
  lower <- ifelse(y == 1, 0, -Inf)
  upper <- ifelse(y == 1, Inf, 0)
  likelihood <- Vectorize(function(beta) {
    mvtnorm::pmvnorm(lower, upper, mean = x * beta, sigma = S, algorithm = mvtnorm::Miwa())[[1]]
  })
  posterior <- function(beta) likelihood(beta) * dnorm(beta, 0, 2)
  exact <- integrate(function(b) b * posterior(b), -15, 15)$value / integrate(posterior, -15, 15)$value
  Si_x <- solve(S, x)
  v <- 1 / (sum(x * Si_x) + 1 / 4)
  set.seed(113)
  fit <- tmvn_draw(tmvn_sampler(x * 0, S, lower = lower, upper = upper), n = 1, burnin = 10, chains = 1)
  beta <- double(6000)
  for (i in seq_along(beta)) {
    z <- fit$draws[1, 1, ]
    beta[i] <- rnorm(1, v * sum(Si_x * z), sqrt(v))
    fit <- tmvn_continue(tmvn_update(fit, mean = x * beta[i]), n = 1)
  }
  kept <- beta[-(1:200)]
  expect_lt(abs(mean(kept) - exact), 4 * posterior::mcse_mean(kept))
})

test_that("an update that puts a chain's state outside restarts it at the start, with a warning", {
  s <- tmvn_sampler(c(0, 0), ar1(2, 0.5), lower = c(0, -Inf), upper = c(4, Inf))
  set.seed(114)
  fit <- tmvn_draw(s, n = 5, burnin = 10, chains = 3)
  inside <- vapply(fit$chains, function(ch) ch$state %*% s$covariance$to_original[, 1], 0) > 0.5
  expect_warning(moved <- tmvn_update(fit, lower = c(0.5, -Inf)),
                 if (all(inside)) NA else "lies? outside the updated region")
  expect_identical(dim(moved$draws), c(0L, 3L, 2L))
  more <- tmvn_continue(moved, n = 4)
  expect_identical(dim(more$draws), c(4L, 3L, 2L))
  expect_true(all(more$draws[, , 1] >= 0.5 & more$draws[, , 1] <= 4))
  # Every chain is put right, whichever were outside.
  expect_warning(tmvn_update(fit, lower = c(3.9, -Inf)), "states of chains 1, 2, 3 lie outside")
})

test_that("equalities, pinned bounds and singular covariances give the conditional law, on its subspace", {
  set.seed(115)
  S <- ar1(3, 0.5)
  # x2 pinned at 0.3 by lower == upper: (x1, x3) given x2 is a normal,
  # truncated to x1 >= 0, x3 <= 1, whose exact moments tmvtnorm computes.
  s <- tmvn_sampler(c(0, 0, 0), S, lower = c(0, 0.3, -Inf), upper = c(Inf, 0.3, 1))
  fit <- tmvn_draw(s, n = 3000, chains = 4)
  expect_lt(max(abs(fit$draws[, , 2] - 0.3)), 1e-14)
  cm <- S[-2, 2] / S[2, 2] * 0.3
  cS <- S[-2, -2] - S[-2, 2] %o% S[2, -2] / S[2, 2]
  exact <- tmvtnorm::mtmvnorm(cm, cS, lower = c(0, -Inf), upper = c(Inf, 1))
  fit$draws <- fit$draws[, , c(1, 3), drop = FALSE]
  expect_moments(fit, exact$tmean, exact$tvar, "pinned bound")
  # x1 + x2 + x3 = 0 twice over: a singular sigma whose support is that
  # plane, and the same equality given as Aeq to an identity sigma; with
  # x2 >= 0, (x1, x2) is a bivariate normal truncated in x2.
  P <- diag(3) - 1 / 3
  exact <- tmvtnorm::mtmvnorm(c(0, 0), P[1:2, 1:2], lower = c(-Inf, 0), upper = c(Inf, Inf))
  for (s in list(singular = tmvn_sampler(c(0, 0, 0), P, lower = c(-Inf, 0, -Inf)),
                 equality = tmvn_sampler(c(0, 0, 0), diag(3), Aeq = rbind(c(1, 1, 1)), beq = 0,
                                         lower = c(-Inf, 0, -Inf)))) {
    fit <- tmvn_draw(s, n = 3000, chains = 4)
    expect_lt(max(abs(apply(fit$draws, 1:2, sum))), 1e-12)
    fit$draws <- fit$draws[, , 1:2, drop = FALSE]
    expect_moments(fit, exact$tmean, exact$tvar, "on the plane x1 + x2 + x3 = 0")
  }
})

test_that("with df the draws follow the truncated multivariate t", {
  set.seed(116)
  # One dimension: moments by numerical integration of the t density.
  nu <- 3
  s <- tmvn_sampler(1, matrix(1.5^2), lower = 0, upper = 6, df = nu)
  fit <- tmvn_draw(s, n = 4000, chains = 4)
  density <- function(t) dt((t - 1) / 1.5, nu)
  moment <- function(k) integrate(function(t) t^k * density(t), 0, 6)$value /
    integrate(density, 0, 6)$value
  expect_moments(fit, moment(1), matrix(moment(2) - moment(1)^2), "truncated t, 1-D")
  # A box in two dimensions against a long rejection run of mvtnorm's t.
  S <- matrix(c(1, 0.6, 0.6, 2), 2)
  lower <- c(-1, 0)
  upper <- c(2, 3)
  r <- mvtnorm::rmvt(4e5, sigma = S, df = 4, delta = c(0.2, -0.3), type = "shifted")
  r <- r[r[, 1] > lower[1] & r[, 1] < upper[1] & r[, 2] > lower[2] & r[, 2] < upper[2], ]
  mu <- colMeans(r)
  V <- crossprod(sweep(r, 2, mu)) / nrow(r)
  fit <- tmvn_draw(tmvn_sampler(c(0.2, -0.3), S, lower = lower, upper = upper, df = 4),
                   n = 4000, chains = 4)
  sq <- function(i, j) (r[, i] - mu[i]) * (r[, j] - mu[j])
  V_se <- outer(1:2, 1:2, Vectorize(function(i, j) sd(sq(i, j)) / sqrt(nrow(r))))
  expect_moments(fit, mu, V, "truncated t, box", mu_se = sqrt(diag(V) / nrow(r)), sigma_se = V_se)
})

test_that("an order cone with the mean outside mixes along its corner and has the exact moments", {
  # x1 <= ... <= x6 with a decreasing mean: the law lives near the corner
  # where the faces meet. With y = B x (the differences, then x6) the region
  # is a box, so tmvtnorm's exact moments of y give those of x.
  d <- 6
  A <- cbind(diag(d - 1), 0) - cbind(0, diag(d - 1))
  mu <- seq(2, -2, length.out = d)
  S <- ar1(d, 0.5)
  B <- rbind(A, c(rep(0, d - 1), 1))
  set.seed(110)   # the reference's orthant probabilities are integrated by Monte Carlo
  exact <- tmvtnorm::mtmvnorm(drop(B %*% mu), B %*% S %*% t(B),
                              lower = rep(-Inf, d), upper = c(double(d - 1), Inf))
  Binv <- solve(B)
  s <- tmvn_sampler(mu, S, A = A, b = double(d - 1))
  set.seed(111)
  fit <- tmvn_draw(s, n = 2500, burnin = 200, chains = 4)
  expect_moments(fit, drop(Binv %*% exact$tmean), Binv %*% exact$tvar %*% t(Binv), "order cone")
  # Without directions along the corner's edges the ESS here was about 260.
  expect_gt(min(apply(fit$draws, 3, posterior::ess_bulk)), 1000)
})
