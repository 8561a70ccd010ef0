#' Draws from a truncated multivariate normal in one call
#'
#' For users of `tmvtnorm::rtmvnorm()`, with its arguments' order (`n,
#' mean, sigma, lower, upper, D`, then `A, b, precision`; see
#' [tmvn_sampler()], From tmvtnorm and mvtnorm): prepares a sampler, draws,
#' and returns the draws as an `n` x `d` matrix. They are either
#' independent draws (by rejection or tilting, where those cost at most
#' twice the chain's effective draws), or the successive states of one
#' Markov chain run after a burn-in, whose invariant law is the restricted
#' normal: neighbouring rows of a chain are correlated. The attributes say which
#' (`method`, `independent`), and give the effective sample size of each
#' variable, so that averages can be given honest standard errors. For
#' several chains, diagnostics or continuing, use [tmvn_sampler()] and
#' [tmvn_draw()].
#'
#' @section Rejection or a chain:
#' Rejection draws candidates from the unrestricted law (normal, or t with
#' `df`) and keeps those that satisfy every constraint, exactly: each kept
#' draw is an exact, independent draw of the restricted law, in the far
#' tail too, and costs `1 / P` candidates, `P` the region's probability.
#' A pilot estimates `P`: batches of candidates, the first of 64,
#' doubling until 100 (or `n`) fall inside or `2^20` have been drawn. Its
#' candidates inside are the first draws (whether a candidate is kept does
#' not depend on those before it). Then
#' batches of at most 8 MiB of candidates and their constraint values run
#' until `n` are kept.
#'
#' With `method = "auto"`, independent draws are preferred: they are taken
#' where their modelled cost per draw is at most twice the chain's modelled
#' cost per effective draw, rejection first, then tilting (see Tilting). The
#' chain's effective draw is modelled as its floor, an HMC iteration without
#' a bounce, worth one independent draw, with the burn-in and about 1 ms of
#' the chain's set-up shared out over the `n` draws kept, times 1.4. On
#' `bench/rejection.R`'s shapes (below) the chains cost a median 1.3 and 1.5
#' times their floor per effective draw in two runs (1.1 to 1.3 in three
#' runs of its first table alone): about 1 in runs of `1e5` draws, where an
#' HMC iteration in a box is worth more than one independent draw, about 2
#' in runs of 1000, whose set-up the floor underrates, and at most 5.8, on
#' an orthant at `d` = 200 whose trajectories bounce often.
#'
#' Rejection is so taken when the pilot's share of candidates inside is at
#' or above a break-even, the share at which its draws cost twice that
#' effective draw: for runs of `1e5` draws or more, 0.19 to 0.30 on boxes of
#' `d` = 2 to 200 (the most at `d` = 10). Short runs, which pay the whole
#' burn-in for few draws, take rejection at a much lower share: with the
#' default burn-in, 0.07% to 0.4% at `n = 10` and 5% to 17% at `n = 1000`.
#' On `bench/rejection.R`'s orthants, polytopes of `2 d` faces and boxes
#' under AR(1) correlations 0 and 0.8 (`d` = 2 to 200, runs of `1e5` to
#' `2e5` draws; HMC, auto's engine on all of them), the measured break-even
#' (rejection's time per draw twice the chain's per effective draw) ran from
#' 0.045 to 0.61 over two runs (medians 0.26 and 0.27), the modelled one
#' from 0.18 to 0.30. Where both ran, auto took independent draws wherever
#' rejection cost at most twice the chain (7 and 9 of 17 shapes), and took
#' rejection in 4 and 2 where it cost 2.4 to 3.2 times (at `d` = 10 and 50,
#' where the chain cost 0.8 to 1 times its floor). On its boxes and orthants
#' of `P` = 0.3 to 0.9 at `d` = 2 to 10 (AR(1) correlations 0.5 and 0.8;
#' `n` = 1000 and `1e5`), auto took independent draws in all 128 calls in
#' each of two runs, at a median 1.0 times the chain's measured cost per
#' effective draw (0.3 to 3.2, above 2 only for `1e5` draws, most at
#' `P` = 0.3). Over seeds 1 to 6 and `n` = 10 to `1e6`, with correlations
#' 0.5 to 0.95, it took the chain in 3 of 3456 choices: at `P` = 0.3,
#' `d` = 10 and `n` of `1e5` or more, where the break-even is itself about
#' 0.3 and tilting's acceptance about what it needs.
#'
#' The pilot stops early once the share is plainly below the break-even, or
#' once it has cost a quarter of the chain's modelled run of `n` effective
#' draws (near the break-even of a short run, the chain is then the likelier
#' choice); a longer run finds its 100 candidates inside, and then draws
#' what `method = "rejection"` draws. Its stream is rooted where the chain's
#' is (see Reproducibility), so the choice is fixed by the seed, not by
#' timing, and a chain chosen after it gives the draws it gives without one.
#' Independent coordinates (see [tmvn_sampler()]) are drawn by inversion,
#' exact and independent whatever the region's probability, and independent
#' blocks by their chains: auto takes no pilot for them
#' (`method = "rejection"` draws their joint law).
#'
#' @section Tilting:
#' `method = "tilting"` draws exact independent draws by accept-reject from
#' the proposal of minimax exponential tilting (Botev, 2017; see
#' [tmvn_probability()], Methods): the whitened constraint rows (a row and
#' its negation one two-sided row) make a box, from which a proposal draws
#' coordinate by coordinate from shifted normals truncated to each one's
#' interval; it is kept with probability `exp(log w - psi*)`, `w` its
#' importance weight and `psi*` their bound at the minimax solution, so that
#' every kept draw has exactly the restricted law, however far in the tail.
#' Where the rows are not linearly independent (`m > d`), the box is the
#' tightest maximal independent set of them and a kept proposal must
#' satisfy the others too. The share of proposals kept is the attribute
#' `acceptance`: 0.38 for an equicorrelated (0.5) normal at `d = 100` above
#' 3, where 2000 draws took 0.08 s (`bench/tilting.R`), and 0.9 for the
#' far corner `lower = c(4, 4)` of an AR(1) 0.5 pair (P = 5e-7). The t is
#' drawn so for `df` of 1 or more (below, the weights have no such bound).
#' With `method = "auto"`, after rejection is passed over, tilting is taken
#' where its modelled cost (the minimax solve, and the modelled nanoseconds
#' a proposal over the acceptance of a pilot of 256 proposals) is at most
#' twice the chain's modelled cost per effective draw (1.4 times its floor,
#' as rejection weighs it; see Rejection or a chain); the solve is tried
#' only where its modelled cost is below a quarter of the chain's. The costs are
#' modelled, on one thread and not timed, so the choice is fixed by the seed
#' whatever `mc.cores` says. A run whose remaining draws would take more
#' than 10 minutes by the acceptance seen stops with an error. Its stream is the
#' one after rejection's.
#'
#' With `method = "rejection"`, a region whose pilot finds no candidate
#' inside, or from which `n` draws would need more than `10^9` candidates,
#' or whose share of candidates inside is below a hundredth of the share at
#' which rejection costs what the chain does and whose run the cost model
#' says would take more than 10 s, is an error that says the share and
#' returns nothing, and leaves the session's generator as it was. `burnin`, `thin` and `start` are checked, but play no part in
#' rejection.
#'
#' @section Reproducibility:
#' Without `seed`, one draw of the session's generator roots the draws,
#' whichever method runs, so that `set.seed()` fixes them; with `seed`, the
#' session's generator is left as it was (see [tmvn_draw()]). Rejection
#' draws by R's own normal and chi-squared generators, on a stream of its
#' own (L'Ecuyer-CMRG) apart from the chain's and its pilots'.
#'
#' @section Correlated draws:
#' When the smallest of a chain's ESS is below a tenth of the draws (ten draws
#' worth less than one independent draw, so that averages have standard
#' errors over three times those of independent draws), a warning of class
#' `"talvenor_correlated_warning"` says so; it is also a
#' `"talvenor_mixing_warning"`, and `options(talvenor.warn_mixing = FALSE)`
#' silences it, as for [tmvn_draw()] (see its Warnings of poor mixing).
#' Fewer than 20 draws, or `ess = "none"`, are not judged.
#'
#' @section Interrupts:
#' An interrupt (Ctrl-C) returns the draws made so far, with a warning
#' saying how many: every row is a draw of the run, none made up. One
#' during the pilot stops the call with nothing drawn.
#'
#' @inheritParams tmvn_sampler
#' @param n Number of draws (rows).
#' @param burnin Iterations (Gibbs sweeps of `d` moves, or HMC
#'   trajectories) run and discarded first by a chain.
#' @param thin Keep every `thin`-th iteration of a chain.
#' @param method `"auto"` (the default: independent draws, by rejection or
#'   else tilting, where they cost at most twice the chain's effective
#'   draws as modelled, else the chain; see Rejection or a chain, and
#'   Tilting), `"rejection"`, `"tilting"`, `"chain"` (one chain, its engine chosen as
#'   [tmvn_draw()]'s `"auto"` chooses it), or a chain's engine, `"gibbs"` or
#'   `"hmc"` (see [tmvn_draw()]). tmvtnorm's `algorithm = "gibbs"` is
#'   `method = "gibbs"`.
#' @param seed `NULL` (the default: `set.seed()` fixes the draws), or a
#'   whole number that fixes them without touching the session's generator
#'   (see Reproducibility).
#' @param ... Not used: tmvtnorm's `H`, `burn.in.samples`, `start.value`,
#'   `thinning` and `algorithm` are errors naming the argument to write
#'   (`precision`, `burnin`, `start`, `thin`, `method`), and any other
#'   argument is an error naming it.
#' @param ess How a chain's `ess` attribute is computed: `"screen"` (the
#'   default) by batch means in one pass over the draws, as `print()` of a
#'   fit screens them, a rougher figure (0.7 to 1.9 times posterior's bulk
#'   ESS over the variables of three test chains, at `d` = 2, 10 and 50);
#'   `"bulk"` as [posterior::ess_bulk()], which ranks every column (at
#'   `n = 3e6`, `d = 10`, about nine times as long as the drawing itself);
#'   or `"none"`. Rejection's draws are independent: their ESS is their
#'   number, whatever `ess` says.
#' @return An `n` x `d` matrix, one draw a row (fewer after an interrupt),
#'   with attributes
#'   \describe{
#'     \item{`method`}{what drew them: `"rejection"`, `"tilting"`, a chain's engine
#'       (`"gibbs"` or `"hmc"`), `"inversion"` for independent coordinates,
#'       or `"blocks"` for independent blocks (see [tmvn_draw()]).}
#'     \item{`independent`}{`TRUE` when the draws are independent
#'       (rejection, tilting, inversion), `FALSE` for a chain's correlated draws.}
#'     \item{`ess`}{the effective sample size of each column: the number of
#'       draws for rejection; a chain's estimate otherwise (`NA` for fewer
#'       than 4 draws; absent with `ess = "none"`).}
#'     \item{`acceptance`}{for tilting, the share of its proposals kept;
#'       when a pilot ran, the share of candidates that
#'       fell inside, an estimate of the region's probability: over all the
#'       candidates for rejection, over the pilot's for a chain that auto
#'       chose after it (0 when none fell inside).}
#'     \item{`max_violation`}{the largest `A x - b` over the draws, or 0
#'       when all lie inside: for rejection computed from the draws
#'       returned, which satisfy the constraints exactly before their
#'       mapping to `x` rounds; for a chain see [tmvn_draw()].}
#'   }
#'   Warnings of the sampler and of the chain reach the caller as they are.
#' @seealso [tmvn_sampler()], [tmvn_draw()]
#' @export
#' @examples
#' set.seed(1)
#' S <- matrix(c(1, 0.5, 0.5, 1), 2)
#' # A region of probability 0.37: independent draws by rejection, and the
#' # share of candidates inside.
#' x <- rtmvn(1000, mean = c(0, 0), sigma = S, lower = c(0, -Inf), upper = c(Inf, 1))
#' colMeans(x)
#' attr(x, "method")
#' attr(x, "independent")
#' attr(x, "acceptance")
#'
#' # Far in the tail (probability 5e-7), exact independent draws by tilting.
#' x <- rtmvn(1000, mean = c(0, 0), sigma = S, lower = c(4, 4), seed = 1)
#' attr(x, "method")
#' attr(x, "acceptance")
#'
#' # One chain, asked for: its rows are correlated, and their effective
#' # sample sizes say what they are worth.
#' x <- rtmvn(1000, mean = c(0, 0), sigma = S, lower = c(0, -Inf), method = "chain")
#' attr(x, "method")
#' attr(x, "ess")
#'
#' # tmvtnorm's convention: bounds on D x.
#' x <- rtmvn(500, mean = c(0, 0), sigma = S, D = rbind(c(1, 1)), lower = -1, upper = 1)
#' range(x[, 1] + x[, 2])
#'
#' # The same draws again, the session's generator untouched.
#' identical(rtmvn(100, c(0, 0), S, c(0, 0), c(Inf, Inf), seed = 3),
#'           rtmvn(100, c(0, 0), S, c(0, 0), c(Inf, Inf), seed = 3))
rtmvn <- function(n, mean, sigma = NULL, lower = NULL, upper = NULL, D = NULL, A = NULL,
                  b = NULL, precision = NULL, burnin = 500, thin = 1, start = NULL,
                  Aeq = NULL, beq = NULL, df = NULL, ess = c("screen", "bulk", "none"),
                  method = "auto", seed = NULL, ...) {
  check_dots(list(...), "rtmvn", names(formals(rtmvn)))
  n <- check_count(n, "n")
  ess <- check_ess(ess)
  method <- check_choice(method, "method", RTMVN_METHODS)
  seed <- check_seed(seed)
  # Said in this function's own order, before tmvn_sampler() would say it in its.
  check_positions(list(sigma = sigma, lower = lower, upper = upper, D = D, A = A, b = b),
                  length(mean), RTMVN_ORDER)
  s <- rtmvn_sampler(method, mean, sigma, lower, upper, D, A, b, precision, start, Aeq, beq, df)
  check_draws_memory(n, 1L, length(s$variables), one_call = TRUE)
  pilot <- NULL
  # Independent coordinates are drawn exactly by inversion, which rejection
  # cannot beat; blocks are left to their chains.
  if (method %in% c("rejection", "tilting") || method == "auto" && !is_independent(s) && !is_blocked(s)) {
    independent <- independent_draws(s, n, method, burnin, thin, seed)
    if (!is.null(independent$x)) return(independent$x)
    pilot <- independent$pilot
  }
  fit <- without_mixing_warning(tmvn_draw(s, n = n, burnin = burnin, thin = thin, chains = 1,
                                          method = if (method %in% c("auto", "chain")) "auto" else method,
                                          seed = seed))
  chain_draws(s, fit, ess, pilot)
}

check_ess <- function(ess) {
  if (!is.character(ess) || !length(ess) || anyNA(ess)) {
    abort("`ess` must be \"screen\", \"bulk\" or \"none\", not ", describe(ess), ".")
  }
  tryCatch(match.arg(ess, c("screen", "bulk", "none")), error = function(e) {
    abort("`ess` must be \"screen\", \"bulk\" or \"none\", not ", describe(ess), ".")
  })
}

# rtmvn()'s sampler. Rejection works on the chains' kind of sampler:
# independent coordinates and blocks are otherwise drawn apart.
rtmvn_sampler <- function(method, mean, sigma, lower, upper, D, A, b, precision, start, Aeq, beq,
                          df) {
  if (method == "tilting") {
    # The far-tail warning is about Gibbs moves, which tilting does not make.
    withCallingHandlers(
      make_sampler(mean, sigma, lower, upper, D, A, b, precision, start, Aeq, beq, df, split = FALSE),
      talvenor_far_tail_warning = function(w) invokeRestart("muffleWarning"))
  } else if (method == "rejection") {
    make_sampler(mean, sigma, lower, upper, D, A, b, precision, start, Aeq, beq, df, split = FALSE)
  } else {
    tmvn_sampler(mean, sigma = sigma, precision = precision, A = A, b = b, lower = lower,
                 upper = upper, start = start, D = D, Aeq = Aeq, beq = beq, df = df)
  }
}

# rtmvn()'s independent draws, by rejection or tilting as asked or as auto
# finds them cheaper than the chain: list(x), the result, or, where the
# chain is to draw, list(pilot), rejection's pilot (NULL when none ran).
independent_draws <- function(s, n, method, burnin, thin, seed) {
  # What the chain would refuse is refused before anything is drawn.
  settings <- check_settings(s, burnin = burnin, thin = thin, sweep = NULL, chains = 1)
  check_start_rows(s, 1)
  # The root of the chain's streams, the draw tmvn_draw() would make,
  # looked at without moving the session's generator: a pilot that finds
  # the region too unlikely leaves it as it was, and a chain chosen after
  # the pilot makes that same draw itself, as it would without one.
  root <- seed %||% keeping_session_rng(sample.int(.Machine$integer.max, 1))
  stream <- rejection_stream(chain_seeds(1, root)[[1]])
  if (method == "tilting") {
    problem <- tilting_problem(s, draws = TRUE)
    fault <- tilting_draws_fault(s, problem)
    if (!is.null(fault)) abort("`method` = \"tilting\" cannot draw from this region: ", fault, ".")
    if (is.null(seed)) sample.int(.Machine$integer.max, 1)
    return(list(x = tilting_result(s, n, problem, tilting_stream(chain_seeds(1, root)[[1]]))))
  }
  if (method == "rejection") {
    pilot <- acceptance_pilot(s, n, stream)
    check_rejection_pilot(pilot, n, s, settings$burnin, settings$thin)
  } else {
    choice <- choose_rejection(s, n, settings$burnin, settings$thin, stream)
    pilot <- choice$pilot
  }
  if (method == "rejection" || choice$rejection) {
    if (is.null(seed)) sample.int(.Machine$integer.max, 1)
    return(list(x = rejection_result(s, n, pilot)))
  }
  tilted <- choose_tilting(s, n, settings$burnin, settings$thin,
                           tilting_stream(chain_seeds(1, root)[[1]]))
  if (tilted$take) {
    if (is.null(seed)) sample.int(.Machine$integer.max, 1)
    return(list(x = tilting_result(s, n, tilted$problem, tilting_stream(chain_seeds(1, root)[[1]]))))
  }
  list(pilot = pilot)
}

# rtmvn()'s result from the chain's fit: its draws, one a row (fewer than
# asked after an interrupt), with their attributes; `pilot` is rejection's,
# whose acceptance is told.
chain_draws <- function(s, fit, ess, pilot) {
  made <- dim(fit$draws)[1]
  screened <- if (ess == "screen" && made >= 4) screen_draws(fit$draws)$ess
  x <- matrix(fit$draws, made, length(s$variables), dimnames = list(NULL, s$variables))
  if (ess != "none") {
    values <- if (made < 4) {
      rep(NA_real_, ncol(x))
    } else if (ess == "screen") {
      screened
    } else {
      vapply(seq_len(ncol(x)), function(j) bulk_ess(x[, j, drop = FALSE]), 0)
    }
    names(values) <- s$variables
    attr(x, "ess") <- values
  }
  attr(x, "max_violation") <- fit$max_violation
  attr(x, "method") <- if (is_blocked(fit$sampler)) "blocks" else fit$settings$method
  # Draws by inversion are independent too; a chain's are not.
  attr(x, "independent") <- fit$settings$method == "inversion"
  if (!is.null(pilot)) attr(x, "acceptance") <- acceptance_of(pilot)
  warn_correlated(attr(x, "ess"), made, s$variables)
  x
}

RTMVN_METHODS <- c("auto", "rejection", "tilting", "chain", "gibbs", "hmc")
