# The whitened problem: x = mean + T z with z standard normal, and the
# constraints seen in it, W z <= c. Its one invariant: row i of W has
# length lift[i] (1, unless guard_rates() lifted it clear of the native
# routine's rate tolerance), and (W z - c)[i] * scale[i] is row kept[i] of
# A x - b. The chains, the starts, the checks of a resumed chain and the
# far-tail warning all read the problem through it.

# The Cholesky factor R of sigma or precision, and to_original, the map of
# whitened draws z to x = mean + T z, held transposed for rows:
# x' = mean' + z' to_original.
# Eigenvalues of sigma below this share of the largest count as zero.
SINGULAR_EIGENVALUE <- 1e-10

# With `singular`, a sigma or precision whose spectrum holds eigenvalues
# of the law's covariance below SINGULAR_EIGENVALUE times the largest comes
# back as list(given, singular = the matrix), for the subspace the law
# lives on (subspace_sampler() drops those directions by the same rule).
# The spectrum is computed only when the Cholesky factor says the
# condition is within a factor CONDITION_MARGIN of that: whether directions
# are dropped then does not depend on a pivot happening to be small.
CONDITION_MARGIN <- 10

covariance_of <- function(sigma, precision, d, singular = FALSE) {
  if (is.null(sigma) == is.null(precision)) {
    abort("give exactly one of `sigma` and `precision`.")
  }
  given <- if (is.null(sigma)) "precision" else "sigma"
  m <- if (is.null(sigma)) precision else sigma
  # In one dimension a variance is naturally a number.
  if (d == 1 && is.numeric(m) && length(m) == 1 && is.null(dim(m))) m <- matrix(m)
  # A square matrix of another size is as likely a mean of the wrong length.
  if (is.matrix(m) && nrow(m) == ncol(m) && nrow(m) != d) {
    abort("`mean` has length ", d, " but `", given, "` is ", nrow(m), " x ", ncol(m), ".")
  }
  m <- check_matrix(m, given, nrow = d, ncol = d)
  check_symmetric(m, given)
  m <- (m + t(m)) / 2
  R <- tryCatch(chol(m), error = function(e) NULL)
  if (!is.null(R) && any(diag(R) <= 0)) R <- NULL
  condition <- if (is.null(R)) Inf else 1 / rcond(R, triangular = TRUE)^2
  # Whether directions are lost is judged on the correlation scale, whose
  # factor is R with its columns scaled: units alone (variances from 1e-6 to
  # 1e6, say) make no law singular, and dropping directions for them drew
  # from another law.
  # (The columns scaled in place: a product with a diagonal matrix cost
  # O(d^3), 4.4 s of a build of 17 at d = 2000.)
  scaled <- if (is.null(R)) Inf else 1 / rcond(R * rep(1 / sqrt(diag(m)), each = d), triangular = TRUE)^2
  values <- NULL
  if (!is.finite(condition) || singular && scaled * CONDITION_MARGIN >= 1 / SINGULAR_EIGENVALUE) {
    values <- eigen(m, symmetric = TRUE, only.values = TRUE)$values
  }
  if (!is.null(values)) {
    law <- if (given == "sigma") values else 1 / values
    if (singular && min(values) >= -SINGULAR_EIGENVALUE * max(abs(values)) && max(values) > 0 &&
        (given == "sigma" || min(values) > 0)) {
      kept <- law > SINGULAR_EIGENVALUE * max(law)
      if (!all(kept)) {
        # A matrix the factorisation took for definite, whose dropped
        # variances are more than rounding of a zero: say what was lost.
        if (!is.null(R) && max(law[!kept]) > 1e3 * .Machine$double.eps * max(law)) {
          warning(sprintf(paste0("`%s` is positive definite but so ill-conditioned that %d of its ",
                                 "directions have variance below %g times the largest: the law ",
                                 "is drawn on the subspace of the other %d (the smallest variance ",
                                 "kept is %.3g, the largest dropped %.3g)."),
                          given, sum(!kept), SINGULAR_EIGENVALUE, sum(kept), min(law[kept]),
                          max(law[!kept])), call. = FALSE)
        }
        return(list(given = given, singular = m))
      }
    }
    if (is.null(R)) {
      if (singular && given == "sigma") {
        abort("`sigma` must be positive semidefinite (its smallest eigenvalue is ",
              format(min(values), digits = 3), ").")
      }
      abort("`", given, "` must be positive definite.")
    }
  }
  # sigma = R'R gives x = mean + R' z; precision = R'R gives x = mean + R^-1 z.
  to_original <- if (given == "sigma") R else t(backsolve(R, diag(d)))
  list(given = given, cholesky = R, to_original = to_original)
}

# How far a matrix may be from symmetric, each pair of entries against the
# scale of its diagonal: max |m[i,j] - m[j,i]| / sqrt(m[i,i] m[j,j]), which
# units (variances from 1e-8 to 1e8, say) leave alone. A sum over the
# matrix, or a tolerance that grows with the condition, let a matrix whose
# symmetric part is singular pass as rounding. Inverses of covariances made
# well (orthogonal eigenvectors, eigenvalues spread over the condition;
# bench/thin.R) come back from solve() asymmetric by at most 1.1 eps
# (d = 2), 7 eps (condition 1e2, d up to 200), 3e4 eps (1e6) and 2.5e8
# eps, 5.5e-8 (1e10, d 10 to 200); chol2inv() leaves none. So 1e-6, 18
# times the worst at condition 1e10, is what rounding can make, and any
# larger asymmetry the user's (solve() at condition 1e12 left up to
# 5.7e-6, which the message's pair and figure show).
SYMMETRY_TOLERANCE <- 1e-6

check_symmetric <- function(m, given) {
  scale <- sqrt(outer(abs(diag(m)), abs(diag(m))))
  gap <- abs(m - t(m))
  relative <- gap / pmax(scale, .Machine$double.xmin)
  relative[gap == 0] <- 0
  if (!(max(relative) <= SYMMETRY_TOLERANCE)) {
    worst <- which(relative == max(relative), arr.ind = TRUE)[1, ]
    i <- min(worst)
    j <- max(worst)
    abort(sprintf(paste0("`%s` must be symmetric: [%d, %d] and [%d, %d] differ by %.3g, %.3g times ",
                         "the root of the product of their diagonal entries, beyond the %g that ",
                         "rounding (of solve(), say) leaves."),
                  given, i, j, j, i, gap[i, j], relative[i, j], SYMMETRY_TOLERANCE))
  }
}

# The Euclidean norm of each row of W. The plain sum of squares overflows
# for entries beyond about 1e154 and loses a row to zero below about
# 1e-154; such rows are first scaled by a power of two near their largest
# entry, which is exact, so a row and its scaled copy get norms that are
# exactly scaled copies too, and the same whitened row.
row_norms <- function(W) {
  squares <- rowSums(W^2)
  # Above this sum, a square that underflowed was below its rounding.
  odd <- which(!(squares >= .Machine$double.xmin / .Machine$double.eps & squares < Inf))
  norms <- sqrt(squares)
  if (length(odd)) {
    V <- W[odd, , drop = FALSE]
    # Powers of two from 2^-1022 to 2^1023 are normal numbers: exact.
    power <- 2^pmin(1023, pmax(-1022, -floor(log2(row_largest(V)))))
    norms[odd] <- sqrt(rowSums((V * power)^2)) / power
  }
  norms
}

# The largest absolute entry of each row of A.
row_largest <- function(A) {
  V <- abs(A)
  V[cbind(seq_len(nrow(V)), max.col(V, ties.method = "first"))]
}

# T^-1 X: how the whitened point moves when the original one moves by each
# column of X.
to_white <- function(s, X) {
  R <- s$covariance$cholesky
  if (s$covariance$given == "sigma") backsolve(R, X, transpose = TRUE) else R %*% X
}

# Whitened points, one per column, of points given one per row.
whiten_columns <- function(s, X) to_white(s, t(X) - s$mean)

# z of a point x (a vector) in original coordinates.
whiten_point <- function(s, x) drop(whiten_columns(s, matrix(x, nrow = 1)))


# The rows of A x <= b (bounds included) in whitened coordinates, each
# scaled to unit length (lift 1), so that the native routine's rate
# tolerance means the same for every row. Rows that can never bind (zero in the whitened
# frame) are left out, after a check that they hold.
white_constraints <- function(s) {
  W <- product(s$constraints$A, t(s$covariance$to_original))
  scale <- row_norms(W)
  bad <- which(!is.finite(scale))
  if (length(bad)) {
    abort(row_label(s$constraints, bad[1]), " overflows double precision once whitened (times ",
          "the Cholesky factor of `", s$covariance$given, "`): rescale it and its bound, or ",
          "the variables.")
  }
  kept <- which(scale != 0)
  white <- list(rows = W[kept, , drop = FALSE] / scale[kept], scale = scale[kept], kept = kept,
                lift = rep(1, length(kept)))
  white$bounds <- white_bounds(s, white)
  white
}

# The right-hand sides of the white rows, for the sampler's mean and b:
# with x = mean + T z, A x <= b reads (A T) z <= b - A mean. The rows left
# out must hold as 0 <= b - A mean, or the region is empty; shared by the
# constructor and tmvn_update(), which changes the mean and b.
white_bounds <- function(s, white = s$white) {
  cs <- s$constraints
  # Bounds alone are rows +-e_j, whose products are the mean's entries
  # exactly: no need to multiply, which in a Gibbs loop costs m d a step.
  at_mean <- if (bounds_only(cs)) {
    c(s$mean[cs$upper], -s$mean[cs$lower])
  } else {
    drop(product(cs$A, matrix(s$mean)))
  }
  slack <- cs$b - at_mean
  bad <- which(!is.finite(slack))
  if (length(bad)) {
    abort("`mean` lies too far from ", row_label(cs, bad[1]), " for double precision (b - A mean ",
          "overflows): rescale the problem, for example the variables' units.")
  }
  if (length(white$kept) < length(slack)) {
    dropped <- setdiff(seq_along(slack), white$kept)
    empty <- dropped[slack[dropped] < 0]
    if (length(empty)) {
      abort_empty("the region is empty: ", row_label(cs, empty[1]), " reads 0 <= a negative number.")
    }
  }
  held_bounds(slack[white$kept] / white$scale, white$lift)
}

# White bounds held within FAR_BOUND standard deviations (times each row's
# lift), as the binding holds them (binding.h): a bound that far out, or
# one that overflows, binds no point a chain can reach, and held there it
# stays finite, as a sampler's bounds must be. The full check ties a held
# bound to a slack at least that far (tie_fault()).
# FAR_BOUND is the binding's, bound at load (see bind_native_constants()).
FAR_BOUND <- NULL

held_bounds <- function(bounds, lift) {
  cap <- FAR_BOUND * lift
  pmax(-cap, pmin(cap, bounds))
}

# Thin regions. The native routine ignores a constraint whose rate along
# the move's direction lies within RATE_TOLERANCE of zero, so a direction
# nearly parallel to a face of a thin wedge would let moves leave it; and
# in a thin slab no direction of the default sets runs along it, so the
# chain cannot travel. Rates up to RATE_GUARD are lifted clear of the
# tolerance by scaling their row (a constraint scaled by a positive factor
# is the same constraint; the routine's bounds are ratios of a row's value
# and rate). Rates under NOISE_RATE are taken for rounding of a zero and
# left to be ignored: lifting them would let rounding block moves along a
# face.
# RATE_TOLERANCE is the library's (sampler.h), bound at load (see
# bind_native_constants()).
RATE_TOLERANCE <- NULL
RATE_GUARD <- 1e-6
NOISE_RATE <- 1e-12

# Rows scaled so that no rate lies in (NOISE_RATE, RATE_GUARD] in absolute
# value: the white rows, bounds, scale and rates. A rate left under
# NOISE_RATE moves its constraint's value by that much at most per unit of
# a move, which no region wider than rounding notices; along the edge of a
# needle such rates are real, and a slab can be too thin for the moves'
# clamp: the chains refuse those regions (refuse_thin(), directions.R).
guard_rates <- function(s) {
  R <- abs(s$rates)
  small <- R > NOISE_RATE & R <= RATE_GUARD
  rows <- which(rowSums(small) > 0)
  if (length(rows)) {
    least <- apply(ifelse(small[rows, , drop = FALSE], R[rows, , drop = FALSE], Inf), 1, min)
    factor <- pmin(RATE_GUARD * 10 / least, 1e6)
    s$white$rows[rows, ] <- s$white$rows[rows, , drop = FALSE] * factor
    s$white$bounds[rows] <- s$white$bounds[rows] * factor
    s$white$scale[rows] <- s$white$scale[rows] / factor
    s$white$lift[rows] <- s$white$lift[rows] * factor
    s$rates[rows, ] <- s$rates[rows, , drop = FALSE] * factor
  }
  s
}
