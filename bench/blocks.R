# Block-diagonal problems: blocks of AR(1) 0.5 correlation, each variable
# bounded on one side (a mixed-sign orthant), d = 400 to 2000 in blocks of
# 100, 10 and 2. The default sampler (split into its blocks when the rule
# of R/blocks.R says so) against the joint one of the same law
# (make_sampler(split = FALSE)): build time, size, the smallest bulk ESS
# per second of one chain of 1000 draws after 200 of burn-in with the
# default engine choice, and the step of a Gibbs loop (tmvn_update() of the
# mean, then one sweep); measured in turn in this run.
#
# Usage: Rscript bench/blocks.R   (with the package installed, see bench/run.sh)
library(talvenor)

problem <- function(d, size) {
  set.seed(d + size)
  S <- matrix(0, d, d)
  block <- 0.5^abs(outer(seq_len(size), seq_len(size), "-"))
  for (k in seq_len(d / size)) S[(k - 1) * size + seq_len(size), (k - 1) * size + seq_len(size)] <- block
  lower <- ifelse(runif(d) < 0.5, 0, -Inf)
  list(mean = rnorm(d, sd = 0.5), sigma = S, lower = lower, upper = ifelse(is.finite(lower), Inf, 0))
}

measure <- function(p, split) {
  gc()
  built <- system.time(s <- talvenor:::make_sampler(p$mean, p$sigma, p$lower, p$upper, split = split))
  size <- as.numeric(object.size(s))
  set.seed(1)
  drawn <- system.time(fit <- suppressWarnings(tmvn_draw(s, n = 1000, burnin = 200, chains = 1)))
  ess <- min(posterior::summarise_draws(posterior::as_draws_array(fit), "ess_bulk")$ess_bulk)
  loop <- suppressWarnings(tmvn_draw(s, n = 1, burnin = 10, chains = 1, method = "gibbs"))
  steps <- 20
  stepped <- system.time(for (i in seq_len(steps)) {
    loop <- tmvn_continue(tmvn_update(loop, mean = p$mean * 0.9), n = 1)
  })[["elapsed"]]
  c(built = built[["elapsed"]], mb = size / 2^20, ess_s = ess / (built[["elapsed"]] + drawn[["elapsed"]]),
    step_ms = stepped / steps * 1000, split = !is.null(s$blocks))
}

for (case in list(c(400, 100), c(1000, 100), c(1000, 10), c(2000, 2))) {
  p <- problem(case[1], case[2])
  blocked <- measure(p, TRUE)
  joint <- measure(p, FALSE)
  cat(sprintf(paste0("d = %4d in blocks of %3d (%s): %.2f s to build, %.1f MB, %.0f ESS/s, loop step %.2f ms; ",
                     "joint %.2f s, %.1f MB, %.0f ESS/s, step %.2f ms; ESS/s ratio %.1f, memory ratio %.2f, ",
                     "step ratio %.1f\n"),
              case[1], case[2], if (blocked[["split"]]) "split" else "not split",
              blocked[["built"]], blocked[["mb"]], blocked[["ess_s"]], blocked[["step_ms"]],
              joint[["built"]], joint[["mb"]], joint[["ess_s"]], joint[["step_ms"]],
              blocked[["ess_s"]] / joint[["ess_s"]], blocked[["mb"]] / joint[["mb"]],
              blocked[["step_ms"]] / joint[["step_ms"]]))
}
