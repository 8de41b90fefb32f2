# The fit stage of lca(): the native EM driver run on the rows and patterns
# it needs, and its flat result turned into the estimates in class order.

# Runs every start (see fit_settings() for `settings`, lca_starts() for
# `starts`) on the design's rows of positive weight. Rows of weight 0 take
# no part in the fit; their posterior is computed from the estimates
# afterwards (lca_estimates()). Rows that repeat an answer pattern (and
# covariate values) are fitted once, weighted by their count: the same fit,
# with less work. Returns the native result `raw`, the runs' record `runs`
# (every start's log-likelihood, iterations and whether it finished, the
# kept start `best`, its iterations and whether the driver restarted), the
# kept `loglik`, `fitted_rows` (NULL when every row was fitted), `patterns`
# (NULL when the rows were fitted one by one), `fit_weights` (of the rows or
# patterns fitted, NULL unweighted), `is_large` (see collect_large()) and
# `weight_total`, the sum of the rows' weights (NULL unweighted).
lca_run <- function(design, weights, is_complete, nclass, starts, settings) {
  responses <- design$responses
  fitted_rows <- if (!is.null(weights) && any(weights$w == 0)) {
    weights$w > 0
  }
  features <- scale_features(design$features, design$scaling)
  if (!is.null(fitted_rows)) {
    responses <- responses[, fitted_rows, drop = FALSE]
    is_complete <- !any(responses == 0L)
    features <- features[fitted_rows, , drop = FALSE]
  }
  is_large <- is_large_fit(ncol(responses), nclass)
  collect_large(is_large)
  fit_weights <- if (!is.null(weights)) weights$w[weights$w > 0]
  patterns <- row_patterns(responses, features)
  if (!is.null(patterns)) {
    responses <- responses[, patterns$first, drop = FALSE]
    features <- features[patterns$first, , drop = FALSE]
    fit_weights <- pattern_weights(patterns, fit_weights)
  }
  raw <- native_fit(features, responses, starts$probs,
                    design$n_outcomes, nclass, settings$nrep, is_complete,
                    settings$nthread, settings$maxiter, settings$tol,
                    starts$seed, weights = fit_weights,
                    nlong = settings$nlong, short_iter = settings$short_iter,
                    accelerate = settings$accelerate,
                    batch = if (settings$batched) starts_batch else 0L,
                    abandon = isTRUE(settings$abandon))
  rm(responses, features)
  runs <- fit_runs(raw)
  loglik <- raw$loglik_rep[runs$best]
  list(raw = raw, runs = runs, loglik = loglik, fitted_rows = fitted_rows,
       patterns = patterns, fit_weights = fit_weights, is_large = is_large,
       weight_total = if (!is.null(weights)) sum(weights$w))
}

# Every repetition's record from the native fit's result, with the kept
# one's index; a fit where no repetition reached a finite log-likelihood is
# an error.
fit_runs <- function(raw) {
  best <- as.integer(raw$best_rep)
  loglik <- raw$loglik_rep[best]
  if (length(loglik) != 1L || !is.finite(loglik)) {
    abort_quillon("No repetition reached a finite log-likelihood; try more repetitions ({.arg nrep}).",
                  kind = "computation")
  }
  list(loglik_rep = raw$loglik_rep, niter_rep = raw$niter_rep,
       finished = raw$finished, abandoned = raw$abandoned,
       best = best, niter = raw$niter, restarted = raw$restarted)
}

# Large arrays are let go before the next ones are made; for a large fit
# (n x nclass doubles of 32 MiB or more) the memory is collected in
# between, so that the peak stays that of the fit itself.
is_large_fit <- function(n, nclass) {
  as.numeric(n) * nclass * 8 >= 2^25
}

collect_large <- function(is_large) {
  if (is_large) invisible(gc(verbose = FALSE))
}

# The estimates stage: the result of lca_run() (`fitted`) as the estimates
# new_lca() takes, classes in order by decreasing share (or matched to
# `start`, one block of the fitter's layout), the posterior and prior
# spread back from patterns to rows and filled in for rows of weight 0, the
# coefficients carried back to the covariates' units, and the rows' grouping
# into patterns (fitted_grouping()).
lca_estimates <- function(design, fitted, start = NULL) {
  raw <- fitted$raw
  fitted_rows <- fitted$fitted_rows
  patterns <- fitted$patterns
  fit_weights <- fitted$fit_weights
  nclass <- ncol(raw$prior)
  collect_large(fitted$is_large)
  grouping <- fitted_grouping(patterns, fitted_rows, fit_weights,
                              fitted$weight_total)
  # The shares from the rows (or patterns) the fitters saw, with their
  # weights.
  share <- if (is.null(fit_weights)) {
    colMeans(raw$prior)
  } else {
    colSums(raw$prior * fit_weights) / sum(fit_weights)
  }
  rm(fit_weights)
  ord <- class_order(share, raw$probs, start)
  names <- list(if (is.null(fitted_rows)) design$rows, class_labels(nclass))
  # The n x nclass results are put in class order (by decreasing share) and
  # named. Spread back from patterns to rows, both are made anew from the
  # patterns' small matrices in one native pass; otherwise the fitters' own
  # matrix is rearranged in place, so that no second copy of it is made (R
  # would copy it: the list the routine returned still counts as referring
  # to it).
  posterior <- raw$posterior
  prior <- raw$prior
  raw[c("posterior", "prior")] <- list(NULL)
  if (!is.null(patterns)) {
    spread <- spread_columns(posterior, prior, ord, names, patterns$group)
    posterior <- spread[[1L]]
    prior <- spread[[2L]]
    rm(spread, patterns)
  } else {
    arrange_in_place(posterior, ord, names)
    arrange_in_place(prior, ord, names)
  }
  collect_large(fitted$is_large)
  if (!is.null(fitted_rows)) {
    prior <- all_rows(prior, fitted_rows, design$rows,
                      unfitted_prior(design, !fitted_rows, raw$coef, share)[
                        , ord, drop = FALSE])
    posterior <- all_rows(posterior, fitted_rows, design$rows,
                          native_posterior(
                            design_responses(design, !fitted_rows),
                            raw$probs, design$n_outcomes,
                            prior[!fitted_rows, order(ord), drop = FALSE])[
                              , ord, drop = FALSE])
  }
  list(posterior = posterior, prior = prior, probs = raw$probs,
       coef = unscale_coef(matrix(raw$coef, ncol(design$features)),
                           design$scaling),
       share = share, ord = ord, loglik = fitted$loglik, patterns = grouping)
}

# The fit's grouping of its rows into answer patterns, as fit_patterns()
# returns it for the rows of positive weight: `rows`, the row of the fit
# that stands for each pattern, and `w`, the patterns' weights (their
# counts of rows, or sums of weights), with `weight_total` (the sum of all
# the rows' weights, NULL unweighted), by which fit_patterns() tells that
# the fit still has the weights it was grouped with. NULL when the rows were
# fitted one by one, and when there are more than `max_kept_patterns`
# patterns: a row per pattern is kept, so that a fit holds at most some
# 800 KB more however many rows it has (12 KB for the 1,024 patterns of ten
# yes/no items); with more patterns the rows are grouped again when needed.
fitted_grouping <- function(patterns, fitted_rows, fit_weights, weight_total) {
  if (is.null(patterns) || length(patterns$first) > max_kept_patterns) {
    return(NULL)
  }
  first <- patterns$first
  list(rows = if (is.null(fitted_rows)) first else which(fitted_rows)[first],
       w = fit_weights, weight_total = weight_total)
}

max_kept_patterns <- 65536L

# The record of the starts kept in a fit: every start's log-likelihood,
# iterations and whether it ran its course, the kept start and the starts
# that reached it, whether it converged, the `seed` and the settings
# (`control`, with the number of starts run).
lca_record <- function(fit, runs, seed, settings) {
  best <- runs$best
  fit$loglik_rep <- runs$loglik_rep
  fit$niter_rep <- as.integer(runs$niter_rep)
  fit$finished_rep <- runs$finished
  fit$abandoned_rep <- runs$abandoned
  fit$best_rep <- best
  fit$reached_best <- reached_best(fit$loglik_rep, best, fit$finished_rep)
  fit$n_best <- sum(fit$reached_best)
  fit$niter <- as.integer(runs$niter)
  fit$converged <- runs$niter < settings$maxiter
  fit$restarted <- isTRUE(runs$restarted)
  fit$seed <- seed
  nlong <- settings$nlong
  batched <- settings$batched
  fit$control <- list(nrep = length(fit$loglik_rep),
                      maxiter = settings$maxiter, tol = settings$tol,
                      nthread = settings$nthread, nlong = nlong,
                      short_iter = if (nlong > 0L) settings$short_iter,
                      accelerate = settings$accelerate,
                      abandon = isTRUE(settings$abandon),
                      batch = if (batched) starts_batch,
                      nrep_max = if (batched) starts_max)
  fit
}
