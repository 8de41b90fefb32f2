# The routine table and the frame around every routine.

test_that("the table lists exactly the registered routines with their argument counts", {
  routines <- getDLLRegisteredRoutines("Quillon")
  call_counts <- vapply(routines$.Call, function(r) r$numParameters, 0L)
  c_counts <- vapply(routines$.C, function(r) r$numParameters, 0L)
  expected_call <- c(
    `_Quillon_BlrtRcpp` = 12L, `_Quillon_BootstrapTestRcpp` = 4L,
    `_Quillon_EmAlgorithmRcpp` = 13L, `_Quillon_FitRcpp` = 3L,
    `_Quillon_ylik` = 6L, `_Quillon_postclass` = 8L,
    `_Quillon_GoodnessFitRcpp` = 6L, `_Quillon_GoodnessFitDataRcpp` = 3L,
    `_Quillon_PosteriorRcpp` = 6L,
    `_Quillon_LikelihoodRcpp` = 5L, `_Quillon_StandardErrorRcpp` = 10L,
    `_Quillon_ErrorsRcpp` = 3L,
    `_Quillon_ThreeStepRcpp` = 10L, `_Quillon_EqualityTestRcpp` = 3L,
    `_Quillon_ItemCodesRcpp` = 3L, `_Quillon_RowPatternsRcpp` = 3L,
    `_Quillon_ArrangeColumnsRcpp` = 3L, `_Quillon_AnswerCountsRcpp` = 1L,
    `_Quillon_SpreadColumnsRcpp` = 5L
  )
  expect_equal(call_counts[order(names(call_counts))],
               expected_call[order(names(expected_call))])
  expect_equal(c_counts, c(d2lldbeta2 = 8L, probhat = 7L))
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("names outside the table do not resolve", {
  expect_error(.Call("LikelihoodRcpp", PACKAGE = "Quillon"), "not available")
  expect_error(getNativeSymbolInfo("hello", "Quillon"), "no such symbol")
  expect_error(getNativeSymbolInfo("_Quillon_Nothing", "Quillon"),
               "no such symbol")
})

test_that("the frame converts arguments as Rcpp does", {
  probs <- c(0.3, 0.7, 0.2, 0.5, 0.3)
  # A count of 3.9 arrives as 3, TRUE as 1.
  out <- .Call(Quillon:::`_Quillon_LikelihoodRcpp`, rep(c(2L, 3L), 3),
               probs, c(2L, 3L), 3.9, TRUE)
  expect_equal(dim(out), c(3L, 1L))
  # Integer codes given as doubles are coerced.
  out <- .Call(Quillon:::`_Quillon_LikelihoodRcpp`, c(2, 3), probs,
               c(2, 3), 1, 1)
  expect_equal(out[1, 1], 0.7 * 0.3)
  err <- tryCatch(.Call(Quillon:::`_Quillon_LikelihoodRcpp`, c(2L, 3L),
                        probs, c(2L, 3L), c(1, 1), 1),
                  error = identity)
  expect_equal(conditionMessage(err), "Expecting a single value: [extent=2].")
  err <- tryCatch(.Call(Quillon:::`_Quillon_LikelihoodRcpp`, list(1), probs,
                        c(2L, 3L), 1, 1),
                  error = identity)
  expect_equal(conditionMessage(err),
               "Not compatible with requested type: [type=list; target=integer].")
})

test_that("a routine's own failure is a classed R error", {
  err <- tryCatch(.Call(Quillon:::`_Quillon_LikelihoodRcpp`, c(2L, 4L),
                        c(0.3, 0.7, 0.2, 0.5, 0.3), c(2L, 3L), 1, 1),
                  error = identity)
  expect_s3_class(err, c("std::invalid_argument", "C++Error", "error",
                         "condition"), exact = TRUE)
})

test_that("every routine refuses a model without items, whatever its class count", {
  # Without items every likelihood is 1, yet the results are laid out
  # n_data x n_cluster: LikelihoodRcpp once built 3 x 1e9 ones (24 GB) for
  # n_cluster = 1e9. The counts here are small enough for any build.
  none <- integer(0)
  calls <- list(
    LikelihoodRcpp = list(none, numeric(0), none, 3, 1e6),
    PosteriorRcpp = list(none, numeric(0), none, rep(0.5, 6), 3, 2),
    EmAlgorithmRcpp = list(matrix(1, 3, 1), matrix(0L, 0, 3), numeric(0), 3,
                           1, none, 1000, 1, TRUE, 1, 10, 1e-6, 1L),
    FitRcpp = list(list(codes = matrix(0L, 0, 3), features = matrix(1, 3, 1),
                        n_outcomes = none),
                   list(nclass = 1000, nrep = 1, start = numeric(0),
                        maxiter = 10, tol = 1e-6, seed = 1L, nthread = 1,
                        accelerate = FALSE, batch = 0, abandon = FALSE),
                   list(nlong = 1, short_iter = 5)),
    GoodnessFitRcpp = list(matrix(0L, 0, 3), c(0.5, 0.5), numeric(0), 3,
                           none, 2),
    GoodnessFitDataRcpp = list(
      list(responses = matrix(0L, 3, 0), features = matrix(1, 3, 1),
           n_outcomes = none),
      list(share = c(0.5, 0.5), probs = numeric(0)),
      list(saturated = TRUE, maxiter = 10, tol = 1e-6)),
    StandardErrorRcpp = list(rep(1, 3), matrix(0L, 3, 0), numeric(0),
                             matrix(0.5, 3, 2), matrix(0.5, 3, 2), 3, 1,
                             none, 2, FALSE),
    ErrorsRcpp = list(list(responses = matrix(0L, 3, 0),
                           features = matrix(1, 3, 1), n_outcomes = none),
                      list(probs = numeric(0), prior = matrix(0.5, 3, 2)),
                      list(method = "observed", smooth = FALSE)),
    BlrtRcpp = list(1, numeric(0), c(0.5, 0.5), numeric(0), 3, none, 1, 1,
                    1, 10, 1e-6, 1L),
    BootstrapTestRcpp = list(
      list(responses = matrix(0L, 3, 0), features = matrix(1, 3, 1),
           n_outcomes = none),
      list(prior_null = c(0.5, 0.5), probs_null = numeric(0),
           probs_alt = numeric(0)),
      list(sampler = "plain", nboot = 1, nrep = 1, maxiter = 10, tol = 1e-6,
           seed = 1L, nthread = 1, accelerate = FALSE),
      NULL),
    `BootstrapTestRcpp sample` = list(
      list(responses = matrix(0L, 3, 0), features = matrix(1, 3, 1),
           n_outcomes = none, weights = c(1, 1, 1)),
      list(prior_null = matrix(0.5, 3, 2), probs_null = numeric(0)),
      list(sampler = "counts", seed = 1L, output = "sample"),
      NULL),
    ylik = list(numeric(0), none, 3L, 0L, none, 1000L),
    postclass = list(rep(0.5, 6), numeric(0), none, 0L, 3L, none, 2L,
                     numeric(6))
  )
  for (routine in names(calls)) {
    # A name may add, after a space, which mode of the routine it calls.
    symbol <- getFromNamespace(paste0("_Quillon_", sub(" .*", "", routine)),
                               "Quillon")
    expect_error(do.call(.Call, c(list(symbol), calls[[routine]])),
                 "n_outcomes must hold the outcome count of at least one category \\(item\\)",
                 info = routine)
  }
})

test_that("the package reads the routines' unnamed results by the names R/native.R gives them", {
  # Six people, two two-answer items, two classes: each wrapper's list has
  # exactly the named elements, in the routine's order, with the routine's
  # values under them.
  codes <- matrix(c(1L, 2L, 1L, 2L, 1L, 2L, 1L, 1L, 2L, 2L, 1L, 2L), 6, 2)
  probs <- c(0.8, 0.2, 0.7, 0.3, 0.3, 0.7, 0.2, 0.8)
  features <- matrix(1, 6, 1)
  fit <- Quillon:::native_fit(features, Quillon:::observation_major(codes),
                              probs, c(2L, 2L), 2L, 1L, TRUE, 1L, 5, 1e-8, 1L)
  expect_named(fit, c("posterior", "prior", "probs", "coef", "loglik_rep",
                      "best_rep", "niter", "best_initial_prob", "restarted",
                      "niter_rep", "finished", "nrep_run", "n_collapsed",
                      "abandoned"))
  expect_equal(fit$nrep_run, 1)
  expect_equal(dim(fit$posterior), c(6L, 2L))
  expect_equal(fit$best_rep, 1)
  expect_equal(fit$best_initial_prob, probs)
  data <- list(responses = codes, features = features, n_outcomes = c(2L, 2L))
  estimates <- list(probs = fit$probs, prior = fit$prior,
                    posterior = fit$posterior)
  # Every method gives the same six names; the score method forms neither
  # the information nor the covariance of the parameters (a prior log-ratio,
  # then one log-ratio per item and class: five parameters). The estimates
  # are the two shares, the eight probabilities and the prior parameter.
  for (method in c("score", "observed", "sandwich")) {
    se <- Quillon:::native_standard_errors(data, estimates, method, TRUE)
    expect_named(se, c("share", "probs", "vcov", "information", "covariance",
                       "estimates"))
    expect_length(se$share, 2L)
    expect_length(se$probs, 8L)
    expect_equal(dim(se$estimates), c(11L, 11L), info = method)
    if (method == "score") {
      expect_null(se$information)
      expect_null(se$covariance)
    } else {
      expect_equal(dim(se$information), c(5L, 5L), info = method)
      expect_equal(dim(se$covariance), c(5L, 5L), info = method)
    }
  }
  gof <- Quillon:::native_goodness_fit(codes, c(0.5, 0.5), probs, c(2L, 2L))
  expect_named(gof, c("patterns", "g2", "chi2", "complete_weight",
                      "loglik_saturated", "loglik_model", "total_weight",
                      "niter", "converged"))
  # Four distinct complete patterns among the six people.
  expect_equal(sum(gof$patterns[, 3]), 6)
  expect_equal(nrow(gof$patterns), 4L)
  expect_identical(gof$complete_weight, 6)
  # Without the saturated model its entries are NA.
  expect_identical(gof$loglik_saturated, NA_real_)
  expect_identical(gof$niter, NA_integer_)
  saturated <- Quillon:::native_goodness_fit(codes, c(0.5, 0.5), probs,
                                             c(2L, 2L), saturated = TRUE)
  expect_identical(saturated$total_weight, 6)
  expect_true(saturated$converged)
})
