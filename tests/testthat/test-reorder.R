# reorder() and relevel() of a fit, and lca(start = ) keeping the order of
# its start. Coefficients are checked against plain algebra: the log prior
# ratios regressed on the design matrix, and the covariance of differences
# from the blocks of the original covariance.

test_that("reorder() moves every class-indexed estimate together", {
  fit <- regression_fit()
  for (order in list(c(3L, 1L, 2L), c(2L, 3L, 1L), c(1L, 3L, 2L))) {
    r <- reorder(fit, order)
    expect_equal(unname(r$share), unname(fit$share[order]))
    expect_equal(names(r$share), c("1", "2", "3"))
    for (item in names(fit$probs)) {
      expect_equal(unname(r$probs[[item]]), unname(fit$probs[[item]][order, ]))
      expect_equal(unname(r$se$probs[[item]]),
                   unname(fit$se$probs[[item]][order, ]))
    }
    expect_equal(unname(r$se$share), unname(fit$se$share[order]))
    expect_equal(unname(r$posterior), unname(fit$posterior[, order]))
    expect_equal(unname(r$prior), unname(fit$prior[, order]))
    expect_identical(colnames(r$posterior), c("1", "2", "3"))
    expect_equal(r$loglik, fit$loglik)
    expect_equal(AIC(r), AIC(fit))
  }
})

test_that("reordered coefficients are the log prior ratios against the new first class", {
  fit <- regression_fit()
  data <- regression_answers()
  x <- model.matrix(~ x, data)
  for (order in list(c(3L, 1L, 2L), c(2L, 1L, 3L), c(3L, 2L, 1L))) {
    r <- reorder(fit, order)
    for (j in 2:3) {
      # log(prior of new class j / prior of new class 1) is linear in x.
      ratio <- log(fit$prior[, order[j]] / fit$prior[, order[1]])
      expected <- qr.solve(x, ratio)
      expect_equal(unname(r$coefficients[, j - 1]), unname(expected),
                   tolerance = 1e-8)
    }
    # The same model: predictions for new people only change their columns.
    new <- data[1:5, ]
    expect_equal(unname(predict(r, new)), unname(predict(fit, new)[, order]),
                 tolerance = 1e-10)
  }
})

test_that("relevel() re-expresses the covariance as that of coefficient differences", {
  fit <- regression_fit()
  v <- vcov(fit)
  r <- relevel(fit, ref = 3)
  expect_equal(unname(r$share), unname(fit$share[c(3, 1, 2)]))
  # New class 2 is old class 1: -b3. New class 3 is old class 2: b2 - b3.
  b <- function(k, term) paste0(k, ":", term)
  terms <- c("(Intercept)", "x")
  contrast <- rbind(c(0, -1), c(1, -1)) %x% diag(2)
  expect_equal(unname(vcov(r)), unname(contrast %*% v %*% t(contrast)),
               tolerance = 1e-12)
  for (t1 in terms) {
    for (t2 in terms) {
      var_diff <- v[b(2, t1), b(2, t2)] - v[b(2, t1), b(3, t2)] -
        v[b(3, t1), b(2, t2)] + v[b(3, t1), b(3, t2)]
      expect_equal(vcov(r)[b(3, t1), b(3, t2)], var_diff, tolerance = 1e-12)
      expect_equal(vcov(r)[b(2, t1), b(2, t2)], v[b(3, t1), b(3, t2)],
                   tolerance = 1e-12)
    }
  }
  expect_equal(unname(coef(r)[, "2"]), unname(-coef(fit)[, "3"]))
  expect_equal(unname(coef(r)[, "3"]), unname(coef(fit)[, "2"] - coef(fit)[, "3"]))
  expect_identical(rownames(vcov(r)), c("2:(Intercept)", "2:x", "3:(Intercept)", "3:x"))
  # Standard errors of the new coefficients, as summary() shows them.
  expect_equal(summary(r)$coefficients[, "Std. Error"],
               sqrt(diag(contrast %*% v %*% t(contrast))),
               ignore_attr = TRUE, tolerance = 1e-12)
})

test_that("reorder() of the model without covariates gives the log share ratios", {
  fit <- stouffer_fit()
  r <- relevel(fit, ref = 2)
  expect_equal(unname(r$share), unname(rev(fit$share)))
  expect_equal(unname(coef(r)[1, 1]), log(fit$share[[1]] / fit$share[[2]]))
  expect_equal(reorder(reorder(fit, 2:1), 2:1), fit)
  expect_equal(reorder(fit, 1:2), fit)
  one <- stouffer_fit(nclass = 1)
  expect_equal(reorder(one, 1), one)
})

test_that("reorder() and relevel() refuse what is not a class order", {
  fit <- stouffer_fit(se = FALSE)
  cases <- list(quote(reorder(fit, c(1, 1))), quote(reorder(fit, 1)),
                quote(reorder(fit, c(1, 3))), quote(reorder(fit, c(1.5, 2))),
                quote(reorder(fit, c("2", "1"))), quote(reorder(fit)),
                quote(relevel(fit, 3)), quote(relevel(fit, c(1, 2))),
                quote(relevel(fit, NA)))
  for (case in cases) {
    expect_error(eval(case), class = "quillon_error_input",
                 info = deparse(case))
  }
  expect_error(reorder(fit, c(1, 1)), "permutation of the class numbers 1 to 2")
  expect_error(relevel(fit, 3), "one class number from 1 to 2")
})

test_that("lca(start = ) keeps the class order of its start", {
  fit <- stouffer_fit()
  swapped <- reorder(fit, 2:1)
  again <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
               start = swapped, seed = 7, nthread = 1, nrep = 5)
  expect_equal(again$share, swapped$share, tolerance = 1e-6)
  expect_equal(again$probs, swapped$probs, tolerance = 1e-5)
  from_list <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
                   start = swapped$probs, seed = 8, nthread = 1, nrep = 5)
  expect_equal(from_list$share, swapped$share, tolerance = 1e-6)
  # Without a start, classes come by decreasing share.
  expect_true(fit$share[[1]] > fit$share[[2]])
})

test_that("a start's classes are matched to the nearest fitted classes", {
  start <- c(0.9, 0.1, 0.2, 0.8, 0.5, 0.5, 0.3, 0.7, 0.6, 0.4, 0.1, 0.9)
  fitted <- matrix(start, ncol = 3)[, c(2, 3, 1)] + 0.01
  ord <- Quillon:::class_order(c(0.2, 0.3, 0.5), as.vector(fitted), start)
  # Start class 1 is fitted class 3, start class 2 fitted class 1, ...
  expect_identical(ord, c(3L, 1L, 2L))
  expect_identical(Quillon:::class_order(c(0.2, 0.5, 0.3), as.vector(fitted)),
                   c(2L, 3L, 1L))
})
