# The legacy routines, in their own layouts: probs category-major, lik,
# prior and posterior observation-major with the class fastest.

legacy_probs <- function(model) {
  # Rearrange the fitters' class-major probs into the legacy layout.
  sum_outcomes <- sum(model$n_outcomes)
  n_cluster <- length(model$probs) / sum_outcomes
  by_class <- matrix(model$probs, sum_outcomes, n_cluster)
  ends <- cumsum(model$n_outcomes)
  unlist(lapply(seq_along(ends), function(j) {
    rows <- (ends[j] - model$n_outcomes[j] + 1):ends[j]
    as.vector(by_class[rows, , drop = FALSE])
  }))
}

test_that("ylik gives the product formula in its own layout", {
  m <- small_model()
  lik <- .Call(Quillon:::`_Quillon_ylik`, legacy_probs(m),
               as.vector(t(m$responses)), 3L, 2L, m$n_outcomes, 2L)
  expect_equal(lik, as.vector(t(direct_likelihood(m))))
  expect_null(dim(lik))
})

test_that("ylik reads the two positions the layout names", {
  probs <- rep(0.5, 10)
  probs[4] <- 0.25  # position 3, 0-based: category 0, class 1, outcome 2
  probs[8] <- 0.125  # position 7: category 1, class 1, outcome 1
  lik <- .Call(Quillon:::`_Quillon_ylik`, probs, c(2L, 1L), 1L, 2L,
               c(2L, 3L), 2L)
  expect_equal(lik[2], 0.25 * 0.125)
})

test_that("postclass writes the caller's double vector in place", {
  m <- small_model()
  responses <- rbind(c(1L, -1L), c(0L, 0L), c(2L, 2L))
  prior <- c(0.5, 0.5, 1, 3, 0.2, 0.8)
  posterior <- numeric(6)
  result <- .Call(Quillon:::`_Quillon_postclass`, prior, legacy_probs(m),
                  as.vector(t(responses)), 2L, 3L, m$n_outcomes, 2L,
                  posterior)
  expect_null(result)
  joint <- matrix(prior, 3, 2, byrow = TRUE) * direct_likelihood(m, responses)
  expect_equal(posterior, as.vector(t(joint / rowSums(joint))))
  expect_equal(posterior[3:4], c(0.25, 0.75))
  # An integer vector is coerced to a new one: the caller's stays as it was.
  untouched <- integer(6)
  .Call(Quillon:::`_Quillon_postclass`, prior, legacy_probs(m),
        as.vector(t(responses)), 2L, 3L, m$n_outcomes, 2L, untouched)
  expect_equal(untouched, integer(6))
})

test_that("probhat re-estimates shares that ylik reads back", {
  m <- small_model()
  responses <- rbind(c(1L, 3L), c(2L, 0L), c(2L, 1L))
  posterior <- c(1, 0, 0.5, 0.5, 0, 1)
  out <- .C(Quillon:::probhat, as.integer(t(responses)), posterior, 2L, 3L,
            m$n_outcomes, 2L, numeric(10))
  probs <- out[[7]]
  w <- matrix(posterior, 3, 2, byrow = TRUE)
  # Category 1 of class 1: weights of observations answering 1 or 2.
  expect_equal(probs[1:2], c(1, 0.5) / 1.5)
  expect_equal(probs[3:4], c(0, 1))
  # Category 2, class 2: observation 2 is missing there.
  expect_equal(probs[8:10], c(w[3, 2], 0, w[1, 2]) / (w[1, 2] + w[3, 2]))
  lik <- .Call(Quillon:::`_Quillon_ylik`, probs, c(2L, 1L), 1L, 2L,
               m$n_outcomes, 2L)
  expect_equal(lik, c(probs[2] * probs[5], probs[4] * probs[8]))
})

test_that("d2lldbeta2 accumulates the logit gradient and negative Hessian", {
  # Two observations, three classes, two covariates (observation-major).
  theta <- c(0.2, 0.5, 0.3, 0.6, 0.1, 0.3)
  pi <- c(0.3, 0.3, 0.4, 0.5, 0.2, 0.3)
  x <- c(1, 0.5, 1, -2)
  out <- .C(Quillon:::d2lldbeta2, theta, pi, x, 2L, 3L, 2L, numeric(4),
            numeric(16))
  th <- matrix(theta, 2, byrow = TRUE)
  pr <- matrix(pi, 2, byrow = TRUE)
  xx <- matrix(x, 2, byrow = TRUE)
  grad <- c(crossprod(xx, th[, 2] - pr[, 2]), crossprod(xx, th[, 3] - pr[, 3]))
  hess <- matrix(0, 4, 4)
  for (i in 1:2) {
    for (k in 2:3) for (l in 2:3) {
      d <- as.numeric(k == l)
      w <- pr[i, k] * (d - pr[i, l]) - th[i, k] * (d - th[i, l])
      rows <- (k - 2) * 2 + 1:2
      cols <- (l - 2) * 2 + 1:2
      hess[rows, cols] <- hess[rows, cols] + w * tcrossprod(xx[i, ])
    }
  }
  expect_equal(out[[7]], grad)
  expect_equal(matrix(out[[8]], 4, 4), hess)
  expect_equal(matrix(out[[8]], 4, 4), t(matrix(out[[8]], 4, 4)))
})
