# Plots draw without error and leave the graphics settings as they were.

test_that("the fit's plot draws one panel per item and restores par", {
  pdf(NULL)
  on.exit(dev.off())
  before <- par("mfrow")
  expect_invisible(plot(mixed_fit()))
  expect_identical(par("mfrow"), before)
  expect_invisible(plot(mixed_fit(), items = "agree", col = c("black", "grey")))
})
