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
# (no generator is used), then checked. Slabs too thin for the moves are
# refused before (check_thin()).
slab_normals <- function(W, c, z) {
  m <- nrow(W)
  if (m < 2) return(NULL)
  candidates <- opposite_candidates(W)
  found <- NULL
  slack <- c - drop(W %*% z)
  for (k in 1:2) {
    j <- candidates[, k]
    opposite <- rowSums(W * W[j, , drop = FALSE]) <= -1 + 1e-9
    width <- slack + slack[j]
    thin <- opposite & width < SLAB_WIDTH & seq_len(m) != j
    if (any(thin)) found <- c(found, which(thin))
  }
  if (is.null(found)) NULL else t(W[unique(found), , drop = FALSE])
}

# For each row of W (unit rows, at least two), the two rows that may be its
# opposite, one a column: the neighbours of -p among the sorted
# projections p of the rows on a fixed vector (no generator is used). The
# callers check which are; opposite rows have p[i] + p[j] near 0 (the
# attribute "projection" holds p).
PROJECTION_OF <- function(d) sqrt(seq_len(d) + 1)
opposite_candidates <- function(W) {
  m <- nrow(W)
  p <- drop(W %*% PROJECTION_OF(ncol(W)))
  order_p <- order(p)
  partner <- order_p[findInterval(-p, p[order_p], all.inside = TRUE)]
  structure(cbind(partner, order_p[pmin(m, match(partner, order_p) + 1L)]), projection = p)
}

# Needles the moves cannot resolve. Along the edge where two nearly opposite
# faces meet, a move changes each face's value by half their normals' sum a
# unit. The native routine ignores a rate within RATE_TOLERANCE of zero, and
# guard_rates() (whitened_problem.R) lifts rates only above NOISE_RATE, so
# where half the sum is below that the moves along the edge pass it: beyond
# the edge nothing is left across, and the routine's clamp steps the point
# out by up to its CLAMP_MARGIN, 1e-7, a move. Measured (bench/thin.R) on the
# wedge |x2| <= x1 tan(h) under N(0, I), in d = 2 and turned into d = 3
# under AR(1) 0.5, 6,000 Gibbs draws each: at h = 0.9e-12 every draw lay
# outside, by up to 5e-7; at h = 1.1e-12, 2e-12 and above, none did, by
# the default directions or random ones. WEDGE_RATE keeps a factor two
# from that edge. The point need not pass the edge: a move along it changes
# a face's value by its rate, so it crosses the face when it lies closer
# than that, and there the clamp takes it out. The width at the point is
# the sum times the distance to the edge, so the share of moves that cross
# goes as one over that distance, whatever the angle: at h = 1e-13, 100,000
# draws had 95% outside with the edge 100 standard deviations behind the
# mean, 31% at 1e3, 0.8% at 1e4, a violation of 2e-8 at 1e6 and none at
# 1e8 (and faces 0.01 apart at the mean, meeting 5e9 behind it, drew inside
# at every h down to 1e-14). Beyond WEDGE_REACH standard deviations from
# the start the pair is a slab to the chains.
WEDGE_RATE <- 2e-12
WEDGE_REACH <- 1e9

# Slabs the moves cannot keep to. The native routine clamps a move whose
# interval rounding has put beside the point by CLAMP_MARGIN, 1e-7, along
# the move, and in a thin slab such a step lands outside: rounding starts
# it about as often as a value's rounding, at the size of the bounds and
# the point, reaches across the slab, and it lands outside unless the slab
# is several margins wide. Measured (bench/thin.R) in 100,000 Gibbs draws
# of slabs [at, at + w] along (1, 1)/sqrt(2) under N(0, I) and of the
# boxes [at, at + w]^2 under correlation 0.6: draws lay outside, by 2e-7
# to 7e-7, at up to 1e4 to 1e5 roundings of max(1, at) wide for at = 0, 1
# and (the boxes) 1e3, w up to 2.2e-11 and 2.2e-8, and in one of two runs
# at 1e3 roundings at 1e6 (2.2e-7); none did from 1e6 roundings (2.2e-10,
# 2.2e-7) or from 1e4 at 1e6 (2.2e-6). (The slabs along (1, 1) at 1e3 and
# 1e6, where the law piles against a far face, drew inside to rounding at
# every width.) A slab 1e-12 wide at 0 (4,500 roundings) had draws outside
# in 3 of 5 runs of 4,000. So a slab is kept to where it is SLAB_ROUNDINGS
# roundings wide or SLAB_CLAMPS wide, five of the library's margins
# (sampler.h; the binding does not hand that constant over); narrower ones
# are refused, and those within SLAB_ULPS (start.R) have no interior at
# all.
SLAB_ROUNDINGS <- 1e6
SLAB_CLAMPS <- 5e-7

# An error for a pair of the rows W z <= c that the moves cannot resolve
# at the start z: a slab too thin (above), or two faces that meet at too
# small an angle within WEDGE_REACH of it.
check_thin <- function(W, c, z) {
  m <- nrow(W)
  if (m < 2) return(invisible())
  candidates <- opposite_candidates(W)
  # Rows within 1e-9 of opposite have normals summing to 4.5e-5 or less, and
  # so projections on any vector g within 4.5e-5 |g| of cancelling. Only
  # pairs that pass on three fixed vectors are formed: of 4,000 random rows
  # in 2,000 dimensions, 3,477 pairs pass the first, none all three, and
  # the check takes 0.03 s, not the 0.8 s of forming every pair.
  d <- ncol(W)
  G <- cbind(PROJECTION_OF(d), cos(seq_len(d)), sin(0.7 * seq_len(d) + 0.3))
  P <- W %*% G
  reach <- 5e-5 * sqrt(colSums(G^2))
  for (k in 1:2) {
    near <- seq_len(m) != candidates[, k]
    for (v in 1:3) near <- near & abs(P[, v] + P[candidates[, k], v]) <= reach[v]
    i <- which(near)
    if (!length(i)) next
    j <- candidates[i, k]
    Wi <- W[i, , drop = FALSE]
    Wj <- W[j, , drop = FALSE]
    slack <- c[i] + c[j] - drop((Wi + Wj) %*% z)
    check_pairs(Wi, Wj, c[i], c[j], slack)
  }
  invisible()
}

# The error for the first pair of rows (Wi[k, ], Wj[k, ]), of bounds ci and
# cj and width `width` at the start, that the moves cannot keep to.
check_pairs <- function(Wi, Wj, ci, cj, width) {
  sum <- row_norms(Wi + Wj)
  # Faces whose rates along their edge are lifted (guard_rates()) are
  # kept to: a wedge of half-angle 1e-11 drew inside, though 2e-11 wide
  # a standard deviation from its edge.
  unlifted <- rowSums(Wi * Wj) <= -1 + 1e-9 & sum / 2 <= WEDGE_RATE
  needle <- which(unlifted & sum > 0 & width <= WEDGE_REACH * sum)
  if (length(needle)) {
    k <- needle[1]
    abort_thin(sprintf(paste0("the region has two faces that meet at an angle of %.2g radians, %.2g ",
                              "standard deviations from the start: too small an angle for the ",
                              "sampler's moves to resolve (their rates along the edge, %.2g, are ",
                              "taken for rounding), so its draws would leave the region. Widen the ",
                              "angle, or write the needle in variables of its own (its axis and ",
                              "the distance across it) with bounds on them; if the faces are meant ",
                              "to coincide, give them as an equality (`Aeq`)."),
                       sum[k], width[k] / sum[k], sum[k] / 2))
  }
  roundings <- width / (.Machine$double.eps * pmax(1, abs(ci), abs(cj)))
  thin <- which(unlifted & roundings < SLAB_ROUNDINGS & width < SLAB_CLAMPS)
  if (length(thin)) {
    k <- thin[which.min(roundings[thin])]
    abort_thin(sprintf(paste0("the region is a slab too thin for the sampler's moves: two of its ",
                              "faces are %.2g standard deviations apart at the start, %.2g ",
                              "roundings of their bounds, and the moves' clamp (1e-7 along a move) ",
                              "would carry draws outside. Give the pair as an equality (`Aeq`) ",
                              "if a plane is meant, or write the slab's normal as a variable of ",
                              "its own with bounds (a variable bounded alone, independent of the ",
                              "others, is drawn exactly)."), width[k], roundings[k]))
  }
}

# The same for a sampler at its first chain's start, whose rows guard_rates()
# may have lifted: they are judged at unit length. Samplers of independent
# variables and of blocks have no moves of their own to judge.
refuse_thin <- function(s) {
  if (is.null(.subset2(s, "white"))) return(invisible(s))
  w <- s$white
  check_thin(w$rows / w$lift, w$bounds / w$lift, start_of(s))
  invisible(s)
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
