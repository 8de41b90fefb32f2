# The fit routine as R code calls it: result shape, agreement with a plain R
# EM written from the formulas, reproducibility across threads, bad input.

fit_em <- function(args) {
  do.call(.Call, c(list(Quillon:::`_Quillon_EmAlgorithmRcpp`), unname(args)))
}

# Three categories with 2, 3 and 2 outcomes; two well separated classes.
make_data <- function(n_data = 80, seed = 1) {
  set.seed(seed)
  n_outcomes <- c(2L, 3L, 2L)
  class_1 <- runif(n_data) < 0.4
  probs <- list(list(c(0.8, 0.2), c(0.6, 0.3, 0.1), c(0.7, 0.3)),
                list(c(0.2, 0.8), c(0.1, 0.2, 0.7), c(0.3, 0.7)))
  responses <- sapply(seq_len(n_data), function(i) {
    p <- probs[[class_1[i] + 1]]
    vapply(p, function(q) sample.int(length(q), 1, prob = q), integer(1))
  })
  storage.mode(responses) <- "integer"
  list(responses = responses, n_outcomes = n_outcomes,
       x = rnorm(n_data))
}

random_start <- function(n_outcomes, n_cluster, n_rep) {
  unlist(lapply(seq_len(n_rep * n_cluster), function(b) {
    unlist(lapply(n_outcomes, function(k) { u <- runif(k); u / sum(u) }))
  }))
}

fit_args <- function(data, n_cluster = 2, n_rep = 4, n_thread = 1,
                     max_iter = 500, tolerance = 1e-10, is_complete = TRUE,
                     features = matrix(1, ncol(data$responses), 1),
                     initial_prob = NULL, seed = c(1L, 2L)) {
  if (is.null(initial_prob)) {
    set.seed(99)
    initial_prob <- random_start(data$n_outcomes, n_cluster, n_rep)
  }
  list(features = features, responses = data$responses,
       initial_prob = initial_prob, n_data = ncol(data$responses),
       n_feature = ncol(features), n_outcomes = data$n_outcomes,
       n_cluster = n_cluster, n_rep = n_rep, is_complete = is_complete,
       n_thread = n_thread, max_iter = max_iter, tolerance = tolerance,
       seed = seed)
}

# Plain EM of the basic model, responses below 1 skipped, each category
# normalised by the weight of the observations that answered it.
plain_em <- function(responses, n_outcomes, probs, n_cluster, n_iter) {
  n_data <- ncol(responses)
  offset <- c(0, cumsum(n_outcomes))[seq_along(n_outcomes)]
  sum_outcomes <- sum(n_outcomes)
  prior <- rep(1 / n_cluster, n_cluster)
  e_step <- function(probs, prior) {
    joint <- sapply(seq_len(n_cluster), function(c) {
      p <- probs[(c - 1) * sum_outcomes + seq_len(sum_outcomes)]
      apply(responses, 2, function(y) {
        seen <- y > 0
        prod(p[offset[seen] + y[seen]])
      }) * prior[c]
    })
    joint <- matrix(joint, n_data, n_cluster)
    list(posterior = joint / rowSums(joint), ln_l = sum(log(rowSums(joint))))
  }
  e <- e_step(probs, prior)
  for (iter in seq_len(n_iter)) {
    prior <- colMeans(e$posterior)
    probs <- unlist(lapply(seq_len(n_cluster), function(c) {
      unlist(lapply(seq_along(n_outcomes), function(j) {
        seen <- responses[j, ] > 0
        w <- e$posterior[seen, c]
        sapply(seq_len(n_outcomes[j]),
               function(k) sum(w[responses[j, seen] == k])) / sum(w)
      }))
    }))
    e <- e_step(probs, prior)
  }
  list(posterior = e$posterior, prior = prior, probs = probs, ln_l = e$ln_l)
}

test_that("the result is an unnamed list of nine elements of set shapes", {
  data <- make_data()
  result <- fit_em(fit_args(data, n_cluster = 3, n_rep = 5))
  expect_type(result, "list")
  expect_length(result, 9)
  expect_null(names(result))
  expect_equal(dim(result[[1]]), c(80, 3))
  expect_equal(dim(result[[2]]), c(80, 3))
  expect_length(result[[3]], 7 * 3)
  expect_equal(result[[4]], c(0, 0))
  expect_length(result[[5]], 5)
  expect_equal(result[[5]][result[[6]]], max(result[[5]]))
  expect_type(result[[6]], "double")
  expect_type(result[[7]], "double")
  expect_length(result[[8]], 7 * 3)
  expect_identical(result[[9]], FALSE)
  expect_equal(rowSums(result[[1]]), rep(1, 80))
  # Without covariates every row of the prior is the same vector.
  expect_equal(result[[2]], matrix(result[[2]][1, ], 80, 3, byrow = TRUE))
  one <- fit_em(fit_args(data, n_cluster = 1, n_rep = 1))
  expect_identical(one[[4]], numeric(0))
  expect_identical(one[[6]], 1)
})

test_that("a fixed number of iterations matches plain EM in R", {
  data <- make_data(60, seed = 3)
  start <- random_start(data$n_outcomes, 2, 1)
  expected <- plain_em(data$responses, data$n_outcomes, start, 2, 7)
  result <- fit_em(fit_args(data, n_rep = 1, max_iter = 7, tolerance = -Inf,
                            initial_prob = start))
  expect_identical(result[[7]], 7)
  expect_equal(result[[1]], expected$posterior, tolerance = 1e-12)
  expect_equal(result[[2]][1, ], expected$prior, tolerance = 1e-12)
  expect_equal(result[[3]], expected$probs, tolerance = 1e-12)
  expect_equal(result[[5]], expected$ln_l, tolerance = 1e-12)
  expect_identical(result[[8]], start)
})

test_that("missing responses follow plain EM with per-category weights", {
  data <- make_data(60, seed = 4)
  set.seed(5)
  data$responses[sample(length(data$responses), 40)] <- 0L
  start <- random_start(data$n_outcomes, 2, 1)
  expected <- plain_em(data$responses, data$n_outcomes, start, 2, 5)
  result <- fit_em(fit_args(data, n_rep = 1, max_iter = 5, tolerance = -Inf,
                            initial_prob = start, is_complete = FALSE))
  expect_equal(result[[3]], expected$probs, tolerance = 1e-12)
  expect_equal(result[[5]], expected$ln_l, tolerance = 1e-12)
})

test_that("the regression fit returns a softmax prior at a zero score", {
  data <- make_data(150, seed = 6)
  features <- cbind(1, data$x)
  result <- fit_em(fit_args(data, features = features, n_rep = 3))
  coeff <- result[[4]]
  expect_length(coeff, 2)
  eta <- features %*% coeff
  expect_equal(result[[2]][, 2], as.vector(exp(eta) / (1 + exp(eta))),
               tolerance = 1e-10)
  score <- t(features) %*% (result[[1]][, 2] - result[[2]][, 2])
  expect_equal(as.vector(score), c(0, 0), tolerance = 1e-3)
})

test_that("the same seed gives the same fit on 1, 2 and 4 threads", {
  data <- make_data(100, seed = 7)
  for (features in list(matrix(1, 100, 1), cbind(1, data$x))) {
    results <- lapply(c(1, 2, 4), function(n_thread) {
      fit_em(fit_args(data, features = features, n_rep = 10,
                      n_thread = n_thread, seed = 42L))
    })
    expect_identical(results[[2]][[5]], results[[1]][[5]])
    expect_identical(results[[3]][[5]], results[[1]][[5]])
    expect_identical(results[[3]][[3]], results[[1]][[3]])
  }
  # An empty seed is a seed too.
  again <- lapply(1:2, function(i) fit_em(fit_args(data, seed = integer(0))))
  expect_identical(again[[1]], again[[2]])
})

test_that("a restart in any repetition is reported and seeded", {
  data <- make_data(50, seed = 8)
  set.seed(1)
  start <- random_start(data$n_outcomes, 2, 3)
  # Repetition 2 gives the first response probability 0 in both classes.
  y <- data$responses[1, 1]
  for (c in 0:1) {
    block <- 7 * 2 + 7 * c
    start[block + 1:2] <- if (y == 1) c(0, 1) else c(1, 0)
  }
  result <- fit_em(fit_args(data, n_rep = 3, initial_prob = start, seed = 3L))
  expect_true(result[[9]])
  expect_true(all(is.finite(result[[5]])))
  expect_identical(fit_em(fit_args(data, n_rep = 3, initial_prob = start,
                                   seed = 3L, n_thread = 2))[[5]],
                   result[[5]])
})

test_that("a fit in which no repetition succeeds is an error", {
  # 1100 binary categories: every likelihood underflows to 0.
  data <- list(responses = matrix(rep(1:2, length.out = 1100 * 2), 1100, 2),
               n_outcomes = rep(2L, 1100))
  storage.mode(data$responses) <- "integer"
  expect_error(fit_em(fit_args(data, n_rep = 2, max_iter = 20)),
               "no repetition of the fit succeeded")
})

test_that("bad input is refused with an error naming the argument", {
  data <- make_data(20, seed = 9)
  good <- fit_args(data, n_rep = 2)
  regress <- fit_args(data, n_rep = 2, features = cbind(1, data$x[1:20]))
  bad_code <- data$responses
  bad_code[2, 3] <- 4L
  with_zero <- data$responses
  with_zero[1, 1] <- 0L
  with_na <- data$responses
  with_na[1, 1] <- NA_integer_
  na_start <- good$initial_prob
  na_start[3] <- NA
  na_feature <- regress$features
  na_feature[4, 2] <- NaN
  cases <- list(
    list(list(responses = data$responses[, -1]), "responses"),
    list(list(responses = t(data$responses)), "responses"),
    list(list(responses = bad_code), "responses.*category 2"),
    list(list(responses = with_zero), "responses"),
    list(list(responses = with_zero, n_outcomes = c(2L, 0L, 2L)),
         "n_outcomes"),
    list(list(responses = with_na, is_complete = FALSE), "responses"),
    list(list(initial_prob = good$initial_prob[-1]), "initial_prob"),
    list(list(initial_prob = na_start), "initial_prob"),
    list(list(n_cluster = 0), "n_cluster"),
    list(list(n_rep = 0, initial_prob = numeric(0)), "n_rep"),
    list(list(n_thread = 0), "n_thread"),
    list(list(n_data = 21), "n_data|responses"),
    list(list(n_data = -1), "n_data"),
    list(list(max_iter = NA), "max_iter"),
    list(list(tolerance = NA_real_), "tolerance"),
    list(list(n_rep = c(1, 2)), "Expecting a single value"),
    list(list(responses = as.vector(data$responses)), "Not a matrix")
  )
  regress_cases <- list(
    list(list(features = regress$features[-1, ]), "features"),
    list(list(features = na_feature), "features"),
    list(list(n_feature = 3), "features"),
    list(list(n_cluster = 1, initial_prob = good$initial_prob[1:14]),
         "n_cluster")
  )
  run_cases <- function(base, cases) {
    for (case in cases) {
      args <- modifyList(base, case[[1]])
      expect_error(fit_em(args), case[[2]],
                   info = paste(names(case[[1]]), collapse = ", "))
    }
  }
  run_cases(good, cases)
  run_cases(regress, regress_cases)
  # Missing responses are fine once the fit is told so.
  expect_length(fit_em(modifyList(good, list(responses = with_zero,
                                             is_complete = FALSE))), 9)
})

test_that("a failure on a worker thread is an ordinary R error", {
  # 70000 coefficients: a Hessian beyond Armadillo's 32-bit element count,
  # refused by Armadillo inside each worker's fitter.
  n_feature <- 70000
  features <- matrix(c(1, seq_len(n_feature - 1) / n_feature), 1, n_feature)
  data <- list(responses = matrix(1L, 1, 1), n_outcomes = 1L)
  args <- fit_args(data, features = features, n_rep = 4, n_thread = 2,
                   initial_prob = rep(1, 8))
  expect_error(fit_em(args), "requested size is too large",
               class = "C++Error")
})
