# The draws depend on the seed alone: not on how the work is cut into calls,
# on progress reporting, on the future plan, or on stopping and resuming.

test_that("the draws do not depend on how a chain's moves are cut into calls", {
  # The binding calls the native routine for at most `chunk` moves at a time;
  # one call, calls of a few moves, and a call per move must all agree, also
  # when every move is kept (a run of moves recorded at once).
  s <- polytope_sampler()
  start <- s$start$centre
  values <- drop(s$white$rows %*% start) - s$white$bounds
  for (moves in c(1, 7)) {
    runs <- lapply(c(1e6, 5, 1), function(chunk) {
      set.seed(11, kind = "L'Ecuyer-CMRG")
      on.exit(RNGkind("default", "default", "default"))
      out <- talvenor:::native_chain(start, values, s$directions, s$rates, burnin_moves = 13,
                                     moves_per_draw = moves, n_draws = 40, chunk = chunk)
      c(out, list(seed = .Random.seed))
    })
    for (run in runs[-1]) expect_identical(run, runs[[1]], label = sprintf("%d moves a draw", moves))
  }
})

test_that("progress reporting does not change the draws, even a handler that draws", {
  s <- polytope_sampler()
  for (method in c("gibbs", "hmc")) {
    set.seed(13)
    quiet <- tmvn_draw(s, n = 2000, burnin = 10, chains = 2, method = method)
    old <- options(talvenor.progress_seconds = 0)  # report whenever the clock is read
    set.seed(13)
    updates <- 0
    shown <- with_progress_counted(tmvn_draw(s, n = 2000, burnin = 10, chains = 2, method = method),
                                   function() {
                                     updates <<- updates + 1
                                     runif(1)
                                   })
    options(old)
    expect_identical(draws_of(shown), draws_of(quiet))
    expect_identical(shown$chains, quiet$chains)
    expect_gt(updates, 4)
  }
})

test_that("sequential and multisession plans give the same draws and leave the same session seed", {
  skip_on_cran()
  s <- polytope_sampler()
  plans <- list(list(future::sequential), list(future::multisession, workers = 2))
  for (method in c("gibbs", "hmc", "auto")) {
    runs <- lapply(plans, function(plan) {
      old <- do.call(future::plan, plan)
      on.exit(future::plan(old), add = TRUE)
      set.seed(14)
      fit <- without_mixing_warnings(tmvn_draw(s, n = if (method == "auto") 1000 else 200, burnin = 10,
                                               chains = 3, method = method))
      after_draw <- .Random.seed
      more <- without_mixing_warnings(tmvn_continue(fit, n = 20))
      list(fit = fit, more = more, after_draw = after_draw, after_continue = .Random.seed)
    })
    expect_identical(draws_of(runs[[2]]$fit), draws_of(runs[[1]]$fit))
    expect_identical(runs[[2]]$fit$chains, runs[[1]]$fit$chains)
    expect_identical(draws_of(runs[[2]]$more), draws_of(runs[[1]]$more))
    for (run in runs) {
      # One draw of the session roots every chain, the dispersed starts of
      # further chains included; continuing takes none.
      set.seed(14)
      sample.int(.Machine$integer.max, 1)
      expect_identical(run$after_draw, .Random.seed)
      expect_identical(run$after_continue, run$after_draw)
    }
  }
})

test_that("continuing a fit gives the chains of one longer run, to the rounding of their constraint values", {
  s <- polytope_sampler()
  set.seed(15)
  whole <- without_mixing_warnings(tmvn_draw(s, n = 300, burnin = 50, thin = 2, chains = 3,
                                             method = "gibbs"))
  set.seed(15)
  part <- without_mixing_warnings(tmvn_draw(s, n = 120, burnin = 50, thin = 2, chains = 3,
                                            method = "gibbs"))
  session <- .Random.seed
  resumed <- without_mixing_warnings(tmvn_continue(part, n = 180))
  expect_identical(.Random.seed, session)
  # A resumed chain derives its constraint values from its point, where the
  # longer run carried them: the streams are the same, the points the same
  # but for that rounding.
  expect_identical(resumed$draws[1:120, , ], whole$draws[1:120, , ])
  expect_equal(resumed$draws, whole$draws, tolerance = 1e-10)
  expect_identical(lapply(resumed$chains, `[[`, "rng"), lapply(whole$chains, `[[`, "rng"))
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
  expect_identical(draws_of(readRDS(resumed)), draws_of(tmvn_continue(part, 150)))
  expect_equal(draws_of(readRDS(resumed)), draws_of(whole), tolerance = 1e-10)
})

test_that("bounds too far to bind, overflowing once whitened, survive reading back, updates and saving", {
  # upper = .Machine$double.xmax with sd below 1 overflowed the white bound
  # to Inf, and the sampler read back was called edited.
  S <- 0.5 * ar1(2, 0.6)
  huge <- .Machine$double.xmax
  cases <- list(
    xmax = list(upper = c(huge, huge)),
    upper_1e300 = list(upper = c(1e300, 1)),
    lower_1e300 = list(lower = c(-1e300, -1e300), upper = c(Inf, 1)),
    rows_1e308 = list(A = rbind(c(0.1, 0.1), c(1, -1)), b = c(1e308, 1)))
  inside <- function(s, fit) {
    X <- matrix(draws_of(fit), ncol = 2)
    A <- s$constraints$A
    all(X %*% t(A) <= rep(s$constraints$b, each = nrow(X)))
  }
  read_back <- function(x) unserialize(serialize(x, NULL))
  for (name in names(cases)) {
    s <- do.call(tmvn_sampler, c(list(c(0, 0), S), cases[[name]]))
    expect_true(all(is.finite(s$white$bounds)), label = name)
    for (method in c("gibbs", "hmc")) {
      fit <- without_mixing_warnings(tmvn_draw(read_back(s), n = 50, chains = 2, method = method,
                                               seed = 1))
      expect_identical(draws_of(fit), draws_of(without_mixing_warnings(
        tmvn_draw(s, n = 50, chains = 2, method = method, seed = 1))), label = paste(name, method))
      moved <- tmvn_update(read_back(fit), mean = c(0.2, -0.1))
      expect_identical(unclass(moved)[c("sampler", "chains")],
                       unclass(tmvn_update(fit, mean = c(0.2, -0.1)))[c("sampler", "chains")])
      saved <- tempfile(fileext = ".rds")
      saveRDS(moved, saved)
      more <- without_mixing_warnings(tmvn_continue(readRDS(saved), n = 50))
      expect_true(inside(s, more), label = paste(name, method))
      expect_identical(more$max_violation, 0)
    }
    # A new bound that overflows once whitened, given to a sampler read back.
    if (!is.null(cases[[name]]$upper)) {
      updated <- tmvn_update(read_back(s), upper = ifelse(is.finite(cases[[name]]$upper), huge, Inf))
      expect_output(print(read_back(updated)), "tmvn_sampler")
    }
  }
  # A bound held that far out must stand for a slack as far: an edit that
  # holds a near bound is refused by the full check.
  edited <- unclass(read_back(tmvn_sampler(c(0, 0), S, upper = c(1, 2))))
  edited$white$bounds[1] <- 2^900
  expect_error(tmvn_draw(structure(edited, class = "tmvn_sampler"), n = 2),
               "`white\\$bounds` that do not follow")
})

test_that("each chain's generator state moves on by exactly two uniforms a move, and the session's kind is kept", {
  s <- polytope_sampler()
  set.seed(17)
  fit <- without_mixing_warnings(tmvn_draw(s, n = 40, burnin = 0, thin = 2, chains = 2, method = "gibbs"))
  more <- without_mixing_warnings(tmvn_continue(fit, n = 25))
  expect_identical(RNGkind(), c("Mersenne-Twister", "Inversion", "Rejection"))
  moves <- 25 * 2 * s$dim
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
  fit <- without_mixing_warnings(tmvn_draw(s, n = 50, burnin = 0, chains = 1))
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
  old <- options(talvenor.progress_seconds = 0)
  on.exit(options(old))
  for (method in c("gibbs", "hmc")) {
    set.seed(18)
    reference <- tmvn_draw(s, n = 20000, burnin = 0, chains = 2, method = method)
    set.seed(18)
    updates <- 0
    expect_warning(
      fit <- with_progress_counted(
        without_mixing_warnings(tmvn_draw(s, n = 20000, burnin = 0, chains = 2, method = method)),
        function() {
          updates <<- updates + 1
          # R takes a pending interrupt every so many steps of evaluation:
          # the loop sees to it that it comes due here, inside the handler.
          if (updates == 5) {
            tools::pskill(Sys.getpid(), tools::SIGINT)
            for (i in seq_len(1e5)) NULL
          }
        }),
      "interrupted: returning [0-9]+ draws per chain from 1 of 2 chains")
    kept <- dim(fit$draws)[1]
    expect_gt(kept, 0)
    expect_lt(kept, 20000)
    expect_identical(draws_of(fit)[, 1, , drop = FALSE],
                     draws_of(reference)[seq_len(kept), 1, , drop = FALSE])
    # The chain stopped where its last draw left it.
    last <- talvenor:::whiten_point(s, draws_of(fit)[kept, 1, ])
    expect_equal(fit$chains[[1]]$state, last, tolerance = 1e-12)
    expect_error(tmvn_continue(fit, 10), "interrupted")
  }
})

test_that("an interrupt keeps what was drawn: a continued fit its chains and earlier draws, rtmvn() its rows", {
  s <- polytope_sampler()
  old <- options(talvenor.progress_seconds = 0)
  on.exit(options(old))
  set.seed(19)
  fit <- without_mixing_warnings(tmvn_draw(s, n = 100, burnin = 0, chains = 3))
  expect_warning(more <- interrupt_at(without_mixing_warnings(tmvn_continue(fit, n = 2e5))),
                 "returning [0-9]+ new draws per chain from 3 of 3 chains")
  expect_identical(dim(more$draws)[2], 3L)
  expect_identical(more$draws[1:100, , ], fit$draws)
  expect_identical(more$settings$chains, 3L)
  set.seed(20)
  expect_warning(x <- interrupt_at(rtmvn(2e5, c(0, 0), diag(2), lower = c(0, 0), burnin = 0)),
                 "interrupted")
  expect_lt(nrow(x), 2e5)
  expect_gt(nrow(x), 0)
  # Every row a draw of the chain: none recycled to fill the rows asked for.
  set.seed(20)
  whole <- rtmvn(2e5, c(0, 0), diag(2), lower = c(0, 0), burnin = 0, ess = "none")
  expect_identical(unname(x[, 2]), unname(whole[seq_len(nrow(x)), 2]))
})

test_that("after an interrupt the engine counts the moves made, not those planned", {
  # The burn-in of a chain that never started, and the draws an
  # interrupted one did not make, were counted: 1.29e10 moves after 28 s.
  s <- polytope_sampler()
  old <- options(talvenor.progress_seconds = 0)
  on.exit(options(old))
  for (method in c("gibbs", "hmc")) {
    set.seed(21)
    expect_warning(fit <- interrupt_at(without_mixing_warnings(
      tmvn_draw(s, n = 20000, burnin = 100, chains = 2, method = method))), "from 1 of 2 chains")
    # The first chain stopped at a draw; the second made no move.
    kept <- dim(fit$draws)[1]
    expect_identical(fit$engine$moves, (100 + kept) * fit$settings$sweep, label = method)
    set.seed(21)
    whole <- without_mixing_warnings(tmvn_draw(s, n = 50, burnin = 100, chains = 2, method = method))
    expect_identical(whole$engine$moves, 2 * (100 + 50) * whole$settings$sweep, label = method)
    # A continuation adds the moves its chains made, past its last common draw.
    expect_warning(more <- interrupt_at(without_mixing_warnings(tmvn_continue(whole, n = 2e5))),
                   "interrupted")
    added <- more$engine$moves - whole$engine$moves
    expect_gte(added, 2 * (dim(more$draws)[1] - 50) * whole$settings$sweep)
    expect_lt(added, 2e5 * whole$settings$sweep)
  }
  # Independent coordinates are drawn without burn-in: a move a draw.
  exact <- tmvn_draw(tmvn_sampler(c(0, 0), diag(2), lower = c(-1, -1)), n = 10, chains = 2)
  expect_identical(exact$engine$moves, 20)
})

test_that("a long burn-in reports progress and can be stopped within it", {
  s <- polytope_sampler()
  w <- s$white
  calls <- 0
  old <- options(talvenor.progress_seconds = 0)
  on.exit(options(old))
  set.seed(5, kind = "L'Ecuyer-CMRG")
  on.exit(RNGkind("default", "default", "default"), add = TRUE)
  talvenor:::native_chain(s$start$centre, list(w$rows, w$bounds, w$scale, w$lift), s$directions,
                          s$rates, 2e6, 1, 1, on_progress = function(share) calls <<- calls + 1)
  expect_gt(calls, 10)
})

test_that("an interrupt of the low-level wrapper returns with the state of the last move", {
  skip_on_cran()
  A <- rbind(c(1, 0), c(0.5, 1))
  b <- c(1, 2)
  # 10^8 moves of burn-in take seconds; the interrupt comes long before.
  system(sprintf("(sleep 0.3; kill -INT %d)", Sys.getpid()), wait = FALSE)
  set.seed(3)
  expect_warning(out <- tmvn_sample_white(c(0, 0), -b, diag(2), A, n_samples = 10, n_burnin = 1e8),
                 "interrupted: returning 0 of the 10 states")
  expect_identical(dim(out$samples), c(0L, 2L))
  expect_equal(out$constraint_values, drop(A %*% out$state) - b, tolerance = 1e-9)
  expect_false(identical(out$state, c(0, 0)))
})

test_that("rtmvn() gives one chain's draws as a matrix, with their effective sample sizes", {
  S <- ar1(2, 0.5)
  set.seed(21)
  x <- rtmvn(300, c(0, 1), S, lower = c(0, -Inf), upper = c(Inf, 1), burnin = 50, method = "chain")
  set.seed(21)
  fit <- without_mixing_warnings(tmvn_draw(tmvn_sampler(c(0, 1), S, lower = c(0, -Inf), upper = c(Inf, 1)),
                                           n = 300, burnin = 50, chains = 1))
  expect_identical(dim(x), c(300L, 2L))
  expect_identical(unname(x[, 1]), unname(fit$draws[, 1, 1]))
  expect_identical(names(attr(x, "ess")), c("x[1]", "x[2]"))
  expect_identical(attr(x, "ess"), setNames(talvenor:::screen_draws(fit$draws)$ess, c("x[1]", "x[2]")))
  expect_identical(attr(x, "max_violation"), fit$max_violation)
  set.seed(21)
  bulk <- rtmvn(300, c(0, 1), S, lower = c(0, -Inf), upper = c(Inf, 1), burnin = 50, ess = "bulk", method = "chain")
  expect_equal(unname(attr(bulk, "ess")[2]), posterior::ess_bulk(fit$draws[, 1, 2]))
  set.seed(21)
  none <- rtmvn(300, c(0, 1), S, lower = c(0, -Inf), upper = c(Inf, 1), burnin = 50, ess = "none", method = "chain")
  expect_null(attr(none, "ess"))
  expect_identical(unname(none[, 2]), unname(fit$draws[, 1, 2]))
  expect_error(rtmvn(10, c(0, 1), S, ess = "all"), "`ess` must be \"screen\", \"bulk\" or \"none\", not the string \"all\"")
  expect_error(rtmvn(10, c(0, 1), S, ess = NA), "`ess` must be")
})
