# Small problems for the front end's tests.

ar1 <- function(d, rho) rho^abs(outer(seq_len(d), seq_len(d), "-"))

# A correlated 3-D Gaussian cut by five half-spaces (m > d).
polytope_sampler <- function(...) {
  A <- rbind(c(1, 1, 0), c(-1, 0.5, 0), c(0, -1, 1), c(0.3, 0, -1), c(1, -1, 1))
  tmvn_sampler(mean = c(0.2, -0.1, 0), sigma = ar1(3, 0.6), A = A,
               b = c(1, 0.8, 1.2, 0.7, 1.5), ...)
}

draws_of <- function(fit) unclass(fit$draws)

# Evaluates `code` with progress reporting switched on (and shown nowhere),
# calling `on_update` at every progress update.
with_progress_counted <- function(code, on_update) {
  progressr::with_progress(
    withCallingHandlers(code, progression = function(p) on_update()),
    handlers = progressr::handler_void(), enable = TRUE)
}
