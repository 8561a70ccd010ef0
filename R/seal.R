# Trust in samplers and fits. Their derived fields (the whitened rows and
# bounds, the rates, the map back to the original coordinates) are what the
# chains run on, so an edit of one of them, or of an input without its
# derived fields, would let draws leave the user's region unnoticed.
#
# What the package makes it seals (the binding's seal.cpp): a seal
# holds each of the object's fields, so R copies a field before changing
# any part of it, and an object whose fields are all the sealed ones is
# unchanged since it was made, however deep the edit would have been.
# Checking that is O(fields), which a Gibbs loop's step can pay. A copy
# read back by readRDS() is unsealed, as is any edited object; an object
# without a valid seal is checked in full: its fields' types and sizes (the
# binding's sampler_fault() and fit_fault()), then its derived fields
# against the inputs they come from (tie_fault()).

seal <- function(x) {
  .Call(C_seal, x)
  x
}

is_sealed <- function(x) .Call(C_is_sealed, x)

# Everything the package makes is a list of fields. An object that merely
# carries one of its classes (a number given the class, say) is refused by
# name before any field is read, as R's own "subscript out of bounds" would
# stop the reading.
# `classes`: those of the package's that `arg` may be (others are left to
# the caller's own errors).
refuse_unmade <- function(x, arg, classes = c("tmvn_fit", "tmvn_sampler")) {
  if (typeof(x) == "list" || !inherits(x, classes)) return(invisible(x))
  fit <- inherits(x, "tmvn_fit")
  kind <- if (is.atomic(x)) {
    paste0(if (grepl("^[aeiou]", typeof(x))) "an " else "a ", typeof(x), " vector of length ", length(x))
  } else {
    paste("an object of type", typeof(x))
  }
  abort("`", arg, "` is not a ", if (fit) "tmvn_fit" else "tmvn_sampler", " made by talvenor: it is ",
        kind, " that carries the class alone, where the package's are lists of fields. ",
        if (fit) "Draw anew with tmvn_draw()." else "Make it again with tmvn_sampler().")
}

# The same for a fit and the sampler it holds.
refuse_unmade_fit <- function(fit, arg) {
  refuse_unmade(fit, arg)
  if (is.list(fit)) refuse_unmade(.subset2(fit, "sampler"), paste0(arg, "$sampler"), "tmvn_sampler")
  invisible(fit)
}

# "" when every derived field of a sampler follows from its inputs, else
# the field at fault and why ("field|why"). Its fields' types and sizes
# must already hold. The map is the covariance's Cholesky factor (its
# inverse transposed for a precision), the white rows are A T scaled, their
# bounds (b - A mean) scaled, and the rates the rows times the directions.
# Rather than make those products again (O(d^3), O(m d^2), O(m d k)), both
# sides are applied to two probe vectors, which costs what a pass over the
# matrices does. The probes are new at every check, from the clock (R's
# generator is the user's), so no edit can be made to pass them; each side
# must agree to within the rounding its sums can make.
tie_fault <- function(s) {
  if (is_blocked(s)) {
    for (block in s$blocks) {
      fault <- tie_fault(block$sampler)
      if (nzchar(fault)) return(fault)
    }
    return("")
  }
  if (is_independent(s)) return(independent_tie_fault(s$mean, s$independent))
  white <- s$white
  cs <- s$constraints
  cv <- s$covariance
  kept <- white$kept
  dropped <- setdiff(seq_len(nrow(cs$A)), kept)
  if (anyDuplicated(kept) || any(kept < 1 | kept > nrow(cs$A))) {
    return("white$kept|does not follow from its constraints and covariance")
  }
  d <- ncol(white$rows)
  P <- probes(d)
  if (is.null(s$embed) && !map_follows(cv, P)) {
    return("covariance$to_original|does not follow from its `cholesky`")
  }
  TP <- crossprod(cv$to_original, P)
  size_TP <- crossprod(abs(cv$to_original), abs(P))
  if (!agree(white$rows * white$scale, P, cs$A[kept, , drop = FALSE], TP, size_TP, 2 * d) ||
      !agree(cs$A[dropped, , drop = FALSE], TP, NULL, NULL, size_TP, 2 * d)) {
    return("white$rows|do not follow from its constraints and covariance")
  }
  slack <- cs$b - drop(product(cs$A, matrix(s$mean)))
  size <- abs(cs$b) + drop(abs(cs$A) %*% abs(s$mean))
  n <- ncol(cs$A)
  # A bound held at FAR_BOUND (see held_bounds()) stands for a slack at
  # least that far out, on its side.
  bounds <- white$bounds * white$scale
  held <- abs(white$bounds) >= FAR_BOUND * white$lift * (1 - rounding(1))
  tied <- abs(bounds - slack[kept]) <= rounding(n) * size[kept] |
    held & sign(white$bounds) * slack[kept] >= abs(bounds) * (1 - rounding(n))
  if (!isTRUE(all(tied)) || any(slack[dropped] < 0)) {
    return("white$bounds|do not follow from its mean and constraints")
  }
  U <- probes(ncol(s$directions))
  DU <- s$directions %*% U
  if (!agree(s$rates, U, white$rows, DU, abs(s$directions) %*% abs(U), d + ncol(U))) {
    return("rates|do not follow from its rows and directions")
  }
  ""
}

# The relative rounding of a sum of n products, with room to spare.
rounding <- function(n) 2 * (n + 4) * .Machine$double.eps

# Two probe vectors of n entries of either sign and unequal sizes, their
# frequencies from the clock.
probes <- function(n) {
  f <- 1 + 2 * ((as.numeric(Sys.time()) * c(977, 6007)) %% 1)
  cbind(cos(f[1] * seq_len(n) + 0.3), sin(f[2] * seq_len(n)) + 0.25)
}

# Whether the map is the Cholesky factor R of sigma (to_original = R), or
# the inverse of a precision's, transposed (R to_original' = I).
map_follows <- function(cv, P) {
  if (cv$given == "sigma") return(identical(cv$to_original, cv$cholesky))
  size <- abs(cv$cholesky) %*% crossprod(abs(cv$to_original), abs(P))
  agree(cv$cholesky, crossprod(cv$to_original, P), NULL, NULL, NULL, 2 * nrow(P), minus = P, size = size)
}

# Whether X P and Y Q agree to within the rounding of sums of n products
# (Y NULL: X P is zero to within it, or `minus` when given). The size of
# Y Q's terms is |Y| size_Q, size_Q the size of Q's own (|Q| for exact Q).
agree <- function(X, P, Y, Q, size_Q, n, minus = NULL, size = NULL) {
  difference <- X %*% P
  if (is.null(size)) size <- abs(X) %*% abs(P)
  if (!is.null(Y)) {
    difference <- difference - Y %*% Q
    size <- size + abs(Y) %*% size_Q
  }
  if (!is.null(minus)) difference <- difference - minus
  isTRUE(all(abs(difference) <= rounding(n) * size + .Machine$double.xmin))
}
