# Warnings of poor mixing that reach a script, not only print(): what a
# fit's chains fail of the bars rstan and cmdstanr warn at, by the quick
# screen of R/diagnostics.R (one pass over the draws).

# R-hat above this, or an ESS below this many a chain, is poor mixing.
RHAT_BAR <- 1.01
ESS_BAR <- 100

# Fewer draws a chain than this are not judged. Below it the verdict says
# nothing a user can act on: a chain of 19 draws cannot reach an ESS of
# 100 but by antithetic luck, and its split halves of 9 give an R-hat that
# exceeds 1.01 for most perfectly independent draws. Gibbs-within-Gibbs
# loops, which continue fits of one draw a chain thousands of times, fall
# far below it and pay one comparison a call.
MIXING_MIN_DRAWS <- 20L

# rtmvn() says its draws are strongly correlated when the smallest ESS is
# below this share of the draws: ten draws worth less than one independent
# draw, so that standard errors of averages are over three times those of
# independent draws.
CORRELATED_SHARE <- 0.1

# The share of runs at their stationary law, with an ESS of ESS_BAR a
# chain or more, that may be warned of by chance. With thousands of
# variables, or one chain, the largest of many split R-hats exceeds 1.01
# for runs that have mixed well, so the bars a variable is held to are
# those chance allows: see mixing_bars().
MIXING_FALSE_ALARM <- 0.01

# The bars each variable's R-hat and ESS are held to, of a fit of `n`
# draws a chain, `chains` chains and `variables` variables, given the
# variables' screened ESS `ess`. Each variable has MIXING_FALSE_ALARM /
# variables of the false alarms, a quarter for each of four events: its
# draws' R-hat, its folded draws' R-hat, its ESS and the lower bound on its
# ESS that the R-hat's bar takes.
# - ESS. The batch-means estimate over the truth is about k / chisq(k),
#   k = batches - 1 a chain, so a run whose ESS is ESS_BAR a chain gives
#   an estimate below `low` times that bar with the quarter's chance. With
#   fewer draws a chain than ESS_BAR the bar is the plain one: so short a
#   chain cannot be shown to reach it.
# - R-hat. The split halves' means (2 chains of them) scatter about the
#   common mean by var / e, e the ESS of a half, so R-hat^2 is (h - 1) / h
#   plus chisq(2 chains - 1) / ((2 chains - 1) e) for h draws a half; e is
#   the larger of the bar's and the lower bound of the estimate, which
#   holds but with the quarter's chance. The bar is never below RHAT_BAR,
#   so well-mixed chains that disagree are still warned of.
mixing_bars <- function(ess, n, chains, variables) {
  alarm <- MIXING_FALSE_ALARM / (4 * max(1, variables))
  batches <- n %/% floor(sqrt(n))
  low <- (batches - 1) / stats::qchisq(alarm / chains, batches - 1, lower.tail = FALSE)
  ess_bar <- ESS_BAR * chains * if (n < ESS_BAR) 1 else low
  half_ess <- pmax(ESS_BAR * chains, low * ess, na.rm = TRUE) / (2 * chains)
  half <- n %/% 2
  spread <- stats::qchisq(alarm, 2 * chains - 1, lower.tail = FALSE) / (2 * chains - 1)
  list(rhat = pmax(RHAT_BAR, sqrt((half - 1) / half + spread / half_ess)), ess = ess_bar)
}

# The variables whose R-hat and ESS miss their bars (mixing_bars(), for a
# fit of `n` draws a chain and `variables` variables), each worst first
# (variables that never move, whose figures are NA, miss none): for the
# screen's vectors as for print()'s worst figures.
missed_bars <- function(rhat, ess, chains, n, variables = length(rhat)) {
  bars <- mixing_bars(ess, n, chains, variables)
  rhat_missed <- which(rhat > bars$rhat)
  ess_missed <- which(ess < bars$ess)
  list(rhat = rhat_missed[order(rhat[rhat_missed], decreasing = TRUE)],
       ess = ess_missed[order(ess[ess_missed])])
}

#' @name tmvn_draw
#' @rdname tmvn_draw
#' @section Warnings of poor mixing:
#' `tmvn_draw()` and [tmvn_continue()] warn, once a call, when a fit's
#' chains have not mixed: when a variable misses the bars rstan and
#' cmdstanr warn at, an R-hat above 1.01 or an effective sample size below
#' 100 a chain (400 for 4 chains), by more than chance allows. With many
#' variables, or one chain, the largest of the variables' split R-hats
#' exceeds 1.01 in runs that have mixed well (in 84% of runs of one chain
#' of 1000 independent draws at `d = 1000`, and in every run at 4000), and
#' a warning that fires on good runs teaches users to ignore it. So each
#' variable is held to bars that a run at its stationary law whose ESS is
#' 100 a chain misses, over all its `d` variables, in at most 1% of runs:
#' its R-hat to the largest that such a run gives by chance but with
#' probability 0.0025 / `d`, given the variable's ESS (taken at the lower
#' end of what its estimate allows, and at least 100 a chain), and never
#' below 1.01; its ESS to where the screen's estimate of an ESS of 100 a
#' chain falls with probability 0.0025 / `d` (30 to 50 a chain for chains
#' of 1000 draws), or to 100 a chain for chains of fewer than 100 draws,
#' which cannot show that they reach it. Measured (`bench/mixing_alarms.R`,
#' chains of 1000 draws, `d` from 10 to 4000, 1 to 4 chains): runs of
#' independent draws were warned of in none of 1,410 runs, where the plain
#' bars warned of 2% (`d = 10`) to 100% (`d = 4000`) of one-chain runs;
#' AR(1) chains whose ESS is 100 a chain in 10 of 2,310 runs (0.4%; at most
#' 1.0% on any row of at least 200 runs), against 99 to 100% by the plain
#' bars; a chain whose mean is off by half a standard deviation in one
#' variable in 95% (`d = 4000`, 2 chains) to 100% of runs, and chains that
#' crawl (AR(1) 0.999) in all. The figures are those of the quick screen
#' `print()` makes of every variable (the classic split R-hat, of the
#' draws and of the draws folded about their mean, and a batch-means ESS;
#' see [print.tmvn_fit()]), of all the draws the fit holds (a continued
#' fit's earlier ones too), and the warning names the worst variables with
#' their figures. A continuation is screened when it adds at least an eighth of
#' the draws the fit held, or takes them past a power of two (32, 64, 128,
#' ...), so that many short continuations of a long fit cost in proportion
#' to their own draws, not to those held. The screen costs one pass over the draws: 0.6% (Gibbs) to 1.4%
#' (HMC) of a run of 4 chains x 1000 draws at `d = 500`, about 10% of such
#' a run at `d = 2`, which takes 3 ms (`bench/mixing.R`). A fit with fewer
#' than 20 draws a chain is not judged: so short a chain cannot reach an
#' ESS of 100, and its R-hat is too noisy at 1.01 to tell a poorly mixing
#' chain from a good one; so a Gibbs-within-Gibbs loop of
#' `tmvn_continue(tmvn_update(fit, ...), n = 1)` (see [tmvn_update()]) is
#' never warned, and its steps pay one comparison (0.1% of a step at
#' `d = 500`).
#'
#' The warning has class `"talvenor_mixing_warning"`, so
#' `suppressWarnings(expr, classes = "talvenor_mixing_warning")` (R 4.0.0
#' and later) or a handler in [withCallingHandlers()] can silence or
#' catch it alone; `options(talvenor.warn_mixing = FALSE)` silences it for
#' the session, and the screen is not made.
NULL

# The variables of an iteration x chain x variable array of draws that miss
# their bars by the quick screen `screen` of them: the one verdict the
# warning and print() give.
screened_misses <- function(screen, draws) {
  missed_bars(screen$rhat, screen$ess, dim(draws)[2L], dim(draws)[1L], dim(draws)[3L])
}

# tmvn_draw()'s and tmvn_continue()'s hook: warns of `fit`'s poor mixing;
# `held` is the draws a chain it continues held.
warn_mixing <- function(fit, held = 0L) {
  # .subset2(): `$` on a classed object looks for a method first, which a
  # Gibbs loop's step of one draw would pay for nothing.
  total <- dim(.subset2(fit, "draws"))[1L]
  if (total < MIXING_MIN_DRAWS || !screened(held, total) || !mixing_warned()) return(invisible())
  chains <- dim(fit$draws)[2L]
  # Independent exact draws have nothing to mix.
  if (chains == 0 || fit$settings$method == "inversion") return(invisible())
  # Chains given a mean each (tmvn_update()) draw different laws: they are
  # not meant to agree.
  for (chain in fit$chains) if (!is.null(chain$mean) || !is.null(chain$b)) return(invisible())
  screen <- screen_draws(fit$draws)
  missed <- screened_misses(screen, fit$draws)
  if (!length(missed$rhat) && !length(missed$ess)) return(invisible())
  names <- dimnames(fit$draws)$variable
  figures <- function(of, values, format) {
    shown <- utils::head(of, 3)
    more <- length(of) - length(shown)
    paste0(paste(sprintf("%s (%s)", format(values[shown]), names[shown]), collapse = ", "),
           if (more > 0) sprintf(" and %s more", format_count(more)) else "")
  }
  found <- c(
    if (length(missed$rhat)) {
      paste("R-hat", figures(missed$rhat, screen$rhat, function(x) sprintf("%.3f", x)),
            "above", RHAT_BAR)
    },
    if (length(missed$ess)) {
      paste0("ESS ", figures(missed$ess, screen$ess, function(x) format_count(round(x))),
             " below ", format_count(ESS_BAR * chains),
             if (chains > 1) sprintf(" (%d a chain)", ESS_BAR))
    }
  )
  remedy <- if (!isTRUE(fit$resumable)) {
    "draw anew with tmvn_draw() and a larger `n`"
  } else if (fit$settings$method == "hmc") {
    "draw more with tmvn_continue(), or try method = \"gibbs\""
  } else {
    "draw more with tmvn_continue(), or try other `directions` in tmvn_sampler() or method = \"hmc\""
  }
  message <- sprintf(paste0("the chains have not mixed: %s, by the quick screen of %d draw%s a chain. ",
                            "Before relying on them, %s; print() gives the rank-normalised figures."),
                     paste(found, collapse = "; "), dim(fit$draws)[1L],
                     if (dim(fit$draws)[1L] == 1) "" else "s", remedy)
  warning(mixing_warning(message))
}

# Whether a continuation from `held` to `total` draws a chain is screened
# again: when it adds an eighth of the draws or more, or takes them past a
# power of two. The screen is a pass over all the draws, so screening every
# continuation would make a loop of short ones cost in proportion to the
# draws held. This way a screen prompted by the new draws costs at most
# nine times their count, and those prompted by powers of two cost at most
# four passes over the final draws in all.
screened <- function(held, total) {
  held < MIXING_MIN_DRAWS || total - held >= held / 8 || floor(log2(total)) > floor(log2(held))
}

# rtmvn()'s note: its one chain's draws, `n` of them with the smallest of
# `ess` (the columns' effective sample sizes, NULL when not computed), are
# strongly correlated.
warn_correlated <- function(ess, n, variables) {
  if (is.null(ess) || n < MIXING_MIN_DRAWS || !mixing_warned()) return(invisible())
  worst <- which.min(ess)
  if (!length(worst) || !(ess[worst] < CORRELATED_SHARE * n)) return(invisible())
  message <- sprintf(paste0("the draws are strongly correlated: the ESS of %s is %s of %s draws, so its ",
                            "average is as precise as that of %s independent draws. Draw a larger `n`, ",
                            "thin them (`thin`), or try method = \"hmc\"."),
                     variables[worst], format_count(round(ess[worst])), format_count(n),
                     format_count(round(ess[worst])))
  warning(mixing_warning(message, "talvenor_correlated_warning"))
}

# What the mixing warnings' option asks: TRUE unless it is FALSE.
mixing_warned <- function() {
  asked <- getOption("talvenor.warn_mixing", TRUE)
  if (!is.logical(asked) || length(asked) != 1 || is.na(asked)) {
    abort("option `talvenor.warn_mixing` must be TRUE or FALSE, not ", describe(asked), ".")
  }
  asked
}

mixing_warning <- function(message, subclass = NULL) {
  structure(class = c(subclass, "talvenor_mixing_warning", "warning", "condition"),
            list(message = message, call = NULL))
}

# Evaluates `expr` without its mixing warnings (a draw whose caller says
# what its draws are worth itself).
without_mixing_warning <- function(expr) {
  withCallingHandlers(expr, talvenor_mixing_warning = function(w) invokeRestart("muffleWarning"))
}

format_count <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)
