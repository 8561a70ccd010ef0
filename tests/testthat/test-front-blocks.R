# Problems that split into independent blocks: each block drawn by its own
# sampler, the draws those of the joint law. The problems here are small,
# which the sampler would draw as one: they are split on purpose.

blocked <- function(...) talvenor:::blocks_apart_sampler(...)

# Two correlated blocks, a pair of independent variables, and a variable
# tied to the first block by a row of A.
block_problem <- function(coupled = FALSE) {
  S <- matrix(0, 7, 7)
  S[1:3, 1:3] <- ar1(3, 0.6)
  S[4:5, 4:5] <- ar1(2, -0.5)
  diag(S)[6:7] <- c(1, 4)
  list(mean = c(0.2, -0.1, 0, 1, -1, 0.5, 0), sigma = S,
       lower = c(0, -Inf, -1, 0, -Inf, 0, -Inf), upper = c(Inf, 1, Inf, Inf, 0, Inf, 2),
       A = if (coupled) rbind(c(1, 0, 0, 0, 0, 0, 1)), b = if (coupled) 1)
}

test_that("a problem splits into its independent blocks, and a shared row joins them", {
  s <- do.call(blocked, block_problem())
  expect_identical(lapply(s$blocks, `[[`, "index"), list(1:3, 4:5, 6:7))
  expect_identical(vapply(s$blocks, function(b) is.null(b$sampler$independent), TRUE),
                   c(TRUE, TRUE, FALSE))
  coupled <- do.call(blocked, block_problem(coupled = TRUE))
  expect_identical(lapply(coupled$blocks, `[[`, "index"), list(c(1:3, 7L), 4:5, 6L))
  expect_identical(coupled$blocks[[1]]$rows_A, 1L)
  # Through D as well, and rows of zeros are checked, not kept.
  D <- rbind(c(1, 1, 0), c(0, 0, 1), c(0, 0, 0))
  viaD <- blocked(c(0, 0, 0), diag(3), D = D, lower = c(0, -1, -1), upper = c(Inf, 1, 1))
  expect_identical(lapply(viaD$blocks, `[[`, "index"), list(1:2, 3L))
  expect_error(blocked(c(0, 0, 0), diag(3), D = D, lower = c(0, -1, 1), upper = c(Inf, 1, 2)),
               "row 3 of `D` is zero")
  # What couples everything, or asks for a chain, keeps one sampler.
  for (args in list(c(block_problem(), df = 5), c(block_problem(), directions = "coordinate"),
                    c(block_problem(), list(start = c(0.5, 0, 0, 0.5, -0.5, 0.5, 0))))) {
    expect_null(do.call(blocked, args)$blocks)
  }
  # Left to the rule, a problem this small is drawn as one.
  expect_null(do.call(tmvn_sampler, block_problem())$blocks)
  expect_output(print(s), "7 variables in 3 independent blocks")
})

test_that("blocks draw the joint law: their moments are those of the joint sampler and exact", {
  cs <- block_problem()
  s <- do.call(blocked, cs)
  set.seed(21)
  fit <- tmvn_draw(s, n = 6000, chains = 2)
  # Blocked by its sampler's structure, not by a method of its own: it
  # records the method asked, and each block's part its engine.
  expect_identical(fit$settings$method, "auto")
  expect_identical(vapply(fit$parts, function(p) p$settings$method, "")[3], "inversion")
  joint <- tmvn_draw(do.call(chain_sampler, cs), n = 6000, chains = 2)
  exact <- tmvtnorm::mtmvnorm(cs$mean, cs$sigma, lower = cs$lower, upper = cs$upper)
  x <- as.matrix(fit)
  for (draws in list(x, as.matrix(joint))) {
    mcse <- apply(draws, 2, posterior::mcse_mean)
    expect_true(all(abs(colMeans(draws) - exact$tmean) < 5 * mcse))
  }
  expect_equal(unname(cov(x)), exact$tvar, tolerance = 0.05)
  expect_true(all(t(x) >= cs$lower & t(x) <= cs$upper))
  expect_output(print(fit), "3 independent blocks: .*by inversion \\(2 variables\\)")
  # A block coupled by A against rejection from the unrestricted law.
  coupled <- block_problem(coupled = TRUE)
  set.seed(22)
  z <- mvtnorm::rmvnorm(4e5, coupled$mean, coupled$sigma)
  keep <- apply(t(z) >= coupled$lower & t(z) <= coupled$upper, 2, all) & z[, 1] + z[, 7] <= 1
  drawn <- as.matrix(tmvn_draw(do.call(blocked, coupled), n = 6000, chains = 2))
  mcse <- apply(drawn, 2, posterior::mcse_mean)
  expect_true(all(abs(colMeans(drawn) - colMeans(z[keep, ])) < 5 * mcse + 0.01))
})

test_that("blocks continue, update and are refused when edited", {
  # Short runs on purpose: their mixing is not what is tested.
  withr::local_options(talvenor.warn_mixing = FALSE)
  s <- do.call(blocked, block_problem())
  set.seed(23)
  long <- tmvn_draw(s, n = 40, chains = 2, method = "gibbs")
  set.seed(23)
  short <- tmvn_continue(tmvn_draw(s, n = 15, chains = 2, method = "gibbs"), 25)
  # Each block resumes as one longer run: its draws agree to rounding.
  expect_equal(draws_of(short), draws_of(long), tolerance = 1e-10)
  expect_identical(short$settings$n, 40L)
  # A new mean, b or bounds go to the blocks they bear on.
  # (A chain the new bounds leave outside restarts, with the warning tested
  # for unsplit fits.)
  moved <- suppressWarnings(tmvn_update(long, mean = rep(0, 7), lower = c(0.5, -Inf, -2, 0.1, -Inf, 1, -Inf)))
  expect_identical(dim(moved$draws), c(0L, 2L, 7L))
  more <- tmvn_continue(moved, 30)
  expect_true(all(more$draws[, , 1] >= 0.5 & more$draws[, , 6] >= 1))
  expect_identical(talvenor:::blocks_mean(more$sampler), rep(0, 7))
  one <- tmvn_update(s, lower = 0.25)
  expect_identical(one$blocks[[3]]$sampler$independent$lower, c(0.25, -Inf))
  coupled <- do.call(blocked, block_problem(coupled = TRUE))
  expect_identical(tmvn_update(coupled, b = 3)$blocks[[1]]$sampler$constraints$b[1], 3)
  expect_error(tmvn_update(coupled, b = c(1, 2)), "`b` must have length 1")
  expect_error(tmvn_update(s, b = 1), "no constraints `A x <= b`")
  # Edits to the sampler or to a part are refused, naming them.
  bad <- s
  bad$blocks[[2]]$index <- 5:6
  expect_error(tmvn_draw(bad, n = 5), "malformed `blocks`")
  edited <- long
  edited$parts[[1]]$chains[[1]]$state <- c(50, 50, 50)
  expect_error(tmvn_continue(edited, 5), "`parts\\[\\[1\\]\\]`")
  edited <- long
  edited$draws <- edited$draws[, , -1]
  expect_error(tmvn_continue(edited, 5), "`draws`")
  # Its method is the one asked of its blocks; an earlier version's
  # "blocks" still continues.
  edited <- long
  edited$settings$method <- "nuts"
  expect_error(tmvn_continue(edited, 5), "`settings`")
  edited$settings$method <- "blocks"
  expect_identical(dim(tmvn_continue(edited, 5)$draws), c(45L, 2L, 7L))
  # The fit reads as any other.
  expect_identical(posterior::nvariables(posterior::as_draws_array(long)), 7L)
  expect_identical(dim(summary(long)), c(7L, 9L))
})
