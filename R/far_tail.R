# The far tail: where the native routine approximates the normal law, and
# where double precision can no longer draw it.

# Beyond TAIL_CUTOFF standard deviations from the mean the native routine
# draws from an exponential approximation of the normal tail; its line
# before any constraint is [-BOUND_LIMIT, BOUND_LIMIT]. Both are the
# library's (sampler.h), bound to its values when the package loads (see
# bind_native_constants()).
TAIL_CUTOFF <- NULL
BOUND_LIMIT <- NULL

# Beyond this many standard deviations the region cannot be drawn
# faithfully: the law lies within about 1/distance of the region's face,
# and rounding places a point only to within about 2^-52 times the
# distance, which there is a sizeable share of that layer.
FAR_LIMIT <- 2^24

# How far the farthest half-space's face lies beyond the mean, in whitened
# (Mahalanobis) distance: every point of the region is at least that far.
face_distance <- function(white) max(0, -white$bounds / white$lift)

# The region's distance from the mean, as far as it can be told cheaply:
# the farthest face's, or, for an automatic start found by nearest_inside(),
# which lies within START_STEP of the nearest point, the start's.
region_distance <- function(s) {
  far <- face_distance(s$white)
  if (is.null(s$start$user) && !is.null(s$start$centre) &&
      !bounds_only(s$constraints)) {
    far <- max(far, sqrt(sum(s$start$centre^2)) - START_STEP)
  }
  far
}

# The share of the sampler's directions along which a move from the
# whitened point z would draw from the far-tail approximation: each one's
# line interval, as the native routine works it out (its clamp aside), a
# block of directions at a time so that the m x k intervals are never held
# at once. A t's moves are made on sqrt(g) z, g its scale given z, whose
# mean is (df + d) / (df + |z|^2).
far_share_at <- function(s, z) {
  w <- s$white
  m <- nrow(w$rows)
  if (!m) return(0)
  root <- if (is.null(s$df)) 1 else sqrt((s$df + s$dim) / (s$df + sum(z^2)))
  values <- root * (drop(w$rows %*% z) - w$bounds)
  along <- root * drop(crossprod(s$directions, z))
  k <- ncol(s$rates)
  block <- max(1, floor(2^20 / m))
  far <- 0
  looked <- 0
  for (first in seq(1, k, by = block)) {
    cols <- first:min(k, first + block - 1)
    rates <- s$rates[, cols, drop = FALSE]
    bound <- -values / rates + rep(along[cols], each = m)
    rising <- bound
    rising[!(rates > RATE_TOLERANCE)] <- Inf
    bound[!(rates < -RATE_TOLERANCE)] <- -Inf
    columns <- seq_along(cols)
    upper <- pmin(BOUND_LIMIT, rising[cbind(max.col(-t(rising), "first"), columns)])
    lower <- pmax(-BOUND_LIMIT, bound[cbind(max.col(t(bound), "first"), columns)])
    # A sampler edited to hold non-finite values is for its chains to refuse.
    is_far <- upper < -TAIL_CUTOFF | lower > TAIL_CUTOFF
    far <- far + sum(is_far, na.rm = TRUE)
    looked <- looked + sum(!is.na(is_far))
  }
  if (looked == 0) 0 else far / looked
}

# Whether a chain's far-tail moves are drawn exactly: a Gibbs chain whose
# record says so (see run_chain.cpp) makes every move the library would
# draw from its approximation by exact inversion instead, and every other
# move by the library's gibbs_step, so that where no move is far its draws
# are the library's loop's, bit for bit, at more cost a move.
exact_tails <- function(record) identical(record$tails, "exact")

# Whether a Gibbs run may meet the far tail, and so draws it exactly: a
# region half of TAIL_CUTOFF or more from the mean, or a start from which
# some direction's move would be a far-tail one. A move is far only where
# the point lies more than TAIL_CUTOFF along its direction, which the law
# of a region nearer the mean all but never reaches.
needs_exact_tails <- function(s, starts) {
  if (!is.null(s$independent)) return(FALSE)
  if (region_distance(s) >= TAIL_CUTOFF / 2) return(TRUE)
  for (z in starts) if (isTRUE(far_share_at(s, z) > 0)) return(TRUE)
  FALSE
}

# An error when the region lies beyond FAR_LIMIT. Nearer, every engine
# draws it exactly: Gibbs chains that may meet the far tail draw its moves
# by exact inversion (see needs_exact_tails()).
warn_far_tail <- function(s, far = region_distance(s)) {
  if (far > FAR_LIMIT) {
    abort(sprintf(paste0("the region lies %.3g standard deviations from the mean: beyond %.3g ",
                         "double precision cannot place draws within the thin layer by its face ",
                         "where the law lives. Rescale the problem, or move the mean nearer."),
                  far, FAR_LIMIT))
  }
  invisible()
}
