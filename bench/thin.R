# Thin regions at the edge of what the moves and rounding resolve: wedges
# whose faces meet at tiny angles, slabs a few ulps to many ulps wide, and
# the asymmetry that solve() and chol2inv() leave in inverses. Prints the
# figures behind WEDGE_RATE and WEDGE_REACH, SLAB_ROUNDINGS and SLAB_CLAMPS
# (directions.R), SLAB_ULPS (start.R) and SYMMETRY_TOLERANCE
# (whitened_problem.R). The slab sweeps take about 10 minutes.
# Run: R_LIBS=<lib> Rscript bench/thin.R [wedge|slab|symmetry]
library(talvenor)
what <- commandArgs(TRUE)
if (!length(what)) what <- c("wedge", "slab", "symmetry")
# HMC's trajectories in a needle of opening a hit about 1 / a faces each (up
# to the engine's cap of 1e6, when it stays put and warns): fewer draws, or
# none with "nohmc".
engines <- if ("nohmc" %in% what) c("gibbs", "auto") else c("gibbs", "hmc", "auto")

quiet <- function(expr) suppressWarnings(suppressMessages(expr))
attempt <- function(expr) tryCatch(quiet(expr), error = function(e) e)

# What tmvn_sampler() decides, then the draws of every engine in the region
# with that refusal of thin regions lifted (so that the figures show where
# the moves themselves go wrong): the worst A x - b, the share of draws
# beyond 0 and whether the fit's own methods and tmvn_continue() take it.
unguarded <- function(make) {
  ns <- asNamespace("talvenor")
  kept <- get("check_thin", ns)
  unlockBinding("check_thin", ns)
  assign("check_thin", function(...) invisible(), envir = ns)
  on.exit({ assign("check_thin", kept, envir = ns); lockBinding("check_thin", ns) })
  make()
}

engines_report <- function(label, make, A, b, n = 2000, methods = engines) {
  decided <- attempt(make())
  cat(sprintf("%-34s tmvn_sampler: %s\n", label, if (inherits(decided, "error"))
    paste("refused,", substr(conditionMessage(decided), 1, 70)) else "accepted"))
  s <- attempt(unguarded(make))
  if (inherits(s, "error")) {
    cat(sprintf("%-34s refused: %s\n", label, substr(conditionMessage(s), 1, 90)))
    return(invisible())
  }
  for (m in methods) {
    f <- attempt(if (m == "hmc") tmvn_draw(s, 1000, burnin = 20, chains = 1, method = m, seed = 1)
                 else tmvn_draw(s, n, chains = 2, method = m, seed = 1))
    if (inherits(f, "error")) {
      cat(sprintf("%-34s %-5s error: %s\n", label, m, substr(conditionMessage(f), 1, 80)))
      next
    }
    X <- as.matrix(f)
    excess <- X %*% t(A) - rep(b, each = nrow(X))
    more <- attempt(tmvn_continue(f, 500))
    taken <- !inherits(attempt(summary(f)), "error") && !inherits(more, "error")
    cat(sprintf("%-34s %-5s max_violation %-9.3g outside %5.3f  worst %-9.3g methods %s\n",
                label, m, f$max_violation, mean(apply(excess, 1, max) > 0), max(excess),
                if (taken) "take it" else "REFUSE it"))
  }
}

wedge_rows <- function(th) rbind(c(-sin(th), cos(th)), c(-sin(th), -cos(th)))

if ("wedge" %in% what) {
  cat("Wedge of half-angle th about x1 > 0, N(0, I), apex at the mean\n")
  for (k in 4:14) {
    th <- 10^-k
    A <- wedge_rows(th)
    engines_report(sprintf("th 1e-%d", k), function() tmvn_sampler(c(0, 0), diag(2), A = A, b = c(0, 0)),
                   A, c(0, 0))
  }
  cat("\nThe same wedge, apex at x1 = 5, the mean 20 sd beyond it (x1 = -15)\n")
  for (k in c(6, 9, 10, 11, 12, 13)) {
    th <- 10^-k
    A <- wedge_rows(th)
    b <- drop(A %*% c(5, 0))
    engines_report(sprintf("th 1e-%d, far mean", k),
                   function() tmvn_sampler(c(-15, 0), diag(2), A = A, b = b), A, b)
  }
  cat("\nHalf-angle 1e-13, the edge r sd behind the mean (100,000 Gibbs draws)\n")
  A <- wedge_rows(1e-13)
  for (r in c(1e2, 1e3, 1e4, 1e6, 1e8, 1e10)) {
    b <- drop(A %*% c(-r, 0))
    engines_report(sprintf("edge %g sd behind", r), function() tmvn_sampler(c(0, 0), diag(2), A = A, b = b),
                   A, b, n = 50000, methods = "gibbs")
  }
  cat("\nThe wedge lifted: faces 0.01 sd apart at the mean, apex 0.01 / (2 th) behind it\n")
  for (k in c(6, 9, 11, 12, 13, 14)) {
    th <- 10^-k
    A <- wedge_rows(th)
    b <- c(0.005, 0.005)
    engines_report(sprintf("th 1e-%d, lifted", k),
                   function() tmvn_sampler(c(0, 0), diag(2), A = A, b = b), A, b)
  }
  cat("\nIn 3-D under AR(1) 0.5: the wedge in the plane of x1, x2, x3 free\n")
  S <- 0.5^abs(outer(1:3, 1:3, "-"))
  for (k in c(6, 9, 11, 12, 13, 14)) {
    th <- 10^-k
    A <- cbind(wedge_rows(th), 0) %*% solve(t(chol(S)))
    engines_report(sprintf("th 1e-%d, 3-D", k),
                   function() tmvn_sampler(c(0, 0, 0), S, A = A, b = c(0, 0)), A, c(0, 0))
  }
}

if ("slab" %in% what) {
  # Slabs of width w at distance at sd from the mean, w as a number of ulps
  # of the bounds: A rows (1, 1)/sqrt(2) and its negation.
  cat("\nSlabs [at, at + w] along (1, 1)/sqrt(2), N(0, I); w in ulps of `at`\n")
  A <- rbind(c(1, 1), -c(1, 1)) / sqrt(2)
  for (at in c(0, 1, 1e3, 1e6)) for (ulps in c(4, 16, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7)) {
    w <- ulps * max(1, at) * .Machine$double.eps
    b <- c(at + w, -at)
    engines_report(sprintf("at %g, %g ulps (w %.2g)", at, ulps, w),
                   function() tmvn_sampler(c(0, 0), diag(2), A = A, b = b), A, b, n = 50000)
  }
  cat("\nBounds [at, at + w] on both of a correlated pair (rho 0.6)\n")
  S <- matrix(c(1, 0.6, 0.6, 1), 2)
  B <- rbind(diag(2), -diag(2))
  for (at in c(1, 1e3, 1e6)) for (ulps in c(16, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7)) {
    w <- ulps * at * .Machine$double.eps
    engines_report(sprintf("box at %g, %g ulps", at, ulps),
                   function() tmvn_sampler(c(0, 0), S, lower = c(at, at), upper = c(at, at) + w),
                   B, c(at + w, at + w, -at, -at), n = 50000)
  }
  cat("\nThe slabs of the issue, 5 runs of 4,000 Gibbs draws each: max_violation\n")
  for (case in list(list("1e-12 at 0", 0, 1e-12), list("1e-6 at 1e6", 1e6, 1e-6), list("1e-6 at 1e3", 1e3, 1e-6))) {
    b <- c(case[[2]] + case[[3]], -case[[2]])
    s <- quiet(unguarded(function() tmvn_sampler(c(0, 0), diag(2), A = A, b = b)))
    v <- sapply(1:5, function(seed) quiet(tmvn_draw(s, 1000, method = "gibbs", seed = seed))$max_violation)
    cat(sprintf("%-12s %s\n", case[[1]], paste(format(v, digits = 3), collapse = " ")))
  }
  cat("\nOne variable, [0, w] and [at, at + w] (the independent sampler, exact)\n")
  for (case in list(c(0, 1e-12), c(0, 1e-300), c(1e6, 1e6 + 1e-6), c(1e3, 1e3 + 1e-10))) {
    x <- as.matrix(tmvn_draw(tmvn_sampler(0, 1, lower = case[1], upper = case[2]), 5000, seed = 1))
    cat(sprintf("[%.17g, %.17g]: %d of %d draws outside\n", case[1], case[2],
                sum(x < case[1] | x > case[2]), length(x)))
  }
}

if ("symmetry" %in% what) {
  # The largest |m[i,j] - m[j,i]| / sqrt(m[i,i] m[j,j]) of inverses of
  # covariances made well (orthogonal eigenvectors, log-spaced eigenvalues
  # spanning the condition), in units of the double epsilon.
  cat("\nAsymmetry of inverses, in eps, worst of 5 matrices a case\n")
  relative <- function(m) max(abs(m - t(m)) / sqrt(outer(diag(m), diag(m))))
  set.seed(1)
  for (d in c(2, 10, 50, 200)) for (condition in c(1e2, 1e6, 1e10, 1e12)) {
    worst <- c(solve = 0, chol2inv = 0, max_entry = 0)
    for (r in 1:5) {
      Q <- qr.Q(qr(matrix(rnorm(d * d), d)))
      S <- Q %*% (10^seq(0, log10(condition), length.out = d) * t(Q))
      S <- (S + t(S)) / 2
      P <- solve(S)
      worst["solve"] <- max(worst["solve"], relative(P))
      worst["max_entry"] <- max(worst["max_entry"], max(abs(P - t(P))) / max(abs(P)))
      worst["chol2inv"] <- max(worst["chol2inv"], relative(chol2inv(chol(S))))
    }
    cat(sprintf("d %3d condition %-6g  solve %8.1f eps (of max|m| %8.1f)  chol2inv %5.1f\n", d, condition,
                worst["solve"] / .Machine$double.eps, worst["max_entry"] / .Machine$double.eps,
                worst["chol2inv"] / .Machine$double.eps))
  }
}
