#' Draws from a truncated multivariate normal in one call
#'
#' For users of `tmvtnorm::rtmvnorm()`: prepares a sampler, runs one chain
#' with a burn-in, and returns its draws as an `n` x `d` matrix. These are
#' successive states of a Markov chain whose invariant law is the
#' restricted normal, not independent draws: neighbouring rows are
#' correlated. The effective sample size of each variable is attached, so
#' that averages can be given honest standard errors. For several chains,
#' diagnostics or continuing, use [tmvn_sampler()] and [tmvn_draw()].
#'
#' @inheritParams tmvn_sampler
#' @param n Number of draws (rows).
#' @param burnin Sweeps (of `d` moves each) run and discarded first.
#' @param thin Keep every `thin`-th sweep.
#' @return An `n` x `d` matrix, one draw a row, with attribute `ess`: the
#'   bulk effective sample size of each column ([posterior::ess_bulk()]),
#'   `NA` for fewer than 4 draws.
#' @seealso [tmvn_sampler()], [tmvn_draw()]
#' @export
#' @examples
#' set.seed(1)
#' S <- matrix(c(1, 0.5, 0.5, 1), 2)
#' x <- rtmvn(1000, mean = c(0, 0), sigma = S, lower = c(0, -Inf), upper = c(Inf, 1))
#' colMeans(x)
#' attr(x, "ess")
#'
#' # tmvtnorm's convention: bounds on D x.
#' x <- rtmvn(500, mean = c(0, 0), sigma = S, D = rbind(c(1, 1)), lower = -1, upper = 1)
#' range(x[, 1] + x[, 2])
rtmvn <- function(n, mean, sigma = NULL, lower = NULL, upper = NULL, D = NULL, A = NULL,
                  b = NULL, precision = NULL, burnin = 500, thin = 1, start = NULL,
                  Aeq = NULL, beq = NULL, df = NULL) {
  n <- check_count(n, "n")
  s <- tmvn_sampler(mean, sigma = sigma, precision = precision, A = A, b = b, lower = lower,
                    upper = upper, start = start, D = D, Aeq = Aeq, beq = beq,
                    df = df)
  check_draws_memory(n, 1L, length(s$variables), one_call = TRUE)
  fit <- tmvn_draw(s, n = n, burnin = burnin, thin = thin, chains = 1)
  x <- matrix(fit$draws, dim(fit$draws)[1], length(s$variables),
              dimnames = list(NULL, s$variables))
  attr(x, "ess") <- vapply(seq_len(ncol(x)), function(j) {
    if (nrow(x) < 4) NA_real_ else bulk_ess(x[, j, drop = FALSE])
  }, 0)
  names(attr(x, "ess")) <- s$variables
  x
}
