library(testthat)
library(Rozuz)

test_check("Rozuz")
