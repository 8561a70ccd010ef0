# What a fit offers: printing, summaries, plots and conversions.

#' @export
print.tmvn_fit <- function(x, ...) {
  st <- x$settings
  cat(sprintf("tmvn_fit: %d variable%s, %d chain%s x %d draws (burn-in %d, thin %d, %d moves a sweep)\n",
              x$sampler$d, if (x$sampler$d == 1) "" else "s",
              st$chains, if (st$chains == 1) "" else "s", st$n, st$burnin, st$thin, st$sweep))
  diag <- fit_diagnostics(x)
  cat(sprintf("  time %.2f s; worst R-hat %s; smallest bulk ESS %s; largest constraint violation %.2g\n",
              x$time$elapsed, format(diag$rhat, digits = 4), format(round(diag$ess)),
              x$max_violation))
  if (!isTRUE(x$resumable)) cat("  interrupted: the chains were cut to a common length\n")
  invisible(x)
}

fit_diagnostics <- function(fit) {
  if (posterior::niterations(fit$draws) < 4) return(list(rhat = NA_real_, ess = NA_real_))
  rhat <- vapply(posterior::variables(fit$draws), function(v) {
    posterior::rhat(posterior::extract_variable_matrix(fit$draws, v))
  }, 0)
  ess <- vapply(posterior::variables(fit$draws), function(v) {
    posterior::ess_bulk(posterior::extract_variable_matrix(fit$draws, v))
  }, 0)
  list(rhat = max(rhat), ess = min(ess))
}

#' Summaries, plots and conversions of a fit
#'
#' `summary()` gives, per variable, the mean, sd, 5%, 50% and 95% quantiles,
#' R-hat and the bulk and tail effective sample sizes (from \pkg{posterior}).
#' `plot()` draws trace plots of the first few variables, one colour a chain,
#' and a pairs plot of them. `as.matrix()` gives one draw a row;
#' `posterior::as_draws_array()` and `coda::as.mcmc.list()` convert for
#' those packages.
#'
#' @param object,x A `tmvn_fit`.
#' @param variables How many variables (the first ones) to plot.
#' @param type Which plots: `"trace"`, `"pairs"` or both.
#' @param ... Unused.
#' @return `summary()` returns a `draws_summary` data frame; `plot()` returns
#'   the fit invisibly.
#' @name tmvn_fit-methods
#' @examples
#' s <- tmvn_sampler(mean = c(0, 0), sigma = diag(2), A = rbind(c(1, 1)), b = 0)
#' set.seed(4)
#' fit <- tmvn_draw(s, n = 300, chains = 2)
#' summary(fit)
#' plot(fit)
#' head(as.matrix(fit))
#' coda::as.mcmc.list(fit)[[1]][1:3, ]
NULL

#' @rdname tmvn_fit-methods
#' @export
summary.tmvn_fit <- function(object, ...) {
  posterior::summarise_draws(
    object$draws, "mean", "sd",
    ~ posterior::quantile2(.x, probs = c(0.05, 0.5, 0.95)),
    "rhat", "ess_bulk", "ess_tail")
}

#' @rdname tmvn_fit-methods
#' @export
plot.tmvn_fit <- function(x, variables = 4, type = c("trace", "pairs"), ...) {
  type <- match.arg(type, several.ok = TRUE)
  names <- utils::head(posterior::variables(x$draws), variables)
  colours <- grDevices::hcl.colors(max(2, posterior::nchains(x$draws)), "Dark 3", alpha = 0.7)
  if ("trace" %in% type) {
    old <- graphics::par(mfrow = c(length(names), 1), mar = c(2.5, 4, 1, 1))
    on.exit(graphics::par(old))
    for (v in names) {
      values <- posterior::extract_variable_matrix(x$draws, v)
      graphics::matplot(values, type = "l", lty = 1, col = colours, ylab = v, xlab = "")
    }
  }
  if ("pairs" %in% type && length(names) >= 2) {
    X <- as.matrix(x)[, names, drop = FALSE]
    chain <- rep(seq_len(posterior::nchains(x$draws)), each = posterior::niterations(x$draws))
    graphics::pairs(X, pch = ".", col = colours[chain])
  }
  invisible(x)
}

#' @rdname tmvn_fit-methods
#' @export
as.matrix.tmvn_fit <- function(x, ...) {
  X <- unclass(posterior::as_draws_matrix(x$draws))
  attr(X, "nchains") <- NULL
  dimnames(X) <- list(NULL, posterior::variables(x$draws))
  X
}

#' @rdname tmvn_fit-methods
#' @rawNamespace S3method(posterior::as_draws_array, tmvn_fit)
#' @rawNamespace S3method(posterior::as_draws, tmvn_fit)
as_draws_array.tmvn_fit <- function(x, ...) x$draws

as_draws.tmvn_fit <- as_draws_array.tmvn_fit

#' @rdname tmvn_fit-methods
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.tmvn_fit <- function(x, ...) {
  draws <- unclass(x$draws)
  coda::mcmc.list(lapply(seq_len(dim(draws)[2]), function(j) {
    coda::mcmc(matrix(draws[, j, ], ncol = dim(draws)[3],
                      dimnames = list(NULL, dimnames(draws)[[3]])))
  }))
}
