# Feasible starting points, all in whitened coordinates.

# The automatic start. When the mean lies strictly inside, it is the mode of
# the restricted law as well, and no better start exists. Otherwise the
# point of the region nearest the mean, moved inside (below); with bounds
# alone a point inside is also known in closed form, the fallback, but under
# correlation it can lie far from the mode.
automatic_start <- function(s) {
  # The mean's whitened values are -c.
  if (all(rows_inside(-s$white$bounds, s$white$bounds, "interior"))) return(double(s$dim))
  if (bounds_only(s$constraints)) {
    # A box always has an interior: should the nearest point fail, the
    # closed form is a point inside.
    return(tryCatch(nearest_inside(s), error = function(e) whiten_point(s, box_start(s))))
  }
  nearest_inside(s)
}

# A point strictly inside the box lower <= x <= upper, near the mean: each
# coordinate is the mean's where that lies inside, else it is moved in from
# the bound it crosses, by a little less than its standard deviation or
# half the box's width, whichever is smaller (the restricted law piles up
# against the bound when the mean lies far beyond it).
box_start <- function(s) {
  cs <- s$constraints
  lower <- rep(-Inf, s$dim)
  upper <- rep(Inf, s$dim)
  upper[cs$upper] <- cs$b[upper_rows(cs)]
  lower[cs$lower] <- -cs$b[lower_rows(cs)]
  sd <- sqrt(colSums(s$covariance$to_original^2))
  step <- pmin(0.5 * sd, 0.25 * (upper - lower))
  x <- s$mean
  low <- x <= lower + step
  high <- x >= upper - step
  x[low] <- lower[low] + step[low]
  x[high & !low] <- upper[high & !low] - step[high & !low]
  x
}

# How deep inside the region a point is first sought, in standard
# deviations along each constraint's normal; a thinner region is tried at
# smaller depths, down to one that rounding can still tell from the
# boundary. And how far the start moves from the nearest point towards it.
START_DEPTH <- 0.5
START_DEPTH_FACTOR <- 16
START_STEP <- 0.5

# A region thinner than this many roundings (ulps) of its bounds' size (of
# 1, the size of a point near the mean, at least) has no interior that
# rounding can tell from its faces: the binding's judge of inside allows a
# point as many roundings (INSIDE_ULPS) beyond each. A slab 1e-12 wide at
# 0 is 4,500 and one 1e-6 wide at 1e6 is the same; wider ones that the
# moves cannot keep to are refused for that reason (check_thin(),
# directions.R).
SLAB_ULPS <- 16
thinnest_width <- function(bounds) SLAB_ULPS * .Machine$double.eps * pmax(1, abs(bounds))

# From this many dimensions on, the start's quadratic programs go first to
# the dual active-set solver of nearest_point.cpp, and to quadprog only when
# it cannot certify its answer: quadprog's dense updates cost about d^3
# (0.5 s at d = 500, 4.5 s at d = 1000 with R's reference BLAS, against 0.05
# and 0.3 s; bench/starts.R). Below it the starts are quadprog's, as they
# always were.
DUAL_START_DIM <- 200

# The point of the region nearest the mean, moved a little inside. In
# whitened coordinates distance is Mahalanobis distance, the mean is 0 and
# the rows have unit length; when the mean lies outside, the restricted law
# piles up at the nearest point. That point lies on the boundary; the start
# is moved from it by at most START_STEP along a direction that leaves
# every constraint it touches at the same rate (move_inside()). Where that
# direction does not exist (more constraints meet there than there are
# dimensions) it moves instead towards the nearest point of the region
# shrunk by a depth, which lies that deep inside every constraint: not the
# start itself, because in a cone of many constraints the depths add up and
# carry it far off.
nearest_inside <- function(s, dual = s$dim >= DUAL_START_DIM) {
  W <- s$white$rows
  bounds <- s$white$bounds
  tW <- t(W)
  nearest <- nearest_point(W, tW, bounds, 0, dual)
  # quadprog calls faces that meet at a tiny angle inconsistent (the apex
  # of a wedge of opening 2e-9 with the mean beyond it, say): the linear
  # program judges.
  if (identical(nearest, "infeasible")) return(chebyshev_centre(s))
  if (is.numeric(nearest)) {
    away <- attr(nearest, "away")
    nearest <- as.vector(nearest)
    z <- move_inside(W, bounds, nearest, away)
    if (!is.null(z)) return(z)
  }
  # Each row by its own scale: a far face elsewhere does not make a thin
  # slab too thin to tell.
  shallowest <- thinnest_width(bounds) / 2
  inside <- nearest_point(W, tW, bounds, START_DEPTH, dual)
  if (is.character(inside)) {
    # A thin region: is there room at all, and then how much?
    inside <- nearest_point(W, tW, bounds, shallowest, dual)
    if (identical(inside, "infeasible") && is.numeric(nearest)) {
      abort_no_interior("the region has no interior (faces within ", SLAB_ULPS, " roundings of their bounds ",
                  "of each other, for example an equality written as two inequalities, which `Aeq` ",
                  "takes instead): the sampler needs room to move.")
    }
    # The deepest that works, going down from START_DEPTH.
    depth <- START_DEPTH / START_DEPTH_FACTOR
    while (is.numeric(inside) && depth > min(shallowest)) {
      deeper <- nearest_point(W, tW, bounds, pmax(depth, shallowest), dual)
      if (is.numeric(deeper)) {
        inside <- deeper
        break
      }
      depth <- depth / START_DEPTH_FACTOR
    }
  }
  if (is.character(inside)) return(chebyshev_centre(s))
  if (is.character(nearest)) return(inside)
  gap <- sqrt(sum((inside - nearest)^2))
  z <- nearest + min(1, START_STEP / gap) * (inside - nearest)
  if (points_inside(list(rows = W, bounds = bounds), z, "interior")) z else inside
}

# From a point z of the boundary, a point strictly inside: along the
# shortest v with w v = -1 for every constraint w that z touches, by
# START_STEP or half the way to the nearest other constraint, whichever is
# shorter. NULL when there is no such v (the touching rows are dependent).
# `away`, from the dual solver, holds its working set and that set's v, which
# serves when the set is the one touched and v leaves it as it should.
move_inside <- function(W, bounds, z, away = NULL) {
  slack <- bounds - drop(W %*% z)
  touching <- rows_touching(-slack, bounds)
  if (!any(touching) || sum(touching) > ncol(W)) return(NULL)
  leaves <- function(v) {
    !is.null(v) && all(is.finite(v)) && all(drop(W[touching, , drop = FALSE] %*% v) <= -0.5)
  }
  v <- if (!is.null(away) && setequal(which(touching), away$rows)) away$direction
  if (!leaves(v)) v <- least_norm_away(W[touching, , drop = FALSE])
  if (!leaves(v)) return(NULL)
  rates <- drop(W %*% v)
  ahead <- !touching & rates > 0
  room <- if (any(ahead)) min(slack[ahead] / rates[ahead]) else Inf
  moved <- z + min(START_STEP / sqrt(sum(v^2)), room / 2) * v
  if (points_inside(list(rows = W, bounds = bounds), moved, "interior")) moved else NULL
}

# The shortest v with Wt v = -1, through the QR of the rows: the normal
# equations would square their condition, which at a thin wedge's apex
# (faces within 1e-8 of parallel) leaves nothing. NULL for dependent rows.
# Q is applied to the solution, not formed: forming it cost O(d^3) more
# than the factorisation, and at an orthant's corner, where all d rows
# touch, more than the rest of the build (4.3 s of 17 at d = 2000). There
# the rows of a triangular map are triangular, and v is their solution,
# in O(d^2).
least_norm_away <- function(Wt) {
  k <- nrow(Wt)
  ones <- rep(1, k)
  if (k == ncol(Wt)) {
    v <- triangular_solve(Wt, ones)
    if (!is.null(v)) return(-v)
  }
  tryCatch({
    q <- qr(t(Wt), tol = 64 * .Machine$double.eps)
    if (q$rank < k) stop("dependent")
    y <- backsolve(qr.R(q)[seq_len(k), seq_len(k), drop = FALSE], ones[q$pivot], transpose = TRUE)
    -drop(qr.qy(q, c(y, double(ncol(Wt) - k))))
  }, error = function(e) NULL)
}

# The solution of the square system M v = y where M is triangular and its
# diagonal well clear of zero (as the QR's rank test would judge it), else
# NULL.
triangular_solve <- function(M, y) {
  lower <- all(M[upper.tri(M)] == 0)
  if (!lower && !all(M[lower.tri(M)] == 0)) return(NULL)
  pivots <- abs(diag(M))
  if (!all(pivots > 64 * .Machine$double.eps * max(abs(M)))) return(NULL)
  if (lower) forwardsolve(M, y) else backsolve(M, y)
}

# argmin |z| subject to W z <= bounds - depth (tW is t(W)): the point, or
# "infeasible" when quadprog finds the constraints inconsistent, "failed"
# when it fails otherwise or its point misses. quadprog's dual method starts
# from the unconstrained minimum, the mean, and adds the constraints it
# violates, so it needs no feasible point to begin with. Its tolerances are
# relative to the bounds, so a region far from the mean can come back a
# little off; solving once more about that point puts it right. With
# `dual`, the dual active-set solver is asked first; the minimum is unique,
# so where it certifies one, quadprog would find the same. Its point of
# depth 0 carries the attribute "away" for move_inside().
nearest_point <- function(W, tW, bounds, depth, dual = FALSE) {
  d <- ncol(W)
  fits <- function(z) {
    if (!all(is.finite(z))) return(FALSE)
    points_inside(list(rows = W, bounds = bounds), z, if (any(depth > 0)) "interior" else "solver")
  }
  if (dual) {
    got <- dual_nearest_point(tW, bounds - depth)
    if (got$solved && fits(got$z)) {
      z <- got$z
      if (all(depth == 0)) attr(z, "away") <- list(rows = got$active, direction = got$away)
      return(z)
    }
  }
  solve_from <- function(from) {
    from + quadprog::solve.QP(diag(d), -from, -tW, depth - bounds + drop(W %*% from),
                              factorized = TRUE)$solution
  }
  z <- tryCatch(solve_from(double(d)), error = function(e) {
    if (grepl("inconsistent", conditionMessage(e))) "infeasible" else "failed"
  })
  if (is.character(z)) return(z)
  if (fits(z)) return(z)
  z <- tryCatch(solve_from(z), error = function(e) "failed")
  if (!is.character(z) && fits(z)) z else "failed"
}

# The dual active-set solver (nearest_point.cpp) of argmin |z| subject to
# t(tW) z <= c: list(solved, z, active, away, rounds, added). Each round
# adds at least one row or drops one; a degenerate problem that stalls is
# given up at once, so this many rounds are never needed but by a fault.
dual_nearest_point <- function(tW, c) {
  .Call(C_nearest_point, tW, as.double(c), 4 * nrow(tW) + 100)
}

# The largest radius asked of the centre: beyond it, a bigger ball buys
# nothing for a start, and the cap keeps unbounded regions bounded.
CENTRE_RADIUS_CAP <- 1

# Centre of the largest ball inside {z : W z <= c} (rows of W have unit
# length), by the linear program max r subject to W z + r <= c,
# 0 <= r <= cap; lpSolve's variables are non-negative, so z is split as
# z+ - z-. The fallback of nearest_inside(), and the judge of regions it
# cannot enter.
chebyshev_centre <- function(s) {
  d <- s$dim
  W <- s$white$rows
  bounds <- s$white$bounds
  m <- nrow(W)
  objective <- c(double(2 * d), 1)
  constraints <- rbind(cbind(W, -W, 1), c(double(2 * d), 1))
  rhs <- c(bounds, CENTRE_RADIUS_CAP)
  lp <- lpSolve::lp("max", objective, constraints, rep("<=", m + 1), rhs)
  if (lp$status == 2) abort_empty("the region is empty: no point satisfies every constraint.")
  if (lp$status != 0) {
    abort("could not find a start (linear program status ", lp$status, "); ",
          "give a point inside the region with `start =`.")
  }
  z <- lp$solution[seq_len(d)] - lp$solution[d + seq_len(d)]
  radius <- lp$solution[2 * d + 1]
  slack <- bounds - drop(W %*% z)
  # The ball's radius against the rows it touches, each by its own scale.
  touching <- slack <= radius * (1 + 1e-6)
  if (radius <= max(thinnest_width(bounds[touching])) / 2 ||
      !all(rows_inside(-slack, bounds, "interior"))) {
    abort_no_interior("the region has no interior (for example an equality written as two inequalities, ",
          "which `Aeq` takes instead), or one too thin for the search of a start to enter: ",
          "the sampler needs room to move. If it has room, give a point inside with `start =`.")
  }
  z
}

# The sampler with a start that holds for its current mean and bounds: a
# user start that no longer holds is an error, an automatic one that no
# longer lies strictly inside is found anew. Either way a region too thin
# for the chains' moves is refused (refuse_thin()): new bounds can make
# one, and samplers made for other ends (a probability's) are not judged
# so when made.
settle_start <- function(s) {
  if (!is.null(s$start$user)) {
    check_start_feasible(s$start$user, s)
    check_start_reach(s$start$user, s)
  } else if (!points_inside(s$white, s$start$centre, "interior")) {
    s$start$centre <- automatic_start(s)
  }
  refuse_thin(s)
}

# A user start: a vector (every chain starts there) or a matrix with one row
# per chain, in original coordinates; checked against every constraint and,
# on a subspace, mapped into its coordinates.
check_start <- function(start, s) {
  d <- length(s$variables)
  if (is.null(dim(start))) {
    start <- matrix(check_numbers(start, "start", length = d), nrow = 1)
  } else {
    start <- check_matrix(start, "start", ncol = d)
    if (nrow(start) < 1) abort("`start` must have at least one row.")
  }
  dimnames(start) <- NULL
  if (!is.null(s$embed)) start <- to_subspace(s, start, "`start`")
  check_start_feasible(start, s)
  check_start_reach(start, s)
  start
}

# A start the moves can leave: within BOUND_LIMIT standard deviations of
# the mean, the interval of the line the native routine draws on. From
# further out (1e300, say) a move's line misses its own point, and the
# values it carries overflow.
check_start_reach <- function(start, s) {
  for (i in seq_len(nrow(start))) {
    z <- whiten_point(s, start[i, ])
    far <- max(abs(z))
    if (!(far <= BOUND_LIMIT)) {
      abort(if (nrow(start) == 1) "`start`" else sprintf("row %d of `start`", i), " lies ",
            format(far, digits = 3), " standard deviations from the mean, beyond the ",
            format(BOUND_LIMIT), " the sampler's moves reach; give a start nearer the mean.")
    }
  }
}

# Each row of a user start (in the sampler's coordinates) against the
# constraints.
check_start_feasible <- function(start, s) {
  for (i in seq_len(nrow(start))) {
    check_feasible(start[i, ], s, if (nrow(start) == 1) "`start`" else sprintf("row %d of `start`", i))
  }
}

check_feasible <- function(x, s, what) {
  w <- s$white
  if (nrow(w$rows) == 0) return(invisible())
  # Judged in the whitened problem, by the chains' own rule.
  z <- whiten_point(s, x)
  if (!points_inside(w, z)) {
    # The worst in standard deviations, whatever the scale of its row.
    values <- drop(w$rows %*% z) - w$bounds
    # A point near the largest double can make its values overflow, or NaN.
    excess <- values / w$lift
    excess[is.na(excess)] <- Inf
    worst <- which.max(excess)
    by <- values[worst] * w$scale[worst]
    abort(what, " violates the constraints: worst is ", row_label(s$constraints, w$kept[worst]),
          if (is.finite(by)) paste0(", exceeded by ", format(by, digits = 3), ".") else
            ", exceeded by more than the largest double.")
  }
  invisible()
}

# User starts are one row for all chains or one row a chain; checked before
# chain_starts() is called, before anything is drawn.
check_start_rows <- function(s, chains) {
  rows <- nrow(s$start$user)
  if (!is.null(rows) && rows != 1 && rows != chains) {
    abort("`start` has ", rows, " rows; give one row, or one per chain (`chains` = ", chains, ").")
  }
}

# One whitened start per chain. Chain 1 starts at the automatic start; the
# others at random points between it and the boundary (at most 3 standard
# deviations out), so that a start transient is visible to R-hat. Those
# points are drawn from a substream of the chain's own stream, which leaves
# both the chain's stream and the session's generator as they were.
chain_starts <- function(s, seeds) {
  chains <- length(seeds)
  user <- s$start$user
  if (!is.null(user)) {
    rows <- nrow(user)
    starts <- lapply(seq_len(rows), function(i) whiten_point(s, user[i, ]))
    return(if (rows == 1) rep(starts, chains) else starts)
  }
  centre <- s$start$centre
  W <- s$white$rows
  slack <- s$white$bounds - drop(W %*% centre)
  starts <- vector("list", chains)
  starts[[1]] <- centre
  if (chains > 1) keeping_session_rng(for (j in 2:chains) {
    set_rng_state(parallel::nextRNGSubStream(seeds[[j]]))
    v <- stats::rnorm(s$dim)
    v <- v / sqrt(sum(v^2))
    along <- drop(W %*% v)
    reach <- min(3, slack[along > 0] / along[along > 0])
    starts[[j]] <- centre + stats::runif(1, 0.5, 0.95) * reach * v
  })
  starts
}
