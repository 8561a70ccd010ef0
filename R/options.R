# The package's options, each read here and nowhere else, with its default
# and its check; what each does is told in the package's help (see
# talvenor-package.R, section Options). Calls base R only.

# getOption("talvenor.progress_seconds"): the interval, in seconds, between
# a chain's progress reports, PROGRESS_SECONDS unless set (native.R).
# Smaller than PROGRESS_SECONDS it also lowers the length of run above which
# progress is shown (0: every run shows it), so that a test can see the
# reports of a short run.
progress_seconds <- function() number_option("talvenor.progress_seconds", PROGRESS_SECONDS)

# getOption("talvenor.ranked_draws"): how many draws, over all variables,
# print() and summary() may rank for the rank-normalised R-hat and bulk ESS
# (see fit_diagnostics()).
ranked_draws <- function() number_option("talvenor.ranked_draws", RANKED_DRAWS)

# An option that holds a single number, 0 or more: its value, or `default`.
number_option <- function(name, default) {
  value <- getOption(name, default)
  if (!is.numeric(value) || length(value) != 1 || is.na(value) || value < 0) {
    abort("option `", name, "` must be a single number, 0 or more, not ", describe(value), ".")
  }
  as.double(value)
}
