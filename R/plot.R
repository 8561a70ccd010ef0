# Pictures of a fit: traces, rank histograms, autocorrelations and pairs.

# Most iterations a trace line shows (about a plot's width in pixels) and
# most points a pairs plot shows; beyond them what is drawn is thinned
# evenly, which the page says.
TRACE_POINTS <- 1000L
PAIRS_POINTS <- 4000L

# Variables a page of traces, rank histograms or autocorrelations, and the
# number shown by default; most variables in a pairs plot (beyond that its
# panels are too small to read, and take minutes to draw).
PAGE_VARIABLES <- 4L
PAIRS_VARIABLES <- 8L

# Bins of a rank histogram, at most, and draws a chain expected in each, at
# least: fewer and a uniform histogram looks ragged by chance alone.
RANK_BINS <- 20L
RANK_BIN_DRAWS <- 10L

# Chains given a column each in rank histograms; with more, the columns get
# too narrow to read and the chains' histograms are drawn as overlaid steps.
RANK_COLUMNS <- 5L

# The autocorrelations are shown to half again the lag where the chains'
# mean first falls below ACF_SMALL, but to at least ACF_LAGS lags and at
# most half the chain (further lags are estimated from too few pairs).
ACF_SMALL <- 0.05
ACF_LAGS <- 20L

PLOT_TYPES <- c("trace", "rank", "acf", "pairs")

#' Plot a fit: traces, rank histograms, autocorrelations and pairs
#'
#' Draws, for the chosen variables, one or more kinds of diagnostic plot,
#' one colour a chain, each kind on its own page(s) of at most four
#' variables; on an interactive device R waits before each new page.
#'
#' * `"trace"`: each variable against the iteration. When a chain has more
#'   draws than a plot has room for, every k-th is drawn and the page says
#'   so, with the largest correlation between neighbouring draws: a thinned
#'   trace of a slowly mixing chain can look like noise. `"acf"` shows that
#'   correlation lag by lag.
#' * `"rank"`: rank histograms (Vehtari et al. 2021). The draws of all
#'   chains are ranked together, and each chain gets a histogram of its
#'   ranks; when the chains sample the same law every histogram is flat,
#'   about the dashed line. A chain stuck high or low, or wider or narrower
#'   than the others, shows as a slope, a hump or a trough. (With more than
#'   five chains the histograms are overlaid as steps.)
#' * `"acf"`: each chain's autocorrelation against the lag, from 0 to
#'   somewhat past the lag where it dies out, from all the draws.
#' * `"pairs"`: the draws of every pair of variables (at most the first
#'   eight).
#'
#' By default the variables shown are the (at most) four that [print()]
#' ranks worst, by turns the largest R-hat and the smallest bulk ESS, from
#' the same figures (see [tmvn_fit-methods]); the page says which and why.
#' A fit with four variables or fewer shows them all. The fit itself is
#' never changed.
#'
#' For other layouts, \pkg{bayesplot} takes the fit's draws as
#' [posterior::as_draws_array()] gives them (see the examples).
#'
#' @param x A `tmvn_fit` with draws.
#' @param variables The variables to plot: names (as in
#'   `dimnames(x$draws)$variable`) or indices. Default: the four that
#'   `print(x)` ranks worst (all of them when there are four or fewer).
#' @param type One or more of `"trace"`, `"rank"`, `"acf"` and `"pairs"`,
#'   drawn in that order; default `c("trace", "pairs")`. A pairs plot needs
#'   two variables or more (the default leaves it out for one); `"acf"`
#'   needs at least four draws a chain.
#' @param ask Whether to wait for the user before each new page; default
#'   when more than one page is drawn on an interactive device.
#' @param ... Unused.
#' @return `x`, invisibly.
#' @seealso [tmvn_fit-methods]
#' @references
#' Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and Bürkner, P.-C.
#' (2021). Rank-normalization, folding, and localization: an improved
#' R-hat for assessing convergence of MCMC. *Bayesian Analysis*, 16(2),
#' 667--718.
#' @export
#' @examples
#' s <- tmvn_sampler(mean = c(0, 0, 0), sigma = diag(3), A = rbind(c(1, 1, 1)), b = 0)
#' set.seed(5)
#' fit <- tmvn_draw(s, n = 500, chains = 3)
#' plot(fit, type = "trace")
#' plot(fit, type = c("rank", "acf"))
#' plot(fit, variables = c("x[1]", "x[3]"), type = "pairs")
#'
#' if (requireNamespace("bayesplot", quietly = TRUE)) {
#'   draws <- posterior::as_draws_array(fit)
#'   print(bayesplot::mcmc_trace(draws, pars = c("x[1]", "x[2]")))
#'   print(bayesplot::mcmc_rank_hist(draws, pars = "x[1]"))
#' }
plot.tmvn_fit <- function(x, variables = NULL, type = c("trace", "pairs"), ask = NULL, ...) {
  validate_fit(x)
  require_draws(x, "x")
  asked <- !missing(type)
  if (!is.character(type) || length(type) == 0 || anyNA(type) || !all(type %in% PLOT_TYPES)) {
    abort("`type` must be one or more of \"trace\", \"rank\", \"acf\" and \"pairs\", not ",
          describe(type), ".")
  }
  type <- intersect(PLOT_TYPES, type)
  chosen <- plot_variables(x, variables)
  if ("pairs" %in% type && length(chosen$index) < 2) {
    if (asked) abort("`type = \"pairs\"` needs at least two `variables`, not ", length(chosen$index), ".")
    type <- setdiff(type, "pairs")
  }
  n <- dim(x$draws)[1]
  if ("acf" %in% type && n < 4) {
    abort("`type = \"acf\"` needs at least 4 draws a chain; `x` has ", n, ".")
  }
  if (is.null(ask)) {
    per_page <- ceiling(length(chosen$index) / PAGE_VARIABLES)
    pages <- length(setdiff(type, "pairs")) * per_page + ("pairs" %in% type)
    ask <- pages > 1 && grDevices::dev.interactive()
  }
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
  pages <- split(chosen$index, (seq_along(chosen$index) - 1L) %/% PAGE_VARIABLES)
  if ("trace" %in% type) for (page in pages) trace_page(x$draws, page, colours, chosen$why)
  if ("rank" %in% type) for (page in pages) rank_page(x$draws, page, colours, chosen$why)
  if ("acf" %in% type) {
    lags <- acf_lags(x$draws, chosen$index)
    for (page in pages) acf_page(x$draws, page, colours, chosen$why, lags)
  }
  if ("pairs" %in% type) {
    if (length(chosen$index) > PAIRS_VARIABLES) {
      message("the pairs plot shows the first ", PAIRS_VARIABLES, " of the ", length(chosen$index),
              " variables; choose others with `variables`.")
    }
    pairs_page(x$draws, utils::head(chosen$index, PAIRS_VARIABLES), colours, chosen$why)
  }
  invisible(x)
}

# The variables to plot: their indices, and why they were chosen (a line
# for the page, empty when the user named them).
plot_variables <- function(fit, variables) {
  names <- dimnames(fit$draws)$variable
  d <- length(names)
  if (is.null(variables)) return(worst_variables(fit))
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
  list(index = chosen, why = character())
}

# The variables print() ranks worst, taken by turns from its largest R-hats
# and its smallest bulk ESS, and the lines saying so with their figures.
worst_variables <- function(fit) {
  names <- dimnames(fit$draws)$variable
  d <- length(names)
  diag <- fit_diagnostics(fit)
  r <- diag$rhat_ranking$variable
  e <- diag$ess_ranking$variable
  # With too many draws to rank, print() gives the screen's own figures.
  kinds <- if (diag$ranked == 0) c("split R-hat", "batch-means ESS") else c("R-hat", "bulk ESS")
  if (d <= PAGE_VARIABLES) {
    if (length(r) + length(e) == 0) return(list(index = seq_len(d), why = character()))
    return(list(index = seq_len(d), why = sprintf(
      "All %d variables. Largest %s: %s; smallest %s: %s", d, kinds[1],
      figures(diag$rhat_ranking, 1, names, rhat_text), kinds[2],
      figures(diag$ess_ranking, 1, names, ess_text))))
  }
  if (length(r) + length(e) == 0) {
    return(list(index = seq_len(PAGE_VARIABLES),
                why = sprintf(paste0("The first %d of %d variables: R-hat and ESS need at least 4 ",
                                     "draws a chain, and variables that move"), PAGE_VARIABLES, d)))
  }
  chosen <- integer()
  taken <- c(r = 0L, e = 0L)
  while (length(chosen) < PAGE_VARIABLES && (taken[["r"]] < length(r) || taken[["e"]] < length(e))) {
    for (kind in c("r", "e")) {
      from <- if (kind == "r") r else e
      if (length(chosen) == PAGE_VARIABLES || taken[[kind]] == length(from)) next
      taken[[kind]] <- taken[[kind]] + 1L
      chosen <- union(chosen, from[taken[[kind]]])
    }
  }
  why <- c(sprintf("The %d of %d variables that print() ranks worst, by the largest %s and the smallest %s",
                   length(chosen), d, kinds[1], kinds[2]),
           sprintf("%s: %s; %s: %s", kinds[1], figures(diag$rhat_ranking, taken[["r"]], names, rhat_text),
                   kinds[2], figures(diag$ess_ranking, taken[["e"]], names, ess_text)))
  list(index = chosen, why = why)
}

rhat_text <- function(x) sprintf("%.3f", x)
ess_text <- function(x) big(round(x))

# Whole numbers as people write them: 100,000, not 1e+05.
big <- function(x) formatC(x, format = "d", big.mark = ",")

# "x[3] 1.052, x[1] 1.020": the first k of a ranking.
figures <- function(ranking, k, names, text) {
  k <- min(k, length(ranking$variable))
  if (k == 0) return("NA")
  paste(names[ranking$variable[seq_len(k)]], text(ranking$value[seq_len(k)]), collapse = ", ")
}

# One more hue than chains, so that the first and last are not neighbours
# on the colour wheel.
chain_colours <- function(chains) grDevices::hcl.colors(chains + 1, "Dark 3")[seq_len(chains)]

# Every k-th of n, so that at most `most` are left.
thinned <- function(n, most) seq(1L, n, by = max(1L, ceiling(n / most)))

ordinal <- function(k) {
  suffix <- if (k %% 100 %in% 11:13) "th" else c("th", "st", "nd", "rd", rep("th", 6))[k %% 10 + 1]
  paste0(big(k), suffix)
}

# "every 25th of 100,000 draws a chain shown", or "" when all are.
shown_note <- function(rows, n) {
  k <- if (length(rows) > 1) rows[2] - rows[1] else 1L
  if (k == 1) "" else sprintf("every %s of %s draws a chain shown", ordinal(k), big(n))
}

# A page's outer margins keep, in lines of full-size text, room for its
# title and the lines saying why its variables were chosen above, and for
# a note and a legend of the chains below. They are set in inches: a
# line's height in `oma` shrinks with the text of many-panel layouts.
TITLE_LINES <- 2.2
WHY_LINES <- 1.1
BOTTOM_LINES <- 3

# The outer margins in inches (for par(omi)), with `below` lines more
# between the notes and the panels (an axis) and some at the sides.
page_margins <- function(why, below = 0, left = 0, right = 0) {
  c(BOTTOM_LINES + below, left, TITLE_LINES + WHY_LINES * length(why), right) * text_line()
}

text_line <- function() graphics::par("cin")[2]

# The page's title, why lines and note, and the legend of the chains,
# drawn over the whole page after its panels, in the outer margins they
# left free.
page_notes <- function(title, why, note, colours, ...) {
  graphics::par(fig = c(0, 1, 0, 1), omi = c(0, 0, 0, 0), mai = c(0, 0, 0, 0), cex = 1, new = TRUE)
  graphics::plot.new()
  graphics::plot.window(c(0, 1), c(0, 1), xaxs = "i", yaxs = "i")
  # From the page's top or bottom, in lines, to a user coordinate.
  line <- text_line() / graphics::par("din")[2]
  graphics::text(0.5, 1 - 0.85 * line, title, font = 2, cex = fitting(title, 1))
  for (i in seq_along(why)) {
    graphics::text(0.5, 1 - (0.95 + WHY_LINES * i) * line, why[i], cex = fitting(why[i], 0.8))
  }
  if (nzchar(note)) graphics::text(0.5, 1.75 * line, note, cex = fitting(note, 0.8))
  if (length(colours) > 1) {
    graphics::legend(0.5, 0.05 * line, legend = paste("chain", seq_along(colours)), col = colours,
                     horiz = TRUE, bty = "n", cex = 0.75, xjust = 0.5, yjust = 0, ...)
  }
}

# A name cut to fit `inches` at `cex` times the current text size, marked
# where it was cut.
shortened <- function(name, inches, cex = 1) {
  label <- name
  keep <- nchar(name)
  while (keep > 3 && graphics::strwidth(label, "inches", cex = cex) > inches) {
    keep <- keep - 1L
    label <- paste0(substr(name, 1, keep), "..")
  }
  label
}

# Text size at which a line fits the page's width (long variable names).
fitting <- function(text, cex) {
  width <- graphics::strwidth(text, units = "figure", cex = cex)
  if (width > 0.96) cex * 0.96 / width else cex
}

trace_page <- function(draws, chosen, colours, why) {
  n <- dim(draws)[1]
  rows <- thinned(n, TRACE_POINTS)
  note <- "iteration"
  shown <- shown_note(rows, n)
  if (nzchar(shown)) {
    neighbours <- vapply(chosen, function(v) lag_one(matrix(draws[, , v], n)), 0)
    note <- if (all(is.na(neighbours))) sprintf("iteration: %s", shown) else
      sprintf("iteration: %s; neighbouring draws correlate up to %.2f (see type = \"acf\")",
              shown, max(neighbours, na.rm = TRUE))
  }
  # mfrow shrinks text on pages of three panels or more; keep it legible.
  # Names head their panels, where long ones still fit.
  graphics::par(mfrow = c(length(chosen), 1), mar = c(1.6, 4, 1.2, 1), mgp = c(3, 0.6, 0),
                omi = page_margins(why), cex = if (length(chosen) > 2) 0.8 else 1)
  for (v in chosen) {
    # A single draw is a point: a line needs two.
    graphics::matplot(rows, matrix(draws[rows, , v], length(rows)),
                      type = if (length(rows) > 1) "l" else "p", lty = 1, pch = 20,
                      col = colours, xlab = "", ylab = "", xaxt = "n", las = 1)
    ticks <- graphics::axTicks(1)
    graphics::axis(1, at = ticks, labels = format_count(ticks))
    graphics::mtext(dimnames(draws)$variable[v], side = 3, line = 0.15, adj = 0, font = 2,
                    cex = 0.9 * graphics::par("cex"))
  }
  page_notes("Traces", why, note, colours, lty = 1, lwd = 2)
}

# The largest lag-1 autocorrelation of a variable's chains (n x chains).
lag_one <- function(x) {
  if (nrow(x) < 3) return(NA_real_)
  r <- vapply(seq_len(ncol(x)), function(j) {
    z <- x[, j] - mean(x[, j])
    if (all(z == 0)) NA_real_ else sum(z[-1] * z[-length(z)]) / sum(z^2)
  }, 0)
  if (all(is.na(r))) NA_real_ else max(r, na.rm = TRUE)
}

# Rank histograms: all chains' draws of a variable ranked together, and
# each chain's ranks binned alike; a variable a row, a chain a column.
rank_page <- function(draws, chosen, colours, why) {
  n <- dim(draws)[1]
  chains <- dim(draws)[2]
  bins <- max(1L, min(RANK_BINS, n %/% RANK_BIN_DRAWS))
  counts <- lapply(chosen, function(v) {
    ranks <- matrix(rank(draws[, , v], ties.method = "average"), n)
    bin <- pmin(ceiling(ranks * bins / (n * chains)), bins)
    matrix(vapply(seq_len(chains), function(j) tabulate(bin[, j], bins), double(bins)), bins)
  })
  top <- max(unlist(counts), 1)
  columns <- chains <= RANK_COLUMNS
  graphics::par(mfrow = c(length(chosen), if (columns) chains else 1), mar = c(0.4, 0.4, 0.4, 0.4),
                mgp = c(2, 0.5, 0), tcl = -0.3, omi = page_margins(why, 2, 4, 1),
                cex = if (length(chosen) > 2 || chains > 2) 0.8 else 1)
  edges <- seq(0, n * chains, length.out = bins + 1)
  for (i in seq_along(chosen)) {
    for (j in if (columns) seq_len(chains) else 1) {
      graphics::plot.new()
      graphics::plot.window(c(0, n * chains), c(0, top * 1.04), xaxs = "i", yaxs = "i")
      if (columns) {
        graphics::rect(edges[-(bins + 1)], 0, edges[-1], counts[[i]][, j], col = colours[j],
                       border = "white")
      } else {
        graphics::matlines(rep(edges, each = 2)[-c(1, 2 * (bins + 1))], counts[[i]][rep(seq_len(bins), each = 2), ],
                           lty = 1, col = colours)
      }
      graphics::abline(h = n / bins, lty = 2, col = "grey30")
      graphics::box(col = "grey60")
      if (j == 1) {
        graphics::axis(2, las = 1, lwd = 0, lwd.ticks = 1)
        name <- shortened(dimnames(draws)$variable[chosen[i]], graphics::par("pin")[2])
        graphics::mtext(name, side = 2, line = 2.6,
                        cex = graphics::par("cex"))
      }
      if (i == length(chosen)) {
        ticks <- pretty(c(0, n * chains), 3)
        ticks <- ticks[ticks > 0 & ticks < n * chains]
        graphics::axis(1, at = ticks, labels = format_count(ticks), lwd = 0, lwd.ticks = 1)
      }
      if (i == 1 && columns && chains > 1) {
        graphics::mtext(paste("chain", j), side = 3, line = 0.1, cex = 0.8 * graphics::par("cex"))
      }
    }
  }
  graphics::mtext("rank among all chains' draws", side = 1, line = 1.8, outer = TRUE,
                  cex = graphics::par("cex"))
  title <- "Rank histograms: flat, about the dashed line, when the chains agree"
  if (chains == 1) title <- "Rank histograms: with one chain they are flat whatever its mixing"
  page_notes(title, why, sprintf("%d bins, about %s draws each", bins, format(n / bins, digits = 3)),
             if (columns) character() else colours, lty = 1, lwd = 2)
}

# Lags to show: half again the last lag at which the chains' mean
# autocorrelation of any chosen variable first falls below ACF_SMALL.
acf_lags <- function(draws, chosen) {
  n <- dim(draws)[1]
  longest <- max(1L, n %/% 2)
  reach <- vapply(chosen, function(v) {
    # Chains that never move have no autocorrelation, and no say.
    mean_acf <- rowMeans(chain_acf(matrix(draws[, , v], n)), na.rm = TRUE)
    if (all(is.na(mean_acf))) return(0)
    small <- which(mean_acf < ACF_SMALL)
    if (length(small)) small[1] - 1 else n
  }, 0, USE.NAMES = FALSE)
  max(min(longest, ceiling(1.5 * max(reach))), min(ACF_LAGS, n - 1L))
}

# Autocorrelations at lags 0 .. n - 1, a column a chain; NaN for a chain
# that never moves.
chain_acf <- function(x) {
  apply(x, 2, function(chain) {
    ac <- autocovariance(chain)
    ac / ac[1]
  })
}

acf_page <- function(draws, chosen, colours, why, lags) {
  n <- dim(draws)[1]
  graphics::par(mfrow = c(ceiling(length(chosen) / 2), min(2L, length(chosen))),
                mar = c(3.2, 3.6, 1.6, 0.8), mgp = c(2, 0.6, 0), omi = page_margins(why),
                cex = if (length(chosen) > 2) 0.8 else 1)
  for (v in chosen) {
    rho <- chain_acf(matrix(draws[, , v], n))[seq_len(lags + 1), , drop = FALSE]
    low <- min(-0.1, rho, na.rm = TRUE)
    graphics::matplot(0:lags, rho, type = "l", lty = 1, lwd = 1.5, col = colours, ylim = c(low, 1),
                      xlab = "lag (draws)", ylab = "autocorrelation", las = 1)
    graphics::abline(h = 0, col = "grey50")
    graphics::title(shortened(dimnames(draws)$variable[v], graphics::par("pin")[1],
                              graphics::par("cex.main")), line = 0.4,
                    font.main = 1)
    if (all(is.na(rho))) graphics::text(lags / 2, 0.5, "never moves")
  }
  page_notes("Autocorrelation of each chain", why, "", colours, lty = 1, lwd = 2)
}

pairs_page <- function(draws, chosen, colours, why) {
  n <- dim(draws)[1]
  chains <- dim(draws)[2]
  rows <- thinned(n, PAIRS_POINTS %/% chains)
  # Chains interleaved, so that the last one drawn does not hide the rest.
  points <- aperm(draws[rows, , chosen, drop = FALSE], c(2, 1, 3))
  points <- matrix(points, ncol = length(chosen), dimnames = list(NULL, dimnames(draws)$variable[chosen]))
  # pairs() takes its outer margins in lines of the text its grid of
  # panels shrinks (by R's rule for mfrow): 0.83 for 2 x 2, 0.66 beyond.
  shrunk <- if (length(chosen) > 2) 0.66 else 0.83
  graphics::pairs(points, pch = 20, cex = 0.5, col = rep(colours, length(rows)),
                  oma = page_margins(why, 0.5, 3, 3) / (text_line() * shrunk) + c(0, 0, 2, 0),
                  gap = 0.3)
  page_notes("Pairs of draws", why, shown_note(rows, n), colours, pch = 20)
}
