# Runs the package's testthat suite against the installed package and ends
# with one plain summary line; exits non-zero on any failure or error.
# Usage: Rscript scripts/run-testthat.R [FILTER]  (FILTER: a regular expression)
# With TALVENOR_CBOUNDSCHECK=true, .C checks every argument for writes past
# its ends.
if (identical(Sys.getenv("TALVENOR_CBOUNDSCHECK"), "true")) options(CBoundsCheck = TRUE)
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[[1]] else NULL
results <- as.data.frame(testthat::test_dir(
  "tests/testthat", package = "talvenor", load_package = "installed",
  filter = filter, reporter = "summary", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
quit(status = if (failed > 0) 1 else 0)
