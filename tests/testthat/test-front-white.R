test_that("the low-level wrapper advances .Random.seed by exactly the uniforms it used", {
  A <- rbind(c(1, 1), c(-1, 0.5))
  b <- c(1, 2)
  args <- list(state = c(0, 0), constraint_values = -b, directions = diag(2),
               rates = A %*% diag(2), n_samples = 30, n_burnin = 7)
  set.seed(1)
  out <- do.call(tmvn_sample_white, args)
  after <- runif(5)

  set.seed(1)
  used <- runif(2 * (30 + 7))
  expect_identical(after, runif(5))
  expect_false(any(after %in% used))
  expect_equal(dim(out$samples), c(30, 2))
  expect_true(all(out$samples %*% t(A) <= rep(b, each = 30)))
})

test_that("the low-level wrapper draws from a restored .Random.seed", {
  args <- list(state = 0, constraint_values = -1, directions = matrix(1),
               rates = matrix(1), n_samples = 20)
  set.seed(5)
  saved <- .Random.seed
  first <- do.call(tmvn_sample_white, args)
  runif(3)  # the session moves on
  assign(".Random.seed", saved, envir = globalenv())
  expect_identical(do.call(tmvn_sample_white, args), first)
})

test_that("calls of the low-level wrapper continue one chain", {
  args <- list(state = c(0.1, 0.2), constraint_values = c(-0.5, -1),
               directions = cbind(c(1, 0), c(0, 1), c(0.6, 0.8)),
               rates = rbind(c(1, 0, 0.6), c(0, -1, -0.8)))
  set.seed(9)
  whole <- do.call(tmvn_sample_white, c(args, n_samples = 50))
  set.seed(9)
  head <- do.call(tmvn_sample_white, c(args, n_samples = 20))
  args[c("state", "constraint_values")] <- head[c("state", "constraint_values")]
  tail <- do.call(tmvn_sample_white, c(args, n_samples = 30))
  expect_identical(rbind(head$samples, tail$samples), whole$samples)
})
