# Count items: lca(count =), Poisson within a class, against plain R
# computations of the Poisson mixture (dpois, dnorm and the answer
# probabilities multiplied out), and the refusals of counts that are not.

fit_quiet <- function(..., se = FALSE) {
  suppressWarnings(lca(..., se = se, nthread = 1))
}

# The log-likelihood of a fit's estimates by the formula:
# sum_i w_i log sum_k prior_ik prod_j f_jk(x_ij), with the answer
# probabilities of the categorical items, dnorm() for the continuous ones
# and dpois() for the counts, missing values left out.
plain_loglik <- function(fit, data, w = rep(1, nrow(data))) {
  like <- fit$prior
  for (k in seq_len(fit$nclass)) {
    for (item in colnames(fit$means)) {
      x <- data[[item]]
      f <- dnorm(x, fit$means[k, item], sqrt(fit$variances[k, item]))
      like[, k] <- like[, k] * ifelse(is.na(x), 1, f)
    }
    for (item in colnames(fit$rates)) {
      x <- data[[item]]
      f <- dpois(x, fit$rates[k, item])
      like[, k] <- like[, k] * ifelse(is.na(x), 1, f)
    }
    for (item in names(fit$probs)) {
      answer <- as.character(data[[item]])
      p <- fit$probs[[item]][k, ]
      like[, k] <- like[, k] * ifelse(is.na(answer), 1, p[answer])
    }
  }
  sum(w * log(rowSums(like)))
}

count_data <- function() {
  set.seed(21)
  n <- 240
  class <- rep(1:2, c(150, 90))
  d <- data.frame(
    A = ifelse(runif(n) < c(0.8, 0.2)[class], "yes", "no"),
    x = rnorm(n, c(0, 2)[class], 1),
    n1 = rpois(n, c(1, 5)[class]),
    n2 = rpois(n, c(3, 0.5)[class]))
  d$n1[c(4, 50)] <- NA
  d$x[c(7, 120)] <- NA
  d$A[c(9, 200)] <- NA
  d
}

test_that("the log-likelihood of the estimates is the plain formula's", {
  d <- count_data()
  cases <- list(
    list(formula = cbind(n1, n2) ~ 1, continuous = NULL, count = TRUE,
         nclass = 2),
    list(formula = cbind(n1, n2) ~ 1, continuous = NULL, count = TRUE,
         nclass = 3),
    list(formula = cbind(A, x, n1, n2) ~ 1, continuous = "x",
         count = c("n1", "n2"), nclass = 2),
    list(formula = cbind(A, n2) ~ 1, continuous = NULL, count = "n2",
         nclass = 2))
  for (case in cases) {
    fit <- fit_quiet(case$formula, data = d, nclass = case$nclass,
                     continuous = case$continuous, count = case$count,
                     seed = 3, nrep = 10)
    label <- paste(deparse(case$formula), case$nclass)
    expect_equal(fit$loglik, plain_loglik(fit, d), tolerance = 1e-9,
                 label = label)
    expect_equal(dim(fit$rates), c(case$nclass, length(fit$design$count)))
  }
})

test_that("the rates are a fixed point of a plain EM step", {
  d <- count_data()[c("n1", "n2")]
  d <- d[complete.cases(d), ]
  fit <- fit_quiet(cbind(n1, n2) ~ 1, data = d, nclass = 2, count = TRUE,
                   seed = 1, nrep = 10, tol = 1e-12, maxiter = 5000)
  like <- sapply(1:2, function(k) {
    fit$share[k] * dpois(d$n1, fit$rates[k, "n1"]) *
      dpois(d$n2, fit$rates[k, "n2"])
  })
  post <- like / rowSums(like)
  rates <- t(post) %*% as.matrix(d) / colSums(post)
  expect_equal(unname(fit$rates), unname(rates), tolerance = 1e-6)
  expect_equal(unname(fit$share), colMeans(post), tolerance = 1e-6)
})

test_that("one class has the sample mean as rate and its textbook error", {
  d <- data.frame(n1 = c(0, 1, 1, 2, 3, 5, 2, NA, 4, 0, 1, 2),
                  n2 = c(7, 9, NA, NA, 12, 8, 6, 10, 11, 9, 8, 7))
  fit <- fit_quiet(cbind(n1, n2) ~ 1, data = d, nclass = 1, count = TRUE,
                   seed = 1, nrep = 1, se = TRUE)
  for (item in c("n1", "n2")) {
    seen <- d[[item]][!is.na(d[[item]])]
    expect_equal(fit$rates[1, item], mean(seen), tolerance = 1e-8)
    # The observed information of a Poisson mean is n / lambda.
    expect_equal(fit$se$rates[1, item], sqrt(mean(seen) / length(seen)),
                 tolerance = 1e-6)
  }
  expect_identical(fit$npar, 2L)
})

test_that("the errors of the rates are those of a plain Hessian of the rates", {
  d <- count_data()[1:150, c("A", "n1", "n2")]
  fit <- fit_quiet(cbind(A, n1, n2) ~ 1, data = d, nclass = 2,
                   count = c("n1", "n2"), seed = 2, nrep = 10, tol = 1e-12,
                   maxiter = 5000, se = TRUE)
  yes <- which(colnames(fit$probs$A) == "yes")
  direct <- c(fit$share[[1]], fit$probs$A[, yes], as.vector(fit$rates))
  loglik <- function(par) {
    model <- fit
    model$prior <- matrix(c(par[1], 1 - par[1]), nrow(d), 2, byrow = TRUE)
    model$probs$A[, yes] <- par[2:3]
    model$probs$A[, -yes] <- 1 - par[2:3]
    model$rates[] <- par[4:7]
    plain_loglik(model, d)
  }
  q <- length(direct)
  h <- 1e-4 * pmax(abs(direct), 0.1)
  hessian <- matrix(0, q, q)
  for (i in seq_len(q)) for (j in seq_len(q)) {
    ei <- replace(numeric(q), i, h[i])
    ej <- replace(numeric(q), j, h[j])
    hessian[i, j] <- (loglik(direct + ei + ej) - loglik(direct + ei - ej) -
                        loglik(direct - ei + ej) +
                        loglik(direct - ei - ej)) / (4 * h[i] * h[j])
  }
  se <- sqrt(diag(solve(-hessian)))
  expect_equal(fit$se$share[[1]], se[1], tolerance = 1e-4)
  expect_equal(unname(fit$se$probs$A[, yes]), se[2:3], tolerance = 1e-4)
  expect_equal(as.vector(fit$se$rates), se[4:7], tolerance = 1e-4)
  table <- tidy(fit)
  rates <- table[table$type == "rate", ]
  expect_equal(rates$estimate, as.vector(fit$rates))
  expect_equal(rates$std.error, as.vector(fit$se$rates))
})

test_that("frequency weights fit as the rows repeated", {
  d <- count_data()[1:60, ]
  d$w <- rep(1:3, 20)
  repeated <- d[rep(seq_len(nrow(d)), d$w), ]
  rownames(repeated) <- NULL
  weighted <- fit_quiet(cbind(A, x, n1) ~ 1, data = d, nclass = 2,
                        continuous = "x", count = "n1", freq = w, seed = 4,
                        nrep = 10)
  plain <- fit_quiet(cbind(A, x, n1) ~ 1, data = repeated, nclass = 2,
                     continuous = "x", count = "n1", seed = 4, nrep = 10)
  expect_equal(weighted$loglik, plain$loglik, tolerance = 1e-8)
  expect_equal(weighted$rates, plain$rates, tolerance = 1e-6)
  expect_equal(weighted$loglik, plain_loglik(weighted, d, d$w),
               tolerance = 1e-9)
})

test_that("the same seed gives the same fit on one and two threads", {
  d <- count_data()
  d$z <- rnorm(nrow(d))
  fits <- lapply(1:2, function(threads) {
    suppressWarnings(lca(cbind(A, x, n1, n2) ~ z, data = d, nclass = 3,
                         continuous = "x", count = c("n1", "n2"),
                         seed = 9, nrep = 8, nthread = threads))
  })
  for (part in c("loglik", "loglik_rep", "rates", "means", "probs",
                 "posterior", "coefficients")) {
    expect_identical(fits[[1]][[part]], fits[[2]][[part]], label = part)
  }
})

test_that("predict(), the methods and the parameter count take the counts", {
  d <- count_data()
  fit <- fit_quiet(cbind(A, x, n1, n2) ~ 1, data = d, nclass = 2,
                   continuous = "x", count = c("n1", "n2"), seed = 1,
                   nrep = 5)
  # Shares 1, answer probabilities 2, means 2, equal variance 1, rates 4.
  expect_identical(fit$npar, 10L)
  expect_identical(glance(fit)$df, 10L)
  like <- sapply(1:2, function(k) {
    fit$share[k] * ifelse(is.na(d$n1), 1, dpois(d$n1, fit$rates[k, "n1"])) *
      dpois(d$n2, fit$rates[k, "n2"]) *
      ifelse(is.na(d$x), 1, dnorm(d$x, fit$means[k, "x"],
                                  sqrt(fit$variances[k, "x"]))) *
      ifelse(is.na(d$A), 1, fit$probs$A[k, ][d$A])
  })
  expect_equal(unname(fitted(fit)), like / rowSums(like), tolerance = 1e-10)
  expect_equal(unname(predict(fit, d)), unname(fitted(fit)), tolerance = 1e-10)
  expect_equal(augment(fit, data = d)$.prob_1, unname(fit$posterior[, 1]))
  table <- tidy(fit)
  expect_identical(nrow(table[table$type == "rate", ]), 4L)
  sims <- simulate(fit, nsim = 1, seed = 3)[[1]]
  expect_setequal(names(sims), c("A", "x", "n1", "n2"))
  expect_true(all(sims$n1 >= 0 & sims$n1 == round(sims$n1)))
  expect_output(print(fit), "Rates by class")
  expect_output(print(summary(fit)), "Rates by class")
})

test_that("a class without counts of an item warns that its rate hit the floor", {
  set.seed(5)
  d <- data.frame(A = rep(c("a", "b"), c(60, 60)),
                  B = rep(c("a", "b"), c(60, 60)),
                  n1 = c(rep(0, 60), rpois(60, 4)))
  expect_warning(
    lca(cbind(A, B, n1) ~ 1, data = d, nclass = 2, count = "n1", seed = 1,
        nrep = 5, nthread = 1, se = FALSE),
    class = "quillon_warning_rate_floor")
})

test_that("counts that are not counts are refused with a class naming the item", {
  d <- count_data()
  cases <- list(
    list(n1 = factor(d$n1), class = "quillon_error_input"),
    list(n1 = as.character(d$n1), class = "quillon_error_input"),
    list(n1 = replace(d$n1, 3, -1), class = "quillon_error_data"),
    list(n1 = replace(d$n1, 3, 1.5), class = "quillon_error_data"),
    list(n1 = replace(d$n1, 3, Inf), class = "quillon_error_data"),
    list(n1 = replace(0 * d$n1, 3, NA), class = "quillon_error_data"))
  for (case in cases) {
    bad <- d
    bad$n1 <- case$n1
    expect_error(lca(cbind(A, n1) ~ 1, data = bad, nclass = 2, count = "n1",
                     seed = 1, nthread = 1),
                 regexp = "n1", class = case$class)
  }
  expect_error(lca(cbind(A, n1) ~ 1, data = d, nclass = 2, count = "n9",
                   nthread = 1),
               regexp = "n9", class = "quillon_error_input")
  expect_error(lca(cbind(A, n1) ~ 1, data = d, nclass = 2, count = 3,
                   nthread = 1),
               regexp = "count", class = "quillon_error_input")
  expect_error(lca(cbind(A, x, n1) ~ 1, data = d, nclass = 2,
                   continuous = c("x", "n1"), count = "n1", nthread = 1),
               regexp = "n1", class = "quillon_error_input")
  fit <- fit_quiet(cbind(A, n1) ~ 1, data = d, nclass = 2, count = "n1",
                   seed = 1, nrep = 2)
  expect_error(predict(fit, transform(d, n1 = -1)), regexp = "n1",
               class = "quillon_error_data")
})

test_that("the native fit refuses a bundle whose counts or rows do not fit", {
  fit_bundle <- function(values, n_outcomes, normal) {
    Quillon:::native_fit(matrix(1, ncol(values), 1), values,
                         numeric(sum(n_outcomes)), n_outcomes, 1L, 1L, NA, 1L,
                         10L, 1e-8, 1L, normal = normal)
  }
  counts_only <- list(n_item = 0L, variances = "equal", covariances = "zero",
                      n_count = 1L)
  cases <- list(
    list(values = rbind(c(1, 2, 1.5, 3)), n_outcomes = 1L,
         normal = counts_only, regexp = "whole counts"),
    list(values = rbind(c(1, 2, -1, 3)), n_outcomes = 1L,
         normal = counts_only, regexp = "whole counts"),
    list(values = rbind(c(1, 2, 1, 3)), n_outcomes = 2L,
         normal = counts_only, regexp = "1 for every count item"),
    list(values = rbind(c(1, 2, 1, 3)), n_outcomes = 1L,
         normal = modifyList(counts_only, list(n_count = 2L)),
         regexp = "must not exceed"),
    # With covariances the second item holds its mean and two matrix
    # entries: 3 rows, not the 2 of an independent item.
    list(values = rbind(c(1, 2, 1, 3), c(0, 1, 2, 0)), n_outcomes = c(2L, 2L),
         normal = list(n_item = 2L, variances = "varying",
                       covariances = "varying", n_count = 0L),
         regexp = "must hold 3"),
    list(values = rbind(c(1, 2, 1, 3)), n_outcomes = 2L,
         normal = list(n_item = 1L, variances = "equal",
                       covariances = "varying", n_count = 0L),
         regexp = "must agree"))
  for (case in cases) {
    expect_error(fit_bundle(case$values, case$n_outcomes, case$normal),
                 regexp = case$regexp)
  }
})
