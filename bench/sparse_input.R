# What a sparse input costs: the sampler works on the dense whitened
# problem, so a sparse `precision` or `A` saves nothing once it is made.
# At d = 2000 each case runs in a fresh R process, which reports the size
# of the sampler, the peak resident memory (VmHWM) that tmvn_sampler() added
# to what the process held before, and the time it took, beside the dense
# input of the same problem. The precision is AR(1)'s (correlation 0.5),
# tridiagonal; A has rows of two non-zeros, x_i - x_{i+1} <= 1.
#
# Usage: Rscript bench/sparse_input.R   (with the package and Matrix installed)
cases <- c(
  "bounds, sparse precision (dsCMatrix)" =
    "tmvn_sampler(double(d), precision = Q_sparse, lower = rep(-1, d), upper = rep(2, d))",
  "bounds, dense precision" =
    "tmvn_sampler(double(d), precision = as.matrix(Q_sparse), lower = rep(-1, d), upper = rep(2, d))",
  "A (dgCMatrix), bounds, sparse precision" =
    "tmvn_sampler(double(d), precision = Q_sparse, A = A_sparse, b = rep(1, d - 1), lower = rep(-1, d))",
  "A dense, bounds, dense precision" =
    "tmvn_sampler(double(d), precision = as.matrix(Q_sparse), A = as.matrix(A_sparse), b = rep(1, d - 1), lower = rep(-1, d))"
)
source("bench/child.R")
child <- '
library(talvenor)
library(Matrix)
d <- 2000
rho <- 0.5
Q_sparse <- bandSparse(d, k = 0:1, symmetric = TRUE,
                       diagonals = list(c(1, rep(1 + rho^2, d - 2), 1) / (1 - rho^2),
                                        rep(-rho / (1 - rho^2), d - 1)))
A_sparse <- sparseMatrix(i = c(1:(d - 1), 1:(d - 1)), j = c(1:(d - 1), 2:d),
                         x = c(rep(1, d - 1), rep(-1, d - 1)), dims = c(d - 1, d))
invisible(tmvn_sampler(double(3), diag(3), lower = 0))
gc()
before <- peak()
started <- proc.time()[["elapsed"]]
s <- %s
seconds <- proc.time()[["elapsed"]] - started
cat(sprintf("%%d %%.4f %%.4f %%.1f", nrow(s$constraints$A), object.size(s) / 1e9,
            (peak() - before) / 1e9, seconds))
'
for (name in names(cases)) {
  f <- child_figures(sprintf(child, cases[[name]]))
  d <- 2000
  cat(sprintf("%-42s m = %d: sampler %.3f GB (%.1f x 8 m d + 8 d^2 = %.3f GB), peak +%.3f GB, %.1f s\n",
              name, f[1], f[2], f[2] / (8 * (f[1] * d + d^2) / 1e9), 8 * (f[1] * d + d^2) / 1e9,
              f[3], f[4]))
}
