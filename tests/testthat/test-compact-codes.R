# The fit routines read the answers as R's bytes (a raw matrix, one byte per
# code, 0 for a missing answer) as well as integers, with the same results
# to the bit, and check the bytes as they check the integers.

# 200 people, four items (two, three, two and four answers), observation-major
# (one column per person) as the fitters read them; `missing` sets about
# one answer in eight to 0.
compact_codes_data <- function(missing = FALSE) {
  Quillon:::with_seed(12L, {
    n <- 200L
    n_outcomes <- c(2L, 3L, 2L, 4L)
    z <- stats::rnorm(n)
    class2 <- stats::runif(n) < stats::plogis(-0.3 + 1.2 * z)
    codes <- vapply(n_outcomes, function(m) {
      low <- sample.int(m, n, replace = TRUE, prob = rev(seq_len(m)))
      high <- sample.int(m, n, replace = TRUE, prob = seq_len(m))
      ifelse(class2, high, low)
    }, integer(n))
    if (missing) {
      codes[stats::runif(length(codes)) < 1 / 8] <- 0L
    }
    list(x = t(codes), n_outcomes = n_outcomes, z = z, n = n,
         initial = Quillon:::random_probs(n_outcomes, 2L, 4L))
  })
}

as_bytes <- function(x) matrix(as.raw(x), nrow(x))

fit_codes <- function(set, responses, covariate = FALSE, ...) {
  features <- if (covariate) cbind(1, set$z) else matrix(1, set$n, 1)
  Quillon:::native_fit(features, responses, set$initial, set$n_outcomes, 2L,
                       4L, !any(set$x == 0L), 1L, 500, 1e-10, 5L, ...)
}

test_that("raw and integer codes give identical fits of every kind", {
  plain <- compact_codes_data()
  missing <- compact_codes_data(missing = TRUE)
  weights <- seq(0.5, 2, length.out = plain$n)
  cases <- list(
    plain = list(set = plain),
    missing = list(set = missing),
    covariate = list(set = plain, covariate = TRUE),
    covariate_missing = list(set = missing, covariate = TRUE),
    weighted = list(set = missing, weights = weights),
    two_stage = list(set = missing, nlong = 2L, short_iter = 3L,
                     accelerate = TRUE)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    set <- case$set
    case$set <- NULL
    with_int <- do.call(fit_codes, c(list(set, set$x), case))
    with_raw <- do.call(fit_codes, c(list(set, as_bytes(set$x)), case))
    expect_identical(with_raw, with_int, info = name)
    # The fit went somewhere: a finite log-likelihood after some iterations.
    expect_true(is.finite(max(with_int$loglik_rep)), info = name)
    expect_gt(with_int$niter, 2)
  }
  expect_true(any(missing$x == 0L))
})

test_that("the one-stage and weighted routines read raw codes too, as a matrix or a vector", {
  set <- compact_codes_data(missing = TRUE)
  call_fit <- function(routine, responses, ...) {
    .Call(routine, matrix(1, set$n, 1), responses, set$initial, set$n, 1L,
          set$n_outcomes, 2L, 4L, FALSE, 1L, 500, 1e-10, 5L, ...)
  }
  plain <- Quillon:::`_Quillon_EmAlgorithmRcpp`
  with_int <- call_fit(plain, set$x)
  expect_identical(call_fit(plain, as_bytes(set$x)), with_int)
  expect_identical(call_fit(plain, as.raw(set$x)), with_int)
  # The weighted fit is the fit routine's, with the weights in its bundle.
  w <- rep(c(1, 2.5), length.out = set$n)
  weighted <- function(responses) {
    Quillon:::native_fit(matrix(1, set$n, 1), responses, set$initial,
                         set$n_outcomes, 2L, 4L, FALSE, 1L, 500, 1e-10, 5L,
                         weights = w)
  }
  expect_identical(weighted(as_bytes(set$x)), weighted(set$x))
})

test_that("raw codes outside 0 to the item's answer count are refused, naming the argument", {
  set <- compact_codes_data()
  bytes <- as_bytes(set$x)
  # Item 1 has two answers: 3 is not one of them.
  too_high <- bytes
  too_high[1L, 5L] <- as.raw(3L)
  expect_error(fit_codes(set, too_high),
               "data\\$codes must hold, for category 1, an outcome code from 1 to 2 \\(or 0 for a missing response\\); value 17 is 3",
               class = "quillon_error_computation")
  # 255, the largest byte, against an item of four answers.
  top <- bytes
  top[4L, 1L] <- as.raw(255L)
  expect_error(fit_codes(set, top),
               "for category 4, an outcome code from 1 to 4 \\(or 0 for a missing response\\); value 4 is 255")
  # 0 is a missing answer, refused by the positional routine when every
  # answer was said to be given (the fit routine reads 0 as missing).
  zero <- bytes
  zero[2L, 1L] <- as.raw(0L)
  features <- matrix(1, set$n, 1)
  expect_error(
    .Call(Quillon:::`_Quillon_EmAlgorithmRcpp`, features, zero, set$initial,
          set$n, 1L, set$n_outcomes, 2L, 4L, TRUE, 1L, 50, 1e-10, 5L),
    "for category 2, an outcome code from 1 to 3; value 2 is 0")
  # With missing answers allowed, 0 is one and larger codes are still refused.
  features <- matrix(1, set$n, 1)
  expect_error(
    Quillon:::native_fit(features, too_high, set$initial, set$n_outcomes, 2L,
                         4L, FALSE, 1L, 50, 1e-10, 5L),
    "\\(or 0 for a missing response\\); value 17 is 3")
  # Shapes: rows per item, the length, and arrays of more dimensions.
  expect_error(fit_codes(set, bytes[-1L, ]),
               "data\\$codes must be a matrix with length\\(n_outcomes\\) = 4 rows, not 3 x 200")
  expect_error(
    .Call(Quillon:::`_Quillon_EmAlgorithmRcpp`, features, as.raw(set$x)[-1L],
          set$initial, set$n, 1L, set$n_outcomes, 2L, 4L, TRUE, 1L, 50,
          1e-10, 5L),
    "responses must have n_data \\* length\\(n_outcomes\\) = 800")
  cube <- array(as.raw(set$x), c(4L, set$n / 2L, 2L))
  expect_error(
    .Call(Quillon:::`_Quillon_EmAlgorithmRcpp`, features, cube, set$initial,
          set$n, 1L, set$n_outcomes, 2L, 4L, TRUE, 1L, 50, 1e-10, 5L),
    "responses must be a matrix or a vector, not an array of 3 dimensions")
})
