# Constraints as the user gives them, into rows of A x <= b.

# A x <= b and the bounds as one set of rows: those of A, then the finite
# upper bounds, then the finite lower bounds (which variable each bound row
# is for kept in `upper` and `lower`, for messages).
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
  A_all <- rbind(A, I[up, , drop = FALSE], -I[lo, , drop = FALSE])
  dimnames(A_all) <- NULL
  list(
    A = A_all,
    b = c(b, upper[up], -lower[lo]),
    from_A = nrow(A),
    upper = up,
    lower = lo
  )
}

# How a message names row i of the constraints.
row_label <- function(cs, i) {
  if (i <= cs$from_A) return(sprintf("row %d of `A`", i))
  i <- i - cs$from_A
  if (i <= length(cs$upper)) sprintf("`upper[%d]`", cs$upper[i]) else
    sprintf("`lower[%d]`", cs$lower[i - length(cs$upper)])
}

variables_of <- function(A, mean_names, d) {
  variables <- colnames(A) %||% mean_names %||% sprintf("x[%d]", seq_len(d))
  if (anyDuplicated(variables) || any(!nzchar(variables))) {
    abort("variable names (from `colnames(A)` or `names(mean)`) must be unique and non-empty.")
  }
  variables
}

`%||%` <- function(x, y) if (is.null(x)) y else x
