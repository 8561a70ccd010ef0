# Thin wedges: two nearly opposite faces through the mean, between which the
# region is a needle along the bisector of their whitened normals. Without a
# direction along the needle the chains freeze where they start, often with
# an R-hat that does not show it.

# The faces of the wedge of `opening` about the ray at `angle` in a plane.
wedge_rows <- function(angle, opening) {
  rbind(c(sin(angle - opening / 2), -cos(angle - opening / 2)),
        -c(sin(angle + opening / 2), -cos(angle + opening / 2)))
}

# Under N(0, I) in that plane the polar angle is uniform over the opening
# and the distance to the edge Rayleigh, independently, so the mean is
# sqrt(pi / 2) sin(opening / 2) / (opening / 2) times the ray's unit vector.
wedge_mean <- function(angle, opening) {
  sqrt(pi / 2) * sin(opening / 2) / (opening / 2) * c(cos(angle), sin(angle))
}

# The same mean's length by quadrature along the ray: across it the
# section at distance t is a normal truncated to |u| <= t tan(opening / 2),
# whose mean is 0.
wedge_reach <- function(opening) {
  h <- tan(opening / 2)
  across <- function(t) pnorm(t * h) - pnorm(-t * h)
  integrate(function(t) t * dnorm(t) * across(t), 0, Inf, rel.tol = 1e-10)$value /
    integrate(function(t) dnorm(t) * across(t), 0, Inf, rel.tol = 1e-10)$value
}

# N(0, sigma) cut by the wedge laid, in whitened coordinates z = T^-1 x
# (T T' = sigma, lower triangular), in the plane of the orthonormal columns
# of `plane`; the exact mean is then T plane wedge_mean().
wedge_case <- function(sigma, plane, angle, opening) {
  T_ <- t(chol(sigma))
  list(sampler = tmvn_sampler(rep(0, nrow(sigma)), sigma,
                              A = wedge_rows(angle, opening) %*% t(plane) %*% solve(T_), b = c(0, 0)),
       exact = drop(T_ %*% plane %*% wedge_mean(angle, opening))[1],
       opening = opening)
}

test_that("thin wedges are travelled to the exact mean", {
  S <- ar1(10, 0.7)
  set.seed(9)
  oblique <- qr.Q(qr(matrix(rnorm(100), 10)))[, 1:2]
  cases <- list(
    "d = 2, opening 1e-3" = wedge_case(diag(2), diag(2), 1, 1e-3),
    "d = 2, opening 1e-6, x1 < 0" = wedge_case(diag(2), diag(2), 2.5, 1e-6),
    # Not thin: the closed form's other factor counts here.
    "d = 2, opening 1" = wedge_case(diag(2), diag(2), 0.3, 1),
    "d = 10, AR(1) 0.7, opening 1e-6 in the plane of x1 and x2" = wedge_case(S, diag(10)[, 1:2], 1, 1e-6),
    # Every default direction crosses this one: the axis alone left the
    # directions along its edge crawling.
    "d = 10, AR(1) 0.7, opening 1e-3 in an oblique plane" = wedge_case(S, oblique, 1, 1e-3)
  )
  for (case in names(cases)) {
    cs <- cases[[case]]
    expect_equal(sqrt(pi / 2) * sin(cs$opening / 2) / (cs$opening / 2), wedge_reach(cs$opening),
                 tolerance = 1e-8, label = paste(case, "(closed form)"))
    set.seed(31)
    # Thin wedges mix slowly: the screen's R-hat of one case is 1.014, over
    # the warning's 1.01; this test holds them to the exact mean and to 1.05.
    fit <- without_mixing_warnings(tmvn_draw(cs$sampler, n = 3000, chains = 4))
    x1 <- unclass(fit$draws)[, , 1]
    expect_lt(abs(mean(x1) - cs$exact), 4 * posterior::mcse_mean(x1), label = paste(case, "(E[x1])"))
    # Chains frozen apart, or crawling along the edge, show here.
    expect_lt(max(summary(fit, "rhat")$rhat), 1.05, label = paste(case, "(R-hat)"))
    expect_gt(posterior::ess_bulk(x1), 300, label = paste(case, "(ESS of x1)"))
    expect_equal(fit$max_violation, 0, label = paste(case, "(violation)"))
  }
})

test_that("only a needle that no direction runs along gets an axis", {
  # The default sets these shapes had before wedges were looked for.
  cases <- list(
    "a polytope" = list(polytope_sampler(), 6),
    "a thin slab" = list(tmvn_sampler(c(0, 0), diag(2), A = rbind(c(1, 1), c(-1, -1)),
                                      b = c(0.501, -0.499)), 8),
    "bounds only" = list(tmvn_sampler(c(0, 0, 0), ar1(3, 0.5), lower = c(-1, 0, -Inf),
                                      upper = c(1, 0.5, 2)), 12),
    # Whitened, x1 <= 0 <= x2 is a wedge of opening acos(0.99), along whose
    # faces the moves of x1 or x2 alone run.
    "bounds on strongly correlated variables" = list(tmvn_sampler(c(0, 0), ar1(2, 0.99),
                                                                  lower = c(-Inf, 0), upper = c(0, Inf)), 4),
    "a needle along x1" = list(tmvn_sampler(c(0, 0), diag(2), A = rbind(c(-5e-8, 1), c(-5e-8, -1)),
                                            b = c(0, 0), upper = c(1, Inf)), 6),
    "a blunt corner" = list(tmvn_sampler(c(0, 0), diag(2), A = wedge_rows(1, 0.5), b = c(0, 0)), 4),
    "a thin wedge" = list(tmvn_sampler(c(0, 0), diag(2), A = wedge_rows(1, 1e-3), b = c(0, 0)), 5)
  )
  for (case in names(cases)) {
    expect_equal(ncol(cases[[case]][[1]]$directions), cases[[case]][[2]], label = case)
  }
  # Six faces around one needle pair up three times; one axis serves them all.
  axis <- rep(1, 3) / sqrt(3)
  across <- qr.Q(qr(cbind(axis, c(1, 0, 0), c(0, 1, 0))))[, 2:3]
  turns <- 2 * pi * (0:5) / 6
  normals <- -sin(1e-3) * axis + across %*% rbind(cos(turns), sin(turns)) * cos(1e-3)
  s <- tmvn_sampler(c(0, 0, 0), diag(3), A = t(normals), b = rep(0, 6))
  expect_equal(sum(abs(crossprod(axis, s$directions)) > 1 - 1e-9), 1)
})

# Wedges of half-angle h about x1 > 0: |x2| <= x1 tan(h). Where the rates
# along the edge, sin(h), fall to the native routine's noise the moves along
# it ignore both faces, and all of 6,000 draws lay outside at h = 0.9e-12
# (bench/thin.R): such a needle is refused where its edge lies within reach
# of the start, and drawn inside otherwise.
test_that("needles too sharp for the moves are refused, sharp ones within reach drawn inside", {
  half_angle <- function(h) rbind(c(-sin(h), cos(h)), c(-sin(h), -cos(h)))
  S <- ar1(3, 0.5)
  in_3d <- function(h) cbind(half_angle(h), 0) %*% solve(t(chol(S)))
  refused <- list(
    "h = 1e-13, edge through the mean" = list(c(0, 0), diag(2), half_angle(1e-13), c(0, 0), "0.5 standard"),
    "h = 1e-13, the mean 100 sd along the needle" = list(c(100, 0), diag(2), half_angle(1e-13), c(0, 0), "1e\\+02 standard"),
    "h = 1e-13 in d = 3 under AR(1)" = list(c(0, 0, 0), S, in_3d(1e-13), c(0, 0), "0.5 standard"))
  for (case in names(refused)) {
    r <- refused[[case]]
    expect_error(tmvn_sampler(r[[1]], r[[2]], A = r[[3]], b = r[[4]]),
                 paste("meet at an angle of 2e-13 radians,", r[[5]], ".* too small an angle"),
                 class = "talvenor_thin_region", info = case)
  }
  inside <- list(
    "h = 1e-11" = list(c(0, 0), diag(2), half_angle(1e-11), c(0, 0)),
    "h = 1e-11 in d = 3 under AR(1)" = list(c(0, 0, 0), S, in_3d(1e-11), c(0, 0)),
    # Faces 0.01 apart at the mean, meeting 5e10 sd behind it: a slab to
    # the chains.
    "h = 1e-13, lifted" = list(c(0, 0), diag(2), half_angle(1e-13), c(0.005, 0.005)))
  for (case in names(inside)) {
    r <- inside[[case]]
    expect_silent(s <- tmvn_sampler(r[[1]], r[[2]], A = r[[3]], b = r[[4]]))
    for (method in c("gibbs", "auto")) {
      label <- paste(case, method)
      fit <- without_mixing_warnings(tmvn_draw(s, 1000, chains = 2, method = method, seed = 2))
      more <- without_mixing_warnings(tmvn_continue(fit, 500))
      x <- rbind(as.matrix(fit), as.matrix(more))
      expect_lte(max(x %*% t(r[[3]]) - rep(r[[4]], each = nrow(x))), 1e-15, label = label)
      expect_identical(c(fit$max_violation, more$max_violation), c(0, 0), label = label)
      # Read back, a fit gets the full check: it is no edited one.
      expect_s3_class(summary(unserialize(serialize(more, NULL))), "data.frame")
    }
  }
})
