# Standard errors from the native routine, checked against numerical
# differentiation of the per-observation log-likelihoods (helper file).

test_that("errors of a fitted basic model match the numerical delta method", {
  f <- basic_fixture()
  result <- standard_error(numeric(0), f$y, f$probs, f$prior, f$posterior,
                           f$n_data, 1, f$n_outcomes, f$n_cluster)
  expected <- independent_errors(f$y, NULL, NULL, f$probs, f$prior_vector,
                                 f$n_outcomes, f$n_cluster)
  expect_equal(result[[1]], unname(expected$prior_error), tolerance = 1e-5)
  expect_equal(result[[2]], unname(expected$probs_error), tolerance = 1e-5)
})

test_that("the result is an unnamed list of four arrays of the stated sizes", {
  f <- basic_fixture()
  result <- standard_error(numeric(0), f$y, f$probs, f$prior, f$posterior,
                           f$n_data, 1, f$n_outcomes, f$n_cluster)
  expect_length(result, 4)
  expect_null(names(result))
  expect_length(result[[1]], 2)
  expect_length(result[[2]], 2 * sum(f$n_outcomes))
  # No calculator of the basic model writes the coefficient covariance.
  expect_identical(result[[3]], matrix(0, 1, 1))
  # The covariance of the priors, the probabilities and the log prior
  # ratio, whose diagonal holds the squared errors.
  side <- 2L * (sum(f$n_outcomes) + 1L) + 1L
  expect_identical(dim(result[[4]]), c(side, side))
  expect_equal(sqrt(diag(result[[4]]))[seq_len(side - 1)],
               c(result[[1]], result[[2]]), tolerance = 1e-12)
})

test_that("regression errors match the numerical delta method", {
  f <- regress_fixture()
  result <- standard_error(as.vector(f$features), f$y, f$probs, f$prior,
                           f$posterior, f$n_data, 2, f$n_outcomes, f$n_cluster)
  expected <- independent_errors(f$y, f$features, f$beta, f$probs, NULL,
                                 f$n_outcomes, f$n_cluster)
  expect_equal(result[[1]], unname(expected$prior_error), tolerance = 1e-5)
  expect_equal(result[[2]], unname(expected$probs_error), tolerance = 1e-5)
  # Coefficients ordered class by class, feature by feature.
  expect_equal(result[[3]], expected$regress_coeff_error, tolerance = 1e-5)
  expect_identical(dim(result[[3]]), c(4L, 4L))
  expect_equal(result[[3]], t(result[[3]]))
})

test_that("a covariate without effect leaves the prior errors of the basic model", {
  f <- basic_fixture()
  set.seed(3)
  x <- rnorm(f$n_data)
  x <- x - mean(x)
  basic <- standard_error(numeric(0), f$y, f$probs, f$prior, f$posterior,
                          f$n_data, 1, f$n_outcomes, f$n_cluster)
  regress <- standard_error(c(rep(1, f$n_data), x), f$y, f$probs, f$prior,
                            f$posterior, f$n_data, 2, f$n_outcomes,
                            f$n_cluster)
  # The extra slope is nearly uncorrelated with the other parameters, so only
  # sampling noise in the cross-information separates the two.
  expect_equal(regress[[1]], basic[[1]], tolerance = 1e-2)
  expect_equal(regress[[2]], basic[[2]], tolerance = 1e-2)
})

test_that("a zero covariate is cut by the eigen solver to the basic model's errors", {
  # The zero column has an exactly zero eigenvalue; the rest of the
  # information is the basic model's, decomposed by the SVD there.
  f <- basic_fixture()
  basic <- standard_error(numeric(0), f$y, f$probs, f$prior, f$posterior,
                          f$n_data, 1, f$n_outcomes, f$n_cluster)
  regress <- standard_error(c(rep(1, f$n_data), rep(0, f$n_data)), f$y,
                            f$probs, f$prior, f$posterior, f$n_data, 2,
                            f$n_outcomes, f$n_cluster)
  expect_equal(regress[[1]], basic[[1]], tolerance = 1e-10)
  expect_equal(regress[[2]], basic[[2]], tolerance = 1e-10)
  expect_equal(regress[[3]][2, ], c(0, 0))
  expected <- independent_errors(f$y, NULL, NULL, f$probs, f$prior_vector,
                                 f$n_outcomes, f$n_cluster)
  expect_equal(regress[[3]][1, 1], expected$regress_coeff_error[1, 1],
               tolerance = 1e-5)
})

test_that("missing responses coded 0 or below count alike", {
  set.seed(11)
  n_outcomes <- c(2L, 3L, 2L)
  truth <- list(list(c(0.8, 0.2), c(0.6, 0.3, 0.1), c(0.7, 0.3)),
                list(c(0.25, 0.75), c(0.15, 0.25, 0.6), c(0.3, 0.7)))
  y <- simulate_responses(200, c(0.5, 0.5), truth, missing = 40)
  fit <- fit_lca(y, n_outcomes, 2, n_iter = 500)
  zero <- standard_error(numeric(0), y, fit$probs, fit$prior, fit$posterior,
                         200, 1, n_outcomes, 2)
  y_negative <- y
  y_negative[y == 0L] <- -3L
  negative <- standard_error(numeric(0), y_negative, fit$probs, fit$prior,
                             fit$posterior, 200, 1, n_outcomes, 2)
  expect_identical(negative, zero)
  expected <- independent_errors(y, NULL, NULL, fit$probs, fit$prior_vector,
                                 n_outcomes, 2)
  expect_equal(zero[[2]], unname(expected$probs_error), tolerance = 1e-5)
})

smoothed_probs <- function(probs, posterior, n_outcomes) {
  n_cluster <- ncol(posterior)
  size <- rep(colSums(posterior), each = sum(n_outcomes))
  n_outcome <- rep(rep(n_outcomes, n_outcomes), n_cluster)
  (size * probs + 1) / (size + n_outcome)
}

test_that("smoothing gives the plain errors at smoothed probabilities", {
  f <- basic_fixture()
  probs <- f$probs + 0
  before <- probs + 0
  smooth <- standard_error(numeric(0), f$y, probs, f$prior, f$posterior,
                           f$n_data, 1, f$n_outcomes, f$n_cluster,
                           use_smooth = TRUE)
  expect_identical(probs, before)
  plain <- standard_error(numeric(0), f$y,
                          smoothed_probs(probs, f$posterior, f$n_outcomes),
                          f$prior, f$posterior, f$n_data, 1, f$n_outcomes,
                          f$n_cluster)
  expect_equal(smooth, plain, tolerance = 1e-10)

  g <- regress_fixture()
  probs <- g$probs + 0
  before <- probs + 0
  features <- as.vector(g$features)
  smooth <- standard_error(features, g$y, probs, g$prior, g$posterior,
                           g$n_data, 2, g$n_outcomes, g$n_cluster,
                           use_smooth = TRUE)
  expect_identical(probs, before)
  plain <- standard_error(features, g$y,
                          smoothed_probs(probs, g$posterior, g$n_outcomes),
                          g$prior, g$posterior, g$n_data, 2, g$n_outcomes,
                          g$n_cluster)
  expect_equal(smooth, plain, tolerance = 1e-10)
})

test_that("smoothing makes errors finite where a fitted probability is 0", {
  f <- basic_fixture()
  probs <- f$probs
  # Category 1 of class 0 never answers 2: p = (1, 0).
  probs[1:2] <- c(1, 0)
  plain <- standard_error(numeric(0), f$y, probs, f$prior, f$posterior,
                          f$n_data, 1, f$n_outcomes, f$n_cluster)
  # At the boundary the softmax derivative vanishes: a spurious zero error.
  expect_identical(plain[[2]][1:2], c(0, 0))
  smooth <- standard_error(numeric(0), f$y, probs, f$prior, f$posterior,
                           f$n_data, 1, f$n_outcomes, f$n_cluster,
                           use_smooth = TRUE)
  expect_true(all(is.finite(unlist(smooth))))
  expect_true(all(smooth[[2]] > 0))
})

test_that("bad arguments are refused with the argument named", {
  f <- basic_fixture()
  good <- list(features = numeric(0), responses = f$y, probs = f$probs,
               prior = f$prior, posterior = f$posterior, n_data = f$n_data,
               n_feature = 1, n_outcomes = f$n_outcomes,
               n_cluster = f$n_cluster, use_smooth = FALSE)
  with_na <- function(x, at = 1) replace(x, at, NA)
  bad_code <- f$y
  bad_code[5, 2] <- 4L
  cases <- list(
    list(list(n_feature = 2), "features must have n_data \\* n_feature = 600"),
    list(list(n_feature = 2, features = c(rep(1, 300), with_na(rnorm(300)))),
         "features must hold finite numbers"),
    list(list(responses = t(f$y)), "responses must be an n_data x"),
    list(list(responses = f$y[, 1:2]), "responses must be an n_data x"),
    list(list(responses = bad_code),
         "responses must hold, for category 2, an outcome code from 1 to 3"),
    list(list(responses = with_na(f$y, 7)), "responses .* is NA"),
    list(list(probs = f$probs[-1]), "probs must have n_cluster \\* sum"),
    list(list(probs = with_na(f$probs, 3)), "probs must hold finite numbers"),
    list(list(probs = replace(f$probs, 2, Inf)), "probs .* infinite"),
    list(list(prior = f$prior[-1, ]), "prior must be an n_data x n_cluster"),
    list(list(prior = with_na(f$prior, 4)), "prior must hold finite numbers"),
    list(list(posterior = cbind(f$posterior, 0)),
         "posterior must be an n_data x n_cluster"),
    list(list(posterior = replace(f$posterior, 9, -Inf)),
         "posterior .* infinite"),
    list(list(n_outcomes = c(2L, 0L, 2L)), "n_outcomes must hold whole numbers"),
    list(list(n_outcomes = c(2L, NA, 2L)), "n_outcomes .* is NA"),
    list(list(n_outcomes = c(2L, 3L, 1L), probs = rep(0.5, 12)),
         "n_outcomes must be at least 2 .* category 3 has a single outcome"),
    list(list(n_cluster = 1, probs = f$probs[1:7], prior = f$prior[, 1, drop = FALSE],
              posterior = f$posterior[, 1, drop = FALSE]),
         "n_cluster must be at least 2"),
    list(list(n_cluster = NA_real_), "n_cluster must be a number, not NA"),
    list(list(n_data = -1), "n_data must be a whole number"),
    list(list(n_data = 0), "n_data must be at least 1"),
    list(list(n_feature = 0), "n_feature must be at least 1"),
    list(list(n_feature = Inf), "n_feature must be a whole number")
  )
  for (case in cases) {
    args <- modifyList(good, case[[1]])
    expect_error(do.call(standard_error, args), case[[2]],
                 info = paste(names(case[[1]]), collapse = ", "))
  }
})

test_that("the one routine refuses a bad bundle, estimate or option with its field named", {
  f <- basic_fixture()
  data <- list(responses = f$y, features = matrix(1, f$n_data, 1),
               n_outcomes = f$n_outcomes, weights = NULL, psu = NULL,
               psu_stratum = NULL)
  estimates <- list(probs = f$probs, prior = f$prior, posterior = f$posterior)
  with_na <- function(x, at = 1) replace(x, at, NA)
  bad_code <- f$y
  bad_code[5, 2] <- 4L
  single <- f$y
  single[, 3] <- 1L
  n <- f$n_data
  # Each case changes `data`, `estimates` or `options`; `methods` are those
  # that read what it changes.
  cases <- list(
    list(data = list(responses = t(f$y)),
         "data\\$responses must be an n_data x length\\(n_outcomes\\)"),
    list(data = list(responses = bad_code),
         "data\\$responses must hold, for category 2, an outcome code from 1 to 3 \\(or 0"),
    list(data = list(responses = replace(f$y, 7, -1L)),
         "data\\$responses .* value 7 is -1"),
    list(data = list(responses = NULL), "data\\$responses is missing"),
    list(data = list(answers = f$y), "data holds an unknown element \"answers\""),
    # The fit's layout of the answers, which this routine does not read.
    list(data = list(codes = f$y), "data\\$codes must be NULL here"),
    list(data = list(features = matrix(1, n - 1, 1)),
         "data\\$features must be an n_data x n_feature"),
    list(data = list(features = cbind(1, with_na(rnorm(n)))),
         "data\\$features must hold finite numbers"),
    list(data = list(n_outcomes = c(2L, 0L, 2L)),
         "data\\$n_outcomes must hold whole numbers"),
    list(data = list(n_outcomes = c(2L, 3L, 1L), responses = single),
         estimates = list(probs = rep(0.5, 12)),
         "n_outcomes must be at least 2 .* category 3 has a single outcome"),
    list(data = list(weights = rep(1, n - 1)),
         "data\\$weights must have n_data = 300 values, or none for all 1"),
    list(data = list(weights = replace(rep(1, n), 3, 0)),
         "data\\$weights must hold positive numbers; value 3 is 0"),
    list(data = list(weights = replace(rep(1, n), 2, NaN)),
         "data\\$weights must hold finite numbers"),
    list(data = list(psu = integer(n)),
         "data\\$psu and data\\$psu_stratum are given together"),
    list(data = list(psu = integer(n), psu_stratum = 0L),
         "read only with options\\$method = \"design\""),
    list(estimates = list(probs = f$probs[-1]),
         "probs must have n_cluster \\* sum"),
    list(estimates = list(probs = replace(f$probs, 2, Inf)),
         "probs .* infinite"),
    list(estimates = list(prior = f$prior[-1, ]),
         "prior must be an n_data x n_cluster"),
    list(estimates = list(probs = f$probs[1:7],
                          prior = f$prior[, 1, drop = FALSE],
                          posterior = f$posterior[, 1, drop = FALSE]),
         "n_cluster must be at least 2"),
    list(estimates = list(posterior = NULL), methods = "score",
         "estimates\\$posterior is missing"),
    list(estimates = list(posterior = cbind(f$posterior, 0)),
         methods = "score", "posterior must be an n_data x n_cluster"),
    list(estimates = list(hessian = 1),
         "estimates holds an unknown element \"hessian\""),
    list(options = list(method = "hessian"), "options\\$method must be one of"),
    list(options = list(method = "design"),
         "options\\$method = \"design\" needs data\\$psu"),
    list(options = list(smooth = NA), "options\\$smooth must be TRUE or FALSE"),
    list(options = list(tol = 1), "options holds an unknown element \"tol\"")
  )
  for (case in cases) {
    methods <- if (is.null(case$methods)) c("score", "observed", "sandwich")
               else case$methods
    for (method in methods) {
      d <- modifyList(data, c(case$data, list()), keep.null = TRUE)
      e <- modifyList(estimates, c(case$estimates, list()), keep.null = TRUE)
      o <- modifyList(list(method = method, smooth = FALSE),
                      c(case$options, list()))
      label <- paste(method, names(c(case$data, case$estimates, case$options)),
                     collapse = ", ")
      expect_error(.Call(Quillon:::`_Quillon_ErrorsRcpp`, d, e, o), case[[length(case)]],
                   info = label)
    }
  }
  for (bad in list(1, list(f$y))) {
    expect_error(errors_routine(bad, estimates), "data must be a named list")
  }
})

test_that("weights are read by one rule: none, or an empty vector, is every weight 1", {
  f <- basic_fixture()
  data <- list(responses = f$y, features = matrix(1, f$n_data, 1),
               n_outcomes = f$n_outcomes)
  estimates <- list(probs = f$probs, prior = f$prior, posterior = f$posterior)
  for (method in c("score", "observed", "sandwich")) {
    none <- errors_routine(data, estimates, method)
    empty <- errors_routine(c(data, list(weights = numeric(0))), estimates,
                            method)
    expect_identical(empty, none, info = method)
    # Weights of 1 count every row once: the same errors to rounding.
    ones <- errors_routine(c(data, list(weights = rep(1, f$n_data))),
                           estimates, method)
    expect_equal(ones, none, tolerance = 1e-12, info = method)
  }
})

test_that("the adapter StandardErrorRcpp gives the one routine's score errors", {
  g <- regress_fixture()
  features <- g$features
  for (smooth in c(FALSE, TRUE)) {
    adapter <- standard_error(as.vector(features), g$y, g$probs, g$prior,
                              g$posterior, g$n_data, 2, g$n_outcomes,
                              g$n_cluster, smooth)
    one <- errors_routine(list(responses = g$y, features = features,
                               n_outcomes = g$n_outcomes),
                          list(probs = g$probs, prior = g$prior,
                               posterior = g$posterior), "score", smooth)
    expect_identical(adapter, unname(one[c("share", "probs", "vcov",
                                           "estimates")]),
                     info = paste("smooth", smooth))
  }
})

# Observed information: optimHess() of the plain log-likelihood, inverted,
# and the delta method through a numerical Jacobian of the natural
# parameters.
observed_reference <- function(fit, sandwich = FALSE) {
  model <- plain_model(fit)
  n_par <- length(model$par)
  hessian <- optimHess(model$par, model$log_likelihood,
                       control = list(ndeps = rep(1e-4, n_par)))
  covariance <- solve(-hessian)
  if (sandwich) {
    score <- numeric_jacobian(model$per_observation, model$par)
    covariance <- covariance %*% crossprod(score) %*% covariance
  }
  jacobian <- numeric_jacobian(model$natural, model$par)
  list(errors = sqrt(diag(jacobian %*% covariance %*% t(jacobian))),
       vcov = covariance[seq_len(model$n_prior), seq_len(model$n_prior)])
}

test_that("observed-information errors of a basic fit match optimHess and the delta method", {
  fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
             seed = 1, nthread = 1, se = "observed")
  expect_equal(fit_errors(fit), observed_reference(fit)$errors,
               tolerance = 1e-4)
  sandwich <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
                  seed = 1, nthread = 1, se = "sandwich")
  expect_equal(fit_errors(sandwich),
               observed_reference(sandwich, sandwich = TRUE)$errors,
               tolerance = 1e-4)
  # se = TRUE is the observed information.
  default <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
                 seed = 1, nthread = 1)
  expect_identical(default$se, fit$se)
})

test_that("observed-information errors with a covariate and missing answers match optimHess", {
  set.seed(21)
  data <- stouffer_toby
  data$x <- rnorm(nrow(data))
  data$B[sample(nrow(data), 20)] <- NA
  fit <- lca(cbind(A, B, C, D) ~ x, data = data, nclass = 2, seed = 3,
             nthread = 1, se = "observed")
  reference <- observed_reference(fit)
  expect_equal(fit_errors(fit), reference$errors, tolerance = 1e-4)
  expect_equal(unname(vcov(fit)), reference$vcov, tolerance = 1e-4)
})

test_that("se takes TRUE, FALSE or a method name and nothing else", {
  fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
             seed = 1, nthread = 1, se = FALSE)
  expect_null(fit$se)
  for (bad in list("hessian", NA, c("score", "observed"), 1)) {
    expect_error(lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
                     seed = 1, nthread = 1, se = bad),
                 "`se` must be TRUE, FALSE, \"observed\", \"score\" or \"sandwich\"")
  }
})

test_that("models with more parameters than free cells, or a singular information, are warned about", {
  # 5 classes on four yes/no items: 4 + 5 x 4 = 24 parameters, 15 free
  # cells. Two items, two classes: 1 + 2 x 2 = 5 parameters, 3 free cells.
  over <- list(
    five_classes = function() lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 5,
                                  seed = 1, nthread = 1),
    two_items = function() lca(cbind(A, B) ~ 1, stouffer_toby, 2, seed = 1,
                               nthread = 1, se = FALSE))
  for (case in names(over)) {
    result <- collect_warnings(over[[case]]())
    expect_length(result$warnings, 1L)
    expect_match(result$warnings, "not identified.*free cells.*fewer classes or use more items",
                 info = case)
  }
  # Three classes on four yes/no items have 14 parameters for 15 cells but
  # are known not to be identified (Goodman 1974): only the information
  # shows it.
  result <- collect_warnings(lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 3,
                                 seed = 1, nthread = 1))
  expect_length(result$warnings, 1L)
  expect_match(result$warnings, "do not identify all parameters.*singular.*fewer classes")
  # The identified two-class model draws no warning.
  expect_silent(lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 2, seed = 1,
                    nthread = 1))
})

test_that("estimates on the boundary get NA errors unless smoothed, for every method", {
  data <- boundary_data()
  for (method in c("observed", "score", "sandwich")) {
    fit <- lca(cbind(A, B, C, D, E) ~ 1, data, 2, seed = 1, nthread = 1,
               se = method)
    boundary <- fit$probs$A < 1e-8 | fit$probs$A > 1 - 1e-8
    expect_identical(sum(boundary), 2L, label = method)
    expect_true(all(is.na(fit$se$probs$A[boundary])), label = method)
    expect_true(all(fit$se$probs$A[!boundary] > 0.005), label = method)
    expect_false(anyNA(fit$se$share), label = method)
    smoothed <- lca(cbind(A, B, C, D, E) ~ 1, data, 2, seed = 1, nthread = 1,
                    se = method, smooth = TRUE)
    expect_true(all(is.finite(smoothed$se$probs$A)), label = method)
    expect_true(all(smoothed$se$probs$A[boundary] > 1e-4), label = method)
  }
})

test_that("errors beyond a probability's range are warned about, with the advice to use the observed information", {
  # Forty answers to six items with three classes: the score outer product
  # is nearly singular (share errors near 0.35 where the observed
  # information gives 0.08, and some probabilities' beyond their range),
  # the observed information is not.
  set.seed(1)
  n <- 40
  class <- sample(3, n, TRUE)
  p <- rbind(rep(0.9, 6), rep(c(0.1, 0.9), each = 3), rep(0.1, 6))
  data <- as.data.frame(sapply(1:6, function(j) {
    ifelse(runif(n) < p[class, j], "y", "n")
  }))
  names(data) <- LETTERS[1:6]
  formula <- cbind(A, B, C, D, E, F) ~ 1
  score <- collect_warnings(lca(formula, data, 3, seed = 1, nthread = 1,
                                se = "score"))
  expect_length(score$warnings, 1L)
  expect_match(score$warnings, "exceed sqrt\\(p \\(1 - p\\)\\).*P\\(A = n \\| class 1\\).*se = \"observed\"")
  p_a <- score$value$probs$A
  expect_true(all(score$value$se$probs$A[1, ] > sqrt(p_a[1, ] * (1 - p_a[1, ]))))
  observed <- collect_warnings(lca(formula, data, 3, seed = 1, nthread = 1))
  expect_length(observed$warnings, 0L)
  expect_true(all(observed$value$se$share[1:2] < score$value$se$share[1:2] / 3))
})

test_that("the range check compares each error with sqrt(p (1 - p)) and skips boundary estimates", {
  check <- Quillon:::errors_beyond_range
  expect_identical(check(c(0.5, 0.5, 0.1, 0.1), c(0.49, 0.51, 0.29, 0.31),
                         c("a", "b", "c", "d")), c("b", "d"))
  expect_identical(check(c(0, 1, 1 - 1e-12, 0.3), c(0.1, NA, 0.2, NA),
                         c("a", "b", "c", "d")), character(0))
})

test_that("the identification warning names the parameters of a flat direction together", {
  fit <- stouffer_fit(se = FALSE)
  # Parameters: the log share ratio, then class by class the log-odds of
  # items A to D. An information matrix flat along `v` alone.
  flat_along <- function(v) {
    v <- v / sqrt(sum(v^2))
    diag(length(v)) - tcrossprod(v)
  }
  unit <- function(...) replace(numeric(9), c(...), 1)
  cases <- list(
    list(rep(1, 9), "values of the class shares and the answer probabilities of items A, B, C and D fit equally well"),
    list(unit(2, 3, 8), "values of the answer probabilities of items A, B and C fit equally well"),
    list(unit(3, 7), "values of the answer probabilities of item B fit equally well"),
    list(unit(1), "values of the class shares fit equally well")
  )
  for (case in cases) {
    result <- collect_warnings(
      Quillon:::check_information(flat_along(case[[1]]), fit))
    expect_true(result$value)
    expect_length(result$warnings, 1L)
    expect_match(gsub("\\s+", " ", result$warnings), case[[2]], fixed = TRUE,
                 info = case[[2]])
  }
})
