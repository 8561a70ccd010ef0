# Probabilities of regions under the unconstrained law.

within_se <- function(p, truth, k = 3.5) {
  expect_true(p$converged, info = p$note)
  expect_lt(abs(p$probability - truth), k * p$se)
  expect_equal(p$log_probability, log(p$probability))
}

test_that("tilting, the nested estimator and pmvnorm agree on boxes and full-rank D", {
  skip_if_not_installed("mvtnorm")
  S5 <- 0.5^abs(outer(1:5, 1:5, "-"))
  R <- qr.Q(qr(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 2), 3)))
  cases <- list(
    list(d = 2, sigma = matrix(c(1, 0.9, 0.9, 1), 2), lower = c(1.5, 1.5), D = NULL),
    list(d = 5, sigma = S5, lower = rep(2, 5), D = NULL),
    list(d = 3, sigma = diag(3), lower = c(1, 2, 1.5), D = R))
  for (case in cases) {
    mu <- double(case$d)
    V <- if (is.null(case$D)) case$sigma else case$D %*% case$sigma %*% t(case$D)
    truth <- mvtnorm::pmvnorm(lower = case$lower, sigma = V,
                              algorithm = mvtnorm::GenzBretz(maxpts = 1e6, abseps = 0, releps = 1e-5))
    p <- tmvn_probability(mu, case$sigma, lower = case$lower, D = case$D, method = "nested",
                          rel_error = 0.1, seed = 1)
    expect_identical(p$method, "nested")
    expect_lt(p$rel_se, 0.1)
    within_se(p, truth)
    tilted <- tmvn_probability(mu, case$sigma, lower = case$lower, D = case$D, rel_error = 1e-3,
                               seed = 1)
    expect_identical(tilted$method, "tilting")
    within_se(tilted, truth, k = 3.5 + 1e-5 / tilted$rel_se)
    g <- tmvn_probability(mu, case$sigma, lower = case$lower, D = case$D, method = "genz", seed = 1)
    expect_identical(g$method, "genz")
    expect_equal(g$probability, as.double(truth), tolerance = 1e-3)
    # pmvnorm's own error estimate is reported beside the standard error.
    expect_equal(g$se, g$cost$genz_error / 2.5)
  }
})

test_that("polygons and a polytope with more faces than dimensions match numerical integration", {
  # d = 2: x2 | x1 is normal, and each face bounds x2 given x1.
  S <- matrix(c(1, 0.6, 0.6, 1), 2)
  A <- rbind(c(-1, 0), c(0, -1), c(-1, -1), c(1, -2), c(-2, 1))
  b <- c(-1, -0.5, -2.5, 1, 1)
  inner <- function(x1, A, b, rho) {
    vapply(x1, function(u) {
      lo <- -Inf
      hi <- Inf
      for (i in seq_len(nrow(A))) {
        r <- b[i] - A[i, 1] * u
        if (A[i, 2] > 0) hi <- min(hi, r / A[i, 2])
        if (A[i, 2] < 0) lo <- max(lo, r / A[i, 2])
        if (A[i, 2] == 0 && r < 0) return(0)
      }
      if (lo >= hi) return(0)
      s <- sqrt(1 - rho^2)
      stats::dnorm(u) * (stats::pnorm((hi - rho * u) / s) - stats::pnorm((lo - rho * u) / s))
    }, 0)
  }
  truth2 <- integrate(inner, -10, 10, A = A, b = b, rho = 0.6, rel.tol = 1e-10,
                      subdivisions = 1000)$value
  # More faces than dimensions: the importance sampler of the rows active
  # at the mode, and the nested estimator.
  p2 <- tmvn_probability(c(0, 0), S, A = A, b = b, seed = 2, rel_error = 0.01)
  expect_identical(p2$method, "tilting")
  expect_true(p2$cost$importance)
  within_se(p2, truth2)
  n2 <- tmvn_probability(c(0, 0), S, A = A, b = b, method = "nested", seed = 2, rel_error = 0.05)
  expect_identical(n2$method, "nested")
  within_se(n2, truth2)

  # d = 3, independent coordinates: x1 outside, the polygon in (x2, x3) given it.
  A3 <- rbind(c(-1, 0, 0), c(0, -1, 0), c(0, 0, -1), c(-1, -1, -1), c(1, -1, 0), c(0, 1, -1))
  b3 <- c(-0.5, -0.5, -0.5, -3, 0.5, 0.5)
  truth3 <- integrate(function(x1) vapply(x1, function(u) {
    stats::dnorm(u) * integrate(inner, -10, 10, A = A3[, 2:3], b = b3 - A3[, 1] * u, rho = 0,
                                rel.tol = 1e-8, subdivisions = 500)$value
  }, 0), -8, 8, rel.tol = 1e-7)$value
  p3 <- tmvn_probability(double(3), diag(3), A = A3, b = b3, seed = 3, rel_error = 0.05)
  within_se(p3, truth3)
})

test_that("independent bounds are exact, far into the tail", {
  p <- tmvn_probability(c(0, 1, -2), diag(c(1, 4, 0.25)), lower = c(-1, 30, -Inf),
                        upper = c(2, Inf, -1.5))
  expect_identical(p$method, "exact")
  logs <- c(log(pnorm(2) - pnorm(-1)), pnorm(29 / 2, lower.tail = FALSE, log.p = TRUE),
            log(pnorm(1)))
  expect_equal(p$log_probability, sum(logs), tolerance = 1e-12)
  expect_identical(p$se, 0)
  # 1e-100 and beyond, in logarithms.
  far <- tmvn_probability(rep(0, 20), diag(20), lower = rep(5, 20))
  expect_equal(far$log_probability, 20 * pnorm(5, lower.tail = FALSE, log.p = TRUE))
  expect_lt(far$probability, 1e-100)
})

test_that("a multivariate t's box matches pmvt", {
  skip_if_not_installed("mvtnorm")
  S <- matrix(c(1, 0.5, 0.5, 1), 2)
  truth <- mvtnorm::pmvt(lower = c(1, 1), upper = c(Inf, Inf), df = 4, sigma = S,
                         algorithm = mvtnorm::GenzBretz(maxpts = 1e6, abseps = 0, releps = 1e-5))
  p <- tmvn_probability(c(0, 0), S, lower = c(1, 1), df = 4, seed = 4, rel_error = 0.01)
  expect_identical(p$method, "tilting")
  within_se(p, truth)
  n <- tmvn_probability(c(0, 0), S, lower = c(1, 1), df = 4, method = "nested", seed = 4,
                        rel_error = 0.05)
  within_se(n, truth)
})

test_that("an event's probability given the region is the ratio of two", {
  skip_if_not_installed("mvtnorm")
  S <- 0.5^abs(outer(1:3, 1:3, "-"))
  precise <- mvtnorm::GenzBretz(maxpts = 1e6, abseps = 0, releps = 1e-5)
  truth_A <- mvtnorm::pmvnorm(lower = c(1, 1, 1), sigma = S, algorithm = precise)
  truth_AB <- mvtnorm::pmvnorm(lower = c(1, 1, 2), sigma = S, algorithm = precise)
  ratio <- as.double(truth_AB / truth_A)
  p <- tmvn_probability(double(3), S, lower = c(1, 1, 1), event = list(lower = c(-Inf, -Inf, 2)),
                        rel_error = 1e-3, seed = 5)
  expect_identical(p$method, "tilting")
  expect_lt(abs(p$conditional$probability - ratio), 3.5 * p$conditional$se)
  g <- tmvn_probability(double(3), S, lower = c(1, 1, 1), event = list(lower = c(-Inf, -Inf, 2)),
                        method = "genz", seed = 5)
  expect_equal(g$conditional$probability, ratio, tolerance = 1e-3)
  q <- tmvn_probability(double(3), S, lower = c(1, 1, 1),
                        event = list(A = rbind(c(0, 0, -1)), b = -2), method = "nested",
                        rel_error = 0.05, seed = 5)
  within_se(q, truth_A)
  expect_lt(abs(q$conditional$probability - ratio), 3.5 * q$conditional$se)
  expect_output(print(q), "P\\(event \\| region\\)")
  # An event the region leaves no room for.
  none <- tmvn_probability(double(3), S, lower = c(1, 1, 1), event = list(upper = c(0, Inf, Inf)),
                           seed = 5)
  expect_identical(none$conditional$probability, 0)
})

test_that("empty regions and regions without interior have probability 0, and say why", {
  cases <- list(
    list(lower = c(1, 0), upper = c(0, 1), why = "lower\\[1\\]"),
    list(A = rbind(c(1, 1), c(-1, -1)), b = c(-1, -1), why = "empty"),
    list(lower = c(1, -Inf), upper = c(1, Inf), why = "subspace"))
  for (case in cases) {
    p <- tmvn_probability(c(0, 0), diag(2), lower = case$lower, upper = case$upper, A = case$A,
                          b = case$b)
    expect_identical(p$probability, 0)
    expect_identical(p$log_probability, -Inf)
    expect_match(p$note, case$why)
    expect_output(print(p), "P\\(region\\) = 0")
  }
  # Faces within their bounds' rounding of each other, apart: not 0, unknown.
  thin <- tmvn_probability(c(0, 0), diag(2), A = rbind(c(1, 1), c(-1, -1)),
                           b = c(1 + 4 * .Machine$double.eps, -1))
  expect_identical(thin$probability, NA_real_)
  expect_false(thin$converged)
  expect_match(thin$note, "no interior.*too small for the bounds' rounding to resolve")
})

test_that("an estimate that cannot finish says so and prints no number", {
  p <- tmvn_probability(double(4), diag(4), A = rbind(c(-1, -1, -1, -1), c(1, -1, 0, 0)),
                        b = c(-40, 0), method = "nested", max_seconds = 0.01, seed = 6)
  expect_false(p$converged)
  expect_true(is.na(p$probability))
  out <- capture.output(print(p))
  expect_match(paste(out, collapse = "\n"), "not estimated")
  expect_false(any(grepl("P\\(region\\) =", out)))
})

test_that("replicates cut short are left out, and too few give no estimate", {
  ladders <- list(list(levels = c(1, 0)))
  run <- function(shares, cut = FALSE) list(shares = list(shares), made = 10, stalled = FALSE,
                                            interrupted = cut)
  runs <- c(lapply(1:6, function(k) run(c(0.25, 0.2 + k / 100))), list(run(c(0.9, NA), TRUE)), list(NULL))
  est <- talvenor:::ladder_estimates(ladders, runs)
  expect_identical(est$replicates, 6L)
  expect_identical(est$cut, 2L)
  expect_equal(est$estimates[[1]]$log, log(0.25) + log(mean(0.2 + (1:6) / 100)))
  few <- talvenor:::ladder_estimates(ladders, runs[c(1, 7, 8)])
  expect_true(is.na(few$estimates[[1]]$log))
})

test_that("a seed fixes the estimate and leaves the session's generator alone", {
  A <- rbind(c(-1, 0), c(0, -1), c(-1, -1))
  set.seed(1)
  before <- .Random.seed
  p <- tmvn_probability(c(0, 0), diag(2), A = A, b = c(-1, -1, -2.5), seed = 9, rel_error = 0.1)
  expect_identical(.Random.seed, before)
  q <- tmvn_probability(c(0, 0), diag(2), A = A, b = c(-1, -1, -2.5), seed = 9, rel_error = 0.1)
  expect_identical(p$probability, q$probability)
  set.seed(3)
  r1 <- tmvn_probability(c(0, 0), diag(2), A = A, b = c(-1, -1, -2.5), rel_error = 0.1)
  set.seed(3)
  r2 <- tmvn_probability(c(0, 0), diag(2), A = A, b = c(-1, -1, -2.5), rel_error = 0.1)
  expect_identical(r1$probability, r2$probability)
})

test_that("bad input is refused with the argument named", {
  ok <- list(mean = c(0, 0), sigma = diag(2), lower = c(0, 0))
  bad <- list(
    list(list(method = "genzz"), "`method` must be"),
    list(list(method = "exact", A = rbind(c(1, 1)), b = 1), "`method = \"exact\"`"),
    list(list(rel_error = 0), "`rel_error` must be a single positive number"),
    list(list(rel_error = 2), "`rel_error` must be below 1"),
    list(list(max_seconds = NA), "`max_seconds`"),
    list(list(seed = 1.5), "`seed`"),
    list(list(event = c(1, 2)), "`event` must be a list of named constraints"),
    list(list(event = list(B = 1)), "`event` has `B`"),
    list(list(event = list(A = rbind(c(1, 1)))), "event"),
    list(list(event = list(lower = c(0, 0, 0))), "`event`"),
    list(list(Aeq = rbind(c(1, 1)), beq = 0), "Aeq"),
    list(list(sigma = diag(3)), "sigma"))
  for (case in bad) {
    args <- utils::modifyList(ok, case[[1]])
    expect_error(do.call(tmvn_probability, args), case[[2]])
  }
})

test_that("an interrupt gives the finished replicates' estimate, or none, never a wrong one", {
  skip_on_os("windows")
  S <- matrix(c(1, 0.5, 0.5, 1), 2)
  A <- rbind(c(-1, 0), c(0, -1), c(-1, -1))
  b <- c(-1, -1, -2.6)
  truth <- tmvn_probability(c(0, 0), S, A = A, b = b, rel_error = 0.01, seed = 1)
  run <- interrupted_after_a_second(
    tmvn_probability(c(0, 0), S, A = A, b = b, method = "nested", rel_error = 1e-4,
                     max_seconds = 4, seed = 2))
  p <- run$value
  warned <- run$warned
  if (identical(p, "stopped")) succeed("interrupted in the pilot: the call stopped")
  if (is.list(p)) expect_lt(p$cost$seconds, 3.5)
  if (is.list(p) && isTRUE(p$converged)) {
    expect_match(warned, "interrupted: it is made of the [0-9]+ replicates that finished")
    expect_match(p$note, "^interrupted")
    expect_lt(abs(p$probability - truth$probability), 4 * sqrt(p$se^2 + truth$se^2))
  } else if (is.list(p)) {
    expect_true(is.na(p$probability))
    expect_match(p$note, "interrupted after")
  }
})

test_that("independent blocks multiply, each by its own method", {
  skip_if_not_installed("mvtnorm")
  # Block 1: a polygon in (x1, x2); block 2: a box in (x3, x4) under
  # correlation; x5 alone with a bound.
  S <- diag(5)
  S[1, 2] <- S[2, 1] <- 0.5
  S[3, 4] <- S[4, 3] <- 0.8
  A <- cbind(rbind(c(-1, 0), c(0, -1), c(-1, -1)), matrix(0, 3, 3))
  b <- c(-1, -1, -2.6)
  lower <- c(-Inf, -Inf, 1, 1, 2)
  p <- tmvn_probability(double(5), S, A = A, b = b, lower = lower, seed = 7)
  expect_identical(p$method, "blocks")
  expect_setequal(p$cost$blocks, c("tilting", "tilting", "exact"))
  polygon <- tmvn_probability(c(0, 0), S[1:2, 1:2], A = A[, 1:2], b = b, rel_error = 0.01, seed = 8)
  box <- mvtnorm::pmvnorm(lower = c(1, 1), sigma = S[3:4, 3:4],
                          algorithm = mvtnorm::GenzBretz(maxpts = 1e6, abseps = 0, releps = 1e-5))
  truth <- polygon$probability * box * pnorm(2, lower.tail = FALSE)
  expect_lt(abs(p$probability - truth), 4 * sqrt(p$se^2 + (polygon$se * box * pnorm(-2))^2))
  expect_output(print(p), "3 independent blocks")
})

test_that("units alone do not change a probability", {
  skip_if_not_installed("mvtnorm")
  R <- 0.7^abs(outer(1:6, 1:6, "-"))
  base <- tmvn_probability(double(6), R, lower = rep(0.5, 6), seed = 1)
  for (k in c(3, 8)) {
    sc <- 10^seq(-k, k, length.out = 6)
    p <- tmvn_probability(double(6), diag(sc) %*% R %*% diag(sc), lower = 0.5 * sc, seed = 1)
    expect_equal(p$log_probability, base$log_probability, tolerance = 1e-3, label = paste("k =", k))
  }
})

test_that("no constraint, an event of zero rows, and names out of order", {
  expect_identical(tmvn_probability(c(0, 0), diag(2))$probability, 1)
  for (method in c("auto", "tilting", "genz", "nested")) {
    expect_identical(tmvn_probability(0.4, matrix(5), lower = -Inf, upper = Inf, method = method)$probability,
                     1, label = method)
  }
  S <- matrix(c(1, 0.5, 0.5, 1), 2)
  p <- tmvn_probability(c(0, 0), S, lower = c(0, 0), event = list(A = rbind(c(0, 0)), b = 1),
                        seed = 1)
  expect_identical(p$conditional$probability, 1)
  # The region's A named in another order than the mean: the event's rows,
  # by the variables' names, must line up with it.
  named <- matrix(c(1, 0.5, 0.5, 1), 2, dimnames = list(c("a", "b"), c("a", "b")))
  A <- rbind(c(-1, 0), c(0, -1), c(-1, -1))
  colnames(A) <- c("b", "a")
  ev <- list(A = rbind(c(a = -1, b = 0)), b = -1)
  one <- tmvn_probability(c(a = 0, b = 0), named, A = A, b = c(-2, -0.5, -2.6), event = ev, seed = 1)
  other <- tmvn_probability(c(a = 0, b = 0), named, A = A[, 2:1], b = c(-2, -0.5, -2.6), event = ev,
                            seed = 1)
  expect_equal(one$conditional$probability, other$conditional$probability)
  expect_lt(one$conditional$probability, 0.99)
})

test_that("the lines' shares match the closed forms, in the far tail and for a t", {
  # One face z1 >= a in d = 2. Each draw averages 8 lines of the sampler's
  # directions, taken in turn by its index: along z1 a line's share of the
  # next rung is the exact conditional probability, along z2 (which never
  # crosses the face) the draw's own indicator, 0 here.
  along <- function(s, i) {
    q <- (i * 8 + 0:7) %% ncol(s$directions)
    mean(s$directions[1, q + 1] == 1)
  }
  s <- suppressWarnings(talvenor:::make_sampler(c(0, 0), diag(2), lower = c(31, -Inf), split = FALSE))
  v <- talvenor:::row_view(s, seq_len(nrow(s$white$rows)))
  Z <- cbind(31 + 0.01 * (1:5), c(-1, 0, 1, 2, 3))
  out <- talvenor:::rung_shares(v, Z, 0, -0.5)
  exact <- exp(pnorm(31.5, lower.tail = FALSE, log.p = TRUE) - pnorm(31, lower.tail = FALSE, log.p = TRUE))
  expect_equal(out$share, exact * vapply(0:4, function(i) along(s, i), 0), tolerance = 1e-12)
  expect_equal(out$slack, -(Z[, 1] - 31))
  # A t of 3 degrees of freedom from the whole space: along z1 through the
  # origin, lambda is a t of df + d - 1 = 4 with scale sqrt(3 / 4).
  t <- suppressWarnings(talvenor:::make_sampler(c(0, 0), diag(2), lower = c(10, -Inf), df = 3,
                                                split = FALSE))
  vt <- talvenor:::row_view(t, seq_len(nrow(t$white$rows)))
  free <- talvenor:::rung_shares(vt, matrix(c(0, 0), 1), Inf, 0)
  expect_equal(free$share, along(t, 0) * pt(10 / sqrt(3 / 4), 4, lower.tail = FALSE), tolerance = 1e-12)
})

test_that("replicates climbed by future workers give the estimate of this process", {
  skip_on_cran()
  A <- rbind(c(-1, 0, 0), c(0, -1, 0), c(-1, -1, -1), c(1, -1, 0))
  estimate <- function() {
    tmvn_probability(double(3), diag(3) + 0.3, A = A, b = c(-1, -1, -3.5, 0.5), seed = 4,
                     rel_error = 0.05)
  }
  here <- estimate()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  there <- estimate()
  expect_identical(there$probability, here$probability)
  expect_identical(there$se, here$se)
})

# Each case is the region and the route asked for, with its exact
# probability (`truth`) and, where the estimate may refuse, the pattern of
# the note that says why (`refuse`). A call ends in one of these, never in
# an error: a zero, a number outside 3.5 standard errors (or 1e-12 of an
# exact answer) or an unnamed refusal is a fault. The sampler's warnings
# about thin regions are its own tests' concern.
right_or_refused <- function(case) {
  label <- paste(case$label, "by", case$method)
  args <- c(case$args, list(method = case$method, seed = 1, rel_error = 0.05))
  p <- withCallingHandlers(
    tryCatch(do.call(tmvn_probability, args), error = function(e) conditionMessage(e)),
    warning = function(w) if (grepl("thin", conditionMessage(w))) invokeRestart("muffleWarning"))
  expect_true(is.list(p), label = paste(label, "returns an estimate, not", p))
  if (!is.list(p)) return(invisible())
  if (!isTRUE(p$converged)) {
    expect_false(is.null(case$refuse), label = paste(label, "refuses:", p$note))
    expect_match(p$note, case$refuse %||% "^$", label = label)
    return(invisible())
  }
  expect_lte(abs(p$probability - case$truth), max(3.5 * p$se, 1e-12 * case$truth),
            label = sprintf("%s: %.6g (se %.2g) against %.6g", label, p$probability, p$se,
                            case$truth))
}

test_that("rows and bounds of extreme scale give the probability of their unit rows, by every route", {
  skip_if_not_installed("mvtnorm")
  S <- matrix(c(1, 0.6, 0.6, 1), 2)
  half <- pnorm(1 / sqrt(3.2))
  # x1 in [-1, 1], x2 in [0, 2] written with rows of 1e155 and 1e-200.
  mixed <- as.double(mvtnorm::pmvnorm(lower = c(-1, 0), upper = c(1, 2), sigma = S,
                                      algorithm = mvtnorm::GenzBretz(maxpts = 1e6, abseps = 0,
                                                                     releps = 1e-7)))
  regions <- list(
    list(label = "a row of 1e155", truth = half,
         args = list(c(0, 0), S, A = rbind(c(1e155, 1e155)), b = 1e155)),
    list(label = "a row of 1e-200", truth = half,
         args = list(c(0, 0), S, A = rbind(c(1e-200, 1e-200)), b = 1e-200)),
    list(label = "bounds of +-1e155", truth = 1,
         args = list(c(0, 0), S, lower = c(-1e155, -1e155), upper = c(1e155, 1e155))),
    list(label = "bounds of 1e155 and 0", truth = 0.5,
         args = list(c(0, 0), S, lower = c(-1e155, 0), upper = c(1e155, 1e155))),
    list(label = "rows of both scales", truth = mixed,
         args = list(c(0, 0), S, A = rbind(c(1e155, 0), c(-1e-200, 0), c(0, 1e-200), c(0, -1e155)),
                     b = c(1e155, 1e-200, 2e-200, 0))))
  for (region in regions) for (method in c("tilting", "genz", "nested")) {
    right_or_refused(c(region, list(method = method)))
  }
  right_or_refused(list(label = "exact bounds of 1e155", method = "exact", truth = 0.5,
                        args = list(c(0, 0), diag(2), lower = c(-1e155, 0), upper = c(1e155, 1e155))))
})

test_that("narrow intervals have their mass without cancellation, at any depth, and thin regions are right or refused", {
  th <- 1e-13
  wedge <- rbind(c(-sin(th), cos(th)), c(-sin(th), -cos(th)))
  S <- matrix(c(1, 0.6, 0.6, 1), 2)
  # [0, w]^2 under correlation 0.6: w^2 times the density at 0.
  box <- function(w) list(c(0, 0), S, lower = c(0, 0), upper = c(w, w))
  thin <- "too thin for the nested estimator"
  cases <- list(
    list(label = "[0, 2e-16]", method = "exact", args = list(0, 1, lower = 0, upper = 2e-16),
         truth = 2e-16 * dnorm(0)),
    list(label = "[0, 2e-20]", method = "exact", args = list(0, 1, lower = 0, upper = 2e-20),
         truth = 2e-20 * dnorm(0)),
    list(label = "t's [0, 2e-16]", method = "tilting", truth = 2e-16 * dt(0, 3),
         args = list(0, 1, lower = 0, upper = 2e-16, df = 3)),
    # One row by the tilting and nested routes, asked for by name: the
    # interval's width from the bounds, not from their standardised ends.
    list(label = "[-0.353305124729471, -0.353305124729470]", method = "tilting",
         args = list(0.068, 0.0197, lower = -0.35330512472947107, upper = -0.35330512472946968),
         truth = exp(log((-0.35330512472946968 - -0.35330512472947107) / sqrt(0.0197)) +
                       dnorm((-0.35330512472947037 - 0.068) / sqrt(0.0197), log = TRUE))),
    list(label = "[-0.353305124729471, -0.353305124729470]", method = "nested",
         args = list(0.068, 0.0197, lower = -0.35330512472947107, upper = -0.35330512472946968),
         truth = exp(log((-0.35330512472946968 - -0.35330512472947107) / sqrt(0.0197)) +
                       dnorm((-0.35330512472947037 - 0.068) / sqrt(0.0197), log = TRUE))),
    # One row whose upper bound a tighter parallel row sets: the interval
    # is [0, 0.5], not [0, 1].
    list(label = "[0, 0.5] of x <= 1, 2 x <= 1, -x <= 0", method = "tilting",
         args = list(0, 1, A = matrix(c(1, 2, -1), 3), b = c(1, 1, 0)), truth = pnorm(0.5) - 0.5),
    list(label = "[0, 0.5] of x <= 1, 2 x <= 1, -x <= 0", method = "nested",
         args = list(0, 1, A = matrix(c(1, 2, -1), 3), b = c(1, 1, 0)), truth = pnorm(0.5) - 0.5),
    # One row by pmvnorm's route: the interval's mass itself, with the
    # width taken from the bounds.
    list(label = "genz's [-1.46, -1.46 + 1e-12]", method = "genz",
         args = list(0, 1, A = rbind(1, -1), b = c(-1.46 + 1e-12, 1.46)),
         truth = (-1.46 + 1e-12 + 1.46) * dnorm(-1.46 + 5e-13)),
    list(label = "the wedge", method = "auto", args = list(c(0, 0), diag(2), A = wedge, b = c(0, 0)),
         truth = atan(sin(th) / cos(th)) / pi, refuse = thin),
    list(label = "the wedge", method = "nested", args = list(c(0, 0), diag(2), A = wedge, b = c(0, 0)),
         truth = atan(sin(th) / cos(th)) / pi, refuse = thin))
  for (w in c(2e-12, 2e-14, 2e-16)) {
    density <- 1 / (2 * pi * sqrt(1 - 0.36))
    cases <- c(cases, list(
      list(label = paste("box", w), method = "tilting", args = box(w), truth = w^2 * density),
      list(label = paste("box", w), method = "nested", args = box(w), truth = w^2 * density,
           refuse = thin)))
  }
  for (case in cases) right_or_refused(case)
  # A region deeper than the tail's logs reach is refused, not NaN.
  expect_error(tmvn_probability(1e300, 9, lower = 16, upper = 17, method = "exact"),
               "beyond 3.35e\\+153 the normal tail's log probabilities leave double precision")
  # One row beyond the depth at which pmvnorm's bounds are taken for
  # infinite: its log mass, below the doubles' range as a probability.
  far <- tmvn_probability(0, 1, A = rbind(1, -1), b = c(41 + 1e-10, -41), method = "genz")
  expect_equal(far$log_probability, log((41 + 1e-10) - 41) + dnorm(41 + 5e-11, log = TRUE),
               tolerance = 1e-12)
  # pmvnorm cannot tell such a box's probability from its own error.
  skip_if_not_installed("mvtnorm")
  expect_error(suppressWarnings(tmvn_probability(c(0, 0), S, lower = c(0, 0), upper = c(2e-14, 2e-14),
                                                 method = "genz", seed = 1)),
               "pmvnorm's estimate of it is no larger than its own error")
})

test_that("an interval's log mass is continuous to rounding where the narrow form hands over, at every depth", {
  # The reference: integrate() of the density relative to the midpoint's,
  # an independent quadrature; agreement is asked to 8 rounding errors of
  # the log, which is what a log of the tails' own rounding allows.
  laws <- list(normal = talvenor:::normal_law, t = talvenor:::t_law(1))
  for (name in names(laws)) for (depth in c(0, 5, 40, 1e3)) {
    law <- laws[[name]]
    switch_width <- min(1 / law$slope(depth), 1 / sqrt(law$curvature(depth)),
                        0.25 * law$reach(depth))
    for (k in c(0.5, 0.99, 1.01, 2)) {
      w <- k * switch_width
      lo <- depth - w / 2
      up <- depth + w / 2
      inner <- integrate(function(t) exp(law$relative(rep(depth, length(t)), t)), lo - depth,
                         up - depth, rel.tol = 2e-14, abs.tol = 0)$value
      reference <- law$log_density(depth) + log(inner)
      got <- talvenor:::log_mass_of(lo, up, up - lo, law)
      expect_lt(abs(got - reference), 8 * .Machine$double.eps * max(1, abs(reference)),
                label = sprintf("%s at %g sd, %g of the switch's width", name, depth, k))
    }
  }
})
