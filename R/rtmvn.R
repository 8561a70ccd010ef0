#' Draws from a truncated multivariate normal in one call
#'
#' For users of `tmvtnorm::rtmvnorm()`, with its arguments' order (`n,
#' mean, sigma, lower, upper, D`, then `A, b, precision`; see
#' [tmvn_sampler()], From tmvtnorm and mvtnorm): prepares a sampler, runs one chain
#' with a burn-in, and returns its draws as an `n` x `d` matrix. These are
#' successive states of a Markov chain whose invariant law is the
#' restricted normal, not independent draws: neighbouring rows are
#' correlated. The effective sample size of each variable is attached, so
#' that averages can be given honest standard errors. For several chains,
#' diagnostics or continuing, use [tmvn_sampler()] and [tmvn_draw()].
#'
#' When the smallest of those ESS is below a tenth of the draws (ten draws
#' worth less than one independent draw, so that averages have standard
#' errors over three times those of independent draws), a warning of class
#' `"talvenor_correlated_warning"` says so; it is also a
#' `"talvenor_mixing_warning"`, and `options(talvenor.warn_mixing = FALSE)`
#' silences it, as for [tmvn_draw()] (see its Warnings of poor mixing).
#' Fewer than 20 draws, or `ess = "none"`, are not judged.
#'
#' @inheritParams tmvn_sampler
#' @param n Number of draws (rows).
#' @param burnin Iterations (Gibbs sweeps of `d` moves, or HMC
#'   trajectories) run and discarded first.
#' @param thin Keep every `thin`-th iteration.
#' @param method The engine: `"auto"`, `"gibbs"` or `"hmc"` (see
#'   [tmvn_draw()]). tmvtnorm's `algorithm = "gibbs"` is `method = "gibbs"`.
#' @param seed `NULL` (the default: `set.seed()` fixes the draws), or a
#'   whole number that fixes them without touching the session's generator
#'   (see [tmvn_draw()]).
#' @param ... Not used: tmvtnorm's `H`, `burn.in.samples`, `start.value`,
#'   `thinning` and `algorithm` are errors naming the argument to write
#'   (`precision`, `burnin`, `start`, `thin`, `method`), and any other
#'   argument is an error naming it.
#' @param ess How the `ess` attribute is computed: `"screen"` (the
#'   default) by batch means in one pass over the draws, as `print()` of a
#'   fit screens them, a rougher figure (0.7 to 1.9 times posterior's bulk
#'   ESS over the variables of three test chains, at `d` = 2, 10 and 50);
#'   `"bulk"` as [posterior::ess_bulk()], which ranks every column (at
#'   `n = 3e6`, `d = 10`, about nine times as long as the drawing itself);
#'   or `"none"`.
#' @return An `n` x `d` matrix, one draw a row, with attributes `method`
#'   (the engine that ran), `ess`, the
#'   effective sample size of each column (`NA` for fewer than 4 draws;
#'   absent with `ess = "none"`), and `max_violation`, the largest `A x - b`
#'   over the draws (see [tmvn_draw()]). Warnings of the sampler and of the
#'   chain reach the caller as they are.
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
#'
#' # The same draws again, the session's generator untouched.
#' identical(rtmvn(100, c(0, 0), S, c(0, 0), c(Inf, Inf), seed = 3),
#'           rtmvn(100, c(0, 0), S, c(0, 0), c(Inf, Inf), seed = 3))
rtmvn <- function(n, mean, sigma = NULL, lower = NULL, upper = NULL, D = NULL, A = NULL,
                  b = NULL, precision = NULL, burnin = 500, thin = 1, start = NULL,
                  Aeq = NULL, beq = NULL, df = NULL, ess = c("screen", "bulk", "none"),
                  method = "auto", seed = NULL, ...) {
  check_dots(list(...), "rtmvn", names(formals(rtmvn)))
  n <- check_count(n, "n")
  if (!is.character(ess) || !length(ess) || anyNA(ess)) {
    abort("`ess` must be \"screen\", \"bulk\" or \"none\", not ", describe(ess), ".")
  }
  ess <- tryCatch(match.arg(ess), error = function(e) {
    abort("`ess` must be \"screen\", \"bulk\" or \"none\", not ", describe(ess), ".")
  })
  seed <- check_seed(seed)
  # Said in this function's own order, before tmvn_sampler() would say it in its.
  check_positions(list(sigma = sigma, lower = lower, upper = upper, D = D, A = A, b = b),
                  length(mean), RTMVN_ORDER)
  s <- tmvn_sampler(mean, sigma = sigma, precision = precision, A = A, b = b, lower = lower,
                    upper = upper, start = start, D = D, Aeq = Aeq, beq = beq,
                    df = df)
  check_draws_memory(n, 1L, length(s$variables), one_call = TRUE)
  fit <- without_mixing_warning(tmvn_draw(s, n = n, burnin = burnin, thin = thin, chains = 1,
                                          method = method, seed = seed))
  # Fewer than `n` after an interrupt.
  made <- dim(fit$draws)[1]
  screened <- if (ess == "screen" && made >= 4) screen_draws(fit$draws)$ess
  violation <- fit$max_violation
  x <- matrix(fit$draws, made, length(s$variables), dimnames = list(NULL, s$variables))
  if (ess != "none") {
    values <- if (made < 4) {
      rep(NA_real_, ncol(x))
    } else if (ess == "screen") {
      screened
    } else {
      vapply(seq_len(ncol(x)), function(j) bulk_ess(x[, j, drop = FALSE]), 0)
    }
    names(values) <- s$variables
    attr(x, "ess") <- values
  }
  attr(x, "max_violation") <- violation
  attr(x, "method") <- fit$settings$method
  warn_correlated(attr(x, "ess"), made, s$variables)
  x
}
