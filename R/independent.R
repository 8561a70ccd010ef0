# Independent coordinates. A normal law with a diagonal covariance, cut by
# bounds alone (probit and tobit latents given the coefficients, say), is a
# product of one-dimensional truncated normals: each is drawn exactly and
# independently by inversion of R's normal distribution function, with no
# chain, no whitened rows and no directions, in O(d) memory and time a draw.
# The sampler holds the means, the standard deviations and the bounds; its
# fits' chains are streams of independent draws (method "exact").

# The standard deviations of `sigma` or `precision` when the law is one of
# independent coordinates that the exact draws apply to, or NULL: a
# diagonal matrix with a positive, finite diagonal, bounds on x alone, no
# equalities (nor lower == upper), the normal law, and the default
# directions and start (asking for those asks for a chain).
independent_sd <- function(named, b, beq, df, directions, n_directions) {
  if (!is.null(named$A) || !is.null(b) || !is.null(named$D) || !is.null(named$Aeq) ||
      !is.null(beq) || !is.null(named$start) || !identical(directions, "mixed") ||
      !is.null(n_directions) || !is.null(df) && !identical(df, Inf)) {
    return(NULL)
  }
  given <- if (is.null(named$sigma)) "precision" else "sigma"
  m <- named[[given]]
  d <- length(named$mean)
  if (is.null(m) || !is.null(named$sigma) && !is.null(named$precision)) return(NULL)
  if (d == 1 && is.numeric(m) && length(m) == 1 && is.null(dim(m))) m <- matrix(m)
  if (!is.matrix(m) || !is.numeric(m) || any(dim(m) != d) || anyNA(m)) return(NULL)
  diagonal <- diag(m)
  if (any(m[row(m) != col(m)] != 0) || !all(is.finite(diagonal) & diagonal > 0)) return(NULL)
  # The bounds are first read here: NA in them is refused by name, not met
  # by the comparison below.
  lower <- if (!is.null(named$lower)) check_bounds(named$lower, "lower")
  upper <- if (!is.null(named$upper)) check_bounds(named$upper, "upper")
  # Bounds of another length are for bounds_of() to refuse, by name.
  sized <- function(v) length(v) %in% c(1, d)
  if (sized(lower) && sized(upper) && any(is.finite(rep_len(lower, d)) &
                                          rep_len(lower, d) == rep_len(upper, d))) {
    return(NULL)
  }
  if (given == "sigma") sqrt(diagonal) else 1 / sqrt(diagonal)
}

independent_sampler <- function(mean, variables, sd, given, lower, upper) {
  bounds <- bounds_of(lower, upper, length(mean))
  check_independent_law(mean, sd, bounds$lower, bounds$upper)
  s <- list(format = OBJECT_FORMAT, dim = length(mean), mean = mean, variables = variables,
            independent = list(sd = sd, lower = bounds$lower, upper = bounds$upper, given = given))
  class(s) <- "tmvn_sampler"
  s
}

is_independent <- function(s) is.list(s) && !is.null(.subset2(s, "independent"))

# The sampler of the same law as a chain's: for method = "gibbs" or "hmc"
# asked of independent coordinates.
joint_sampler <- function(s) {
  law <- s$independent
  matrix <- diag(if (law$given == "sigma") law$sd^2 else 1 / law$sd^2, s$dim)
  dimnames(matrix) <- list(s$variables, s$variables)
  make_sampler(s$mean, if (law$given == "sigma") matrix, law$lower, law$upper,
               precision = if (law$given == "precision") matrix, split = FALSE)
}

# The whitened point of x, (x - mean) / sd, where each chain stands: its
# last draw, or at first the mean moved inside its bounds.
independent_start <- function(s) {
  law <- s$independent
  (pmin(pmax(s$mean, law$lower), law$upper) - s$mean) / law$sd
}

# The chain's draws: `n` more, each an independent exact draw, written into
# `target` (as run_chain() writes them), from the chain's generator state,
# of the chain's own law when it has one (see chain_independent_sampler()).
exact_chain <- function(record, sampler, n, target, on_progress = NULL) {
  law <- sampler$independent
  own <- record$law
  if (!is.null(own)) {
    law$lower <- own$lower
    law$upper <- own$upper
  }
  .Call(C_exact_chain, record$state, own$mean %||% sampler$mean, law, as.integer(n), target,
        on_progress, progress_seconds())
}

# A chain of its own law (tmvn_update() with a mean or bounds for each
# chain) keeps it whole in its record, `record$law`: list(mean, lower,
# upper), each of length d, with the sampler's standard deviations (and,
# as updates make it, the sampler's pattern of finite bounds; any bounds
# with room between them are drawn exactly). Not in `record$mean` and
# `record$b`, as a general chain's: independent coordinates have no
# constraint rows, and their chains' law is drawn by exact_chain(), not by
# chain_law(). The sampler with the chain's law, for update_independent()
# to change.
chain_independent_sampler <- function(s, record) {
  own <- record$law
  if (is.null(own)) return(s)
  s$mean <- own$mean
  s$independent$lower <- own$lower
  s$independent$upper <- own$upper
  s
}

# The law of a chain of independent coordinates, as its record keeps it.
independent_law <- function(s) list(mean = s$mean, lower = s$independent$lower, upper = s$independent$upper)

# tmvn_update() of independent coordinates: a new mean, or new values of
# the finite bounds.
update_independent <- function(s, mean, b, lower, upper) {
  if (!is.null(b)) abort("`b` is given, but the sampler has no constraints `A x <= b`.")
  if (!is.null(mean)) s$mean <- new_mean(mean, s)
  law <- s$independent
  if (!is.null(upper)) {
    finite <- which(is.finite(law$upper))
    law$upper[finite] <- new_bounds(upper, "upper", finite, s$dim)
  }
  if (!is.null(lower)) {
    finite <- which(is.finite(law$lower))
    law$lower[finite] <- new_bounds(lower, "lower", finite, s$dim)
  }
  crossed <- which(law$lower > law$upper)
  if (length(crossed)) {
    abort("the region is empty: `lower[", crossed[1], "]` is above `upper[", crossed[1], "]`.")
  }
  pinned <- which(law$lower == law$upper)
  if (length(pinned)) {
    abort("`lower[", pinned[1], "]` equals `upper[", pinned[1], "]`: independent coordinates keep an ",
          "interval each. Make a new sampler with tmvn_sampler(), which draws such a variable ",
          "as an equality.")
  }
  check_independent_law(s$mean, law$sd, law$lower, law$upper)
  s$independent <- law
  s
}

# Beyond this many standard deviations the normal tail's log probability,
# about -q^2 / 2, nears the end of double precision (q^2 overflows at
# 2^512, a factor of 4 further): the region's probability is that log, so
# a variable's interval must reach within this depth. The exact draws,
# which beyond 2^26 are the tail's exponential law (exact_chain.cpp), and
# the probability are tested at this depth.
INVERSION_DEPTH <- 2^510

# Why the exact draws cannot invert variable j's law: its bounds once
# standardised, (bound - mean) / sd, not representable, equal, or wholly
# beyond INVERSION_DEPTH; NULL when every variable's can be drawn. Returns
# list(j, kind = "overflow", "no_room" or "depth", depth, bound).
independent_law_fault <- function(mean, sd, lower, upper) {
  a <- (lower - mean) / sd
  b <- (upper - mean) / sd
  # A bound that overflows on its own side of the mean, lower to -Inf or
  # upper to +Inf, is as no bound; on the other it puts the region out of
  # reach.
  lower_lost <- is.na(a) | a == Inf
  overflow <- lower_lost | is.na(b) | b == -Inf
  depth <- pmax(0, a, -b)
  kinds <- c("overflow", "no_room", "depth")
  # A region beyond the depth is refused as such, though its bounds may
  # also round to one number there.
  beyond <- !overflow & depth > INVERSION_DEPTH
  faults <- cbind(overflow, !overflow & !beyond & !(a < b), beyond)
  at <- which(rowSums(faults) > 0)
  if (!length(at)) return(NULL)
  j <- at[1]
  kind <- kinds[which(faults[j, ])[1]]
  lower_side <- if (kind == "overflow") lower_lost[j] else a[j] > 0
  list(j = j, kind = kind, depth = depth[j], bound = if (lower_side) "lower" else "upper")
}

# independent_law_fault() as the error a user sees, naming the bound and
# the mean of the variable at fault.
check_independent_law <- function(mean, sd, lower, upper) {
  fault <- independent_law_fault(mean, sd, lower, upper)
  if (is.null(fault)) return(invisible())
  j <- fault$j
  bound <- sprintf("`%s[%d]`", fault$bound, j)
  rescale <- " Rescale the problem, or move the mean nearer."
  switch(fault$kind,
    overflow = abort(bound, " lies too far from `mean[", j, "]` for double precision: (", fault$bound,
                     " - mean) / sd, in the variable's standard deviation ", sprintf("%.3g", sd[j]),
                     ", is not a finite number.", rescale),
    no_room = abort("`lower[", j, "]` and `upper[", j, "]` are too close for double precision: ",
                    "standardised, (bound - mean) / sd in the variable's standard deviation ",
                    sprintf("%.3g", sd[j]), ", they are one number, and leave no room to draw in."),
    depth = abort("the region lies ", sprintf("%.3g", fault$depth), " standard deviations beyond `mean[",
                  j, "]` (at ", bound, "): beyond ", sprintf("%.3g", INVERSION_DEPTH), " the normal ",
                  "tail's log probabilities leave double precision, so the law there can be neither drawn ",
                  "nor given a probability.",
                  rescale))
}

# For an unsealed sampler's full check (tie_fault()) and its chains' own
# laws: "" when the exact draws can invert the law, else "field|why", as
# the binding's checks give their faults.
independent_tie_fault <- function(mean, law, field = "independent") {
  fault <- independent_law_fault(mean, law$sd, law$lower, law$upper)
  if (is.null(fault)) return("")
  j <- fault$j
  why <- switch(fault$kind,
    overflow = sprintf("leaves variable %d's bounds beyond double precision once standardised", j),
    no_room = sprintf("leaves variable %d no room between its bounds once standardised", j),
    depth = sprintf("puts variable %d's interval %.3g standard deviations out, beyond the %.3g its draws reach",
                    j, fault$depth, INVERSION_DEPTH))
  paste0(field, "|", why)
}
