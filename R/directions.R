# The candidate directions of the sampler's moves, in whitened coordinates.

directions_of <- function(directions, n_directions, s) {
  d <- s$dim
  R <- s$covariance$cholesky
  # The whitened image of each original axis: z moves by T^-1 e_j.
  axes_image <- function() {
    if (s$covariance$given == "sigma") inverse_transpose(R) else R
  }
  if (is.character(directions)) {
    if (length(directions) != 1 || !directions %in% c("mixed", "coordinate", "random")) {
      abort("`directions` must be \"mixed\", \"coordinate\", \"random\" or a matrix.")
    }
    U <- switch(directions,
      mixed = cbind(diag(d), axes_image()),
      coordinate = axes_image(),
      random = {
        k <- if (is.null(n_directions)) 2 * d else check_count(n_directions, "n_directions")
        matrix(stats::rnorm(d * k), d, k)
      })
    if (!is.null(n_directions) && directions != "random") {
      abort("`n_directions` applies to `directions = \"random\"` only.")
    }
  } else {
    U <- check_matrix(directions, "directions", nrow = d)
    if (ncol(U) < 1) abort("`directions` must have at least one column.")
    U <- to_white(s, U)
  }
  norms <- row_norms(t(U))
  if (any(norms == 0)) abort("`directions` must not contain a zero vector (column ", which(norms == 0)[1], ").")
  U <- U / rep(norms, each = d)
  # The images of the axes span by construction (an invertible triangular
  # map); other sets are checked.
  spans <- is.character(directions) && directions != "random"
  if (!spans && qr(U, tol = 1e-9)$rank < d) {
    abort("`directions` must span all ", d, " dimensions, or parts of the region are never reached.")
  }
  unname(U)
}

# Pairs of opposite faces closer than this (in standard deviations) make a
# slab, along which further directions are added: across it the moves of
# the default set are short, so without them the chain crawls along it.
SLAB_WIDTH <- 2

# Faces whose half-space the mean lies this far beyond (in standard
# deviations) hold the restricted law in a layer about 1 / distance thick
# near the start: moves across them are as short as across a thin slab.
PILE_DISTANCE <- 2

# The directions, with copies projected along thin slabs, along thin wedges
# and along the faces the law piles against, when there are any, and the
# axes of thin wedges that no direction runs along.
along_slabs <- function(U, s) {
  U <- cbind(U, corner_edges(s))
  z <- start_of(s)
  needles <- thin_wedges(U, s$white$rows, s$white$bounds, z)
  normals <- cbind(slab_normals(s$white$rows, s$white$bounds, z), needles$normals, piled_normals(s))
  if (!is.null(normals)) {
    q <- qr(normals)
    Q <- qr.Q(q)[, seq_len(q$rank), drop = FALSE]
    P <- U - Q %*% crossprod(Q, U)
    norms <- sqrt(colSums(P^2))
    keep <- norms > 0.1
    if (any(keep)) U <- cbind(U, P[, keep, drop = FALSE] / rep(norms[keep], each = nrow(U)))
  }
  # Appended unprojected: projected off the wedge's own normals an axis
  # would vanish.
  cbind(U, needles$axes)
}

# Two nearly opposite faces that are not parallel meet along an edge, and
# near it, where they lie within SLAB_WIDTH of each other, the region is a
# needle of opening a (the angle between one normal and the other's
# negative) along their normals' bisector -(w_i + w_j), its axis. A move
# across it, at distance r from the edge, is about r a long, so the
# distance to the edge, which under the law is spread over a range of
# order one, changes by a share of order a a move: the chain needs some
# 1 / a^2 moves to travel it, and freezes silently for small a. The slab
# directions do not help: projected off both normals they lose the axis,
# which lies in their span, and in two dimensions nothing is left. On the
# wedge of opening a about the ray at angle 1 from x1 under N(0, I) in
# d = 2, 4 chains of 20,000 draws of the default set gave a bulk ESS for
# x1 of 127 (a = 0.1), 1,556 (0.3), 7,731 (0.6) and 25,017 (1), against
# 9,128, 11,861, 18,691 and 33,013 with the axis added to the set. Below
# WEDGE_OPENING the default moves alone keep under 2% of the draws and an
# eighth of what the axis gives; blunter corners are left as they are. A
# polytope of 50 random faces in d = 5 with its mean outside, two of them
# at an opening of 0.22 near the start, lost 3% of its smallest bulk ESS
# (10,423 against 10,762, 10 seeds) to the axis.
WEDGE_OPENING <- 0.3
# Faces whose normals sum to this or less are a slab: an axis whose rates
# on them, half the sum, came near NOISE_RATE (whitened_problem.R) would be
# ignored by the native routine and let moves along it leave the needle.
WEDGE_SUM <- 1e-10
# Beyond this many faces near the start, or this many products, only the
# nearest are paired: a thin wedge's faces lie closer to the start than its
# width, and the pairing's cost and memory grow as the square.
WEDGE_FACES <- 1000
WEDGE_WORK <- 2e8

# The thin wedges at the start z among the rows W z <= c that no direction
# of U runs along: their axes (unit, one a column) and their normals, both
# NULL when there are none. A direction runs along a needle when its part
# in the plane of the two normals keeps within the wedge's opening of the
# axis and carries a tenth of the direction or more; a direction along a
# face does (the images of the original axes along the faces of two bounds
# on correlated variables, or a needle along a whitened axis), and so does
# an axis added for another pair of the same needle.
thin_wedges <- function(U, W, c, z) {
  slack <- c - drop(W %*% z)
  near <- which(slack < SLAB_WIDTH)
  most <- min(WEDGE_FACES, floor(sqrt(WEDGE_WORK / ncol(W))))
  if (length(near) > most) near <- near[order(slack[near])[seq_len(most)]]
  if (length(near) < 2) return(NULL)
  Wn <- W[near, , drop = FALSE]
  pairs <- which(tcrossprod(Wn) < -cos(WEDGE_OPENING) &
                   outer(slack[near], slack[near], "+") < SLAB_WIDTH, arr.ind = TRUE)
  pairs <- pairs[pairs[, 1] < pairs[, 2], , drop = FALSE]
  # The narrowest first, so that of several pairs along one needle the
  # tightest gives its axis.
  pairs <- pairs[order(slack[near][pairs[, 1]] + slack[near][pairs[, 2]]), , drop = FALSE]
  axes <- normals <- NULL
  for (k in seq_len(nrow(pairs))) {
    wi <- Wn[pairs[k, 1], ]
    wj <- Wn[pairs[k, 2], ]
    total <- wi + wj
    size <- sqrt(sum(total^2))
    if (size <= WEDGE_SUM) next
    axis <- -total / size
    across <- (wi - wj) / sqrt(sum((wi - wj)^2))
    half <- asin(min(1, size / 2))
    V <- cbind(U, axes)
    along <- abs(drop(axis %*% V))
    off <- abs(drop(across %*% V))
    # A direction along a face lies on the opening's edge: the margins let
    # it pass through rounding.
    if (any(along >= 0.1 & off <= tan(half) * along * (1 + 1e-6) + 1e-12)) next
    axes <- cbind(axes, axis)
    normals <- cbind(normals, wi, wj)
  }
  list(axes = unname(axes), normals = unname(normals))
}

# The normals (one a column) of the thin slabs among the rows W z <= c:
# pairs of opposite rows whose faces lie within SLAB_WIDTH of each other at
# the start z (for faces not quite parallel, a thin wedge, the width there).
# Opposite rows are found by sorting their projections on a fixed vector
# (no generator is used), then checked. A slab too thin for rounding to
# tell its faces apart gives a warning.
slab_normals <- function(W, c, z) {
  m <- nrow(W)
  if (m < 2) return(NULL)
  g <- sqrt(seq_len(ncol(W)) + 1)
  p <- drop(W %*% g)
  order_p <- order(p)
  partner <- order_p[findInterval(-p, p[order_p], all.inside = TRUE)]
  # The neighbours of -p among the sorted p: the nearest is one of two.
  candidates <- cbind(partner, order_p[pmin(m, match(partner, order_p) + 1L)])
  found <- NULL
  narrowest <- Inf
  slack <- c - drop(W %*% z)
  for (k in 1:2) {
    j <- candidates[, k]
    opposite <- rowSums(W * W[j, , drop = FALSE]) <= -1 + 1e-9
    width <- slack + slack[j]
    thin <- opposite & width < SLAB_WIDTH & seq_len(m) != j
    if (any(thin)) found <- c(found, which(thin))
    blurred <- thin & width < 1e-9 * (1 + abs(c))
    if (any(blurred)) narrowest <- min(narrowest, width[blurred])
  }
  if (is.finite(narrowest)) {
    warning(sprintf(paste0("the region is too thin to trust: two of its faces are %.2g standard ",
                           "deviations apart, which rounding cannot resolve; give the pair as ",
                           "an equality (`Aeq`) instead, or check `max_violation` of the draws."),
                    narrowest), call. = FALSE)
  }
  if (is.null(found)) NULL else t(W[unique(found), , drop = FALSE])
}

# The whitened start of the sampler's first chain.
start_of <- function(s) {
  if (is.null(s$start$user)) s$start$centre else whiten_point(s, s$start$user[1, ])
}

# The normals of the faces the mean lies PILE_DISTANCE or more beyond, near
# which the start lies.
piled_normals <- function(s) {
  bounds <- s$white$bounds
  far <- which(bounds <= -PILE_DISTANCE)
  if (!length(far)) return(NULL)
  z <- start_of(s)
  W <- s$white$rows[far, , drop = FALSE]
  near <- bounds[far] - drop(W %*% z) <= 1
  if (!any(near)) NULL else t(W[near, , drop = FALSE])
}

# Faces that the mean lies beyond and the start lies within EDGE_SLACK of:
# where several meet (a cone's apex, a far vertex, the corner of an order
# cone) the law lives along them, and the moves of the default set across
# the corner are short. Directions along the corner's edges, each opening
# one of those faces while keeping to the others (E with W_near E = I),
# let the chain move one face at a time. Only sharp corners get them, with
# as many faces as free dimensions or more: at blunter ones they thinned the
# mix of moves (about 20% less ESS a second on a polytope whose mean lay
# just outside). Bounds alone have the axes for edges, which the default
# set holds already; corners whose edges would cost more than EDGE_WORK
# products to rate are left as they are.
EDGE_SLACK <- 1
EDGE_WORK <- 2e8
EDGE_ANGLE <- 1e-6

corner_edges <- function(s) {
  cs <- s$constraints
  if (bounds_only(cs)) return(NULL)
  W <- s$white$rows
  bounds <- s$white$bounds
  near <- which(bounds < 0 & bounds - drop(W %*% start_of(s)) <= EDGE_SLACK)
  if (length(near) < 2 || as.double(length(near)) * nrow(W) * ncol(W) > EDGE_WORK) return(NULL)
  # Faces within EDGE_ANGLE of one another count as one: their edge would
  # run along a sliver, its direction set by rounding.
  q <- qr(t(W[near, , drop = FALSE]), tol = EDGE_ANGLE)
  k <- q$rank
  free <- ncol(W) - k
  # A blunt corner (fewer faces than free dimensions) leaves the default
  # moves room enough; there its edges only thinned the mix.
  if (k < 2 || free > k) return(NULL)
  # From N = Q R: E = N (N'N)^-1 = Q R^-T, without squaring N's condition.
  Q <- qr.Q(q, complete = TRUE)
  E <- Q[, seq_len(k), drop = FALSE] %*% t(backsolve(qr.R(q)[seq_len(k), seq_len(k), drop = FALSE], diag(k)))
  E <- E / rep(sqrt(colSums(E^2)), each = nrow(E))
  # The directions that keep to every face: an order cone's common level
  # moves only along them, and the default set's moves across it are short.
  cbind(E, Q[, k + seq_len(free), drop = FALSE])
}
