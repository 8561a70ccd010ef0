#' Probability of a polyhedron under a normal or t law
#'
#' Estimates `P(A x <= b, lower <= x <= upper)` (or `lower <= D x <= upper`)
#' for `x` drawn from the *unconstrained* law `N(mean, sigma)` (or the
#' multivariate t with `df`), the same definition as
#' [mvtnorm::pmvnorm()]; with `event`, also the conditional probability of
#' a second region given the first, `P(event | region)`. The constraints
#' are given as to [tmvn_sampler()]: any number of faces, `m > d` included.
#'
#' @section Methods:
#' \describe{
#'   \item{`"exact"`}{A diagonal `sigma` with bounds alone: the product of
#'     the variables' own probabilities, in logarithms, without error. A
#'     narrow interval's comes from the density over it (an interval 2e-20
#'     wide at 0 is as exact as a wide one; the two forms agree to 8
#'     rounding errors of the log where they meet, 0 to 1000 standard
#'     deviations out), so its width is that of the bounds as given.}
#'   \item{`"tilting"`}{(Asked for by name, it too gives way to the nested
#'     estimator where its minimax problem cannot be solved, and says so in
#'     the note; `method` then reads `"nested"`.) Minimax exponential
#'     tilting (Botev, 2017; for the t,
#'     Botev and L'Ecuyer, 2015), for the normal law and the t. The
#'     constraints, whitened, are rows `y = U z` with bounds; a row and its
#'     negation are one two-sided row. Where these rows are linearly
#'     independent (boxes, a square full-rank `D`, any `k <= d` independent
#'     rows of `A`) the region is the box they make, a `k`-dimensional
#'     problem: one row is `pnorm` (or `pt`), exactly, at any depth; more
#'     are factored with the variables reordered (the tightest interval
#'     first), and a proposal that draws them one by one from shifted
#'     normals, its shifts the solution of a convex minimax problem solved
#'     by Newton's method, gives importance weights that are nearly
#'     constant, however far in the tail the box lies. The estimate is
#'     their mean over a randomly shifted Richtmyer lattice (randomised
#'     quasi-Monte Carlo), with more points until the relative standard
#'     error, from the spread of 16 independent shifts, reaches
#'     `rel_error`. Its error is taken for honest only once the weights'
#'     effective number, \eqn{(\sum w)^2 / \sum w^2}, is 200 or more: where
#'     they are too uneven for that in `max_seconds`, as under strong
#'     correlation in a thousand dimensions (AR(1) 0.9 at `d = 1000`), there
#'     is no estimate, and the note says why. With more rows than that
#'     (`m > d`, or dependent rows) the proposal is that of the tightest
#'     maximal independent set of rows, chosen by the same ordering, and
#'     each proposal is weighed also by whether it satisfies the others;
#'     `"auto"` prices that importance sampler by a short pilot and, where
#'     it would not finish in half the time, the nested estimator's short
#'     run too, and runs the one with the smaller seconds times relative
#'     variance. The lattice's randomisations run on up to
#'     `getOption("mc.cores", 2)` threads; the estimate does not depend on
#'     their number. Figures (`bench/tilting.R`, 2 threads): AR(1) 0.5
#'     orthants at 0.26% in 0.08 s (`d = 100`, P = 7.3e-17), 0.94% in 1.4 s
#'     (`d = 500`, 9.2e-81) and 1.6% in 7.1 s (`d = 1000`, 1.2e-160), each
#'     within 1.2 standard errors of the exact value; over 100 seeds of each
#'     of 4 rows, +-2 standard errors covered the exact value in 96% of the
#'     runs.}
#'   \item{`"genz"`}{The normal law, with constraints whose rows are
#'     linearly independent: then `lower <= M x <= upper` for a full-rank
#'     `M`, which is [mvtnorm::pmvnorm()]'s problem (Genz's quasi-Monte
#'     Carlo method), asked for by name. Its error estimate is about 2.5
#'     standard errors (2.37 measured over 200 repeats); the standard error
#'     given is it divided by 2.5. It runs with more points until that
#'     standard error is a third of `rel_error` of the probability, or the
#'     time is up. Below `1e-8` its error estimate cannot be trusted (it ran
#'     0.3% low at `1e-10` while claiming 0.2%, and far below returned
#'     errors of 0 for values off by a factor 200): it warns there. Each row
#'     is scaled by its own size before pmvnorm sees it, so rows of `1e155`
#'     or `1e-200` and bounds of `1e155` give their unit rows' probability;
#'     where its estimate is no larger than its own error (a box `2e-14`
#'     wide) it is an error that says so.}
#'   \item{`"nested"`}{Any region, when asked for or chosen by `"auto"` for
#'     `m > d`: a ladder of
#'     nested regions, each face moved out by a level, from the whole space
#'     down to the region, each rung keeping about a quarter of the mass of
#'     the one above; the probability is the product of the rungs' shares.
#'     A pilot of 8 chains pooled on each rung chooses the levels and the
#'     engine of the rungs (as [tmvn_draw()]'s `"auto"` does, on the first
#'     rung, every 8th and the region itself); then 32 chains climb the
#'     fixed ladder independently, each from exact draws of the
#'     unconstrained law, with as many draws a rung as `rel_error` needs by
#'     the pilot's spread, and more chains climb while it is not reached
#'     and the time allows. The probability is the product of the rungs'
#'     mean shares over the chains, and its standard error comes from the
#'     spread of the chains' shares (by the delta method): the chains are
#'     independent, so it holds however each chain's draws are correlated. Everything is in logarithms, so
#'     `1e-100` is computed as readily as `1e-3`, though it needs more
#'     rungs: the draws needed grow as `log(P)^2`. A region of one row
#'     (two-sided or not) is its interval's mass in closed form, as by
#'     tilting.}
#' }
#' With `method = "auto"` the first that applies is used: exact, else
#' tilting (which gives way to the nested estimator, with a note, where its
#' minimax problem cannot be solved, or where for `m > d` its pilot finds
#' the nested estimator cheaper). Variables that
#' share no covariance and no constraint fall into independent blocks (see
#' [tmvn_sampler()], Independent blocks; with the normal law and no
#' `event`): each block's probability is then found by the method that
#' applies to it, aiming at `rel_error / sqrt(blocks)` in an equal share of
#' `max_seconds`, and the probability is their product (method
#' `"blocks"`, `cost$blocks` each block's method).
#'
#' @section Zero, unfinished and interrupted estimates:
#' An empty region, and one pinned to a subspace (`lower == upper`), have
#' probability 0 exactly, and say why. One without interior to rounding
#' (faces within 16 roundings of their bounds of each other) gives `NA`
#' with a note: its probability is 0 if its faces meet exactly (an equality
#' written as two inequalities), and otherwise too small for the bounds as
#' given to resolve. A face of
#' one row whose two bounds rounding has brought together is not 0 but
#' unknown: `NA`, with a note. A region too thin for the nested
#' estimator's chains, whose draws rounding cannot keep inside, gives `NA`
#' and a note that says so. When the
#' nested estimate cannot be finished (the ladder runs out of time or
#' rungs, or a chain's draws miss a rung entirely, so that the chains do
#' not mix well enough for an honest error), `probability` is `NA`,
#' `converged` is `FALSE` and `note` says why; when the ladder had not
#' reached the region, the log of the last rung's probability, which the
#' region's lies below, is `log_below`. One that did not reach
#' `rel_error` in `max_seconds` is given with its (larger) standard error
#' and a note. An interrupt during the main run returns the estimate of the
#' chains that finished (at least 5), with a warning; earlier, it stops
#' the call.
#'
#' @inheritParams tmvn_sampler
#' @param event `NULL`, or a list of constraints of a second region, with
#'   any of `A` and `b`, `lower` and `upper` (on `x`, or with `D` on
#'   `D x`), over the same variables: then `conditional` is
#'   `P(event | region)`.
#' @param method `"auto"`, `"exact"`, `"tilting"`, `"genz"` or `"nested"`
#'   (see Methods).
#' @param rel_error The relative standard error aimed at.
#' @param max_seconds The time the nested estimator may take.
#' @param seed `NULL` (the default: `set.seed()` fixes the estimate), or a
#'   whole number that fixes it without touching the session's generator.
#'   The nested estimator plans its run by the time its pilot took, so a
#'   seed fixes the estimate while `max_seconds` does not cut the run short.
#' @param ... Not used: each argument given here is an error naming it.
#' @return An object of class `tmvn_probability`: a list of `probability`,
#'   `log_probability`, `se` (its standard error) and `rel_se`,
#'   `method`, `converged`, `note` (why not, or what fell short, or
#'   `""`), `conditional` (with `event`: a list of `probability`,
#'   `log_probability`, `se` and `rel_se` of `P(event | region)`) and
#'   `cost` (`seconds`; for tilting also the lattice `points`, the box's
#'   `rows`, whether it was the `importance` sampler of `m > d` rows, and the
#'   weights' effective number `ess`; for the nested estimator also `rungs`, `draws`,
#'   `replicates`, `engines`, the ladders' `levels` and `rung_draws`, each
#'   chain's draws a rung; for pmvnorm, its `points` and its own error
#'   estimate, `genz_error`). An unfinished estimate may carry `log_below`, the
#'   log of the probability of the last rung reached.
#' @seealso [mvtnorm::pmvnorm()], [rtmvn()]
#' @references
#' Genz, A. (1992). Numerical computation of multivariate normal
#' probabilities. *Journal of Computational and Graphical Statistics*,
#' 1(2), 141--149.
#'
#' Au, S.-K. and Beck, J. L. (2001). Estimation of small failure
#' probabilities in high dimensions by subset simulation. *Probabilistic
#' Engineering Mechanics*, 16(4), 263--277.
#'
#' Botev, Z. I. (2017). The normal law under linear restrictions:
#' simulation and estimation via minimax tilting. *Journal of the Royal
#' Statistical Society B*, 79(1), 125--148.
#'
#' Botev, Z. I. and L'Ecuyer, P. (2015). Efficient probability estimation
#' and simulation of the truncated multivariate Student-t distribution.
#' *Proceedings of the 2015 Winter Simulation Conference*, 380--391.
#'
#' Gessner, A., Kanjilal, O. and Hennig, P. (2020). Integrals over
#' Gaussians under linear domain constraints. *Proceedings of AISTATS*,
#' PMLR 108, 2764--2774.
#' @export
#' @examples
#' S <- 0.5^abs(outer(1:5, 1:5, "-"))
#' # A box: minimax tilting.
#' tmvn_probability(rep(0, 5), S, lower = rep(1, 5), seed = 1)
#' # Far in the tail, as readily.
#' tmvn_probability(rep(0, 5), S, lower = rep(10, 5), seed = 1)
#' # Ten faces in five dimensions.
#' set.seed(2)
#' A <- rbind(diag(5), matrix(rnorm(25), 5))
#' p <- tmvn_probability(rep(0, 5), S, A = -A, b = rep(-1, 10), rel_error = 0.1, seed = 3)
#' p
#' p$probability
#'
#' # A rare event: monthly returns (%) of 8 assets, mean 1, sd 5, correlated
#' # 0.6; every sector loses over 10% and the portfolio over 12%.
#' vol <- rep(5, 8)
#' R <- 0.6 * outer(vol, vol) + diag(0.4 * vol^2)
#' w <- c(0.2, 0.1, 0.1, 0.15, 0.1, 0.1, 0.15, 0.1)
#' sectors <- rbind(rep(c(1, 0), c(3, 5)) / 3, rep(c(0, 1, 0), c(3, 3, 2)) / 3,
#'                  rep(c(0, 1), c(6, 2)) / 2)
#' crash <- tmvn_probability(rep(1, 8), R, A = rbind(sectors, w), b = -c(10, 10, 10, 12),
#'                           seed = 1)
#' crash  # by tilting: four independent rows
#' nested <- tmvn_probability(rep(1, 8), R, A = rbind(sectors, w), b = -c(10, 10, 10, 12),
#'                            method = "nested", rel_error = 0.1, seed = 1)
#' (nested$probability - crash$probability) / nested$se
#' # A loss over 20%, given the crash.
#' tmvn_probability(rep(1, 8), R, A = rbind(sectors, w), b = -c(10, 10, 10, 12),
#'                  event = list(A = rbind(w), b = -20), seed = 1)
tmvn_probability <- function(mean, sigma = NULL, lower = NULL, upper = NULL, D = NULL, A = NULL,
                             b = NULL, precision = NULL, df = NULL, event = NULL,
                             method = "auto", rel_error = 0.05, max_seconds = 60, seed = NULL,
                             ...) {
  check_dots(list(...), "tmvn_probability", names(formals(tmvn_probability)))
  method <- check_choice(method, "method", PROBABILITY_METHODS)
  rel_error <- check_positive(rel_error, "rel_error")
  if (rel_error >= 1) abort("`rel_error` must be below 1, not ", format_number(rel_error), ".")
  max_seconds <- check_positive(max_seconds, "max_seconds")
  seed <- check_seed(seed)
  started <- proc.time()[["elapsed"]]
  region <- probability_region(mean, sigma, lower, upper, D, A, b, precision, df, event)
  result <- if (!is.null(region$zero)) {
    zero_probability(region$zero, event)
  } else if (!is.null(region$unresolved)) {
    unresolved_probability(region$unresolved, event)
  } else {
    seeds <- chain_seeds(NESTED_CHAINS, seed)
    keeping_session_rng(probability_of(region, method, rel_error, max_seconds, seeds))
  }
  result$cost$seconds <- proc.time()[["elapsed"]] - started
  result
}

PROBABILITY_METHODS <- c("auto", "exact", "tilting", "genz", "nested")

# The sampler of the region (and event), or why its probability is zero.
# Samplers are made as for drawing, and with it every check of the input;
# the far-tail warning, which is about Gibbs draws, not probabilities, is
# left out.
probability_region <- function(mean, sigma, lower, upper, D, A, b, precision, df, event) {
  make <- function(A, b, apart) {
    maker <- if (apart) blocks_apart_sampler else function(...) make_sampler(..., split = FALSE)
    withCallingHandlers(
      maker(mean, sigma, lower, upper, D, A, b, precision, df = df),
      talvenor_far_tail_warning = function(w) invokeRestart("muffleWarning"))
  }
  zero <- function(e) list(zero = conditionMessage(e))
  unresolved <- function(e) list(unresolved = conditionMessage(e))
  # Independent blocks are always apart: their probabilities multiply.
  s <- tryCatch(make(A, b, apart = is.null(event)), talvenor_no_interior = unresolved,
                talvenor_empty_region = zero)
  if (!is.null(s$zero) || !is.null(s$unresolved)) return(s)
  count <- if (is.null(D)) length(s$variables) else nrow(as.matrix(D))
  if (is.numeric(lower) && is.numeric(upper) &&
      any(is.finite(rep_len(lower, count)) & rep_len(lower, count) == rep_len(upper, count))) {
    return(list(zero = "the region lies on a subspace (`lower` equals `upper`), which has probability 0"))
  }
  if (is.null(event)) return(list(sampler = s))
  ev <- event_rows(event, s)
  # The region's A in the variables' order, as the sampler matched it, so
  # that the event's rows (in that order too) line up with it.
  if (!is.null(A)) {
    A <- as_base_matrix(A, "A")
    if (!is.null(colnames(A))) A <- A[, s$variables, drop = FALSE]
  }
  rows <- if (is.null(A)) ev$A else rbind(unname(A), ev$A)
  both <- tryCatch(make(rows, c(b, ev$b), apart = FALSE), talvenor_empty_region = zero)
  list(sampler = s, both = if (is.null(both$zero)) both, event_zero = both$zero,
       event_count = nrow(ev$A), from_A = if (is.null(A)) 0L else nrow(as.matrix(A)))
}

# The event's constraints as rows of A x <= b over the region's variables.
event_rows <- function(event, s) {
  if (!is.list(event) || is.data.frame(event) || is.null(names(event)) ||
      !all(nzchar(names(event))) || anyDuplicated(names(event))) {
    abort("`event` must be a list of named constraints (`A`, `b`, `lower`, `upper`, `D`), not ",
          describe(event), ".")
  }
  unknown <- setdiff(names(event), c("A", "b", "lower", "upper", "D"))
  if (length(unknown)) {
    abort("`event` has `", unknown[1], "`; it takes `A`, `b`, `lower`, `upper` and `D`.")
  }
  if (is.null(event$A) && is.null(event$lower) && is.null(event$upper)) {
    abort("`event` must give constraints: `A` and `b`, or `lower` or `upper`.")
  }
  d <- length(s$variables)
  fix <- function(x, name) {
    x <- as_base_matrix(x, paste0("event$", name))
    if (!is.null(x) && !is.null(colnames(x)) && !is.null(names(s$mean))) x <- x[, s$variables, drop = FALSE]
    x
  }
  cs <- tryCatch(constraints_of(fix(event$A, "A"), event$b, event$lower, event$upper, d,
                                fix(event$D, "D")),
                 error = function(e) {
                   abort("`event`: ", sub("`([A-Za-z]+)`", "`event$\\1`", conditionMessage(e)))
                 })
  if (!nrow(cs$A)) abort("`event` must give at least one finite constraint.")
  list(A = cs$A, b = cs$b)
}

# The probability of a region without interior to rounding: 0 if its
# faces meet exactly, else below what the bounds as given resolve.
unresolved_probability <- function(why, event) {
  probability_result(list(log = NA_real_, se_log = NA_real_), "exact", converged = FALSE,
                     note = paste0(why, " Its probability is 0 if its faces meet exactly, and ",
                                   "otherwise too small for the bounds' rounding to resolve"),
                     conditional = if (!is.null(event)) list(log = NA_real_, se_log = NA_real_))
}

# The probability of a region of none.
zero_probability <- function(why, event) {
  probability_result(list(log = -Inf, se_log = 0), "exact", note = why,
                     conditional = if (!is.null(event)) list(log = NA_real_, se_log = NA_real_))
}

probability_of <- function(region, method, rel_error, max_seconds, seeds) {
  s <- region$sampler
  if (is_blocked(s)) return(blocks_probability(s, method, rel_error, max_seconds, seeds))
  unbounded <- function(s) nrow(s$white$rows) == 0 && is.null(region$both)
  whole <- function() {
    probability_result(list(log = 0, se_log = 0), "exact", note = "no constraint bounds the region")
  }
  if (!is_independent(s) && unbounded(s)) return(whole())
  if (method %in% c("auto", "exact") && is_independent(s) && is.null(region$both)) {
    return(probability_result(list(log = independent_log_probability(s), se_log = 0), "exact"))
  }
  if (method == "exact") {
    abort("`method = \"exact\"` applies to a diagonal `sigma` with bounds alone, with the normal law.")
  }
  if (is_independent(s)) region$sampler <- s <- joint_sampler(s)
  # Variables whose bounds are all infinite.
  if (unbounded(s)) return(whole())
  if (method %in% c("auto", "tilting")) {
    set_rng_state(seeds[[1]])
    started <- proc.time()[["elapsed"]]
    tilted <- tilting_probability(region, method, rel_error, max_seconds, seeds)
    if (!is.null(tilted$result)) return(tilted$result)
    # The nested estimator has what tilting left of the time.
    left <- max(0.1 * max_seconds, max_seconds - (proc.time()[["elapsed"]] - started))
    out <- nested_probability(region, "auto", rel_error, left, seeds)
    out$note <- paste0(tilted$fallback, if (nzchar(out$note)) paste0("; ", out$note))
    return(out)
  }
  if (method == "genz") {
    # pmvnorm's quasi-random points are shifted by R's generator: the seed
    # fixes them too.
    set_rng_state(seeds[[1]])
    genz <- genz_probability(s, region, rel_error, max_seconds)
    if (inherits(genz, "tmvn_probability")) return(genz)
    if (identical(genz, GENZ_UNRESOLVED)) {
      abort("`method = \"genz\"` cannot give this probability: pmvnorm's estimate of it is no ",
            "larger than its own error (or is 0); use \"tilting\", \"nested\" or \"auto\".")
    }
    abort("`method = \"genz\"` cannot give this probability: it takes the normal law with ",
          "linearly independent constraint rows (boxes, a square full-rank `D`); use \"tilting\", ",
          "\"nested\" or \"auto\".")
  }
  nested_probability(region, method, rel_error, max_seconds, seeds)
}

# Independent blocks: the product of their probabilities, the variance of
# its log the sum of theirs; each block aims at rel_error / sqrt(blocks)
# in an equal share of the time, on streams of its own (block j the
# (2 j - 2)-th substreams of the chains', its pilot the next).
blocks_probability <- function(s, method, rel_error, max_seconds, seeds) {
  k <- length(s$blocks)
  log_p <- 0
  var_log <- 0
  methods <- character(k)
  for (j in seq_len(k)) {
    part <- probability_of(list(sampler = s$blocks[[j]]$sampler), method, rel_error / sqrt(k),
                           max_seconds / k, seeds)
    if (!part$converged) {
      part$note <- sprintf("block %d of %d: %s", j, k, part$note)
      part$cost$blocks <- methods[seq_len(j - 1)]
      return(part)
    }
    log_p <- log_p + part$log_probability
    var_log <- var_log + part$rel_se^2
    methods[j] <- part$method
    seeds <- lapply(seeds, function(x) parallel::nextRNGSubStream(parallel::nextRNGSubStream(x)))
  }
  probability_result(list(log = log_p, se_log = sqrt(var_log)), "blocks",
                     note = short_of(rel_error, sqrt(var_log)),
                     cost = list(blocks = methods))
}

# Exact: sum of log(Phi(u) - Phi(l)), each in the tail it lies in. The
# widths are taken from the bounds themselves, not from the standardised
# ends, whose rounding (about 2^-53 of their depth) could be all of a
# narrow interval's width.
independent_log_probability <- function(s) {
  law <- s$independent
  lo <- (law$lower - s$mean) / law$sd
  up <- (law$upper - s$mean) / law$sd
  sum(log_interval(lo, up, (law$upper - law$lower) / law$sd))
}

# log(Phi(up) - Phi(lo)), without cancellation: a narrow interval from the
# density over it, a wide one on the side of 0 it lies on, as a difference
# of the tail's own probabilities. `width`, up - lo, may be given more
# accurately than the difference of the ends.
log_interval <- function(lo, up, width = up - lo) {
  log_mass_of(lo, up, width, normal_law)
}

# The standard normal for log_mass_of(): its log density, and that at
# mid + t relative to mid's (formed so that neither overflows at any
# depth); its log distribution function; and for the narrow test, the
# sizes of its log density's slope and curvature near x, and how far from x
# it is analytic.
normal_law <- list(
  log_density = function(x) -0.5 * x * x - LOG_SQRT_2PI,
  relative = function(mid, t) -t * (mid + t / 2),
  log_cdf = function(x) stats::pnorm(x, log.p = TRUE),
  slope = function(x) abs(x),
  curvature = function(x) 1,
  reach = function(x) Inf)

# The same for the t of `nu` degrees of freedom: the log density's slope is
# (nu + 1) |x| / (nu + x^2), its curvature at most (nu + 1) / (nu + x^2),
# and its poles are at +-i sqrt(nu).
t_law <- function(nu) {
  list(log_density = function(x) stats::dt(x, nu, log = TRUE),
       # (nu + (mid + t)^2) / (nu + mid^2) = 1 + t (2 mid + t) / (nu + mid^2), the
       # fraction divided through by mid where mid^2 would overflow.
       relative = function(mid, t) {
         big <- abs(mid) > 1
         safe <- ifelse(big, mid, 1)
         ratio <- ifelse(big, t * (2 + t / safe) / (nu / safe + mid), t * (2 * mid + t) / (nu + mid^2))
         -(nu + 1) / 2 * log1p(ratio)
       },
       log_cdf = function(x) stats::pt(x, nu, log.p = TRUE),
       slope = function(x) (nu + 1) * abs(x) / (nu + x * x),
       curvature = function(x) (nu + 1) / (nu + x * x),
       reach = function(x) sqrt(nu + x * x))
}

LOG_SQRT_2PI <- 0.5 * log(2 * pi)

# An interval is narrow where its log density's slope and curvature change
# it by at most NARROW_CHANGE over it and it lies well within the density's
# region of analyticity (its half-width at most NARROW_REACH of the
# distance to the nearest pole): there Gauss-Legendre of 10 nodes
# on the density relative to the midpoint's is exact to rounding (its error
# bound for the normal is below 1e-26), while beyond it the tail
# difference's error, the rounding of the tails' logs over the log of their
# ratio, is within a few times that of the tails' own logs: the two meet to
# rounding at the switch.
NARROW_CHANGE <- 1
NARROW_REACH <- 0.125

# The 10 Gauss-Legendre nodes and weights on [-1, 1] (Abramowitz and
# Stegun, table 25.4), written out rather than solved for, so that no
# LAPACK's rounding moves an exact probability.
gauss_legendre <- local({
  half <- c(0.1488743389816312108848260, 0.4333953941292471907992659,
            0.6794095682990244062343274, 0.8650633666889845107320967,
            0.9739065285171717200779640)
  weights <- c(0.2955242247147528701738930, 0.2692667193099963550912269,
               0.2190863625159820439955349, 0.1494513491505805931457763,
               0.0666713443086881375935688)
  list(nodes = c(-rev(half), half), weights = c(rev(weights), weights))
})

# log of the law's mass on [lo, up], elementwise, `width` being up - lo.
log_mass_of <- function(lo, up, width, law) {
  n <- max(length(lo), length(up))
  lo <- rep_len(lo, n)
  up <- rep_len(up, n)
  width <- rep_len(width, n)
  mid <- lo / 2 + up / 2
  narrow <- is.finite(width) & width > 0 &
    width * law$slope(mid) <= NARROW_CHANGE & width^2 * law$curvature(mid) <= NARROW_CHANGE &
    width <= 2 * NARROW_REACH * law$reach(mid)
  narrow[is.na(narrow)] <- FALSE
  out <- double(n)
  if (any(narrow)) out[narrow] <- narrow_log_mass(mid[narrow], width[narrow], law)
  if (any(!narrow)) out[!narrow] <- tail_log_mass(lo[!narrow], up[!narrow], law)
  out
}

# The density's integral over [mid - width / 2, mid + width / 2].
narrow_log_mass <- function(mid, width, law) {
  gl <- gauss_legendre
  t <- outer(width / 2, gl$nodes)
  relative <- law$relative(matrix(mid, nrow(t), ncol(t)), t)
  dim(relative) <- dim(t)
  law$log_density(mid) + log(width) + log(drop(exp(relative) %*% gl$weights) / 2)
}

# The difference of the tails' probabilities on the side of 0 the interval
# lies on (the law is symmetric).
tail_log_mass <- function(lo, up, law) {
  flip <- lo > 0
  a <- ifelse(flip, -up, lo)
  b <- ifelse(flip, -lo, up)
  # Now a <= 0 or the interval straddles 0: F(b) - F(a).
  pb <- law$log_cdf(b)
  pa <- law$log_cdf(a)
  # Both tails' logs -Inf: a mass below the doubles' range (and -Inf - -Inf
  # is NaN).
  ifelse(pb == -Inf, -Inf, pb + log1p(-exp(pmin(0, pa - pb))))
}

# Results in one form: `est` and `conditional` are lists of log and se_log.
probability_result <- function(est, method, note = "", converged = TRUE, conditional = NULL,
                               cost = list()) {
  shape <- function(e) {
    p <- exp(e$log)
    list(probability = p, log_probability = e$log, se = p * e$se_log, rel_se = e$se_log)
  }
  out <- c(shape(est), list(method = method, converged = converged, note = note,
                            conditional = if (!is.null(conditional)) shape(conditional),
                            cost = cost))
  class(out) <- "tmvn_probability"
  out
}

# A probability from its log, readable where it underflows: 1.2e-602.
format_tiny <- function(log_p) {
  if (log_p > log(.Machine$double.xmin)) return(format(exp(log_p), digits = 2))
  e <- floor(log_p / log(10))
  sprintf("%.1fe%d", exp(log_p - e * log(10)), e)
}

#' Print a probability estimate
#'
#' Shows the probability with its standard error (absolute and relative),
#' the conditional probability of the event when there is one, the method
#' and what the estimate cost; for an estimate that could not be finished,
#' only why (and a bound when the ladder had not yet reached the region),
#' never a number with a false error.
#'
#' @param x A `tmvn_probability` from [tmvn_probability()].
#' @param digits Significant digits of the probabilities.
#' @param ... Unused.
#' @return `x`, invisibly.
#' @export
print.tmvn_probability <- function(x, digits = 3, ...) {
  number <- function(v) is.numeric(v) && length(v) == 1
  for (field in c("probability", "se", "rel_se", "log_probability")) {
    if (!number(x[[field]])) {
      abort("`x` has a missing or malformed `", field, "`: it was edited; estimate anew with ",
            "tmvn_probability().")
    }
  }
  if (!(is.character(x$method) && length(x$method) == 1) || !(isTRUE(x$converged) || isFALSE(x$converged)) ||
      !(is.character(x$note) && length(x$note) == 1)) {
    abort("`x` has a missing or malformed `method`, `converged` or `note`: it was edited; ",
          "estimate anew with tmvn_probability().")
  }
  if (!is.null(x$conditional) &&
      !(is.list(x$conditional) && all(vapply(x$conditional[c("probability", "se", "rel_se")], number, FALSE)))) {
    abort("`x` has a malformed `conditional`: it was edited; estimate anew with tmvn_probability().")
  }
  show <- function(label, e) {
    if (is.na(e$probability)) return(invisible())
    if (is.na(e$se) || is.na(e$rel_se)) {
      abort("`x` has a missing standard error: it was edited; estimate anew with tmvn_probability().")
    }
    cat(sprintf("%s %s", label, format(e$probability, digits = digits)))
    if (e$se > 0) {
      cat(sprintf(" (standard error %s, %s%%)", format(e$se, digits = 2),
                  format(100 * e$rel_se, digits = 2)))
    }
    cat("\n")
  }
  if (x$method == "blocks") {
    counts <- table(x$cost$blocks)
    cat(sprintf("tmvn_probability of %d independent blocks (%s)\n", length(x$cost$blocks),
                paste(sprintf("%d by %s", counts, names(counts)), collapse = ", ")))
  } else {
    cat(sprintf("tmvn_probability by the %s method\n", x$method))
  }
  if (!isTRUE(x$converged)) {
    cat("  not estimated:", x$note, "\n")
    if (!is.null(x$log_below)) cat(sprintf("  the probability is below about %s\n", format_tiny(x$log_below)))
    return(invisible(x))
  }
  show("  P(region) =", x)
  if (!is.null(x$conditional)) show("  P(event | region) =", x$conditional)
  if (nzchar(x$note)) cat(" ", x$note, "\n")
  cost <- x$cost
  if (!is.null(cost$rungs)) {
    cat(sprintf("  %d rungs, %s draws, %d replicates, %.3g s\n", cost$rungs,
                format(cost$draws, big.mark = ","), cost$replicates, cost$seconds))
  }
  invisible(x)
}

# mvtnorm's pmvnorm, where the region is lower <= M x <= upper for M of
# full row rank (the bounds' and D's rows and A's, two-sided rows merged),
# with the normal law, for the region and, with an event, for the region
# and event together; NULL where it does not apply, GENZ_UNRESOLVED where
# pmvnorm's estimate is not resolved beside its error.
genz_probability <- function(s, region, rel_error, max_seconds) {
  if (!requireNamespace("mvtnorm", quietly = TRUE)) return(NULL)
  deadline <- proc.time()[["elapsed"]] + max_seconds
  one <- function(s) {
    box <- as_box(s)
    if (is.null(box)) return(NULL)
    # pmvnorm's one-row probability is a difference of pnorm()s, which
    # cancels for a narrow interval: the interval's mass itself is exact.
    if (length(box$lower) == 1) {
      return(list(log = log_interval(box$lower, box$upper, box$width), se_log = 0, points = 0,
                  error = 0))
    }
    genz_log(box, rel_error, deadline) %||% GENZ_UNRESOLVED
  }
  est <- one(s)
  if (!is.list(est)) return(est)
  conditional <- NULL
  if (!is.null(region$event_zero)) {
    conditional <- list(log = -Inf, se_log = 0)
  } else if (!is.null(region$both)) {
    joint <- one(region$both)
    if (!is.list(joint)) return(joint)
    # Two estimates of nearly one region can put their ratio above 1.
    conditional <- list(log = min(0, joint$log - est$log),
                        se_log = sqrt(joint$se_log^2 + est$se_log^2))
  }
  note <- short_of(rel_error, max(est$se_log, conditional$se_log))
  # pmvnorm's own error estimate (its 99% bound, about 2.5 standard errors)
  # and the points it took, as it reports them.
  probability_result(est, "genz", note = note, conditional = conditional,
                     cost = list(points = est$points, genz_error = est$error))
}

# The region as list(lower, upper, sigma) of lower <= y <= upper for y
# = M x of M of full row rank, standardised (sigma a correlation), or NULL.
# Each row is scaled by its own size first, as the sampler's are, so that
# rows of 1e155 or 1e-200 neither overflow nor vanish in M sigma M'; to
# pmvnorm a bound beyond GENZ_FAR standard deviations is infinite
# (genz_bounds()), as it cannot take one beyond about 1e154.
as_box <- function(s) {
  if (!is.null(s$df) || !is.null(s$embed) || is_independent(s)) return(NULL)
  cs <- s$constraints
  size <- row_size(cs$A)
  A <- cs$A / size
  if (nrow(A) > 2 * ncol(A)) return(NULL)
  merged <- merge_rows(A, cs$b / size)
  M <- A[merged$keep, , drop = FALSE]
  if (nrow(M) > ncol(M) || nrow(M) > GENZ_MAX_DIM || qr(M)$rank < nrow(M)) return(NULL)
  centre <- drop(M %*% s$mean)
  MT <- M %*% t(s$covariance$to_original)
  reach <- row_size(MT)
  V <- tcrossprod(MT / reach)
  sd <- sqrt(diag(V))
  standard <- function(bound) (bound - centre) / reach / sd
  # Widths from the bounds themselves: the standardised ends' rounding
  # could be all of a narrow interval's.
  list(lower = standard(merged$lower), upper = standard(merged$upper),
       width = (merged$upper - merged$lower) / reach / sd, sigma = V / tcrossprod(sd))
}

# Standardised bounds as pmvnorm takes them: beyond GENZ_FAR, infinite.
genz_bounds <- function(z) {
  z[z > GENZ_FAR] <- Inf
  z[z < -GENZ_FAR] <- -Inf
  z
}

# A matrix's rows' largest entries in size (1 for a row of zeros): a
# divisor that makes each row's largest entry +-1 exactly.
row_size <- function(M) {
  size <- if (ncol(M)) apply(abs(M), 1, max) else double(nrow(M))
  size[!(size > 0)] <- 1
  size
}

# The standardised distance beyond which a bound is infinite to pmvnorm:
# the normal's tail there, below 4e-350, lies below the least positive
# double, so no probability pmvnorm can give moves.
GENZ_FAR <- 40

# Rows of A x <= b, a row and its negation merged into one two-sided row and
# a row given twice into one with the tighter bound (as a bound and an
# event's on one variable): list(keep, the rows kept; lower and upper, their
# bounds; partner, the row whose negation gave a kept row its lower bound
# where its upper is its own, or NA). Rows are paired by their products with a fixed vector, which
# equal rows share exactly and negated ones negate, and then compared entry
# by entry: m products, not m^2 comparisons.
merge_rows <- function(A, b) {
  m <- nrow(A)
  up <- b
  lo <- rep(-Inf, m)
  keep <- rep(TRUE, m)
  partner <- rep(NA_integer_, m)
  own <- rep(TRUE, m)
  if (m > 1) {
    h <- abs(drop(A %*% sqrt(seq_len(ncol(A)) + 0.5)))
    for (g in split(seq_len(m), h)) {
      if (length(g) < 2) next
      for (i in g[-length(g)]) {
        if (!keep[i]) next
        for (j in g[g > i]) {
          if (!keep[j]) next
          if (all(A[j, ] == A[i, ])) {
            # The tighter bound is row j's: row i's own no longer is one.
            if (up[j] < up[i]) own[i] <- FALSE
            up[i] <- min(up[i], up[j])
            keep[j] <- FALSE
          } else if (all(A[j, ] == -A[i, ])) {
            if (-up[j] >= lo[i]) partner[i] <- j
            lo[i] <- max(lo[i], -up[j])
            keep[j] <- FALSE
          }
        }
      }
    }
  }
  partner[!own] <- NA_integer_
  list(keep = keep, lower = lo[keep], upper = up[keep], partner = partner[keep])
}

# Below this pmvnorm's own error estimate cannot be trusted: at 1e-10 its
# estimates ran 0.3% low with a relative error of 0.2-0.4% given, and far
# below it returned errors of 0 for values off by a factor 200. There it
# warns.
GENZ_FLOOR <- 1e-8
GENZ_UNRESOLVED <- "unresolved"
# pmvnorm's dimension limit.
GENZ_MAX_DIM <- 1000L
# mvtnorm's error estimate over the standard error (Genz's code reports 2.5
# of them; 2.37 measured over 200 repeats).
GENZ_ERROR_SE <- 2.5

# log P and the standard error of the log by pmvnorm, with ever more points
# until that error is a third of `rel_error` or the time would be up, with a
# warning when the probability lies below GENZ_FLOOR; NULL when its error
# is not small beside it.
genz_log <- function(box, rel_error, deadline) {
  points <- 25000
  repeat {
    started <- proc.time()[["elapsed"]]
    p <- mvtnorm::pmvnorm(lower = genz_bounds(box$lower), upper = genz_bounds(box$upper), sigma = box$sigma,
                          algorithm = mvtnorm::GenzBretz(maxpts = points, abseps = 0,
                                                         releps = rel_error / 3))
    took <- proc.time()[["elapsed"]] - started
    attr_error <- attr(p, "error")
    se <- attr_error / GENZ_ERROR_SE
    p <- as.double(p)
    if (!isTRUE(se <= 0.1 * p) || !isTRUE(p > 0)) return(NULL)
    if (p < GENZ_FLOOR) {
      warning(sprintf(paste0("pmvnorm's estimate %.3g lies below %g, where its error estimate ",
                             "cannot be trusted; method = \"tilting\" resolves such probabilities."),
                      p, GENZ_FLOOR), call. = FALSE)
      return(list(log = log(p), se_log = se / p, points = points, error = attr_error))
    }
    # The next call, with four times the points, takes about four times as long.
    if (se / p <= rel_error / 3 || proc.time()[["elapsed"]] + 4 * took > deadline ||
        points >= 1e8) {
      return(list(log = log(p), se_log = se / p, points = points, error = attr_error))
    }
    points <- points * 4
  }
}

# log P of a region whose constraints are one row (two-sided or not), in
# closed form, or NULL.
one_row_region <- function(s) {
  if (is_blocked(s) || is_independent(s)) return(NULL)
  merged <- merged_white_rows(s)
  if (nrow(merged$rows) != 1) return(NULL)
  one_row_log_probability(list(sigma = tcrossprod(merged$rows), lower = merged$lower,
                               upper = merged$upper, width = merged$width, nu = s$df %||% 0))
}

# The nested estimate of a region, and of an event given it.
nested_probability <- function(region, method, rel_error, max_seconds, seeds) {
  engine <- if (method == "nested") "auto" else method
  # The region alone, with an event it leaves no room for, or one whose
  # rows all hold everywhere (zero rows), whose log is known.
  alone <- function(log) {
    out <- nested_probability(list(sampler = region$sampler), method, rel_error, max_seconds, seeds)
    if (out$converged) out$conditional <- list(probability = exp(log), log_probability = log,
                                               se = 0, rel_se = 0)
    out
  }
  if (!is.null(region$event_zero)) return(alone(-Inf))
  # A region of one row has its interval's mass in closed form: the rungs'
  # shares, from its standardised bounds, would lose a narrow interval's
  # width to their rounding.
  if (is.null(region$both)) {
    one <- one_row_region(region$sampler)
    if (!is.null(one)) {
      return(probability_result(list(log = one, se_log = 0), "nested",
                                note = "a region of one row: its interval's mass, exactly"))
    }
  }
  s <- region$both %||% region$sampler
  event <- integer(0)
  if (!is.null(region$both)) {
    event <- which(s$white$kept %in% (region$from_A + seq_len(region$event_count)))
    if (!length(event)) return(alone(0))
  }
  est <- nested_estimate(s, event, engine, rel_error, max_seconds, NESTED_CHAINS, seeds)
  if (!is.null(est$failed)) {
    out <- probability_result(list(log = NA_real_, se_log = NA_real_), "nested", note = est$failed,
                              converged = FALSE, cost = list(seconds = est$seconds))
    if (!is.null(est$below)) out$log_below <- est$below
    return(out)
  }
  cost <- list(rungs = sum(vapply(est$ladders, function(l) length(l$levels), 0L)),
               draws = est$draws, replicates = est$replicates,
               engines = unique(unlist(lapply(est$ladders, function(l) l$engines))),
               levels = lapply(est$ladders, function(l) l$levels), rung_draws = est$rung_draws)
  region_est <- est$estimates[[1]]
  conditional <- if (length(est$estimates) > 1) est$estimates[[2]]
  worst <- max(region_est$se_log, conditional$se_log)
  climbed <- est$replicates + est$cut + est$stalled + est$escaped
  failed <- if (est$escaped > 0) {
    sprintf("in %d of %d replicates %s", est$escaped, climbed, ESCAPED_NOTE)
  } else if (est$stalled > 0) {
    sprintf(paste0("in %d of %d replicates no draw of a rung lay inside the next, even after %d ",
                   "times as many more: the chains mix too slowly in this region for an honest ",
                   "standard error"),
            est$stalled, climbed, STALL_TRIES)
  } else if (est$replicates < MIN_REPLICATES) {
    sprintf("interrupted after %d replicates, too few for a standard error", est$replicates)
  } else if (!is.finite(worst) || worst > 1) {
    "the relative standard error is above 1: the estimate did not settle"
  }
  if (!is.null(failed)) {
    return(probability_result(list(log = NA_real_, se_log = NA_real_), "nested", note = failed,
                              converged = FALSE, cost = cost))
  }
  if (est$cut > 0) {
    warning(sprintf("the estimate was interrupted: it is made of the %d replicates that finished (of %d planned).",
                    est$replicates, climbed), call. = FALSE)
  }
  note <- if (est$cut > 0) {
    sprintf("interrupted: the estimate of the %d replicates that finished", est$replicates)
  } else {
    short_of(rel_error, worst)
  }
  probability_result(region_est, "nested", note = note, conditional = conditional, cost = cost)
}

# The note of an estimate whose relative standard error `reached` is above
# the one aimed at, or "".
short_of <- function(rel_error, reached) {
  if (reached <= rel_error) return("")
  sprintf("the relative standard error aimed at, %g, was not reached in `max_seconds`", rel_error)
}

# Fewer finished replicates than this give no standard error worth the name.
MIN_REPLICATES <- 5L
