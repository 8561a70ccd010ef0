# Automatic starts on the shapes users bring, kept small here (the large
# cases are in bench/starts.R): every start lies strictly inside, and where
# the mode of the restricted law is known, near it.

test_that("the automatic start lies strictly inside every feasible shape, near the mode", {
  ordered <- function(d) {
    A <- matrix(0, d - 1, d)
    A[cbind(1:(d - 1), 1:(d - 1))] <- 1
    A[cbind(1:(d - 1), 2:d)] <- -1
    A
  }
  set.seed(5)
  cone <- matrix(rnorm(12 * 6), 12)
  cone <- cone * -sign(drop(cone %*% rnorm(6)))
  polytope <- matrix(rnorm(50 * 5), 50)
  cases <- list(
    # The mode of N(mean, I) on x1 <= ... <= x10 for a decreasing mean is
    # the pooled mean, 0 here.
    "ordered cone, decreasing mean" = list(mean = seq(2, -2, length.out = 10), sigma = diag(10),
                                           A = ordered(10), b = rep(0, 9), mode = rep(0, 10)),
    "ordered cone, AR(1) 0.9" = list(mean = seq(2, -2, length.out = 10), sigma = ar1(10, 0.9),
                                     A = ordered(10), b = rep(0, 9)),
    "half-plane far from the mean" = list(mean = c(0, 0), sigma = diag(2), A = rbind(c(1, 1)),
                                          b = -100, mode = c(-50, -50)),
    "wedge of half-angle 5e-4" = list(mean = c(0, 0), sigma = diag(2),
                                      A = rbind(c(-5e-4, 1), c(-5e-4, -1), c(1, 0)), b = c(0, 0, 1)),
    "thin slab" = list(mean = c(0, 0), sigma = diag(2), A = rbind(c(1, 1), c(-1, -1)),
                       b = c(0.5 + 1e-6, -0.5 + 1e-6)),
    "unbounded cone, mean outside" = list(mean = rep(3, 6), sigma = ar1(6, 0.5), A = cone,
                                          b = rep(0, 12)),
    "polytope, m = 10 d" = list(mean = rep(2, 5), sigma = ar1(5, 0.5), A = polytope,
                                b = runif(50, 0.5, 1)),
    "box far from the mean, on D x" = list(mean = c(0, 0), sigma = ar1(2, 0.9),
                                           D = rbind(c(1, -1), c(1, 1)), lower = c(20, -Inf),
                                           upper = c(Inf, 0)),
    "a region 1e6 away" = list(mean = c(0, 0), sigma = diag(2), A = rbind(c(1, 0), c(-1, 0)),
                               b = c(2e6, -1e6)),
    "a slab 1e-4 wide and a face 1e8 away" = list(mean = c(0, 0), sigma = diag(2),
                                                  A = rbind(c(1, 0), c(-1, 0), c(0, 1)),
                                                  b = c(1 + 1e-4, -1, 1e8)),
    "wedge of half-angle 1e-8" = list(mean = c(0, 0), sigma = diag(2),
                                      A = rbind(c(1e-8, -1), c(1e-8, 1)), b = c(0, 0)),
    "wedge of half-angle 1e-10" = list(mean = c(0, 0), sigma = diag(2),
                                       A = rbind(c(1e-10, -1), c(1e-10, 1)), b = c(0, 0))
  )
  for (case in names(cases)) {
    cs <- cases[[case]]
    # (The joint problem even where it splits into blocks: its start is what is judged.)
    s <- suppressWarnings(chain_sampler(cs$mean, cs$sigma, A = cs$A, b = cs$b, D = cs$D,
                                        lower = cs$lower, upper = cs$upper))
    z <- s$start$centre
    expect_lt(max(s$white$rows %*% z - s$white$bounds), 0, label = case)
    if (!is.null(cs$mode)) {
      x <- drop(z %*% s$covariance$to_original) + s$mean
      expect_lt(sqrt(sum((x - cs$mode)^2)), 1, label = paste(case, "(distance to the mode)"))
    }
  }
})

test_that("a region far out in the tail is drawn with no warning, up to the far limit", {
  # Gibbs chains draw their far-tail moves exactly, so there is nothing to
  # warn of.
  expect_silent(tmvn_sampler(c(0, 0), diag(2), A = rbind(c(1, 1)), b = -100))
  expect_silent(chain_sampler(0, matrix(4), lower = 25))
  expect_silent(tmvn_sampler(0, matrix(4), lower = 25))
  # Beyond 2^24 standard deviations rounding of a point is a sizeable share
  # of the layer the law lives in: refused, by the sampler and by updates.
  expect_error(tmvn_sampler(c(0, 0), diag(2), A = rbind(c(1, 0), c(-1, 0)), b = c(2e9, -1e9)),
               "1e\\+09 standard deviations from the mean: beyond 1.68e\\+07")
  s <- tmvn_sampler(c(0, 0), diag(2), A = rbind(c(1, 1)), b = 1)
  set.seed(1)
  fit <- tmvn_draw(s, n = 10, chains = 2)
  expect_error(tmvn_update(fit, mean = c(1e15, 0)), "7.07e\\+14 standard deviations")
  expect_no_warning(tmvn_update(fit, mean = c(100, 0)))
})

# Thin slabs by their width in roundings of their bounds (of 1 at least):
# within 16 no interior; under 1e6 roundings and 1e-6 wide, too thin for
# the moves' clamp (bench/thin.R); wider ones drawn inside by every engine
# that draws them at a test's speed (HMC's trajectories in them hit up to
# its cap of faces, bench/thin.R).
test_that("thin slabs are drawn inside, or refused as too thin or without interior, by their roundings", {
  diagonal <- rbind(c(1, 1), -c(1, 1)) / sqrt(2)
  S <- matrix(c(1, 0.6, 0.6, 1), 2)
  slab <- function(at, w) function() tmvn_sampler(c(0, 0), diag(2), A = diagonal, b = c(at + w, -at))
  box <- function(at, w) function() tmvn_sampler(c(0, 0), S, lower = c(at, at), upper = c(at, at) + w)
  inside <- list(
    # 4,500 roundings of 1e6, but ten of the clamp's margins wide.
    "1e-6 at 1e6" = list(slab(1e6, 1e-6), diagonal, c(1e6 + 1e-6, -1e6)),
    "box 1e-6 at 1e6, correlated" = list(box(1e6, 1e-6), rbind(diag(2), -diag(2)), c(1e6, 1e6, -1e6, -1e6) + c(1e-6, 1e-6, 0, 0)),
    # 4.5e6 roundings: no warning either.
    "1e-6 at 1e3" = list(slab(1e3, 1e-6), diagonal, c(1e3 + 1e-6, -1e3)),
    "1e-9 at 0" = list(slab(0, 1e-9), diagonal, c(1e-9, 0)))
  for (case in names(inside)) {
    expect_silent(s <- inside[[case]][[1]]())
    for (method in c("gibbs", "auto")) {
      fit <- without_mixing_warnings(tmvn_draw(s, 1000, chains = 2, method = method, seed = 3))
      x <- as.matrix(fit)
      excess <- x %*% t(inside[[case]][[2]]) - rep(inside[[case]][[3]], each = nrow(x))
      label <- paste(case, method)
      expect_lte(fit$max_violation, 1e-10, label = label)
      expect_lte(max(excess), 1e-15 * max(1, abs(inside[[case]][[3]])) * 2, label = label)
      # Read back, a fit gets the full check: it is no edited one.
      expect_s3_class(summary(unserialize(serialize(fit, NULL))), "data.frame")
      expect_lte(tmvn_continue(fit, 200)$max_violation, 1e-10, label = label)
    }
  }
  refused <- list(
    # 4,500 roundings of 1: 3 of 5 runs of 4,000 draws once lay outside.
    "1e-12 at 0" = list(slab(0, 1e-12), "thin_region", "slab too thin .* 1e-12 standard deviations apart at the start, 4.5e\\+03 roundings"),
    "box 1e-12 at 1, correlated" = list(box(1, 1e-12), "thin_region", "slab too thin .* 1e-12 standard deviations apart at the start, 4.5e\\+03 roundings"),
    "1e-8 at 1e3" = list(slab(1e3, 1e-8), "thin_region", "4.5e\\+04 roundings"),
    "4 roundings at 1e3" = list(slab(1e3, 4 * 1e3 * .Machine$double.eps), "empty_region", "no interior"),
    "a plane written as two inequalities" = list(slab(1, 0), "empty_region", "no interior"))
  for (case in names(refused)) {
    expect_error(refused[[case]][[1]](), refused[[case]][[3]], class = paste0("talvenor_", refused[[case]][[2]]),
                 info = case)
  }
  # The judge is the chains': a probability's samplers are made without it.
  got <- tryCatch(tmvn_probability(c(0, 0), diag(2), A = diagonal, b = c(1e-12, 0)), error = identity)
  expect_false(inherits(got, "talvenor_thin_region"))
  # Bounds updated into so thin a slab are judged as the constructor's.
  expect_error(tmvn_update(slab(0, 0.5)(), b = c(1e-12, 0)), "slab too thin .* 1e-12 standard",
               class = "talvenor_thin_region")
  # One variable alone is drawn exactly, however thin its interval; the
  # chains' moves are refused it.
  for (upper in c(1e-12, 1e-300)) {
    s <- tmvn_sampler(0, 1, lower = 0, upper = upper)
    x <- as.matrix(tmvn_draw(s, 2000, seed = 1))
    expect_true(all(x >= 0 & x <= upper), label = format(upper))
  }
  expect_error(tmvn_draw(tmvn_sampler(0, 1, lower = 0, upper = 1e-12), 10, method = "gibbs"),
               "slab too thin", class = "talvenor_thin_region")
})

# The dual active-set solver of the start's quadratic program (used from
# DUAL_START_DIM dimensions on) against quadprog, on whitened problems of
# every awkward shape. The minimum of |z| over a convex set is unique, so
# the two must agree to rounding wherever a point exists; where the dual
# solver cannot certify its answer it hands over to quadprog, which gives
# the same answer or the same refusal.
test_that("the dual solver of the start agrees with quadprog, or hands over to it", {
  white_of <- function(mean, sigma, ...) {
    suppressWarnings(talvenor:::new_sampler(mean, sprintf("x%d", seq_along(mean)),
                                            talvenor:::covariance_of(sigma, NULL, length(mean)),
                                            talvenor:::constraints_of(d = length(mean), ...)))
  }
  set.seed(11)
  d <- 30
  A <- matrix(rnorm(2 * d * d), 2 * d)
  A10 <- matrix(rnorm(10 * d * d), 10 * d)
  cone <- A * -sign(drop(A %*% rnorm(d)))
  ordered <- cbind(diag(9), 0) - cbind(0, diag(9))
  face <- rnorm(d)
  # solved: whether the dual solver certifies its own answer at depth 0
  # (NA: either).
  cases <- list(
    "box, mean outside" = list(s = white_of(rnorm(d, sd = 3), ar1(d, 0.9), A = NULL, b = NULL,
                                            lower = rep(0, d), upper = rep(3, d), D = NULL),
                               solved = TRUE),
    "polytope, m = 2 d" = list(s = white_of(rnorm(d), ar1(d, 0.5), A = A, b = runif(2 * d, 1, 2),
                                            lower = NULL, upper = NULL, D = NULL), solved = TRUE),
    "polytope, m = 10 d" = list(s = white_of(rnorm(d, sd = 3), ar1(d, 0.5), A = A10,
                                             b = runif(10 * d, 0.5, 1), lower = NULL, upper = NULL,
                                             D = NULL), solved = TRUE),
    # 2 d faces through the apex: more than d of them touch it.
    "cone, apex nearest" = list(s = white_of(rnorm(d, sd = 3), ar1(d, 0.5), A = cone,
                                             b = double(2 * d), lower = NULL, upper = NULL, D = NULL),
                                solved = TRUE),
    "order cone, decreasing mean" = list(s = white_of(seq(3, -3, length.out = 10), ar1(10, 0.9),
                                                      A = ordered, b = double(9), lower = NULL,
                                                      upper = NULL, D = NULL), solved = TRUE),
    "slab 1e-6 wide" = list(s = white_of(double(d), ar1(d, 0.5), A = rbind(face, -face),
                                         b = c(1 + 1e-6, -1 + 1e-6), lower = NULL, upper = NULL,
                                         D = NULL), solved = TRUE),
    "a region 1e6 away" = list(s = white_of(c(0, 0, 0), diag(3), A = rbind(c(1, 0, 0), c(-1, 0, 0)),
                                            b = c(2e6, -1e6), lower = NULL, upper = NULL, D = NULL),
                               solved = TRUE),
    # The same face three times and a parallel one behind it: the working
    # set must not take a face twice.
    "duplicated and parallel faces" = list(
      s = white_of(rep(2, d), ar1(d, 0.5), A = rbind(cone, cone[1:5, ], cone[1:5, ], 2 * cone[1:3, ]),
                   b = c(rep(-0.5, 2 * d), rep(-0.5, 10), rep(-0.8, 3)), lower = NULL,
                   upper = NULL, D = NULL), solved = TRUE),
    # 2 d random faces all beyond the mean have no point in common.
    "empty" = list(s = white_of(rep(2, d), ar1(d, 0.5), A = A, b = rep(-0.5, 2 * d), lower = NULL,
                                upper = NULL, D = NULL), solved = FALSE),
    "wedge of half-angle 1e-8" = list(s = white_of(c(0, 0), diag(2),
                                                   A = rbind(c(1e-8, -1), c(1e-8, 1), c(-1, 0)),
                                                   b = c(0, 0, -1), lower = NULL, upper = NULL,
                                                   D = NULL), solved = NA)
  )
  for (case in names(cases)) {
    s <- cases[[case]]$s
    W <- s$white$rows
    for (depth in c(0, 0.5)) {
      label <- sprintf("%s, depth %g", case, depth)
      old <- talvenor:::nearest_point(W, t(W), s$white$bounds, depth)
      new <- talvenor:::nearest_point(W, t(W), s$white$bounds, depth, dual = TRUE)
      expect_identical(is.character(new), is.character(old), label = label)
      if (is.character(old)) {
        expect_identical(new, old, label = label)
        next
      }
      expect_lt(max(abs(new - old)), 1e-8 * max(1, sqrt(sum(old^2))), label = label)
      got <- talvenor:::dual_nearest_point(t(W), s$white$bounds - depth)
      if (depth == 0 && !is.na(cases[[case]]$solved)) {
        expect_identical(got$solved, cases[[case]]$solved, label = label)
      }
    }
    if (identical(cases[[case]]$solved, FALSE)) {
      expect_false(talvenor:::dual_nearest_point(t(W), s$white$bounds)$solved, label = case)
    }
    # The start itself: strictly inside, next to quadprog's, or the same
    # refusal.
    old <- tryCatch(talvenor:::nearest_inside(s), error = conditionMessage)
    new <- tryCatch(talvenor:::nearest_inside(s, dual = TRUE), error = conditionMessage)
    if (is.character(old)) {
      expect_identical(new, old, label = case)
      next
    }
    expect_lt(max(W %*% new - s$white$bounds), 0, label = case)
    expect_lt(max(abs(new - old)), 1e-6 * max(1, sqrt(sum(old^2))), label = case)
  }
})

test_that("an empty region or one without interior is refused alike with the dual solver", {
  set.seed(12)
  d <- 200
  A <- matrix(rnorm(2 * d * d), 2 * d)
  a <- rnorm(d)
  empty <- list(rbind(A, a, -a), c(runif(2 * d, 1, 2), 0, -1))
  flat <- list(rbind(A, a, -a), c(runif(2 * d, 1, 2), 0.3, -0.3))
  expect_error(tmvn_sampler(double(d), diag(d), A = empty[[1]], b = empty[[2]]),
               "the region is empty")
  expect_error(tmvn_sampler(double(d), diag(d), A = flat[[1]], b = flat[[2]]),
               "the region has no interior")
  # A feasible one of that size goes through the dual solver: its start
  # lies inside, where quadprog's would.
  s <- suppressWarnings(tmvn_sampler(rnorm(d), ar1(d, 0.5), A = A, b = runif(2 * d, 1, 2)))
  z <- s$start$centre
  expect_lt(max(s$white$rows %*% z - s$white$bounds), 0)
  expect_lt(max(abs(z - talvenor:::nearest_inside(s, dual = FALSE))), 1e-8 * sqrt(sum(z^2)))
})

test_that("inside is one judge: the binding's rounding allowance by default, stricter ones by name", {
  # Judged as the chains are (outside_rows()), a strict interior for
  # automatic starts, and a solver's tolerance relative to each bound.
  white <- list(rows = diag(2), bounds = c(1, 1e6), lift = c(1, 1))
  judges <- c("binding", "interior", "solver")
  cases <- list(
    list("strictly inside", c(0.5, 0), c(TRUE, TRUE, TRUE)),
    list("on a face", c(1, 0), c(TRUE, FALSE, TRUE)),
    list("within rounding of a face", c(1 + 1e-10, 0), c(TRUE, FALSE, TRUE)),
    list("past rounding", c(1 + 1e-8, 0), c(FALSE, FALSE, FALSE)),
    list("a far face's solver error", c(0, 1e6 + 1e-4), c(FALSE, FALSE, TRUE)),
    list("not a number", c(NaN, 0), c(FALSE, FALSE, FALSE)))
  for (case in cases) {
    got <- vapply(judges, function(j) talvenor:::points_inside(white, case[[2]], j), NA)
    expect_identical(unname(got), case[[3]], label = case[[1]])
  }
  expect_identical(talvenor:::points_inside(white, cbind(c(0.5, 0), c(2, 0))), c(TRUE, FALSE))
  # A user's start meets the binding's judge, on a face is inside; the
  # automatic one is strictly inside (whitened coordinates are x's here).
  on_face <- chain_sampler(c(0, 0), diag(2), lower = c(1, -Inf), start = c(1, 0))
  expect_identical(as.vector(on_face$start$user), c(1, 0))
  expect_gt(chain_sampler(c(0, 0), diag(2), lower = c(1, -Inf))$start$centre[1], 1)
})
