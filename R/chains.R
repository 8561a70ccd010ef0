# Running chains: each in one call of the binding, one after the other in
# this R process or in parallel through future. A chain's record is its
# whitened `state`, its `constraint_values` and its generator state `rng`;
# whatever stops it, the record returned matches the draws returned.

# Runs every chain from its record: `burnin` sweeps, then `n` draws of `thin`
# sweeps of `sweep` moves each. Returns one result per chain (see
# run_chain()); the session's generator is left as it was.
run_chains <- function(sampler, records, n, burnin, settings) {
  moves <- settings$thin * settings$sweep
  job <- list(sampler = sampler, n = n, burnin_moves = as.double(burnin) * settings$sweep,
              moves = moves,
              progress = progressr::progressor(steps = length(records) * PROGRESS_STEPS))
  keeping_session_rng(if (inherits(future::plan(), "sequential")) {
    # In this process the chains run directly: the machinery of future costs
    # more than drawing a small problem.
    run_in_turn(records, job)
  } else {
    # Every chain sets its own generator state, so the plan cannot change
    # the draws; future.seed = TRUE only tells future that they draw.
    do.call(future.apply::future_lapply,
            c(list(records, run_chain), job,
              list(future.seed = TRUE, future.globals = FALSE, future.packages = "talvenor")))
  })
}

# The interrupt guard of chains run in this process. An interrupt inside a
# chain stops it with its draws so far; one that lands in R code between
# the binding's calls leaves the chain as it came. Either way the later
# chains do not start.
run_in_turn <- function(records, job) {
  results <- vector("list", length(records))
  stopped <- FALSE
  for (j in seq_along(records)) {
    if (!stopped) {
      results[[j]] <- tryCatch(do.call(run_chain, c(list(records[[j]]), job)),
                               interrupt = function(e) NULL)
    }
    if (is.null(results[[j]])) results[[j]] <- not_run(records[[j]], job$sampler$dim)
    stopped <- stopped || results[[j]]$interrupted
  }
  results
}

not_run <- function(record, d) {
  list(record = record, draws = matrix(0, 0, d), violations = double(0), interrupted = TRUE,
       elapsed = 0)
}

# Progress steps per chain: each chain reports the share of its moves made.
PROGRESS_STEPS <- 1000L

# One chain: its moves in the binding, then its draws in the original
# coordinates (`draws`, one a row), the largest constraint violation of each
# (recomputed from scratch), and the chain's new record.
run_chain <- function(record, sampler, n, burnin_moves, moves, progress) {
  started <- proc.time()[["elapsed"]]
  reported <- 0L
  # Progress handlers see the chain's generator in .Random.seed and must not
  # move it.
  on_progress <- function(share) {
    steps <- as.integer(floor(share * PROGRESS_STEPS)) - reported
    if (steps > 0) {
      reported <<- reported + steps
      seed <- get_rng_state()
      on.exit(set_rng_state(seed))
      progress(amount = steps)
    }
  }
  set_rng_state(record$rng)
  out <- native_chain(record$state, record$constraint_values, sampler$directions,
                      sampler$rates, burnin_moves, moves, n, on_progress)
  record <- list(state = out$state, constraint_values = out$constraint_values,
                 rng = get_rng_state())
  if (!out$interrupted) suspendInterrupts(progress(amount = PROGRESS_STEPS - reported))
  list(record = record, draws = unwhiten_columns(sampler, out$draws),
       violations = violations_of(sampler, out$draws), interrupted = out$interrupted,
       elapsed = proc.time()[["elapsed"]] - started)
}

# The largest A x - b of each whitened draw (one a column), recomputed from
# it: with x = mean + T z that is the white rows' (A T) z - (b - A mean)
# before their scaling. Rows that can never bind were left out of them. A
# slice of draws at a time, so that the products stay small.
violations_of <- function(s, Z) {
  w <- s$white
  if (nrow(w$rows) == 0 || ncol(Z) == 0) return(double(ncol(Z)))
  rows <- w$rows * w$scale
  bounds <- w$bounds * w$scale
  slice <- max(1, floor(2^18 / nrow(rows)))
  out <- double(ncol(Z))
  for (from in seq(1, ncol(Z), by = slice)) {
    cols <- from:min(ncol(Z), from + slice - 1)
    excess <- t(rows %*% Z[, cols, drop = FALSE] - bounds)
    out[cols] <- excess[cbind(seq_along(cols), max.col(excess, ties.method = "first"))]
  }
  out
}
