# Independent coordinates (a diagonal covariance, bounds alone) are drawn
# exactly, each by inversion, with no chain.

# The exact means and variances of one-dimensional truncated normals, in
# logs so that bounds far out keep their precision: with a and b the
# standardised bounds, Z = P(a < X < b), the mean is mu + sd (phi(a) -
# phi(b)) / Z and the variance sd^2 (1 + (a phi(a) - b phi(b)) / Z - ((phi(a)
# - phi(b)) / Z)^2). Checked against tmvtnorm's mtmvnorm() near the mean.
exact_moments <- function(mu, sd, lower, upper) {
  a <- (lower - mu) / sd
  b <- (upper - mu) / sd
  flip <- a > 0
  # On the upper side the tail's own probabilities: mirror it below.
  lo <- ifelse(flip, -b, a)
  hi <- ifelse(flip, -a, b)
  log_z <- pnorm(hi, log.p = TRUE) + log1p(-exp(pnorm(lo, log.p = TRUE) - pnorm(hi, log.p = TRUE)))
  ratio <- function(x) ifelse(is.finite(x), exp(dnorm(x, log = TRUE) - log_z), 0)
  times <- function(x) ifelse(is.finite(x), x * ratio(x), 0)
  shift <- ratio(lo) - ratio(hi)
  spread <- 1 + times(lo) - times(hi) - shift^2
  list(mean = mu + sd * ifelse(flip, -shift, shift), var = sd^2 * spread)
}

independent_cases <- list(
  # mean, sd, lower, upper: a half-line each side, a box, a free variable,
  # a precision, and bounds 40 and 1e5 standard deviations out.
  mixed = list(mean = c(0, 1, -2, 0.5), sigma = diag(c(1, 4, 0.25, 2)),
               lower = c(0, -Inf, 1, -Inf), upper = c(Inf, 0, 3, Inf)),
  precision = list(mean = c(0, 0), precision = diag(c(4, 0.25)), lower = c(-1, 0.5), upper = c(1, Inf)),
  far = list(mean = c(0, 0, 10), sigma = diag(3), lower = c(40, -Inf, -Inf), upper = c(Inf, -1e5, Inf))
)

test_that("independent coordinates are drawn exactly: their moments are the exact ones", {
  cs <- independent_cases$mixed
  near <- exact_moments(cs$mean, sqrt(diag(cs$sigma)), cs$lower, cs$upper)
  peer <- tmvtnorm::mtmvnorm(cs$mean, cs$sigma, lower = cs$lower, upper = cs$upper)
  expect_equal(near$mean, peer$tmean, tolerance = 1e-6)
  expect_equal(near$var, diag(peer$tvar), tolerance = 1e-6)
  for (name in names(independent_cases)) {
    cs <- independent_cases[[name]]
    s <- do.call(tmvn_sampler, cs)
    expect_false(is.null(s$independent), label = name)
    set.seed(1)
    fit <- tmvn_draw(s, n = 20000, chains = 2)
    expect_identical(fit$settings$method, "inversion")
    x <- as.matrix(fit)
    sigma <- cs$sigma %||% solve(cs$precision)
    exact <- exact_moments(cs$mean, sqrt(diag(sigma)), cs$lower, cs$upper)
    # Independent draws: the standard error of a mean is sd / sqrt(n).
    expect_true(all(abs(colMeans(x) - exact$mean) < 5 * sqrt(exact$var / nrow(x))), label = name)
    # (Beyond 1e3 standard deviations the formula's variance cancels away.)
    near_enough <- pmin(abs(cs$lower - cs$mean), abs(cs$upper - cs$mean)) < 1e3
    expect_equal(unname(apply(x, 2, var))[near_enough], exact$var[near_enough], tolerance = 0.05,
                 label = name)
    expect_true(all(t(x) >= cs$lower & t(x) <= cs$upper), label = name)
    expect_identical(fit$max_violation, 0)
  }
})

test_that("draws far out in the tail keep their distance beyond the bound", {
  # Beyond a bound a standard deviations out the law is about a + Exp(a).
  for (a in c(1e3, 1e5)) {
    set.seed(31)
    excess <- as.numeric(rtmvn(2e4, 0, matrix(1), lower = a)) - a
    expect_equal(mean(excess), 1 / a, tolerance = 0.05, label = a)
    expect_lt(mean(excess == 0), 0.01)
  }
})

test_that("the joint problem, asked of a chain, draws the same law", {
  cs <- independent_cases$mixed
  s <- do.call(tmvn_sampler, cs)
  set.seed(2)
  exact <- as.matrix(tmvn_draw(s, n = 4000, chains = 2))
  chain <- tmvn_draw(s, n = 4000, chains = 2, method = "gibbs")
  expect_identical(chain$settings$method, "gibbs")
  expect_null(chain$sampler$independent)
  chained <- as.matrix(chain)
  expect_equal(colMeans(chained), colMeans(exact), tolerance = 0.05)
  expect_equal(apply(chained, 2, sd), apply(exact, 2, sd), tolerance = 0.05)
  hmc <- tmvn_draw(s, n = 10, chains = 1, method = "hmc")
  expect_identical(hmc$settings$method, "hmc")
})

test_that("exact draws continue as one longer run, and update as a Gibbs loop needs", {
  s <- do.call(tmvn_sampler, independent_cases$mixed)
  set.seed(3)
  long <- tmvn_draw(s, n = 30, chains = 2)
  set.seed(3)
  short <- tmvn_continue(tmvn_draw(s, n = 10, chains = 2), 20)
  expect_identical(draws_of(short), draws_of(long))
  expect_identical(short$chains, long$chains)
  # The lean step and the general path give the same fits.
  moved <- tmvn_update(long, mean = c(1, 1, 1, 1))
  general <- talvenor:::update_fit_general(long, c(1, 1, 1, 1), NULL, NULL, NULL)
  expect_identical(unclass(moved)[names(moved) != "time"], unclass(general)[names(general) != "time"])
  lean <- tmvn_continue(moved, 3)
  slow <- talvenor:::continue_fit(moved, 3)
  expect_identical(draws_of(lean), draws_of(slow))
  expect_identical(lean$chains, slow$chains)
  expect_identical(lean$sampler$mean, c(1, 1, 1, 1))
  expect_true(all(lean$draws[, , 1] >= 0))
  # New bounds keep which are finite; a sampler updated too.
  s2 <- tmvn_update(s, lower = c(0.5, -Inf, 1.5, -Inf), upper = c(Inf, -1, 2, Inf))
  expect_identical(s2$independent$lower, c(0.5, -Inf, 1.5, -Inf))
  expect_identical(s2$independent$upper, c(Inf, -1, 2, Inf))
  expect_error(tmvn_update(s, b = 1), "no constraints `A x <= b`")
  expect_error(tmvn_update(s, lower = c(0, 0, 0, 0)), "lower\\[2\\]` is finite where")
  expect_error(tmvn_update(long, mean = matrix(0, 4, 2)), "not taken for independent coordinates")
  expect_error(tmvn_update(s, lower = c(0, -Inf, 3, -Inf)), "`lower\\[3\\]` equals `upper\\[3\\]`")
})

test_that("what asks for a chain gets one; an edited independent sampler is refused", {
  # Correlation, general constraints, a t, equalities, a start or directions.
  not_independent <- list(
    list(c(0, 0), matrix(c(1, 0.1, 0.1, 1), 2), lower = c(0, 0)),
    list(c(0, 0), diag(2), A = rbind(c(1, 1)), b = 1),
    list(c(0, 0), diag(2), lower = c(0, 0), df = 4),
    list(c(0, 0), diag(2), lower = c(0, 0), upper = c(0, 1)),
    list(c(0, 0), diag(2), lower = c(0, 0), start = c(1, 1)),
    list(c(0, 0), diag(2), lower = c(0, 0), directions = "coordinate"))
  for (args in not_independent) expect_null(do.call(tmvn_sampler, args)$independent)
  expect_false(is.null(tmvn_sampler(c(0, 0), diag(2), lower = c(0, 0), df = Inf)$independent))
  s <- do.call(tmvn_sampler, independent_cases$mixed)
  set.seed(4)
  fit <- tmvn_draw(s, n = 5, chains = 1)
  edits <- list(
    function(s) { s$independent$sd[2] <- -1; s },
    function(s) { s$independent$lower[3] <- 5; s },
    function(s) { s$independent$upper <- s$independent$upper[-1]; s },
    function(s) { s$independent <- NULL; s })
  for (edit in edits) {
    expect_error(tmvn_draw(edit(s), n = 5), "malformed")
    bad <- fit
    bad$sampler <- edit(s)
    expect_error(tmvn_continue(bad, 1), "fit")
  }
  relabelled <- fit
  relabelled$settings$method <- "gibbs"
  expect_error(tmvn_continue(relabelled, 1), "not the engine of its sampler")
  expect_output(print(s), "4 independent variables, 4 bounds")
  expect_output(print(fit), "independent draws by inversion")
})

test_that("a probit loop on independent latents gives the exact posterior", {
  # z ~ N(x beta, I), y = (z > 0), beta ~ N(0, 4): the posterior is a
  # product of probits, integrated on a line.
  x <- c(1, -0.5, 2, 0.3, -1.2)
  y <- c(1, 1, 0, 1, 0)
  posterior <- function(b) {
    vapply(b, function(bi) prod(pnorm(ifelse(y == 1, 1, -1) * x * bi)), 0) * dnorm(b, 0, 2)
  }
  exact <- integrate(function(b) b * posterior(b), -15, 15)$value / integrate(posterior, -15, 15)$value
  v <- 1 / (sum(x^2) + 1 / 4)
  set.seed(115)
  fit <- tmvn_draw(tmvn_sampler(x * 0, diag(5), lower = ifelse(y == 1, 0, -Inf),
                                upper = ifelse(y == 1, Inf, 0)), n = 1, chains = 1)
  expect_identical(fit$settings$method, "inversion")
  beta <- double(4000)
  for (i in seq_along(beta)) {
    beta[i] <- rnorm(1, v * sum(x * fit$draws[1, 1, ]), sqrt(v))
    fit <- tmvn_continue(tmvn_update(fit, mean = x * beta[i]), n = 1)
  }
  kept <- beta[-(1:100)]
  expect_lt(abs(mean(kept) - exact), 4 * posterior::mcse_mean(kept))
})
