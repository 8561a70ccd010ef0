# Rejection draws against the chain, in effective draws per second, on
# orthants (the mean at the corner), polytopes of m = 2 d faces 1 to 2 sd
# from the mean and boxes [-2, 2]^d, under AR(1) correlations 0 and 0.8, at
# d = 2, 10, 50 and 200 (the joint sampler: independent coordinates would
# be drawn by inversion). For each row: P, the share of candidates inside;
# what a candidate costs (measured, and by the model auto uses); the
# chain's engine (auto's), its smallest bulk ESS per draw and its time per
# effective draw (one chain, burn-in 200 included); both methods'
# effective draws per second (rejection's draws are independent: ESS = n;
# "-" where P is too small to run it); the break-even P at which they are
# equal, measured (candidate time / chain time per ESS) and modelled; and
# what rtmvn()'s auto chose. Then, for the rows where both ran, whether
# auto took the faster one and what it lost when not. Timings are from one
# run: the machine is shared.
#
# Usage: Rscript bench/rejection.R [quick]   (package installed, see bench/run.sh)
suppressPackageStartupMessages({
  library(talvenor)
  library(posterior)
})
quick <- identical(commandArgs(TRUE)[1], "quick")
t_ <- function(name) get(name, envir = asNamespace("talvenor"))
make_sampler <- t_("make_sampler")
acceptance_pilot <- t_("acceptance_pilot")
rejection_draws <- t_("rejection_draws")
rejection_stream <- t_("rejection_stream")
chain_seeds <- t_("chain_seeds")
candidates <- t_("candidates")
batch_limit <- t_("batch_limit")
candidate_ns <- t_("candidate_ns")
break_even <- t_("break_even")
choose_rejection <- t_("choose_rejection")
gibbs_draw_ns <- t_("gibbs_draw_ns")
chain_floor_ns <- t_("chain_floor_ns")

ar1 <- function(d, rho) rho^abs(outer(seq_len(d), seq_len(d), "-"))

shapes <- list(
  orthant = function(d, rho) list(mean = double(d), sigma = ar1(d, rho), lower = rep(0, d)),
  polytope = function(d, rho) {
    set.seed(d)
    S <- ar1(d, rho)
    A <- matrix(rnorm(2 * d * d), 2 * d)
    list(mean = double(d), sigma = S, A = A, b = runif(2 * d, 1, 2) * sqrt(rowSums((A %*% S) * A)))
  },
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

rows <- list()
cat(sprintf("%-9s %4s %4s %5s %9s %7s %7s %6s %7s %9s %10s %10s %9s %9s %5s\n", "shape", "rho", "d",
            "m", "P", "cand", "model", "chain", "ESS/it", "us/ESS", "rej ESS/s", "chain ESS/s",
            "break-even", "model", "auto"))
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
  measured <- cand / chain_ns
  choice <- choose_rejection(s, n_chain, 200, 1, rng)
  floor_ns <- chain_floor_ns(s, n_chain, 200, 1)
  rows[[length(rows) + 1]] <- data.frame(shape, rho, d, m, P, cand, chain_ns, rej_rate,
                                         chain_rate = ess / time, over_floor = chain_ns / floor_ns, measured, model = choice$break_even,
                                         auto = if (choice$rejection) "rejection" else "chain")
  cat(sprintf("%-9s %4.1f %4d %5d %9.3g %7.0f %7.0f %6s %7.3f %9.1f %10s %10.0f %9.3g %9.3g %5s\n",
              shape, rho, d, m, P, cand, candidate_ns(s), fit$settings$method, ess / n_chain,
              chain_ns / 1e3, if (is.na(rej_rate)) "-" else sprintf("%.0f", rej_rate), ess / time,
              measured, choice$break_even, if (choice$rejection) "rej" else "chain"))
}
rows <- do.call(rbind, rows)

cat("\nBreak-even P (measured), by shape and correlation, over d:\n")
print(stats::xtabs(signif(measured, 2) ~ paste(shape, rho) + d, rows))
cat(sprintf("Measured break-even: median %.2f, range %.2g to %.2g; modelled for these runs: %.2g to %.2g\n",
            median(rows$measured), min(rows$measured), max(rows$measured), min(rows$model),
            max(rows$model)))
cat("\nThe chain's time per effective draw over its modelled floor: median",
    format(median(rows$over_floor), digits = 2), ", range",
    paste(format(range(rows$over_floor), digits = 2), collapse = " to "), "\n")
cat("Modelled break-even over measured: median", format(median(rows$model / rows$measured), digits = 2),
    ", range", paste(format(range(rows$model / rows$measured), digits = 2), collapse = " to "), "\n")
both <- rows[!is.na(rows$rej_rate), ]
faster <- ifelse(both$rej_rate >= both$chain_rate, "rejection", "chain")
lost <- ifelse(both$auto == "rejection", both$rej_rate, both$chain_rate) /
  pmax(both$rej_rate, both$chain_rate)
cat(sprintf("Where both ran (%d rows), auto took the faster method in %d; the worst of the others ",
            nrow(both), sum(faster == both$auto)),
    sprintf("gave %.2f of the faster one's ESS/s.\n", min(lost)), sep = "")
missed <- both[faster != both$auto, ]
for (i in seq_len(nrow(missed))) {
  r <- missed[i, ]
  cat(sprintf("  missed: %s rho %.1f d = %d: P %.3g, break-even %.3g measured and %.3g modelled; auto's ESS/s %.2f of the other's\n",
              r$shape, r$rho, r$d, r$P, r$measured, r$model,
              if (r$auto == "rejection") r$rej_rate / r$chain_rate else r$chain_rate / r$rej_rate))
}
