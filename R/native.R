# The only place that calls the native library. Each wrapper takes the R
# objects the fitted object keeps, lays them out as the routine expects and
# returns the routine's result; where that is an unnamed list, its elements
# are named here, so the rest of the package never deals with flat arrays,
# argument positions or result positions.

# The data bundle: a fit's data as the routines that take it read it, one
# named list made by native_data() alone (the native side reads it in
# src/host/data_bundle.cpp, and docs/architecture.md describes the path):
#   responses    integer matrix, n x items: item j's codes 1..n_outcomes[j]
#                in column j, 0 for a missing answer;
#   features     double matrix, n x covariates, intercept column included
#                (a column of 1 without covariates);
#   n_outcomes   integer vector, the answers of every item;
#   weights      NULL, or n positive weights: row i counts w_i times;
#   psu          NULL, or every row's primary sampling unit, codes from 0;
#   psu_stratum  NULL, or every unit's stratum, codes from 0 (with psu).
# The fit reads the same answers in its own layout instead of `responses`:
# `codes`, items x n as design_responses() gives them (raw or integer, 0
# for a missing answer); native_fit() makes that bundle itself.
# The rows are those of `design` (see lca_design()), or `rows` of them;
# `covariates = FALSE` gives the model without covariates whatever the
# design holds. `weights` are those of the rows passed, `units` a list of
# psu and psu_stratum.
native_data <- function(design, rows = NULL, covariates = TRUE,
                        weights = NULL, units = NULL) {
  codes <- design_codes(design, rows, missing = 0L)
  features <- if (!covariates) {
    matrix(1, nrow(codes), 1L)
  } else if (is.null(rows)) {
    design$features
  } else {
    design$features[rows, , drop = FALSE]
  }
  list(responses = codes, features = features,
       n_outcomes = as.integer(design$n_outcomes),
       weights = if (!is.null(weights)) as.double(weights),
       psu = if (!is.null(units)) as.integer(units$psu),
       psu_stratum = if (!is.null(units)) as.integer(units$psu_stratum))
}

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
# every answer was given. Integers, four bytes an answer: compact_responses()
# makes one byte do where every item has at most 255 answers.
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

# The codes of `answers` (one vector per item, as lca_design() reads them)
# under their `levels`, laid out as observation_major() lays them out:
# `responses`, a raw matrix, one byte per answer, made by the native routine
# in one pass over the answers; an integer matrix when an item has more than
# 255 answers. `is_complete` says whether every answer was given. Answers
# the routine cannot code itself (strings, integers spread over a range
# wider than 2^20) are coded here first, an item at a time.
compact_responses <- function(answers, levels) {
  if (any(lengths(levels) > 255L)) {
    responses <- observation_major_answers(answers, levels)
    is_complete <- attr(responses, "is_complete")
    attr(responses, "is_complete") <- NULL
    return(list(responses = responses, is_complete = is_complete))
  }
  tables <- vector("list", length(answers))
  offsets <- integer(length(answers))
  for (j in seq_along(answers)) {
    coding <- code_table(answers[[j]], levels[[j]])
    if (is.null(coding)) {
      answers[j] <- list(fitted_codes(answers[[j]], levels[[j]]))
      coding <- list(table = seq_along(levels[[j]]), offset = 1L)
    }
    tables[j] <- list(coding$table)
    offsets[j] <- coding$offset
  }
  raw <- call_native(`_Quillon_ItemCodesRcpp`, unname(answers), tables,
                     offsets)
  list(responses = raw[[1L]], is_complete = raw[[2L]])
}

# The codes a design holds, as the fitters read them: items x observations,
# 0 for a missing answer (raw, or integer for items of more than 255
# answers); `rows`, if given, picks observations. Fits saved by older
# versions hold `codes` instead (see design_codes()).
design_responses <- function(design, rows = NULL) {
  responses <- design$responses
  if (is.null(responses)) {
    codes <- design$codes
    if (!is.null(rows)) {
      codes <- codes[rows, , drop = FALSE]
    }
    return(observation_major(unname(codes)))
  }
  if (!is.null(rows)) {
    responses <- responses[, rows, drop = FALSE]
  }
  responses
}

# The codes of a design one row per observation and one named column per
# item, NA for a missing answer (or `missing`): a temporary integer copy,
# made when asked for. `rows`, if given, picks observations.
design_codes <- function(design, rows = NULL, missing = NA_integer_) {
  responses <- design$responses
  if (is.null(responses)) {
    codes <- design$codes
    if (!is.null(rows)) {
      codes <- codes[rows, , drop = FALSE]
    }
    if (!is.na(missing) && anyNA(codes)) {
      codes[is.na(codes)] <- missing
    }
    return(codes)
  }
  if (!is.null(rows)) {
    responses <- responses[, rows, drop = FALSE]
  }
  codes <- t(responses)
  rm(responses)
  storage.mode(codes) <- "integer"
  if (!identical(missing, 0L)) {
    is_missing <- codes == 0L
    if (any(is_missing)) {
      codes[is_missing] <- missing
    }
  }
  dimnames(codes) <- list(NULL, design$items)
  codes
}

# Codes as the routines that read integers take them.
as_int_matrix <- function(responses) {
  if (is.raw(responses)) {
    storage.mode(responses) <- "integer"
  }
  responses
}

# Whether two designs hold the same items and codes.
same_codes <- function(a, b) {
  if (!is.null(a$responses) && !is.null(b$responses)) {
    return(identical(a$items, b$items) &&
             identical(a$responses, b$responses))
  }
  identical(design_codes(a), design_codes(b))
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

# `responses` as design_responses() gives them (items x observations, 0 for
# a missing answer: the model has missing answers where any code is 0, so
# `is_complete` is not passed on); `weights`, when given, one positive
# weight per observation. `nlong` = 0 runs every repetition to convergence;
# otherwise all run `short_iter` iterations and the `nlong` best go on.
# `accelerate`: SQUAREM steps for the models without covariates.
# The kept repetition's posterior and prior (n x nclass), probs (the
# fitters' flat layout) and coef (flat, covariate by covariate within
# class); every repetition's log-likelihood; the kept repetition's index
# (from 1), its iteration count and starting probabilities; whether any
# repetition restarted; every repetition's iteration count and whether it
# ran its course (not stopped by the short stage). `batch` > 0 (one stage
# only) runs the starts in batches of that many until the best
# log-likelihood is settled, `nrep` at most; the per-repetition results then
# hold the repetitions that ran. `abandon` (one stage only) stops the
# starts that cannot reach the best value of the starts before them;
# `abandoned` says which, with the log-likelihood and iterations where they
# stopped. The routine takes the data bundle with the
# fitters' layout of the codes (`codes` in place of `responses`, see
# native_data()), one list of options and the staging, as the bootstrap
# test does. With continuous or count items, `normal` is list(n_item,
# variances, covariances, n_count) and `responses` the values (items x
# observations, doubles: the categorical codes, 0 for missing, then the
# continuous values and the counts, NA for missing), read in place of the
# codes; `n_outcomes` ends in the continuous items' rows (see
# fitter_outcomes()) and a 1 per count item. The routine then draws every start itself (k-means++
# means), from `seed`; `initial_prob` only gives the starts' size.
native_fit <- function(features, responses, initial_prob, n_outcomes, nclass,
                       nrep, is_complete, nthread, maxiter, tol, seed,
                       weights = NULL, nlong = 0L, short_iter = 0L,
                       accelerate = FALSE, batch = 0L, abandon = FALSE,
                       normal = NULL) {
  data <- list(codes = responses, features = features,
               n_outcomes = as.integer(n_outcomes),
               weights = if (!is.null(weights)) as.double(weights))
  if (!is.null(normal)) {
    data$codes <- NULL
    data$values <- responses
    data$normal <- normal
  }
  options <- list(nclass = nclass, nrep = nrep,
                  start = as.double(initial_prob), maxiter = maxiter,
                  tol = tol, seed = as.integer(seed), nthread = nthread,
                  accelerate = accelerate, batch = batch,
                  abandon = isTRUE(abandon))
  staging <- if (nlong > 0L) list(nlong = nlong, short_iter = short_iter)
  raw <- call_native(`_Quillon_FitRcpp`, data, options, staging)
  names(raw) <- c("posterior", "prior", "probs", "coef", "loglik_rep",
                  "best_rep", "niter", "best_initial_prob", "restarted",
                  "niter_rep", "finished", "nrep_run", "n_collapsed")
  run <- seq_len(raw$nrep_run)
  raw$loglik_rep <- raw$loglik_rep[run]
  raw$niter_rep <- raw$niter_rep[run]
  status <- raw$finished[run]
  raw$finished <- status == 1L
  raw$abandoned <- status == 2L
  raw
}

# `responses` as design_responses() gives them.
native_posterior <- function(responses, probs, n_outcomes, prior) {
  call_native(`_Quillon_PosteriorRcpp`,
        as.integer(responses), probs, n_outcomes,
        as.vector(prior), ncol(responses), ncol(prior))
}

# The standard errors of `method` ("score", "observed", "sandwich" or
# "design", which reads the bundle's psu and psu_stratum) for the data
# bundle `data` (native_data()) at `estimates`: list(probs, the fitter's
# flat layout; prior, n x nclass; posterior, n x nclass, read by "score"
# alone), at the smoothed probabilities with `smooth`. Gives `share` and
# `probs` (the errors, in the fitter's layout), `vcov` (the covariance of
# the prior parameters: the coefficients with covariates; without them
# zeros for "score", the log share ratios' otherwise), `information` and
# `covariance` (those of all free parameters, in the order of
# parameter_table(); NULL for "score") and `estimates`, the covariance of
# the shares, the probabilities and the prior parameters together, whose
# diagonal holds the squares of the errors.
native_standard_errors <- function(data, estimates, method, smooth) {
  call_native(`_Quillon_ErrorsRcpp`, data, estimates,
              list(method = method, smooth = smooth))
}

# The table of complete answer patterns (one column per item, then the
# observed and the expected count, both weighted) and the two statistics;
# `weights` holds one positive weight per row of `codes`, or is NULL for all
# 1. With `saturated`, also the saturated model of every row under missing
# at random, fitted by EM from the model's pattern probabilities: its
# log-likelihood, the model's on the same rows, their total weight (rows
# with no answer left out), and EM's iterations and whether it settled; NA
# without. Where patterns are sparse the saturated likelihood is nearly flat
# around its maximum and EM creeps towards it: stopping at gains below 1e-8
# leaves G-squared (MAR) within about 1e-4 of the limit after hundreds of
# iterations, where 1e-10 takes thousands for digits nobody reads.
native_goodness_fit <- function(codes, share, probs, n_outcomes,
                                weights = NULL, saturated = FALSE,
                                maxiter = 10000, tol = 1e-8) {
  if (anyNA(codes)) {
    codes[is.na(codes)] <- 0L
  }
  storage.mode(codes) <- "integer"
  data <- list(responses = codes, features = matrix(1, nrow(codes), 1L),
               n_outcomes = as.integer(n_outcomes),
               weights = if (!is.null(weights)) as.double(weights))
  call_native(`_Quillon_GoodnessFitDataRcpp`, data,
              list(share = as.double(share), probs = as.double(probs)),
              list(saturated = saturated, maxiter = maxiter, tol = tol))
}

# Identical columns of `responses` (raw or integer) together with the rows
# of `features` (double) as patterns: list(first, group), the first row of
# each pattern and each row's pattern, the patterns in the order of their
# first rows; NULL when there are more than `max_patterns`.
native_row_patterns <- function(responses, features, max_patterns) {
  raw <- call_native(`_Quillon_RowPatternsRcpp`, responses, features,
                     max_patterns)
  if (!is.null(raw)) {
    names(raw) <- c("first", "group")
  }
  raw
}

# x[, ord] with `dimnames`, made by changing `x` itself: only for a matrix
# that nothing else refers to, such as the posterior a fitter has just
# returned, which R's own indexing (or even setting its dimnames) would
# copy whole.
arrange_in_place <- function(x, ord, dimnames) {
  invisible(call_native(`_Quillon_ArrangeColumnsRcpp`, x, as.integer(ord),
                        dimnames))
}

# The third step of lca_step3(): `rows` are the rows of `posterior` it uses
# (from 1), `features` their design matrix, `y` their distal outcome
# (numbers, or category codes from 1; numeric(0) for none). `error` is the
# classification error matrix, `coef` and `coef_vcov` the logit
# coefficients (n_feature x (nclass - 1)) and their covariance, `share` and
# `share_vcov` the class shares, `outcome` and `outcome_vcov` the distal
# estimates (a row per class: mean and variance, or a probability per
# category) and the covariance of their column-major vector, `wald` and
# `wald_df` the test of equal means or probabilities across classes.
native_three_step <- function(posterior, rows, features, y, method,
                              assignment, distal, n_category, tol, maxiter) {
  raw <- call_native(`_Quillon_ThreeStepRcpp`,
               posterior, as.double(rows), features, as.double(y),
               match(method, c("ML", "BCH")) - 1L,
               match(assignment, c("modal", "proportional")) - 1L,
               match(distal, c("none", "normal", "categorical")) - 1L,
               n_category, tol, maxiter)
  names(raw) <- c("error", "coef", "coef_vcov", "share", "share_vcov",
                  "outcome", "outcome_vcov", "loglik", "niter", "converged",
                  "wald", "wald_df")
  raw
}

# The Wald statistic that the first `n_compare` columns of `estimates` (a
# row per class) are equal in every class, from the covariance of their
# column-major vector; NaN where it cannot be computed.
native_equality_test <- function(estimates, vcov, n_compare) {
  call_native(`_Quillon_EqualityTestRcpp`, estimates, vcov, n_compare)
}

# The bootstrap likelihood ratio test: `data` the data bundle
# (native_data(); `weights` the frequencies with `options$sampler` =
# "counts", otherwise NULL), `models` list(prior_null, probs_null,
# probs_alt) (prior_null the null model's class shares for "plain", each
# row's class prior, n x classes, otherwise; probs in the fitters' flat
# layout), `options` list(sampler ("plain", "design" or "counts"), nboot,
# nrep, maxiter, tol, seed, nthread, accelerate) and `staging`, NULL or
# list(nlong, short_iter), nlong = 0 for one stage as in native_fit(). One
# statistic per sample, with the attribute "unconverged" (1 where the null
# refit's kept start stopped at maxiter, 2 the alternative's, 3 both).
native_bootstrap_test <- function(data, models, options, staging = NULL) {
  options$seed <- as.integer(options$seed)
  call_native(`_Quillon_BootstrapTestRcpp`, data, models, options, staging)
}

# One sample of a table of counts from a model without covariates, drawn as
# the bootstrap test with sampler "counts" draws each of its samples, as
# counts of patterns: `responses` as observation_major() makes them (0 for
# a missing answer, kept in the sample), `freq` the people of each row,
# `seed` the values of its generator's seed sequence. list(patterns (one
# row per distinct pattern, 0 where missing), counts).
native_count_sample <- function(responses, share, probs, n_outcomes, freq,
                                seed) {
  codes <- t(responses)
  storage.mode(codes) <- "integer"
  codes[codes < 1L] <- 0L
  data <- list(responses = codes, features = matrix(1, nrow(codes), 1L),
               n_outcomes = as.integer(n_outcomes), weights = as.double(freq))
  prior <- matrix(as.double(share), nrow(codes), length(share), byrow = TRUE)
  call_native(`_Quillon_BootstrapTestRcpp`, data,
              list(prior_null = prior, probs_null = as.double(probs)),
              list(sampler = "counts", seed = as.integer(seed),
                   output = "sample"),
              NULL)
}

# How many items each row answered, as Reduce(`+`, lapply(answers,
# function(x) !is.na(x))) counts them, made natively without a logical
# vector per item; NULL when every answer was given. `answers`: one vector
# per item, integer (factor codes included), logical, double or character.
native_answer_counts <- function(answers) {
  call_native(`_Quillon_AnswerCountsRcpp`, answers)
}

# The posterior and prior of every row from those of its pattern, in one
# pass: list(posterior, prior), each x[group, ord] with `dimnames` (`group`
# each row's pattern).
spread_columns <- function(posterior, prior, ord, dimnames, group) {
  call_native(`_Quillon_SpreadColumnsRcpp`, posterior, prior,
              as.integer(ord), group, dimnames)
}

# The multilevel fit (src/multilevel, through the fit routine): `responses`
# as design_responses() gives them, `group` every person's group (codes
# from 0, each used), `weights` NULL or frequency weights, `settings`
# list(nrep, maxiter, tol, nthread), `start` NULL or the parameters of the
# first start in the native layout (answer probabilities, a column per
# class; P(x | m), a column per group class, or with covariates the logit's
# coefficients; the group class shares), `features` the intercept column
# and any person covariates, `group_features` NULL or a row per group (the
# intercept column and the group covariates of the group class shares). Gives
# the kept start's `parameters` (that layout), `group_posterior` (groups x
# group classes), `posterior` (people x classes), every start's log-likelihood
# and iterations, the kept one (`best_rep`, from 1), its `loglik`, `niter`,
# and whether it `converged`.
native_multilevel <- function(responses, n_outcomes, group, weights, nclass,
                              ncluster, settings, seed, start = NULL,
                              features = matrix(1, ncol(responses), 1L),
                              group_features = NULL) {
  data <- list(codes = responses, features = features,
               n_outcomes = as.integer(n_outcomes),
               weights = if (!is.null(weights)) as.double(weights),
               group = as.integer(group), group_features = group_features)
  options <- list(nclass = nclass, ncluster = ncluster, nrep = settings$nrep,
                  maxiter = settings$maxiter, tol = settings$tol,
                  seed = as.integer(seed), nthread = settings$nthread,
                  start = if (!is.null(start)) as.double(start))
  call_native(`_Quillon_FitRcpp`, data, options, NULL)
}
