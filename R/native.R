# The only place that calls the native library. Each wrapper takes the R
# objects the fitted object keeps, lays them out as the routine expects and
# returns the routine's result; where that is an unnamed list, its elements
# are named here, so the rest of the package never deals with flat arrays,
# argument positions or result positions.

# Responses as the fitters read them: one column per observation, outcome
# codes 1..m, 0 for a missing answer.
observation_major <- function(codes) {
  codes <- t(codes)
  if (anyNA(codes)) {
    codes[is.na(codes)] <- 0L
  }
  codes
}

# The same, made from the answers item by item, so that no other copy of
# all the codes is held meanwhile. `attr(, "is_complete")` says whether
# every answer was given.
observation_major_answers <- function(answers, levels) {
  responses <- matrix(0L, length(answers), length(answers[[1L]]))
  is_complete <- TRUE
  for (j in seq_along(answers)) {
    code <- fitted_codes(answers[[j]], levels[[j]])
    if (anyNA(code)) {
      is_complete <- FALSE
      code[is.na(code)] <- 0L
    }
    responses[j, ] <- code
  }
  attr(responses, "is_complete") <- is_complete
  responses
}

# The same codes one column per item, as the standard error routine reads them.
category_major <- function(codes) {
  if (anyNA(codes)) {
    codes[is.na(codes)] <- 0L
  }
  codes
}

# Runs a native routine. What it raises (a computation that could not
# complete, or arguments it refused, which the checks in R should have
# caught first) reaches the user as a classed error with the routine's own
# message; an interrupt passes through as it is.
call_native <- function(routine, ...) {
  tryCatch(.Call(routine, ...), error = function(e) {
    reason <- conditionMessage(e)
    abort_quillon("{reason}", "computation")
  })
}

# `responses` as observation_major() makes them; `weights`, when given, one
# positive weight per observation. The kept repetition's
# posterior and prior (n x nclass), probs (the fitters' flat layout) and
# coef (flat, covariate by covariate within class); every repetition's
# log-likelihood; the kept repetition's index (from 1), its iteration count
# and starting probabilities; whether any repetition restarted.
native_fit <- function(features, responses, initial_prob, n_outcomes, nclass,
                       nrep, is_complete, nthread, maxiter, tol, seed,
                       weights = NULL) {
  raw <- if (is.null(weights)) {
    call_native(`_Quillon_EmAlgorithmRcpp`,
                features, responses, initial_prob,
                ncol(responses), ncol(features), n_outcomes, nclass, nrep,
                is_complete, nthread, maxiter, tol, seed)
  } else {
    call_native(`_Quillon_EmAlgorithmWeightedRcpp`,
                features, responses, initial_prob,
                ncol(responses), ncol(features), n_outcomes, nclass, nrep,
                is_complete, nthread, maxiter, tol, seed, as.double(weights))
  }
  names(raw) <- c("posterior", "prior", "probs", "coef", "loglik_rep",
                  "best_rep", "niter", "best_initial_prob", "restarted")
  raw
}

native_posterior <- function(codes, probs, n_outcomes, prior) {
  call_native(`_Quillon_PosteriorRcpp`,
        as.vector(observation_major(codes)), probs, n_outcomes,
        as.vector(prior), nrow(codes), ncol(prior))
}

# Errors from the score outer product: `share` and `probs` (the fitter's
# layout), and `vcov`, the coefficient covariance (zeros without covariates).
native_standard_error <- function(features, codes, probs, prior, posterior,
                                  n_outcomes, smooth) {
  raw <- call_native(`_Quillon_StandardErrorRcpp`,
               as.vector(features), category_major(codes), probs, prior,
               posterior, nrow(codes), ncol(features), n_outcomes, ncol(prior),
               smooth)
  names(raw) <- c("share", "probs", "vcov")
  raw
}

# Errors from the observed information (its inverse, or with `sandwich` the
# sandwich around the score outer product): as native_standard_error(), but
# `vcov` is the covariance of the prior parameters for both models, and
# `information` is the information matrix itself, in the parameter order of
# parameter_table().
native_observed_information <- function(features, codes, probs, prior,
                                        n_outcomes, smooth, sandwich) {
  raw <- call_native(`_Quillon_ObservedInformationRcpp`,
               as.vector(features), category_major(codes), probs, prior,
               nrow(codes), ncol(features), n_outcomes, ncol(prior), smooth,
               sandwich)
  names(raw) <- c("share", "probs", "vcov", "information")
  raw
}

# The table of complete answer patterns (one column per item, then the
# observed and the expected count) and the two statistics.
native_goodness_fit <- function(codes, share, probs, n_outcomes) {
  raw <- call_native(`_Quillon_GoodnessFitRcpp`,
               observation_major(codes), share, probs, nrow(codes), n_outcomes,
               length(share))
  names(raw) <- c("patterns", "g2", "chi2")
  raw
}

native_blrt <- function(share_null, probs_null, share_alt, probs_alt, n_data,
                        n_outcomes, nboot, nrep, nthread, maxiter, tol, seed) {
  call_native(`_Quillon_BlrtRcpp`,
        share_null, probs_null, share_alt, probs_alt, n_data, n_outcomes,
        nboot, nrep, nthread, maxiter, tol, seed)
}

# The same with the observed design held: `features` (n x covariates, as
# the fitter saw them), `responses` as observation_major() makes them (0 for
# a missing answer, kept in every sample) and `prior_null`, each person's
# class prior under the null model (n x classes).
native_blrt_design <- function(features, responses, prior_null, probs_null,
                               probs_alt, n_outcomes, nboot, nrep, nthread,
                               maxiter, tol, seed) {
  call_native(`_Quillon_BlrtDesignRcpp`,
        features, responses, prior_null, probs_null, probs_alt, n_outcomes,
        nboot, nrep, nthread, maxiter, tol, seed)
}
