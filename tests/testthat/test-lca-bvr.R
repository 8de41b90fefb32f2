# Bivariate residuals: each pair's two-way table against the model's.

# The reference: for every pair, the observed table from table() and the
# expected one by looping over the rows that answered both items, adding
# each row's model probability of every pair of answers.
plain_bvr <- function(fit, data) {
  items <- names(fit$probs)
  out <- list()
  for (a in seq_along(items)) {
    for (b in seq_along(items)) {
      if (a >= b) next
      pa <- fit$probs[[a]]
      pb <- fit$probs[[b]]
      xa <- factor(data[[items[a]]], levels = colnames(pa))
      xb <- factor(data[[items[b]]], levels = colnames(pb))
      observed <- unclass(table(xa, xb))
      expected <- matrix(0, ncol(pa), ncol(pb))
      for (r in seq_len(nrow(data))) {
        if (is.na(xa[r]) || is.na(xb[r])) next
        for (i in seq_len(ncol(pa))) {
          for (j in seq_len(ncol(pb))) {
            expected[i, j] <- expected[i, j] +
              sum(fit$prior[r, ] * pa[, i] * pb[, j])
          }
        }
      }
      df <- (ncol(pa) - 1) * (ncol(pb) - 1)
      out[[paste(items[a], items[b], sep = ":")]] <- list(
        observed = observed, expected = expected,
        bvr = sum((observed - expected)^2 / expected) / df)
    }
  }
  out
}

test_that("the residuals of a two-class fit of stouffer_toby follow the formula", {
  fit <- lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 2, seed = 1, nthread = 1,
             se = FALSE)
  bvr <- lca_bvr(fit)
  reference <- plain_bvr(fit, stouffer_toby)
  expect_s3_class(bvr, "lca_bvr")
  expect_identical(names(bvr$observed), names(reference))
  expect_identical(paste(bvr$table$item1, bvr$table$item2, sep = ":"),
                   names(reference))
  expect_equal(bvr$table$bvr, unname(vapply(reference, `[[`, 1, "bvr")))
  expect_identical(bvr$table$df, rep(1, 6))
  expect_identical(bvr$table$nobs, rep(216, 6))
  for (pair in names(reference)) {
    expect_equal(unname(bvr$observed[[pair]]), reference[[pair]]$observed,
                 ignore_attr = TRUE)
    expect_equal(unname(bvr$expected[[pair]]), reference[[pair]]$expected)
  }
  # The matrix form holds the same values on both sides of the diagonal.
  expect_equal(bvr$matrix["A", "B"], bvr$table$bvr[1])
  expect_equal(bvr$matrix["B", "A"], bvr$table$bvr[1])
  expect_true(all(is.na(diag(bvr$matrix))))
})

test_that("with missing answers and covariates only the rows answering both count", {
  data <- mixed_answers()
  probs <- list(colour = rbind(c(0.5, 0.3, 0.2), c(0.1, 0.2, 0.7)),
                agree = rbind(c(0.2, 0.8), c(0.9, 0.1)),
                score = rbind(c(0.1, 0.3, 0.6), c(0.7, 0.2, 0.1)))
  cases <- list(
    shares = mixed_fit(),
    covariate = hand_fit(cbind(colour, agree, score) ~ age, data,
                         probs = probs, coef = matrix(c(1.5, -0.04), 2)))
  for (case in names(cases)) {
    fit <- cases[[case]]
    bvr <- lca_bvr(fit)
    # hand_fit() keeps its classes in the given order only when class 1 is
    # the larger; the reference reads the fit's own probabilities anyway.
    reference <- plain_bvr(fit, data)
    expect_equal(bvr$table$bvr, unname(vapply(reference, `[[`, 1, "bvr")),
                 label = case)
    for (pair in names(reference)) {
      expect_equal(unname(bvr$expected[[pair]]), reference[[pair]]$expected,
                   label = paste(case, pair))
    }
    # `agree` is missing in one of the eight rows; the table and its
    # expected counts cover the other seven.
    expect_identical(bvr$table$nobs, c(7, 8, 7), label = case)
    expect_equal(sum(bvr$expected[["colour:agree"]]), 7, label = case)
    # colour has 3 observed answers, agree 2, score 3.
    expect_identical(bvr$table$df, c(2, 4, 2), label = case)
    # Sums taken three rows at a time add up to the same.
    expect_equal(Quillon:::answered_both(Quillon:::design_codes(fit$design), fit$prior, block = 3L),
                 Quillon:::answered_both(Quillon:::design_codes(fit$design), fit$prior),
                 label = case)
  }
})

test_that("cells the model rules out add nothing when empty and Inf otherwise", {
  chi2 <- Quillon:::pearson_chi2
  observed <- matrix(c(0, 2, 3, 5), 2)
  expected <- matrix(c(0, 2.5, 2.5, 5), 2)
  expect_equal(chi2(observed, expected), 0.25 / 2.5 + 0.25 / 2.5)
  observed[1, 1] <- 1
  expect_identical(chi2(observed, expected), Inf)
})

test_that("printing shows the largest residuals first and says what they mean", {
  fit <- lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 1, seed = 1, nthread = 1,
             se = FALSE)
  bvr <- lca_bvr(fit)
  lines <- capture.output(print(bvr, n = 2))
  worst <- bvr$table[order(-bvr$table$bvr), ][1:2, ]
  # After the heading and the column names, the two largest pairs in order.
  shown <- lines[grep("^ *[A-D] +[A-D] ", lines)]
  expect_length(shown, 2)
  expect_match(shown[1], paste0("^ *", worst$item1[1], " +", worst$item2[1]))
  expect_match(shown[2], paste0("^ *", worst$item1[2], " +", worst$item2[2]))
  expect_true(any(grepl("The 2 largest of 6 pairs", lines)))
  expect_true(any(grepl("a class may be missing", lines)))
  expect_true(any(grepl("depend on each other", lines)))
  expect_error(lca_bvr(list()), "`fit` must be a fit returned by lca()")
})
