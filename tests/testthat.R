library(testthat)
library(talvenor)

test_check("talvenor")
