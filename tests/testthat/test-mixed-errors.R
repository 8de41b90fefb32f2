# Standard errors of fits with continuous and count items: observed, score
# and sandwich errors, covariates, frequency and sampling weights, against
# plain-R log-likelihoods (the mixture of A, x and k in
# helper-mixed-reference.R, the others here), their differences and survey.

# Two classes: a yes/no item, a normal item, a count item and a covariate
# z that moves class membership; some values missing in every item.
mixed_error_data <- function(n = 300, seed = 21) {
  set.seed(seed)
  z <- rnorm(n)
  class <- 1L + (runif(n) < plogis(-0.4 + 0.9 * z))
  d <- data.frame(
    A = ifelse(runif(n) < c(0.8, 0.25)[class], "yes", "no"),
    x = rnorm(n, c(0, 2.5)[class], c(1, 1.4)[class]),
    k = rpois(n, c(1.5, 4)[class]),
    z = z)
  d$A[c(4, 90)] <- NA
  d$x[c(7, 50, n - 3)] <- NA
  d$k[c(12, n - 40)] <- NA
  d
}

fit_mixed_errors <- function(formula, d, se, ...) {
  lca(formula, d, 2, continuous = "x", count = "k", variances = "varying",
      seed = 3, nrep = 10, tol = 1e-12, maxiter = 5000, nthread = 1, se = se,
      ...)
}

test_that("observed, score and sandwich errors with and without covariates are those of the plain log-likelihood", {
  d <- mixed_error_data()
  for (case in plain_cases) {
    fits <- fits_by_method(function(se) fit_mixed_errors(case$formula, d, se))
    par <- plain_par(fits$observed)
    v <- plain_covariances(function(par) plain_rows(par, d, case$covariate),
                           par)
    for (method in names(fits)) {
      label <- paste(deparse(case$formula), method)
      expect_identical(fits[[method]]$se_method, method, label = label)
      expect_plain_errors(fits[[method]],
                          plain_to_estimates(plain_par(fits[[method]]),
                                             v[[method]], d, case$covariate),
                          label)
    }
  }
})

test_that("errors of a covariance matrix per class are those of the plain bivariate normal mixture", {
  set.seed(5)
  n <- 260
  class <- 1L + (runif(n) < 0.4)
  x <- rnorm(n, c(0, 3)[class])
  d <- data.frame(x = x, y = 0.6 * x + rnorm(n, c(1, -1)[class],
                                              c(1, 0.7)[class]))
  d$x[c(3, 80)] <- NA
  d$y[c(10, 11, 200)] <- NA
  # The log share ratio, the means, then each class's (s11, s21, s22).
  rows <- function(par) {
    share <- c(1, exp(par[1])) / (1 + exp(par[1]))
    like <- matrix(0, n, 2)
    for (k in 1:2) {
      mu <- par[1 + 2 * k - 1:0]
      s <- par[5 + 3 * (k - 1) + 1:3]
      dx <- d$x - mu[1]
      dy <- d$y - mu[2]
      det <- s[1] * s[3] - s[2]^2
      both <- exp(-(s[3] * dx^2 - 2 * s[2] * dx * dy + s[1] * dy^2) /
                    (2 * det)) / (2 * pi * sqrt(det))
      like[, k] <- share[k] * ifelse(is.na(d$x), dnorm(d$y, mu[2], sqrt(s[3])),
                                     ifelse(is.na(d$y),
                                            dnorm(d$x, mu[1], sqrt(s[1])),
                                            both))
    }
    log(rowSums(like))
  }
  for (method in c("observed", "score", "sandwich")) {
    fit <- lca(cbind(x, y) ~ 1, d, 2, continuous = TRUE,
               covariances = "varying", seed = 2, nrep = 10, tol = 1e-12,
               maxiter = 5000, nthread = 1, se = method)
    sigma <- lapply(fit$covariances, function(s) s[lower.tri(s, diag = TRUE)])
    par <- c(log(fit$share[[2]] / fit$share[[1]]), t(fit$means),
             unlist(sigma))
    hessian <- optimHess(par, function(par) sum(rows(par)))
    meat <- crossprod(numeric_jacobian(rows, par))
    v <- switch(method, observed = solve(-hessian), score = solve(meat),
                sandwich = solve(-hessian) %*% meat %*% solve(-hessian))
    se <- sqrt(diag(v))
    expect_equal(as.vector(t(fit$se$means)), unname(se[2:5]), tolerance = 1e-5,
                 label = method)
    for (k in 1:2) {
      s <- fit$se$covariances[[k]]
      expect_equal(s[lower.tri(s, diag = TRUE)],
                   unname(se[5 + 3 * (k - 1) + 1:3]),
                   tolerance = 1e-5, label = paste(method, k))
    }
    expect_equal(unname(fit$se$variances), t(sapply(fit$se$covariances, diag)),
                 ignore_attr = TRUE)
  }
})

test_that("errors of a covariance matrix shared by the classes and of a three-answer item are those of the plain mixture", {
  set.seed(8)
  n <- 300
  class <- 1L + (runif(n) < 0.45)
  x <- rnorm(n, c(0, 2.5)[class])
  d <- data.frame(x = x, y = 0.5 * x + rnorm(n, c(1, -1)[class], 0.8),
                  B = c("a", "b", "c")[vapply(class, function(k) {
                    sample(3, 1, prob = list(c(0.6, 0.3, 0.1),
                                             c(0.2, 0.3, 0.5))[[k]])
                  }, 1L)])
  d$y[c(5, 120)] <- NA
  d$B[c(9, 77)] <- NA
  # The log share ratio, P(B = b) and P(B = c) of each class, the means,
  # then the shared (s11, s21, s22).
  rows <- function(par) {
    share <- c(1, exp(par[1])) / (1 + exp(par[1]))
    s <- par[10:12]
    like <- matrix(0, n, 2)
    for (k in 1:2) {
      pb <- c(1 - par[2 * k] - par[2 * k + 1], par[2 * k + 0:1])
      answer <- ifelse(is.na(d$B), 1, pb[match(d$B, c("a", "b", "c"))])
      mu <- par[5 + 2 * k - 1:0]
      dx <- d$x - mu[1]
      dy <- d$y - mu[2]
      det <- s[1] * s[3] - s[2]^2
      both <- exp(-(s[3] * dx^2 - 2 * s[2] * dx * dy + s[1] * dy^2) /
                    (2 * det)) / (2 * pi * sqrt(det))
      like[, k] <- share[k] * answer *
        ifelse(is.na(d$y), dnorm(d$x, mu[1], sqrt(s[1])), both)
    }
    log(rowSums(like))
  }
  fit <- lca(cbind(B, x, y) ~ 1, d, 2, continuous = c("x", "y"),
             covariances = "equal", seed = 2, nrep = 10, tol = 1e-12,
             maxiter = 5000, nthread = 1, se = "observed")
  sigma <- fit$covariances
  par <- c(log(fit$share[[2]] / fit$share[[1]]),
           t(fit$probs$B[, c("b", "c")]), t(fit$means),
           sigma[lower.tri(sigma, diag = TRUE)])
  # Steps of 1e-4: optimHess()'s default 1e-3 is too coarse for the
  # probabilities' curvature.
  hessian <- optimHess(par, function(par) sum(rows(par)),
                       control = list(ndeps = rep(1e-4, length(par))))
  se <- sqrt(diag(solve(-hessian)))
  expect_equal(as.vector(t(fit$se$probs$B[, c("b", "c")])), unname(se[2:5]),
               tolerance = 1e-5)
  expect_equal(as.vector(t(fit$se$means)), unname(se[6:9]), tolerance = 1e-5)
  s <- fit$se$covariances
  expect_equal(s[lower.tri(s, diag = TRUE)], unname(se[10:12]),
               tolerance = 1e-5)
})

test_that("with sampling weights the errors are the linearisation over the design, as survey computes the score totals' covariance", {
  skip_if_not_installed("survey")
  d <- with_design(mixed_error_data(), 3, 30)
  expect_message(
    fit <- fit_mixed_errors(cbind(A, x, k) ~ z, d, "sandwich", weights = w,
                            cluster = cluster, strata = stratum),
    class = "quillon_message_design_errors")
  expect_identical(fit$se_method, "design")
  par <- plain_par(fit)
  rows <- function(par) plain_rows(par, d)
  bread <- plain_covariances(rows, par, d$w)$observed
  v <- survey_sandwich(rows, par, bread, d, ids = ~cluster, strata = ~stratum,
                       nest = TRUE)
  expect_plain_errors(fit, plain_to_estimates(par, v, d, w = d$w), "design")
  # Every row its own unit without clusters or strata.
  plain <- fit_mixed_errors(cbind(A, x, k) ~ z, d, TRUE, weights = w)
  v <- survey_sandwich(rows, par, bread, d, ids = ~1)
  expect_plain_errors(plain, plain_to_estimates(plain_par(plain), v, d,
                                                w = d$w), "rows")
})

test_that("a cluster of weight 0 still counts among its stratum's units", {
  d <- with_design(mixed_error_data(), 3, 30, seed = 10)
  d$w[d$cluster == 4] <- 0
  fit <- suppressMessages(fit_mixed_errors(cbind(A, x, k) ~ z, d, TRUE,
                                           weights = w, cluster = cluster,
                                           strata = stratum))
  par <- plain_par(fit)
  rows <- function(par) plain_rows(par, d)
  # sum_h n_h / (n_h - 1) sum_j (z_hj - mean_h z)(z_hj - mean_h z)', z_hj
  # the weighted score total of cluster j of stratum h; ten clusters each.
  totals <- rowsum(d$w * numeric_jacobian(rows, par), d$cluster)
  stratum <- rep(1:3, each = 10)
  centred <- totals - apply(totals, 2L, ave, stratum)
  meat <- 10 / 9 * crossprod(centred)
  bread <- plain_covariances(rows, par, d$w)$observed
  expect_plain_errors(fit, plain_to_estimates(par, bread %*% meat %*% bread,
                                              d, w = d$w), "zero cluster")
})

test_that("frequency weights give the errors of the repeated rows, by every method", {
  d <- mixed_error_data(n = 120)
  d$f <- rep(1:3, length.out = nrow(d))
  expect_as_repeated(function(d, se, ...) {
    fit_mixed_errors(cbind(A, x, k) ~ z, d, se, ...)
  }, d)
})

test_that("the errors are identical on one and two threads", {
  d <- mixed_error_data()
  fits <- lapply(1:2, function(nthread) {
    lca(cbind(A, x, k) ~ z, d, 2, continuous = "x", count = "k", seed = 4,
        nrep = 8, nthread = nthread, se = "sandwich")
  })
  expect_identical(fits[[1]]$se, fits[[2]]$se)
})

test_that("vcov() holds tidy()'s errors of a mixed fit, named in its order, and summary() shows them", {
  d <- mixed_error_data()
  d$y <- d$x + rnorm(nrow(d))
  fits <- list(
    covariate = fit_mixed_errors(cbind(A, x, k) ~ z, d, "score"),
    covariances = lca(cbind(A, x, y) ~ 1, d, 2, continuous = c("x", "y"),
                      covariances = "equal", seed = 1, nrep = 5, nthread = 1))
  for (label in names(fits)) {
    fit <- fits[[label]]
    table <- tidy(fit)
    v <- vcov(fit, parameters = "estimates")
    pair <- table$type %in% c("mean", "variance", "rate", "covariance")
    expected <- paste0(table$class, ":",
                       ifelse(table$type == "share", "share",
                              ifelse(table$type == "probability",
                                     paste0(table$item, "=", table$answer),
                                     ifelse(pair,
                                            paste0(table$type, "(", table$item, ")"),
                                            table$term))))
    expect_identical(rownames(v), expected, label = label)
    expect_identical(colnames(v), rownames(v), label = label)
    expect_equal(unname(sqrt(diag(v))), table$std.error, tolerance = 1e-10,
                 label = label)
    expect_false(anyNA(table$std.error), label = label)
    # The shares sum to 1, so their covariances with any estimate sum to 0.
    share <- table$type == "share"
    expect_equal(unname(colSums(v[share, , drop = FALSE])),
                 rep(0, ncol(v)), tolerance = 1e-8, label = label)
  }
  covariate <- fits$covariate
  expect_identical(vcov(covariate), covariate$se$vcov)
  expect_identical(dimnames(vcov(covariate)),
                   rep(list(c("2:(Intercept)", "2:z")), 2))
  expect_equal(vcov(covariate, "estimates")[c("2:(Intercept)", "2:z"),
                                            c("2:(Intercept)", "2:z")],
               vcov(covariate), tolerance = 1e-10)
  printed <- capture.output(summary(covariate))
  expect_true(any(grepl("2:z", printed, fixed = TRUE) |
                    grepl("^z ", printed)))
  coefficients <- summary(covariate)$coefficients
  expect_equal(unname(coefficients[, "Std. Error"]),
               unname(sqrt(diag(covariate$se$vcov))))
})

test_that("an error beyond sqrt(p (1 - p)) of a mixed fit's share warns, as a categorical fit's does", {
  # Three classes fitted to answers and a measure drawn from one population:
  # the shares move almost freely, and their errors pass the bound that no
  # estimate confined to [0, 1] can exceed.
  set.seed(3)
  n <- 300
  d <- data.frame(A = sample(1:2, n, TRUE), B = sample(1:2, n, TRUE),
                  x = rnorm(n))
  caught <- list()
  fit <- withCallingHandlers(
    lca(cbind(A, B, x) ~ 1, data = d, nclass = 3, continuous = "x",
        seed = 1, nthread = 1),
    warning = function(w) {
      caught[[length(caught) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  beyond <- fit$se$share > sqrt(fit$share * (1 - fit$share))
  expect_true(any(beyond))
  range <- Filter(function(w) inherits(w, "quillon_warning_standard_error") &&
                    grepl("exceed sqrt(p (1 - p))", conditionMessage(w), fixed = TRUE),
                  caught)
  expect_length(range, 1L)
  expect_match(conditionMessage(range[[1L]]), "share of class", fixed = TRUE)
  # Only the package's own, classed warnings: no stray base R warning from
  # the errors' computation.
  expect_true(all(vapply(caught, inherits, NA, "quillon_warning")))
})
