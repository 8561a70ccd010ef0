# Warnings of poor mixing from tmvn_draw(), tmvn_continue() and rtmvn(), and
# summary()'s plain table.

# Coordinate moves on a correlation of 0.99 crawl: R-hat near 1.5.
crawling <- function() {
  tmvn_sampler(mean = c(a = 0, b = 0), sigma = ar1(2, 0.99), lower = c(-1, -1),
               directions = "coordinate")
}
mixing_warnings <- function(code) {
  caught <- list()
  withCallingHandlers(code, talvenor_mixing_warning = function(w) {
    caught[[length(caught) + 1]] <<- w
    invokeRestart("muffleWarning")
  })
  caught
}

test_that("a fit that has not mixed is warned of, once a call, naming its worst variables", {
  set.seed(1)
  caught <- mixing_warnings(fit <- tmvn_draw(crawling(), n = 200, burnin = 10, method = "gibbs"))
  expect_length(caught, 1)
  screen <- talvenor:::screen_draws(fit$draws)
  worst <- c("a", "b")[which.max(screen$rhat)]
  message <- conditionMessage(caught[[1]])
  expect_match(message, sprintf("R-hat %.3f \\(%s\\)", max(screen$rhat), worst))
  expect_match(message, sprintf("ESS %d \\(%s\\)", round(min(screen$ess)), c("a", "b")[which.min(screen$ess)]))
  expect_match(message, "below 400 \\(100 a chain\\)")
  expect_match(message, "tmvn_continue\\(\\), or try other `directions`")
  expect_s3_class(caught[[1]], c("talvenor_mixing_warning", "warning", "condition"), exact = TRUE)
  expect_null(conditionCall(caught[[1]]))
  # A continuation is judged on every draw the fit holds.
  caught <- mixing_warnings(more <- tmvn_continue(fit, 50))
  expect_length(caught, 1)
  expect_match(conditionMessage(caught[[1]]), "quick screen of 250 draws a chain")
  # HMC's advice, and one chain's bar.
  set.seed(2)
  s <- tmvn_sampler(mean = c(0, 0), sigma = diag(2), lower = c(0, 0))
  caught <- mixing_warnings(tmvn_draw(s, n = 30, chains = 1, method = "hmc"))
  expect_length(caught, 1)
  expect_match(conditionMessage(caught[[1]]), "ESS [0-9]+ \\([^)]*\\)(, [0-9]+ \\([^)]*\\))? below 100, ")
  expect_match(conditionMessage(caught[[1]]), "tmvn_continue\\(\\), or try method = \"gibbs\"")
})

test_that("many variables that miss the bars are named three at a time", {
  d <- 8
  s <- tmvn_sampler(mean = double(d), sigma = ar1(d, 0.99), lower = rep(-1, d), directions = "coordinate")
  set.seed(3)
  caught <- mixing_warnings(tmvn_draw(s, n = 100, burnin = 10, chains = 2, method = "gibbs"))
  expect_length(caught, 1)
  expect_match(conditionMessage(caught[[1]]), "R-hat( [0-9.]+ \\(x\\[[0-9]\\]\\),){2} [0-9.]+ \\(x\\[[0-9]\\]\\) and [1-5] more")
})

test_that("a fit that has mixed is not warned of", {
  # Independent variables: coordinate moves draw them exactly.
  s <- tmvn_sampler(mean = c(0, 0), sigma = diag(2), lower = c(-1, -1), directions = "coordinate")
  set.seed(4)
  expect_no_warning(fit <- tmvn_draw(s, n = 1000, method = "gibbs"))
  expect_no_warning(tmvn_continue(fit, 500))
  # print() gives the warning's verdict.
  expect_no_match(paste(utils::capture.output(print(fit)), collapse = "\n"), "not mixed enough")
  set.seed(1)
  poor <- without_mixing_warnings(tmvn_draw(crawling(), n = 200, burnin = 10, method = "gibbs"))
  expect_match(paste(utils::capture.output(print(poor)), collapse = "\n"), "not mixed enough")
  # A variable pinned by lower == upper jitters by rounding only.
  pinned <- tmvn_sampler(c(0, 0, 0), ar1(3, 0.5), lower = c(0, 0.3, -Inf), upper = c(Inf, 0.3, 1))
  set.seed(115)
  expect_no_warning(tmvn_draw(pinned, n = 3000, chains = 4, method = "hmc"))
})

test_that("the bars allow for chance across many variables, and still see chains that disagree", {
  # Independent draws of one chain in 1000 variables: split R-hats above
  # 1.01 in most such runs, by chance alone.
  set.seed(7)
  draws <- array(rnorm(1000 * 1000), c(1000, 1, 1000))
  screen <- talvenor:::screen_draws(draws)
  expect_gt(max(screen$rhat), 1.01)
  missed <- talvenor:::missed_bars(screen$rhat, screen$ess, 1, 1000)
  expect_length(c(missed$rhat, missed$ess), 0)
  # Two chains, one of them off by half a standard deviation in one
  # variable of the 1000.
  draws <- array(rnorm(1000 * 2 * 1000), c(1000, 2, 1000))
  draws[, 1, 7] <- draws[, 1, 7] + 0.5
  screen <- talvenor:::screen_draws(draws)
  expect_identical(talvenor:::missed_bars(screen$rhat, screen$ess, 2, 1000)$rhat, 7L)
  # A chain too short to show an ESS of 100 is held to the plain bar.
  expect_identical(talvenor:::mixing_bars(60, 30, 1, 2)$ess, 100)
})

test_that("a Gibbs-within-Gibbs loop of one draw a call is never warned, nor screened", {
  set.seed(5)
  fit <- tmvn_draw(crawling(), n = 1, burnin = 0, chains = 4, method = "gibbs")
  screened <- 0
  untraced <- function() suppressMessages(untrace(talvenor:::screen_draws, where = asNamespace("talvenor")))
  suppressMessages(trace(talvenor:::screen_draws, function() screened <<- screened + 1, print = FALSE,
                         where = asNamespace("talvenor")))
  on.exit(untraced())
  expect_no_warning(for (i in 1:200) fit <- tmvn_continue(tmvn_update(fit, mean = c(0, i / 200)), n = 1))
  # A fit that grows by one draw a call is judged from 20 draws on, and
  # again when it passes a power of two: at 20 and 32 draws of 2 to 40.
  caught <- mixing_warnings(for (i in 1:39) fit <- tmvn_continue(fit, n = 1))
  expect_identical(screened, 2)
  expect_gte(length(caught), 1)
  untraced()
  on.exit()
  # Too short to judge, however poorly mixed.
  set.seed(6)
  expect_no_warning(tmvn_draw(crawling(), n = 19, burnin = 0, method = "gibbs"))
})

test_that("the option and the class silence the warning", {
  draw <- function() {
    set.seed(1)
    tmvn_draw(crawling(), n = 200, burnin = 10, method = "gibbs")
  }
  old <- options(talvenor.warn_mixing = FALSE)
  on.exit(options(old))
  expect_no_warning(fit <- draw())
  expect_no_warning(tmvn_continue(fit, 50))
  options(talvenor.warn_mixing = TRUE)
  expect_warning(draw(), class = "talvenor_mixing_warning")
  options(talvenor.warn_mixing = "no")
  expect_error(draw(), "option `talvenor.warn_mixing` must be TRUE or FALSE, not the string \"no\"")
  options(old)
  skip_if(getRversion() < "4.0.0", "suppressWarnings() takes `classes` from R 4.0.0 on")
  expect_no_warning(suppressWarnings(draw(), classes = "talvenor_mixing_warning"))
  # Other warnings still come through.
  expect_warning(suppressWarnings(tmvn_draw(crawling(), n = 200, burnin = 10, method = "gibbs",
                                            memory_limit = 1e9),
                                  classes = "talvenor_mixing_warning"),
                 "`memory_limit` is no longer used")
})

test_that("rtmvn() says when its draws are strongly correlated, and only then", {
  # A t of 0.3 degrees of freedom: its scale mixes slowly under Gibbs (an
  # ESS near 5% of the draws).
  set.seed(1)
  args <- list(1000, mean = double(30), sigma = diag(30), lower = double(30), df = 0.3,
               method = "gibbs", burnin = 100)
  caught <- mixing_warnings(x <- do.call(rtmvn, args))
  expect_length(caught, 1)
  expect_s3_class(caught[[1]], "talvenor_correlated_warning")
  ess <- attr(x, "ess")
  expect_lt(min(ess), 100)
  expect_match(conditionMessage(caught[[1]]),
               sprintf("the ESS of %s is %d of 1,000 draws", names(ess)[which.min(ess)], round(min(ess))),
               fixed = TRUE)
  set.seed(1)
  expect_no_warning(do.call(rtmvn, c(args[-1], list(n = 1000, ess = "none"))))
  old <- options(talvenor.warn_mixing = FALSE)
  on.exit(options(old))
  set.seed(1)
  expect_no_warning(do.call(rtmvn, args))
  options(old)
  # Nearly independent draws; and too few to judge.
  set.seed(2)
  expect_no_warning(rtmvn(1000, mean = c(0, 0), sigma = diag(2), lower = c(0, 0)))
  set.seed(2)
  expect_no_warning(rtmvn(19, mean = double(30), sigma = diag(30), lower = double(30), df = 0.3,
                          method = "gibbs"))
})

test_that("summary() has plain numeric columns that write.csv() and `[` take", {
  s <- tmvn_sampler(mean = c(a = 0, b = 0.5), sigma = ar1(2, 0.5), lower = c(-1, -1))
  set.seed(7)
  fit <- tmvn_draw(s, n = 500, chains = 2, method = "gibbs")
  table <- summary(fit)
  expect_s3_class(table, "data.frame")
  expect_named(table, c("variable", "mean", "sd", "q5", "q50", "q95", "rhat", "ess_bulk", "ess_tail"))
  expect_identical(table$variable, c("a", "b"))
  for (column in names(table)[-1]) expect_identical(class(table[[column]]), "numeric", label = column)
  file <- tempfile(fileext = ".csv")
  on.exit(unlink(file))
  write.csv(table, file, row.names = FALSE)
  back <- read.csv(file)
  expect_equal(back, as.data.frame(table), tolerance = 1e-14)
  expect_identical(class(as.data.frame(table)), "data.frame")
  expect_identical(table[2, "mean"], mean(fit$draws[, , 2]))
  expect_identical(table[table$variable == "b", ]$variable, "b")
  expect_identical(dim(table[, c("variable", "rhat")]), c(2L, 2L))
  # Printed rounded, R-hat to its third decimal; the object keeps every digit.
  out <- capture.output(print(table))
  expect_match(out[1], "variable +mean +sd +q5 +q50 +q95 +rhat +ess_bulk +ess_tail")
  expect_match(out[2], sprintf(" %.3f ", table$rhat[1]), fixed = TRUE)
  expect_match(out[2], sprintf(" %d ", round(table$ess_bulk[1])), fixed = TRUE)
  capture.output(expect_identical(print(table), table))
  expect_error(print(table, digits = 0), "`digits` must be at least 1")
  capture.output(print(table[, c("variable", "mean")]))
})
