# Scale on one machine, one table from one run, each case in a fresh
# process of its own (its peak memory is its own):
# - the orthant of AR(1) 0.9: the build's seconds and peak memory;
# - the polytope of m = 2d faces (bench/shapes.R): the build, and HMC's
#   iteration in a first run of `iterations`, which makes the Gram columns
#   of the faces it hits, and in a second, which finds most of them made;
# - at d = 1000 (when asked for), a Gibbs-within-Gibbs step by HMC,
#   tmvn_continue(tmvn_update(fit, mean), n = 1), over an iteration of
#   the long run.
# Run: R_LIBS=build/lib Rscript bench/scale.R [iterations [d ...]]
#   (default 25 iterations, d = 1000 2000 4000)
source("bench/child.R")
args <- commandArgs(trailingOnly = TRUE)
iterations <- if (length(args)) as.integer(args[1]) else 25L
sizes <- if (length(args) > 1) as.integer(args[-1]) else c(1000L, 2000L, 4000L)

orthant <- function(d) sprintf('
suppressPackageStartupMessages(library(talvenor))
d <- %d
S <- 0.9^abs(outer(1:d, 1:d, "-"))
before <- peak()
build <- system.time(s <- tmvn_sampler(double(d), S, lower = double(d)))[["elapsed"]]
cat(build, (peak() - before) / 1e9, "\\n")
', d)

polytope <- function(d, iterations) sprintf('
suppressPackageStartupMessages(library(talvenor))
source("bench/shapes.R")
d <- %d
n <- %d
p <- polytope(d)
build <- system.time(s <- tmvn_sampler(p$mean, p$sigma, A = p$A, b = p$b))[["elapsed"]]
first <- system.time(fit <- suppressWarnings(
  tmvn_draw(s, n = n, burnin = 0, chains = 1, method = "hmc", seed = 1)))[["elapsed"]]
second <- system.time(more <- suppressWarnings(tmvn_draw(s, n = n, burnin = 0, chains = 1,
                                                          method = "hmc", seed = 2)))[["elapsed"]]
step <- -1
if (d == 1000) {
  means <- lapply(1:20, function(i) rep(0.01 * i / 20, d))
  step <- system.time(for (i in 1:20) {
    fit <- suppressWarnings(tmvn_continue(tmvn_update(fit, mean = means[[i]]), n = 1))
  })[["elapsed"]] / 20
}
cat(build, first / n, second / n, step, "\\n")
', d, iterations)

cat(sprintf("%5s | %-22s | %-42s\n", "d", "orthant AR(1) 0.9", "polytope m = 2d, HMC"))
cat(sprintf("%5s | %8s %12s | %8s %10s %10s %10s\n", "", "build s", "peak GB", "build s",
            "ms/it 1st", "ms/it 2nd", "loop/it"))
for (d in sizes) {
  o <- child_figures(orthant(d))
  p <- child_figures(polytope(d, iterations))
  cat(sprintf("%5d | %8.1f %12.2f | %8.1f %10.1f %10.1f %10s\n", d, o[1], o[2], p[1],
              1000 * p[2], 1000 * p[3], if (p[4] < 0) "" else sprintf("%.2fx", p[4] / p[3])))
}
