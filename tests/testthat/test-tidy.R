# tidy(), glance() and augment() of fits, tests and ranges, against the
# fit's own elements and plain formulas.

test_that("tidy() gives one row per share and answer probability", {
  fit <- stouffer_fit()
  t <- tidy(fit)
  expect_s3_class(t, "data.frame")
  expect_identical(names(t), c("type", "term", "class", "item", "answer",
                               "estimate", "std.error", "statistic", "p.value"))
  expect_identical(nrow(t), 2L + 4L * 2L * 2L)
  shares <- t[t$type == "share", ]
  expect_identical(shares$class, 1:2)
  expect_equal(shares$estimate, unname(fit$share))
  expect_equal(shares$std.error, unname(fit$se$share))
  probs <- t[t$type == "probability", ]
  for (i in seq_len(nrow(probs))) {
    row <- probs[i, ]
    expect_equal(row$estimate, fit$probs[[row$item]][row$class, row$answer])
    expect_equal(row$std.error, fit$se$probs[[row$item]][row$class, row$answer])
  }
  # Answers in the fit's order within each item and class.
  expect_identical(probs$answer[probs$item == "A" & probs$class == 1],
                   levels(stouffer_toby$A))
  expect_true(all(is.na(t$statistic)) && all(is.na(t$p.value)))
  expect_false(any(t$type == "coefficient"))
})

test_that("tidy() of a regression gives the coefficients with Wald tests and intervals", {
  fit <- regression_fit()
  t <- tidy(fit, conf.int = TRUE, conf.level = 0.9)
  coefs <- t[t$type == "coefficient", ]
  expect_identical(coefs$term, rep(c("(Intercept)", "x"), 2))
  expect_identical(coefs$class, c(2L, 2L, 3L, 3L))
  est <- as.vector(coef(fit))
  se <- sqrt(diag(vcov(fit)))
  expect_equal(coefs$estimate, est)
  expect_equal(coefs$std.error, unname(se))
  expect_equal(coefs$statistic, unname(est / se))
  expect_equal(coefs$p.value, unname(2 * pnorm(-abs(est / se))))
  expect_equal(coefs$conf.low, unname(est - qnorm(0.95) * se))
  expect_equal(coefs$conf.high, unname(est + qnorm(0.95) * se))
  # Probabilities: a symmetric interval on the logit scale.
  probs <- t[t$type == "probability", ]
  p <- probs$estimate
  half <- qnorm(0.95) * probs$std.error / (p * (1 - p))
  expect_equal(probs$conf.low, 1 / (1 + exp(-(log(p / (1 - p)) - half))))
  expect_equal(probs$conf.high, 1 / (1 + exp(-(log(p / (1 - p)) + half))))
  expect_true(all(probs$conf.low > 0 & probs$conf.low < p &
                    p < probs$conf.high & probs$conf.high < 1))
  wider <- tidy(fit, conf.int = TRUE, conf.level = 0.99)
  expect_true(all(wider$conf.high - wider$conf.low >
                    t$conf.high - t$conf.low, na.rm = TRUE))
})

test_that("tidy() without standard errors, and with estimates at 0 or 1", {
  t <- tidy(stouffer_fit(se = FALSE), conf.int = TRUE)
  expect_true(all(is.na(t$std.error)) && all(is.na(t$conf.low)))
  fit <- mixed_fit()
  fit$se <- list(share = fit$share * 0 + 0.1,
                 probs = lapply(fit$probs, function(p) p * 0 + 0.05),
                 vcov = matrix(NA_real_, 1, 1))
  fit$probs$agree[1, ] <- c(0, 1)
  t <- tidy(fit, conf.int = TRUE)
  edge <- t[t$type == "probability" & t$item == "agree" & t$class == 1, ]
  expect_true(all(is.na(edge$conf.low)) && all(is.na(edge$conf.high)))
})

test_that("tidy() refuses bad confidence settings", {
  fit <- stouffer_fit(se = FALSE)
  for (case in list(list(conf.int = NA), list(conf.int = "yes"),
                    list(conf.level = 1), list(conf.level = 0),
                    list(conf.level = c(0.9, 0.95)), list(conf.level = NA))) {
    expect_error(do.call(tidy, c(list(fit), case)), class = "quillon_error_input")
  }
  expect_error(tidy(fit, conf.level = 2), "conf.level")
})

test_that("glance() gives the fit statistics in one row", {
  fit <- stouffer_fit()
  g <- glance(fit)
  expect_identical(nrow(g), 1L)
  ll <- fit$loglik
  k <- 9
  n <- 216
  expect_equal(g$logLik, ll)
  expect_equal(g$AIC, -2 * ll + 2 * k)
  expect_equal(g$BIC, -2 * ll + log(n) * k)
  expect_equal(g$SABIC, -2 * ll + log((n + 2) / 24) * k)
  p <- fit$posterior
  expect_equal(g$entropy, 1 - sum(-p * log(p)) / (n * log(2)))
  expect_identical(c(g$nobs, g$nclass, g$df, g$nrep), c(216L, 2L, 9L, 5L))
  expect_identical(g$converged, TRUE)
  best <- max(fit$loglik_rep)
  expect_identical(g$n_best, sum(abs(fit$loglik_rep - best) <= 1e-6 * abs(best)))
})

test_that("glance() reads the fit's count of starts at the best log-likelihood", {
  fit <- stouffer_fit(se = FALSE)
  expect_identical(glance(fit)$n_best, fit$n_best)
  fit$n_best <- 7L
  expect_identical(glance(fit)$n_best, 7L)
  # A fit without the count (made before it was kept) counts its
  # repetitions within 1e-6 relative of the kept one's log-likelihood.
  fit$n_best <- NULL
  cases <- list(list(ll = c(-100, -100 - 5e-5, -100 - 2e-4, -Inf, NA), n = 2L),
                list(ll = c(-0.5, -0.5 - 5e-7, -0.5 - 2e-6), n = 2L),
                list(ll = c(-1e6, -1e6 - 0.9, -1e6 - 1.1), n = 2L))
  for (case in cases) {
    fit$loglik_rep <- case$ll
    fit$best_rep <- 1L
    expect_identical(glance(fit)$n_best, case$n, info = paste(case$ll, collapse = " "))
  }
})

test_that("augment() adds classes and posteriors, NA for rows the fit dropped", {
  data <- regression_answers(200)
  data$Q1[5] <- NA
  data[7, paste0("Q", 1:6)] <- NA
  data$x[9] <- NA
  fit <- suppressMessages(lca(cbind(Q1, Q2, Q3, Q4, Q5, Q6) ~ x, data = data,
                              nclass = 3, seed = 3, nthread = 1, nrep = 3,
                              se = FALSE))
  a <- augment(fit, data = data)
  expect_identical(nrow(a), 200L)
  expect_identical(names(a), c(names(data), ".class", ".prob_1", ".prob_2",
                               ".prob_3"))
  dropped <- c(7, 9)
  expect_true(all(is.na(a$.class[dropped])) && all(is.na(a$.prob_2[dropped])))
  kept <- setdiff(1:200, dropped)
  probs <- as.matrix(a[kept, c(".prob_1", ".prob_2", ".prob_3")])
  expect_equal(unname(probs), unname(fit$posterior))
  expect_identical(a$.class[kept], unname(max.col(fit$posterior, "first")))
  expect_identical(a[, names(data)], data)
  # The same people, shuffled: matched by row name.
  shuffled <- data[sample(200), ]
  b <- augment(fit, data = shuffled)
  expect_equal(b[as.character(1:200), ], a, ignore_attr = TRUE)
})

test_that("augment() refuses data that are not those of the fit", {
  fit <- stouffer_fit(se = FALSE)
  a <- augment(fit, data = stouffer_toby)
  expect_equal(unname(as.matrix(a[, c(".prob_1", ".prob_2")])),
               unname(fit$posterior))
  other <- stouffer_toby
  other$A <- rev(other$A)
  expect_error(augment(fit, data = other), class = "quillon_error_input")
  expect_error(augment(fit, data = stouffer_toby[-1, ]), "216")
  expect_error(augment(fit), "missing")
  expect_error(augment(fit, data = 1:3), class = "quillon_error_input")
  new <- stouffer_toby[c(1, 50, 200), ]
  b <- augment(fit, newdata = new)
  expect_equal(unname(as.matrix(b[, c(".prob_1", ".prob_2")])),
               unname(predict(fit, new)))
})

test_that("tidiers of the bootstrap test, the goodness of fit and a range", {
  fits <- lca_range(cbind(A, B, C, D) ~ 1, data = stouffer_toby,
                    nclass = 1:3, seed = 1, nthread = 1, se = FALSE,
                    progress = FALSE)
  g <- glance(fits)
  expect_identical(g$nclass, 1:3)
  expect_equal(g[2, ], glance(fits[[2]]), ignore_attr = TRUE)
  expect_equal(g$BIC, lca_compare(unclass(fits))$BIC)

  gof <- lca_gof(fits[[2]])
  gg <- glance(gof)
  table <- tidy(gof)
  expect_equal(gg$g2, 2 * sum(table$observed * log(table$observed / table$expected)))
  expect_equal(gg$g2.p.value, pchisq(gg$g2, 6, lower.tail = FALSE))
  expect_identical(c(gg$df, gg$ncomplete, gg$npatterns), c(6, 216, 16))

  test <- lca_blrt(fits[[1]], fits[[2]], nboot = 5, nrep = 2, seed = 1,
                   nthread = 1, progress = FALSE)
  tb <- tidy(test)
  expect_identical(c(tb$nclass_null, tb$nclass_alt, tb$nboot), c(1L, 2L, 5L))
  expect_equal(tb$statistic, 2 * (fits[[2]]$loglik - fits[[1]]$loglik))
  expect_equal(tb$p.value, (1 + sum(test$boot >= tb$statistic)) / 6)
})
