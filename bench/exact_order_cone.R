# The exact marginals of the order cone of bench/order_cone.R's kind that
# samplers are judged against: x1 <= ... <= x200, AR(1) correlation 0.5, mean
# falling from 1 to -1. Prints the mean of x[20] and the time taken, at the
# default grid and at half of it.
#
# Usage: Rscript bench/exact_order_cone.R   (base R only; no package needed)
source(file.path("tests", "testthat", "helper-exact.R"))
mu <- seq(1, -1, length.out = 200)
for (points in c(4001, 2001)) {
  started <- proc.time()[["elapsed"]]
  exact <- ar1_marginals(mu, 0.5, order = TRUE, points = points)
  elapsed <- proc.time()[["elapsed"]] - started
  cat(sprintf("points %d: E[x20] = %.10f, var(x20) = %.10f, %.1f s\n", points, exact$mean[20],
              exact$var[20], elapsed))
}
