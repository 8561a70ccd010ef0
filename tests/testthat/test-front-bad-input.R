# Every bad input a user can give is an R error that names the argument, and
# nothing is drawn: R's generator is left exactly as it was.

test_that("bad input is refused with an error naming the argument, before anything is drawn", {
  S <- ar1(2, 0.5)
  A <- rbind(c(1, 1), c(-1, 1))
  b <- c(1, 1)
  s <- tmvn_sampler(c(0, 0), S, A = A, b = b)
  set.seed(1)
  fit <- tmvn_draw(s, n = 10, burnin = 0, chains = 2)
  white <- list(state = c(0, 0), constraint_values = c(-1, -1), directions = diag(2),
                rates = A, n_samples = 5)
  bad_white <- function(...) do.call(tmvn_sample_white, modifyList(white, list(...)))

  cases <- list(
    # preparing
    list(quote(tmvn_sampler("a", S)), "`mean` must be numeric"),
    list(quote(tmvn_sampler(c(0, NA), S)), "`mean` must not contain"),
    list(quote(tmvn_sampler(c(0, Inf), S)), "`mean` must not contain"),
    list(quote(tmvn_sampler(double(0), S)), "`mean` must have at least one"),
    list(quote(tmvn_sampler(c(0, 0))), "exactly one of `sigma` and `precision`"),
    list(quote(tmvn_sampler(c(0, 0), S, precision = S)), "exactly one of `sigma` and `precision`"),
    list(quote(tmvn_sampler(c(0, 0), diag(3))), "`sigma` must have 2 rows"),
    list(quote(tmvn_sampler(c(0, 0), "S")), "`sigma` must be a numeric matrix"),
    list(quote(tmvn_sampler(c(0, 0), matrix(c(1, 0.5, 0.4, 1), 2))), "`sigma` must be symmetric"),
    list(quote(tmvn_sampler(c(0, 0), matrix(c(1, 2, 2, 1), 2))), "`sigma` must be positive definite"),
    list(quote(tmvn_sampler(c(0, 0), precision = matrix(c(1, NaN, NaN, 1), 2))), "`precision` must not contain"),
    list(quote(tmvn_sampler(c(0, 0), precision = matrix(0, 2, 2))), "`precision` must be positive definite"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A)), "give both `A` and `b`"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A[, 1, drop = FALSE], b = b)), "`A` must have 2 columns"),
    list(quote(tmvn_sampler(c(0, 0), S, A = c(1, 1), b = 1)), "`A` must be a numeric matrix"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A, b = 1)), "`b` must have length 2"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A, b = c(1, NA))), "`b` must not contain"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A, b = c(1, Inf))), "`b` must not contain"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A * NA, b = b)), "`A` must not contain"),
    list(quote(tmvn_sampler(c(0, 0), S, lower = c(0, NA))), "`lower` must not contain NA"),
    list(quote(tmvn_sampler(c(0, 0), S, lower = c(0, NaN))), "`lower` must not contain NA"),
    list(quote(tmvn_sampler(list(0, 0), S)), "`mean` must be numeric"),
    list(quote(tmvn_sampler(factor(c("a", "b")), S)), "`mean` must be numeric"),
    list(quote(tmvn_sampler(c(0, 0), as.data.frame(S))), "`sigma` must be a numeric matrix"),
    list(quote(tmvn_sampler(c(0, 0), S, start = data.frame(a = 0, b = 0))), "`start` must be a numeric matrix"),
    list(quote(tmvn_sampler(c(0, 0), S, upper = c(1, 2, 3))), "`upper` must have length 1 or 2"),
    list(quote(tmvn_sampler(c(0, 0), S, lower = 1, upper = 0)), "`lower\\[1\\]` is above `upper\\[1\\]`"),
    list(quote(tmvn_sampler(c(0, 0), S, lower = Inf)), "`lower` must not be \\+Inf"),
    list(quote(tmvn_sampler(c(0, 0), S, A = rbind(c(1, 1), c(-1, -1)), b = c(-1, -1))), "region is empty"),
    list(quote(tmvn_sampler(c(0, 0), S, A = rbind(c(1, 0), c(-1, 0)), b = c(1, -1))), "no interior"),
    list(quote(tmvn_sampler(c(0, 0), S, A = rbind(c(0, 0)), b = -1)), "region is empty"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A, b = b, start = c(5, 5))), "`start` violates .* row 1 of `A`"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A, b = b, start = c(0, 0, 0))), "`start` must have length 2"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A, b = b, start = rbind(c(0, 0), c(0, 3)))), "row 2 of `start` violates"),
    list(quote(tmvn_sampler(c(0, 0), S, upper = 1, start = c(0, 2))), "`upper\\[2\\]`"),
    list(quote(tmvn_sampler(c(0, 0), S, directions = "diagonal")), "`directions` must be"),
    list(quote(tmvn_sampler(c(0, 0), S, directions = matrix(1:2, 2, 1))), "`directions` must span"),
    list(quote(tmvn_sampler(c(0, 0), S, directions = cbind(c(1, 0), c(0, 0)))), "`directions` must not contain a zero"),
    list(quote(tmvn_sampler(c(0, 0), S, directions = diag(3))), "`directions` must have 2 rows"),
    list(quote(tmvn_sampler(c(0, 0), S, directions = "random", n_directions = 0)), "`n_directions` must be at least 1"),
    list(quote(tmvn_sampler(c(0, 0), S, n_directions = 3)), "`n_directions` applies to"),
    # drawing
    list(quote(tmvn_draw(list(), 10)), "`sampler` must be a tmvn_sampler"),
    list(quote(tmvn_draw(s, 0)), "`n` must be at least 1"),
    list(quote(tmvn_draw(s, -5)), "`n` must be at least 1"),
    list(quote(tmvn_draw(s, 2.5)), "`n` must be a single whole number"),
    list(quote(tmvn_draw(s, 2^31)), "`n` must fit a 32-bit integer"),
    list(quote(tmvn_draw(s, NA)), "`n` must be a single whole number"),
    list(quote(tmvn_draw(s, "10")), "`n` must be a single whole number"),
    list(quote(tmvn_draw(s, c(10, 20))), "`n` must be a single whole number"),
    list(quote(tmvn_draw(s, TRUE)), "`n` must be a single whole number"),
    list(quote(tmvn_draw(s, 1e10)), "`n` must fit a 32-bit integer"),
    list(quote(tmvn_draw(s, 10, chains = 2^31)), "`chains` must fit a 32-bit integer"),
    list(quote(tmvn_draw(s, 10, sweep = NA)), "`sweep` must be a single whole number"),
    list(quote(tmvn_draw(s, 10, memory_limit = NaN)), "`memory_limit` must be a positive number"),
    list(quote(tmvn_draw(s, 10, burnin = -1)), "`burnin` must be at least 0"),
    list(quote(tmvn_draw(s, 10, burnin = 0.5)), "`burnin` must be a single whole number"),
    list(quote(tmvn_draw(s, 10, burnin = 2^31)), "`burnin` must fit a 32-bit integer"),
    list(quote(tmvn_draw(s, 10, thin = 0)), "`thin` must be at least 1"),
    list(quote(tmvn_draw(s, 10, thin = -2)), "`thin` must be at least 1"),
    list(quote(tmvn_draw(s, 10, thin = 1.5)), "`thin` must be a single whole number"),
    list(quote(tmvn_draw(s, 10, thin = 2^31)), "`thin` must fit a 32-bit integer"),
    list(quote(tmvn_draw(s, 10, thin = 2^20, sweep = 2^12)), "`thin` x `sweep`"),
    list(quote(tmvn_draw(s, 10, chains = 0)), "`chains` must be at least 1"),
    list(quote(tmvn_draw(s, 10, sweep = 0)), "`sweep` must be at least 1"),
    list(quote(tmvn_draw(s, 10, memory_limit = 0)), "`memory_limit` must be a positive number"),
    list(quote(tmvn_draw(s, 10, memory_limit = "big")), "`memory_limit` must be a positive number"),
    list(quote(tmvn_draw(s, 10, memory_limit = 64)), "`memory_limit` is too small"),
    list(quote(tmvn_draw(tmvn_sampler(c(0, 0), S, A = A, b = b, start = rbind(c(0, 0), c(0.1, 0))), 10, chains = 3)),
         "`start` has 2 rows"),
    list(quote(tmvn_continue(s, 10)), "`fit` must be a tmvn_fit"),
    list(quote(tmvn_continue(fit, 0)), "`n` must be at least 1"),
    list(quote(tmvn_update(fit, mean = c(1, 1))), "`sampler` must be a tmvn_sampler"),
    list(quote(tmvn_update(s, mean = 1)), "`mean` must have length 2"),
    list(quote(tmvn_update(s, b = c(1, NA))), "`b` must not contain"),
    list(quote(tmvn_update(s, b = 1)), "`b` must have length 2"),
    # the low-level wrapper
    list(quote(bad_white(state = c(0, NA))), "`state` must not contain"),
    list(quote(bad_white(state = "a")), "`state` must be numeric"),
    list(quote(bad_white(constraint_values = c(-1, Inf))), "`constraint_values` must not contain"),
    list(quote(bad_white(constraint_values = c(-1, 0.5))), "`state` is not feasible: constraint 2"),
    list(quote(bad_white(directions = diag(3))), "`directions` must have 2 rows"),
    list(quote(bad_white(directions = matrix(0, 2, 0))), "`directions` must have at least one column"),
    list(quote(bad_white(directions = c(1, 0))), "`directions` must be a numeric matrix"),
    list(quote(bad_white(rates = A[1, , drop = FALSE])), "`rates` must have 2 rows"),
    list(quote(bad_white(rates = cbind(A, 1))), "`rates` must have 2 columns"),
    list(quote(bad_white(rates = A * NaN)), "`rates` must not contain"),
    list(quote(bad_white(n_samples = -1)), "`n_samples` must be at least 0"),
    list(quote(bad_white(n_samples = 1.5)), "`n_samples` must be a single whole number"),
    list(quote(bad_white(n_burnin = 2^31)), "`n_burnin` must fit a 32-bit integer"),
    list(quote(bad_white(n_burnin = 2^31 - 1, n_samples = 1)), "`n_burnin` \\+ `n_samples` must fit"),
    list(quote(bad_white(n_samples = 2^30 + 1)), "`n_samples` x length\\(`state`\\)"),
    list(quote(bad_white(tolerance = NA_real_)), "`tolerance` must not contain"),
    list(quote(bad_white(tolerance = "small")), "`tolerance` must be numeric")
  )
  for (case in cases) {
    set.seed(99)
    seed <- .Random.seed
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
    expect_identical(.Random.seed, seed, label = paste("generator after", deparse(case[[1]])))
  }
})
