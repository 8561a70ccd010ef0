#' Change the mean or the bounds of a sampler, or of a fit's chains
#'
#' Returns the sampler, or the fit, for a new `mean`, `b`, `lower` or
#' `upper`, reusing the whitening, the directions and their rates, which do
#' not depend on them: the cost is `O(m d)` rather than the
#' `O(d^3 + K m d)` of [tmvn_sampler()].
#'
#' @section Updating a sampler:
#' The start is kept when it is still strictly inside the region; otherwise a
#' new one is found as [tmvn_sampler()] finds it, and a user start that no
#' longer holds is an error.
#'
#' @section Updating a fit (Gibbs within Gibbs):
#' Given a `tmvn_fit`, the result is a fit whose chains resume from their
#' last states under the new law: the same points in the original
#' coordinates, whitened anew (the chains derive their constraint values
#' from them); their generator states are kept. Its draws are dropped (they belong to
#' the old law), and [tmvn_continue()] makes the next ones. This is the step
#' of a Gibbs sampler that redraws constrained latent variables given the
#' other parameters: after `fit <- tmvn_update(fit, mean = X %*% beta)`,
#' `fit <- tmvn_continue(fit, n = 1)` moves every chain by one sweep of
#' moves that leave the new law invariant, from where it stood. Restarting a
#' sampler with [tmvn_draw()] in each step instead starts every step from
#' the same point, which is not a Gibbs update and gives a wrong posterior.
#'
#' With several chains, `mean` may be a `d x chains` matrix, a column for
#' each chain (as `X %*% t(B)` gives for a chain's coefficients in each row
#' of `B`): each chain then draws around its own mean, which it keeps
#' (`fit$chains[[j]]$mean`; for independent coordinates, see that section)
#' until a later update gives one mean for all.
#' `b`, `lower` and `upper` may likewise have a column for each chain (a
#' matrix of as many rows as the vector would have), and each chain then
#' keeps its own (`fit$chains[[j]]$b`, the right-hand sides of all the rows,
#' bounds included); a later update gives each chain what it is given and
#' keeps the rest of its own. A chain whose new bounds leave its last state
#' outside is an error, as it has no start of its own to start again from.
#' Chains of their own laws draw different laws, so their R-hat means
#' nothing and the fit is not warned of for poor mixing.
#'
#' The step `tmvn_continue(tmvn_update(fit, mean = m), n = 1)` runs in one
#' call of the binding for each of the two functions: on this project's
#' machines it cost 30 to 40 microseconds at `d = 10` and 165 to 185 at
#' `d = 150` (a mixed-sign orthant, AR(1) correlation 0.5;
#' `bench/gibbs_step.R`, as the machine's load varied), against 340 and
#' 1000 for the version before it, and 350 to 450 and about 3.4e5 for
#' tmvtnorm's `rtmvnorm(n = 1)` from the last point. At `d = 150` the 150
#' moves of the sweep take about half of it.
#'
#' A last state that the new `b`, `lower` or `upper` put outside the region
#' cannot be resumed: that chain starts again at the sampler's start, and a
#' warning names it. Its next draws then carry a start transient: run as many
#' sweeps as a burn-in needs before using them. (When the bounds come from a
#' Gibbs step given the latent variables, as in ordinal probit, the states
#' always stay inside.)
#'
#' @section Independent coordinates:
#' A fit of independent coordinates (a diagonal `sigma` or `precision` and
#' bounds alone, see [tmvn_sampler()]), whose chains are streams of exact,
#' independent draws, takes `mean`, `lower` and `upper` each as a vector,
#' one law for all chains, or as a `d x chains` matrix, a law for each chain
#' (the bounds a column of `d` values for each chain, infinite where the
#' sampler has no bound: they change the values of the finite bounds, not
#' which are finite). This is the probit or tobit latents' step of a Gibbs
#' loop whose chains each have their own coefficients:
#' `fit <- tmvn_update(fit, mean = X %*% B)`, with a column of `B` for each
#' chain, then `fit <- tmvn_continue(fit, n = 1)`.
#' Each chain's next draws then come exactly from its own law, which it
#' keeps whole in `fit$chains[[j]]$law` (its `mean`, `lower` and `upper`;
#' the standard deviations are the sampler's, and `fit$sampler` keeps its
#' own law). A later update gives each chain what it is given and keeps the
#' rest of its own; one that leaves every chain the same law (one vector
#' `mean` for chains that had only means of their own, say) makes that law
#' the sampler's again, and no chain keeps one. A bound that would cross or
#' meet the other for one chain is an error naming the chain and the bound,
#' and nothing is changed; as the next draws do not depend on the last
#' ones, no chain restarts. On this project's machines, with 4 chains and
#' `d = 2000` latents, the loop's step cost 0.85 to 0.91 ms with a mean for
#' each chain, 3 to 4 percent more than with one mean for all (0.82 to 0.89
#' ms, as before chains could have laws of their own); their 8000 exact
#' draws take nearly all of it. Both calls by the package's general R path
#' (which new bounds take for the update) cost 1.7 to 1.9 ms
#' (`bench/independent_chains.R`).
#'
#' @param sampler A `tmvn_sampler`, or a `tmvn_fit` (see Updating a fit).
#' @param mean New mean vector, length `d`, or `NULL` to keep it; for a fit,
#'   also a `d x chains` matrix, a mean for each chain (independent
#'   coordinates included).
#' @param b New right-hand side of `A x <= b` (the rows of `A` only, not the
#'   bounds), or `NULL` to keep it; for a fit, also a matrix with a column
#'   for each chain.
#' @param lower,upper New bounds, or `NULL` to keep them: a value for every
#'   bound, or one number for all the finite ones. They may change the
#'   values of the finite bounds, not which bounds are finite: that changes
#'   the constraints themselves, so make a new sampler (bounds given for a
#'   sampler that has none of that kind are refused). For a fit, also a
#'   matrix with a column of every bound for each chain; for independent
#'   coordinates, a `d x chains` matrix (see Independent coordinates).
#' @return The updated `tmvn_sampler`, or the updated `tmvn_fit` with no
#'   draws.
#' @export
#' @examples
#' s <- tmvn_sampler(mean = c(0, 0), sigma = diag(2), A = rbind(c(1, 1)), b = 1)
#' s2 <- tmvn_update(s, mean = c(0.5, 0), b = 2)
#' set.seed(3)
#' summary(tmvn_draw(s2, n = 300, chains = 2))
#'
#' # Probit regression by data augmentation (Albert and Chib): latent
#' # utilities z ~ N(X beta, S) with y = (z > 0), and beta ~ N(0, 4 I).
#' set.seed(4)
#' X <- cbind(1, rnorm(20))
#' y <- as.numeric(X %*% c(-0.5, 1) + rnorm(20) > 0)
#' S <- diag(20)
#' V <- solve(crossprod(X) + diag(2) / 4)   # beta given z: N(V X'z, V)
#' fit <- tmvn_draw(tmvn_sampler(double(20), S, lower = ifelse(y == 1, 0, -Inf),
#'                               upper = ifelse(y == 1, Inf, 0)),
#'                  n = 1, burnin = 20, chains = 1)
#' betas <- matrix(0, 500, 2)
#' for (i in 1:500) {
#'   z <- fit$draws[1, 1, ]
#'   betas[i, ] <- V %*% crossprod(X, z) + t(chol(V)) %*% rnorm(2)
#'   fit <- tmvn_continue(tmvn_update(fit, mean = X %*% betas[i, ]), n = 1)
#' }
#' colMeans(betas[-(1:100), ])
tmvn_update <- function(sampler, mean = NULL, b = NULL, lower = NULL, upper = NULL) {
  # The step of a Gibbs loop, called straight: each R call costs here. The
  # lean path takes only sealed fits, not blocked, and seals what it makes.
  if (inherits(sampler, "tmvn_fit") && is.null(b) && is.null(lower) && is.null(upper) &&
      !is.null(mean)) {
    moved <- .Call(C_move_lean, sampler, mean)
    if (!is.null(moved)) return(moved)
  }
  refuse_unmade_fit(sampler, "sampler")
  if (inherits(sampler, "tmvn_fit") && is_blocked(.subset2(sampler, "sampler")) ||
      inherits(sampler, "tmvn_sampler") && is_blocked(sampler)) {
    if (inherits(sampler, "tmvn_fit")) validate_fit(sampler) else validate_sampler(sampler)
    refuse_cut(sampler)
    return(seal(update_blocks(sampler, mean, b, lower, upper)))
  }
  if (inherits(sampler, "tmvn_fit")) return(seal(update_fit_general(sampler, mean, b, lower, upper)))
  validate_sampler(sampler)
  seal(update_sampler(sampler, mean, b, lower, upper))
}

# Samplers on a subspace hold their law and constraints in its
# coordinates, whose origin is the conditional mean's projection: a new
# mean moves the origin and every constraint's right-hand side there, and
# with a singular `sigma` the support itself, off which the chains' points
# would then lie.
refuse_subspace <- function(s) {
  if (!is.null(s$embed)) {
    abort("tmvn_update() cannot change a sampler with equality constraints or a singular ",
          "`sigma`: it works in the coordinates of the subspace the law lives on, whose origin ",
          "moves with the mean (and with a singular `sigma`, the subspace itself, off which the ",
          "chains would then lie). Make a new one with tmvn_sampler().")
  }
}

update_sampler <- function(s, mean, b, lower, upper, settle = TRUE) {
  if (is_independent(s)) return(update_independent(s, mean, b, lower, upper))
  refuse_subspace(s)
  if (!is.null(mean)) s$mean <- new_mean(mean, s)
  cs <- s$constraints
  if (!is.null(b)) {
    if (cs$from_A == 0) abort("`b` is given, but the sampler has no constraints `A x <= b`.")
    cs$b[seq_len(cs$from_A)] <- check_numbers(b, "b", length = cs$from_A)
  }
  if (!is.null(upper)) {
    cs$b[upper_rows(cs)] <- new_bounds(upper, "upper", cs$upper, cs$bounds_of)
  }
  if (!is.null(lower)) {
    cs$b[lower_rows(cs)] <- -new_bounds(lower, "lower", cs$lower, cs$bounds_of)
  }
  if (!is.null(lower) || !is.null(upper)) {
    up <- cs$b[upper_rows(cs)]
    lo <- -cs$b[lower_rows(cs)]
    both <- intersect(cs$upper, cs$lower)
    crossed <- both[up[match(both, cs$upper)] < lo[match(both, cs$lower)]]
    if (length(crossed)) {
      abort("the region is empty: `lower[", crossed[1], "]` is above `upper[", crossed[1], "]`.")
    }
  }
  s$constraints <- cs
  white <- s$white
  white$bounds <- white_bounds(s, white)
  s$white <- white
  far <- face_distance(white)
  if (far > FAR_LIMIT) warn_far_tail(s, far)
  if (settle) s <- settle_start(s)
  if (far >= TAIL_CUTOFF) warn_far_tail(s, far)
  s
}

# A new mean as a plain vector, put in the sampler's order when it names
# the variables.
new_mean <- function(mean, s) {
  given <- names(mean)
  x <- check_vector(mean, "mean", length = s$dim)
  if (!is.null(given) && !identical(given, s$variables)) {
    if (anyDuplicated(given) || !setequal(given, s$variables)) {
      abort("names(mean) must name the sampler's variables (", describe_names(s$variables),
            "), or be NULL.")
    }
    x <- x[match(s$variables, given)]
  }
  x
}

describe_names <- function(v) {
  paste0(paste(utils::head(v, 3), collapse = ", "), if (length(v) > 3) ", ..." else "")
}

# The finite entries of a new `lower` or `upper`: one number for every
# finite bound, or a value for every bound, with the sampler's pattern of
# finite ones.
new_bounds <- function(v, name, finite, count) {
  v <- check_bounds(v, name)
  if (!length(finite)) {
    abort("`", name, "` is given, but the sampler has no finite ", name, " bounds to change: ",
          "tmvn_update() changes bounds, not which bounds there are. Make a new sampler with ",
          "tmvn_sampler().")
  }
  if (length(v) == 1 && count > 1) {
    if (!is.finite(v)) {
      abort("`", name, "` = ", v, " would remove bounds: tmvn_update() changes bounds, not ",
            "which bounds there are. Make a new sampler with tmvn_sampler().")
    }
    return(rep(v, length(finite)))
  }
  if (length(v) != count) abort("`", name, "` must have length 1 or ", count, ", not ", length(v), ".")
  changed <- which(is.finite(v) != (seq_len(count) %in% finite))
  if (length(changed)) {
    abort("`", name, "[", changed[1], "]` is ", if (is.finite(v[changed[1]])) "finite" else "infinite",
          " where the sampler's was not: tmvn_update() changes bounds, not which bounds there ",
          "are. Make a new sampler with tmvn_sampler().")
  }
  v[finite]
}

# The fit's chains, moved to the updated sampler: each state is the same
# point x = mean + T z, so under the new mean z moves by T^-1 (old mean -
# new mean); a state the new region no longer holds, by the chains' own
# judge, restarts at the sampler's start.
# tmvn_update() of a fit for every case, the reference the lean path
# (move_lean.cpp) is tested against.
update_fit_general <- function(fit, mean, b, lower, upper) {
  refuse_cut(fit)
  validate_fit(fit)
  old <- fit$sampler
  chains <- fit$chains
  if (is_independent(old)) return(update_independent_fit(fit, mean, b, lower, upper))
  each <- chain_means(mean, old, length(chains))
  own_mean <- own_b <- FALSE
  for (chain in chains) {
    own_mean <- own_mean || !is.null(chain$mean)
    own_b <- own_b || !is.null(chain$b)
  }
  cs <- old$constraints
  k <- length(chains)
  # A chain of its own law keeps it but for what the update gives it: one
  # mean for all chains with no bounds of their own is the common law again.
  if (!is.null(each) || own_b || own_mean && is.null(mean) ||
      for_each(b, cs$from_A, k) || for_each(lower, cs$bounds_of, k) ||
      for_each(upper, cs$bounds_of, k)) {
    return(update_each(fit, each %||% mean, b, lower, upper))
  }
  # The sampler's own start matters only to chains that restart, and to
  # tmvn_draw(), which settles it: a step of a Gibbs loop does not pay for it.
  s <- update_sampler(old, mean, b, lower, upper, settle = FALSE)
  d <- s$dim
  states <- double(d * length(chains))
  dim(states) <- c(d, length(chains))
  common <- if (is.null(mean)) 0 else white_shift(s, old$mean - s$mean)
  for (j in seq_along(chains)) {
    # A chain that had its own mean now shares the new one.
    own <- chains[[j]]$mean
    states[, j] <- chains[[j]]$state +
      if (is.null(own) || is.null(mean)) common else white_shift(s, own - s$mean)
    chains[[j]]["mean"] <- NULL
  }
  rows <- outside_rows(s$white, states, chains = TRUE)
  outside <- if (any(rows > 0)) which(rows > 0) else integer()
  if (length(outside)) {
    s <- tryCatch(settle_start(s), error = function(e) {
      abort("the last state of chain ", outside[1], " lies outside the updated region, and so ",
            "does the sampler's `start`, where it would start again: make a new sampler with a ",
            "start inside, or draw anew.")
    })
  }
  for (j in seq_along(chains)) chains[[j]]$state <- states[, j]
  for (j in outside) chains[[j]]$state <- start_of(s)
  if (length(outside)) {
    one <- length(outside) == 1
    warning(sprintf(paste0("the last state%s of chain%s %s lie%s outside the updated region: ",
                           "%s again at the sampler's start; run a burn-in before using ",
                           "%s draws."),
                    if (one) "" else "s", if (one) "" else "s", paste(outside, collapse = ", "),
                    if (one) "s" else "", if (one) "it starts" else "they start",
                    if (one) "its" else "their"), call. = FALSE)
  }
  emptied_fit(fit, s, chains)
}

# `fit` with its sampler and chains (if any: a blocked fit has parts)
# replaced, and no draws: those it held belong to the old law.
emptied_fit <- function(fit, sampler, chains = NULL) {
  count <- fit$settings$chains
  fit$sampler <- sampler
  if (!is.null(chains)) fit$chains <- chains
  fit$draws <- new_draws(0L, count, sampler$variables)
  fit$settings$n <- 0L
  fit$time <- list(elapsed = 0, chains = double(count))
  fit$max_violation <- 0
  seal(fit)
}

# Whether `mean` has a column for each chain (a one-row matrix is a vector
# too, but for a problem in one variable).
chain_columns <- function(mean, d) is.matrix(mean) && ncol(mean) > 1 && !(nrow(mean) == 1 && d > 1)

# A `mean` with a column for each chain, checked, or NULL for one mean for
# all of them.
chain_means <- function(mean, s, chains) {
  # A one-row matrix is a vector too (t(X %*% beta)), but of a problem in
  # one variable, where it has a column for each chain.
  if (!is.matrix(mean) || ncol(mean) == 1 || nrow(mean) == 1 && s$dim > 1) return(NULL)
  if (nrow(mean) != s$dim || ncol(mean) != chains) {
    abort("`mean` must be a vector of length ", s$dim, ", or a ", s$dim, " x ", chains,
          " matrix with a mean for each chain, not a ", nrow(mean), " x ", ncol(mean), " matrix.")
  }
  if (!is.null(rownames(mean)) && !identical(rownames(mean), s$variables)) {
    mean <- mean[match(s$variables, rownames(mean)), , drop = FALSE]
    if (anyNA(mean)) abort("rownames(mean) must name the sampler's variables, or be NULL.")
  }
  for (j in seq_len(chains)) check_vector(mean[, j], sprintf("mean[, %d]", j), length = s$dim)
  storage.mode(mean) <- "double"
  dimnames(mean) <- NULL
  mean
}

# A mean for each chain: each chain keeps its own, and the sampler its
# common one. What the lean path declined here is refused: a chain's own
# law has no start of its own to restart from.
update_each <- function(fit, mean, b, lower, upper) {
  s <- fit$sampler
  refuse_subspace(s)
  chains <- fit$chains
  k <- length(chains)
  cs <- s$constraints
  pick <- function(x, rows, j) if (for_each(x, rows, k)) x[, j] else x
  for (j in seq_len(k)) {
    record <- chains[[j]]
    law <- s
    law$mean <- record$mean %||% s$mean
    law$constraints$b <- record$b %||% cs$b
    moved <- tryCatch(
      update_sampler(law, pick(mean, s$dim, j), pick(b, cs$from_A, j), pick(lower, cs$bounds_of, j),
                     pick(upper, cs$bounds_of, j), settle = FALSE),
      error = function(e) abort("for chain ", j, ": ", conditionMessage(e)))
    state <- record$state + white_shift(moved, law$mean - moved$mean)
    # A chain of its own law has no start of its own to restart from.
    if (outside_rows(moved$white, matrix(state), chains = TRUE) > 0) {
      abort("the last state of chain ", j, " lies outside its updated region, and a chain of its ",
            "own law has no start of its own to start again from: give bounds that keep it ",
            "inside, or draw anew.")
    }
    record$state <- state
    record$mean <- moved$mean
    record$b <- moved$constraints$b
    chains[[j]] <- record
  }
  emptied_fit(fit, s, chains)
}

# Whether `x` (of a vector's `rows` values) is given with a column for each
# of `chains` chains.
for_each <- function(x, rows, chains) {
  is.matrix(x) && chains > 1 && ncol(x) == chains && nrow(x) == rows
}

# Independent coordinates: each chain's point, the same x, is whitened
# anew; its next draws do not depend on it, so none restarts. A `mean`,
# `lower` or `upper` with a column for each chain gives each chain its own
# law, which its record keeps whole (`record$law`: see
# chain_independent_sampler()). An update gives each chain what it is given
# and keeps the rest of its own; one that leaves every chain the same law
# makes it the sampler's again, and no chain keeps one. The lean path
# (move_lean.cpp) does the same for a new mean, and is tested against this.
update_independent_fit <- function(fit, mean, b, lower, upper) {
  old <- fit$sampler
  if (!is.null(b)) abort("`b` is given, but the sampler has no constraints `A x <= b`.")
  chains <- fit$chains
  k <- length(chains)
  d <- old$dim
  each <- chain_means(mean, old, k)
  bound_columns(lower, "lower", d, k)
  bound_columns(upper, "upper", d, k)
  own <- FALSE
  for (chain in chains) own <- own || !is.null(chain$law)
  sd <- old$independent$sd
  if (is.null(each) && !own && !for_each(lower, d, k) && !for_each(upper, d, k)) {
    # One law for all chains: the sampler's.
    s <- update_independent(old, mean, NULL, lower, upper)
    for (j in seq_along(chains)) chains[[j]]$state <- chains[[j]]$state + (old$mean - s$mean) / sd
    return(emptied_fit(fit, s, chains))
  }
  # What is given for all chains is checked once, and named as it was given.
  if (is.null(each) && !is.null(mean)) mean <- new_mean(mean, old)
  finite <- function(name) which(is.finite(old$independent[[name]]))
  if (!is.null(lower) && !for_each(lower, d, k)) new_bounds(lower, "lower", finite("lower"), d)
  if (!is.null(upper) && !for_each(upper, d, k)) new_bounds(upper, "upper", finite("upper"), d)
  pick <- function(x, j) if (for_each(x, d, k)) x[, j] else x
  laws <- vector("list", k)
  for (j in seq_len(k)) {
    from <- chain_independent_sampler(old, chains[[j]])
    to <- tryCatch(
      update_independent(from, if (is.null(each)) mean else each[, j], NULL, pick(lower, j),
                         pick(upper, j)),
      error = function(e) abort("for chain ", j, ": ", conditionMessage(e)))
    chains[[j]]$state <- chains[[j]]$state + (from$mean - to$mean) / sd
    laws[[j]] <- independent_law(to)
  }
  s <- old
  if (all(vapply(laws, identical, TRUE, laws[[1]]))) {
    # Every chain of one law: the sampler's.
    s$mean <- laws[[1]]$mean
    s$independent$lower <- laws[[1]]$lower
    s$independent$upper <- laws[[1]]$upper
    for (j in seq_len(k)) chains[[j]]["law"] <- NULL
  } else {
    # The sampler keeps its law, as update_each() keeps it.
    for (j in seq_len(k)) chains[[j]]$law <- laws[[j]]
  }
  emptied_fit(fit, s, chains)
}

# A `lower` or `upper` of independent coordinates with columns must have
# one for each chain, each of a value for every variable.
bound_columns <- function(x, name, d, chains) {
  if (chain_columns(x, d) && !for_each(x, d, chains)) {
    abort("`", name, "` must be a vector of length 1 or ", d, ", or a ", d, " x ", chains,
          " matrix with a column of every bound for each chain, not a ", nrow(x), " x ", ncol(x),
          " matrix.")
  }
}
