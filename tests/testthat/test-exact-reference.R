# The exact references against closed forms, nested numerical integration
# and, loosely, tmvtnorm.

expect_within <- function(got, want, tol, label) {
  expect_lt(max(abs(got - want)), tol, label = label)
}

truncnorm_moments <- function(mu, s, lower, upper) {
  a <- (lower - mu) / s
  b <- (upper - mu) / s
  z <- if (a > 0) pnorm(a, lower.tail = FALSE) - pnorm(b, lower.tail = FALSE) else pnorm(b) - pnorm(a)
  at <- function(t) if (is.finite(t)) c(dnorm(t), t * dnorm(t)) else c(0, 0)
  shift <- (at(a)[1] - at(b)[1]) / z
  c(mean = mu + s * shift, var = s^2 * (1 + (at(a)[2] - at(b)[2]) / z - shift^2))
}

# Marginal moments of a chain of two or three by integrating its conditional
# laws: x[2] given x[1] is N(m[2] + rho (x[1] - m[1]), s^2 (1 - rho^2)), and
# so is x[1] given x[2] with the roles swapped. Integrals are split where a
# bound makes the integrand kink.
chain_by_integration <- function(m, rho, s, lower, upper, order) {
  d <- length(m)
  tau <- s * sqrt(1 - rho^2)
  reach <- max(abs(m)) + 12 * s
  integral <- function(f, a, b, kinks) {
    cut <- sort(unique(c(a, kinks[kinks > a & kinks < b], b)))
    sum(vapply(seq_len(length(cut) - 1), function(k)
      integrate(f, cut[k], cut[k + 1], rel.tol = 1e-9, subdivisions = 1000L)$value, 0))
  }
  inside <- function(x, mean_to, mean_from, a, b) {
    centre <- mean_to + rho * (x - mean_from)
    pmax(pnorm((b - centre) / tau) - pnorm((a - centre) / tau), 0)
  }
  moments <- function(f, a, b, kinks) {
    z <- integral(f, a, b, kinks)
    mu <- integral(function(x) x * f(x), a, b, kinks) / z
    c(mu, integral(function(x) (x - mu)^2 * f(x), a, b, kinks) / z)
  }
  first <- function(m, lower, upper) {
    l <- pmax(lower, -reach)
    u <- pmin(upper, reach)
    top <- if (order) min(u) else u[1]
    if (d == 2) {
      f <- function(x) dnorm(x, m[1], s) * inside(x, m[2], m[1], if (order) pmax(l[2], x) else l[2], u[2])
    } else {
      last <- function(y) inside(y, m[3], m[2], if (order) pmax(l[3], y) else l[3], u[3])
      f <- function(x) dnorm(x, m[1], s) * vapply(x, function(x1) {
        from <- if (order) max(l[2], x1) else l[2]
        if (from >= u[2]) return(0)
        integral(function(y) dnorm(y, m[2] + rho * (x1 - m[1]), tau) * last(y), from, u[2], c(l, u))
      }, 0)
    }
    moments(f, l[1], top, c(l, u))
  }
  # The last coordinate is the first of the chain reversed and negated.
  ends <- rbind(first(m, lower, upper), c(-1, 1) * first(-rev(m), -rev(upper), -rev(lower)))
  out <- if (d == 2) ends else {
    l <- pmax(lower, -reach)
    u <- pmin(upper, reach)
    f <- function(y) {
      dnorm(y, m[2], s) * inside(y, m[1], m[2], l[1], if (order) pmin(u[1], y) else u[1]) *
        inside(y, m[3], m[2], if (order) pmax(l[3], y) else l[3], u[3])
    }
    rbind(ends[1, ], moments(f, if (order) max(l[1:2]) else l[2], if (order) min(u[2:3]) else u[2],
                             c(l, u)), ends[2, ])
  }
  list(mean = out[, 1], var = out[, 2])
}

test_that("a single coordinate is the truncated normal", {
  cases <- list(
    list(mean = 0, sd = 1, lower = -Inf, upper = Inf),
    list(mean = 0, sd = 1, lower = 0, upper = Inf),
    list(mean = 0, sd = 2, lower = -1, upper = 3),
    list(mean = -5, sd = 1, lower = 0, upper = Inf),
    list(mean = 5, sd = 1, lower = -Inf, upper = 0),
    list(mean = 10, sd = 3, lower = -2, upper = -1),
    list(mean = 0.3, sd = 1, lower = 0.1, upper = 0.2),
    list(mean = 0, sd = 1, lower = 2.7, upper = 4)
  )
  for (cs in cases) {
    got <- ar1_marginals(cs$mean, 0.5, cs$lower, cs$upper, sd = cs$sd)
    want <- truncnorm_moments(cs$mean, cs$sd, cs$lower, cs$upper)
    label <- sprintf("N(%g, %g^2) on [%g, %g]", cs$mean, cs$sd, cs$lower, cs$upper)
    expect_within(got$mean, want[["mean"]], 1e-10 * cs$sd, label)
    expect_within(got$var, want[["var"]], 1e-10 * cs$sd^2, label)
  }
})

test_that("chains of two and three agree with nested integration", {
  cases <- list(
    list(m = c(0.5, -1, 2), rho = 0.6, s = 1, lower = c(-Inf, 0, 1), upper = c(1, Inf, 1.5), order = FALSE),
    list(m = c(0, 0), rho = 0.3, s = 1, lower = c(4, -Inf), upper = Inf, order = FALSE),
    list(m = c(0, 0), rho = -0.7, s = 1, lower = c(1, -Inf), upper = c(Inf, -1), order = FALSE),
    list(m = c(1, -2), rho = 0.95, s = 2, lower = c(3, -Inf), upper = c(Inf, 0), order = FALSE),
    list(m = c(1, 0.5, -0.5), rho = 0.5, s = 1, lower = -Inf, upper = Inf, order = TRUE),
    list(m = c(2, 0, -2), rho = 0.8, s = 1.5, lower = c(-Inf, -1, -Inf), upper = c(Inf, Inf, 2), order = TRUE),
    list(m = c(1, -1), rho = 0, s = 1, lower = c(-Inf, -Inf), upper = c(Inf, 0.5), order = TRUE),
    list(m = c(0.5, -0.5), rho = -0.5, s = 1, lower = c(0, -Inf), upper = Inf, order = TRUE)
  )
  for (cs in cases) {
    d <- length(cs$m)
    # Order cones with rho < 0 are summed directly, each step costing the
    # square of the grid: a coarser one keeps the test quick.
    points <- if (cs$order && cs$rho < 0) 1201 else 4001
    got <- ar1_marginals(cs$m, cs$rho, cs$lower, cs$upper, cs$order, cs$s, points = points)
    want <- chain_by_integration(cs$m, cs$rho, cs$s, rep_len(cs$lower, d), rep_len(cs$upper, d),
                                 cs$order)
    label <- sprintf("mean (%s), rho %g, order %s", paste(cs$m, collapse = ", "), cs$rho, cs$order)
    expect_within(got$mean, want$mean, 1e-8 * cs$s, label)
    expect_within(got$var, want$var, 1e-8 * cs$s^2, label)
  }
})

test_that("an order of two is a truncated normal in x2 - x1, independent of x1 + x2", {
  # x2 - x1 and x1 + x2 are uncorrelated because var(x1) = var(x2).
  cases <- list(
    list(m = c(0, 0), rho = 0, s = 1),
    list(m = c(2, -2), rho = 0, s = 1),
    list(m = c(2, -2), rho = 0.5, s = 2),
    list(m = c(3, -3), rho = 0.9, s = 1),
    list(m = c(-1, 1), rho = 0.3, s = 1),
    list(m = c(1, -1), rho = -0.6, s = 1)
  )
  for (cs in cases) {
    diff <- truncnorm_moments(cs$m[2] - cs$m[1], cs$s * sqrt(2 * (1 - cs$rho)), 0, Inf)
    sum_mean <- sum(cs$m)
    sum_var <- 2 * cs$s^2 * (1 + cs$rho)
    points <- if (cs$rho < 0) 801 else 4001
    got <- ar1_marginals(cs$m, cs$rho, order = TRUE, sd = cs$s, points = points)
    label <- sprintf("mean (%g, %g), rho %g", cs$m[1], cs$m[2], cs$rho)
    expect_within(got$mean, (sum_mean + c(-1, 1) * diff[["mean"]]) / 2, 1e-8 * cs$s, label)
    expect_within(got$var, rep((sum_var + diff[["var"]]) / 4, 2), 1e-8 * cs$s^2, label)
  }
})

test_that("a pinned coordinate leaves its neighbours their truncated conditionals", {
  m <- c(0.5, -0.2, 1)
  rho <- 0.6
  tau <- sqrt(1 - rho^2)
  at <- 0.3
  cases <- list(
    list(order = FALSE, lower = c(-Inf, at, 0), upper = c(1, at, Inf)),
    list(order = TRUE, lower = c(-Inf, at, -Inf), upper = c(Inf, at, Inf))
  )
  for (cs in cases) {
    got <- ar1_marginals(m, rho, cs$lower, cs$upper, cs$order)
    x1 <- truncnorm_moments(m[1] + rho * (at - m[2]), tau, cs$lower[1], if (cs$order) at else cs$upper[1])
    x3 <- truncnorm_moments(m[3] + rho * (at - m[2]), tau, if (cs$order) at else cs$lower[3], cs$upper[3])
    label <- sprintf("order %s", cs$order)
    expect_within(got$mean, c(x1[["mean"]], at, x3[["mean"]]), 1e-9, label)
    expect_within(got$var, c(x1[["var"]], 0, x3[["var"]]), 1e-9, label)
  }
})

test_that("boxes and order cones of four agree with tmvtnorm to its own accuracy", {
  skip_if_not_installed("tmvtnorm")
  S <- function(rho) rho^abs(outer(1:4, 1:4, "-"))
  # tmvtnorm's moments rest on randomised quasi-Monte Carlo probabilities,
  # off by up to 3.4e-3 here over eight seeds; a wrong factor or bound shows
  # far above it.
  seed <- get0(".Random.seed", globalenv(), inherits = FALSE)
  on.exit(if (is.null(seed)) rm(".Random.seed", envir = globalenv()) else
    assign(".Random.seed", seed, envir = globalenv()))
  set.seed(1)
  m <- c(0.5, -1, 2, 0)
  box <- tmvtnorm::mtmvnorm(m, S(0.6), lower = c(-Inf, 0, 1, -1), upper = c(1, Inf, 1.5, Inf))
  got <- ar1_marginals(m, 0.6, c(-Inf, 0, 1, -1), c(1, Inf, 1.5, Inf))
  expect_within(got$mean, box$tmean, 1e-2, "box")
  expect_within(got$var, diag(box$tvar), 1e-2, "box")
  # The order cone as a box on the differences y = (x1, x2 - x1, x3 - x2, x4 - x3).
  m <- c(1, 0.5, -0.5, 0)
  L <- diag(4)
  L[cbind(2:4, 1:3)] <- -1
  y <- tmvtnorm::mtmvnorm(as.vector(L %*% m), L %*% S(0.5) %*% t(L), lower = c(-Inf, 0, 0, 0),
                          upper = rep(Inf, 4))
  back <- solve(L)
  got <- ar1_marginals(m, 0.5, order = TRUE)
  expect_within(got$mean, as.vector(back %*% y$tmean), 1e-2, "order cone")
  expect_within(got$var, diag(back %*% y$tvar %*% t(back)), 1e-2, "order cone")
})

test_that("halving the grid moves the answers by less than their claimed accuracy", {
  cases <- list(
    list(mean = seq(1, -1, length.out = 8), rho = 0.5, lower = -Inf, upper = Inf, order = TRUE),
    list(mean = rep(c(0, 2), 4), rho = 0.9, lower = rep(c(3, -Inf), 4), upper = rep(c(Inf, -1), 4),
         order = FALSE),
    list(mean = seq(2, -2, length.out = 8), rho = 0.8, lower = c(-0.5, rep(-Inf, 7)),
         upper = c(rep(Inf, 7), 0.5), order = TRUE)
  )
  for (cs in cases) {
    fine <- ar1_marginals(cs$mean, cs$rho, cs$lower, cs$upper, cs$order)
    half <- ar1_marginals(cs$mean, cs$rho, cs$lower, cs$upper, cs$order, points = 2001)
    label <- sprintf("rho %g, order %s", cs$rho, cs$order)
    expect_within(half$mean, fine$mean, 1e-8, label)
    expect_within(half$var, fine$var, 1e-8, label)
  }
})

test_that("an empty region is an error", {
  expect_error(ar1_marginals(c(0, 0), 0.5, lower = c(1, -Inf), upper = c(Inf, 0), order = TRUE), "empty")
})

test_that("the wedge's mean agrees with integrating along its axis", {
  # Along the axis u, across it v: the wedge is |v| <= u tan(opening / 2)
  # for an opening below pi; a wider one is the plane less such a wedge.
  along <- function(opening) {
    t <- tan(opening / 2)
    integrate(function(u) u * dnorm(u) * (2 * pnorm(u * t) - 1), 0, Inf, rel.tol = 1e-12)$value /
      (opening / (2 * pi))
  }
  cases <- list(c(angle = 0, opening = 0.5), c(angle = 1, opening = pi / 2), c(angle = -2, opening = 2),
                c(angle = 3, opening = 1e-3), c(angle = 0.7, opening = 4))
  for (cs in cases) {
    a <- cs[["angle"]]
    o <- cs[["opening"]]
    u <- if (o < pi) along(o) else along(2 * pi - o) * (2 * pi - o) / o
    expect_within(wedge2_mean(a, o), u * c(cos(a), sin(a)), 1e-9, sprintf("angle %g, opening %g", a, o))
  }
  # The quadrant is two independent half-normals.
  expect_within(wedge2_mean(pi / 4, pi / 2), rep(sqrt(2 / pi), 2), 1e-12, "quadrant")
})
