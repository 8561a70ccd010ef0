# rtmvn()'s draws by rejection: exact and independent, so their averages
# are judged by the standard errors of independent draws. Every comparison
# allows 4 of them (a chance failure about once in 16,000 per comparison;
# the seeds are fixed).

# The largest distance, in standard errors of independent draws, between
# the draws' means and variances and the exact ones.
moment_errors <- function(x, mean, var) {
  n <- nrow(x)
  centred <- sweep(x, 2, colMeans(x))
  c(mean = max(abs(colMeans(x) - mean) / sqrt(apply(x, 2, var) / n)),
    var = max(abs(apply(x, 2, var) - var) / (apply(centred^2, 2, sd) / sqrt(n))))
}

test_that("rejection draws have the restricted law's moments: boxes, a polytope, a subspace, a t", {
  S <- ar1(3, 0.6)
  box <- tmvtnorm::mtmvnorm(c(0.3, -0.2, 0.1), S, lower = c(-1, -0.5, -Inf), upper = c(1, Inf, 0.8))
  # x1 <= x2 <= x3 against a decreasing mean, with a bound.
  cone <- ar1_marginals(c(0.5, 0, -0.5), 0.5, lower = c(-Inf, -Inf, -Inf), upper = c(Inf, Inf, 1),
                        order = TRUE)
  # x3 held at 0.5: (x1, x2) given it is a normal, cut by the bounds.
  given <- S[1:2, 3] / S[3, 3]
  conditional <- tmvtnorm::mtmvnorm(given * 0.5, S[1:2, 1:2] - tcrossprod(S[1:2, 3]) / S[3, 3],
                                    lower = c(-1, 0), upper = c(1, Inf))
  cases <- list(
    list(name = "box", args = list(mean = c(0.3, -0.2, 0.1), sigma = S, lower = c(-1, -0.5, -Inf),
                                   upper = c(1, Inf, 0.8)),
         mean = box$tmean, var = diag(box$tvar), columns = 1:3),
    list(name = "order cone", args = list(mean = c(0.5, 0, -0.5), sigma = ar1(3, 0.5),
                                          A = rbind(c(1, -1, 0), c(0, 1, -1)), b = c(0, 0),
                                          upper = c(Inf, Inf, 1)),
         mean = cone$mean, var = cone$var, columns = 1:3),
    list(name = "subspace", args = list(mean = c(0, 0, 0), sigma = S, lower = c(-1, 0, 0.5),
                                        upper = c(1, Inf, 0.5)),
         mean = conditional$tmean, var = diag(conditional$tvar), columns = 1:2)
  )
  for (case in cases) {
    x <- do.call(rtmvn, c(list(n = 2e4), case$args, list(method = "rejection", seed = 7)))
    expect_identical(attr(x, "method"), "rejection", label = case$name)
    expect_lt(max(moment_errors(x[, case$columns], case$mean, case$var)), 4, label = case$name)
  }
  expect_true(all(abs(x[, 3] - 0.5) < 1e-12))

  # A t shares one scale across its coordinates: given x2, x1 is a t of
  # df + 1 degrees of freedom with variance (df + x2^2) / (df - 1), so
  # E[x1^2 | x2 > 1] follows from x2's own restricted moments. Scales drawn
  # apart for each coordinate would give df / (df - 2) instead.
  df <- 8
  p <- pt(-1, df)
  m1 <- integrate(function(v) v * dt(v, df), 1, Inf)$value / p
  m2 <- integrate(function(v) v^2 * dt(v, df), 1, Inf)$value / p
  x <- rtmvn(2e4, c(0, 0), diag(2), lower = c(-Inf, 1), df = df, method = "rejection", seed = 8)
  z <- cbind(x[, 1]^2, x[, 2])
  expect_lt(max(abs(colMeans(z) - c((df + m2) / (df - 1), m1)) / (apply(z, 2, sd) / sqrt(2e4))), 4)
  expect_lt(abs(attr(x, "acceptance") - p), 4 * sqrt(p / 2e4))
})

test_that("every rejection draw lies inside, with no margin, in regions of probability 1e-3", {
  a <- 3.1
  x <- rtmvn(2000, 0, matrix(1), lower = a, method = "rejection", seed = 4)
  expect_true(all(x >= a))
  expect_identical(attr(x, "max_violation"), 0)
  # The mean overshoot of N(0, 1) beyond a.
  overshoot <- dnorm(a) / pnorm(-a) - a
  expect_lt(abs(mean(x - a) - overshoot) / (sd(x) / sqrt(2000)), 4)
  expect_equal(attr(x, "acceptance"), pnorm(-a), tolerance = 0.1)

  S <- ar1(2, 0.5)
  x <- rtmvn(1000, c(0, 0), S, lower = c(2.3, 2.3), method = "rejection", seed = 5)
  expect_true(all(x[, 1] >= 2.3 & x[, 2] >= 2.3))
  expect_identical(attr(x, "max_violation"), 0)
  expect_equal(attr(x, "acceptance"), 0.001425523, tolerance = 0.1)
})

test_that("auto takes rejection where the region holds much of the mass, the chain where it holds little", {
  S <- ar1(2, 0.5)
  mean <- c(a = 0, b = 0)
  half <- rtmvn(2000, mean, S, lower = c(0, -Inf), seed = 1)
  expect_identical(attr(half, "method"), "rejection")
  expect_true(attr(half, "independent"))
  expect_identical(attr(half, "ess"), c(a = 2000, b = 2000))
  expect_identical(dimnames(half), list(NULL, c("a", "b")))
  expect_lt(abs(attr(half, "acceptance") - 0.5), 0.05)
  expect_identical(attr(half, "max_violation"), 0)

  # P about 5e-7: independent draws by tilting, which accepts most of its
  # proposals there, the draws method = "tilting" gives.
  corner <- rtmvn(2000, mean, S, lower = c(4, 4), seed = 1)
  expect_identical(attr(corner, "method"), "tilting")
  expect_true(attr(corner, "independent"))
  expect_gt(attr(corner, "acceptance"), 0.5)
  expect_identical(attr(corner, "ess"), c(a = 2000, b = 2000))
  expect_true(all(corner >= 4))
  expect_identical(unclass(corner)[, ],
                   unclass(rtmvn(2000, mean, S, lower = c(4, 4), method = "tilting", seed = 1))[, ])
  # Where neither is exact (a t of df below 1, far out), the chain, whose
  # draws are those it gives without a pilot (its warnings of the far tail
  # and of mixing are beside the point here). So heavy a t leaves P about
  # 0.025 there; 5000 draws put the break-even near 0.13.
  heavy <- suppressWarnings(rtmvn(5000, mean, S, lower = c(60, 60), df = 0.5, seed = 1))
  expect_true(attr(heavy, "method") %in% c("gibbs", "hmc"))
  expect_false(attr(heavy, "independent"))
  chain <- suppressWarnings(rtmvn(5000, mean, S, lower = c(60, 60), df = 0.5, method = "chain",
                                  seed = 1))
  expect_identical(unclass(heavy)[, ], unclass(chain)[, ])
  expect_null(attr(chain, "acceptance"))
  expect_identical(attr(heavy, "ess"), attr(chain, "ess"))
  expect_identical(chain[, 1], suppressWarnings(
    tmvn_draw(tmvn_sampler(mean, S, lower = c(60, 60), df = 0.5), n = 5000, chains = 1,
              seed = 1)$draws[, 1, 1]))

  # The chain's burn-in counts: a short run pays it for few draws.
  tail10 <- c(qnorm(0.9), -Inf)
  expect_identical(attr(rtmvn(10, mean, S, lower = tail10, seed = 2), "method"), "rejection")
  expect_false(attr(rtmvn(2e4, mean, S, lower = tail10, seed = 2, ess = "none"), "method") == "rejection")

  # Independent coordinates are drawn by inversion, independent too;
  # rejection is had by asking for it.
  inverted <- rtmvn(500, mean, diag(2), lower = c(0, 0), seed = 3)
  expect_identical(attr(inverted, "method"), "inversion")
  expect_true(attr(inverted, "independent"))
  expect_null(attr(inverted, "acceptance"))
  asked <- rtmvn(500, mean, diag(2), lower = c(0, 0), method = "rejection", seed = 3)
  expect_identical(attr(asked, "method"), "rejection")
  expect_true(all(asked >= 0))
  expect_identical(attr(rtmvn(50, mean, S, lower = c(0, -Inf), method = "hmc", burnin = 5, seed = 3),
                        "method"), "hmc")
})

test_that("auto draws independently where that costs at most twice the chain's effective draws", {
  # Low-dimensional regions of P = 0.3 or more (P from mvtnorm's pmvnorm(),
  # or tilting's estimate for the polytope), in short and long runs. Before
  # auto weighed rejection against twice the chain's modelled effective
  # draws, the polytope's 1e5 draws came from HMC.
  cases <- list(
    list(name = "half-space, d = 3, P = 0.5", n = 2000,
         args = list(mean = double(3), sigma = ar1(3, 0.5), lower = c(0, -Inf, -Inf))),
    list(name = "orthant, d = 2, P = 1/3", n = 1e5,
         args = list(mean = c(0, 0), sigma = ar1(2, 0.5), lower = c(0, 0))),
    list(name = "polytope of 4 faces, d = 3, P = 0.32", n = 1e5,
         args = list(mean = double(3), sigma = ar1(3, 0.5), b = rep(1, 4),
                     A = rbind(c(1, 1, 1), c(1, -1, 0), c(0, 1, -1), c(-1, 0, 0)))),
    list(name = "box, d = 5, P = 0.65", n = 2000,
         args = list(mean = double(5), sigma = ar1(5, 0.8), lower = -1.5, upper = 1.5)),
    list(name = "orthant, d = 10, P = 0.42", n = 2000,
         args = list(mean = rep(1.2, 10), sigma = ar1(10, 0.5), lower = rep(0, 10))),
    list(name = "box, d = 10, P = 0.67", n = 1e4,
         args = list(mean = double(10), sigma = ar1(10, 0.5), lower = -2, upper = 2))
  )
  for (case in cases) {
    x <- do.call(rtmvn, c(list(n = case$n), case$args, list(seed = 1, ess = "none")))
    expect_true(attr(x, "method") %in% c("rejection", "tilting"), label = case$name)
    expect_true(attr(x, "independent"), label = case$name)
    expect_identical(nrow(x), as.integer(case$n), label = case$name)
    expect_identical(attr(x, "max_violation"), 0, label = case$name)
    # A run this long affords the pilot's 100 draws inside: auto's rejection
    # is then method = "rejection", draw for draw.
    if (attr(x, "method") == "rejection") {
      asked <- do.call(rtmvn, c(list(n = case$n), case$args,
                                list(seed = 1, ess = "none", method = "rejection")))
      expect_identical(unclass(x)[, ], unclass(asked)[, ], label = case$name)
    }
  }

  # A polygon of 40 faces about (2.5, 2.5), of P 8e-4 far below the
  # break-even (0.21): rejection's pilot finds nothing inside, and tilting,
  # whose box of 2 faces keeps 0.4 of its proposals inside the other 38,
  # would cost more than twice the chain.
  angle <- 2 * pi * (1:40) / 40
  A <- cbind(cos(angle), sin(angle))
  far <- suppressWarnings(rtmvn(5000, c(0, 0), ar1(2, 0.5), A = A, b = 0.3 + drop(A %*% c(2.5, 2.5)),
                                seed = 1, ess = "none"))
  expect_true(attr(far, "method") %in% c("gibbs", "hmc"))
  expect_false(attr(far, "independent"))
  expect_identical(attr(far, "acceptance"), 0)
})

test_that("seed fixes rejection draws and leaves the session's generator alone; set.seed() fixes them too", {
  S <- ar1(2, 0.5)
  draw <- function(...) rtmvn(300, c(0, 0), S, lower = c(0, -Inf), method = "rejection", ...)
  set.seed(2)
  before <- .Random.seed
  x <- draw(seed = 11)
  expect_identical(.Random.seed, before)
  expect_identical(draw(seed = 11), x)
  expect_false(identical(draw(seed = 12), x))
  # Without a seed the session gives one draw, as it does to a chain.
  set.seed(5)
  y <- draw()
  after <- .Random.seed
  set.seed(5)
  sample.int(.Machine$integer.max, 1)
  expect_identical(.Random.seed, after)
  set.seed(5)
  expect_identical(draw(), y)
  # auto that falls back to the chain runs the chain set.seed() gives it.
  set.seed(6)
  auto <- suppressWarnings(rtmvn(5000, c(0, 0), S, lower = c(60, 60), df = 0.5))
  expect_false(attr(auto, "independent"))
  set.seed(6)
  expect_identical(unclass(auto)[, ], unclass(suppressWarnings(
    rtmvn(5000, c(0, 0), S, lower = c(60, 60), df = 0.5, method = "chain")))[, ])
  # And auto that takes tilting draws what set.seed() gives tilting.
  set.seed(7)
  tilted <- rtmvn(200, c(0, 0), S, lower = c(4, 4))
  set.seed(7)
  expect_identical(unclass(tilted)[, ],
                   unclass(rtmvn(200, c(0, 0), S, lower = c(4, 4), method = "tilting"))[, ])
})

test_that("method is checked, and rejection refuses a region it cannot finish, drawing nothing", {
  S <- ar1(2, 0.5)
  for (bad in list("nuts", "Rejection", NA_character_, c("auto", "chain"), 1, NULL)) {
    expect_error(rtmvn(10, c(0, 0), S, method = bad),
                 "`method` must be \"auto\", \"rejection\", \"tilting\", \"chain\", \"gibbs\" or \"hmc\"",
                 label = deparse(bad))
  }
  set.seed(1)
  before <- .Random.seed
  expect_error(rtmvn(10, c(0, 0), S, lower = c(6, 6), method = "rejection"),
               paste0("^`method` = \"rejection\" cannot draw from this region: 0 of the pilot's ",
                      "1,048,576 candidates fell inside the region .*Use method = \"chain\"\\.$"))
  expect_error(rtmvn(1e4, c(0, 0), S, lower = c(3.6, 3.6), method = "rejection", seed = 1),
               "^`method` = \"rejection\" would need about .* candidates for `n` = 10000 draws: .*Use method = \"chain\"\\.$")
  expect_error(rtmvn(10, c(0, 0), S, lower = 0, burnin = -1, method = "rejection"), "`burnin` must be")
  expect_identical(.Random.seed, before)
})

test_that("an interrupt of rejection returns the draws made, each one a draw of the run", {
  withr::local_options(talvenor.progress_seconds = 0)
  box <- function() rtmvn(5e4, double(50), ar1(50, 0.5), lower = -3, upper = 3, method = "rejection",
                          seed = 9)
  updates <- 0
  expect_warning(x <- with_progress_counted(box(), function() {
    updates <<- updates + 1
    if (updates == 3) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      for (i in seq_len(1e5)) NULL
    }
  }), "drawing was interrupted: returning [0-9]+ draws \\(50000 were asked for\\)")
  expect_lt(nrow(x), 5e4)
  expect_gt(nrow(x), 0)
  expect_identical(attr(x, "ess")[[1]], as.double(nrow(x)))
  expect_identical(unclass(x)[, ], unclass(box())[seq_len(nrow(x)), ])
})

test_that("a t of tiny degrees of freedom draws finite points inside, or says it cannot", {
  # Its chi-squared draws come out tiny, or 0: candidates beyond the range
  # where a point's squared length overflows, or at infinity.
  box <- function(df, method) rtmvn(500, c(0, 0), diag(2), lower = c(-1, -1), upper = c(1, 1),
                                    df = df, method = method, seed = 2)
  for (case in list(list(1e-3, "rejection"), list(1e-300, "auto"))) {
    x <- box(case[[1]], case[[2]])
    expect_true(all(is.finite(x) & abs(x) <= 1), label = paste(case, collapse = " "))
    expect_lte(attr(x, "max_violation"), 0)
  }
  expect_error(box(1e-300, "rejection"), "0 of the pilot's .* candidates fell inside the region")
})
