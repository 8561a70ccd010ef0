# Probabilities and independent draws by minimax tilting, as R sees them.

ar1 <- function(d, rho) rho^abs(outer(1:d, 1:d, "-"))

test_that("tilting estimates agree with exact probabilities, deep in the tail too", {
  # Exact references: the AR(1) orthant's Markov recursion, the bivariate
  # orthant's closed form, and a product for a rotated box of independent
  # coordinates (D a rotation of an identity covariance keeps them so).
  R <- qr.Q(qr(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 2), 3)))
  cases <- list(
    list(name = "AR(1) 0.5 orthant, d = 20", mean = double(20), sigma = ar1(20, 0.5),
         lower = double(20), D = NULL, exact = ar1_orthant_log_probability(20, 0.5, 0)),
    list(name = "AR(1) 0.9 above 0.5, d = 30", mean = double(30), sigma = ar1(30, 0.9),
         lower = rep(0.5, 30), D = NULL, exact = ar1_orthant_log_probability(30, 0.9, 0.5)),
    list(name = "AR(1) 0.5 orthant 8 sd out, d = 10", mean = rep(-8, 10), sigma = ar1(10, 0.5),
         lower = double(10), D = NULL, exact = ar1_orthant_log_probability(10, 0.5, 8)),
    list(name = "bivariate orthant, rho = -0.7", mean = c(0, 0),
         sigma = matrix(c(1, -0.7, -0.7, 1), 2), lower = c(0, 0), D = NULL,
         exact = log(0.25 + asin(-0.7) / (2 * pi))),
    list(name = "rotated box of independent coordinates", mean = double(3), sigma = diag(3),
         lower = c(1, 2, 1.5), D = R,
         exact = sum(pnorm(c(1, 2, 1.5), lower.tail = FALSE, log.p = TRUE))))
  for (case in cases) {
    p <- tmvn_probability(case$mean, case$sigma, lower = case$lower, D = case$D,
                          rel_error = 0.005, seed = 1)
    expect_identical(p$method, "tilting", label = case$name)
    expect_true(p$converged, label = case$name)
    expect_lte(p$rel_se, 0.005)
    # 4 standard errors: a false alarm about once in a thousand cases.
    expect_lt(abs(p$log_probability - case$exact), 4 * p$rel_se + 1e-12, label = case$name)
    expect_gte(p$cost$ess, 200)
  }
})

test_that("one face is exact at any depth, for the normal and the t", {
  S <- ar1(5, 0.5)
  a <- c(1, -2, 0.5, 0, 3)
  sd <- sqrt(drop(t(a) %*% S %*% a))
  for (k in c(2, 40, 1e3, 1e6)) {
    p <- tmvn_probability(double(5), S, A = rbind(-a), b = -k * sd)
    expect_identical(p$method, "tilting")
    expect_identical(p$se, 0)
    # The bound's own rounding moves log P by about k^2 eps.
    expect_equal(p$log_probability, pnorm(k, lower.tail = FALSE, log.p = TRUE),
                 tolerance = 4 * .Machine$double.eps * max(1, k^2) / abs(p$log_probability) + 1e-15)
  }
  t <- tmvn_probability(double(5), S, A = rbind(-a), b = -3 * sd, df = 4)
  expect_equal(t$log_probability, pt(3, 4, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-13)
  # A slab of one row, 1e-6 sd wide 20 sd out, from the density over it.
  slab <- tmvn_probability(double(5), S, A = rbind(a, -a), b = c(20 * sd + 1e-6 * sd, -20 * sd))
  width <- ((20 * sd + 1e-6 * sd) - 20 * sd) / sd
  expect_equal(slab$log_probability,
               log(width) + dnorm(20 + width / 2, log = TRUE) + log(sinh(10 * width) / (10 * width)),
               tolerance = 1e-10)
  # Bounds that rounding has crossed leave the mass unknown, not 0.
  crossed <- talvenor:::tilting_part(list(independent = TRUE, rows = 1L, lower = 1, upper = 1,
                                          sigma = matrix(1), nu = 0))
  expect_false(crossed$result$converged)
  expect_match(crossed$result$note, "within the rounding of their bounds")
})

test_that("weights too uneven for an honest error give no estimate, and say why", {
  # AR(1) 0.9 at d = 300: the first lattice batch's weights have an
  # effective number near 100, below the 200 asked for, and the time is up.
  p <- tmvn_probability(double(300), ar1(300, 0.9), lower = rep(0.5, 300), max_seconds = 0.001,
                        seed = 1)
  expect_identical(p$method, "tilting")
  expect_false(p$converged)
  expect_true(is.na(p$probability))
  expect_match(p$note, "too uneven for an honest error")
  expect_lt(p$cost$ess, 200)
  expect_false(any(grepl("P\\(region\\) =", capture.output(print(p)))))
})

test_that("the estimate is fixed by the seed, whatever the threads, and leaves the session's generator alone", {
  S <- ar1(12, 0.5)
  set.seed(4)
  before <- .Random.seed
  one <- withr::with_options(list(mc.cores = 1), tmvn_probability(double(12), S, lower = rep(1, 12), seed = 3))
  expect_identical(.Random.seed, before)
  many <- withr::with_options(list(mc.cores = 5), tmvn_probability(double(12), S, lower = rep(1, 12), seed = 3))
  expect_identical(one$log_probability, many$log_probability)
  expect_identical(one$se, many$se)
  other <- tmvn_probability(double(12), S, lower = rep(1, 12), seed = 4)
  expect_false(identical(one$log_probability, other$log_probability))
})

test_that("pmvnorm below 1e-8 warns rather than refuses", {
  skip_if_not_installed("mvtnorm")
  expect_warning(g <- tmvn_probability(double(3), ar1(3, 0.5), lower = rep(4, 3), method = "genz",
                                       seed = 1),
                 "below 1e-08, where its error estimate cannot be trusted")
  expect_identical(g$method, "genz")
  tilted <- tmvn_probability(double(3), ar1(3, 0.5), lower = rep(4, 3), rel_error = 0.01, seed = 1)
  expect_lt(abs(g$log_probability - tilted$log_probability), 0.05)
})

test_that("tilting's draws are exact, independent, inside, and fixed by the seed", {
  skip_if_not_installed("tmvtnorm")
  S <- matrix(c(1, 0.5, 0.3, 0.5, 1, 0.4, 0.3, 0.4, 1), 3)
  lower <- c(1, -Inf, 0)
  upper <- c(Inf, 0.5, 2)
  x <- rtmvn(20000, double(3), S, lower = lower, upper = upper, method = "tilting", seed = 2)
  expect_identical(attr(x, "method"), "tilting")
  expect_true(attr(x, "independent"))
  expect_gt(attr(x, "acceptance"), 0.5)
  expect_identical(attr(x, "max_violation"), 0)
  expect_true(all(x[, 1] >= 1 & x[, 2] <= 0.5 & x[, 3] >= 0 & x[, 3] <= 2))
  m <- tmvtnorm::mtmvnorm(double(3), S, lower = lower, upper = upper)
  # Independent draws: the means' standard errors are sd / sqrt(n); 4 of
  # them, a false alarm about once in 5000 variables.
  se <- sqrt(diag(m$tvar) / nrow(x))
  expect_true(all(abs(colMeans(x) - m$tmean) < 4 * se))
  expect_true(all(abs(diag(cov(x)) - diag(m$tvar)) < 4 * diag(m$tvar) * sqrt(2 / nrow(x))))
  lag1 <- vapply(1:3, function(j) cor(x[-1, j], x[-nrow(x), j]), 0)
  expect_true(all(abs(lag1) < 4 / sqrt(nrow(x))))
  again <- function(seed) {
    rtmvn(500, double(3), S, lower = lower, upper = upper, method = "tilting", seed = seed)
  }
  expect_identical(again(2), again(2))
  expect_false(identical(again(2), again(3)))
})

test_that("tilting draws the t, and polytopes of more faces than dimensions, inside", {
  S <- ar1(2, 0.5)
  # A t corner: the share of draws beyond a level, against pmvt's ratio.
  skip_if_not_installed("mvtnorm")
  x <- rtmvn(20000, c(0, 0), S, lower = c(1, 1), df = 3, method = "tilting", seed = 5)
  expect_true(all(x >= 1))
  inside <- mvtnorm::pmvt(lower = c(1, 1), upper = c(Inf, Inf), sigma = S, df = 3)
  beyond <- mvtnorm::pmvt(lower = c(2, 1), upper = c(Inf, Inf), sigma = S, df = 3)
  share <- as.double(beyond / inside)
  expect_lt(abs(mean(x[, 1] >= 2) - share), 4 * sqrt(share * (1 - share) / nrow(x)))
  # Five faces in two dimensions (m > d): kept proposals satisfy them all.
  A <- rbind(c(-1, 0), c(0, -1), c(-1, -1), c(1, -2), c(-2, 1))
  b <- c(-1, -0.5, -2.5, 1, 1)
  y <- rtmvn(2000, c(0, 0), S, A = A, b = b, method = "tilting", seed = 6)
  expect_identical(attr(y, "method"), "tilting")
  expect_true(all(y %*% t(A) <= rep(b, each = nrow(y)) + 1e-12))
  # A t of df below 1 has no bound on its weights: refused, nothing drawn.
  set.seed(1)
  before <- .Random.seed
  expect_error(rtmvn(10, c(0, 0), S, lower = c(1, 1), df = 0.5, method = "tilting"),
               "`df` of 1 or more")
  expect_identical(.Random.seed, before)
})

test_that("an interrupt gives the estimate of the lattice points that finished", {
  skip_on_os("windows")
  exact <- ar1_orthant_log_probability(200, 0.5, 0)
  run <- interrupted_after_a_second(
    tmvn_probability(double(200), ar1(200, 0.5), lower = double(200), rel_error = 1e-5,
                     max_seconds = 5, seed = 2))
  p <- run$value
  warned <- run$warned
  if (identical(p, "stopped")) {
    succeed("interrupted before a batch finished: the call stopped")
  } else {
    expect_lt(p$cost$seconds, 4.5)
    expect_match(warned, "interrupted: it is made of the lattice points that finished")
    expect_match(p$note, "^interrupted")
    expect_lt(abs(p$log_probability - exact), 4 * p$rel_se)
  }
})

test_that("a minimax problem Newton's method cannot solve falls back to the nested estimator, and says so", {
  # A t of df below 1: psi is not concave in the radius, and the first
  # step's Schur complement is not definite.
  S <- ar1(3, 0.5)
  p <- tmvn_probability(double(3), S, lower = rep(1, 3), df = 0.5, rel_error = 0.05, seed = 1)
  expect_identical(p$method, "nested")
  expect_true(p$converged)
  expect_match(p$note, "^tilting could not be used \\(Newton's method did not solve")
})
