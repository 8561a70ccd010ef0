# The stored outputs also depend on R's own pnorm, qnorm, exp and log, which
# can differ in the last bit between C libraries and CPUs (glibc picks its
# code by the CPU's features; valgrind's emulated CPU picks other code): a
# mismatch on another platform is to be read with that in mind. The plain R
# sampler of test-white-exact.R has no such dependence.

test_that("fixed seeds reproduce the stored outputs bit for bit", {
  golden <- read_golden(test_path("fixtures", "golden-white.txt"))
  problems <- golden_problems()
  for (name in names(problems)) {
    g <- problems[[name]]
    got <- run_problem(g$p, g$burnin, g$n, seed = golden_seed)
    for (field in c("state", "constraint_values", "samples")) {
      key <- paste0(name, ": ", field)
      expect_identical(got[[field]], golden[[key]], label = key)
    }
  }
})
