# Independent draws against the chain, in three tables.
#
# The first, in effective draws per second, on orthants (the mean at the
# corner), polytopes of m = 2 d faces 1 to 2 sd from the mean and boxes
# [-2, 2]^d, under AR(1) correlations 0 and 0.8, at d = 2, 10, 50 and 200
# (the joint sampler: independent coordinates would be drawn by
# inversion). For each row: P, the share of candidates inside; what a
# candidate costs (measured, and by the model auto uses); the chain's
# engine (auto's), its smallest bulk ESS per draw, its time per effective
# draw (one chain, burn-in 200 included) and that time over its modelled
# floor; both methods' effective draws per second (rejection's draws are
# independent: ESS = n; "-" where P is too small to run it); the
# break-even P at which rejection's draws cost twice the chain's effective
# ones, measured (candidate time / twice the chain's time per ESS) and
# modelled; and what rtmvn()'s auto would choose (rejection, tilting or
# the chain). Then, for the rows where both ran, whether auto's choice
# kept to the rule (independent draws where they cost at most twice the
# chain's effective draws) and what it cost when not.
#
# The second times rtmvn() itself, whole calls, on boxes [-a, a]^d and
# orthants x >= 0 (the mean moved along the diagonal) of P = 0.3 to 0.9
# under AR(1) correlations 0.5 and 0.8, at d = 2 to 10, for n = 1000 and
# 1e5: microseconds per draw of rejection and tilting, per effective draw
# of the chain (default burn-in) and its ratio to the modelled floor,
# auto's choice and its microseconds per effective draw over the chain's.
# The chain's time over its floor, over both tables, is what auto's model
# of the chain's effective draw (CHAIN_OVER_FLOOR) stands on.
#
# The third gives auto's choice alone, over seeds, for runs of 10 to 1e6
# draws on the second table's shapes and more correlated ones. Timings are
# from one run: the machine is shared.
#
# Usage: Rscript bench/rejection.R [quick]   (package installed, see bench/run.sh)
suppressPackageStartupMessages({
  library(talvenor)
  library(posterior)
})
quick <- identical(commandArgs(TRUE)[1], "quick")
source("bench/shapes.R")
internals(c("make_sampler", "acceptance_pilot", "rejection_draws", "rejection_stream", "chain_seeds",
            "candidates", "batch_limit", "candidate_ns", "break_even", "choose_rejection",
            "gibbs_draw_ns", "chain_floor_ns", "choose_tilting", "tilting_stream"))

shapes <- list(
  orthant = function(d, rho) list(mean = double(d), sigma = ar1(d, rho), lower = rep(0, d)),
  polytope = function(d, rho) polytope(d, rho = rho),
  box = function(d, rho) list(mean = double(d), sigma = ar1(d, rho), lower = rep(-2, d),
                              upper = rep(2, d))
)
dims <- if (quick) c(2, 50) else c(2, 10, 50, 200)

seconds <- function(code) {
  started <- proc.time()[["elapsed"]]
  force(code)
  proc.time()[["elapsed"]] - started
}

# Nanoseconds a candidate costs in batches of `size`, over about 0.3 s.
candidate_time <- function(s, size) {
  set.seed(1, kind = "L'Ecuyer-CMRG")
  reps <- 0
  used <- 0
  while (used < 0.3) {
    used <- used + seconds(candidates(s, size))
    reps <- reps + 1
  }
  1e9 * used / (reps * size)
}

# auto's choice for a run of n draws after `burnin`, as rtmvn() makes it
# with `seed`, without drawing: "rejection", "tilting" or "chain".
auto_choice <- function(s, n, burnin, seed = 1) {
  seeds <- chain_seeds(1, seed)[[1]]
  if (choose_rejection(s, n, burnin, 1, rejection_stream(seeds))$rejection) return("rejection")
  if (choose_tilting(s, n, burnin, 1, tilting_stream(seeds))$take) "tilting" else "chain"
}

rows <- list()
cat(sprintf("%-9s %4s %4s %5s %9s %7s %7s %6s %7s %9s %7s %10s %10s %9s %9s %5s\n", "shape", "rho",
            "d", "m", "P", "cand", "model", "chain", "ESS/it", "us/ESS", "x floor", "rej ESS/s",
            "chain ESS/s", "break-even", "model", "auto"))
for (shape in names(shapes)) for (rho in c(0, 0.8)) for (d in dims) {
  p <- shapes[[shape]](d, rho)
  s <- make_sampler(p$mean, p$sigma, p$lower, p$upper, A = p$A, b = p$b, split = FALSE)
  m <- nrow(s$white$rows)
  rng <- rejection_stream(chain_seeds(1, 1)[[1]])
  pilot <- acceptance_pilot(s, 2000, rng)
  P <- pilot$accepted / pilot$candidates
  cand <- candidate_time(s, batch_limit(s))
  # Rejection for about 2 s where it can; its time per candidate there.
  n_rej <- if (P > 0) floor(min(2e5, 2e9 * P / cand)) else 0
  rej_rate <- NA
  if (n_rej >= 200) {
    pilot <- acceptance_pilot(s, n_rej, rng)
    time <- seconds(run <- rejection_draws(s, n_rej, pilot))
    P <- run$accepted / run$candidates
    rej_rate <- n_rej / time
  }
  n_chain <- floor(min(2e5, max(1000, 1e9 / gibbs_draw_ns(s))))
  time <- seconds(fit <- suppressWarnings(tmvn_draw(s, n = n_chain, burnin = 200, chains = 1,
                                                    method = "auto", seed = 1)))
  ess <- min(apply(unclass(as_draws_array(fit)), 3, ess_bulk))
  chain_ns <- 1e9 * time / ess
  measured <- cand / (2 * chain_ns)
  model <- break_even(s, n_chain, 200, 1)
  auto <- auto_choice(s, n_chain, 200)
  floor_ns <- chain_floor_ns(s, n_chain, 200, 1)
  rows[[length(rows) + 1]] <- data.frame(shape, rho, d, m, P, cand, chain_ns, rej_rate,
                                         chain_rate = ess / time, over_floor = chain_ns / floor_ns,
                                         measured, model, auto)
  cat(sprintf("%-9s %4.1f %4d %5d %9.3g %7.0f %7.0f %6s %7.3f %9.1f %7.2f %10s %10.0f %9.3g %9.3g %5s\n",
              shape, rho, d, m, P, cand, candidate_ns(s), fit$settings$method, ess / n_chain,
              chain_ns / 1e3, chain_ns / floor_ns,
              if (is.na(rej_rate)) "-" else sprintf("%.0f", rej_rate), ess / time,
              measured, model, substr(auto, 1, 5)))
}
rows <- do.call(rbind, rows)

cat("\nBreak-even P (measured: rejection's draws at twice the chain's cost per ESS), by shape and correlation, over d:\n")
print(stats::xtabs(signif(measured, 2) ~ paste(shape, rho) + d, rows))
cat(sprintf("Measured break-even: median %.2f, range %.2g to %.2g; modelled for these runs: %.2g to %.2g\n",
            median(rows$measured), min(rows$measured), max(rows$measured), min(rows$model),
            max(rows$model)))
cat("Modelled break-even over measured: median", format(median(rows$model / rows$measured), digits = 2),
    ", range", paste(format(range(rows$model / rows$measured), digits = 2), collapse = " to "), "\n")
both <- rows[!is.na(rows$rej_rate), ]
# Rejection's cost per draw over the chain's per effective draw.
cost <- both$chain_rate / both$rej_rate
independent <- both$auto != "chain"
cat(sprintf(paste0("Where both ran (%d rows): rejection cost at most twice the chain in %d, and auto ",
                   "took independent draws in %d of those; where it cost more, auto took rejection ",
                   "in %d.\n"),
            nrow(both), sum(cost <= 2), sum(independent & cost <= 2),
            sum(both$auto == "rejection" & cost > 2)))
for (i in which(xor(cost <= 2, both$auto == "rejection"))) {
  r <- both[i, ]
  cat(sprintf("  off the rule: %s rho %.1f d = %d: P %.3g, rejection at %.2f times the chain, auto %s\n",
              r$shape, r$rho, r$d, r$P, cost[i], r$auto))
}

# The second table: whole rtmvn() calls on low-d boxes and orthants whose P
# is set by their bounds or mean (mvtnorm's pmvnorm() finds them).
target_shape <- function(kind, d, rho, P) {
  S <- ar1(d, rho)
  if (kind == "box") {
    a <- uniroot(function(a) mvtnorm::pmvnorm(rep(-a, d), rep(a, d), sigma = S)[1] - P,
                 c(0.01, 10), tol = 1e-6)$root
    list(mean = double(d), sigma = S, lower = rep(-a, d), upper = rep(a, d))
  } else {
    mu <- uniroot(function(mu) mvtnorm::pmvnorm(rep(0, d), rep(Inf, d), mean = rep(mu, d),
                                               sigma = S)[1] - P, c(-5, 10), tol = 1e-6)$root
    list(mean = rep(mu, d), sigma = S, lower = rep(0, d))
  }
}

# Microseconds per effective draw of rtmvn(n, ...) by `method`, calls
# repeated (seeds 1, 2, ...) for at least 0.2 s; the method auto ran.
per_effective <- function(p, n, method) {
  used <- 0
  ess <- 0
  reps <- 0
  while (used < 0.2 || reps < 2) {
    reps <- reps + 1
    used <- used + seconds(x <- suppressWarnings(
      do.call(rtmvn, c(list(n = n), p, list(method = method, ess = "none", seed = reps)))))
    ess <- ess + if (attr(x, "independent")) n else min(apply(x, 2, ess_bulk))
  }
  list(us = 1e6 * used / ess, method = attr(x, "method"))
}

cat(sprintf("\n%-8s %4s %3s %4s %6s %9s %9s %9s %7s %9s %9s\n", "shape", "rho", "d", "P", "n",
            "rej us", "tilt us", "chain us", "x floor", "auto", "auto/chain"))
low <- list()
for (kind in c("box", "orthant")) for (rho in c(0.5, 0.8)) for (d in if (quick) c(2, 10) else c(2, 3, 5, 10)) {
  for (P in c(0.3, 0.5, 0.7, 0.9)) for (n in c(1000, 1e5)) {
    p <- target_shape(kind, d, rho, P)
    s <- make_sampler(p$mean, p$sigma, p$lower, p$upper, split = FALSE)
    rej <- per_effective(p, n, "rejection")$us
    tilt <- per_effective(p, n, "tilting")$us
    chain <- per_effective(p, n, "chain")$us
    auto <- per_effective(p, n, "auto")
    over_floor <- 1e3 * chain / chain_floor_ns(s, n, 500, 1)
    low[[length(low) + 1]] <- data.frame(kind, rho, d, P, n, rej, tilt, chain, over_floor,
                                         auto = auto$method, ratio = auto$us / chain)
    cat(sprintf("%-8s %4.1f %3d %4.1f %6.0g %9.3f %9.3f %9.3f %7.2f %9s %9.2f\n", kind, rho, d, P, n,
                rej, tilt, chain, over_floor, auto$method, auto$us / chain))
  }
}
low <- do.call(rbind, low)
cat(sprintf(paste0("\nLow-d shapes: auto took independent draws in %d of %d runs (rejection %d, ",
                   "tilting %d); its cost per effective draw over the chain's: median %.2f, ",
                   "range %.2f to %.2f\n"),
            sum(low$auto %in% c("rejection", "tilting")), nrow(low), sum(low$auto == "rejection"),
            sum(low$auto == "tilting"), median(low$ratio), min(low$ratio), max(low$ratio)))
cat(sprintf("Rejection's cost over the chain's at most 2 in %d runs, tilting's in %d, either in %d\n",
            sum(low$rej / low$chain <= 2), sum(low$tilt / low$chain <= 2),
            sum(pmin(low$rej, low$tilt) / low$chain <= 2)))
floors <- c(rows$over_floor, low$over_floor)
cat(sprintf(paste0("\nThe chain's time per effective draw over its modelled floor: median %.2f ",
                   "(range %.2f to %.2f) over both tables; %.2f in the first, %.2f in the second\n"),
            median(floors), min(floors), max(floors), median(rows$over_floor),
            median(low$over_floor)))

# The third: auto's choice alone (no drawing), for seeds 1 to 6, on the
# second table's shapes and more correlated ones, for runs of 10 to 1e6
# draws after the default burn-in: R rejection, T tilting, C the chain.
sizes <- c(10, 100, 1000, 1e4, 1e5, 1e6)
cat(sprintf("\nauto's choice over seeds 1 to 6, for n = %s:\n",
            paste(format(sizes, scientific = FALSE, big.mark = ",", trim = TRUE), collapse = ", ")))
chains_taken <- 0
choices <- 0
for (kind in c("box", "orthant")) for (rho in c(0.5, 0.8, 0.95)) for (d in c(2, 3, 5, 10)) {
  for (P in c(0.3, 0.5, 0.7, 0.9)) {
    s <- do.call(tmvn_sampler, target_shape(kind, d, rho, P))
    picked <- vapply(sizes, function(n) {
      paste(toupper(substr(vapply(1:6, function(seed) auto_choice(s, n, 500, seed), ""), 1, 1)),
            collapse = "")
    }, "")
    chains_taken <- chains_taken + sum(nchar(gsub("[^C]", "", picked)))
    choices <- choices + 6 * length(sizes)
    if (any(grepl("[TC]", picked))) {
      cat(sprintf("%-8s %4.2f %3d %4.1f  %s\n", kind, rho, d, P, paste(picked, collapse = " ")))
    }
  }
}
cat(sprintf("(shapes not shown: rejection for every seed and n) The chain in %d of %d choices.\n",
            chains_taken, choices))
