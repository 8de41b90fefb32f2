# Goodness of fit through the registered routine. Expected values come from
# plain R that enumerates every possible pattern, not from the routine.

gof_call <- function(responses, prior, probs, n_data, n_outcomes, n_cluster) {
  .Call(Quillon:::`_Quillon_GoodnessFitRcpp`, responses, prior, probs,
        n_data, n_outcomes, n_cluster)
}

# Probability of one complete pattern under a model without regression.
pattern_prob <- function(pattern, prior, probs, n_outcomes) {
  offset <- c(0, cumsum(n_outcomes))[seq_along(n_outcomes)]
  total <- sum(n_outcomes)
  sum(vapply(seq_along(prior), function(k) {
    prior[k] * prod(probs[(k - 1) * total + offset + pattern])
  }, numeric(1)))
}

n_outcomes <- c(2L, 3L, 2L)
prior <- c(0.3, 0.7)
probs <- c(0.2, 0.8, 0.1, 0.3, 0.6, 0.5, 0.5,
           0.7, 0.3, 0.4, 0.4, 0.2, 0.9, 0.1)

simulated_responses <- function(n_data, n_missing) {
  set.seed(11)
  y <- rbind(sample(2L, n_data, TRUE), sample(3L, n_data, TRUE),
             sample(2L, n_data, TRUE))
  y[sample(length(y), n_missing)] <- 0L
  y
}

test_that("the table holds complete patterns in lexicographic order", {
  y <- matrix(c(1L, 2L, 1L,
                2L, 1L, 1L,
                1L, 1L, 2L,
                1L, 0L, 1L,
                1L, 2L, 1L), nrow = 3)
  result <- gof_call(y, prior, probs, 5, n_outcomes, 2)
  expect_type(result, "list")
  expect_length(result, 3)
  expect_null(names(result))
  table <- result[[1]]
  expect_equal(dim(table), c(3L, 5L))
  expect_equal(table[, 1:3], rbind(c(1, 1, 2), c(1, 2, 1), c(2, 1, 1)))
  expect_equal(table[, 4], c(1, 2, 1))
  # Four complete observations: the expected counts scale with 4, not 5.
  expected <- apply(table[, 1:3], 1, pattern_prob, prior, probs, n_outcomes)
  expect_equal(table[, 5], 4 * expected, tolerance = 1e-14)
})

test_that("G² comes second and chi-squared third, both by their formulas", {
  y <- simulated_responses(200, 30)
  result <- gof_call(y, prior, probs, 200, n_outcomes, 2)
  complete <- y[, colSums(y == 0L) == 0L, drop = FALSE]
  n_complete <- ncol(complete)

  all_patterns <- as.matrix(expand.grid(1:2, 1:3, 1:2))
  key <- function(m) apply(m, 1, paste, collapse = ",")
  observed <- table(factor(key(t(complete)), levels = key(all_patterns)))
  observed <- as.vector(observed)
  expected <- n_complete *
    apply(all_patterns, 1, pattern_prob, prior, probs, n_outcomes)
  chi_squared <- sum((observed - expected)^2 / expected)
  seen <- observed > 0
  g_squared <- 2 * sum(observed[seen] * log(observed[seen] / expected[seen]))

  expect_equal(sum(result[[1]][, 4]), n_complete)
  expect_equal(nrow(result[[1]]), sum(seen))
  expect_equal(result[[2]], g_squared, tolerance = 1e-12)
  expect_equal(result[[3]], chi_squared, tolerance = 1e-12)
})

test_that("a model that fits the table exactly gives zero for both", {
  # One class, P(first = 1) = 1/4, P(second = 1) = 1/2: counts 1, 1, 3, 3.
  y <- matrix(c(1L, 1L, 1L, 2L, 2L, 1L, 2L, 1L,
                2L, 1L, 2L, 2L, 2L, 2L, 2L, 2L), nrow = 2)
  result <- gof_call(y, 1, c(0.25, 0.75, 0.5, 0.5), 8, c(2L, 2L), 1)
  expect_equal(result[[1]][, 3], result[[1]][, 4])
  expect_identical(result[[2]], 0)
  expect_identical(result[[3]], 0)
})

test_that("without a complete observation the table is empty", {
  y <- matrix(c(0L, 1L, 2L, 0L), nrow = 2)
  result <- gof_call(y, 1, c(0.5, 0.5, 0.5, 0.5), 2, c(2L, 2L), 1)
  expect_equal(dim(result[[1]]), c(0L, 4L))
  expect_identical(result[[2]], 0)
  expect_identical(result[[3]], 0)
})

test_that("bad arguments give an error that names them", {
  y <- simulated_responses(10, 2)
  good <- list(responses = y, prior = prior, probs = probs, n_data = 10,
               n_outcomes = n_outcomes, n_cluster = 2)
  with_y <- function(value) { y[2, 3] <- value; y }
  cases <- list(
    list(list(responses = y[, 1:9]), "responses"),
    list(list(responses = with_y(4L)), "responses"),
    list(list(responses = with_y(-1L)), "responses"),
    list(list(responses = with_y(NA_integer_)), "responses"),
    list(list(prior = c(0.3, 0.7, 0)), "prior"),
    list(list(prior = c(-0.3, 1.3)), "prior"),
    list(list(prior = c(0, 0)), "prior"),
    list(list(prior = c(NA, 0.7)), "prior"),
    list(list(probs = probs[-1]), "probs"),
    list(list(probs = replace(probs, 3, -0.1)), "probs"),
    list(list(probs = replace(probs, 13:14, 0)), "probs"),
    list(list(probs = replace(probs, 4, NaN)), "probs"),
    list(list(n_data = NA), "n_data"),
    list(list(n_data = -1), "n_data"),
    list(list(n_data = 11), "responses"),
    list(list(n_outcomes = c(2L, 3L, 0L)), "n_outcomes"),
    list(list(n_outcomes = c(2L, NA, 2L)), "n_outcomes"),
    list(list(n_cluster = NA), "n_cluster"),
    list(list(n_cluster = 3), "prior")
  )
  for (case in cases) {
    args <- utils::modifyList(good, case[[1]])
    expect_error(do.call(gof_call, args), case[[2]],
                 info = paste(names(case[[1]]), "=", deparse(case[[1]][[1]])))
  }
  # The good arguments themselves pass.
  expect_length(do.call(gof_call, good), 3)
})
