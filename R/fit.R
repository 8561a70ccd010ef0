# A fit: the draws of its chains, and what it takes to continue them.

# Runs the chains from their records and gathers them into a fit; with
# `before`, the draws of the fit they continue, which the new draws follow
# in one array. Chains run in this process write into that array
# themselves; chains run elsewhere bring their draws back, and the array is
# made only then, so that no draws are ever held three times.
draw_fit <- function(sampler, records, n, settings, before = NULL, reason = "as asked",
                     cache = NULL) {
  started <- proc.time()[["elapsed"]]
  held <- if (is.null(before)) 0L else dim(before)[1]
  here <- in_process(records)
  if (here) draws <- continued_draws(before, n, length(records), sampler$variables)
  results <- run_chains(sampler, records, n, settings$burnin, settings,
                        if (here) draws, held, here, cache)
  if (!here) {
    draws <- continued_draws(before, n, length(records), sampler$variables)
    for (j in seq_along(results)) {
      draws[held + seq_len(results[[j]]$kept), j, ] <- results[[j]]$draws
      results[[j]]["draws"] <- list(NULL)
    }
  }
  fit <- new_fit(sampler, results, draws, held, n, settings, proc.time()[["elapsed"]] - started,
                 reason)
  fit
}

# A draws array for `n` draws per chain after those of `before` (NULL for
# none), which it holds.
continued_draws <- function(before, n, chains, variables) {
  if (is.null(before)) return(new_draws(n, chains, variables))
  held <- dim(before)[1]
  draws <- new_draws(held + n, chains, variables)
  if (held > 0) draws[seq_len(held), , ] <- before
  draws
}

# The fit of chain results, whose draws fill rows held + 1, ... of `draws`.
# After an interrupt the chains that made draws are cut to a common length;
# such a fit cannot be continued exactly. Its largest violation still covers
# the draws made beyond that length.
new_fit <- function(sampler, results, draws, held, n, settings, elapsed, reason) {
  kept <- vapply(results, function(r) r$kept, 0L)
  interrupted <- FALSE
  for (r in results) interrupted <- interrupted || r$interrupted
  use <- seq_along(results)
  if (interrupted) {
    # A continued fit keeps every chain with its earlier draws; a new one,
    # the chains that made draws.
    use <- if (held > 0) seq_along(results) else which(kept > 0)
    length_kept <- if (length(use)) min(kept[use]) else 0L
    warning(sprintf(paste0("drawing was interrupted: returning %d %sdraw%s per chain from %d of %d ",
                           "chain%s (%d were asked for)."),
                    length_kept, if (held > 0) "new " else "", if (length_kept == 1) "" else "s",
                    length(use), length(results), if (length(results) == 1) "" else "s", n),
            call. = FALSE)
    n <- length_kept
    draws <- draws[seq_len(held + n), use, , drop = FALSE]
  }
  violation <- 0
  for (r in results[use]) violation <- max(violation, r$violation)
  fit <- list(
    format = OBJECT_FORMAT,
    draws = draws,
    sampler = sampler,
    chains = lapply(results[use], function(r) r$record),
    settings = c(list(n = as.integer(n)), settings[c("burnin", "thin", "sweep")],
                 list(chains = length(use), method = settings$method)),
    engine = engine_record(reason, results),
    time = list(elapsed = elapsed, chains = vapply(results[use], function(r) r$elapsed, 0)),
    max_violation = violation,
    resumable = !interrupted
  )
  class(fit) <- "tmvn_fit"
  seal(fit)
}

# An iteration x chain x variable array of `draws` (zeros to fill by
# default), named by variable only: names for iterations would cost more
# memory than the draws. The zeros are made in the body, not as a default
# argument: a forced promise holds a second reference to its value, and
# setting the dimensions would then copy the whole array.
new_draws <- function(n, chains, variables, draws = NULL) {
  if (is.null(draws)) draws <- double(as.double(n) * chains * length(variables))
  dim(draws) <- c(n, chains, length(variables))
  dimnames(draws) <- list(iteration = NULL, chain = NULL, variable = variables)
  draws
}

# `more`, the continuation of `fit`, whose draws hold both.
append_fit <- function(fit, more) {
  more$settings$n <- fit$settings$n + more$settings$n
  more$settings$burnin <- fit$settings$burnin
  more$time$elapsed <- fit$time$elapsed + more$time$elapsed
  more$time$chains <- fit$time$chains + more$time$chains
  more$max_violation <- max(fit$max_violation, more$max_violation)
  more$engine <- combine_engine(fit$engine, more$engine)
  seal(more)
}

# A fit an interrupt cut short cannot go on.
refuse_cut <- function(fit) {
  if (is.list(fit) && identical(.subset2(fit, "resumable"), FALSE)) {
    abort("`fit` was interrupted and its chains were cut to a common length, ",
          "so they cannot be resumed exactly; draw anew with tmvn_draw().")
  }
}

# What continuing a fit relies on: a fit sealed as made passes at once; any
# other is checked in full, its sampler too (see seal.R). An edited fit, or
# one from another version, is an error here rather than a crash or a chain
# run on garbage.
validate_fit <- function(fit) {
  if (!inherits(fit, "tmvn_fit")) abort("`fit` must be a tmvn_fit from tmvn_draw(), not ", describe(fit), ".")
  refuse_unmade_fit(fit, "fit")
  if (is_sealed(fit)) return(invisible(fit))
  fault <- if (is_blocked(.subset2(fit, "sampler"))) blocked_fit_fault(fit) else fit_fault(fit)
  if (startsWith(fault, "sampler:") || !nzchar(fault)) validate_sampler(fit$sampler, "fit$sampler")
  if (!nzchar(fault)) fault <- held_fault(fit)
  if (!nzchar(fault)) return(invisible(fit))
  parts <- strsplit(fault, "|", fixed = TRUE)[[1]]
  abort("`fit` has ", a_field(parts[1]), " that ",
        if (length(parts) > 1) parts[2] else "is missing or malformed",
        ": it was edited, or made by another version of talvenor. Draw anew with tmvn_draw().")
}

# "a `x`", "an `engine`" or, for the fields that name many, "`draws`".
a_field <- function(field) {
  last <- sub(".*\\$", "", field)
  article <- if (grepl("(draws|rates|bounds|rows)$", last)) "" else if (grepl("^[aeiou]", field)) "an " else "a "
  paste0(article, "`", field, "`")
}

# What a fit holds that its fields' types and sizes do not tell: chains
# that are copies of one another (their draws would agree, and feign
# convergence), and draws outside its sampler's region by more than its
# max_violation (which a continued fit would carry on as its own). "" when
# both hold, else "field|why". The draws of samplers on a subspace, of
# blocks and of chains with regions of their own are not judged.
held_fault <- function(fit) {
  chains <- fit$chains
  states <- lapply(chains, function(chain) chain$rng)
  copy <- anyDuplicated(states)
  if (copy > 0) {
    return(sprintf("chains[[%d]]$rng|repeats chain %d's generator state", copy,
                   match(list(states[[copy]]), states)))
  }
  s <- fit$sampler
  if (is_independent(s)) {
    for (j in seq_along(chains)) {
      own <- chains[[j]]$law
      fault <- if (is.null(own)) "" else
        independent_tie_fault(own$mean, utils::modifyList(s$independent, own[c("lower", "upper")]),
                              sprintf("chains[[%d]]$law", j))
      if (nzchar(fault)) return(fault)
    }
  }
  # Chains given bounds of their own (tmvn_update()) draw from regions of their own.
  own <- vapply(chains, function(chain) !is.null(chain$b) || !is.null(chain$law), FALSE)
  if (is_blocked(s) || !is.null(s$embed) || any(own) || !length(fit$draws)) return("")
  X <- matrix(fit$draws, ncol = dim(fit$draws)[3])
  # The largest excess over the region, and only when it exceeds
  # max_violation, each value against the rounding of its own size.
  if (is_independent(s)) {
    law <- s$independent
    values <- pmax(law$lower[col(X)] - X, X - law$upper[col(X)])
    worst <- max(values)
    if (isTRUE(worst <= fit$max_violation)) return("")
    size <- abs(X)
  } else {
    cs <- s$constraints
    # With no rows there is no region to leave.
    if (!nrow(cs$A)) return("")
    values <- tcrossprod(cs$A, X) - cs$b
    worst <- max(values)
    if (isTRUE(worst <= fit$max_violation)) return("")
    size <- abs(cs$b) + tcrossprod(abs(cs$A), abs(X))
  }
  if (isTRUE(all(values <= fit$max_violation + 1e-8 * size))) return("")
  sprintf("draws|lie outside its sampler's region (by %.3g, beyond its max_violation %.3g)",
          worst, fit$max_violation)
}
