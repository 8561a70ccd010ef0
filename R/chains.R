# Running chains: each in one call of the binding, one after the other in
# this R process or in parallel through future. A chain's record is its
# whitened `state`, its `constraint_values` and its generator state `rng`;
# whatever stops it, the record returned is where the chain stands after the
# draws returned (after an interrupt, possibly some moves further on).

# Runs every chain from its record: `burnin` sweeps, then `n` draws of `thin`
# sweeps of `sweep` moves each. Returns one result per chain (see
# run_chain()); the session's generator is left as it was.
run_chains <- function(sampler, records, n, burnin, settings) {
  moves <- settings$thin * settings$sweep
  burnin_moves <- as.double(burnin) * settings$sweep
  # Runs too short to show progress do without a progressor, and one chain
  # runs here under any plan: neither changes the draws, and both cost more
  # than a step of a Gibbs loop.
  total <- length(records) * (burnin_moves + as.double(n) * moves)
  job <- list(sampler = sampler, n = n, burnin_moves = burnin_moves, moves = moves,
              sweep = settings$sweep,
              progress = if (total >= PROGRESS_MIN_MOVES *
                               min(1, getOption("talvenor.progress_seconds", PROGRESS_SECONDS) /
                                        PROGRESS_SECONDS)) {
                progressr::progressor(steps = length(records) * PROGRESS_STEPS)
              })
  keeping_session_rng(if (length(records) == 1 || inherits(future::plan(), "sequential")) {
    # In this process the chains run directly: the machinery of future costs
    # more than drawing a small problem.
    if (is.null(job$progress)) {
      # A run this short is over in milliseconds: an interrupt simply stops
      # it, and nothing of it is returned.
      lapply(records, run_one, job = job)
    } else {
      run_in_turn(records, job)
    }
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
# the binding's calls leaves the chain being run as it came. Either way the
# later chains do not start. One catch spans the whole loop, so that no
# moment between chains is left unguarded.
run_in_turn <- function(records, job) {
  results <- vector("list", length(records))
  j <- 0L
  tryCatch(
    while (j < length(records)) {
      results[[j + 1L]] <- run_one(records[[j + 1L]], job)
      j <- j + 1L
      if (results[[j]]$interrupted) break
    },
    interrupt = function(e) NULL)
  for (i in seq_along(records)) {
    if (is.null(results[[i]])) results[[i]] <- not_run(records[[i]], length(job$sampler$variables))
  }
  results
}

run_one <- function(record, job) {
  run_chain(record, job$sampler, job$n, job$burnin_moves, job$moves, job$sweep, job$progress)
}

not_run <- function(record, d) {
  list(record = record, draws = matrix(0, 0, d), violation = -Inf, interrupted = TRUE, elapsed = 0)
}

# Progress steps per chain: each chain reports the share of its moves made.
PROGRESS_STEPS <- 1000L
# Fewer moves than this take milliseconds: no progress is reported.
PROGRESS_MIN_MOVES <- 1e5

# One chain: its moves and its draws in the original coordinates (`draws`,
# one a row) from the binding, the largest constraint violation of the
# draws checked (`violation`), and the chain's new record.
run_chain <- function(record, sampler, n, burnin_moves, moves, sweep, progress) {
  started <- proc.time()[["elapsed"]]
  reported <- 0L
  # Progress handlers see the chain's generator in .Random.seed and must not
  # move it. They run as calling handlers, which see none of the handlers
  # established since, the binding's interrupt catch among them: an
  # interrupt taken inside one would jump past the chain. So interrupts wait
  # until the handlers are done and are taken here, inside the catch.
  on_progress <- function(share) {
    steps <- as.integer(floor(share * PROGRESS_STEPS)) - reported
    if (steps > 0) {
      reported <<- reported + steps
      seed <- get_rng_state()
      on.exit(set_rng_state(seed))
      suspendInterrupts(progress(amount = steps))
    }
  }
  w <- sampler$white
  set_rng_state(record$rng)
  out <- native_chain(record$state, record$constraint_values, sampler$directions,
                      sampler$rates, burnin_moves, moves, n,
                      to_original = sampler$covariance$to_original, mean = sampler$mean,
                      check = list(w$rows, w$bounds, w$scale, check_every(sampler, moves)),
                      on_progress = if (!is.null(progress)) on_progress,
                      mixture = if (!is.null(sampler$df)) list(as.double(sampler$df), sweep))
  record <- list(state = out$state, constraint_values = out$constraint_values,
                 rng = get_rng_state())
  if (!out$interrupted && !is.null(progress)) {
    suspendInterrupts(progress(amount = PROGRESS_STEPS - reported))
  }
  list(record = record, draws = from_subspace(sampler, out$draws), violation = out$violation,
       interrupted = out$interrupted, elapsed = proc.time()[["elapsed"]] - started)
}

# Recomputing the constraint values of a draw costs m d, which next to a
# draw of a few moves is much: the draws checked are spaced so that the
# check costs at most this share of the moves (m + d + 100 a move, roughly),
# every draw when that is cheap enough.
CHECK_SHARE <- 0.02

check_every <- function(s, moves) {
  m <- nrow(s$white$rows)
  as.integer(min(.Machine$integer.max,
                 max(1, ceiling(m * s$dim / (CHECK_SHARE * moves * (100 + s$dim + m))))))
}
