# The step of a Gibbs sampler that redraws constrained latent variables:
# tmvn_update(fit, mean = ...) then tmvn_continue(fit, n = 1), one sweep,
# in a loop as users write it. Mixed-sign orthants (as in probit models)
# with AR(1) correlation 0.5 at d = 10 and d = 150. Prints the median cost
# of a step over rounds of 200 steps, next to tmvtnorm's rtmvnorm(1) (Gibbs,
# from the previous point) on the same problem, measured in turn with it,
# and the same loop over 4 chains with a mean each.
#
# Usage: Rscript bench/gibbs_step.R   (with the package installed, see bench/run.sh)
library(talvenor)

problem <- function(d) {
  set.seed(d)
  lower <- ifelse(runif(d) < 0.5, 0, -Inf)
  list(d = d, sigma = 0.5^abs(outer(seq_len(d), seq_len(d), "-")), lower = lower,
       upper = ifelse(is.finite(lower), Inf, 0), means = matrix(rnorm(200 * d, sd = 0.3), 200))
}

# `steps` steps, cycling through the means: enough that the clock's
# millisecond is a small share.
ours <- function(p, steps = 2000, method = "auto") {
  fit <- tmvn_draw(tmvn_sampler(double(p$d), p$sigma, lower = p$lower, upper = p$upper),
                   n = 1, burnin = 10, chains = 1, method = method)
  rows <- nrow(p$means)
  started <- proc.time()[["elapsed"]]
  for (i in seq_len(steps)) {
    fit <- tmvn_continue(tmvn_update(fit, mean = p$means[(i - 1) %% rows + 1, ]), n = 1)
  }
  (proc.time()[["elapsed"]] - started) / steps
}

# tmvtnorm's call costs about half a second at d = 150: fewer steps there.
theirs <- function(p, steps = nrow(p$means)) {
  x <- ifelse(is.finite(p$lower), 0.5, -0.5)
  started <- proc.time()[["elapsed"]]
  for (i in seq_len(steps)) {
    x <- tmvtnorm::rtmvnorm(1, p$means[i, ], p$sigma, lower = p$lower, upper = p$upper,
                            algorithm = "gibbs", start.value = x, burn.in.samples = 0)
  }
  (proc.time()[["elapsed"]] - started) / steps
}

# The same loop with a mean for each of 4 chains, one column each.
four <- function(p) {
  fit <- tmvn_draw(tmvn_sampler(double(p$d), p$sigma, lower = p$lower, upper = p$upper),
                   n = 1, burnin = 10, chains = 4)
  means <- matrix(p$means[1:4, ], p$d)
  started <- proc.time()[["elapsed"]]
  for (i in seq_len(nrow(p$means))) fit <- tmvn_continue(tmvn_update(fit, mean = means), n = 1)
  (proc.time()[["elapsed"]] - started) / nrow(p$means)
}

# What one R closure call costs here, to read the figures against.
call_cost <- function() {
  f <- function(x) x
  started <- proc.time()[["elapsed"]]
  for (i in 1:1e6) f(i)
  (proc.time()[["elapsed"]] - started) / 1e6
}

targets <- c("10" = 30, "150" = 150)
cat(sprintf("an R closure call costs %.2f us on this machine now\n", call_cost() * 1e6))
for (d in c(10, 150)) {
  p <- problem(d)
  rounds <- if (d == 10) 15 else 5
  times <- replicate(rounds, c(ours = ours(p, if (d == 10) 4000 else 400),
                               gibbs = ours(p, if (d == 10) 4000 else 400, "gibbs"),
                               # (A build before means for each chain refuses them.)
                               four = tryCatch(four(p), error = function(e) NA),
                               tmvtnorm = theirs(p, if (d == 10) 200 else 4)))
  med <- apply(times, 1, stats::median) * 1e6
  engine <- tmvn_draw(tmvn_sampler(double(p$d), p$sigma, lower = p$lower, upper = p$upper),
                      n = 1, burnin = 10, chains = 1)$settings$method
  cat(sprintf(paste0("d = %3d: update + one-sweep draw %6.1f us a step as auto chooses (%s; target %d: %s), ",
                     "%6.1f us by Gibbs; 4 chains, a mean each, %6.0f us; tmvtnorm rtmvnorm(1) %6.0f us ",
                     "(ratio %.2f)\n"),
              d, med[["ours"]], engine, targets[[as.character(d)]],
              if (med[["ours"]] <= targets[[as.character(d)]]) "met" else "missed", med[["gibbs"]],
              med[["four"]], med[["tmvtnorm"]], med[["tmvtnorm"]] / med[["ours"]]))
}
