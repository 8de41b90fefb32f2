# The shipped role-conflict data hold the published pattern counts.

test_that("stouffer_toby has the 16 published pattern counts", {
  expect_identical(dim(stouffer_toby), c(216L, 4L))
  expect_identical(names(stouffer_toby), c("A", "B", "C", "D"))
  for (item in stouffer_toby) {
    expect_identical(levels(item), c("universalistic", "particularistic"))
  }
  # Stouffer and Toby (1951), as tabulated by Goodman (1974); 1 = "+".
  published <- c(`1111` = 42, `1112` = 23, `1121` = 6, `1122` = 25,
                 `1211` = 6, `1212` = 24, `1221` = 7, `1222` = 38,
                 `2111` = 1, `2112` = 4, `2121` = 1, `2122` = 6,
                 `2211` = 2, `2212` = 9, `2221` = 2, `2222` = 20)
  patterns <- do.call(paste0, lapply(stouffer_toby, as.integer))
  counts <- table(patterns)
  expect_equal(as.vector(counts[names(published)]), unname(published))
  expect_identical(sum(counts), 216L)
})
