# What the HMC engine's cache of Gram columns buys, from one run:
# - an iteration of a long run on the polytope of m = 2d faces, either side
#   of the size where the columns of every face stop fitting the cache
#   (d = 2000 has all 4000 faces' slots; d = 2100 and 4000 have fewer);
# - a Gibbs-within-Gibbs step on HMC, tmvn_continue(tmvn_update(fit, mean),
#   n = 1), against an iteration of a long run, at d = 1000 on the polytope:
#   the cache made by earlier calls serves the next.
# Run: R_LIBS=build/lib Rscript bench/hmc_cache.R [d ...]
suppressPackageStartupMessages(library(talvenor))
source("bench/shapes.R")
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.integer(args) else c(1000L, 2000L, 2100L, 4000L)

elapsed <- function(expr) system.time(expr)[["elapsed"]]

cat(sprintf("%6s %6s %6s %10s %12s %12s %12s\n", "d", "m", "slots", "build s", "first 25 it", "next 25 it",
            "ms/it"))
loop_rows <- list()
for (d in sizes) {
  p <- polytope(d)
  build <- elapsed(s <- tmvn_sampler(p$mean, p$sigma, A = p$A, b = p$b))
  m <- nrow(s$white$rows)
  slots <- talvenor:::hmc_slots(m, d)
  # The first run makes the columns of the faces it hits; the second, on
  # the same sampler, finds them.
  first <- elapsed(fit <- suppressWarnings(tmvn_draw(s, n = 25, burnin = 0, chains = 1, method = "hmc",
                                                     seed = 1)))
  second <- elapsed(fit <- suppressWarnings(tmvn_continue(fit, 25)))
  cat(sprintf("%6d %6d %6d %10.1f %12.2f %12.2f %12.1f\n", d, m, slots, build, first, second,
              1000 * second / 25))
  if (d == 1000) loop_rows <- list(s = s, fit = fit, iteration = second / 25)
}

if (length(loop_rows)) {
  s <- loop_rows$s
  fit <- loop_rows$fit
  steps <- 50
  means <- lapply(seq_len(steps), function(i) rep(0.01 * i / steps, s$dim))
  step <- elapsed(for (i in seq_len(steps)) {
    fit <- suppressWarnings(tmvn_continue(tmvn_update(fit, mean = means[[i]]), n = 1))
  }) / steps
  cat(sprintf(paste0("\nGibbs-within-Gibbs on HMC at d = 1000: %.1f ms a step, %.1f ms an iteration ",
                     "of a long run: %.2fx\n"), 1000 * step, 1000 * loop_rows$iteration,
              step / loop_rows$iteration))
}
