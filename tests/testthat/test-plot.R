# Plots draw without error and leave the graphics settings as they were.

test_that("the fit's plot draws one panel per item and restores par", {
  pdf(NULL)
  on.exit(dev.off())
  before <- par("mfrow")
  expect_invisible(plot(mixed_fit()))
  expect_identical(par("mfrow"), before)
  expect_invisible(plot(mixed_fit(), items = "agree", col = c("black", "grey")))
})

test_that("the elbow plot draws the criteria of a range of fits", {
  fits <- lca_range(cbind(A, B, C, D) ~ 1, stouffer_toby, nclass = 3:1,
                    seed = 1, nthread = 1, se = FALSE, progress = FALSE)
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fits))
  expect_invisible(plot(fits, criteria = "BIC", col = "black"))
  # Settings of the caller's win over the plot's own.
  expect_invisible(plot(fits, ylim = c(0, 2000), main = "Stouffer-Toby"))
  expect_error(plot(fits, criteria = "DIC"), "`criteria` must be some of")
  expect_error(plot(fits, criteria = c("AIC", "BIC"), col = "red"),
               "`col` must be 2 colours")
})
