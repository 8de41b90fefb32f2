# Starts in two stages (nrep = c(short starts, continued)) and SQUAREM steps
# (accelerate = TRUE), as a user asks for them from lca().

fit_st2 <- function(...) {
  lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2, se = FALSE,
      ...)
}

test_that("nrep = 10 with plain EM steps gives what the one-stage routine gives for the same starts", {
  # Every row fitted on its own, as the routine below fits them.
  old <- options(quillon.collapse_patterns = FALSE)
  fit <- fit_st2(nrep = 10, seed = 3, nthread = 1, accelerate = FALSE)
  options(old)
  # The registered one-stage routine, called with the starts lca() draws.
  codes <- Quillon:::observation_major(Quillon:::design_codes(fit$design))
  n_outcomes <- fit$design$n_outcomes
  initial <- Quillon:::with_seed(3L, Quillon:::random_probs(n_outcomes, 2L,
                                                            10L))
  raw <- .Call(Quillon:::`_Quillon_EmAlgorithmRcpp`, matrix(1, ncol(codes), 1),
               codes, initial, ncol(codes), 1L, n_outcomes, 2L, 10L, TRUE, 1L,
               1000, 1e-10, 3L)
  expect_identical(fit$loglik_rep, raw[[5]])
  expect_identical(fit$best_rep, as.integer(raw[[6]]))
  expect_identical(fit$niter, as.integer(raw[[7]]))
  expect_true(all(fit$finished_rep))
  expect_length(fit$niter_rep, 10L)
  expect_identical(fit$niter_rep[[fit$best_rep]], fit$niter)
  expect_identical(fit$control$nlong, 0L)
})

test_that("a two-stage fit is reproducible from the seed on one thread or two", {
  one <- fit_st2(nrep = c(30, 4), short_iter = 5, seed = 8, nthread = 1)
  two <- fit_st2(nrep = c(30, 4), short_iter = 5, seed = 8, nthread = 2)
  expect_identical(one$loglik_rep, two$loglik_rep)
  expect_identical(one$niter_rep, two$niter_rep)
  expect_identical(one$probs, two$probs)
  expect_identical(one$posterior, two$posterior)
  expect_length(one$loglik_rep, 30L)
  # Stopped starts ran exactly the short stage; at most four went on.
  stopped <- !one$finished_rep
  expect_true(all(one$niter_rep[stopped] == 5L))
  expect_lte(sum(one$finished_rep & one$niter_rep > 5L), 4L)
  expect_true(one$finished_rep[[one$best_rep]])
  # n_best counts finished starts within 1e-6 relative of the best.
  top <- one$loglik_rep[[one$best_rep]]
  near <- abs(one$loglik_rep - top) <= 1e-6 * abs(top)
  expect_identical(one$n_best, sum(near & one$finished_rep))
  expect_identical(one$reached_best, near & one$finished_rep)
})

test_that("two-stage and one-stage fits reach the same maximum", {
  one_stage <- fit_st2(nrep = 10, seed = 2, nthread = 1)
  two_stage <- fit_st2(nrep = c(20, 3), seed = 2, nthread = 1)
  accelerated <- fit_st2(nrep = c(20, 3), seed = 2, nthread = 1,
                         accelerate = TRUE)
  expect_equal(two_stage$loglik, one_stage$loglik, tolerance = 1e-8)
  expect_equal(accelerated$loglik, one_stage$loglik, tolerance = 1e-8)
  expect_equal(two_stage$probs, one_stage$probs, tolerance = 1e-5)
})

test_that("weighted fits run in two stages and with acceleration", {
  # Frequency weights: the fit of the data with each row repeated.
  counts <- rep(1:3, length.out = nrow(stouffer_toby))
  expanded <- stouffer_toby[rep(seq_len(nrow(stouffer_toby)), counts), ]
  st <- stouffer_toby
  st$n <- counts
  weighted <- lca(cbind(A, B, C, D) ~ 1, data = st, nclass = 2, freq = n,
                  nrep = c(20, 3), accelerate = TRUE, seed = 4, nthread = 1,
                  se = FALSE)
  long <- lca(cbind(A, B, C, D) ~ 1, data = expanded, nclass = 2,
              nrep = 10, seed = 4, nthread = 1, se = FALSE)
  expect_equal(weighted$loglik, long$loglik, tolerance = 1e-8)
  expect_equal(weighted$share, long$share, tolerance = 1e-5)
})

test_that("a regression model resumes its coefficients in the second stage", {
  st <- stouffer_toby
  st$x <- sin(seq_len(nrow(st)))
  one_stage <- lca(cbind(A, B, C, D) ~ x, data = st, nclass = 2, nrep = 5,
                   seed = 6, nthread = 1, se = FALSE)
  two_stage <- lca(cbind(A, B, C, D) ~ x, data = st, nclass = 2,
                   nrep = c(5, 5), short_iter = 3, seed = 6, nthread = 1,
                   se = FALSE)
  # Every start goes on: each ends where its uninterrupted fit ends.
  expect_equal(two_stage$loglik_rep, one_stage$loglik_rep, tolerance = 1e-10)
  expect_identical(two_stage$niter_rep, one_stage$niter_rep)
  expect_equal(coef(two_stage), coef(one_stage), tolerance = 1e-6)
})

test_that("bad nrep, short_iter and accelerate are refused naming the argument", {
  cases <- list(
    list(list(nrep = c(5, 6)), "`nrep`.*must not exceed"),
    list(list(nrep = c(5, 0)), "`nrep` must be a single whole number"),
    list(list(nrep = c(5, 2.5)), "`nrep` must be a single whole number"),
    list(list(nrep = c(5, NA)), "`nrep` must be a single whole number"),
    list(list(nrep = c(5, 2, 1)), "`nrep` must be one whole number"),
    list(list(nrep = "x"), "`nrep` must be a single whole number"),
    list(list(nrep = c(5, 2), short_iter = 0),
         "`short_iter` must be a single whole number"),
    list(list(nrep = c(5, 2), short_iter = c(1, 2)),
         "`short_iter` must be a single whole number"),
    list(list(nrep = c(5, 2), short_iter = 1e6 + 1), "`short_iter`"),
    list(list(accelerate = NA), "`accelerate`")
  )
  for (case in cases) {
    err <- tryCatch(do.call(fit_st2, c(case[[1]], nthread = 1)),
                    error = identity)
    expect_s3_class(err, "quillon_error_input")
    expect_match(conditionMessage(err), case[[2]],
                 info = deparse(case[[1]]))
  }
})

test_that("print() counts the starts run to convergence of a two-stage fit", {
  fit <- fit_st2(nrep = c(30, 4), short_iter = 3, seed = 8, nthread = 1)
  n_finished <- sum(fit$finished_rep)
  expect_lt(n_finished, 30L)
  expect_output(print(fit), sprintf(
    "Best log-likelihood reached by %d of the %d starts run to convergence \\(of 30 short starts\\)",
    fit$n_best, n_finished))
})
