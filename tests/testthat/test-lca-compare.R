# The comparison table of several fits.

test_that("the table lists each fit's criteria under its name", {
  probs <- list(colour = rbind(c(0.4, 0.3, 0.3)), agree = rbind(c(0.5, 0.5)),
                score = rbind(c(0.3, 0.3, 0.4)))
  one <- hand_fit(cbind(colour, agree, score) ~ 1, mixed_answers(),
                  share = 1, probs = probs)
  two <- mixed_fit()
  table <- lca_compare(one, second = two)
  expect_identical(rownames(table), c("one", "second"))
  expect_identical(table$nclass, 1:2)
  # 1 class: 2 + 1 + 2 = 5 probabilities; 2 classes: 1 share + 10.
  expect_identical(table$npar, c(5L, 11L))
  expect_equal(table$BIC, -2 * c(one$loglik, two$loglik) + log(8) * c(5, 11))
  expect_equal(table$smallest, c(1, 0.4))
  expect_true(is.na(table$entropy[1]))
  listed <- lca_compare(list(one, two))
  expect_identical(rownames(listed), c("fit1", "fit2"))
  expect_equal(listed$AIC, table$AIC)
})
