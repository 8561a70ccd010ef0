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

test_that("draws as deep as the log probabilities reach lie at their bound; deeper is refused", {
  # At 2^30 standard deviations and beyond, a draw's excess, about 1 /
  # depth, is below the spacing of doubles there: every draw is the bound,
  # to rounding.
  for (depth in c(2^30, 2^510)) for (side in c(1, -1)) {
    bound <- if (side > 0) list(lower = depth) else list(upper = -depth)
    x <- as.numeric(do.call(rtmvn, c(list(20, 0, matrix(1)), bound, seed = 5)))
    expect_true(all(is.finite(x) & side * x >= depth & abs(x - side * depth) <= 4 * depth * 2^-52))
    p <- do.call(tmvn_probability, c(list(0, matrix(1)), bound))
    expect_equal(p$log_probability, stats::pnorm(depth, lower.tail = FALSE, log.p = TRUE),
                 tolerance = 1e-12)
  }
  # A bound that overflows once standardised on its own side of the mean
  # is as no bound.
  expect_true(all(rtmvn(20, 0, matrix(1e-300), upper = 1e300, seed = 5) <= 1e300))
  for (beyond in list(list(lower = 2^511), list(upper = -2^511))) {
    expect_error(do.call(tmvn_sampler, c(list(0, matrix(1)), beyond)), "standard deviations beyond `mean\\[1\\]`")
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
  expect_error(tmvn_update(long, mean = matrix(0, 4, 3)), "4 x 2 matrix with a mean for each chain")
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
  # Standard deviations that put a bound beyond what the draws can invert:
  # a named error, never NA draws.
  tiny <- s
  tiny$independent$sd <- tiny$independent$sd * 1e-300
  for (use in list(function(x) tmvn_draw(x, n = 5), function(x) tmvn_update(x, mean = x$mean))) {
    expect_error(use(tiny), "`sampler` has an `independent` that puts variable [0-9]'s interval")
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

# Chains of their own laws. A sampler of a half-line, an interval and a
# half-line the other way, with uneven standard deviations; three chains.
own_laws <- function() {
  s <- tmvn_sampler(mean = c(0, 1, -1), sigma = diag(c(1, 4, 0.25)), lower = c(0, -1, -Inf),
                    upper = c(Inf, 2, 0))
  list(s = s, sd = c(1, 2, 0.5),
       mean = cbind(c(-1, 0, 0), c(0.5, 3, -2), c(2, -1, 1)),
       lower = cbind(c(0, -1, -Inf), c(1, -2, -Inf), c(-1, 0.5, -Inf)),
       upper = cbind(c(Inf, 2, 0), c(Inf, 0, -1.5), c(Inf, 3, 2)))
}

# The fit as it goes on, but for its timings (which the two paths measure).
timeless <- function(fit) unclass(fit)[names(fit) != "time"]

test_that("a mean and bounds for each chain: each chain draws exactly from its own law", {
  p <- own_laws()
  set.seed(41)
  fit <- tmvn_draw(p$s, n = 5, chains = 3)
  each <- tmvn_update(fit, mean = p$mean, lower = p$lower, upper = p$upper)
  # Each chain keeps its law whole; the sampler keeps its own.
  for (j in 1:3) {
    expect_identical(each$chains[[j]]$law,
                     list(mean = p$mean[, j], lower = p$lower[, j], upper = p$upper[, j]))
  }
  expect_identical(each$sampler, fit$sampler)
  expect_identical(dim(each$draws), c(0L, 3L, 3L))
  more <- tmvn_continue(each, 20000)
  expect_identical(more$settings$method, "inversion")
  expect_identical(more$max_violation, 0)
  for (j in 1:3) {
    x <- more$draws[, j, ]
    # Within its own bounds, drawn by its own law: independent draws, so the
    # standard error of a mean is sd / sqrt(n). (The first variable is a
    # one-sided truncated normal, whose mean is mu + sd phi(a) / (1 - Phi(a)).)
    expect_true(all(t(x) >= p$lower[, j] & t(x) <= p$upper[, j]), label = j)
    exact <- exact_moments(p$mean[, j], p$sd, p$lower[, j], p$upper[, j])
    a <- (p$lower[1, j] - p$mean[1, j]) / p$sd[1]
    expect_equal(exact$mean[1], p$mean[1, j] + p$sd[1] * dnorm(a) / pnorm(a, lower.tail = FALSE))
    expect_true(all(abs(colMeans(x) - exact$mean) < 5 * sqrt(exact$var / nrow(x))), label = j)
    expect_equal(unname(apply(x, 2, var)), exact$var, tolerance = 0.05, label = j)
  }
  # Print, summary, as.matrix and a further run keep working.
  expect_output(print(more), "3 chains x 20,000 draws \\(independent draws\\)")
  expect_identical(nrow(summary(more)), 3L)
  expect_identical(dim(as.matrix(more)), c(60000L, 3L))
  expect_identical(lapply(tmvn_continue(more, 2)$chains, `[[`, "law"), lapply(more$chains, `[[`, "law"))
  # A chain of its own law takes what it is given and keeps the rest: new
  # means leave each chain its own bounds.
  moved <- tmvn_update(more, mean = p$mean[, 3:1])
  for (j in 1:3) {
    expect_identical(moved$chains[[j]]$law,
                     list(mean = p$mean[, 4 - j], lower = p$lower[, j], upper = p$upper[, j]))
  }
  # One law for all chains again: a vector mean and common bounds.
  common <- tmvn_update(moved, mean = c(1, 0, -1), lower = c(0.5, 0, -Inf), upper = c(Inf, 1, 0))
  expect_null(unlist(lapply(common$chains, `[[`, "law")))
  expect_identical(common$sampler$mean, c(1, 0, -1))
  expect_identical(common$sampler$independent$lower, c(0.5, 0, -Inf))
  x <- as.matrix(tmvn_continue(common, 100))
  expect_true(all(t(x) >= c(0.5, 0, -Inf) & t(x) <= c(Inf, 1, 0)))
})

test_that("a mean for each chain alone, and one for all after it, as a Gibbs loop gives them", {
  p <- own_laws()
  set.seed(42)
  fit <- tmvn_draw(p$s, n = 1, chains = 3)
  each <- tmvn_update(fit, mean = p$mean)
  for (j in 1:3) {
    expect_identical(each$chains[[j]]$law,
                     list(mean = p$mean[, j], lower = p$s$independent$lower, upper = p$s$independent$upper))
    # The same point x, whitened by the chain's own mean.
    expect_equal(p$mean[, j] + p$sd * each$chains[[j]]$state, p$s$mean + p$sd * fit$chains[[j]]$state)
  }
  # One vector mean returns every chain to the sampler's law.
  back <- tmvn_update(tmvn_continue(each, 1), mean = c(0, 0, 0))
  expect_null(unlist(lapply(back$chains, `[[`, "law")))
  expect_identical(back$sampler$mean, c(0, 0, 0))
  # As do equal columns.
  same <- tmvn_update(each, mean = matrix(c(0, 1, -1), 3, 3))
  expect_null(unlist(lapply(same$chains, `[[`, "law")))
  expect_identical(same$sampler$mean, c(0, 1, -1))
  # One variable: a one-row matrix has a column for each chain.
  one <- tmvn_draw(tmvn_sampler(0, matrix(1), lower = 0), n = 1, chains = 2)
  one <- tmvn_continue(tmvn_update(one, mean = matrix(c(-3, 3), 1)), 4000)
  expect_identical(lapply(one$chains, function(r) r$law$mean), list(-3, 3))
  expect_lt(abs(mean(one$draws[, 1, 1]) - exact_moments(-3, 1, 0, Inf)$mean), 0.02)
  expect_lt(abs(mean(one$draws[, 2, 1]) - exact_moments(3, 1, 0, Inf)$mean), 0.1)
})

test_that("the lean step and run give the general path's fits for chains of their own laws", {
  p <- own_laws()
  set.seed(43)
  fit <- tmvn_draw(p$s, n = 2, chains = 3)
  kept <- fit
  bounded <- tmvn_continue(tmvn_update(fit, lower = p$lower, upper = p$upper), 2)
  cases <- list(
    list(fit, p$mean),                       # a mean for each chain
    list(bounded, p$mean),                   # ... for chains of their own bounds
    list(bounded, c(0, 1, -1)),              # one mean, each chain keeping its bounds
    list(tmvn_update(fit, mean = p$mean), c(0, 1, -1)),  # one mean: the common law
    list(fit, c(0, 1, -1)))                  # one mean for chains of the common law
  for (case in cases) {
    from <- case[[1]]
    mean <- case[[2]]
    # The lean path takes it: it does not decline to the general one.
    lean <- .Call(talvenor:::C_move_lean, from, mean)
    expect_false(is.null(lean))
    general <- talvenor:::update_fit_general(from, mean, NULL, NULL, NULL)
    expect_identical(timeless(lean), timeless(general))
    expect_identical(timeless(tmvn_update(from, mean = mean)), timeless(general))
    set.seed(7)
    lean_run <- tmvn_continue(lean, 5)
    set.seed(7)
    general_run <- talvenor:::continue_fit(general, 5)
    expect_identical(draws_of(lean_run), draws_of(general_run))
    expect_identical(lean_run$chains, general_run$chains)
    expect_false(is.null(.Call(talvenor:::C_continue_lean, talvenor:::native$sample_white, lean, 5,
                               talvenor:::native$constants, talvenor:::progress_seconds())))
  }
  # The fits given are as they were.
  expect_identical(fit, kept)
  # Rows named by the variables are put in order (by the general path: the
  # lean one declines them).
  named <- p$mean[3:1, ]
  rownames(named) <- fit$sampler$variables[3:1]
  expect_null(.Call(talvenor:::C_move_lean, fit, named))
  expect_identical(timeless(tmvn_update(fit, mean = named)), timeless(tmvn_update(fit, mean = p$mean)))
  rownames(named) <- c("a", "b", "c")
  expect_error(tmvn_update(fit, mean = named), "rownames\\(mean\\) must name the sampler's variables")
  # The same seed, the same draws, however the chains' laws were given:
  # one update of a mean for each chain, or each chain's law drawn by a
  # sampler of its own on the same stream.
  set.seed(44)
  start <- tmvn_draw(p$s, n = 1, chains = 3)
  together <- tmvn_continue(tmvn_update(start, mean = p$mean), 50)
  for (j in 1:3) {
    alone <- start
    alone$chains <- start$chains[j]
    alone$settings$chains <- 1L
    alone$draws <- start$draws[, j, , drop = FALSE]
    alone$time$chains <- start$time$chains[j]
    alone <- tmvn_continue(tmvn_update(alone, mean = p$mean[, j]), 50)
    expect_identical(unname(together$draws[, j, ]), unname(alone$draws[, 1, ]))
  }
})

test_that("bad laws for each chain are refused, named, and change nothing", {
  p <- own_laws()
  set.seed(45)
  fit <- tmvn_draw(p$s, n = 2, chains = 3)
  kept <- fit
  expect_error(tmvn_update(fit, mean = p$mean[, 1:2]), "3 x 3 matrix with a mean for each chain, not a 3 x 2")
  expect_error(tmvn_update(fit, mean = matrix(0, 2, 3)), "not a 2 x 3 matrix")
  na <- p$mean
  na[2, 3] <- NA
  expect_error(tmvn_update(fit, mean = na), "`mean\\[, 3\\]` must not contain NA")
  na[2, 3] <- Inf
  expect_error(tmvn_update(fit, mean = na), "`mean\\[, 3\\]` must not contain")
  expect_error(tmvn_update(fit, lower = p$lower[, 1:2]),
               "`lower` must be a vector of length 1 or 3, or a 3 x 3 matrix .* not a 3 x 2 matrix")
  expect_error(tmvn_update(fit, upper = cbind(p$upper, p$upper)), "`upper` must be a vector .* not a 3 x 6")
  bad <- p$lower
  bad[2, 2] <- NA
  expect_error(tmvn_update(fit, lower = bad), "for chain 2: `lower` must not contain NA")
  bad <- p$lower
  bad[3, 1] <- 0
  expect_error(tmvn_update(fit, lower = bad), "for chain 1: `lower\\[3\\]` is finite where")
  # Crossed or met for one chain, by its own bounds or against the common ones.
  bad <- p$lower
  bad[2, 3] <- 4
  expect_error(tmvn_update(fit, lower = bad, upper = p$upper),
               "for chain 3: the region is empty: `lower\\[2\\]` is above `upper\\[2\\]`")
  bad[2, 3] <- 3
  expect_error(tmvn_update(fit, lower = bad, upper = p$upper), "for chain 3: `lower\\[2\\]` equals `upper\\[2\\]`")
  bounded <- tmvn_update(fit, upper = p$upper)
  expect_error(tmvn_update(bounded, lower = c(0, 0.5, -Inf)),
               "for chain 2: the region is empty: `lower\\[2\\]` is above `upper\\[2\\]`")
  expect_error(tmvn_update(fit, mean = p$mean, b = 1), "no constraints `A x <= b`")
  expect_identical(fit, kept)
})

test_that("an edited chain law is a named error, never a crash or a draw outside its bounds", {
  p <- own_laws()
  set.seed(46)
  fit <- tmvn_continue(tmvn_update(tmvn_draw(p$s, n = 1, chains = 3), mean = p$mean, lower = p$lower), 2)
  edits <- list(
    list(function(law) { law$lower[2] <- 5; law }, "chains\\[\\[2\\]\\]\\$law` that has no room between"),
    list(function(law) { law$upper[2] <- law$lower[2]; law }, "chains\\[\\[2\\]\\]\\$law` that has no room"),
    list(function(law) { law$mean <- law$mean[-1]; law }, "chains\\[\\[2\\]\\]\\$law\\$mean` that is not 3 numbers"),
    list(function(law) { law$mean[3] <- NA; law }, "chains\\[\\[2\\]\\]\\$law\\$mean` that is not finite"),
    list(function(law) { law$upper[1] <- NaN; law }, "chains\\[\\[2\\]\\]\\$law\\$upper` that holds NA"),
    list(function(law) { law$lower <- as.integer(c(1, -1, 0)); law }, "law\\$lower` that is not 3 numbers"),
    list(function(law) { law$upper <- NULL; law }, "law\\$upper` that is not 3 numbers"),
    list(function(law) "x", "chains\\[\\[2\\]\\]\\$law` that is not a list"),
    list(function(law) { law$mean[1] <- -1e300; law },
         "chains\\[\\[2\\]\\]\\$law` that puts variable 1's interval 1e\\+300 standard deviations out"))
  for (edit in edits) {
    bad <- fit
    bad$chains[[2]]$law <- edit[[1]](bad$chains[[2]]$law)
    expect_error(tmvn_continue(bad, 1), edit[[2]])
    expect_error(tmvn_update(bad, mean = p$mean), edit[[2]])
    expect_error(tmvn_update(bad, mean = c(0, 0, 0)), edit[[2]])
    expect_error(tmvn_update(bad, lower = p$lower), edit[[2]])
    expect_error(print(bad), edit[[2]])
    expect_error(summary(bad), edit[[2]])
  }
  # Independent chains keep their law in `law`, not as a general chain's
  # `mean` and `b`; and only they have one.
  bad <- fit
  bad$chains[[1]]$mean <- p$mean[, 1]
  expect_error(tmvn_continue(bad, 1), "chains\\[\\[1\\]\\]\\$mean")
  general <- tmvn_draw(p$s, n = 2, chains = 1, method = "gibbs")
  general$chains[[1]]$law <- fit$chains[[1]]$law
  expect_error(tmvn_continue(general, 1), "law` that belongs to a chain of independent coordinates")
  # A law whose finite bounds are not the sampler's is drawn as it is,
  # within its bounds.
  odd <- fit
  odd$chains[[3]]$law$upper[1] <- 2.5
  x <- tmvn_continue(odd, 500)$draws[, 3, 1]
  expect_true(all(x >= p$lower[1, 3] & x <= 2.5))
})

test_that("a probit loop with a law for each of four chains gives the exact posterior", {
  # As above, each chain with its own coefficient: the chains' latents are
  # drawn given their own beta, in one update and one run a step.
  x <- c(1, -0.5, 2, 0.3, -1.2)
  y <- c(1, 1, 0, 1, 0)
  posterior <- function(b) {
    vapply(b, function(bi) prod(pnorm(ifelse(y == 1, 1, -1) * x * bi)), 0) * dnorm(b, 0, 2)
  }
  exact <- integrate(function(b) b * posterior(b), -15, 15)$value / integrate(posterior, -15, 15)$value
  v <- 1 / (sum(x^2) + 1 / 4)
  set.seed(116)
  fit <- tmvn_draw(tmvn_sampler(x * 0, diag(5), lower = ifelse(y == 1, 0, -Inf),
                                upper = ifelse(y == 1, Inf, 0)), n = 1, chains = 4)
  beta <- matrix(0, 1500, 4)
  for (i in seq_len(nrow(beta))) {
    beta[i, ] <- rnorm(4, v * colSums(x * t(fit$draws[1, , ])), sqrt(v))
    fit <- tmvn_continue(tmvn_update(fit, mean = outer(x, beta[i, ])), n = 1)
    if (i == 1) expect_false(is.null(fit$chains[[4]]$law))
  }
  kept <- beta[-(1:100), ]
  mcse <- sqrt(sum(apply(kept, 2, posterior::mcse_mean)^2)) / 4
  expect_lt(abs(mean(kept) - exact), 4 * mcse)
  # The chains drew apart, each about its own beta.
  expect_gt(min(apply(kept, 2, sd)), 0.1)
})

test_that("a blocked fit's independent block takes a mean for each chain", {
  sigma <- diag(4)
  sigma[1, 2] <- sigma[2, 1] <- 0.5
  s <- talvenor:::blocks_apart_sampler(double(4), sigma, c(0, 0, 0, -Inf), c(Inf, Inf, Inf, 0))
  set.seed(47)
  fit <- tmvn_draw(s, n = 1, chains = 2)
  methods <- vapply(fit$parts, function(part) part$settings$method, "")
  expect_true("inversion" %in% methods)
  means <- cbind(c(0, 0, 1, 1), c(0, 0, -1, 2))
  more <- without_mixing_warnings(tmvn_continue(tmvn_update(fit, mean = means), 4000))
  part <- more$parts[[which(methods == "inversion")]]
  index <- more$sampler$blocks[[which(methods == "inversion")]]$index
  for (j in 1:2) {
    expect_identical(part$chains[[j]]$law$mean, means[index, j])
    exact <- exact_moments(means[index, j], c(1, 1), c(0, -Inf), c(Inf, 0))
    expect_true(all(abs(colMeans(more$draws[, j, index]) - exact$mean) < 5 * sqrt(exact$var / 4000)))
  }
})
