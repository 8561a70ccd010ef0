test_that("every recorded sample satisfies the constraints recomputed from scratch", {
  # (d, m) with m below, at and well above d; the tolerance 1e-9 allows for
  # the rounding carried in the constraint values over thousands of moves.
  shapes <- list(c(2, 3), c(5, 5), c(5, 40), c(20, 10), c(30, 90))
  for (i in seq_along(shapes)) {
    d <- shapes[[i]][1]
    m <- shapes[[i]][2]
    p <- random_polytope(d, m, n_directions = 2 * d, seed = 30 + i)
    out <- run_problem(p, 0, 3000, seed = 40 + i)
    x <- matrix(out$samples, nrow = d)
    worst <- max(p$A %*% x - p$b)
    expect_lte(worst, 1e-9, label = sprintf("d = %d, m = %d: worst constraint value", d, m))
  }
})
