# Probabilities and iid draws by minimax tilting, against exact references.
#
# 1. table: AR(1) orthants and the like at d = 50 to 1000, against the
#    exact Markov recursion (tests/testthat/helper-ar1.R): time, relative
#    standard error and the error in standard errors, beside the figures
#    TruncatedNormal 2.2.4 was measured at (10^4 samples) on this kind of
#    machine.
# 2. face: one face at depths 1 to 1e6 sd, against pnorm: relative error
#    and time.
# 3. draws: 2000 iid draws of an equicorrelated (0.5) normal at d = 100
#    above 3: time, acceptance, lag-1 autocorrelation, and the means against
#    a long chain's, in combined standard errors.
# 4. coverage: 100 seeds of each of 4 rows: the share of +-2 SE intervals
#    that cover the exact value.
# 5. polytope: d = 50, m = 100 faces about the mean (P about 5e-13 to 6e-3),
#    tilting's importance sampler against the nested estimator.
# 6. memory: peak resident memory of a probability at d = 2000, in a fresh
#    process.
# 7. factor: the engine's reordered factor and Newton step against R's
#    LAPACK Cholesky (chol) at d = 500 to 2000.
# Usage: Rscript bench/tilting.R [table|face|draws|coverage|polytope|memory|factor] ...
suppressPackageStartupMessages(library(talvenor))
source("tests/testthat/helper-ar1.R")
source("bench/child.R")
format_tiny <- talvenor:::format_tiny
`%||%` <- function(a, b) if (is.null(a)) b else a
parts <- commandArgs(trailingOnly = TRUE)
if (!length(parts)) parts <- c("table", "face", "draws", "coverage", "polytope", "memory", "factor")
ar1 <- function(d, rho) rho^abs(outer(1:d, 1:d, "-"))
seconds <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
cat(sprintf("# mc.cores = %d (the estimator's threads)\n\n", getOption("mc.cores", 2L)))

if ("table" %in% parts) {
  rows <- list(
    list(d = 100, rho = 0.5, l = 0, rel = 0.005, target = "<= 0.5% in <= 0.1 s", tn = "0.33 s, 0.56%"),
    list(d = 50, rho = 0.5, l = 1, rel = 0.005, target = "<= 0.5% in <= 0.1 s", tn = "0.11 s, 0.41%"),
    list(d = 200, rho = 0.5, l = 0, rel = 0.01, target = "", tn = "1.1 s, 0.87%"),
    list(d = 500, rho = 0.5, l = 0, rel = 0.01, target = "<= 1% in <= 2 s", tn = "8.7 s, 1.7%"),
    list(d = 1000, rho = 0.5, l = 0, rel = 0.02, target = "", tn = "37 s, 3.4%"),
    list(d = 1000, rho = 0.9, l = 0.5, rel = 0.02, target = "<= 2% in <= 10 s", tn = ""))
  cat("## AR(1) regions: all above l\n\n")
  cat("| d | rho | l | exact P | estimate | rel. SE | error / SE | seconds | target | TruncatedNormal |\n")
  cat("|---|---|---|---|---|---|---|---|---|---|\n")
  for (r in rows) {
    exact <- ar1_orthant_log_probability(r$d, r$rho, r$l)
    p <- NULL
    took <- seconds(p <- tmvn_probability(double(r$d), ar1(r$d, r$rho), lower = rep(r$l, r$d),
                                          rel_error = r$rel, max_seconds = 30, seed = 1))
    if (isTRUE(p$converged)) {
      est <- format_tiny(p$log_probability)
      z <- sprintf("%.2f", (p$log_probability - exact) / p$rel_se)
      rel <- sprintf("%.2f%%", 100 * p$rel_se)
    } else {
      est <- "none"
      z <- "-"
      rel <- sprintf("(ESS %.0f)", p$cost$ess %||% NA)
    }
    cat(sprintf("| %d | %.1f | %.1f | %s | %s | %s | %s | %.3f | %s | %s |\n", r$d, r$rho, r$l,
                format_tiny(exact), est, rel, z, took, r$target, r$tn))
  }
  cat("\n")
}

if ("face" %in% parts) {
  cat("## One face k sd out at d = 50 (AR(1) 0.5), against pnorm\n\n")
  S <- ar1(50, 0.5)
  a <- rnorm(50)
  sd_a <- sqrt(drop(t(a) %*% S %*% a))
  for (k in c(1, 12, 40, 1e3, 1e6)) {
    p <- NULL
    took <- seconds(for (i in 1:20) p <- tmvn_probability(double(50), S, A = rbind(-a), b = -k * sd_a))
    exact <- pnorm(k, lower.tail = FALSE, log.p = TRUE)
    cat(sprintf("k = %g: log P %.12g, relative error of P %.2g, %.2f ms a call (%s)\n", k,
                p$log_probability, abs(expm1(p$log_probability - exact)), 1000 * took / 20, p$method))
  }
  prod_ms <- 1000 * seconds(for (i in 1:20) drop(rbind(-a) %*% S %*% a)) / 20
  cat(sprintf("(the constraint's product alone: %.3f ms)\n\n", prod_ms))
}

if ("draws" %in% parts) {
  cat("## 2000 iid draws, equicorrelated 0.5, d = 100, all above 3\n\n")
  d <- 100
  S <- matrix(0.5, d, d)
  diag(S) <- 1
  x <- NULL
  took <- vapply(1:5, function(i) seconds(x <<- rtmvn(2000, double(d), S, lower = rep(3, d),
                                                       method = "tilting", seed = i)), 0)
  auto <- rtmvn(2000, double(d), S, lower = rep(3, d), seed = 1)
  lag1 <- vapply(seq_len(d), function(j) cor(x[-1, j], x[-2000, j]), 0)
  fit <- suppressWarnings(tmvn_draw(tmvn_sampler(double(d), S, lower = rep(3, d)), n = 5000,
                                    method = "hmc", seed = 1))
  chain <- as.data.frame(summary(fit))
  # The chain's standard errors from its bulk ESS.
  z <- (colMeans(x) - chain$mean) / sqrt(apply(x, 2, var) / 2000 + chain$sd^2 / chain$ess_bulk)
  cat(sprintf("seconds (5 seeds): %s; median %.3f (target <= 0.1); acceptance %.3f\n",
              paste(sprintf("%.3f", took), collapse = " "), median(took), attr(x, "acceptance")))
  cat(sprintf("auto takes %s\n", attr(auto, "method")))
  cat(sprintf("lag-1 autocorrelation over the variables: mean %.4f, largest |.| %.4f (iid: sd %.3f)\n",
              mean(lag1), max(abs(lag1)), 1 / sqrt(2000)))
  cat(sprintf("means against HMC's 4 x 5000 draws: |z| mean %.2f, largest %.2f over %d variables\n\n",
              mean(abs(z)), max(abs(z)), d))
}

if ("coverage" %in% parts) {
  cat("## Coverage of +-2 SE over 100 seeds a row\n\n")
  t_box <- list(S = ar1(5, 0.5), lower = rep(1, 5), df = 3)
  t_exact <- log(mvtnorm::pmvt(lower = t_box$lower, upper = rep(Inf, 5), sigma = t_box$S,
                               df = t_box$df, algorithm = mvtnorm::GenzBretz(maxpts = 5e7, abseps = 0,
                                                                             releps = 1e-7)))
  rows <- list(
    list(name = "AR(1) 0.5 orthant, d = 20", d = 20, rho = 0.5, l = 0, df = NULL, rel = 0.01),
    list(name = "AR(1) 0.9 above 0.5, d = 50", d = 50, rho = 0.9, l = 0.5, df = NULL, rel = 0.01),
    list(name = "AR(1) 0.5 above 1, d = 50", d = 50, rho = 0.5, l = 1, df = NULL, rel = 0.005),
    list(name = "t (df 3) AR(1) 0.5 above 1, d = 5", d = 5, rho = 0.5, l = 1, df = 3, rel = 0.002))
  total <- 0
  for (r in rows) {
    exact <- if (is.null(r$df)) ar1_orthant_log_probability(r$d, r$rho, r$l) else t_exact
    z <- vapply(1:100, function(seed) {
      p <- tmvn_probability(double(r$d), ar1(r$d, r$rho), lower = rep(r$l, r$d), df = r$df,
                            rel_error = r$rel, seed = seed)
      (p$log_probability - exact) / p$rel_se
    }, 0)
    covered <- sum(abs(z) <= 2)
    total <- total + covered
    cat(sprintf("%s: %d of 100 covered; error/SE mean %.2f, sd %.2f, largest |.| %.2f\n", r$name,
                covered, mean(z), sd(z), max(abs(z))))
  }
  cat(sprintf("all rows: %d of 400 (%.1f%%; target 90-98%%)\n\n", total, total / 4))
}

if ("polytope" %in% parts) {
  cat("## d = 50, m = 100 faces about the mean (bench/probability.R's polytope)\n\n")
  polytope <- function(d, m, w) {
    set.seed(7)
    A <- matrix(rnorm(m * d), m)
    list(sigma = ar1(d, 0.5), A = A / sqrt(rowSums(A^2)), b = rep(w, m))
  }
  for (w in c(0.55, 0.65, 1.45)) {
    case <- polytope(50, 100, w)
    for (method in c("tilting", "nested", "auto")) {
      p <- tmvn_probability(double(50), case$sigma, A = case$A, b = case$b, rel_error = 0.02,
                            method = method, max_seconds = 60, seed = 1)
      cat(sprintf("w = %.2f, %s: %s, P %s, rel. SE %s, %.1f s%s\n", w, method, p$method,
                  if (p$converged) format(p$probability, digits = 4) else "none",
                  if (p$converged) sprintf("%.2f%%", 100 * p$rel_se) else "-", p$cost$seconds,
                  if (nzchar(p$note)) paste0(" (", p$note, ")") else ""))
    }
  }
  cat("\n")
}

if ("memory" %in% parts) {
  cat("## Memory at d = 2000 (AR(1) 0.5 orthant, rel_error 0.05), in a fresh process\n\n")
  figures <- child_figures('
    suppressPackageStartupMessages(library(talvenor))
    S <- 0.5^abs(outer(1:2000, 1:2000, "-"))
    base <- peak()
    t0 <- proc.time()[["elapsed"]]
    p <- tmvn_probability(double(2000), S, lower = double(2000), rel_error = 0.05, max_seconds = 120,
                          seed = 1)
    cat(peak(), base, proc.time()[["elapsed"]] - t0, p$rel_se, p$log_probability, "\\n")
  ')
  cat(sprintf("peak %.0f MB (%.0f MB before the call, the covariance included); %.1f s, rel. SE %.3f, log P %.2f\n\n",
              figures[1] / 2^20, figures[2] / 2^20, figures[3], figures[4], figures[5]))
}

if ("factor" %in% parts) {
  cat("## The engine's factor and solve against R's LAPACK Cholesky\n\n")
  ns <- asNamespace("talvenor")
  for (d in c(500, 1000, 2000)) {
    S <- ar1(d, 0.5)
    lapack <- seconds(chol(S))
    engine <- seconds(tilt <- ns$tilting_solution(S, double(d), rep(Inf, d), 0))
    cat(sprintf("d = %d: R's chol %.3f s; the engine's reordered factor and %d Newton steps %.3f s (%.1f chol's a step)\n",
                d, lapack, tilt$iterations, engine, engine / lapack / (tilt$iterations + 1)))
  }
  cat("\n")
}
