library(testthat)
library(Quillon)

test_check("Quillon")
