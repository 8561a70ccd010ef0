# The candidate directions of the sampler's moves, in whitened coordinates.

directions_of <- function(directions, n_directions, s) {
  d <- s$dim
  R <- s$covariance$cholesky
  # The whitened image of each original axis: z moves by T^-1 e_j.
  axes_image <- function() {
    if (s$covariance$given == "sigma") backsolve(R, diag(d), transpose = TRUE) else R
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
    U <- if (s$covariance$given == "sigma") backsolve(R, U, transpose = TRUE) else R %*% U
  }
  norms <- sqrt(colSums(U^2))
  if (any(norms == 0)) abort("`directions` must not contain a zero vector (column ", which(norms == 0)[1], ").")
  U <- U / rep(norms, each = d)
  # The images of the axes span by construction (an invertible triangular
  # map); other sets are checked.
  spans <- is.character(directions) && directions != "random"
  if (!spans && qr(U, tol = 1e-9)$rank < d) {
    abort("`directions` must span all ", d, " dimensions, or parts of the region are never reached.")
  }
  unname(U)
}
