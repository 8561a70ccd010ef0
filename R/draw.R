#' Draw from a prepared sampler
#'
#' Runs `chains` independent chains, of the random-direction Gibbs sampler
#' or of exact Hamiltonian Monte Carlo, and returns their draws in the
#' original coordinates.
#'
#' A chain's draws are successive states of a Markov chain whose invariant
#' law is the restricted one: they are correlated, not independent, and the
#' first chains' states depend on the start until burn-in has worn it off.
#' `print(fit)` gives the worst R-hat and the smallest effective sample size;
#' when they are poor (R-hat above 1.01, ESS below 100 a chain), draw more with
#' [tmvn_continue()], or try other `directions` in [tmvn_sampler()]. A fit
#' that mixes poorly is also warned of (see Warnings of poor mixing).
#'
#' A Gibbs iteration is a *sweep* of `sweep` moves of the native sampler (by
#' default `d`, one per variable), so a draw costs about what a sweep of
#' coordinate-wise Gibbs sampling costs; an HMC iteration is one
#' trajectory. `burnin` and `thin` count iterations.
#'
#' @section Engines:
#' \describe{
#'   \item{`"gibbs"`}{The native random-direction Gibbs sampler: each move
#'     redraws the point along a direction of the sampler's set (see
#'     [tmvn_sampler()], Directions).}
#'   \item{`"hmc"`}{Exact Hamiltonian Monte Carlo (Pakman and Paninski,
#'     2014) on the whitened problem: each iteration draws a fresh momentum
#'     and follows the exact trajectory `z cos t + p sin t`, reflecting off
#'     each face it hits, for a travel time drawn uniformly from
#'     `[pi/4, 3 pi/4]` (a quarter period, which maps an unrestricted point
#'     to an independent one, spread so that no periodic orbit locks in).
#'     It needs no tail approximation, so it stays exact however far out the
#'     region lies. A bounce costs `O(m + d)`: each face's column of the
#'     Gram matrix of the whitened rows, with the face's row, is computed
#'     the first time the face is hit and kept in a cache of the larger of
#'     256 MiB and three times the rows' size, within 2 GiB, which holds
#'     every face of a region of up to `2 d` faces (to `d = 6688`), or of
#'     `m (m + d)` doubles within 256 MiB; with more faces, the slots of faces not hit lately are given
#'     over to the faces hit, whose column then costs `O(m d)` once more.
#'     The cache is not part of the sampler: it is kept, while the sampler
#'     lives, for the later calls on it (a Gibbs-within-Gibbs loop of
#'     `tmvn_continue(tmvn_update(fit, ...), n = 1)` makes each column
#'     once, not once a step), at most four samplers' at a time; a sampler
#'     read back, or a chain run in another process, makes its own.
#'     An iteration that hits more than `10^6` faces
#'     (a region too thin for trajectories) leaves the chain where it was,
#'     with a warning.}
#'   \item{`"inversion"`}{Not asked for, but taken for a sampler of
#'     independent coordinates (see [tmvn_sampler()], Independent
#'     coordinates): every draw is exact and independent of the others and
#'     of where the chain stood, so `burnin` and `thin`, which would change
#'     nothing, are not run. Any other `method` asked of such a sampler, or a
#'     `sweep`, runs a chain on the same law instead.}
#'   \item{`"auto"` (the default)}{Prices each engine before choosing it.
#'     A probe of 15 HMC iterations tells what an HMC draw costs, its bounces
#'     included; it is capped at the bounces that would cost 1000 Gibbs
#'     draws (at least 1000), and an HMC whose probe passes that cap, or
#'     whose iterations bounce near the cap at which an iteration is refused
#'     (5% of `10^6`), is not chosen: a refused iteration leaves the chain
#'     where it was, which biases the law. Then a pilot of the engine whose
#'     draws cost less (two chains of 100 draws after 25 of burn-in, fewer
#'     in a run of fewer than 3200 iterations, one from the first chain's
#'     start and one from a second, dispersed start), and of the other
#'     engine while it could still win, each on streams of their own after
#'     the chains' streams. A pilot whose two chains disagree (R-hat above
#'     1.1 over the variables it looks at) has not mixed, and loses to one
#'     that has; otherwise auto keeps the engine with more effective draws
#'     per second on a cost model of each engine measured on this package's
#'     machines. The choice is fixed by the seed, not by the machine's load;
#'     `fit$engine$reason` and `print(fit)` say which engine ran and why. A
#'     run too short for pilots to pay (both engines' pilots, their R code
#'     included, would cost more than a quarter of the run) gets HMC unless
#'     its draws cost more than 3 times
#'     Gibbs's (unpiloted, a Gibbs chain may not move at all). An HMC draw
#'     is priced with its bounces' Gram columns where the cache has no
#'     slot for every face. Giving `sweep` asks for Gibbs. A run whose chains take more than 10 times
#'     (and more than a second) what the model predicted says so in
#'     a message.}
#' }
#' Gibbs chains that may meet the far tail (a region 5 or more standard
#' deviations from the mean, or a start from which some move's interval
#' lies wholly beyond 10) draw those moves exactly (see [tmvn_sampler()],
#' Far tails), and `fit$engine$far_tail[1]` counts them. Other Gibbs
#' chains run the library's own loop, and count how often its moves draw
#' from its far-tail approximation (every 32 moves, and at the first move
#' of a call, it works out the line interval at the chain's point of one
#' direction, taken in a fixed sequence through the set with no
#' generator), and warn when more than 1% would (once at least 50 have been
#' looked at; once for a fit and its continuations). `bench/engines.R`
#' prints both engines' and auto's effective draws per second on
#' polytopes, cones, an orthant, order cones, a thin slab, a thin wedge and
#' faces far from the mean.
#' Each chain runs inside one call of the package's R binding, which drives
#' the native routine on the sampler's arrays without copying them and writes
#' every kept draw straight into the result.
#'
#' @section Reproducibility and parallel chains:
#' Each chain draws from its own L'Ecuyer-CMRG stream, made (as
#' [parallel::nextRNGStream()] makes them) from one draw of the session's
#' generator, so `set.seed(s)` fixes every chain; `seed = s` roots them in
#' `s` itself and leaves the session's generator exactly as it was (its
#' `.Random.seed`, or its absence, included), so the same `seed` gives the
#' same draws. With the default
#' sequential `future` plan the chains run one after the other in this R
#' process; with any other plan they run through
#' [future.apply::future_lapply()]: on local cores
#' (`future::plan(future::multisession)`), on a cluster
#' (`future::plan(future::cluster, workers = c("node1", "node2"))`), or
#' through a `future.batchtools` plan on a scheduler. The draws are the same
#' under every plan, and so is the session's generator afterwards: its kind
#' and state are left as they were, but for that one draw. The further
#' chains' dispersed starts come from substreams of their own streams.
#' Every chain's generator state travels in the result, so [tmvn_continue()]
#' resumes each chain exactly.
#'
#' @section Constraint values:
#' A chain is its point and its generator state. Its constraint values (how
#' far the point lies inside each face) are derived from the point where
#' the chain starts or resumes, then carried from move to move by the
#' native routine, whose increments round; the chain derives them anew
#' before that rounding can add up to `1e-9` standard deviations (every
#' move, far out in the tail), and in any case every so many moves, at a
#' small cost beside the moves' own (0.8% and 4.5% of the time in two
#' runs at `d = 2000`, `m = 4000` over 100 draws, the derivation at the
#' start included; `bench/refresh.R`). Values that
#' rounding puts a hair outside a face, within `1e-9` plus 16 roundings at
#' the size of the point and the bound, count as on it. `max_violation` is
#' the largest of the values the chain carries at its returned draws, in the
#' units of `A x - b`: within that tolerance of `A x - b` recomputed from
#' the draws (`bench/drift.R` prints both, on the hard cases: a t with 0.2
#' degrees of freedom, a start `1e18` out, a face `1.24e7` standard
#' deviations from the mean).
#'
#' @section Progress and interrupts:
#' Progress is reported through \pkg{progressr}, about every tenth of a
#' second while a chain runs; it is shown only when you enable a handler (for
#' instance `progressr::handlers(global = TRUE)`). An interrupt (Ctrl-C)
#' while chains run in this R process stops them within a few milliseconds
#' and returns the draws made so far, with a warning saying how many; chains
#' are cut to a common length (a continued fit keeps all its chains, with
#' their earlier draws), and such a result cannot be continued. With a
#' parallel plan the workers are not interrupted and nothing is returned.
#'
#' @param sampler A `tmvn_sampler` from [tmvn_sampler()].
#' @param n Draws to keep per chain.
#' @param burnin Iterations to run and discard first, per chain.
#' @param thin Keep every `thin`-th iteration.
#' @param chains Number of chains.
#' @param sweep Moves per Gibbs sweep; default the dimension `d`.
#' @param memory_limit Deprecated, and no longer used: the native routine
#'   works on the sampler's arrays in place, without buffers to bound. Kept
#'   so that calls which give it still run: it is checked, and a warning of
#'   class `"deprecatedWarning"` says it is ignored.
#' @param method The engine: `"auto"` (the default), `"gibbs"` or `"hmc"`
#'   (see Engines; `"inversion"` is taken for independent coordinates).
#'   [tmvn_continue()] and [tmvn_update()] keep the fit's.
#' @param seed `NULL` (the default), or a whole number that roots the
#'   chains' streams in place of a draw from the session's generator, which
#'   is then left untouched (see Reproducibility and parallel chains).
#' @return A `tmvn_fit`: use `print()`, `summary()`, `plot()`, `as.matrix()`,
#'   [posterior::as_draws_array()] or [coda::as.mcmc.list()] on it, and
#'   [tmvn_continue()] to draw more. Its elements are `draws` (an array:
#'   iteration x chain x variable, named by variable only, which
#'   [posterior::as_draws_array()] turns into a `posterior` draws array),
#'   `chains` (each chain's final whitened `state` and generator state
#'   `rng`, and `tails = "exact"` for a Gibbs chain that draws its far-tail
#'   moves exactly), `settings` (with `method`, the engine), `engine` (why it was
#'   chosen, `reason`, and what it met: the Gibbs moves made, or HMC
#'   iterations, as `moves` (burn-in included; after an interrupt, those the
#'   chains made before it; for exact draws, the draws); as `far_tail`, the far-tail moves and the Gibbs
#'   moves looked at for them, or for chains that draw them exactly, how
#'   many there were and 0; the faces HMC hit, `bounces`, and its
#'   iterations refused, `refused`), `time` (seconds) and `max_violation` (the largest
#'   `A x - b` over every returned draw, or 0 when all lie inside; see
#'   Constraint values). A fit of a sampler split into independent blocks
#'   (see [tmvn_sampler()], Independent blocks) has as `method` the one
#'   asked of its blocks, and in place of `chains` and `engine`, `parts`:
#'   each block's fit, with its own engine and statistics, its draws left in
#'   the fit's own.
#' @seealso [tmvn_sampler()], [tmvn_continue()]
#' @references
#' Pakman, A. and Paninski, L. (2014). Exact Hamiltonian Monte Carlo for
#' truncated multivariate Gaussians. *Journal of Computational and
#' Graphical Statistics*, 23(2), 518--542.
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
                      memory_limit = NULL, method = "auto", seed = NULL) {
  refuse_unmade(sampler, "sampler", "tmvn_sampler")
  validate_sampler(sampler)
  n <- check_count(n, "n")
  method <- check_choice(method, "method", METHODS)
  seed <- check_seed(seed)
  warn_memory_limit(memory_limit)
  fit <- if (is_blocked(sampler)) {
    draw_blocks(sampler, n, burnin, thin, chains, sweep, method, seed)
  } else {
    draw_sampler(sampler, n, burnin, thin, chains, sweep, method, seed)
  }
  warn_mixing(fit)
  seal(fit)
}

# tmvn_draw() of one sampler, its arguments but the sampler checked; the
# chains' streams are `seeds` when given (a block's), else rooted by `seed`.
draw_sampler <- function(sampler, n, burnin, thin, chains, sweep, method, seed, seeds = NULL) {
  # Independent coordinates are drawn exactly, unless a chain is asked for.
  exact <- is_independent(sampler)
  if (exact && (method != "auto" || !is.null(sweep))) {
    sampler <- joint_sampler(sampler)
    exact <- FALSE
  }
  if (!exact) sampler <- settle_start(sampler)
  settings <- check_settings(sampler, burnin = burnin, thin = thin, sweep = sweep, chains = chains)
  if (method == "hmc" && !is.null(sweep)) abort("`sweep` applies to method = \"gibbs\" only.")
  if (!exact) check_start_rows(sampler, settings$chains)
  check_draws_memory(n, settings$chains, length(sampler$variables))
  seeds <- seeds %||% chain_seeds(settings$chains, seed)
  if (exact) {
    starts <- rep(list(independent_start(sampler)), settings$chains)
    choice <- list(method = "inversion",
                   reason = "independent coordinates")
  } else {
    starts <- chain_starts(sampler, seeds)
    # One cache for the pilots and the chains run here.
    cache <- if (method != "gibbs") hmc_cache(sampler)
    choice <- choose_method(method, sampler, starts, seeds, settings, n, !is.null(sweep), cache)
  }
  settings$method <- choice$method
  if (choice$method != "gibbs") settings$sweep <- 1L
  tails <- choice$method == "gibbs" && isTRUE(choice$tails)
  records <- Map(function(z, rng) {
    if (tails) list(state = z, rng = rng, tails = "exact") else list(state = z, rng = rng)
  }, starts, seeds)
  fit <- draw_fit(sampler, records, n, settings, reason = choice$reason,
                  cache = if (!exact) cache)
  say_overrun(fit, choice$draw_ns,
              settings$chains * (settings$burnin + as.double(fit$settings$n) * settings$thin))
  warn_engine(fit)
  fit
}

#' Continue the chains of a fit
#'
#' Resumes every chain exactly where it stopped, from its point and its
#' generator state, with the fit's thinning and sweep, and returns the fit
#' with the new draws appended. The result is fixed by the fit: the same bit
#' for bit, also after the fit has been saved with [saveRDS()] and read
#' back in another R session. With the same seed,
#' `tmvn_continue(tmvn_draw(s, n1, ...), n2)` continues the chains of
#' `tmvn_draw(s, n1 + n2, ...)` on the same streams; their draws agree to
#' rounding (a resumed chain derives its constraint values from its point,
#' where the longer run carried them: see [tmvn_draw()], Constraint
#' values), within `1e-10` on the package's tests. Every chain carries its
#' own generator state, so the session's generator is not touched: its kind
#' and `.Random.seed` are as they were, under any `future` plan.
#'
#' A run of fewer than `10^5` moves in all (a step of a Gibbs loop) runs in
#' this R process under any `future` plan, in one call of the binding: the
#' workers would cost more than drawing it, and the draws are the same.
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
#' dim(fit$draws)
tmvn_continue <- function(fit, n) {
  more <- continue_any(fit, n)
  warn_mixing(more, held = dim(.subset2(fit, "draws"))[1L])
  seal(more)
}

# tmvn_continue() but for the warning of poor mixing, which a blocked fit
# leaves to the whole fit, not its parts: the lean path where it applies,
# else the general one.
continue_any <- function(fit, n) {
  more <- .Call(C_continue_lean, native$sample_white, fit, n, native$constants,
                progress_seconds())
  if (is.null(more)) return(continue_fit(fit, n))
  if (inherits(more, "tmvn_fit")) {
    # Only a fit that has met the far tail, or refused HMC iterations, has
    # anything to warn of.
    engine <- .subset2(more, "engine")
    if (.subset2(engine, "far_tail")[1] > 0 || sum(.subset2(engine, "refused")) > 0) {
      warn_engine(more, fit$engine)
    }
    return(more)
  }
  # Interrupted: the chains' results, cut to a common length as any run's.
  results <- more$results
  for (j in seq_along(results)) if (is.null(results[[j]])) results[[j]] <- not_run(fit$chains[[j]])
  settings <- c(fit$settings[c("thin", "sweep", "chains", "method")], list(burnin = 0L))
  more <- new_fit(fit$sampler, results, more$draws, dim(fit$draws)[1], as.integer(n), settings,
                  more$elapsed, fit$engine$reason)
  more <- append_fit(fit, more)
  warn_engine(more, fit$engine)
  more
}

# tmvn_continue() by the general path: any run, under any plan.
continue_fit <- function(fit, n) {
  if (inherits(fit, "tmvn_fit")) refuse_cut(fit)
  validate_fit(fit)
  n <- check_count(n, "n")
  if (is_blocked(fit$sampler)) return(continue_blocks(fit, n))
  check_draws_memory(n, fit$settings$chains, length(fit$sampler$variables),
                     held = dim(fit$draws)[1])
  more <- draw_fit(fit$sampler, fit$chains, n,
                   c(fit$settings[c("thin", "sweep", "chains", "method")], list(burnin = 0L)),
                   before = fit$draws, reason = fit$engine$reason)
  more <- append_fit(fit, more)
  warn_engine(more, fit$engine)
  more
}

# tmvn_draw()'s `memory_limit`, which scripts written for earlier versions
# still give: nothing uses it, but a bad value is still an error, and any
# value is warned of by name, so that such a script runs on and its author
# learns why the argument does nothing.
warn_memory_limit <- function(memory_limit) {
  if (is.null(memory_limit)) return(invisible())
  ok <- is.numeric(memory_limit) && length(memory_limit) == 1 && !is.na(memory_limit) &&
    memory_limit > 0
  if (!ok) abort("`memory_limit` must be a positive number of bytes, not ", describe(memory_limit), ".")
  warning(warningCondition(
    "`memory_limit` is no longer used (it is deprecated): the chains work on the sampler's arrays in place.",
    class = "deprecatedWarning"))
}

check_settings <- function(sampler, burnin, thin, sweep, chains) {
  settings <- list(
    burnin = check_count(burnin, "burnin", min = 0),
    thin = check_count(thin, "thin"),
    sweep = if (is.null(sweep)) as.integer(sampler$dim) else check_count(sweep, "sweep"),
    chains = check_count(chains, "chains")
  )
  if (as.double(settings$thin) * settings$sweep > .Machine$integer.max) {
    abort("`thin` x `sweep` moves between kept draws must fit a 32-bit integer.")
  }
  if (as.double(settings$burnin) * settings$sweep > 2^53) {
    abort("`burnin` x `sweep` moves of burn-in must be at most 2^53.")
  }
  settings
}
