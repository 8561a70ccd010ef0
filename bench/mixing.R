# What the warning of poor mixing costs: the quick screen tmvn_draw() and
# tmvn_continue() make of a fit's draws, over the time of the run that made
# them, at d = 500 with 4 chains x 1000 draws (the default burn-in of 500)
# on each engine; the same share at d = 2, where a run is short; and what
# a Gibbs-within-Gibbs step pays for the screen it skips (a fit of one draw
# a chain), beside the step itself.
# Run: R_LIBS=build/lib Rscript bench/mixing.R
suppressPackageStartupMessages(library(talvenor))

# The median of `times` timings of `expr`, in seconds.
timed <- function(expr, times = 7) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(times), function(i) system.time(eval(expr, env))[["elapsed"]], 0))
}
screen_cost <- function(fit, times = 7) {
  timed(suppressWarnings(talvenor:::warn_mixing(fit)), times)
}

share <- function(s, label, method, n = 1000) {
  set.seed(1)
  run <- system.time(fit <- suppressWarnings(tmvn_draw(s, n = n, chains = 4, method = method)))
  screen <- screen_cost(fit)
  cat(sprintf("%-26s %-5s run %7.3f s, screen %7.4f s: %.2f%% of the run\n", label, method,
              run[["elapsed"]], screen, 100 * screen / run[["elapsed"]]))
}

d <- 500
set.seed(1)
s <- tmvn_sampler(mean = rep(0.3, d), sigma = 0.5^abs(outer(1:d, 1:d, "-")), lower = rep(0, d))
cat("screen cost over run time, 4 chains x 1000 draws after 500 of burn-in\n")
share(s, "d = 500, AR(1) 0.5 orthant", "gibbs")
share(s, "d = 500, AR(1) 0.5 orthant", "hmc")
s2 <- tmvn_sampler(mean = c(0.3, 0.3), sigma = matrix(c(1, 0.5, 0.5, 1), 2), lower = c(0, 0))
share(s2, "d = 2, the same law", "gibbs")
share(s2, "d = 2, the same law", "hmc")

# A Gibbs-within-Gibbs step at d = 500: its fit holds one draw a chain.
set.seed(2)
fit <- tmvn_draw(s, n = 1, burnin = 20, chains = 1, method = "gibbs")
means <- lapply(1:50, function(i) rep(0.3 + 0.01 * i, d))
steps <- 50
step <- timed(for (m in means) fit <- tmvn_continue(tmvn_update(fit, mean = m), n = 1), 3) / steps
skip <- timed(for (i in 1:1e5) talvenor:::warn_mixing(fit), 3) / 1e5
cat(sprintf("Gibbs-within-Gibbs step at d = 500: %.2f ms; the skipped screen %.2f us (%.4f%% of it)\n",
            1e3 * step, 1e6 * skip, 100 * skip / step))
