#' Draw from a prepared sampler
#'
#' Runs `chains` independent chains of the random-direction Gibbs sampler and
#' returns their draws in the original coordinates.
#'
#' One iteration is a *sweep* of `sweep` moves of the native sampler (by
#' default `d`, one per variable), so a draw costs about what a sweep of
#' coordinate-wise Gibbs sampling costs; `burnin` and `thin` count sweeps.
#'
#' The native routine is called in batches. The arrays passed to one call
#' stay under `memory_limit` bytes, and for each problem the front end chooses,
#' by their cost, between recording every move of a batch and keeping every
#' `thin * sweep`-th, or calling once per kept draw. The draws do not depend on
#' that choice, on the batch size, on `progressr` progress reporting, or on the
#' `future` plan: they depend only on the seed.
#'
#' @section Reproducibility and parallel chains:
#' Each chain draws from its own L'Ecuyer-CMRG stream, made (as
#' [parallel::nextRNGStream()] makes them) from one draw of the session's
#' generator, so `set.seed(s)` fixes every chain. With the default
#' sequential `future` plan the chains run one after the other in this R
#' process; with any other plan they run through
#' [future.apply::future_lapply()] (with `future.seed = TRUE`): on local cores
#' (`future::plan(future::multisession)`), on a cluster
#' (`future::plan(future::cluster, workers = c("node1", "node2"))`), or
#' through a `future.batchtools` plan on a scheduler. The draws are the same
#' under every plan. Every chain's generator state travels in the result,
#' so [tmvn_continue()] resumes each chain exactly; the session's own
#' generator kind and state are left as they were, but for that one draw.
#'
#' Around every call of the native routine, R's generator is loaded from
#' `.Random.seed` and afterwards advanced past the uniforms the routine
#' consumed (see [sample_truncnorm_white]).
#'
#' @section Progress and interrupts:
#' Progress is reported through \pkg{progressr}, once per batch; it is shown
#' only when you enable a handler (for instance `progressr::handlers(global =
#' TRUE)`). An interrupt (Ctrl-C) while chains run in this R process returns
#' the draws made so far, with a warning saying how many; chains are cut to a
#' common length, and such a result cannot be continued. With a parallel plan
#' the workers are not interrupted and nothing is returned.
#'
#' @param sampler A `tmvn_sampler` from [tmvn_sampler()].
#' @param n Draws to keep per chain.
#' @param burnin Sweeps to run and discard first, per chain.
#' @param thin Keep every `thin`-th sweep.
#' @param chains Number of chains.
#' @param sweep Moves per sweep; default the dimension `d`.
#' @param memory_limit Bytes the arrays of one native call may take
#'   (default 64 MB).
#' @return A `tmvn_fit`: use `print()`, `summary()`, `plot()`, `as.matrix()`,
#'   [posterior::as_draws_array()] or [coda::as.mcmc.list()] on it, and
#'   [tmvn_continue()] to draw more. Its elements are `draws` (a
#'   `posterior` draws array: iteration x chain x variable), `chains` (each
#'   chain's final whitened `state`, `constraint_values` and generator
#'   state), `settings`, `time` (seconds) and `max_violation` (the largest
#'   `A x - b` over the returned draws, recomputed from scratch, or 0).
#' @seealso [tmvn_sampler()], [tmvn_continue()]
#' @export
#' @examples
#' S <- matrix(c(1, 0.8, 0.8, 1), 2)
#' s <- tmvn_sampler(mean = c(0, 0), sigma = S, A = rbind(c(1, 1)), b = 1,
#'                   lower = c(-1, -1))
#' set.seed(1)
#' fit <- tmvn_draw(s, n = 500, burnin = 100, chains = 2)
#' fit
#' summary(fit)
tmvn_draw <- function(sampler, n, burnin = 500, thin = 1, chains = 4, sweep = NULL,
                      memory_limit = 64 * 2^20) {
  check_sampler(sampler)
  n <- check_count(n, "n")
  settings <- check_settings(sampler, burnin = burnin, thin = thin, sweep = sweep,
                             chains = chains, memory_limit = memory_limit)
  plan <- plan_calls(sampler, settings, n)
  starts <- chain_starts(sampler, settings$chains)
  chains_in <- lapply(starts, function(z) {
    list(state = z, constraint_values = drop(sampler$W %*% z) - sampler$c, rng = NULL)
  })
  run_chains(sampler, chains_in, n, settings$burnin, settings, plan)
}

#' Continue the chains of a fit
#'
#' Resumes every chain exactly where it stopped, with the fit's thinning and
#' sweep, and returns the fit with the new draws appended. With the same seed,
#' `tmvn_continue(tmvn_draw(s, n1, ...), n2)` gives exactly the draws of
#' `tmvn_draw(s, n1 + n2, ...)`, also after the fit has been saved with
#' [saveRDS()] and read back in another R session. The session's own
#' generator is left untouched.
#'
#' @param fit A `tmvn_fit` from [tmvn_draw()] or [tmvn_continue()].
#' @param n Further draws per chain.
#' @return The `tmvn_fit` with `n` more draws per chain.
#' @export
#' @examples
#' s <- tmvn_sampler(mean = 0, sigma = matrix(1), lower = 1)
#' set.seed(2)
#' fit <- tmvn_draw(s, n = 200, chains = 2)
#' fit <- tmvn_continue(fit, n = 300)
#' posterior::ndraws(fit$draws)
tmvn_continue <- function(fit, n) {
  if (!inherits(fit, "tmvn_fit")) abort("`fit` must be a tmvn_fit from tmvn_draw(), not ", describe(fit), ".")
  n <- check_count(n, "n")
  if (!isTRUE(fit$resumable)) {
    abort("`fit` was interrupted and its chains were cut to a common length, ",
          "so they cannot be resumed exactly; draw anew with tmvn_draw().")
  }
  plan <- plan_calls(fit$sampler, fit$settings, n)
  more <- run_chains(fit$sampler, fit$chains, n, 0L, fit$settings, plan)
  more$draws <- bind_iterations(fit$draws, more$draws)
  more$settings$n <- fit$settings$n + more$settings$n
  more$settings$burnin <- fit$settings$burnin
  more$time$elapsed <- fit$time$elapsed + more$time$elapsed
  more$time$chains <- fit$time$chains + more$time$chains
  more$max_violation <- max(fit$max_violation, more$max_violation)
  more
}

check_sampler <- function(sampler) {
  if (!inherits(sampler, "tmvn_sampler")) {
    abort("`sampler` must be a tmvn_sampler from tmvn_sampler(), not ", describe(sampler), ".")
  }
}

check_settings <- function(sampler, burnin, thin, sweep, chains, memory_limit) {
  ok <- is.numeric(memory_limit) && length(memory_limit) == 1 && !is.na(memory_limit) &&
    memory_limit > 0
  if (!ok) abort("`memory_limit` must be a positive number of bytes, not ", describe(memory_limit), ".")
  settings <- list(
    burnin = check_count(burnin, "burnin", min = 0),
    thin = check_count(thin, "thin"),
    sweep = if (is.null(sweep)) as.integer(sampler$d) else check_count(sweep, "sweep"),
    chains = check_count(chains, "chains"),
    memory_limit = as.double(memory_limit)
  )
  if (as.double(settings$thin) * settings$sweep > .Machine$integer.max) {
    abort("`thin` x `sweep` moves between kept draws must fit a 32-bit integer.")
  }
  settings
}

# How one chain calls the native routine. .C hands the routine a fresh copy
# of every argument and returns the copies; fresh memory costs more than the
# copying (page faults), so the cost of a call is counted in doubles passed.
# Per kept draw, recording every move passes thin * sweep * d doubles of
# samples, plus a share of the fixed arguments (directions and rates
# dominate) of the call; one call per kept draw passes all the fixed
# arguments every time. The cheaper is chosen.
#
# A recording call's samples buffer is sized a few times the fixed
# arguments, so that their copy is amortised, but kept to 2 MB: beyond that
# their share is small, and a bigger buffer only takes more memory.
plan_calls <- function(s, settings, n) {
  d <- s$d
  m <- nrow(s$W)
  k <- ncol(s$directions)
  moves <- as.double(settings$thin) * settings$sweep
  fixed <- 2 * d + 2 * m + d * k + m * k
  call_overhead <- 1000  # a .C call's own cost, in doubles passed
  budget <- floor(settings$memory_limit / 8) - fixed  # doubles left for samples
  if (budget < d) {
    abort(sprintf("`memory_limit` is too small: one call of the sampler needs %.1f MB for its arrays.",
                  8 * (fixed + d) / 2^20))
  }
  per_draw <- moves * d
  buffer <- min(max(4 * fixed, 2^17), 2^18, budget)
  per_call <- min(n, floor((buffer - d) / per_draw) + 1,
                  floor(.Machine$integer.max / moves),
                  floor((.Machine$integer.max / d - 1) / moves) + 1)
  per_call <- max(1, per_call)
  record_cost <- per_draw + (fixed + call_overhead) / per_call
  single_cost <- fixed + call_overhead + d
  if (record_cost <= single_cost) {
    mode <- "record"
    # Batches of equal size: every call copies the whole buffer.
    per_call <- ceiling(n / ceiling(n / per_call))
  } else {
    mode <- "single"
    per_call <- max(1, ceiling(n / 100))   # draws between progress reports
  }
  list(mode = mode, per_call = as.integer(per_call), moves = moves,
       burnin_chunk = min(.Machine$integer.max, max(moves * per_call, 1e5)))
}

run_chains <- function(sampler, chains_in, n, burnin, settings, plan) {
  burnin_moves <- as.double(burnin) * settings$sweep
  steps <- ceiling(burnin_moves / plan$burnin_chunk) + ceiling(n / plan$per_call)
  progress <- progressr::progressor(steps = length(chains_in) * steps)
  # Seen by later chains in this process when an interrupt stopped one.
  stopped <- new.env()
  stopped$now <- FALSE
  started <- proc.time()[["elapsed"]]
  # New chains get their streams; resumed ones carry theirs, and then the
  # session's generator is not touched at all.
  fresh <- which(vapply(chains_in, function(chain) is.null(chain$rng), NA))
  if (length(fresh)) {
    seeds <- chain_seeds(length(chains_in))
    for (j in fresh) chains_in[[j]]$rng <- seeds[[j]]
  }
  args <- list(sampler = sampler, n = n, burnin_moves = burnin_moves, plan = plan,
               progress = progress, stopped = stopped)
  # Every chain brings its own generator state, so the plan cannot change
  # the draws. In this process the chains run directly: the machinery of
  # future costs more than drawing a small problem.
  results <- if (inherits(future::plan(), "sequential")) {
    keeping_session_rng(lapply(chains_in, function(chain) do.call(run_chain, c(list(chain), args))))
  } else {
    # future.seed = TRUE only tells future that the chains draw random
    # numbers; each sets its own state first.
    do.call(future.apply::future_lapply,
            c(list(chains_in, run_chain), args,
              list(future.seed = TRUE, future.globals = FALSE, future.packages = "talvenor")))
  }
  elapsed <- proc.time()[["elapsed"]] - started
  assemble_fit(sampler, results, n, burnin, settings, plan, elapsed)
}

# One chain: burn-in, then n kept draws. The chain's record (state, constraint
# values, generator state, draws kept) is replaced as a whole after each
# call, so an interrupt leaves it consistent with the draws it holds.
run_chain <- function(chain, sampler, n, burnin_moves, plan, progress, stopped) {
  started <- proc.time()[["elapsed"]]
  set_rng_state(chain$rng)
  d <- sampler$d
  directions <- as.vector(sampler$directions)
  rates <- as.vector(sampler$rates)
  moves <- plan$moves
  draws <- matrix(NA_real_, n, d)
  kept <- 0L
  violation <- 0
  interrupted <- FALSE
  # Fresh memory costs more than copying here, so every recording call is
  # handed this one buffer, of the largest batch (.C copies it, and keeps
  # its dimensions: one column a recorded state).
  buffer <- matrix(0, d, if (plan$mode == "record") (plan$per_call - 1) * moves + 1 else 1)
  advance <- function(from, n_burnin, n_samples) {
    out <- call_white(from$state, from$constraint_values, directions, rates,
                      as.integer(n_burnin), as.integer(n_samples),
                      if (n_samples > 0) buffer else double(0))
    list(state = out$state, constraint_values = out$constraint_values,
         rng = get_rng_state(), samples = out$samples)
  }
  # A chain started after another was interrupted in this process stops
  # before its first move.
  if (stopped$now) interrupted <- TRUE else tryCatch({
    left <- burnin_moves
    while (left > 0) {
      step <- min(left, plan$burnin_chunk)
      chain <- advance(chain, step, 0)[c("state", "constraint_values", "rng")]
      left <- left - step
      report(progress)
    }
    while (kept < n) {
      batch <- min(plan$per_call, n - kept)
      if (plan$mode == "record") {
        # Record from the first kept state on; keep every moves-th one.
        out <- advance(chain, moves - 1, (batch - 1) * moves + 1)
        Z <- out$samples[, seq(1, by = moves, length.out = batch), drop = FALSE]
      } else {
        Z <- matrix(0, d, batch)
        out <- chain
        for (i in seq_len(batch)) {
          out <- advance(out, moves - 1, 1)
          Z[, i] <- out$samples
        }
      }
      draws[kept + seq_len(batch), ] <- unwhiten_columns(sampler, Z)
      violation <- max(violation, largest_violation(sampler, Z))
      chain <- out[c("state", "constraint_values", "rng")]
      kept <- kept + batch
      report(progress)
    }
  }, interrupt = function(e) {
    stopped$now <- TRUE
    interrupted <<- TRUE
  })
  list(chain = chain, draws = draws, kept = kept, violation = violation,
       interrupted = interrupted, elapsed = proc.time()[["elapsed"]] - started)
}

# The largest A x - b over whitened draws given one a column (0 when none
# is positive), recomputed from them: with x = mean + T z it is
# (A T) z - (b - A mean), whose rows are those of W and c before scaling.
# Rows that can never bind were dropped with W. A slice of draws at a time,
# so that the products stay small.
largest_violation <- function(s, Z) {
  m <- nrow(s$W)
  if (m == 0 || ncol(Z) == 0) return(0)
  rows <- s$W * s$row_scale
  bound <- s$c * s$row_scale
  slice <- max(1, floor(2^18 / m))
  if (ncol(Z) <= slice) return(max(0, rows %*% Z - bound))
  worst <- 0
  for (start in seq(1, ncol(Z), by = slice)) {
    cols <- start:min(ncol(Z), start + slice - 1)
    worst <- max(worst, rows %*% Z[, cols, drop = FALSE] - bound)
  }
  worst
}

# A progress update runs the user's handlers, and an interrupt raised inside
# a handler would bypass the chain's own handler; held back until the update
# is done, it lands in the chain, which keeps its draws.
report <- function(progress) suspendInterrupts(progress())

assemble_fit <- function(sampler, results, n, burnin, settings, plan, elapsed) {
  kept <- vapply(results, function(r) r$kept, 0L)
  interrupted <- any(vapply(results, function(r) r$interrupted, NA))
  use <- seq_along(results)
  if (interrupted) {
    use <- which(kept > 0)
    length_kept <- if (length(use)) min(kept[use]) else 0L
    warning(sprintf(paste0("drawing was interrupted: returning %d draw%s per chain from %d of %d ",
                           "chain%s (%d were asked for)."),
                    length_kept, if (length_kept == 1) "" else "s", length(use), length(results),
                    if (length(results) == 1) "" else "s", n), call. = FALSE)
    n <- length_kept
  }
  if (length(use) == 0) use <- 1L
  arr <- empty_draws(n, length(use), sampler$variables)
  violation <- 0
  for (j in seq_along(use)) {
    kept_draws <- results[[use[j]]]$draws[seq_len(n), , drop = FALSE]
    arr[, j, ] <- kept_draws
    # A chain cut short returns fewer draws than it checked.
    violation <- max(violation, if (interrupted) {
      largest_violation(sampler, whiten_columns(sampler, kept_draws))
    } else {
      results[[use[j]]]$violation
    })
    results[[use[j]]]$draws <- NULL
  }
  structure(list(
    draws = as_draws_class(arr),
    sampler = sampler,
    chains = lapply(results[use], function(r) r$chain),
    settings = c(list(n = as.integer(n)), settings[c("burnin", "thin", "sweep")],
                 list(chains = length(use), memory_limit = settings$memory_limit,
                      mode = plan$mode)),
    time = list(elapsed = elapsed, chains = vapply(results[use], function(r) r$elapsed, 0)),
    max_violation = violation,
    resumable = !interrupted
  ), class = "tmvn_fit")
}

# Draws arrays are built in the form posterior gives them, so that posterior
# needs no further copy.
empty_draws <- function(n, chains, variables) {
  array(NA_real_, dim = c(n, chains, length(variables)),
        dimnames = list(iteration = as.character(seq_len(n)),
                        chain = as.character(seq_len(chains)),
                        variable = variables))
}

as_draws_class <- function(arr) structure(arr, class = c("draws_array", "draws", "array"))

# The draws of `later` after those of `earlier`, chain by chain: what
# posterior::bind_draws(along = "iteration") gives, at a fraction of its cost.
bind_iterations <- function(earlier, later) {
  n1 <- dim(earlier)[1]
  n2 <- dim(later)[1]
  out <- empty_draws(n1 + n2, dim(earlier)[2], dimnames(earlier)$variable)
  out[seq_len(n1), , ] <- unclass(earlier)
  out[n1 + seq_len(n2), , ] <- unclass(later)
  as_draws_class(out)
}
