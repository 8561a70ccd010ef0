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

# Evaluates `code` and interrupts it (SIGINT to this process) at its `at`-th
# progress update, as Ctrl-C would.
interrupt_at <- function(code, at = 5) {
  updates <- 0
  with_progress_counted(code, function() {
    updates <<- updates + 1
    if (updates == at) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      for (i in seq_len(1e5)) NULL
    }
  })
}

# Original coordinates of whitened draws given one a row, written plainly:
# x_v = sum over u, in order, of z_u T_uv, then the mean added. The binding
# maps the draws it records this way, bit for bit.
oracle_unwhiten <- function(s, Z) {
  T_ <- s$covariance$to_original
  X <- Z
  for (v in seq_len(ncol(T_))) {
    sum <- 0
    for (u in seq_len(nrow(T_))) sum <- sum + Z[, u] * T_[u, v]
    X[, v] <- sum + s$mean[v]
  }
  X
}

# Evaluates `code` without its warnings of poor mixing: for the tests whose
# fits are short or thinly swept on purpose (streams, fixtures, errors,
# engine choices), where how well the chains mixed is not the question.
without_mixing_warnings <- talvenor:::without_mixing_warning

# Fits for the tests of what users do with them.
small_fit <- function(d = 3, n = 200, chains = 2, seed = 1) {
  s <- tmvn_sampler(mean = rep(0.2, d), sigma = ar1(d, 0.5), lower = rep(0, d))
  set.seed(seed)
  # Gibbs draws, whose folded R-hat happens to stay below the draws' own,
  # so that the screen's R-hat is posterior's basic one.
  without_mixing_warnings(tmvn_draw(s, n = n, chains = chains, burnin = 20, method = "gibbs"))
}

# The chains' sampler even of independent coordinates, which tmvn_sampler()
# draws exactly: for the tests of the chains on the simplest regions.
chain_sampler <- function(...) talvenor:::make_sampler(..., split = FALSE)

# A fit whose draws were interrupted before the first one.
empty_fit <- function() {
  s <- chain_sampler(mean = c(0, 0), sigma = diag(2), lower = c(0, 0))
  stopped <- list(kept = 0L, interrupted = TRUE, record = NULL, violation = 0, elapsed = 0)
  suppressWarnings(talvenor:::new_fit(s, rep(list(stopped), 4), talvenor:::new_draws(100L, 4L, s$variables),
                                      0L, 100L, list(burnin = 10L, thin = 1L, sweep = 2L, method = "gibbs"),
                                      0.1, "as asked"))
}

# `code` evaluated while a forked child interrupts this process a second
# in (a shell started by system() would signal at once): list(value, or
# "stopped" when the interrupt stopped the call; warned, its last warning).
# A call that ends first stops the child before it signals, and a signal on
# its way is taken here: none reaches the test runner.
interrupted_after_a_second <- function(code) {
  me <- Sys.getpid()
  job <- parallel::mcparallel({
    Sys.sleep(1)
    tools::pskill(me, tools::SIGINT)
  }, silent = TRUE)
  warned <- NULL
  stop_child <- function() {
    tools::pskill(job$pid, tools::SIGKILL)
    parallel::mccollect(job, wait = TRUE)
  }
  value <- tryCatch({
    v <- withCallingHandlers(code, warning = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
    stop_child()
    v
  }, interrupt = function(e) "stopped")
  # After an interrupt the child has signalled, or is stopped now; a second
  # signal cannot come.
  tryCatch(stop_child(), interrupt = function(e) NULL)
  list(value = value, warned = warned)
}
