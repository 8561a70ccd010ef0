# tmvn_probability() against what it can be checked by, and what it costs.
#
# 1. The nested estimator, forced on boxes and full-rank D (d = 2 to 20,
#    correlations 0 to 0.9, P from 0.5 to 1e-12), against pmvnorm: the
#    error in standard errors on every row.
# 2. Its standard errors' honesty: over 100 repeats of 5 rows, how often
#    +-2 standard errors cover pmvnorm's value.
# 3. A polytope at d = 50, m = 100, P about 1e-10 (rel_error 0.05): time
#    and relative standard error; the same polytope widened to P about
#    1e-2 against crude Monte Carlo.
# 4. d = 200, m = 400: what 10% relative error takes.
#
# Usage: Rscript bench/probability.R [table|coverage|polytope|large] ...
#        (all by default; the package installed, see bench/run.sh)
suppressPackageStartupMessages(library(talvenor))
parts <- commandArgs(TRUE)
if (!length(parts)) parts <- c("table", "coverage", "polytope", "large")

ar1 <- function(d, rho) rho^abs(outer(seq_len(d), seq_len(d), "-"))
equi <- function(d, rho) (1 - rho) * diag(d) + rho

# A case of P about `target`: the orthant x >= a, or lower <= D x for a
# random full-rank D, a found by pmvnorm.
make_case <- function(d, rho, target, shape) {
  set.seed(1000 * d + round(100 * rho) + round(-log10(target)))
  S <- if (rho == 0) diag(d) else ar1(d, rho)
  D <- if (shape == "D") {
    q <- qr.Q(qr(matrix(rnorm(d * d), d)))
    q * sqrt(d)
  } else diag(d)
  V <- D %*% S %*% t(D)
  logp <- function(a) {
    p <- mvtnorm::pmvnorm(lower = a * sqrt(diag(V)), sigma = V,
                          algorithm = mvtnorm::GenzBretz(maxpts = 2e5, abseps = 0, releps = 1e-4))
    if (isTRUE(p > 0)) log(p) else -1e3
  }
  a <- uniroot(function(a) logp(a) - log(target), c(-6, 8), tol = 1e-6)$root
  lower <- a * sqrt(diag(V))
  ref <- mvtnorm::pmvnorm(lower = lower, sigma = V,
                          algorithm = mvtnorm::GenzBretz(maxpts = 1e7, abseps = 0, releps = 1e-5))
  # pmvnorm resolves probabilities down to an absolute error of about 1e-15.
  if (!isTRUE(attr(ref, "error") < 1e-3 * ref)) return(NULL)
  list(d = d, rho = rho, target = target, shape = shape, sigma = S,
       D = if (shape == "D") D, lower = lower, ref = as.double(ref))
}

estimate <- function(case, seed, rel_error = 0.1) {
  if (is.null(case$D)) {
    tmvn_probability(double(case$d), case$sigma, lower = case$lower, method = "nested",
                     rel_error = rel_error, seed = seed)
  } else {
    tmvn_probability(double(case$d), case$sigma, lower = case$lower, D = case$D,
                     method = "nested", rel_error = rel_error, seed = seed)
  }
}

if ("table" %in% parts) {
  cat("## The nested estimator against pmvnorm (rel_error 0.1)\n\n")
  cat(sprintf("%-6s %3s %4s %8s %11s %11s %6s %7s %6s %6s\n", "shape", "d", "rho", "target",
              "pmvnorm", "nested", "rel_se", "error/se", "rungs", "s"))
  worst <- 0
  for (shape in c("box", "D")) for (d in c(2, 5, 10, 20)) for (rho in c(0, 0.5, 0.9)) {
    for (target in c(0.5, 1e-3, 1e-6, 1e-12)) {
      if (shape == "D" && rho == 0.5) next
      case <- make_case(d, rho, target, shape)
      if (is.null(case)) {
        cat(sprintf("%-6s %3d %4.1f %8.0e  no reference: pmvnorm does not resolve it\n", shape, d, rho, target))
        next
      }
      p <- estimate(case, seed = d + 10 * rho)
      z <- (p$probability - case$ref) / p$se
      if (!p$converged) cat("  not converged:", p$note, "\n")
      worst <- max(worst, abs(z), na.rm = TRUE)
      cat(sprintf("%-6s %3d %4.1f %8.0e %11.4e %11.4e %6.3f %7.2f %6d %6.2f\n", shape, d, rho, target,
                  case$ref, p$probability, p$rel_se, z, p$cost$rungs, p$cost$seconds))
    }
  }
  cat(sprintf("\nlargest |error| / se: %.2f (target: under 3 on every row)\n\n", worst))
}

if ("coverage" %in% parts) {
  cat("## Coverage of +-2 standard errors, 100 repeats of 5 rows (rel_error 0.1)\n\n")
  rows <- list(list(2, 0.5, 1e-3, "box"), list(5, 0.9, 1e-6, "box"), list(10, 0.5, 1e-12, "box"),
               list(20, 0, 1e-6, "box"), list(10, 0.9, 1e-3, "D"))
  all <- 0
  for (r in rows) {
    case <- do.call(make_case, r)
    z <- vapply(seq_len(100), function(k) {
      p <- estimate(case, seed = k)
      (p$probability - case$ref) / p$se
    }, 0)
    all <- all + sum(abs(z) <= 2)
    cat(sprintf("%-4s d = %2d, rho = %.1f, P = %.0e: covered %d of 100; mean error %.2f se, sd %.2f\n",
                r[[4]], r[[1]], r[[2]], r[[3]], sum(abs(z) <= 2), mean(z), sd(z)))
  }
  cat(sprintf("\nall rows: %d of 500 covered (%.1f%%; target 90-98%%)\n\n", all, all / 5))
}

# m = 100 unit faces at distance `w` from the mean, random directions:
# P about 1e-10 at w = 0.65, about 1e-2 at w = 1.45 (d = 50).
polytope <- function(d, m, w) {
  set.seed(7)
  S <- ar1(d, 0.5)
  A <- matrix(rnorm(m * d), m)
  A <- A / sqrt(rowSums(A^2))
  list(sigma = S, A = A, b = rep(w, m))
}

if ("polytope" %in% parts) {
  cat("## d = 50, m = 100\n\n")
  for (w in c(0.65, 1.45)) {
    case <- polytope(50, 100, w)
    p <- tmvn_probability(double(50), case$sigma, A = case$A, b = case$b, rel_error = 0.05,
                          seed = 1)
    cat(sprintf("w = %.2f: P = %.4g, rel_se %.3f, %.2f s, %d rungs, %s draws, engines %s\n", w,
                p$probability, p$rel_se, p$cost$seconds, p$cost$rungs,
                format(p$cost$draws, big.mark = ","), paste(p$cost$engines, collapse = "+")))
    if (w > 1) {
      set.seed(2)
      n <- 2e6
      L <- t(chol(case$sigma))
      hits <- 0
      for (k in 1:20) {
        X <- L %*% matrix(rnorm(50 * n / 20), 50)
        hits <- hits + sum(colSums(case$A %*% X > case$b) == 0)
      }
      crude <- hits / n
      se <- sqrt(crude * (1 - crude) / n)
      cat(sprintf("  crude Monte Carlo, %g draws: %.4g +- %.2g; difference %.2f combined se\n",
                  n, crude, se, (p$probability - crude) / sqrt(p$se^2 + se^2)))
    }
  }
  cat("\n")
}

if ("large" %in% parts) {
  cat("## d = 200, m = 400, rel_error 0.1\n\n")
  for (w in c(1.5, 1.2)) {
    case <- polytope(200, 400, w)
    p <- tmvn_probability(double(200), case$sigma, A = case$A, b = case$b, rel_error = 0.1,
                          max_seconds = 600, seed = 1)
    cat(sprintf("w = %.2f: P = %.4g, rel_se %.3f, %.1f s, %d rungs, %s draws (%s a rung a chain), engines %s\n",
                w, p$probability, p$rel_se, p$cost$seconds, p$cost$rungs,
                format(p$cost$draws, big.mark = ","), p$cost$rung_draws,
                paste(p$cost$engines, collapse = "+")))
  }
}
