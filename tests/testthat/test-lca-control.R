# lca_control(): one checked set of fit settings for lca(), lca_range(),
# lca_blrt() and the bootstrap of lca_gof(), under the functions' own
# arguments given explicitly.

st_formula <- cbind(A, B, C, D) ~ 1

# A fit without its call, which records how it was asked for.
callless <- function(fit) {
  fit$call <- NULL
  fit
}

test_that("lca_control() refuses each bad setting, naming it", {
  cases <- list(
    list(list(nrep = 0), "`nrep`"),
    list(list(nrep = c(2, 5)), "second number of `nrep`"),
    list(list(nrep = c(5, 2, 1)), "`nrep`"),
    list(list(maxiter = -1), "`maxiter`"),
    list(list(maxiter = 2^32), "`maxiter`"),
    list(list(tol = -1e-3), "`tol`"),
    list(list(tol = NA_real_), "`tol`"),
    list(list(short_iter = 0), "`short_iter`"),
    list(list(short_iter = 2e6), "`short_iter`"),
    list(list(nthread = 0), "`nthread`"),
    list(list(nthread = NA), "`nthread`"),
    list(list(accelerate = NA), "`accelerate`"),
    list(list(accelerate = "yes"), "`accelerate`")
  )
  for (case in cases) {
    expect_error(do.call(lca_control, case[[1]]), case[[2]], fixed = TRUE,
                 class = "quillon_error_input")
  }
  # The same check serves a control given as a list, and the old argument.
  expect_error(lca(st_formula, stouffer_toby, 2, control = list(maxiter = -1)),
               "`maxiter`", class = "quillon_error_input")
  expect_error(lca(st_formula, stouffer_toby, 2, short_iter = 2e6),
               "`short_iter`", class = "quillon_error_input")
  expect_error(lca(st_formula, stouffer_toby, 2, control = 5),
               "`control`", class = "quillon_error_input")
  expect_error(lca(st_formula, stouffer_toby, 2, control = list(maxiterr = 3)),
               "`control`", class = "quillon_error_input")
})

test_that("a control makes the fit its settings as arguments make", {
  ctrl <- lca_control(nrep = c(6, 2), maxiter = 300, tol = 1e-8,
                      short_iter = 5, nthread = 1, accelerate = FALSE)
  by_control <- lca(st_formula, stouffer_toby, 2, seed = 2, se = FALSE,
                    control = ctrl)
  by_args <- lca(st_formula, stouffer_toby, 2, seed = 2, se = FALSE,
                 nrep = c(6, 2), maxiter = 300, tol = 1e-8, short_iter = 5,
                 nthread = 1, accelerate = FALSE)
  expect_identical(callless(by_control), callless(by_args))
  expect_identical(
    callless(lca(st_formula, stouffer_toby, 2, seed = 2, se = FALSE,
                 control = list(nrep = 3, nthread = 1))),
    callless(lca(st_formula, stouffer_toby, 2, seed = 2, se = FALSE,
                 nrep = 3, nthread = 1)))
})

test_that("an argument given explicitly wins over the control's setting; the rest come from the control", {
  ctrl <- lca_control(nrep = 4, maxiter = 300, nthread = 1)
  cases <- list(
    control_only = list(list(), c(nrep = 4, maxiter = 300, batched = FALSE)),
    nrep_given = list(list(nrep = 2), c(nrep = 2, maxiter = 300, batched = FALSE)),
    maxiter_given = list(list(maxiter = 1000), c(nrep = 4, maxiter = 1000, batched = FALSE)),
    # An explicit NULL is the batched default, not "unset".
    batched_given = list(list(nrep = NULL), c(nrep = NA, maxiter = 300, batched = TRUE))
  )
  for (name in names(cases)) {
    args <- c(list(st_formula, stouffer_toby, 2, seed = 1, se = FALSE,
                   control = ctrl), cases[[name]][[1]])
    fit <- suppressWarnings(do.call(lca, args))
    expected <- cases[[name]][[2]]
    expect_identical(fit$control$maxiter, unname(expected[["maxiter"]]),
                     label = name)
    expect_identical(!is.null(fit$control$batch),
                     as.logical(expected[["batched"]]), label = name)
    if (!is.na(expected[["nrep"]])) {
      expect_identical(fit$control$nrep, as.integer(expected[["nrep"]]),
                       label = name)
    }
    expect_identical(fit$control$nthread, 1L, label = name)
  }
})

test_that("lca_range() gives every fit the control's settings, under its own arguments", {
  fits <- lca_range(st_formula, stouffer_toby, nclass = 1:2, nrep = 2,
                    seed = 4, se = FALSE, progress = FALSE,
                    control = lca_control(nrep = 5, maxiter = 400,
                                          nthread = 1))
  for (fit in fits) {
    expect_identical(fit$control$nrep, 2L)
    expect_identical(fit$control$maxiter, 400)
    expect_identical(fit$control$nthread, 1L)
  }
  expect_identical(callless(fits[["2 classes"]]),
                   callless(lca(st_formula, stouffer_toby, 2, nrep = 2,
                                maxiter = 400, nthread = 1, seed = 4,
                                se = FALSE)))
  expect_error(lca_range(st_formula, stouffer_toby, 1:2, progress = FALSE,
                         control = lca_control(nthread = 1), maxiter = -1),
               "`maxiter`", class = "quillon_error_input")
})

test_that("lca_blrt() takes the refits' settings from a control, under its own arguments", {
  fit1 <- lca(st_formula, stouffer_toby, 1, seed = 1, nthread = 1, se = FALSE)
  fit2 <- lca(st_formula, stouffer_toby, 2, seed = 1, nthread = 1, se = FALSE)
  # Refits of two classes to these data settle slowly; that they stop at
  # maxiter is the same either way and not what is tested here.
  test <- function(...) {
    withCallingHandlers(
      lca_blrt(fit1, fit2, nboot = 4, seed = 6, progress = FALSE,
               sequential = FALSE, ...),
      quillon_warning_boot_unconverged = function(w) invokeRestart("muffleWarning"))
  }
  by_control <- test(control = lca_control(nrep = c(4, 2), maxiter = 400,
                                           short_iter = 5, nthread = 1))
  by_args <- test(nrep = c(4, 2), maxiter = 400, short_iter = 5, nthread = 1)
  expect_identical(by_control, by_args)
  mixed <- test(nrep = 3, control = lca_control(nrep = c(4, 2), maxiter = 400,
                                                nthread = 1))
  expect_identical(mixed$control$nrep, 3L)
  expect_identical(mixed$control$maxiter, 400)
  expect_error(test(short_iter = 2e6), "`short_iter`",
               class = "quillon_error_input")
})

test_that("lca_gof()'s bootstrap refits take the control's settings over the fit's", {
  fit <- lca(st_formula, stouffer_toby, 2, seed = 1, nthread = 1, se = FALSE)
  gof <- function(...) lca_gof(fit, nboot = 3, seed = 2, ...)
  expect_identical(gof(control = lca_control(nrep = 2, nthread = 1)),
                   gof(nrep = 2, nthread = 1))
  # The fit's own maxiter lets the refits settle; one iteration does not.
  expect_identical(gof(nthread = 1)$boot_unconverged, 0L)
  expect_warning(stopped <- gof(control = lca_control(maxiter = 1)),
                 class = "quillon_warning_boot_unconverged")
  expect_identical(stopped$boot_unconverged, 3L)
  expect_error(gof(control = lca_control(nrep = c(4, 2))), "`nrep`",
               class = "quillon_error_input")
})

test_that("printing a control shows every setting, NULL where the function's default holds", {
  expect_output(print(lca_control(nrep = c(50, 5), maxiter = 5000)),
                "nrep +50, 5\n +maxiter +5000\n +tol +NULL")
})
