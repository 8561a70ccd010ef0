# What users do with a fit: print, summary, conversions and plots.

test_that("the rank-normalised R-hat and bulk ESS are posterior's", {
  set.seed(3)
  walk <- matrix(cumsum(rnorm(1001)), 1001, 1)
  cases <- list(
    "four iid chains" = matrix(rnorm(400), 100),
    "one slow chain, odd length" = walk,
    "ties" = matrix(round(rnorm(90)), 45),
    "two chains apart" = matrix(c(rnorm(50), rnorm(50, 3)), 50),
    "alternating (negative autocorrelation)" = matrix(rep(c(1, -1), 50) + rnorm(100, sd = 0.1), 50),
    "chains of 7" = matrix(rnorm(28), 7),
    "constant" = matrix(0.5, 20, 2)
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    expect_equal(talvenor:::rank_rhat(x), posterior::rhat(x), tolerance = 1e-12, label = name)
    expect_equal(talvenor:::bulk_ess(x), suppressWarnings(posterior::ess_bulk(x)),
                 tolerance = 1e-12, label = name)
  }
})

test_that("the quick screen is the classic split R-hat and a batch-means ESS", {
  fit <- small_fit(d = 4, n = 301, chains = 3)
  screen <- talvenor:::screen_draws(fit$draws)
  n <- 301
  batch <- floor(sqrt(n))
  for (v in 1:4) {
    x <- fit$draws[, , v]
    expect_equal(screen$rhat[v], posterior::rhat_basic(x), tolerance = 1e-12)
    used <- x[seq_len((n %/% batch) * batch), , drop = FALSE]
    means <- apply(used, 2, function(y) colMeans(matrix(y, batch)))
    ess <- sum(nrow(used) * apply(used, 2, var) / (batch * apply(means, 2, var)))
    expect_equal(screen$ess[v], ess, tolerance = 1e-12)
  }
  frozen <- fit$draws
  frozen[, , 2] <- 1
  expect_true(is.na(talvenor:::screen_draws(frozen)$rhat[2]))
})

test_that("print() names the worst variable, screened or not", {
  for (d in c(3, 12)) {
    fit <- small_fit(d = d, n = 400, chains = 4)
    fit$draws[, 2, d - 1] <- fit$draws[, 2, d - 1] + 3   # one chain off on one variable
    out <- capture.output(print(fit))
    expect_match(out[4], sprintf("worst R-hat [0-9.]+ \\(x\\[%d\\]\\)", d - 1))
    expect_equal(any(grepl("quick screen of all 12", out)), d == 12)
    expect_match(out[length(out)], "draw more with tmvn_continue")
  }
  # Chains of equal means but unequal spreads, which only the folded draws
  # tell apart (one chain's narrowed, which keeps its draws in the region).
  fit <- small_fit(d = 12, n = 400, chains = 4)
  m <- mean(fit$draws[, , 5])
  fit$draws[, 1, 5] <- m + (fit$draws[, 1, 5] - m) / 2.5
  expect_match(capture.output(print(fit))[4], "worst R-hat [0-9.]+ \\(x\\[5\\]\\)")
  # Chains too long to rank: the screen's own figures, said so.
  old <- options(talvenor.ranked_draws = 100)
  on.exit(options(old))
  out <- capture.output(print(fit))
  expect_match(out[4], "worst R-hat [0-9.]+ \\(x\\[5\\]\\)")
  expect_match(out[5], "classic split R-hat and batch-means ESS of all 12 variables")
  options(old)
  expect_match(capture.output(print(small_fit(n = 1)))[1], "2 chains x 1 draw \\(")
  out <- capture.output(print(empty_fit()))
  expect_match(out[1], "0 chains x 0 draws")
  expect_match(out[4], "interrupted before the first draw: no draws")
})

test_that("summary() is posterior's summary of the same draws, in plain columns", {
  fit <- small_fit()
  x <- posterior::as_draws_array(fit)
  # posterior's columns without their printing classes.
  plain <- function(table) {
    data.frame(lapply(table, function(x) if (is.numeric(x)) as.vector(unclass(x)) else x),
               check.names = FALSE)
  }
  expected <- posterior::summarise_draws(x, "mean", "sd",
                                         ~ posterior::quantile2(.x, probs = c(0.05, 0.5, 0.95)),
                                         "rhat", "ess_bulk", "ess_tail")
  expect_equal(as.data.frame(summary(fit)), plain(expected))
  expect_equal(as.data.frame(summary(fit, "mean", "rhat")),
               plain(posterior::summarise_draws(x, "mean", "rhat")))
  expect_error(summary(empty_fit()), "`object` holds no draws")
})

test_that("as.data.frame() is the tidy form posterior names", {
  fit <- small_fit(n = 5, chains = 3)
  df <- as.data.frame(fit)
  expect_named(df, c(".chain", ".iteration", ".draw", "x[1]", "x[2]", "x[3]"))
  expected <- as.data.frame(posterior::as_draws_df(posterior::as_draws_array(fit)))
  for (column in names(df)) expect_equal(df[[column]], as.vector(expected[[column]]), label = column)
  expect_s3_class(posterior::as_draws_df(fit), "draws_df")
  expect_identical(nrow(as.data.frame(empty_fit())), 0L)
  s <- tmvn_sampler(c(.chain = 0, b = 0), diag(2), lower = c(0, 0))
  set.seed(1)
  expect_error(as.data.frame(tmvn_draw(s, 5, chains = 2)), "a variable is named `.chain`")
})

test_that("plot() draws one page per kind, of the variables asked for by name or index", {
  fit <- small_fit(d = 6, n = 3000, chains = 3)
  pages <- function(...) {
    file <- tempfile(fileext = ".pdf")
    grDevices::pdf(file)
    on.exit(unlink(file))
    before <- graphics::par("mar")
    plot(fit, ...)
    expect_identical(graphics::par("mar"), before)
    grDevices::dev.off()
    length(grep("/Type /Page\\b", readLines(file, warn = FALSE)))
  }
  expect_identical(pages(), 2L)                               # traces of four, then pairs
  expect_identical(pages(variables = 1:6, type = "trace"), 2L)  # four a page
  expect_identical(pages(variables = c("x[2]", "x[5]"), type = "pairs"), 1L)
  expect_identical(pages(variables = 3), 1L)                  # no pairs of one variable
})

test_that("plot() refuses what it cannot draw, naming the argument", {
  fit <- small_fit()
  cases <- list(
    list(list(variables = 0), "`variables` must be indices from 1 to 3"),
    list(list(variables = 2.5), "not 2.5"),
    list(list(variables = c("x[10]", "x[50]")), "`variables` names \"x\\[10\\]\", \"x\\[50\\]\", not among"),
    list(list(variables = NA), "`variables` must be variable names or indices"),
    list(list(variables = list(1)), "`variables` must be variable names or indices"),
    list(list(variables = character()), "at least one variable"),
    list(list(variables = c(1, 1)), "must not name a variable twice"),
    list(list(type = "histogram"), "`type` must be one or more of \"trace\", \"rank\", \"acf\" and \"pairs\""),
    list(list(type = "pairs", variables = 1), "`type = \"pairs\"` needs at least two"),
    list(list(ask = NA), "`ask` must be TRUE or FALSE")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases) {
    expect_error(do.call(plot, c(list(fit), case[[1]])), case[[2]], label = case[[2]])
  }
  expect_error(plot(empty_fit()), "`x` holds no draws")
})

test_that("coda and posterior take a fit as they take its draws", {
  fit <- small_fit(d = 3, n = 50, chains = 2)
  one <- small_fit(d = 3, n = 50, chains = 1)
  expect_s3_class(coda::as.mcmc(fit), "mcmc.list")
  expect_s3_class(coda::as.mcmc(one), "mcmc")
  expect_identical(unclass(coda::as.mcmc(one))[, "x[2]"], one$draws[, 1, "x[2]"])
  expect_equal(coda::effectiveSize(one), coda::effectiveSize(coda::as.mcmc(one)))
  expect_identical(posterior::variables(fit), c("x[1]", "x[2]", "x[3]"))
  expect_identical(c(posterior::ndraws(fit), posterior::nchains(fit), posterior::niterations(fit),
                     posterior::nvariables(fit)), c(100L, 2L, 50L, 3L))
  part <- posterior::subset_draws(fit, variable = "x[2]", chain = 2)
  expect_identical(unname(c(unclass(part))), unname(fit$draws[, 2, "x[2]"]))
})
