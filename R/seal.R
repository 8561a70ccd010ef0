# Trust in samplers and fits. Their derived fields (the whitened rows and
# bounds, the rates, the map back to the original coordinates) are what the
# chains run on, so an edit of one of them, or of an input without its
# derived fields, would let draws leave the user's region unnoticed.
#
# What the package makes it seals (the binding's validate.cpp): a seal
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
# must already hold.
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
  W <- product(s$constraints$A, t(s$covariance$to_original))
  kept <- white$kept
  dropped <- setdiff(seq_len(nrow(W)), kept)
  if (anyDuplicated(kept) || any(kept < 1 | kept > nrow(W)) || any(W[dropped, ] != 0)) {
    return("white$kept|does not follow from its constraints and covariance")
  }
  if (!within_rounding(white$rows * white$scale, W[kept, , drop = FALSE], white$scale)) {
    return("white$rows|does not follow from its constraints and covariance")
  }
  cs <- s$constraints
  slack <- cs$b - drop(product(cs$A, matrix(s$mean)))
  size <- abs(cs$b) + drop(abs(cs$A) %*% abs(s$mean))
  if (!within_rounding(white$bounds * white$scale, slack[kept], size[kept]) ||
      any(slack[dropped] < 0)) {
    return("white$bounds|does not follow from its mean and constraints")
  }
  rates <- product(white$rows, s$directions)
  if (!within_rounding(s$rates, rates, sqrt(rowSums(white$rows^2)) * max(abs(s$directions)))) {
    return("rates|do not follow from its rows and directions")
  }
  ""
}

# Whether x and y differ by at most TIE_TOLERANCE times `size`, row by row
# (a vector of a size for each row of the matrices, or for each entry).
within_rounding <- function(x, y, size) {
  identical(dim(x), dim(y)) && length(x) == length(y) &&
    isTRUE(all(abs(x - y) <= TIE_TOLERANCE * size + .Machine$double.xmin))
}
