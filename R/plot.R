# Pictures of a fit: trace plots and a pairs plot, one page each.

# Most iterations a trace line shows (about a plot's width in pixels) and
# most points a pairs plot shows; beyond them what is drawn is thinned
# evenly, which the axis or the title says.
TRACE_POINTS <- 1000L
PAIRS_POINTS <- 4000L

# Trace panels on one page, and most variables in a pairs plot (beyond
# that its panels are too small to read, and take minutes to draw).
TRACE_PANELS <- 4L
PAIRS_VARIABLES <- 8L

#' Plot a fit: trace plots and a pairs plot
#'
#' Trace plots show each chosen variable against the iteration, one colour
#' a chain, four variables a page; a pairs plot shows the draws of every
#' pair of them, coloured the same way. Each kind is drawn on its own
#' page(s); on an interactive device R waits before each new page. When a
#' chain has more draws than a plot has room for, every k-th is drawn (the
#' axis or title says which); the fit itself is untouched.
#'
#' @param x A `tmvn_fit`.
#' @param variables The variables to plot: names (as in
#'   `dimnames(x$draws)$variable`) or indices. Default: the first four.
#' @param type `"trace"`, `"pairs"` or both (the default, traces first). A
#'   pairs plot needs two variables or more (the default leaves it out for
#'   one), and shows at most the first eight.
#' @param ask Whether to wait for the user before each new page; default
#'   when more than one page is drawn on an interactive device.
#' @param ... Unused.
#' @return `x`, invisibly.
#' @seealso [tmvn_fit-methods]
#' @export
#' @examples
#' s <- tmvn_sampler(mean = c(0, 0, 0), sigma = diag(3), A = rbind(c(1, 1, 1)), b = 0)
#' set.seed(5)
#' fit <- tmvn_draw(s, n = 500, chains = 3)
#' plot(fit, type = "trace")
#' plot(fit, variables = c("x[1]", "x[3]"), type = "pairs")
plot.tmvn_fit <- function(x, variables = NULL, type = c("trace", "pairs"), ask = NULL, ...) {
  validate_fit(x)
  require_draws(x, "x")
  chosen <- plot_variables(x, variables)
  asked <- !missing(type)
  if (!is.character(type) || length(type) == 0 || anyNA(type) ||
      !all(type %in% c("trace", "pairs"))) {
    abort("`type` must be \"trace\", \"pairs\" or both, not ", describe(type), ".")
  }
  if ("pairs" %in% type && length(chosen) < 2) {
    if (asked) abort("`type = \"pairs\"` needs at least two `variables`, not ", length(chosen), ".")
    type <- setdiff(type, "pairs")
  }
  pages <- ("trace" %in% type) * ceiling(length(chosen) / TRACE_PANELS) + ("pairs" %in% type)
  if (is.null(ask)) ask <- pages > 1 && grDevices::dev.interactive()
  if (!(is.logical(ask) && length(ask) == 1 && !is.na(ask))) {
    abort("`ask` must be TRUE or FALSE, not ", describe(ask), ".")
  }
  if (ask) {
    asking <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(asking), add = TRUE)
  }
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old), add = TRUE)
  colours <- chain_colours(dim(x$draws)[2])
  if ("trace" %in% type) {
    for (page in split(chosen, (seq_along(chosen) - 1L) %/% TRACE_PANELS)) {
      trace_page(x$draws, page, colours)
    }
  }
  if ("pairs" %in% type) {
    if (length(chosen) > PAIRS_VARIABLES) {
      message("the pairs plot shows the first ", PAIRS_VARIABLES, " of the ", length(chosen),
              " variables; choose others with `variables`.")
    }
    pairs_page(x$draws, utils::head(chosen, PAIRS_VARIABLES), colours)
  }
  invisible(x)
}

# Indices of the variables to plot.
plot_variables <- function(fit, variables) {
  names <- dimnames(fit$draws)$variable
  d <- length(names)
  if (is.null(variables)) return(seq_len(min(d, TRACE_PANELS)))
  if (length(variables) == 0) abort("`variables` must name at least one variable.")
  if (is.character(variables)) {
    unknown <- setdiff(variables, names)
    if (length(unknown)) {
      abort("`variables` names ", paste0("\"", utils::head(unknown, 3), "\"", collapse = ", "),
            if (length(unknown) > 3) ", ..." else "", ", not among the fit's variables (",
            paste(utils::head(names, 3), collapse = ", "), if (d > 3) ", ..." else "", ").")
    }
    chosen <- match(variables, names)
  } else if (is.numeric(variables) && !is.object(variables)) {
    bad <- is.na(variables) | variables != round(variables) | variables < 1 | variables > d
    if (any(bad)) {
      abort("`variables` must be indices from 1 to ", d, " (or names), not ",
            format(variables[bad][1], digits = 17), ".")
    }
    chosen <- as.integer(variables)
  } else {
    abort("`variables` must be variable names or indices, not ", describe(variables), ".")
  }
  if (anyDuplicated(chosen)) abort("`variables` must not name a variable twice.")
  chosen
}

# One more hue than chains, so that the first and last are not neighbours
# on the colour wheel.
chain_colours <- function(chains) grDevices::hcl.colors(chains + 1, "Dark 3")[seq_len(chains)]

# Every k-th of n, so that at most `most` are left.
thinned <- function(n, most) seq(1L, n, by = max(1L, ceiling(n / most)))

every_kth <- function(rows, n) {
  k <- if (length(rows) > 1) rows[2] - rows[1] else 1L
  if (k == 1) "" else sprintf(" (every %s%s shown)", k, ordinal_suffix(k))
}

ordinal_suffix <- function(k) {
  if (k %% 100 %in% 11:13) return("th")
  c("th", "st", "nd", "rd", rep("th", 6))[k %% 10 + 1]
}

# A legend of the chains in the page's outer margin.
chain_legend <- function(colours, where = "top", ...) {
  if (length(colours) < 2) return(invisible())
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), cex = 1, new = TRUE)
  graphics::plot.new()
  graphics::legend(where, legend = paste("chain", seq_along(colours)), col = colours,
                   horiz = TRUE, bty = "n", cex = 0.85, ...)
}

trace_page <- function(draws, chosen, colours) {
  n <- dim(draws)[1]
  rows <- thinned(n, TRACE_POINTS)
  # mfrow shrinks text on pages of three panels or more; keep it legible.
  graphics::par(mfrow = c(length(chosen), 1), mar = c(3.2, 4.5, 0.5, 1), mgp = c(2, 0.7, 0),
                oma = c(0, 0, 2, 0), cex = if (length(chosen) > 2) 0.8 else 1)
  for (v in chosen) {
    # A single draw is a point: a line needs two.
    graphics::matplot(rows, matrix(draws[rows, , v], length(rows)),
                      type = if (length(rows) > 1) "l" else "p", lty = 1, pch = 20,
                      col = colours, xlab = paste0("iteration", every_kth(rows, n)),
                      ylab = dimnames(draws)$variable[v])
  }
  chain_legend(colours, lty = 1, lwd = 2)
}

pairs_page <- function(draws, chosen, colours) {
  n <- dim(draws)[1]
  chains <- dim(draws)[2]
  rows <- thinned(n, PAIRS_POINTS %/% chains)
  # Chains interleaved, so that the last one drawn does not hide the rest.
  points <- aperm(draws[rows, , chosen, drop = FALSE], c(2, 1, 3))
  points <- matrix(points, ncol = length(chosen), dimnames = list(NULL, dimnames(draws)$variable[chosen]))
  graphics::pairs(points, pch = 20, cex = 0.5, col = rep(colours, length(rows)),
                  oma = c(5, 3, 5, 3), gap = 0.3,
                  main = paste0("Pairs of draws", every_kth(rows, n)), cex.main = 1)
  chain_legend(colours, "bottom", pch = 20)
}
