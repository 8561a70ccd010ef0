# Automatic starts on the shapes users bring, kept small here (the large
# cases are in bench/starts.R): every start lies strictly inside, and where
# the mode of the restricted law is known, near it.

test_that("the automatic start lies strictly inside every feasible shape, near the mode", {
  ordered <- function(d) {
    A <- matrix(0, d - 1, d)
    A[cbind(1:(d - 1), 1:(d - 1))] <- 1
    A[cbind(1:(d - 1), 2:d)] <- -1
    A
  }
  set.seed(5)
  cone <- matrix(rnorm(12 * 6), 12)
  cone <- cone * -sign(drop(cone %*% rnorm(6)))
  polytope <- matrix(rnorm(50 * 5), 50)
  cases <- list(
    # The mode of N(mean, I) on x1 <= ... <= x10 for a decreasing mean is
    # the pooled mean, 0 here.
    "ordered cone, decreasing mean" = list(mean = seq(2, -2, length.out = 10), sigma = diag(10),
                                           A = ordered(10), b = rep(0, 9), mode = rep(0, 10)),
    "ordered cone, AR(1) 0.9" = list(mean = seq(2, -2, length.out = 10), sigma = ar1(10, 0.9),
                                     A = ordered(10), b = rep(0, 9)),
    "half-plane far from the mean" = list(mean = c(0, 0), sigma = diag(2), A = rbind(c(1, 1)),
                                          b = -100, mode = c(-50, -50)),
    "wedge of half-angle 5e-4" = list(mean = c(0, 0), sigma = diag(2),
                                      A = rbind(c(-5e-4, 1), c(-5e-4, -1), c(1, 0)), b = c(0, 0, 1)),
    "thin slab" = list(mean = c(0, 0), sigma = diag(2), A = rbind(c(1, 1), c(-1, -1)),
                       b = c(0.5 + 1e-6, -0.5 + 1e-6)),
    "unbounded cone, mean outside" = list(mean = rep(3, 6), sigma = ar1(6, 0.5), A = cone,
                                          b = rep(0, 12)),
    "polytope, m = 10 d" = list(mean = rep(2, 5), sigma = ar1(5, 0.5), A = polytope,
                                b = runif(50, 0.5, 1)),
    "box far from the mean, on D x" = list(mean = c(0, 0), sigma = ar1(2, 0.9),
                                           D = rbind(c(1, -1), c(1, 1)), lower = c(20, -Inf),
                                           upper = c(Inf, 0)),
    "a region 1e6 away" = list(mean = c(0, 0), sigma = diag(2), A = rbind(c(1, 0), c(-1, 0)),
                               b = c(2e6, -1e6)),
    "a slab 1e-4 wide and a face 1e8 away" = list(mean = c(0, 0), sigma = diag(2),
                                                  A = rbind(c(1, 0), c(-1, 0), c(0, 1)),
                                                  b = c(1 + 1e-4, -1, 1e8)),
    "wedge of half-angle 1e-8" = list(mean = c(0, 0), sigma = diag(2),
                                      A = rbind(c(1e-8, -1), c(1e-8, 1)), b = c(0, 0)),
    "wedge of half-angle 1e-10" = list(mean = c(0, 0), sigma = diag(2),
                                       A = rbind(c(1e-10, -1), c(1e-10, 1)), b = c(0, 0))
  )
  for (case in names(cases)) {
    cs <- cases[[case]]
    # (The joint problem even where it splits into blocks: its start is what is judged.)
    s <- suppressWarnings(chain_sampler(cs$mean, cs$sigma, A = cs$A, b = cs$b, D = cs$D,
                                        lower = cs$lower, upper = cs$upper))
    z <- s$start$centre
    expect_lt(max(s$white$rows %*% z - s$white$bounds), 0, label = case)
    if (!is.null(cs$mode)) {
      x <- drop(z %*% s$covariance$to_original) + s$mean
      expect_lt(sqrt(sum((x - cs$mode)^2)), 1, label = paste(case, "(distance to the mode)"))
    }
  }
})

test_that("a region far out in the tail is drawn with a warning", {
  expect_warning(tmvn_sampler(c(0, 0), diag(2), A = rbind(c(1, 1)), b = -100),
                 "70.7 standard deviations or more from the mean")
  expect_warning(chain_sampler(0, matrix(4), lower = 25), "12.5 standard deviations")
  # Independent coordinates are drawn exactly, far tail included.
  expect_silent(tmvn_sampler(0, matrix(4), lower = 25))
  expect_silent(tmvn_sampler(0, matrix(1), lower = 9))
  # Beyond 2^24 standard deviations rounding of a point is a sizeable share
  # of the layer the law lives in: refused, by the sampler and by updates.
  expect_error(tmvn_sampler(c(0, 0), diag(2), A = rbind(c(1, 0), c(-1, 0)), b = c(2e9, -1e9)),
               "1e\\+09 standard deviations from the mean: beyond 1.68e\\+07")
  s <- tmvn_sampler(c(0, 0), diag(2), A = rbind(c(1, 1)), b = 1)
  set.seed(1)
  fit <- tmvn_draw(s, n = 10, chains = 2)
  expect_error(tmvn_update(fit, mean = c(1e15, 0)), "7.07e\\+14 standard deviations")
  expect_warning(tmvn_update(fit, mean = c(100, 0)), "70 standard deviations or more")
})

test_that("a slab thinner than rounding can resolve is drawn with a warning", {
  expect_warning(tmvn_sampler(c(0, 0), diag(2), A = rbind(c(1, 1), c(-1, -1)), b = c(0.5, -0.5 + 1e-10)),
                 "too thin to trust: two of its faces are 7.1e-11")
  expect_silent(tmvn_sampler(c(0, 0), diag(2), A = rbind(c(1, 1), c(-1, -1)), b = c(0.5, -0.5 + 1e-6)))
})
