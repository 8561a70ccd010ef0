# Whether chains run in this R process: one chain always does, and any
# number under the sequential plan.
in_process <- function(records) length(records) == 1 || inherits(future::plan(), "sequential")

# Running chains: each in one call of the binding, one after the other in
# this R process or in parallel through future. A chain's record is its
# whitened `state` and its generator state `rng`: its constraint values are
# derived from the state by the binding. Whatever stops a chain, the record
# returned is where it stands after the draws returned (after an interrupt,
# possibly some moves further on).

# Runs every chain from its record: `burnin` sweeps, then `n` draws of `thin`
# sweeps of `sweep` moves each. Chains run in this process write their
# draws into rows first_row + 1, ... of `draws`, the fit's iteration x chain
# x variable array, which nothing else may share; those run elsewhere
# return them (see draw_fit()). Returns one result per chain
# (see run_chain()); the session's generator is left as it was.
run_chains <- function(sampler, records, n, burnin, settings, draws, first_row = 0,
                       here = in_process(records), cache = NULL) {
  moves <- settings$thin * settings$sweep
  burnin_moves <- as.double(burnin) * settings$sweep
  # Runs too short to show progress do without a progressor, and one chain
  # runs here under any plan: neither changes the draws, and both cost more
  # than a step of a Gibbs loop.
  total <- length(records) * (burnin_moves + as.double(n) * moves) *
    draw_moves(sampler, settings$method)
  job <- list(sampler = sampler, n = n, burnin_moves = burnin_moves, moves = moves,
              sweep = settings$sweep, method = settings$method,
              progress = if (total >= PROGRESS_MIN_MOVES *
                               min(1, progress_seconds() / PROGRESS_SECONDS)) {
                progressr::progressor(steps = length(records) * PROGRESS_STEPS)
              })
  keeping_session_rng(if (here) {
    # In this process the chains run directly: the machinery of future costs
    # more than drawing a small problem.
    job$draws <- draws
    job$first_row <- first_row
    if (settings$method == "hmc") job$cache <- cache %||% hmc_cache(sampler)
    if (is.null(job$progress)) {
      # A run this short is over in milliseconds: an interrupt simply stops
      # it, and nothing of it is returned.
      results <- vector("list", length(records))
      for (j in seq_along(records)) {
        results[[j]] <- run_one(records[[j]], job, j)
        if (results[[j]]$interrupted) break
      }
      for (j in seq_along(records)) {
        if (is.null(results[[j]])) results[[j]] <- not_run(records[[j]])
      }
      results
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
      results[[j + 1L]] <- run_one(records[[j + 1L]], job, j + 1L)
      j <- j + 1L
      if (results[[j]]$interrupted) break
    },
    interrupt = function(e) NULL)
  for (i in seq_along(records)) {
    if (is.null(results[[i]])) results[[i]] <- not_run(records[[i]])
  }
  results
}

run_one <- function(record, job, j) {
  # In doubles: a large fit's offsets pass the integers' range.
  size <- as.double(dim(job$draws))
  run_chain(record, job$sampler, job$n, job$burnin_moves, job$moves, job$sweep, job$progress,
            list(job$draws, job$first_row + size[1] * (j - 1), size[1] * size[2]), job$method,
            job$cache)
}

not_run <- function(record) {
  list(record = record, kept = 0L, violation = -Inf, interrupted = TRUE, elapsed = 0, moves = 0)
}

# Progress steps per chain: each chain reports the share of its moves made.
PROGRESS_STEPS <- 1000L
# Fewer moves than this take milliseconds: no progress is reported.
PROGRESS_MIN_MOVES <- 1e5

# One chain: its moves (HMC iterations for method "hmc"), its draws in the
# original coordinates (in `target`, or else returned as `draws`, one a row)
# and how many (`kept`), the largest constraint violation over them
# (`violation`), the engine's statistics (see run_chain.cpp), the moves it
# made (`moves`) and the chain's new record.
run_chain <- function(record, sampler, n, burnin_moves, moves, sweep, progress, target = NULL,
                      method = "gibbs", cache = NULL, max_bounces = HMC_MAX_BOUNCES) {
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
  sampler <- chain_law(sampler, record)
  w <- sampler$white
  set_rng_state(record$rng)
  out <- if (method == "inversion") {
    # Elsewhere than in this process, into an array of the chain's own.
    own <- if (is.null(target)) double(as.double(n) * sampler$dim)
    drawn <- exact_chain(record, sampler, n, target %||% list(own, 0, n),
                         on_progress = if (!is.null(progress)) on_progress)
    if (!is.null(own)) drawn$draws <- matrix(own, n)[seq_len(drawn$kept), , drop = FALSE]
    drawn
  } else native_chain(record$state, list(w$rows, w$bounds, w$scale, w$lift), sampler$directions,
                      sampler$rates, burnin_moves, moves, n, map = original_map(sampler),
                      on_progress = if (!is.null(progress)) on_progress,
                      mixture = if (!is.null(sampler$df)) list(as.double(sampler$df), sweep),
                      target = target,
                      engine = if (method == "hmc") {
                        hmc_engine(cache %||% hmc_cache(sampler), max_bounces)
                      } else if (exact_tails(record)) {
                        TRUE
                      })
  # A chain of its own law keeps it (see chain_law()); one that has come to
  # draw its far-tail moves exactly goes on so.
  record$state <- out$state
  if (!is.null(out$exact_tail) && !is.na(out$exact_tail)) record$tails <- "exact"
  record$rng <- get_rng_state()
  if (!out$interrupted && !is.null(progress)) {
    suspendInterrupts(progress(amount = PROGRESS_STEPS - reported))
  }
  list(record = record, draws = out$draws, kept = out$kept, violation = out$violation,
       interrupted = out$interrupted, elapsed = proc.time()[["elapsed"]] - started,
       far_tail = out$far_tail, work = out$work, bounces = out$bounces, refused = out$refused,
       exact_tail = if (is.null(out$exact_tail) || is.na(out$exact_tail)) 0 else out$exact_tail,
       moves = out$moves)
}

# The sampler of a chain's own law: a chain given its own mean or bounds
# by tmvn_update() draws by them, its white bounds derived from them.
chain_law <- function(sampler, record) {
  if (is.null(record$mean) && is.null(record$b)) return(sampler)
  if (!is.null(record$mean)) sampler$mean <- record$mean
  if (!is.null(record$b)) sampler$constraints$b <- record$b
  sampler$white$bounds <- white_bounds(sampler)
  sampler
}
