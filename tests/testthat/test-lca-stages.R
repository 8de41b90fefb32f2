# The stages lca() is made of, each run alone on a small fixture: what the
# design stage reads, the starts stage's draws, and the checks stage's
# warnings.

test_that("the design stage codes the answers, drops rows and keeps the weights of the rest", {
  data <- data.frame(A = c("yes", "no", "no", "yes", "yes"),
                     B = c(3, 1, NA, 2, 3),
                     x = c(0.5, 1.5, 2.5, NA, 4.5),
                     w = c(2, 1, 1, 5, 3))
  expect_message(
    prepared <- Quillon:::lca_prepare(cbind(A, B) ~ x, data, nclass = 2,
                                      na.rm = FALSE,
                                      list(freq = rlang::quo(w))),
    class = "quillon_message_dropped_rows")
  design <- prepared$design
  # Row 4 has no covariate. Answers are numbered in sorted order: A no = 1,
  # yes = 2; B 1, 2, 3 (2 is left with no answer once row 4 goes, and the
  # levels are those observed); a missing answer is 0.
  expect_identical(design$nobs, 4L)
  expect_identical(design$levels, list(A = c("no", "yes"), B = c("1", "3")))
  expect_identical(design$n_outcomes, c(2L, 2L))
  codes <- matrix(as.integer(design$responses), nrow = 2)
  expect_identical(codes, rbind(c(2L, 1L, 1L, 2L), c(2L, 1L, 0L, 2L)))
  expect_false(prepared$is_complete)
  expect_identical(as.vector(design$features),
                   c(1, 1, 1, 1, 0.5, 1.5, 2.5, 4.5))
  expect_identical(prepared$weights$type, "freq")
  expect_identical(prepared$weights$w, c(2, 1, 1, 3))
  expect_null(design$keep)
})

test_that("the starts stage draws the same starts from a seed and leaves the caller's generator alone", {
  design <- list(items = c("A", "B"), n_outcomes = c(2L, 3L),
                 levels = list(A = c("a", "b"), B = c("x", "y", "z")))
  set.seed(99)
  before <- .Random.seed
  one <- Quillon:::lca_starts(design, nclass = 2L, nrep = 3L, seed = 4)
  expect_identical(.Random.seed, before)
  expect_identical(Quillon:::lca_starts(design, 2L, 3L, seed = 4), one)
  expect_false(identical(Quillon:::lca_starts(design, 2L, 3L, seed = 5)$probs,
                         one$probs))
  # Per repetition, per class: item A's two answers, then B's three, each
  # summing to 1.
  blocks <- matrix(one$probs, nrow = 5)
  expect_identical(ncol(blocks), 3L * 2L)
  expect_equal(colSums(blocks[1:2, ]), rep(1, 6))
  expect_equal(colSums(blocks[3:5, ]), rep(1, 6))
  expect_identical(one$seed, 4L)
  expect_null(one$start)

  # A given start replaces the first repetition and nothing else.
  start <- list(A = rbind(c(0.9, 0.1), c(0.2, 0.8)),
                B = rbind(c(0.5, 0.25, 0.25), c(0.1, 0.1, 0.8)))
  given <- Quillon:::lca_starts(design, 2L, 3L, start = start, seed = 4)
  expect_identical(given$probs[1:10],
                   c(0.9, 0.1, 0.5, 0.25, 0.25, 0.2, 0.8, 0.1, 0.1, 0.8))
  expect_identical(given$probs[-(1:10)], one$probs[-(1:10)])

  # Without a seed, one is drawn from the caller's generator.
  set.seed(3)
  drawn <- Quillon:::lca_starts(design, 2L, 1L)$seed
  set.seed(3)
  expect_identical(drawn, sample.int(.Machine$integer.max, 1L))
})

test_that("the checks stage warns about a kept start stopped short or a best value reached once", {
  fit <- mixed_fit()
  settings <- list(nrep = 3L, nlong = 0L, batched = FALSE, maxiter = 50,
                   tol = 1e-10, short_iter = 20L, accelerate = TRUE,
                   nthread = 1L)
  runs <- function(loglik, niter) {
    list(loglik_rep = loglik, niter_rep = c(niter, 10, 10),
         finished = rep(TRUE, 3), best = 1L, niter = niter,
         restarted = FALSE)
  }
  cases <- list(
    settled = list(runs(c(-20, -20, -25), 10), NULL),
    once = list(runs(c(-20, -21, -25), 10), "only one of the 3 starts"),
    # The kept start stopped at maxiter: only that is said.
    stopped = list(runs(c(-20, -21, -25), 50), "stopped at `maxiter` = 50")
  )
  for (name in names(cases)) {
    recorded <- Quillon:::lca_record(fit, cases[[name]][[1]], 1L, settings)
    expected <- cases[[name]][[2]]
    if (is.null(expected)) {
      expect_no_warning(checked <- Quillon:::lca_checks(recorded))
    } else {
      expect_warning(checked <- Quillon:::lca_checks(recorded), expected,
                     fixed = TRUE, class = "quillon_warning_convergence")
    }
    expect_false(checked$separated, label = name)
  }
})
