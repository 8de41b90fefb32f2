# Likelihoods and posteriors of a model the caller already holds.

likelihood_call <- function(responses, probs, n_outcomes, n_data, n_cluster) {
  .Call(Quillon:::`_Quillon_LikelihoodRcpp`, responses, probs, n_outcomes,
        n_data, n_cluster)
}

posterior_call <- function(responses, probs, n_outcomes, prior, n_data,
                           n_cluster) {
  .Call(Quillon:::`_Quillon_PosteriorRcpp`, responses, probs, n_outcomes,
        prior, n_data, n_cluster)
}

test_that("likelihoods follow the product formula, class by class", {
  m <- small_model()
  out <- likelihood_call(as.vector(t(m$responses)), m$probs, m$n_outcomes,
                         3, 2)
  expect_equal(out, direct_likelihood(m))
  expect_equal(out[, 1], c(0.3 * 0.2, 0.7 * 0.3, 0.7 * 0.5))
})

test_that("posteriors skip missing responses and normalise any prior", {
  m <- small_model()
  responses <- rbind(c(1L, 1L), c(0L, 3L), c(0L, 0L))
  prior <- matrix(c(0.5, 3, 0.25, 0.5, 1, 0.75), 3, 2)
  out <- posterior_call(as.vector(t(responses)), m$probs, m$n_outcomes,
                        as.vector(prior), 3, 2)
  joint <- prior * direct_likelihood(m, responses)
  expect_equal(out, joint / rowSums(joint))
  # Nothing observed: the posterior is the normalised prior.
  expect_equal(out[3, ], c(0.25, 0.75))
  expect_equal(rowSums(out), rep(1, 3))
})

test_that("empty models give empty matrices of the stated shape", {
  m <- small_model()
  expect_equal(dim(likelihood_call(integer(0), m$probs, m$n_outcomes, 0, 2)),
               c(0L, 2L))
  expect_equal(dim(posterior_call(integer(0), numeric(0), m$n_outcomes,
                                  numeric(0), 0, 0)), c(0L, 0L))
})

test_that("an impossible observation gets NaN posteriors", {
  m <- small_model()
  out <- posterior_call(c(1L, 1L), m$probs, m$n_outcomes, c(0, 0), 1, 2)
  expect_true(all(is.nan(out)))
})

test_that("bad input is refused with the argument's name", {
  m <- small_model()
  r <- as.vector(t(m$responses))
  cases <- list(
    list(quote(likelihood_call(r[-1], m$probs, m$n_outcomes, 3, 2)),
         "responses must have n_data \\* length\\(n_outcomes\\) = 6 values, not 5"),
    list(quote(likelihood_call(r, m$probs[-1], m$n_outcomes, 3, 2)),
         "probs must have sum\\(n_outcomes\\) \\* n_cluster = 10 values, not 9"),
    list(quote(likelihood_call(replace(r, 2, 4L), m$probs, m$n_outcomes, 3, 2)),
         "responses .*category 2, an outcome code from 1 to 3; value 2 is 4"),
    list(quote(likelihood_call(replace(r, 1, 0L), m$probs, m$n_outcomes, 3, 2)),
         "responses .*value 1 is 0"),
    list(quote(likelihood_call(replace(r, 1, NA), m$probs, m$n_outcomes, 3, 2)),
         "responses .*value 1 is NA"),
    list(quote(likelihood_call(r, m$probs, c(2L, NA), 3, 2)),
         "n_outcomes must hold whole numbers from 1 upwards; entry 2 is NA"),
    list(quote(likelihood_call(r, m$probs, c(-2L, 3L), 3, 2)),
         "n_outcomes .*entry 1 is -2"),
    list(quote(likelihood_call(r, m$probs, m$n_outcomes, -3, 2)),
         "n_data must be a whole number"),
    list(quote(likelihood_call(r, m$probs, m$n_outcomes, NA, 2)),
         "n_data must be a number, not NA"),
    list(quote(likelihood_call(r, m$probs, m$n_outcomes, 3, Inf)),
         "n_cluster must be a whole number"),
    list(quote(likelihood_call(r, m$probs, m$n_outcomes, 1e12, 2)),
         "n_data is too large"),
    list(quote(posterior_call(replace(r, 2, 4L), m$probs, m$n_outcomes,
                              rep(0.5, 6), 3, 2)),
         "responses .*or a value below 1 for a missing response.*is 4"),
    list(quote(posterior_call(r, m$probs, m$n_outcomes, rep(0.5, 5), 3, 2)),
         "prior must have n_data \\* n_cluster = 6 values, not 5"),
    list(quote(.Call(Quillon:::`_Quillon_ylik`, m$probs, r, 3L, 2L,
                     m$n_outcomes, 3L)),
         "probs must have sum\\(n_outcomes\\) \\* n_cluster = 15 values, not 10"),
    list(quote(.Call(Quillon:::`_Quillon_ylik`, m$probs, r, 3L, 3L,
                     m$n_outcomes, 2L)),
         "n_outcomes must have n_category = 3 values, not 2"),
    list(quote(.Call(Quillon:::`_Quillon_ylik`, m$probs, r, NA_integer_, 2L,
                     m$n_outcomes, 2L)),
         "n_data must be a number, not NA"),
    list(quote(.Call(Quillon:::`_Quillon_ylik`, m$probs, replace(r, 4, 7L),
                     3L, 2L, m$n_outcomes, 2L)),
         "responses .*category 2.*value 4 is 7"),
    list(quote(.Call(Quillon:::`_Quillon_postclass`, rep(0.5, 6), m$probs, r,
                     2L, 3L, m$n_outcomes, 2L, numeric(5))),
         "posterior must have n_data \\* n_cluster = 6 values, not 5")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})
