# Continuous items: lca(continuous =) against plain R computations of the
# normal mixture, against mclust's maxima, and the refusals of what does not
# take such items yet.

# The log-likelihood of a fit's estimates by the formula, without anything
# of the package: sum_i w_i log sum_k prior_ik prod_j f_jk(x_ij), the
# categorical items' answer probabilities and the normal densities of the
# continuous items, missing values left out.
plain_loglik <- function(fit, data, w = rep(1, nrow(data))) {
  n <- nrow(data)
  like <- fit$prior
  for (k in seq_len(fit$nclass)) {
    for (item in colnames(fit$means)) {
      x <- data[[item]]
      f <- dnorm(x, fit$means[k, item], sqrt(fit$variances[k, item]))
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

# One EM step in plain R from a fit's estimates (model without covariates,
# continuous items only): the shares, means and variances it gives.
plain_em_step <- function(fit, data, equal) {
  items <- colnames(fit$means)
  like <- matrix(rep(fit$share, each = nrow(data)), nrow(data))
  for (k in seq_len(fit$nclass)) {
    for (item in items) {
      like[, k] <- like[, k] * dnorm(data[[item]], fit$means[k, item],
                                     sqrt(fit$variances[k, item]))
    }
  }
  post <- like / rowSums(like)
  size <- colSums(post)
  means <- t(sapply(seq_len(fit$nclass), function(k) {
    colSums(post[, k] * data[items]) / size[k]
  }))
  squares <- t(sapply(seq_len(fit$nclass), function(k) {
    colSums(post[, k] * sweep(as.matrix(data[items]), 2L, means[k, ])^2)
  }))
  variances <- if (equal) {
    matrix(colSums(squares) / nrow(data), fit$nclass, length(items),
           byrow = TRUE)
  } else {
    squares / size
  }
  list(share = size / nrow(data), means = unname(means),
       variances = unname(variances))
}

iris4 <- iris[, 1:4]
names(iris4) <- c("sl", "sw", "pl", "pw")
iris_formula <- cbind(sl, sw, pl, pw) ~ 1

fit_quiet <- function(..., se = FALSE) {
  suppressWarnings(lca(..., se = se, nthread = 1))
}

mixed_data <- function() {
  set.seed(11)
  n <- 240
  class <- rep(1:2, c(150, 90))
  d <- data.frame(
    A = ifelse(runif(n) < c(0.8, 0.2)[class], "yes", "no"),
    B = factor(ifelse(runif(n) < c(0.3, 0.7)[class], "hi", "lo")),
    x = rnorm(n, c(0, 3)[class], c(1, 1.5)[class]),
    y = rnorm(n, c(10, 12)[class], 2),
    z = rnorm(n))
  d$x[c(3, 40, 200)] <- NA
  d$y[c(5, 77)] <- NA
  d$A[c(9, 100)] <- NA
  d
}

test_that("the log-likelihood of the estimates is the plain formula's", {
  d <- mixed_data()
  complete <- d[stats::complete.cases(d), ]
  cases <- list(
    list(name = "normal mixture, varying", data = iris4,
         formula = iris_formula, continuous = TRUE, variances = "varying",
         nclass = 3),
    list(name = "normal mixture, equal", data = iris4,
         formula = iris_formula, continuous = TRUE, variances = "equal",
         nclass = 2),
    list(name = "mixed, complete", data = complete,
         formula = cbind(A, B, x, y) ~ 1, continuous = c("x", "y"),
         variances = "varying", nclass = 2),
    list(name = "mixed, missing values", data = d,
         formula = cbind(A, B, x, y) ~ 1, continuous = c("x", "y"),
         variances = "equal", nclass = 2),
    list(name = "mixed, covariate", data = d,
         formula = cbind(A, B, x, y) ~ z, continuous = c("y", "x"),
         variances = "varying", nclass = 2))
  for (case in cases) {
    fit <- fit_quiet(case$formula, data = case$data, nclass = case$nclass,
                     continuous = case$continuous,
                     variances = case$variances, seed = 3, nrep = 10)
    expect_equal(fit$loglik, plain_loglik(fit, case$data), tolerance = 1e-9,
                 label = case$name)
    expect_identical(dim(fit$means), c(as.integer(case$nclass),
                                       length(colnames(fit$means))))
  }
})

test_that("the estimates are a fixed point of a plain EM step", {
  for (variances in c("equal", "varying")) {
    fit <- fit_quiet(iris_formula, data = iris4, nclass = 2,
                     continuous = TRUE, variances = variances, seed = 5,
                     nrep = 10, tol = 1e-12, maxiter = 5000)
    step <- plain_em_step(fit, iris4, variances == "equal")
    expect_equal(unname(fit$share), step$share, tolerance = 1e-6)
    expect_equal(unname(fit$means), step$means, tolerance = 1e-6)
    expect_equal(unname(fit$variances), step$variances, tolerance = 1e-6)
    if (variances == "equal") {
      expect_equal(fit$variances[1, ], fit$variances[2, ])
    }
  }
})

test_that("one class gives the sample means and ML variances of the observed values", {
  d <- mixed_data()
  fit <- fit_quiet(cbind(x, y) ~ 1, data = d, nclass = 1, continuous = TRUE,
                   seed = 1, nrep = 1)
  ml_var <- function(x) mean((x - mean(x, na.rm = TRUE))^2, na.rm = TRUE)
  expect_equal(fit$means[1, ], c(x = mean(d$x, na.rm = TRUE),
                                 y = mean(d$y, na.rm = TRUE)),
               tolerance = 1e-12)
  expect_equal(fit$variances[1, ], c(x = ml_var(d$x), y = ml_var(d$y)),
               tolerance = 1e-12)
  # Equal or varying: one class, the same variances; a mean and a variance
  # per item.
  expect_identical(fit$npar, 4L)
})

test_that("the parameters count equal variances once", {
  cases <- data.frame(variances = c("equal", "varying", "equal", "varying"),
                      nclass = c(2, 2, 3, 3),
                      npar = c(1 + 8 + 4, 1 + 8 + 8, 2 + 12 + 4, 2 + 12 + 12))
  for (i in seq_len(nrow(cases))) {
    fit <- fit_quiet(iris_formula, data = iris4, nclass = cases$nclass[i],
                     continuous = TRUE, variances = cases$variances[i],
                     seed = 1, nrep = 2)
    expect_identical(fit$npar, as.integer(cases$npar[i]))
    expect_equal(AIC(fit), -2 * fit$loglik + 2 * cases$npar[i])
    expect_equal(BIC(fit), -2 * fit$loglik + log(150) * cases$npar[i])
  }
})

test_that("the best log-likelihood reaches mclust's for EEI and VVI on iris", {
  skip_if_not_installed("mclust")
  for (model in c("EEI", "VVI")) {
    for (k in 2:4) {
      # Mclust() calls mclustBIC() by name in its caller's frame.
      mclustBIC <- mclust::mclustBIC
      reference <- mclust::Mclust(iris[, 1:4], G = k, modelNames = model,
                                  verbose = FALSE)$loglik
      fit <- fit_quiet(iris_formula, data = iris4, nclass = k,
                       continuous = TRUE,
                       variances = if (model == "EEI") "equal" else "varying",
                       seed = 1, nrep = 50)
      expect_gte(fit$loglik, reference - 1e-6 * abs(reference))
    }
  }
})

test_that("frequency weights fit as the rows repeated", {
  d <- mixed_data()[1:60, ]
  d$n <- rep(1:3, 20)
  repeated <- d[rep(seq_len(nrow(d)), d$n), ]
  rownames(repeated) <- NULL
  weighted <- fit_quiet(cbind(A, x, y) ~ 1, data = d, nclass = 2,
                        continuous = c("x", "y"), freq = n, seed = 4,
                        nrep = 10)
  plain <- fit_quiet(cbind(A, x, y) ~ 1, data = repeated, nclass = 2,
                     continuous = c("x", "y"), seed = 4, nrep = 10)
  expect_equal(weighted$loglik, plain$loglik, tolerance = 1e-8)
  expect_equal(weighted$means, plain$means, tolerance = 1e-6)
  expect_equal(weighted$variances, plain$variances, tolerance = 1e-6)
  expect_equal(nobs(weighted), nobs(plain))
  expect_equal(weighted$loglik, plain_loglik(weighted, d, d$n),
               tolerance = 1e-9)
})

test_that("a row of weight 0 takes no part but gets its posterior", {
  d <- mixed_data()
  d$w <- c(0, rep(1, nrow(d) - 1))
  fit <- fit_quiet(cbind(A, B, x, y) ~ 1, data = d, nclass = 2,
                   continuous = c("x", "y"), weights = w, seed = 2, nrep = 5)
  rest <- fit_quiet(cbind(A, B, x, y) ~ 1, data = d[-1, ], nclass = 2,
                    continuous = c("x", "y"), seed = 2, nrep = 5)
  expect_equal(fit$loglik, rest$loglik, tolerance = 1e-8)
  expect_equal(unname(fit$posterior[1, ]),
               unname(predict(fit, d[1, ])[1, ]), tolerance = 1e-12)
})

test_that("the same seed gives the same fit on one and two threads", {
  d <- mixed_data()
  fits <- lapply(1:2, function(threads) {
    suppressWarnings(lca(cbind(A, B, x, y) ~ z, data = d, nclass = 3,
                         continuous = c("x", "y"), variances = "varying",
                         seed = 9, nrep = 8, nthread = threads))
  })
  for (part in c("loglik", "loglik_rep", "means", "variances", "probs",
                 "posterior", "coefficients")) {
    expect_identical(fits[[1]][[part]], fits[[2]][[part]], label = part)
  }
})

test_that("predict() and fitted() agree and follow the plain posterior", {
  fit <- fit_quiet(iris_formula, data = iris4, nclass = 3,
                   continuous = TRUE, variances = "varying", seed = 1,
                   nrep = 10)
  expect_equal(unname(predict(fit, iris4)), unname(fitted(fit)),
               tolerance = 1e-10)
  like <- sapply(1:3, function(k) {
    fit$share[k] * apply(dnorm(t(iris4), fit$means[k, ],
                               sqrt(fit$variances[k, ])), 2L, prod)
  })
  expect_equal(unname(fitted(fit)), like / rowSums(like), tolerance = 1e-10)
  expect_identical(unname(fitted(fit, type = "class")),
                   max.col(like, ties.method = "first"))
})

test_that("tidy(), glance(), augment() and simulate() hold the continuous items", {
  fit <- fit_quiet(iris_formula, data = iris4, nclass = 2,
                   continuous = TRUE, seed = 1, nrep = 5)
  table <- tidy(fit)
  means <- table[table$type == "mean", ]
  expect_identical(nrow(means), 8L)
  expect_equal(means$estimate[means$item == "pl" & means$class == 2L],
               fit$means[2, "pl"])
  expect_identical(nrow(table[table$type == "variance", ]), 8L)
  expect_equal(glance(fit)$logLik, fit$loglik)
  expect_identical(glance(fit)$df, fit$npar)
  augmented <- augment(fit, data = iris4)
  expect_equal(augmented$.prob_1, unname(fit$posterior[, 1]))
  sims <- simulate(fit, nsim = 2, seed = 3)
  expect_identical(names(sims[[1]]), names(iris4))
  expect_identical(nrow(sims[[1]]), 150L)
  expect_identical(simulate(fit, seed = 3), simulate(fit, seed = 3))
})

test_that("a class collapsed onto one value warns that the floor was hit", {
  set.seed(2)
  d <- data.frame(x = c(rep(1, 40), rnorm(60, 5, 2)),
                  y = c(rep(2, 40), rnorm(60, 0, 1)))
  expect_warning(
    lca(cbind(x, y) ~ 1, data = d, nclass = 2, continuous = TRUE,
        variances = "varying", seed = 1, nrep = 10, nthread = 1, se = FALSE),
    class = "quillon_warning_variance_floor")
})

test_that("a start collapsed onto a heap of equal values is passed over for a sound one", {
  # Two groups and three rows of equal values between them: a class started
  # on those three collapses onto them, its variance on the floor and its
  # log-likelihood far above the sound maximum.
  set.seed(5)
  d <- data.frame(x = c(rnorm(50), rnorm(50, 6), rep(3, 3)),
                  y = c(rnorm(50), rnorm(50, 6), rep(3, 3)))
  # Plain EM steps: the sound maximum is replicated, so no warning at all.
  # SQUAREM steps: one start reaches a higher maximum of this over-fitted
  # model than plain EM does (-371.24 against -372.18: a class of about six
  # rows around the heap, its variances 5e-3 and 9e-4 of the items', which
  # plain EM written out in R keeps for 5000 steps from there), which may
  # warn that it was reached once, but never of the floor.
  item_var <- apply(d, 2, function(v) mean((v - mean(v))^2))
  for (accelerate in c(FALSE, TRUE)) {
    for (nthread in 1:2) {
      for (abandon in c(FALSE, TRUE)) {
        run <- function() {
          lca(cbind(x, y) ~ 1, data = d, nclass = 3, continuous = TRUE,
              variances = "varying", seed = 2, nrep = 40, nthread = nthread,
              abandon = abandon, accelerate = accelerate, se = FALSE)
        }
        fit <- if (accelerate) {
          expect_no_warning(suppressWarnings(run(),
                                             classes = "quillon_warning_convergence"))
        } else {
          expect_no_warning(run())
        }
        # Every class variance well above the floor (1e-6 of the item's).
        expect_true(all(sweep(fit$variances, 2,
                              (if (accelerate) 1e-4 else 1e-3) * item_var,
                              ">")))
        # Some start did collapse, to a higher value than the one kept.
        expect_gt(max(fit$loglik_rep), fit$loglik + 1)
        if (!accelerate) plain_loglik <- fit$loglik
        expect_gte(fit$loglik, plain_loglik - 1e-6 * abs(plain_loglik))
      }
    }
  }
})

test_that("items, structures and methods that cannot be used are refused with classes", {
  d <- mixed_data()
  d$f <- factor(sample(c("a", "b"), nrow(d), TRUE))
  d$inf <- d$y
  d$inf[4] <- Inf
  d$const <- 5
  d$text <- as.character(d$x)
  cases <- list(
    list(args = list(continuous = "nope"), class = "quillon_error_input",
         regexp = "nope"),
    list(args = list(continuous = c("f", "x"), formula = cbind(A, f, x) ~ 1),
         class = "quillon_error_input", regexp = "f"),
    list(args = list(continuous = c("text", "x"), formula = cbind(A, text, x) ~ 1),
         class = "quillon_error_input", regexp = "text"),
    list(args = list(continuous = c("inf", "x"), formula = cbind(A, inf, x) ~ 1),
         class = "quillon_error_data", regexp = "inf"),
    list(args = list(continuous = c("const", "x"), formula = cbind(A, const, x) ~ 1),
         class = "quillon_error_data", regexp = "const"),
    list(args = list(continuous = TRUE, variances = "diagonal"),
         class = "quillon_error_input", regexp = "variances"),
    list(args = list(continuous = TRUE, covariances = "equal",
                     variances = "varying"),
         class = "quillon_error_input", regexp = "covariances"),
    list(args = list(continuous = TRUE, covariances = "full"),
         class = "quillon_error_input", regexp = "covariances"))
  for (case in cases) {
    args <- utils::modifyList(list(formula = cbind(x, y) ~ 1, data = quote(d),
                                   nclass = 2, seed = 1, nrep = 2,
                                   nthread = 1), case$args)
    expect_error(do.call(lca, args), regexp = case$regexp,
                 class = case$class)
  }
})

test_that("two-stage starts and abandoned starts reach the one-stage maximum", {
  runs <- list(list(nrep = 30, abandon = FALSE), list(nrep = c(30, 5)),
               list(nrep = 30, abandon = TRUE))
  fits <- lapply(runs, function(run) {
    do.call(fit_quiet, c(list(iris_formula, data = iris4, nclass = 3,
                              continuous = TRUE, variances = "varying",
                              seed = 6), run))
  })
  for (fit in fits[-1]) {
    expect_equal(fit$loglik, fits[[1]]$loglik, tolerance = 1e-8)
  }
  expect_identical(fits[[2]]$control$nlong, 5L)
})

test_that("the profile plot draws the class means with their intervals", {
  fit <- fit_quiet(iris_formula, data = iris4, nclass = 2,
                   continuous = TRUE, variances = "varying", seed = 1,
                   nrep = 5)
  original <- Quillon:::mean_profile(fit, NULL, "original")
  expect_equal(original$mean, as.vector(fit$means))
  expect_equal(original$high - original$mean, sqrt(as.vector(fit$variances)))
  with_se <- fit_quiet(iris_formula, data = iris4, nclass = 2,
                       continuous = TRUE, variances = "varying", seed = 1,
                       nrep = 5, se = TRUE)
  expect_equal(Quillon:::mean_profile(with_se, NULL, "original")$low,
               as.vector(with_se$means - 1.96 * with_se$se$means))
  # Standardised by the mixture's own mean and sd of each item: with the
  # shares as weights, the class means average to 0.
  standard <- Quillon:::mean_profile(fit, c("pl", "sw"), "standardised")
  centre <- colSums(fit$share * fit$means[, c("pl", "sw")])
  total <- colSums(fit$share * (fit$variances[, c("pl", "sw")] +
                                  fit$means[, c("pl", "sw")]^2)) - centre^2
  expect_equal(standard$mean,
               as.vector(sweep(sweep(fit$means[, c("pl", "sw")], 2L, centre),
                               2L, sqrt(total), "/")))
  expect_equal(as.vector(colSums(fit$share * matrix(standard$mean, 2L))),
               c(0, 0))
  skip_if_not_installed("ggplot2")
  picture <- ggplot2::autoplot(fit, scale = "standardised")
  expect_s3_class(picture, "ggplot")
  expect_equal(picture$data$mean, Quillon:::mean_profile(fit, NULL, "standardised")$mean)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
  expect_error(plot(fit, scale = "log"), class = "quillon_error_input")
  expect_error(ggplot2::autoplot(fit, items = "nope"),
               class = "quillon_error_input")
})

test_that("one class has the textbook errors of a normal mean and ML variance", {
  set.seed(8)
  d <- data.frame(x = rnorm(200, 3, 2), y = rexp(200))
  d$y[1:20] <- NA
  fit <- fit_quiet(cbind(x, y) ~ 1, data = d, nclass = 1, continuous = TRUE,
                   seed = 1, nrep = 1, se = TRUE)
  n <- c(x = 200, y = 180)
  v <- fit$variances[1, ]
  expect_equal(fit$se$means[1, ], sqrt(v / n), tolerance = 1e-6)
  expect_equal(fit$se$variances[1, ], v * sqrt(2 / n), tolerance = 1e-6)
  expect_identical(fit$se_method, "observed")
})

test_that("the errors are those of a plain Hessian in another parametrisation", {
  d <- mixed_data()[1:120, c("A", "x", "y")]
  for (variances in c("varying", "equal")) {
    fit <- fit_quiet(cbind(A, x, y) ~ 1, data = d, nclass = 2,
                     continuous = c("x", "y"), variances = variances,
                     seed = 2, nrep = 10, tol = 1e-12, maxiter = 5000,
                     se = TRUE)
    equal <- variances == "equal"
    # Parameters taken directly: share of class 1, P(A = "yes") per class,
    # the means, and the variances themselves.
    yes <- which(colnames(fit$probs$A) == "yes")
    direct <- c(fit$share[[1]], fit$probs$A[, yes], as.vector(fit$means),
                if (equal) fit$variances[1, ] else as.vector(fit$variances))
    loglik <- function(par) {
      model <- fit
      model$share[] <- c(par[1], 1 - par[1])
      model$prior <- matrix(c(par[1], 1 - par[1]), nrow(d), 2, byrow = TRUE)
      model$probs$A[, yes] <- par[2:3]
      model$probs$A[, -yes] <- 1 - par[2:3]
      model$means[] <- par[4:7]
      model$variances[] <- if (equal) rep(par[8:9], each = 2) else par[8:11]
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
    expect_equal(fit$se$share[[2]], se[1], tolerance = 1e-4)
    expect_equal(unname(fit$se$probs$A[, yes]), se[2:3], tolerance = 1e-4)
    expect_equal(as.vector(fit$se$means), se[4:7], tolerance = 1e-4)
    expect_equal(as.vector(fit$se$variances),
                 if (equal) rep(se[8:9], each = 2) else se[8:11],
                 tolerance = 1e-4)
    table <- tidy(fit)
    expect_equal(table$std.error[table$type == "mean"],
                 as.vector(fit$se$means))
  }
})

test_that("na.rm drops rows with a missing continuous value as with a missing answer", {
  d <- mixed_data()
  dropped <- suppressMessages(
    fit_quiet(cbind(A, B, x, y) ~ 1, data = d, nclass = 2,
              continuous = c("x", "y"), na.rm = TRUE, seed = 3, nrep = 5))
  complete <- fit_quiet(cbind(A, B, x, y) ~ 1,
                        data = d[stats::complete.cases(d[c("A", "B", "x", "y")]), ],
                        nclass = 2, continuous = c("x", "y"), seed = 3,
                        nrep = 5)
  expect_identical(nobs(dropped), nobs(complete))
  expect_equal(dropped$loglik, complete$loglik, tolerance = 1e-10)
  expect_message(
    fit_quiet(cbind(A, B, x, y) ~ 1, data = d, nclass = 2,
              continuous = c("x", "y"), na.rm = TRUE, seed = 3, nrep = 2),
    class = "quillon_message_dropped_rows")
})
