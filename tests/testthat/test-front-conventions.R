# Conventions users bring from tmvtnorm and mvtnorm: the order of the
# arguments, tmvtnorm's names, seeds and Matrix objects.

test_that("the arguments go in tmvtnorm's order, the same in tmvn_sampler() and rtmvn()", {
  # Short runs on purpose: their mixing is not what is tested.
  withr::local_options(talvenor.warn_mixing = FALSE)
  mu <- c(0.5, -0.2)
  S <- ar1(2, 0.5)
  D <- rbind(c(1, 1), c(1, -1))
  A <- rbind(c(1, 2))
  draws <- function(s) draws_of(tmvn_draw(s, n = 50, burnin = 5, chains = 2, method = "gibbs", seed = 4))
  cases <- list(
    "bounds" = list(quote(tmvn_sampler(mu, S, c(0, 0), c(Inf, Inf))),
                    quote(tmvn_sampler(mean = mu, sigma = S, lower = c(0, 0), upper = c(Inf, Inf)))),
    "bounds on D x" = list(quote(tmvn_sampler(mu, S, -1, c(2, 1), D)),
                           quote(tmvn_sampler(mu, sigma = S, D = D, lower = -1, upper = c(2, 1)))),
    "and A x <= b" = list(quote(tmvn_sampler(mu, S, -1, 1, D, A, 1)),
                          quote(tmvn_sampler(mu, sigma = S, A = A, b = 1, D = D, lower = -1, upper = 1))),
    "precision" = list(quote(tmvn_sampler(mu, NULL, 0, 2, NULL, NULL, NULL, solve(S))),
                       quote(tmvn_sampler(mu, precision = solve(S), lower = 0, upper = 2))))
  for (name in names(cases)) {
    expect_identical(draws(eval(cases[[name]][[1]])), draws(eval(cases[[name]][[2]])), label = name)
  }
  one <- function(x) unname(unclass(x)[seq_len(nrow(x)), ])
  expect_identical(one(rtmvn(30, mu, S, -1, 1, D, A, 1, burnin = 5, seed = 2)),
                   one(rtmvn(30, mean = mu, sigma = S, A = A, b = 1, D = D, lower = -1, upper = 1,
                             burnin = 5, seed = 2)))
  expect_identical(one(rtmvn(30, mu, S, c(0, 0), c(Inf, Inf), burnin = 5, method = "chain", seed = 2)),
                   draws_of(tmvn_draw(tmvn_sampler(mu, S, c(0, 0), c(Inf, Inf)), n = 30, burnin = 5,
                                      chains = 1, seed = 2))[, 1, ], ignore_attr = TRUE)
})

test_that("inputs in another's place are refused, saying what was likely meant, before anything is drawn", {
  # Short runs on purpose: their mixing is not what is tested.
  withr::local_options(talvenor.warn_mixing = FALSE)
  mu <- c(0, 0)
  S <- ar1(2, 0.5)
  A <- rbind(c(1, 1), c(-1, 2))
  b <- c(1, 1)
  order <- "The arguments go tmvn_sampler\\(mean, sigma, lower, upper, D, A, b, precision, \\.\\.\\.\\)"
  cases <- list(
    # the order tmvn_sampler() had: mean, sigma, precision, A, b, lower, upper
    list(quote(tmvn_sampler(mu, NULL, solve(S))),
         "`lower` is a 2 x 2 matrix, not a vector of bounds: .* `sigma =`, `precision =`, `A =` or `D =`"),
    list(quote(tmvn_sampler(mu, S, NULL, A, b)), "`upper` is a 2 x 2 matrix, not a vector of bounds"),
    list(quote(tmvn_sampler(mu, S, NULL, rbind(c(1, 1), c(1, 0), c(0, 1)), c(1, 1, 1))),
         "`upper` is a 3 x 2 matrix, .* give it as `A =` or `D =`"),
    list(quote(tmvn_sampler(mu, S, NULL, NULL, b)),
         "`D` must be a numeric matrix with 2 columns, not a vector of length 2: if it is the right-hand side of `A x <= b`, give it as `b =`"),
    list(quote(tmvn_sampler(mu, S, NULL, NULL, NULL, c(-1, -1), c(1, 1))),
         "`A` must be a numeric matrix with 2 columns, not a vector of length 2"),
    # mvtnorm's pmvnorm(lower, upper, mean, sigma) and bounds where sigma goes
    list(quote(tmvn_sampler(mu, c(-1, -1), c(1, 1))),
         "`sigma` must be a 2 x 2 matrix, not a vector of length 2, which reads like bounds: give them as `lower =` or `upper =`"),
    list(quote(tmvn_sampler(mu, 1)), "`sigma` must be a 2 x 2 matrix, not a vector of length 1\\."),
    # tmvtnorm's seventh argument, the precision H
    list(quote(rtmvn(10, mu, NULL, -Inf, Inf, diag(2), solve(S))),
         "give both `A` and `b`, or neither: if `A` is a precision matrix \\(tmvtnorm's `H`\\), give it as `precision =`"),
    list(quote(tmvn_sampler(mu, S, matrix(0, 3, 4))), "`lower` is a 3 x 4 matrix, .* give it by name\\."))
  for (case in cases) {
    set.seed(1)
    before <- .Random.seed
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
    expect_error(eval(case[[1]]), if (identical(case[[1]][[1]], quote(rtmvn))) "rtmvn\\(n, mean," else order)
    expect_identical(.Random.seed, before)
  }
  # What reads as bounds and is bounds stays bounds: a one-row matrix, a
  # variance in one dimension.
  expect_identical(tmvn_sampler(mu, S, rbind(c(0, 0)))$constraints$b, c(0, 0))
  expect_identical(tmvn_sampler(0, 2, 1)$independent$lower, 1)
})

test_that("tmvtnorm's names and misspelt ones are refused with the name to write, all at once", {
  # Short runs on purpose: their mixing is not what is tested.
  withr::local_options(talvenor.warn_mixing = FALSE)
  mu <- c(0, 0)
  S <- ar1(2, 0.5)
  cases <- list(
    list(quote(rtmvn(10, mu, H = solve(S))), "^`H` is tmvtnorm's name: write `precision =` instead\\.$"),
    list(quote(tmvn_sampler(mu, H = solve(S))), "`H` is tmvtnorm's name: write `precision =` instead"),
    list(quote(rtmvn(10, mu, S, burn.in.samples = 10)), "`burn.in.samples` is tmvtnorm's name: write `burnin =` instead"),
    list(quote(rtmvn(10, mu, S, thinning = 2)), "`thinning` is tmvtnorm's name: write `thin =` instead"),
    list(quote(rtmvn(10, mu, S, start.value = c(0, 0))), "`start.value` is tmvtnorm's name: write `start =` instead"),
    list(quote(tmvn_sampler(mu, S, start.value = c(0, 0))), "write `start =` instead"),
    list(quote(tmvn_sampler(mu, S, burn.in.samples = 10)), "write `burnin =` in tmvn_draw\\(\\) instead"),
    list(quote(tmvn_sampler(mu, S, thinning = 10)), "write `thin =` in tmvn_draw\\(\\) instead"),
    list(quote(rtmvn(10, mu, S, algorithm = "gibbs")), "`algorithm` is tmvtnorm's name: write `method = \"gibbs\"` instead"),
    list(quote(rtmvn(10, mu, S, algorithm = "gibbsR")), "write `method = \"gibbs\"` instead"),
    list(quote(rtmvn(10, mu, S, algorithm = "rejection")),
         "`algorithm` is tmvtnorm's name: write `method = \"rejection\"` instead"),
    list(quote(tmvn_sampler(mu, S, algorithm = "rejection")), "`method = \"rejection\"` in rtmvn\\(\\)"),
    list(quote(rtmvn(10, mu, S, algorithm = 3)), "write `method =` \\(\"auto\", \"gibbs\" or \"hmc\"\\) instead"),
    list(quote(tmvn_sampler(mu, Sigma = S)), "`Sigma` is not an argument of tmvn_sampler\\(\\): did you mean `sigma`\\?"),
    list(quote(rtmvn(10, mu, S, Lower = 0)), "`Lower` is not an argument of rtmvn\\(\\): did you mean `lower`\\?"),
    list(quote(rtmvn(10, mu, S, chains = 2)), "^`chains` is not an argument of rtmvn\\(\\)\\.$"),
    list(quote(tmvn_sampler(mu, S, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "mixed", NULL, 5)),
         "1 more argument given by position than tmvn_sampler\\(\\) takes"),
    # a call ported from tmvtnorm hears of every name at once
    list(quote(rtmvn(10, mu, S, algorithm = "gibbs", burn.in.samples = 100, thinning = 5, foo = 1)),
         "`algorithm` .*\n`burn.in.samples` .*\n`thinning` .*\n`foo` is not an argument of rtmvn\\(\\)\\."))
  for (case in cases) {
    set.seed(1)
    before <- .Random.seed
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
    expect_identical(.Random.seed, before)
  }
  # The arguments before `...` still match by partial name.
  expect_identical(tmvn_sampler(mu, prec = solve(S))$covariance$given, "precision")
})

test_that("seed = fixes the draws, pilots included, and leaves the session's generator as it was", {
  # Short runs on purpose: their mixing is not what is tested.
  withr::local_options(talvenor.warn_mixing = FALSE)
  s <- polytope_sampler()
  set.seed(1)
  before <- .Random.seed
  # Long enough for auto to pilot both engines, from the chains' root.
  fit <- tmvn_draw(s, n = 2000, burnin = 100, chains = 2, seed = 11)
  expect_identical(.Random.seed, before)
  expect_match(fit$engine$reason, "pilot")
  set.seed(2)
  other <- .Random.seed
  again <- tmvn_draw(s, n = 2000, burnin = 100, chains = 2, seed = 11)
  expect_identical(draws_of(again), draws_of(fit))
  expect_identical(again$engine$reason, fit$engine$reason)
  expect_false(identical(draws_of(tmvn_draw(s, n = 2000, burnin = 100, chains = 2, seed = 12)),
                         draws_of(fit)))
  x <- rtmvn(200, c(0, 0), ar1(2, 0.5), lower = c(0, -Inf), burnin = 10, seed = -3)
  expect_identical(.Random.seed, other)
  expect_identical(unclass(x)[1:200, ], unclass(rtmvn(200, c(0, 0), ar1(2, 0.5), lower = c(0, -Inf),
                                                       burnin = 10, seed = -3))[1:200, ])
  # Without a seed, set.seed() fixes the chains as before.
  set.seed(5)
  a <- tmvn_draw(s, n = 20, chains = 2)
  set.seed(5)
  expect_identical(draws_of(tmvn_draw(s, n = 20, chains = 2)), draws_of(a))

  for (bad in list(NA, NA_integer_, NaN, Inf, "1", TRUE, 1.5, c(1, 2), 2^31, integer(0), factor(1))) {
    set.seed(1)
    expect_error(tmvn_draw(s, n = 10, seed = bad), "`seed` must be NULL or a single whole number",
                 label = deparse(bad))
    expect_error(rtmvn(10, c(0, 0), diag(2), seed = bad), "`seed` must be NULL or a single whole number")
    expect_identical(.Random.seed, before)
  }
})

test_that("with seed =, a session that has never drawn is left without a state, and with its kinds", {
  # Short runs on purpose: their mixing is not what is tested.
  withr::local_options(talvenor.warn_mixing = FALSE)
  skip_on_cran()
  out <- tempfile(fileext = ".rds")
  code <- paste(
    "library(talvenor)",
    "s <- tmvn_sampler(c(0, 0), diag(2), lower = c(0, -1), A = rbind(c(1, 1)), b = 2)",
    "fit <- tmvn_draw(s, n = 2000, chains = 2, seed = 3)",
    "x <- rtmvn(50, c(0, 0), diag(2), lower = 0, seed = 3)",
    "stopifnot(!exists('.Random.seed'), !'Matrix' %in% loadedNamespaces())",
    # A kind chosen, then the state removed: R draws next by that kind.
    "suppressWarnings(RNGkind('L\\'Ecuyer-CMRG', sample.kind = 'Rounding')); rm(.Random.seed)",
    "invisible(tmvn_draw(s, n = 10, chains = 2, seed = 3))",
    "stopifnot(!exists('.Random.seed'), identical(RNGkind(), c('L\\'Ecuyer-CMRG', 'Inversion', 'Rounding')))",
    sprintf("saveRDS(fit$draws, '%s')", out),
    sep = "; ")
  status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(status, 0L)
  s <- tmvn_sampler(c(0, 0), diag(2), lower = c(0, -1), A = rbind(c(1, 1)), b = 2)
  expect_identical(readRDS(out), tmvn_draw(s, n = 2000, chains = 2, seed = 3)$draws)
})

test_that("Matrix objects draw as the dense matrices they hold", {
  # Short runs on purpose: their mixing is not what is tested.
  withr::local_options(talvenor.warn_mixing = FALSE)
  skip_if_not_installed("Matrix")
  S <- ar1(3, 0.6)
  A <- rbind(c(1, 1, 0), c(0, -1, 2))
  D <- rbind(c(1, 0, -1), c(0, 1, 1))
  mu <- c(0.2, 0, -0.1)
  # Symmetric to the bit, as the dsCMatrix stores one triangle only.
  P <- solve(S)
  P <- (P + t(P)) / 2
  draws <- function(...) {
    draws_of(tmvn_draw(tmvn_sampler(mu, ...), n = 40, burnin = 5, chains = 2, seed = 9))
  }
  dense <- list(sigma = draws(S, A = A, b = c(1, 1), lower = -2),
                precision = draws(precision = P, D = D, lower = -1, upper = 1))
  sparse <- function(x) methods::as(x, "CsparseMatrix")
  cases <- list(
    "Matrix(sigma)" = list(dense$sigma, Matrix::Matrix(S), A = A, b = c(1, 1), lower = -2),
    "dgCMatrix sigma and A" = list(dense$sigma, methods::as(Matrix::Matrix(S, sparse = TRUE), "generalMatrix"),
                                   A = sparse(Matrix::Matrix(A)), b = c(1, 1), lower = -2),
    "dsCMatrix precision, dgCMatrix D" = list(dense$precision,
                                              precision = Matrix::Matrix(P, sparse = TRUE),
                                              D = sparse(Matrix::Matrix(D)), lower = -1, upper = 1))
  cases[["dgCMatrix Aeq"]] <- list(draws(S, Aeq = rbind(c(1, 1, 1)), beq = 0.5, lower = -2),
                                    S, Aeq = sparse(Matrix::Matrix(rbind(c(1, 1, 1)))), beq = 0.5, lower = -2)
  expect_s4_class(cases[[2]][[2]], "dgCMatrix")
  expect_s4_class(cases[[3]]$precision, "dsCMatrix")
  expect_s4_class(cases[[3]]$D, "dgCMatrix")
  for (name in names(cases)) {
    expect_identical(do.call(draws, cases[[name]][-1]), cases[[name]][[1]], label = name)
  }
  # Their dimnames name the variables as a base matrix's do.
  named <- Matrix::Matrix(`dimnames<-`(S, list(c("a", "b", "c"), c("a", "b", "c"))))
  expect_identical(tmvn_sampler(mu, named)$variables, c("a", "b", "c"))
  expect_error(tmvn_sampler(mu, Matrix::Matrix(S > 0.5)), "`sigma` must be numeric, not a logical")
  expect_error(rtmvn(10, mu, S, A = Matrix::Matrix(A)), "give both `A` and `b`")
})
