# The methods of a fitted model: printing, summaries, coefficients,
# likelihood, information criteria, prediction and simulation.

# Information criteria and classification entropy of a fit. The relative
# entropy is 1 - sum(-p log p) / (n log K) over the posterior probabilities:
# 1 when every observation is assigned with certainty, near 0 when the
# posteriors are uniform; undefined with one class. `patterns`: the fit's
# rows grouped as fit_patterns() groups them.
fit_statistics <- function(fit, patterns = fit_patterns(fit)) {
  ll <- fit$loglik
  k <- fit$npar
  n <- fit$nobs
  c(loglik = ll, npar = k, nobs = n,
    AIC = -2 * ll + 2 * k,
    BIC = -2 * ll + log(n) * k,
    SABIC = -2 * ll + log((n + 2) / 24) * k,
    entropy = relative_entropy(pattern_rows(fit$posterior, patterns),
                               patterns$w))
}

relative_entropy <- function(posterior, w = NULL) {
  nclass <- ncol(posterior)
  if (nclass < 2L) {
    return(NA_real_)
  }
  if (!is.null(w)) {
    terms <- ifelse(posterior > 0, -posterior * log(posterior), 0)
    return(1 - sum(w * terms) / (sum(w) * log(nclass)))
  }
  p <- posterior[posterior > 0]
  1 - sum(-p * log(p)) / (nrow(posterior) * log(nclass))
}

# The rows of a fit that the statistics of its rows sum over, grouped by
# answer pattern (and covariate values): rows that agree in both have the
# same prior and posterior, so a sum over the rows is a sum over their
# patterns, each weighted by its number of rows (or the sum of their
# weights), as lca() fits them. `keep`: the rows taken (all when NULL); by
# default those of positive weight, since a row of weight 0 adds 0 to every
# weighted sum. Returns `rows`, the row of the fit that stands for each
# pattern (NULL: every row), and `w`, the patterns' weights (NULL: every
# row counts once). Where the rows hardly repeat, each is its own pattern.
# The sums run in another order than over the rows, so they agree with the
# row-by-row sums to the last bits, not bit for bit. A fit whose rows were
# fitted as patterns holds that grouping of its rows of positive weight
# (`patterns`, see fitted_grouping()), which is returned when those are the
# rows asked for and the fit's weights are those it was grouped with (the
# same sum; none for none); other fits (and fits saved by older versions)
# are grouped here.
fit_patterns <- function(fit, keep = positive_rows(fit)) {
  stored <- fit$patterns
  w <- fit$weights$w
  if (!is.null(stored) && identical(keep, positive_rows(fit))) {
    same_weights <- if (is.null(stored$weight_total)) is.null(w)
                    else !is.null(w) && identical(sum(w), stored$weight_total)
    if (same_weights) {
      return(stored[c("rows", "w")])
    }
  }
  rows <- if (!is.null(keep)) which(keep)
  if (!is.null(keep) && !is.null(w)) {
    w <- w[keep]
  }
  groups <- error_patterns(fit$design, keep)
  if (is.null(groups)) {
    return(list(rows = rows, w = w))
  }
  list(rows = if (is.null(rows)) groups$first else rows[groups$first],
       w = pattern_weights(groups, w))
}

# The rows of a matrix with a row per row of the fit that stand for the
# patterns of fit_patterns().
pattern_rows <- function(x, patterns) {
  if (is.null(patterns$rows)) x else x[patterns$rows, , drop = FALSE]
}

# The first lines print() shows of a fit: its size, its call and its
# statistics.
print_fit_header <- function(x, n_items, digits) {
  stats <- fit_statistics(x)
  cat(sprintf("Latent class model with %d class%s, %s observations%s, %d items\n",
              x$nclass, if (x$nclass == 1L) "" else "es", format(x$nobs),
              weights_note(x), n_items))
  if (!is.null(x$call)) {
    cat("Call: ", deparse1(x$call), "\n", sep = "")
  }
  cat(sprintf("Log-likelihood %s, parameters %d, AIC %s, BIC %s\n",
              format(stats[["loglik"]], digits = digits + 3),
              x$npar, format(stats[["AIC"]], digits = digits + 3),
              format(stats[["BIC"]], digits = digits + 3)))
}

#' Print a fitted latent class model
#'
#' Shows the model, its fit statistics, how many starts reached the best
#' log-likelihood, the class shares and the class-conditional answer
#' probabilities. A best log-likelihood reached by one start only, or a
#' fit from a single start (`nrep = 1`), may not be the maximum: refit with
#' more starts and check that the best value is replicated.
#'
#' @param x a fit returned by [lca()].
#' @param digits number of significant digits.
#' @param ... not used.
#' @return `x`, invisibly.
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1, se = FALSE)
#' print(fit)
#' @export
print.lca <- function(x, digits = 3, ...) {
  if (is_continuous_fit(x)) {
    return(print_continuous(x, digits))
  }
  print_fit_header(x, length(x$probs), digits)
  starts <- starts_line(x$n_best, x$control$nrep, x$finished_rep,
                        x$control$batch, x$abandoned_rep)
  if (!is.null(starts)) {
    cat(starts, "\n", sep = "")
  }
  if (isFALSE(x$converged)) {
    cat("The kept repetition did not converge within `maxiter` iterations.\n")
  }
  cat("\nClass shares:\n")
  print(round(x$share, digits))
  cat("\nAnswer probabilities by class:\n")
  print_probs_coefficients(x, digits)
}

# How many starts reached the best log-likelihood, for print() and
# summary(); NULL for a fit that does not know. `finished`: which starts ran
# their course (NULL: all), since those the short stage of two-stage starts
# stopped reach nothing. `batch`: the batch size of the default starts, run
# until the best value was settled (NULL for a given `nrep`). `abandoned`:
# which starts were stopped as unable to reach the best value (NULL: none).
starts_line <- function(n_best, nrep, finished = NULL, batch = NULL,
                        abandoned = NULL) {
  if (is.null(n_best) || is.null(nrep)) {
    return(NULL)
  }
  n_abandoned <- sum(abandoned)
  note <- if (n_abandoned > 0L) {
    sprintf("; %d abandoned as unable to reach it", n_abandoned)
  } else {
    ""
  }
  if (!is.null(batch)) {
    advice <- if (n_best < starts_min_best) ": run more starts (`nrep`) to check that it is the maximum." else ""
    return(sprintf("Best log-likelihood reached by %d of %d starts (run in batches of %d until the best value was replicated%s)%s",
                   n_best, nrep, batch, note, advice))
  }
  if (nrep == 1L) {
    return("One start only (`nrep` = 1): run more starts to check that the maximum is replicated.")
  }
  advice <- if (n_best == 1L) ": run more starts (`nrep`) to check that it is the maximum." else ""
  if (n_abandoned > 0L) {
    return(sprintf("Best log-likelihood reached by %d of %d starts (%d abandoned as unable to reach it)%s",
                   n_best, nrep, n_abandoned, advice))
  }
  n_finished <- if (is.null(finished)) nrep else sum(finished)
  if (n_finished < nrep) {
    return(sprintf("Best log-likelihood reached by %d of the %d starts run to convergence (of %d short starts)%s",
                   n_best, n_finished, nrep, advice))
  }
  sprintf("Best log-likelihood reached by %d of %d starts%s", n_best, nrep,
          advice)
}

#' Summarise a fitted latent class model
#'
#' Collects the estimates with their standard errors and the fit
#' statistics: class shares, class-conditional answer probabilities per
#' item, regression coefficients with z and p values, log-likelihood,
#' number of parameters, AIC, BIC, sample-size adjusted BIC, entropy, and
#' the G-squared and chi-squared statistics with their degrees of freedom.
#'
#' AIC is \eqn{-2 \log L + 2k}, BIC \eqn{-2 \log L + k \log n}, the
#' sample-size adjusted BIC \eqn{-2 \log L + k \log((n + 2) / 24)}, with
#' \eqn{k} free parameters and \eqn{n} observations. The entropy is the
#' relative entropy \eqn{1 - \sum_i \sum_k -p_{ik} \log p_{ik} / (n \log K)}
#' of the posterior probabilities \eqn{p_{ik}}: near 1 when the classes are
#' well separated. G-squared and chi-squared compare the observed and
#' expected counts of the response patterns (see [lca_gof()]); they are
#' given for models without covariates, with p-values only where the
#' chi-squared distribution applies: not when the degrees of freedom are
#' 0 or negative (a negative count means the model is not identified),
#' nor when the table has more possible patterns than complete
#' observations; the printed summary says why (see the section of
#' [lca_gof()] on this).
#'
#' The printed summary also says how many of the starts reached the best
#' log-likelihood (see the section on local maxima of [lca()]).
#'
#' An estimate within 1e-8 of 0 or 1 is on the boundary of the parameter
#' space: the printed summary marks it with `*` and a footnote. Its
#' standard error is `NA` (the usual error needs an interior estimate),
#' unless the fit used `smooth = TRUE`, whose errors are taken at smoothed
#' probabilities.
#'
#' @param object a fit returned by [lca()].
#' @param x a summary returned by `summary.lca()`.
#' @param digits number of significant digits.
#' @param ... not used.
#' @return An object of class `"summary.lca"`: a list with `share` (a table
#'   of estimates and standard errors, and `boundary`, whether the estimate
#'   is on the boundary), `probs` (per item, a table with a row per class
#'   and answer, the same columns), `coefficients` (estimates, standard errors,
#'   z and p values; `NULL` without covariates), `statistics` (log-likelihood,
#'   parameters, observations, AIC, BIC, SABIC, entropy), `starts` (the line
#'   on the starts that reached the best log-likelihood) and `gof`
#'   (G-squared, chi-squared, degrees of freedom, p-values and `note`, why
#'   no p-value is given).
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1)
#' s <- summary(fit)
#' s
#' s$statistics
#' @export
summary.lca <- function(object, ...) {
  se <- object$se
  patterns <- fit_patterns(object)
  classes <- names(object$share)
  share <- data.frame(class = classes, estimate = unname(object$share),
                      se = if (is.null(se)) NA_real_ else unname(se$share),
                      boundary = at_boundary(unname(object$share)))
  probs <- lapply(names(object$probs), function(item) {
    p <- object$probs[[item]]
    data.frame(class = rep(classes, ncol(p)),
               answer = rep(colnames(p), each = nrow(p)),
               estimate = as.vector(p),
               se = if (is.null(se)) NA_real_ else as.vector(se$probs[[item]]),
               boundary = at_boundary(as.vector(p)))
  })
  names(probs) <- names(object$probs)
  coefficients <- NULL
  if (object$has_covariates) {
    estimate <- as.vector(object$coefficients)
    error <- if (is.null(se)) NA_real_ else sqrt(diag(se$vcov))
    z <- estimate / error
    coefficients <- cbind(Estimate = estimate, `Std. Error` = error,
                          `z value` = z, `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
    rownames(coefficients) <- coefficient_names(object$coefficients)
  }
  continuous <- if (is_continuous_fit(object)) {
    list(means = object$means, variances = object$variances,
         structure = object$structure, se_means = se$means,
         se_variances = se$variances, covariances = object$covariances,
         se_covariances = se$covariances,
         rates = object$rates,
         se_rates = se$rates)
  }
  structure(c(list(call = object$call, nclass = object$nclass, share = share,
                 probs = probs, coefficients = coefficients,
                 se_method = object$se_method, smooth = isTRUE(object$smooth),
                 statistics = fit_statistics(object, patterns),
                 starts = lines_or_null(c(
                   starts_line(object$n_best, object$control$nrep,
                               object$finished_rep, object$control$batch,
                               object$abandoned_rep),
                   collapsed_line(object))),
                 gof = gof_statistics(object, patterns)), continuous),
            class = "summary.lca")
}

#' @rdname summary.lca
#' @export
print.summary.lca <- function(x, digits = 3, ...) {
  if (!is.null(x$call)) {
    cat("Call: ", deparse1(x$call), "\n\n", sep = "")
  }
  cat("Class shares:\n")
  share <- x$share
  share$boundary <- NULL
  share$` ` <- boundary_marker(x$share$boundary)
  print(share, digits = digits, row.names = FALSE)
  if (!is.null(x$means) && ncol(x$means) > 0L) {
    cat(sprintf("\nContinuous items (%s: variances %s, covariances %s)\n",
                x$structure[["mclust"]], x$structure[["variances"]],
                x$structure[["covariances"]]))
    cat("\nMeans by class (standard errors):\n")
    print(cells_with_errors(x$means, x$se_means, digits), quote = FALSE,
          right = TRUE)
    cat("\nVariances by class (standard errors):\n")
    print(cells_with_errors(x$variances, x$se_variances, digits), quote = FALSE,
          right = TRUE)
  }
  print_covariances(x, digits, x$se_covariances, with_se = TRUE)
  if (!is.null(x$rates)) {
    cat("\nCount items, Poisson within a class\n")
    cat("\nRates by class (standard errors):\n")
    print(cells_with_errors(x$rates, x$se_rates, digits), quote = FALSE,
          right = TRUE)
  }
  if (length(x$probs) > 0L) {
    cat("\nAnswer probabilities by class (standard errors):\n")
  }
  for (item in names(x$probs)) {
    cat("\n", item, ":\n", sep = "")
    print(estimate_table(x$probs[[item]], digits), quote = FALSE,
          right = TRUE)
  }
  on_boundary <- any(x$share$boundary) ||
    any(vapply(x$probs, function(p) any(p$boundary), NA))
  if (on_boundary) {
    cat("\n", boundary_note(x$smooth), "\n", sep = "")
  }
  if (!is.null(x$coefficients)) {
    cat("\nCoefficients (log-odds of each class against class 1):\n")
    stats::printCoefmat(x$coefficients, digits = digits)
  }
  s <- x$statistics
  cat(sprintf("\nLog-likelihood: %s on %d parameters, %d observations\n",
              format(s[["loglik"]], digits = digits + 4), s[["npar"]],
              s[["nobs"]]))
  if (!is.null(x$starts)) {
    cat(x$starts, "\n", sep = "")
  }
  cat(sprintf("AIC: %s  BIC: %s  Adjusted BIC: %s  Entropy: %s\n",
              format(s[["AIC"]], digits = digits + 4),
              format(s[["BIC"]], digits = digits + 4),
              format(s[["SABIC"]], digits = digits + 4),
              format(s[["entropy"]], digits = digits)))
  g <- x$gof
  if (is.finite(g$g2)) {
    cat(gof_lines(g$g2, g$chi2, g$df, g$g2_p, g$chi2_p, g$note, digits),
        gof_mar_lines(g$g2_mar, g$df, g$g2_mar_p, g$note_mar, g$nobs,
                      g$ncomplete, digits),
        sep = "\n")
  } else if (!is.null(g$note)) {
    cat(g$note, "\n", sep = "")
  }
  invisible(x)
}

# "estimate (se)" cells, a row per class and a column per answer; an
# estimate on the boundary carries the marker.
estimate_table <- function(table, digits) {
  cells <- sprintf("%s%s (%s)",
                   formatC(table$estimate, digits = digits, format = "f"),
                   boundary_marker(table$boundary),
                   formatC(table$se, digits = digits, format = "f"))
  matrix(cells, nrow = length(unique(table$class)),
         dimnames = list(class = unique(table$class),
                         answer = unique(table$answer)))
}

boundary_marker <- function(boundary) {
  ifelse(!is.na(boundary) & boundary, "*", "")
}

# The footnote of the marker.
boundary_note <- function(smooth) {
  paste0("* On the boundary (within ", format(boundary_tolerance),
         " of 0 or 1): the usual standard error does not apply there, ",
         if (smooth) {
           "and the one shown is that of the smoothed probabilities (`smooth = TRUE`)."
         } else {
           "so none is given; refit with `smooth = TRUE` for errors at smoothed probabilities."
         })
}

#' Coefficients, covariance, likelihood and size of a fit
#'
#' `coef()` returns the multinomial-logit coefficients of class membership:
#' a matrix with a row per column of the design matrix and a column per
#' class 2 to K, each the log-odds of that class against class 1. For the
#' model without covariates the only row is the intercept, the log ratio of
#' the class shares. `logLik()` carries the number of parameters
#' and observations, so [AIC()] and [BIC()] work. `nobs()` is the number of
#' observations used in the fit: with frequency weights their sum, with
#' sampling weights the rows of positive weight.
#'
#' `vcov()` returns a covariance matrix from the method the fit's `se`
#' chose (observed information, score outer product, sandwich, or the
#' design-based errors of sampling weights; see [lca()], section Standard
#' errors). With `parameters = "estimates"`, the default for the model
#' without covariates, it is the covariance of the estimates themselves,
#' on the scale [tidy()][tidy.lca] reports them, in the order of its rows:
#' the class shares, then the answer probabilities item by item, class by
#' class, then (with covariates) the coefficients. Its rows are named
#' `"<class>:share"`, `"<class>:<item>=<answer>"` and `"<class>:<term>"`,
#' and the square roots of its diagonal are `tidy()`'s `std.error`. The
#' fit's free parameters are log ratios (of each class share to class 1's,
#' of each answer's probability to the first answer's, or the
#' coefficients); the matrix is their covariance carried to the shares and
#' probabilities by the delta method, \eqn{J' V J}, \eqn{J} the derivatives
#' of the estimates with respect to the free parameters. It is singular:
#' the shares, and each item's probabilities in a class, sum to 1, so
#' their covariances sum to 0 across a row. For the regression model a
#' share is the mean of the people's class probabilities. With one class
#' the answer shares are multinomial and the items independent, as the
#' model has them. Rows and columns of an estimate on the boundary (within
#' 1e-8 of 0 or 1) are `NA`, as its standard error is, unless the fit used
#' `smooth = TRUE`.
#'
#' With `parameters = "coefficients"`, the default for the regression
#' model, it is the covariance of `as.vector(coef(object))`: the
#' coefficients, or without covariates the log share ratios.
#'
#' A fit with continuous or count items (`continuous`, `count`) adds, after
#' the probabilities, the rows of `tidy()` for them: `"<class>:mean(<item>)"`
#' and `"<class>:variance(<item>)"` item by item, `"<class>:rate(<item>)"`,
#' then with covariances `"<class>:covariance(<item>:<item>)"` class by
#' class. Their free parameters are the means, the logs of the variances
#' (or each covariance matrix's Cholesky factor, the logs of its diagonal
#' and its entries below) and the logs of the rates. Where the classes
#' share the variances or the matrix, their rows repeat it, and so does the
#' covariance.
#'
#' @param object a fit returned by [lca()].
#' @param parameters `"estimates"` (the shares, probabilities and
#'   coefficients of [tidy()][tidy.lca]) or `"coefficients"` (those of
#'   `coef()`); by default the coefficients for a model with covariates and
#'   the estimates for one without.
#' @param ... not used.
#' @return `coef()`: a numeric matrix; `vcov()`: a square matrix, named;
#'   `logLik()`: an object of class `"logLik"`; `nobs()`: an integer.
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1)
#' coef(fit)
#' v <- vcov(fit)
#' v[1:4, 1:4]
#' all.equal(sqrt(diag(v)), tidy(fit)$std.error, check.attributes = FALSE)
#' vcov(fit, parameters = "coefficients")
#' logLik(fit)
#' AIC(fit)
#' BIC(fit)
#' nobs(fit)
#' @name lca-coef
NULL

#' @rdname lca-coef
#' @export
coef.lca <- function(object, ...) {
  object$coefficients
}

#' @rdname lca-coef
#' @export
vcov.lca <- function(object,
                     parameters = if (object$has_covariates) "coefficients"
                                  else "estimates",
                     ...) {
  if (!is.character(parameters) || length(parameters) != 1L ||
      !parameters %in% c("estimates", "coefficients")) {
    refuse("parameters", '"estimates" or "coefficients"', parameters)
  }
  if (is.null(object$se)) {
    abort_input("The fit has no standard errors: refit with {.code se = TRUE}.")
  }
  if (parameters == "coefficients") {
    return(object$se$vcov)
  }
  if (is.null(object$se$estimates)) {
    abort_input("The fit was made by an earlier version of Quillon, which kept no covariance of its estimates: refit it.")
  }
  object$se$estimates
}

#' @rdname lca-coef
#' @export
logLik.lca <- function(object, ...) {
  structure(object$loglik, df = object$npar, nobs = object$nobs,
            class = "logLik")
}

#' @rdname lca-coef
#' @export
nobs.lca <- function(object, ...) {
  object$nobs
}

#' Posterior class probabilities and predicted classes
#'
#' `predict()` gives, for each row of `newdata`, the posterior probability
#' of each class given its answers (and covariates, in the regression
#' model), or the most probable class. Missing answers are allowed: they
#' are skipped, and a row without any answer gets its prior class
#' probabilities. `fitted()` gives the same for the observations of the fit.
#'
#' @param object a fit returned by [lca()].
#' @param newdata a data frame with the items (and covariates) of the model.
#'   Answers must be among those the fit saw. Without it, the observations
#'   of the fit are used.
#' @param type `"posterior"` for the matrix of posterior class
#'   probabilities, `"class"` for the most probable class of each row.
#' @param ... not used.
#' @return With `type = "posterior"`, a matrix with a row per row of
#'   `newdata` and a column per class; with `type = "class"`, an integer
#'   vector of class numbers. Rows with a missing covariate give `NA`; an
#'   infinite covariate is refused, as [lca()] refuses it.
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1, se = FALSE)
#' new <- data.frame(A = c("universalistic", "particularistic", NA),
#'                   B = c("universalistic", "particularistic", NA),
#'                   C = c("universalistic", NA, NA),
#'                   D = c("universalistic", "particularistic", NA))
#' predict(fit, new)
#' predict(fit, new, type = "class")
#' head(fitted(fit))
#' @export
predict.lca <- function(object, newdata = NULL, type = c("posterior", "class"),
                        ...) {
  type <- match.arg(type)
  if (is.null(newdata)) {
    posterior <- object$posterior
  } else {
    check_data_frame(newdata, "newdata")
    posterior <- new_posterior(object, newdata)
  }
  if (type == "class") {
    return(most_probable(posterior))
  }
  posterior
}

#' @rdname predict.lca
#' @export
fitted.lca <- function(object, type = c("posterior", "class"), ...) {
  predict.lca(object, type = type)
}

most_probable <- function(posterior) {
  classes <- rep(NA_integer_, nrow(posterior))
  known <- stats::complete.cases(posterior)
  classes[known] <- max.col(posterior[known, , drop = FALSE],
                            ties.method = "first")
  stats::setNames(classes, rownames(posterior))
}

new_posterior <- function(object, newdata) {
  if (is_continuous_fit(object)) {
    return(new_continuous_posterior(object, newdata))
  }
  codes <- encode_new_items(newdata, object$design$levels)
  prior <- new_prior(object, newdata)
  posterior <- matrix(NA_real_, nrow(newdata), object$nclass,
                      dimnames = list(rownames(newdata), names(object$share)))
  known <- stats::complete.cases(prior)
  if (any(known)) {
    posterior[known, ] <- native_posterior(
      observation_major(codes[known, , drop = FALSE]),
      probs_vector(object$probs),
      object$design$n_outcomes, prior[known, , drop = FALSE])
  }
  posterior
}

# Prior class probabilities of new rows: the shares, or the multinomial
# logit of the covariates (NA where a covariate is missing).
new_prior <- function(object, newdata) {
  n <- nrow(newdata)
  if (!object$has_covariates) {
    return(matrix(rep(object$share, each = n), n, object$nclass))
  }
  design <- object$design
  lacking <- setdiff(all.vars(design$terms), names(newdata))
  if (length(lacking) > 0L) {
    lacking <- paste0("`", lacking, "`", collapse = ", ")
    abort_input("{.arg newdata} lacks the covariate(s) {lacking} of the model.")
  }
  if (n == 0L) {
    return(matrix(numeric(0), 0L, object$nclass))
  }
  frame <- tryCatch(
    stats::model.frame(design$terms, newdata, na.action = stats::na.pass,
                       xlev = design$xlevels),
    error = function(e) {
      reason <- conditionMessage(e)
      abort_input("{.arg newdata} has covariates the model cannot use: {reason}")
    })
  check_finite_covariates(frame, "give finite values, or NA for a row to be predicted as NA, as lca() refuses them too.",
                          prefix = "{.arg newdata}: ")
  features <- matrix(NA_real_, n, ncol(design$features))
  known <- stats::complete.cases(frame)
  features[known, ] <- stats::model.matrix(
    design$terms, frame[known, , drop = FALSE],
    contrasts.arg = design$contrasts)
  logit_prior(features, object$coefficients)
}

# Softmax of the linear predictors, class 1 at 0; shifted by the row
# maximum so that large predictors do not overflow.
logit_prior <- function(features, coef) {
  eta <- cbind(0, features %*% coef)
  eta <- eta - apply(eta, 1L, max)
  prior <- exp(eta)
  prior / rowSums(prior)
}

#' Simulate answers from a fitted latent class model
#'
#' Draws new data sets from the fitted model: for each observation of the
#' fit a latent class from its prior class probabilities, then an answer to
#' every item from that class's answer probabilities. In the regression
#' model the observations keep their covariates, which are included, so a
#' simulated data set can be refitted with the same formula. A fit with
#' frequency weights (`freq`) describes `sum(freq)` people, and each of
#' them is drawn; a fit with sampling weights keeps its rows, and their
#' (rescaled) weights are in the attribute `"weights"` of each data set, to
#' refit with `weights =`.
#'
#' @param object a fit returned by [lca()].
#' @param nsim number of data sets.
#' @param seed `NULL` to use R's current random stream, or a whole number
#'   with which R's generator is seeded for this call only.
#' @param ... not used.
#' @return A list of `nsim` data frames, each with the items as factors with
#'   the fit's answer labels (and the covariates); the drawn classes are in
#'   the attribute `"class_membership"` of each. The list carries the
#'   attribute `"seed"`.
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1, se = FALSE)
#' sims <- simulate(fit, nsim = 2, seed = 3)
#' head(sims[[1]])
#' table(attr(sims[[1]], "class_membership"))
#' @export
simulate.lca <- function(object, nsim = 1, seed = NULL, ...) {
  nsim <- check_whole(nsim, "nsim", min = 1)
  draw <- function() lapply(seq_len(nsim), function(i) simulate_once(object))
  sims <- if (is.null(seed)) {
    draw()
  } else {
    with_seed(check_whole(seed, "seed", min = -max_seed, max = max_seed),
              draw())
  }
  structure(sims, seed = seed)
}

simulate_once <- function(object) {
  design <- object$design
  weights <- object$weights
  # A row of frequency weight w is w people, each drawn on their own.
  rows <- if (!is.null(weights) && weights$type == "freq") {
    rep.int(seq_len(nrow(object$prior)), weights$w)
  }
  prior <- if (is.null(rows)) object$prior else object$prior[rows, , drop = FALSE]
  membership <- draw_categories(prior)
  codes <- vapply(object$probs, function(p) {
    draw_categories(p[membership, , drop = FALSE])
  }, integer(length(membership)))
  codes <- matrix(codes, ncol = length(object$probs),
                  dimnames = list(NULL, names(object$probs)))
  answers <- decode_items(codes, design$levels)
  if (is_continuous_fit(object)) {
    answers <- continuous_draws(object, answers, membership)
  }
  if (object$has_covariates) {
    covariates <- unname_rows(design$covariates)
    if (!is.null(rows)) {
      covariates <- unname_rows(covariates[rows, , drop = FALSE])
    }
    answers <- cbind(answers, covariates)
  }
  sampling <- if (!is.null(weights) && weights$type == "sampling") weights$w
  structure(answers, class_membership = membership, weights = sampling)
}

# One draw per row from the categorical distribution in that row.
draw_categories <- function(probs) {
  cumulative <- probs
  for (j in seq_len(ncol(probs))[-1L]) {
    cumulative[, j] <- cumulative[, j - 1L] + probs[, j]
  }
  u <- stats::runif(nrow(probs)) * cumulative[, ncol(probs)]
  pmin(as.integer(rowSums(u >= cumulative)) + 1L, ncol(probs))
}

# How the observations of a fit are weighted, for the first line of print().
weights_note <- function(x) {
  weights <- x$weights
  if (is.null(weights)) {
    return("")
  }
  if (weights$type == "freq") {
    return(sprintf(" (%s rows with frequency weights)",
                   format(length(weights$w))))
  }
  design <- c(if (!is.null(weights$cluster)) "clusters",
              if (!is.null(weights$strata)) "strata")
  sprintf(" (sampling weights%s)",
          if (length(design) > 0L) paste0(", ", paste(design, collapse = " and ")) else "")
}

# The answer probabilities, an item at a time, and the coefficients of a
# regression; returns `x` invisibly, as print methods do.
print_probs_coefficients <- function(x, digits) {
  for (item in names(x$probs)) {
    cat("\n", item, ":\n", sep = "")
    p <- x$probs[[item]]
    p[] <- formatC(p, digits = digits, format = "f")
    print(p, quote = FALSE, right = TRUE)
  }
  if (x$has_covariates) {
    cat("\nCoefficients (log-odds against class 1):\n")
    print(round(x$coefficients, digits))
  }
  invisible(x)
}
