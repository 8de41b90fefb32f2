# The multilevel model (group, ncluster) with continuous and count items
# beside a categorical one. The expected values come from the likelihood
# written out below in plain R,
#   sum_j log sum_m pi_m prod_{i in j} sum_x P(x | m) f_ix,
# f_ix the product of the categorical probability, the normal density and
# the Poisson probability of person i's values in class x (a missing value
# adding nothing).

ml_mixed_data <- function() {
  set.seed(41)
  n_group <- 24L
  size <- 10L
  school <- rep(seq_len(n_group), each = size)
  kind <- rep(c(1L, 2L), length.out = n_group)[school]
  x <- 1L + rbinom(length(school), 1L, c(0.2, 0.8)[kind])
  data <- data.frame(school = school,
                     A = 1L + rbinom(length(school), 1L, c(0.25, 0.75)[x]),
                     y = rnorm(length(school), c(0, 2)[x]),
                     k = rpois(length(school), c(1, 4)[x]))
  data$y[7] <- NA
  data
}

fit_ml_mixed <- function(data, ncluster = 2L, ...) {
  lca(cbind(A, y, k) ~ 1, data = data, nclass = 2, group = school,
      ncluster = ncluster, continuous = "y", count = "k", nrep = 4,
      seed = 5, nthread = 1, ...)
}

# The plain-R log-likelihood at shares `pi` (M), P(x | m) `given` (M x C),
# P(A = 2 | x) `pa`, means `mu`, variances `v` and rates `lambda` (C each).
ml_mixed_loglik <- function(data, pi, given, pa, mu, v, lambda) {
  f <- sapply(seq_along(mu), function(x) {
    pA <- ifelse(data$A == 2, pa[x], 1 - pa[x])
    py <- ifelse(is.na(data$y), 1, dnorm(data$y, mu[x], sqrt(v[x])))
    pA * py * dpois(data$k, lambda[x])
  })
  total <- 0
  for (j in unique(data$school)) {
    rows <- data$school == j
    per_m <- sapply(seq_along(pi), function(m) {
      pi[m] * prod(f[rows, , drop = FALSE] %*% given[m, ])
    })
    total <- total + log(sum(per_m))
  }
  total
}

# The fit's estimates as a free vector: logits of the group class share,
# of P(x = 2 | m) and of P(A = 2 | x), the means, the log of the (equal)
# variance and the log rates; and back.
ml_mixed_theta <- function(fit) {
  logit <- function(p) log(p / (1 - p))
  c(logit(fit$cluster_share[[2]]), logit(fit$class_given_cluster[, 2]),
    logit(fit$probs$A[, "2"]), fit$means[, "y"], log(fit$variances[1, "y"]),
    log(fit$rates[, "k"]))
}
ml_mixed_at <- function(theta, data) {
  inv <- function(t) 1 / (1 + exp(-t))
  given2 <- inv(theta[2:3])
  ml_mixed_loglik(data, pi = c(1 - inv(theta[1]), inv(theta[1])),
                  given = cbind(1 - given2, given2), pa = inv(theta[4:5]),
                  mu = theta[6:7], v = rep(exp(theta[8]), 2),
                  lambda = exp(theta[9:10]))
}

test_that("the log-likelihood is the plain-R one, at its maximum", {
  data <- ml_mixed_data()
  fit <- fit_ml_mixed(data)
  expect_s3_class(fit, "lca_multilevel")
  theta <- ml_mixed_theta(fit)
  expect_equal(fit$loglik, ml_mixed_at(theta, data), tolerance = 1e-9)
  # The gradient by central differences vanishes at the estimates.
  gradient <- numeric_jacobian(function(theta) ml_mixed_at(theta, data),
                               theta, h = 1e-5)
  expect_lt(max(abs(gradient)), 1e-3)
  # Free parameters: 1 share, 2 of P(x | m), 2 probabilities, 2 means, 1
  # variance, 2 rates.
  expect_equal(fit$npar, 10L)
  expect_equal(dim(fit$means), c(2L, 1L))
  expect_equal(dim(fit$rates), c(2L, 1L))
})

test_that("the standard errors are those of optimHess() of the plain-R likelihood", {
  data <- ml_mixed_data()
  fit <- fit_ml_mixed(data)
  theta <- ml_mixed_theta(fit)
  hessian <- stats::optimHess(theta, ml_mixed_at, data = data)
  covariance <- solve(-hessian)
  se_theta <- unname(sqrt(diag(covariance)))
  p_share <- fit$cluster_share[[2]]
  pa <- unname(fit$probs$A[, "2"])
  given2 <- unname(fit$class_given_cluster[, 2])
  tolerance <- 2e-3
  expect_equal(unname(fit$se$cluster_share),
               rep(p_share * (1 - p_share) * se_theta[1], 2),
               tolerance = tolerance)
  expect_equal(unname(fit$se$class_given_cluster[, 2]),
               given2 * (1 - given2) * se_theta[2:3], tolerance = tolerance)
  expect_equal(unname(fit$se$probs$A[, "2"]), pa * (1 - pa) * se_theta[4:5],
               tolerance = tolerance)
  expect_equal(unname(fit$se$means[, "y"]), se_theta[6:7],
               tolerance = tolerance)
  expect_equal(unname(fit$se$variances[, "y"]),
               rep(fit$variances[1, "y"] * se_theta[8], 2),
               tolerance = tolerance)
  expect_equal(unname(fit$se$rates[, "k"]),
               unname(fit$rates[, "k"]) * se_theta[9:10],
               tolerance = tolerance)
  # tidy() carries them beside the estimates.
  rows <- tidy(fit)
  means <- rows[rows$type == "mean", ]
  expect_equal(means$estimate, unname(fit$means[, "y"]))
  expect_equal(means$std.error, unname(fit$se$means[, "y"]))
})

test_that("with one group class the maximum is the one-level fit's", {
  data <- ml_mixed_data()
  multilevel <- fit_ml_mixed(data, ncluster = 1L, se = FALSE)
  single <- lca(cbind(A, y, k) ~ 1, data = data, nclass = 2,
                continuous = "y", count = "k", nrep = 4, seed = 5,
                nthread = 1, se = FALSE)
  expect_equal(multilevel$loglik, single$loglik, tolerance = 1e-8)
  expect_equal(sort(multilevel$means[, "y"]), sort(single$means[, "y"]),
               tolerance = 1e-5)
  expect_equal(sort(multilevel$rates[, "k"]), sort(single$rates[, "k"]),
               tolerance = 1e-5)
  expect_equal(multilevel$npar, single$npar)
})

test_that("a seed gives the same fit on one and two threads", {
  data <- ml_mixed_data()
  one <- lca(cbind(A, y, k) ~ 1, data = data, nclass = 2, group = school,
             ncluster = 2, continuous = "y", count = "k", nrep = 6,
             seed = 9, nthread = 1, se = FALSE)
  two <- lca(cbind(A, y, k) ~ 1, data = data, nclass = 2, group = school,
             ncluster = 2, continuous = "y", count = "k", nrep = 6,
             seed = 9, nthread = 2, se = FALSE)
  expect_identical(one$loglik_rep, two$loglik_rep)
  expect_identical(one$parameters, two$parameters)
  expect_identical(one$posterior, two$posterior)
})

test_that("predict() of new people follows the likelihood, and matches the fit on its own data", {
  data <- ml_mixed_data()
  fit <- fit_ml_mixed(data, se = FALSE)
  expect_equal(unname(predict(fit, data)), unname(fit$posterior),
               tolerance = 1e-8)
  expect_equal(unname(predict(fit, data, type = "group")),
               unname(fit$group_posterior), tolerance = 1e-8)
  # One new group of three people, by hand: the group's posterior is
  # proportional to pi_m prod_i a_im.
  new <- data.frame(school = 99, A = c(1L, 2L, 2L), y = c(0.1, NA, 2.2),
                    k = c(0L, 3L, 5L))
  f <- sapply(1:2, function(x) {
    ifelse(new$A == 2, fit$probs$A[x, "2"], fit$probs$A[x, "1"]) *
      ifelse(is.na(new$y), 1, dnorm(new$y, fit$means[x, "y"],
                                    sqrt(fit$variances[x, "y"]))) *
      dpois(new$k, fit$rates[x, "k"])
  })
  a <- f %*% t(fit$class_given_cluster)
  q <- fit$cluster_share * apply(a, 2, prod)
  q <- q / sum(q)
  expect_equal(unname(predict(fit, new, type = "group")[1, ]), unname(q),
               tolerance = 1e-10)
  posterior <- (sweep(1 / a, 2, q, "*") %*% fit$class_given_cluster) * f
  expect_equal(unname(predict(fit, new)), unname(posterior),
               tolerance = 1e-10)
  out <- augment(fit, data = data)
  expect_equal(nrow(out), nrow(data))
  expect_equal(unname(fitted(fit)), unname(fit$posterior))
  expect_equal(glance(fit)$df, fit$npar)
  expect_output(print(summary(fit)), "Rates by person class")
})

# The plain-R log-likelihood with two continuous items y, z and a
# covariance matrix per class, at shares `share`, P(x | m) `given`, P(A = 2 |
# x) `pa`, means `mu` (a row per class) and matrices `sigma` (a list).
ml_covariance_loglik <- function(data, share, given, pa, mu, sigma) {
  density <- sapply(1:2, function(x) {
    s <- sigma[[x]]
    m <- mu[x, ]
    pA <- ifelse(data$A == 2, pa[x], 1 - pa[x])
    pA * apply(cbind(data$y, data$z), 1, function(v) {
      if (is.na(v[1])) {
        return(dnorm(v[2], m[2], sqrt(s[2, 2])))
      }
      r <- v - m
      exp(-0.5 * sum(r * solve(s, r))) / (2 * pi * sqrt(det(s)))
    })
  })
  total <- 0
  for (j in unique(data$school)) {
    rows <- data$school == j
    total <- total + log(sum(sapply(seq_along(share), function(m) {
      share[m] * prod(density[rows, , drop = FALSE] %*% given[m, ])
    })))
  }
  total
}

test_that("continuous items with covariances: the plain-R multivariate likelihood and its optimHess() errors", {
  data <- ml_mixed_data()
  data$z <- data$y + rnorm(nrow(data), 0, 0.6)
  data$z[is.na(data$y)] <- 1
  fit <- lca(cbind(A, y, z) ~ 1, data = data, nclass = 2, group = school,
             ncluster = 2, continuous = c("y", "z"), covariances = "varying",
             nrep = 4, seed = 3, nthread = 1)
  expect_equal(fit$loglik,
               ml_covariance_loglik(data, fit$cluster_share,
                                    fit$class_given_cluster,
                                    fit$probs$A[, "2"], fit$means,
                                    fit$covariances),
               tolerance = 1e-9)
  expect_equal(fit$npar, 1L + 2L + 2L + 4L + 6L)
  # The errors of the means and of the matrices' entries are invariant to
  # the parametrisation at the maximum: here the entries themselves.
  logit <- function(p) log(p / (1 - p))
  inv <- function(t) 1 / (1 + exp(-t))
  entries <- function(s) s[lower.tri(s, diag = TRUE)]
  theta <- c(logit(fit$cluster_share[[2]]),
             logit(fit$class_given_cluster[, 2]), logit(fit$probs$A[, "2"]),
             as.vector(fit$means), entries(fit$covariances[[1]]),
             entries(fit$covariances[[2]]))
  at <- function(t) {
    sigma <- lapply(0:1, function(k) {
      e <- t[9 + 3 * k + 1:3]
      matrix(c(e[1], e[2], e[2], e[3]), 2)
    })
    if (!all(vapply(sigma, function(s) det(s) > 0 && s[1, 1] > 0, NA))) {
      return(-Inf)
    }
    ml_covariance_loglik(data, c(1 - inv(t[1]), inv(t[1])),
                         cbind(1 - inv(t[2:3]), inv(t[2:3])), inv(t[4:5]),
                         matrix(t[6:9], 2), sigma)
  }
  se <- unname(sqrt(diag(solve(-stats::optimHess(theta, at)))))
  expect_equal(unname(as.vector(fit$se$means)), se[6:9], tolerance = 2e-3)
  for (k in 1:2) {
    expect_equal(unname(entries(fit$se$covariances[[k]])),
                 se[9 + 3 * (k - 1) + 1:3], tolerance = 2e-3)
    expect_equal(unname(fit$se$variances[k, ]),
                 unname(diag(fit$se$covariances[[k]])))
  }
  expect_output(print(summary(fit)), "Covariance matrix of class 1")
})

test_that("what the multilevel fit of these items cannot do is refused, naming it", {
  data <- ml_mixed_data()
  fit <- fit_ml_mixed(data, se = FALSE)
  one_class <- lca(cbind(A, y, k) ~ 1, data = data, nclass = 1,
                   group = school, ncluster = 1, continuous = "y",
                   count = "k", nthread = 1, seed = 1, se = FALSE)
  cases <- list(
    list(call = quote(fit_ml_mixed(data, start = list())),
         class = "quillon_error_input", message = "start"),
    list(call = quote(fit_ml_mixed(data, smooth = TRUE)),
         class = "quillon_error_unsupported", message = "smooth"),
    list(call = quote(fit_ml_mixed(data, variances = "some")),
         class = "quillon_error_input", message = "variances"),
    list(call = quote(lca(cbind(A, y, k) ~ 1, data = data, nclass = 2,
                          group = school, ncluster = 2,
                          continuous = c("y", "k"), covariances = "equal",
                          variances = "varying", nthread = 1, seed = 1)),
         class = "quillon_error_input", message = "covariance matrix"),
    list(call = quote(lca_blrt(one_class, lca(cbind(A, y) ~ 1, data = data,
                                          nclass = 2, group = school,
                                          ncluster = 1, continuous = "y",
                                          nthread = 1, seed = 1, se = FALSE),
                               nboot = 5)),
         class = "quillon_error_input", message = "count"),
    list(call = quote(predict(fit, data[, c("school", "A", "y")])),
         class = "quillon_error_input", message = "k"))
  for (case in cases) {
    expect_error(eval(case$call), class = case$class, regexp = case$message)
  }
})

test_that("the bootstrap test draws from the smaller fit and refits both", {
  data <- ml_mixed_data()
  fit_ml <- function(nclass) {
    lca(cbind(A, y, k) ~ 1, data = data, nclass = nclass, group = school,
        ncluster = 1, continuous = "y", count = "k", nrep = 2, seed = 1,
        nthread = 1, se = FALSE)
  }
  one <- fit_ml(1)
  two <- fit_ml(2)
  test <- lca_blrt(one, two, nboot = 4, nrep = 2, seed = 3)
  expect_s3_class(test, "lca_multilevel_blrt")
  expect_equal(test$statistic, 2 * (two$loglik - one$loglik))
  # Samples of one class: a second class gains little (4 more parameters,
  # a ratio of a few units), far below the two classes of the data, so
  # every ratio is below the observed one and p is its least.
  expect_true(all(is.finite(test$ratios)))
  expect_true(all(test$ratios > -1e-6 & test$ratios < 40))
  expect_gt(test$statistic, 100)
  expect_equal(test$p_value, 1 / 5)
  again <- lca_blrt(one, two, nboot = 4, nrep = 2, seed = 3, nthread = 2)
  expect_identical(again$ratios, test$ratios)
})

test_that("predict() of new people with person and group covariates matches the native posteriors", {
  data <- ml_mixed_data()
  data$age <- round(sin(seq_len(nrow(data))) * 10)
  data$size <- ave(as.double(data$school %% 3), data$school)
  person <- lca(cbind(A, y, k) ~ age, data = data, nclass = 2,
                group = school, ncluster = 2, continuous = "y", count = "k",
                nrep = 3, seed = 2, nthread = 1, se = FALSE)
  expect_equal(unname(predict(person, data)), unname(person$posterior),
               tolerance = 1e-8)
  expect_equal(unname(predict(person, data, type = "group")),
               unname(person$group_posterior), tolerance = 1e-8)
  grouped <- lca(cbind(A, y, k) ~ 1, data = data, nclass = 2,
                 group = school, ncluster = 2, group_covariates = ~ size,
                 continuous = "y", count = "k", nrep = 3, seed = 2,
                 nthread = 1, se = FALSE)
  expect_equal(unname(predict(grouped, data, type = "group")),
               unname(grouped$group_posterior), tolerance = 1e-8)
})
