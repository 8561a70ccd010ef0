# What plot() shows of a fit: which variables, which kinds, and what the
# page says about them.

# A fit of d independent variables, in which chain 2 of x[5] is four times
# as wide as the others (the largest R-hat, about 1.24, through the folded
# draws; its bulk ESS stays near 1,200) and x[7] is an AR(1) of coefficient
# 0.9 in every chain (the smallest bulk ESS, about 50; R-hat about 1.05).
planted_fit <- function(d, n = 400, chains = 3) {
  s <- tmvn_sampler(rep(0, d), diag(d), lower = rep(-50, d))
  set.seed(11)
  fit <- without_mixing_warnings(tmvn_draw(s, n = n, chains = chains, method = "gibbs"))
  fit$draws[, , ] <- rnorm(n * chains * d)
  fit$draws[, 2, 5] <- 4 * fit$draws[, 2, 5]
  fit$draws[, , 7] <- apply(matrix(rnorm(n * chains), n), 2, function(e) {
    as.vector(stats::filter(e, 0.9, "recursive"))
  })
  fit
}

# The pages plot() draws into an uncompressed PDF, and the text on them.
drawn <- function(fit, ...) {
  file <- tempfile(fileext = ".pdf")
  on.exit(unlink(file))
  grDevices::pdf(file, compress = FALSE, useKerning = FALSE)
  result <- tryCatch(plot(fit, ...), finally = grDevices::dev.off())
  lines <- readLines(file, warn = FALSE)
  text <- regmatches(lines, regexpr("\\((.*)\\) Tj", lines))
  text <- gsub("\\\\([()\\\\])", "\\1", substr(text, 2, nchar(text) - 4))
  list(pages = length(grep("/Type /Page\\b", lines)), text = text, result = result)
}

test_that("by default plot() shows the variables print() ranks worst, and says why", {
  for (d in c(8, 30)) {  # every variable ranked; a screen first
    fit <- planted_fit(d)
    printed <- utils::capture.output(print(fit))
    expect_match(printed, "worst R-hat [0-9.]+ \\(x\\[5\\]\\); smallest bulk ESS [0-9,]+ \\(x\\[7\\]\\)",
                 all = FALSE, label = paste("print at d =", d))
    page <- drawn(fit, type = "trace")
    expect_identical(page$pages, 1L)
    panels <- page$text[page$text %in% sprintf("x[%d]", seq_len(d))]
    expect_identical(panels[1:2], c("x[5]", "x[7]"), label = paste("panels at d =", d))
    expect_length(panels, 4)
    expect_true(any(grepl(sprintf("The 4 of %d variables that print() ranks worst", d), page$text,
                          fixed = TRUE)), label = paste("title at d =", d))
    expect_true(any(grepl("^R-hat: x\\[5\\] [0-9.]+.*; bulk ESS: x\\[7\\] [0-9]+", page$text)),
                label = paste("figures at d =", d))
  }
  # Named variables are shown as named, without a reason.
  page <- drawn(planted_fit(8), variables = c("x[2]", "x[1]"), type = "trace")
  expect_identical(page$text[page$text %in% c("x[1]", "x[2]")], c("x[2]", "x[1]"))
  expect_false(any(grepl("ranks worst", page$text)))
  # Four variables or fewer are all shown.
  page <- drawn(small_fit(d = 3), type = "trace")
  expect_identical(page$text[page$text %in% c("x[1]", "x[2]", "x[3]")], c("x[1]", "x[2]", "x[3]"))
  expect_true(any(grepl("^All 3 variables\\. Largest R-hat: x\\[[1-3]\\]", page$text)))
})

test_that("every kind draws, one page per four variables, leaving the device as it was", {
  cases <- list(
    "three chains" = list(fit = small_fit(d = 6, n = 300, chains = 3), pages = 2L),
    "one chain" = list(fit = small_fit(d = 2, n = 50, chains = 1), pages = 1L),
    "more chains than columns" = list(fit = small_fit(d = 2, n = 50, chains = 7), pages = 1L),
    "four draws" = list(fit = small_fit(d = 2, n = 4, chains = 2), pages = 1L)
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  before <- graphics::par(c("mar", "oma", "mfrow", "cex"))
  for (name in names(cases)) {
    for (type in c("trace", "rank", "acf", "pairs")) {
      fit <- cases[[name]]$fit
      variables <- seq_len(dim(fit$draws)[3])
      expect_identical(plot(fit, variables = variables, type = type), fit,
                       label = paste(type, "of", name))
      expect_identical(graphics::par(c("mar", "oma", "mfrow", "cex")), before,
                       label = paste("par after", type, "of", name))
    }
  }
  expect_identical(drawn(cases[["three chains"]]$fit, variables = 1:6,
                         type = c("acf", "rank", "trace"))$pages, 6L)
  expect_identical(drawn(cases[["three chains"]]$fit)$pages, 2L)  # traces of four, then pairs
  # A variable that never moves has no autocorrelation; its panel says so.
  fit <- small_fit(d = 2, n = 50)
  fit$draws[, , 2] <- 1
  expect_true("never moves" %in% drawn(fit, type = "acf")$text)
})

test_that("a thinned trace says how many draws it shows and how correlated they are", {
  fit <- planted_fit(8, n = 5000, chains = 2)
  text <- drawn(fit, variables = c("x[7]", "x[1]"), type = "trace")$text
  note <- grep("^iteration: every 5th of 5,000 draws a chain shown; neighbouring draws correlate up to",
               text, value = TRUE)
  expect_length(note, 1)
  # x[7] is an AR(1) of coefficient 0.9: its neighbours' correlation.
  expect_equal(as.numeric(sub(".*up to ([0-9.]+) .*", "\\1", note)), 0.9, tolerance = 0.02)
  expect_match(note, "type = \"acf\"", fixed = TRUE)
  expect_true("iteration" %in% drawn(small_fit(n = 1000), type = "trace")$text)
  expect_true("every 3rd of 5,000 draws a chain shown" %in%
                drawn(fit, variables = 1:2, type = "pairs")$text)
})

test_that("plot() refuses bad input before drawing anything, naming the argument", {
  fit <- small_fit()
  updated <- tmvn_update(fit, mean = c(0.5, 0.5, 0.5))
  cases <- list(
    list(fit, list(type = "density"), "`type` must be one or more of \"trace\", \"rank\", \"acf\" and \"pairs\", not the string \"density\""),
    list(fit, list(type = c("trace", NA)), "`type` must be one or more of"),
    list(fit, list(type = 1), "`type` must be one or more of"),
    list(fit, list(variables = "y"), "`variables` names \"y\", not among the fit's variables \\(x\\[1\\]"),
    list(fit, list(variables = 4), "`variables` must be indices from 1 to 3"),
    list(small_fit(n = 3), list(type = "acf"), "`type = \"acf\"` needs at least 4 draws a chain; `x` has 3"),
    list(updated, list(), "`x` holds no draws: tmvn_update\\(\\) dropped them.*tmvn_continue\\(\\)"),
    list(empty_fit(), list(), "`x` holds no draws: it was interrupted")
  )
  for (case in cases) {
    file <- tempfile(fileext = ".pdf")
    grDevices::pdf(file)
    expect_error(do.call(plot, c(list(case[[1]]), case[[2]])), case[[3]], label = case[[3]])
    grDevices::dev.off()
    expect_length(grep("/Type /Page\\b", readLines(file, warn = FALSE)), 0)
    unlink(file)
  }
})

test_that("bayesplot draws a fit's draws array", {
  skip_if_not_installed("bayesplot")
  draws <- posterior::as_draws_array(small_fit(n = 100, chains = 3))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (picture in list(bayesplot::mcmc_trace(draws, pars = c("x[1]", "x[2]")),
                       bayesplot::mcmc_rank_hist(draws, pars = "x[1]"),
                       bayesplot::mcmc_acf(draws, pars = "x[3]"))) {
    expect_s3_class(picture, "ggplot")
    expect_silent(print(picture))
  }
})
