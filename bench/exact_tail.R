# What drawing far-tail moves exactly costs a Gibbs move: the chain that
# screens each move and hands every one but the far-tail ones to the
# library's gibbs_step, against the library's own loop, on the same point
# and stream (the best of three runs of each). Where no move is far the two
# make the same draws, bit for bit, which is checked here too.
#
# Usage: Rscript bench/exact_tail.R   (package installed, see bench/run.sh)
suppressPackageStartupMessages(library(talvenor))
ar1 <- function(d, rho) rho^abs(outer(seq_len(d), seq_len(d), "-"))
polytope <- function(d) {
  set.seed(d)
  S <- ar1(d, 0.5)
  A <- matrix(rnorm(2 * d * d), 2 * d)
  list(mean = double(d), sigma = S, A = A, b = runif(2 * d, 1, 2) * sqrt(rowSums((A %*% S) * A)))
}
order_cone <- function(d) {
  list(mean = seq(1.5, -1.5, length.out = d), sigma = ar1(d, 0.5),
       A = cbind(diag(d - 1), 0) - cbind(0, diag(d - 1)), b = double(d - 1))
}
shapes <- list(
  "polytope d = 10, m = 20" = polytope(10),
  "polytope d = 100, m = 200" = polytope(100),
  "polytope d = 500, m = 1000" = polytope(500),
  "order cone d = 200, far" = order_cone(200),
  "order cone d = 500, far" = order_cone(500),
  "face 1e6 sd out, d = 2" = list(mean = c(0, 0), sigma = diag(2), A = rbind(c(-1, 0)), b = -1e6)
)
moves_of <- function(s, exact, z, moves) {
  w <- s$white
  set.seed(1)
  elapsed <- system.time(out <- talvenor:::native_chain(
    z, list(w$rows, w$bounds, w$scale, w$lift), s$directions, s$rates, moves, 1L, 1L,
    engine = if (exact) TRUE))[["elapsed"]]
  list(ns = 1e9 * elapsed / moves, out = out)
}
cat(sprintf("%-28s %12s %12s %7s %10s  %s\n", "shape", "library ns", "exact ns", "ratio",
            "far share", "same draws where none is far"))
for (name in names(shapes)) {
  p <- shapes[[name]]
  s <- tmvn_sampler(p$mean, p$sigma, A = p$A, b = p$b)
  z <- tmvn_draw(s, n = 1, burnin = 20, chains = 1, method = "gibbs", seed = 1)$chains[[1]]$state
  moves <- round(3e8 / (200 + 4 * (s$dim + nrow(s$white$rows))))
  best <- function(exact) {
    runs <- lapply(1:3, function(i) moves_of(s, exact, z, moves))
    runs[[which.min(vapply(runs, function(r) r$ns, 0))]]
  }
  library_run <- best(FALSE)
  exact_run <- best(TRUE)
  far <- exact_run$out$far_tail[1] / moves
  cat(sprintf("%-28s %12.0f %12.0f %7.2f %10.3g  %s\n", name, library_run$ns, exact_run$ns,
              exact_run$ns / library_run$ns, far,
              if (far == 0) identical(library_run$out$state, exact_run$out$state) else "-"))
}
