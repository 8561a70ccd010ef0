# The native interfaces. The package has two shared libraries: talvenor, the
# sampler, which registers nothing and exports its entry point by name, and
# talvenor_r, the binding, whose registered .Call routine drives that entry
# point through its address on R's own vectors, without copying them.
native <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  native$sample_white <- getNativeSymbolInfo("sample_truncnorm_white", PACKAGE = "talvenor")$address
  bind_native_constants()
  native$constants <- list(max_bounces = HMC_MAX_BOUNCES, gram_bytes = HMC_GRAM_BYTES,
                           chunk_nanoseconds = CHUNK_NANOSECONDS,
                           move_ns = GIBBS_MOVE_NS, dimension_ns = GIBBS_DIMENSION_NS,
                           row_ns = GIBBS_ROW_NS, multiply_add_ns = HMC_MULTIPLY_ADD_NS,
                           progress_seconds = PROGRESS_SECONDS,
                           progress_min_moves = PROGRESS_MIN_MOVES,
                           memory_checked_bytes = MEMORY_CHECKED_BYTES)
}

# A chain is run in calls of about this much work (in nanoseconds, at
# gibbs_move_ns() a move) to the entry point; between calls it polls for
# interrupts and reports progress, so the chunk sets how soon it answers.
CHUNK_NANOSECONDS <- 2e6

# The interval between progress reports of a running chain.
PROGRESS_SECONDS <- 0.1

chunk_moves <- function(d, m) {
  max(1, min(.Machine$integer.max, floor(CHUNK_NANOSECONDS / gibbs_move_ns(d, m))))
}

# One chain, from the whitened point `state`: `burnin_moves` moves
# unrecorded, then `n_draws` draws, each `moves_per_draw` moves on, one a
# row: x' = mean' + z' to_original with `map` = list(to_original, mean), or
# the whitened z' when `map` is NULL. `problem` is the whitened constraints,
# list(rows, bounds, scale, lift), from which the chain derives its constraint
# values (a point outside is an error), or, for a caller who has only
# those, the values at `state`, carried as given. R's generator is loaded
# from .Random.seed and saved back. `violation` is the largest A x - b over
# every draw made. With `target` = list(array, offset, stride) the draws go
# straight into `array`, which no other object may share (see run_chain.cpp).
# `on_progress(share)` is called now and then with the share of the moves
# made; an interrupt stops the chain and returns what it has made, with
# `interrupted` TRUE. With `mixture = list(df, sweep)` the chain is of a
# multivariate t, the scale redrawn before every sweep. Arguments must
# already be checked: the routine refuses wrong types and lengths, but with
# terse messages. With `engine = hmc_engine(cache)` the moves are iterations
# of exact HMC (see run_chain.cpp).
native_chain <- function(state, problem, directions, rates, burnin_moves, moves_per_draw,
                         n_draws, map = NULL, on_progress = NULL,
                         chunk = chunk_moves(length(state), nrow(rates)),
                         mixture = NULL, target = NULL, engine = NULL) {
  .Call(C_run_chain, native$sample_white, state, problem, directions, rates,
        as.double(burnin_moves), as.integer(moves_per_draw), as.integer(n_draws),
        as.integer(chunk), on_progress,
        progress_seconds(), map, mixture,
        target, engine)
}

# An HMC iteration that hits more faces than this is refused (the chain
# stays where it was): only a region too thin for its trajectories, where
# the Gibbs engine is the one to use, comes near it.
HMC_MAX_BOUNCES <- 1e6

# The faces' Gram columns, each with its face's row (which a bounce then
# reads in one run of memory), are kept in slots of m + d doubles within
# the larger of this many bytes (256 MiB) and three times the rows' own
# size, within 2 GiB: every face has its slot for m up to 2 d (to d = 6688
# at m = 2 d), or while m (m + d) doubles fit 256 MiB. Where the faces hit outnumber the slots, the slots of faces
# not hit lately are given over (see hmc.h). Only columns of faces hit are
# made.
HMC_GRAM_BYTES <- 2^28
# ... but never more than the binding's CACHE_CAP, bound at load (see
# bind_native_constants()).
CACHE_CAP <- NULL

# The slots the cache of `m` faces in `d` dimensions has.
hmc_slots <- function(m, d) {
  budget <- max(HMC_GRAM_BYTES, min(3 * 8 * as.double(m) * d, CACHE_CAP))
  min(m, floor(budget / (8 * (as.double(m) + d))))
}

hmc_engine <- function(cache, max_bounces = HMC_MAX_BOUNCES) list(max_bounces, cache)

# What the HMC chains of a sampler's runs share, made in place as they go:
# the Gram columns and rows of the faces hit (see hmc_chain.cpp). Never
# kept in an object: chains run in this process share one, which later
# calls on the same rows find again while the rows live (keyed()); each
# chain run in another process makes its own.
hmc_cache <- function(sampler) {
  .Call(C_hmc_cache, sampler$white$rows, HMC_GRAM_BYTES, attr(sampler$white, "cache_key"))
}

# The sampler with the key of its HMC cache (see hmc_chain.cpp), which
# lets the Gram columns a call made serve the next calls on the same rows,
# and die with them. The key is an attribute of `white`, not of the rows,
# which users compute with; it is an external pointer to nothing: saved
# and read back it is another, so a sampler read back makes its cache
# anew, and identical() still holds between them.
keyed <- function(s) {
  attr(s$white, "cache_key") <- .Call(C_cache_key)
  s
}

# For whitened points (one a column), the first of the whitened constraints
# `white` (a sampler's) each lies outside of (0 for none), by the chains'
# own rule; points of chains (`chains`) are allowed the library's clamp
# margin, a user's start is not.
outside_rows <- function(white, Z, chains) {
  .Call(C_outside_rows, white$rows, white$bounds, white$lift, Z, chains)
}

# The library's and the binding's thresholds, by name.
native_constants <- function() .Call(C_constants)

# A %*% B, summed as the reference BLAS sums it, with each column's leading
# and trailing zeros of B left out: a triangular B costs half, and the
# whitened problem does not depend on the BLAS R uses.
product <- function(A, B) .Call(C_product, A, B)

# R'^-1 for the upper triangular R, as backsolve(R, diag(d), transpose =
# TRUE) gives it with the reference BLAS, bit for bit, whatever BLAS R uses
# (axes_image.cpp).
inverse_transpose <- function(R) .Call(C_axes_image, R)

# "" when a sampler has every field the chains rely on, else the first field
# at fault; "" when a fit holds together (its sampler, settings, draws and
# chains), else "sampler:field" or the field and, after "|", why.
sampler_fault <- function(s) .Call(C_sampler_fault, s)
fit_fault <- function(fit) .Call(C_fit_fault, fit)

# Per column of an n-row array of draws (a chain and variable): the mean
# and sum of squared deviations of each half (the middle draw of an odd n
# left out), of the first (n %/% batch) * batch draws, and the sum of
# squared deviations of their batch means: a 7-row matrix. With `centres`
# (one a column), of the draws folded about them, |x - centre|.
chain_moments <- function(draws, n, batch, centres = NULL) {
  .Call(C_chain_moments, draws, as.double(n), as.double(batch), centres)
}

# T^-1 delta, as the lean update sums it.
white_shift <- function(s, delta) {
  .Call(C_white_shift, s$covariance$cholesky, s$covariance$given == "sigma", as.double(delta))
}
