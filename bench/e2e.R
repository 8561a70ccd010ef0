# End-to-end comparison with tmvtnorm's Gibbs sampler: effective samples per
# second (smallest bulk ESS over the variables / wall time) on random
# polytopes: d in {10, 50, 200}, m = 2 d half-spaces at distance 1 to 2 from
# the mean, AR(1) correlation 0.5 and 0.9. Each sampler runs one chain of
# 2000 draws after 200 of burn-in; the figures are medians over repeated
# runs, taken in turns after a warm-up run. Beside each ratio it prints the
# ratio at the floor of the .C interface: our ESS over the time the native
# routine alone takes for the same moves, called as a front end must call it.
# Prints a table, writes build/e2e.png and reports the peak memory of a run
# at d = 200.
#
# Usage: Rscript bench/e2e.R [d ...]   (with the package installed, see bench/run.sh)
library(talvenor)

problem <- function(d, rho, seed = 1) {
  set.seed(seed)
  m <- 2 * d
  A <- matrix(rnorm(m * d), m, d)
  A <- A / sqrt(rowSums(A^2))
  mean <- rep(0, d)
  list(d = d, rho = rho, mean = mean, sigma = rho^abs(outer(1:d, 1:d, "-")),
       A = A, b = drop(A %*% mean) + runif(m, 1, 2))
}

n <- 2000
burnin <- 200

ours <- function(p) {
  s <- tmvn_sampler(p$mean, p$sigma, A = p$A, b = p$b)
  fit <- tmvn_draw(s, n = n, burnin = burnin, chains = 1)
  unclass(fit$draws)[, 1, ]
}

theirs <- function(p) {
  suppressWarnings(tmvtnorm::rtmvnorm2(
    n, mean = p$mean, sigma = p$sigma, lower = rep(-Inf, nrow(p$A)), upper = p$b, D = p$A,
    algorithm = "gibbs", burn.in.samples = burnin, start.value = p$mean))
}

# Smallest bulk ESS and wall time of one run; the clock is bench's
# high-resolution one, as a run at d = 10 takes a few milliseconds.
ess_and_time <- function(run, p, seed) {
  set.seed(seed)
  started <- bench::hires_time()
  x <- run(p)
  time <- as.numeric(bench::hires_time() - started)
  c(ess = min(apply(x, 2, function(v) posterior::ess_bulk(matrix(v)))), time = time)
}

# What any front end must spend through .C on a run of ours: the native
# routine's moves (burn-in unrecorded, then every move recorded, as the
# routine records consecutive states) in calls of at most 2^18 recorded
# doubles, handed one buffer, with nothing else done in R.
floor_time <- function(p) {
  s <- tmvn_sampler(p$mean, p$sigma, A = p$A, b = p$b)
  d <- p$d
  directions <- as.vector(s$directions)
  rates <- as.vector(s$rates)
  call <- function(z, cv, n_burnin, n_samples, buffer) {
    .C("sample_truncnorm_white", z, cv, directions, rates, buffer,
       nrow(s$W), ncol(s$directions), as.integer(d), as.integer(n_burnin), as.integer(n_samples),
       PACKAGE = "talvenor")[1:2]
  }
  set.seed(1, kind = "L'Ecuyer-CMRG")
  on.exit(RNGkind("default"))
  started <- bench::hires_time()
  state <- call(s$centre, drop(s$W %*% s$centre) - s$c, burnin * d, 0, double(0))
  per_call <- max(1, floor(2^18 / d))
  buffer <- double(per_call * d)
  left <- n * d
  while (left > 0) {
    k <- min(left, per_call)
    state <- call(state[[1]], state[[2]], 0, k, buffer)
    left <- left - k
  }
  as.numeric(bench::hires_time() - started)
}

dims <- as.integer(commandArgs(trailingOnly = TRUE))
if (length(dims) == 0) dims <- c(10, 50, 200)
rows <- list()
for (rho in c(0.5, 0.9)) {
  for (d in dims) {
    p <- problem(d, rho)
    ours(p); theirs(p)  # warm-up
    # The two samplers take turns, so that a change in the machine's load
    # falls on both; each figure is the median over the runs.
    reps <- if (d >= 200) 3 else if (d >= 50) 7 else 15
    runs <- lapply(seq_len(reps), function(r) {
      list(ours = ess_and_time(ours, p, 100 + r), theirs = ess_and_time(theirs, p, 100 + r),
           floor = floor_time(p))
    })
    rate <- function(who) stats::median(vapply(runs, function(r) r[[who]][["ess"]] / r[[who]][["time"]], 0))
    a <- rate("ours")
    b <- rate("theirs")
    # ESS/s had our draws cost only the floor's time.
    f <- stats::median(vapply(runs, function(r) r$ours[["ess"]], 0)) /
      stats::median(vapply(runs, function(r) r$floor, 0))
    rows[[length(rows) + 1]] <- data.frame(d = d, rho = rho, talvenor = a, tmvtnorm = b, ratio = a / b,
                                           floor_ratio = f / b)
    cat(sprintf("d = %3d, rho = %.1f: talvenor %8.1f ESS/s, tmvtnorm %8.1f ESS/s, ratio %6.1f (at the .C floor %6.1f)\n",
                d, rho, a, b, a / b, f / b))
  }
}
table <- do.call(rbind, rows)
cat("\n")
print(table, digits = 3, row.names = FALSE)

dir.create("build", showWarnings = FALSE)
grDevices::png("build/e2e.png", width = 640, height = 480, res = 96)
plot(NULL, xlim = range(table$d), ylim = range(c(table$talvenor, table$tmvtnorm)), log = "xy",
     xlab = "dimension d (m = 2d constraints)", ylab = "effective samples per second",
     main = "talvenor against tmvtnorm's Gibbs sampler", cex.main = 1)
styles <- list(talvenor = "#1b7837", tmvtnorm = "#762a83")
for (who in names(styles)) {
  for (rho in unique(table$rho)) {
    t <- table[table$rho == rho, ]
    lines(t$d, t[[who]], col = styles[[who]], lwd = 2, lty = if (rho == 0.5) 1 else 2, type = "b", pch = 16)
  }
}
legend("bottomleft", bty = "n", lwd = 2, col = c(unlist(styles), "grey40", "grey40"),
       lty = c(1, 1, 1, 2), legend = c("talvenor", "tmvtnorm", "AR(1) 0.5", "AR(1) 0.9"))
invisible(grDevices::dev.off())
cat("plot written to build/e2e.png\n")

# Peak memory of a run at d = 200 beyond what it returns: the peak resident
# size is reset just before the run (Linux), so the figure is the run's own.
status <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line)) * 1024
}
p <- problem(200, 0.9)
s <- tmvn_sampler(p$mean, p$sigma, A = p$A, b = p$b)
limit <- 64 * 2^20
invisible(gc())
if (file.exists("/proc/self/clear_refs")) {
  writeLines("5", "/proc/self/clear_refs")
  before <- status("VmRSS")
  fit <- tmvn_draw(s, n = n, burnin = burnin, chains = 4, memory_limit = limit)
  peak <- status("VmHWM") - before
  returned <- as.numeric(utils::object.size(fit$draws))
  cat(sprintf(paste0("\nd = 200, 4 chains x %d draws: peak RSS during the run %.1f MB above the start, ",
                     "of which the returned draws %.1f MB; the rest, %.1f MB, against a buffer limit of %.0f MB\n"),
              n, peak / 2^20, returned / 2^20, (peak - returned) / 2^20, limit / 2^20))
}
