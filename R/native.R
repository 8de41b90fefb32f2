# The only place that calls the native library. Each wrapper takes the R
# objects the fitted object keeps, lays them out as the routine expects and
# returns the routine's result unchanged, so the rest of the package never
# deals with flat arrays or argument positions.

# Responses as the fitters read them: one column per observation, outcome
# codes 1..m, 0 for a missing answer.
observation_major <- function(codes) {
  codes <- t(codes)
  if (anyNA(codes)) {
    codes[is.na(codes)] <- 0L
  }
  codes
}

# The codes of a fit back from the responses: a column per item, NA for a
# missing answer.
codes_from_responses <- function(responses, items, is_complete) {
  codes <- t(responses)
  if (!is_complete) {
    codes[codes == 0L] <- NA_integer_
  }
  dimnames(codes) <- list(NULL, items)
  codes
}

# The same codes one column per item, as the standard error routine reads them.
category_major <- function(codes) {
  if (anyNA(codes)) {
    codes[is.na(codes)] <- 0L
  }
  codes
}

# `responses` as observation_major() makes them.
native_fit <- function(features, responses, initial_prob, n_outcomes, nclass,
                       nrep, is_complete, nthread, maxiter, tol, seed) {
  .Call(`_Quillon_EmAlgorithmRcpp`,
        features, responses, initial_prob,
        ncol(responses), ncol(features), n_outcomes, nclass, nrep,
        is_complete, nthread, maxiter, tol, seed)
}

native_posterior <- function(codes, probs, n_outcomes, prior) {
  .Call(`_Quillon_PosteriorRcpp`,
        as.vector(observation_major(codes)), probs, n_outcomes,
        as.vector(prior), nrow(codes), ncol(prior))
}

native_standard_error <- function(features, codes, probs, prior, posterior,
                                  n_outcomes, smooth) {
  .Call(`_Quillon_StandardErrorRcpp`,
        as.vector(features), category_major(codes), probs, prior, posterior,
        nrow(codes), ncol(features), n_outcomes, ncol(prior), smooth)
}

native_goodness_fit <- function(codes, share, probs, n_outcomes) {
  .Call(`_Quillon_GoodnessFitRcpp`,
        observation_major(codes), share, probs, nrow(codes), n_outcomes,
        length(share))
}

native_blrt <- function(share_null, probs_null, share_alt, probs_alt, n_data,
                        n_outcomes, nboot, nrep, nthread, maxiter, tol, seed) {
  .Call(`_Quillon_BlrtRcpp`,
        share_null, probs_null, share_alt, probs_alt, n_data, n_outcomes,
        nboot, nrep, nthread, maxiter, tol, seed)
}
