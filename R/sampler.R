#' Prepare a sampler for a Gaussian restricted to a polyhedron
#'
#' Sets up sampling from `N(mean, sigma)` (or `N(mean, solve(precision))`)
#' restricted to `{x : A x <= b, lower <= x <= upper}` (or, with `D`,
#' `lower <= D x <= upper`). The problem is
#' whitened with the Cholesky factor, so that the native Gibbs sampler works on
#' a standard normal; constraint values and their rates along every candidate
#' direction are computed here once, and a feasible interior start is found.
#'
#' @section Directions:
#' Each move of the sampler redraws the point along one direction picked at
#' random from a fixed set:
#' \describe{
#'   \item{`"mixed"` (the default)}{the whitened coordinate axes together with
#'     the whitened images of the original axes: `2 d` directions. The second
#'     half alone is coordinate-wise Gibbs in the original coordinates, the
#'     first half mixes freely where the correlation makes coordinate moves
#'     short, so the mixture mixes at least as well per move as either.}
#'   \item{`"coordinate"`}{the original coordinate axes only: classic
#'     coordinate-wise Gibbs sampling.}
#'   \item{`"random"`}{`n_directions` unit vectors drawn at random (in
#'     whitened coordinates; this uses R's generator).}
#'   \item{a matrix}{`d` rows, one column per direction, in the original
#'     coordinates; whitened and normalised here.}
#' }
#' The set must span the space, or the sampler could never reach parts of the
#' region; such a set is refused.
#'
#' @section Start:
#' With `start = NULL` the start is the mean when it lies strictly inside the
#' region (it is then the mode of the restricted law). Otherwise it is the
#' point of the region nearest the mean in the Mahalanobis sense (found
#' with \pkg{quadprog}; from 200 dimensions on, first by a dual active-set
#' method of this package's own, which agrees with \pkg{quadprog} to
#' rounding and hands over to it where it cannot certify its answer), where
#' the restricted law piles up when the mean
#' lies outside, moved half a standard deviation into the region (less where
#' the region is narrower), so that every constraint keeps some slack. The
#' fallback is a linear program; with bounds alone, a point inside in closed
#' form (the mean with each coordinate moved inside its bounds). An empty region, or one with no interior (such
#' as an equality written as two inequalities: give it as `Aeq` instead), is
#' an error; when no start can be found otherwise, the error asks for a
#' `start`. [tmvn_draw()] starts further chains at dispersed points around
#' it. A user `start` is checked against every constraint; a matrix gives
#' one start per chain, one row each.
#'
#' @section Thin regions:
#' The native sampler ignores a constraint whose rate along a move's
#' direction is within `1e-7` of zero. The whitened constraints have rows of
#' unit length, but for those with such rates: they are lifted clear of the
#' tolerance by scaling the row (by up to `1e6`), so that moves nearly
#' parallel to a face of a thin wedge still respect it. Each row is judged
#' by its own scale when a start is sought: a thin slab or wedge (down to a
#' half-angle of `1e-10`) is not taken for one without interior because
#' another face lies far off. With the default `directions`, pairs of
#' opposite faces less than 2 standard deviations apart (slabs, across which
#' moves of the default set are short), and faces the mean lies 2 or more
#' standard deviations beyond (where the law piles up in a thin layer), get
#' further directions that run along them.
#'
#' Two limits of the moves make some thin regions an error (of class
#' `talvenor_thin_region`) rather than draws outside, here and in
#' [tmvn_update()] or [tmvn_draw()] for bounds updated into one
#' ([tmvn_probability()] is not refused them: its methods judge their
#' own). Rates of `1e-12` or less are taken for rounding of a zero and left
#' ignored: two faces whose
#' whitened normals sum to `4e-12` or less (a needle of half-angle `2e-12`)
#' and meet within `1e9` standard deviations of the start are refused, since
#' moves along their edge would cross them (at half-angle `0.9e-12` all of
#' 6,000 Gibbs draws lay outside, at `1.1e-12` none; with the edge `1e4`
#' standard deviations away, 0.8% of 100,000 did, at `1e8` none). And the
#' native routine clamps a move that rounding has put beside its interval by
#' `1e-7` along it, which in a thin slab lands outside: a slab narrower than
#' both `1e6` roundings of its bounds (of 1 at least) and `5e-7` standard
#' deviations is refused (in 100,000 draws, slabs up to `1e4` to `1e5`
#' roundings wide at 0 and 1, correlated boxes as thin at `1e3`, and boxes
#' `1e3` roundings wide at `1e6` had draws outside; none did from `1e6`
#' roundings, or `1e4` at `1e6`). So a slab `1e-12` wide at 0 is
#' refused, one `1e-6` wide at `1e6` or `1e3` is drawn. Within 16 roundings
#' of its bounds a slab has no interior at all. A variable bounded alone,
#' independent of the others, is drawn exactly however thin its interval.
#' `bench/thin.R` holds these measurements. Two faces less than 2 standard
#' deviations apart at the start whose whitened normals are within 0.3
#' radians of opposite (the wedge's opening), but not parallel, make a thin
#' wedge, a needle that the default moves barely travel: unless a direction
#' already runs along it, the default set also gets its axis (the bisector
#' of the whitened normals) and directions along its edge. On wedges of
#' opening `1e-3` under `N(0, I)` in `d = 2` and of `1e-6` under AR(1)
#' correlation 0.7 in `d = 10` (faces in the plane of `x1` and `x2`, exact
#' `E[x1]` 0.677 for both), 4 chains of
#' 500,000 draws gave `E[x1]` 0.289 (R-hat 2.05) and 0.270 (R-hat 1.34)
#' without the axis, and 0.677 and 0.678 (Monte Carlo standard errors 0.0007
#' and 0.0009, R-hat 1.000) with it; 5,000 draws a chain gave R-hat under
#' 1.01 on each of 20 seeds. Where the start lies at a sharp
#' corner (as many faces as free dimensions, or more) that the mean lies
#' beyond, such as an order cone's `x1 <= ... <= xd` with a decreasing
#' mean, the default set also gets the directions along the corner's edges,
#' each opening one face while keeping to the others, and the directions
#' along all of its faces. On an order
#' cone of `d = 200` with a decreasing mean (AR(1) correlation 0.5, 4 chains
#' of 1000 draws after 200 sweeps of burn-in, `bench/order_cone.R`) they
#' gave R-hat 1.015 and a smallest bulk ESS of 541, against 1.91 and 6
#' without.
#'
#' @section Independent coordinates:
#' When `sigma` (or `precision`) is diagonal and the only constraints are
#' bounds on the variables themselves (`lower`, `upper`; no `A`, `D` or
#' equalities), with the normal law, the default `directions` and no
#' `start`, the law is a product of one-dimensional truncated normals, as
#' for the latent utilities of probit or tobit models given the
#' coefficients. The sampler then holds only the means, standard deviations
#' and bounds (at `d = 2000`, 189 KB, built in 0.24 s; `bench/independent.R`),
#' and [tmvn_draw()] draws each variable exactly and independently by
#' inversion of R's normal distribution function (in the tail's own
#' probabilities on the side the interval lies, and in their logarithms
#' beyond 30 standard deviations, so that a bound `1e5` standard deviations
#' out is drawn as exactly as one at 1): the fit's method is
#' `"inversion"`, and `burnin` and `thin` are not run. Asking
#' [tmvn_draw()] for `method = "gibbs"` or `"hmc"`, or for a `sweep`, builds
#' the chains' sampler of the same law and runs it. A Gibbs loop's step on
#' such latents (`d = 2000`, one bound each) ran at 0.65 to 0.71 times the
#' speed of a plain R inversion loop, and whole runs of draws at 1.2 to 1.7
#' times.
#'
#' @section Independent blocks:
#' More generally, variables that share no covariance and no constraint
#' (no row of `A` or `D` bearing on both) fall into independent blocks. With
#' the normal law, no equalities, the default `directions` and no `start`,
#' each block is then drawn by a sampler of its own, on its own whitened
#' problem, by the engine [tmvn_draw()] chooses for it, and the variables
#' alone in their block with bounds alone together by inversion, when that
#' is worth it: when a sweep of the blocks, counting 0.2 ms of calls a block,
#' costs at most twice a sweep of the joint problem, or when the joint
#' sampler's rows and rates (about `32 (m d + d^2)` bytes) would pass
#' 128 MB. On block-diagonal problems of AR(1) blocks (`bench/blocks.R`),
#' 10 blocks of 100 at `d = 1000` gave 8.5 times the joint sampler's
#' effective draws per second in a tenth of its memory, and 1000 blocks of
#' 2 at `d = 2000` 7.3 times in 6.6 MB instead of 244 MB, though a Gibbs
#' loop's step there took 265 ms against the joint sampler's 24 (its calls,
#' not its moves, cost). The sampler holds each block's `index`, the rows of
#' `A` and `D` that bear on it and its sampler; [tmvn_update()] gives each
#' block its share of a new mean, `b` and bounds, and a fit's `parts` hold
#' each block's chains.
#'
#' @section Subspaces:
#' Equality constraints `Aeq x = beq`, bounds with `lower == upper`, and a
#' singular (positive semidefinite) `sigma` make the law live on an affine
#' subspace. The sampler then works in an orthonormal basis of it, where the
#' law is the conditional normal, and maps the draws back: they satisfy the
#' equalities to rounding. Redundant equalities are reduced; contradictory
#' ones, or ones that leave no freedom, are an error. Directions in which
#' the law's variance is below `1e-10` times the largest count as having
#' none, whether `sigma` or `precision` is given, and whether or not the
#' Cholesky factorisation goes through: the spectrum decides, and it is
#' computed whenever the condition estimate of the factor of the
#' correlation matrix comes within a factor 10 of that (units alone, such
#' as variances from `1e-16` to `1e16`, lose no direction). A matrix that is positive definite yet loses directions so
#' gives a warning naming the smallest variance kept and the largest
#' dropped. [tmvn_update()] cannot yet change such a sampler.
#'
#' @section Multivariate t:
#' With `df`, the law is the multivariate t with location `mean`, scale
#' matrix `sigma` and `df` degrees of freedom, restricted to the region. It
#' is drawn as a scale mixture of normals: before every sweep the scale is
#' redrawn given the point, and the sweep's moves are those of the normal
#' with that scale, which changes only the constraints' offsets (a sweep
#' costs `O(m + d)` more than the normal's). Not with equality constraints.
#'
#' @section Far tails:
#' Where a move's interval lies wholly beyond 10 standard deviations from
#' the mean along its line, the native sampler's own loop draws from an
#' exponential approximation of the normal tail rather than the normal
#' itself. The package's Gibbs chains do not: a chain whose region lies 5
#' or more standard deviations from the mean, or from whose start some move
#' would be a far-tail one, checks each move's interval first and draws a
#' far-tail move by exact inversion of the normal law in logs, every other
#' move by the library's own step (the draws are then the library loop's,
#' bit for bit, wherever no move is far). `fit$engine$far_tail[1]` counts
#' those moves. In one dimension, N(0, 1) restricted to `x >= a`, the
#' library's loop draws the overshoot `x - a` from the exponential law of
#' rate `a`, whose mean `1/a` and variance `1/a^2` exceed the truncated
#' normal's by 1.8% and 5.3% at `a = 10.5`, 1.4% and 4.1% at 12, 0.5% and
#' 1.5% at 20, and 0.12% and 0.37% at 40; the chains' errors were within
#' 2.2 Monte Carlo standard errors (0.1% and 0.3%) of zero at each
#' (`bench/far_tail.R`, 4 chains of 250 000 draws of each). The check
#' costs a move 1.2 times the library loop's at `d = 10` and 2 to 2.8
#' times at `d = 100` to 500 (`bench/exact_tail.R`), which only chains
#' that may meet the far tail pay. Beyond `2^24` (about
#' `1.7e7`) standard deviations the region is refused, by [tmvn_sampler()]
#' and by [tmvn_update()]: the law lives within about `1/distance` of the
#' region's face, and rounding places a point only to within about
#' `2^-52` times the distance, a sizeable share of that layer. At `1.24e7`
#' the mean depth of the draws below the face was 1.3% short of the exact
#' one (`bench/drift.R`).
#'
#' @section From tmvtnorm and mvtnorm:
#' The arguments go in tmvtnorm's order, `mean, sigma, lower, upper, D`,
#' then this package's `A, b` and `precision`, as in [rtmvn()]: so
#' `tmvn_sampler(mu, S, c(0, 0), c(Inf, Inf))` bounds both variables below
#' by 0. An input that looks like another argument's, as a call written for
#' another order gives it, is an error saying what was likely meant: a
#' matrix where `lower` or `upper` goes, a vector where `sigma`, `A` or
#' `D` goes, or `A` square without `b` (tmvtnorm's seventh argument is `H`,
#' the precision). tmvtnorm's names `H`, `start.value`, and those of
#' [tmvn_draw()]'s arguments `burn.in.samples`, `thinning` and `algorithm`,
#' are errors naming the argument to write (`precision`, `start`,
#' `burnin`, `thin`, `method`; tmvtnorm's rejection sampling is
#' [rtmvn()]'s `method = "rejection"`); so are `Sigma` and other arguments in the wrong case,
#' and any other name is an error naming it.
#'
#' `sigma`, `precision`, `A`, `D` and `Aeq` may be \pkg{Matrix} objects,
#' dense or sparse (`Matrix::Matrix(S)`, a `dgCMatrix` or `dsCMatrix`):
#' they are made base matrices first, and draw exactly what those draw.
#' The whitened problem is dense whatever the input: the sampler holds about
#' `32 (m d + d^2)` bytes with the default directions, for `m`
#' constraints (the bounds included): the constraints as given and
#' whitened, `m x d` each, their rates along the `2 d` directions, and the
#' Cholesky factor, its map and the directions. At `d = 2000` with
#' finite lower and upper bounds on every variable (`m = 4000`), under a
#' tridiagonal precision given as a `dsCMatrix`, the sampler measured 0.384
#' GB, and making it raised the peak memory of the R process by 1.34 GB
#' (13.5 s, in one run), the same as for the dense precision
#' (`bench/sparse_input.R`).
#'
#' @param mean Mean vector, length `d`. The variables take their names from
#'   `names(mean)`, else from `colnames(A)`, the dimnames of `sigma` or
#'   `precision`, `names(lower)`, `names(upper)` or the names of `start`.
#'   Every one of these that is given must name the same variables, and is
#'   matched to them by name (so a `sigma` or an `A` in another order is put
#'   in order); names that disagree are an error.
#' @param sigma,precision The covariance matrix or its inverse: give exactly
#'   one; it must be symmetric positive definite. Asymmetry up to `1e-6` of
#'   each pair's scale, `|m[i, j] - m[j, i]| / sqrt(m[i, i] m[j, j])`, is
#'   taken for rounding and symmetrised: `solve()` of covariances of
#'   condition up to `1e10` (`d` up to 200) left at most `5.5e-8`, and
#'   `chol2inv()` none (`bench/thin.R`). More is an error naming the pair
#'   (`solve()` at condition `1e12` left up to `5.7e-6`: symmetrise such an
#'   inverse, or make it with `chol2inv()`).
#' @param A,b Constraints `A x <= b`: an `m` x `d` matrix and a vector of
#'   length `m`. Any `m`, including `m > d`; leave both `NULL` for none.
#' @param lower,upper Bounds on each coordinate, length `d` (or 1, recycled);
#'   infinite values are allowed and mean no bound. With `D`, bounds on
#'   `D x` instead, one per row of `D`.
#' @param Aeq,beq Equality constraints `Aeq x = beq` (see Subspaces).
#' @param df Degrees of freedom: with `df`, the law is the multivariate t
#'   with location `mean` and scale matrix `sigma` (or `solve(precision)`)
#'   instead, restricted the same way (see Multivariate t). `df = Inf` is
#'   the normal law.
#' @param D A matrix with `d` columns: `lower <= D x <= upper`, as in
#'   tmvtnorm. `A` and `b` may be given as well.
#' @param directions `"mixed"`, `"coordinate"`, `"random"` or a matrix (see
#'   Directions).
#' @param n_directions Number of random directions for `"random"` (default
#'   `2 d`).
#' @param start `NULL`, a feasible point (length `d`) or a matrix of them,
#'   one row per chain.
#' @param ... Not used: each argument given here is an error naming it,
#'   with the name to write where it has one (see From tmvtnorm and
#'   mvtnorm).
#' @return An object of class `tmvn_sampler`, for [tmvn_draw()] and
#'   [tmvn_update()].
#' @seealso [tmvn_draw()], [tmvn_update()], [tmvn_sample_white()]
#' @references
#' Smith, R. L. (1984). Efficient Monte Carlo procedures for generating
#' points uniformly distributed over bounded regions. *Operations Research*,
#' 32(6), 1296--1308.
#'
#' Bélisle, C. J. P., Romeijn, H. E. and Smith, R. L. (1993). Hit-and-run
#' algorithms for generating multivariate distributions. *Mathematics of
#' Operations Research*, 18(2), 255--266.
#'
#' Devroye, L. (1986). *Non-Uniform Random Variate Generation*. Springer,
#' New York. (The draw along a line, by inversion.)
#'
#' Robert, C. P. (1995). Simulation of truncated normal variables.
#' *Statistics and Computing*, 5(2), 121--125. (The exponential law of the
#' far tail, which the native loop uses without the rejection step that
#' would make it exact.)
#' @export
#' @examples
#' S <- matrix(c(1, 0.8, 0.8, 1), 2)
#' A <- rbind(c(1, 1), c(-1, 2))
#' s <- tmvn_sampler(mean = c(0, 0), sigma = S, A = A, b = c(1, 1), lower = c(-1, -Inf))
#' s
#'
#' # tmvtnorm's order: mean, sigma, lower, upper.
#' tmvn_sampler(c(0, 0), S, c(0, 0), c(Inf, Inf))
tmvn_sampler <- function(mean, sigma = NULL, lower = NULL, upper = NULL, D = NULL, A = NULL,
                         b = NULL, precision = NULL, start = NULL, Aeq = NULL, beq = NULL,
                         df = NULL, directions = "mixed", n_directions = NULL, ...) {
  check_dots(list(...), "tmvn_sampler", names(formals(tmvn_sampler)),
             elsewhere = c(burnin = "tmvn_draw()", thin = "tmvn_draw()", method = "tmvn_draw()"))
  # A region too thin for the chains' moves is refused here (the
  # probability's samplers are made without this judge).
  seal(refuse_thin(make_sampler(mean, sigma, lower, upper, D, A, b, precision, start, Aeq, beq, df,
                                directions, n_directions)))
}

# tmvn_sampler() itself; with `split = FALSE`, independent coordinates get
# the chains' sampler too, and a problem of independent blocks the joint
# one; with `split = "always"` the blocks are run apart whatever they cost
# (for the tests of small ones).
make_sampler <- function(mean, sigma = NULL, lower = NULL, upper = NULL, D = NULL, A = NULL,
                         b = NULL, precision = NULL, start = NULL, Aeq = NULL, beq = NULL,
                         df = NULL, directions = "mixed", n_directions = NULL, split = TRUE) {
  sigma <- as_base_matrix(sigma, "sigma")
  precision <- as_base_matrix(precision, "precision")
  A <- as_base_matrix(A, "A")
  D <- as_base_matrix(D, "D")
  Aeq <- as_base_matrix(Aeq, "Aeq")
  named <- match_variables(list(mean = mean, sigma = sigma, precision = precision, A = A,
                                D = D, Aeq = Aeq, lower = lower, upper = upper, start = start))
  mean <- check_vector(named$mean, "mean")
  d <- length(mean)
  if (d < 1) abort("`mean` must have at least one element.")
  check_positions(c(named, list(b = b)), d, SAMPLER_ORDER)
  variables <- named$variables %||% sprintf("x[%d]", seq_len(d))
  sd <- if (!isFALSE(split)) independent_sd(named, b, beq, df, directions, n_directions)
  if (!is.null(sd)) {
    return(independent_sampler(unname(mean), variables, unname(sd),
                               if (is.null(named$sigma)) "precision" else "sigma",
                               named$lower, named$upper))
  }
  covariance <- covariance_of(named$sigma, named$precision, d, singular = TRUE)
  eq <- equalities_of(named$Aeq, beq, named$lower, named$upper, named$D, d)
  constraints <- constraints_of(named$A, b, eq$lower, eq$upper, d, named$D)
  # Independent blocks, each drawn by a sampler of its own, where nothing
  # couples them: the normal law, no equalities, the default directions and
  # start.
  if (!isFALSE(split) && is.null(eq$Aeq) && is.null(covariance$singular) && is.null(named$start) &&
      (is.null(df) || identical(df, Inf)) && identical(directions, "mixed") && is.null(n_directions)) {
    given <- if (is.null(named$sigma)) "precision" else "sigma"
    m <- named[[given]]
    if (d == 1 && is.null(dim(m))) m <- matrix(m)
    blocked <- blocked_sampler(unname(mean), variables, given, (m + t(m)) / 2,
                               if (!is.null(named$A)) unname(as.matrix(named$A)),
                               if (!is.null(named$A)) as.double(b),
                               if (!is.null(named$D)) unname(as.matrix(named$D)),
                               named$lower, named$upper, always = identical(split, "always"))
    if (!is.null(blocked)) return(blocked)
  }
  s <- if (is.null(eq$Aeq) && is.null(covariance$singular)) {
    new_sampler(unname(mean), variables, covariance, constraints)
  } else {
    subspace_sampler(unname(mean), variables, covariance$given,
                     covariance$singular %||% (named$sigma %||% named$precision),
                     constraints, eq$Aeq, eq$beq)
  }
  # A t of infinite degrees of freedom is the normal law itself.
  if (!is.null(df)) df <- check_numbers(df, "df", length = 1, allow_infinite = TRUE)
  if (!is.null(df) && df == Inf) df <- NULL
  if (!is.null(df)) {
    if (!(df > 0)) abort("`df` must be positive, not ", format_number(df), ".")
    if (!is.null(eq$Aeq)) {
      abort("`df` with equality constraints is not supported: a t conditioned on equalities ",
            "is a t of other degrees of freedom and scale.")
    }
    s$df <- df
  }
  start <- named$start
  # The start is settled before any random direction is drawn, so that a bad
  # start or an empty region leaves R's generator untouched.
  s$start <- if (is.null(start)) {
    list(user = NULL, centre = automatic_start(s))
  } else {
    list(user = check_start(start, s), centre = NULL)
  }
  warn_far_tail(s)
  if (!is.null(s$embed) && is.matrix(directions)) {
    directions <- crossprod(s$embed$basis, check_matrix(directions, "directions", nrow = d))
  }
  s$directions <- directions_of(directions, n_directions, s)
  # Directions chosen by the user are theirs; the default set is extended.
  if (identical(directions, "mixed")) s$directions <- along_slabs(s$directions, s)
  s$rates <- rates_of(s, directions)
  keyed(guard_rates(s))
}

# The rate of every white row along every direction. Along the whitened
# axes, which open the default set, the rates are the rows themselves; the
# images of the original axes are triangular.
rates_of <- function(s, directions) {
  W <- s$white$rows
  d <- s$dim
  if (identical(directions, "mixed")) {
    cbind(W, product(W, s$directions[, -seq_len(d), drop = FALSE]))
  } else {
    product(W, s$directions)
  }
}

# The layout of samplers and fits, stamped on each: one of another layout
# (saved by another version) is refused as such, before its fields are read.
# The binding holds the number, and it is bound here as the package loads
# (see NATIVE_CONSTANTS). 2: chains hold their point and generator state
# only. 3: fits name the engine their chains move by.
OBJECT_FORMAT <- NULL

# The sampler's fields:
# - format: OBJECT_FORMAT;
# - dim, mean, variables: the dimension d, the mean and the variables' names;
# - covariance: how it was given ("sigma" or "precision"), its Cholesky
#   factor, and to_original, the map of whitened points z to the original
#   x = mean + T z, held transposed for rows: x' = mean' + z' to_original;
# - constraints: every row of A x <= b, the bounds included: how many came
#   from `A`, and the variables of the upper and lower bounds that follow;
# - white: the whitened problem, rows %*% z <= bounds, for the rows that
#   can bind (see whitened_problem.R for its invariant);
# - directions, rates: the candidate directions in whitened coordinates,
#   one a column, and for each the rate of every white row along it;
# - start: a user's starts (original coordinates, one a row) or the
#   automatic one (whitened).
# The constructor fills all but directions, rates and start.
new_sampler <- function(mean, variables, covariance, constraints) {
  s <- list(format = OBJECT_FORMAT, dim = length(mean), mean = mean, variables = variables,
            covariance = covariance, constraints = constraints)
  class(s) <- "tmvn_sampler"
  s$white <- white_constraints(s)
  s
}

# Everything the native routine and the front end rely on. A sampler
# sealed as made passes at once; any other is checked in full (see
# seal.R): the fields, their types and sizes and that the vectors are
# finite, by the binding, then the derived fields against their inputs. An
# edited sampler, or one from another version, is an error here rather than
# a crash, a read past an array, an R error from deep inside or draws
# outside the region.
validate_sampler <- function(s, arg = "sampler") {
  if (!inherits(s, "tmvn_sampler")) {
    abort("`", arg, "` must be a tmvn_sampler from tmvn_sampler(), not ", describe(s), ".")
  }
  refuse_unmade(s, arg, "tmvn_sampler")
  if (is_sealed(s)) return(invisible(s))
  field <- if (is_blocked(s)) blocked_fault(s) else sampler_fault(s)
  if (nzchar(field)) {
    abort("`", arg, "` has a missing or malformed `", field, "`: it was edited, or made by ",
          "another version of talvenor. Make it again with tmvn_sampler().")
  }
  tie <- tie_fault(s)
  if (nzchar(tie)) {
    parts <- strsplit(tie, "|", fixed = TRUE)[[1]]
    abort("`", arg, "` has ", a_field(parts[1]), " that ", parts[2], ": it was edited. Make it ",
          "again with tmvn_sampler(), or change its mean and bounds with tmvn_update().")
  }
  invisible(s)
}

#' Print a sampler
#'
#' Shows the sampler's size (variables, constraints, candidate
#' directions), whether the covariance or the precision was given, the
#' multivariate t or the subspace when there is one, and how the start was
#' chosen.
#'
#' @param x A `tmvn_sampler` from [tmvn_sampler()] or [tmvn_update()].
#' @param ... Unused.
#' @return `x`, invisibly.
#' @export
#' @examples
#' print(tmvn_sampler(mean = c(0, 1), sigma = diag(2), A = rbind(c(1, 1)), b = 0))
print.tmvn_sampler <- function(x, ...) {
  validate_sampler(x, "x")
  if (is_blocked(x)) {
    sizes <- vapply(x$blocks, function(b) length(b$index), 0L)
    cat(sprintf("tmvn_sampler: %d variables in %d independent blocks (largest %d), each drawn by its own sampler\n",
                x$dim, length(sizes), max(sizes)))
    return(invisible(x))
  }
  if (is_independent(x)) {
    law <- x$independent
    bounds <- sum(is.finite(law$lower)) + sum(is.finite(law$upper))
    cat(sprintf("tmvn_sampler: %d independent variable%s, %d bound%s, %s given\n", x$dim,
                if (x$dim == 1) "" else "s", bounds, if (bounds == 1) "" else "s", law$given))
    cat("  each drawn exactly and independently, by inversion\n")
    return(invisible(x))
  }
  m <- nrow(x$constraints$A)
  d <- length(x$variables)
  cat(sprintf("tmvn_sampler: %d variable%s, %d constraint%s, %d directions, %s given\n",
              d, if (d == 1) "" else "s", m, if (m == 1) "" else "s",
              ncol(x$directions), x$covariance$given))
  if (!is.null(x$df)) cat(sprintf("  multivariate t with %g degrees of freedom\n", x$df))
  if (!is.null(x$embed)) {
    cat(sprintf("  on a subspace of dimension %d (equality constraints or a singular sigma)\n",
                x$dim))
  }
  if (is.null(x$start$user)) {
    cat("  start: interior point found automatically\n")
  } else {
    rows <- nrow(x$start$user)
    cat(sprintf("  start: %d user point%s\n", rows, if (rows == 1) "" else "s"))
  }
  invisible(x)
}
