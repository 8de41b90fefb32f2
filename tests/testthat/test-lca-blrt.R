# The bootstrap likelihood ratio test.

st_hand_fit <- function(share, probs_universalistic) {
  hand_fit(cbind(A, B, C, D) ~ 1, stouffer_toby, share = share,
           probs = list(A = cbind(probs_universalistic[, 1], 1 - probs_universalistic[, 1]),
                        B = cbind(probs_universalistic[, 2], 1 - probs_universalistic[, 2]),
                        C = cbind(probs_universalistic[, 3], 1 - probs_universalistic[, 3]),
                        D = cbind(probs_universalistic[, 4], 1 - probs_universalistic[, 4])))
}

test_that("the test is reproducible from a seed on any number of threads", {
  null <- st_hand_fit(1, matrix(c(0.79, 0.50, 0.49, 0.26), 1))
  alt <- st_hand_fit(c(0.721, 0.279),
                     rbind(c(0.714, 0.330, 0.354, 0.132),
                           c(0.993, 0.940, 0.927, 0.769)))
  one <- without_boot_unconverged(lca_blrt(null, alt, nboot = 12, nrep = 2, seed = 3, nthread = 1))
  two <- without_boot_unconverged(lca_blrt(null, alt, nboot = 12, nrep = 2, seed = 3, nthread = 2))
  expect_identical(one$boot, two$boot)
  expect_length(one$boot, 12)
  expect_equal(one$statistic, 2 * (alt$loglik - null$loglik))
  expect_equal(one$p_value, (1 + sum(one$boot >= one$statistic)) / 13)
  expect_output(print(one), "bootstrap p-value")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(one))
})

test_that("careful refits and the default's refit rules agree, each the same on any threads and plan", {
  # Two against three classes of stouffer_toby with 20 starts per refit, so
  # that the smaller model's refits take 5 of them by default and all 20
  # with careful = TRUE.
  fits <- lapply(2:3, function(k) {
    suppressWarnings(lca(cbind(A, B, C, D) ~ 1, stouffer_toby, k, nrep = 4,
                         seed = 1, nthread = 1, se = FALSE))
  })
  call_blrt <- function(...) {
    without_boot_unconverged(lca_blrt(fits[[1]], fits[[2]], nboot = 18,
                                      seed = 7, sequential = FALSE,
                                      progress = FALSE, ...))
  }
  careful <- call_blrt(nthread = 1, careful = TRUE)
  default <- call_blrt(nthread = 1)
  expect_true(careful$control$careful)
  expect_false(default$control$careful)
  # The same samples. The larger model's careful refits take plain EM steps
  # wherever SQUAREM's extrapolation leaves [0, 1], and on this ridge 8 of
  # the 18 stop at maxiter below where they are heading (run to tol = 1e-14
  # and 100,000 steps they reach the default's statistics, to 1e-6 on 15 of
  # them); the default's backtracking steps get there within maxiter. So no
  # default statistic is below the careful one, and fewer refits stop at
  # maxiter.
  expect_true(all(default$boot >= careful$boot - 1e-6))
  expect_gt(sum(default$boot > careful$boot + 1e-3), 0)
  expect_lt(default$boot_unconverged[["alt"]],
            careful$boot_unconverged[["alt"]])
  for (is_careful in c(FALSE, TRUE)) {
    one <- if (is_careful) careful else default
    expect_identical(call_blrt(nthread = 2, careful = is_careful)$boot,
                     one$boot, info = is_careful)
    old <- future::plan("multisession", workers = 2)
    parallel <- tryCatch(call_blrt(careful = is_careful),
                         finally = future::plan(old))
    expect_identical(parallel$boot, one$boot, info = is_careful)
  }
  expect_error(call_blrt(careful = NA), class = "quillon_error_input")
})

test_that("a clearly better model gets the smallest possible p-value", {
  fit1 <- lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 1, seed = 1, nthread = 1)
  fit2 <- lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 2, seed = 1, nthread = 1)
  test <- without_boot_unconverged(lca_blrt(fit1, fit2, nboot = 19, nrep = 2, seed = 1))
  # The observed statistic (about 78) is far above anything a one-class
  # population gives, so no bootstrap statistic reaches it: p = 1 / 20.
  expect_equal(test$p_value, 1 / 20)
})

test_that("a larger model below the smaller one's log-likelihood is a warning", {
  null <- st_hand_fit(1, matrix(c(0.79, 0.50, 0.49, 0.26), 1))
  # Two classes that agree on every item are the one-class model again;
  # answer probabilities away from it put the larger model below.
  cases <- list(
    list(alt = st_hand_fit(c(0.6, 0.4), rbind(c(0.5, 0.5, 0.5, 0.5),
                                             c(0.4, 0.6, 0.6, 0.4))),
         warns = TRUE),
    list(alt = st_hand_fit(c(0.721, 0.279),
                           rbind(c(0.714, 0.330, 0.354, 0.132),
                                 c(0.993, 0.940, 0.927, 0.769))),
         warns = FALSE)
  )
  for (case in cases) {
    expect_identical(case$alt$loglik < null$loglik, case$warns)
    call <- quote(lca_blrt(null, case$alt, nboot = 2, nrep = 1, seed = 1,
                           nthread = 1))
    if (case$warns) {
      expect_warning(test <- eval(call),
                     "log-likelihood of `fit_alt` .* is below that of `fit_null`.*did not reach its maximum.*more starts \\(`nrep`\\)")
      expect_lt(test$statistic, 0)
      # The share of samples above a negative statistic is no p-value.
      expect_identical(test$p_value, NA_real_)
      expect_output(print(test), "bootstrap p-value NA .*\n.*no p-value: the statistic is negative")
    } else {
      expect_no_warning(test <- eval(call))
      expect_false(is.na(test$p_value))
      expect_null(test$note)
    }
  }
})

test_that("a supplied fit stopped at maxiter is named in a warning", {
  fit1 <- lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 1, seed = 1, nthread = 1,
              se = FALSE)
  fit2 <- lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 2, seed = 1, nthread = 1,
              se = FALSE)
  # Three iterations from random starts are far from the maximum.
  short <- suppressWarnings(lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 2,
                                nrep = 1, seed = 1, nthread = 1, se = FALSE,
                                maxiter = 3))
  expect_false(short$converged)
  expect_true(fit1$converged && fit2$converged)
  run <- function(null, alt) {
    lca_blrt(null, alt, nboot = 2, nrep = 1, seed = 1, nthread = 1,
             progress = FALSE)
  }
  cases <- list(
    list(null = fit1, alt = short, names = "fit_alt"),
    list(null = short, alt = lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 3,
                                 seed = 1, nthread = 1, se = FALSE,
                                 nrep = 2),
         names = "fit_null")
  )
  for (case in cases) {
    warnings <- character(0)
    test <- withCallingHandlers(run(case$null, case$alt), warning = function(w) {
      if (grepl("stopped at `maxiter`", conditionMessage(w))) {
        expect_s3_class(w, "quillon_warning_convergence")
        warnings <<- c(warnings, conditionMessage(w))
      }
      invokeRestart("muffleWarning")
    })
    expect_length(warnings, 1L)
    expect_match(warnings, paste0("`", case$names, "` \\(3\\) stopped at `maxiter`.*larger `maxiter`"))
    expect_identical(test$unconverged, case$names)
    expect_output(print(test), paste(case$names, "stopped at maxiter"))
  }
  expect_no_warning(ok <- without_boot_unconverged(run(fit1, fit2)))
  expect_identical(ok$unconverged, character(0))
})

test_that("bootstrap refits that stop at maxiter are counted per model, kept and warned about", {
  fits <- lapply(1:3, function(k) {
    lca(cbind(A, B, C, D) ~ 1, stouffer_toby, k, seed = 1, nthread = 1,
        se = FALSE)
  })
  holey <- stouffer_toby
  holey$A[c(3, 50, 120)] <- NA
  holey_fits <- lapply(1:2, function(k) {
    lca(cbind(A, B, C, D) ~ 1, holey, k, seed = 1, nthread = 1, se = FALSE)
  })
  counts <- as.data.frame(table(stouffer_toby[c("A", "B", "C", "D")]))
  counts_fits <- lapply(1:2, function(k) {
    lca(cbind(A, B, C, D) ~ 1, counts, k, freq = Freq, seed = 1,
        nthread = 1, se = FALSE)
  })
  # Five iterations bring no refit of two or three classes to its maximum,
  # while one class settles at once.
  cases <- list(
    list(label = "1 against 2, staged", null = fits[[1]], alt = fits[[2]],
         nrep = c(4, 2), accelerate = TRUE, stopped = c(null = 0, alt = 6)),
    list(label = "1 against 2, every start to the end", null = fits[[1]],
         alt = fits[[2]], nrep = 2, accelerate = FALSE,
         stopped = c(null = 0, alt = 6)),
    list(label = "2 against 3", null = fits[[2]], alt = fits[[3]],
         nrep = c(4, 2), accelerate = TRUE, stopped = c(null = 6, alt = 6)),
    list(label = "missing answers", null = holey_fits[[1]],
         alt = holey_fits[[2]], nrep = c(4, 2), accelerate = TRUE,
         stopped = c(null = 0, alt = 6)),
    list(label = "table of counts", null = counts_fits[[1]],
         alt = counts_fits[[2]], nrep = 2, accelerate = FALSE,
         stopped = c(null = 0, alt = 6))
  )
  for (case in cases) {
    run <- function(maxiter) {
      lca_blrt(case$null, case$alt, nboot = 6, nrep = case$nrep,
               accelerate = case$accelerate, maxiter = maxiter, seed = 2,
               nthread = 1, progress = FALSE)
    }
    expect_warning(test <- run(5), "bootstrap samples.*larger `maxiter`",
                   class = "quillon_warning_boot_unconverged",
                   info = case$label)
    expect_equal(test$boot_unconverged, case$stopped, info = case$label)
    # The samples stay in the p-value.
    expect_length(test$boot, 6)
    expect_equal(test$p_value,
                 (1 + sum(test$boot >= test$statistic)) / 7, info = case$label)
    expect_output(print(test), "refits that stopped at maxiter",
                  info = case$label)
  }
  # Given the iterations, the default refits of 1 against 2 classes settle.
  settled <- lca_blrt(fits[[1]], fits[[2]], nboot = 6, maxiter = 1e5,
                      seed = 2, nthread = 1, progress = FALSE)
  expect_equal(settled$boot_unconverged, c(null = 0, alt = 0))
  expect_false(any(grepl("refits that stopped",
                         capture.output(print(settled)))))
})
