# In one dimension every move redraws the coordinate afresh from the
# truncated law, so the recorded samples are independent draws from it and
# the Dvoretzky-Kiefer-Wolfowitz inequality bounds their empirical CDF:
# P(sup |F_n - F| > eps) <= 2 exp(-2 n eps^2). With n = 10^4 and a false
# alarm rate of 0.001 per case (fixed seeds), eps is about 0.0195.
dkw_eps <- function(n, alpha = 0.001) sqrt(log(2 / alpha) / (2 * n))

ks_distance <- function(x, cdf) {
  x <- sort(x)
  n <- length(x)
  f <- cdf(x)
  max(pmax(seq_len(n) / n - f, f - (seq_len(n) - 1) / n))
}

draws_on_interval <- function(lo, hi, x0, n, seed) {
  p <- list(state = x0, constraint_values = c(x0 - hi, lo - x0),
            directions = matrix(1), rates = matrix(c(1, -1), 2, 1))
  run_problem(p, 0, n, seed)$samples
}

test_that("draws on body intervals follow the exact truncated normal law", {
  # Intervals chosen to exercise each inversion: from below (lower < 0), from
  # above (lower >= 0), and intervals straddling the tail cutoff.
  cases <- list(c(-1, 2), c(0.5, 3), c(-3, -0.5), c(0, 0.2), c(5, 20), c(-20, -5), c(-0.1, 8))
  n <- 1e4
  for (i in seq_along(cases)) {
    lo <- cases[[i]][1]
    hi <- cases[[i]][2]
    x <- draws_on_interval(lo, hi, x0 = (lo + hi) / 2, n = n, seed = 500 + i)
    # Upper-tail probabilities keep their precision on the right of zero.
    cdf <- if (lo >= 0) {
      function(q) (pnorm(lo, lower.tail = FALSE) - pnorm(q, lower.tail = FALSE)) /
        (pnorm(lo, lower.tail = FALSE) - pnorm(hi, lower.tail = FALSE))
    } else {
      function(q) (pnorm(q) - pnorm(lo)) / (pnorm(hi) - pnorm(lo))
    }
    expect_true(all(x >= lo & x <= hi), label = sprintf("draws inside [%g, %g]", lo, hi))
    expect_lt(ks_distance(x, cdf), dkw_eps(n), label = sprintf("KS distance on [%g, %g]", lo, hi))
  }
})

test_that("far-tail draws follow the truncated exponential they are made from", {
  # Beyond the cutoff at c the draw is c + E / c with E exponential, cut at
  # the interval's far end (mirrored on the left).
  cases <- list(c(12, 1e12), c(11, 11.2), c(-1e12, -15), c(-10.3, -10.1))
  n <- 1e4
  for (i in seq_along(cases)) {
    lo <- cases[[i]][1]
    hi <- cases[[i]][2]
    near <- if (lo > 0) lo else hi
    far <- if (lo > 0) hi else lo
    # The share of the truncated exponential between the near end and q.
    from_near <- function(q) pexp(abs(q - near), abs(near)) / pexp(abs(far - near), abs(near))
    cdf <- if (lo > 0) from_near else function(q) 1 - from_near(q)
    x <- draws_on_interval(lo, hi, x0 = near * 1.001, n = n, seed = 700 + i)
    expect_true(all(x >= lo & x <= hi), label = sprintf("draws inside [%g, %g]", lo, hi))
    expect_lt(ks_distance(x, cdf), dkw_eps(n), label = sprintf("KS distance on [%g, %g]", lo, hi))
  }
})

test_that("without constraints the moves are standard normal along each direction", {
  n <- 1e4
  p <- list(state = 0, constraint_values = double(0), directions = matrix(1),
            rates = matrix(0, 0, 1))
  x <- run_problem(p, 0, n, seed = 800)$samples
  expect_lt(ks_distance(x, pnorm), dkw_eps(n))
})
