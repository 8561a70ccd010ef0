# Argument checks. Every user-facing function checks all of its input here,
# before anything is drawn or written, and each error names the argument.

abort <- function(...) stop(paste0(...), call. = FALSE)

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) {
    return(if (length(x) == 1) sprintf("a factor (level %s)", encodeString(as.character(x), quote = "\"")) else
      sprintf("a factor of length %d", length(x)))
  }
  if (!is.atomic(x) || is.object(x) && !is.matrix(x)) return(paste("an object of class", class(x)[1]))
  if (length(x) != 1) {
    type <- typeof(x)
    return(sprintf("%s %s vector of length %d", if (type == "integer") "an" else "a", type, length(x)))
  }
  # A string or a logical printed bare reads as the number it resembles
  # ("100", NA), which is what the message is about.
  if (is.character(x)) {
    return(if (is.na(x)) "NA (character)" else paste("the string", encodeString(x, quote = "\"")))
  }
  if (is.logical(x)) return(paste(format(x), "(logical)"))
  format_number(x)
}

# A number as the user would have to type it to get it back: format()'s
# default 7 digits shows 1 + 1e-10 as "1", which a message saying "not a
# whole number" cannot show.
format_number <- function(x) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x)) return(format(x))
  for (digits in 15:17) {
    text <- format(x, digits = digits)
    if (as.numeric(text) == x) break
  }
  text
}

# A size in memory, in the largest unit of which it is one or more.
format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
  power <- max(0, min(length(units) - 1, floor(log10(max(bytes, 1)) / 3)))
  if (power == 0) return(sprintf("%.0f bytes", bytes))
  sprintf("%.3g %s", bytes / 1000^power, units[power + 1])
}

# A single whole number in [min, .Machine$integer.max], returned as integer.
check_count <- function(x, name, min = 1) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && is.finite(x) && x == round(x)
  if (!ok) abort("`", name, "` must be a single whole number, not ", describe(x), ".")
  if (x < min) abort("`", name, "` must be at least ", min, ", not ", format_number(x), ".")
  if (x > .Machine$integer.max) {
    abort("`", name, "` must fit a 32-bit integer (at most ", .Machine$integer.max,
          "), not ", format_number(x), ".")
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

# Bounds: numbers, infinite where there is none. NA is how many would write
# "none", and it would then be refused only as not numeric.
check_bounds <- function(x, name) {
  none <- paste0(": NA is not a bound; use ", if (name == "lower") "-Inf" else "Inf",
                 " where there is none.")
  if (is.logical(x) && length(x) > 0 && all(is.na(x))) {
    abort("`", name, "` must be numeric, not ", describe(x), none)
  }
  if (is.numeric(x) && anyNA(x)) {
    abort("`", name, "` must not contain NA or NaN (see element ", which(is.na(x))[1], ")", none)
  }
  check_numbers(x, name, allow_infinite = TRUE)
}
