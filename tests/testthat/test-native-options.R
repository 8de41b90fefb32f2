# The routines R calls for the fit, the bootstrap test and the goodness of
# fit: each reads the data bundle, one named list of options and (the fit
# and the test) the staging, with one reader of the staging for both.

# Six people, two items of two answers, one missing answer.
options_codes <- matrix(c(1L, 2L, 1L, 2L, 1L, 2L, 1L, 1L, 2L, 0L, 1L, 2L), 6, 2)
options_probs <- c(0.8, 0.2, 0.7, 0.3, 0.3, 0.7, 0.2, 0.8)

fit_call <- function(data = list(), options = list(), staging = NULL) {
  base_data <- list(codes = t(options_codes), features = matrix(1, 6, 1),
                    n_outcomes = c(2L, 2L))
  base_options <- list(nclass = 2L, nrep = 2L, start = rep(options_probs, 2),
                       maxiter = 50, tol = 1e-8, seed = 3L, nthread = 1L,
                       accelerate = FALSE, batch = 0L, abandon = FALSE)
  .Call(Quillon:::`_Quillon_FitRcpp`, utils::modifyList(base_data, data),
        utils::modifyList(base_options, options), staging)
}

test_call <- function(options = list(), staging = NULL, models = list()) {
  data <- list(responses = options_codes, features = matrix(1, 6, 1),
               n_outcomes = c(2L, 2L))
  base_models <- list(prior_null = matrix(1, 6, 1),
                      probs_null = c(0.5, 0.5, 0.5, 0.5),
                      probs_alt = options_probs)
  base_options <- list(sampler = "design", nboot = 2, nrep = 2, maxiter = 50,
                       tol = 1e-8, seed = 3L, nthread = 1, accelerate = FALSE)
  .Call(Quillon:::`_Quillon_BootstrapTestRcpp`, data,
        utils::modifyList(base_models, models),
        utils::modifyList(base_options, options), staging)
}

gof_call <- function(data = list(), model = list(), options = list()) {
  base_data <- list(responses = options_codes, features = matrix(1, 6, 1),
                    n_outcomes = c(2L, 2L))
  .Call(Quillon:::`_Quillon_GoodnessFitDataRcpp`,
        utils::modifyList(base_data, data),
        utils::modifyList(list(share = c(0.5, 0.5), probs = options_probs),
                          model),
        utils::modifyList(list(saturated = TRUE, maxiter = 100, tol = 1e-8),
                          options))
}

test_that("the routines refuse bad options, staging and bundles, naming them", {
  too_long <- list(nlong = 3, short_iter = 5)
  cases <- list(
    list(quote(fit_call(options = list(nclass = NULL))),
         "options\\$nclass is missing"),
    list(quote(fit_call(options = list(extra = 1))),
         "unknown element \"extra\""),
    list(quote(fit_call(options = list(start = 1:16))),
         "options\\$start must be a double vector"),
    list(quote(fit_call(options = list(start = options_probs))),
         "initial_prob must have n_rep \\* sum\\(n_outcomes\\) \\* n_cluster"),
    list(quote(fit_call(options = list(nrep = 0))), "options\\$nrep"),
    list(quote(fit_call(options = list(accelerate = NA))),
         "options\\$accelerate must be TRUE or FALSE"),
    list(quote(fit_call(options = list(seed = 3))),
         "options\\$seed must be an integer vector"),
    list(quote(fit_call(staging = too_long)),
         "staging\\$nlong must be at most options\\$nrep = 2, not 3"),
    list(quote(test_call(staging = too_long)),
         "staging\\$nlong must be at most options\\$nrep = 2, not 3"),
    list(quote(fit_call(staging = list(nlong = 1, short_iter = 0))),
         "staging\\$short_iter must be at least 1"),
    list(quote(test_call(staging = list(nlong = 1, short_iter = 0))),
         "staging\\$short_iter must be at least 1"),
    list(quote(fit_call(staging = list(nlong = 1))),
         "staging\\$short_iter is missing"),
    list(quote(fit_call(options = list(batch = 2),
                        staging = list(nlong = 1, short_iter = 5))),
         "n_batch must be 0 with two-stage starts"),
    list(quote(fit_call(data = list(codes = NULL, responses = options_codes))),
         "data\\$codes is missing"),
    list(quote(fit_call(data = list(responses = options_codes))),
         "data\\$responses must be NULL here"),
    list(quote(fit_call(data = list(codes = options_codes))),
         "data\\$codes must be a matrix with length\\(n_outcomes\\) = 2 rows, not 6 x 2"),
    list(quote(fit_call(data = list(psu = 0:5, psu_stratum = rep(0L, 6)))),
         "the fit reads no sampling design"),
    list(quote(gof_call(options = list(saturated = NA))),
         "options\\$saturated must be TRUE or FALSE"),
    list(quote(gof_call(model = list(probs = options_probs[-1]))),
         "model\\$probs must have"),
    list(quote(gof_call(data = list(weights = rep(-1, 6)))), "data\\$weights"),
    list(quote(test_call(options = list(output = "draws"))),
         "options\\$output must be \"statistics\" or \"sample\""),
    list(quote(test_call(options = list(sampler = "design", seed = 1L,
                                        output = "sample", nboot = NULL,
                                        nrep = NULL, maxiter = NULL,
                                        tol = NULL, nthread = NULL,
                                        accelerate = NULL))),
         "options\\$sampler must be \"counts\"")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("nlong = 0 is one stage for the fit as for the bootstrap test", {
  one_stage <- fit_call()
  expect_identical(fit_call(staging = list(nlong = 0, short_iter = 5)),
                   one_stage)
  expect_false(identical(fit_call(staging = list(nlong = 1, short_iter = 1)),
                         one_stage))
  expect_identical(test_call(staging = list(nlong = 0, short_iter = 5)),
                   test_call())
})

test_that("the positional fit is the fit routine's path without weights and stages", {
  # Its nine results are the first nine of the fit routine's, to the bit,
  # whether the codes come as bytes or integers.
  full <- fit_call()
  positional <- .Call(Quillon:::`_Quillon_EmAlgorithmRcpp`, matrix(1, 6, 1),
                      t(options_codes), rep(options_probs, 2), 6, 1,
                      c(2L, 2L), 2L, 2L, FALSE, 1L, 50, 1e-8, 3L)
  expect_identical(positional, full[1:9])
  bytes <- t(options_codes)
  storage.mode(bytes) <- "raw"
  expect_identical(fit_call(data = list(codes = bytes)), full)
})

test_that("a drawn sample of a table of counts keeps every person and every missing answer", {
  # Rows: (1, 2) x 4 people, (missing, 1) x 3 people, (2, 2) x 0 people.
  rows <- matrix(c(1L, 2L, 0L, 1L, 2L, 2L), 2)
  sample <- Quillon:::native_count_sample(rows, c(0.4, 0.6), options_probs,
                                          c(2L, 2L), c(4, 3, 0), 7L)
  expect_named(sample, c("patterns", "counts"))
  expect_equal(sum(sample$counts), 7)
  # The three people of the second row keep their missing first answer and
  # nobody else has one.
  missing_first <- sample$patterns[, 1] == 0L
  expect_equal(sum(sample$counts[missing_first]), 3)
  expect_true(all(sample$patterns[!missing_first, ] %in% 1:2))
  # The same seed draws the same sample.
  expect_identical(Quillon:::native_count_sample(rows, c(0.4, 0.6),
                                                 options_probs, c(2L, 2L),
                                                 c(4, 3, 0), 7L),
                   sample)
})
