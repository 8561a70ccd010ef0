# What HMC draws cost in memory at d = 2000, m = 4000 (a polytope, faces 1 to
# 2 sd out, AR(1) 0.5): in a fresh R process, the peak resident memory
# beyond what the process held with the sampler made, against the whitened
# rows W (m x d doubles) and the bound of the cache of Gram columns and
# rows by faces (its slots of m + d doubles, of which only those of faces
# hit are ever touched).
#
# Usage: Rscript bench/hmc_memory.R   (with the package installed, see bench/run.sh)
source("bench/child.R")
child <- '
library(talvenor)
d <- 2000
m <- 4000
set.seed(d)
S <- 0.5^abs(outer(1:d, 1:d, "-"))
A <- matrix(rnorm(m * d), m)
b <- runif(m, 1, 2) * sqrt(rowSums((A %*% S) * A))
made <- proc.time()[["elapsed"]]
s <- tmvn_sampler(double(d), S, A = A, b = b)
made <- proc.time()[["elapsed"]] - made
rm(A, S)
gc()
# The high-water mark is reset, so that it is the drawing\'s own.
writeLines("5", "/proc/self/clear_refs")
before <- peak()
started <- proc.time()[["elapsed"]]
set.seed(1)
fit <- tmvn_draw(s, n = 50, burnin = 10, chains = 1, method = "hmc")
seconds <- proc.time()[["elapsed"]] - started
cat(sprintf("%.3f %.3f %.3f %.1f %.1f %.1f", (peak() - before) / 1e9, object.size(s$white$rows) / 1e9,
            8 * talvenor:::hmc_slots(m, d) * (m + d) / 1e9, seconds, made,
            fit$engine$bounces / fit$engine$moves))
'
f <- child_figures(child)
cat(sprintf(paste0("HMC at d = 2000, m = 4000, 60 iterations: peak %.2f GB above the sampler; W is %.2f GB, ",
                   "the cache at most %.2f GB; %.1f s (%.0f bounces an iteration; the sampler took %.1f s)\n"),
            f[1], f[2], f[3], f[4], f[6], f[5]))
