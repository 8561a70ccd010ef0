# Automatic starts on the shapes users bring: mixed-sign orthants (as in
# probit and tobit models) at d = 50, 100, 500 with AR(1) correlation 0.5,
# 0.9 and 0.99 and means far outside (sd 10), five random cases each; then
# general constraints: order constraints x1 <= ... <= xd at d = 200 with a
# decreasing mean, random polytopes with m = 2d and 10d half-spaces (means
# outside), unbounded cones, a thin slab, and d = 1000 with m = 2000. Prints
# the failures and the median time per sampler (tmvn_sampler() as a whole:
# whitening, start, directions); every start must lead to draws inside.
#
# Usage: Rscript bench/starts.R   (with the package installed, see bench/run.sh)
library(talvenor)

rows <- list()
for (d in c(50, 100, 500)) {
  for (rho in c(0.5, 0.9, 0.99)) {
    sigma <- rho^abs(outer(seq_len(d), seq_len(d), "-"))
    outcome <- vapply(1:5, function(k) {
      set.seed(k)
      lower <- ifelse(runif(d) < 0.5, 0, -Inf)
      upper <- ifelse(is.finite(lower), Inf, 0)
      started <- proc.time()[["elapsed"]]
      s <- tryCatch(suppressWarnings(tmvn_sampler(rnorm(d, sd = 10), sigma, lower = lower, upper = upper)),
                    error = function(e) NULL)
      elapsed <- proc.time()[["elapsed"]] - started
      ok <- !is.null(s) && tmvn_draw(s, n = 10, burnin = 2, chains = 2)$max_violation <= 1e-9
      c(ok = ok, time = elapsed)
    }, c(ok = NA, time = 0))
    rows[[length(rows) + 1]] <- data.frame(shape = "mixed-sign orthant", d = d, rho = rho,
                                           failures = sum(!outcome["ok", ]),
                                           seconds = stats::median(outcome["time", ]))
  }
}

tried <- function(shape, d, make, cases = 3) {
  outcome <- vapply(seq_len(cases), function(k) {
    set.seed(100 + k)
    p <- make(d)
    started <- proc.time()[["elapsed"]]
    s <- tryCatch(suppressWarnings(do.call(tmvn_sampler, p)), error = function(e) NULL)
    elapsed <- proc.time()[["elapsed"]] - started
    ok <- !is.null(s) && max(s$white$rows %*% s$start$centre - s$white$bounds) < 0 &&
      tmvn_draw(s, n = 10, burnin = 2, chains = 2)$max_violation <= 1e-9
    c(ok = ok, time = elapsed)
  }, c(ok = NA, time = 0))
  data.frame(shape = shape, d = d, rho = 0.5, failures = sum(!outcome["ok", ]),
             seconds = stats::median(outcome["time", ]))
}
ar1 <- function(d) 0.5^abs(outer(seq_len(d), seq_len(d), "-"))
ordered <- function(d) {
  A <- matrix(0, d - 1, d)
  A[cbind(1:(d - 1), 1:(d - 1))] <- 1
  A[cbind(1:(d - 1), 2:d)] <- -1
  list(mean = seq(3, -3, length.out = d), sigma = ar1(d), A = A, b = double(d - 1))
}
polytope <- function(k) function(d) {
  A <- matrix(stats::rnorm(k * d * d), k * d)
  list(mean = stats::rnorm(d), sigma = ar1(d), A = A, b = stats::runif(k * d, 1, 2))
}
cone <- function(d) {
  A <- matrix(stats::rnorm(2 * d * d), 2 * d)
  A <- A * -sign(drop(A %*% stats::rnorm(d)))
  list(mean = stats::rnorm(d, sd = 3), sigma = ar1(d), A = A, b = double(2 * d))
}
slab <- function(d) {
  a <- stats::rnorm(d)
  list(mean = double(d), sigma = ar1(d), A = rbind(a, -a), b = c(1 + 1e-6, -1 + 1e-6))
}
rows <- c(rows, list(
  tried("order constraints", 200, ordered),
  tried("polytope, m = 2d", 200, polytope(2)), tried("polytope, m = 2d", 500, polytope(2)),
  tried("polytope, m = 10d", 200, polytope(10)), tried("polytope, m = 10d", 500, polytope(10), 1),
  tried("unbounded cone", 200, cone), tried("unbounded cone", 500, cone),
  tried("thin slab", 200, slab),
  tried("polytope, m = 2d", 1000, polytope(2), 1)))
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
