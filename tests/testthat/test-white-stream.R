# How the routine uses R's generator and lays out its output.

test_that("set.seed() followed by the same call reproduces it", {
  p <- random_polytope(d = 3, m = 6, n_directions = 5, seed = 1)
  first <- run_problem(p, 10, 50, seed = 42)
  second <- run_problem(p, 10, 50, seed = 42)
  expect_identical(first, second)
  expect_false(identical(first$samples, run_problem(p, 10, 50, seed = 43)$samples))
})

test_that("a chain split into two calls equals one call, bit for bit", {
  p <- random_polytope(d = 3, m = 6, n_directions = 5, seed = 2)
  whole <- run_problem(p, 0, 70, seed = 5)

  set.seed(5)
  head <- dot_c_white(p$state, p$constraint_values, p$directions, p$rates, 0, 30)
  tail <- dot_c_white(head$state, head$constraint_values, p$directions, p$rates, 0, 40)

  expect_identical(c(head$samples, tail$samples), whole$samples)
  expect_identical(tail$state, whole$state)
  expect_identical(tail$constraint_values, whole$constraint_values)
})

test_that("burn-in runs unrecorded and each column is the state after its own move", {
  p <- random_polytope(d = 4, m = 8, n_directions = 6, seed = 3)
  all <- matrix(run_problem(p, 0, 25, seed = 9)$samples, nrow = 4)
  late <- run_problem(p, 10, 15, seed = 9)
  expect_identical(matrix(late$samples, nrow = 4), all[, 11:25])
  expect_identical(late$state, all[, 25])
  # The starting point is never recorded, not even with no burn-in.
  expect_false(any(apply(all, 2, identical, p$state)))
})

test_that("burn-in alone moves the chain and leaves the samples untouched", {
  p <- random_polytope(d = 2, m = 4, n_directions = 3, seed = 4)
  set.seed(8)
  out <- dot_c_white(p$state, p$constraint_values, p$directions, p$rates,
                    n_burnin = 20, n_samples = 0, samples = c(42, 42))
  expect_identical(out$samples, c(42, 42))
  expect_false(identical(out$state, p$state))
  expect_identical(out$state, run_problem(p, 0, 20, seed = 8)$state)
})

test_that("counts that cannot be honoured leave every array and the generator alone", {
  p <- random_polytope(d = 2, m = 3, n_directions = 2, seed = 6)
  int_max <- .Machine$integer.max
  cases <- list(
    "no directions"        = list(n_directions = 0L),
    "negative directions"  = list(n_directions = -1L),
    "negative constraints" = list(n_constraints = -1L),
    "negative dimensions"  = list(n_dims = -1L),
    "negative burn-in"     = list(n_burnin = -1L),
    "negative samples"     = list(n_samples = -1L),
    "sum beyond 32 bits"   = list(n_burnin = int_max, n_samples = 1L),
    "both beyond 32 bits"  = list(n_burnin = int_max, n_samples = int_max),
    "nothing to do"        = list(n_burnin = 0L, n_samples = 0L)
  )
  sentinel <- rep(42, 2 * 3)
  reference <- run_problem(p, 0, 3, seed = 10)
  for (case in names(cases)) {
    args <- modifyList(list(state = p$state, constraint_values = p$constraint_values,
                            directions = p$directions, rates = p$rates,
                            n_burnin = 0L, n_samples = 3L, samples = sentinel),
                       cases[[case]])
    set.seed(10)
    out <- do.call(dot_c_white, args)
    expect_identical(out$state, p$state, label = case)
    expect_identical(out$constraint_values, p$constraint_values, label = case)
    expect_identical(out$samples, sentinel, label = case)
    # Had the call drawn, this call would continue from a later stream point.
    after <- dot_c_white(p$state, p$constraint_values, p$directions, p$rates, 0, 3)
    expect_identical(after$samples, reference$samples, label = case)
  }
})

test_that("a single direction still takes the uniform that would pick it", {
  # Two copies of one direction: the pick cannot matter, so the output equals
  # that of the single direction only if both consume the pick's uniform.
  p1 <- random_polytope(d = 3, m = 5, n_directions = 1, seed = 12)
  p2 <- p1
  p2$directions <- cbind(p1$directions, p1$directions)
  p2$rates <- cbind(p1$rates, p1$rates)
  one <- run_problem(p1, 3, 40, seed = 13)
  two <- run_problem(p2, 3, 40, seed = 13)
  for (field in c("samples", "state", "constraint_values")) {
    expect_identical(one[[field]], two[[field]], label = field)
  }
})
