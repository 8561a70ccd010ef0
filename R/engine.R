# The engines a fit's chains move by, and the choice between them.
#
# "gibbs": the native random-direction Gibbs sampler; a draw is a sweep of
# moves. "hmc": exact Hamiltonian Monte Carlo; a draw is an iteration, one
# trajectory of fresh momentum. Neither wins on every shape: HMC on
# polytopes and cones as d grows, Gibbs on orthants whose trajectories
# bounce hundreds of times. "auto" runs a short pilot of each on its own
# stream and keeps the one with more effective draws per unit of modelled
# work, so that the choice is fixed by the seed, not by the machine's load.

METHODS <- c("auto", "gibbs", "hmc")

# A Gibbs chain whose moves draw from the far-tail approximation more often
# than this is warned of, and auto does not choose it. On an order cone at
# d = 200 a share of 24-29% left a third of the means and variances beyond
# 4 MCSE with perfect diagnostics.
FAR_SHARE <- 0.01

# The pilot: draws of an engine after a burn-in of a quarter as many, whose
# ESS is measured; the probe of HMC, whose draws cost what their bounces
# cost.
# Pilots that would cost more than PILOT_SHARE of the run (pilots_ns()) are
# not made: such a run is over in moments (see SHORT_RUN_HMC for its
# engine).
PILOT_DRAWS <- 200L
PILOT_MIN_DRAWS <- 50L
# Of a shorter run, a pilot of at most this share of its draws.
PILOT_DRAWS_SHARE <- 1 / 16
PROBE_BURNIN <- 5L
PROBE_DRAWS <- 10L
PILOT_SHARE <- 0.25

# A run whose chains take more than OVERRUN times the modelled cost of its
# draws, and more than OVERRUN_SECONDS, says so: the model it was chosen
# by did not hold.
OVERRUN <- 10
OVERRUN_SECONDS <- 1

say_overrun <- function(fit, draw_ns, planned) {
  if (is.null(draw_ns)) return(invisible())
  predicted <- draw_ns * planned / 1e9
  took <- sum(fit$time$chains)
  if (took > OVERRUN * predicted && took > OVERRUN_SECONDS) {
    message(sprintf(paste0("the chains took %.3g s, %.0f times the %.3g s their engine (%s) was ",
                           "modelled to cost: the cost model that chose it does not hold for this ",
                           "problem. print(fit) says why it was chosen."),
                    took, took / predicted, predicted, engine_name(fit$settings$method)))
  }
  invisible()
}

# The ESS a pilot measures: the 10% quantile, over up to 100 of the
# variables evenly spread, of each one's ESS by Geyer's initial monotone
# sequence (as geyer_ess() for one chain), steadier over 200 draws than
# their minimum, and made for all of them at once: a pilot must cost little
# beside the draws it helps choose.
pilot_ess <- function(draws) {
  n <- nrow(draws)
  x <- draws[, pilot_columns(ncol(draws)), drop = FALSE]
  if (n < 4) return(0)
  means <- colMeans(x)
  x <- x - rep(means, each = n)
  # A variable held fixed (an equality) moves by rounding only.
  spread <- colSums(x^2)
  x <- x[, is.finite(spread) & spread > n * (.Machine$double.eps * (1 + abs(means)))^2, drop = FALSE]
  if (!ncol(x)) return(0)
  padded <- rbind(x, matrix(0, 2 * stats::nextn(n) - n, ncol(x)))
  ac <- Re(stats::mvfft(abs(stats::mvfft(padded))^2, inverse = TRUE))[seq_len(n), , drop = FALSE]
  rho <- ac / rep(ac[1, ], each = n)
  half <- n %/% 2
  pairs <- rho[2 * seq_len(half) - 1, , drop = FALSE] + rho[2 * seq_len(half), , drop = FALSE]
  # Summed while positive, and made monotone.
  pairs <- pairs * apply(pairs > 0, 2, cumprod)
  tau <- -1 + 2 * colSums(apply(pairs, 2, cummin))
  ess <- n / pmax(tau, 1 / log10(n))
  unname(stats::quantile(ess, 0.1, type = 1))
}

pilot_columns <- function(d) unique(round(seq(1, d, length.out = min(d, 100))))

# The R-hat of a pilot's chains (a list of draws, one a row), over the
# variables pilot_ess() looks at: the 90% quantile of each one's
# potential scale reduction. Chains started apart that still disagree have
# not mixed, whatever each one's own ESS says: a chain frozen in a corner
# of a cone looks independent of itself.
pilot_rhat <- function(runs) {
  cols <- pilot_columns(ncol(runs[[1]]))
  n <- min(vapply(runs, nrow, 0L))
  if (n < 4 || length(runs) < 2) return(NA_real_)
  means <- vapply(runs, function(x) colMeans(x[seq_len(n), cols, drop = FALSE]), double(length(cols)))
  vars <- vapply(runs, function(x) apply(x[seq_len(n), cols, drop = FALSE], 2, stats::var),
                 double(length(cols)))
  means <- matrix(means, length(cols))
  vars <- matrix(vars, length(cols))
  within <- rowMeans(vars)
  between <- n * apply(means, 1, stats::var)
  rhat <- sqrt(((n - 1) / n * within + between / n) / within)
  # A variable that does not move (an equality) says nothing.
  rhat <- rhat[is.finite(rhat) | within == 0 & between > 0]
  rhat[!is.finite(rhat)] <- Inf
  if (!length(rhat)) return(1)
  unname(stats::quantile(rhat, 0.9, type = 1))
}

# A run too short to pilot takes HMC unless its draws cost more than this
# many times Gibbs's.
SHORT_RUN_HMC <- 3

# A pilot's chains whose R-hat is above this have not mixed.
PILOT_RHAT <- 1.1

# An HMC probe's iteration may bounce at most as often as the cost of
# PROBE_GIBBS_DRAWS Gibbs draws would pay for, and at least PROBE_MIN_BOUNCES:
# beyond it, HMC's draws would cost more than this many Gibbs draws, which
# only a Gibbs chain frozen where it started could make worth it. The
# probe's cap keeps it cheap where trajectories bounce without end (a face
# 1e7 sd out, 10^6 bounces an iteration).
PROBE_GIBBS_DRAWS <- 1000
PROBE_MIN_BOUNCES <- 1000
# Nor may the probe cost more than this share of the run by Gibbs: an HMC
# whose 15 probing iterations cost that much costs the whole Gibbs run in
# 300 iterations, which only a long run of a Gibbs chain that hardly moves
# could make worth it.
PROBE_RUN_SHARE <- 0.05

# A run whose HMC iterations bounce, on average, more than this share of
# HMC_MAX_BOUNCES is near its cap: some would be refused, leaving the chain
# where it was, which biases the law. HMC is then not chosen.
NEAR_CAP_SHARE <- 0.05

# The engine for a fit: list(method, reason, tails, draw_ns). `starts` are
# the chains' whitened starts (or one start), `seeds` their streams; the
# pilots draw from the stream after the last chain's, and leave the
# session's generator as it was. Each engine is priced before it is
# chosen: HMC by a probe of a few iterations, whose bounces its cost model
# counts, with a cap on them (probe_hmc()); a run too short to pilot is
# priced alone; otherwise each engine's pilot runs two chains and is judged
# by their R-hat as well as their ESS per modelled second (pilot_choice()).
# `tails` says whether a Gibbs run draws its far-tail moves exactly (see
# needs_exact_tails()), `draw_ns` is the modelled cost of a draw of the
# engine chosen, where it is known (HMC's is told by its probe). With auto,
# `cache` is the HMC chains' cache (see hmc_cache()), which the pilots fill
# on the way.
choose_method <- function(method, sampler, starts, seeds, settings, n, sweep_given, cache = NULL) {
  if (!is.list(starts)) starts <- list(starts)
  # What the pilots share, and learn: a pilot that meets the far tail
  # starts the chains with exact tails.
  pilot <- new.env(parent = emptyenv())
  pilot$tails <- needs_exact_tails(sampler, starts)
  gibbs_ns <- gibbs_draw_ns(sampler, pilot$tails)
  chosen <- function(method, reason, draw_ns = if (method == "gibbs") gibbs_ns) {
    list(method = method, reason = reason, tails = pilot$tails, draw_ns = draw_ns)
  }
  if (method != "auto") return(chosen(method, "as asked"))
  if (sweep_given) return(chosen("gibbs", "auto: `sweep` is given, which only Gibbs moves have"))
  prepare_pilots(pilot, sampler, starts, seeds, settings, n, cache)
  probe <- probe_hmc(pilot, gibbs_ns)
  if (!is.null(probe$refusal)) return(chosen("gibbs", probe$refusal))
  cost <- c(gibbs = gibbs_ns,
            hmc = hmc_call_draw_ns(probe$run, sampler, PROBE_BURNIN + PROBE_DRAWS, cache, pilot$kept))
  full <- max(PILOT_MIN_DRAWS, min(PILOT_DRAWS, floor(pilot$planned * PILOT_DRAWS_SHARE)))
  least <- min(cost)
  if (pilots_ns(full, least) > PILOT_SHARE * pilot$planned * least) {
    # Unpiloted, a Gibbs chain may not move at all (a cone's apex), where an
    # HMC draw is worth about one independent draw: HMC unless its draws
    # cost SHORT_RUN_HMC times Gibbs's.
    short <- if (cost[["hmc"]] <= SHORT_RUN_HMC * cost[["gibbs"]]) "hmc" else "gibbs"
    return(chosen(short, sprintf(
      "auto: a run too short to pilot; HMC's draws cost %.3g times Gibbs's",
      cost[["hmc"]] / cost[["gibbs"]]), cost[[short]]))
  }
  best <- pilot_choice(pilot, cost, full)
  chosen(best$method, best$reason, cost[[best$method]])
}

# Fills `pilot` with what every pilot of a run of `n` draws needs: the
# problem, the starts, the cache, the streams (from the one after the last
# chain's) and how many iterations the run plans and keeps.
prepare_pilots <- function(pilot, sampler, starts, seeds, settings, n, cache) {
  rng <- parallel::nextRNGStream(seeds[[length(seeds)]])
  streams <- list(probe = rng, gibbs = parallel::nextRNGSubStream(rng))
  streams$hmc <- parallel::nextRNGSubStream(streams$gibbs)
  streams$start <- parallel::nextRNGSubStream(streams$hmc)
  pilot$sampler <- sampler
  pilot$starts <- starts
  pilot$seeds <- seeds
  pilot$cache <- cache
  pilot$streams <- streams
  pilot$planned <- settings$chains * (settings$burnin + as.double(n) * settings$thin)
  pilot$kept <- settings$chains * as.double(n) * settings$thin
  invisible(pilot)
}

# A pilot chain of `engine` from `start`: `draws` after `burnin`, from
# `stream`, HMC iterations refused beyond `bounces`.
run_pilot <- function(pilot, engine, start, draws, burnin, stream, bounces = HMC_MAX_BOUNCES) {
  s <- pilot$sampler
  sweep <- if (engine == "gibbs") s$dim else 1L
  record <- list(state = start, rng = stream)
  if (engine == "gibbs" && pilot$tails) record$tails <- "exact"
  run <- keeping_session_rng(run_chain(record, s, draws, burnin * sweep, sweep, sweep, NULL,
                                       method = engine, cache = pilot$cache, max_bounces = bounces))
  # An interrupt of the pilot stops the call, before any chain has run,
  # as an interrupt would: the caller's handlers see it.
  if (run$interrupted) interrupt_now()
  if (exact_tails(run$record)) pilot$tails <- TRUE
  run
}

# HMC's probe, list(run, refusal): a few iterations, each bouncing at most
# as often as the cap allows (at most PROBE_RUN_SHARE of the run by
# Gibbs's model), and why HMC is not to be chosen (NULL when it may be).
probe_hmc <- function(pilot, gibbs_ns) {
  s <- pilot$sampler
  iterations <- PROBE_BURNIN + PROBE_DRAWS
  bounce_ns <- hmc_bounce_ns(s$dim, nrow(s$white$rows))
  budget <- PROBE_RUN_SHARE * pilot$planned * gibbs_ns / (bounce_ns * iterations)
  cap <- floor(max(PROBE_MIN_BOUNCES, min(HMC_MAX_BOUNCES, PROBE_GIBBS_DRAWS * gibbs_ns / bounce_ns,
                                          budget)))
  run <- tryCatch(run_pilot(pilot, "hmc", pilot$starts[[1]], PROBE_DRAWS, PROBE_BURNIN,
                            pilot$streams$probe, cap),
                  error = function(e) e)
  refusal <- if (inherits(run, "error")) {
    paste0("auto: HMC's probe failed (", conditionMessage(run), ")")
  } else if (run$refused[2] > 0) {
    sprintf(paste0("auto: HMC's trajectories bounced more than %.3g times an iteration, %.3g Gibbs ",
                   "draws' worth, or %.3g%% of the run in its probe alone"),
            cap, cap * bounce_ns / gibbs_ns,
            100 * cap * iterations * bounce_ns / (pilot$planned * gibbs_ns))
  } else if (sum(run$refused) > 0) {
    "auto: rounding left HMC's trajectories outside the region"
  } else if (run$bounces / iterations > NEAR_CAP_SHARE * HMC_MAX_BOUNCES) {
    sprintf(paste0("auto: HMC's trajectories bounced %.3g times an iteration, near the cap at ",
                   "which it refuses one"), run$bounces / iterations)
  }
  list(run = run, refusal = refusal)
}

# The engine of the better pilot, list(method, reason), the cheaper
# engine's by `cost` first. An engine's pilot is run only while it could
# still win: ESS cannot much pass the draws made, so once one engine's
# mixed pilot beats what the other's draws could give were each
# independent, the other is not piloted.
pilot_choice <- function(pilot, cost, full) {
  cheaper <- names(which.min(cost))
  other <- setdiff(names(cost), cheaper)
  # The pilot's second chain starts apart from the first: the chains'
  # own second start, or one dispersed as it would be.
  pilot$second <- if (length(pilot$starts) > 1) {
    pilot$starts[[2]]
  } else {
    chain_starts(pilot$sampler, list(pilot$seeds[[1]], pilot$streams$start))[[2]]
  }
  first <- measure_pilot(pilot, cheaper, full, cost)
  if (first$mixed && first$rate * cost[[other]] >= 1) {
    return(list(method = cheaper, reason = sprintf(
      "auto: its pilot's ESS per second beats what %s could reach, whose draws cost %.3g times as much",
      engine_name(other), cost[[other]] / cost[[cheaper]])))
  }
  # The dearer engine's pilot spends about what the cheaper one's did.
  draws <- max(PILOT_MIN_DRAWS, min(full, floor(1.25 * full * cost[[cheaper]] / cost[[other]] * 0.8)))
  pilots <- list(first, measure_pilot(pilot, other, draws, cost))
  names(pilots) <- c(cheaper, other)
  judge_pilots(pilots)
}

# Two chains of `engine`'s pilot, `draws` between them: list(rate, the ESS
# per modelled nanosecond; rhat; mixed, whether the chains agree and no
# iteration was refused).
measure_pilot <- function(pilot, engine, draws, cost) {
  half <- max(PILOT_MIN_DRAWS %/% 2, draws %/% 2)
  burnin <- max(PROBE_BURNIN, half %/% 4)
  stream <- pilot$streams[[engine]]
  runs <- list(run_pilot(pilot, engine, pilot$starts[[1]], half, burnin, stream),
               run_pilot(pilot, engine, pilot$second, half, burnin, parallel::nextRNGSubStream(stream)))
  ns <- if (engine == "gibbs") cost[["gibbs"]] else {
    mean(vapply(runs, function(r) {
      hmc_call_draw_ns(r, pilot$sampler, burnin + half, pilot$cache, pilot$kept)
    }, 0))
  }
  refused <- sum(vapply(runs, function(r) sum(r$refused), 0))
  rhat <- pilot_rhat(lapply(runs, function(r) r$draws))
  ess <- sum(vapply(runs, function(r) pilot_ess(r$draws), 0))
  list(rate = if (refused > 0) 0 else ess / (2 * half * ns), rhat = rhat,
       mixed = refused == 0 && isTRUE(rhat <= PILOT_RHAT))
}

# The better of two pilots (named by engine), list(method, reason): the
# one whose chains agree where only one's do, else the higher rate.
judge_pilots <- function(pilots) {
  mixed <- vapply(pilots, function(p) p$mixed, NA)
  if (sum(mixed) == 1) {
    best <- names(which(mixed))
    worse <- setdiff(names(pilots), best)
    return(list(method = best, reason = sprintf(
      "auto: the %s pilot's chains agree (R-hat %.3g), the %s pilot's do not (%.3g)",
      engine_name(best), pilots[[best]]$rhat, engine_name(worse), pilots[[worse]]$rhat)))
  }
  ratio <- vapply(pilots, function(p) p$rate, 0)
  best <- names(which.max(ratio))
  list(method = best, reason = sprintf(
    "auto: %s the %s pilot's ESS per second%s",
    if (min(ratio) > 0) sprintf("%.3g times", max(ratio) / min(ratio)) else "more than",
    engine_name(setdiff(names(pilots), best)),
    if (any(mixed)) "" else "; neither pilot's chains agree yet"))
}

engine_name <- function(method) if (method == "hmc") "HMC" else "Gibbs"

# An interrupt a chain caught, passed on to the caller's handlers.
interrupt_now <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  invokeRestart("abort")
}

# The engine statistics of a run's chains: the moves (Gibbs) or iterations
# (HMC) each made, which an interrupt cuts short (a chain that never ran
# made none), how many of the Gibbs moves looked at were far-tail ones and
# of how many (for chains whose far-tail moves are drawn exactly, how many
# of their moves were, and 0: none was looked at), the faces HMC hit and
# its iterations refused.
engine_record <- function(reason, results) {
  sum_of <- function(f) {
    total <- 0
    for (r in results) total <- total + f(r)
    total
  }
  list(reason = reason,
       moves = sum_of(function(r) r$moves %||% 0),
       far_tail = sum_of(function(r) if (is.null(r$far_tail)) c(0, 0) else r$far_tail),
       bounces = sum_of(function(r) if (is.null(r$bounces)) 0 else r$bounces),
       refused = sum_of(function(r) if (is.null(r$refused)) c(0, 0) else r$refused),
       exact_tail = sum_of(function(r) if (is.null(r$exact_tail)) 0 else r$exact_tail))
}

# The record of a continued fit: its statistics added to the earlier ones.
combine_engine <- function(before, after) {
  for (f in c("moves", "far_tail", "bounces", "refused")) after[[f]] <- before[[f]] + after[[f]]
  # A fit of an earlier version counted none.
  after$exact_tail <- (before$exact_tail %||% 0) + after$exact_tail
  after$reason <- before$reason
  after
}

# print()'s line on the engine: which, why, and what it met.
engine_line <- function(method, engine) {
  seen <- if (method == "hmc") {
    if (engine$moves > 0) sprintf("; %.3g bounces an iteration", engine$bounces / engine$moves) else ""
  } else if (isTRUE(engine$exact_tail > 0) && engine$moves > 0) {
    sprintf("; %.2g%% of moves in the far tail, drawn exactly", 100 * engine$exact_tail / engine$moves)
  } else if (engine$far_tail[2] > 0) {
    sprintf("; %.2g%% of moves in the far tail", 100 * engine$far_tail[1] / engine$far_tail[2])
  } else {
    ""
  }
  name <- switch(method, hmc = "exact HMC", inversion = "independent draws by inversion", "Gibbs")
  sprintf("  engine: %s (%s)%s\n", name, engine$reason, seen)
}

# Gibbs moves looked at before their far-tail share is warned of: a loop
# of one move a call is warned of once it has been looked at enough.
FAR_LOOKS <- 50

# Warnings of what a fit's engine could not do well, once for each fit and
# what continues it: the far-tail share when the fit's own moves first
# show it (`earlier` is the engine record of the fit continued, if any),
# refused HMC iterations whenever there are new ones.
warn_engine <- function(fit, earlier = NULL) {
  method <- fit$settings$method
  engine <- fit$engine
  far <- engine$far_tail
  # A chain whose watch saw a far-tail move went on drawing them exactly:
  # the few the watch saw first are all it approximated.
  switched <- isTRUE(engine$exact_tail > 0)
  shows <- function(far) far[2] >= FAR_LOOKS && far[1] / far[2] > FAR_SHARE && !switched
  if (method == "gibbs" && shows(far) && (is.null(earlier) || !shows(earlier$far_tail))) {
    warning(sprintf(paste0("%.1f%% of the Gibbs moves drew from the exponential approximation of the ",
                           "far normal tail, which can bias the draws with no sign in R-hat or ESS. ",
                           "Draw anew with tmvn_draw(), whose Gibbs chains then draw such moves exactly, ",
                           "or use method = \"hmc\"."),
                    100 * far[1] / far[2]), call. = FALSE)
  }
  refused <- engine$refused - if (is.null(earlier)) 0 else earlier$refused
  if (method == "hmc" && sum(refused) > 0) {
    warning(sprintf(paste0("%s of the HMC iterations did not move the chain: %s. Use method = \"gibbs\"."),
                    format(sum(refused), big.mark = ","),
                    if (refused[2] > 0) {
                      sprintf("their trajectories hit more than %g faces (a region too thin for them)",
                              HMC_MAX_BOUNCES)
                    } else {
                      "rounding left their ends outside the region"
                    }), call. = FALSE)
  }
  invisible()
}
