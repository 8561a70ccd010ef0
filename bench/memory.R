# Peak memory of drawing, against the size of the draws returned: each case
# runs in a fresh R process, which reports its peak resident memory
# (VmHWM) beyond what it held before drawing, and the time it took. d = 10,
# AR(1) correlation 0.5, bounds on every variable; 1 GB of draws, and
# rtmvn()'s 3e6 draws with their effective sample sizes.
#
# Usage: Rscript bench/memory.R   (with the package installed, see bench/run.sh)
cases <- c(
  "4 chains" = "tmvn_draw(s, n = n, burnin = 0, chains = 4)",
  "1 chain" = "tmvn_draw(s, n = 4 * n, burnin = 0, chains = 1)",
  "continue 4 chains from half" =
    "tmvn_continue(tmvn_draw(s, n = n / 2, burnin = 0, chains = 4), n = n / 2)",
  "rtmvn(), 3e6 draws" = "rtmvn(3e6, double(d), 0.5^abs(outer(1:d, 1:d, \"-\")), lower = rep(-1, d))"
)
source("bench/child.R")
child <- '
library(talvenor)
d <- 10
n <- 1e9 / (8 * d * 4)
s <- tmvn_sampler(double(d), 0.5^abs(outer(1:d, 1:d, "-")), lower = rep(-1, d), upper = rep(2, d))
set.seed(1)
invisible(tmvn_draw(s, n = 10, chains = 1))
gc()
before <- peak()
started <- proc.time()[["elapsed"]]
fit <- %s
seconds <- proc.time()[["elapsed"]] - started
draws <- if (inherits(fit, "tmvn_fit")) fit$draws else fit
cat(sprintf("%%.3f %%.3f %%.1f", (peak() - before) / 1e9, object.size(draws) / 1e9, seconds))
'
for (name in names(cases)) {
  figures <- child_figures(sprintf(child, cases[[name]]))
  cat(sprintf("%-28s draws %.2f GB, peak %.2f GB above the start: %.2f x the draws, %.1f s\n",
              name, figures[2], figures[1], figures[1] / figures[2], figures[3]))
}
