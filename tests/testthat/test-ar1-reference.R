# The AR(1) orthant reference against answers got another way: products of
# normal tails when the coordinates are independent, mvtnorm's bivariate and
# trivariate integration (TVPACK, good to about 1e-15 there) and the
# trivariate orthant's closed form. Equal bounds take the mirrored half-length
# recursion, unequal ones the full one; even and odd d meet differently.

test_that("the AR(1) orthant reference matches independent answers", {
  ar1_sigma <- function(d, rho) rho^abs(outer(seq_len(d), seq_len(d), "-"))
  tvpack <- function(d, rho, l) {
    c(mvtnorm::pmvnorm(lower = rep_len(l, d), upper = rep(Inf, d), sigma = ar1_sigma(d, rho),
                       algorithm = mvtnorm::TVPACK(abseps = 1e-16)))
  }
  independent <- function(d, l) exp(sum(pnorm(-rep_len(l, d), log.p = TRUE)))
  orthant3 <- function(r12, r13, r23) 1 / 8 + (asin(r12) + asin(r13) + asin(r23)) / (4 * pi)

  cases <- list(
    # Simpson's rule errs by 4e-12 per coordinate at l = 1 (none at l = 0,
    # where the third derivative of the normal density vanishes), so 1e-10
    # holds up to d = 20 there.
    list(d = 1, rho = 0, l = 0, want = independent(1, 0), tol = 1e-10),
    list(d = 50, rho = 0, l = 0, want = independent(50, 0), tol = 1e-10),
    list(d = 15, rho = 0, l = 1, want = independent(15, 1), tol = 1e-10),
    list(d = 2, rho = 0.5, l = 0, want = tvpack(2, 0.5, 0), tol = 1e-9),
    list(d = 2, rho = 0.5, l = 1, want = tvpack(2, 0.5, 1), tol = 1e-9),
    list(d = 2, rho = 0.9, l = 0, want = tvpack(2, 0.9, 0), tol = 1e-9),
    list(d = 2, rho = 0.9, l = 1, want = tvpack(2, 0.9, 1), tol = 1e-9),
    list(d = 3, rho = -0.4, l = c(1, -0.5, 0.3), want = tvpack(3, -0.4, c(1, -0.5, 0.3)),
         tol = 1e-9),
    list(d = 3, rho = 0.5, l = 0, want = orthant3(0.5, 0.25, 0.5), tol = 1e-9)
  )
  for (cs in cases) {
    got <- ar1_orthant_log_probability(cs$d, cs$rho, cs$l)
    expect_lt(abs(expm1(got - log(cs$want))), cs$tol,
              label = sprintf("relative error at d = %d, rho = %g, l = %s", cs$d, cs$rho,
                              paste(cs$l, collapse = ", ")))
  }
})
