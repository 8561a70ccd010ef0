# The nested estimator of a region's probability, in the sampler's whitened
# coordinates, where the unconstrained law is N(0, I) (or the t) and every
# row has unit length once its lift is taken out. The region is
# {g(z) <= 0}, g(z) = max_i (w_i z - c_i), the largest slack in standard
# deviations; {g <= t} for t > 0 is the region with every face moved out by
# t. A ladder of levels t_1 > ... > t_K = 0 leads from the whole space to
# the region, each rung keeping about RUNG_SHARE of the previous one's
# mass; the probability is the product of the rungs' shares, each
# estimated from chains run on the rung above (Holmes-Diaconis-Ross with
# levels fixed beforehand, as in subset simulation; Au and Beck 2001,
# Gessner, Kanjilal and Hennig 2020).
#
# Two phases. A pilot of chains pooled on each rung chooses the levels (the
# RUNG_SHARE quantile of the pooled slacks), the engine, and how long the
# main run must be. The main run then climbs the fixed ladder with
# independent chains, each from its own exact draws of the unconstrained law
# to the region: the estimate is the product of the rungs' mean shares, and
# its standard error comes from the spread of the chains' shares, which
# holds whatever each chain's correlation, not the nominal binomial one.
#
# A conditional probability P(B | A) goes on up a second ladder, from the
# region A to A and B, with A's faces held where they are and B's moved.

# The share of a rung's mass the next rung keeps. With independent draws a
# ladder to P costs about log(P)^2 (1 - p) / (p log(p)^2) draws for a given
# relative error, least near p = 0.2 and 35% more at 0.5; correlated draws
# and the burn-in of each rung favour fewer rungs too.
RUNG_SHARE <- 0.25
# Replicates of the main run: the standard error's own error falls as
# 1 / sqrt(2 (chains - 1)), 13% with 32. With 20 the errors over 40 seeds of
# a pmvnorm row spread 1.22 standard errors, with 32 0.98 (and +-2 standard
# errors cover the truth in about 95% of runs).
NESTED_CHAINS <- 32L
# The pilot: chains pooled on each rung and their draws.
PILOT_CHAINS <- 8L
PILOT_RUNG_DRAWS <- 64L
# Draws a chain makes on each rung of the main run, at least, and how much
# of that it runs first and discards.
MIN_RUNG_DRAWS <- 64L
RUNG_BURNIN_SHARE <- 0.1
MIN_RUNG_BURNIN <- 4L
# A ladder longer than this is not climbed: P would be below about
# RUNG_SHARE^MAX_RUNGS, 1e-600.
MAX_RUNGS <- 1000L

# The rows `rows` of a sampler, as a sampler of that region alone, with
# `moved` (a logical over them) the rows a level moves out.
row_view <- function(s, rows, moved = rep(TRUE, length(rows))) {
  w <- s$white
  v <- s
  v$white <- list(rows = w$rows[rows, , drop = FALSE], bounds = w$bounds[rows],
                  scale = w$scale[rows], lift = w$lift[rows], kept = w$kept[rows])
  v$rates <- s$rates[rows, , drop = FALSE]
  lift <- w$lift[rows]
  v$ladder <- list(at_zero = w$bounds[rows], shift = ifelse(moved, lift, 0),
                   lines = list(w$rows[rows, , drop = FALSE] / lift, w$bounds[rows] / lift,
                                as.logical(moved), v$rates / lift, s$directions))
  v
}

# The view's sampler on the rung at `level`.
at_level <- function(v, level) {
  v$white$bounds <- v$ladder$at_zero + level * v$ladder$shift
  v
}

# For whitened draws (one a row) on the rung at `level` (Inf for the whole
# space), their slacks g and, for each, the share of its lines' mass that
# lies on the rung at `next` (see rung_shares.cpp): averaged, an estimate of
# the rung's share with less variance than the share of draws below `next`.
rung_shares <- function(v, Z, level, next_level = level) {
  out <- .Call(C_rung_shares, Z, v$ladder$lines, c(level, next_level), LINES_PER_DRAW, v$df)
  list(slack = out[[1]], share = out[[2]])
}

# Lines of the sampler's directions each draw's share is averaged over.
LINES_PER_DRAW <- 8L

# Exact draws of the unconstrained law, whitened, one a row.
free_draws <- function(s, n) {
  Z <- matrix(stats::rnorm(n * s$dim), n)
  if (!is.null(s$df)) Z <- Z * sqrt(s$df / stats::rchisq(n, s$df))
  Z
}

# A level midway between two of the pooled slacks, so that about `share`
# of them lie below it.
level_below <- function(g, share) {
  g <- sort(g)
  k <- max(1L, floor(share * length(g)))
  (g[k] + g[k + 1]) / 2
}

# One chain's draws on the rung at `level` from the whitened point `start`:
# the native chain's result, draws whitened.
rung_chain <- function(v, level, start, n, burnin, engine, cache) {
  r <- at_level(v, level)
  w <- r$white
  sweep <- if (engine == "gibbs") r$dim else 1L
  native_chain(start, list(w$rows, w$bounds, w$scale, w$lift), r$directions, r$rates,
               as.double(burnin) * sweep, sweep, n,
               mixture = if (!is.null(r$df)) list(as.double(r$df), sweep),
               engine = if (engine == "hmc") hmc_engine(cache))
}

# A start on the next rung: one of the draws inside it (by the slacks and by
# the chains' own judge), picked at random; NULL when none is.
next_start <- function(v, Z, g, level) {
  white <- at_level(v, level)$white
  inside <- which(g < level)
  while (length(inside)) {
    pick <- inside[sample.int(length(inside), 1)]
    if (outside_rows(white, matrix(Z[pick, ]), chains = TRUE) == 0) return(Z[pick, ])
    inside <- inside[inside != pick]
  }
  NULL
}

# Whether a rung's chain left it: a draw (one a row of `out$draws`) or its
# final point outside the rung at `level` by the chains' own judge. In a
# region thinner than the rounding of the chains' moves they cannot be kept
# inside, and shares counted from such draws are another region's.
escaped <- function(v, level, out) {
  white <- at_level(v, level)$white
  any(outside_rows(white, cbind(t(out$draws), out$state), chains = TRUE) > 0)
}

ESCAPED_NOTE <- paste0("the chains' draws of a rung lay outside it: the region is too thin for ",
                       "the nested estimator's chains, whose moves rounding cannot keep inside")

# The engine for the rungs of a view, chosen as tmvn_draw()'s auto chooses,
# on the rung at `level` from `start`, for a run of `planned` draws.
rung_engine <- function(v, level, start, method, planned, cache) {
  if (method != "auto") return(method)
  seeds <- list(get_rng_state())
  settings <- list(chains = 1L, burnin = 0, thin = 1L)
  choose_method("auto", at_level(v, level), start, seeds, settings, planned, FALSE, cache)$method
}

# The pilot: the levels of each ladder, the engine of each rung, and the
# pilot's shares (chain x rung) to plan the main run by. `views` is one view
# per ladder; the first starts from the unconstrained law, each other from
# the region the one before ends on. A ladder's rung i is run at its level
# i (the last, 0, only when another ladder follows).
nested_pilot <- function(views, method, planned, caches, deadline) {
  chains <- PILOT_CHAINS
  n <- PILOT_RUNG_DRAWS
  burnin <- rung_burnin(n)
  ladders <- vector("list", length(views))
  Z <- free_draws(views[[1]], chains * n)
  owner <- rep(seq_len(chains), each = n)
  for (k in seq_along(views)) {
    v <- views[[k]]
    levels <- double(0)
    engines <- character(0)
    shares <- NULL
    # The rung the draws Z are on: at first the whole space, or for a later
    # ladder the region, on which its moved rows (the event's) are free.
    own <- Inf
    repeat {
      g <- rung_shares(v, Z, own)$slack
      level <- if (mean(g <= 0) >= RUNG_SHARE) 0 else max(0, level_below(g, RUNG_SHARE))
      # Draws crowded on the rung's faces, within rounding of them, leave no
      # lower level between them.
      if (!(level < own)) return(list(failed = ESCAPED_NOTE))
      share <- rung_shares(v, Z, own, level)$share
      shares <- cbind(shares, vapply(seq_len(chains), function(j) mean(share[owner == j]), 0))
      levels <- c(levels, level)
      if (level == 0 && k == length(views)) break
      if (length(levels) > MAX_RUNGS) {
        return(list(failed = sprintf("the ladder of levels passed %d rungs", MAX_RUNGS),
                    below = sum(log(colMeans(shares)))))
      }
      if (proc.time()[["elapsed"]] > deadline) {
        return(list(failed = sprintf(paste0("the time ran out while the pilot chose the levels, ",
                                            "%.3g standard deviations out after %d rungs"),
                                     level, length(levels)),
                    below = sum(log(colMeans(shares)))))
      }
      # The engine is chosen afresh every REPROBE_RUNGS rungs and on the
      # region itself: the rungs tighten as they go.
      choose <- length(engines) %% REPROBE_RUNGS == 0 || level == 0
      run <- pilot_rung(v, level, Z, g, chains, n, burnin,
                        if (!choose) engines[length(engines)], method, planned, caches[[k]])
      if (!is.null(run$failed)) return(run)
      engines <- c(engines, run$engine)
      Z <- run$Z
      own <- level
      if (level == 0) break
    }
    ladders[[k]] <- list(levels = levels, engines = engines, shares = shares)
  }
  list(ladders = ladders)
}

REPROBE_RUNGS <- 8L
# Runs of n more draws a chain makes on its rung, at most, for a start on
# the next.
STALL_TRIES <- 8L

rung_burnin <- function(n) max(MIN_RUNG_BURNIN, ceiling(RUNG_BURNIN_SHARE * n))

# Pilot chains on one rung, each from one of the draws below `level`;
# `engine` NULL chooses it there.
pilot_rung <- function(v, level, Z, g, chains, n, burnin, engine, method, planned, cache) {
  draws <- vector("list", chains)
  for (j in seq_len(chains)) {
    start <- next_start(v, Z, g, level)
    if (is.null(start)) {
      return(list(failed = "no pilot draw lay inside a rung: the region is too thin for its chains"))
    }
    if (is.null(engine)) engine <- rung_engine(v, level, start, method, planned, cache)
    # As the rungs move out, Gibbs moves come to draw from the far-tail
    # approximation, which biases each rung's share (by half over 77 rungs
    # of a far wedge): from the first rung where they would, HMC.
    if (engine == "gibbs" && method == "auto" &&
        isTRUE(far_share_at(at_level(v, level), start) > FAR_SHARE)) {
      engine <- "hmc"
    }
    out <- rung_chain(v, level, start, n, burnin, engine, cache)
    if (out$interrupted) interrupt_now()
    if (escaped(v, level, out)) return(list(failed = ESCAPED_NOTE))
    draws[[j]] <- out$draws
  }
  list(Z = do.call(rbind, draws), engine = engine)
}

# One replicate of the main run: a chain from its own exact draws up every
# ladder, with `n` draws a rung. Returns each ladder's shares, the draws
# made, and whether it stopped short: `interrupted`, `stalled` when no
# draw of a rung lay inside the next, or `escaped` when a rung's chain left
# it (its shares are then incomplete).
climb <- function(views, ladders, n, caches) {
  shares <- lapply(ladders, function(l) rep(NA_real_, length(l$levels)))
  Z <- free_draws(views[[1]], n)
  made <- n
  # Where more draws of the rung Z is on come from: NULL for the
  # unconstrained law's, else the chain that made Z.
  source <- NULL
  stop_short <- function(why) list(shares = shares, made = made, stalled = why == "stalled",
                                   interrupted = why == "interrupted", escaped = why == "escaped")
  for (k in seq_along(views)) {
    v <- views[[k]]
    ladder <- ladders[[k]]
    own <- Inf
    for (i in seq_along(ladder$levels)) {
      est <- rung_shares(v, Z, own, ladder$levels[i])
      g <- est$slack
      shares[[k]][i] <- mean(est$share)
      if (i > length(ladder$engines)) break
      start <- next_start(v, Z, g, ladder$levels[i])
      # A chain none of whose draws lay inside the next rung (a slowly
      # mixing t, say) goes on along its own rung until one does; its share
      # stays that of its n draws.
      for (attempt in seq_len(STALL_TRIES)) {
        if (!is.null(start)) break
        more <- if (is.null(source)) {
          list(draws = free_draws(views[[1]], n), interrupted = FALSE)
        } else {
          rung_chain(source$v, source$level, source$state, n, 0, source$engine, source$cache)
        }
        made <- made + n
        if (more$interrupted) return(stop_short("interrupted"))
        if (!is.null(source)) source$state <- more$state
        start <- next_start(v, more$draws, rung_shares(v, more$draws, own, ladder$levels[i])$slack,
                            ladder$levels[i])
      }
      if (is.null(start)) return(stop_short("stalled"))
      out <- rung_chain(v, ladder$levels[i], start, n, rung_burnin(n), ladder$engines[i], caches[[k]])
      made <- made + n + rung_burnin(n)
      if (out$interrupted) return(stop_short("interrupted"))
      if (escaped(v, ladder$levels[i], out)) return(stop_short("escaped"))
      Z <- out$draws
      own <- ladder$levels[i]
      source <- list(v = v, level = own, state = out$state, engine = ladder$engines[i],
                     cache = caches[[k]])
    }
  }
  list(shares = shares, made = made, stalled = FALSE, interrupted = FALSE, escaped = FALSE)
}

# The pilot's share of the whole time, beyond which it gives up.
PILOT_TIME_SHARE <- 0.5
# How many more draws than the pilot's variance asks for the main run makes:
# that variance is itself estimated from PILOT_CHAINS replicates.
PLAN_MARGIN <- 1.3

# The estimate of P(region) (and of P(event | region) with `event_rows`,
# the white rows of the event): pilot, then `chains` replicates of the
# main run, as many draws a rung as the relative standard error
# `rel_error` needs, within `seconds`. Returns the estimates (see
# ladder_estimate()), the ladders, and what it cost; `failed` when no
# estimate could be made.
nested_estimate <- function(s, event_rows, method, rel_error, seconds, chains, seeds) {
  started <- proc.time()[["elapsed"]]
  m <- nrow(s$white$rows)
  region <- setdiff(seq_len(m), event_rows)
  views <- list(row_view(s, region))
  if (length(event_rows)) views[[2]] <- row_view(s, seq_len(m), seq_len(m) %in% event_rows)
  caches <- view_caches(views, method)
  # The pilot on a substream of the first replicate's, far from what any replicate draws.
  set_rng_state(parallel::nextRNGSubStream(seeds[[1]]))
  pilot <- nested_pilot(views, method, chains * 256, caches, started + PILOT_TIME_SHARE * seconds)
  if (!is.null(pilot$failed)) {
    return(list(failed = pilot$failed, below = pilot$below,
                seconds = proc.time()[["elapsed"]] - started))
  }
  ladders <- pilot$ladders
  pilot_seconds <- proc.time()[["elapsed"]] - started
  rungs <- sum(vapply(ladders, function(l) length(l$levels), 0L))
  # The pilot's replicate variance per draw, and its time per draw.
  spread <- 0
  for (l in ladders) spread <- spread + stats::var(replicate_terms(l$shares))
  wanted <- ceiling(PLAN_MARGIN * PILOT_RUNG_DRAWS * spread / (chains * rel_error^2))
  per_draw <- pilot_seconds / (PILOT_CHAINS * rungs * (PILOT_RUNG_DRAWS + rung_burnin(PILOT_RUNG_DRAWS)))
  replicate_seconds <- function(n) per_draw * rungs * (n + rung_burnin(n))
  affordable <- floor((seconds - pilot_seconds) / (chains * per_draw * rungs * (1 + RUNG_BURNIN_SHARE)))
  # A replicate holds a rung's draws, n x d, at a time: at most
  # RUNG_DOUBLES of them; a longer run is more replicates.
  n <- max(MIN_RUNG_DRAWS, min(wanted, affordable, floor(RUNG_DOUBLES / s$dim)))
  runs <- run_replicates(views, ladders, n, seeds, method, caches)
  # The pilot's spread is itself a rough figure: replicates are added while
  # the error aimed at is not reached and the time allows.
  repeat {
    est <- ladder_estimates(ladders, runs)
    worst <- max(vapply(est$estimates, function(e) e$se_log, 0), est$both$se_log)
    left <- seconds - (proc.time()[["elapsed"]] - started)
    if (est$cut > 0 || est$stalled > 0 || est$escaped > 0 || !is.finite(worst) || worst <= rel_error ||
        length(runs) >= MAX_REPLICATES) break
    more <- ceiling(1.1 * est$replicates * ((worst / rel_error)^2 - 1))
    more <- min(more, floor(left / replicate_seconds(n)), MAX_REPLICATES - length(runs))
    if (more < 1) break
    extra <- more_seeds(seeds, more)
    runs <- c(runs, run_replicates(views, ladders, n, extra, method, caches))
    seeds <- c(seeds, extra)
  }
  c(est, list(ladders = lapply(ladders, function(l) l[c("levels", "engines")]),
              rung_draws = n, pilot_seconds = pilot_seconds,
              seconds = proc.time()[["elapsed"]] - started))
}

MAX_REPLICATES <- 2000L

# The HMC caches of the views' chains (see hmc_cache()), made afresh for a
# process; none when only Gibbs runs.
view_caches <- function(views, method) lapply(views, function(v) if (method != "gibbs") hmc_cache(v))
RUNG_DOUBLES <- 2^22

# `count` streams after the last of `seeds`.
more_seeds <- function(seeds, count) {
  out <- vector("list", count)
  last <- seeds[[length(seeds)]]
  for (j in seq_len(count)) out[[j]] <- last <- parallel::nextRNGStream(last)
  out
}

# For each replicate (a row of `shares`, replicate x rung), the sum of its
# shares relative to the rungs' means: to first order the log of the
# estimate moves by the mean of these, so their variance over the
# replicates, divided by their number, is the variance of the log.
replicate_terms <- function(shares) {
  means <- colMeans(shares)
  drop(shares %*% (1 / means))
}

# Every replicate climbs on its own stream: in this process one after the
# other, sharing `caches` (an interrupt stops the climb, and the replicates
# done so far are returned), or through future in parallel, each worker
# making its own HMC caches.
run_replicates <- function(views, ladders, n, seeds, method, caches) {
  chains <- length(seeds)
  job <- function(j, caches = NULL) {
    set_rng_state(seeds[[j]])
    climb(views, ladders, n, caches %||% view_caches(views, method))
  }
  if (inherits(future::plan(), "sequential")) {
    runs <- vector("list", chains)
    tryCatch(for (j in seq_len(chains)) {
      runs[[j]] <- job(j, caches)
      if (runs[[j]]$interrupted) break
    }, interrupt = function(e) NULL)
    runs
  } else {
    future.apply::future_lapply(seq_len(chains), job, future.seed = TRUE,
                                future.packages = "talvenor")
  }
}

# The estimates from the replicates that climbed every rung: for each
# ladder, its log probability and the standard error of that log; and how
# many replicates there were, were cut short, stalled or escaped.
ladder_estimates <- function(ladders, runs) {
  done <- Filter(function(r) !is.null(r) && !r$interrupted && !r$stalled && !isTRUE(r$escaped), runs)
  cut <- sum(vapply(runs, function(r) is.null(r) || isTRUE(r$interrupted), FALSE))
  stalled <- sum(vapply(runs, function(r) !is.null(r) && isTRUE(r$stalled), FALSE))
  escaped <- sum(vapply(runs, function(r) !is.null(r) && isTRUE(r$escaped), FALSE))
  made <- 0
  for (r in runs) if (!is.null(r)) made <- made + r$made
  # log P and its standard error from the shares (replicate x rung) of
  # the rungs `of`.
  estimate <- function(of) {
    if (length(done) < 2) return(list(log = NA_real_, se_log = NA_real_))
    shares <- do.call(rbind, lapply(done, function(r) unlist(r$shares[of])))
    list(log = sum(log(colMeans(shares))),
         se_log = sqrt(stats::var(replicate_terms(shares)) / nrow(shares)))
  }
  estimates <- lapply(seq_along(ladders), estimate)
  # Both ladders' rungs together, for the region and event together.
  both <- if (length(ladders) > 1 && length(done) >= 2) estimate(seq_along(ladders))
  list(estimates = estimates, both = both, replicates = length(done), cut = cut,
       stalled = stalled, escaped = escaped, draws = made)
}
