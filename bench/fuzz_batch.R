# One batch of the fuzz of bench/fuzz.R, run in a process of its own so
# that a crash of R ends this batch only. Each case is R code, written out
# before it runs (so the case that crashed or hung is known from what is
# left on disk), evaluated, and its outcome appended as one line. The code
# of a case is all it takes to reproduce it in a fresh session with the
# package attached.
#
# Usage: Rscript bench/fuzz_batch.R <seed> <calls> <result file> [<first case>]
# Case i is made from a stream seeded by i alone, so a batch resumed after
# a crash at its first case i makes the cases it would have made.
args <- commandArgs(trailingOnly = TRUE)
seed <- as.integer(args[1])
calls <- as.integer(args[2])
out <- args[3]
first <- if (length(args) > 3) as.integer(args[4]) else 1L
suppressPackageStartupMessages(library(talvenor))
have_mvtnorm <- requireNamespace("mvtnorm", quietly = TRUE)
set.seed(seed)
grDevices::pdf(NULL)

# Values as code: exact doubles, classes and names kept.
lit <- function(x) {
  paste(deparse(x, control = c("keepNA", "keepInteger", "niceNames", "showAttributes", "digits17")),
        collapse = " ")
}
call_code <- function(fn, args) {
  parts <- vapply(names(args), function(a) paste0(a, " = ", lit(args[[a]])), "")
  paste0(fn, "(", paste(parts, collapse = ", "), ")")
}
pick <- function(x) x[[sample.int(length(x), 1)]]
coin <- function(p = 0.5) runif(1) < p

# ---- random valid problems ----

spd <- function(d, scale = 1) {
  kind <- sample(c("identity", "ar", "random", "strong", "diag"), 1)
  S <- switch(kind,
    identity = diag(d),
    ar = { r <- runif(1, -0.9, 0.9); r^abs(outer(seq_len(d), seq_len(d), "-")) },
    random = { X <- matrix(rnorm(d * (d + 2)), d); crossprod(t(X)) / (d + 2) },
    strong = { r <- 0.999; m <- matrix(r, d, d); diag(m) <- 1; m },
    diag = diag(exp(rnorm(d)), d))
  S * scale^2
}

# A problem: mean, sigma, and a region of one of several shapes; the region
# as the user states it is what draws are checked against.
problem <- function(d = sample(1:4, 1)) {
  scale <- if (coin(0.15)) 10^sample(c(-300, -150, -20, 20, 150, 300), 1) else 1
  p <- list(mean = round(rnorm(d), 3) * scale, sigma = spd(d, scale))
  shape <- sample(c("box", "halfspaces", "D", "mixed", "thin_slab", "wedge", "far"), 1,
                  prob = c(4, 4, 2, 2, 1, 1, 1))
  sd1 <- scale
  if (shape %in% c("box", "mixed", "far")) {
    lo <- round(rnorm(d), 2)
    w <- rexp(d) + 0.1
    p$lower <- ifelse(runif(d) < 0.3, -Inf, lo) * scale
    p$upper <- ifelse(runif(d) < 0.3, Inf, lo + w) * scale
    if (shape == "far") {
      shift <- sample(c(8, 20, 40, 1e3), 1)
      p$lower <- rep(shift, d) * sd1
      p$upper <- rep(Inf, d)
    }
  }
  if (shape %in% c("halfspaces", "mixed")) {
    m <- sample(1:3, 1)
    p$A <- matrix(round(rnorm(m * d), 2), m, d)
    if (coin(0.15)) p$A <- p$A * 10^sample(c(-200, -100, 100, 155), 1)
    x0 <- p$mean + rnorm(d, sd = 0.3) * sd1
    p$b <- as.vector(p$A %*% x0) + rexp(m) * sd1 * sqrt(rowSums(p$A^2))
  }
  if (shape == "D") {
    k <- sample(1:d, 1)
    p$D <- matrix(round(rnorm(k * d), 2), k, d)
    lo <- round(rnorm(k), 2)
    p$lower <- lo * sd1
    p$upper <- (lo + rexp(k) + 0.2) * sd1
  }
  if (shape == "thin_slab") {
    a <- rnorm(d); a <- a / sqrt(sum(a^2))
    at <- sample(c(0, 3, 1e3, 1e6), 1)
    w <- 10^sample(c(-3, -6, -9, -12, -14), 1)
    p$A <- rbind(a, -a)
    rownames(p$A) <- NULL
    p$b <- c(at + w, -at) * sd1 + c(1, -1) * sum(a * p$mean)
  }
  if (shape == "wedge") {
    if (d == 1) return(problem(2))
    th <- 10^sample(c(-2, -5, -9, -13), 1)
    A <- matrix(0, 2, d)
    A[, 1:2] <- rbind(c(-sin(th), cos(th)), c(-sin(th), -cos(th)))
    p$A <- A
    p$b <- as.vector(A %*% p$mean)
  }
  p$shape <- shape
  p$d <- d
  p
}

problem_args <- function(p) p[intersect(names(p), c("mean", "sigma", "lower", "upper", "D", "A", "b",
                                                    "precision", "start", "Aeq", "beq", "df"))]

# ---- adversarial values ----
# Each returns list(value, bad): `bad` when any careful function must refuse it.

bad_vector <- function(v, d, allow_inf = FALSE) {
  k <- length(v)
  pick(list(
    list(NA_real_ * v, TRUE), list(replace(v, 1, NA), TRUE), list(replace(v, 1, NaN), TRUE),
    list(replace(v, 1, if (allow_inf) NaN else Inf), TRUE), list(as.character(v), TRUE),
    list(factor(seq_len(k)), TRUE), list(as.Date("2020-01-01") + seq_len(k), TRUE),
    list(as.list(v), TRUE), list(c(v, 1), TRUE), list(structure(v, class = "foo"), TRUE),
    list(complex(real = v), TRUE), list(rep(TRUE, k), TRUE), list(numeric(0), FALSE),
    list(setNames(v, paste0("v", seq_len(k))), FALSE), list(setNames(v, rev(paste0("x", seq_len(k)))), FALSE),
    list(matrix(v, 1), FALSE), list(suppressWarnings(as.integer(round(v))), FALSE), list(v * 1e300, FALSE),
    list(v * 1e-300, FALSE), list(v + 1e300, FALSE), list(rep(.Machine$double.xmax, k), FALSE),
    list(rep(-.Machine$double.xmax, k), FALSE), list(v[1], FALSE), list(data.frame(v = v), TRUE),
    list(NULL, FALSE), list("a", TRUE)))
}

bad_matrix <- function(M, square = FALSE) {
  r <- nrow(M); cc <- ncol(M)
  asym <- M; if (r > 1 && cc > 1) asym[1, 2] <- asym[1, 2] + 0.5 * sqrt(abs(M[1, 1] * M[2, 2])) + 0.5
  opts <- list(
    list(replace(M, 1, NA), TRUE), list(replace(M, 1, NaN), TRUE), list(replace(M, 1, Inf), TRUE),
    list(M[, -1, drop = FALSE], TRUE), list(cbind(M, 1), TRUE), list(as.vector(M), square && r > 1),
    list(matrix(as.character(M), r), TRUE), list(as.data.frame(M), FALSE), list(t(M), FALSE),
    list(M * 1e300, FALSE), list(M * 1e-300, FALSE), list(M * 0, square),
    list(structure(M, class = "foo"), FALSE), list(list(M), TRUE), list(matrix(numeric(0), 0, cc), FALSE),
    list(`dimnames<-`(M, list(NULL, paste0("x", seq_len(cc)))), FALSE))
  if (square && r > 1) {
    indef <- M; indef[1, 1] <- -abs(M[1, 1]) - 1
    sing <- M; sing[2, ] <- sing[1, ]; sing[, 2] <- sing[, 1]
    opts <- c(opts, list(list(asym, TRUE), list(indef, TRUE), list(sing, FALSE),
                         # Asymmetric, with a singular symmetric part.
                         list(matrix(c(1, 1.5, 0.5, 1), 2)[seq_len(min(r, 2)), seq_len(min(r, 2))], TRUE),
                         list(M + 1e-12 * matrix(rnorm(r * r), r), FALSE)))
  }
  pick(opts)
}

bad_scalar <- function(count = TRUE) {
  pick(list(
    list(NA, TRUE), list(NA_real_, TRUE), list(NaN, TRUE), list(-1, TRUE), list(1.5, count),
    list("10", TRUE), list(TRUE, TRUE), list(c(5, 6), TRUE), list(as.Date("2020-01-01"), TRUE),
    list(factor("a"), TRUE), list(list(5), TRUE), list(Inf, TRUE), list(1e300, count),
    list(1e-300, count), list(0, FALSE), list(c(a = 5), FALSE), list(5L, FALSE), list(3, FALSE),
    list(structure(5, class = "foo"), FALSE), list(numeric(0), TRUE), list(-Inf, TRUE),
    list(2^31, count), list(complex(real = 5), TRUE)))
}

# Any whole number R's set.seed() takes, negative ones too.
plain_seed <- function(v) {
  is.numeric(v) && !is.object(v) && length(v) == 1 && is.finite(v) && v == round(v) && abs(v) < 2^31
}

# Replace one or two arguments of a call by adversarial values.
mutate <- function(args, d, names_pool, scalars = character(), nulls = character()) {
  bad_by <- logical()
  for (i in seq_len(sample(1:2, 1, prob = c(3, 1)))) {
    a <- sample(names_pool, 1)
    v <- args[[a]]
    r <- if (a %in% scalars) bad_scalar(a %in% c("n", "burnin", "thin", "chains", "sweep", "n_samples",
                                                 "n_burnin", "n_directions"))
         else if (is.matrix(v)) bad_matrix(v, square = a %in% c("sigma", "precision"))
         else if (is.null(v) && a %in% c("A", "D", "Aeq", "sigma", "precision")) bad_matrix(diag(d), a %in% c("sigma", "precision"))
         else bad_vector(if (is.null(v)) rep(0, d) else v, d, allow_inf = a %in% c("lower", "upper", "b"))
    args[a] <- list(r[[1]])
    # Infinite degrees of freedom are the normal law.
    bad_by[a] <- r[[2]] && !(a == "df" && identical(r[[1]], Inf)) && !(a == "seed" && plain_seed(r[[1]]))
  }
  list(args = args, bad = any(bad_by), what = names(bad_by))
}

# ---- checks of results ----

region_tol <- function(rows, x, b, scale) 1e-8 * (abs(b) + abs(rows) %*% abs(x) + sqrt(rowSums(rows^2)) * scale)

# The largest excess of draws X (one a row) over the region as given, in
# units of its tolerance; NA when the region cannot be read as numbers.
excess <- function(X, p) {
  d <- ncol(X)
  num <- function(v) if (is.null(v)) NULL else suppressWarnings(as.numeric(unlist(v)))
  scale <- tryCatch(sqrt(max(diag(as.matrix(p$sigma %||% solve(p$precision))))), error = function(e) 1)
  if (!is.finite(scale)) scale <- 1
  worst <- 0
  add <- function(rows, lim, sign) {
    rows <- matrix(as.numeric(as.matrix(rows)), ncol = d)
    lim <- rep_len(num(lim), nrow(rows))
    for (i in seq_len(nrow(X))) {
      x <- X[i, ]
      v <- sign * (rows %*% x - lim)
      tol <- region_tol(rows, x, lim, scale)
      ok <- is.na(lim) | !is.finite(lim)
      e <- ifelse(ok, 0, v / tol)
      worst <<- max(worst, e, na.rm = TRUE)
    }
  }
  rows <- if (!is.null(p$D)) p$D else diag(d)
  if (!is.null(p$lower) && length(p$lower)) add(rows, p$lower, -1)
  if (!is.null(p$upper) && length(p$upper)) add(rows, p$upper, 1)
  if (!is.null(p$A)) add(p$A, p$b, 1)
  if (!is.null(p$Aeq)) { add(p$Aeq, p$beq, 1); add(p$Aeq, p$beq, -1) }
  worst
}
`%||%` <- function(a, b) if (is.null(a)) b else a

check_draws <- function(X, p) {
  X <- as.matrix(X)
  if (!is.numeric(X)) return(list("wrong", "draws are not numbers"))
  if (anyNA(X)) return(list("wrong", sprintf("%d NA draws", sum(!stats::complete.cases(X)))))
  if (ncol(X) != p$d) return(list("ok", "unchecked: columns differ from the problem"))
  e <- tryCatch(excess(X, p), error = function(e) NA)
  if (is.na(e)) return(list("ok", "unchecked"))
  if (e > 1) return(list("wrong", sprintf("draws outside the region: excess %.3g tolerances", e)))
  list("ok", "")
}

# log of P(l <= N(mu, s^2) <= u) without cancellation.
log_interval <- function(mu, s, l, u) {
  zl <- (l - mu) / s; zu <- (u - mu) / s
  if (zu <= zl) return(-Inf)
  # The width from the bounds: the standardised ends' rounding can be all of
  # a narrow interval's.
  w <- (u - l) / s
  if (w * (1 + max(abs(zl), abs(zu))) < 1e-3) {
    # Simpson's rule on the density, in logs so that far tails do not underflow.
    ld <- dnorm(c(zl, (zl + zu) / 2, zu), log = TRUE)
    top <- max(ld)
    return(log(w / 6) + top + log(sum(c(1, 4, 1) * exp(ld - top))))
  }
  if (zl > 0) {
    a <- pnorm(zl, lower.tail = FALSE, log.p = TRUE); b <- pnorm(zu, lower.tail = FALSE, log.p = TRUE)
  } else if (zu < 0) {
    a <- pnorm(zu, log.p = TRUE); b <- pnorm(zl, log.p = TRUE)
  } else {
    return(log1p(-pnorm(zl) - pnorm(zu, lower.tail = FALSE)))
  }
  a + log1p(-exp(b - a))
}

# The exact log probability where it is cheap, else NULL; with its own
# relative error.
exact_log_p <- function(p) {
  if (!is.null(p$df) || !is.null(p$precision) || !is.null(p$Aeq)) return(NULL)
  d <- p$d
  S <- p$sigma
  if (is.null(S) || !is.matrix(S) || nrow(S) != d) return(NULL)
  box <- is.null(p$A) && is.null(p$D)
  lo <- rep_len(p$lower %||% -Inf, d); up <- rep_len(p$upper %||% Inf, d)
  if (box && (d == 1 || all(S[upper.tri(S)] == 0))) {
    return(list(log = sum(mapply(log_interval, p$mean, sqrt(diag(S)), lo, up)), err = 1e-12))
  }
  if (!have_mvtnorm || d != 2) return(NULL)
  if (box) {
    sd <- sqrt(diag(S))
    R <- cov2cor(S)
    pr <- mvtnorm::pmvnorm(lower = (lo - p$mean) / sd, upper = (up - p$mean) / sd, corr = R,
                           algorithm = mvtnorm::Miwa(steps = 256))
  } else {
    if (!is.null(p$D)) return(NULL)
    rows <- p$A; b <- p$b
    if (!is.null(p$lower) || !is.null(p$upper)) {
      rows <- rbind(rows, diag(2)[is.finite(lo), , drop = FALSE] * -1, diag(2)[is.finite(up), , drop = FALSE])
      b <- c(b, -lo[is.finite(lo)], up[is.finite(up)])
    }
    if (nrow(rows) > 2) return(NULL)
    n <- sqrt(rowSums(rows^2))
    rows <- rows / n; b <- b / n
    C <- rows %*% S %*% t(rows)
    sd <- sqrt(diag(C))
    if (nrow(rows) == 2 && abs(cov2cor(C)[1, 2]) > 1 - 1e-6) return(NULL)
    z <- (b - rows %*% p$mean) / sd
    if (nrow(rows) == 1) return(list(log = pnorm(z, log.p = TRUE), err = 1e-12))
    pr <- mvtnorm::pmvnorm(upper = as.vector(z), corr = cov2cor(C), algorithm = mvtnorm::Miwa(steps = 256))
  }
  if (!is.finite(pr) || pr <= 0) return(NULL)
  list(log = log(pr[1]), err = attr(pr, "error") / pr[1] + 1e-9)
}

check_probability <- function(r, p) {
  pr <- r$probability
  # A probability the function says it did not estimate, with its reason,
  # is no silent answer; only the bound it may give is checked.
  if (is.numeric(pr) && length(pr) == 1 && is.na(pr) && isFALSE(r$converged) && nzchar(r$note %||% "")) {
    ex <- tryCatch(exact_log_p(p), error = function(e) NULL)
    if (!is.null(ex) && is.numeric(r$log_below) && ex$log > r$log_below + 1e-6 + ex$err) {
      return(list("wrong", sprintf("not estimated, said to be below exp(%.6g), but exact exp(%.6g)",
                                   r$log_below, ex$log)))
    }
    return(list("not_estimated", one_line(r$note)))
  }
  if (!is.numeric(pr) || length(pr) != 1 || is.na(pr) || pr < 0 || pr > 1) {
    return(list("wrong", paste("probability is", format(pr))))
  }
  if (!is.numeric(r$se) || is.na(r$se) || r$se < 0) return(list("wrong", "se is NA or negative"))
  ex <- tryCatch(exact_log_p(p), error = function(e) NULL)
  if (is.null(ex)) return(list("ok", "unchecked"))
  if (ex$err > 1e-3) return(list("ok", "unchecked: reference inexact"))
  lp <- r$log_probability %||% log(pr)
  if (ex$log == -Inf) return(if (pr == 0) list("ok", "") else list("wrong", "positive probability of an empty region"))
  rel <- abs(expm1(lp - ex$log))
  rse <- if (pr > 0) r$se / pr else r$rel_se %||% 0
  if (!is.finite(rse)) rse <- 0
  allowed <- max(3.5 * rse, 1e-6) + ex$err
  if (is.na(rel) || rel > allowed) {
    return(list("wrong", sprintf("probability %.10g (se %.3g, log %.10g) but exact %.10g (log %.10g)",
                                 pr, r$se, lp, exp(ex$log), ex$log)))
  }
  list("ok", "")
}

check_density <- function(val, x, p) {
  if (!is.numeric(val) || anyNA(val)) return(list("wrong", "density NA or not numeric"))
  ex <- tryCatch(exact_log_p(p), error = function(e) NULL)
  S <- p$sigma
  if (is.null(ex) || !is.null(p$A) || !is.null(p$D) || !is.matrix(S) || any(S[upper.tri(S)] != 0)) {
    return(list("ok", "unchecked"))
  }
  d <- p$d
  lo <- rep_len(p$lower %||% -Inf, d); up <- rep_len(p$upper %||% Inf, d)
  X <- matrix(x, ncol = d)
  inside <- apply(X, 1, function(r) all(r >= lo & r <= up))
  dens <- ifelse(inside, exp(colSums(dnorm(t(X), p$mean, sqrt(diag(S)), log = TRUE)) - ex$log), 0)
  rse <- attr(val, "rel_se") %||% 0
  rel <- ifelse(dens == 0, val != 0, abs(val / dens - 1))
  if (any(rel > max(3.5 * rse, 1e-6) + ex$err)) {
    return(list("wrong", sprintf("density %s but exact %s", paste(signif(val, 6), collapse = " "),
                                 paste(signif(dens, 6), collapse = " "))))
  }
  list("ok", "")
}

# The region an object of the package states: its rows A x <= b, or its
# independent coordinates' bounds.
stated_region <- function(obj, d) {
  s <- if (inherits(obj, "tmvn_fit")) unclass(obj)$sampler else unclass(obj)
  if (!is.null(s$independent)) {
    return(list(d = d, lower = s$independent$lower, upper = s$independent$upper, sigma = diag(d)))
  }
  cs <- s$constraints
  if (!isTRUE(cs$on_x)) return(NULL)
  list(d = d, A = cs$A, b = cs$b, sigma = diag(d))
}

draws_of <- function(r) {
  if (inherits(r, "tmvn_fit")) as.matrix(r) else if (is.matrix(r)) r else NULL
}

# ---- cases ----
# Each is list(fn, code, check = function(result) list(category, note), bad).

# `setup` makes the objects the call is made on; a case whose setup fails
# is not counted (it is no call of the function under test).
mk_case <- function(fn, group, setup, call, check, bad = FALSE) {
  list(fn = fn, group = group, setup = setup, call = call, check = check, bad = bad)
}

small_draw <- "n = 30, burnin = 20, chains = 2, seed = %d"

case_sampler <- function() {
  p <- problem()
  args <- problem_args(p)
  bad <- FALSE
  if (coin(0.7)) {
    m <- mutate(args, p$d, c("mean", "sigma", "lower", "upper", "A", "b", "D", "precision", "start", "df"),
                scalars = "df")
    args <- m$args; bad <- m$bad
    p[m$what] <- args[m$what]
    if ("precision" %in% m$what && !is.null(args$precision)) { args$sigma <- NULL; p$sigma <- NULL }
  }
  k <- sample.int(1e6, 1)
  code <- sprintf("s <- %s; tmvn_draw(s, %s)", call_code("tmvn_sampler", args), sprintf(small_draw, k))
  mk_case("tmvn_sampler", "args", "", code, function(r) check_draws(draws_of(r), p), bad)
}

valid_problem <- function(d = sample(1:4, 1)) {
  repeat {
    p <- problem(d)
    if (!(p$shape %in% c("thin_slab", "wedge")) && max(abs(p$mean)) < 1e10 && max(abs(p$mean)) > 1e-10 ||
        all(p$mean == 0)) return(p)
  }
}

case_draw <- function() {
  p <- valid_problem()
  s_code <- call_code("tmvn_sampler", problem_args(p))
  args <- list(n = 30, burnin = 20, thin = 1, chains = 2, sweep = NULL, method = sample(c("auto", "gibbs", "hmc"), 1),
               seed = sample.int(1e6, 1), memory_limit = NULL)
  m <- mutate(args, p$d, c("n", "burnin", "thin", "chains", "sweep", "method", "seed", "memory_limit"),
              scalars = c("n", "burnin", "thin", "chains", "sweep", "seed", "memory_limit", "method"))
  code <- sub("^tmvn_draw\\(", "tmvn_draw(s, ", call_code("tmvn_draw", m$args))
  code <- sub("tmvn_draw\\(s, \\)", "tmvn_draw(s)", code)
  mk_case("tmvn_draw", "args", paste0("s <- ", s_code), code, function(r) check_draws(draws_of(r), p),
          m$bad && !any(m$what %in% c("memory_limit", "seed")))
}

fit_code <- function(p, method = sample(c("auto", "gibbs", "hmc"), 1)) {
  sprintf("f <- tmvn_draw(%s, n = 20, burnin = 20, chains = 2, method = %s, seed = %d)",
          call_code("tmvn_sampler", problem_args(p)), lit(method), sample.int(1e6, 1))
}

case_continue <- function() {
  p <- valid_problem()
  m <- mutate(list(n = 10), p$d, "n", scalars = "n")
  code <- sub("^tmvn_continue\\(", "tmvn_continue(f, ", call_code("tmvn_continue", m$args))
  code <- sub("tmvn_continue\\(f, \\)", "tmvn_continue(f)", code)
  mk_case("tmvn_continue", "args", fit_code(p), code, function(r) check_draws(draws_of(r), p), m$bad)
}

case_update <- function() {
  p <- valid_problem()
  d <- p$d
  pool <- "mean"
  if (!is.null(p$A)) pool <- c(pool, "b")
  if (!is.null(p$lower)) pool <- c(pool, "lower", "upper")
  args <- list(mean = p$mean + rnorm(d, sd = sample(c(0.1, 1, 15), 1)) * sqrt(diag(p$sigma)))
  if (!is.null(p$A) && coin()) args$b <- p$b + rnorm(length(p$b), sd = 0.1)
  if (!is.null(p$lower) && coin()) { args$lower <- p$lower - 0.1; args$upper <- p$upper + 0.1 }
  bad <- FALSE
  if (coin(0.6)) {
    m <- mutate(args, d, pool)
    args <- m$args; bad <- m$bad
  }
  # One number for `lower` or `upper` is the value of every finite bound.
  q <- p
  for (a in names(args)) {
    v <- args[[a]]
    if (is.null(v)) next
    q[[a]] <- if (a %in% c("lower", "upper") && length(v) == 1 && length(p[[a]]) > 1) {
      ifelse(is.finite(p[[a]]), v, p[[a]])
    } else v
  }
  target <- sample(c("fit", "sampler"), 1)
  setup <- if (target == "fit") fit_code(p) else paste0("f <- ", call_code("tmvn_sampler", problem_args(p)))
  code <- paste0("u <- ", sub("^tmvn_update\\(", "tmvn_update(f, ", call_code("tmvn_update", args)),
                 if (target == "fit") "; tmvn_continue(u, n = 10)"
                 else sprintf("; tmvn_draw(u, %s)", sprintf(small_draw, sample.int(1e6, 1))))
  code <- sub("tmvn_update\\(f, \\)", "tmvn_update(f)", code)
  mk_case("tmvn_update", "args", setup, code, function(r) check_draws(draws_of(r), q), bad)
}

case_rtmvn <- function() {
  p <- problem()
  args <- c(list(n = 50), problem_args(p), list(burnin = 20, method = sample(c("auto", "rejection", "tilting", "chain", "gibbs", "hmc"), 1),
                                               ess = sample(c("screen", "none"), 1), seed = sample.int(1e6, 1)))
  if (coin(0.3)) args$df <- pick(list(1e-3, 0.5, 3, 30, 1e300))
  bad <- FALSE
  if (coin(0.6)) {
    m <- mutate(args, p$d, c("n", "mean", "sigma", "lower", "upper", "A", "b", "df", "burnin", "method", "seed", "start"),
                scalars = c("n", "df", "burnin", "seed", "method"))
    args <- m$args; bad <- m$bad
    for (a in intersect(m$what, c("mean", "sigma", "lower", "upper", "A", "b", "start"))) p[a] <- args[a]
  }
  p$df <- args$df
  mk_case("rtmvn", "args", "", call_code("rtmvn", args), function(r) check_draws(draws_of(r), p), bad)
}

prob_problem <- function() {
  kind <- sample(c("1d", "box", "bivariate", "any"), 1)
  if (kind == "1d") {
    mu <- rnorm(1) * 10^sample(c(0, 0, 0, -150, 150), 1)
    s <- exp(rnorm(1)) * 10^sample(c(0, 0, 0, -150, 150), 1)
    l <- mu + s * pick(list(rnorm(1), -Inf, 5, 20, 40, -3))
    w <- s * 10^sample(c(0, 0, -1, -6, -12, -14, -16, -20), 1)
    u <- if (coin(0.2)) Inf else l + w
    return(list(mean = mu, sigma = matrix(s^2), lower = l, upper = u, d = 1))
  }
  if (kind == "box") {
    d <- sample(1:4, 1)
    sc <- 10^sample(c(0, 0, 155, -155), 1)
    l <- rnorm(d) * sc; w <- 10^sample(c(0, 0, -3, -8), d, replace = TRUE) * sc
    return(list(mean = rep(0, d), sigma = diag(exp(rnorm(d)), d) * sc^2, lower = l, upper = l + w, d = d))
  }
  if (kind == "bivariate") {
    r <- runif(1, -0.95, 0.95)
    S <- matrix(c(1, r, r, 1), 2)
    if (coin()) {
      rs <- 10^sample(c(0, 0, 155, -200, 100), 1)
      A <- matrix(round(rnorm(sample(1:2, 1) * 2), 2), ncol = 2) * rs
      return(list(mean = round(rnorm(2), 2), sigma = S, A = A, b = round(rnorm(nrow(A)), 2) * rs, d = 2))
    }
    l <- round(rnorm(2), 2); w <- 10^sample(c(0, -2, -6, -14), 1)
    return(list(mean = c(0, 0), sigma = S, lower = l, upper = l + w, d = 2))
  }
  problem()
}

case_probability <- function() {
  p <- prob_problem()
  args <- c(problem_args(p), list(method = sample(c("auto", "auto", "exact", "tilting", "genz", "nested"), 1),
                                  rel_error = 0.05, max_seconds = 2, seed = sample.int(1e6, 1)))
  bad <- FALSE
  if (coin(0.4)) {
    m <- mutate(args, p$d, c("mean", "sigma", "lower", "upper", "A", "b", "rel_error", "max_seconds", "method", "df", "precision"),
                scalars = c("rel_error", "max_seconds", "method", "df"))
    args <- m$args; bad <- m$bad && !any(m$what %in% c("rel_error", "max_seconds"))
    for (a in intersect(m$what, c("mean", "sigma", "lower", "upper", "A", "b", "precision", "df"))) p[a] <- args[a]
    if (is.numeric(args$max_seconds) && length(args$max_seconds) == 1 && !is.na(args$max_seconds) &&
        args$max_seconds > 2) args$max_seconds <- 2
  }
  mk_case("tmvn_probability", "args", "", call_code("tmvn_probability", args),
          function(r) if (inherits(r, "tmvn_probability")) check_probability(r, p) else list("wrong", "not a tmvn_probability"),
          bad)
}

case_dtmvn <- function() {
  p <- prob_problem()
  if (!is.null(p$upper) && any(p$upper == Inf & p$lower > 1e6)) p <- prob_problem()
  d <- p$d
  lo <- rep_len(p$lower %||% -1, d); up <- rep_len(p$upper %||% 1, d)
  mid <- ifelse(is.finite(lo) & is.finite(up), (lo + up) / 2, ifelse(is.finite(lo), lo + 1, ifelse(is.finite(up), up - 1, 0)))
  x <- rbind(mid, mid + 2 * (up - lo + 1))
  rownames(x) <- NULL
  args <- c(list(x = x), problem_args(p), list(rel_error = 0.01, seed = sample.int(1e6, 1)))
  bad <- FALSE
  if (coin(0.5)) {
    m <- mutate(args, d, c("x", "mean", "sigma", "lower", "upper", "log", "rel_error"), scalars = c("rel_error"))
    args <- m$args; bad <- m$bad && !("rel_error" %in% m$what)
    for (a in intersect(m$what, c("mean", "sigma", "lower", "upper"))) p[a] <- args[a]
    x <- args$x
  }
  mk_case("dtmvn", "args", "", call_code("dtmvn", args), function(r) {
    if (isTRUE(args$log)) r <- exp(r)
    check_density(r, x, p)
  }, bad)
}

case_white <- function() {
  d <- sample(1:4, 1); m <- sample(0:3, 1); K <- sample(1:4, 1)
  A <- matrix(round(rnorm(m * d), 2), m, d) * 10^sample(c(0, 0, 0, -8, -12, 8), 1)
  dirs <- matrix(rnorm(d * K), d); dirs <- sweep(dirs, 2, sqrt(colSums(dirs^2)), "/")
  state <- rnorm(d, sd = 0.3)
  b <- as.vector(A %*% state) + rexp(m) * sqrt(rowSums(A^2))
  args <- list(state = state, constraint_values = as.vector(A %*% state) - b, directions = dirs,
               rates = A %*% dirs, n_samples = 50, n_burnin = 10, tolerance = 1e-9)
  bad <- FALSE
  consistent <- TRUE
  if (coin(0.6)) {
    mm <- mutate(args, d, names(args), scalars = c("n_samples", "n_burnin", "tolerance"))
    args <- mm$args; bad <- mm$bad
    # Edited state, values, directions or rates no longer describe A x <= b.
    consistent <- !any(mm$what %in% c("state", "constraint_values", "directions", "rates"))
  }
  p <- list(d = d, A = A, b = b, sigma = diag(d))
  mk_case("tmvn_sample_white", "args", paste0("set.seed(", sample.int(1e6, 1), ")"),
          call_code("tmvn_sample_white", args), function(r) {
    if (!is.list(r) || !is.matrix(r$samples)) return(list("wrong", "no samples matrix"))
    if (!nrow(r$samples) || m == 0) return(list("ok", ""))
    if (!consistent) return(list("ok", "unchecked: the problem was edited"))
    chk <- check_draws(r$samples, p)
    # Rows whose rates are all tiny are the ones the library's rate tolerance ignores.
    if (chk[[1]] == "wrong") chk[[2]] <- sprintf("%s (smallest largest |rate| of a row: %.2g)", chk[[2]],
                                                 min(apply(abs(args$rates), 1, max)))
    chk
  }, bad)
}

# ---- edits ----

leaf_paths <- function(x, prefix = character()) {
  if (is.list(x) && length(x) && !is.data.frame(x)) {
    nm <- names(x)
    out <- list(prefix)
    for (i in seq_along(x)) {
      key <- if (!is.null(nm) && nzchar(nm[i])) nm[i] else i
      out <- c(out, leaf_paths(x[[i]], c(prefix, key)))
    }
    return(out)
  }
  list(prefix)
}
path_code <- function(obj, path) {
  paste0(obj, paste0("[[", vapply(path, function(k) if (is.character(k)) lit(k) else as.character(k), ""), "]]", collapse = ""))
}
edit_code <- function(obj, path, value) {
  if (!length(path)) return(NULL)
  target <- path_code(obj, path)
  e <- sample(c("times", "na", "inf", "nan", "negate", "char", "drop", "truncate", "extend", "zero", "int",
                "transpose", "huge", "tiny", "null_list", "class"), 1)
  rhs <- switch(e,
    times = sprintf("%s * %s", target, lit(pick(list(1 + 1e-9, 2, 1e10, -1, 1e-10)))),
    na = sprintf("replace(%s, 1, NA)", target), inf = sprintf("replace(%s, 1, Inf)", target),
    nan = sprintf("replace(%s, 1, NaN)", target), negate = sprintf("-%s", target),
    char = sprintf("as.character(%s)", target), drop = "NULL",
    truncate = sprintf("%s[-1]", target), extend = sprintf("c(%s, %s)", target, target),
    zero = sprintf("%s * 0", target), int = sprintf("as.integer(%s)", target),
    transpose = sprintf("t(%s)", target), huge = sprintf("%s + 1e300", target),
    tiny = sprintf("%s * 1e-300", target), null_list = "list()", class = sprintf("structure(%s, class = \"foo\")", target))
  if (e == "drop") sprintf("%s <- NULL", target) else sprintf("%s <- %s", target, rhs)
}

case_edit <- function() {
  p <- valid_problem(sample(1:3, 1))
  what <- sample(c("fit", "sampler"), 1, prob = c(2, 1))
  maker <- if (what == "fit") fit_code(p) else paste0("f <- ", call_code("tmvn_sampler", problem_args(p)))
  obj <- tryCatch(suppressWarnings(eval(parse(text = maker), new.env())), error = function(e) NULL)
  if (is.null(obj)) return(NULL)
  whole <- pick(list(NULL, "f <- structure(1, class = class(f))", "class(f) <- if (inherits(f, \"tmvn_fit\")) \"tmvn_sampler\" else \"tmvn_fit\"",
                     "f <- structure(list(), class = class(f))", "class(f) <- rev(c(class(f), \"foo\"))",
                     "f <- f[-1]; class(f) <- \"tmvn_fit\""))
  edit <- if (coin(0.85) || is.null(whole)) {
    paths <- leaf_paths(unclass(obj))
    paths <- paths[lengths(paths) > 0]
    edits <- replicate(sample(1:2, 1, prob = c(4, 1)), edit_code("f", pick(paths)), simplify = FALSE)
    paste(unlist(edits), collapse = "; ")
  } else whole
  # A new class takes generics to methods of other packages: only this
  # package's functions and print() are called on it.
  reclassed <- identical(edit, whole) && grepl("class\\(f\\) <-", whole)
  if (reclassed) {
    call <- pick(list("print(f)", "tmvn_continue(f, n = 10)",
                      sprintf("tmvn_draw(f, %s)", sprintf(small_draw, sample.int(1e6, 1))),
                      sprintf("tmvn_update(f, mean = %s)", lit(p$mean))))
  } else if (what == "fit") {
    call <- pick(list("print(f)", "summary(f)", "print(summary(f))", "as.matrix(f)", "as.data.frame(f)",
                      "plot(f)", "plot(f, type = \"pairs\")", "tmvn_continue(f, n = 10)",
                      sprintf("tmvn_continue(tmvn_update(f, mean = %s), n = 10)", lit(p$mean)),
                      sprintf("tmvn_draw(f$sampler, %s)", sprintf(small_draw, sample.int(1e6, 1))),
                      "posterior::as_draws_array(f)"))
  } else {
    call <- pick(list("print(f)", sprintf("tmvn_draw(f, %s)", sprintf(small_draw, sample.int(1e6, 1))),
                      sprintf("tmvn_draw(tmvn_update(f, mean = %s), %s)", lit(p$mean), sprintf(small_draw, sample.int(1e6, 1)))))
  }
  fn <- sub("\\(.*", "", sub("^print\\(summary.*", "summary", call))
  if (grepl("tmvn_update", call)) fn <- "tmvn_update"
  mk_case(fn, "edit", paste(maker, edit, sep = "; "), call, function(r, env) {
    X <- if (grepl("^as.matrix", call)) r else draws_of(r)
    if (is.null(X)) return(list("ok", ""))
    chk <- check_draws(X, p)
    if (chk[[1]] == "ok") return(chk)
    # An edit of an input field (a bound, a row, the mean) states a new
    # problem: draws inside the region the edited object states are right.
    own <- tryCatch(stated_region(env$f, p$d), error = function(e) NULL)
    if (!is.null(own) && check_draws(X, own)[[1]] == "ok") return(list("ok", "inside the edited region"))
    chk
  })
}

case_roundtrip <- function() {
  p <- valid_problem(sample(1:4, 1))
  if (coin(0.2)) p$upper <- rep(.Machine$double.xmax, p$d)
  what <- sample(c("fit", "sampler"), 1)
  maker <- if (what == "fit") fit_code(p) else paste0("f <- ", call_code("tmvn_sampler", problem_args(p)))
  trip <- pick(list("f <- unserialize(serialize(f, NULL))",
                    "tf <- tempfile(); saveRDS(f, tf); f <- readRDS(tf)"))
  call <- if (what == "fit") pick(list("tmvn_continue(f, n = 10)", "summary(f)", "as.matrix(f)", "print(f)",
                                       sprintf("tmvn_continue(tmvn_update(f, mean = %s), n = 10)", lit(p$mean))))
          else sprintf("tmvn_draw(f, %s)", sprintf(small_draw, sample.int(1e6, 1)))
  fn <- if (grepl("tmvn_update", call)) "tmvn_update" else sub("\\(.*", "", call)
  # The fresh object's own call, which must not fail once it has succeeded before the trip.
  fresh <- paste(maker, call, sep = "; ")
  ok_fresh <- tryCatch({ suppressWarnings(eval(parse(text = fresh), new.env())); TRUE }, error = function(e) FALSE)
  if (!ok_fresh) return(NULL)
  cs <- mk_case(fn, "roundtrip", paste(maker, trip, sep = "; "), call, function(r) {
    X <- if (grepl("^as.matrix", call)) r else draws_of(r)
    if (is.null(X)) return(list("ok", ""))
    check_draws(X, p)
  })
  cs$valid <- TRUE
  cs
}

GENERATORS <- list(
  list(case_sampler, 6), list(case_draw, 3), list(case_continue, 2), list(case_update, 3),
  list(case_rtmvn, 4), list(case_probability, 5), list(case_dtmvn, 2), list(case_white, 2),
  list(case_edit, 7), list(case_roundtrip, 2))
weights <- vapply(GENERATORS, `[[`, 0, 2)

# ---- classification ----

RAW_PATTERNS <- c("subscript out of bounds", "missing value where TRUE/FALSE needed", "\\$ operator is invalid",
                  "non-conformable", "internal", "argument is of length zero", "argument is not interpretable as logical",
                  "invalid 'type'", "non-numeric argument", "cannot open", "object '.*' not found",
                  "could not find function", "incorrect number of", "arguments imply differing",
                  "the chain's point lies outside", "the rung", "replacement has", "dims \\[product",
                  "invalid argument to unary", "NA/NaN/Inf in foreign function", "infinite or missing values",
                  "not a matrix", "undefined columns", "\\[\\[ \\]\\] subscript", "attempt to select",
                  "negative length vectors", "vector size cannot be", "cannot allocate", "Lapack", "stack overflow")

NAMED_ARGS <- c("mean", "sigma", "lower", "upper", "D", "A", "b", "precision", "start", "Aeq", "beq", "df",
                "directions", "n_directions", "n", "burnin", "thin", "chains", "sweep", "memory_limit", "method",
                "seed", "fit", "sampler", "x", "object", "event", "rel_error", "max_seconds", "ess", "log",
                "state", "constraint_values", "rates", "n_samples", "n_burnin", "tolerance", "variables", "type",
                "ask", "xn")

classify_error <- function(e) {
  msg <- conditionMessage(e)
  if (grepl("reached (elapsed|CPU) time limit", msg)) return("hang")
  # R's own check of a missing argument names it.
  if (grepl("^argument \"[^\"]+\" is missing, with no default$", msg)) return("named")
  if (any(vapply(RAW_PATTERNS, grepl, TRUE, x = msg))) return("raw")
  named <- regmatches(msg, gregexpr("`[^`]+`", msg))[[1]]
  # `fit$sampler`, `method = "exact"`: the argument is the leading name.
  lead <- sub("^`([A-Za-z_.][A-Za-z0-9_.]*).*", "\\1", named)
  names_arg <- any(lead %in% NAMED_ARGS)
  ours <- is.null(conditionCall(e)) || inherits(e, "talvenor_empty_region")
  if (names_arg && ours) return("named")
  if (ours) return("named_wording")
  "raw"
}

one_line <- function(x) gsub("[\t\r\n]+", " ", paste(x, collapse = " "))

run_case <- function(cs) {
  warnings <- character()
  env <- new.env(parent = globalenv())
  setTimeLimit(elapsed = 30, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  if (nzchar(cs$setup)) {
    made <- tryCatch({ suppressWarnings(eval(parse(text = cs$setup), env)); TRUE }, error = function(e) FALSE)
    if (!made) return(NULL)
  }
  result <- tryCatch(withCallingHandlers(
    list(ok = TRUE, value = eval(parse(text = cs$call), env)),
    warning = function(w) {
      if (!inherits(w, "talvenor_mixing_warning")) warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) list(ok = FALSE, error = e))
  setTimeLimit(elapsed = Inf)
  if (!result$ok) {
    cat_ <- classify_error(result$error)
    if (isTRUE(cs$valid) && cat_ != "hang") cat_ <- "refused_valid"
    return(c(cat_, one_line(conditionMessage(result$error)),
             one_line(deparse(conditionCall(result$error))[1])))
  }
  chk <- tryCatch(if (cs$group == "edit") cs$check(result$value, env) else cs$check(result$value), error = function(e) list("ok", paste("unchecked:", conditionMessage(e))))
  if (chk[[1]] %in% c("wrong", "not_estimated")) return(c(chk[[1]], one_line(chk[[2]]), ""))
  if (cs$bad) return(c("wrong", "accepted input that must be refused", one_line(warnings)))
  if (length(warnings)) return(c("warning", one_line(unique(warnings)), ""))
  c("ok", one_line(chk[[2]]), "")
}

inflight <- paste0(out, ".inflight")
con <- file(out, open = "a")
if (first > 1) set.seed((seed * 7919 + first - 1) %% .Machine$integer.max)
for (i in seq(first, length.out = max(0, calls - first + 1))) {
  gen <- GENERATORS[[sample.int(length(GENERATORS), 1, prob = weights)]][[1]]
  cs <- NULL
  while (is.null(cs)) cs <- tryCatch(gen(), error = function(e) NULL)
  # Seeds kept within R's integer range, whatever the batch's seed.
  case_seed <- (seed * 1000 + i) %% .Machine$integer.max
  code <- paste0("set.seed(", case_seed, "); ", if (nzchar(cs$setup)) paste0(cs$setup, "; "), cs$call)
  writeLines(c(cs$fn, cs$group, one_line(code)), inflight)
  set.seed(case_seed)
  res <- run_case(cs)
  if (is.null(res)) res <- c("skipped", "its setup failed", "")
  writeLines(paste(c(cs$fn, cs$group, res, one_line(code)), collapse = "\t"), con)
  flush(con)
  set.seed((seed * 7919 + i) %% .Machine$integer.max)
}
close(con)
unlink(inflight)
file.create(paste0(out, ".done"))
