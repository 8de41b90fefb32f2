# Multiple-group models with continuous and count items: full invariance,
# no invariance and partial invariance checked against a log-likelihood of
# the model written in plain R (logit class shares by group, Bernoulli,
# normal and Poisson densities), against separate fits per group, and
# their nesting, methods and refusals.

# Two classes in two groups of different class shares: yes/no items A and
# B (0/1), a normal item x1 whose class means move up by 0.8 in group b,
# and a Poisson item n1 alike in both groups; a few x1 values missing.
group_mixed_data <- function(n = c(a = 170, b = 190), seed = 11) {
  set.seed(seed)
  rows <- lapply(names(n), function(g) {
    share1 <- if (g == "a") 0.65 else 0.35
    class <- ifelse(runif(n[[g]]) < share1, 1L, 2L)
    shift <- if (g == "b") 0.8 else 0
    data.frame(
      A = as.integer(runif(n[[g]]) < c(0.2, 0.85)[class]),
      B = as.integer(runif(n[[g]]) < c(0.25, 0.9)[class]),
      x1 = rnorm(n[[g]], c(0, 2.5)[class] + shift, 1),
      n1 = rpois(n[[g]], c(1, 4)[class]),
      region = g, stringsAsFactors = FALSE)
  })
  data <- do.call(rbind, rows)
  data$x1[c(3, 50, nrow(data) - 10)] <- NA
  data
}

mixed_items <- cbind(A, B, x1, n1) ~ 1
fit_group_mixed <- function(data, invariance = "full", ...) {
  lca(mixed_items, data = data, nclass = 2, group = region,
      invariance = invariance, continuous = "x1", count = "n1",
      nthread = 1, seed = 3, ...)
}

# The log-likelihood of the model in plain R. theta holds: the class-2
# logit on the intercept and the group-b indicator; for A and B the
# logits of P(yes) by class; for x1 the means by class and the log of the
# variance shared by the classes; for n1 the log rates by class. An item
# in `free` has these per group (group a's, then group b's). Missing
# values are skipped.
mixed_group_loglik <- function(theta, data, free = character()) {
  b <- as.integer(data$region == "b")
  at <- 0
  take <- function(n) {
    value <- theta[at + seq_len(n)]
    at <<- at + n
    value
  }
  by_group <- function(item, n) {
    if (item %in% free) {
      values <- rbind(take(n), take(n))
      values[b + 1L, , drop = FALSE]
    } else {
      matrix(take(n), nrow(data), n, byrow = TRUE)
    }
  }
  beta <- take(2)
  eta <- beta[1] + beta[2] * b
  log_joint <- cbind(log(1 - plogis(eta)), log(plogis(eta)))
  for (item in c("A", "B")) {
    yes <- plogis(by_group(item, 2))
    y <- data[[item]]
    term <- log(y * yes + (1 - y) * (1 - yes))
    term[is.na(y), ] <- 0
    log_joint <- log_joint + term
  }
  mean_var <- by_group("x1", 3)
  for (k in 1:2) {
    d <- dnorm(data$x1, mean_var[, k], sqrt(exp(mean_var[, 3])), log = TRUE)
    log_joint[, k] <- log_joint[, k] + ifelse(is.na(d), 0, d)
  }
  rate <- exp(by_group("n1", 2))
  for (k in 1:2) {
    log_joint[, k] <- log_joint[, k] + dpois(data$n1, rate[, k], log = TRUE)
  }
  top <- apply(log_joint, 1, max)
  sum(top + log(rowSums(exp(log_joint - top))))
}

# The estimates of a full or partial fit laid out as mixed_group_loglik()
# reads them; a free item's from the fit's estimates by group.
mixed_group_theta <- function(fit) {
  free <- if (fit$invariance == "partial") fit$free else character()
  estimate <- function(part, item, g) {
    by_group <- fit[[paste0("group_", part)]]
    if (item %in% free && !is.null(by_group)) by_group[[g]][, item]
    else fit[[part]][, item]
  }
  groups <- if (length(free) > 0L) c("a", "b") else "a"
  theta <- as.vector(coef(fit))
  for (item in c("A", "B")) {
    for (g in if (item %in% free) groups else "a") {
      probs <- if (is.null(fit$group_probs)) fit$probs else fit$group_probs[[g]]
      theta <- c(theta, qlogis(probs[[item]][, "1"]))
    }
  }
  for (g in if ("x1" %in% free) groups else "a") {
    theta <- c(theta, estimate("means", "x1", g),
               log(estimate("variances", "x1", g)[1]))
  }
  for (g in if ("n1" %in% free) groups else "a") {
    theta <- c(theta, log(estimate("rates", "n1", g)))
  }
  theta
}

# Central differences of f at theta.
central_gradient <- function(f, theta, h = 1e-5) {
  vapply(seq_along(theta), function(i) {
    step <- replace(numeric(length(theta)), i, h)
    (f(theta + step) - f(theta - step)) / (2 * h)
  }, 0)
}

test_that("full invariance is the maximum of the plain-R likelihood with shares from the group logit", {
  data <- group_mixed_data()
  fit <- fit_group_mixed(data)
  expect_s3_class(fit, "lca_group")
  theta <- mixed_group_theta(fit)
  f <- function(theta) mixed_group_loglik(theta, data)
  expect_equal(fit$loglik, f(theta), tolerance = 1e-8)
  expect_lt(max(abs(central_gradient(f, theta))), 1e-3)
  # The shares by group are the group logit's.
  p2 <- unname(plogis(cumsum(coef(fit)[, 1])))
  expect_equal(unname(fit$group_share[, 2]), p2, tolerance = 1e-8)
  # Posterior of row 1 by Bayes' rule from the plain-R terms.
  row <- data[1, ]
  terms <- c(1 - p2[1], p2[1]) *
    dbinom(row$A, 1, fit$probs$A[, "1"]) * dbinom(row$B, 1, fit$probs$B[, "1"]) *
    dnorm(row$x1, fit$means[, "x1"], sqrt(fit$variances[, "x1"])) *
    dpois(row$n1, fit$rates[, "n1"])
  expect_equal(unname(fit$posterior[1, ]), unname(terms / sum(terms)),
               tolerance = 1e-8)
  # New data are read with their group.
  expect_equal(unname(predict(fit, newdata = data[c(1, 200), ])),
               unname(fit$posterior[c(1, 200), ]), tolerance = 1e-8)
})

test_that("full and partial invariance give the group logit's errors of the plain-R information", {
  data <- group_mixed_data()
  for (free in list("full", "x1")) {
    fit <- fit_group_mixed(data, free, se = TRUE)
    theta <- mixed_group_theta(fit)
    f <- function(theta) {
      mixed_group_loglik(theta, data, if (identical(free, "full")) character() else free)
    }
    # The coefficients' covariance does not depend on how the other
    # parameters are written, so the plain-R parametrisation serves.
    inverse <- solve(-stats::optimHess(theta, f))
    expect_equal(unname(vcov(fit)[1:2, 1:2]), unname(inverse[1:2, 1:2]),
                 tolerance = 1e-3, label = paste("vcov under", free))
    # The shares by group by the delta method from that covariance.
    eta <- cumsum(theta[1:2])
    jacobian <- rbind(c(1, 0), c(1, 1)) * (plogis(eta) * (1 - plogis(eta)))
    expect_equal(unname(fit$se$group_share[, 2]),
                 sqrt(diag(jacobian %*% inverse[1:2, 1:2] %*% t(jacobian))),
                 tolerance = 1e-3, label = paste("group shares under", free))
  }
})

test_that("no invariance is a separate lca() fit per group, put together", {
  data <- group_mixed_data()
  none <- fit_group_mixed(data, "none")
  own <- lapply(c(a = "a", b = "b"), function(g) {
    lca(mixed_items, data = data[data$region == g, ], nclass = 2,
        continuous = "x1", count = "n1", nthread = 1, seed = 5)
  })
  expect_equal(none$loglik, own$a$loglik + own$b$loglik, tolerance = 1e-8)
  expect_equal(none$npar, own$a$npar + own$b$npar)
  expect_equal(none$nobs, nrow(data))
  for (g in c("a", "b")) {
    # The same classes, whatever their numbers: match them by the mean.
    order <- order(own[[g]]$means[, "x1"])
    expect_equal(sort(none$group_means[[g]][, "x1"]),
                 unname(own[[g]]$means[order, "x1"]), tolerance = 1e-6,
                 ignore_attr = TRUE)
    expect_equal(sort(unname(none$group_rates[[g]][, "n1"])),
                 sort(unname(own[[g]]$rates[, "n1"])), tolerance = 1e-6)
    rows <- data$region == g
    posterior <- none$posterior[rows, ][, order(none$group_means[[g]][, "x1"])]
    expect_equal(unname(posterior),
                 unname(own[[g]]$posterior[, order]), tolerance = 1e-6)
  }
  # Classes are matched across groups: class 2 is the high one in both.
  expect_true(all(vapply(none$group_means, function(m) m[2, "x1"] > m[1, "x1"], NA)))
  # predict() on the data gives the fit's posterior.
  expect_equal(unname(predict(none, newdata = data)), unname(none$posterior),
               tolerance = 1e-8)
})

test_that("partial invariance with one free item of each kind is a maximum of the plain-R likelihood", {
  data <- group_mixed_data()
  for (free in c("x1", "n1", "A")) {
    fit <- fit_group_mixed(data, free)
    theta <- mixed_group_theta(fit)
    f <- function(theta) mixed_group_loglik(theta, data, free)
    expect_equal(fit$loglik, f(theta), tolerance = 1e-8, label = free)
    expect_lt(max(abs(central_gradient(f, theta))), 1e-3, label = free)
    expect_equal(unname(predict(fit, newdata = data)), unname(fit$posterior),
                 tolerance = 1e-8, label = free)
  }
})

test_that("full, partial and no invariance nest, with the parameters counted by hand", {
  data <- group_mixed_data()
  full <- fit_group_mixed(data)
  partial <- fit_group_mixed(data, "x1")
  none <- fit_group_mixed(data, "none")
  # Full: 2 share logits, 2 x 2 probabilities, 2 means and 1 variance,
  # 2 rates. x1 free adds its 3 for the second group; no invariance is
  # twice (1 share logit + 4 + 3 + 2).
  expect_equal(c(full$npar, partial$npar, none$npar), c(11, 14, 20))
  expect_lte(full$loglik, partial$loglik + 1e-8)
  expect_lte(partial$loglik, none$loglik + 1e-8)
  table <- anova(full, partial, none)
  expect_equal(table$LR[-1], 2 * diff(c(full$loglik, partial$loglik,
                                        none$loglik)), tolerance = 1e-10)
  expect_equal(table$Df[-1], c(3, 6))
  # Every item free by group is no invariance: the same model.
  every <- fit_group_mixed(data, c("A", "B", "x1", "n1"))
  expect_equal(every$npar, none$npar)
  expect_equal(every$loglik, none$loglik, tolerance = 1e-6)
  ladder <- lca_invariance(mixed_items, data = data, nclass = 2,
                           group = region, free = "x1", continuous = "x1",
                           count = "n1", nthread = 1, seed = 3)
  expect_equal(ladder$logLik, c(full$loglik, partial$loglik, none$loglik),
               tolerance = 1e-8)
})

test_that("printing and tables of mixed group fits show the items by group", {
  data <- group_mixed_data()
  partial <- fit_group_mixed(data, "x1")
  none <- fit_group_mixed(data, "none")
  expect_output(print(partial), "Means by group and class")
  expect_output(print(partial), "Rates by class \\(all groups\\)")
  expect_output(print(none), "Rates by group and class")
  expect_output(print(summary(none)), "Group b")
  table <- tidy(partial)
  means <- table[table$type == "mean", ]
  expect_setequal(means$group, c("a", "b"))
  expect_equal(unique(means$item), "x1")
  expect_equal(means$estimate[means$group == "b"],
               unname(partial$group_means$b[, "x1"]))
  rates <- table[table$type == "rate", ]
  expect_true(all(is.na(rates$group)))
  none_table <- tidy(none)
  expect_equal(sort(none_table$estimate[none_table$type == "rate" &
                                          none_table$group == "a"]),
               sort(unname(none$group_rates$a[, "n1"])))
  augmented <- augment(partial, data = data)
  expect_equal(unname(as.matrix(augmented[, c(".prob_1", ".prob_2")])),
               unname(partial$posterior), tolerance = 1e-12)
})

test_that("covariances with a free categorical item keep the continuous block", {
  data <- group_mixed_data()
  # x2 observed in every row, x1 missing in three.
  data$x2 <- ifelse(is.na(data$x1), 1, data$x1) + rnorm(nrow(data), 0, 0.7)
  fit <- lca(cbind(A, B, x1, x2) ~ 1, data = data, nclass = 2,
             group = region, invariance = "A", continuous = c("x1", "x2"),
             covariances = "equal", nthread = 1, seed = 3, se = FALSE)
  # The plain-R value: shares from the group logit, Bernoulli items (A by
  # group) and the bivariate normal marginal where x1 is missing.
  b <- as.integer(data$region == "b")
  p2 <- plogis(coef(fit)[1, 1] + coef(fit)[2, 1] * b)
  sigma <- fit$covariances
  joint <- cbind(1 - p2, p2)
  for (k in 1:2) {
    pa <- ifelse(b == 1, fit$group_probs$b$A[k, "1"],
                 fit$group_probs$a$A[k, "1"])
    mu <- fit$means[k, c("x1", "x2")]
    density <- ifelse(
      is.na(data$x1),
      dnorm(data$x2, mu[2], sqrt(sigma[2, 2])),
      apply(cbind(data$x1, data$x2), 1, function(x) {
        z <- x - mu
        exp(-0.5 * sum(z * solve(sigma, z))) / (2 * pi * sqrt(det(sigma)))
      }))
    joint[, k] <- joint[, k] * ifelse(data$A == 1, pa, 1 - pa) *
      ifelse(data$B == 1, fit$probs$B[k, "1"], 1 - fit$probs$B[k, "1"]) *
      density
  }
  expect_equal(fit$loglik, sum(log(rowSums(joint))), tolerance = 1e-8)
})

test_that("what mixed group fits cannot do is refused, naming it", {
  data <- group_mixed_data()
  data$x2 <- data$x1 + rnorm(nrow(data), 0, 0.7)
  cases <- list(
    # The multilevel model takes these items, but not smoothing.
    list(call = quote(lca(mixed_items, data = data, nclass = 2,
                          group = region, ncluster = 2, continuous = "x1",
                          count = "n1", smooth = TRUE, nthread = 1,
                          seed = 3)),
         class = "quillon_error_unsupported", message = "smooth"),
    list(call = quote(lca(cbind(A, B, x1, x2) ~ 1, data = data, nclass = 2,
                          group = region, invariance = "x1",
                          continuous = c("x1", "x2"),
                          covariances = "varying", nthread = 1, seed = 3)),
         class = "quillon_error_input", message = "covariance matrix"),
    list(call = quote(fit_group_mixed(transform(data, x1 = ifelse(region == "a", 1, x1)), "x1")),
         class = "quillon_error_data", message = "two different values"),
    list(call = quote(fit_group_mixed(transform(data, n1 = ifelse(region == "b", 0, n1)), "n1")),
         class = "quillon_error_data", message = "no count above 0"),
    list(call = quote(fit_group_mixed(rbind(data, transform(data[1, ], region = "c")), "none")),
         class = "quillon_error_data", message = "1 person"),
    # Levels of invariance are tested within one structure of the
    # continuous items.
    list(call = quote(anova(fit_group_mixed(data),
                            fit_group_mixed(data, "none",
                                            variances = "varying"))),
         class = "quillon_error_input", message = "same structure|covariances"))
  for (case in cases) {
    expect_error(eval(case$call), class = case$class,
                 regexp = case$message)
  }
})

test_that("pictures of mixed group fits draw what they can and refuse the rest by name", {
  skip_if_not_installed("ggplot2")
  data <- group_mixed_data()
  full <- fit_group_mixed(data)
  # Full invariance: one fit for every group, its profile of the means.
  expect_s3_class(ggplot2::autoplot(full), "ggplot")
  free_answer <- fit_group_mixed(data, "A")
  expect_s3_class(ggplot2::autoplot(free_answer), "ggplot")
  free_mean <- fit_group_mixed(data, "x1")
  expect_s3_class(ggplot2::autoplot(free_mean, what = "shares"), "ggplot")
  expect_error(ggplot2::autoplot(free_mean), class = "quillon_error_unsupported",
               regexp = "continuous or count")
  expect_error(plot(free_answer, items = "x1"),
               class = "quillon_error_unsupported")
})

test_that("frequency weights of mixed group fits equal repeated rows", {
  data <- group_mixed_data(n = c(a = 90, b = 100))
  set.seed(2)
  data$w <- sample(1:3, nrow(data), replace = TRUE)
  repeated <- data[rep(seq_len(nrow(data)), data$w), ]
  for (invariance in list("full", "none", "x1")) {
    weighted <- fit_group_mixed(data, invariance, freq = w)
    plain <- fit_group_mixed(repeated, invariance)
    expect_equal(weighted$loglik, plain$loglik, tolerance = 1e-6,
                 label = invariance[[1]])
    expect_equal(weighted$npar, plain$npar)
    expect_equal(weighted$nobs, nrow(repeated))
    expect_equal(weighted$group_share, plain$group_share, tolerance = 1e-5)
  }
})

test_that("a latent profile model with class variances and one item free by group matches plain R", {
  data <- group_mixed_data()
  data$x2 <- rnorm(nrow(data), ifelse(is.na(data$x1) | data$x1 < 1.2, 0, 3), 1)
  fit <- lca(cbind(x1, x2) ~ 1, data = data, nclass = 2, group = region,
             invariance = "x2", continuous = TRUE, variances = "varying",
             nthread = 1, seed = 3)
  expect_equal(fit$npar, 2 + 4 + 2 * 4)
  b <- data$region == "b"
  p2 <- plogis(coef(fit)[1, 1] + coef(fit)[2, 1] * b)
  joint <- cbind(1 - p2, p2)
  for (k in 1:2) {
    d1 <- dnorm(data$x1, fit$means[k, "x1"], sqrt(fit$variances[k, "x1"]))
    d1[is.na(d1)] <- 1
    own <- function(part) {
      ifelse(b, fit[[part]]$b[k, "x2"], fit[[part]]$a[k, "x2"])
    }
    d2 <- dnorm(data$x2, own("group_means"), sqrt(own("group_variances")))
    joint[, k] <- joint[, k] * d1 * d2
  }
  expect_equal(fit$loglik, sum(log(rowSums(joint))), tolerance = 1e-8)
  # Each group's copy has its own variances by class.
  expect_false(isTRUE(all.equal(fit$group_variances$a[, "x2"],
                                fit$group_variances$b[, "x2"])))
})
