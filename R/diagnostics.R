# Diagnostics of a fit that stay cheap in high dimensions.
#
# posterior's rank-normalised R-hat and bulk ESS (Vehtari et al. 2021) sort
# every variable's draws: at d = 500 with 4 x 10^4 draws that is about 30 s,
# and loading posterior with its dependencies takes another 0.6 s. print()
# instead screens every variable with the classic split R-hat (Gelman and
# Rubin's potential scale reduction, on half chains) and a batch-means ESS,
# which cost one pass over the draws, and computes the rank-normalised
# figures, as posterior defines them, only for the variables the screen
# ranks worst. The tests hold those figures to posterior's own.

# Variables of each kind that get the rank-normalised figures, at most.
SCREEN_KEEP <- 5L

# Draws ranked for them, at most, over all those variables (a ranking
# costs about 0.4 microseconds a draw).
RANKED_DRAWS <- 1.5e6

# The classic split R-hat and a batch-means ESS of every variable of an
# iteration x chain x variable array (at least 4 iterations). The R-hat is
# the larger of the draws' and of the draws folded about their mean (which
# sees chains of equal means but unequal spreads), as posterior takes the
# larger of the bulk's and the tails'. A variable that never moves, but for
# rounding, has R-hat NA and ESS NA.
screen_draws <- function(draws) {
  n <- dim(draws)[1]
  chains <- dim(draws)[2]
  batch <- as.integer(floor(sqrt(n)))
  moments <- chain_moments(draws, n, batch)
  centres <- rep(colMeans(matrix(moments[1, ] + moments[3, ], chains)) / 2, each = chains)
  folded <- chain_moments(draws, n, batch, centres)
  rhat <- pmax(split_rhat(moments, n, chains), split_rhat(folded, n, chains))

  # Per chain: the variance of its draws over the batch estimate of their
  # asymptotic variance, batch var(batch means), times the draws; the
  # chains' ESS add up, capped as posterior caps it.
  part <- function(row) matrix(moments[row, ], chains)
  n_batches <- n %/% batch
  batched <- n_batches * batch
  per_chain <- batched * (part(6) / (batched - 1)) / (batch * part(7) / (n_batches - 1))
  ess <- pmin(colSums(per_chain), n * chains * log10(n * chains))
  # A variable held fixed (by an equality, or lower == upper) still jitters
  # in its last bits, by rounding at about 1e-16 of its size or of the
  # other variables' spread; that jitter is no chain failing to mix. A
  # variable that moves is taken for fixed only if it is 1e10 times
  # narrower than both.
  spread <- sqrt(colSums(part(6)) / (chains * batched))
  fixed <- !(spread > 1e-10 * (abs(colMeans(part(5))) + max(spread)))
  rhat[fixed] <- NA_real_
  ess[fixed] <- NA_real_
  list(rhat = rhat, ess = ess)
}

# Gelman and Rubin's R-hat of split chains from their moments (one row a
# chain, one column a variable, as chain_moments() gives them).
split_rhat <- function(moments, n, chains) {
  part <- function(row) matrix(moments[row, ], chains)
  half <- n %/% 2
  means <- rbind(part(1), part(3))
  within <- colMeans(rbind(part(2), part(4))) / (half - 1)
  between <- colSums((means - rep(colMeans(means), each = 2 * chains))^2) / (2 * chains - 1)
  rhat <- sqrt(((half - 1) / half * within + between) / within)
  rhat[!(within > 0)] <- NA_real_
  rhat
}

# The rank-normalised R-hat and bulk ESS of the variables the screen ranks
# worst (of every variable when there are few), and the worst of each with
# its name: a list of `rhat`, `rhat_variable`, `ess`, `ess_variable`,
# `ranked` (how many variables of each kind got the rank-normalised figures)
# and `screened` (how many the screen looked at, 0 when it was not needed),
# and `rhat_ranking` and `ess_ranking`: the variables with figures, worst
# first, as a list of their indices (`variable`) and figures (`value`),
# from which plot() picks the variables it shows by default.
# At most RANKED_DRAWS draws are ranked, so that print() stays quick
# however long the chains; when not even one variable's draws fit, the
# screen's own figures are given.
fit_diagnostics <- function(fit) {
  draws <- fit$draws
  n <- dim(draws)[1]
  chains <- dim(draws)[2]
  d <- dim(draws)[3]
  none <- list(rhat = NA_real_, rhat_variable = NA_character_, ess = NA_real_,
               ess_variable = NA_character_, ranked = 0L, screened = 0L,
               rhat_ranking = list(variable = integer(), value = double()),
               ess_ranking = list(variable = integer(), value = double()))
  if (n < 4 || chains < 1 || d < 1) return(none)
  budget <- ranked_draws()
  # A variable's R-hat ranks its draws twice (bulk and folded), its ESS once.
  cost <- 3 * as.double(n) * chains
  per_kind <- min(SCREEN_KEEP, floor(budget / (2 * cost)))
  if (d <= 2 * SCREEN_KEEP && d * cost <= budget) {
    rhat_of <- ess_of <- seq_len(d)
    screened <- 0L
  } else {
    screen <- screen_draws(draws)
    screened <- d
    rank_last <- function(x, decreasing) order(x, decreasing = decreasing, na.last = TRUE)
    rhat_of <- utils::head(rank_last(screen$rhat, TRUE), per_kind)
    ess_of <- utils::head(rank_last(screen$ess, FALSE), per_kind)
  }
  ranked <- length(rhat_of)
  if (ranked == 0) {
    rhat_of <- ess_of <- seq_len(d)
    rhat <- screen$rhat
    ess <- screen$ess
  } else {
    of <- function(v, f) f(matrix(draws[, , v], n))
    rhat <- vapply(rhat_of, of, 0, f = rank_rhat)
    ess <- vapply(ess_of, of, 0, f = bulk_ess)
  }
  names <- dimnames(draws)$variable
  worst <- function(x, of, pick) {
    if (all(is.na(x))) return(list(NA_real_, NA_character_))
    i <- pick(x)
    list(x[i], names[of[i]])
  }
  r <- worst(rhat, rhat_of, which.max)
  e <- worst(ess, ess_of, which.min)
  list(rhat = r[[1]], rhat_variable = r[[2]], ess = e[[1]], ess_variable = e[[2]],
       ranked = ranked, screened = screened,
       rhat_ranking = ranking(rhat, rhat_of, TRUE), ess_ranking = ranking(ess, ess_of, FALSE))
}

ranking <- function(x, of, decreasing) {
  o <- order(x, decreasing = decreasing, na.last = NA)
  list(variable = of[o], value = x[o])
}

# The rank-normalised split R-hat (the larger of the bulk's and the
# folded draws' tails') and the bulk ESS of one variable's n x chains
# draws, as posterior::rhat() and posterior::ess_bulk() define them.
rank_rhat <- function(x) {
  max(basic_rhat(rank_normal(split_halves(x))),
      basic_rhat(rank_normal(split_halves(abs(x - stats::median(x))))))
}

bulk_ess <- function(x) {
  z <- rank_normal(split_halves(x))
  if (nrow(z) < 3 || constant(z)) return(NA_real_)
  geyer_ess(z)
}

# An odd chain loses its middle draw.
split_halves <- function(x) {
  n <- nrow(x)
  half <- n %/% 2
  cbind(x[seq_len(half), , drop = FALSE], x[n - half + seq_len(half), , drop = FALSE])
}

rank_normal <- function(x) {
  z <- stats::qnorm((rank(x, ties.method = "average") - 3 / 8) / (length(x) + 1 / 4))
  dim(z) <- dim(x)
  z
}

constant <- function(x) !all(is.finite(x)) || max(x) - min(x) < .Machine$double.eps

basic_rhat <- function(x) {
  if (constant(x)) return(NA_real_)
  n <- nrow(x)
  means <- colMeans(x)
  within <- mean(colSums((x - rep(means, each = n))^2) / (n - 1))
  sqrt((n * stats::var(means) / within + n - 1) / n)
}

# The ESS from the chains' autocorrelations, summed in pairs of lags while
# the pairs stay positive and made monotone (Geyer's initial monotone
# sequence), combined over chains as Vehtari et al. (2021) do.
geyer_ess <- function(x) {
  n <- nrow(x)
  chains <- ncol(x)
  acov <- rowMeans(apply(x, 2, autocovariance))
  mean_var <- acov[1] * n / (n - 1)
  var_plus <- mean_var * (n - 1) / n
  if (chains > 1) var_plus <- var_plus + stats::var(colMeans(x))
  lag_rho <- 1 - (mean_var - acov) / var_plus
  rho <- double(n)
  rho[1] <- even <- 1
  rho[2] <- odd <- lag_rho[2]
  t <- 0
  while (t < n - 5 && !is.nan(even + odd) && even + odd > 0) {
    t <- t + 2
    even <- lag_rho[t + 1]
    odd <- lag_rho[t + 2]
    if (even + odd >= 0) rho[t + 1:2] <- c(even, odd)
  }
  last <- t
  if (even > 0) rho[last + 1] <- even
  t <- 0
  while (t <= last - 4) {
    t <- t + 2
    if (rho[t + 1] + rho[t + 2] > rho[t - 1] + rho[t]) rho[t + 1:2] <- (rho[t - 1] + rho[t]) / 2
  }
  # 1:last, not seq_len(last): with last = 0 the sum keeps the lag-0 term.
  tau <- -1 + 2 * sum(rho[1:last]) + rho[last + 1]
  n * chains / max(tau, 1 / log10(n * chains))
}

# A chain's autocovariances at lags 0 .. n - 1, through the FFT of the
# draws padded to twice a length the FFT handles fast.
autocovariance <- function(x) {
  n <- length(x)
  spread <- stats::var(x)
  if (spread == 0) return(double(n))
  padded <- c(x - mean(x), double(2 * stats::nextn(n) - n))
  ac <- Re(stats::fft(abs(stats::fft(padded))^2, inverse = TRUE)[seq_len(n)])
  ac / ac[1] * spread * (n - 1) / n
}
