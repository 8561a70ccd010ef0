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
  check_sampler(sampler)
  s <- sampler
  if (!is.null(mean)) s$mean <- check_numbers(mean, "mean", length = s$d)
  if (!is.null(b)) {
    n_rows <- sum(startsWith(s$row_labels, "row "))
    s$b[seq_len(n_rows)] <- check_numbers(b, "b", length = n_rows)
  }
  s$c <- (s$b[s$kept_rows] - drop(s$A[s$kept_rows, , drop = FALSE] %*% s$mean)) / s$row_scale
  null_rows <- setdiff(seq_along(s$b), s$kept_rows)
  if (any(s$b[null_rows] - drop(s$A[null_rows, , drop = FALSE] %*% s$mean) < 0)) {
    abort("the region is empty: ", s$row_labels[null_rows[1]], " reads 0 <= a negative number.")
  }
  if (!is.null(s$user_start)) {
    s$user_start <- check_start(s$user_start, s)
  } else if (nrow(s$W) > 0 && max(drop(s$W %*% s$centre) - s$c) >= 0) {
    s$centre <- automatic_start(s)
  }
  s
}
