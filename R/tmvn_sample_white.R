#' Run the native sampler on a problem you have whitened yourself
#'
#' A checked interface to the package's native routine (see
#' [sample_truncnorm_white]) for callers who bring their own whitened problem:
#' the target is `N(0, I)` in `d` dimensions restricted to the points at which
#' every constraint value is zero or below.
#'
#' The routine runs through the package's R binding, on the arrays given,
#' without copying them. R's generator is loaded from `.Random.seed` before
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
  out <- native_chain(state, constraint_values, directions, rates, burnin_moves = n_burnin,
                      moves_per_draw = 1, n_draws = n_samples)
  if (out$interrupted) {
    warning(sprintf("sampling was interrupted: returning %d of the %d states asked for.",
                    nrow(out$draws), n_samples), call. = FALSE)
  }
  list(samples = out$draws, state = out$state, constraint_values = out$constraint_values)
}
