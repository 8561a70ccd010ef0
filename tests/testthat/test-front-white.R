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

test_that("after a long call .Random.seed is where replaying the uniforms leads, for any generator", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  args <- list(state = c(0, 0), constraint_values = c(-1, -2), directions = diag(2),
               rates = rbind(c(1, 0), c(0.5, 1)), n_samples = 10, n_burnin = 30000)
  for (kind in c("L'Ecuyer-CMRG", "Mersenne-Twister", "Knuth-TAOCP-2002")) {
    set.seed(3, kind = kind)
    do.call(tmvn_sample_white, args)
    after <- .Random.seed
    set.seed(3, kind = kind)
    runif(2 * (30000 + 10))
    expect_identical(after, .Random.seed, label = kind)
  }
})

test_that("the low-level wrapper works in a session that has never drawn", {
  skip_on_cran()
  # The session is seeded before the call, so that the state the routine
  # leaves can be written back.
  code <- paste(
    "library(talvenor)",
    "stopifnot(!exists('.Random.seed'))",
    "out <- tmvn_sample_white(0, -1, matrix(1), matrix(1), n_samples = 30, n_burnin = 20000)",
    "stopifnot(exists('.Random.seed'), nrow(out$samples) == 30)",
    sep = "; ")
  status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(status, 0L)
})

test_that("the low-level wrapper lifts rows whose rates the routine would ignore, and gives values back in the caller's scale", {
  # 1e-8 x <= 1e-8 is x <= 1; unlifted, its rate 1e-8 lies within the
  # routine's tolerance and 16% of the states exceeded 1. In 2-D, a row of
  # scale 1e-12 seen along a direction nearly parallel to it.
  cases <- list(
    list(A = matrix(1e-8), b = 1e-8, D = matrix(1)),
    list(A = rbind(c(1e-12, 0), c(0, 1)), b = c(1e-12, 1), D = cbind(c(1, 0), c(0.6, 0.8), c(0, 1))),
    list(A = rbind(c(1, 1e-3) * 1e-6), b = 1e-7, D = diag(2)))
  for (case in cases) {
    z <- rep(0, ncol(case$A))
    set.seed(2)
    out <- tmvn_sample_white(z, -case$b, case$D, case$A %*% case$D, n_samples = 2000)
    values <- out$samples %*% t(case$A) - rep(case$b, each = 2000)
    expect_lte(max(values / rep(case$b, each = 2000)), 1e-12)
    expect_equal(out$constraint_values, drop(case$A %*% out$state) - case$b, tolerance = 1e-9)
  }
})

test_that("rows that need no lift go to the routine as given", {
  # Lifting one row leaves the draws of a problem whose rows need none
  # as they were; a row lifted by a power of two is the same row.
  A <- rbind(c(1, 1), c(-1, 0.5))
  args <- list(state = c(0, 0), constraint_values = -c(1, 2), directions = diag(2),
               rates = A, n_samples = 200)
  set.seed(3)
  plain <- do.call(tmvn_sample_white, args)
  small <- modifyList(args, list(constraint_values = args$constraint_values * 2^-40,
                                 rates = args$rates * 2^-40))
  set.seed(3)
  lifted <- do.call(tmvn_sample_white, small)
  expect_identical(lifted$samples, plain$samples)
  expect_identical(lifted$constraint_values, plain$constraint_values * 2^-40)
})

test_that("a row whose rates span more than double precision can lift is refused, before anything is drawn", {
  set.seed(4)
  before <- .Random.seed
  expect_error(tmvn_sample_white(c(0, 0), -1, diag(2), matrix(c(1e300, 1e-300), 1), n_samples = 5),
               "`rates` row 1 cannot be lifted clear of the routine's rate tolerance")
  expect_identical(.Random.seed, before)
})

test_that("a state and constraint values given as one-row matrices are read as the vectors they hold", {
  set.seed(3)
  as_matrix <- tmvn_sample_white(matrix(c(0.2, 0.3), 1), matrix(c(-1, -2), 1), matrix(c(-0.73, -0.68)),
                                 matrix(c(-0.5, 0.2)), n_samples = 5)
  set.seed(3)
  expect_identical(as_matrix, tmvn_sample_white(c(0.2, 0.3), c(-1, -2), matrix(c(-0.73, -0.68)),
                                                matrix(c(-0.5, 0.2)), n_samples = 5))
})

test_that("huge rates of both signs hold every move to a hair, and run: nothing overflows", {
  set.seed(4)
  rates <- cbind(c(1e307, -1e307), c(-1e307, 1e307))
  out <- tmvn_sample_white(c(0, 0), c(-1, -1), diag(2), rates, n_samples = 20)
  expect_true(all(is.finite(out$samples) & is.finite(out$constraint_values)))
  expect_true(all(out$constraint_values <= 0))
})
