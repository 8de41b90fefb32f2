# The functions that read a fitted model, for fits with continuous and
# count items: the bivariate residuals of their categorical pairs, the
# refusal of the pattern goodness of fit, the bootstrap and Lo-Mendell-Rubin
# tests of the number of classes, the corrected errors of the three-step
# analysis, and the class order. Each is reached from its function's
# dispatch line; what is common to every fit stays there.

# lca_bvr() of a mixed fit: the residuals are those of the pairs of
# categorical items, whose two-way tables are finite, computed as for any
# fit from the prior and the answer probabilities (the densities of the
# other items sum out of a pair's expected table). It needs two of them.
check_mixed_bvr <- function(fit) {
  n_item <- length(fit$design$items)
  if (n_item < 2L) {
    abort_input(c("{.arg fit} has {n_item} categorical item{?s}: bivariate residuals compare the two-way tables of pairs of categorical items, and a continuous or count item has no finite table.",
                  i = "Judge the fit of such items by {.fn lca_compare} (BIC) and {.fn lca_blrt} instead."))
  }
  invisible(fit)
}

# lca_gof() of a mixed fit: the statistics compare the counts of every
# answer pattern with the model's, and a continuous or count item has no
# finite set of patterns (nearly every person has a pattern of their own),
# so they are not defined, whatever the categorical items.
refuse_mixed_gof <- function(fit) {
  kinds <- c(if (length(fit$design$continuous) > 0L) "continuous",
             if (length(fit$design$count) > 0L) "count")
  kinds <- paste(kinds, collapse = " and ")
  abort_input(c("The goodness of fit by answer patterns is not defined for a fit with {kinds} items: their values have no finite table of patterns whose counts the model could be held against.",
                i = "Look at the pairs of categorical items with {.fn lca_bvr}, compare numbers of classes by BIC with {.fn lca_compare} and test them with {.fn lca_blrt}."))
}

# Refuses two fits that a likelihood ratio cannot compare as one mixed
# model of fewer and more classes: the items must be the same, of the same
# kinds, with the same values row by row, and the continuous items must
# have the same structure (a model whose variances or covariances are
# constrained otherwise is not nested in the larger one). The categorical
# answers and weights are checked by check_same_answers().
check_same_mixed <- function(fit_null, fit_alt) {
  if (is_continuous_fit(fit_null) != is_continuous_fit(fit_alt)) {
    abort_input("{.arg fit_null} and {.arg fit_alt} must have the same items of the same kinds, but only one of them has continuous or count items.")
  }
  a <- fit_null$design
  b <- fit_alt$design
  if (!identical(a$continuous, b$continuous) || !identical(a$count, b$count)) {
    abort_input("{.arg fit_null} and {.arg fit_alt} must have the same continuous ({.arg continuous}) and count ({.arg count}) items.")
  }
  same_values <- function(x, y) {
    identical(is.null(x), is.null(y)) &&
      (is.null(x) || identical(unname(x), unname(y)))
  }
  if (!same_values(a$values, b$values) || !same_values(a$counts, b$counts)) {
    abort_input("{.arg fit_null} and {.arg fit_alt} must be fitted to the same continuous and count values row by row.")
  }
  structure <- c("variances", "covariances")
  if (!identical(fit_null$structure[structure], fit_alt$structure[structure])) {
    null <- fit_null$structure[["mclust"]]
    alt <- fit_alt$structure[["mclust"]]
    abort_input(c("{.arg fit_null} ({null}) and {.arg fit_alt} ({alt}) must have the same {.arg variances} and {.arg covariances}: otherwise the smaller model is not the larger one with fewer classes, and their likelihood ratio tests more than the number of classes.",
                  i = "Refit one of them with the other's structure, or compare them by BIC with {.fn lca_compare}."))
  }
  invisible()
}

# lca_blrt() of two mixed fits: the statistic's distribution is simulated
# by samples drawn from the smaller fit as simulate() draws them (each
# person keeping the covariates and the missing values of the data), and
# both models refitted to each by the native fit lca() runs. Samples go in
# blocks of 16, a task each on the future plan, with the seeds of
# bootstrap_blocks(); within a block every sample has a seed of its own
# drawn from the block's, so a sample depends on `seed` alone, never on
# the plan or the threads. The object, its print and the sequential stop
# are those of the categorical test (lca_blrt()); these are the refits'
# settings.
mixed_refit_settings <- function(stages, control, nthread) {
  # As lca() makes them (see fit_settings()): random starts drawn from the
  # data by the item kinds, in one stage or two.
  list(nrep = stages[[1L]], nlong = stages[[2L]], batched = FALSE,
       maxiter = control$maxiter, tol = control$tol,
       short_iter = as.integer(control$short_iter), abandon = stages[[2L]] == 0L,
       nthread = nthread, accelerate = control$accelerate)
}

# The task of one block of samples of a mixed test. It carries to a worker
# only the smaller model's estimates, the part of the design the samples
# keep (covariates, which values are missing, the structure of the
# continuous items) and the settings. A row of frequency weight w is w
# people, each drawn on their own, and the refits are unweighted fits of
# those people: the log-likelihood of the fit with weights is theirs.
mixed_block_runner <- function(fit_null, nclass_alt, settings) {
  design <- fit_null$design
  w <- fit_null$weights$w
  rows <- if (!is.null(w)) rep.int(seq_len(design$nobs), w)
  pick <- function(x, by_row = TRUE) {
    if (is.null(rows) || is.null(x)) x
    else if (by_row) x[rows, , drop = FALSE] else x[, rows, drop = FALSE]
  }
  responses <- pick(design$responses, by_row = FALSE)
  storage.mode(responses) <- "integer"
  keep <- list(responses = responses,
               values = pick(design$values), counts = pick(design$counts),
               features = pick(design$features), scaling = design$scaling,
               continuous = design$continuous, count = design$count,
               variances = design$variances,
               covariances = design$covariances,
               n_outcomes = design$n_outcomes)
  model <- list(prior = pick(unname(fit_null$prior)),
                probs = fit_null$probs, means = fit_null$means,
                variances = fit_null$variances,
                covariances = fit_null$covariances, rates = fit_null$rates,
                design = keep[c("continuous", "count")])
  nclass <- c(fit_null$nclass, nclass_alt)
  function(block) {
    seeds <- with_seed(block$seed,
                       sample.int(max_seed, block$size, replace = TRUE))
    out <- vapply(seeds, function(seed) {
      mixed_boot_sample(model, keep, nclass, settings, seed)
    }, numeric(2L))
    structure(out[1L, ], unconverged = as.integer(out[2L, ]))
  }
}

# One bootstrap sample of a mixed test, from its seed: the sample drawn
# from the smaller model, then the seeds of its two refits, all from one
# generator; gives the statistic and the code of the refits that stopped
# at maxiter (1 the smaller, 2 the larger, 3 both).
mixed_boot_sample <- function(model, design, nclass, settings, seed) {
  drawn <- with_seed(seed, {
    sample <- mixed_draw(model, design)
    list(sample = sample, seeds = sample.int(max_seed, 2L, replace = TRUE))
  })
  refits <- lapply(1:2, function(i) {
    starts <- list(probs = numeric(settings$nrep * nclass[[i]] *
                                     sum(fitter_outcomes(drawn$sample))),
                   seed = drawn$seeds[[i]])
    fitted <- mixed_run(drawn$sample, NULL, nclass[[i]], starts, settings)
    c(fitted$loglik, fitted$runs$niter >= settings$maxiter)
  })
  c(2 * (refits[[2L]][[1L]] - refits[[1L]][[1L]]),
    refits[[1L]][[2L]] + 2 * refits[[2L]][[2L]])
}

# The design of one sample drawn from `model` (the smaller fit's estimates)
# by simulate()'s draws, in its order (so the sample is simulate()'s with
# the same seed): each person's class from their prior, every answer from
# that class's probabilities, the continuous and count values by
# continuous_draws(); then a value missing in the data is made missing in
# the sample.
mixed_draw <- function(model, design) {
  membership <- draw_categories(model$prior)
  responses <- design$responses
  for (j in seq_along(model$probs)) {
    drawn <- draw_categories(model$probs[[j]][membership, , drop = FALSE])
    responses[j, ] <- ifelse(responses[j, ] > 0L, drawn, 0L)
  }
  design$responses <- responses
  drawn <- drawn_values(model, membership, design, design$values,
                        design$counts)
  design$values <- drawn$values
  if (!is.null(design$counts)) {
    design$counts <- drawn$counts
  }
  design
}

# The continuous and count values of people of the classes `membership`,
# drawn from `model` by continuous_draws() (simulate()'s draws), of the
# items `design` names: list(values, counts), a value missing in the
# data's `values` or `counts` (a row per person) missing too, no counts
# where `counts` is NULL.
drawn_values <- function(model, membership, design, values, counts) {
  drawn <- continuous_draws(model, data.frame(row.names = seq_along(membership)),
                            membership)
  blanked <- function(items, data) {
    out <- as.matrix(drawn[items]) + 0
    out[is.na(data)] <- NA
    dimnames(out) <- list(NULL, items)
    out
  }
  list(values = blanked(design$continuous, values),
       counts = if (!is.null(counts)) blanked(design$count, counts))
}

# The errors of lca_step3(se = "corrected") for a mixed measurement model:
# J V1 J' added as for categorical items (see add_step1_uncertainty()),
# with V1 the inverse of the observed information of the mixed
# log-likelihood in the parametrisation of its standard errors (see
# mixed_parameters()) and J the derivative of the third step's estimates in
# those parameters, by central differences of the posterior they give.
# Probabilities and shares on the boundary are held fixed (the
# probabilities by mixed_parameters(), which leaves them out of theta).
add_mixed_step1_uncertainty <- function(raw, fit, third_step, model) {
  par <- mixed_parameters(fit)
  theta <- par$theta
  keep <- is.finite(theta) & !mixed_boundary(fit, par)
  used <- mixed_rows(fit)
  information <- tryCatch(
    mixed_derivatives(fit, par, used$rows, used$w)$information[keep, keep,
                                                                 drop = FALSE],
    error = function(e) NULL)
  v1 <- if (!is.null(information) && all(is.finite(information))) {
    tryCatch(solve(information), error = function(e) NULL)
  }
  if (is.null(v1) || any(diag(v1) <= 0)) {
    warn_quillon("The standard errors could not be corrected for the uncertainty of the measurement model: its information matrix is singular. They treat it as known.",
                 kind = "standard_error")
    return(raw)
  }
  estimates <- function(r) c(as.vector(r$coef), r$share, as.vector(r$outcome))
  h <- 1e-4 * par$scale
  jacobian <- vapply(which(keep), function(j) {
    up <- replace(theta, j, theta[[j]] + h[[j]])
    down <- replace(theta, j, theta[[j]] - h[[j]])
    (estimates(third_step(mixed_posterior_at(fit, par$unpack(up)))) -
       estimates(third_step(mixed_posterior_at(fit, par$unpack(down))))) /
      (2 * h[[j]])
  }, estimates(raw))
  add_step1_covariance(raw, jacobian %*% v1 %*% t(jacobian), model)
}

# Which parameters of mixed_parameters() `par` belong to a share, when one
# lies within 1e-8 of 0: their log ratios are (nearly) infinite and the
# likelihood flat in them, so they are held fixed. Answer probabilities on
# the boundary are held by mixed_parameters() itself, which leaves them
# out of theta.
mixed_boundary <- function(fit, par = mixed_parameters(fit)) {
  share <- rep(any(fit$share < 1e-8), fit$nclass - 1L)
  c(share, logical(length(par$theta) - length(share)))
}

# The posterior of every row of a fit without covariates at the
# estimates `par` (as mixed_parameters()'s unpack() gives them).
mixed_posterior_at <- function(fit, par) {
  # Without covariates the prior's parameters are the log share ratios.
  eta <- c(0, as.vector(par$coef))
  share <- exp(eta - max(eta)) / sum(exp(eta - max(eta)))
  moved <- fit
  moved$share <- stats::setNames(share, names(fit$share))
  moved$probs <- stats::setNames(par$probs, names(fit$probs))
  moved$means[] <- par$means
  moved$variances[] <- par$variances
  if (has_covariances(fit)) {
    named <- lapply(par$covariances, function(sigma) {
      dimnames(sigma) <- dimnames(class_covariance(fit, 1L))
      sigma
    })
    moved$covariances <- if (is.list(fit$covariances)) {
      stats::setNames(named, names(fit$covariances))
    } else {
      named[[1L]]
    }
  }
  if (!is.null(fit$rates)) {
    moved$rates[] <- par$rates
  }
  design <- fit$design
  prior <- matrix(share, design$nobs, fit$nclass, byrow = TRUE)
  mixed_posterior(moved, design$responses, design$values, prior,
                  design$counts)
}

# Refuses data for lca_step3() whose rows `used` do not hold the values the
# mixed model was fitted to in the continuous and count items it has
# columns for (the categorical ones are checked by check_step3_answers()).
check_step3_values <- function(fit, data, used) {
  design <- fit$design
  items <- intersect(c(design$continuous, design$count), names(data))
  kept <- cbind(design$values, design$counts)
  same <- vapply(items, function(item) {
    x <- data[[item]][used]
    is.numeric(x) && identical(is.na(x), is.na(kept[, item])) &&
      isTRUE(all.equal(as.double(x[!is.na(x)]),
                       unname(kept[!is.na(x), item])))
  }, NA)
  if (!all(same)) {
    which <- paste0("`", items[!same], "`", collapse = ", ")
    abort_input(c("{.arg data} does not hold the values the model was fitted to in its item column(s) {which}: its rows are not the fit's people, in the fit's order.",
                  i = "Give the data frame the model was fitted to, or one row per observation it used, in the same order."))
  }
  invisible()
}

# reorder() of a mixed fit, after permute_classes() has moved what every
# fit has: the means, variances, rates and per-class covariance matrices
# (a shared one stays), with their standard errors.
permute_mixed <- function(fit, order) {
  classes <- class_labels(fit$nclass)
  move <- function(m) permute_rows(m, order)
  move_list <- function(x) {
    if (is.list(x)) stats::setNames(x[order], classes) else x
  }
  for (part in c("means", "variances", "rates")) {
    if (!is.null(fit[[part]])) {
      fit[[part]] <- move(fit[[part]])
    }
    if (!is.null(fit$se[[part]])) {
      fit$se[[part]] <- move(fit$se[[part]])
    }
  }
  if (is.list(fit$covariances)) {
    fit$covariances <- move_list(fit$covariances)
  }
  if (!is.null(fit$se$covariances)) {
    fit$se$covariances <- move_list(fit$se$covariances)
  }
  fit
}

# The help of the functions above on continuous and count items, merged
# into their pages.

#' @rdname lca_bvr
#' @section Continuous and count items:
#' With continuous (`continuous` in [lca()]) or count (`count`) items, the
#' residuals are those of the pairs of categorical items, by the formula
#' above: the densities of the other items integrate to 1 out of a pair's
#' expected table, and the prior is the fit's (the class shares, or the
#' multinomial logit of the covariates). Pairs with a continuous or count
#' item are not given: their values have no finite two-way table to hold
#' against the model. Judge such items by their class means and rates, and
#' the number of classes by [lca_compare()] and [lca_blrt()]. A fit with
#' fewer than two categorical items is refused (`quillon_error_input`).
#' @name lca_bvr
NULL

#' @rdname lca_gof
#' @section Continuous and count items:
#' The statistics are defined for categorical items only, whose answer
#' patterns are finite, each with a count to hold against the model's. A fit
#' with continuous (`continuous` in [lca()]) or count (`count`) items has no
#' finite table of patterns (nearly every person's values are a pattern of
#' their own), so G-squared, chi-squared and their bootstrap are not defined
#' for it, whatever its categorical items: `lca_gof()` stops with an error of
#' class `quillon_error_input` that says so. For such fits, look at the
#' pairs of categorical items with [lca_bvr()], compare numbers of classes
#' by BIC with [lca_compare()], and test them with [lca_blrt()] or
#' [lca_lmr()].
#' @name lca_gof
NULL

#' @rdname lca_lmr
#' @section Continuous and count items:
#' Fits with continuous (`continuous` in [lca()]) or count (`count`) items
#' are tested the same way (Lo, Mendell and Rubin derived the test for normal
#' mixtures). The two fits must have the same items of the same kinds, with
#' the same values and the same `variances` and `covariances`, so that the
#' smaller model is the larger one with fewer classes; \eqn{d} counts every
#' free parameter, the means, variances, covariances and rates included.
#' @name lca_lmr
NULL

#' @rdname lca_blrt
#' @section Continuous and count items:
#' Fits with continuous (`continuous` in [lca()]) or count (`count`) items
#' are tested the same way, given two fits of the same items of the same
#' kinds, with the same values and the same `variances` and `covariances`
#' (otherwise the smaller model is not nested in the larger one). Each
#' sample is drawn from `fit_null` as `simulate()` draws: each person's class
#' from their prior (the class shares, or with covariates the multinomial
#' logit of their covariates), their answers from that class's
#' probabilities, their continuous values from its normal distribution (with
#' its covariance matrix where the fit has one) and their counts from its
#' Poisson rates; a value missing in the data is missing in the sample
#' (the sample is `simulate(fit_null, seed = s)[[1]]` for its seed
#' `s`, with the data's missing values made missing). With
#' frequency weights a row of weight w is w people, each drawn on their own,
#' and the refits are fits of those people, whose log-likelihood is the
#' weighted fit's.
#'
#' Both models are refitted to every sample by the fit that [lca()] runs,
#' from random starts drawn from the sample's values as lca()'s are (there
#' is no start from the fitted estimates): `nrep` starts in one stage, those
#' that cannot win abandoned as in lca(), or with two numbers all of them
#' `short_iter` iterations and the best on to convergence. The refits take
#' SQUAREM steps as lca()'s do (`accelerate`; those with covariates plain EM
#' steps), and the smaller model's get as many starts as the larger's, so
#' `careful` does not apply. Give the refits at least the starts the two
#' fits had.
#'
#' Seeds: each block of 16 samples has its seed from `seed`, as above; R's
#' generator seeded with it gives one seed per sample of the block
#' (`sample.int(.Machine$integer.max, 16, replace = TRUE)`), and the
#' generator seeded with a sample's seed draws the sample and then the seeds
#' of its two refits. The result therefore depends on `seed` alone, not on
#' the plan, its workers or `nthread`, and the first samples are the same
#' for any larger `nboot`. Stopping early works as for categorical items.
#' @name lca_blrt
NULL

#' @rdname lca_step3
#' @section Continuous and count items:
#' The measurement model may have continuous (`continuous` in [lca()]) or
#' count (`count`) items, a latent profile model among them: the third step
#' reads its posterior alone, from which the classification error matrix is
#' computed as in the section Classification error. With
#' `se = "corrected"` (see the section Standard errors), \eqn{V_1} is the inverse of
#' the observed information of the mixed log-likelihood (by finite
#' differences, in the parameters of its standard errors: log share ratios,
#' log answer-probability ratios, means, log variances or the Cholesky
#' factors of the covariance matrices, log rates), and \eqn{J} the
#' derivative of the third step's estimates in those parameters, through the
#' posterior they give. `data` that holds a continuous or count item of the
#' fit must hold the fit's values in it.
#' @name lca_step3
NULL

#' @rdname reorder.lca
#' @section Continuous and count items:
#' For fits with continuous (`continuous` in [lca()]) or count (`count`)
#' items the class means, variances and rates follow too, with their
#' standard errors, and so do the covariance matrices of a fit with one per
#' class (`covariances = "varying"`); a matrix shared by the classes stays
#' as it is.
#' @name reorder.lca
NULL
