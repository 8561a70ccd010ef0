# The engines' cost models, in one place: what a Gibbs move, an HMC
# iteration, a rejection candidate and a tilting proposal cost, in
# nanoseconds, so that auto can choose between engines without timing
# anything (the choice is then fixed by the seed, not by the machine's
# load). bench/costs.R measures them on a table of shapes, refits the
# coefficients and prints predicted against measured times.

# The engines' cost models, in nanoseconds, fitted to pilot-sized runs on
# polytopes of d = 2 to 500 (m = 2d), polygons of up to 20000 faces and an
# order cone, on the machine they were measured on, within about 25% of
# the time there: a Gibbs move costs
# GIBBS_MOVE_NS + GIBBS_ELEMENT_NS (m + d); an HMC iteration
# HMC_ITERATION_NS + HMC_DIMENSION_NS d (its normals and its point's
# moves) + HMC_MULTIPLY_ADD_NS for each unit of work the binding counts
# (the multiply-adds of its passes over W, which vectorise, and 8 a face
# for each search of the first face hit, with its root and divisions) +
# HMC_BOUNCE_NS a bounce (its angle, and the face's row, read across W).
GIBBS_MOVE_NS <- 350
GIBBS_ELEMENT_NS <- 1.35
HMC_ITERATION_NS <- 200
HMC_DIMENSION_NS <- 90
HMC_MULTIPLY_ADD_NS <- 0.4
HMC_BOUNCE_NS <- 250

# What making the Gram columns of the faces the probe hit cost, once a
# call: a run's HMC chains share them, but a loop of short calls (a Gibbs
# loop's tmvn_continue(fit, n = 1)) makes them again in each, which at d =
# 150 cost more than the iterations themselves. Runs that short are then
# priced for their calls, as the run being chosen for is.
gram_ns <- function(cache, sampler) {
  if (is.null(cache) || is.null(cache[[1]])) return(0)
  HMC_MULTIPLY_ADD_NS * sum(as.integer(cache[[2]])) * nrow(sampler$white$rows) * sampler$dim
}

# A Gibbs move in d dimensions under m constraints.
gibbs_move_ns <- function(d, m) GIBBS_MOVE_NS + GIBBS_ELEMENT_NS * (m + d)

# A Gibbs draw, a sweep of d moves; with `tails`, of moves that check
# their interval first (bench/exact_tail.R).
gibbs_draw_ns <- function(sampler, tails = FALSE) {
  sampler$dim * gibbs_move_ns(sampler$dim, nrow(sampler$white$rows)) *
    if (tails) EXACT_TAIL_FACTOR else 1
}

# What checking each move's interval costs a Gibbs move, the largest ratio
# bench/exact_tail.R measured (2.8 at d = 500; 1.2 at d = 10).
EXACT_TAIL_FACTOR <- 2.5

# The modelled nanoseconds an HMC draw cost in a run of `iterations`.
hmc_draw_ns <- function(run, sampler, iterations) {
  HMC_ITERATION_NS + HMC_DIMENSION_NS * sampler$dim +
    (HMC_MULTIPLY_ADD_NS * run$work + HMC_BOUNCE_NS * run$bounces) / iterations
}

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
  iteration <- HMC_ITERATION_NS + HMC_DIMENSION_NS * s$dim +
    HMC_MULTIPLY_ADD_NS * nrow(s$white$rows) * s$dim
  (CHAIN_CALL_NS + iteration * (as.double(burnin) + as.double(n) * thin)) / n
}

# The chain's modelled cost per effective draw, the one figure rejection
# and tilting are both weighed against: its floor times CHAIN_OVER_FLOOR,
# about the median of what bench/rejection.R's chains cost over their
# floor (1.1 to 1.5 over its runs: their bounces, ESS per iteration above
# or below 1, and a set-up the floor underrates in short runs).
chain_effective_ns <- function(s, n, burnin, thin) {
  CHAIN_OVER_FLOOR * chain_floor_ns(s, n, burnin, thin)
}
CHAIN_OVER_FLOOR <- 1.4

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

