# R's generator and the native routine. The routine draws from the
# generator's state in C without loading it from, or saving it to,
# `.Random.seed`; these helpers do both around every call, so that a saved
# and restored `.Random.seed` is honoured and R-level draws afterwards
# continue the stream instead of replaying it.

# Loads the generator's state from .Random.seed. A session that has never
# drawn has none, and the state the routine leaves could not be read back;
# it is seeded first, as its first draw would seed it. RNGkind() reads the
# state without drawing.
load_rng <- function() {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  invisible(RNGkind())
}

# Advances .Random.seed past `n` uniforms. Every uniform of R's runif(, 0, 1)
# is one call of the generator, as in the routine, so drawing them again in R
# lands exactly where the routine stopped; for L'Ecuyer-CMRG long runs jump
# ahead instead, which costs a few products rather than one draw each.
advance_rng <- function(n) {
  seed <- get_rng_state()
  if (n > LECUYER_REPLAY_MAX && seed[1] %% 100L == LECUYER_KIND) {
    seed[2:7] <- lecuyer_jump(seed[2:7], n)
    set_rng_state(seed)
    return(invisible())
  }
  piece <- 2^20
  while (n > 0) {
    take <- min(n, piece)
    stats::runif(take)
    n <- n - take
  }
  invisible()
}

# R's code for L'Ecuyer-CMRG, and the run below which replaying is cheaper
# than jumping.
LECUYER_KIND <- 7L
LECUYER_REPLAY_MAX <- 2^14

# L'Ecuyer-CMRG is two linear recurrences of order 3, modulo m1 and m2: one
# draw maps each component's (s0, s1, s2) to (s1, s2, a s0 + b s1 + c s2).
# `n` draws are then the n-th power of that map, formed from its powers
# 2^k. All arithmetic is on integers below 2^53, so exact in doubles.
LECUYER_MODULI <- c(4294967087, 4294944443)
lecuyer_step <- function(component) {
  last <- if (component == 1) c(LECUYER_MODULI[1] - 810728, 1403580, 0) else
    c(LECUYER_MODULI[2] - 1370589, 0, 527612)
  rbind(c(0, 1, 0), c(0, 0, 1), last)
}

# a * b mod m for 0 <= a, b < m < 2^32, with b split so no product exceeds 2^49.
mulmod <- function(a, b, m) {
  high <- b %/% 65536
  ((a * high) %% m * 65536 + a * (b - high * 65536)) %% m
}

matmulmod <- function(A, B, m) {
  out <- matrix(0, nrow(A), ncol(B))
  for (k in seq_len(ncol(A))) {
    out <- out + mulmod(A[, k], matrix(B[k, ], nrow(A), ncol(B), byrow = TRUE), m)
  }
  out %% m
}

# Powers 2^0 .. 2^52 of the one-draw map, both components' 3 x 3 matrices
# (column-major) in one vector of 18. Made when the package is installed:
# top-level code runs then, not at load.
lecuyer_powers <- function() {
  per_component <- lapply(1:2, function(component) {
    m <- LECUYER_MODULI[component]
    out <- vector("list", 53)
    out[[1]] <- lecuyer_step(component)
    for (k in 2:53) out[[k]] <- matmulmod(out[[k - 1]], out[[k - 1]], m)
    out
  })
  lapply(1:53, function(k) c(per_component[[1]][[k]], per_component[[2]][[k]]))
}
LECUYER_POWERS <- lecuyer_powers()

# The six state words of .Random.seed (signed 32-bit integers) after n draws,
# 0 <= n < 2^53.
lecuyer_jump <- function(words, n) {
  state <- as.double(words)
  state[state < 0] <- state[state < 0] + 2^32
  moduli <- rep(LECUYER_MODULI, each = 9)
  k <- 1L
  while (n > 0) {
    if (n %% 2 == 1) {
      # Entry (i, j) of each component's matrix times word j of its state.
      terms <- matrix(mulmod(LECUYER_POWERS[[k]], rep(state, each = 3), moduli), 3)
      state <- c(terms[, 1] + terms[, 2] + terms[, 3], terms[, 4] + terms[, 5] + terms[, 6]) %%
        rep(LECUYER_MODULI, each = 3)
    }
    n <- n %/% 2
    k <- k + 1L
  }
  state[state >= 2^31] <- state[state >= 2^31] - 2^32
  as.integer(state)
}

get_rng_state <- function() get(".Random.seed", envir = globalenv())

# Puts a saved state back in force (the saved state names its own kind).
set_rng_state <- function(state) {
  assign(".Random.seed", state, envir = globalenv())
  load_rng()
}

# One L'Ecuyer-CMRG stream per chain (as parallel::clusterSetRNGStream makes
# them), rooted in one draw from the session's generator: set.seed() fixes
# them, and the session's kind and state are as before but for that draw.
chain_seeds <- function(chains) {
  root <- sample.int(.Machine$integer.max, 1)
  keeping_session_rng({
    set.seed(root, kind = "L'Ecuyer-CMRG")
    seeds <- vector("list", chains)
    seeds[[1]] <- get_rng_state()
    for (j in seq_len(chains)[-1]) seeds[[j]] <- parallel::nextRNGStream(seeds[[j - 1]])
    seeds
  })
}

# Evaluates `code`, which may switch generators, and puts the session's
# generator kind and state back afterwards, also after an error; a session
# that had never drawn is left without a state, as it was.
keeping_session_rng <- function(code) {
  seeded <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  if (seeded) saved <- get_rng_state()
  on.exit({
    RNGkind(kinds[1], kinds[2], kinds[3])
    if (seeded) set_rng_state(saved) else rm(".Random.seed", envir = globalenv())
  })
  code
}
