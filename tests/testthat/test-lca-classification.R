# Classification quality from the posterior probabilities.

test_that("the table, error and proportions follow from the posterior", {
  fits <- list(
    stouffer = lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 3, seed = 1,
                   nthread = 1, se = FALSE),
    mixed = mixed_fit())
  for (case in names(fits)) {
    fit <- fits[[case]]
    post <- fit$posterior
    k <- ncol(post)
    assigned <- apply(post, 1, which.max)
    average <- t(sapply(seq_len(k), function(j) {
      if (any(assigned == j)) colMeans(post[assigned == j, , drop = FALSE])
      else rep(NA_real_, k)
    }))
    quality <- lca_classification(fit)
    expect_equal(quality$average, average, ignore_attr = TRUE, label = case)
    expect_equal(quality$counts,
                 t(sapply(seq_len(k), function(j) {
                   colSums(post[assigned == j, , drop = FALSE])
                 })), ignore_attr = TRUE, label = case)
    expect_equal(quality$error, 1 - mean(apply(post, 1, max)), label = case)
    p <- post[post > 0]
    expect_equal(quality$entropy,
                 1 - sum(-p * log(p)) / (nrow(post) * log(k)), label = case)
    expect_equal(quality$proportions$model, unname(fit$share), label = case)
    expect_equal(quality$proportions$posterior, unname(colMeans(post)),
                 label = case)
    expect_equal(quality$proportions$modal,
                 as.vector(table(factor(assigned, seq_len(k)))) / nrow(post),
                 label = case)
  }
})

test_that("a class nobody is assigned to has an empty row and is flagged", {
  # Two classes that hardly differ: the larger wins every observation.
  probs <- list(colour = rbind(c(0.4, 0.3, 0.3), c(0.35, 0.35, 0.3)),
                agree = rbind(c(0.5, 0.5), c(0.45, 0.55)),
                score = rbind(c(0.3, 0.3, 0.4), c(0.3, 0.35, 0.35)))
  fit <- hand_fit(cbind(colour, agree, score) ~ 1, mixed_answers(),
                  share = c(0.7, 0.3), probs = probs)
  quality <- lca_classification(fit)
  expect_true(all(is.na(quality$average[2, ])))
  expect_identical(unname(quality$counts[2, ]), c(0, 0))
  expect_identical(quality$proportions$assigned, c(8L, 0L))
  expect_output(print(quality), "Below 0.8 on the diagonal: class 1")
  expect_output(print(quality), "Classification error")
})
