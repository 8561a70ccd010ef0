#' Change the mean or the right-hand side of a sampler
#'
#' Returns the sampler for a new `mean` and/or a new `b`, reusing the
#' whitening, the directions and their rates, which do not depend on either:
#' the cost is `O(m d)` rather than the `O(d^3 + K m d)` of
#' [tmvn_sampler()]. The start is kept when it is still strictly inside the
#' region; otherwise a new one is found as [tmvn_sampler()] finds it, and a
#' user start that no longer holds is an error.
#'
#' @param sampler A `tmvn_sampler`.
#' @param mean New mean vector, length `d`, or `NULL` to keep it.
#' @param b New right-hand side of `A x <= b` (the rows of `A` only, not the
#'   bounds), or `NULL` to keep it.
#' @return The updated `tmvn_sampler`.
#' @export
#' @examples
#' s <- tmvn_sampler(mean = c(0, 0), sigma = diag(2), A = rbind(c(1, 1)), b = 1)
#' s2 <- tmvn_update(s, mean = c(0.5, 0), b = 2)
#' set.seed(3)
#' summary(tmvn_draw(s2, n = 300, chains = 2))
tmvn_update <- function(sampler, mean = NULL, b = NULL) {
  validate_sampler(sampler)
  s <- sampler
  if (!is.null(mean)) s$mean <- check_numbers(mean, "mean", length = s$dim)
  if (!is.null(b)) {
    s$constraints$b[seq_len(s$constraints$from_A)] <-
      check_numbers(b, "b", length = s$constraints$from_A)
  }
  s$white$bounds <- white_bounds(s)
  if (!is.null(s$start$user)) {
    s$start$user <- check_start(s$start$user, s)
  } else if (nrow(s$white$rows) > 0 &&
             max(drop(s$white$rows %*% s$start$centre) - s$white$bounds) >= 0) {
    s$start$centre <- automatic_start(s)
  }
  s
}
