# Likelihood ratio tests between fits: anova() and the Lo-Mendell-Rubin
# adjusted test.

# The printed object on one line, so that a phrase the notes wrap over
# lines is still found.
printed <- function(x) {
  gsub("\\s+", " ", paste(capture.output(print(x)), collapse = " "))
}

st_fits <- function() {
  lapply(stats::setNames(1:3, c("one", "two", "three")), function(k) {
    lca(cbind(A, B, C, D) ~ 1, stouffer_toby, k, seed = 1, nthread = 1,
        se = FALSE)
  })
}

test_that("fits differing in classes get no chi-squared p-value by default", {
  fits <- st_fits()
  # Given out of order, they are listed by their number of parameters.
  table <- anova(fits$three, fits$one, fits$two)
  expect_s3_class(table, "anova")
  ll <- unname(vapply(fits, function(fit) fit$loglik, 1))
  expect_identical(table$nclass, 1:3)
  expect_identical(table$npar, c(4L, 9L, 14L))
  expect_equal(table$logLik, ll)
  expect_equal(table$LR, c(NA, 2 * (ll[2] - ll[1]), 2 * (ll[3] - ll[2])))
  expect_equal(table$Df, c(NA, 5, 5))
  expect_equal(table$BIC, -2 * ll + log(216) * c(4, 9, 14))
  expect_true(all(is.na(table$`Pr(>LR)`)))
  output <- printed(table)
  expect_match(output, "no chi-squared distribution")
  expect_match(output, "test = \"BLRT\"")
  expect_match(output, "Model 1: lca\\(")
})

test_that("the LMR test adjusts the likelihood ratio by 1 + 1 / (d log n)", {
  fits <- st_fits()
  lr <- 2 * (fits$two$loglik - fits$one$loglik)
  d <- 9 - 4
  adjusted <- lr / (1 + 1 / (d * log(216)))
  lmr <- lca_lmr(fits$one, fits$two)
  expect_equal(lmr$statistic, lr)
  expect_equal(lmr$adjusted, adjusted)
  expect_identical(lmr$df, 5L)
  expect_equal(lmr$p_value, pchisq(adjusted, 5, lower.tail = FALSE))
  expect_output(print(lmr), "adjusted LR")
  table <- anova(fits$one, fits$two, fits$three, test = "LMR")
  expect_equal(table$LR[2], adjusted)
  expect_equal(table$`Pr(>LR)`[2], lmr$p_value)
  expect_equal(table$`Pr(>LR)`[3], lca_lmr(fits$two, fits$three)$p_value)
})

test_that("the BLRT of anova() is lca_blrt() with the same settings", {
  fits <- st_fits()
  table <- anova(fits$one, fits$two, test = "BLRT", nboot = 12, nrep = 2,
                 seed = 4, nthread = 1)
  boot <- lca_blrt(fits$one, fits$two, nboot = 12, nrep = 2, seed = 4,
                   nthread = 1)
  expect_equal(table$`Pr(>LR)`[2], boot$p_value)
  expect_match(printed(table), "bootstrap likelihood ratio test, 12 samples")
})

test_that("fits nested by covariates are tested against chi-squared", {
  set.seed(2)
  survey <- stouffer_toby
  survey$age <- round(runif(nrow(survey), 20, 70))
  survey$group <- factor(sample(c("a", "b", "c"), nrow(survey), TRUE))
  fit <- function(formula, k) {
    lca(formula, survey, k, seed = 1, nthread = 1, se = FALSE)
  }
  base <- fit(cbind(A, B, C, D) ~ 1, 2)
  age <- fit(cbind(A, B, C, D) ~ age, 2)
  both <- fit(cbind(A, B, C, D) ~ age + group, 2)
  table <- anova(base, age, both, test = "LMR")
  lr <- c(2 * (age$loglik - base$loglik), 2 * (both$loglik - age$loglik))
  expect_equal(table$LR[2:3], lr)
  expect_equal(table$Df[2:3], c(1, 2))
  expect_equal(table$`Pr(>LR)`[2:3],
               pchisq(lr, c(1, 2), lower.tail = FALSE))
  expect_match(printed(table), "nested by covariates")
  # Classes and covariates both different: no test.
  three <- fit(cbind(A, B, C, D) ~ 1, 3)
  mixed <- anova(age, three)
  expect_true(is.na(mixed$`Pr(>LR)`[2]))
  expect_match(printed(mixed), "not nested")
  expect_error(lca_lmr(age, three), "same covariates")
  # The same model twice: nothing to test.
  same <- anova(base, base)
  expect_true(is.na(same$`Pr(>LR)`[2]))
  expect_match(printed(same), "as many parameters in both")
})

test_that("anova() and lca_lmr() refuse what they cannot compare", {
  fits <- st_fits()
  expect_error(anova(fits$one), "two or more fits")
  expect_error(anova(fits$one, fits$two, test = "chisq"), "`test` must be")
  expect_error(anova(fits$one, mixed_fit()), "not fitted to the same items")
  expect_error(lca_lmr(fits$two, fits$one), "more classes than `fit_null`")
  expect_error(lca_lmr(fits$one, mixed_fit()), "same items and observations")
  # A larger model whose fit is worse than the smaller one's is a local
  # maximum: said, not hidden.
  poor <- fits$two
  poor$loglik <- fits$one$loglik - 1
  expect_warning(lca_lmr(fits$one, poor), "refit it with more repetitions")
  expect_match(printed(anova(fits$one, poor)), "lower log-likelihood")
})
