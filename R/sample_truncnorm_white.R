#' The native sampler entry point
#'
#' `sample_truncnorm_white` is the routine in the package's shared library
#' that runs the Gibbs sampler. It is called through [.C()] and works on the
#' standard normal law `N(0, I)` restricted to the points at which every
#' constraint value is zero or below.
#'
#' @section Arguments of the routine:
#' In this order, every one a vector that `.C` passes by pointer:
#' \describe{
#'   \item{`state`}{double, length `n_dims`: the starting point; returned as
#'     the state after the last iteration.}
#'   \item{`constraint_values`}{double, length `n_constraints`: the
#'     constraint values at `state`; returned as those at the final state.}
#'   \item{`directions`}{double, `n_directions` unit vectors of length
#'     `n_dims`, one after the other (an `n_dims` x `n_directions` matrix).}
#'   \item{`rates`}{double, for each direction the change of every
#'     constraint value per unit move along it (an `n_constraints` x
#'     `n_directions` matrix).}
#'   \item{`samples`}{double, length `n_samples * n_dims`: filled with the
#'     states after the burn-in, one state after the other (an `n_dims` x
#'     `n_samples` matrix).}
#'   \item{`n_constraints`, `n_directions`, `n_dims`, `n_burnin`,
#'     `n_samples`}{integer, length one each.}
#' }
#' Each iteration picks one direction uniformly at random, draws the point's
#' coordinate along it from the standard normal restricted to the feasible
#' interval, and moves the point and its constraint values. Constraint values
#' are carried forward by `rate * distance`, never recomputed. The starting
#' state is never recorded: column `s` of `samples` is the state after
#' iteration `n_burnin + s`.
#'
#' The routine checks nothing it cannot check cheaply: with no direction, a
#' negative count or an iteration count `n_burnin + n_samples` beyond
#' `.Machine$integer.max` it returns at once, drawing nothing and changing
#' no array. Arrays shorter than the counts imply are the caller's fault and
#' may crash R; the front end checks them before the call.
#'
#' @section Random numbers and `.Random.seed`:
#' Every iteration takes exactly two uniforms from R's generator, through
#' `unif_rand()`: the first picks the direction, the second drives the move.
#' The routine neither loads nor saves the generator state
#' (`GetRNGstate()`/`PutRNGstate()`), and this has consequences in R:
#' \itemize{
#'   \item After [set.seed()] the routine draws from the seeded state, so
#'     `set.seed(s)` followed by the same `.C` call is reproducible.
#'   \item Two consecutive calls, with no R-level random numbers between
#'     them, continue one stream: `N` iterations then `M` give the same
#'     draws as one call of `N + M`.
#'   \item `.Random.seed` is not advanced by the call. The next R-level
#'     random number (`runif()`, `sample()`, ...) reloads the generator from
#'     `.Random.seed` and so replays the very uniforms the routine consumed,
#'     unless the caller first advances it, for instance with
#'     `runif(2 * (n_burnin + n_samples))`.
#' }
#' A `.C` caller must do both. The package's own functions call the
#' routine through the package's R binding instead, a second shared library
#' (`talvenor_r`) whose `.Call` routine hands the routine R's vectors
#' without copying them, and loads and saves the generator
#' (`GetRNGstate()`/`PutRNGstate()`) around a whole chain.
#'
#' @name sample_truncnorm_white
#' @examples
#' # One dimension, the half-line x >= 1 written as 1 - x <= 0.
#' set.seed(1)
#' x0 <- 2
#' out <- .C("sample_truncnorm_white",
#'   state = x0, constraint_values = 1 - x0,
#'   directions = 1, rates = -1, samples = double(5),
#'   n_constraints = 1L, n_directions = 1L, n_dims = 1L,
#'   n_burnin = 10L, n_samples = 5L, PACKAGE = "talvenor")
#' out$samples          # five draws from N(0, 1) restricted to x >= 1
#' runif(2 * 15)        # advance .Random.seed past the uniforms used
NULL
