# How often the warning of poor mixing fires on runs that have mixed: draws
# of exact samplers at their stationary law, independent (the ESS is the
# draws') and AR(1) chains whose ESS is 100 a chain (the bar's own), 1000
# draws a chain, over d and chains; and how often it fires on runs that have
# not: one chain's mean shifted by half a standard deviation in one
# variable, and chains that crawl (AR(1) 0.999). The rule the package
# applies (missed_bars()) beside the plain bars (R-hat above 1.01 or ESS
# below 100 a chain), on the same draws.
# Run: R_LIBS=build/lib Rscript bench/mixing_alarms.R [runs [kinds [d ...]]]
# (kinds a regular expression of the rows' names; d 10 100 1000 4000)
suppressPackageStartupMessages(library(talvenor))
args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args)) as.integer(args[1]) else 200L
pattern <- if (length(args) > 1) args[2] else "."
sizes <- if (length(args) > 2) as.integer(args[-(1:2)]) else c(10L, 100L, 1000L, 4000L)
n <- 1000L

# An n x chains x d array of chains of AR(1) rho at their stationary law.
ar_chains <- function(n, chains, d, rho) {
  k <- chains * d
  start <- stats::rnorm(k)
  noise <- matrix(stats::rnorm(n * k) * sqrt(1 - rho^2), n)
  x <- if (rho == 0) noise else {
    noise[1, ] <- start
    stats::filter(noise, rho, method = "recursive")
  }
  array(x, c(n, chains, d))
}

verdicts <- function(draws) {
  screen <- talvenor:::screen_draws(draws)
  chains <- dim(draws)[2]
  missed <- talvenor:::missed_bars(screen$rhat, screen$ess, chains, dim(draws)[1])
  c(rule = length(missed$rhat) + length(missed$ess) > 0,
    plain = any(screen$rhat > 1.01, na.rm = TRUE) || any(screen$ess < 100 * chains, na.rm = TRUE))
}

kinds <- list(
  independent = function(chains, d) ar_chains(n, chains, d, 0),
  "ESS 100 a chain" = function(chains, d) ar_chains(n, chains, d, (n - 100) / (n + 100)),
  "one mean off 0.5 sd" = function(chains, d) {
    x <- ar_chains(n, chains, d, 0)
    x[, 1, 1] <- x[, 1, 1] + 0.5
    x
  },
  "crawling (AR 0.999)" = function(chains, d) ar_chains(n, chains, d, 0.999)
)

set.seed(1)
cat(sprintf("%d draws a chain; share of runs warned (of %d runs a row, fewer at d >= 1000)\n", n, runs))
cat(sprintf("%-20s %5s %6s %8s %8s\n", "draws", "d", "chains", "rule", "plain"))
for (kind in grep(pattern, names(kinds), value = TRUE)) {
  for (d in sizes) {
    for (chains in c(1L, 2L, 4L)) {
      # One chain's shift is no disagreement with itself.
      if (kind == "one mean off 0.5 sd" && chains == 1) next
      k <- if (length(args) > 2) runs else if (d >= 4000) max(20L, runs %/% 10L) else if (d >= 1000) max(40L, runs %/% 4L) else runs
      v <- vapply(seq_len(k), function(i) verdicts(kinds[[kind]](chains, d)), logical(2))
      cat(sprintf("%-20s %5d %6d %7.1f%% %7.1f%%   (%d runs)\n", kind, d, chains,
                  100 * mean(v["rule", ]), 100 * mean(v["plain", ]), k))
    }
  }
}
