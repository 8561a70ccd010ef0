test_that("the shared library exports exactly the two entry points", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  path <- getLoadedDLLs()[["talvenor"]][["path"]]
  out <- system2(nm, c("-D", "--defined-only", shQuote(path)), stdout = TRUE)
  symbols <- sort(sub(".* ", "", out))
  expect_identical(setdiff(symbols, c("_init", "_fini")),
                   c("gibbs_step", "sample_truncnorm_white"))
})
