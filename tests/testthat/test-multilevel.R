# The multilevel latent class model, lca(group = , ncluster = ): its
# log-likelihood and posteriors against a few lines of plain R written from
# the formula, its special cases, its reproducibility and its refusals.

# People in groups: group class m (of 2) sets the shares of 2 person
# classes, which answer 4 yes/no items. `missing` answers are blanked at
# random.
simulate_multilevel <- function(n_group = 12, size = 15, missing = 0,
                                seed = 1) {
  set.seed(seed)
  given <- rbind(c(0.85, 0.15), c(0.2, 0.8))
  yes <- rbind(c(0.9, 0.8, 0.85, 0.75), c(0.15, 0.2, 0.1, 0.25))
  m <- sample(2, n_group, replace = TRUE)
  sizes <- if (length(size) == 1L) rep(size, n_group) else size
  group <- rep(seq_len(n_group), sizes)
  x <- vapply(group, function(j) sample(2, 1, prob = given[m[j], ]), 1L)
  items <- vapply(1:4, function(k) as.integer(runif(length(x)) < yes[x, k]),
                  integer(length(x)))
  if (missing > 0) {
    items[runif(length(items)) < missing] <- NA
  }
  colnames(items) <- LETTERS[1:4]
  data.frame(school = paste0("s", group), items)
}

# The log-likelihood written from the formula, on the log scale:
# sum_j log sum_m pi_m prod_{i in j} (sum_x P(x | m) prod_k P(y_ik | x))^w_i,
# a missing answer contributing 1.
multilevel_loglik_r <- function(fit, data, w = rep(1, nrow(data))) {
  f <- matrix(1, nrow(data), fit$nclass)
  for (item in names(fit$probs)) {
    y <- as.character(data[[item]])
    seen <- !is.na(y)
    f[seen, ] <- f[seen, ] * t(fit$probs[[item]][, y[seen], drop = FALSE])
  }
  a <- f %*% t(fit$class_given_cluster)
  terms <- rowsum(w * log(a), data$school)
  terms <- sweep(terms, 2, log(fit$cluster_share), "+")
  sum(apply(terms, 1, function(v) max(v) + log(sum(exp(v - max(v))))))
}

# The posterior of every group's class and of every person's class, from
# the same formula.
multilevel_posteriors_r <- function(fit, data) {
  f <- matrix(1, nrow(data), fit$nclass)
  for (item in names(fit$probs)) {
    y <- as.character(data[[item]])
    seen <- !is.na(y)
    f[seen, ] <- f[seen, ] * t(fit$probs[[item]][, y[seen], drop = FALSE])
  }
  pxm <- fit$class_given_cluster
  a <- f %*% t(pxm)
  terms <- sweep(rowsum(log(a), data$school), 2, log(fit$cluster_share), "+")
  group <- t(apply(terms, 1, function(v) exp(v - max(v)) / sum(exp(v - max(v)))))
  q <- group[data$school, , drop = FALSE]
  person <- matrix(0, nrow(data), fit$nclass)
  for (m in seq_len(fit$ncluster)) {
    person <- person + (q[, m] / a[, m]) * sweep(f, 2, pxm[m, ], "*")
  }
  list(group = group, person = person)
}

fit_multilevel_test <- function(data, ..., nclass = 2, ncluster = 2,
                                nrep = 10, seed = 1, nthread = 1) {
  lca(cbind(A, B, C, D) ~ 1, data = data, nclass = nclass, group = school,
      ncluster = ncluster, nrep = nrep, seed = seed, nthread = nthread, ...)
}

test_that("standard errors are those of the observed information by plain R differences", {
  data <- simulate_multilevel(n_group = 20, size = 25, seed = 15)
  fit <- fit_multilevel_test(data, nrep = 10)
  # Another parametrisation than the fit's (log-ratios to the last entry of
  # every block): the delta method's errors do not depend on it.
  logit <- function(p) log(p[-length(p)] / p[length(p)])
  soft <- function(eta) exp(c(eta, 0)) / sum(exp(c(eta, 0)))
  items <- names(fit$probs)
  theta0 <- c(unlist(lapply(items, function(item) {
                apply(fit$probs[[item]], 1, logit)
              })),
              apply(fit$class_given_cluster, 1, logit),
              logit(fit$cluster_share))
  unpack <- function(theta) {
    k <- 0
    take <- function(n) {
      k <<- k + n
      theta[(k - n + 1):k]
    }
    probs <- lapply(items, function(item) {
      p <- t(vapply(1:2, function(x) soft(take(1)), numeric(2)))
      dimnames(p) <- dimnames(fit$probs[[item]])
      p
    })
    names(probs) <- items
    given <- t(vapply(1:2, function(m) soft(take(1)), numeric(2)))
    list(probs = probs, class_given_cluster = given,
         cluster_share = soft(take(1)), nclass = 2, ncluster = 2)
  }
  f <- function(theta) multilevel_loglik_r(unpack(theta), data)
  covariance <- solve(-stats::optimHess(theta0, f))
  # Delta method by numerical Jacobian of the probabilities.
  flat <- function(theta) {
    u <- unpack(theta)
    c(unlist(lapply(u$probs, function(p) as.vector(t(p)))),
      as.vector(t(u$class_given_cluster)), u$cluster_share)
  }
  jacobian <- numeric_jacobian(flat, theta0, h = 1e-6)
  expected <- sqrt(diag(jacobian %*% covariance %*% t(jacobian)))
  ours <- c(unlist(lapply(fit$se$probs, function(p) as.vector(t(p)))),
            as.vector(t(fit$se$class_given_cluster)), fit$se$cluster_share)
  expect_equal(unname(ours), unname(expected), tolerance = 1e-4)
  tidied <- tidy(fit)
  expect_equal(tidied$std.error[tidied$type == "cluster_share"],
               unname(fit$se$cluster_share))
})

test_that("the log-likelihood and posteriors of the estimates are those of the formula", {
  cases <- list(
    complete = simulate_multilevel(),
    missing = simulate_multilevel(missing = 0.15, seed = 2),
    # Groups of different sizes, one of a single person.
    uneven = simulate_multilevel(n_group = 10, size = c(1, 3, 30, 8, 12, 20, 5, 15, 9, 25), seed = 3)
  )
  for (name in names(cases)) {
    data <- cases[[name]]
    fit <- suppressWarnings(fit_multilevel_test(data))
    expect_equal(fit$loglik, multilevel_loglik_r(fit, data), tolerance = 1e-10,
                 label = name)
    expected <- multilevel_posteriors_r(fit, data)
    expect_equal(unname(fit$group_posterior),
                 unname(expected$group[fit$groups, ]), tolerance = 1e-8,
                 label = name)
    expect_equal(unname(fit$posterior), unname(expected$person),
                 tolerance = 1e-8, label = name)
    expect_equal(fit$npar, 4 * 2 + 2 * 1 + 1, label = name)
    expect_equal(unname(fit$share),
                 as.vector(fit$cluster_share %*% fit$class_given_cluster),
                 label = name)
  }
})

test_that("groups of thousands of people do not underflow", {
  # One person's likelihood is about 0.1, a group's product of 3000 such
  # about 1e-3000, far below the smallest double.
  data <- simulate_multilevel(n_group = 4, size = 3000, seed = 4)
  fit <- fit_multilevel_test(data, nrep = 3)
  expect_true(is.finite(fit$loglik))
  expect_equal(fit$loglik, multilevel_loglik_r(fit, data), tolerance = 1e-10)
})

test_that("one group class is the ordinary latent class model", {
  data <- simulate_multilevel(seed = 5)
  ordinary <- lca(cbind(A, B, C, D) ~ 1, data = data, nclass = 2, nrep = 10,
                  seed = 1, nthread = 1)
  one <- fit_multilevel_test(data, ncluster = 1)
  expect_equal(one$loglik, ordinary$loglik, tolerance = 1e-8)
  expect_equal(one$probs, ordinary$probs, tolerance = 1e-4)
  expect_equal(unname(one$share), unname(ordinary$share), tolerance = 1e-4)
})

test_that("frequency weights equal repeated rows", {
  data <- simulate_multilevel(n_group = 8, size = 10, seed = 6)
  data$n <- rep(c(1, 2, 3), length.out = nrow(data))
  repeated <- data[rep(seq_len(nrow(data)), data$n), ]
  weighted <- fit_multilevel_test(data, freq = n)
  long <- fit_multilevel_test(repeated)
  expect_equal(weighted$loglik, long$loglik, tolerance = 1e-8)
  expect_equal(weighted$probs, long$probs, tolerance = 1e-5)
  expect_equal(weighted$nobs, nrow(repeated))
  expect_equal(weighted$loglik,
               multilevel_loglik_r(weighted, data, w = data$n),
               tolerance = 1e-10)
})

test_that("a seed gives the same fit on one and two threads", {
  data <- simulate_multilevel(missing = 0.1, seed = 7)
  one <- fit_multilevel_test(data, nrep = 8, seed = 42, nthread = 1)
  two <- fit_multilevel_test(data, nrep = 8, seed = 42, nthread = 2)
  for (part in c("loglik", "loglik_rep", "niter_rep", "best_rep", "probs",
                 "class_given_cluster", "cluster_share", "posterior",
                 "group_posterior")) {
    expect_identical(two[[part]], one[[part]], label = part)
  }
})

test_that("predict() classifies new groups under the fitted parameters", {
  data <- simulate_multilevel(seed = 8)
  fit <- fit_multilevel_test(data)
  expect_equal(predict(fit, newdata = data), fit$posterior,
               ignore_attr = TRUE, tolerance = 1e-12)
  expect_equal(predict(fit, newdata = data, type = "group"),
               fit$group_posterior, ignore_attr = TRUE, tolerance = 1e-12)
  expect_identical(unname(predict(fit, type = "class")),
                   unname(max.col(fit$posterior, ties.method = "first")))
  augmented <- augment(fit, data)
  expect_identical(augmented$.group_class,
                   unname(max.col(fit$group_posterior, "first")[match(data$school, fit$groups)]))
  expect_equal(logLik(fit)[[1]], fit$loglik)
  expect_equal(BIC(fit), -2 * fit$loglik + log(nrow(data)) * fit$npar)
  tidied <- tidy(fit)
  expect_equal(tidied$estimate[tidied$type == "cluster_share"],
               unname(fit$cluster_share))
  expect_output(print(summary(fit)), "Group class shares")
})

test_that("bad arguments are refused, naming the argument", {
  data <- simulate_multilevel(n_group = 4, size = 6, seed = 9)
  expect_error(lca(cbind(A, B, C, D) ~ 1, data = data, nclass = 2,
                   ncluster = 2),
               class = "quillon_error_input", regexp = "group")
  expect_error(fit_multilevel_test(data, ncluster = 5),
               class = "quillon_error_input", regexp = "ncluster")
  for (bad in list(0, -1, 1.5, NA, "2")) {
    expect_error(fit_multilevel_test(data, ncluster = bad),
                 class = "quillon_error_input", regexp = "ncluster")
  }
  data$w <- runif(nrow(data))
  expect_error(fit_multilevel_test(data, weights = w),
               class = "quillon_error_input", regexp = "weights")
  data$x <- rnorm(nrow(data))
  expect_error(lca(cbind(A, B, C, D) ~ x, data = data, nclass = 1,
                   group = school, ncluster = 2),
               class = "quillon_error_input", regexp = "nclass")
  expect_error(lca(cbind(A, B, C, D) ~ school, data = data, nclass = 2,
                   group = school, ncluster = 2),
               class = "quillon_error_input", regexp = "covariate")
  expect_error(fit_multilevel_test(data, invariance = "none"),
               class = "quillon_error_input", regexp = "invariance")
  # Smoothed errors are not taken for this model; saying nothing would hand
  # back unsmoothed errors as if they were.
  expect_error(fit_multilevel_test(data, smooth = TRUE),
               class = "quillon_error_unsupported", regexp = "smooth")
  fit <- fit_multilevel_test(data)
  # What needs one class share per person refuses the fit.
  refusals <- list(coef = function(f) coef(f), vcov = function(f) vcov(f),
                   simulate = function(f) simulate(f),
                   reorder = function(f) reorder(f, 2:1),
                   gof = function(f) lca_gof(f),
                   bvr = function(f) lca_bvr(f))
  for (what in names(refusals)) {
    expect_error(refusals[[what]](fit), class = "quillon_error_input",
                 label = what)
  }
})

test_that("rows without a group are dropped with a message", {
  data <- simulate_multilevel(n_group = 6, size = 10, seed = 10)
  dropped <- data
  dropped$school[c(3, 17)] <- NA
  expect_message(fit <- fit_multilevel_test(dropped),
                 class = "quillon_message_dropped_rows")
  expect_equal(fit$nobs, nrow(data) - 2)
  expect_equal(fit$loglik,
               multilevel_loglik_r(fit, dropped[!is.na(dropped$school), ]),
               tolerance = 1e-10)
})

test_that("groups of one person warn when they leave the group classes unidentified", {
  data <- simulate_multilevel(n_group = 20, size = 1, seed = 11)
  expect_warning(fit_multilevel_test(data, nrep = 3, se = FALSE),
                 class = "quillon_warning_identification")
  # One group of one person among groups of many is fine.
  data <- simulate_multilevel(n_group = 6, size = c(1, 10, 10, 10, 10, 10),
                              seed = 12)
  expect_no_warning(fit_multilevel_test(data, nrep = 10),
                    class = "quillon_warning_identification")
})

test_that("a group class that the data do not support warns", {
  # Every group alike: a second group class is empty or a copy of the
  # first.
  set.seed(14)
  data <- simulate_multilevel(n_group = 10, size = 20, seed = 14)
  data[LETTERS[1:4]] <- data[sample(nrow(data)), LETTERS[1:4]]
  expect_warning(fit_multilevel_test(data, ncluster = 3, nrep = 5, se = FALSE),
                 class = "quillon_warning_boundary")
})

# The log-likelihood with a person covariate z: P(x | m, z_i) the
# multinomial logit of the fit's coefficients (intercept of m, slope of z).
multilevel_loglik_cov_r <- function(probs, coef, cluster_share, data) {
  f <- matrix(1, nrow(data), nrow(probs[[1]]))
  for (item in names(probs)) {
    y <- as.character(data[[item]])
    seen <- !is.na(y)
    f[seen, ] <- f[seen, ] * t(probs[[item]][, y[seen], drop = FALSE])
  }
  ncluster <- length(cluster_share)
  terms <- vapply(seq_len(ncluster), function(m) {
    eta <- cbind(0, outer(rep(1, nrow(data)), coef[m, ]) +
                   outer(data$z, coef[ncluster + 1L, ]))
    prior <- exp(eta) / rowSums(exp(eta))
    rowsum(log(rowSums(prior * f)), data$school)[, 1]
  }, numeric(length(unique(data$school))))
  terms <- sweep(matrix(terms, ncol = ncluster), 2, log(cluster_share), "+")
  sum(apply(terms, 1, function(v) max(v) + log(sum(exp(v - max(v))))))
}

test_that("with a person covariate the log-likelihood and errors are those of the formula", {
  data <- simulate_multilevel(n_group = 15, size = 20, seed = 16)
  data$z <- round(rnorm(nrow(data), 40, 10))
  fit <- lca(cbind(A, B, C, D) ~ z, data = data, nclass = 2, group = school,
             ncluster = 2, nrep = 10, seed = 1, nthread = 1)
  expect_equal(fit$loglik,
               multilevel_loglik_cov_r(fit$probs, fit$coefficients,
                                       fit$cluster_share, data),
               tolerance = 1e-9)
  expect_equal(fit$npar, 4 * 2 + 3 + 1)
  # The errors of the coefficients, in z's own units, from plain R
  # differences; the probabilities move by their log-ratios.
  logit <- function(p) log(p[-length(p)] / p[length(p)])
  soft <- function(eta) exp(c(eta, 0)) / sum(exp(c(eta, 0)))
  items <- names(fit$probs)
  theta0 <- c(unlist(lapply(items, function(item) apply(fit$probs[[item]], 1, logit))),
              as.vector(fit$coefficients), logit(fit$cluster_share))
  f <- function(theta) {
    probs <- lapply(seq_along(items), function(k) {
      p <- rbind(soft(theta[2 * k - 1]), soft(theta[2 * k]))
      dimnames(p) <- dimnames(fit$probs[[k]])
      p
    })
    names(probs) <- items
    coef <- matrix(theta[8 + 1:3], 3)
    multilevel_loglik_cov_r(probs, coef, soft(theta[12]), data)
  }
  covariance <- solve(-stats::optimHess(theta0, f))
  expect_equal(as.vector(fit$se$coefficients),
               unname(sqrt(diag(covariance))[8 + 1:3]),
               tolerance = 1e-3)
  # One group class: the latent class regression on z.
  one <- lca(cbind(A, B, C, D) ~ z, data = data, nclass = 2, group = school,
             ncluster = 1, nrep = 10, seed = 1, nthread = 1, se = FALSE)
  regression <- lca(cbind(A, B, C, D) ~ z, data = data, nclass = 2,
                    nrep = 10, seed = 1, nthread = 1, se = FALSE)
  expect_equal(one$loglik, regression$loglik, tolerance = 1e-8)
  expect_equal(unname(one$coefficients[, 1]),
               unname(regression$coefficients[, 1]), tolerance = 1e-3)
  # New data: the posteriors of the fit's own people again.
  expect_equal(predict(fit, newdata = data), fit$posterior,
               ignore_attr = TRUE, tolerance = 1e-10)
})

test_that("the maximum is glca's", {
  skip_if_not_installed("glca")
  data <- simulate_multilevel(n_group = 15, size = 20, seed = 13)
  items <- data
  for (item in LETTERS[1:4]) items[[item]] <- factor(items[[item]])
  theirs <- glca::glca(glca::item(A, B, C, D) ~ 1, group = school,
                       data = items, nclass = 2, ncluster = 2, n.init = 20,
                       std.err = FALSE, seed = 1, verbose = FALSE)
  ours <- fit_multilevel_test(data, nrep = 20)
  expect_gte(ours$loglik, theirs$gof$loglik - 1e-6 * abs(theirs$gof$loglik))
  expect_equal(ours$loglik, theirs$gof$loglik, tolerance = 1e-6)
  # The same count of parameters, read from glca's AIC.
  expect_equal(ours$npar, (theirs$gof$AIC + 2 * theirs$gof$loglik) / 2)
  # With a person covariate, slopes shared by the group classes (glca's
  # default coeff.inv = TRUE).
  data$z <- rep(c(0, 1), length.out = nrow(data))
  items$z <- data$z
  theirs <- glca::glca(glca::item(A, B, C, D) ~ z, group = school,
                       data = items, nclass = 2, ncluster = 2, n.init = 20,
                       std.err = FALSE, seed = 1, verbose = FALSE)
  ours <- lca(cbind(A, B, C, D) ~ z, data = data, nclass = 2, group = school,
              ncluster = 2, nrep = 20, seed = 1, nthread = 1, se = FALSE)
  expect_gte(ours$loglik, theirs$gof$loglik - 1e-6 * abs(theirs$gof$loglik))
  expect_equal(ours$loglik, theirs$gof$loglik, tolerance = 1e-6)
  expect_equal(ours$npar, (theirs$gof$AIC + 2 * theirs$gof$loglik) / 2)  # A covariate of the formula constant within every group: glca's level-2
  # covariate, which moves the person class shares as a person covariate.
  kind <- match(data$school, unique(data$school)) %% 3
  data$z <- kind
  items$z <- kind
  theirs <- glca::glca(glca::item(A, B, C, D) ~ z, group = school,
                       data = items, nclass = 2, ncluster = 2, n.init = 20,
                       std.err = FALSE, seed = 1, verbose = FALSE)
  ours <- lca(cbind(A, B, C, D) ~ z, data = data, nclass = 2, group = school,
              ncluster = 2, nrep = 20, seed = 1, nthread = 1, se = FALSE)
  expect_gte(ours$loglik, theirs$gof$loglik - 1e-6 * abs(theirs$gof$loglik))
  expect_equal(ours$loglik, theirs$gof$loglik, tolerance = 1e-6)
  expect_equal(ours$npar, (theirs$gof$AIC + 2 * theirs$gof$loglik) / 2)
})

# Groups whose class shares follow a group covariate u: P(group class 2 |
# u) = plogis(-0.5 + 1.2 (u - 5) / 2), u an integer from 1 to 9 per group.
simulate_group_covariate <- function(n_group = 40, size = 12, seed = 21) {
  set.seed(seed)
  u <- sample(1:9, n_group, replace = TRUE)
  m <- 1L + (runif(n_group) < stats::plogis(-0.5 + 0.6 * (u - 5)))
  given <- rbind(c(0.85, 0.15), c(0.2, 0.8))
  yes <- rbind(c(0.9, 0.8, 0.85, 0.75), c(0.15, 0.2, 0.1, 0.25))
  group <- rep(seq_len(n_group), each = size)
  x <- vapply(group, function(j) sample(2, 1, prob = given[m[j], ]), 1L)
  items <- vapply(1:4, function(k) as.integer(runif(length(x)) < yes[x, k]),
                  integer(length(x)))
  colnames(items) <- LETTERS[1:4]
  data.frame(school = sprintf("s%02d", group), u = u[group], items)
}

# The log-likelihood with group class shares pi_m(u_j), the multinomial
# logit of `cluster_coef` (a row per term: intercept, u; a column per
# group class from 2), written from the formula.
multilevel_loglik_group_r <- function(probs, given, cluster_coef, data) {
  f <- matrix(1, nrow(data), nrow(probs[[1]]))
  for (item in names(probs)) {
    y <- as.character(data[[item]])
    f <- f * t(probs[[item]][, y, drop = FALSE])
  }
  terms <- rowsum(log(f %*% t(given)), data$school)
  u <- tapply(data$u, data$school, function(v) v[1])[rownames(terms)]
  eta <- cbind(0, cbind(1, u) %*% cluster_coef)
  log_share <- eta - log(rowSums(exp(eta)))
  terms <- terms + log_share
  sum(apply(terms, 1, function(v) max(v) + log(sum(exp(v - max(v))))))
}

test_that("group covariates move the group class shares: log-likelihood and errors of the formula", {
  data <- simulate_group_covariate()
  fit <- lca(cbind(A, B, C, D) ~ 1, data = data, nclass = 2, group = school,
             ncluster = 2, group_covariates = ~ u, nrep = 10, seed = 1,
             nthread = 1)
  expect_true(fit$has_group_covariates)
  expect_equal(fit$npar, 4 * 2 + 2 * 1 + 1 * 2)
  expect_equal(dimnames(fit$cluster_coefficients),
               list(c("(Intercept)", "u"), "2"))
  expect_equal(fit$loglik,
               multilevel_loglik_group_r(fit$probs, fit$class_given_cluster,
                                         fit$cluster_coefficients, data),
               tolerance = 1e-9)
  # The shares of the groups and their average.
  u <- tapply(data$u, data$school, function(v) v[1])
  eta <- cbind(1, u) %*% fit$cluster_coefficients
  expect_equal(unname(fit$group_cluster_share[, 2]),
               unname(stats::plogis(eta[, 1])), tolerance = 1e-10)
  expect_equal(unname(fit$cluster_share),
               unname(colMeans(fit$group_cluster_share)), tolerance = 1e-12)
  # The errors of the coefficients from plain R differences of the
  # log-likelihood, the probabilities moving by their log-ratios.
  logit <- function(p) log(p[-length(p)] / p[length(p)])
  soft <- function(eta) exp(c(eta, 0)) / sum(exp(c(eta, 0)))
  items <- names(fit$probs)
  theta0 <- c(unlist(lapply(items, function(item) apply(fit$probs[[item]], 1, logit))),
              apply(fit$class_given_cluster, 1, logit),
              as.vector(fit$cluster_coefficients))
  f <- function(theta) {
    probs <- lapply(seq_along(items), function(k) {
      p <- rbind(soft(theta[2 * k - 1]), soft(theta[2 * k]))
      dimnames(p) <- dimnames(fit$probs[[k]])
      p
    })
    names(probs) <- items
    given <- rbind(soft(theta[9]), soft(theta[10]))
    multilevel_loglik_group_r(probs, given, matrix(theta[11:12], 2), data)
  }
  covariance <- solve(-stats::optimHess(theta0, f))
  expect_equal(as.vector(fit$se$cluster_coefficients),
               unname(sqrt(diag(covariance))[11:12]), tolerance = 1e-3)
  # No direction of the free parameters raises the plain-R log-likelihood.
  gradient <- numeric_jacobian(f, theta0, h = 1e-5)
  expect_lt(max(abs(gradient)), 1e-4)
  # Reproducible on any number of threads; predict() on the fit's own
  # people gives its posteriors; tidy() lists the coefficients with errors.
  two <- lca(cbind(A, B, C, D) ~ 1, data = data, nclass = 2, group = school,
             ncluster = 2, group_covariates = ~ u, nrep = 10, seed = 1,
             nthread = 2, se = FALSE)
  expect_identical(two$parameters, fit$parameters)
  expect_equal(predict(fit, newdata = data), fit$posterior,
               ignore_attr = TRUE, tolerance = 1e-10)
  expect_equal(predict(fit, newdata = data, type = "group"),
               fit$group_posterior, ignore_attr = TRUE, tolerance = 1e-10)
  tidied <- tidy(fit)
  rows <- tidied[tidied$type == "cluster_coefficient", ]
  expect_equal(rows$estimate, as.vector(fit$cluster_coefficients))
  expect_equal(rows$std.error, as.vector(fit$se$cluster_coefficients))
  expect_output(print(summary(fit)), "Group class coefficients")
})

test_that("group covariates are refused where they cannot work", {
  data <- simulate_group_covariate(n_group = 10, size = 5)
  data$v <- seq_len(nrow(data))
  data$w <- 3
  cases <- list(
    list(args = list(group_covariates = ~ v), class = "quillon_error_data",
         regexp = "constant within every group"),
    list(args = list(group_covariates = ~ w), class = "quillon_error_data",
         regexp = "one value"),
    list(args = list(group_covariates = ~ nothere),
         class = "quillon_error_input", regexp = "lacks"),
    list(args = list(group_covariates = "u"), class = "quillon_error_input",
         regexp = "one-sided formula"),
    list(args = list(group_covariates = ~ u, ncluster = 1),
         class = "quillon_error_input", regexp = "2 or more"),
    # modifyList() drops ncluster: group covariates without group classes.
    list(args = list(group_covariates = ~ u, ncluster = NULL),
         class = "quillon_error_input", regexp = "needs"))
  for (case in cases) {
    args <- utils::modifyList(list(formula = cbind(A, B, C, D) ~ 1,
                                   data = data, nclass = 2, group = quote(school),
                                   ncluster = 2, nrep = 2, seed = 1,
                                   nthread = 1, se = FALSE),
                              case$args)
    expect_error(do.call(lca, args), class = case$class, regexp = case$regexp)
  }
  # A covariate that is both a person and a group covariate.
  expect_error(lca(cbind(A, B, C, D) ~ u, data = data, nclass = 2,
                   group = school, ncluster = 2, group_covariates = ~ u,
                   nrep = 2, seed = 1, nthread = 1),
               class = "quillon_error_input", regexp = "give it once")
})

test_that("a covariate that separates the group classes warns", {
  # Groups of class 2 all have u above 5, the others below.
  data <- simulate_multilevel(n_group = 30, size = 15, seed = 5)
  fit0 <- fit_multilevel_test(data, nrep = 10, se = FALSE)
  high <- predict(fit0, type = "group_class") == 2
  data$u <- ifelse(high[data$school], 9, 1)
  expect_warning(fit_multilevel_test(data, nrep = 10, se = FALSE,
                                     group_covariates = ~ u),
                 class = "quillon_warning_boundary", regexp = "separate")
})

test_that("numbers of person classes are compared by lca_range() and lca_compare()", {
  data <- simulate_multilevel(n_group = 20, size = 25, seed = 3)
  range <- suppressWarnings(
    lca_range(cbind(A, B, C, D) ~ 1, data, nclass = 1:2, group = school,
              ncluster = 2, nrep = 5, seed = 2, nthread = 1, progress = FALSE,
              se = FALSE))
  expect_s3_class(range[[2]], "lca_multilevel")
  # Each fit is lca()'s with the same settings; its log-likelihood is the
  # formula's at its estimates.
  alone <- fit_multilevel_test(data, nclass = 2, nrep = 5, seed = range[[2]]$seed,
                               se = FALSE)
  expect_equal(range[[2]]$loglik, alone$loglik)
  expect_equal(range[[2]]$loglik, multilevel_loglik_r(range[[2]], data),
               tolerance = 1e-9)
  table <- lca_compare(range)
  # BIC with the people as observations, and the parameters counted by
  # hand: 4 items x 2 classes, 2 x 1 shares given the group class, 1 group
  # class share.
  expect_equal(table$npar, c(4 + 1, 4 * 2 + 2 + 1))
  expect_equal(table$BIC, -2 * table$loglik + log(nrow(data)) * table$npar)
  expect_output(print(range), "nclass")
})
