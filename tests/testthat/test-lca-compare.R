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

test_that("CAIC, AWE and the entropy follow their formulas", {
  fits <- lapply(1:3, function(k) {
    lca(cbind(A, B, C, D) ~ 1, stouffer_toby, k, seed = 1, nthread = 1,
        se = FALSE)
  })
  table <- lca_compare(fits)
  ll <- vapply(fits, function(fit) as.numeric(logLik(fit)), 1)
  npar <- vapply(fits, function(fit) attr(logLik(fit), "df"), 1)
  n <- 216
  expect_equal(table$CAIC, -2 * ll + npar * (log(n) + 1))
  expect_equal(table$AWE, -2 * ll + 2 * npar * (log(n) + 1.5))
  entropy <- vapply(fits[2:3], function(fit) {
    p <- fit$posterior
    p <- p[p > 0]
    1 - sum(-p * log(p)) / (n * log(fit$nclass))
  }, 1)
  expect_equal(table$entropy[2:3], entropy)
  expect_equal(table$smallest,
               vapply(fits, function(fit) min(fit$share), 1))
})
