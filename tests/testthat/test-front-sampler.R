test_that("sigma and precision describe the same whitened problem", {
  S <- ar1(3, 0.7)
  A <- rbind(c(1, 2, 0), c(0, -1, 1))
  from_sigma <- tmvn_sampler(mean = c(1, 0, -1), sigma = S, A = A, b = c(2, 1))
  from_precision <- tmvn_sampler(mean = c(1, 0, -1), precision = solve(S), A = A, b = c(2, 1))
  for (s in list(from_sigma, from_precision)) {
    # x = mean + T z must carry N(0, I) to N(mean, S), and the whitened rows
    # must be the original ones seen through T, scaled to unit length.
    T_ <- t(s$covariance$to_original)
    expect_equal(T_ %*% t(T_), S, tolerance = 1e-12)
    expect_equal(s$white$rows * s$white$scale, A %*% T_, tolerance = 1e-12)
    expect_equal(rowSums(s$white$rows^2), c(1, 1))
    x <- c(0.3, -0.2, 0.5)
    expect_equal(oracle_unwhiten(s, t(talvenor:::whiten_point(s, x))), t(x))
  }
})

test_that("the default directions are the whitened axes and the images of the original axes", {
  S <- ar1(3, 0.9)
  s <- tmvn_sampler(mean = double(3), sigma = S)
  expect_equal(dim(s$directions), c(3, 6))
  expect_equal(s$directions[, 1:3], diag(3))
  # A move along column 3 + j changes only original coordinate j.
  moves <- t(s$covariance$to_original) %*% s$directions[, 4:6]
  expect_equal(moves * (abs(moves) > 1e-12), diag(diag(moves)))
  expect_equal(colSums(s$directions^2), rep(1, 6))
})

test_that("direction choices: coordinate, random, a user matrix", {
  S <- ar1(2, 0.5)
  expect_equal(ncol(tmvn_sampler(c(0, 0), S, directions = "coordinate")$directions), 2)
  set.seed(1)
  expect_equal(ncol(tmvn_sampler(c(0, 0), S, directions = "random", n_directions = 7)$directions), 7)
  user <- tmvn_sampler(c(0, 0), S, directions = cbind(c(1, 1), c(1, -1), c(0, 3)))
  expect_equal(colSums(user$directions^2), rep(1, 3))
  expect_error(tmvn_sampler(c(0, 0), S, directions = cbind(c(1, 1), c(2, 2))), "`directions` must span")
})

test_that("bounds become rows, and infinite bounds add none", {
  s <- chain_sampler(mean = c(0, 0, 0), sigma = diag(3), lower = c(-1, -Inf, 0), upper = c(Inf, 2, 1))
  expect_equal(nrow(s$constraints$A), 4)
  labels <- vapply(1:4, function(i) talvenor:::row_label(s$constraints, i), "")
  expect_setequal(labels, c("`upper[2]`", "`upper[3]`", "`lower[1]`", "`lower[3]`"))
  set.seed(2)
  fit <- tmvn_draw(s, n = 500, burnin = 10, chains = 2)
  x <- as.matrix(fit)
  expect_true(all(x[, 1] >= -1 & x[, 2] <= 2 & x[, 3] >= 0 & x[, 3] <= 1))
  expect_identical(fit$max_violation, 0)
})

test_that("the automatic start lies inside the region, also when it is unbounded", {
  cases <- list(
    "a narrow slab far from the mean" = list(A = rbind(c(1, 0), c(-1, 0)), b = c(5.01, -5)),
    "a cone" = list(A = rbind(c(-1, 1), c(-1, -1)), b = c(0, 0)),
    "many half-spaces" = list(A = t(sapply(seq(0, 2 * pi, length.out = 40)[-40],
                                          function(a) c(cos(a), sin(a)))), b = rep(0.3, 39))
  )
  for (case in names(cases)) {
    s <- tmvn_sampler(mean = c(0, 0), sigma = ar1(2, 0.3), A = cases[[case]]$A, b = cases[[case]]$b)
    set.seed(3)
    starts <- talvenor:::chain_starts(s, talvenor:::chain_seeds(4))
    for (z in starts) {
      expect_lt(max(s$white$rows %*% z - s$white$bounds), 0, label = case)
    }
    expect_gt(length(unique(starts)), 1, label = paste(case, "(dispersed)"))
  }
})

test_that("with bounds alone the start is inside, near the mode, even far from the mean", {
  set.seed(8)
  d <- 100
  lower <- ifelse(runif(d) < 0.5, 0, -Inf)
  # `mode`: where the restricted law piles up, when it is known: for the
  # mean far below x1 >= 0, on x1 = 0 at x2's conditional mean given x1 = 0.
  cases <- list(
    "a mixed-sign orthant" = list(mean = rnorm(d, sd = 3), sigma = ar1(d, 0.9), lower = lower,
                                  upper = ifelse(is.finite(lower), Inf, 0)),
    "a mean far below a lower bound" = list(mean = c(-50, 0), sigma = ar1(2, 0.5), lower = c(0, -Inf),
                                            upper = Inf, mode = c(0, 25)),
    "a narrow box away from the mean" = list(mean = c(3, 3), sigma = diag(2), lower = c(-1e-3, 0),
                                             upper = c(1e-3, 1), mode = c(1e-3, 1))
  )
  for (case in names(cases)) {
    cs <- cases[[case]]
    # (The far case warns of the tail: that warning has its own test.)
    s <- suppressWarnings(chain_sampler(cs$mean, cs$sigma, lower = cs$lower, upper = cs$upper))
    x <- drop(s$start$centre %*% s$covariance$to_original) + s$mean
    expect_true(all(x > cs$lower & x < cs$upper), label = case)
    # Nearer the mean than the closed-form point inside, which under
    # correlation lies far off.
    box <- talvenor:::whiten_point(s, talvenor:::box_start(s))
    expect_lte(sum(s$start$centre^2), sum(box^2), label = case)
    if (!is.null(cs$mode)) expect_lt(max(abs(x - cs$mode)), 1, label = paste(case, "(mode)"))
    starts <- talvenor:::chain_starts(s, talvenor:::chain_seeds(3))
    for (z in starts) expect_lt(max(s$white$rows %*% z - s$white$bounds), 0, label = case)
  }
})

test_that("inputs that name their variables are matched by name, not read by position", {
  S <- matrix(c(1, 0.8, 0.8, 2), 2, dimnames = list(c("a", "b"), c("a", "b")))
  A <- rbind(c(1, 2))
  plain <- tmvn_sampler(c(a = 0.5, b = -1), S, A = `colnames<-`(A, c("a", "b")), b = 1,
                        lower = c(a = -1, b = -3))
  swapped <- list(
    "colnames(A)" = list(A = `colnames<-`(A[, 2:1, drop = FALSE], c("b", "a"))),
    "sigma" = list(sigma = S[2:1, 2:1]),
    "names(lower)" = list(lower = c(b = -3, a = -1)),
    "mean unnamed, A named" = list(mean = c(0.5, -1))
  )
  for (case in names(swapped)) {
    args <- modifyList(list(mean = c(a = 0.5, b = -1), sigma = S, A = `colnames<-`(A, c("a", "b")),
                            b = 1, lower = c(a = -1, b = -3)), swapped[[case]])
    got <- do.call(tmvn_sampler, args)
    expect_identical(got$variables, c("a", "b"), label = case)
    expect_identical(got$white, plain$white, label = case)
    expect_identical(got$rates, plain$rates, label = case)
  }
})

test_that("a user start is used as given, for every chain or one row per chain", {
  s <- polytope_sampler(start = c(0, 0, 0))
  set.seed(4)
  fit <- tmvn_draw(s, n = 5, burnin = 0, chains = 2)
  expect_equal(length(fit$chains), 2)
  starts <- rbind(c(0, 0, 0), c(0.1, -0.1, 0.2))
  s2 <- polytope_sampler(start = starts)
  expect_error(tmvn_draw(s2, n = 5, chains = 3), "`start` has 2 rows")
  expect_equal(talvenor:::chain_starts(s2, talvenor:::chain_seeds(2))[[2]], talvenor:::whiten_point(s2, starts[2, ]))
})

test_that("updating the mean or b reuses the rates and matches a fresh sampler", {
  A <- rbind(c(1, 1, 0), c(-1, 0.5, 0), c(0, -1, 1))
  s <- tmvn_sampler(mean = c(0, 0, 0), sigma = ar1(3, 0.6), A = A, b = c(1, 1, 1), upper = 3)
  updated <- tmvn_update(s, mean = c(0.5, 0.2, 0), b = c(2, 1, 1.5))
  fresh <- tmvn_sampler(mean = c(0.5, 0.2, 0), sigma = ar1(3, 0.6), A = A, b = c(2, 1, 1.5), upper = 3)
  expect_identical(updated$rates, s$rates)
  expect_identical(updated$white, fresh$white)
  expect_identical(updated$constraints, fresh$constraints)
  # A start no longer inside is replaced.
  expect_no_warning(moved <- tmvn_update(s, mean = c(-9, -9, 9)))
  expect_lt(max(moved$white$rows %*% moved$start$centre - moved$white$bounds), 0)
  slab <- tmvn_sampler(mean = c(0, 0), sigma = diag(2), A = rbind(c(1, 0), c(-1, 0)), b = c(1, 1))
  expect_error(tmvn_update(slab, b = c(-1, -1)), "region is empty")
})

test_that("the automatic start is the mean when the mean lies strictly inside", {
  inside <- polytope_sampler()
  expect_identical(inside$start$centre, c(0, 0, 0))
  expect_equal(talvenor:::chain_starts(inside, talvenor:::chain_seeds(1))[[1]], c(0, 0, 0))
  # On a face the mean is no start: the centre moves inside.
  on_face <- chain_sampler(mean = c(0, 0), sigma = diag(2), A = rbind(c(1, 0)), b = 0)
  expect_lt(max(on_face$white$rows %*% on_face$start$centre - on_face$white$bounds), 0)
})

test_that("a chain's violation covers every draw, and its carried values stay within the tolerance of inside", {
  inside <- talvenor:::native_constants()[["INSIDE_ABSOLUTE"]]
  # Ordinary, far out (a face 1e7 standard deviations from the mean, where
  # rounding of the point is what drifts) and a start 1e12 out.
  cases <- list(
    ordinary = list(s = polytope_sampler(), z = NULL),
    "far face" = list(s = suppressWarnings(tmvn_sampler(c(1e7, 1e7), matrix(c(1, .3, .3, 1), 2),
                                                        A = rbind(c(1, 1)), b = 0)), z = NULL),
    "far start" = list(s = tmvn_sampler(c(0, 0, 0), ar1(3, 0.5), A = rbind(c(1, 1, 1)), b = 1,
                                        start = c(-1e12, 0, 0)), z = NULL)
  )
  for (name in names(cases)) {
    s <- cases[[name]]$s
    w <- s$white
    z <- talvenor:::start_of(s)
    set.seed(4, kind = "L'Ecuyer-CMRG")
    on.exit(RNGkind("default", "default", "default"))
    # Two moves a draw, and one (each move a draw, recorded a run at a time).
    for (moves in 2:1) {
      out <- talvenor:::native_chain(z, list(w$rows, w$bounds, w$scale, w$lift), s$directions,
                                     s$rates, 0, moves, 300)
      recomputed <- (w$rows %*% t(out$draws) - w$bounds) * w$scale
      label <- paste(name, moves, "moves a draw")
      expect_equal(out$violation, max(recomputed), tolerance = 1e-9, label = label)
      expect_lte(out$violation, 1e-8, label = label)
    }
    # 20000 moves beyond the last draw, none recorded.
    again <- talvenor:::native_chain(out$state, list(w$rows, w$bounds, w$scale, w$lift), s$directions,
                                     s$rates, 2e4, 1, 0)
    drift <- abs(again$constraint_values - (drop(w$rows %*% again$state) - w$bounds))
    size <- sqrt(sum(again$state^2))
    expect_lte(max(drift), inside + 16 * .Machine$double.eps * (max(abs(w$bounds)) + size),
               label = paste(name, "(drift)"))
  }
})

test_that("the thresholds the front end shares with the native code agree", {
  native <- talvenor:::native_constants()
  for (name in c("TAIL_CUTOFF", "RATE_TOLERANCE", "BOUND_LIMIT")) {
    expect_identical(get(name, asNamespace("talvenor")), native[[name]], label = name)
  }
  expect_identical(as.integer(native[["OBJECT_FORMAT"]]), talvenor:::OBJECT_FORMAT)
  # And the front end acts on them: a line wholly beyond TAIL_CUTOFF is a
  # far-tail one, at it is not; a rate within RATE_TOLERANCE of zero does
  # not bound a move, as the library ignores it.
  at <- function(bound, rate) {
    s <- list(white = list(rows = matrix(1), bounds = -bound), directions = matrix(1),
              rates = matrix(rate))
    talvenor:::far_share_at(s, 0)
  }
  cut <- native[["TAIL_CUTOFF"]]
  expect_identical(c(at(cut * (1 + 1e-15), -1), at(cut, -1)), c(1, 0))
  expect_identical(at(cut * 2, -native[["RATE_TOLERANCE"]]), 0)
})

test_that("the binding maps its draws to the original coordinates as the plain sum does", {
  # sigma gives an upper triangular map, precision a lower one; d = 70 and
  # 600 draws fill more than one recording block.
  cases <- list(
    list(given = "sigma", d = 3, n = 50),
    list(given = "precision", d = 3, n = 50),
    list(given = "sigma", d = 70, n = 600),
    list(given = "precision", d = 70, n = 600)
  )
  for (cs in cases) {
    S <- ar1(cs$d, 0.7) * 2
    set.seed(cs$d)
    mu <- rnorm(cs$d)
    s <- if (cs$given == "sigma") tmvn_sampler(mu, sigma = S, upper = mu + 1) else
      tmvn_sampler(mu, precision = solve(S), upper = mu + 1)
    z <- s$start$centre
    w <- s$white
    run <- function(...) {
      set.seed(1, kind = "L'Ecuyer-CMRG")
      on.exit(RNGkind("default", "default", "default"))
      talvenor:::native_chain(z, list(w$rows, w$bounds, w$scale, w$lift), s$directions, s$rates, 0, 2,
                              cs$n, ...)$draws
    }
    white <- run()
    mapped <- run(map = list(s$covariance$to_original, s$mean))
    expect_identical(mapped, oracle_unwhiten(s, white), label = paste(cs$given, cs$d))
  }
})

test_that("a row that is zero and cannot hold is named, by the sampler and by its update", {
  A <- rbind(c(0, 0), c(1, 1), c(0, 0))
  expect_error(tmvn_sampler(c(0, 0), diag(2), A = A, b = c(1, 1, -1)),
               "row 3 of `A` reads 0 <= a negative number")
  s <- tmvn_sampler(c(0, 0), diag(2), A = A, b = c(1, 1, 1))
  expect_error(tmvn_update(s, b = c(1, 1, -1)), "row 3 of `A` reads 0 <= a negative number")
})

test_that("rows scaled to near the ends of double range hold the region of the rows they scale", {
  S <- ar1(2, 0.6)
  A <- rbind(c(1, 1), c(-1, 2), c(0.5, -1))
  b <- c(1, 1.5, -0.2)
  # The mean lies outside, so that the start is found by the solvers too.
  fresh <- function(A, b, ...) tmvn_sampler(c(0.2, 0), S, A = A, b = b, ...)
  draws <- function(s) {
    set.seed(3)
    unclass(without_mixing_warnings(tmvn_draw(s, n = 50, burnin = 5, chains = 2))$draws)
  }
  plain <- fresh(A, b)
  want <- draws(plain)
  # Powers of two scale exactly, so the whitened problem is the same to the
  # bit; decimal factors round the rows, and the draws follow the rows
  # continuously over so short a chain.
  factors <- list("2^512 and 2^-512" = c(2^512, 2^-512, 1), "2^-565" = c(2^-565, 1, 2^-565),
                  "2^1000 and 2^-1000" = c(2^1000, 1, 2^-1000),
                  "1e154 and 1e-170" = c(1e154, 1e-170, 1))
  for (case in names(factors)) {
    k <- factors[[case]]
    s <- fresh(A * k, b * k)
    exact <- case != "1e154 and 1e-170"
    if (exact) {
      expect_identical(s$white$rows, plain$white$rows, label = case)
      expect_identical(s$white$bounds, plain$white$bounds, label = case)
      expect_identical(s$white$scale, plain$white$scale * k, label = case)
      expect_identical(draws(s), want, label = case)
      expect_identical(draws(tmvn_update(s, b = 2 * b * k)), draws(tmvn_update(plain, b = 2 * b)),
                       label = paste(case, "updated"))
    } else {
      expect_equal(draws(s), want, tolerance = 1e-12, label = case)
    }
    expect_error(fresh(A * k, b * k, start = c(2, 2)), "`start` violates .* row 1 of `A`", label = case)
  }
  tiny <- tmvn_sampler(c(0, 0), S, A = A, b = b, directions = diag(2) * 2^-565)
  expect_identical(tiny$directions, tmvn_sampler(c(0, 0), S, A = A, b = b, directions = diag(2))$directions)
})

test_that("a mean given as a one-row or one-column matrix, as X %*% beta gives it, is that vector", {
  S <- ar1(2, 0.6)
  A <- rbind(c(1, 1))
  draws <- function(make) {
    set.seed(5)
    unclass(make()$draws)
  }
  s <- tmvn_sampler(c(0.5, 1), S, A = A, b = 1)
  set.seed(6)
  fit <- tmvn_draw(s, n = 3, burnin = 0, chains = 2)
  for (mean in list(rbind(c(0.5, 1)), cbind(c(0.5, 1)))) {
    label <- paste(dim(mean), collapse = " x ")
    expect_identical(tmvn_sampler(mean, S, A = A, b = 1)$white, s$white, label = label)
    expect_identical(tmvn_update(s, mean = mean * 2)$white, tmvn_update(s, mean = c(1, 2))$white,
                     label = label)
    expect_identical(draws(function() tmvn_continue(tmvn_update(fit, mean = mean * 2), 3)),
                     draws(function() tmvn_continue(tmvn_update(fit, mean = c(1, 2)), 3)), label = label)
    set.seed(7)
    x <- rtmvn(20, mean, S, A = A, b = 1)
    set.seed(7)
    expect_identical(x, rtmvn(20, c(0.5, 1), S, A = A, b = 1), label = label)
  }
})

test_that("the binding's product sums as a plain loop does, skipping the zeros of triangular factors", {
  plain <- function(A, B) {
    out <- matrix(0, nrow(A), ncol(B))
    for (j in seq_len(ncol(B))) for (l in seq_len(nrow(B))) out[, j] <- out[, j] + A[, l] * B[l, j]
    out
  }
  set.seed(7)
  A <- matrix(rnorm(9 * 6), 9)
  full <- matrix(rnorm(6 * 5), 6)
  upper <- chol(crossprod(matrix(rnorm(36), 6)))
  cases <- list(full = full, upper = upper, lower = t(upper),
                "a zero column" = cbind(full, 0), "no columns" = full[, 0])
  for (name in names(cases)) {
    expect_identical(talvenor:::product(A, cases[[name]]), plain(A, cases[[name]]), label = name)
  }
  # Across the blocks of rows, columns and terms it is formed in, with
  # columns of every nonzero range side by side in one block.
  tall <- matrix(rnorm(300 * 21), 300)
  lower <- t(chol(crossprod(matrix(rnorm(21 * 30), 30))))
  mixed <- cbind(lower[, 1:5], rnorm(21), 0, lower[, 21:1], c(rnorm(3), double(18)))
  expect_identical(talvenor:::product(tall, lower), plain(tall, lower), label = "lower, in blocks")
  expect_identical(talvenor:::product(tall, mixed), plain(tall, mixed), label = "mixed ranges, in blocks")
  expect_error(talvenor:::product(A, t(full)), "`b` must have 6 rows")
  expect_error(talvenor:::product(1:3, full), "`a` must be a double matrix")
})

test_that("the images of the axes are R'^-1 as the reference BLAS solves for it, term by term", {
  # backsolve(R, diag(d), transpose = TRUE) through the reference dtrsm:
  # X[i, j] = (delta_ij - R[1, i] X[1, j] - ... - R[i - 1, i] X[i - 1, j]) / R[i, i].
  plain <- function(R) {
    d <- nrow(R)
    X <- matrix(0, d, d)
    for (j in seq_len(d)) {
      for (i in seq_len(d)) {
        sum <- if (i == j) 1 else 0
        for (k in seq_len(i - 1)) sum <- sum - R[k, i] * X[k, j]
        X[i, j] <- sum / R[i, i]
      }
    }
    X
  }
  set.seed(8)
  for (d in c(1, 2, 8, 19)) {
    R <- chol(crossprod(matrix(rnorm(d * (d + 2)), d + 2)))
    expect_identical(talvenor:::inverse_transpose(R), plain(R), label = paste("d =", d))
  }
  expect_error(talvenor:::inverse_transpose(matrix(c(1, 0, 1, 0), 2)), "zero at 2")
})

test_that("a corner of nearly parallel faces builds and samples", {
  cases <- list(
    list(mean = c(1, 0), A = rbind(c(1, 0), c(1, 1e-8)), b = c(0, 0)),
    list(mean = c(1, 1, 1), A = rbind(c(1, 1, 0), c(1, 1 + 2e-8, 0), c(0, 0, 1)), b = c(0, 0, 0))
  )
  for (case in cases) {
    d <- length(case$mean)
    s <- tmvn_sampler(case$mean, diag(d), A = case$A, b = case$b)
    set.seed(1)
    fit <- without_mixing_warnings(tmvn_draw(s, n = 200, chains = 2))
    expect_true(all(as.matrix(fit) %*% t(case$A) <= 1e-9))
  }
})

test_that("an ill-conditioned sigma or precision loses the same directions whatever its rotation, with a warning", {
  for (seed in 1:4) {
    set.seed(seed)
    Q <- qr.Q(qr(matrix(rnorm(100), 10)))
    S <- Q %*% diag(10^seq(-6, 6, length.out = 10)) %*% t(Q)
    S <- (S + t(S)) / 2
    expect_warning(s <- tmvn_sampler(double(10), S, lower = rep(-1, 10)),
                   "2 of its directions .* the other 8", label = paste("sigma, seed", seed))
    expect_identical(s$dim, 8L, label = paste("sigma, seed", seed))
    # The precision of the same law. solve() leaves it asymmetric by up to
    # 1e-6 at this condition, 1e12, beyond the tolerance measured for
    # conditions to 1e10; chol2inv() leaves none.
    expect_warning(p <- tmvn_sampler(double(10), precision = chol2inv(chol(S)), lower = rep(-1, 10)),
                   "the other 8", label = paste("precision, seed", seed))
    expect_identical(p$dim, 8L, label = paste("precision, seed", seed))
  }
  well <- ar1(10, 0.5)
  expect_silent(tmvn_sampler(double(10), precision = solve(well), lower = rep(-1, 10)))
})

test_that("symmetry is judged against the scale of each pair's diagonal entries alone", {
  # A well-made covariance of the given size and condition, and its inverse
  # by solve(), which is symmetric only to rounding.
  inverse <- function(d, condition) {
    set.seed(d)
    Q <- qr.Q(qr(matrix(rnorm(d * d), d)))
    S <- Q %*% (10^seq(0, log10(condition), length.out = d) * t(Q))
    solve((S + t(S)) / 2)
  }
  units <- diag(c(1e-8, 1e8)) %*% matrix(c(1, 0.5, 0.5, 1), 2) %*% diag(c(1e-8, 1e8))
  accepted <- list(
    # Just under 1e10, where the law's smallest variance would be dropped.
    "solve() at condition 9e9, d = 200" = list(precision = inverse(200, 9e9)),
    "solve() at condition 1e6, d = 50" = list(precision = inverse(50, 1e6)),
    "variances 1e-16 and 1e16, off by rounding" = list(sigma = units + c(0, 1e-9, 0, 0))
  )
  for (case in names(accepted)) {
    args <- accepted[[case]]
    d <- nrow(args[[1]])
    expect_error(do.call(tmvn_sampler, c(list(double(d)), args)), NA, info = case)
  }
  refused <- list(
    # Its symmetric part is singular: it was once drawn on a line.
    "symmetric part singular" = list(matrix(c(1, 1.5, 0.5, 1), 2), "\\[1, 2\\] and \\[2, 1\\] differ by 1, 1 times"),
    "symmetric part definite" = list(matrix(c(1, 0.9, 0.1, 1), 2), "differ by 0.8, 0.8 times"),
    # Tiny against the largest entry, 0.1% of this pair's scale.
    "off by 0.1% at small units" = list(units + c(0, 1e-3, 0, 0), "differ by 0.001, 0.001 times")
  )
  for (case in names(refused)) {
    expect_error(tmvn_sampler(c(0, 0), refused[[case]][[1]]),
                 paste0("`sigma` must be symmetric: .*", refused[[case]][[2]]), info = case)
  }
  expect_error(tmvn_sampler(c(0, 0), precision = matrix(c(1, 1.5, 0.5, 1), 2)),
               "`precision` must be symmetric")
})

test_that("the multivariate t with few degrees of freedom stays in its region", {
  s <- tmvn_sampler(mean = c(0, 0), sigma = diag(2), A = rbind(c(1, 1)), b = 1, df = 0.2)
  for (seed in 1:10) {
    set.seed(seed)
    # So heavy a tail mixes slowly (two seeds of ten miss R-hat 1.01):
    # staying in the region is the question here.
    fit <- without_mixing_warnings(tmvn_draw(s, n = 2000, burnin = 100, chains = 2))
    x <- matrix(fit$draws, ncol = 2)
    expect_lte(max(x[, 1] + x[, 2] - 1), 1e-9, label = paste("seed", seed))
    expect_lte(fit$max_violation, 1e-9, label = paste("seed", seed))
  }
})
