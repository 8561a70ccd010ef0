# The memory benchmarks' fresh processes: each case runs as R code in a
# process of its own, with this session's libraries, so that its peak
# resident memory is its own. The code may call peak(), the process's peak
# resident memory so far (VmHWM) in bytes, and prints its figures on its
# last line, which child_figures() returns as numbers.
PEAK <- '
peak <- function() {
  line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  1024 * as.numeric(gsub("[^0-9]", "", line))
}
'

child_figures <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(PEAK, code), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  as.numeric(strsplit(out[length(out)], " ")[[1]])
}
