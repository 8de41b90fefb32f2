# The mixed kind of the errors routine: the scores and information of a fit
# with continuous and count items, called directly. With one class the
# posterior is 1 and the derivatives are the densities' own, worked out by
# hand; every malformed argument is refused by name.

mixed_routine <- function(data, estimates, options = list(kind = "mixed")) {
  .Call(Quillon:::`_Quillon_ErrorsRcpp`, data, estimates, options)
}

# One class, a normal item x (mean theta[1], log variance theta[2]; one
# value missing) and a count item k (log rate theta[3]), weights w.
one_class <- function() {
  list(data = list(values = matrix(c(1.2, NA, -0.3, 2.0)),
                   counts = matrix(c(0, 3, 1, 2)),
                   features = matrix(1, 4, 1),
                   weights = c(1, 2, 0.5, 1.5)),
       estimates = list(theta = c(0.4, log(1.7), log(1.3)),
                        prior = matrix(integer(0), 1, 0),
                        means = matrix(1L, 1, 1), spread = matrix(2L, 1, 1),
                        covariance = FALSE, rates = matrix(3L, 1, 1)))
}

test_that("with one class the scores and information are the densities' own", {
  m <- one_class()
  out <- mixed_routine(m$data, m$estimates)
  x <- m$data$values[, 1]
  y <- m$data$counts[, 1]
  w <- m$data$weights
  mu <- 0.4
  v <- 1.7
  rate <- 1.3
  d <- x - mu
  seen <- !is.na(x)
  by_mean <- ifelse(seen, d / v, 0)
  by_log_variance <- ifelse(seen, d^2 / (2 * v) - 0.5, 0)
  expect_equal(out$scores, cbind(by_mean, by_log_variance, y - rate),
               tolerance = 1e-12, ignore_attr = TRUE)
  cross <- sum((w * d / v)[seen])
  expected <- matrix(c(sum(w[seen]) / v, cross, 0,
                       cross, sum((w * d^2)[seen]) / (2 * v), 0,
                       0, 0, sum(w) * rate), 3)
  expect_equal(out$information, expected, tolerance = 1e-12)
})

test_that("each malformed argument of the mixed kind is refused by name", {
  m <- one_class()
  cases <- list(
    list(estimates = list(theta = numeric(0)), "estimates\\$theta must be"),
    list(estimates = list(means = matrix(4L, 1, 1)),
         "estimates\\$means must hold positions in theta, from 1 to 3"),
    list(estimates = list(rates = matrix(1L, 1, 2)),
         "estimates\\$rates must be an nclass x ncol\\(data\\$counts\\)"),
    list(estimates = list(spread = matrix(2:3, 1)),
         "estimates\\$spread must be"),
    list(estimates = list(covariance = NA),
         "estimates\\$covariance must be TRUE or FALSE"),
    list(estimates = list(prior = 1L), "estimates\\$prior must be an integer matrix"),
    list(estimates = list(answers = 1L),
         "estimates\\$answers must be an nclass \\* sum\\(data\\$n_answers\\)"),
    list(data = list(values = matrix(c(1, Inf, 0, 0))),
         "data\\$values must hold finite numbers or NA"),
    list(data = list(counts = matrix(c(0, 1.5, 1, 2))),
         "data\\$counts must hold whole non-negative counts or NA"),
    list(data = list(values = matrix(0, 3, 1)), "data\\$values must be an"),
    list(data = list(weights = c(1, 0, 1, 1)), "data\\$weights"),
    list(data = list(features = matrix(1L, 4, 1)),
         "data\\$features must be a double matrix"),
    list(data = list(n_answers = 2L),
         "data\\$responses must be an length\\(data\\$n_answers\\) x"),
    list(data = list(extra = 1), "data holds an unknown element \"extra\""),
    list(options = list(kind = "mixed", method = "observed"),
         "options\\$method and options\\$smooth are read only for categorical"),
    list(options = list(kind = "both"), "options\\$kind must be")
  )
  for (case in cases) {
    d <- modifyList(m$data, c(case$data, list()))
    e <- modifyList(m$estimates, c(case$estimates, list()))
    o <- if (is.null(case$options)) list(kind = "mixed") else case$options
    expect_error(mixed_routine(d, e, o), case[[length(case)]],
                 info = paste(names(c(case$data, case$estimates, case$options)),
                              collapse = ", "))
  }
})

test_that("categorical answers are checked against their items and layout", {
  m <- one_class()
  m$data$n_answers <- 3L
  m$data$responses <- matrix(c(1L, 3L, NA, 2L), 1)
  m$estimates$theta <- c(m$estimates$theta, 0.2, -0.1)
  m$estimates$answer_values <- c(0.2, 0.3, 0.5)
  good <- c(0L, 4L, 5L)
  expect_equal(dim(mixed_routine(m$data, modifyList(
    m$estimates, list(answers = good)))$information), c(5L, 5L))
  cases <- list(
    list(responses = matrix(c(1L, 4L, NA, 2L), 1),
         "data\\$responses must hold codes from 1 to data\\$n_answers"),
    list(answers = c(1L, 4L, 5L), "one reference answer and free answers"),
    list(answers = c(0L, -1L, -1L), "one reference answer and free answers"),
    list(answers = c(0L, 4L, -2L), "estimates\\$answers must hold -1"),
    list(answer_values = c(0.2, 0.3, 1.5),
         "estimates\\$answer_values must hold probabilities")
  )
  for (case in cases) {
    d <- m$data
    e <- modifyList(m$estimates, list(answers = good))
    if (!is.null(case$responses)) d$responses <- case$responses
    if (!is.null(case$answers)) e$answers <- case$answers
    if (!is.null(case$answer_values)) e$answer_values <- case$answer_values
    expect_error(mixed_routine(d, e), case[[length(case)]])
  }
  # Only held answers: the item adds nothing to move.
  held <- mixed_routine(m$data, modifyList(m$estimates,
                                           list(answers = c(-1L, -1L, -1L))))
  expect_equal(held$scores[, 4:5], matrix(0, 4, 2))
})
