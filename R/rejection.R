# Independent draws by rejection. Candidates come from the unrestricted law
# in the sampler's whitened coordinates, z ~ N(0, I_k) (for a t, z scaled
# by sqrt(df / chisq_df)), and are kept when every white row holds,
# W z <= c, by the judge of inside the chains are held to (points_inside()):
# a kept candidate is a draw of the restricted law, independent of every
# other. The judge's rounding allowance admits a layer about 1e-9 of a
# standard deviation deep beyond each face, whose share of the restricted
# law is about 1e-9 times the law's density at that face (in standard
# deviations: t at the face of a half-space t out), far below what any run
# of draws can show. On a subspace the white problem is already the
# conditional law, so the same holds there. A draw costs 1 / P candidates, P the
# region's probability, which a pilot of candidates estimates; the pilot's
# accepted candidates are draws like the others (whether a candidate is
# kept does not depend on how many were kept before it).

# Candidates and their row values are made in batches of at most this many
# bytes, so that memory stays bounded whatever n and P.
REJECTION_BATCH_BYTES <- 2^23

# The pilot draws batches of doubling size, the first of
# PILOT_FIRST_CANDIDATES, until PILOT_ACCEPTED fall inside (P then known to
# about 10%), or until PILOT_MAX_CANDIDATES have been drawn. A small first
# batch is enough to tell auto that P lies well below a break-even of 0.1
# or more, which at d = 200 costs as much as 15 HMC iterations.
PILOT_FIRST_CANDIDATES <- 64
PILOT_ACCEPTED <- 100L
PILOT_MAX_CANDIDATES <- 2^20

# A run predicted to need more candidates than this is refused.
REJECTION_MAX_CANDIDATES <- 1e9

# A run asked for by name is also refused where the pilot's share of
# candidates inside is hopeless: so low that each draw costs more than
# REJECTION_HOPELESS times the break-even (see break_even()), that is,
# hundreds of the chain's effective draws, and the run is predicted, by
# the cost model, to take more than REJECTION_MAX_SECONDS. A long run at a
# share near the break-even is what the user asked for, and runs.
REJECTION_HOPELESS <- 100
REJECTION_MAX_SECONDS <- 10

# The pilot for auto also stops once P is below the break-even with this
# confidence (an upper bound that fails once in a thousand runs).
PILOT_CONFIDENCE <- 0.999

# Independent draws are worth more than their number says to a user (plain
# standard errors, no burn-in to judge, no diagnostics to read), so auto
# takes them where they cost at most this many times the chain's
# effective draws.
INDEPENDENT_PREFERENCE <- 2

# The share of candidates inside at and above which rejection's draws,
# each costing candidate_ns / P and each independent, cost at most
# INDEPENDENT_PREFERENCE times the chain's effective draws, for a run of n
# draws kept every `thin` iterations after `burnin`.
break_even <- function(s, n, burnin, thin) {
  min(1, candidate_ns(s) / (INDEPENDENT_PREFERENCE * chain_effective_ns(s, n, burnin, thin)))
}

# `count` candidates from R's generator as it stands: list(z, one a column,
# and inside, whether each holds every white row).
candidates <- function(s, count) {
  k <- s$dim
  z <- matrix(stats::rnorm(k * count), k, count)
  if (!is.null(s$df)) z <- z * rep(sqrt(s$df / stats::rchisq(count, s$df)), each = k)
  list(z = z, inside = points_inside(s$white, z))
}

# The size of a batch of candidates within REJECTION_BATCH_BYTES.
batch_limit <- function(s) {
  max(1, floor(REJECTION_BATCH_BYTES / (8 * (s$dim + nrow(s$white$rows)))))
}

# The pilot, from the generator state `rng`: candidates in batches of
# doubling size until min(n, PILOT_ACCEPTED) fall inside, PILOT_MAX_CANDIDATES
# (or `most`) have been drawn or, with `below`, P is below it with
# PILOT_CONFIDENCE.
# Returns the candidates drawn, the accepted ones (whitened, one a column,
# at most n) and the generator state after. The session's generator is left
# as it was. An interrupt stops the call, as a chain's pilot does.
acceptance_pilot <- function(s, n, rng, below = NULL, most = PILOT_MAX_CANDIDATES) {
  target <- min(n, PILOT_ACCEPTED)
  limit <- batch_limit(s)
  drawn <- 0
  kept <- matrix(0, s$dim, 0)
  size <- min(PILOT_FIRST_CANDIDATES, limit)
  keeping_session_rng({
    set_rng_state(rng)
    repeat {
      batch <- candidates(s, size)
      drawn <- drawn + size
      kept <- cbind(kept, batch$z[, batch$inside, drop = FALSE])
      if (ncol(kept) >= target || drawn >= most) break
      if (!is.null(below) &&
          stats::qbeta(PILOT_CONFIDENCE, ncol(kept) + 1, drawn - ncol(kept)) < below) {
        break
      }
      size <- min(2 * size, limit, most - drawn)
    }
    rng <- get_rng_state()
  })
  list(candidates = drawn, accepted = ncol(kept), z = kept[, seq_len(min(n, ncol(kept))), drop = FALSE],
       rng = rng)
}

# The pilot's estimate of P.
acceptance_of <- function(pilot) pilot$accepted / pilot$candidates

# Refuses a rejection run the pilot says cannot finish: none of its
# candidates inside, more than REJECTION_MAX_CANDIDATES predicted, or a
# hopeless share that would take more than REJECTION_MAX_SECONDS.
check_rejection_pilot <- function(pilot, n, s, burnin, thin) {
  seen <- sprintf("%s of the pilot's %s candidates fell inside the region",
                  format(pilot$accepted, big.mark = ","),
                  format(pilot$candidates, big.mark = ","))
  if (pilot$accepted == 0) {
    abort("`method` = \"rejection\" cannot draw from this region: ", seen, " (its probability ",
          "is below about ", format_number(signif(3 / pilot$candidates, 2)), "). Use method = ",
          "\"chain\".")
  }
  needed <- n / acceptance_of(pilot)
  if (needed > REJECTION_MAX_CANDIDATES) {
    abort("`method` = \"rejection\" would need about ", format_number(signif(needed, 2)),
          " candidates for `n` = ", n, " draws: ", seen, " (a share of ",
          format_number(signif(acceptance_of(pilot), 2)), "). Use method = \"chain\".")
  }
  seconds <- needed * candidate_ns(s) / 1e9
  even <- break_even(s, n, burnin, thin)
  if (seconds > REJECTION_MAX_SECONDS && acceptance_of(pilot) < even / REJECTION_HOPELESS) {
    abort("`method` = \"rejection\" would take about ", format_number(signif(seconds, 2)),
          " s for `n` = ", n, " draws: its expected acceptance is ",
          format_number(signif(acceptance_of(pilot), 2)), " (", seen, "), below 1/",
          REJECTION_HOPELESS, " of the share ", format_number(signif(even, 2)), " at which it ",
          "costs what the chain does. Use method = \"chain\".")
  }
}

# The draws of accepted candidates `z` (one a column) in the original
# coordinates, one a row, and the largest A x - b over them, computed
# from them.
accepted_draws <- function(s, z) {
  map <- original_map(s)
  x <- product(t(z), map[[1]])
  x <- x + rep(map[[2]], each = nrow(x))
  # On a subspace the constraints are written in the coordinates of its
  # basis, the sampler's own.
  y <- if (is.null(s$embed)) x else {
    u <- product(t(z), s$covariance$to_original)
    u + rep(s$mean, each = nrow(u))
  }
  cs <- s$constraints
  list(x = x, violation = if (nrow(cs$A) && nrow(x)) max(product(cs$A, t(y)) - cs$b) else -Inf)
}

# n draws by rejection, the pilot's accepted ones first, then candidates
# from the generator state the pilot left, in batches sized to what is
# still needed. Returns list(x, the draws in the original coordinates one a
# row, candidates, accepted, interrupted, violation: the largest A x - b
# over the draws, 0 when none is positive). An interrupt returns the draws
# made so far. The session's generator is left as it was.
rejection_draws <- function(s, n, pilot) {
  x <- matrix(0, n, length(s$variables))
  first <- accepted_draws(s, pilot$z)
  filled <- nrow(first$x)
  x[seq_len(filled), ] <- first$x
  violation <- max(0, first$violation)
  drawn <- pilot$candidates
  accepted <- pilot$accepted
  limit <- batch_limit(s)
  progress <- NULL
  interrupted <- FALSE
  if (filled < n) {
    share <- acceptance_of(pilot)
    # Runs that take more than a moment report their progress, as chains
    # do (see run_chains()).
    shown <- (n - filled) / share * candidate_ns(s) >=
      1e9 * min(PROGRESS_SECONDS, progress_seconds())
    keeping_session_rng({
      set_rng_state(pilot$rng)
      tryCatch({
        if (shown) {
          progress <- progressr::progressor(steps = n)
          report(progress, filled)
        }
        while (filled < n) {
          # A tenth more than the expected need, so that a run seldom
          # ends with a batch of a few candidates.
          size <- min(limit, ceiling(1.1 * (n - filled) / share) + 16)
          batch <- candidates(s, size)
          drawn <- drawn + size
          inside <- which(batch$inside)
          accepted <- accepted + length(inside)
          share <- accepted / drawn
          if (!length(inside)) next
          inside <- inside[seq_len(min(length(inside), n - filled))]
          more <- accepted_draws(s, batch$z[, inside, drop = FALSE])
          # The rows are counted only once written: an interrupt between
          # the two leaves them out, never half made.
          x[filled + seq_along(inside), ] <- more$x
          violation <- max(violation, more$violation)
          filled <- filled + length(inside)
          if (!is.null(progress)) report(progress, length(inside))
        }},
        interrupt = function(e) interrupted <<- TRUE)
    })
  }
  if (interrupted) {
    warning(sprintf("drawing was interrupted: returning %d draw%s (%d were asked for).",
                    filled, if (filled == 1) "" else "s", n), call. = FALSE)
  }
  list(x = x[seq_len(filled), , drop = FALSE], candidates = drawn, accepted = accepted,
       interrupted = interrupted, violation = violation)
}

# A progress report of `amount` draws more. Handlers must not move the
# generator, and an interrupt during one is taken after it, inside the
# caller's catch: at once, since R's own next look for it could come only
# after the catch has ended.
report <- function(progress, amount) {
  state <- get_rng_state()
  suspendInterrupts(progress(amount = amount))
  set_rng_state(state)
  .Call(C_take_interrupt)
}

# The stream of rejection's pilot and draws: the third after the chain's,
# past the one its engine's pilots take, so that choosing rejection and
# falling back to the chain leave the chain's draws as they would be.
rejection_stream <- function(chain_rng) parallel::nextRNGStream(parallel::nextRNGStream(chain_rng))

# auto's choice for a sampler of the chains' kind: rejection when the
# pilot's share of candidates inside is at or above the break-even.
# Returns list(rejection, pilot, break_even); the pilot's accepted
# candidates are the first draws when rejection is chosen. The pilot costs
# at most PILOT_SHARE of the chain's modelled run of n effective draws (as
# the chain's own pilots do; see engine.R): in a short run the break-even
# is low, and telling a P below it from one above would otherwise cost more
# than the chain. So near the break-even of a short run the chain is the
# likelier choice; a run of thousands of draws affords the pilot's 100
# draws inside, and then takes what auto's rejection and method =
# "rejection" take, the same draws.
choose_rejection <- function(s, n, burnin, thin, rng) {
  threshold <- break_even(s, n, burnin, thin)
  budget <- PILOT_SHARE * n * chain_effective_ns(s, n, burnin, thin) / candidate_ns(s)
  most <- min(PILOT_MAX_CANDIDATES, max(PILOT_FIRST_CANDIDATES, ceiling(budget)))
  pilot <- acceptance_pilot(s, n, rng, below = threshold, most = most)
  list(rejection = acceptance_of(pilot) >= threshold, pilot = pilot, break_even = threshold)
}

# rtmvn()'s matrix of n draws by rejection, from the pilot on: each draw
# independent, so its effective sample size is the number of draws.
rejection_result <- function(s, n, pilot) {
  run <- rejection_draws(s, n, pilot)
  x <- run$x
  dimnames(x) <- list(NULL, s$variables)
  attr(x, "ess") <- stats::setNames(rep(as.double(nrow(x)), ncol(x)), s$variables)
  attr(x, "max_violation") <- run$violation
  attr(x, "method") <- "rejection"
  attr(x, "independent") <- TRUE
  attr(x, "acceptance") <- run$accepted / run$candidates
  x
}
