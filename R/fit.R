# A fit: the draws of its chains, and what it takes to continue them.

# Runs the chains from their records and gathers them into a fit.
draw_fit <- function(sampler, records, n, settings) {
  started <- proc.time()[["elapsed"]]
  results <- run_chains(sampler, records, n, settings$burnin, settings)
  new_fit(sampler, results, n, settings, proc.time()[["elapsed"]] - started)
}

# The fit of chain results. After an interrupt the chains that made draws
# are cut to a common length; such a fit cannot be continued exactly. Its
# largest violation still covers the draws checked beyond that length.
new_fit <- function(sampler, results, n, settings, elapsed) {
  kept <- vapply(results, function(r) nrow(r$draws), 0L)
  interrupted <- FALSE
  for (r in results) interrupted <- interrupted || r$interrupted
  use <- seq_along(results)
  if (interrupted) {
    use <- which(kept > 0)
    length_kept <- if (length(use)) min(kept[use]) else 0L
    warning(sprintf(paste0("drawing was interrupted: returning %d draw%s per chain from %d of %d ",
                           "chain%s (%d were asked for)."),
                    length_kept, if (length_kept == 1) "" else "s", length(use), length(results),
                    if (length(results) == 1) "" else "s", n), call. = FALSE)
    n <- length_kept
  }
  full <- function(r) if (nrow(r$draws) == n) r$draws else r$draws[seq_len(n), , drop = FALSE]
  if (length(use) == 1) {
    # One chain's rows are already the array's layout.
    draws <- new_draws(n, 1L, sampler$variables, full(results[[use]]))
  } else {
    draws <- new_draws(n, length(use), sampler$variables)
    for (j in seq_along(use)) draws[, j, ] <- full(results[[use[j]]])
  }
  violation <- 0
  for (r in results[use]) violation <- max(violation, r$violation)
  fit <- list(
    draws = draws,
    sampler = sampler,
    chains = lapply(results[use], function(r) r$record),
    settings = c(list(n = as.integer(n)), settings[c("burnin", "thin", "sweep")],
                 list(chains = length(use))),
    time = list(elapsed = elapsed, chains = vapply(results[use], function(r) r$elapsed, 0)),
    max_violation = violation,
    resumable = !interrupted
  )
  class(fit) <- "tmvn_fit"
  fit
}

# An iteration x chain x variable array of `draws` (zeros to fill by
# default), named by variable only: names for iterations would cost more
# memory than the draws.
new_draws <- function(n, chains, variables,
                      draws = double(as.double(n) * chains * length(variables))) {
  dim(draws) <- c(n, chains, length(variables))
  dimnames(draws) <- list(iteration = NULL, chain = NULL, variable = variables)
  draws
}

# `more`, the continuation of `fit`, with the draws of both.
append_fit <- function(fit, more) {
  n1 <- dim(fit$draws)[1]
  if (n1 > 0) {
    n2 <- dim(more$draws)[1]
    draws <- new_draws(n1 + n2, dim(fit$draws)[2], dimnames(fit$draws)$variable)
    draws[seq_len(n1), , ] <- fit$draws
    draws[n1 + seq_len(n2), , ] <- more$draws
    more$draws <- draws
  }
  more$settings$n <- fit$settings$n + more$settings$n
  more$settings$burnin <- fit$settings$burnin
  more$time$elapsed <- fit$time$elapsed + more$time$elapsed
  more$time$chains <- fit$time$chains + more$time$chains
  more$max_violation <- max(fit$max_violation, more$max_violation)
  more
}

# What continuing a fit relies on, checked on the cheap: an edited fit, or
# one from another version, is an error here rather than a crash or a chain
# run on garbage.
validate_fit <- function(fit) {
  if (!inherits(fit, "tmvn_fit")) abort("`fit` must be a tmvn_fit from tmvn_draw(), not ", describe(fit), ".")
  fault <- fit_fault(fit)
  if (!nzchar(fault)) return(invisible(fit))
  if (startsWith(fault, "sampler:")) validate_sampler(fit$sampler, "fit$sampler")
  parts <- strsplit(fault, "|", fixed = TRUE)[[1]]
  abort("`fit` has a `", parts[1], "` that ",
        if (length(parts) > 1) parts[2] else "is missing or malformed",
        ": it was edited, or made by another version of talvenor. Draw anew with tmvn_draw().")
}

#' @export
print.tmvn_fit <- function(x, ...) {
  st <- x$settings
  cat(sprintf("tmvn_fit: %d variable%s, %d chain%s x %d draws (burn-in %d, thin %d, %d moves a sweep)\n",
              length(x$sampler$variables), if (length(x$sampler$variables) == 1) "" else "s",
              st$chains, if (st$chains == 1) "" else "s", st$n, st$burnin, st$thin, st$sweep))
  diag <- fit_diagnostics(x)
  cat(sprintf("  time %.2f s; worst R-hat %s; smallest bulk ESS %s; largest constraint violation %.2g\n",
              x$time$elapsed, format(diag$rhat, digits = 4), format(round(diag$ess)),
              x$max_violation))
  if (!isTRUE(x$resumable)) cat("  interrupted: the chains were cut to a common length\n")
  invisible(x)
}

fit_diagnostics <- function(fit) {
  if (dim(fit$draws)[1] < 4 || dim(fit$draws)[2] < 1) return(list(rhat = NA_real_, ess = NA_real_))
  n <- dim(fit$draws)[1]
  per_variable <- function(f) {
    vapply(seq_len(dim(fit$draws)[3]), function(v) f(matrix(fit$draws[, , v], n)), 0)
  }
  list(rhat = max(per_variable(posterior::rhat)), ess = min(per_variable(posterior::ess_bulk)))
}

#' Summaries, plots and conversions of a fit
#'
#' `summary()` gives, per variable, the mean, sd, 5\%, 50\% and 95\% quantiles,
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
    as_draws_array.tmvn_fit(object), "mean", "sd",
    ~ posterior::quantile2(.x, probs = c(0.05, 0.5, 0.95)),
    "rhat", "ess_bulk", "ess_tail")
}

#' @rdname tmvn_fit-methods
#' @export
plot.tmvn_fit <- function(x, variables = 4, type = c("trace", "pairs"), ...) {
  type <- match.arg(type, several.ok = TRUE)
  names <- utils::head(dimnames(x$draws)$variable, variables)
  chains <- dim(x$draws)[2]
  colours <- grDevices::hcl.colors(max(2, chains), "Dark 3", alpha = 0.7)
  if ("trace" %in% type) {
    old <- graphics::par(mfrow = c(length(names), 1), mar = c(2.5, 4, 1, 1))
    on.exit(graphics::par(old))
    for (v in names) {
      graphics::matplot(x$draws[, , v], type = "l", lty = 1, col = colours, ylab = v, xlab = "")
    }
  }
  if ("pairs" %in% type && length(names) >= 2) {
    X <- as.matrix(x)[, names, drop = FALSE]
    chain <- rep(seq_len(chains), each = dim(x$draws)[1])
    graphics::pairs(X, pch = ".", col = colours[chain])
  }
  invisible(x)
}

#' @rdname tmvn_fit-methods
#' @export
as.matrix.tmvn_fit <- function(x, ...) {
  matrix(x$draws, ncol = dim(x$draws)[3], dimnames = list(NULL, dimnames(x$draws)$variable))
}

# The iteration and chain names posterior wants are built here, on demand:
# for long runs they cost more memory than the draws.
#' @rdname tmvn_fit-methods
#' @rawNamespace S3method(posterior::as_draws_array, tmvn_fit)
#' @rawNamespace S3method(posterior::as_draws, tmvn_fit)
as_draws_array.tmvn_fit <- function(x, ...) {
  draws <- x$draws
  dimnames(draws) <- list(iteration = as.character(seq_len(dim(draws)[1])),
                          chain = as.character(seq_len(dim(draws)[2])),
                          variable = dimnames(draws)$variable)
  structure(draws, class = c("draws_array", "draws", "array"))
}

as_draws.tmvn_fit <- as_draws_array.tmvn_fit

#' @rdname tmvn_fit-methods
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.tmvn_fit <- function(x, ...) {
  draws <- x$draws
  coda::mcmc.list(lapply(seq_len(dim(draws)[2]), function(j) {
    coda::mcmc(matrix(draws[, j, ], ncol = dim(draws)[3],
                      dimnames = list(NULL, dimnames(draws)$variable)))
  }))
}
