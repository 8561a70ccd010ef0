# End to end: the front end against the least any front end can spend, and
# against tmvtnorm's Gibbs sampler, on random polytopes: d in {10, 50, 200},
# m = 2 d half-spaces at distance 1 to 2 from the mean, AR(1) correlation 0.5
# and 0.9. Each run is one chain of 2000 draws after 200 sweeps of burn-in.
# Per problem it prints
# - the front-end overhead: the wall time of tmvn_sampler() + tmvn_draw()
#   over that of a minimal copy-free loop (bench/minimal_loop.c: one call of
#   the library's entry point per kept draw into an R matrix) making the
#   same moves on the same prepared arrays;
# - effective samples per second (smallest bulk ESS over the variables /
#   wall time) of talvenor and tmvtnorm, and their ratio.
# Figures are medians over runs taken in turns after a warm-up run (the
# overhead: over pairs of runs back to back). Then it
# writes build/e2e.png and prints the peak memory of a d = 200 run with four
# chains, the size of a fit of 10^7 draws at d = 1, how soon an interrupt
# returns, and how often progress is reported.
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

# The Gibbs engine, whose moves the minimal loop makes (bench/engines.R
# compares the engines and auto's choice).
ours <- function(p) {
  s <- tmvn_sampler(p$mean, p$sigma, A = p$A, b = p$b)
  fit <- suppressWarnings(tmvn_draw(s, n = n, burnin = burnin, chains = 1, method = "gibbs"),
                          classes = "talvenor_mixing_warning")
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

# The minimal copy-free loop, built here with R's own compiler settings.
loop_library <- file.path("build", paste0("minimal_loop", .Platform$dynlib.ext))
dir.create("build", showWarnings = FALSE)
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", loop_library, "bench/minimal_loop.c"), stdout = FALSE)
stopifnot(status == 0)
dyn.load(loop_library)
entry <- getNativeSymbolInfo("sample_truncnorm_white", PACKAGE = "talvenor")$address

minimal_time <- function(s) {
  z <- s$start$centre
  values <- drop(s$white$rows %*% z) - s$white$bounds
  d <- s$dim
  started <- bench::hires_time()
  .Call("minimal_loop", entry, z, values, s$directions, s$rates, as.integer(burnin * d),
        as.integer(d), as.integer(n))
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
      list(ours = ess_and_time(ours, p, 100 + r), theirs = ess_and_time(theirs, p, 100 + r))
    })
    median_of <- function(f) stats::median(vapply(runs, f, 0))
    a <- median_of(function(r) r$ours[["ess"]] / r$ours[["time"]])
    b <- median_of(function(r) r$theirs[["ess"]] / r$theirs[["time"]])
    # The overhead from pairs of runs back to back, the minimal loop then
    # ours, so that both of a pair see the same load: the median of the
    # pairs' ratios.
    prepared <- tmvn_sampler(p$mean, p$sigma, A = p$A, b = p$b)
    pairs <- if (d >= 200) 9 else if (d >= 50) 21 else 41
    overhead <- stats::median(vapply(seq_len(pairs), function(r) {
      set.seed(100 + r, kind = "L'Ecuyer-CMRG")
      minimal <- minimal_time(prepared)
      RNGkind("default")
      ess_and_time(ours, p, 100 + r)[["time"]] / minimal
    }, 0))
    rows[[length(rows) + 1]] <- data.frame(d = d, rho = rho, overhead = overhead, talvenor = a,
                                           tmvtnorm = b, ratio = a / b)
    cat(sprintf(paste0("d = %3d, rho = %.1f: front-end overhead %.2f; talvenor %8.1f ESS/s, ",
                       "tmvtnorm %8.1f ESS/s, ratio %6.1f\n"), d, rho, overhead, a, b, a / b))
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

# Peak memory of a run beyond what it returns, each in a fresh R process:
# memory an earlier run freed would otherwise be reused unseen. The sampler
# is made and a short run loads the packages first; the peak resident size
# is reset just before the run measured (Linux).
memory_of <- function(setup, code) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(talvenor)",
    "status <- function(field) {",
    "  line <- grep(paste0('^', field, ':'), readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', line)) * 1024",
    "}",
    deparse(body(problem_code)),
    setup,
    "invisible(gc())",
    "writeLines('5', '/proc/self/clear_refs')",
    "before <- status('VmRSS')",
    code,
    "cat(status('VmHWM') - before, as.numeric(object.size(fit$draws)), as.numeric(object.size(fit)), '\\n')"
  ), script)
  as.numeric(strsplit(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                              env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))), " ")[[1]])
}
problem_code <- function() {
  problem <- function(d, rho, seed = 1) {
    set.seed(seed)
    m <- 2 * d
    A <- matrix(rnorm(m * d), m, d)
    A <- A / sqrt(rowSums(A^2))
    list(mean = rep(0, d), sigma = rho^abs(outer(1:d, 1:d, "-")), A = A, b = runif(m, 1, 2))
  }
}
if (file.exists("/proc/self/clear_refs")) {
  got <- memory_of(c("p <- problem(200, 0.9)", "s <- tmvn_sampler(p$mean, p$sigma, A = p$A, b = p$b)",
                     "fit <- tmvn_draw(s, n = 5, burnin = 0, chains = 4)", "rm(fit, p)"),
                   "fit <- tmvn_draw(s, n = 2000, burnin = 200, chains = 4)")
  cat(sprintf(paste0("\nd = 200, 4 chains x %d draws: peak RSS of the run %.1f MB above its start, ",
                     "of which the returned draws %.1f MB; the rest %.1f MB\n"),
              n, got[1] / 2^20, got[2] / 2^20, (got[1] - got[2]) / 2^20))
  got <- memory_of(c("s <- tmvn_sampler(0, matrix(1), lower = 0)",
                     "fit <- tmvn_draw(s, n = 5, burnin = 0, chains = 1)", "rm(fit)"),
                   "fit <- tmvn_draw(s, n = 1e7, burnin = 0, chains = 1)")
  cat(sprintf("d = 1, 10^7 draws: the fit takes %.1f MB for %.1f MB of draws; peak RSS of the run %.1f MB\n",
              got[3] / 2^20, got[2] / 2^20, got[1] / 2^20))
}

# How soon an interrupt returns: a signal 0.5 s into a run of several
# seconds, sent by a child process.
p <- problem(200, 0.5)
s <- tmvn_sampler(p$mean, p$sigma, A = p$A, b = p$b)
set.seed(1)
system(sprintf("(sleep 0.5; kill -INT %d)", Sys.getpid()), wait = FALSE)
started <- bench::hires_time()
fit <- suppressWarnings(tmvn_draw(s, n = 1e5, burnin = 0, chains = 1))
cat(sprintf("an interrupt 0.5 s into a run returned %d draws after %.3f s\n",
            dim(fit$draws)[1], as.numeric(bench::hires_time() - started)))

# How often progress is reported during a long run (two chains at d = 200).
stamps <- numeric(0)
set.seed(2)
started <- bench::hires_time()
fit <- progressr::with_progress(
  withCallingHandlers(tmvn_draw(s, n = 6000, burnin = 0, chains = 2),
                      progression = function(p) {
                        stamps <<- c(stamps, as.numeric(bench::hires_time() - started))
                      }),
  handlers = progressr::handler_void(), enable = TRUE)
total <- as.numeric(bench::hires_time() - started)
cat(sprintf("progress during a %.1f s run: %d updates, the longest gap between them %.3f s\n",
            total, length(stamps), max(diff(c(0, stamps, total)))))
