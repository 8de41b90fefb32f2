# Continuous items with covariances within a class (covariances = "equal",
# EEE, or "varying", VVV): against a multivariate normal density written
# out in plain R (with the marginal of the observed items for a missing
# value), against mclust's maxima, and the counts of their parameters.

fit_quiet <- function(..., se = FALSE) {
  suppressWarnings(lca(..., se = se, nthread = 1))
}

# log of the multivariate normal density of x (a vector without NA) by the
# formula: -p/2 log(2 pi) - 1/2 log det S - 1/2 (x - m)' S^-1 (x - m).
plain_dmvnorm <- function(x, m, S) {
  d <- x - m
  -0.5 * length(x) * log(2 * pi) - 0.5 * log(det(S)) -
    0.5 * sum(d * solve(S, d))
}

class_matrix <- function(fit, k) {
  if (is.list(fit$covariances)) fit$covariances[[k]] else fit$covariances
}

# sum_i w_i log sum_k share_k f_k(observed items of row i), the normal part
# over the observed continuous items (mu_O, Sigma_OO), times the answer
# probabilities of the categorical items and dpois() of the counts.
plain_loglik <- function(fit, data, w = rep(1, nrow(data))) {
  items <- colnames(fit$means)
  total <- 0
  for (i in seq_len(nrow(data))) {
    terms <- log(fit$prior[i, ])
    x <- unlist(data[i, items])
    o <- !is.na(x)
    for (k in seq_len(fit$nclass)) {
      if (any(o)) {
        terms[k] <- terms[k] + plain_dmvnorm(x[o], fit$means[k, o],
                                             class_matrix(fit, k)[o, o,
                                                                  drop = FALSE])
      }
      for (item in colnames(fit$rates)) {
        if (!is.na(data[[item]][i])) {
          terms[k] <- terms[k] + dpois(data[[item]][i], fit$rates[k, item],
                                       log = TRUE)
        }
      }
      for (item in names(fit$probs)) {
        answer <- as.character(data[[item]][i])
        if (!is.na(answer)) {
          terms[k] <- terms[k] + log(fit$probs[[item]][k, answer])
        }
      }
    }
    total <- total + w[i] * log(sum(exp(terms)))
  }
  total
}

mixed_data <- function() {
  set.seed(31)
  n <- 200
  class <- rep(1:2, c(120, 80))
  e <- rnorm(n)
  d <- data.frame(
    A = ifelse(runif(n) < c(0.8, 0.2)[class], "yes", "no"),
    x = c(0, 3)[class] + e,
    y = c(1, -1)[class] + 0.7 * e + rnorm(n, sd = 0.6),
    n1 = rpois(n, c(2, 6)[class]))
  d$x[c(3, 40)] <- NA
  d$y[c(5, 77)] <- NA
  d$n1[9] <- NA
  d
}

test_that("the log-likelihood of the estimates is the plain multivariate formula's", {
  d <- mixed_data()
  for (covariances in c("equal", "varying")) {
    fit <- fit_quiet(cbind(A, x, y, n1) ~ 1, data = d, nclass = 2,
                     continuous = c("x", "y"), count = "n1",
                     covariances = covariances, seed = 2, nrep = 10)
    expect_equal(fit$loglik, plain_loglik(fit, d), tolerance = 1e-9,
                 label = covariances)
    expect_identical(fit$structure[["mclust"]],
                     if (covariances == "equal") "EEE" else "VVV")
    expect_equal(fit$variances[2, ], diag(class_matrix(fit, 2)))
  }
})

test_that("the parameters count as mclust's for EEE and VVV", {
  d <- mixed_data()
  # 2 classes, p = 2 continuous items, one count item, one binary item:
  # 1 share, 2 probabilities, 4 means, 2 rates, and 3 or 6 matrix entries.
  expected <- c(equal = 1 + 2 + 4 + 2 + 3, varying = 1 + 2 + 4 + 2 + 6)
  for (covariances in names(expected)) {
    fit <- fit_quiet(cbind(A, x, y, n1) ~ 1, data = d, nclass = 2,
                     continuous = c("x", "y"), count = "n1",
                     covariances = covariances, seed = 2, nrep = 2)
    expect_identical(fit$npar, as.integer(expected[[covariances]]))
  }
})

test_that("the best log-likelihood reaches mclust's for EEE and VVV on iris", {
  skip_if_not_installed("mclust")
  library(mclust)
  iris4 <- iris[, 1:4]
  names(iris4) <- c("sl", "sw", "pl", "pw")
  for (covariances in c("equal", "varying")) {
    model <- if (covariances == "equal") "EEE" else "VVV"
    for (nclass in 2:3) {
      fit <- fit_quiet(cbind(sl, sw, pl, pw) ~ 1, data = iris4,
                       nclass = nclass, continuous = TRUE,
                       covariances = covariances, seed = 1, nrep = 20)
      reference <- Mclust(iris4, G = nclass, modelNames = model,
                          verbose = FALSE)
      label <- paste(model, nclass)
      expect_gte(fit$loglik, reference$loglik - 1e-6 * abs(reference$loglik),
                 label = label)
      expect_identical(fit$npar, as.integer(reference$df), label = label)
    }
  }
})

test_that("frequency weights fit as the rows repeated", {
  d <- mixed_data()[1:60, ]
  d$w <- rep(1:3, 20)
  repeated <- d[rep(seq_len(nrow(d)), d$w), ]
  rownames(repeated) <- NULL
  weighted <- fit_quiet(cbind(A, x, y) ~ 1, data = d, nclass = 2,
                        continuous = c("x", "y"), covariances = "varying",
                        freq = w, seed = 4, nrep = 10)
  plain <- fit_quiet(cbind(A, x, y) ~ 1, data = repeated, nclass = 2,
                     continuous = c("x", "y"), covariances = "varying",
                     seed = 4, nrep = 10)
  expect_equal(weighted$loglik, plain$loglik, tolerance = 1e-8)
  expect_equal(weighted$covariances, plain$covariances, tolerance = 1e-6)
  expect_equal(weighted$loglik, plain_loglik(weighted, d, d$w),
               tolerance = 1e-9)
})

test_that("the same seed gives the same fit on one and two threads", {
  d <- mixed_data()
  d$z <- rnorm(nrow(d))
  fits <- lapply(1:2, function(threads) {
    suppressWarnings(lca(cbind(A, x, y, n1) ~ z, data = d, nclass = 3,
                         continuous = c("x", "y"), count = "n1",
                         covariances = "varying", seed = 9, nrep = 8,
                         nthread = threads))
  })
  for (part in c("loglik", "loglik_rep", "means", "covariances", "rates",
                 "probs", "posterior", "coefficients")) {
    expect_identical(fits[[1]][[part]], fits[[2]][[part]], label = part)
  }
})

test_that("predict(), tidy() and simulate() use the full matrices", {
  d <- mixed_data()
  fit <- fit_quiet(cbind(x, y) ~ 1, data = d, nclass = 2, continuous = TRUE,
                   covariances = "varying", seed = 1, nrep = 5)
  like <- sapply(1:2, function(k) {
    fit$share[k] * apply(as.matrix(d[c("x", "y")]), 1L, function(x) {
      o <- !is.na(x)
      exp(plain_dmvnorm(x[o], fit$means[k, o],
                        fit$covariances[[k]][o, o, drop = FALSE]))
    })
  })
  expect_equal(unname(fitted(fit)), unname(like / rowSums(like)),
               tolerance = 1e-10)
  expect_equal(unname(predict(fit, d)), unname(fitted(fit)), tolerance = 1e-10)
  table <- tidy(fit)
  covariance <- table[table$type == "covariance", ]
  expect_identical(covariance$item, c("x:y", "x:y"))
  expect_equal(covariance$estimate,
               c(fit$covariances[[1]]["x", "y"], fit$covariances[[2]]["x", "y"]))
  # Many draws of one class recover its matrix, correlation included.
  sims <- simulate(fit, nsim = 60, seed = 5)
  draws <- do.call(rbind, lapply(sims, function(s) {
    s[attr(s, "class_membership") == 1L, ]
  }))
  expect_equal(cov(draws)[1, 2], fit$covariances[[1]][1, 2], tolerance = 0.1)
  expect_equal(unname(colMeans(draws)), unname(fit$means[1, ]),
               tolerance = 0.05)
  expect_output(print(fit), "Covariance matrix of class 1")
  expect_output(print(summary(fit)), "Covariance matrix of class 1")
})

test_that("one class has the textbook errors of a normal mean and covariance", {
  set.seed(3)
  n <- 200
  sigma <- matrix(c(2, 0.8, 0.3, 0.8, 1, 0.2, 0.3, 0.2, 0.5), 3)
  x <- matrix(rnorm(3 * n), n) %*% chol(sigma)
  d <- data.frame(a = x[, 1] + 1, b = x[, 2], c = x[, 3])
  for (covariances in c("equal", "varying")) {
    fit <- fit_quiet(cbind(a, b, c) ~ 1, data = d, nclass = 1,
                     continuous = TRUE, covariances = covariances, seed = 1,
                     nrep = 1, se = TRUE)
    S <- cov(d) * (n - 1) / n
    expect_equal(unname(class_matrix(fit, 1)), unname(S), tolerance = 1e-8)
    # The ML covariance of a normal sample: var(s_ab) = (s_aa s_bb +
    # s_ab^2) / n, and var(mean_a) = s_aa / n.
    expect_equal(unname(class_matrix(fit$se, 1)),
                 unname(sqrt((outer(diag(S), diag(S)) + S^2) / n)),
                 tolerance = 1e-6, label = covariances)
    expect_equal(unname(fit$se$means[1, ]), unname(sqrt(diag(S) / n)),
                 tolerance = 1e-6)
    expect_equal(unname(fit$se$variances[1, ]), unname(diag(S) * sqrt(2 / n)),
                 tolerance = 1e-6)
  }
})

test_that("the errors of two classes are those of a plain Hessian of the entries", {
  d <- mixed_data()[1:120, c("x", "y")]
  d <- d[complete.cases(d), ]
  fit <- fit_quiet(cbind(x, y) ~ 1, data = d, nclass = 2, continuous = TRUE,
                   covariances = "equal", seed = 2, nrep = 10, tol = 1e-12,
                   maxiter = 5000, se = TRUE)
  S <- fit$covariances
  # Parameters taken directly: share of class 1, the four means, and the
  # shared matrix's entries s_xx, s_xy, s_yy.
  direct <- c(fit$share[[1]], as.vector(fit$means), S[1, 1], S[1, 2], S[2, 2])
  loglik <- function(par) {
    means <- matrix(par[2:5], 2)
    det <- par[6] * par[8] - par[7]^2
    like <- sapply(1:2, function(k) {
      dx <- d$x - means[k, 1]
      dy <- d$y - means[k, 2]
      q <- (par[8] * dx^2 - 2 * par[7] * dx * dy + par[6] * dy^2) / det
      c(par[1], 1 - par[1])[k] * exp(-q / 2) / (2 * pi * sqrt(det))
    })
    sum(log(rowSums(like)))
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
  expect_equal(as.vector(fit$se$means), se[2:5], tolerance = 1e-4)
  expect_equal(fit$se$covariances[1, 1], se[6], tolerance = 1e-4)
  expect_equal(fit$se$covariances[1, 2], se[7], tolerance = 1e-4)
  expect_equal(fit$se$covariances[2, 2], se[8], tolerance = 1e-4)
  expect_equal(unname(fit$se$variances[, "y"]), rep(se[8], 2),
               tolerance = 1e-4)
})

test_that("a class collapsed onto a line warns that its matrix hit the floor", {
  set.seed(2)
  t <- rnorm(40)
  # Class 1 lies exactly on y = 2 x + 1: its matrix is singular.
  d <- data.frame(x = c(t, rnorm(60, 3, 1)), y = c(2 * t + 1, rnorm(60)))
  expect_warning(
    lca(cbind(x, y) ~ 1, data = d, nclass = 2, continuous = TRUE,
        covariances = "varying", seed = 1, nrep = 10, nthread = 1,
        se = FALSE),
    class = "quillon_warning_variance_floor")
})

test_that("covariances are refused without continuous items", {
  d <- mixed_data()
  expect_error(lca(cbind(A, n1) ~ 1, data = d, nclass = 2, count = "n1",
                   covariances = "equal", nthread = 1),
               regexp = "continuous", class = "quillon_error_input")
})

test_that("tidy() gives the covariances their standard errors", {
  d <- mixed_data()
  fit <- fit_quiet(cbind(x, y) ~ 1, data = d, nclass = 2, continuous = TRUE,
                   covariances = "varying", seed = 1, nrep = 5, se = TRUE)
  table <- tidy(fit)
  rows <- table[table$type == "covariance", ]
  expect_equal(rows$std.error, c(fit$se$covariances[[1]]["y", "x"],
                                 fit$se$covariances[[2]]["y", "x"]))
  expect_true(all(rows$std.error > 0))
})
