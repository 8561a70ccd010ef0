# The step of a Gibbs loop, tmvn_continue(tmvn_update(fit, mean = ...), n =
# 1), runs on a lean path in the binding. It must give the fit the general
# path gives, field for field, but for the times it measured.

without_time <- function(fit) {
  fit <- unclass(fit)
  fit$time <- NULL
  fit
}

general_step <- function(fit, mean, n = 1) {
  moved <- talvenor:::update_fit_general(fit, mean, NULL, NULL, NULL)
  list(moved = moved, continued = talvenor:::continue_fit(moved, n))
}

loop_cases <- list(
  orthant = function() tmvn_sampler(double(6), ar1(6, 0.5), lower = c(0, -Inf, 0, -Inf, 0, -Inf),
                                    upper = c(Inf, 0, Inf, 0, Inf, 0)),
  polytope = function() polytope_sampler(),
  precision = function() tmvn_sampler(double(3), precision = solve(ar1(3, 0.6)),
                                      A = rbind(c(1, 1, 1)), b = 1),
  t = function() polytope_sampler(df = 5)
)

test_that("the lean step gives the general path's fits, for either engine", {
  for (name in names(loop_cases)) for (method in c("gibbs", "hmc")) {
    s <- loop_cases[[name]]()
    set.seed(11)
    fit <- tmvn_draw(s, n = 3, burnin = 5, chains = 2, method = method)
    means <- matrix(rnorm(4 * s$dim, sd = 0.3), 4)
    lean <- fit
    general <- fit
    for (i in 1:4) {
      moved <- tmvn_update(lean, mean = means[i, ])
      lean <- tmvn_continue(moved, n = 2)
      g <- general_step(general, means[i, ], n = 2)
      general <- g$continued
      expect_identical(without_time(moved), without_time(g$moved), label = paste(name, method, "update"))
      expect_identical(without_time(lean), without_time(general), label = paste(name, method, "continue"))
    }
    expect_identical(lean$time$chains > 0, c(TRUE, TRUE))
  }
})

test_that("a d x 1 matrix mean, as X %*% beta gives, is one mean for all chains", {
  s <- loop_cases$polytope()
  set.seed(2)
  fit <- tmvn_draw(s, n = 1, burnin = 5, chains = 2)
  X <- diag(3)
  expect_identical(tmvn_update(fit, mean = X %*% c(0.1, 0, 0.2))$sampler$mean, c(0.1, 0, 0.2))
})

test_that("a mean for each chain moves each chain to its own law, and back", {
  s <- loop_cases$orthant()
  set.seed(5)
  fit <- tmvn_draw(s, n = 1, burnin = 5, chains = 3)
  means <- cbind(rep(-2, 6), rep(0, 6), rep(2, 6))
  each <- tmvn_update(fit, mean = means)
  expect_identical(lapply(each$chains, `[[`, "mean"), list(means[, 1], means[, 2], means[, 3]))
  # Each chain keeps its point in the original coordinates.
  x_of <- function(s, z, mu) drop(mu + crossprod(s$covariance$to_original, z))
  for (j in 1:3) {
    expect_equal(x_of(s, each$chains[[j]]$state, means[, j]),
                 x_of(s, fit$chains[[j]]$state, s$mean), tolerance = 1e-12)
  }
  # The general path, run for the long continuation, draws each chain
  # around its own mean as the lean one does.
  long <- tmvn_continue(each, n = 3000)
  short <- each
  for (i in 1:5) short <- tmvn_continue(short, n = 1)
  expect_identical(short$draws[1, , ], long$draws[1, , ])
  # Chains 1 and 3 against samplers made with their means.
  centre <- apply(long$draws, c(2, 3), mean)
  for (j in c(1, 3)) {
    own <- tmvn_draw(tmvn_update(s, mean = means[, j]), n = 3000, chains = 1)
    expect_equal(centre[j, ], colMeans(own$draws[, 1, ]), tolerance = 0.15)
  }
  expect_true(all(centre[1, ] < centre[3, ]))
  # One mean again: every chain shares it.
  back <- tmvn_update(long, mean = double(6))
  expect_null(back$chains[[1]]$mean)
  expect_identical(back$sampler$mean, double(6))
  expect_error(tmvn_update(fit, mean = means[, 1:2]), "6 x 3 matrix with a mean for each chain")
  # Bounds for each chain, as cut points drawn for each chain of an ordinal
  # probit would be: each chain keeps its own mean and takes its own bounds.
  # (Lowered, so that every chain's point stays inside.)
  lows <- cbind(c(-0.5, -Inf, 0, -Inf, 0, -Inf), c(0, -Inf, -1, -Inf, 0, -Inf), c(0, -Inf, 0, -Inf, 0, -Inf))
  own <- tmvn_continue(tmvn_update(each, lower = lows), n = 2000)
  expect_identical(lapply(own$chains, `[[`, "mean"), list(means[, 1], means[, 2], means[, 3]))
  for (j in 1:3) {
    finite <- is.finite(lows[, j])
    expect_true(all(t(own$draws[, j, finite]) >= lows[finite, j]))
  }
  expect_lt(min(own$draws[, 2, 3]), -0.5)
  expect_gte(min(own$draws[, 3, 3]), 0)
  # A vector then goes to every chain, which keeps the rest of its law.
  again <- tmvn_update(own, upper = c(Inf, 0, Inf, 0, Inf, -0.01))
  expect_identical(again$chains[[2]]$mean, means[, 2])
  expect_true(all(tmvn_continue(again, n = 50)$draws[, , 6] <= -0.01))
  # A chain its own new bounds leave outside cannot start again elsewhere.
  expect_error(tmvn_update(own, lower = cbind(rep(c(5, -Inf), 3), lows[, 2:3])),
               "state of chain 1 lies outside its updated region")
  expect_error(tmvn_update(own, lower = cbind(c(0, 1, 0, 1, 0, 1), lows[, 2:3])),
               "for chain 1: `lower\\[2\\]` is finite where")
  edited <- own
  edited$chains[[3]]$b <- edited$chains[[3]]$b[-1]
  expect_error(tmvn_continue(edited, 1), "chains\\[\\[3\\]\\]\\$b")
  # A row of A that no chain can bind is checked for each chain's mean too.
  zero_row <- tmvn_sampler(c(0, 0, 0), ar1(3, 0.5), A = rbind(c(1, 1, 0), c(0, 0, 0)), b = c(1.5, 1))
  set.seed(6)
  two <- tmvn_draw(zero_row, n = 2, chains = 2)
  expect_identical(lapply(tmvn_update(two, mean = cbind(c(0.1, 0, 0), c(0, 0.1, 0)))$chains, `[[`, "mean"),
                   list(c(0.1, 0, 0), c(0, 0.1, 0)))
})

test_that("the lean step declines what it does not handle, and the general path handles it", {
  s <- loop_cases$polytope()
  set.seed(3)
  fit <- tmvn_draw(s, n = 2, burnin = 5, chains = 2)
  # Names put in the sampler's order; integers; a mean far out warns.
  named <- c(x3 = 0, x1 = 0.1, x2 = 0)
  names(named) <- s$variables[c(3, 1, 2)]
  expect_identical(tmvn_update(fit, mean = named)$sampler$mean, c(0.1, 0, 0))
  expect_identical(tmvn_update(fit, mean = c(0L, 1L, 0L))$sampler$mean, c(0, 1, 0))
  # An edited state: the general path's error, naming it.
  edited <- fit
  edited$chains[[2]]$state <- c(100, 100, 100)
  expect_error(tmvn_continue(edited, n = 1), "chains\\[\\[2\\]\\]\\$state")
  expect_error(tmvn_update(edited, mean = c(0, 0, 0)), "outside")
  # Bounds' indices that pass the variables are refused, not read.
  orthant <- tmvn_draw(loop_cases$orthant(), n = 2, chains = 1)
  edited <- orthant
  edited$sampler$constraints$bounds_of <- 100L
  edited$sampler$constraints$lower <- c(1L, 3L, 100L)
  expect_error(tmvn_update(edited, mean = double(6)), "malformed `constraints`")
  edited <- fit
  edited$chains[[1]]$mean <- c(1, NA, 1)
  expect_error(tmvn_continue(edited, n = 1), "chains\\[\\[1\\]\\]\\$mean")
  # A session that never drew keeps no generator state.
  had <- get(".Random.seed", globalenv())
  rm(".Random.seed", envir = globalenv())
  more <- tmvn_continue(fit, n = 1)
  expect_false(exists(".Random.seed", globalenv()))
  assign(".Random.seed", had, globalenv())
  expect_identical(without_time(more), without_time(talvenor:::continue_fit(fit, 1)))
  # The session's generator is left as it was.
  before <- get(".Random.seed", globalenv())
  tmvn_continue(tmvn_update(fit, mean = c(0, 0.1, 0)), n = 1)
  expect_identical(get(".Random.seed", globalenv()), before)
})

test_that("summary() of an updated fit says that its draws were dropped", {
  set.seed(4)
  fit <- tmvn_update(tmvn_draw(loop_cases$polytope(), n = 2, chains = 1), mean = c(0, 0, 0))
  expect_error(summary(fit), "tmvn_update\\(\\) dropped them")
})

test_that("short continuations of a long fit pile their draws, as the general path would copy them", {
  s <- loop_cases$polytope()
  set.seed(21)
  # Short chains, which the mixing warning rightly calls unmixed.
  fit <- without_mixing_warnings(tmvn_draw(s, n = 40, burnin = 5, chains = 2, method = "gibbs"))
  sizes <- c(1, 3, 1, 1, 2, 40, 1, 1, 1, 5)
  lean <- general <- fit
  set.seed(22)
  for (n in sizes) lean <- without_mixing_warnings(tmvn_continue(lean, n))
  set.seed(22)
  for (n in sizes) general <- talvenor:::continue_fit(general, n)
  expect_identical(without_time(lean), without_time(general))
  # A piled fit saved and read back holds the same draws, and goes on alike.
  back <- unserialize(serialize(lean, NULL))
  expect_identical(back$draws, lean$draws)
  set.seed(23)
  one <- tmvn_continue(lean, 4)
  set.seed(23)
  expect_identical(tmvn_continue(back, 4)$draws, one$draws)
  # A continuation shares the draws of the fit it continues: editing that
  # fit's draws afterwards, read before or not, leaves its own as they were.
  for (read_first in c(FALSE, TRUE)) {
    old <- tmvn_continue(fit, 2)
    if (read_first) invisible(old$draws[1, 1, 1])
    newer <- tmvn_continue(old, 1)
    expected <- unclass(newer$draws)[, , ]
    old$draws[1, 1, 1] <- 99
    expect_identical(unclass(newer$draws)[, , ], expected)
  }
})

test_that("the lean paths accept and refuse exactly the odd arguments the general path does", {
  # A sealed fit takes the lean path; the same fit read back (unsealed)
  # takes the general one. Each odd value must meet the same error, or
  # give the same draws.
  odd <- list(TRUE, 2L, 2.5, -1, NA, NaN, Inf, "2", c(a = 2), matrix(2), list(2), 1e10, Sys.Date(),
              factor("a"), as.difftime(2, units = "secs"), 2 + 0i, structure(2, class = "foo"),
              structure(2, class = "integer64"), 0, NULL, integer(0))
  # The value for each of two variables, keeping the value's kind.
  both <- function(v) {
    if (is.list(v) || length(v) != 1) return(v)
    w <- v
    w[2] <- v
    if (is.matrix(v)) dim(w) <- c(2, 1)
    w
  }
  outcome <- function(code) {
    r <- tryCatch(suppressWarnings(code), error = conditionMessage)
    if (is.character(r)) r else unclass(r)[c("draws", "chains")]
  }
  samplers <- list(box = tmvn_sampler(c(0, 0), ar1(2, 0.5), lower = c(-1, -1), upper = c(1, 1)),
                   rows = tmvn_sampler(c(0, 0), ar1(2, 0.5), A = rbind(c(1, 1)), b = 1))
  calls <- list(
    continue = function(f, s, v) tmvn_continue(f, n = v),
    draw = function(f, s, v) tmvn_draw(s, n = v, chains = 1, seed = 2),
    mean = function(f, s, v) tmvn_update(f, mean = both(v)),
    one_mean = function(f, s, v) tmvn_update(f, mean = v),
    sampler_mean = function(f, s, v) tmvn_update(s, mean = both(v)),
    lower = function(f, s, v) tmvn_update(f, lower = v),
    b = function(f, s, v) tmvn_update(f, b = v))
  for (kind in names(samplers)) {
    s <- samplers[[kind]]
    fit <- tmvn_draw(s, n = 3, burnin = 5, chains = 2, method = "gibbs", seed = 1)
    read <- unserialize(serialize(fit, NULL))
    s_read <- unserialize(serialize(s, NULL))
    for (i in seq_along(odd)) for (call in names(calls)) {
      lean <- outcome(calls[[call]](fit, s, odd[[i]]))
      general <- outcome(calls[[call]](read, s_read, odd[[i]]))
      expect_identical(lean, general, label = paste(kind, call, deparse(odd[[i]])))
    }
  }
})
