#' talvenor: Gibbs sampling of Gaussians restricted to polyhedra
#'
#' Draws from a multivariate normal law (or a multivariate t) restricted to
#' a polyhedron: linear inequalities `A x <= b`, bounds `lower <= x <= upper`
#' or `lower <= D x <= upper`, and equalities `Aeq x = beq`. Such laws arise
#' in Bayesian models with linear constraints (probit, tobit and ordinal
#' data augmentation), truncated and censored regression, order-restricted
#' inference and rare-event simulation.
#'
#' The sampler is a Markov chain: a Gibbs sampler along random directions
#' (hit-and-run). Each move picks a direction from a fixed set and redraws
#' the point from the law restricted to the line through it, within the
#' region. Every move leaves the restricted law invariant, so the chain's
#' law converges to it; its draws are correlated, not independent, and the
#' effective sample size and R-hat that [print()][print.tmvn_fit] and
#' [summary()][summary.tmvn_fit] report say how much they are worth. The
#' invariant law is the restricted normal exactly, far tail included:
#' where a line's interval lies wholly beyond 10 standard deviations, the
#' native loop would draw from an exponential approximation of the normal
#' tail, and the chains draw such moves by exact inversion instead (see
#' [tmvn_sampler()], section Far tails).
#'
#' @section Getting started:
#' `vignette("talvenor")` walks through the common uses. In short:
#' 1. [tmvn_sampler()] takes the mean, the covariance (or precision) and the
#'    constraints, whitens the problem and finds a start inside the region;
#' 2. [tmvn_draw()] runs chains (in parallel through \pkg{future}) and
#'    returns a fit; [tmvn_continue()] draws more from where they stopped;
#' 3. [tmvn_update()] changes the mean or the bounds of a sampler or a fit,
#'    as a step of a larger Gibbs sampler does;
#' 4. [rtmvn()] does it all in one call and returns a matrix of draws;
#' 5. [tmvn_sample_white()] and [sample_truncnorm_white()] run the native
#'    sampler on a problem already in whitened coordinates.
#'
#' @section Options:
#' \describe{
#'   \item{`talvenor.progress_seconds`}{The interval, in seconds, between the
#'     progress reports of a running chain (default 0.1). Progress is
#'     reported through \pkg{progressr}, and only by runs long enough to
#'     show it; an interval below the default lowers that length in
#'     proportion, and 0 makes every run report, at every look at the clock.
#'     It changes no draw.}
#'   \item{`talvenor.ranked_draws`}{How many draws, over all variables,
#'     [print()][print.tmvn_fit] and [plot()][plot.tmvn_fit] may rank for
#'     the rank-normalised R-hat and bulk ESS of the variables that a
#'     one-pass screen (classic split R-hat and batch-means ESS) ranks worst
#'     (default 1.5e6), so that they stay quick however long the chains.
#'     Where not even one variable's draws fit, print() reports the screen's
#'     own figures and says so. [summary()][summary.tmvn_fit] ranks every
#'     variable's draws, whatever the option.}
#'   \item{`talvenor.warn_mixing`}{`FALSE` silences the warnings of poor
#'     mixing for the session (see [tmvn_draw()], section Warnings of poor
#'     mixing).}
#' }
#'
#' @references
#' Smith, R. L. (1984). Efficient Monte Carlo procedures for generating
#' points uniformly distributed over bounded regions. *Operations Research*,
#' 32(6), 1296--1308.
#'
#' Bélisle, C. J. P., Romeijn, H. E. and Smith, R. L. (1993). Hit-and-run
#' algorithms for generating multivariate distributions. *Mathematics of
#' Operations Research*, 18(2), 255--266.
#'
#' Geweke, J. (1991). Efficient simulation from the multivariate normal and
#' Student-t distributions subject to linear constraints and the evaluation
#' of constraint probabilities. In *Computing Science and Statistics:
#' Proceedings of the 23rd Symposium on the Interface*, 571--578.
#'
#' Devroye, L. (1986). *Non-Uniform Random Variate Generation*. Springer,
#' New York. (Inversion, chapter 2.)
#'
#' Robert, C. P. (1995). Simulation of truncated normal variables.
#' *Statistics and Computing*, 5(2), 121--125. (The exponential law of the
#' normal's far tail, which the native loop uses without the rejection step
#' that would make it exact.)
#'
#' Albert, J. H. and Chib, S. (1993). Bayesian analysis of binary and
#' polychotomous response data. *Journal of the American Statistical
#' Association*, 88(422), 669--679.
#'
#' Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and Bürkner, P.-C.
#' (2021). Rank-normalization, folding, and localization: an improved
#' R-hat for assessing convergence of MCMC. *Bayesian Analysis*, 16(2),
#' 667--718.
#'
#' Gelman, A. and Rubin, D. B. (1992). Inference from iterative simulation
#' using multiple sequences. *Statistical Science*, 7(4), 457--472.
#'
#' @seealso `citation("talvenor")`
#' @examples
#' # A correlated normal restricted to the positive quadrant.
#' s <- tmvn_sampler(mean = c(-1, 0.5), sigma = matrix(c(1, 0.6, 0.6, 1), 2),
#'                   lower = c(0, 0))
#' set.seed(1)
#' fit <- tmvn_draw(s, n = 1000, chains = 2)
#' fit
"_PACKAGE"

# The thresholds the R code shares with the library and the binding are
# theirs: sampler.h defines them and values.cpp hands them over. Each name
# here is declared where it is used (NULL while the package is built, when
# no native code is loaded) and bound to the native value as the package
# loads, so no copy written in R can drift from the code that draws.
NATIVE_CONSTANTS <- c("TAIL_CUTOFF", "RATE_TOLERANCE", "BOUND_LIMIT", "OBJECT_FORMAT", "FAR_BOUND",
                      "CACHE_CAP")

bind_native_constants <- function() {
  values <- native_constants()
  here <- environment(bind_native_constants)
  for (name in NATIVE_CONSTANTS) assign(name, values[[name]], envir = here)
  # Objects are stamped with an integer, as the binding reads it.
  assign("OBJECT_FORMAT", as.integer(values[["OBJECT_FORMAT"]]), envir = here)
}
