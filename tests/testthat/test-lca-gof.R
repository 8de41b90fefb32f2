# Goodness of fit by response patterns, against a plain enumeration of
# every possible pattern.

# Expected counts of every possible pattern and the two statistics,
# following their definitions directly.
plain_gof <- function(codes, share, probs) {
  complete <- codes[stats::complete.cases(codes), , drop = FALSE]
  patterns <- as.matrix(expand.grid(lapply(probs, function(p) seq_len(ncol(p)))))
  probability <- plain_likelihood(patterns, probs) %*% share
  expected <- nrow(complete) * as.vector(probability)
  key <- function(m) apply(m, 1, paste, collapse = "-")
  observed <- as.vector(table(factor(key(complete), levels = key(patterns))))
  seen <- observed > 0
  list(g2 = 2 * sum(observed[seen] * log(observed[seen] / expected[seen])),
       chi2 = sum((observed - expected)^2 / expected))
}

test_that("G-squared, chi-squared and df follow their definitions", {
  fit <- mixed_fit()
  gof <- lca_gof(fit)
  codes <- sapply(mixed_answers()[c("colour", "agree", "score")], function(x) {
    match(as.character(x), unique(sort(as.character(x))))
  })
  codes[, "colour"] <- match(mixed_answers()$colour, c("red", "green", "blue"))
  expected <- plain_gof(codes, fit$share, fit$probs)
  expect_equal(gof$g2, expected$g2)
  expect_equal(gof$chi2, expected$chi2)
  # 3 x 2 x 3 patterns, less one, less 11 parameters.
  expect_identical(gof$df, 6)
  expect_equal(gof$g2_p, pchisq(expected$g2, 6, lower.tail = FALSE))
  # The row with a missing answer is left out.
  expect_identical(gof$ncomplete, 7)
})

test_that("the pattern table speaks the user's labels", {
  gof <- lca_gof(mixed_fit())
  expect_identical(names(gof$table),
                   c("colour", "agree", "score", "observed", "expected"))
  expect_identical(levels(gof$table$colour), c("red", "green", "blue"))
  row <- gof$table$colour == "red" & gof$table$agree == "TRUE" &
    gof$table$score == "3"
  # Rows 1 and 3 answer (red, TRUE, 3); expected 7 * (0.6 * 0.24 + 0.4 * 0.001).
  expect_identical(gof$table$observed[row], 2)
  expect_equal(gof$table$expected[row], 7 * (0.6 * 0.24 + 0.4 * 0.001))
  expect_output(print(gof), "G-squared")
})

test_that("summary reports the statistics, or why it does not", {
  s <- summary(mixed_fit())
  expect_equal(s$gof$g2, lca_gof(mixed_fit())$g2)
  data <- mixed_answers()
  fit_x <- hand_fit(cbind(colour, agree, score) ~ age, data, coef = matrix(c(0, 0.01), 2),
                    probs = list(colour = rbind(c(0.5, 0.3, 0.2), c(0.1, 0.2, 0.7)),
                                 agree = rbind(c(0.2, 0.8), c(0.9, 0.1)),
                                 score = rbind(c(0.1, 0.3, 0.6), c(0.7, 0.2, 0.1))))
  expect_output(print(summary(fit_x)), "without covariates only")
})
