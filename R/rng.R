# R's generator and the native routine. The routine draws from the
# generator's state in C without loading it from, or saving it to,
# `.Random.seed`; these helpers do both around every call, so that a saved
# and restored `.Random.seed` is honoured and R-level draws afterwards
# continue the stream instead of replaying it.

# Loads the generator's state from .Random.seed (seeding it first if the
# session has never used it). RNGkind() reads and writes the state without
# drawing.
load_rng <- function() invisible(RNGkind())

# Advances .Random.seed past `n` uniforms by drawing them again in R, in
# pieces so that memory stays bounded. Every uniform of R's runif(, 0, 1) is
# one call of the generator, as in the routine.
advance_rng <- function(n) {
  piece <- 2^20
  while (n > 0) {
    take <- min(n, piece)
    stats::runif(take)
    n <- n - take
  }
  invisible()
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
# generator kind and state back afterwards, also after an error.
keeping_session_rng <- function(code) {
  load_rng()
  kinds <- RNGkind()
  saved <- get_rng_state()
  on.exit({
    RNGkind(kinds[1], kinds[2], kinds[3])
    set_rng_state(saved)
  })
  code
}
