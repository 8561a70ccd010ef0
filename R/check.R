# Argument checks. Every user-facing function checks all of its input here,
# before anything is drawn or written, and each error names the argument.

abort <- function(...) stop(paste0(...), call. = FALSE)

# An error saying the region holds no point, or no interior: for
# tmvn_probability() a region of probability zero, which it answers as such.
abort_empty <- function(...) {
  stop(structure(class = c("talvenor_empty_region", "error", "condition"),
                 list(message = paste0(...), call = NULL)))
}

# An error saying the region has no interior to rounding: its faces lie
# within their bounds' rounding of each other. Its probability is 0 for an
# equality written as two inequalities, and otherwise too small for the
# bounds as given to resolve, so tmvn_probability() does not call it 0.
abort_no_interior <- function(...) {
  stop(structure(class = c("talvenor_no_interior", "talvenor_empty_region", "error", "condition"),
                 list(message = paste0(...), call = NULL)))
}

# An error saying the region has room, but too little for the sampler's
# moves to keep to (a slab or needle narrower than their rounding): its
# probability is not zero.
abort_thin <- function(...) {
  stop(structure(class = c("talvenor_thin_region", "error", "condition"),
                 list(message = paste0(...), call = NULL)))
}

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

# A single positive finite number.
check_positive <- function(x, name) {
  if (!(is.numeric(x) && !is.object(x) && length(x) == 1 && is.finite(x) && x > 0)) {
    abort("`", name, "` must be a single positive number, not ", describe(x), ".")
  }
  as.double(x)
}

# One of `choices`, exactly.
check_choice <- function(x, name, choices) {
  if (!(is.character(x) && length(x) == 1 && !is.na(x) && x %in% choices)) {
    quoted <- paste0("\"", choices, "\"")
    listed <- if (length(quoted) > 1) {
      paste(paste(quoted[-length(quoted)], collapse = ", "), "or", quoted[length(quoted)])
    } else {
      quoted
    }
    abort("`", name, "` must be ", listed, ", not ", describe(x), ".")
  }
  x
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

# A seed for the chains' streams: what set.seed() takes, a whole number
# within the range of R's integers.
check_seed <- function(seed) {
  if (is.null(seed)) return(NULL)
  ok <- is.numeric(seed) && !is.object(seed) && length(seed) == 1 && is.finite(seed) &&
    seed == round(seed) && abs(seed) <= .Machine$integer.max
  if (!ok) {
    abort("`seed` must be NULL or a single whole number (as set.seed() takes), not ",
          describe(seed), ".")
  }
  as.integer(seed)
}

# Matrix objects (Matrix::Matrix(), sparse dgCMatrix or dsCMatrix) as base
# matrices: the whitened problem is dense whatever the input, and every check
# reads base matrices. Matrix is loaded only when such an argument comes.
as_base_matrix <- function(x, name) {
  if (!isS4(x) || !inherits(x, "Matrix")) return(x)
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    abort("`", name, "` is a Matrix object, but the Matrix package is not installed.")
  }
  as.matrix(x)
}

# The arguments of tmvn_sampler() and rtmvn() in order, for messages about
# an argument given in the wrong place.
SAMPLER_ORDER <- "tmvn_sampler(mean, sigma, lower, upper, D, A, b, precision, ...)"
RTMVN_ORDER <- "rtmvn(n, mean, sigma, lower, upper, D, A, b, precision, ...)"

# Inputs that look like another argument's, as a call written for an
# earlier order or for another package's function gives them: a matrix
# where bounds go, bounds where a covariance goes, a vector where a matrix
# goes. Such an input would otherwise be refused for its size, or worse,
# read as what it is not; the message says what was likely meant.
check_positions <- function(args, d, order) {
  where <- paste0(" The arguments go ", order, "; give the others by name.")
  for (name in c("lower", "upper")) {
    x <- args[[name]]
    if (length(dim(x)) == 2 && min(dim(x)) > 1) {
      meant <- if (nrow(x) == d && ncol(x) == d) {
        "as `sigma =`, `precision =`, `A =` or `D =`"
      } else if (ncol(x) == d) {
        "as `A =` or `D =`"
      } else {
        "by name"
      }
      abort("`", name, "` is a ", nrow(x), " x ", ncol(x), " matrix, not a vector of bounds: ",
            "if it is a covariance, a precision or constraints, give it ", meant, ".", where)
    }
  }
  sigma <- args$sigma
  if (is.numeric(sigma) && is.null(dim(sigma)) && (d > 1 || length(sigma) > 1)) {
    abort("`sigma` must be a ", d, " x ", d, " matrix, not a vector of length ", length(sigma),
          if (length(sigma) == d) ", which reads like bounds: give them as `lower =` or `upper =`",
          ".", where)
  }
  for (name in c("D", "A")) {
    x <- args[[name]]
    if (is.numeric(x) && is.null(dim(x))) {
      abort("`", name, "` must be a numeric matrix with ", d, " columns, not a vector of length ",
            length(x),
            if (name == "D") ": if it is the right-hand side of `A x <= b`, give it as `b =`",
            ".", where)
    }
  }
  # tmvtnorm's seventh argument is H, the precision; here it is A.
  A <- args$A
  if (is.null(args$b) && length(dim(A)) == 2 && nrow(A) == d && ncol(A) == d) {
    abort("give both `A` and `b`, or neither: if `A` is a precision matrix (tmvtnorm's `H`), ",
          "give it as `precision =`.", where)
  }
  invisible()
}

# tmvtnorm's names for arguments named otherwise here, and the name to write.
TMVTNORM_NAMES <- c(H = "precision", burn.in.samples = "burnin", start.value = "start",
                    thinning = "thin", algorithm = "method")

# The arguments a call gave to `...`: none is taken, and each is named in
# the error with what to write instead, if anything: tmvtnorm's name for
# one of ours, one of ours in the wrong case (`Sigma`), or unknown.
# `formals` are the caller's own arguments; those of `elsewhere` (tmvtnorm
# names that belong to another function of this package) say where they go.
check_dots <- function(dots, fn, formals, elsewhere = character(0)) {
  if (!length(dots)) return(invisible())
  given <- names(dots) %||% rep("", length(dots))
  lines <- character(0)
  if (any(!nzchar(given))) {
    lines <- c(lines, sprintf("%d more argument%s given by position than %s() takes.",
                              sum(!nzchar(given)), if (sum(!nzchar(given)) == 1) "" else "s", fn))
  }
  for (name in given[nzchar(given)]) {
    ours <- unname(TMVTNORM_NAMES[name])
    # Where tmvtnorm's name goes: "" for this function, NA for nowhere.
    there <- if (is.na(ours)) NA else if (ours %in% formals) "" else unname(elsewhere[ours])
    if (!is.na(there)) {
      lines <- c(lines, if (name == "algorithm") algorithm_hint(dots[[name]], there) else {
        sprintf("`%s` is tmvtnorm's name: write `%s =`%s instead.", name, ours, in_there(there))
      })
    } else if (tolower(name) %in% tolower(formals)) {
      lines <- c(lines, sprintf("`%s` is not an argument of %s(): did you mean `%s`?", name, fn,
                                formals[tolower(formals) == tolower(name)][1]))
    } else {
      lines <- c(lines, sprintf("`%s` is not an argument of %s().", name, fn))
    }
  }
  abort(paste(lines, collapse = "\n"))
}

# What tmvtnorm's `algorithm` is called here; `there` is the function that
# takes `method`, when it is not the one called.
algorithm_hint <- function(algorithm, there = "") {
  if (identical(algorithm, "rejection")) {
    # Independent draws by rejection are rtmvn()'s; samplers' fits are chains.
    return(paste0("`algorithm` is tmvtnorm's name: write `method = \"rejection\"`",
                  if (nzchar(there)) " in rtmvn(), which draws independently by rejection," else "",
                  " instead."))
  }
  gibbs <- is.character(algorithm) && length(algorithm) == 1 && algorithm %in% c("gibbs", "gibbsR")
  paste0("`algorithm` is tmvtnorm's name: write ",
         if (gibbs) "`method = \"gibbs\"`" else "`method =` (\"auto\", \"gibbs\" or \"hmc\")",
         in_there(there), " instead.")
}

in_there <- function(there) if (nzchar(there)) paste0(" in ", there) else ""
