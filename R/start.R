# Feasible starting points, all in whitened coordinates.

# The largest radius asked of the centre: beyond it, a bigger ball buys
# nothing for a start, and the cap keeps unbounded regions bounded.
CENTRE_RADIUS_CAP <- 1

# The automatic start. When the mean lies strictly inside, it is the mode of
# the restricted law as well, and no better start exists. With bounds alone
# a point inside is known in closed form; otherwise the Chebyshev centre
# below.
automatic_start <- function(s) {
  if (all(s$white$bounds > 0)) return(double(s$dim))
  if (s$constraints$from_A == 0) return(whiten_point(s, box_start(s)))
  chebyshev_centre(s)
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
  n_upper <- length(cs$upper)
  upper[cs$upper] <- cs$b[seq_len(n_upper)]
  lower[cs$lower] <- -cs$b[n_upper + seq_along(cs$lower)]
  sd <- sqrt(colSums(s$covariance$to_original^2))
  step <- pmin(0.5 * sd, 0.25 * (upper - lower))
  x <- s$mean
  low <- x <= lower + step
  high <- x >= upper - step
  x[low] <- lower[low] + step[low]
  x[high & !low] <- upper[high & !low] - step[high & !low]
  x
}

# Centre of the largest ball inside {z : W z <= c} (rows of W have unit
# length), by the linear program max r - penalty |z|_1 subject to
# W z + r <= c, 0 <= r <= cap. lpSolve's variables are non-negative, so z is
# split as z+ - z-. The small penalty picks, among centres of equal radius,
# the one nearest the mean, and is too small to trade any radius away.
chebyshev_centre <- function(s) {
  d <- s$dim
  W <- s$white$rows
  bounds <- s$white$bounds
  m <- nrow(W)
  if (m == 0) return(double(d))
  penalty <- 1e-3 / sqrt(d)
  objective <- c(rep(-penalty, 2 * d), 1)
  constraints <- rbind(cbind(W, -W, 1), c(rep(0, 2 * d), 1))
  rhs <- c(bounds, CENTRE_RADIUS_CAP)
  lp <- lpSolve::lp("max", objective, constraints, rep("<=", m + 1), rhs)
  if (lp$status == 2) abort("the region is empty: no point satisfies every constraint.")
  if (lp$status != 0) {
    abort("could not find a start (linear program status ", lp$status, "); ",
          "give a point inside the region with `start =`.")
  }
  z <- lp$solution[seq_len(d)] - lp$solution[d + seq_len(d)]
  radius <- lp$solution[2 * d + 1]
  slack <- bounds - drop(W %*% z)
  if (radius <= 1e-9 * max(1, abs(bounds)) || min(slack) <= 0) {
    abort("the region has no interior (for example an equality written as two inequalities); ",
          "the sampler needs room to move.")
  }
  z
}

# A user start: a vector (every chain starts there) or a matrix with one row
# per chain, checked against every constraint in original coordinates.
check_start <- function(start, s) {
  if (is.null(dim(start))) {
    start <- matrix(check_numbers(start, "start", length = s$dim), nrow = 1)
  } else {
    start <- check_matrix(start, "start", ncol = s$dim)
    if (nrow(start) < 1) abort("`start` must have at least one row.")
  }
  for (i in seq_len(nrow(start))) {
    check_feasible(start[i, ], s, if (nrow(start) == 1) "`start`" else sprintf("row %d of `start`", i))
  }
  dimnames(start) <- NULL
  start
}

check_feasible <- function(x, s, what) {
  cs <- s$constraints
  if (nrow(cs$A) == 0) return(invisible())
  excess <- drop(cs$A %*% x) - cs$b
  tolerance <- 1e-8 * pmax(1, abs(cs$b))
  if (any(excess > tolerance)) {
    worst <- which.max(excess / tolerance)
    abort(what, " violates the constraints: worst is ", row_label(cs, worst),
          ", exceeded by ", format(excess[worst], digits = 3), ".")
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
