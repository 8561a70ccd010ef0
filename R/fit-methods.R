# What users do with a fit: print, summarise, convert.

#' Print, summarise and convert a fit
#'
#' `print()` gives the fit's size, run time, largest constraint violation
#' and its worst diagnostics: the largest R-hat and the smallest bulk
#' effective sample size, each with its variable. These are the
#' rank-normalised R-hat and bulk ESS (Vehtari et al. 2021), as
#' \pkg{posterior} computes them. With many variables they are computed
#' only for the few (at most 5 of each kind) that a quick screen of every
#' variable ranks worst: the classic split R-hat of Gelman and Rubin, of the
#' draws and of the draws folded about their mean, and a batch-means ESS.
#' Ranking is limited to about 1.5 x 10^6 draws, so with very long chains fewer
#' variables are ranked, or none and the screen's figures are given. The
#' output says which. Values of R-hat above 1.01 or a bulk ESS below 100 a
#' chain (400 for 4 chains) suggest drawing more before relying on the draws
#' (see [tmvn_continue()]); [tmvn_draw()] and [tmvn_continue()] warn of them
#' by the screen's figures (see [tmvn_draw()], Warnings of poor mixing).
#'
#' `summary()` gives, per variable, the mean, sd, 5%, 50% and 95%
#' quantiles, R-hat and the bulk and tail ESS, through
#' [posterior::summarise_draws()] (other measures can be passed in `...`,
#' as well as its `.cores`).
#'
#' `as.data.frame()` gives the draws in the tidy form of
#' [posterior::as_draws_df()]: columns `.chain`, `.iteration` and `.draw`,
#' then one column a variable. `as.matrix()` gives one draw a row, the
#' chains one after the other. [posterior::as_draws_array()],
#' [posterior::as_draws_df()], [coda::as.mcmc.list()] and [coda::as.mcmc()]
#' (an `mcmc` for one chain, an `mcmc.list` for several) convert for those
#' packages. posterior's [posterior::variables()], [posterior::ndraws()],
#' [posterior::nchains()], [posterior::niterations()],
#' [posterior::nvariables()] and [posterior::subset_draws()] (which returns
#' a draws array) take a fit as they take its draws array.
#'
#' @param x,object A `tmvn_fit` from [tmvn_draw()] or [tmvn_continue()]
#'   (for `print()`, also a summary).
#' @param row.names,optional Unused, for the generic.
#' @param ... For `summary()`, measures for [posterior::summarise_draws()]
#'   in place of the default ones, and its `.cores`; for `print()` of a
#'   summary, arguments of [print.data.frame()]; otherwise unused.
#' @return `print()` returns the fit (or the summary) invisibly;
#'   `summary()` a data frame of class `tmvn_summary`, one row a variable:
#'   a character column `variable`, then one plain numeric column a measure,
#'   named and valued as posterior names and values them, so that
#'   [write.csv()], `[` and arithmetic take it as they take any data frame;
#'   its `print()` rounds to `digits` significant digits for the screen, and
#'   `as.data.frame()` drops the class. `as.data.frame()` of a fit gives a
#'   data frame; `as.matrix()` a matrix with a column per variable.
#' @seealso [plot.tmvn_fit()]
#' @references
#' Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and Bürkner, P.-C.
#' (2021). Rank-normalization, folding, and localization: an improved
#' R-hat for assessing convergence of MCMC. *Bayesian Analysis*, 16(2),
#' 667--718.
#'
#' Gelman, A. and Rubin, D. B. (1992). Inference from iterative simulation
#' using multiple sequences. *Statistical Science*, 7(4), 457--472.
#' @name tmvn_fit-methods
#' @examples
#' s <- tmvn_sampler(mean = c(a = 0, b = 0), sigma = diag(2), A = rbind(c(1, 1)), b = 0)
#' set.seed(4)
#' fit <- tmvn_draw(s, n = 300, chains = 2)
#' fit
#' summary(fit)
#' summary(fit, "mean", "rhat")
#' head(as.data.frame(fit))
#' head(as.matrix(fit))
#' posterior::as_draws_df(fit)
#' coda::as.mcmc.list(fit)[[1]][1:3, ]
NULL

#' @rdname tmvn_fit-methods
#' @export
print.tmvn_fit <- function(x, ...) {
  validate_fit(x)
  st <- x$settings
  d <- length(x$sampler$variables)
  n <- dim(x$draws)[1]
  chains <- dim(x$draws)[2]
  counted <- function(k, what) sprintf("%s %s%s", format(k, big.mark = ","), what, if (k == 1) "" else "s")
  hmc <- st$method == "hmc"
  # Independent draws need neither burn-in nor thinning.
  blocked <- is_blocked(x$sampler)
  run <- if (st$method == "inversion") "independent draws" else if (blocked) {
    sprintf("burn-in %d, thin %d, by blocks", st$burnin, st$thin)
  } else {
    sprintf("burn-in %d, thin %d%s", st$burnin, st$thin,
            if (hmc) "" else paste0(", ", counted(st$sweep, "move"), " a sweep"))
  }
  cat(sprintf("tmvn_fit: %s, %s x %s (%s)\n",
              counted(d, "variable"), counted(chains, "chain"), counted(n, "draw"), run))
  cat(if (blocked) blocks_line(x) else engine_line(st$method, x$engine))
  cat(sprintf("  time %.2f s; largest constraint violation %.2g\n", x$time$elapsed, x$max_violation))
  if (n == 0 || chains == 0) {
    cat(if (isTRUE(x$resumable)) "  no draws\n" else "  interrupted before the first draw: no draws\n")
    return(invisible(x))
  }
  if (!isTRUE(x$resumable)) {
    cat("  interrupted: the chains were cut to a common length and cannot be continued\n")
  }
  diag <- fit_diagnostics(x)
  if (is.na(diag$rhat) && is.na(diag$ess)) {
    cat("  R-hat and ESS need at least 4 draws per chain, and variables that move\n")
    return(invisible(x))
  }
  named <- function(value, text, variable) {
    if (is.na(value)) "NA" else sprintf("%s (%s)", text, variable)
  }
  cat(sprintf("  worst R-hat %s; smallest bulk ESS %s\n",
              named(diag$rhat, sprintf("%.3f", diag$rhat), diag$rhat_variable),
              named(diag$ess, format(round(diag$ess), big.mark = ","), diag$ess_variable)))
  all_of <- format(diag$screened, big.mark = ",")
  if (diag$screened > 0 && diag$ranked > 0) {
    cat(sprintf(paste0("  (rank-normalised, of the %d variable%s of each kind that a quick screen of all %s ",
                       "ranks worst; summary() gives every variable's)\n"),
                diag$ranked, if (diag$ranked == 1) "" else "s", all_of))
  } else if (diag$screened > 0) {
    cat(sprintf(paste0("  (classic split R-hat and batch-means ESS of %s: too many draws ",
                       "to rank quickly; summary() gives the rank-normalised ones)\n"),
                if (diag$screened == 1) "the variable" else paste("all", all_of, "variables")))
  }
  # The warning's verdict, from the screen's figures the bars are set for
  # (the rank-normalised ones above are of a few variables only).
  missed <- screened_misses(screen_draws(x$draws), x$draws)
  if (length(missed$rhat) || length(missed$ess)) {
    cat("  the chains have not mixed enough: draw more with tmvn_continue() before relying on them\n")
  }
  invisible(x)
}

#' @rdname tmvn_fit-methods
#' @export
summary.tmvn_fit <- function(object, ...) {
  validate_fit(object)
  require_draws(object, "object")
  measures <- list(...)
  unnamed <- if (is.null(names(measures))) rep(TRUE, length(measures)) else !nzchar(names(measures))
  if (!any(unnamed)) {
    measures <- c(list("mean", "sd", ~ posterior::quantile2(.x, probs = c(0.05, 0.5, 0.95)),
                       "rhat", "ess_bulk", "ess_tail"), measures)
  }
  plain_summary(do.call(posterior::summarise_draws, c(list(draws_array_of(object)), measures)))
}

# posterior's summary with plain columns: its pillar numbers are refused by
# write.csv() and by much else that expects numbers.
plain_summary <- function(table) {
  columns <- lapply(unclass(table), function(column) {
    if (typeof(column) %in% c("double", "integer", "logical", "character")) attributes(column) <- NULL
    column
  })
  structure(columns, class = c("tmvn_summary", "data.frame"), row.names = .set_row_names(nrow(table)))
}

#' @rdname tmvn_fit-methods
#' @param digits Significant digits `print()` shows of a summary's numbers
#'   (an integer part is shown whole, and an R-hat to 3 decimals).
#' @export
print.tmvn_summary <- function(x, digits = 3, ...) {
  digits <- check_count(digits, "digits")
  shown <- as.data.frame(x)
  doubles <- vapply(shown, is.double, TRUE)
  shown[doubles] <- lapply(shown[doubles], function(v) ifelse(abs(v) >= 10^digits, round(v), signif(v, digits)))
  # An R-hat's news is in its third decimal.
  rhat <- doubles & startsWith(names(shown), "rhat")
  shown[rhat] <- lapply(x[rhat], round, 3)
  print(shown, ...)
  invisible(x)
}

# Summaries and plots of a fit need at least one draw. A fit that can go
# on without any is one whose draws tmvn_update() dropped.
require_draws <- function(fit, name) {
  if (dim(fit$draws)[1] > 0 && dim(fit$draws)[2] > 0) return(invisible())
  if (isTRUE(fit$resumable)) {
    abort("`", name, "` holds no draws: tmvn_update() dropped them, as they belong to the old law. ",
          "Make new ones with tmvn_continue().")
  }
  abort("`", name, "` holds no draws: it was interrupted before its first one. ",
        "Draw anew with tmvn_draw().")
}

#' @rdname tmvn_fit-methods
#' @export
as.matrix.tmvn_fit <- function(x, ...) {
  validate_fit(x)
  matrix(x$draws, ncol = dim(x$draws)[3], dimnames = list(NULL, dimnames(x$draws)$variable))
}

#' @rdname tmvn_fit-methods
#' @export
as.data.frame.tmvn_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  validate_fit(x)
  n <- dim(x$draws)[1]
  chains <- dim(x$draws)[2]
  variables <- dimnames(x$draws)$variable
  reserved <- intersect(variables, c(".chain", ".iteration", ".draw"))
  if (length(reserved)) {
    abort("a variable is named `", reserved[1], "`, which as.data.frame() needs for its index ",
          "columns (.chain, .iteration, .draw): name the variables otherwise, through names(mean).")
  }
  columns <- list(.chain = rep(seq_len(chains), each = n), .iteration = rep(seq_len(n), chains),
                  .draw = seq_len(n * chains))
  for (v in seq_along(variables)) columns[[variables[v]]] <- as.vector(x$draws[, , v])
  structure(columns, class = "data.frame", row.names = .set_row_names(n * chains))
}

# The iteration and chain names posterior wants are built here, on demand:
# for long runs they cost more memory than the draws.
#' @rdname tmvn_fit-methods
#' @usage \method{as_draws_array}{tmvn_fit}(x, ...)
#' @rawNamespace S3method(posterior::as_draws_array, tmvn_fit)
#' @rawNamespace S3method(posterior::as_draws, tmvn_fit)
as_draws_array.tmvn_fit <- function(x, ...) {
  validate_fit(x)
  draws_array_of(x)
}

# The draws of a checked fit as a posterior draws array.
draws_array_of <- function(x) {
  draws <- x$draws
  dimnames(draws) <- list(iteration = as.character(seq_len(dim(draws)[1])),
                          chain = as.character(seq_len(dim(draws)[2])),
                          variable = dimnames(draws)$variable)
  structure(draws, class = c("draws_array", "draws", "array"))
}

as_draws.tmvn_fit <- as_draws_array.tmvn_fit

# posterior's questions of a fit are asked of its draws array.
#' @rdname tmvn_fit-methods
#' @usage \method{variables}{tmvn_fit}(x, ...)
#' @exportS3Method posterior::variables
variables.tmvn_fit <- function(x, ...) posterior::variables(as_draws_array.tmvn_fit(x), ...)
#' @rdname tmvn_fit-methods
#' @usage \method{ndraws}{tmvn_fit}(x)
#' @exportS3Method posterior::ndraws
ndraws.tmvn_fit <- function(x) posterior::ndraws(as_draws_array.tmvn_fit(x))
#' @rdname tmvn_fit-methods
#' @usage \method{nchains}{tmvn_fit}(x)
#' @exportS3Method posterior::nchains
nchains.tmvn_fit <- function(x) posterior::nchains(as_draws_array.tmvn_fit(x))
#' @rdname tmvn_fit-methods
#' @usage \method{niterations}{tmvn_fit}(x)
#' @exportS3Method posterior::niterations
niterations.tmvn_fit <- function(x) posterior::niterations(as_draws_array.tmvn_fit(x))
#' @rdname tmvn_fit-methods
#' @usage \method{nvariables}{tmvn_fit}(x, ...)
#' @exportS3Method posterior::nvariables
nvariables.tmvn_fit <- function(x, ...) posterior::nvariables(as_draws_array.tmvn_fit(x), ...)
#' @rdname tmvn_fit-methods
#' @usage \method{subset_draws}{tmvn_fit}(x, ...)
#' @exportS3Method posterior::subset_draws
subset_draws.tmvn_fit <- function(x, ...) posterior::subset_draws(as_draws_array.tmvn_fit(x), ...)

#' @rdname tmvn_fit-methods
#' @usage \method{as_draws_df}{tmvn_fit}(x, ...)
#' @rawNamespace S3method(posterior::as_draws_df, tmvn_fit)
as_draws_df.tmvn_fit <- function(x, ...) {
  validate_fit(x)
  posterior::as_draws_df(draws_array_of(x))
}

#' @rdname tmvn_fit-methods
#' @usage \method{as.mcmc}{tmvn_fit}(x, ...)
#' @exportS3Method coda::as.mcmc
as.mcmc.tmvn_fit <- function(x, ...) {
  chains <- as.mcmc.list.tmvn_fit(x)
  if (length(chains) == 1) chains[[1]] else chains
}

#' @rdname tmvn_fit-methods
#' @usage \method{as.mcmc.list}{tmvn_fit}(x, ...)
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.tmvn_fit <- function(x, ...) {
  validate_fit(x)
  draws <- x$draws
  coda::mcmc.list(lapply(seq_len(dim(draws)[2]), function(j) {
    coda::mcmc(matrix(draws[, j, ], ncol = dim(draws)[3],
                      dimnames = list(NULL, dimnames(draws)$variable)))
  }))
}
