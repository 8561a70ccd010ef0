# The chains of the front end for fixed seeds and given starts, stored when
# they were first right: how the native routine is driven may change, the
# chains it produces may not.

test_that("fixed seeds and given starts give the stored draws, states and streams", {
  for (method in c("gibbs", "hmc")) {
    stored <- readRDS(test_path("fixtures", sprintf("draws-%s.rds", method)))
    runs <- without_mixing_warnings(fixture_runs(method))
    expect_identical(names(runs), names(stored))
    for (name in names(stored)) {
      for (field in names(stored[[name]])) {
        expect_identical(runs[[name]][[field]], stored[[name]][[field]],
                         label = paste0(method, ", ", name, ": ", field))
      }
    }
  }
})
