# Densities of the restricted laws, against tmvtnorm's, closed forms and
# numerical integration.

# tmvtnorm's pmvnorm calls keep mvtnorm's default absolute error bound,
# 1e-3 (a 99% bound, about 2.5 standard errors): 4 of its standard errors
# are 1.6e-3 absolute, relative to each probability it divides or
# multiplies by.
TMVTNORM_ERROR <- 1.6e-3

# A probability by pmvnorm to 1e-5 relative (a tenth of the estimates'
# errors), and its error estimate.
reference_probability <- function(lower, upper, mean, sigma) {
  p <- mvtnorm::pmvnorm(lower = lower, upper = upper, mean = mean, sigma = sigma,
                        algorithm = mvtnorm::GenzBretz(maxpts = 1e6, abseps = 0, releps = 1e-5))
  list(p = as.double(p), rel = attr(p, "error") / as.double(p))
}

S2 <- matrix(c(1, 0.7, 0.7, 2), 2)
S3 <- ar1(3, 0.6)
S5 <- 0.5 * ar1(5, 0.7) + 0.5 * diag(5)
D3 <- rbind(c(1, 1, 0), c(1, -1, 0.5), c(0, 0.5, 1))
# Each case's points: some inside (in the boxes, one on a face, which the
# closed region holds) and the last outside.
density_cases <- list(
  list(label = "d = 2 box", mean = c(0.5, -0.2), sigma = S2, lower = c(-1, -Inf),
       upper = c(1.5, 1), x = rbind(c(0, 0), c(1.4, -2), c(-1, 0.5), c(1.6, 0))),
  list(label = "d = 3 box", mean = c(0, 0.5, 0), sigma = S3, lower = c(-1, -0.5, -Inf),
       upper = c(1, 2, 0.5), x = rbind(c(0, 0, 0), c(0.9, 1.9, -1), c(-1, 0, 0.5), c(0, 0, 0.6))),
  list(label = "d = 5 box", mean = c(0.3, 0, -0.2, 0.1, 0), sigma = S5, lower = rep(-1, 5),
       upper = c(1, 2, Inf, 1.5, 0.5),
       x = rbind(c(0, 0, 0, 0, 0), c(0.9, 1.5, 3, -0.9, 0.4), c(0, 0, 0, 0, 0.5),
                 c(0, 0, 0, -1.2, 0))),
  list(label = "d = 3 precision", mean = c(0, 0.5, 0), precision = solve(S3),
       lower = c(-1, -0.5, -Inf), upper = c(1, 2, 0.5),
       x = rbind(c(0, 0, 0), c(0.9, 1.9, -1), c(0, 2.1, 0))),
  list(label = "d = 3 D x", mean = c(0.2, 0, -0.1), sigma = S3, D = D3, lower = c(-1, -1, -0.5),
       upper = c(1, 1.5, 1), x = rbind(c(0, 0, 0), c(0.5, 0.4, -0.3), c(1, 1, 0))))

test_that("densities on boxes and under D agree with tmvtnorm and with a precise pmvnorm", {
  skip_if_not_installed("mvtnorm")
  for (case in density_cases) {
    sigma <- if (is.null(case$sigma)) solve(case$precision) else case$sigma
    M <- if (is.null(case$D)) diag(length(case$mean)) else case$D
    got <- dtmvn(case$x, case$mean, case$sigma, case$lower, case$upper, D = case$D,
                 precision = case$precision, seed = 1)
    n <- nrow(case$x)
    ref <- reference_probability(case$lower, case$upper, drop(M %*% case$mean),
                                 M %*% sigma %*% t(M))
    inside <- seq_len(n - 1)
    truth <- mvtnorm::dmvnorm(case$x[inside, , drop = FALSE], case$mean, sigma) / ref$p
    tol <- 4 * (attr(got, "rel_se") + ref$rel)
    expect_lt(max(abs(got[inside] / truth - 1)), tol, label = case$label)
    expect_identical(got[n], 0, label = case$label)
    logged <- dtmvn(case$x, case$mean, case$sigma, case$lower, case$upper, D = case$D,
                    precision = case$precision, log = TRUE, seed = 1)
    expect_equal(as.double(logged), log(as.double(got)), tolerance = 1e-12, label = case$label)
    expect_identical(logged[n], -Inf, label = case$label)
    if (is.null(case$D) && !is.null(case$sigma) && requireNamespace("tmvtnorm", quietly = TRUE)) {
      theirs <- tmvtnorm::dtmvnorm(case$x, case$mean, case$sigma, case$lower, case$upper)
      expect_lt(max(abs(got[inside] / theirs[inside] - 1)),
                4 * attr(got, "rel_se") + TMVTNORM_ERROR / ref$p, label = case$label)
      expect_identical(theirs[n], 0)
    }
  }
})

test_that("a half-plane, d = 1 and named columns", {
  # A x <= b of one row: P is pnorm of the row's standardised bound.
  a <- c(1, -2)
  mu <- c(0.3, 0.1)
  x <- rbind(c(0, 0), c(1, 0.5), c(1, 0), c(2, 0))
  got <- dtmvn(x, mu, S2, A = rbind(a), b = 1, seed = 1)
  P <- pnorm((1 - sum(a * mu)) / sqrt(drop(a %*% S2 %*% a)))
  expect_equal(got[1:3], mvtnorm::dmvnorm(x[1:3, ], mu, S2) / P,
               tolerance = 1e-12 + 4 * attr(got, "rel_se"))
  expect_identical(got[4], 0)

  # One dimension: the truncated normal, exactly; a vector holds one point
  # an element, and a variance may be a number.
  v <- c(a = -0.5, b = 0, c = 1.9, d = 2.5)
  truth <- dnorm(v, 1, 2) / (pnorm(2, 1, 2) - pnorm(-1, 1, 2)) * (v >= -1 & v <= 2)
  for (f in list(function(v) dtmvn(v, 1, 4, -1, 2), function(v) dtmvn_marginal(v, 1, 1, 4, -1, 2))) {
    got <- f(v)
    expect_equal(as.double(got), unname(truth), tolerance = 1e-13)
    expect_identical(names(got), names(v))
    expect_identical(attr(got, "rel_se")[1], 0)
  }

  # Columns are matched to the variables by name, in any order.
  named <- c(a = 0, b = 0.5, c = 0)
  x3 <- density_cases[[2]]$x
  plain <- dtmvn(x3, unname(named), S3, c(-1, -0.5, -Inf), c(1, 2, 0.5), seed = 2)
  shuffled <- x3[, c(3, 1, 2)]
  colnames(shuffled) <- c("c", "a", "b")
  expect_identical(dtmvn(shuffled, named, S3, c(-1, -0.5, -Inf), c(1, 2, 0.5), seed = 2), plain)
  expect_identical(dtmvn(as.data.frame(shuffled), named, S3, c(-1, -0.5, -Inf), c(1, 2, 0.5),
                         seed = 2), plain)
})

test_that("the joint density integrates to 1 over boxes and over a region of D x", {
  # The midpoint rule on a 300 x 300 grid: the density is smooth inside, so
  # its error is about h^2 / 24 times the integral of its curvature, below
  # 1e-5 here.
  grid <- function(lo, hi, k = 300) {
    h <- (hi - lo) / k
    list(u = as.matrix(expand.grid(lo[1] + h[1] * (seq_len(k) - 0.5),
                                   lo[2] + h[2] * (seq_len(k) - 0.5))), area = prod(h))
  }
  box <- grid(c(-1, -0.5), c(1.5, 1))
  f <- dtmvn(box$u, c(0.5, -0.2), S2, c(-1, -0.5), c(1.5, 1), seed = 1)
  expect_equal(sum(f) * box$area, 1, tolerance = 1e-4 + 4 * attr(f, "rel_se"))
  # A rotated square: x = D^-1 u over the box of u, of Jacobian 1 / |det D|.
  D <- rbind(c(1, 1), c(1, -1))
  square <- grid(c(-1, -0.5), c(1, 2))
  f <- dtmvn(square$u %*% t(solve(D)), c(0.2, 0.3), S2, c(-1, -0.5), c(1, 2), D = D, seed = 1)
  expect_equal(sum(f) * square$area / abs(det(D)), 1, tolerance = 1e-4 + 4 * attr(f, "rel_se"))
})

test_that("one normalising constant serves every point of a call", {
  # Three faces in two dimensions: an estimate with an error.
  A <- rbind(c(-1, 0), c(0, -1), c(-1, -1))
  b <- c(0, 0, -1)
  x <- rbind(c(1, 1), c(0.2, 2))
  f <- dtmvn(x, c(0, 0), S2, A = A, b = b, rel_error = 0.05, seed = 4)
  expect_gt(attr(f, "rel_se"), 0)
  phi <- mvtnorm::dmvnorm(x, c(0, 0), S2)
  expect_equal(f[[1]] / f[[2]], phi[1] / phi[2], tolerance = 1e-12)
  expect_identical(dtmvn(x, c(0, 0), S2, A = A, b = b, rel_error = 0.05, seed = 4), f)
})

test_that("the multivariate t matches mvtnorm's dmvt over pmvt", {
  skip_if_not_installed("mvtnorm")
  mu <- c(0.2, -0.1)
  lower <- c(-1, -0.5)
  upper <- c(1.5, Inf)
  x <- rbind(c(0, 0), c(1.4, 3), c(-1.1, 0))
  got <- dtmvn(x, mu, S2, lower, upper, df = 5, rel_error = 0.01, seed = 1)
  P <- mvtnorm::pmvt(lower - mu, upper - mu, df = 5, sigma = S2,
                     algorithm = mvtnorm::GenzBretz(maxpts = 1e6, abseps = 0, releps = 1e-7))
  truth <- mvtnorm::dmvt(x[1:2, ], mu, S2, df = 5, log = FALSE) / as.double(P)
  expect_lt(max(abs(got[1:2] / truth - 1)), 4 * attr(got, "rel_se"))
  expect_identical(got[3], 0)
  # Infinite degrees of freedom are the normal law.
  expect_identical(dtmvn(x, mu, S2, lower, upper, df = Inf, seed = 1),
                   dtmvn(x, mu, S2, lower, upper, seed = 1))
})

marginal_cases <- list(
  list(label = "d = 2, n = 1", n = 1, case = density_cases[[1]], xn = c(-1, 0, 0.7, 1.5, -1.1, 1.6)),
  list(label = "d = 2, n = 2", n = 2, case = density_cases[[1]], xn = c(-3, 0, 0.5, 1, 1.1)),
  list(label = "d = 3, n = 2", n = 2, case = density_cases[[2]], xn = c(-0.5, 0, 1, 2, -0.6)),
  list(label = "d = 5, n = 4", n = 4, case = density_cases[[3]], xn = c(0, 1.2, 1.6)))

test_that("marginal densities agree with tmvtnorm's and are 0 outside their interval", {
  skip_if_not_installed("tmvtnorm")
  for (m in marginal_cases) {
    case <- m$case
    got <- dtmvn_marginal(m$xn, m$n, case$mean, case$sigma, case$lower, case$upper, seed = 1)
    theirs <- tmvtnorm::dtmvnorm.marginal(m$xn, m$n, case$mean, case$sigma, case$lower, case$upper)
    out <- m$xn < case$lower[m$n] | m$xn > case$upper[m$n]
    expect_identical(as.double(got[out]), double(sum(out)), label = m$label)
    expect_identical(attr(got, "rel_se")[out], double(sum(out)), label = m$label)
    # tmvtnorm's error is relative to the box's probability and to each
    # conditional one (its density times P over the normal density).
    box <- tmvn_probability(case$mean, case$sigma, case$lower, case$upper, rel_error = 1e-3,
                            seed = 1)
    P <- box$probability
    conditional <- theirs * P / dnorm(m$xn, case$mean[m$n], sqrt(case$sigma[m$n, m$n]))
    tol <- 4 * attr(got, "rel_se") + TMVTNORM_ERROR * (1 / P + 1 / conditional)
    expect_true(all(abs(got[!out] / theirs[!out] - 1) < tol[!out]), label = m$label)
    # Each point's error holds the box's and its conditional probability's.
    expect_true(all(attr(got, "rel_se")[!out] >= box$rel_se), label = m$label)
    if (length(case$mean) > 3) expect_true(all(attr(got, "rel_se")[!out] > box$rel_se))
    logged <- dtmvn_marginal(m$xn, m$n, case$mean, case$sigma, case$lower, case$upper,
                             log = TRUE, seed = 1)
    expect_equal(as.double(logged), log(as.double(got)), tolerance = 1e-12, label = m$label)
  }
})

test_that("marginal densities integrate to 1 and are the joint density integrated", {
  # integrate() to 1e-6, well below the estimates' errors (the conditional
  # probabilities' errors may make the curve rough below that).
  for (m in marginal_cases[1:3]) {
    case <- m$case
    f <- function(v) dtmvn_marginal(v, m$n, case$mean, case$sigma, case$lower, case$upper, seed = 1)
    area <- integrate(f, case$lower[m$n], case$upper[m$n], rel.tol = 1e-6)$value
    worst <- max(attr(f(seq(max(case$lower[m$n], -5), min(case$upper[m$n], 5), length.out = 9)),
                      "rel_se"))
    expect_equal(area, 1, tolerance = 1e-6 + 4 * worst, label = m$label)
  }
  # In two dimensions, the marginal of x1 is the joint density integrated
  # over x2 within its bounds: with one seed both divide by the same
  # estimate of the box's probability, and the conditional one is exact.
  case <- density_cases[[1]]
  for (x1 in c(-0.8, 0.4, 1.3)) {
    joint <- function(v) dtmvn(cbind(x1, v), case$mean, case$sigma, case$lower, case$upper, seed = 1)
    along <- integrate(joint, case$lower[2], case$upper[2], rel.tol = 1e-10)$value
    expect_equal(dtmvn_marginal(x1, 1, case$mean, case$sigma, case$lower, case$upper, seed = 1)[[1]],
                 along, tolerance = 1e-8)
  }
})

test_that("bad input is refused with an error naming the argument", {
  S <- ar1(2, 0.5)
  mu <- c(a = 0, b = 0)
  cases <- list(
    list(quote(dtmvn("a", c(0, 0), S)), "`x` must be numeric"),
    list(quote(dtmvn(c(0, NA), c(0, 0), S)), "`x` must not contain NA"),
    list(quote(dtmvn(c(0, Inf), c(0, 0), S)), "`x` must not contain .*infinite"),
    list(quote(dtmvn(c(0, 0, 0), c(0, 0), S)), "`x` must be one point of length 2"),
    list(quote(dtmvn(matrix(0, 2, 3), c(0, 0), S)), "`x` must have 2 columns .*not 3"),
    list(quote(dtmvn(array(0, c(1, 2, 2)), c(0, 0), S)), "`x` must be a vector or a matrix"),
    list(quote(dtmvn(cbind(a = 0, c = 0), mu, S)), "column names of `x` must name the variables"),
    list(quote(dtmvn(c(0, 0), "a", S)), "`mean` must be numeric"),
    list(quote(dtmvn(c(0, 0), c(0, 0), matrix(1, 2, 2))), "`sigma` must be positive definite"),
    list(quote(dtmvn(c(0, 0), c(0, 0), S, precision = S)), "exactly one of `sigma` and `precision`"),
    list(quote(dtmvn(c(0, 0), c(0, 0), S, S)), "`lower` is a 2 x 2 matrix"),
    list(quote(dtmvn(c(0, 0), c(0, 0), S, lower = c(0, 0, 0))), "`lower` must have length 1 or 2"),
    list(quote(dtmvn(c(0, 0), c(0, 0), S, A = diag(2))), "give both `A` and `b`"),
    list(quote(dtmvn(c(0, 0), c(0, 0), S, D = diag(3))), "`D` must have 2 columns"),
    list(quote(dtmvn(c(0, 0), c(0, 0), S, df = -1)), "`df` must be positive"),
    list(quote(dtmvn(c(0, 0), c(0, 0), S, log = NA)), "`log` must be TRUE or FALSE"),
    list(quote(dtmvn(c(0, 0), c(0, 0), S, rel_error = 0)), "`rel_error` must be a single positive"),
    list(quote(dtmvn(c(0, 0), c(0, 0), S, seed = 1.5)), "`seed` must be NULL or a single whole"),
    list(quote(dtmvn(c(0, 0), c(0, 0), H = S)), "`H` is tmvtnorm's name: write `precision =`"),
    list(quote(dtmvn(c(0, 0), c(0, 0), S, margin = 1)), "`margin` is not an argument of dtmvn()"),
    # Regions of probability 0 say why.
    list(quote(dtmvn(c(0, 0), c(0, 0), S, c(0, -1), c(0, 1))), "probability 0.*subspace"),
    list(quote(dtmvn(c(0, 0), c(0, 0), S, c(1, -1), c(0, 1))), "probability 0.*`lower\\[1\\]` is above"),
    list(quote(dtmvn(c(0, 0), c(0, 0), S, A = rbind(c(1, 0), c(-1, 0)), b = c(-1, -1))),
         "probability 0.*empty"),
    list(quote(dtmvn_marginal("a", 1, c(0, 0), S)), "`xn` must be numeric"),
    list(quote(dtmvn_marginal(c(0, NaN), 1, c(0, 0), S)), "`xn` must not contain"),
    list(quote(dtmvn_marginal(0, 3, c(0, 0), S)), "`n` must be at most 2"),
    list(quote(dtmvn_marginal(0, 1.5, c(0, 0), S)), "`n` must be a single whole number"),
    list(quote(dtmvn_marginal(0, "z", mu, S)), "`n` must be one of the variables \\(a, b\\)"),
    list(quote(dtmvn_marginal(0, 1, c(0, 0))), "`sigma` must be given"),
    list(quote(dtmvn_marginal(0, 1, sigma = S)), "`mean` must be given"),
    list(quote(dtmvn_marginal(0, 1, c(0, 0), matrix(c(1, 2, 2, 1), 2))), "`sigma` must be positive definite"),
    list(quote(dtmvn_marginal(0, 1, c(0, 0), S, lower = c(0, 0, 0))), "`lower` must have length"),
    list(quote(dtmvn_marginal(0, 1, c(0, 0), S, log = "yes")), "`log` must be TRUE or FALSE"),
    list(quote(dtmvn_marginal(0, 1, c(0, 0), S, precision = S)),
         "`precision` is not an argument of dtmvn_marginal()"),
    list(quote(dtmvn_marginal(0, 1, c(0, 0), S, c(-1, 1), c(1, 1))), "probability 0.*subspace"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
  # A named variable may be given by name.
  expect_identical(dtmvn_marginal(0.5, "b", mu, S, c(-1, 0), c(1, 2), seed = 1),
                   dtmvn_marginal(0.5, 2, mu, S, c(-1, 0), c(1, 2), seed = 1))
})
