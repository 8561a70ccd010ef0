# The far tail: where the native routine approximates the normal law, and
# where double precision can no longer draw it.

# Beyond this many standard deviations from the mean the native routine
# draws from an exponential approximation of the normal tail.
TAIL_CUTOFF <- 10

# The native routine's line before any constraint: [-BOUND_LIMIT, BOUND_LIMIT].
BOUND_LIMIT <- 1e12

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

# An error when the region lies beyond FAR_LIMIT, a warning when it lies
# TAIL_CUTOFF or more from the mean.
warn_far_tail <- function(s, far = region_distance(s)) {
  if (far > FAR_LIMIT) {
    abort(sprintf(paste0("the region lies %.3g standard deviations from the mean: beyond %.3g ",
                         "double precision cannot place draws within the thin layer by its face ",
                         "where the law lives. Rescale the problem, or move the mean nearer."),
                  far, FAR_LIMIT))
  }
  if (far >= TAIL_CUTOFF) {
    # Classed, so that tmvn_probability(), which takes no Gibbs draws that
    # far out, can leave it out.
    warning(structure(class = c("talvenor_far_tail_warning", "warning", "condition"), list(
      message = sprintf(paste0("the region lies %.3g standard deviations or more from the mean: ",
                               "beyond %d the Gibbs moves draw from an exponential approximation of ",
                               "the normal tail, which makes the spread of their draws a few per cent ",
                               "too large (see ?tmvn_sampler, Far tails); method = \"hmc\" needs none, and ",
                               "tmvn_draw() takes it when many Gibbs moves would go there."),
                        far, TAIL_CUTOFF),
      call = NULL)))
  }
  invisible()
}
