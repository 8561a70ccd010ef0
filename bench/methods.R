# What a user waits for after drawing, at d = 500 with 4 chains x 10^4
# draws: print() (in a fresh session, where posterior is not yet loaded,
# and again), summary() against posterior::summarise_draws() on the same
# draws, as.data.frame() and plot().
# Run: R_LIBS=build/lib Rscript bench/methods.R
suppressPackageStartupMessages(library(talvenor))
d <- 500
n <- 10000
set.seed(1)
s <- tmvn_sampler(mean = rep(0.3, d), sigma = 0.5^abs(outer(1:d, 1:d, "-")), lower = rep(0, d))
fit <- tmvn_draw(s, n = n, burnin = 100, chains = 4)
seconds <- function(expr) system.time(expr)[["elapsed"]]
cat(sprintf("d = %d, %d chains x %d draws (%.0f MB of draws)\n", d, 4, n, object.size(fit$draws) / 2^20))
cat(sprintf("print(), first in the session: %.2f s\n", seconds(capture.output(print(fit)))))
cat(sprintf("print(), again:                %.2f s\n", seconds(capture.output(print(fit)))))
print(fit)
x <- posterior::as_draws_array(fit)
times <- c(summary = seconds(summary(fit)),
           summarise_draws = seconds(posterior::summarise_draws(
             x, "mean", "sd", ~ posterior::quantile2(.x, probs = c(0.05, 0.5, 0.95)),
             "rhat", "ess_bulk", "ess_tail")),
           summarise_draws_default = seconds(posterior::summarise_draws(x)))
cat(sprintf("summary(): %.1f s; summarise_draws(), the same measures: %.1f s; its defaults: %.1f s\n",
            times[1], times[2], times[3]))
cat(sprintf("as.data.frame(): %.2f s\n", seconds(as.data.frame(fit))))
grDevices::pdf(NULL)
cat(sprintf("plot(): %.2f s\n", seconds(plot(fit))))
invisible(grDevices::dev.off())
