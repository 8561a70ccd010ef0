# The native routine against the plain R reading of the sampler, bit for bit.

test_that("the routine agrees bit for bit with the plain R sampler", {
  cases <- list(
    list(d = 1, m = 2, k = 1, burnin = 0, n = 200),
    list(d = 2, m = 3, k = 4, burnin = 7, n = 100),
    list(d = 5, m = 20, k = 10, burnin = 0, n = 100),
    list(d = 10, m = 4, k = 20, burnin = 30, n = 50),
    list(d = 20, m = 60, k = 40, burnin = 0, n = 30),
    list(d = 3, m = 0, k = 3, burnin = 5, n = 50)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    p <- random_polytope(cs$d, cs$m, cs$k, seed = i)
    got <- run_problem(p, cs$burnin, cs$n, seed = 100 + i)
    want <- oracle_white(p, cs$burnin, cs$n, seed = 100 + i)
    label <- sprintf("d = %d, m = %d", cs$d, cs$m)
    expect_identical(got$samples, want$samples, label = label)
    expect_identical(got$state, want$state, label = label)
    expect_identical(got$constraint_values, want$constraint_values, label = label)
  }
})

test_that("far tails, straddling intervals and clamped starts follow the same arithmetic", {
  # One dimension, x in [lo, hi] written as x - hi <= 0 and lo - x <= 0,
  # started at x0, which may lie slightly outside (the clamp then acts).
  intervals <- list(
    c(lo = 12, hi = 1e12, x0 = 13),     # right tail, untruncated
    c(lo = 11, hi = 11.2, x0 = 11.1),   # right tail, truncated
    c(lo = -1e12, hi = -15, x0 = -16),  # left tail
    c(lo = 5, hi = 20, x0 = 6),         # straddles the cutoff
    c(lo = -20, hi = -5, x0 = -6),
    c(lo = 0, hi = 1, x0 = 0.5),        # lower bound exactly 0
    c(lo = -1, hi = 10, x0 = 1),
    c(lo = 1, hi = 2, x0 = 2 + 1e-9),   # start just above the interval
    c(lo = 1, hi = 2, x0 = 1 - 1e-9)    # start just below it
  )
  for (iv in intervals) {
    p <- list(state = iv[["x0"]],
              constraint_values = c(iv[["x0"]] - iv[["hi"]], iv[["lo"]] - iv[["x0"]]),
              directions = matrix(1), rates = matrix(c(1, -1), 2, 1))
    label <- sprintf("[%g, %g]", iv[["lo"]], iv[["hi"]])
    got <- run_problem(p, 0, 300, seed = 7)
    want <- oracle_white(p, 0, 300, seed = 7)
    expect_identical(got$samples, want$samples, label = label)
    expect_identical(got$constraint_values, want$constraint_values, label = label)
  }
})

test_that("with no dimensions the constraint values still move and nothing is recorded", {
  p <- list(state = double(0), constraint_values = c(-1, -2),
            directions = matrix(0, 0, 1), rates = matrix(c(0.5, -2), 2, 1))
  got <- run_problem(p, 0, 10, seed = 3)
  want <- oracle_white(p, 0, 10, seed = 3)
  expect_identical(got$constraint_values, want$constraint_values)
  expect_false(identical(got$constraint_values, p$constraint_values))
  expect_length(got$samples, 0)
})
