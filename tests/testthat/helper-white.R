# Helpers for tests of the native entry point as R loads it.

# The .C call itself, with the argument names the routine documents.
dot_c_white <- function(state, constraint_values, directions, rates,
                       n_burnin, n_samples,
                       n_dims = length(state),
                       n_constraints = length(constraint_values),
                       n_directions = if (n_dims > 0) length(directions) %/% n_dims else 1L,
                       samples = double(max(0, n_samples) * n_dims)) {
  .C("sample_truncnorm_white",
     state = as.double(state),
     constraint_values = as.double(constraint_values),
     directions = as.double(directions),
     rates = as.double(rates),
     samples = as.double(samples),
     n_constraints = as.integer(n_constraints),
     n_directions = as.integer(n_directions),
     n_dims = as.integer(n_dims),
     n_burnin = as.integer(n_burnin),
     n_samples = as.integer(n_samples),
     PACKAGE = "talvenor")
}

# A whitened problem {z : A z <= b} with unit directions (columns of
# `directions`) and a start z0: constraint values and rates as the routine
# expects them.
white_problem <- function(A, b, directions, z0 = double(ncol(A))) {
  directions <- sweep(directions, 2, sqrt(colSums(directions^2)), "/")
  list(state = z0,
       constraint_values = drop(A %*% z0) - b,
       directions = directions,
       rates = A %*% directions,
       A = A, b = b)
}

random_polytope <- function(d, m, n_directions, seed) {
  set.seed(seed)
  A <- matrix(rnorm(m * d), m, d)
  A <- A / sqrt(rowSums(A^2))
  b <- runif(m, 0.2, 2)
  white_problem(A, b, matrix(rnorm(d * n_directions), d, n_directions))
}

run_problem <- function(p, n_burnin, n_samples, seed) {
  force(p)  # a lazily built problem would draw from the generator after set.seed
  set.seed(seed, kind = "Mersenne-Twister")
  dot_c_white(p$state, p$constraint_values, p$directions, p$rates,
             n_burnin, n_samples)
}

# The sampler written plainly in R from its definition, fed the uniforms the
# routine would take. R rounds every arithmetic operation on its own and calls
# the same pnorm/qnorm, so the two must agree bit for bit.
oracle_draw <- function(lower, upper, u) {
  if (upper < -10) {
    e <- exp(-abs((lower - upper) * upper))
    return(log(1 - (1 - e) * u) / abs(upper) + upper)
  }
  if (lower > 10) {
    e <- exp(-abs((upper - lower) * lower))
    return(lower - log(1 - u * (1 - e)) / lower)
  }
  if (lower < 0) {
    p <- u * (pnorm(upper) - pnorm(lower)) + pnorm(lower)
    return(if (p < 0.5) qnorm(p) else -qnorm(1 - p))
  }
  p <- u * (pnorm(-lower) - pnorm(-upper)) + pnorm(-upper)
  if (p < 0.5) -qnorm(p) else qnorm(1 - p)
}

oracle_step <- function(x, d, cv, r, u) {
  t0 <- 0
  for (i in seq_along(x)) t0 <- t0 + d[i] * x[i]
  lower <- -1e12
  upper <- 1e12
  for (i in seq_along(cv)) {
    bound <- (-cv[i]) / r[i] + t0
    if (isTRUE(r[i] > 1e-7 && bound < upper)) {
      upper <- bound
    } else if (isTRUE(r[i] < -1e-7 && bound > lower)) {
      lower <- bound
    }
  }
  if (lower > t0) {
    lower <- t0 - 1e-7
  } else if (t0 > upper) {
    upper <- t0 + 1e-7
  }
  delta <- oracle_draw(lower, upper, u) - t0
  list(state = d * delta + x, constraint_values = r * delta + cv)
}

oracle_white <- function(p, n_burnin, n_samples, seed) {
  force(p)
  n_iter <- n_burnin + n_samples
  set.seed(seed, kind = "Mersenne-Twister")
  u <- runif(2 * n_iter)
  directions <- as.matrix(p$directions)
  rates <- as.matrix(p$rates)
  x <- p$state
  cv <- p$constraint_values
  samples <- matrix(0, length(x), n_samples)
  for (i in seq_len(n_iter)) {
    k <- as.integer(floor(u[2 * i - 1] * ncol(directions))) + 1L
    s <- oracle_step(x, directions[, k], cv, rates[, k], u[2 * i])
    x <- s$state
    cv <- s$constraint_values
    if (i > n_burnin) samples[, i - n_burnin] <- x
  }
  list(state = x, constraint_values = cv, samples = as.vector(samples))
}
