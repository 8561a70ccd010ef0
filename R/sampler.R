#' Prepare a sampler for a Gaussian restricted to a polyhedron
#'
#' Sets up sampling from `N(mean, sigma)` (or `N(mean, solve(precision))`)
#' restricted to `{x : A x <= b, lower <= x <= upper}`. The problem is
#' whitened with the Cholesky factor, so that the native Gibbs sampler works on
#' a standard normal; constraint values and their rates along every candidate
#' direction are computed here once, and a feasible interior start is found.
#'
#' @section Directions:
#' Each move of the sampler redraws the point along one direction picked at
#' random from a fixed set:
#' \describe{
#'   \item{`"mixed"` (the default)}{the whitened coordinate axes together with
#'     the whitened images of the original axes: `2 d` directions. The second
#'     half alone is coordinate-wise Gibbs in the original coordinates, the
#'     first half mixes freely where the correlation makes coordinate moves
#'     short, so the mixture mixes at least as well per move as either.}
#'   \item{`"coordinate"`}{the original coordinate axes only: classic
#'     coordinate-wise Gibbs sampling.}
#'   \item{`"random"`}{`n_directions` unit vectors drawn at random (in
#'     whitened coordinates; this uses R's generator).}
#'   \item{a matrix}{`d` rows, one column per direction, in the original
#'     coordinates; whitened and normalised here.}
#' }
#' The set must span the space, or the sampler could never reach parts of the
#' region; such a set is refused.
#'
#' @section Start:
#' With `start = NULL` the start is the mean when it lies strictly inside the
#' region (it is then the mode of the restricted law); otherwise it is the
#' centre of the largest ball (in whitened coordinates, radius at most 1)
#' inside the region, found by a linear program. The radius cap keeps
#' unbounded regions workable, and a small penalty keeps the centre near the
#' mean. An empty region, or one with
#' no interior (such as an equality written as two inequalities), is an
#' error. [tmvn_draw()] starts further chains at dispersed points around it.
#' A user `start` is checked against every constraint; a matrix gives one
#' start per chain, one row each.
#'
#' @param mean Mean vector, length `d`.
#' @param sigma,precision The covariance matrix or its inverse: give exactly
#'   one; it must be symmetric positive definite.
#' @param A,b Constraints `A x <= b`: an `m` x `d` matrix and a vector of
#'   length `m`. Any `m`, including `m > d`; leave both `NULL` for none.
#' @param lower,upper Bounds on each coordinate, length `d` (or 1, recycled);
#'   infinite values are allowed and mean no bound.
#' @param directions `"mixed"`, `"coordinate"`, `"random"` or a matrix (see
#'   Directions).
#' @param n_directions Number of random directions for `"random"` (default
#'   `2 d`).
#' @param start `NULL`, a feasible point (length `d`) or a matrix of them,
#'   one row per chain.
#' @return An object of class `tmvn_sampler`, for [tmvn_draw()] and
#'   [tmvn_update()].
#' @seealso [tmvn_draw()], [tmvn_update()], [tmvn_sample_white()]
#' @export
#' @examples
#' S <- matrix(c(1, 0.8, 0.8, 1), 2)
#' A <- rbind(c(1, 1), c(-1, 2))
#' s <- tmvn_sampler(mean = c(0, 0), sigma = S, A = A, b = c(1, 1), lower = c(-1, -Inf))
#' s
tmvn_sampler <- function(mean, sigma = NULL, precision = NULL, A = NULL, b = NULL,
                         lower = NULL, upper = NULL, directions = "mixed",
                         n_directions = NULL, start = NULL) {
  mean_names <- names(mean)
  mean <- check_numbers(mean, "mean")
  d <- length(mean)
  if (d < 1) abort("`mean` must have at least one element.")
  whitening <- whitening_of(sigma, precision, d)
  constraints <- constraints_of(A, b, lower, upper, d)

  variables <- colnames(A) %||% mean_names %||% sprintf("x[%d]", seq_len(d))
  if (anyDuplicated(variables) || any(!nzchar(variables))) {
    abort("variable names (from `colnames(A)` or `names(mean)`) must be unique and non-empty.")
  }

  s <- structure(list(
    d = d, mean = mean, variables = variables,
    whitening = whitening,
    A = constraints$A, b = constraints$b, row_labels = constraints$labels,
    user_start = NULL, centre = NULL
  ), class = "tmvn_sampler")
  s <- whiten_constraints(s)

  # The start is settled before any random direction is drawn, so that a bad
  # start or an empty region leaves R's generator untouched.
  if (is.null(start)) {
    s$centre <- automatic_start(s)
  } else {
    s$user_start <- check_start(start, s)
  }
  s$directions <- directions_of(directions, n_directions, s)
  s$rates <- s$W %*% s$directions
  s
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# The Cholesky factor R of sigma or precision, and to_original, the map of
# whitened draws z to x = mean + T z, held transposed for rows: x' = mean' + z' to_original.
whitening_of <- function(sigma, precision, d) {
  if (is.null(sigma) == is.null(precision)) {
    abort("give exactly one of `sigma` and `precision`.")
  }
  name <- if (is.null(sigma)) "precision" else "sigma"
  m <- if (is.null(sigma)) precision else sigma
  m <- check_matrix(m, name, nrow = d, ncol = d)
  # The test isSymmetric() makes (mean relative difference to the transpose),
  # without the cost of all.equal().
  if (sum(abs(m - t(m))) > 100 * .Machine$double.eps * sum(abs(m))) {
    abort("`", name, "` must be symmetric.")
  }
  R <- tryCatch(chol(m), error = function(e) NULL)
  if (is.null(R) || any(diag(R) <= 0)) abort("`", name, "` must be positive definite.")
  # sigma = R'R gives x = mean + R' z; precision = R'R gives x = mean + R^-1 z.
  if (name == "sigma") {
    list(type = name, R = R, to_original = R)          # x' = mean' + z' R
  } else {
    list(type = name, R = R, to_original = t(backsolve(R, diag(d))))
  }
}

# Whitened draws, one per column, of points given one per row.
whiten_columns <- function(s, X) {
  R <- s$whitening$R
  centred <- t(X) - s$mean
  if (s$whitening$type == "sigma") backsolve(R, centred, transpose = TRUE) else R %*% centred
}

# z of a point x (a vector) in original coordinates.
whiten_point <- function(s, x) drop(whiten_columns(s, matrix(x, nrow = 1)))

# Original coordinates of whitened draws given one per column, returned one
# per row.
unwhiten_columns <- function(s, Z) {
  crossprod(Z, s$whitening$to_original) + rep(s$mean, each = ncol(Z))
}

# The rows of A x <= b (including bounds) in whitened coordinates, each
# scaled to unit length, so that the native routine's rate tolerance means
# the same for every row. Rows that can never bind are left out.
whiten_constraints <- function(s) {
  T_ <- t(s$whitening$to_original)                      # x = mean + T z
  W <- s$A %*% T_
  scale <- sqrt(rowSums(W^2))
  c_ <- s$b - drop(s$A %*% s$mean)
  null_row <- scale == 0
  if (any(null_row & c_ < 0)) {
    abort("the region is empty: ", s$row_labels[which(null_row & c_ < 0)[1]],
          " reads 0 <= a negative number.")
  }
  keep <- !null_row
  s$row_scale <- scale[keep]
  s$kept_rows <- which(keep)
  s$W <- W[keep, , drop = FALSE] / s$row_scale
  s$c <- c_[keep] / s$row_scale
  s
}

constraints_of <- function(A, b, lower, upper, d) {
  if (is.null(A) != is.null(b)) abort("give both `A` and `b`, or neither.")
  if (is.null(A)) {
    A <- matrix(0, 0, d)
    b <- double(0)
  } else {
    if (is.data.frame(A)) A <- as.matrix(A)
    A <- check_matrix(A, "A", ncol = d)
    b <- check_numbers(b, "b", length = nrow(A))
  }
  labels <- sprintf("row %d of `A`", seq_len(nrow(A)))
  bounds <- function(v, name, fill) {
    if (is.null(v)) return(rep(fill, d))
    v <- check_numbers(v, name, allow_infinite = TRUE)
    if (length(v) == 1) v <- rep(v, d)
    if (length(v) != d) abort("`", name, "` must have length 1 or ", d, ", not ", length(v), ".")
    v
  }
  lower <- bounds(lower, "lower", -Inf)
  upper <- bounds(upper, "upper", Inf)
  if (any(lower > upper)) {
    j <- which(lower > upper)[1]
    abort("the region is empty: `lower[", j, "]` is above `upper[", j, "]`.")
  }
  if (any(lower == Inf)) abort("`lower` must not be +Inf (see element ", which(lower == Inf)[1], ").")
  if (any(upper == -Inf)) abort("`upper` must not be -Inf (see element ", which(upper == -Inf)[1], ").")
  up <- which(is.finite(upper))
  lo <- which(is.finite(lower))
  I <- diag(d)
  list(
    A = rbind(A, I[up, , drop = FALSE], -I[lo, , drop = FALSE]),
    b = c(b, upper[up], -lower[lo]),
    labels = c(labels, sprintf("`upper[%d]`", up), sprintf("`lower[%d]`", lo))
  )
}

directions_of <- function(directions, n_directions, s) {
  d <- s$d
  R <- s$whitening$R
  # The whitened image of each original axis: z moves by T^-1 e_j.
  axes_image <- function() {
    if (s$whitening$type == "sigma") backsolve(R, diag(d), transpose = TRUE) else R
  }
  if (is.character(directions)) {
    if (length(directions) != 1 || !directions %in% c("mixed", "coordinate", "random")) {
      abort("`directions` must be \"mixed\", \"coordinate\", \"random\" or a matrix.")
    }
    U <- switch(directions,
      mixed = cbind(diag(d), axes_image()),
      coordinate = axes_image(),
      random = {
        k <- if (is.null(n_directions)) 2 * d else check_count(n_directions, "n_directions")
        matrix(stats::rnorm(d * k), d, k)
      })
    if (!is.null(n_directions) && directions != "random") {
      abort("`n_directions` applies to `directions = \"random\"` only.")
    }
  } else {
    U <- check_matrix(directions, "directions", nrow = d)
    if (ncol(U) < 1) abort("`directions` must have at least one column.")
    U <- if (s$whitening$type == "sigma") backsolve(R, U, transpose = TRUE) else R %*% U
  }
  norms <- sqrt(colSums(U^2))
  if (any(norms == 0)) abort("`directions` must not contain a zero vector (column ", which(norms == 0)[1], ").")
  U <- sweep(U, 2, norms, "/")
  if (qr(U, tol = 1e-9)$rank < d) {
    abort("`directions` must span all ", d, " dimensions, or parts of the region are never reached.")
  }
  unname(U)
}

#' @export
print.tmvn_sampler <- function(x, ...) {
  cat(sprintf("tmvn_sampler: %d variable%s, %d constraint%s, %d directions, %s given\n",
              x$d, if (x$d == 1) "" else "s", nrow(x$A), if (nrow(x$A) == 1) "" else "s",
              ncol(x$directions), x$whitening$type))
  if (is.null(x$user_start)) {
    cat("  start: interior point found automatically\n")
  } else {
    cat(sprintf("  start: %d user point%s\n", nrow(x$user_start),
                if (nrow(x$user_start) == 1) "" else "s"))
  }
  invisible(x)
}
