# The engines' cost models, in one place: what a Gibbs move, an HMC
# iteration, a rejection candidate and a tilting proposal cost, in
# nanoseconds, so that auto can choose between engines without timing
# anything (the choice is then fixed by the seed, not by the machine's
# load). bench/costs.R measures them on a table of shapes, refits the
# coefficients and prints predicted against measured times.

# Fitted by bench/costs.R (least squares on the log of predicted over
# measured) to runs of the moves alone on orthants (correlation 0, 0.5 and
# 0.9), polytopes of m = 2d and 4d faces, cones, order cones and faces 1e2
# to 1e6 sd out, d = 2 to 2000, on the machine they were measured on: the
# library loop's Gibbs moves within 0.80 to 1.25 of their times, the
# exact-tail loop's within 0.68 to 1.30 and HMC iterations within 0.59 to
# 1.38 (one row, a polytope at d = 2000 whose W streams from memory, below
# 0.67).
#
# A Gibbs move by the library's loop reads the direction (d doubles) and
# the next one's rates (m), and moves the point and the constraint values.
GIBBS_MOVE_NS <- 149
GIBBS_DIMENSION_NS <- 0.966
GIBBS_ROW_NS <- 0.601
gibbs_move_ns <- function(d, m) GIBBS_MOVE_NS + GIBBS_DIMENSION_NS * d + GIBBS_ROW_NS * m

# A move of the loop that draws far-tail moves exactly makes the same
# passes apart rather than fused, its screen besides, and draws a share
# `far` of its moves by inversion of the tail.
EXACT_MOVE_NS <- 145
EXACT_DIMENSION_NS <- 2.88
EXACT_ROW_NS <- 2.18
EXACT_FAR_NS <- 253
exact_move_ns <- function(d, m, far = 0) {
  EXACT_MOVE_NS + EXACT_DIMENSION_NS * d + EXACT_ROW_NS * m + EXACT_FAR_NS * far
}

# A Gibbs draw, a sweep of d moves; with `tails`, of the loop that draws
# far-tail moves exactly.
gibbs_sweep_ns <- function(d, m) d * gibbs_move_ns(d, m)
gibbs_draw_ns <- function(sampler, tails = FALSE) {
  d <- sampler$dim
  m <- nrow(sampler$white$rows)
  if (tails) d * exact_move_ns(d, m) else gibbs_sweep_ns(d, m)
}

# A sweep of a problem split into blocks, each run in calls of its own:
# a Gibbs sweep of each block (of `sizes` variables and `rows` constraint
# rows) and, for the `alone` variables drawn exactly, a draw by inversion,
# each part with BLOCK_CALL_NS of its call's own, what a part costs a Gibbs
# loop's step (tmvn_continue(tmvn_update(fit, ...), n = 1)) beyond its
# moves: 0.17 to 0.21 ms a block at d = 200 to 2000 (bench/blocks.R).
BLOCK_CALL_NS <- 2e5
blocks_sweep_ns <- function(sizes, rows, alone) {
  total <- if (alone > 0) BLOCK_CALL_NS + inversion_draw_ns(alone) else 0
  for (j in seq_along(sizes)) total <- total + BLOCK_CALL_NS + gibbs_sweep_ns(sizes[j], rows[j])
  total
}

# An independent draw by inversion (method "inversion", a product of
# one-dimensional laws) of k variables: about INVERSION_VARIABLE_NS a
# variable. (The binding's clock, exact_chain.cpp, counts 50 ns more a draw
# for its own loop.)
INVERSION_VARIABLE_NS <- 60
inversion_draw_ns <- function(k) INVERSION_VARIABLE_NS * k

# An HMC iteration draws d normals and moves its point (HMC_DIMENSION_NS
# each), makes the passes over W that the binding counts as `work`
# (multiply-adds, which cost more once W no longer fits the caches), and
# at each bounce turns the point and the velocity (d values, in a loop
# that does not vectorise).
HMC_ITERATION_NS <- 115
HMC_DIMENSION_NS <- 67.5
HMC_MULTIPLY_ADD_NS <- 0.25
HMC_BEYOND_CACHE_NS <- 0.196
HMC_BOUNCE_NS <- 45.4
HMC_BOUNCE_DIMENSION_NS <- 0.504
# The caches of the machine the model was fitted on: W (8 m d bytes)
# between them is a share of the way from one to the other, in logs.
L2_BYTES <- 2^19
L3_BYTES <- 2^25
beyond_cache <- function(m, d) {
  pmin(1, pmax(0, log2(8 * as.double(m) * d / L2_BYTES) / log2(L3_BYTES / L2_BYTES)))
}
multiply_add_ns <- function(m, d) HMC_MULTIPLY_ADD_NS + HMC_BEYOND_CACHE_NS * beyond_cache(m, d)

# The modelled nanoseconds an HMC draw cost in a run of `iterations`.
hmc_draw_ns <- function(run, sampler, iterations) {
  d <- sampler$dim
  m <- nrow(sampler$white$rows)
  HMC_ITERATION_NS + HMC_DIMENSION_NS * d +
    (multiply_add_ns(m, d) * run$work + (HMC_BOUNCE_NS + HMC_BOUNCE_DIMENSION_NS * d) * run$bounces) /
      iterations
}

# What a bounce costs in all: its own (HMC_BOUNCE_NS and the turn in d)
# and the work the binding counts for it, a search of the m faces for the
# next one hit and the move of the point (8 m + 2 d multiply-adds), and
# the face's Gram column, m d more, for the share of faces the cache has
# no slot for (HMC_GRAM_BYTES): a bound, as the faces hit are fewer.
hmc_bounce_ns <- function(d, m) {
  uncached <- 1 - hmc_slots(m, d) / max(1, m)
  work <- 8 * m + 2 * d + uncached * as.double(m) * d
  HMC_BOUNCE_NS + HMC_BOUNCE_DIMENSION_NS * d + multiply_add_ns(m, d) * work
}

# What making the Gram columns of the faces hit so far cost (m d
# multiply-adds each).
gram_ns <- function(cache, sampler) {
  if (is.null(cache) || is.null(cache[[1]])) return(0)
  m <- nrow(sampler$white$rows)
  multiply_add_ns(m, sampler$dim) * sum(cache[[4]] >= 0) * m * sampler$dim
}

# An HMC draw as a fit's calls pay for it: its iteration (hmc_draw_ns() of
# a `run` of `iterations`) and, where the sampler's rows carry no key for a
# cache that outlives a call (keyed()), its share of the Gram columns that
# `cache` holds, made again by every call that continues the fit, each of
# `kept` draws (the run's kept iterations, over all its chains).
hmc_call_draw_ns <- function(run, sampler, iterations, cache, kept) {
  kept_cache <- !is.null(attr(sampler$white, "cache_key"))
  hmc_draw_ns(run, sampler, iterations) +
    if (kept_cache) 0 else gram_ns(cache, sampler) / max(1, kept)
}

# A draw's work counted in Gibbs moves of the problem, as a run's progress
# is judged by: an HMC iteration costs about m d multiply-adds, an exact
# draw by inversion a move or so a variable.
draw_moves <- function(sampler, method) {
  d <- sampler$dim
  m <- nrow(sampler$white$rows)
  switch(method,
         inversion = d,
         hmc = max(1, HMC_MULTIPLY_ADD_NS * m * d / gibbs_move_ns(d, m)),
         1)
}

# What auto's pilots would cost: each engine's two chains, `draws` after a
# burn-in of a quarter as many, at the cheaper engine's `draw_ns`, and each
# chain's R code besides its draws, PILOT_OVERHEAD_NS (about a
# millisecond, which in a run of 15 ms the pilots of both engines had made
# a third of it).
PILOT_OVERHEAD_NS <- 1e6
pilots_ns <- function(draws, draw_ns) 2 * ((draws + draws %/% 4) * draw_ns + 2 * PILOT_OVERHEAD_NS)

# Nanoseconds a candidate costs, fitted on bench/rejection.R's runs
# (d = 2 to 200, m = d to 2 d, on the machine they were measured on):
# its normals and their matrix, its row values (multiply-adds of the white
# rows), the test of each row, and the batch's R calls shared out.
CANDIDATE_NS <- 50
CANDIDATE_DIMENSION_NS <- 85
CANDIDATE_MULTIPLY_ADD_NS <- 0.1
CANDIDATE_ROW_NS <- 4

candidate_ns <- function(s) {
  m <- nrow(s$white$rows)
  CANDIDATE_NS + CANDIDATE_DIMENSION_NS * s$dim + CANDIDATE_MULTIPLY_ADD_NS * m * s$dim +
    CANDIDATE_ROW_NS * m
}

# What an effective draw of the chain costs at the least: an HMC iteration
# with no bounce (its fixed cost, its momentum and one pass over the white
# rows for the first face hit; see engine.R), worth one independent draw,
# with its share of the burn-in and of CHAIN_CALL_NS, what auto's probe
# and the machinery of a chain cost a call (1.1 ms at d = 2 for one draw
# with no burn-in). A Gibbs sweep is modelled to cost more (d moves of
# GIBBS_MOVE_NS and more).
CHAIN_CALL_NS <- 1e6

chain_floor_ns <- function(s, n, burnin, thin) {
  m <- nrow(s$white$rows)
  iteration <- HMC_ITERATION_NS + HMC_DIMENSION_NS * s$dim + multiply_add_ns(m, s$dim) * m * s$dim
  (CHAIN_CALL_NS + iteration * (as.double(burnin) + as.double(n) * thin)) / n
}

# The chain's modelled cost per effective draw, the one figure rejection
# and tilting are both weighed against: its floor times CHAIN_OVER_FLOOR,
# the median of what bench/rejection.R's chains cost over their floor
# (their bounces, ESS per iteration above or below 1, and a set-up the
# floor underrates in short runs).
chain_effective_ns <- function(s, n, burnin, thin) {
  CHAIN_OVER_FLOOR * chain_floor_ns(s, n, burnin, thin)
}
# bench/rejection.R measured chains at a median 1.3 to 1.5 times a floor
# whose HMC iteration was costed about 1.5 times what bench/costs.R now
# fits (200 + 90 d + 0.4 m d ns): the same chains, against this floor.
CHAIN_OVER_FLOOR <- 2.1

# The modelled nanoseconds of a solve for a box of k rows (the reordered
# factor and its Newton steps, about 1.5 k^3 ns together at d = 500 to 1000
# on the machines of bench/tilting.R), and of a proposal on one thread: an
# inversion and its weight for each row (about 150 ns), k^2 multiply-adds
# for the rows' centres and the map back, and the other rows' values (21 us
# measured a proposal at k = 100).
tilting_solve_ns <- function(k) TILTING_SOLVE_NS * k^3
tilting_proposal_ns <- function(problem) {
  k <- problem$rows
  other <- length(problem$other$bounds) * (k + ncol(problem$N))
  TILTING_PROPOSAL_NS + TILTING_ROW_NS * k + TILTING_MULTIPLY_ADD_NS * (k^2 + other + k * ncol(problem$N))
}
TILTING_SOLVE_NS <- 1.5
TILTING_PROPOSAL_NS <- 500
TILTING_ROW_NS <- 150
TILTING_MULTIPLY_ADD_NS <- 1

