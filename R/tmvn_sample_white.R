#' Run the native sampler on a problem you have whitened yourself
#'
#' A checked interface to the package's native routine (see
#' [sample_truncnorm_white]) for callers who bring their own whitened problem:
#' the target is `N(0, I)` in `d` dimensions restricted to the points at which
#' every constraint value is zero or below.
#'
#' The routine ignores a constraint along a direction whose rate lies
#' within `1e-7` of zero (its bound there would be a huge, noisy quotient),
#' so a row such as `1e-8 x <= 1e-8` (rate `1e-8`, that is `x <= 1`) would
#' not restrict its moves at all. Before the run, each row with a nonzero
#' rate that small is therefore lifted: its rates and value are multiplied by
#' a power of two, the same constraint, until its smallest nonzero rate is
#' at least `1e-5`; the returned `constraint_values` are in the caller's
#' scale again (a power of two scales exactly). A rate of exactly zero stays
#' zero, so a rate that is only the rounding of a zero should be given as
#' zero: lifted, it blocks moves along its face. A row whose rates span so
#' much that the lifted row would not fit double precision (a lifted entry
#' times the longest move, `1e12`, beyond about `1.8e308`) is refused.
#' Rows that need no lift go to the routine as given, so their results do
#' not depend on the lift.
#' Directions or rates so large that a move from `state` would overflow
#' (the state, a constraint value or the projection on the direction
#' beyond about `1.8e308`) are refused, before anything is drawn.
#'
#' The routine runs through the package's R binding, on the arrays given
#' (copies of them when a row is lifted). R's generator is loaded from `.Random.seed` before
#' the first move (a session that has never drawn is seeded first, as its
#' first draw would seed it) and saved back after the last, so
#' `.Random.seed` has moved on by exactly the `2 * (n_burnin + n_samples)`
#' uniforms the routine consumed, and R-level random numbers drawn next
#' continue the stream. An interrupt (Ctrl-C) stops the run within a few
#' milliseconds and returns the states recorded so far, with a warning; the
#' returned `state` and `constraint_values` are those of the last move made.
#'
#' @param state Starting point, a numeric vector of length `d`.
#' @param constraint_values The constraint values at `state`, length `m`
#'   (`m = 0` is allowed). Every value must be at most `tolerance`.
#' @param directions A `d` x `K` matrix whose columns are the candidate
#'   directions. They should have unit length; they are used as given.
#' @param rates An `m` x `K` matrix: column `k` holds the change of each
#'   constraint value per unit move along direction `k`.
#' @param n_samples Number of states to record, after the burn-in.
#' @param n_burnin Number of leading moves not recorded.
#' @param tolerance How far above zero a starting constraint value may lie.
#' @return A list with `samples`, an `n_samples` x `d` matrix (one recorded
#'   state a row), and the final `state` and `constraint_values`, from which a
#'   further call continues the chain.
#' @export
#' @examples
#' # The standard normal in 2-D restricted to x1 + x2 <= 1, along the axes.
#' A <- matrix(c(1, 1), 1, 2)
#' set.seed(1)
#' out <- tmvn_sample_white(state = c(0, 0), constraint_values = -1,
#'                          directions = diag(2), rates = A %*% diag(2),
#'                          n_samples = 1000, n_burnin = 100)
#' colMeans(out$samples)
#' max(out$samples %*% t(A) - 1)   # never positive
tmvn_sample_white <- function(state, constraint_values, directions, rates,
                              n_samples, n_burnin = 0, tolerance = 1e-9) {
  state <- check_numbers(state, "state")
  d <- length(state)
  constraint_values <- check_numbers(constraint_values, "constraint_values")
  m <- length(constraint_values)
  directions <- check_matrix(directions, "directions", nrow = d)
  if (ncol(directions) < 1) abort("`directions` must have at least one column.")
  rates <- check_matrix(rates, "rates", nrow = m, ncol = ncol(directions))
  n_samples <- check_count(n_samples, "n_samples", min = 0)
  n_burnin <- check_count(n_burnin, "n_burnin", min = 0)
  tolerance <- check_numbers(tolerance, "tolerance", length = 1)
  if (tolerance < 0) abort("`tolerance` must be 0 or more, not ", format_number(tolerance), ".")
  if (as.double(n_samples) + n_burnin > .Machine$integer.max) {
    abort("`n_burnin` + `n_samples` must fit a 32-bit integer (at most ",
          .Machine$integer.max, ").")
  }
  if (m > 0 && max(constraint_values) > tolerance) {
    worst <- which.max(constraint_values)
    abort("`state` is not feasible: constraint ", worst, " has value ",
          format_number(constraint_values[worst]), ", above `tolerance` = ", format_number(tolerance),
          " (see `constraint_values`).")
  }
  if (as.double(n_samples) * d > .Machine$integer.max) {
    abort("`n_samples` x length(`state`) must fit a 32-bit integer; record fewer states per call.")
  }
  lift <- white_lift(constraint_values, rates)
  if (!is.null(lift)) {
    constraint_values <- constraint_values * lift
    rates <- rates * lift
  }
  check_white_reach(state, constraint_values, directions, rates)
  out <- native_chain(state, constraint_values, directions, rates, burnin_moves = n_burnin,
                      moves_per_draw = 1, n_draws = n_samples)
  if (out$interrupted) {
    warning(sprintf("sampling was interrupted: returning %d of the %d states asked for.",
                    nrow(out$draws), n_samples), call. = FALSE)
  }
  values <- out$constraint_values
  if (!is.null(lift)) values <- values / lift
  list(samples = out$draws, state = out$state, constraint_values = values)
}

# Refuses directions and rates along which a move from the start would
# overflow. A move along u changes the coordinate t along it by delta =
# t' - t, where t = u'state is the projection; the routine's draw t' lies
# within the line's interval, which holds t, and at most DRAW_REACH from 0
# or from the interval's near end (the inversion's and the exponential
# tail's reach), so |delta| <= |t| + min(BOUND_LIMIT, |t| + DRAW_REACH);
# the constraints the move meets cut it further, each to -value / rate on
# its side. The move changes the state by delta u, the constraint values by
# delta times the rates, and the projection on u by delta |u|^2 (1 for a
# unit direction); each must stay finite. Bounds of the sums, from
# absolute values, are cheap and leave ordinary problems as they are.
check_white_reach <- function(state, constraint_values, directions, rates) {
  state <- as.vector(state)
  constraint_values <- as.vector(constraint_values)
  projection <- drop(crossprod(abs(directions), abs(state)))
  far <- which(!(projection < Inf))
  if (length(far)) {
    abort("`state` is too large for double precision: its projection on direction ", far[1],
          ", which every move along it takes, would overflow. Rescale the problem.")
  }
  reach <- projection + pmin(BOUND_LIMIT, projection + DRAW_REACH)
  size <- function(x) if (length(x)) max(abs(x)) else 0
  column_max <- function(X) if (nrow(X)) apply(abs(X), 2, max) else rep(0, ncol(X))
  if (length(constraint_values)) {
    cut <- pmax(0, -constraint_values / rates)
    rising <- ifelse(rates > RATE_TOLERANCE, cut, Inf)
    falling <- ifelse(rates < -RATE_TOLERANCE, cut, Inf)
    reach <- pmin(reach, pmax(apply(rising, 2, min), apply(falling, 2, min)))
  }
  moved <- reach * column_max(directions) + size(state) < Inf &
    reach * colSums(directions^2) < Inf
  bad <- which(!moved)
  if (length(bad)) {
    abort("`directions` column ", bad[1], " is too long for double precision: a move along it ",
          "from `state` would overflow. Give directions of unit length, as the routine assumes.")
  }
  bad <- which(!(reach * column_max(rates) + size(constraint_values) < Inf))
  if (length(bad)) {
    abort("`rates` column ", bad[1], " is too large for double precision: a move along ",
          "direction ", bad[1], " from `state` would make a constraint value overflow. ",
          "Rescale the constraints.")
  }
  invisible()
}

# How far from 0, or beyond the near end of its interval, the routine's
# draw along a line can lie: its inversion of uniforms reaches about 38.5
# standard deviations, its exponential tail about 37 / 10 beyond the bound.
DRAW_REACH <- 64

# The least nonzero rate of a lifted row: clear of the library's
# RATE_TOLERANCE by a factor of 100 or more, as guard_rates() lifts a
# sampler's rows.
LIFTED_RATE <- 1e-5

# The factor, a power of two, each row's values and rates are multiplied by
# so that no nonzero rate lies within the library's RATE_TOLERANCE (1 for
# rows that need none), or NULL when no row does. A constraint scaled by a
# positive factor is the same constraint, and the routine's bounds are
# ratios of a row's value and rate; a power of two scales exactly, so the
# values come back in the caller's scale. A lifted row must stay finite
# when a move of the routine's longest reach (BOUND_LIMIT) changes it.
white_lift <- function(constraint_values, rates) {
  R <- abs(rates)
  rows <- which(rowSums(R > 0 & R <= RATE_TOLERANCE) > 0)
  if (!length(rows)) return(NULL)
  least <- apply(ifelse(R[rows, , drop = FALSE] > 0, R[rows, , drop = FALSE], Inf), 1, min)
  power <- 2^ceiling(log2(LIFTED_RATE / least))
  largest <- pmax(apply(R[rows, , drop = FALSE], 1, max), abs(constraint_values[rows]))
  bad <- which(!(largest * power * BOUND_LIMIT < Inf))
  if (length(bad)) {
    i <- rows[bad[1]]
    abort("`rates` row ", i, " cannot be lifted clear of the routine's rate tolerance (",
          format_number(RATE_TOLERANCE), "): its least nonzero rate is ", format_number(least[bad[1]]),
          " and its largest entry (rate or value) ", format_number(largest[bad[1]]), ", too far ",
          "apart for double precision once the least is lifted to ", format_number(LIFTED_RATE),
          ". Give rates that are only rounding of a zero as 0, or rescale the row.")
  }
  lift <- rep(1, length(constraint_values))
  lift[rows] <- power
  lift
}
