# Constraints as the user gives them, into rows of A x <= b.

# A x <= b and the bounds as one set of rows: those of A, then the finite
# upper bounds, then the finite lower bounds (which bound each row is for
# kept in `upper` and `lower`, for messages). The bounds are on x, or with
# `D` on D x, as tmvtnorm has it; `bounds_of` is how many there are.
constraints_of <- function(A, b, lower, upper, d, D = NULL) {
  if (is.null(A) != is.null(b)) abort("give both `A` and `b`, or neither.")
  if (is.null(A)) {
    A <- matrix(0, 0, d)
    b <- double(0)
  } else {
    if (is.data.frame(A)) A <- as.matrix(A)
    A <- check_matrix(A, "A", ncol = d)
    b <- check_numbers(b, "b", length = nrow(A))
  }
  if (!is.null(D)) {
    if (is.data.frame(D)) D <- as.matrix(D)
    D <- check_matrix(D, "D", ncol = d)
    if (nrow(D) < 1) abort("`D` must have at least one row.")
  }
  count <- if (is.null(D)) d else nrow(D)
  checked <- bounds_of(lower, upper, count, D)
  lower <- checked$lower
  upper <- checked$upper
  up <- which(is.finite(upper))
  lo <- which(is.finite(lower))
  rows <- if (is.null(D)) diag(d) else D
  A_all <- rbind(A, rows[up, , drop = FALSE], -rows[lo, , drop = FALSE])
  dimnames(A_all) <- NULL
  list(
    A = A_all,
    b = c(b, upper[up], -lower[lo]),
    from_A = nrow(A),
    upper = up,
    lower = lo,
    bounds_of = count,
    on_x = is.null(D)
  )
}

# `lower` and `upper` checked, as vectors of `count` bounds (on x, or on the
# rows of `D`), infinite where there is none.
bounds_of <- function(lower, upper, count, D = NULL) {
  bounds <- function(v, name, fill) {
    if (is.null(v)) return(rep(fill, count))
    v <- check_bounds(v, name)
    if (length(v) == 1) v <- rep(v, count)
    if (length(v) != count) {
      abort("`", name, "` must have length ", if (count == 1) "1" else paste("1 or", count),
            if (is.null(D)) "" else " (the rows of `D`)", ", not ", length(v), ".")
    }
    v
  }
  lower <- bounds(lower, "lower", -Inf)
  upper <- bounds(upper, "upper", Inf)
  if (any(lower > upper)) {
    j <- which(lower > upper)[1]
    abort_empty("the region is empty: `lower[", j, "]` is above `upper[", j, "]`.")
  }
  if (any(lower == Inf)) abort("`lower` must not be +Inf (see element ", which(lower == Inf)[1], ").")
  if (any(upper == -Inf)) abort("`upper` must not be -Inf (see element ", which(upper == -Inf)[1], ").")
  list(lower = lower, upper = upper)
}

# The layout of the rows, in one place: those of A, then the finite upper
# bounds, then the finite lower bounds.
upper_rows <- function(cs) cs$from_A + seq_along(cs$upper)
lower_rows <- function(cs) cs$from_A + length(cs$upper) + seq_along(cs$lower)

# Bounds on x alone, with no other rows: the rows are +-e_j.
bounds_only <- function(cs) cs$from_A == 0 && cs$on_x

# How a message names row i of the constraints.
row_label <- function(cs, i) {
  if (i <= cs$from_A) return(sprintf("row %d of `A`", i))
  i <- i - cs$from_A
  if (i <= length(cs$upper)) sprintf("`upper[%d]`", cs$upper[i]) else
    sprintf("`lower[%d]`", cs$lower[i - length(cs$upper)])
}

# The variables' names: the first of `names(mean)`, `colnames(A)`,
# `colnames(D)`, the dimnames of `sigma` or `precision`, `names(lower)`,
# `names(upper)` (without `D`: with it they name rows of D x) and the names
# of `start` that is given. Every other one given must name the same
# variables; it is put in their order, so that no input is read by position
# against another's names. Returns the inputs, reordered, and `variables`
# (NULL when nothing is named). Inputs of the wrong kind pass through for
# their own checks.
match_variables <- function(args) {
  d <- length(args$mean)
  on_x <- is.null(args$D)
  names_of <- list(
    mean = function(x) names(x),
    A = function(x) if (is.matrix(x) || is.data.frame(x)) colnames(x),
    D = function(x) if (is.matrix(x) || is.data.frame(x)) colnames(x),
    Aeq = function(x) if (is.matrix(x) || is.data.frame(x)) colnames(x),
    sigma = function(x) matrix_names(x, "sigma"),
    precision = function(x) matrix_names(x, "precision"),
    lower = function(x) if (on_x && length(x) == d) names(x),
    upper = function(x) if (on_x && length(x) == d) names(x),
    start = function(x) if (is.matrix(x)) colnames(x) else if (length(x) == d) names(x))
  label <- c(mean = "names(mean)", A = "colnames(A)", D = "colnames(D)", Aeq = "colnames(Aeq)", sigma = "the dimnames of `sigma`",
             precision = "the dimnames of `precision`", lower = "names(lower)",
             upper = "names(upper)", start = "the names of `start`")
  given <- Filter(Negate(is.null), Map(function(f, x) f(x), names_of, args[names(names_of)]))
  if (!length(given)) return(args)
  variables <- given[[1]]
  first <- label[[names(given)[1]]]
  if (length(variables) != d || anyDuplicated(variables) || any(is.na(variables) | !nzchar(variables))) {
    abort("variable names (from ", first, ") must be ", d, " unique, non-empty names.")
  }
  for (arg in names(given)[-1]) {
    these <- given[[arg]]
    if (length(these) != d || anyDuplicated(these) || !setequal(these, variables)) {
      abort(label[[arg]], " must name the same variables as ", first, ".")
    }
    if (!identical(these, variables)) {
      order <- match(variables, these)
      x <- args[[arg]]
      args[[arg]] <- switch(arg,
        A = , D = , Aeq = x[, order, drop = FALSE],
        sigma = , precision = x[order, order, drop = FALSE],
        start = if (is.matrix(x)) x[, order, drop = FALSE] else x[order],
        x[order])
    }
  }
  args$variables <- variables
  args
}

# The variables a square matrix names: its column names, or its row names;
# when it has both they must agree.
matrix_names <- function(x, arg) {
  if (!is.matrix(x)) return(NULL)
  rows <- rownames(x)
  cols <- colnames(x)
  if (!is.null(rows) && !is.null(cols) && !identical(rows, cols)) {
    abort("the row names of `", arg, "` must be its column names.")
  }
  cols %||% rows
}

`%||%` <- function(x, y) if (is.null(x)) y else x
