# R's generator. The binding loads it from `.Random.seed` before a chain
# runs and saves it back afterwards, so a chain's stream is exactly the state
# it leaves there. Each chain has its own L'Ecuyer-CMRG stream; the session's
# own generator gives one draw to root them, and is otherwise left as it was.

get_rng_state <- function() get(".Random.seed", envir = globalenv(), inherits = FALSE)

# Puts a saved state in force: the binding and every R-level draw read the
# generator's kind and state from `.Random.seed` itself.
set_rng_state <- function(state) assign(".Random.seed", state, envir = globalenv())

# One L'Ecuyer-CMRG stream per chain (as parallel::clusterSetRNGStream makes
# them), rooted in `seed`, or without one in a draw from the session's
# generator, so that set.seed() fixes them. With a seed the session's
# generator is not drawn from at all. Whatever else draws for a fit (the
# further chains' starts, auto's pilots) takes streams derived from these,
# so one root fixes all of it.
chain_seeds <- function(chains, seed = NULL) {
  root <- seed %||% sample.int(.Machine$integer.max, 1)
  keeping_session_rng({
    set.seed(root, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
    seeds <- vector("list", chains)
    seeds[[1]] <- get_rng_state()
    for (j in seq_len(chains)[-1]) seeds[[j]] <- parallel::nextRNGStream(seeds[[j - 1]])
    seeds
  })
}

# Evaluates `code`, which may switch generators, and puts the session's
# generator back afterwards, also after an error or an interrupt. The state
# is put back as it was, not through RNGkind(), which would warn again about
# a kind the user chose long ago; a session without a state is left
# without one, and with the kinds its first draw would have used (R keeps
# them apart from `.Random.seed`, which can be removed after RNGkind()).
keeping_session_rng <- function(code) {
  env <- globalenv()
  seeded <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (seeded) saved <- get_rng_state() else kinds <- RNGkind()
  on.exit(if (seeded) {
    set_rng_state(saved)
  } else {
    # Its warning about sample.kind = "Rounding" was given when it was chosen.
    suppressWarnings(RNGkind(kinds[1], kinds[2], kinds[3]))
    rm(".Random.seed", envir = env)
  })
  code
}

# L'Ecuyer-CMRG's moduli: each of the two sets of three state words lies
# below its modulus and is not all zero.
LECUYER_MODULI <- c(4294967087, 4294944443)

# The `.Random.seed` code of the streams chain_seeds() makes: L'Ecuyer-CMRG,
# with Inversion and Rejection.
CHAIN_RNG_KIND <- 10407L

# TRUE when `rng` is a generator state a chain can carry: such a stream's
# `.Random.seed`, with valid words (R would otherwise replace a bad one
# silently with a time seed, and the chain would not be reproducible).
is_chain_rng <- function(rng) {
  if (!is.integer(rng) || length(rng) != 7 || anyNA(rng) || rng[1] != CHAIN_RNG_KIND) return(FALSE)
  words <- as.double(rng[-1])
  words[words < 0] <- words[words < 0] + 2^32
  first <- words[1:3]
  second <- words[4:6]
  all(first < LECUYER_MODULI[1]) && any(first > 0) && all(second < LECUYER_MODULI[2]) &&
    any(second > 0)
}
