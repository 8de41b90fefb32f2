# Many fits at once: a range of class counts and the bootstrap test as
# tasks on a future plan. Results depend on the seed only, never on the
# plan, its workers, the threads or the progress bar; a failed task is named.

with_plan <- function(plan, code, ...) {
  old <- future::plan(plan, ...)
  on.exit(future::plan(old), add = TRUE)
  code
}

# Everything a fit estimated (its call and settings differ with the threads).
estimates <- function(fits) {
  lapply(fits, function(fit) {
    unclass(fit)[c("share", "probs", "coefficients", "posterior", "prior",
                   "loglik", "npar", "nobs", "se", "loglik_rep", "best_rep",
                   "niter", "converged", "restarted", "seed")]
  })
}

st_formula <- cbind(A, B, C, D) ~ 1

test_that("each fit of a range is the fit lca() gives with the same seed", {
  fits <- lca_range(st_formula, stouffer_toby, nclass = c(2, 1), nrep = 3,
                    seed = 11, nthread = 1, progress = FALSE)
  expect_s3_class(fits, "lca_range")
  expect_named(fits, c("2 classes", "1 class"))
  for (k in c(2, 1)) {
    alone <- lca(st_formula, stouffer_toby, nclass = k, nrep = 3, seed = 11,
                 nthread = 1)
    expect_identical(estimates(list(fits[[class_count(k)]])),
                     estimates(list(alone)))
  }
  expect_equal(deparse1(fits[["2 classes"]]$call$data), "stouffer_toby")
  expect_output(print(fits), "Latent class models with 2, 1")
  expect_output(print(fits), "BIC")
})

test_that("a range gives the same fits on every plan and thread count", {
  # Missing answers and a covariate, so that the missing-answer regression
  # fitter runs in the workers too.
  set.seed(4)
  survey <- stouffer_toby
  survey$x <- rnorm(nrow(survey))
  survey$A[c(3, 50, 170)] <- NA
  call_range <- function(...) {
    lca_range(cbind(A, B, C, D) ~ x, survey, nclass = 2:3, nrep = 4,
              seed = 5, progress = FALSE, ...)
  }
  sequential <- call_range(nthread = 1)
  expect_identical(estimates(call_range(nthread = 2)), estimates(sequential))
  parallel <- with_plan("multisession", call_range(), workers = 2)
  expect_identical(estimates(parallel), estimates(sequential))
  expect_equal(parallel[[1]]$control$nthread, 1L)
})

test_that("a range of fits with continuous and count items is the same on every plan and thread count", {
  # A missing value of each kind, so that the fitter that skips them runs in
  # the workers too.
  cars <- mtcars
  cars$mpg[4] <- NA
  cars$carb[9] <- NA
  call_range <- function(...) {
    lca_range(cbind(am, mpg, qsec, carb) ~ 1, cars, nclass = 1:2, nrep = 4,
              continuous = c("mpg", "qsec"), count = "carb", seed = 5,
              progress = FALSE, ...)
  }
  kept <- function(fits) {
    lapply(fits, function(fit) {
      unclass(fit)[c("share", "probs", "means", "variances", "rates",
                     "posterior", "loglik", "npar", "se", "loglik_rep")]
    })
  }
  sequential <- call_range(nthread = 1)
  # Each fit of the range is the fit lca() gives with the same settings.
  alone <- lca(cbind(am, mpg, qsec, carb) ~ 1, cars, nclass = 2, nrep = 4,
               continuous = c("mpg", "qsec"), count = "carb", seed = 5,
               nthread = 1)
  expect_equal(sequential[[2]]$means, alone$means)
  expect_identical(kept(call_range(nthread = 2)), kept(sequential))
  parallel <- with_plan("multisession", call_range(), workers = 2)
  expect_identical(kept(parallel), kept(sequential))
})

test_that("two-stage starts with SQUAREM give the same range on every plan and thread count", {
  call_range <- function(...) {
    lca_range(st_formula, stouffer_toby, nclass = 1:2, nrep = c(12, 3),
              short_iter = 4, accelerate = TRUE, seed = 9, progress = FALSE,
              ...)
  }
  with_stages <- function(fits) {
    lapply(fits, function(fit) {
      unclass(fit)[c("probs", "loglik_rep", "niter_rep", "finished_rep",
                     "reached_best", "n_best")]
    })
  }
  sequential <- call_range(nthread = 1)
  expect_identical(estimates(call_range(nthread = 2)), estimates(sequential))
  parallel <- with_plan("multisession", call_range(), workers = 2)
  expect_identical(estimates(parallel), estimates(sequential))
  expect_identical(with_stages(parallel), with_stages(sequential))
  expect_false(all(sequential[["2 classes"]]$finished_rep))
})

test_that("the bootstrap test gives the same samples on every plan and thread count", {
  fit1 <- lca(st_formula, stouffer_toby, 1, seed = 1, nthread = 1, se = FALSE)
  fit2 <- lca(st_formula, stouffer_toby, 2, seed = 1, nthread = 1, se = FALSE)
  # 37 samples: two full blocks of 16 and one of 5.
  # The refits of earlier versions, and the staged ones with a short stage
  # alone for the random starts, with one continued and with all.
  settings <- list(list(nrep = 2, accelerate = FALSE),
                   list(nrep = c(4, 1), accelerate = TRUE),
                   list(nrep = c(4, 2), accelerate = FALSE),
                   list(nrep = 3, accelerate = TRUE))
  call_blrt <- function(setting, ...) {
    without_boot_unconverged(
      lca_blrt(fit1, fit2, nboot = 37, nrep = setting$nrep, seed = 9,
               progress = FALSE, short_iter = 5,
               accelerate = setting$accelerate, ...))
  }
  sequential <- lapply(settings, call_blrt, nthread = 1)
  parallel <- with_plan("multisession", lapply(settings, call_blrt),
                        workers = 2)
  for (i in seq_along(settings)) {
    label <- deparse(settings[[i]])
    expect_length(sequential[[i]]$boot, 37)
    expect_identical(call_blrt(settings[[i]], nthread = 2), sequential[[i]],
                     info = label)
    expect_identical(parallel[[i]], sequential[[i]], info = label)
  }
})

test_that("the bootstrap samples follow the documented seeding rule", {
  fit1 <- lca(st_formula, stouffer_toby, 1, seed = 1, nthread = 1, se = FALSE)
  fit2 <- lca(st_formula, stouffer_toby, 2, seed = 1, nthread = 1, se = FALSE)
  # Block seeds: sample.int(.Machine$integer.max, 2, replace = TRUE) after
  # set.seed(9) with the default kinds, then blocks of 16 and 4 samples.
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  set.seed(9, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  seeds <- sample.int(.Machine$integer.max, 2, replace = TRUE)
  if (!is.null(old)) assign(".Random.seed", old, globalenv())
  data <- Quillon:::native_data(fit1$design, covariates = FALSE)
  models <- list(prior_null = unname(fit1$share),
                 probs_null = probs_vector(fit1$probs),
                 probs_alt = probs_vector(fit2$probs))
  # The settings of earlier versions run in one stage (no staging); everything
  # else in stages, with the start from the estimates counted in nlong.
  cases <- list(
    list(nrep = 2, accelerate = FALSE, staging = NULL),
    list(nrep = c(4, 2), accelerate = TRUE,
         staging = list(nlong = 2, short_iter = 7)),
    list(nrep = 3, accelerate = TRUE, staging = list(nlong = 3, short_iter = 7)),
    list(nrep = c(3, 1), accelerate = FALSE,
         staging = list(nlong = 1, short_iter = 7))
  )
  for (case in cases) {
    test <- without_boot_unconverged(
      lca_blrt(fit1, fit2, nboot = 20, nrep = case$nrep, seed = 9,
               nthread = 1, progress = FALSE, short_iter = 7,
               accelerate = case$accelerate))
    block <- function(size, seed) {
      .Call(`_Quillon_BootstrapTestRcpp`, data, models,
            c(list(sampler = "plain", nboot = size, nrep = max(case$nrep),
                   maxiter = 1000, tol = 1e-10, seed = seed, nthread = 1,
                   accelerate = case$accelerate),
              Quillon:::blrt_refit_rules(max(case$nrep))),
            case$staging)
    }
    expect_identical(test$boot, c(block(16, seeds[1]), block(4, seeds[2])),
                     info = deparse(case$nrep))
  }
})

test_that("showing progress changes no result", {
  fit1 <- lca(st_formula, stouffer_toby, 1, seed = 1, nthread = 1, se = FALSE)
  fit2 <- lca(st_formula, stouffer_toby, 2, seed = 1, nthread = 1, se = FALSE)
  quiet <- without_boot_unconverged(
    lca_blrt(fit1, fit2, nboot = 20, nrep = 2, seed = 2, nthread = 1,
             progress = FALSE))
  shown <- NULL
  capture.output(shown <- without_boot_unconverged(
                   lca_blrt(fit1, fit2, nboot = 20, nrep = 2, seed = 2,
                            nthread = 1, progress = TRUE)),
                 type = "message")
  expect_identical(shown, quiet)
  range <- NULL
  capture.output(range <- lca_range(st_formula, stouffer_toby, 1:2, seed = 3,
                                    nthread = 1, progress = TRUE),
                 type = "message")
  expect_identical(estimates(range),
                   estimates(lca_range(st_formula, stouffer_toby, 1:2,
                                       seed = 3, nthread = 1,
                                       progress = FALSE)))
})

test_that("a failed fit or a lost worker is named and nothing is returned", {
  # 60 classes of four binary items need more parameters than there are
  # observations: that task fails.
  fit_range <- function() {
    lca_range(st_formula, stouffer_toby, c(2, 60), nthread = 1, seed = 1,
              progress = FALSE)
  }
  message <- "the fit with 60 classes failed: .*299 parameters"
  expect_error(fit_range(), message)
  expect_error(with_plan("multisession", fit_range(), workers = 2), message)
  # A worker process that dies in the middle of task 2.
  died <- tryCatch(with_plan("multisession", run_tasks(
    as.list(1:4),
    function(i) {
      if (i == 2) tools::pskill(Sys.getpid(), tools::SIGKILL)
      i
    },
    function(i) sprintf("task %d", i)), workers = 2), error = identity)
  expect_s3_class(died, "error")
  expect_match(conditionMessage(died), "^task 2 failed \\(the R process running it stopped")
})

test_that("range arguments are checked before any fit", {
  cases <- list(
    list(quote(lca_range(st_formula, stouffer_toby)), "`nclass` is missing"),
    list(quote(lca_range(st_formula, stouffer_toby, c(1, 1))), "`nclass` must be different whole numbers"),
    list(quote(lca_range(st_formula, stouffer_toby, 0:2)), "`nclass` must be different whole numbers"),
    list(quote(lca_range(st_formula, stouffer_toby, 1.5)), "`nclass` must be different whole numbers"),
    list(quote(lca_range(st_formula, stouffer_toby, 2, start = list())), "`start` cannot be given"),
    list(quote(lca_range(st_formula, stouffer_toby, 2, progress = NA)), "`progress` must be"),
    list(quote(lca_range(cbind(A, Z) ~ 1, stouffer_toby, 2)), "Z")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]])
  }
})

test_that("a warning of a fit in a range says which fit it comes from", {
  warnings <- character()
  withCallingHandlers(
    lca_range(st_formula, stouffer_toby, 2:1, maxiter = 1, nthread = 1,
              seed = 1, se = FALSE, progress = FALSE),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_length(warnings, 2)
  expect_match(sort(warnings)[1], "^The fit with 1 class: The kept repetition stopped at `maxiter`")
  expect_match(sort(warnings)[2], "^The fit with 2 classes: The kept repetition stopped at `maxiter`")
})
