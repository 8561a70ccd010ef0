# Argument checks. Every user-facing function checks all of its input here,
# before anything is drawn or written, and each error names the argument.

abort <- function(...) stop(paste0(...), call. = FALSE)

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (!is.atomic(x)) return(paste("an object of class", class(x)[1]))
  if (length(x) != 1) return(sprintf("a %s vector of length %d", typeof(x), length(x)))
  format(x)
}

# A single whole number in [min, .Machine$integer.max], returned as integer.
check_count <- function(x, name, min = 1) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && is.finite(x) && x == round(x)
  if (!ok) abort("`", name, "` must be a single whole number, not ", describe(x), ".")
  if (x < min) abort("`", name, "` must be at least ", min, ", not ", format(x), ".")
  if (x > .Machine$integer.max) {
    abort("`", name, "` must fit a 32-bit integer (at most ", .Machine$integer.max,
          "), not ", format(x), ".")
  }
  as.integer(x)
}

check_numbers <- function(x, name, length = NULL, allow_infinite = FALSE) {
  if (!is.numeric(x) || is.object(x) && !is.matrix(x)) {
    abort("`", name, "` must be numeric, not ", describe(x), ".")
  }
  if (!is.null(length) && base::length(x) != length) {
    abort("`", name, "` must have length ", length, ", not ", base::length(x), ".")
  }
  bad <- if (allow_infinite) is.na(x) else !is.finite(x)
  if (any(bad)) {
    what <- if (allow_infinite) "NA or NaN" else "NA, NaN or infinite values"
    abort("`", name, "` must not contain ", what, " (see element ", which(bad)[1], ").")
  }
  storage.mode(x) <- "double"
  x
}

check_matrix <- function(x, name, nrow = NULL, ncol = NULL) {
  if (!is.matrix(x)) abort("`", name, "` must be a numeric matrix, not ", describe(x), ".")
  if (!is.null(nrow) && nrow(x) != nrow) {
    abort("`", name, "` must have ", nrow, " rows, not ", nrow(x), ".")
  }
  if (!is.null(ncol) && ncol(x) != ncol) {
    abort("`", name, "` must have ", ncol, " columns, not ", ncol(x), ".")
  }
  check_numbers(x, name)
}

# A vector of numbers given as a vector, or as a matrix of one row or one
# column (as X %*% beta gives it): its numbers as a plain double vector.
check_vector <- function(x, name, length = NULL) {
  dims <- dim(x)
  if (!is.null(dims) && !(base::length(dims) == 2 && min(dims) == 1)) {
    abort("`", name, "` must be a vector, not an array of dimensions ",
          paste(dims, collapse = " x "), ".")
  }
  as.double(check_numbers(x, name, length = length))
}
