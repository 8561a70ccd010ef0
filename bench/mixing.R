# What the warning of poor mixing costs: the quick screen tmvn_draw() and
# tmvn_continue() make of a fit's draws, over the time of the run that made
# them, at d = 500 with 4 chains x 1000 draws (the default burn-in of 500)
# on each engine; the same share at d = 2, where a run is short; and what
# a Gibbs-within-Gibbs step pays for the screen it skips (a fit of one draw
# a chain), beside the step itself.
# Run: R_LIBS=build/lib Rscript bench/mixing.R
suppressPackageStartupMessages(library(talvenor))

# The median over `times` timings of `reps` evaluations of `expr`, in
# seconds an evaluation: small runs take less than the clock's tick.
timed <- function(expr, times = 7, reps = 1) {
  expr <- substitute(expr)
  env <- parent.frame()
  once <- function(i) system.time(for (r in seq_len(reps)) eval(expr, env))[["elapsed"]] / reps
  stats::median(vapply(seq_len(times), once, 0))
}

share <- function(s, label, method, n = 1000, reps = 1) {
  set.seed(1)
  fit <- suppressWarnings(tmvn_draw(s, n = n, chains = 4, method = method))
  run <- timed(suppressWarnings(tmvn_draw(s, n = n, chains = 4, method = method)), 3, reps)
  screen <- timed(suppressWarnings(talvenor:::warn_mixing(fit)), 7, 20 * reps)
  cat(sprintf("%-26s %-5s run %8.4f s, screen %8.5f s: %.2f%% of the run\n", label, method,
              run, screen, 100 * screen / run))
}

d <- 500
set.seed(1)
s <- tmvn_sampler(mean = rep(0.3, d), sigma = 0.5^abs(outer(1:d, 1:d, "-")), lower = rep(0, d))
cat("screen cost over run time, 4 chains x 1000 draws after 500 of burn-in\n")
share(s, "d = 500, AR(1) 0.5 orthant", "gibbs")
share(s, "d = 500, AR(1) 0.5 orthant", "hmc")
s2 <- tmvn_sampler(mean = c(0.3, 0.3), sigma = matrix(c(1, 0.5, 0.5, 1), 2), lower = c(0, 0))
share(s2, "d = 2, the same law", "gibbs", reps = 100)
share(s2, "d = 2, the same law", "hmc", reps = 100)

# A Gibbs-within-Gibbs step at d = 500: its fit holds one draw a chain.
set.seed(2)
fit <- tmvn_draw(s, n = 1, burnin = 20, chains = 1, method = "gibbs")
means <- lapply(1:50, function(i) rep(0.3 + 0.01 * i, d))
step <- timed(for (m in means) fit <- tmvn_continue(tmvn_update(fit, mean = m), n = 1), 3) / length(means)
warn_mixing <- talvenor:::warn_mixing
skip <- timed(warn_mixing(fit), 3, 1e5)
# What calling any function costs in this loop, for scale.
nothing <- function(fit) invisible()
call <- timed(nothing(fit), 3, 1e5)
cat(sprintf(paste0("Gibbs-within-Gibbs step at d = 500: %.2f ms; the skipped screen %.2f us (%.4f%% of it; ",
                   "calling an empty function %.2f us)\n"),
            1e3 * step, 1e6 * skip, 100 * skip / step, 1e6 * call))
