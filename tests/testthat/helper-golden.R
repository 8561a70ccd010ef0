# The stored fixed-seed output. Any change to the draw stream or to the
# rounding of a single operation shows up as a mismatch; regenerate with
# write_golden() only when such a change is deliberate.
golden_seed <- 20261221L
golden_burnin <- 5L
golden_samples <- 40L

golden_problem <- function() random_polytope(d = 4, m = 9, n_directions = 6, seed = 11)

# Doubles are stored in C's hexadecimal notation, which is exact.
write_golden <- function(path) {
  got <- run_problem(golden_problem(), golden_burnin, golden_samples, golden_seed)
  lines <- unlist(lapply(c("state", "constraint_values", "samples"), function(field) {
    c(paste("#", field), sprintf("%a", got[[field]]))
  }))
  writeLines(lines, path)
}

read_golden <- function(path) {
  lines <- readLines(path)
  field <- cumsum(startsWith(lines, "#"))
  names <- sub("^# ", "", lines[startsWith(lines, "#")])
  values <- split(lines, field)
  out <- lapply(values, function(v) as.numeric(v[-1]))
  names(out) <- names
  out
}
