# Automatic starts on the shapes users bring: mixed-sign orthants (as in
# probit and tobit models) at d = 50, 100, 500 with AR(1) correlation 0.5,
# 0.9 and 0.99 and means far outside (sd 10), five random cases each; then
# general constraints: order constraints x1 <= ... <= xd at d = 200 with a
# decreasing mean, random polytopes with m = 2d and 10d half-spaces (means
# outside), unbounded cones, a thin slab, and d = 1000 with m = 2000. Prints
# the failures and the median time per sampler (tmvn_sampler() as a whole:
# whitening, start, directions); every start must lead to draws inside.
# Then the start's quality and cost, quadprog's (the start below
# DUAL_START_DIM dimensions) against the dual active-set solver's (from
# there on), on random polytopes of m = 2d at d = 200, 500 and 1000, a cone
# and a mean far outside: the time of the nearest point alone and of the
# whole start, the start's depth (its smallest slack, in standard
# deviations along each face's normal) and its distance from the nearest
# point (the mode of the restricted law piles up there; Mahalanobis
# distance), and how far the two solvers' nearest points lie apart. Last,
# tmvn_sampler() as a whole at d = 1000, m = 2000, and the start's share.
#
# Usage: Rscript bench/starts.R [quality]   (with the package installed, see
# bench/run.sh; with `quality`, the second part alone)
library(talvenor)

options(width = 120)
quality_only <- identical(commandArgs(trailingOnly = TRUE), "quality")

if (!quality_only) {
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
if (!quality_only) {
rows <- c(rows, list(
  tried("order constraints", 200, ordered),
  tried("polytope, m = 2d", 200, polytope(2)), tried("polytope, m = 2d", 500, polytope(2)),
  tried("polytope, m = 10d", 200, polytope(10)), tried("polytope, m = 10d", 500, polytope(10), 1),
  tried("unbounded cone", 200, cone), tried("unbounded cone", 500, cone),
  tried("thin slab", 200, slab),
  tried("polytope, m = 2d", 1000, polytope(2), 1)))
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
}

# The sampler's whitened problem, without its start or directions.
whitened <- function(p) {
  ns <- asNamespace("talvenor")
  d <- length(p$mean)
  ns$new_sampler(p$mean, sprintf("x[%d]", seq_len(d)), ns$covariance_of(p$sigma, NULL, d),
                 ns$constraints_of(p$A, p$b, NULL, NULL, d))
}
seconds <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, time = proc.time()[["elapsed"]] - started)
}
far_out <- function(d) {
  p <- polytope(2)(d)
  p$mean <- stats::rnorm(d, sd = 10)
  p
}
ns <- asNamespace("talvenor")
cases <- list(list("polytope, m = 2d", 200, polytope(2)), list("polytope, m = 2d", 500, polytope(2)),
              list("polytope, m = 2d", 1000, polytope(2)), list("unbounded cone", 500, cone),
              list("mean far outside", 500, far_out))
quality <- do.call(rbind, lapply(cases, function(case) {
  set.seed(101)
  s <- whitened(case[[3]](case[[2]]))
  W <- s$white$rows
  bounds <- s$white$bounds
  lengths <- sqrt(rowSums(W^2))
  mode <- ns$nearest_point(W, t(W), bounds, 0)
  do.call(rbind, lapply(c(FALSE, TRUE), function(dual) {
    nearest <- seconds(ns$nearest_point(W, t(W), bounds, 0, dual))
    start <- seconds(ns$nearest_inside(s, dual))
    z <- start$value
    data.frame(shape = case[[1]], d = case[[2]], solver = if (dual) "dual" else "quadprog",
               nearest_s = nearest$time, start_s = start$time,
               depth_sd = min((bounds - drop(W %*% z)) / lengths),
               to_mode = sqrt(sum((z - mode)^2)),
               nearest_apart = max(abs(as.vector(nearest$value) - mode)))
  }))
}))
cat("\nThe start: quadprog against the dual solver (seconds; depth and distance in sd)\n")
print(quality, row.names = FALSE, digits = 3)

set.seed(101)
p <- polytope(2)(1000)
s <- whitened(p)
# Medians of three, in turns: the machine is shared.
times <- replicate(3, c(whole = seconds(suppressWarnings(do.call(tmvn_sampler, p)))$time,
                        new = seconds(ns$automatic_start(s))$time,
                        old = seconds(ns$nearest_inside(s, dual = FALSE))$time))
time <- apply(times, 1, stats::median)
cat(sprintf(paste0("\ntmvn_sampler() at d = 1000, m = 2000: %.2f s, of which the start %.2f s ",
                   "(with quadprog's start, %.2f s: about %.2f s in all; medians of 3)\n"),
            time[["whole"]], time[["new"]], time[["old"]],
            time[["whole"]] - time[["new"]] + time[["old"]]))
