# The two engines: both draw the restricted law on every constraint form,
# the HMC engine leaves exact draws exact, and the choice between them is
# made for the user, reproducibly.

# Means within `k` Monte Carlo standard errors of `exact`, with the MCSE of
# each variable from the fit's own draws.
expect_means <- function(fit, exact, k = 4.5, label = "") {
  x <- posterior::as_draws_array(fit)
  mcse <- apply(unclass(x), 3, posterior::mcse_mean)
  z <- (colMeans(as.matrix(fit)) - exact) / mcse
  expect_lt(max(abs(z)), k, label = paste(label, "largest |mean - exact| / MCSE"))
}

rejection <- function(mean, sigma, inside, n = 4e5, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * length(mean)), n) %*% chol(sigma) + rep(mean, each = n)
  x[inside(x), , drop = FALSE]
}

test_that("both engines draw the restricted law on every constraint form", {
  skip_if_not_installed("tmvtnorm")
  S <- ar1(3, 0.6)
  A <- rbind(c(1, 1, 0), c(-1, 0.5, 0), c(0, -1, 1), c(0.3, 0, -1), c(1, -1, 1))
  b <- c(1, 0.8, 1.2, 0.7, 1.5)
  D <- rbind(c(1, 0.5, 0), c(0, 1, -0.5), c(0.2, 0, 1))
  cone_A <- rbind(c(-1, 0.2, 0), c(0.1, -1, 0.3), c(-0.4, -0.3, -1), c(-1, -1, 0.5))
  cases <- list(
    box = list(sampler = list(mean = c(0.5, -0.2, 0), sigma = S, lower = c(0, -1, -Inf),
                              upper = c(1.5, Inf, 0.3)),
               exact = function() tmvtnorm::mtmvnorm(c(0.5, -0.2, 0), S, c(0, -1, -Inf),
                                                     c(1.5, Inf, 0.3))$tmean),
    "full-rank D" = list(sampler = list(mean = c(0, 0, 0), sigma = S, D = D, lower = c(-0.5, 0, -1),
                                        upper = c(1, 2, 0.5)),
                         exact = function() {
                           # D x is normal with covariance D S D', restricted to the box.
                           m <- tmvtnorm::mtmvnorm(double(3), D %*% S %*% t(D), c(-0.5, 0, -1),
                                                   c(1, 2, 0.5))$tmean
                           drop(solve(D, m))
                         }),
    polytope = list(sampler = list(mean = c(0.2, -0.1, 0), sigma = S, A = A, b = b),
                    exact = function() {
                      colMeans(rejection(c(0.2, -0.1, 0), S, function(x) {
                        apply(x %*% t(A) <= rep(b, each = nrow(x)), 1, all)
                      }))
                    }),
    # The mean 1.5 beyond the apex: the law piles into the corner.
    cone = list(sampler = list(mean = c(-1, -1, -1), sigma = S, A = cone_A,
                               b = drop(cone_A %*% c(0.5, 0.5, 0.5))),
                exact = function() {
                  colMeans(rejection(c(-1, -1, -1), S, function(x) {
                    apply(x %*% t(cone_A) <= rep(drop(cone_A %*% c(0.5, 0.5, 0.5)), each = nrow(x)),
                          1, all)
                  }, n = 4e6))
                })
  )
  for (name in names(cases)) {
    exact <- cases[[name]]$exact()
    s <- do.call(tmvn_sampler, cases[[name]]$sampler)
    for (method in c("gibbs", "hmc")) {
      set.seed(2)
      fit <- tmvn_draw(s, n = 4000, burnin = 100, chains = 2, method = method)
      expect_identical(fit$settings$method, method)
      expect_means(fit, exact, label = paste(name, method))
      expect_lte(fit$max_violation, 1e-9)
    }
  }
})

test_that("both engines match the exact marginals of an AR(1) box and an order cone", {
  d <- 6
  mu <- seq(1, -1, length.out = d)
  cases <- list(
    box = list(sampler = function() tmvn_sampler(mu, ar1(d, 0.7), lower = rep(-0.5, d), upper = rep(1, d)),
               exact = ar1_marginals(mu, 0.7, lower = -0.5, upper = 1)),
    # x1 <= ... <= x6 with a decreasing mean: the law piles on the diagonal.
    "order cone" = list(sampler = function() tmvn_sampler(mu, ar1(d, 0.5),
                                                          A = cbind(diag(d - 1), 0) - cbind(0, diag(d - 1)),
                                                          b = double(d - 1)),
                        exact = ar1_marginals(mu, 0.5, order = TRUE))
  )
  for (name in names(cases)) {
    s <- cases[[name]]$sampler()
    for (method in c("gibbs", "hmc")) {
      set.seed(21)
      fit <- tmvn_draw(s, n = 5000, burnin = 100, chains = 2, method = method)
      expect_means(fit, cases[[name]]$exact$mean, label = paste(name, method))
    }
  }
})

test_that("HMC keeps exact draws exact", {
  # Start 400 chains at exact draws of a polytope (by rejection) and move
  # each by three iterations: their points must still be exact draws.
  S <- ar1(3, 0.6)
  A <- rbind(c(1, 1, 0), c(-1, 0.5, 0), c(0, -1, 1), c(0.3, 0, -1), c(1, -1, 1))
  b <- c(1, 0.8, 1.2, 0.7, 1.5) - 0.6
  exact <- rejection(c(0.2, -0.1, 0), S, function(x) apply(x %*% t(A) <= rep(b, each = nrow(x)), 1, all))
  starts <- exact[1:400, ]
  s <- tmvn_sampler(c(0.2, -0.1, 0), S, A = A, b = b, start = starts)
  set.seed(3)
  fit <- tmvn_draw(s, n = 1, burnin = 2, chains = 400, method = "hmc")
  moved <- fit$draws[1, , ]
  expect_false(any(moved == starts))
  reference <- exact[-(1:400), ]
  se <- apply(reference, 2, stats::sd) / sqrt(400)
  expect_lt(max(abs(colMeans(moved) - colMeans(reference)) / se), 4)
  # The spread too: variances within their sampling error.
  ratio <- apply(moved, 2, stats::var) / apply(reference, 2, stats::var)
  expect_true(all(abs(ratio - 1) < 4 * sqrt(2 / 399)))
})

test_that("HMC handles the hard bounces: faces hit at once, a start on a face, thin slabs, no face", {
  S <- diag(2)
  cases <- list(
    # The same face twice: every hit on it is a tie.
    "a face given twice" = list(sampler = list(mean = c(0, 0), sigma = S, A = rbind(c(1, 1), c(1, 1)),
                                               b = c(0.5, 0.5)),
                                exact = -rep(stats::dnorm(0.5 / sqrt(2)) / stats::pnorm(0.5 / sqrt(2)), 2) / sqrt(2)),
    # Starts on the face itself, moving out half the time.
    "a start on a face" = list(sampler = list(mean = c(0, 0), sigma = S, lower = c(0, -Inf),
                                              start = c(0, 0.3)),
                               exact = c(sqrt(2 / pi), 0)),
    # Two faces 0.02 apart: about a hundred bounces an iteration.
    "a thin slab" = list(sampler = list(mean = c(0, 0), sigma = S, A = rbind(c(1, 0), c(-1, 0)),
                                        b = c(0.01, 0.01)),
                         exact = c(0, 0)),
    "unbounded" = list(sampler = list(mean = c(1, 2), sigma = S, lower = c(-Inf, -Inf)),
                       exact = c(1, 2))
  )
  for (name in names(cases)) {
    s <- do.call(tmvn_sampler, cases[[name]]$sampler)
    set.seed(4)
    fit <- tmvn_draw(s, n = 4000, burnin = 20, chains = 2, method = "hmc")
    expect_means(fit, cases[[name]]$exact, label = name)
    expect_lte(fit$max_violation, 1e-9)
  }
  # (The joint problem: its x2 would otherwise be a block of its own.)
  slab <- do.call(chain_sampler, cases[["a thin slab"]]$sampler)
  set.seed(5)
  fit <- without_mixing_warnings(tmvn_draw(slab, n = 100, burnin = 0, chains = 1, method = "hmc"))
  expect_gt(fit$engine$bounces / fit$engine$moves, 20)
  expect_match(capture.output(print(fit))[2], "engine: exact HMC \\(as asked\\); [0-9.]+ bounces an iteration")
})

test_that("HMC draws subspaces and the multivariate t", {
  S <- ar1(3, 0.5)
  # x1 + x2 + x3 = 1 with x >= 0: the law on a triangle; both engines agree.
  s <- tmvn_sampler(c(0.3, 0.3, 0.3), S, lower = c(0, 0, 0), Aeq = rbind(c(1, 1, 1)), beq = 1)
  set.seed(6)
  gibbs <- tmvn_draw(s, n = 6000, burnin = 100, chains = 2, method = "gibbs")
  hmc <- tmvn_draw(s, n = 6000, burnin = 100, chains = 2, method = "hmc")
  expect_lt(max(abs(rowSums(as.matrix(hmc)) - 1)), 1e-12)
  se <- sqrt(apply(unclass(posterior::as_draws_array(gibbs)), 3, posterior::mcse_mean)^2 +
               apply(unclass(posterior::as_draws_array(hmc)), 3, posterior::mcse_mean)^2)
  expect_lt(max(abs(colMeans(as.matrix(hmc)) - colMeans(as.matrix(gibbs))) / se), 4.5)
  # A singular sigma, and a bound with lower == upper: both engines agree.
  v <- c(1, 1, 0)
  for (make in list(function() tmvn_sampler(c(0, 0, 0), diag(3) + outer(v, v) - diag(c(0, 0, 1)),
                                            A = rbind(c(1, -1, 0)), b = 0.5, lower = c(-1, -Inf, -Inf)),
                    function() tmvn_sampler(c(0, 0, 0), S, lower = c(0, 0.3, -Inf), upper = c(Inf, 0.3, 1)))) {
    s <- make()
    set.seed(9)
    gibbs <- tmvn_draw(s, n = 6000, burnin = 100, chains = 2, method = "gibbs")
    hmc <- tmvn_draw(s, n = 6000, burnin = 100, chains = 2, method = "hmc")
    mcse <- function(f) apply(unclass(posterior::as_draws_array(f)), 3, posterior::mcse_mean)
    se <- sqrt(mcse(gibbs)^2 + mcse(hmc)^2)
    keep <- is.finite(se) & se > 0  # a variable held fixed has none
    expect_lt(max(abs(colMeans(as.matrix(hmc)) - colMeans(as.matrix(gibbs)))[keep] / se[keep]), 4.5)
    expect_lte(hmc$max_violation, 1e-9)
  }
  # Infinite degrees of freedom: the normal law, the same draws.
  normal <- tmvn_sampler(0, matrix(1), lower = 0.5)
  expect_identical(tmvn_sampler(0, matrix(1), lower = 0.5, df = Inf), normal)
  expect_error(tmvn_sampler(0, matrix(1), lower = 0.5, df = NA_real_), "`df` must not contain NA")
  # A t with 5 degrees of freedom above 0.5: its mean by integration.
  t5 <- tmvn_sampler(0, matrix(1), lower = 0.5, df = 5)
  exact <- stats::integrate(function(x) x * stats::dt(x, 5), 0.5, Inf)$value / stats::pt(0.5, 5, lower.tail = FALSE)
  set.seed(7)
  fit <- tmvn_draw(t5, n = 20000, burnin = 100, chains = 2, method = "hmc")
  expect_means(fit, exact, label = "t")
})

test_that("an HMC fit continues as one longer run, from its point alone", {
  s <- polytope_sampler()
  set.seed(8)
  whole <- tmvn_draw(s, n = 300, burnin = 20, thin = 2, chains = 2, method = "hmc")
  set.seed(8)
  part <- tmvn_draw(s, n = 100, burnin = 20, thin = 2, chains = 2, method = "hmc")
  resumed <- tmvn_continue(part, n = 200)
  expect_identical(resumed$settings$method, "hmc")
  expect_identical(draws_of(resumed), draws_of(whole))
  expect_identical(resumed$chains, whole$chains)
  # Updated to a new mean, the chains go on with the same engine.
  moved <- tmvn_continue(tmvn_update(resumed, mean = c(0, 0, 0)), n = 5)
  expect_identical(moved$settings$method, "hmc")
  expect_identical(dim(moved$draws), c(5L, 2L, 3L))
})

test_that("auto chooses by a pilot fixed by the seed, and says why", {
  # A cone whose apex the mean lies beyond: Gibbs hardly moves, HMC mixes.
  d <- 10
  set.seed(9)
  A <- matrix(rnorm(2 * d * d), 2 * d)
  e <- rep(1, d) / sqrt(d)
  A <- A * ifelse(drop(A %*% e) > 0, -1, 1)
  cone <- tmvn_sampler(double(d), diag(d), A = A, b = drop(A %*% (3 * e)))
  # (A run long enough to pilot: 1000 draws a chain are over in 5 ms.)
  set.seed(10)
  fit <- tmvn_draw(cone, n = 10000, chains = 2)
  expect_identical(fit$settings$method, "hmc")
  expect_match(fit$engine$reason, "^auto: .*(Gibbs pilot's|what Gibbs could reach)")
  set.seed(10)
  again <- tmvn_draw(cone, n = 10000, chains = 2)
  expect_identical(draws_of(again), draws_of(fit))
  # A region 12 sd out: every Gibbs move lies in the far tail, and is drawn
  # exactly, by any engine auto chooses. (Independent coordinates would be
  # drawn by inversion.)
  expect_identical(tmvn_draw(tmvn_sampler(0, matrix(1), lower = 12), n = 10, chains = 1)$settings$method,
                   "inversion")
  far <- chain_sampler(0, matrix(1), lower = 12)
  exact_mean <- 12 + 1 / (12 + 2 / (12 + 3 / 12))
  for (method in c("gibbs", "auto")) {
    set.seed(11)
    expect_no_warning(fit <- tmvn_draw(far, n = 3000, chains = 1, method = method))
    expect_means(fit, exact_mean, k = 6)
  }
  # An order cone whose start shows no far-tail move, but whose corner
  # edges' intervals begin 12 to 19 sd along their lines: the chain's watch
  # sees one, and from there it draws them exactly, in this call and after.
  d <- 200
  mu <- seq(1, -1, length.out = d)
  order <- tmvn_sampler(mu, ar1(d, 0.5), A = cbind(diag(d - 1), 0) - cbind(0, diag(d - 1)),
                        b = double(d - 1))
  expect_no_warning(fit <- without_mixing_warnings(tmvn_draw(order, n = 1000, chains = 1,
                                                             method = "gibbs", seed = 3)))
  expect_identical(fit$chains[[1]]$tails, "exact")
  expect_gt(fit$engine$exact_tail, 0.1 * fit$engine$moves)
  expect_means(fit, ar1_marginals(mu, 0.5, order = TRUE)$mean, k = 5)
  more <- without_mixing_warnings(tmvn_continue(fit, n = 10))
  expect_identical(more$chains[[1]]$tails, "exact")
  expect_gt(more$engine$exact_tail, fit$engine$exact_tail)
  # A t's Gibbs moves are made on its scaled point: 12 sd out in the
  # scale matrix's units is about 2 out on their lines, nowhere near the tail.
  t3 <- suppressWarnings(tmvn_sampler(c(0, 0), diag(2), lower = c(12, -Inf), df = 3))
  set.seed(14)
  expect_no_warning(fit <- without_mixing_warnings(tmvn_draw(t3, n = 500, chains = 1, method = "gibbs")))
  expect_identical(fit$engine$far_tail[1], 0)
  # A loop of one move a call draws its far-tail moves exactly too, on the
  # lean path as on the general one, and counts them.
  far3 <- chain_sampler(double(3), diag(3), lower = rep(15, 3))
  set.seed(15)
  loop <- tmvn_draw(far3, n = 1, burnin = 0, chains = 1, sweep = 1, method = "gibbs")
  expect_no_warning(without_mixing_warnings(for (i in 1:80) loop <- tmvn_continue(loop, n = 1)))
  expect_identical(loop$engine$exact_tail, 81)
  set.seed(15)
  long <- without_mixing_warnings(tmvn_draw(far3, n = 81, burnin = 0, chains = 1, sweep = 1, method = "gibbs"))
  expect_equal(draws_of(long), draws_of(loop), tolerance = 1e-10)
  # Too short a run to pilot, and a `sweep` only Gibbs has.
  set.seed(12)
  expect_match(tmvn_draw(cone, n = 10, burnin = 10, chains = 1)$engine$reason,
               "^auto: a run too short to pilot; HMC's draws cost [0-9.]+ times Gibbs's$")
  set.seed(12)
  expect_identical(without_mixing_warnings(tmvn_draw(cone, n = 1000, sweep = 3))$settings$method, "gibbs")
})

test_that("the Gram columns a call made serve the next calls on the same sampler, and only those", {
  # A probit model's latent step at d = 150 (AR(1) 0.5, mixed-sign
  # orthant), one draw a call.
  d <- 150
  set.seed(150)
  lower <- ifelse(runif(d) < 0.5, 0, -Inf)
  s <- tmvn_sampler(double(d), ar1(d, 0.5), lower = lower, upper = ifelse(is.finite(lower), Inf, 0))
  slotted <- function(s) sum(talvenor:::hmc_cache(s)[[4]] >= 0)
  expect_identical(slotted(s), 0L)
  set.seed(1)
  fit <- tmvn_draw(s, n = 1, burnin = 10, chains = 1, method = "hmc")
  made <- slotted(s)
  expect_gt(made, 0)
  # The loop's samplers share the cache: updates keep the rows.
  for (i in 1:5) fit <- tmvn_continue(tmvn_update(fit, mean = rep(i / 100, d)), n = 1)
  expect_gte(slotted(fit$sampler), made)
  # A sampler read back, or one with other rows under the same key, starts
  # its own; both draw as the original does.
  back <- unserialize(serialize(s, NULL))
  expect_identical(slotted(back), 0L)
  other <- s
  other$white$rows <- other$white$rows + 0
  expect_identical(slotted(other), 0L)
  draw <- function(s) tmvn_draw(s, n = 3, burnin = 2, chains = 1, method = "hmc", seed = 2)$draws
  expect_identical(draw(back), draw(s))
  # Without the cost of remaking the columns, a loop's short runs are not
  # taken from HMC for it.
  set.seed(1)
  auto <- tmvn_draw(s, n = 1, burnin = 10, chains = 1)
  expect_match(auto$engine$reason, "^auto: a run too short to pilot")
})

test_that("method is checked, and an edited engine is refused", {
  s <- polytope_sampler()
  for (bad in list("nuts", NA_character_, c("gibbs", "hmc"), 1, NULL)) {
    expect_error(tmvn_draw(s, 10, method = bad), "`method` must be \"auto\", \"gibbs\" or \"hmc\"")
    expect_error(rtmvn(10, c(0, 0), diag(2), method = bad), "`method` must be")
  }
  expect_error(tmvn_draw(s, 10, sweep = 2, method = "hmc"), "`sweep` applies to method = \"gibbs\" only")
  set.seed(13)
  fit <- without_mixing_warnings(tmvn_draw(s, 20, burnin = 5, chains = 2, method = "gibbs"))
  edits <- list(
    list(function(f) { f$settings$method <- "nuts"; f }, "settings\\$method` that names no engine"),
    list(function(f) { f$settings$method <- NULL; f }, "settings\\$method` that is not an engine's name"),
    list(function(f) { f$settings$method <- "hmc"; f }, "settings\\$sweep` that is not 1 for HMC"),
    list(function(f) { f$engine <- NULL; f }, "`engine`"),
    list(function(f) { f$engine$far_tail <- "a"; f }, "`engine\\$far_tail`"),
    list(function(f) { f$engine$exact_tail <- "a"; f }, "`engine\\$exact_tail`"),
    list(function(f) { f$engine$reason <- NULL; f }, "`engine\\$reason`")
  )
  for (e in edits) {
    bad <- e[[1]](fit)
    expect_error(tmvn_continue(bad, 5), e[[2]])
    expect_error(print(bad), e[[2]])
  }
  x <- rtmvn(50, c(0, 0), diag(2), lower = c(0, 0), method = "hmc", burnin = 5)
  expect_identical(attr(x, "method"), "hmc")
})
