# The bootstrap likelihood ratio test on fits with missing answers, with
# covariates and with frequency weights: each sample keeps the observed
# design, and the statistics depend on the seed only.

blrt_survey <- function() {
  set.seed(4)
  survey <- stouffer_toby
  survey$x <- rnorm(nrow(survey))
  survey$A[c(3, 50, 170, 171)] <- NA
  survey$C[c(10, 11, 120)] <- NA
  survey
}

blrt_kind_fits <- function(kind) {
  survey <- blrt_survey()
  if (kind == "missing answers") {
    formula <- cbind(A, B, C, D) ~ 1
    nclass <- c(1, 2)
  } else {
    survey <- stouffer_toby
    set.seed(5)
    survey$x <- rnorm(nrow(survey))
    formula <- cbind(A, B, C, D) ~ x
    nclass <- c(2, 3)
  }
  lapply(nclass, function(k) {
    suppressWarnings(lca(formula, survey, k, nrep = 3, seed = 1, nthread = 1,
                         se = FALSE))
  })
}

test_that("fits with missing answers or covariates are tested, the same on any threads and plan", {
  kinds <- c("missing answers", "covariates")
  fits <- lapply(kinds, blrt_kind_fits)
  # 18 samples: a full block of 16 and one of 2.
  call_blrt <- function(fits, seed = 3, ...) {
    suppressWarnings(lca_blrt(fits[[1]], fits[[2]], nboot = 18, nrep = 2,
                              seed = seed, progress = FALSE, ...))
  }
  sequential <- lapply(fits, call_blrt, nthread = 1)
  old <- future::plan("multisession", workers = 2)
  parallel <- tryCatch(lapply(fits, call_blrt), finally = future::plan(old))
  for (i in seq_along(kinds)) {
    one <- sequential[[i]]
    kind <- kinds[[i]]
    expect_length(one$boot, 18)
    expect_true(all(is.finite(one$boot)), info = kind)
    expect_identical(call_blrt(fits[[i]], nthread = 2), one, info = kind)
    expect_identical(parallel[[i]], one, info = kind)
    expect_false(identical(call_blrt(fits[[i]], seed = 4, nthread = 1)$boot,
                           one$boot), info = kind)
    # The larger model contains the smaller, so refits that reach their
    # maxima give statistics of at least 0; two starts may miss now and then.
    expect_gte(mean(one$boot >= -1e-6), 0.8, label = kind)
    expect_gt(stats::median(one$boot), 0)
    expect_equal(one$statistic,
                 2 * (fits[[i]][[2]]$loglik - fits[[i]][[1]]$loglik))
    expect_equal(one$p_value, (1 + sum(one$boot >= one$statistic)) / 19)
  }
})

test_that("a fit with missing answers draws samples with its missing answers, not complete ones", {
  # Complete samples of as many people would carry more information, so
  # their statistics would be those of the complete routine; the samples
  # with the observed gaps are drawn by the design routine, whose blocks
  # are recomputed here from the fit's own pieces.
  fits <- blrt_kind_fits("missing answers")
  test <- lca_blrt(fits[[1]], fits[[2]], nboot = 5, nrep = 2, seed = 8,
                   nthread = 1, progress = FALSE)
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  set.seed(8, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  block_seed <- sample.int(.Machine$integer.max, 1)
  if (!is.null(old)) assign(".Random.seed", old, globalenv())
  data <- Quillon:::native_data(fits[[1]]$design, covariates = FALSE)
  # nrep = 2 with the default acceleration: staged refits, both starts to
  # the end, with the default's refit rules.
  options <- c(list(nboot = 5, nrep = 2, maxiter = 1000, tol = 1e-10,
                    seed = block_seed, nthread = 1, accelerate = TRUE),
               Quillon:::blrt_refit_rules(2L))
  staging <- list(nlong = 2, short_iter = 20)
  probs <- list(probs_null = Quillon:::probs_vector(fits[[1]]$probs),
                probs_alt = Quillon:::probs_vector(fits[[2]]$probs))
  design <- Quillon:::native_bootstrap_test(
    data, c(list(prior_null = unname(fits[[1]]$prior)), probs),
    c(list(sampler = "design"), options), staging)
  # The complete samples of as many people, from the class shares; the plain
  # sampler takes complete answers only, so it gets them filled in.
  data$responses[data$responses == 0L] <- 1L
  complete <- Quillon:::native_bootstrap_test(
    data, c(list(prior_null = unname(fits[[1]]$share)), probs),
    c(list(sampler = "plain"), options), staging)
  expect_identical(test$boot, as.vector(design))
  expect_false(isTRUE(all.equal(test$boot, complete)))
})

test_that("the bootstrap routine refuses what would make it read outside its arrays", {
  # Three people (the second without its first answer), two two-answer
  # items, a null model of two classes and an alternative of three.
  responses <- matrix(c(1L, 0L, 2L, 2L, 1L, 2L), 3, 2)
  prior <- matrix(c(0.5, 0.4, 0.3, 0.5, 0.6, 0.7), 3, 2)
  probs <- c(0.6, 0.4, 0.3, 0.7, 0.2, 0.8, 0.9, 0.1)
  run <- function(data = list(), models = list(), options = list(),
                  staging = NULL) {
    data <- utils::modifyList(list(responses = responses,
                                   features = matrix(1, 3, 1),
                                   n_outcomes = c(2L, 2L)), data)
    models <- utils::modifyList(list(prior_null = prior, probs_null = probs,
                                     probs_alt = c(probs, probs[1:4])),
                                models)
    options <- utils::modifyList(list(sampler = "design", nboot = 2, nrep = 1,
                                      maxiter = 50, tol = 1e-8, seed = 1L,
                                      nthread = 1, accelerate = FALSE),
                                 options)
    .Call(Quillon:::`_Quillon_BootstrapTestRcpp`, data, models, options,
          staging)
  }
  expect_length(run(), 2)
  expect_length(run(staging = list(nlong = 1, short_iter = 3)), 2)
  expect_length(run(data = list(weights = c(2, 0, 5)),
                    options = list(sampler = "counts")), 2)
  cases <- list(
    list(list(data = list(responses = responses[, 1, drop = FALSE])),
         "data\\$responses must be an n_data x length\\(n_outcomes\\)"),
    list(list(data = list(responses = matrix(c(1L, 3L, 1L, 1L, 1L, 1L), 3))),
         "data\\$responses"),
    list(list(data = list(features = matrix(1, 2, 1))),
         "data\\$features must be an n_data x n_feature"),
    list(list(data = list(features = cbind(1, c(0.5, NA, 1)))),
         "data\\$features"),
    list(list(data = list(psu = 0:2, psu_stratum = 0:2)), "independent people"),
    list(list(data = list(extra = 1)), "unknown element \"extra\""),
    list(list(data = list(weights = c(2, 1, 5))), "data\\$weights"),
    list(list(data = list(weights = c(2, 0.5, 5)),
              options = list(sampler = "counts")),
         "data\\$weights must hold whole"),
    list(list(models = list(prior_null = prior[1:2, ])),
         "rows of models\\$prior_null"),
    list(list(models = list(prior_null = cbind(prior[, 1], c(-0.5, 0.6, 0.7)))),
         "row 1 of models\\$prior_null"),
    list(list(models = list(prior_null = matrix(0, 3, 2))),
         "row 1 of models\\$prior_null"),
    list(list(models = list(probs_null = probs[-1])), "models\\$probs_null"),
    list(list(models = list(probs_alt = probs[-1])), "models\\$probs_alt"),
    list(list(models = list(probs_alt = NULL)), "models\\$probs_alt is missing"),
    list(list(data = list(features = cbind(1, 1:3)),
              models = list(prior_null = prior[, 1, drop = FALSE],
                            probs_null = probs[1:4])), "n_cluster_null"),
    list(list(options = list(sampler = "people")), "options\\$sampler"),
    list(list(options = list(nrep = NULL)), "options\\$nrep is missing"),
    list(list(options = list(nrep = 0)), "options\\$nrep"),
    list(list(options = list(seed = c(1L, NA))), "seed must not hold NA"),
    list(list(options = list(accelerate = NA)), "options\\$accelerate"),
    list(list(options = list(sampler = "plain"),
              models = list(prior_null = c(0.5, 0.5))), "\"plain\""),
    list(list(staging = list(nlong = 2, short_iter = 3)),
         "staging\\$nlong must be at most options\\$nrep"),
    list(list(staging = list(nlong = 1, short_iter = 0)), "short_iter"),
    list(list(staging = list(nlong = 1)), "staging\\$short_iter is missing")
  )
  for (case in cases) {
    expect_error(do.call(run, case[[1]]), case[[2]], info = case[[2]])
  }
})

test_that("fits with sampling weights are refused, saying why", {
  fits <- blrt_kind_fits("missing answers")
  weighted <- lapply(fits, function(fit) {
    fit$weights <- list(type = "sampling", w = rep(1, fit$nobs),
                        cluster = NULL, strata = NULL)
    fit
  })
  expect_error(lca_blrt(weighted[[1]], weighted[[2]], nboot = 2),
               "`fit_null` was fitted with sampling weights.*independent, equally weighted people",
               class = "quillon_error_input")
  expect_error(lca_blrt(fits[[1]], weighted[[2]], nboot = 2),
               "`fit_alt` was fitted with sampling weights",
               class = "quillon_error_input")
})

test_that("a fit with frequency weights is tested as the fit of its rows repeated", {
  survey <- blrt_survey()
  # Three cases: complete answers (samples of sum(freq) people from the
  # shares), missing answers, and a covariate (the rows' designs repeated).
  # The samples of the weighted fits are drawn as pattern counts, those of
  # the repeated rows person by person: the same distribution, other
  # draws, so the observed statistics agree and the bootstrap statistics
  # are of the same size, reproducible on any number of threads.
  cases <- list(
    list(formula = cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 1:2),
    list(formula = cbind(A, B, C, D) ~ 1, data = survey, nclass = 1:2),
    list(formula = cbind(A, B, C, D) ~ x, data = survey, nclass = 2:3)
  )
  for (case in cases) {
    # Every third row, with frequencies 0 to 3.
    rows <- case$data[seq(1, nrow(case$data), by = 3), ]
    rows$n <- rep_len(c(2, 0, 1, 3), nrow(rows))
    expanded <- rows[rep(seq_len(nrow(rows)), rows$n), ]
    fit_both <- function(data, ...) {
      lapply(case$nclass, function(k) {
        suppressWarnings(lca(case$formula, data, k, nrep = 3, seed = 2,
                             nthread = 1, se = FALSE, ...))
      })
    }
    weighted <- fit_both(rows, freq = rows$n)
    plain <- fit_both(expanded)
    test_weighted <- suppressWarnings(lca_blrt(
      weighted[[1]], weighted[[2]], nboot = 6, nrep = 2, seed = 5,
      nthread = 1, progress = FALSE))
    test_plain <- suppressWarnings(lca_blrt(
      plain[[1]], plain[[2]], nboot = 6, nrep = 2, seed = 5, nthread = 1,
      progress = FALSE))
    label <- deparse1(case$formula)
    expect_equal(test_weighted$statistic, test_plain$statistic,
                 tolerance = 1e-6, label = label)
    expect_length(test_weighted$boot, 6L)
    expect_true(all(is.finite(test_weighted$boot)), label = label)
    expect_true(all(test_weighted$boot > -1e-6), label = label)
    on_two <- suppressWarnings(lca_blrt(
      weighted[[1]], weighted[[2]], nboot = 6, nrep = 2, seed = 5,
      nthread = 2, progress = FALSE))
    expect_identical(on_two$boot, test_weighted$boot, label = label)
  }
})

test_that("a table of a billion people is drawn as pattern counts", {
  # Counts of four yes/no items in proportion to a two-class model: the
  # one-class model is far off, the two-class one holds.
  share <- c(0.35, 0.65)
  yes <- rbind(c(0.9, 0.8, 0.85, 0.7), c(0.15, 0.2, 0.1, 0.3))
  table <- expand.grid(A = 1:2, B = 1:2, C = 1:2, D = 1:2)
  prob <- vapply(seq_len(nrow(table)), function(r) {
    answers <- unlist(table[r, ])
    item_probs <- yes
    item_probs[, answers == 2] <- 1 - yes[, answers == 2]
    sum(share * apply(item_probs, 1, prod))
  }, numeric(1))
  table$n <- round(1e9 * prob)
  fits <- lapply(1:2, function(k) {
    lca(cbind(A, B, C, D) ~ 1, table, k, freq = n, seed = 1, nthread = 1,
        se = FALSE, nrep = 4)
  })
  test <- lca_blrt(fits[[1]], fits[[2]], nboot = 4, nrep = c(4, 2),
                   seed = 1, nthread = 1, progress = FALSE)
  expect_equal(test$p_value, 1 / 5)
  # Samples from the two-class model: statistics of a few units, like
  # chi-squared on the 5 extra parameters, not of the size the billion
  # people would give to a sampler that gets the model wrong.
  big <- lca(cbind(A, B, C, D) ~ 1, table, 3, freq = n, seed = 1, nthread = 1,
             se = FALSE, nrep = 4)
  test <- suppressWarnings(lca_blrt(fits[[2]], big, nboot = 4,
                                    nrep = c(4, 2), seed = 1, nthread = 1,
                                    progress = FALSE))
  expect_true(all(test$boot < 100))
  gof <- lca_gof(fits[[2]], nboot = 4, seed = 1)
  expect_length(gof$g2_boot, 4L)
  expect_true(all(is.finite(gof$g2_boot)))
})
