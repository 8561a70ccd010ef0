#' Density of a normal or t law restricted to a polyhedron
#'
#' For users of `tmvtnorm::dtmvnorm()`, with its arguments' order (`x,
#' mean, sigma, lower, upper`, then `D, A, b, precision`, as in [rtmvn()]):
#' the density at the rows of `x` of `N(mean, sigma)` (or the multivariate
#' t with `df`) restricted to `{x : A x <= b, lower <= x <= upper}` (or,
#' with `D`, `lower <= D x <= upper`). It is the unrestricted density
#' ([mvtnorm::dmvnorm()], or [mvtnorm::dmvt()] with `df`) divided by the
#' region's probability, and 0 outside the region (which holds its
#' boundary).
#'
#' @section The normalising constant:
#' The region's probability is one estimate, by [tmvn_probability()] at
#' `rel_error` (exact for a diagonal `sigma` with bounds alone; see its
#' Methods for the others), shared by all the points of a call. Its
#' relative standard error, the attribute `rel_se`, is that of every
#' density returned, and their errors are perfectly correlated: ratios of
#' densities at two points of one call are free of it, and a density
#' summed or integrated over many points keeps the relative error of one.
#' Estimates of other calls (another `seed`, or none) are independent. The
#' cost is that of the one estimate, whatever the number of points.
#'
#' @inheritParams tmvn_sampler
#' @param mean Mean vector (the t law's location), length `d`. The
#'   variables take their names from `names(mean)`, else from
#'   `colnames(A)`, `colnames(D)`, the dimnames of `sigma` or `precision`,
#'   `names(lower)` or `names(upper)`; every one of these that is given
#'   must name the same variables, and is put in their order.
#' @param df Degrees of freedom: with `df`, the law is the multivariate t
#'   with location `mean` and scale matrix `sigma` (or `solve(precision)`),
#'   restricted the same way. `NULL` or `Inf` is the normal law.
#' @param x The points: a vector of length `d` is one point (in one
#'   dimension, a vector holds one point an element), a matrix (or data
#'   frame) holds one a row, with `d` columns. When its columns are named
#'   and so are the variables, they are matched by name.
#' @param log `TRUE` for the log of the density (`-Inf` outside the
#'   region).
#' @param rel_error The relative standard error aimed at for the region's
#'   probability (see [tmvn_probability()]).
#' @param max_seconds The time the region's probability may take, as in
#'   [tmvn_probability()]: an estimate that has not reached `rel_error` by
#'   then is given with its (larger) standard error, which `rel_se` shows.
#' @param seed `NULL` (the default: `set.seed()` fixes the estimate), or a
#'   whole number that fixes it without touching the session's generator.
#' @param ... Not used: tmvtnorm's `H` is an error naming `precision`, and
#'   any other argument is an error naming it.
#' @return A vector of densities, one a point (named by the rows of `x`),
#'   with the attribute `rel_se`: the relative standard error of the
#'   region's probability estimate, shared by every point inside (0 when the
#'   probability is exact).
#' @seealso [dtmvn_marginal()], [tmvn_probability()], [rtmvn()]
#' @export
#' @examples
#' S <- matrix(c(1, 0.5, 0.5, 1), 2)
#' x <- rbind(c(0.5, 0.5), c(1, -0.5), c(-1, 0))
#' dtmvn(x, mean = c(0, 0), sigma = S, lower = c(0, -1), upper = c(2, 1), seed = 1)
#'
#' # Constraints on D x, the log-density, and a precision instead of sigma.
#' dtmvn(c(0.2, 0.1), c(0, 0), precision = solve(S), D = rbind(c(1, 1), c(1, -1)),
#'       lower = c(0, -1), upper = c(1, 1), log = TRUE, seed = 1)
#'
#' # A multivariate t restricted to a half-plane.
#' dtmvn(c(1, 1), c(0, 0), S, A = rbind(c(-1, -1)), b = -1, df = 4, rel_error = 0.02,
#'       seed = 1)
dtmvn <- function(x, mean, sigma = NULL, lower = NULL, upper = NULL, D = NULL, A = NULL,
                  b = NULL, precision = NULL, df = NULL, log = FALSE, rel_error = 1e-3,
                  max_seconds = 60, seed = NULL, ...) {
  check_dots(list(...), "dtmvn", names(formals(dtmvn)))
  log <- check_flag(log, "log")
  max_seconds <- check_positive(max_seconds, "max_seconds")
  # The law and the points are checked before the probability is estimated,
  # which may take long: a mistyped point should not cost that first.
  law <- density_law(mean, sigma, lower, upper, D, A, b, precision, DTMVN_ORDER)
  x <- density_points(x, law$variables, length(law$mean))
  if (is.null(df) || identical(df, Inf)) check_depth(law)
  p <- region_probability(tmvn_probability(mean, sigma, lower, upper, D, A, b, precision,
                                           df = df, rel_error = rel_error,
                                           max_seconds = max_seconds, seed = seed))
  cs <- law$constraints
  inside <- rowSums(x %*% t(cs$A) > rep(cs$b, each = nrow(x))) == 0
  density <- rep(-Inf, nrow(x))
  if (any(inside)) {
    points <- x[inside, , drop = FALSE]
    # tmvn_probability() has checked df; Inf is the normal law.
    unrestricted <- if (is.null(df) || df == Inf) {
      mvtnorm::dmvnorm(points, law$mean, law$sigma, log = TRUE)
    } else {
      mvtnorm::dmvt(points, law$mean, law$sigma, df = df, log = TRUE)
    }
    density[inside] <- unrestricted - p$log_probability
  }
  if (!log) density <- exp(density)
  names(density) <- rownames(x)
  attr(density, "rel_se") <- p$rel_se
  density
}

#' Marginal density of one variable of a normal law restricted to a box
#'
#' For users of `tmvtnorm::dtmvnorm.marginal()`, with its arguments: the
#' density of variable `n` of `N(mean, sigma)` restricted to the box
#' `lower <= x <= upper`, at the values `xn`, by Cartinhour's formula:
#' \deqn{f_n(x) = \phi(x; \mu_n, \sigma_{nn}) P(l_{-n} \le X_{-n} \le u_{-n} | X_n = x) / P(l \le X \le u),}
#' where, given `X_n = x`, the other variables are normal with mean
#' \eqn{\mu_{-n} + \sigma_{-n,n} (x - \mu_n) / \sigma_{nn}} and covariance
#' \eqn{\Sigma_{-n,-n} - \sigma_{-n,n} \sigma_{n,-n} / \sigma_{nn}}. It is
#' 0 outside `[lower[n], upper[n]]`; in one dimension it is the truncated
#' normal density.
#'
#' @section Errors of the estimates:
#' Each conditional probability is an estimate of [tmvn_probability()] of
#' its own, and the box's probability, the normalising constant, is one
#' estimate shared by all the points of a call: that part of the error is
#' perfectly correlated across the points (a density integrated over `xn`
#' keeps it whole), the conditional probabilities' parts are not. The
#' attribute `rel_se` combines both, point by point, as independent errors
#' of the logs. Probabilities of bounds alone under a diagonal covariance
#' are exact: in two dimensions the conditional ones always are.
#'
#' @inheritParams dtmvn
#' @param xn The values of variable `n` (a vector).
#' @param n The variable: its index, or its name when the variables are
#'   named.
#' @param mean Mean vector, length `d`; its names, or the dimnames of
#'   `sigma`, name the variables.
#' @param sigma The covariance matrix, symmetric positive definite.
#' @param lower,upper The box's bounds, length `d` (or 1, recycled);
#'   infinite values mean no bound, and `NULL` none at all.
#' @param rel_error The relative standard error aimed at for each
#'   probability (see [tmvn_probability()]).
#' @param seed `NULL` (the default: `set.seed()` fixes the estimates), or a
#'   whole number that fixes them without touching the session's generator.
#' @param ... Not used: each argument given here is an error naming it.
#' @return A vector of densities, one for each value of `xn` (with its
#'   names), with the attribute `rel_se`: the relative standard error of
#'   each (0 for those outside the bounds, and where all the probabilities
#'   are exact).
#' @references
#' Cartinhour, J. (1990). One-dimensional marginal density functions of a
#' truncated multivariate normal density function. *Communications in
#' Statistics - Theory and Methods*, 19(1), 197--203.
#' @seealso [dtmvn()], [tmvn_probability()]
#' @export
#' @examples
#' S <- matrix(c(1, 0.8, 0.8, 2), 2)
#' xs <- seq(-1, 2, by = 0.5)
#' dtmvn_marginal(xs, n = 1, mean = c(0, 0), sigma = S, lower = c(-0.5, 0), upper = c(1.5, Inf))
#'
#' # It integrates to 1 over its interval.
#' f <- function(v) dtmvn_marginal(v, 2, c(0, 0), S, c(-0.5, 0), c(1.5, Inf), seed = 1)
#' integrate(f, 0, Inf)
dtmvn_marginal <- function(xn, n = 1, mean, sigma, lower = NULL, upper = NULL, log = FALSE,
                           rel_error = 1e-3, seed = NULL, ...) {
  check_dots(list(...), "dtmvn_marginal", names(formals(dtmvn_marginal)))
  log <- check_flag(log, "log")
  if (missing(mean)) abort("`mean` must be given.")
  if (missing(sigma)) abort("`sigma` must be given.")
  law <- density_law(mean, sigma, lower, upper)
  d <- length(law$mean)
  n <- check_margin(n, law$variables, d)
  values <- check_vector(xn, "xn")
  bounds <- bounds_of(law$lower, law$upper, d)
  p <- region_probability(tmvn_probability(mean, sigma, lower, upper, rel_error = rel_error,
                                           seed = seed))
  mu <- law$mean
  S <- law$sigma
  inside <- values >= bounds$lower[n] & values <= bounds$upper[n]
  density <- rep(-Inf, length(values))
  variance <- double(length(values))
  density[inside] <- stats::dnorm(values[inside], mu[n], sqrt(S[n, n]), log = TRUE) -
    p$log_probability
  variance[inside] <- p$rel_se^2
  if (d > 1) {
    slope <- S[-n, n] / S[n, n]
    conditional <- S[-n, -n, drop = FALSE] - tcrossprod(S[-n, n]) / S[n, n]
    for (i in which(inside)) {
      q <- tmvn_probability(mu[-n] + slope * (values[i] - mu[n]), conditional,
                            bounds$lower[-n], bounds$upper[-n], rel_error = rel_error,
                            seed = seed)
      if (!q$converged) {
        abort("the probability of the other variables given `xn[", i, "]` = ",
              format_number(values[i]), " could not be estimated: ", q$note, ".")
      }
      density[i] <- density[i] + q$log_probability
      variance[i] <- variance[i] + q$rel_se^2
    }
  }
  if (!log) density <- exp(density)
  names(density) <- names(xn)
  attr(density, "rel_se") <- sqrt(variance)
  density
}

DTMVN_ORDER <- "dtmvn(x, mean, sigma, lower, upper, D, A, b, precision, ...)"

check_flag <- function(x, name) {
  if (!(isTRUE(x) || isFALSE(x))) abort("`", name, "` must be TRUE or FALSE, not ", describe(x), ".")
  x
}

# The mean, covariance and constraints as the sampler reads them (in the
# variables' order, checked by the same helpers), for the density's own
# arithmetic: tmvn_probability() keeps them to itself. A law without a
# density (a singular sigma) is refused here.
density_law <- function(mean, sigma, lower, upper, D = NULL, A = NULL, b = NULL,
                        precision = NULL, order = NULL) {
  named <- match_variables(list(mean = mean, sigma = as_base_matrix(sigma, "sigma"),
                                precision = as_base_matrix(precision, "precision"),
                                A = as_base_matrix(A, "A"), D = as_base_matrix(D, "D"),
                                lower = lower, upper = upper))
  mu <- check_vector(named$mean, "mean")
  d <- length(mu)
  if (d < 1) abort("`mean` must have at least one element.")
  if (!is.null(order)) check_positions(c(named, list(b = b)), d, order)
  covariance <- covariance_of(named$sigma, named$precision, d)
  R <- covariance$cholesky
  constraints <- tryCatch(constraints_of(named$A, b, named$lower, named$upper, d, named$D),
                          talvenor_empty_region = function(e) no_density(conditionMessage(e)))
  list(mean = mu, variables = named$variables,
       sigma = if (covariance$given == "sigma") crossprod(R) else chol2inv(R),
       constraints = constraints, lower = named$lower, upper = named$upper)
}

# The points as a matrix of one a row, in the variables' order.
density_points <- function(x, variables, d) {
  if (is.data.frame(x)) x <- as.matrix(x)
  dims <- dim(x)
  if (length(dims) > 2) {
    abort("`x` must be a vector or a matrix, not an array of dimensions ",
          paste(dims, collapse = " x "), ".")
  }
  x <- check_numbers(x, "x")
  if (is.null(dims)) {
    if (d > 1 && length(x) != d) {
      abort("`x` must be one point of length ", d, " or a matrix of ", d,
            " columns (one a variable), not a vector of length ", length(x), ".")
    }
    x <- if (d == 1) matrix(x, ncol = 1, dimnames = list(names(x), NULL)) else
      matrix(x, nrow = 1, dimnames = list(NULL, names(x)))
  }
  if (ncol(x) != d) {
    abort("`x` must have ", d, " columns (one a variable), not ", ncol(x), ".")
  }
  given <- colnames(x)
  if (!is.null(given) && !is.null(variables)) {
    if (anyDuplicated(given) || !setequal(given, variables)) {
      abort("the column names of `x` must name the variables (",
            paste(variables, collapse = ", "), ").")
    }
    x <- x[, variables, drop = FALSE]
  }
  x
}

check_margin <- function(n, variables, d) {
  if (is.character(n) && length(n) == 1 && !is.na(n) && !is.null(variables)) {
    if (!n %in% variables) {
      abort("`n` must be one of the variables (", paste(variables, collapse = ", "), "), not ",
            describe(n), ".")
    }
    return(match(n, variables))
  }
  n <- check_count(n, "n")
  if (n > d) abort("`n` must be at most ", d, " (the variables), not ", n, ".")
  n
}

# Refuses a normal law whose region lies so far from the mean, in its own
# standard deviations along some row's normal, that the tail's log
# probability, about -t^2 / 2, leaves double precision (the same depth as
# the exact draws', INVERSION_DEPTH), or where that distance is itself
# beyond double precision. Each row is scaled by its largest entry and the
# covariance by its own before they meet, so that rows of 1e155 do not
# overflow on the way.
check_depth <- function(law) {
  cs <- law$constraints
  if (!nrow(cs$A)) return(invisible())
  size <- apply(abs(cs$A), 1, max)
  U <- cs$A / size
  scale <- max(abs(law$sigma))
  spread <- sqrt(rowSums((U %*% (law$sigma / scale)) * U)) * sqrt(scale)
  depth <- (drop(U %*% law$mean) - cs$b / size) / spread
  far <- which(is.na(depth) | depth > INVERSION_DEPTH)
  if (!length(far)) return(invisible())
  i <- far[1]
  abort("`mean` lies ", if (is.na(depth[i])) "further than double precision can tell" else
          sprintf("%.3g standard deviations", depth[i]), " beyond ", row_label(cs, i), ": beyond ",
        sprintf("%.3g", INVERSION_DEPTH), " the normal tail's log probability leaves double ",
        "precision, so neither the region's probability nor the density can be computed. ",
        "Rescale the problem, or move the mean nearer.")
}

# The region's probability estimate, which the density needs finished and
# positive.
region_probability <- function(p) {
  if (!p$converged) {
    abort("the probability of the region could not be estimated, and with it the density: ",
          p$note, ".")
  }
  if (is.na(p$log_probability)) {
    abort("the probability of the region came out NaN for this `mean`, `sigma` and region, so ",
          "the density cannot be given: their scales lie beyond what double precision can ",
          "combine. Rescale the problem.")
  }
  if (p$log_probability == -Inf) no_density(p$note)
  p
}

no_density <- function(why) {
  abort("the region has probability 0, so the restricted law has no density there: ",
        sub("[.]$", "", why), ".")
}
