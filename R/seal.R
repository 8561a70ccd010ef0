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

# Derived fields that agree with their inputs to within rounding of the
# products they come from: edits any larger than this would show in the law.
TIE_TOLERANCE <- 1e-10

# "" when every derived field of a sampler follows from its inputs, else
# the field at fault and why ("field|why"). Its fields' types and sizes
# must already hold. The white rows are A T scaled, and the rates the rows
# times the directions: rather than make those products again (O(m d^2)
# and O(m d k)), both sides are applied to two fixed probe vectors, which
# costs what one pass over the matrices does and misses no edit but one
# that happens to be orthogonal to both probes.
tie_fault <- function(s) {
  if (is_blocked(s)) {
    for (block in s$blocks) {
      fault <- tie_fault(block$sampler)
      if (nzchar(fault)) return(fault)
    }
    return("")
  }
  if (is_independent(s)) return("")
  white <- s$white
  cs <- s$constraints
  kept <- white$kept
  dropped <- setdiff(seq_len(nrow(cs$A)), kept)
  if (anyDuplicated(kept) || any(kept < 1 | kept > nrow(cs$A))) {
    return("white$kept|does not follow from its constraints and covariance")
  }
  P <- probes(ncol(white$rows))
  TP <- crossprod(s$covariance$to_original, P)
  rows <- white$rows * white$scale
  if (!agree(rows, P, cs$A[kept, , drop = FALSE], TP) ||
      !agree(cs$A[dropped, , drop = FALSE], TP, NULL, NULL)) {
    return("white$rows|does not follow from its constraints and covariance")
  }
  slack <- cs$b - drop(product(cs$A, matrix(s$mean)))
  size <- abs(cs$b) + drop(abs(cs$A) %*% abs(s$mean))
  if (!isTRUE(all(abs(white$bounds * white$scale - slack[kept]) <= TIE_TOLERANCE * size[kept])) ||
      any(slack[dropped] < 0)) {
    return("white$bounds|does not follow from its mean and constraints")
  }
  U <- probes(ncol(s$directions))
  if (!agree(s$rates, U, white$rows, s$directions %*% U)) {
    return("rates|do not follow from its rows and directions")
  }
  ""
}

# Two fixed vectors of n entries of either sign and unequal sizes.
probes <- function(n) cbind(cos(2.399963 * seq_len(n)), sin(1.618034 * seq_len(n)) + 0.25)

# Whether X P and Y Q agree to within rounding of their sums (Y NULL: X P
# is zero to within rounding).
agree <- function(X, P, Y, Q) {
  difference <- X %*% P
  size <- abs(X) %*% abs(P)
  if (!is.null(Y)) {
    difference <- difference - Y %*% Q
    size <- size + abs(Y) %*% abs(Q)
  }
  isTRUE(all(abs(difference) <= TIE_TOLERANCE * size + .Machine$double.xmin))
}
