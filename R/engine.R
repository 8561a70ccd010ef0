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
# A pilot that would cost more than PILOT_SHARE of the run is not made:
# such a run is over in moments, and its engine is the one whose draws
# cost less. PILOT_OVERHEAD_NS is what a pilot's R code costs besides.
PILOT_DRAWS <- 200L
PILOT_MIN_DRAWS <- 50L
# Of a shorter run, a pilot of at most this share of its draws.
PILOT_DRAWS_SHARE <- 1 / 16
PROBE_BURNIN <- 5L
PROBE_DRAWS <- 10L
PILOT_SHARE <- 0.25
PILOT_OVERHEAD_NS <- 1e6

# The engines' cost models, in nanoseconds, fitted to pilot-sized runs on
# polytopes of d = 2 to 500 (m = 2d), polygons of up to 20000 faces and an
# order cone, on the machine they were measured on, within about 25% of
# the time there: a Gibbs move costs
# GIBBS_MOVE_NS + GIBBS_ELEMENT_NS (m + d); an HMC iteration
# HMC_ITERATION_NS + HMC_DIMENSION_NS d (its normals and its point's
# moves) + HMC_MULTIPLY_ADD_NS for each unit of work the binding counts
# (the multiply-adds of its passes over W, which vectorise, and 8 a face
# for each search of the first face hit, with its root and divisions) +
# HMC_BOUNCE_NS a bounce (its angle, and the face's row, read across W).
GIBBS_MOVE_NS <- 350
GIBBS_ELEMENT_NS <- 1.35
HMC_ITERATION_NS <- 200
HMC_DIMENSION_NS <- 90
HMC_MULTIPLY_ADD_NS <- 0.4
HMC_BOUNCE_NS <- 250

# What making the Gram columns of the faces the probe hit cost, once a
# call: a run's HMC chains share them, but a loop of short calls (a Gibbs
# loop's tmvn_continue(fit, n = 1)) makes them again in each, which at d =
# 150 cost more than the iterations themselves. Runs that short are then
# priced for their calls, as the run being chosen for is.
gram_ns <- function(cache, sampler) {
  if (is.null(cache) || is.null(cache[[1]])) return(0)
  HMC_MULTIPLY_ADD_NS * sum(as.integer(cache[[2]])) * nrow(sampler$white$rows) * sampler$dim
}

gibbs_draw_ns <- function(sampler) {
  sampler$dim * (GIBBS_MOVE_NS + GIBBS_ELEMENT_NS * (nrow(sampler$white$rows) + sampler$dim))
}

# The modelled nanoseconds an HMC draw cost in a run of `iterations`.
hmc_draw_ns <- function(run, sampler, iterations) {
  HMC_ITERATION_NS + HMC_DIMENSION_NS * sampler$dim +
    (HMC_MULTIPLY_ADD_NS * run$work + HMC_BOUNCE_NS * run$bounces) / iterations
}

# The ESS a pilot measures: the 10% quantile, over up to 100 of the
# variables evenly spread, of each one's ESS by Geyer's initial monotone
# sequence (as geyer_ess() for one chain), steadier over 200 draws than
# their minimum, and made for all of them at once: a pilot must cost little
# beside the draws it helps choose.
pilot_ess <- function(draws) {
  n <- nrow(draws)
  x <- draws[, unique(round(seq(1, ncol(draws), length.out = min(ncol(draws), 100)))), drop = FALSE]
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

# The engine for a fit: list(method, reason). `start` is the first chain's
# whitened start, `seeds` the chains' streams; the pilots draw from the
# stream after the last chain's, and leave the session's generator as it
# was. An engine's ESS per modelled second is measured by a pilot only
# while it could still win: ESS cannot much pass the draws made, so once
# one engine's measured rate beats what the other's draws could give were
# each independent, the other is not piloted.
# With auto, `cache` is the HMC chains' cache (see hmc_cache()), which the
# pilots fill on the way.
choose_method <- function(method, sampler, start, seeds, settings, n, sweep_given, cache = NULL) {
  if (method != "auto") return(list(method = method, reason = "as asked"))
  if (sweep_given) return(list(method = "gibbs", reason = "auto: `sweep` is given, which only Gibbs moves have"))
  far <- far_share_at(sampler, start)
  if (isTRUE(far > FAR_SHARE)) return(far_tail_choice(far, "from the start"))
  rng <- parallel::nextRNGStream(seeds[[length(seeds)]])
  streams <- list(probe = rng, gibbs = parallel::nextRNGSubStream(rng))
  streams$hmc <- parallel::nextRNGSubStream(streams$gibbs)
  pilot <- function(engine, draws, burnin, stream) {
    sweep <- if (engine == "gibbs") sampler$dim else 1L
    run <- keeping_session_rng(run_chain(list(state = start, rng = stream), sampler, draws,
                                         burnin * sweep, sweep, sweep, NULL, method = engine,
                                         cache = cache))
    # An interrupt of the pilot stops the call, before any chain has run,
    # as an interrupt would: the caller's handlers see it.
    if (run$interrupted) interrupt_now()
    run
  }
  probe <- pilot("hmc", PROBE_DRAWS, PROBE_BURNIN, streams$probe)
  if (sum(probe$refused) > 0) {
    return(list(method = "gibbs", reason = if (probe$refused[2] > 0) {
      "auto: HMC's trajectories bounced too often"
    } else {
      "auto: rounding left HMC's trajectories outside the region"
    }))
  }
  planned <- settings$chains * (settings$burnin + as.double(n) * settings$thin)
  cost <- c(gibbs = gibbs_draw_ns(sampler),
            hmc = hmc_draw_ns(probe, sampler, PROBE_BURNIN + PROBE_DRAWS) +
              gram_ns(cache, sampler) / planned)
  cheaper <- names(which.min(cost))
  other <- setdiff(names(cost), cheaper)
  full <- max(PILOT_MIN_DRAWS, min(PILOT_DRAWS, floor(planned * PILOT_DRAWS_SHARE)))
  if ((full + full %/% 4) * cost[[cheaper]] + PILOT_OVERHEAD_NS >
      PILOT_SHARE * planned * cost[[cheaper]]) {
    return(list(method = cheaper, reason = sprintf(
      "auto: a run too short to pilot; its draws cost %.3g times the other engine's",
      cost[[cheaper]] / cost[[other]])))
  }
  measure <- function(engine, draws = full, burnin = max(PROBE_BURNIN, draws %/% 4)) {
    run <- pilot(engine, draws, burnin, streams[[engine]])
    ns <- if (engine == "gibbs") cost[["gibbs"]] else hmc_draw_ns(run, sampler, burnin + draws)
    list(run = run, rate = pilot_ess(run$draws) / (draws * ns))
  }
  # The share of a Gibbs pilot's moves looked at that were far-tail ones.
  far_of <- function(run) run$far_tail[1] / max(1, run$far_tail[2])
  first <- measure(cheaper)
  if (cheaper == "gibbs" && far_of(first$run) > FAR_SHARE) {
    return(far_tail_choice(far_of(first$run), "in its pilot"))
  }
  if (first$rate * cost[[other]] >= 1) {
    return(list(method = cheaper, reason = sprintf(
      "auto: its pilot's ESS per second beats what %s could reach, whose draws cost %.3g times as much",
      if (other == "hmc") "HMC" else "Gibbs", cost[[other]] / cost[[cheaper]])))
  }
  # The dearer engine's pilot spends about what the cheaper one's did.
  draws <- max(PILOT_MIN_DRAWS, min(full, floor(1.25 * full * cost[[cheaper]] / cost[[other]] * 0.8)))
  second <- measure(other, draws)
  if (other == "gibbs" && far_of(second$run) > FAR_SHARE) second$rate <- 0
  ratio <- c(first$rate, second$rate)
  names(ratio) <- c(cheaper, other)
  best <- names(which.max(ratio))
  list(method = best, reason = sprintf("auto: %.3g times the %s pilot's ESS per second",
                                       max(ratio) / min(ratio),
                                       if (best == "hmc") "Gibbs" else "HMC"))
}


# An interrupt a chain caught, passed on to the caller's handlers.
interrupt_now <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  invokeRestart("abort")
}

far_tail_choice <- function(share, where) {
  list(method = "hmc", reason = sprintf(
    "auto: %.3g%% of the Gibbs moves %s would draw from the far-tail approximation",
    100 * share, where))
}

# The engine statistics of a run's chains: the moves (Gibbs) or iterations
# (HMC) made, how many of the Gibbs moves looked at were far-tail ones, the
# faces HMC hit and its iterations refused.
engine_record <- function(reason, results, burnin_moves, moves) {
  sum_of <- function(f) {
    total <- 0
    for (r in results) total <- total + f(r)
    total
  }
  list(reason = reason,
       moves = sum_of(function(r) if (is.null(r$kept)) 0 else burnin_moves + r$kept * moves),
       far_tail = sum_of(function(r) if (is.null(r$far_tail)) c(0, 0) else r$far_tail),
       bounces = sum_of(function(r) if (is.null(r$bounces)) 0 else r$bounces),
       refused = sum_of(function(r) if (is.null(r$refused)) c(0, 0) else r$refused))
}

# The record of a continued fit: its statistics added to the earlier ones.
combine_engine <- function(before, after) {
  for (f in c("moves", "far_tail", "bounces", "refused")) after[[f]] <- before[[f]] + after[[f]]
  after$reason <- before$reason
  after
}

# print()'s line on the engine: which, why, and what it met.
engine_line <- function(method, engine) {
  seen <- if (method == "hmc") {
    if (engine$moves > 0) sprintf("; %.3g bounces an iteration", engine$bounces / engine$moves) else ""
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
  shows <- function(far) far[2] >= FAR_LOOKS && far[1] / far[2] > FAR_SHARE
  if (method == "gibbs" && shows(far) && (is.null(earlier) || !shows(earlier$far_tail))) {
    warning(sprintf(paste0("%.1f%% of the Gibbs moves drew from the exponential approximation of the ",
                           "far normal tail, which can bias the draws with no sign in R-hat or ESS; ",
                           "use method = \"hmc\", which needs no approximation."),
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
