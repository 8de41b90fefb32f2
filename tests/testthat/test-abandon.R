# Starts abandoned as unable to reach the best value: how a fit reports
# them, and that they change neither the kept fit nor its independence of
# the thread count.

# Two-class data fitted with three classes: the likelihood is flat and many
# starts crawl towards lower maxima.
overfitted_data <- function(seed = 1001, n = 400) {
  set.seed(seed)
  class <- 1L + (stats::runif(n) < 0.4)
  p <- rbind(c(0.85, 0.80, 0.75, 0.80, 0.70, 0.75),
             c(0.20, 0.30, 0.25, 0.15, 0.35, 0.30))
  answers <- sapply(1:6, function(j) as.integer(stats::runif(n) < p[class, j]))
  d <- as.data.frame(answers + 1L)
  names(d) <- paste0("Y", 1:6)
  d
}

fit_overfitted <- function(...) {
  suppressWarnings(lca(cbind(Y1, Y2, Y3, Y4, Y5, Y6) ~ 1, overfitted_data(),
                       nclass = 3, seed = 1, se = FALSE, ...))
}

test_that("abandoned starts are reported apart and never reach the best value", {
  fit <- fit_overfitted(nrep = 30, nthread = 1)
  gone <- fit$abandoned_rep
  expect_type(gone, "logical")
  expect_length(gone, 30L)
  # The fixture has starts to abandon.
  expect_gt(sum(gone), 0L)
  expect_false(any(gone & fit$finished_rep))
  expect_true(all(gone | fit$finished_rep))
  expect_false(any(fit$reached_best[gone]))
  expect_true(all(fit$loglik_rep[gone] < fit$loglik))
  # Stopped at a checkpoint, every 50 EM steps (SQUAREM steps may overshoot
  # it by a step or two), after at least two whole intervals.
  expect_true(all(fit$niter_rep[gone] >= 150L))
  expect_true(all(fit$niter_rep[gone] %% 50L <= 2L))
  expect_true(fit$control$abandon)
  expect_output(print(fit), sprintf(
    "Best log-likelihood reached by %d of 30 starts \\(%d abandoned as unable to reach it\\)",
    fit$n_best, sum(gone)))
  expect_match(summary(fit)$starts,
               sprintf("%d abandoned as unable to reach it", sum(gone)))
})

test_that("abandoning keeps the fit kept without it and is the same on any thread count", {
  every <- fit_overfitted(nrep = 30, nthread = 1, abandon = FALSE)
  expect_false(any(every$abandoned_rep))
  expect_true(all(every$finished_rep))
  expect_false(every$control$abandon)
  # The same setting given through control, and the argument over it.
  via_control <- fit_overfitted(nrep = 30, nthread = 1,
                                control = lca_control(abandon = FALSE))
  expect_identical(via_control$loglik_rep, every$loglik_rep)
  expect_false(via_control$control$abandon)
  argument_wins <- fit_overfitted(nrep = 30, nthread = 1, abandon = TRUE,
                                  control = lca_control(abandon = FALSE))
  expect_true(any(argument_wins$abandoned_rep))
  one <- fit_overfitted(nrep = 30, nthread = 1)
  # The kept start ran its course either way, to the same estimates.
  expect_identical(one$best_rep, every$best_rep)
  expect_identical(one$loglik, every$loglik)
  expect_identical(one$probs, every$probs)
  # Starts not abandoned report what they report without abandoning.
  kept <- !one$abandoned_rep
  expect_identical(one$loglik_rep[kept], every$loglik_rep[kept])
  expect_identical(one$niter_rep[kept], every$niter_rep[kept])
  expect_true(all(one$niter_rep[!kept] < every$niter_rep[!kept]))
  for (nthread in c(2L, 4L)) {
    many <- fit_overfitted(nrep = 30, nthread = nthread)
    for (part in c("loglik_rep", "niter_rep", "abandoned_rep",
                   "finished_rep", "best_rep", "probs", "posterior")) {
      expect_identical(many[[part]], one[[part]], info = paste(part, nthread))
    }
  }
  # The batched default abandons too, the same way on two threads.
  default_one <- fit_overfitted(nthread = 1)
  default_two <- fit_overfitted(nthread = 2)
  expect_identical(default_two$loglik_rep, default_one$loglik_rep)
  expect_identical(default_two$abandoned_rep, default_one$abandoned_rep)
})

test_that("two-stage starts abandon nothing", {
  fit <- fit_overfitted(nrep = c(20, 4), nthread = 1)
  expect_false(any(fit$abandoned_rep))
  expect_false(fit$control$abandon)
})

test_that("the starts line counts abandoned starts", {
  cases <- list(
    list(args = list(4L, 10L, NULL, NULL, NULL),
         line = "Best log-likelihood reached by 4 of 10 starts"),
    list(args = list(4L, 10L, rep(TRUE, 10), NULL, rep(FALSE, 10)),
         line = "Best log-likelihood reached by 4 of 10 starts"),
    list(args = list(4L, 10L, rep(c(TRUE, FALSE), c(7, 3)), NULL,
                     rep(c(FALSE, TRUE), c(7, 3))),
         line = "Best log-likelihood reached by 4 of 10 starts (3 abandoned as unable to reach it)"),
    list(args = list(1L, 10L, rep(c(TRUE, FALSE), c(8, 2)), NULL,
                     rep(c(FALSE, TRUE), c(8, 2))),
         line = "Best log-likelihood reached by 1 of 10 starts (2 abandoned as unable to reach it): run more starts (`nrep`) to check that it is the maximum."),
    list(args = list(5L, 20L, rep(c(TRUE, FALSE), c(19, 1)), 10L,
                     rep(c(FALSE, TRUE), c(19, 1))),
         line = "Best log-likelihood reached by 5 of 20 starts (run in batches of 10 until the best value was replicated; 1 abandoned as unable to reach it)"),
    list(args = list(5L, 20L, rep(TRUE, 20), 10L, rep(FALSE, 20)),
         line = "Best log-likelihood reached by 5 of 20 starts (run in batches of 10 until the best value was replicated)")
  )
  for (case in cases) {
    expect_identical(do.call(Quillon:::starts_line, case$args), case$line)
  }
})
