# What deriving the chains' constraint values from their points costs: a
# chain of the default sweep (d moves a draw) with its values derived at
# the start, at every draw and whenever their drift is due, against the same
# moves with the values only carried, on random polytopes (m = 2d faces 1-2
# standard deviations out, AR(1) correlation 0.5). The two run in turn,
# several rounds; the figure is the ratio of their medians, in one run.
#
# Usage: Rscript bench/refresh.R   (with the package installed, see bench/run.sh)
library(talvenor)

polytope <- function(d, seed) {
  set.seed(seed)
  m <- 2 * d
  A <- matrix(rnorm(m * d), m, d)
  A <- A / sqrt(rowSums(A^2))
  tmvn_sampler(double(d), 0.5^abs(outer(seq_len(d), seq_len(d), "-")), A = A,
               b = runif(m, 1, 2), start = double(d))
}

chain_seconds <- function(s, z, problem, draws) {
  set.seed(1, kind = "L'Ecuyer-CMRG")
  on.exit(RNGkind("default", "default", "default"))
  started <- proc.time()[["elapsed"]]
  talvenor:::native_chain(z, problem, s$directions, s$rates, 0, s$dim, draws)
  proc.time()[["elapsed"]] - started
}

for (d in c(200, 2000)) {
  s <- polytope(d, d)
  w <- s$white
  z <- talvenor:::start_of(s)
  values <- drop(w$rows %*% z) - w$bounds
  draws <- if (d == 200) 2000 else 100
  times <- replicate(5, c(derived = chain_seconds(s, z, list(w$rows, w$bounds, w$scale, w$lift), draws),
                          carried = chain_seconds(s, z, values, draws)))
  med <- apply(times, 1, stats::median)
  cat(sprintf("d = %4d, m = %4d: %d draws of %d moves: derived %.3f s, carried %.3f s: deriving costs %+.1f%%\n",
              d, 2 * d, draws, d, med[["derived"]], med[["carried"]],
              100 * (med[["derived"]] / med[["carried"]] - 1)))
}
