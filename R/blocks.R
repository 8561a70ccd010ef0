# Independent blocks. Variables that share no covariance and no constraint
# are independent, and so are the groups they fall into: each block is
# drawn by a sampler of its own, on its own small whitened problem, by the
# engine that suits it, and the variables alone in a block with bounds
# alone are drawn together, exactly (see independent.R). A block's chains
# cost what its own rows and variables cost, and its whitened rows m_b x d_b
# rather than a share of the joint m x d.
#
# A blocked sampler holds its blocks: each the variables it draws (`index`),
# the rows of `A` and of `D` that bear on them (`rows_A`, `rows_D`), and its
# sampler. A fit of it holds the draws of all the variables, in the user's
# order, and a part for each block: that block's fit, its draws left out
# (they are in the fit's), which continues its chains.

# Blocks run one after the other, each in calls of its own (what that
# costs a Gibbs loop's step: blocks_sweep_ns(), costs.R). A problem is split
# when a sweep of its blocks, their calls included, costs at most
# SPLIT_COST times a sweep of the joint problem, so that loops lose at most
# that much and long runs gain what the blocks' smaller rows give; or,
# whatever the loops, when the joint problem's whitened rows and rates
# (about 32 (m d + d^2) bytes) would pass SPLIT_BYTES.
SPLIT_COST <- 2
SPLIT_BYTES <- 2^27

# Whether the blocks (list(index, rows_A, rows_D), with `alone` the
# variables drawn exactly) are worth running apart, by the rule above;
# `rows` counts each block's constraint rows, of m in all.
worth_splitting <- function(blocks, rows, alone, d, m) {
  sizes <- vapply(blocks, function(b) length(b$index), 0L)
  blocks_sweep_ns(sizes, rows, length(alone)) <= SPLIT_COST * gibbs_sweep_ns(d, m) ||
    32 * (as.double(m) * d + as.double(d)^2) > SPLIT_BYTES
}

# The label of each variable's block, 1 to k, or NULL for a single block.
# `matrix` is sigma or the precision (both have the same zeros), `rows` the
# rows of the constraints that bear on several variables (those of A and D).
block_labels <- function(matrix, rows, d) {
  if (d < 2 || !any(matrix == 0)) return(NULL)
  pairs <- which(matrix != 0 & upper.tri(matrix), arr.ind = TRUE)
  from <- pairs[, 1]
  to <- pairs[, 2]
  if (nrow(rows) > 0) {
    entries <- which(rows != 0, arr.ind = TRUE)
    entries <- entries[order(entries[, 1], entries[, 2]), , drop = FALSE]
    k <- nrow(entries)
    if (k > 1) {
      same <- entries[-1, 1] == entries[-k, 1]
      from <- c(from, entries[-k, 2][same])
      to <- c(to, entries[-1, 2][same])
    }
  }
  labels <- .Call(C_components, as.integer(from), as.integer(to), d)
  if (max(labels) == 1) NULL else labels
}

# The blocked sampler of a problem whose inputs have been checked (as
# make_sampler() checks them), or NULL when it is one block or too many.
blocked_sampler <- function(mean, variables, given, matrix, A, b, D, lower, upper, always = FALSE) {
  d <- length(mean)
  rows <- rbind(if (!is.null(A)) A, if (!is.null(D)) D)
  if (is.null(rows)) rows <- matrix(0, 0, d)
  labels <- block_labels(matrix, unname(rows), d)
  if (is.null(labels)) return(NULL)
  count <- if (is.null(D)) d else nrow(D)
  bounds <- bounds_of(lower, upper, count, D)
  bearing <- function(M, idx) if (is.null(M)) integer() else which(rowSums(M[, idx, drop = FALSE] != 0) > 0)
  # Rows that bear on no variable must hold as they stand.
  if (!is.null(A)) {
    empty <- which(rowSums(A != 0) == 0 & b < 0)
    if (length(empty)) abort_empty("the region is empty: row ", empty[1], " of `A` reads 0 <= a negative number.")
  }
  if (!is.null(D)) {
    empty <- which(rowSums(D != 0) == 0 & (bounds$lower > 0 | bounds$upper < 0))
    if (length(empty)) {
      abort_empty("the region is empty: row ", empty[1], " of `D` is zero, outside [`lower`, `upper`].")
    }
  }
  diagonal <- diag(matrix)
  sd <- if (given == "sigma") sqrt(diagonal) else 1 / sqrt(diagonal)
  blocks <- list()
  alone <- integer()
  for (k in seq_len(max(labels))) {
    idx <- which(labels == k)
    rows_A <- bearing(A, idx)
    rows_D <- bearing(D, idx)
    if (length(idx) == 1 && !length(rows_A) && !length(rows_D)) {
      alone <- c(alone, idx)
      next
    }
    blocks[[length(blocks) + 1]] <- list(index = idx, rows_A = rows_A, rows_D = rows_D)
  }
  # Each block's rows: its rows of A and D, and its variables' bounds.
  finite <- is.finite(bounds$lower) + is.finite(bounds$upper)
  rows <- vapply(blocks, function(block) {
    length(block$rows_A) + if (is.null(D)) sum(finite[block$index]) else sum(finite[block$rows_D])
  }, 0)
  m <- (if (is.null(A)) 0 else nrow(A)) + sum(finite)
  if (!always && !worth_splitting(blocks, rows, alone, d, m)) return(NULL)
  for (j in seq_along(blocks)) {
    block <- blocks[[j]]
    idx <- block$index
    m <- matrix[idx, idx, drop = FALSE]
    dimnames(m) <- NULL
    lo <- if (is.null(D)) bounds$lower[idx] else bounds$lower[block$rows_D]
    up <- if (is.null(D)) bounds$upper[idx] else bounds$upper[block$rows_D]
    blocks[[j]]$sampler <- make_sampler(
      stats::setNames(mean[idx], variables[idx]),
      sigma = if (given == "sigma") m, precision = if (given == "precision") m,
      lower = if (!is.null(D) && !length(block$rows_D)) NULL else lo,
      upper = if (!is.null(D) && !length(block$rows_D)) NULL else up,
      D = if (length(block$rows_D)) D[block$rows_D, idx, drop = FALSE],
      A = if (length(block$rows_A)) A[block$rows_A, idx, drop = FALSE],
      b = if (length(block$rows_A)) b[block$rows_A], split = FALSE)
  }
  if (length(alone)) {
    # (With D, a variable alone bears no row of D, so it has no bounds.)
    lo <- if (is.null(D)) bounds$lower[alone] else rep(-Inf, length(alone))
    up <- if (is.null(D)) bounds$upper[alone] else rep(Inf, length(alone))
    blocks[[length(blocks) + 1]] <- list(
      index = alone, rows_A = integer(), rows_D = integer(),
      sampler = independent_sampler(mean[alone], variables[alone], sd[alone], given, lo, up))
  }
  s <- list(format = OBJECT_FORMAT, dim = d, variables = variables, blocks = blocks,
            on_x = is.null(D), counts = c(A = if (is.null(A)) 0L else nrow(A), D = count))
  class(s) <- "tmvn_sampler"
  s
}

# (A field edited into something else than a list is no sampler of blocks:
# the full check names it.)
is_blocked <- function(s) is.list(s) && !is.null(.subset2(s, "blocks"))

# A sampler (make_sampler()'s arguments) whose independent blocks are run
# apart whatever that costs a chain, where worth_splitting() would join
# small ones: tmvn_probability()'s, whose blocks' probabilities multiply,
# each estimated in its own fewer dimensions, and the tests' of blocks
# small enough to check against the joint law. (make_sampler() takes it as
# `split = "always"`.)
blocks_apart_sampler <- function(...) make_sampler(..., split = "always")

# The mean of a blocked sampler's variables, from its blocks'.
blocks_mean <- function(s) {
  mean <- double(s$dim)
  for (block in s$blocks) mean[block$index] <- block$sampler$mean
  mean
}

# "" when a blocked sampler holds together: its blocks' samplers each sound
# (unless `samplers` is FALSE: a fit's parts check them), of the variables
# their indices name, which cover all of them once.
blocked_fault <- function(s, samplers = TRUE) {
  if (!is.list(s$blocks) || length(s$blocks) < 2 || !is.numeric(s$dim) || length(s$dim) != 1 ||
      !is.character(s$variables) || length(s$variables) != s$dim) {
    return("blocks")
  }
  seen <- integer()
  for (block in s$blocks) {
    idx <- block$index
    if (!is.integer(idx) || !length(idx) || anyNA(idx) || any(idx < 1 | idx > s$dim) ||
        !inherits(block$sampler, "tmvn_sampler") || is_blocked(block$sampler) ||
        samplers && nzchar(sampler_fault(block$sampler)) ||
        !identical(block$sampler$variables, s$variables[idx])) {
      return("blocks")
    }
    seen <- c(seen, idx)
  }
  if (anyDuplicated(seen) || length(seen) != s$dim) return("blocks")
  ""
}

# The streams of a block's chains: the chains' own for the first block, and
# for the others substreams far enough along that their dispersed starts,
# a substream further each, never meet.
block_seeds <- function(seeds, k) {
  if (k == 1) return(seeds)
  lapply(seeds, function(rng) {
    for (i in seq_len(2 * (k - 1))) rng <- parallel::nextRNGSubStream(rng)
    rng
  })
}

# tmvn_draw() of a blocked sampler: each block's chains drawn by its own
# sampler, their draws put together in the variables' order.
draw_blocks <- function(sampler, n, burnin, thin, chains, sweep, method, seed) {
  settings <- check_settings(sampler$blocks[[1]]$sampler, burnin = burnin, thin = thin,
                             sweep = sweep, chains = chains)
  if (method == "hmc" && !is.null(sweep)) abort("`sweep` applies to method = \"gibbs\" only.")
  check_draws_memory(n, settings$chains, sampler$dim)
  # What the blocks were asked to be drawn by; each block's engine is its
  # part's own.
  settings$method <- method
  seeds <- chain_seeds(settings$chains, seed)
  started <- proc.time()[["elapsed"]]
  parts <- vector("list", length(sampler$blocks))
  for (k in seq_along(parts)) {
    parts[[k]] <- draw_sampler(sampler$blocks[[k]]$sampler, n, burnin, thin, settings$chains,
                               sweep, method, NULL, seeds = block_seeds(seeds, k))
    if (!isTRUE(parts[[k]]$resumable)) break
  }
  # The samplers the parts ran (a start settled, or a chain's sampler asked
  # of coordinates drawn exactly) are the fit's blocks'.
  for (k in seq_along(parts)) {
    if (!is.null(parts[[k]])) sampler$blocks[[k]]$sampler <- parts[[k]]$sampler
  }
  blocked_fit(sampler, parts, NULL, settings, proc.time()[["elapsed"]] - started)
}

# tmvn_continue() of a blocked fit.
continue_blocks <- function(fit, n) {
  check_draws_memory(n, fit$settings$chains, fit$sampler$dim, held = dim(fit$draws)[1])
  started <- proc.time()[["elapsed"]]
  parts <- fit$parts
  # The whole fit's mixing is judged, not each part's.
  for (k in seq_along(parts)) {
    parts[[k]] <- continue_any(parts[[k]], n)
    if (!isTRUE(parts[[k]]$resumable)) break
  }
  blocked_fit(fit$sampler, parts, fit, fit$settings, proc.time()[["elapsed"]] - started)
}

# The fit of a blocked sampler from its parts' fits, which each hold their
# new draws (after `before`'s, which the fit continues); the parts keep
# none. Parts cut short by an interrupt, or not run, cut all to the shortest.
blocked_fit <- function(sampler, parts, before, settings, elapsed) {
  held <- if (is.null(before)) 0L else dim(before$draws)[1]
  chains <- settings$chains
  # A part an interrupt cut to fewer chains is as one not run.
  made <- vapply(parts, function(p) {
    if (is.null(p) || dim(p$draws)[2] != chains) 0L else dim(p$draws)[1]
  }, 0L)
  complete <- all(vapply(parts, function(p) !is.null(p) && isTRUE(p$resumable), TRUE))
  n <- min(made)
  draws <- continued_draws(if (!is.null(before)) before$draws, n, chains, sampler$variables)
  violation <- if (is.null(before)) 0 else before$max_violation
  times <- if (is.null(before)) double(chains) else before$time$chains
  for (k in seq_along(parts)) {
    p <- parts[[k]]
    if (is.null(p) || dim(p$draws)[2] != chains) {
      parts[k] <- list(NULL)
      next
    }
    if (n > 0) draws[held + seq_len(n), , sampler$blocks[[k]]$index] <- p$draws[seq_len(n), , , drop = FALSE]
    violation <- max(violation, p$max_violation)
    if (length(p$time$chains) == chains) times <- times + p$time$chains
    parts[[k]] <- emptied_fit(p, p$sampler, p$chains)
  }
  fit <- list(
    format = OBJECT_FORMAT,
    draws = draws,
    sampler = sampler,
    parts = parts,
    settings = list(n = as.integer(held + n),
                    burnin = if (is.null(before)) settings$burnin else before$settings$burnin,
                    thin = settings$thin, chains = chains, method = settings$method),
    time = list(elapsed = (if (is.null(before)) 0 else before$time$elapsed) + elapsed,
                chains = times),
    max_violation = violation,
    resumable = complete
  )
  class(fit) <- "tmvn_fit"
  fit
}

# What continuing a blocked fit relies on: its parts, each a sound fit of
# its block holding no draws, of as many chains; the fit's own draws of
# every variable; the method its blocks were asked to be drawn by (a fit
# of an earlier version recorded "blocks" there).
blocked_fit_fault <- function(fit) {
  if (!identical(fit$format, OBJECT_FORMAT)) return("format")
  s <- fit$sampler
  if (!inherits(s, "tmvn_sampler") || nzchar(blocked_fault(s, samplers = FALSE))) return("sampler")
  st <- fit$settings
  if (!is.list(st) || !is.character(st$method) || length(st$method) != 1 ||
      !st$method %in% c(METHODS, "blocks") || !is.numeric(st$n) || length(st$n) != 1 ||
      !is.numeric(st$chains) || length(st$chains) != 1) {
    return("settings")
  }
  draws <- fit$draws
  if (!is.double(draws) || !identical(dim(draws), as.integer(c(st$n, st$chains, s$dim))) ||
      !identical(dimnames(draws)[[3]], s$variables) || !all(is.finite(draws))) {
    return("draws|does not match its settings")
  }
  if (!is.list(fit$parts) || length(fit$parts) != length(s$blocks)) return("parts")
  if (!is.logical(fit$resumable) || length(fit$resumable) != 1 || is.na(fit$resumable)) return("resumable")
  for (k in seq_along(fit$parts)) {
    p <- fit$parts[[k]]
    sampler <- s$blocks[[k]]$sampler
    # A part checks its sampler, which must be its block's; a block with
    # no part (an interrupted fit's) is checked alone.
    shared <- inherits(p, "tmvn_fit") && identical(p$sampler, sampler)
    fault <- if (shared) fit_fault(p) else ""
    if (startsWith(fault, "sampler:") || !shared && nzchar(sampler_fault(sampler))) return("sampler")
    if (is.null(p) && !fit$resumable) next
    if (!shared || nzchar(fault) || dim(p$draws)[1] != 0 || p$settings$chains != st$chains) {
      return(sprintf("parts[[%d]]", k))
    }
  }
  if (!is.numeric(fit$max_violation) || length(fit$max_violation) != 1) return("max_violation")
  ""
}

# tmvn_update() of a blocked sampler or fit: each block's share of the new
# mean, b and bounds.
update_blocks <- function(x, mean, b, lower, upper) {
  s <- if (inherits(x, "tmvn_fit")) x$sampler else x
  each <- chain_columns(mean, s$dim)
  if (!is.null(mean) && !each) mean <- new_mean(mean, s)
  if (!is.null(b)) {
    if (s$counts[["A"]] == 0) abort("`b` is given, but the sampler has no constraints `A x <= b`.")
    b <- check_numbers(b, "b", length = s$counts[["A"]])
  }
  # Bounds are checked once, then shared out.
  count <- s$counts[["D"]]
  checked <- function(v, name) {
    if (is.null(v) || length(v) == 1) return(v)
    v <- check_bounds(v, name)
    if (length(v) != count) abort("`", name, "` must have length 1 or ", count, ", not ", length(v), ".")
    v
  }
  lower <- checked(lower, "lower")
  upper <- checked(upper, "upper")
  share <- function(v, block) {
    if (is.null(v) || length(v) == 1) v else if (s$on_x) v[block$index] else v[block$rows_D]
  }
  has <- function(sub, name) {
    law <- sub$independent
    if (!is.null(law)) return(any(is.finite(law[[name]])))
    length(sub$constraints[[name]]) > 0
  }
  update_one <- function(sub, target, block) {
    lo <- share(lower, block)
    up <- share(upper, block)
    # One number for every finite bound is for the blocks that have some.
    if (length(lower) == 1 && !has(sub, "lower")) lo <- NULL
    if (length(upper) == 1 && !has(sub, "upper")) up <- NULL
    tmvn_update(target,
                mean = if (each) mean[block$index, , drop = FALSE] else if (!is.null(mean)) mean[block$index],
                b = if (!is.null(b) && length(block$rows_A)) b[block$rows_A],
                lower = lo, upper = up)
  }
  if (!inherits(x, "tmvn_fit")) {
    for (k in seq_along(s$blocks)) {
      s$blocks[[k]]$sampler <- update_one(s$blocks[[k]]$sampler, s$blocks[[k]]$sampler, s$blocks[[k]])
    }
    return(s)
  }
  parts <- x$parts
  for (k in seq_along(parts)) {
    parts[[k]] <- update_one(s$blocks[[k]]$sampler, parts[[k]], s$blocks[[k]])
    s$blocks[[k]]$sampler <- parts[[k]]$sampler
  }
  x <- emptied_fit(x, s)
  x$parts <- parts
  x
}

# print()'s line on the engines of a blocked fit.
blocks_line <- function(fit) {
  methods <- vapply(fit$parts, function(p) if (is.null(p)) "none" else p$settings$method, "")
  sizes <- vapply(fit$sampler$blocks, function(b) length(b$index), 0L)
  name <- c(gibbs = "Gibbs", hmc = "exact HMC", inversion = "by inversion", none = "not run")
  parts <- vapply(unique(methods), function(m) {
    sprintf("%d %s (%d variables)", sum(methods == m), name[[m]], sum(sizes[methods == m]))
  }, "")
  sprintf("  engine: %d independent blocks: %s\n", length(methods), paste(parts, collapse = ", "))
}
