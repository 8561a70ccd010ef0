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

check_method <- function(method) {
  if (!(is.character(method) && length(method) == 1 && !is.na(method) && method %in% METHODS)) {
    abort("`method` must be \"auto\", \"gibbs\" or \"hmc\", not ", describe(method), ".")
  }
  method
}

# A Gibbs chain whose moves draw from the far-tail approximation more often
# than this is warned of, and auto does not choose it. On an order cone at
# d = 200 a share of 24-29% left a third of the means and variances beyond
# 4 MCSE with perfect diagnostics.
FAR_SHARE <- 0.01

# The pilot: burn-in and draws per engine, after which each one's ESS is
# measured. Runs of fewer draws than PILOT_MIN_RUN in all (chains x
# (burn-in + n x thin)) are not piloted: there the pilot would cost more
# than a wrong choice.
PILOT_BURNIN <- 50L
PILOT_DRAWS <- 200L
PILOT_PROBE <- 10L
PILOT_MIN_RUN <- 2000

# Nanoseconds a unit of the binding's work, on the machine the constants
# were measured on (bench/engines.R prints them again): the Gibbs units are
# its own cost model's, the HMC units its multiply-adds, which vectorise.
GIBBS_UNIT_NS <- 1
HMC_UNIT_NS <- 0.35

# The ESS a pilot measures: the 10% quantile over the variables of each
# variable's ESS (Geyer's initial monotone sequence), steadier over 200
# draws than their minimum.
pilot_ess <- function(draws) {
  ess <- apply(draws, 2, function(x) {
    if (constant(x)) NA_real_ else geyer_ess(matrix(x))
  })
  ess <- ess[is.finite(ess)]
  if (!length(ess)) return(0)
  unname(stats::quantile(ess, 0.1, type = 1))
}

# The engine for a fit: list(method, reason). `start` is the first chain's
# whitened start, `seeds` the chains' streams; the pilot draws from the
# stream after the last chain's, and leaves the session's generator as it
# was.
choose_method <- function(method, sampler, start, seeds, settings, n, sweep_given) {
  if (method != "auto") return(list(method = method, reason = "as asked"))
  if (sweep_given) return(list(method = "gibbs", reason = "auto: `sweep` is given, which only Gibbs moves have"))
  planned <- settings$chains * (settings$burnin + as.double(n) * settings$thin)
  if (planned < PILOT_MIN_RUN) {
    return(list(method = "gibbs", reason = "auto: a run too short to pilot"))
  }
  rng <- parallel::nextRNGStream(seeds[[length(seeds)]])
  pilot <- function(engine, draws, stream) {
    sweep <- if (engine == "gibbs") sampler$dim else 1L
    keeping_session_rng(run_chain(list(state = start, rng = stream), sampler, draws,
                                  PILOT_BURNIN * sweep, sweep, sweep, NULL, method = engine))
  }
  per_draw <- function(run, draws, unit) run$work * unit / (PILOT_BURNIN + draws)
  gibbs <- pilot("gibbs", PILOT_DRAWS, rng)
  far <- gibbs$far_tail[1] / max(1, gibbs$far_tail[2])
  if (far > FAR_SHARE) {
    return(list(method = "hmc", reason = sprintf(
      "auto: %.1f%% of the Gibbs pilot's moves would draw from the far-tail approximation",
      100 * far)))
  }
  gibbs_rate <- pilot_ess(gibbs$draws) / (PILOT_DRAWS * per_draw(gibbs, PILOT_DRAWS, GIBBS_UNIT_NS))
  probe <- pilot("hmc", PILOT_PROBE, parallel::nextRNGSubStream(rng))
  if (sum(probe$refused) > 0) {
    return(list(method = "gibbs", reason = "auto: HMC's pilot trajectories bounced too often"))
  }
  # Even draws as good as independent could not beat the Gibbs pilot.
  hmc_cost <- per_draw(probe, PILOT_PROBE, HMC_UNIT_NS)
  if (gibbs_rate * hmc_cost >= 1) {
    return(list(method = "gibbs", reason = sprintf(
      "auto: an HMC draw costs %.3g times a Gibbs sweep, more than Gibbs's pilot loses in ESS",
      hmc_cost / per_draw(gibbs, PILOT_DRAWS, GIBBS_UNIT_NS))))
  }
  hmc <- pilot("hmc", PILOT_DRAWS, parallel::nextRNGSubStream(parallel::nextRNGSubStream(rng)))
  hmc_rate <- pilot_ess(hmc$draws) / (PILOT_DRAWS * per_draw(hmc, PILOT_DRAWS, HMC_UNIT_NS))
  ratio <- hmc_rate / gibbs_rate
  if (ratio > 1) {
    list(method = "hmc", reason = sprintf("auto: %.3g times the Gibbs pilot's ESS per second", ratio))
  } else {
    list(method = "gibbs", reason = sprintf("auto: %.3g times the HMC pilot's ESS per second", 1 / ratio))
  }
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
  sprintf("  engine: %s (%s)%s\n", if (method == "hmc") "exact HMC" else "Gibbs", engine$reason, seen)
}

# Warnings of what a run's engine could not do well.
warn_engine <- function(method, engine) {
  far <- engine$far_tail
  if (method == "gibbs" && far[2] > 0 && far[1] / far[2] > FAR_SHARE) {
    warning(sprintf(paste0("%.1f%% of the Gibbs moves drew from the exponential approximation of the ",
                           "far normal tail, which can bias the draws with no sign in R-hat or ESS; ",
                           "use method = \"hmc\", which needs no approximation."),
                    100 * far[1] / far[2]), call. = FALSE)
  }
  refused <- engine$refused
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
