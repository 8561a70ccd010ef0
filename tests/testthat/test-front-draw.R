# The draws depend on the seed alone: not on how the work is cut into calls,
# on progress reporting, on the future plan, or on stopping and resuming.

test_that("the draws do not depend on the batch size", {
  s <- polytope_sampler()
  set.seed(11)
  big <- tmvn_draw(s, n = 300, burnin = 20, chains = 2)
  set.seed(11)
  # A few hundred bytes above the fixed arrays: one or two draws per call.
  small <- tmvn_draw(s, n = 300, burnin = 20, chains = 2, memory_limit = 1200)
  expect_identical(draws_of(small), draws_of(big))
  expect_identical(small$chains, big$chains)
})

test_that("thinning and sweeps count moves, whether every move is recorded or not", {
  s <- polytope_sampler()
  set.seed(12)
  every <- tmvn_draw(s, n = 1500, burnin = 6, thin = 1, sweep = 1, chains = 2)
  set.seed(12)
  thinned <- tmvn_draw(s, n = 5, burnin = 2, thin = 100, sweep = 3, chains = 2)
  # Recording 300 moves per kept draw costs more than a call per draw here.
  expect_identical(every$settings$mode, "record")
  expect_identical(thinned$settings$mode, "single")
  expect_identical(unname(draws_of(thinned)), unname(draws_of(every)[300 * (1:5), , , drop = FALSE]))
  expect_identical(thinned$chains, every$chains)
})

test_that("progress reporting does not change the draws", {
  s <- polytope_sampler()
  set.seed(13)
  quiet <- tmvn_draw(s, n = 200, burnin = 10, chains = 2)
  set.seed(13)
  updates <- 0
  shown <- with_progress_counted(tmvn_draw(s, n = 200, burnin = 10, chains = 2),
                                 function() updates <<- updates + 1)
  expect_identical(draws_of(shown), draws_of(quiet))
  expect_gt(updates, 2)
})

test_that("sequential and multisession plans give the same draws", {
  skip_on_cran()
  s <- polytope_sampler()
  set.seed(14)
  sequential <- with_plan(future::sequential, tmvn_draw(s, n = 200, burnin = 10, chains = 3))
  set.seed(14)
  parallel <- with_plan(future::multisession,
                        tmvn_draw(s, n = 200, burnin = 10, chains = 3), workers = 2)
  expect_identical(draws_of(parallel), draws_of(sequential))
  expect_identical(parallel$chains, sequential$chains)
})

test_that("continuing a fit gives the draws of one longer run", {
  s <- polytope_sampler()
  set.seed(15)
  whole <- tmvn_draw(s, n = 300, burnin = 50, thin = 2, chains = 3)
  set.seed(15)
  part <- tmvn_draw(s, n = 120, burnin = 50, thin = 2, chains = 3)
  session <- .Random.seed
  resumed <- tmvn_continue(part, n = 180)
  expect_identical(.Random.seed, session)
  expect_identical(resumed$draws, whole$draws)
  expect_identical(resumed$chains, whole$chains)
  expect_identical(resumed$settings$n, 300L)
})

test_that("a fit saved and read back in a new R session continues exactly", {
  skip_on_cran()
  s <- polytope_sampler()
  set.seed(16)
  whole <- tmvn_draw(s, n = 250, burnin = 30, chains = 2)
  set.seed(16)
  part <- tmvn_draw(s, n = 100, burnin = 30, chains = 2)
  saved <- tempfile(fileext = ".rds")
  resumed <- tempfile(fileext = ".rds")
  saveRDS(part, saved)
  # The new session has never drawn, and continuing leaves it so.
  code <- sprintf(paste("library(talvenor); saveRDS(tmvn_continue(readRDS('%s'), 150), '%s');",
                        "stopifnot(!exists('.Random.seed'))"), saved, resumed)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(status, 0L)
  expect_identical(draws_of(readRDS(resumed)), draws_of(whole))
})

test_that("each chain's generator state moves on by exactly two uniforms a move, and the session's kind is kept", {
  s <- polytope_sampler()
  set.seed(17)
  fit <- tmvn_draw(s, n = 40, burnin = 0, thin = 2, chains = 2)
  more <- tmvn_continue(fit, n = 25)
  expect_identical(RNGkind(), c("Mersenne-Twister", "Inversion", "Rejection"))
  moves <- 25 * 2 * s$d
  old <- .Random.seed
  on.exit({
    RNGkind("Mersenne-Twister")
    assign(".Random.seed", old, envir = globalenv())
  })
  for (j in 1:2) {
    assign(".Random.seed", fit$chains[[j]]$rng, envir = globalenv())
    runif(2 * moves)
    expect_identical(more$chains[[j]]$rng, .Random.seed)
  }
})

test_that("R-level draws after a fit do not replay the sampler's uniforms", {
  s <- tmvn_sampler(mean = 0, sigma = matrix(1), upper = 0.5)
  set.seed(1)
  fit <- tmvn_draw(s, n = 50, burnin = 0, chains = 1)
  after <- runif(5)
  # The chain's own stream, as the sampler drew it.
  set.seed(1)
  seed <- talvenor:::chain_seeds(1)[[1]]
  continued <- runif(5)
  used <- talvenor:::keeping_session_rng({
    talvenor:::set_rng_state(seed)
    runif(2 * 50)
  })
  expect_false(any(after %in% used))
  # The session's own stream moved on only by the seeding of the chains.
  expect_identical(after, continued)
})

test_that("an interrupt returns the draws made so far, with a warning", {
  s <- polytope_sampler()
  set.seed(18)
  reference <- tmvn_draw(s, n = 2000, burnin = 0, chains = 2, memory_limit = 1200)
  set.seed(18)
  updates <- 0
  expect_warning(
    fit <- with_progress_counted(
      tmvn_draw(s, n = 2000, burnin = 0, chains = 2, memory_limit = 1200),
      function() {
        updates <<- updates + 1
        if (updates == 5) tools::pskill(Sys.getpid(), tools::SIGINT)
      }),
    "interrupted: returning [0-9]+ draws per chain from 1 of 2 chains")
  kept <- posterior::niterations(fit$draws)
  expect_gt(kept, 0)
  expect_lt(kept, 2000)
  expect_identical(draws_of(fit)[, 1, , drop = FALSE], draws_of(reference)[seq_len(kept), 1, , drop = FALSE])
  expect_error(tmvn_continue(fit, 10), "interrupted")
})
