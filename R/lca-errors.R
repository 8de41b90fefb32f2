# Standard errors of a fit's shares, answer probabilities and coefficients,
# from the native information routines, with the checks of what they say
# about the fit.

# The standard-error stage of lca(): `fit` (from lca_object()) with the
# standard errors by the method `se` (see resolve_se(); none for FALSE or
# NULL), `se_method` saying which were computed and `smooth`.
lca_errors <- function(fit, se = "observed", smooth = FALSE) {
  se <- resolve_se(se)
  if (!is.null(se)) {
    fit$se <- scaled_standard_errors(fit, smooth, se)
    fit$se_method <- se_method_used(fit, se)
    fit$smooth <- smooth
  }
  fit
}

# `se` of lca() as the name of a method, or NULL (from FALSE or NULL) for
# none. TRUE is the observed information (see the help page for why).
resolve_se <- function(se) {
  methods <- c("observed", "score", "sandwich")
  if (isTRUE(se)) {
    return("observed")
  }
  if (is.null(se) || isFALSE(se)) {
    return(NULL)
  }
  if (!is.character(se) || length(se) != 1L || !(se %in% methods)) {
    refuse("se", 'TRUE, FALSE, "observed", "score" or "sandwich"', se)
  }
  se
}

# With sampling weights the errors are design-based whatever `se` names;
# a method the user named (`se_named`, NULL for TRUE, FALSE or the
# default) is not replaced without a word.
note_design_errors <- function(se_named, weights) {
  se <- se_named
  if (is.null(se) || !identical(weights$type, "sampling")) {
    return(invisible())
  }
  inform_quillon("With sampling weights ({.arg weights}) the standard errors are design-based, whatever {.arg se} says: {.code se = \"{se}\"} is not used (see the section Standard errors of {.fn lca}).",
                 kind = "design_errors")
}

# Estimates of probabilities closer than this to 0 or 1 lie on the boundary
# of the parameter space: their log-ratio parameters are infinite, and the
# usual standard error, which needs an interior maximum, does not apply.
boundary_tolerance <- 1e-8

at_boundary <- function(p) {
  p < boundary_tolerance | p > 1 - boundary_tolerance
}

# Standard errors of the shares, the outcome probabilities and the
# coefficient covariance, by `method` ("observed", "score" or "sandwich");
# with sampling weights always design-based, with frequency weights those of
# the expanded data (see R/weights-se.R).
# With one class there is nothing to mix: the estimates are the answer
# proportions, with their binomial errors. Estimates on the boundary get NA
# errors unless `smooth`. A failure of the native computation becomes a
# warning and NA errors, so a fit is never lost to it. Warns when the
# information shows parameters the data do not identify, and when an error
# exceeds what its probability's range allows.
standard_errors <- function(fit, smooth, method = "observed") {
  design <- fit$design
  nclass <- fit$nclass
  n_coef <- length(fit$coefficients)
  coef_names <- coefficient_names(fit$coefficients)
  na_vcov <- matrix(NA_real_, n_coef, n_coef,
                    dimnames = list(coef_names, coef_names))
  method <- se_method_used(fit, method)
  if (nclass == 1L && !is.null(fit$weights)) {
    errors <- weighted_single_class_errors(fit)
    errors$estimates <- single_class_covariance(fit)
    return(mark_boundary(errors, fit, smooth))
  }
  if (nclass == 1L) {
    answered <- rowSums(design_responses(design) != 0L)
    probs <- Map(function(p, n) sqrt(p * (1 - p) / n), fit$probs, answered)
    errors <- list(share = fit$share * 0, probs = probs,
                   vcov = matrix(numeric(0), 0L, 0L),
                   estimates = single_class_covariance(fit))
    return(mark_boundary(errors, fit, smooth))
  }
  native <- function(compute) {
    tryCatch(compute(), error = function(e) {
      reason <- conditionMessage(e)
      hint <- if (smooth) "" else " (try `smooth = TRUE`)"
      warn_quillon("Standard errors could not be computed: {reason}{hint}",
                   kind = "standard_error")
      NULL
    })
  }
  weighting <- se_weights(fit)
  raw <- native(function() native_errors(fit, smooth, method, weighting))
  # The identification check needs the information at the estimates
  # themselves: at smoothed probabilities the likelihood is no longer flat
  # along a direction the data do not determine.
  at_estimates <- if (method != "score" && !smooth) {
    raw
  } else {
    tryCatch(native_errors(fit, FALSE, "observed", weighting),
             error = function(e) {
               reason <- conditionMessage(e)
               warn_quillon("Whether the data identify every parameter could not be checked: {reason}",
                            kind = "identification")
               NULL
             })
  }
  # An over-parameterised model has been warned about by lca() already, and
  # an unidentified one has absurd errors for that reason alone.
  warned <- excess_parameters(design$n_outcomes, nclass) > 0 ||
    (!is.null(at_estimates) && check_information(at_estimates$information, fit))
  if (is.null(raw)) {
    names <- estimate_names(fit)
    return(list(share = fit$share * NA,
                probs = lapply(fit$probs, function(p) p * NA),
                vcov = na_vcov,
                estimates = matrix(NA_real_, length(names), length(names),
                                   dimnames = list(names, names))))
  }
  # Without covariates the coefficients are the log share ratios, whose
  # covariance closes the estimates' (the score routine's `vcov` is zero).
  vcov <- if (fit$has_covariates) {
    matrix(raw$vcov, n_coef, n_coef)
  } else {
    prior <- nrow(raw$estimates) - n_coef + seq_len(n_coef)
    raw$estimates[prior, prior, drop = FALSE]
  }
  dimnames(vcov) <- list(coef_names, coef_names)
  if (!fit$has_covariates && !smooth) {
    # A share on the boundary makes its log ratio to class 1 infinite.
    ratio <- at_boundary(fit$share[-1L]) | at_boundary(fit$share[1L])
    vcov[ratio, ] <- NA
    vcov[, ratio] <- NA
  }
  errors <- list(share = stats::setNames(raw$share, names(fit$share)),
                 probs = probs_list(raw$probs, design, nclass),
                 vcov = vcov,
                 estimates = tidy_covariance(raw$estimates, fit))
  errors <- mark_boundary(errors, fit, smooth)
  if (!warned) {
    check_error_range(fit, errors, method)
  }
  errors
}

# NA errors for the estimates on the boundary, unless they were taken at
# smoothed probabilities, which are never on it; their rows and columns of
# the estimates' covariance alike.
mark_boundary <- function(errors, fit, smooth) {
  if (smooth) {
    return(errors)
  }
  errors$share[at_boundary(fit$share)] <- NA
  errors$probs <- Map(function(se, p) {
    se[at_boundary(p)] <- NA
    se
  }, errors$probs, fit$probs)
  boundary <- c(at_boundary(fit$share),
                unlist(lapply(fit$probs, function(p) at_boundary(as.vector(t(p))))),
                rep(FALSE, if (fit$has_covariates) length(fit$coefficients) else 0L))
  errors$estimates[boundary, ] <- NA
  errors$estimates[, boundary] <- NA
  errors
}

# The names of the estimates in the order of tidy()'s rows: "<class>:share",
# "<class>:<item>=<answer>" item by item, class by class, and with
# covariates the coefficients' "<class>:<term>" of summary().
estimate_names <- function(fit) {
  classes <- names(fit$share)
  probs <- lapply(names(fit$probs), function(item) {
    p <- fit$probs[[item]]
    paste0(rep(classes, each = ncol(p)), ":", item, "=",
           rep(colnames(p), nrow(p)))
  })
  c(paste0(classes, ":share"), unlist(probs),
    if (fit$has_covariates) coefficient_names(fit$coefficients))
}

# The native routines' covariance of the estimates (the shares, the
# probabilities in the fitter's layout, class by class, then the prior
# parameters) in the order of tidy()'s rows, named. Without covariates the
# prior parameters are the log share ratios, which tidy() leaves out.
tidy_covariance <- function(estimates, fit) {
  nclass <- fit$nclass
  n_outcomes <- fit$design$n_outcomes
  total <- sum(n_outcomes)
  first <- cumsum(c(0L, n_outcomes))[seq_along(n_outcomes)]
  probs <- lapply(seq_along(n_outcomes), function(j) {
    # Answers within classes, as tidy() lists them.
    nclass + outer(seq_len(n_outcomes[j]),
                   (seq_len(nclass) - 1L) * total + first[j], `+`)
  })
  index <- c(seq_len(nclass), unlist(probs))
  if (fit$has_covariates) {
    index <- c(index, nclass * (total + 1L) + seq_along(fit$coefficients))
  }
  out <- matrix(estimates, nrow = sqrt(length(estimates)))[index, index,
                                                           drop = FALSE]
  names <- estimate_names(fit)
  dimnames(out) <- list(names, names)
  out
}

# The covariance of a one-class fit's estimates, in tidy()'s order: the
# share is 1 and does not vary; each item's answer shares are multinomial,
# (diag(p) - p p') / n with n the (weighted) count of rows that answered it,
# and the model makes the items independent. With sampling weights, the
# design-based covariance of all the ratios sum w y / sum w together, as
# weighted_single_class_errors() gives their variances.
single_class_covariance <- function(fit) {
  names <- estimate_names(fit)
  codes <- design_codes(fit$design)
  w <- if (is.null(fit$weights)) rep(1, nrow(codes)) else fit$weights$w
  out <- matrix(0, length(names), length(names),
                dimnames = list(names, names))
  if (!is.null(fit$weights) && fit$weights$type == "sampling") {
    scores <- Map(function(p, j) {
      answered <- !is.na(codes[, j])
      indicator <- outer(codes[, j], seq_along(p), `==`)
      indicator[!answered, ] <- 0
      w * answered * sweep(indicator, 2L, as.vector(p)) / sum(w[answered])
    }, fit$probs, seq_along(fit$probs))
    probs <- seq_along(names)[-1L]
    out[probs, probs] <- design_score_covariance(do.call(cbind, scores),
                                                 sampling_units(fit$weights))
    return(out)
  }
  at <- 1L
  for (j in seq_along(fit$probs)) {
    p <- as.vector(fit$probs[[j]])
    block <- at + seq_along(p)
    n <- sum(w[!is.na(codes[, j])])
    out[block, block] <- (diag(p, length(p)) - tcrossprod(p)) / n
    at <- at + length(p)
  }
  out
}

# The largest standard deviation of any estimate confined to [0, 1] with
# mean p is sqrt(p (1 - p)) (it is reached by an estimate that is 0 or 1),
# so a larger standard error of a share or probability is impossible for
# its estimator, and points to an information matrix that is nearly
# singular. Estimates on the boundary are left out: their errors, if any,
# are those of smoothed probabilities. Returns the labels of such estimates.
errors_beyond_range <- function(estimate, error, label) {
  beyond <- !is.na(error) & !at_boundary(estimate) &
    error > sqrt(pmax(estimate * (1 - estimate), 0))
  label[beyond]
}

check_error_range <- function(fit, errors, method) {
  beyond <- c(
    errors_beyond_range(fit$share, errors$share,
                        sprintf("share of class %s", names(fit$share))),
    unlist(Map(function(p, se, item) {
      errors_beyond_range(p, se, sprintf("P(%s = %s | class %s)", item,
                                         colnames(p)[col(p)],
                                         rownames(p)[row(p)]))
    }, fit$probs, errors$probs, names(fit$probs)), use.names = FALSE))
  if (length(beyond) == 0L) {
    return(invisible())
  }
  advice <- if (method == "observed") {
    "The likelihood is nearly flat there, so these data barely determine those estimates (often a probability creeping towards 0 or 1, or more classes than the data support): fit fewer classes or use more items."
  } else {
    if (method == "score") {
    "The outer-product (score) estimate of the information is nearly singular; use `se = \"observed\"`."
  } else if (method == "design") {
    "Either these data barely identify the model (fit fewer classes or use more items) or the design has too few sampling units for the number of parameters (check `cluster` and `strata`)."
  } else {
    "Compare with `se = \"observed\"`; if those are as large, these data barely identify the model: fit fewer classes or use more items."
  }
  }
  count <- length(beyond)
  examples <- paste(beyond[seq_len(min(3L, length(beyond)))], collapse = ", ")
  more <- if (length(beyond) > 3L) ", ..." else ""
  warn_quillon("{count} standard error(s) exceed sqrt(p (1 - p)), the most that an estimate p confined to [0, 1] can vary ({examples}{more}). {advice}",
               kind = "standard_error")
  invisible()
}

# "class:term" names in the coefficient order of the fitter: class by
# class, covariate by covariate.
coefficient_names <- function(coef) {
  if (length(coef) == 0L) {
    return(character(0))
  }
  paste0(rep(colnames(coef), each = nrow(coef)), ":", rownames(coef))
}

# Standard errors computed on the design the fitter saw, the coefficient
# covariance carried back to the covariates' units as the coefficients are.
scaled_standard_errors <- function(fit, smooth, method = "observed") {
  scaling <- fit$design$scaling
  if (!fit$has_covariates || is.null(scaling)) {
    return(standard_errors(fit, smooth, method))
  }
  scaled <- fit
  scaled$design$features <- scale_features(fit$design$features, scaling)
  se <- standard_errors(scaled, smooth, method)
  se$vcov <- unscale_vcov(se$vcov, scaling)
  coef <- nrow(se$estimates) - rev(seq_along(fit$coefficients)) + 1L
  se$estimates <- map_block(se$estimates, coef,
                            kronecker(diag(fit$nclass - 1L),
                                      coef_transform(scaling)))
  se
}

# `vcov` with the linear map A applied to its entries `index`: A V A' on
# that block, A V on its rows and V A' on its columns. Done block by block
# so that the NA rows of estimates on the boundary stay where they are.
map_block <- function(vcov, index, map) {
  vcov[index, ] <- map %*% vcov[index, , drop = FALSE]
  vcov[, index] <- vcov[, index, drop = FALSE] %*% t(map)
  vcov
}
