# The package's options, each read here and nowhere else, with its default
# and its check; what each does is told in the package's help (see
# talvenor-package.R, section Options). Calls base R only.

# getOption("talvenor.progress_seconds"): the interval, in seconds, between
# a chain's progress reports, PROGRESS_SECONDS unless set (native.R). Smaller
# than PROGRESS_SECONDS it also lowers
# the length of run above which progress is shown (0: every run shows it),
# so that a test can see the reports of a short run.
progress_seconds <- function() {
  seconds <- getOption("talvenor.progress_seconds", PROGRESS_SECONDS)
  if (!is.numeric(seconds) || length(seconds) != 1 || is.na(seconds) || seconds < 0) {
    abort("option `talvenor.progress_seconds` must be a single number, 0 or more, not ",
          describe(seconds), ".")
  }
  as.double(seconds)
}

# getOption("talvenor.ranked_draws"): how many draws, over all variables,
# print() and summary() may rank for the rank-normalised R-hat and bulk ESS
# (see fit_diagnostics()).
ranked_draws <- function() {
  draws <- getOption("talvenor.ranked_draws", RANKED_DRAWS)
  if (!is.numeric(draws) || length(draws) != 1 || is.na(draws) || draws < 0) {
    abort("option `talvenor.ranked_draws` must be a single number, 0 or more, not ",
          describe(draws), ".")
  }
  as.double(draws)
}
