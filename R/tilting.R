# Minimax exponential tilting (Botev, 2017) on the sampler's whitened
# problem, z standard normal (or t) with W z <= c. The rows are made unit
# (u = w / lift), a row and its exact negation merged into one two-sided
# row: the box l <= y <= h of y = U z, whose covariance is U U'. Where the
# box's rows are linearly independent that is the whole region, and the
# probability and the draws are the box's. Otherwise the box is a maximal
# independent set of the rows, the tightest first, chosen by the factor's own
# ordering (where the mean lies outside, the rows active at the region's
# mode come first), and the other rows are weighed by their indicator: values H y + E xi / s <= c_o for
# z = G y + N xi / s, G = U' (U U')^-1, N an orthonormal basis of the
# directions the box leaves free, xi standard normals and s the t's scale.

# The randomisations of the lattice: independent shifts, whose estimates'
# spread gives the standard error (a t of 15 degrees of freedom, so
# +-2 SE covers the value about 94% of the time).
TILTING_SHIFTS <- 16L
# Lattice points a randomisation starts with, and the most it takes.
TILTING_FIRST_POINTS <- 128
TILTING_MAX_POINTS <- 2^24
# The threads the estimator's randomisations and the draws' proposals share: R's own mc.cores,
# whose default is 2. The estimate does not depend on it.
tilting_threads <- function() {
  cores <- getOption("mc.cores", 2L)
  if (!is.numeric(cores) || length(cores) != 1 || !is.finite(cores) || cores < 1) 1L else
    as.integer(min(cores, TILTING_SHIFTS))
}

# Proposals of one call of the draws' routine: a batch's memory is about
# 8 (2 k + d) doubles a proposal.
TILTING_DRAW_BATCH <- 2^14

# The unit rows and bounds of the whitened problem, two-sided rows merged
# (merge_rows()): list(rows, lower, upper, width). A two-sided row's width
# is taken from the constraints' own bounds, b_i + b_j over the row's
# scale, where the mean has not been taken out of them: the rounding of
# the white bounds, about 2^-53 of their depth, could be all of a narrow
# interval's width.
merged_white_rows <- function(s) {
  w <- s$white
  U <- w$rows / w$lift
  merged <- merge_rows(U, w$bounds / w$lift)
  i <- which(merged$keep)
  j <- merged$partner
  b <- s$constraints$b[w$kept]
  width <- merged$upper - merged$lower
  pair <- !is.na(j) & is.finite(width)
  if (is.null(s$embed) && any(pair)) {
    ii <- i[pair]
    jj <- j[pair]
    # A row and its negation of one size (a variable's two bounds) have one
    # scale: their bounds are summed before any division.
    si <- w$scale[ii] * w$lift[ii]
    sj <- w$scale[jj] * w$lift[jj]
    from_b <- ifelse(si == sj, (b[ii] + b[jj]) / si, b[ii] / si + b[jj] / sj)
    width[pair] <- ifelse(is.finite(from_b) & from_b >= 0, from_b, width[pair])
  }
  list(rows = U[merged$keep, , drop = FALSE], lower = merged$lower, upper = merged$upper, width = width)
}

# The box of the tilting estimator and draws, with its factor and minimax
# solution (`tilt`), and the other rows. The box is every merged row where
# they are linearly independent (its factor decides: a pivot that vanishes
# means they are not), and otherwise the tightest independent set. With
# `draws` (or other rows) also the maps back to z.
tilting_problem <- function(s, draws = FALSE) {
  key <- list(rows = s$white$rows, bounds = s$white$bounds, lift = s$white$lift, nu = s$df %||% 0)
  kept <- tilting_memo$problem
  # The last problem solved is kept with what it was solved from, and used
  # again only for the very same rows, bounds and law: a loop that draws or
  # estimates again for one region pays for the solve once.
  if (!is.null(kept) && identical(tilting_memo$key, key) && (!draws || !is.null(kept$G))) return(kept)
  problem <- solve_tilting_problem(s, draws)
  # Kept only while small: a memo that holds hundreds of megabytes after
  # the call would cost more than the solve it saves.
  size <- length(problem$tilt$rows) + length(problem$G) + length(problem$N) + length(key$rows)
  if (is.null(tilting_fault(problem)) && size <= TILTING_MEMO_DOUBLES) {
    tilting_memo$key <- key
    tilting_memo$problem <- problem
  }
  problem
}

tilting_memo <- new.env(parent = emptyenv())
TILTING_MEMO_DOUBLES <- 2^22
# Beyond this many dependent rows the box is not chosen (its choice factors
# their Gram matrix, 8 m^2 bytes).
TILTING_SELECT_ROWS <- 4000L

solve_tilting_problem <- function(s, draws) {
  merged <- merged_white_rows(s)
  U <- merged$rows
  d <- ncol(U)
  nu <- s$df %||% 0
  box <- seq_len(nrow(U))
  if (!length(box)) return(list(fault = "no constraint bounds the region"))
  tilt <- if (length(box) <= d) tilting_solution(tcrossprod(U), merged$lower, merged$upper, nu)
  independent <- !is.null(tilt) && tilt$status == 0
  if (!independent && length(box) > TILTING_SELECT_ROWS) {
    return(list(fault = sprintf(paste0("its choice of the box among %d dependent rows would take ",
                                       "their %d x %d Gram matrix"), length(box), length(box),
                                length(box))))
  }
  if (!independent) {
    box <- sort(.Call(C_tilting_select, tcrossprod(U), as.double(merged$lower),
                      as.double(merged$upper)))
    B <- U[box, , drop = FALSE]
    tilt <- tilting_solution(tcrossprod(B), merged$lower[box], merged$upper[box], nu)
  }
  problem <- list(tilt = tilt, independent = independent, rows = length(box), nu = nu,
                  lower = merged$lower[box], upper = merged$upper[box], width = merged$width[box],
                  sigma = if (length(box) == 1) tcrossprod(U[box, , drop = FALSE]))
  other <- setdiff(seq_len(nrow(U)), box)
  if (!draws && !length(other)) return(problem)
  B <- U[box, , drop = FALSE]
  # z = G y + N xi: with t(B)[, p] = Q R, G = Q R^-T in the pivoted order;
  # N the rest of an orthonormal basis.
  q <- qr(t(B))
  G <- matrix(0, d, length(box))
  G[, q$pivot] <- qr.Q(q) %*% t(backsolve(qr.R(q), diag(length(box))))
  N <- if (length(box) < d) qr.Q(q, complete = TRUE)[, -seq_along(box), drop = FALSE] else matrix(0, d, 0)
  # Two-sided rows of the others are checked as their two one-sided ones.
  O <- U[other, , drop = FALSE]
  up <- is.finite(merged$upper[other])
  lo <- is.finite(merged$lower[other])
  rows_o <- rbind(O[up, , drop = FALSE], -O[lo, , drop = FALSE])
  bounds_o <- c(merged$upper[other][up], -merged$lower[other][lo])
  c(problem, list(G = G, N = N, other = list(H = rows_o %*% G, E = rows_o %*% N, bounds = bounds_o)))
}

# The factor and minimax solution of a problem's box (the binding's), with
# `status` 0 and `converged` TRUE when it can be used.
tilting_solution <- function(sigma, lower, upper, nu) {
  .Call(C_tilting_prepare, sigma, as.double(lower), as.double(upper), as.double(nu))
}

# Why a problem's solution cannot be used, or NULL.
tilting_fault <- function(problem) {
  if (!is.null(problem$fault)) return(problem$fault)
  tilt <- problem$tilt
  if (tilt$status > 0) {
    return(sprintf("the box's covariance is singular to rounding (its factor broke down at row %d)",
                   tilt$status))
  }
  if (!isTRUE(tilt$converged)) {
    return(sprintf("Newton's method did not solve the minimax problem (gradient %.2g after %d steps)",
                   tilt$gradient, tilt$iterations))
  }
  NULL
}

# log P of a box of one row, exactly: the normal's interval, or the t's.
one_row_log_probability <- function(problem) {
  sd <- sqrt(problem$sigma[1, 1])
  lo <- problem$lower / sd
  up <- problem$upper / sd
  width <- (problem$width %||% (problem$upper - problem$lower)) / sd
  law <- if (problem$nu == 0) normal_law else t_law(problem$nu)
  log_mass_of(lo, up, width, law)
}

# The estimate: list(log, se_log, points, seconds, ess, interrupted) from
# TILTING_SHIFTS randomisations of the lattice, doubling their points until
# the relative standard error is at most rel_error and the weights' effective
# number is at least TILTING_MIN_ESS, or the time to the deadline would not
# allow the next doubling, or TILTING_MAX_POINTS. The generator as it
# stands draws the shifts (and the free normals of the other rows);
# `progress`, when given, is called with the share reached.
tilting_estimate <- function(problem, rel_error, deadline, progress = NULL) {
  tilt <- problem$tilt
  other <- if (length(problem$other$bounds)) problem$other
  dims <- problem$rows - if (is.null(other)) 1L else 0L
  if (problem$nu > 0) dims <- dims + 1L
  shifts <- matrix(stats::runif(dims * TILTING_SHIFTS), dims, TILTING_SHIFTS)
  sums <- double(TILTING_SHIFTS)
  squares <- 0
  points <- 0
  batch <- TILTING_FIRST_POINTS
  started <- proc.time()[["elapsed"]]
  est <- 0
  rel <- Inf
  previous <- 0
  ess <- 0
  interrupted <- FALSE
  tryCatch(repeat {
    begun <- proc.time()[["elapsed"]]
    more <- .Call(C_tilting_estimate, tilt, points + 1, as.integer(batch), shifts, other,
                  tilting_threads())
    # Counted only once the batch is whole: an interrupt leaves it out.
    sums <- sums + more[1, ]
    squares <- squares + sum(more[2, ])
    points <- points + batch
    took <- proc.time()[["elapsed"]] - begun
    means <- sums / points
    est <- mean(means)
    spread <- if (est > 0) stats::sd(means) / sqrt(TILTING_SHIFTS) / est else Inf
    # A run that stops the first time its estimated error dips below the aim
    # reports an error that is too small on average: the error is taken as
    # at least the previous batch's, scaled down as 1 / sqrt(points) (the
    # lattice's error falls at least that fast), and no run stops on its
    # first batch.
    rel <- max(spread, previous * sqrt((points - batch) / points),
               # The other rows' indicator cannot be told from 1 below one
               # point in all; nor can a log be known below its rounding.
               if (!is.null(other)) 1 / (points * TILTING_SHIFTS),
               16 * .Machine$double.eps * max(1, abs(tilt$psi)))
    previous <- spread
    ess <- if (squares > 0) sum(sums)^2 / squares else 0
    if (!is.null(progress)) progress(min(1, (rel_error / rel)^2, ess / TILTING_MIN_ESS))
    settled <- rel <= rel_error && ess >= TILTING_MIN_ESS && points > batch
    barren <- !is.null(other) && est == 0 && points >= TILTING_BARREN_POINTS
    if (settled || barren || points >= TILTING_MAX_POINTS ||
        proc.time()[["elapsed"]] + 2 * took > deadline) {
      break
    }
    # The error falls at least as the square root of the points: ask for
    # what that predicts, at most doubling.
    wanted <- max((rel / rel_error)^2, TILTING_MIN_ESS / max(ess, 1)) - 1
    batch <- min(points, max(TILTING_FIRST_POINTS, ceiling(points * wanted)),
                 TILTING_MAX_POINTS - points, 2^20,
                 # Each thread holds a batch's uniforms: at most 256 MiB in all.
                 max(TILTING_FIRST_POINTS, floor(2^25 / (dims * tilting_threads()))))
  }, interrupt = function(e) interrupted <<- TRUE)
  if (interrupted && points == 0) interrupt_now()
  list(log = tilt$psi + log(est), se_log = rel, points = points * TILTING_SHIFTS,
       seconds = proc.time()[["elapsed"]] - started, ess = ess, interrupted = interrupted)
}

# Points a randomisation takes, at most, while none of any randomisation
# has fallen in the region: the other rows' share of the box is then below
# about 1e-6, too small for the importance sampler to resolve in any time
# worth spending (a wedge of half-angle 1e-13 keeps 6e-14 of its box).
TILTING_BARREN_POINTS <- 2^16

# The effective number of the weights, (sum w)^2 / sum w^2 over every
# point, below which their spread over the randomisations is no honest
# error: where the weights' logarithms spread widely (a standard deviation
# of 6 at d = 1000 under AR(1) correlation 0.9), a few points carry the
# estimate, and 16 randomisations can agree while all missing the rest.
TILTING_MIN_ESS <- 200

# n exact independent draws of the sampler's law by accept-reject from the
# tilted proposal, in whitened coordinates (one a column), with the
# proposals made: list(z, proposals, accepted, interrupted). R's generator
# as it stands draws them.
tilting_draws <- function(problem, n, progress = NULL) {
  tilt <- problem$tilt
  z <- matrix(0, nrow(problem$G), n)
  filled <- 0
  proposals <- 0
  accepted <- 0
  interrupted <- FALSE
  share <- NA_real_
  tryCatch(
    while (filled < n) {
      size <- if (is.na(share)) min(256, TILTING_DRAW_BATCH) else
        min(TILTING_DRAW_BATCH, ceiling(1.1 * (n - filled) / max(share, 1e-6)) + 16)
      got <- .Call(C_tilting_draw, tilt, as.integer(size), problem$other, tilting_threads())
      proposals <- proposals + size
      accepted <- accepted + ncol(got$y)
      k <- min(ncol(got$y), n - filled)
      if (k > 0) {
        cols <- seq_len(k)
        z[, filled + cols] <- problem$G %*% got$y[, cols, drop = FALSE] +
          problem$N %*% got$xi[, cols, drop = FALSE]
        filled <- filled + k
        if (!is.null(progress)) progress(k)
      }
      share <- (accepted + 0.5) / proposals
      # A run whose acceptance would need more than TILTING_MAX_SECONDS
      # (modelled) stops: it is hopeless.
      left_ns <- (n - filled) / share * tilting_proposal_ns(problem)
      if (filled < n && proposals >= 4096 && left_ns > 1e9 * TILTING_MAX_SECONDS) break
    },
    interrupt = function(e) interrupted <<- TRUE)
  list(z = z[, seq_len(filled), drop = FALSE], proposals = proposals, accepted = accepted,
       filled = filled, interrupted = interrupted)
}

# A tilting run whose remaining draws would take longer than this, by the
# acceptance seen and the modelled cost of a proposal, stops: it is
# hopeless.
TILTING_MAX_SECONDS <- 600

# tmvn_probability() by tilting: list(result), or list(fallback = a note)
# when the nested estimator should take over (a solve that failed, no
# proposal inside, or for m > d rows a pilot that found it the better).
tilting_probability <- function(region, method, rel_error, max_seconds, seeds) {
  deadline <- proc.time()[["elapsed"]] + max_seconds
  samplers <- c(list(region$sampler), if (!is.null(region$both)) list(region$both))
  if (!is.null(region$event_zero)) samplers <- samplers[1]
  # Each estimate aims at rel_error / sqrt(2) when a ratio is formed.
  aim <- rel_error / sqrt(length(samplers))
  parts <- list()
  points <- 0
  interrupted <- FALSE
  for (j in seq_along(samplers)) {
    problem <- tilting_problem(samplers[[j]])
    part <- tilting_part(problem, samplers[[j]], method, aim, deadline, seeds)
    if (is.null(part$est)) return(part)
    parts[[j]] <- part$est
    if (isTRUE(part$exact)) next
    points <- points + part$est$points
    interrupted <- interrupted || part$est$interrupted
    if (interrupted) break
  }
  if (interrupted) {
    if (length(parts) < length(samplers)) interrupt_now()
    warning("the estimate was interrupted: it is made of the lattice points that finished.",
            call. = FALSE)
  }
  est <- parts[[1]]
  conditional <- if (!is.null(region$event_zero)) {
    list(log = -Inf, se_log = 0)
  } else if (length(parts) == 2) {
    list(log = min(0, parts[[2]]$log - est$log), se_log = sqrt(parts[[2]]$se_log^2 + est$se_log^2))
  }
  worst <- max(est$se_log, conditional$se_log)
  note <- if (interrupted) "interrupted: the estimate of the lattice points that finished" else
    short_of(rel_error, worst)
  list(result = probability_result(est, "tilting", note = note,
                                   conditional = conditional,
                                   cost = list(points = points, rows = problem$rows,
                                               importance = !problem$independent,
                                               ess = min(vapply(parts, function(p) p$ess %||% Inf, 0)))))
}

# One of tilting_probability()'s estimates, of `problem` (the tilting
# problem of `sampler`) to relative error `aim` by `deadline`: list(est),
# with `exact` for a single row's closed form, or what tilting_probability()
# returns in its place, list(fallback) or list(result).
tilting_part <- function(problem, sampler, method, aim, deadline, seeds) {
  if (isTRUE(problem$independent) && problem$rows == 1) {
    # Bounds that rounding has brought together or crossed leave no width
    # to compute the interval's mass from: it is not 0, but unknown.
    if (!(problem$upper > problem$lower)) {
      return(list(result = probability_result(
        list(log = NA_real_, se_log = NA_real_), "tilting", converged = FALSE,
        note = paste0("the region's two faces lie within the rounding of their bounds, which ",
                      "leaves no width to compute its probability from"))))
    }
    return(list(est = list(log = one_row_log_probability(problem), se_log = 0), exact = TRUE))
  }
  fault <- tilting_fault(problem)
  if (!is.null(fault)) {
    return(list(fallback = paste0("tilting could not be used (", fault, "): the nested estimator ran")))
  }
  if (!problem$independent && method == "auto") {
    nested <- nested_beats_tilting(problem, sampler, aim, deadline - proc.time()[["elapsed"]], seeds)
    if (!is.null(nested)) return(list(fallback = nested))
  }
  est <- with_progress_over(1, function(progress) {
    tilting_estimate(problem, aim, deadline, progress)
  })
  if (!is.finite(est$se_log)) {
    return(list(fallback = "no proposal of the tilting importance sampler fell in the region: the nested estimator ran"))
  }
  if (est$ess < TILTING_MIN_ESS) return(list(result = uneven_weights_result(est, problem)))
  list(est = est)
}

# Why the nested estimator is to run in tilting's place (NULL when it is
# not), with `left` seconds to go: a short pilot prices the importance
# sampler; where it would not finish in half the time left, the nested
# estimator's own short run is priced too, and the cheaper per unit of
# relative variance runs.
nested_beats_tilting <- function(problem, sampler, aim, left, seeds) {
  pilot <- tilting_estimate(problem, aim, proc.time()[["elapsed"]] + 0.05 * left)
  work <- pilot$seconds * pilot$se_log^2
  if (work / aim^2 <= 0.5 * left) return(NULL)
  begun <- proc.time()[["elapsed"]]
  nested <- nested_probability(list(sampler = sampler), "auto", 0.25, 0.1 * left, seeds)
  nested_work <- if (isTRUE(nested$converged)) (proc.time()[["elapsed"]] - begun) * nested$rel_se^2 else Inf
  if (!(nested_work < work)) return(NULL)
  sprintf(paste0("auto: the nested estimator, whose pilot's seconds times relative variance (%.3g) ",
                 "beat the importance sampler's (%.3g)"), nested_work, work)
}

# The unconverged result of an estimate whose weights are too uneven for an
# honest error.
uneven_weights_result <- function(est, problem) {
  probability_result(
    list(log = NA_real_, se_log = NA_real_), "tilting", converged = FALSE,
    note = sprintf(paste0("the tilted proposal's weights are too uneven for an honest error: ",
                          "their effective number was %.3g of %s points in `max_seconds` ",
                          "(%d or more needed)"),
                   est$ess, format_count(est$points), TILTING_MIN_ESS),
    cost = list(points = est$points, rows = problem$rows, importance = !problem$independent,
                ess = est$ess))
}

# Runs `job(progress)` with a progressr progressor of 100 steps, which
# `progress(share)` advances, made only once the job has run for `seconds`
# (short jobs show nothing).
with_progress_over <- function(seconds, job) {
  started <- proc.time()[["elapsed"]]
  bar <- NULL
  shown <- 0
  job(function(share) {
    if (is.null(bar) && proc.time()[["elapsed"]] - started >= seconds) {
      bar <<- progressr::progressor(steps = 100)
    }
    steps <- floor(100 * share) - shown
    if (!is.null(bar) && steps > 0) {
      suspendInterrupts(bar(amount = steps))
      shown <<- shown + steps
    }
  })
}

# rtmvn()'s draws by tilting: the n x d matrix of exact independent draws
# (the first `pilot`'s), with the share of proposals accepted. `problem`
# from tilting_problem(s, draws = TRUE), whose solution is sound; the
# draws' stream is `rng`, the session's generator left as it was. Fewer
# than n only after an interrupt; a run whose acceptance is hopeless is an
# error before anything is returned.
tilting_result <- function(s, n, problem, rng) {
  run <- keeping_session_rng({
    set_rng_state(rng)
    with_progress_over(1, function(progress) {
      tilting_draws(problem, n, function(k) progress(k / n))
    })
  })
  if (run$filled < n && !run$interrupted) {
    abort("`method` = \"tilting\" accepted ", run$accepted, " of ", format_count(run$proposals),
          " proposals, too few for `n` = ", n, " draws in ", TILTING_MAX_SECONDS / 60,
          " minutes. Use method = \"chain\".")
  }
  if (run$interrupted) {
    warning(sprintf("drawing was interrupted: returning %d draw%s (%d were asked for).",
                    run$filled, if (run$filled == 1) "" else "s", n), call. = FALSE)
  }
  drawn <- accepted_draws(s, run$z)
  x <- drawn$x
  dimnames(x) <- list(NULL, s$variables)
  attr(x, "ess") <- stats::setNames(rep(as.double(nrow(x)), ncol(x)), s$variables)
  attr(x, "max_violation") <- max(0, drawn$violation)
  attr(x, "method") <- "tilting"
  attr(x, "independent") <- TRUE
  attr(x, "acceptance") <- run$accepted / run$proposals
  x
}

# Why tilting cannot draw from the sampler's law exactly, or NULL: the
# bound of the weights needs a log-concave radius, df >= 1, for the t.
tilting_draws_fault <- function(s, problem) {
  if (!is.null(s$df) && s$df < 1) {
    return("its draws are exact for the t with `df` of 1 or more only")
  }
  fault <- tilting_fault(problem)
  if (!is.null(fault)) return(fault)
  NULL
}

# The stream of tilting's draws: the one after rejection's.
tilting_stream <- function(chain_rng) parallel::nextRNGStream(rejection_stream(chain_rng))

# auto's choice of tilting for rtmvn(): list(take, problem) with `take`
# when the modelled cost of n draws by tilting, the solve and n proposals
# over the acceptance of a pilot of TILTING_PILOT_PROPOSALS, is at most
# INDEPENDENT_PREFERENCE times the chain's cost of n effective draws
# (chain_effective_ns(), as rejection is weighed). Both costs are modelled,
# not timed, so that the choice is fixed by the seed; the solve is tried
# only where it is cheap beside that chain.
choose_tilting <- function(s, n, burnin, thin, rng) {
  chain_ns <- chain_effective_ns(s, n, burnin, thin) * n
  # The box has at most d rows (two-sided ones count once).
  k <- min(nrow(s$white$rows), s$dim)
  if (tilting_solve_ns(k) > TILTING_SOLVE_SHARE * chain_ns) return(list(take = FALSE))
  problem <- tilting_problem(s, draws = TRUE)
  if (!is.null(tilting_draws_fault(s, problem))) return(list(take = FALSE))
  accepted <- keeping_session_rng({
    set_rng_state(rng)
    ncol(.Call(C_tilting_draw, problem$tilt, TILTING_PILOT_PROPOSALS, problem$other,
               tilting_threads())$y)
  })
  share <- (accepted + 0.5) / TILTING_PILOT_PROPOSALS
  # On one thread: the choice must not depend on how many there are.
  cost <- tilting_solve_ns(problem$rows) + n * tilting_proposal_ns(problem) / share
  list(take = cost <= INDEPENDENT_PREFERENCE * chain_ns, problem = problem)
}

# The pilot's proposals, and the share of the chain's modelled run the
# solve may take before it is tried.
TILTING_PILOT_PROPOSALS <- 256L
TILTING_SOLVE_SHARE <- 0.25
