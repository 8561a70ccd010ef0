# tmvn_sampler() as a whole on the random polytope of bench/starts.R at
# d = 1000, m = 2000 (mean outside, AR(1) 0.5): each run in a
# fresh R process, in turns with another installed version when a library
# holding it is named, so that both see the same load; medians of the runs.
#
# Usage: Rscript bench/sampler_time.R [OTHER_LIBRARY] (with the package
# installed, see bench/run.sh; for example, a library where an older commit
# was installed with scripts/install.sh)
other <- commandArgs(trailingOnly = TRUE)[1]
run <- function(library) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressMessages(library(talvenor))",
    "ar1 <- function(d) 0.5^abs(outer(seq_len(d), seq_len(d), '-'))",
    "set.seed(101); d <- 1000",
    "A <- matrix(stats::rnorm(2 * d * d), 2 * d)",
    "p <- list(mean = stats::rnorm(d), sigma = ar1(d), A = A, b = stats::runif(2 * d, 1, 2))",
    "started <- proc.time()[['elapsed']]",
    "s <- suppressWarnings(do.call(tmvn_sampler, p))",
    "cat(proc.time()[['elapsed']] - started, '\\n')"), script)
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                     env = paste0("R_LIBS=", library)))
}
this <- paste(.libPaths(), collapse = ":")
times <- replicate(3, c(this = run(this), other = if (!is.na(other)) run(other) else NA))
cat(sprintf("tmvn_sampler() at d = 1000, m = 2000: %.2f s (median of 3)", stats::median(times["this", ])))
if (!is.na(other)) {
  cat(sprintf("; with %s: %.2f s, %.1f times as long", other, stats::median(times["other", ]),
              stats::median(times["other", ]) / stats::median(times["this", ])))
}
cat("\n")
