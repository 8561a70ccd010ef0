# The stored fixed-seed outputs of a fixed set of problems. Any change to
# the draw stream or to the rounding of a single operation shows up as a
# mismatch; regenerate with write_golden() only when such a change is
# deliberate.
golden_seed <- 20261221L

one_dimension <- function(lo, hi, x0) {
  list(state = x0, constraint_values = c(x0 - hi, lo - x0),
       directions = matrix(1), rates = matrix(c(1, -1), 2, 1))
}

golden_problems <- function() {
  list(
    "random polytope, d = 4, m = 9" = list(p = random_polytope(4, 9, 6, seed = 11), burnin = 5, n = 40),
    "random polytope, d = 8, m = 30" = list(p = random_polytope(8, 30, 16, seed = 12), burnin = 0, n = 30),
    "no constraints, d = 3" = list(p = random_polytope(3, 0, 3, seed = 13), burnin = 2, n = 20),
    "right tail" = list(p = one_dimension(12, 1e12, 13), burnin = 0, n = 20),
    "left tail, truncated" = list(p = one_dimension(-10.4, -10.1, -10.2), burnin = 0, n = 20),
    "start just outside" = list(p = one_dimension(1, 2, 2 + 1e-9), burnin = 0, n = 20)
  )
}

# Doubles are stored in C's hexadecimal notation, which is exact.
write_golden <- function(path) {
  problems <- golden_problems()
  lines <- unlist(lapply(names(problems), function(name) {
    g <- problems[[name]]
    got <- run_problem(g$p, g$burnin, g$n, golden_seed)
    unlist(lapply(c("state", "constraint_values", "samples"), function(field) {
      c(paste0("# ", name, ": ", field), sprintf("%a", got[[field]]))
    }))
  }))
  writeLines(lines, path)
}

read_golden <- function(path) {
  lines <- readLines(path)
  header <- startsWith(lines, "#")
  values <- split(lines, cumsum(header))
  out <- lapply(values, function(v) as.numeric(v[-1]))
  names(out) <- sub("^# ", "", lines[header])
  out
}
