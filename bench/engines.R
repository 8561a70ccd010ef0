# The two engines and the automatic choice between them, on the shapes users
# bring. For each row: one chain of n draws after 200 iterations of
# burn-in (sampler construction included in the time), ESS/s = the smallest
# bulk ESS over wall time, for method = "gibbs", "hmc" and "auto" (auto's
# pilot included), HMC's bounces an iteration, and tmvtnorm's Gibbs sampler
# where it takes the constraints. Rows with an exact answer print the
# largest error of the means in MCSE. Then the targets: HMC over Gibbs on
# the polytopes, the cone at d = 50 with 4 chains, auto against the better
# engine on every row. Ratios are from one run: the machine is shared.
#
# Usage: Rscript bench/engines.R [quick]   (package installed, see bench/run.sh)
suppressPackageStartupMessages({
  library(talvenor)
  library(posterior)
})
source(file.path("tests", "testthat", "helper-exact.R"))
quick <- identical(commandArgs(TRUE)[1], "quick")

source("bench/shapes.R")

orthant <- function(d = 200, rho = 0.9) {
  set.seed(7)
  sign <- sample(c(-1, 1), d, replace = TRUE)
  list(mean = -sign, sigma = ar1(d, rho), lower = ifelse(sign > 0, 0, -Inf),
       upper = ifelse(sign > 0, Inf, 0))
}

order_cone <- function(d = 200, rho = 0.5, mean = seq(1, -1, length.out = d)) {
  list(mean = mean, sigma = ar1(d, rho),
       A = cbind(diag(d - 1), 0) - cbind(0, diag(d - 1)), b = double(d - 1))
}

# Two faces 0.05 sd apart across a direction, and a box.
slab <- function(d = 20) {
  set.seed(3)
  a <- rnorm(d)
  a <- a / sqrt(sum(a^2))
  list(mean = double(d), sigma = diag(d), A = rbind(a, -a), b = c(0.025, 0.025),
       lower = rep(-3, d), upper = rep(3, d))
}

# The needle of opening 1e-3 along the angle-1 ray in d = 2.
wedge <- function() {
  list(mean = c(0, 0), sigma = diag(2),
       A = rbind(c(sin(1 - 5e-4), -cos(1 - 5e-4)), -c(sin(1 + 5e-4), -cos(1 + 5e-4))),
       b = c(0, 0))
}

# One face k sd from the mean in d = 2.
far_face <- function(k) list(mean = c(0, 0), sigma = diag(2), A = rbind(c(-1, 0)), b = -k)

make <- function(p) {
  do.call(tmvn_sampler, p[intersect(names(p), c("mean", "sigma", "A", "b", "lower", "upper", "df"))])
}

# The time of a short run is the median of three of the same run (the same
# seed gives the same draws): a few milliseconds are at the mercy of the
# machine's other work.
run <- function(p, n, method, chains = 1) {
  once <- function() {
    set.seed(1)
    started <- Sys.time()
    fit <- suppressWarnings(tmvn_draw(suppressWarnings(make(p)), n = n, burnin = 200,
                                      chains = chains, method = method))
    list(fit = fit, time = as.double(Sys.time() - started, units = "secs"))
  }
  first <- once()
  fit <- first$fit
  elapsed <- first$time
  if (elapsed < 0.5) elapsed <- stats::median(c(elapsed, once()$time, once()$time))
  x <- as_draws_array(fit)
  ess <- apply(unclass(x), 3, ess_bulk)
  list(fit = fit, time = elapsed, ess = min(ess), rate = min(ess) / elapsed,
       rhat = max(apply(unclass(x), 3, rhat)), means = colMeans(as.matrix(fit)),
       mcse = apply(unclass(x), 3, mcse_mean))
}

tmvtnorm_rate <- function(p, n) {
  # tmvtnorm takes bounds on D x with D square; only boxes are given it here.
  if (!requireNamespace("tmvtnorm", quietly = TRUE) || !is.null(p$A) && nrow(p$A) != ncol(p$A)) {
    return(NA)
  }
  d <- length(p$mean)
  lower <- p$lower %||% rep(-Inf, d)
  upper <- p$upper %||% rep(Inf, d)
  D <- diag(d)
  if (!is.null(p$A)) return(NA)
  set.seed(1)
  started <- proc.time()[["elapsed"]]
  x <- tryCatch(tmvtnorm::rtmvnorm(n, p$mean, p$sigma, lower, upper, D = D, algorithm = "gibbs",
                                   burn.in.samples = 200), error = function(e) NULL)
  if (is.null(x)) return(NA)
  min(apply(x, 2, function(v) ess_bulk(matrix(v)))) / (proc.time()[["elapsed"]] - started)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

rows <- list(
  list("polytope d = 10", polytope(10), 10000),
  list("polytope d = 50", polytope(50), 6000),
  list("polytope d = 200", polytope(200), 6000),
  list("polytope d = 500", polytope(500), 4000),
  list("polytope d = 1000", polytope(1000), 2000),
  list("cone d = 20", cone(20), 2000),
  list("cone d = 50", cone(50), 2000),
  list("cone d = 200", cone(200), 1000),
  list("orthant d = 200, rho 0.9", orthant(), 2000),
  list("order cone d = 200", order_cone(), 4000),
  list("thin slab d = 20", slab(), 4000),
  list("thin wedge d = 2", wedge(), 20000),
  list("t (df 3) in the thin wedge", c(wedge(), list(df = 3)), 20000),
  list("order cone d = 200, far", order_cone(200, mean = seq(1.5, -1.5, length.out = 200)), 2000),
  list("order cone d = 500, far", order_cone(500, mean = seq(1.5, -1.5, length.out = 500)), 1000),
  list("face 1e4 sd out", far_face(1e4), 20000),
  # Forced HMC would bounce 10^5 to 10^6 times an iteration here (hours).
  list("face 1e6 sd out", far_face(1e6), 20000, c("gibbs", "auto")),
  list("face 1.6e7 sd out", far_face(1.6e7), 20000, c("gibbs", "auto"))
)
if (quick) rows <- rows[c(1, 3, 7, 9, 17)]

exact_means <- function(name, p) {
  if (startsWith(name, "order cone")) return(ar1_marginals(p$mean, 0.5, order = TRUE)$mean)
  # Beyond a face k out, x1 - k has mean 1/k - 2/k^3 + ... (Mills' ratio).
  if (startsWith(name, "face")) return(c(-p$b + 1 / -p$b - 2 / (-p$b)^3, 0))
  if (startsWith(name, "thin wedge")) return(wedge2_mean(1, 1e-3))
  NULL
}

# Stein identities of the order cone, whose faces are all parallel to the
# corner's direction 1: for p the restricted density, E[1' grad log p] = 0
# and E[(1'x) 1' grad log p] = -d, grad log p = -S^-1 (x - mean). Returns
# each one's error over its MCSE.
stein_z <- function(fit, p) {
  w <- solve(p$sigma, rep(1, length(p$mean)))
  dims <- dim(fit$draws)
  X <- matrix(fit$draws, dims[1] * dims[2])
  s1 <- drop((X - rep(p$mean, each = nrow(X))) %*% w)
  s2 <- rowSums(X) * s1 - length(p$mean)
  shaped <- function(v) matrix(v, dims[1], dims[2])
  c(mean(s1) / mcse_mean(shaped(s1)), mean(s2) / mcse_mean(shaped(s2)))
}

cat(sprintf("%-26s %9s %9s %9s %9s %8s  %s\n", "shape", "gibbs", "hmc", "auto", "tmvtnorm",
            "bounces", "auto's choice / exactness"))
results <- list()
for (r in rows) {
  name <- r[[1]]
  p <- r[[2]]
  n <- r[[3]]
  engines <- if (length(r) > 3) r[[4]] else c("gibbs", "hmc", "auto")
  out <- lapply(c(gibbs = "gibbs", hmc = "hmc", auto = "auto"), function(m) {
    if (m %in% engines) run(p, n, m) else list(rate = NA, means = NA, mcse = NA, fit = NULL)
  })
  exact <- exact_means(name, p)
  errors <- vapply(out, function(o) {
    if (is.null(exact)) NA else max(abs(o$means - exact) / o$mcse)
  }, 0)
  hmc_fit <- out$hmc$fit
  bounces <- if (is.null(hmc_fit)) NA else hmc_fit$engine$bounces / hmc_fit$engine$moves
  tm <- tmvtnorm_rate(p, n)
  results[[name]] <- out
  cat(sprintf("%-26s %9.0f %9.0f %9.0f %9s %8.1f  %s%s%s\n", name, out$gibbs$rate, out$hmc$rate,
              out$auto$rate, if (is.na(tm)) "-" else sprintf("%.0f", tm), bounces,
              out$auto$fit$settings$method,
              if (is.null(exact)) "" else sprintf("; max |mean error| / MCSE: gibbs %.1f, hmc %.1f, auto %.1f",
                                                  errors[1], errors[2], errors[3]),
              if (!startsWith(name, "order cone")) "" else {
                z <- vapply(out, function(o) if (is.null(o$fit)) NA else max(abs(stein_z(o$fit, p))), 0)
                sprintf("; Stein |z|: gibbs %.1f, hmc %.1f, auto %.1f", z[1], z[2], z[3])
              }))
}

cat("\nTargets (one run):\n")
for (name in intersect(c("polytope d = 200", "polytope d = 500"), names(results))) {
  o <- results[[name]]
  cat(sprintf("  %s: hmc / gibbs = %.1f\n", name, o$hmc$rate / o$gibbs$rate))
}
for (name in names(results)) {
  o <- results[[name]]
  best <- max(o$gibbs$rate, o$hmc$rate, na.rm = TRUE)
  cat(sprintf("  %-26s auto / better engine = %.2f\n", name, o$auto$rate / best))
}
cone50 <- run(cone(50), 1000, "auto", chains = 4)
cat(sprintf("  cone d = 50, 4 chains x 1000 draws, auto (%s): R-hat %.3f, smallest bulk ESS %.0f, %.2f s\n",
            cone50$fit$settings$method, cone50$rhat, cone50$ess, cone50$time))
far <- run(far_face(1.6e7), 20000, "auto", chains = 2)
depth <- far$fit$draws[, , 1] - 1.6e7
cat(sprintf(paste0("  face 1.6e7 sd out, 2 chains x 20000 draws, auto (%s): %.2f s, every draw inside: %s, ",
                   "mean depth / exact %.3f (%.1f MCSE off)\n"),
            far$fit$settings$method, far$time, all(depth >= 0), mean(depth) * 1.6e7,
            (mean(depth) - 1 / 1.6e7) / mcse_mean(depth)))
