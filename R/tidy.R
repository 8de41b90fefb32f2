# Tidiers: the estimates, the fit statistics and the per-person results of
# a fit as plain data frames, through the tidy(), glance() and augment()
# generics that broom and many plotting and table packages call.

#' Tidy a fitted latent class model
#'
#' `tidy()` gives one row per parameter: the class shares, the answer
#' probabilities of every item in every class and, in the regression model,
#' the multinomial-logit coefficients of classes 2 to K against class 1.
#' `glance()` gives one row of fit statistics. `augment()` adds to the data
#' each person's most probable class and posterior class probabilities.
#'
#' Standard errors are those of [summary.lca()]; without them (a fit with
#' `se = FALSE`) the columns hold `NA`. Their covariance matrix, with a row
#' and column per row of `tidy()`, is
#' [`vcov(x, parameters = "estimates")`][vcov.lca()]. The z statistic and its two-sided
#' p-value \eqn{2 \Phi(-|z|)} are given for the coefficients only: for a
#' probability, the hypothesis that it is 0 lies on the edge of the
#' parameter space, where the normal approximation does not hold. Confidence
#' intervals of the coefficients are \eqn{b \pm z_{(1+level)/2} se};
#' those of the shares and probabilities are computed on the logit scale and
#' mapped back, so they stay within 0 and 1 (the standard error of
#' \eqn{logit(p)} being \eqn{se / (p (1 - p))}); they are `NA` where the
#' estimate is 0 or 1. With continuous or count items, the intervals of the
#' class means and of the covariances are Wald intervals,
#' \eqn{m \pm z_{(1+level)/2} se}; those of the variances and rates are
#' computed on the log scale and mapped back,
#' \eqn{v \exp(\pm z_{(1+level)/2} se / v)} (the standard error of
#' \eqn{\log v} being \eqn{se / v}), so they stay above 0. For the model without covariates the coefficients
#' are the log share ratios, which the shares already give, so they are
#' left out.
#'
#' @param x a fit returned by [lca()].
#' @param conf.int whether to add the columns `conf.low` and `conf.high`.
#' @param conf.level the confidence level of the intervals.
#' @param data the data frame the model was fitted to. Its rows are matched
#'   to the observations of the fit by row name (or by position when the fit
#'   used every row); rows the fit dropped get `NA`.
#' @param newdata a data frame of new people, instead of `data`: their
#'   posterior probabilities come from [predict.lca()].
#' @param ... not used.
#' @return `tidy()`: a data frame with the columns `type` (`"share"`,
#'   `"probability"` or `"coefficient"`), `term` (`"share"`,
#'   `"probability"`, or the column of the design matrix for a coefficient),
#'   `class` (the class number), `item` and `answer` (for probabilities, with
#'   the answers of each item in the fit's order), `estimate`, `std.error`,
#'   `statistic`, `p.value`, and with `conf.int = TRUE` `conf.low` and
#'   `conf.high`.
#'
#'   `glance()`: a data frame with one row and the columns `logLik`, `AIC`,
#'   `BIC`, `SABIC` (the sample-size adjusted BIC), `entropy`, `nobs`,
#'   `nclass`, `df` (the number of free parameters), `converged`, `nrep`
#'   (the number of random starts) and `n_best` (how many of them reached
#'   the best log-likelihood, within a relative \eqn{10^{-6}}; a model
#'   reached by only one start may be a local maximum: refit with more
#'   repetitions).
#'
#'   `augment()`: `data` (or `newdata`) with the columns `.class`, the most
#'   probable class, and `.prob_1` to `.prob_K`, the posterior class
#'   probabilities.
#' @seealso [summary.lca()], [predict.lca()], [lca_compare()].
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1)
#' tidy(fit)
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' head(augment(fit, data = stouffer_toby))
#' @name tidy.lca
#' @export
tidy.lca <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  check_confidence(conf.int, conf.level)
  se <- x$se
  error <- function(value) if (is.null(se)) NA_real_ else unname(value)
  classes <- seq_len(x$nclass)
  shares <- parameter_rows("share", "share", classes, NA_character_,
                           NA_character_, unname(x$share), error(se$share))
  probs <- lapply(names(x$probs), function(item) {
    p <- x$probs[[item]]
    # Item by item, class by class, the answers in the item's order.
    parameter_rows("probability", "probability",
                   rep(classes, each = ncol(p)), item,
                   rep(colnames(p), nrow(p)), as.vector(t(p)),
                   error(if (!is.null(se)) as.vector(t(se$probs[[item]]))))
  })
  rows <- c(list(shares), probs)
  if (is_continuous_fit(x)) {
    rows <- c(rows, list(continuous_rows(x)))
  }
  if (x$has_covariates) {
    coef <- x$coefficients
    rows <- c(rows, list(parameter_rows(
      "coefficient", rep(rownames(coef), ncol(coef)),
      rep(classes[-1L], each = nrow(coef)), NA_character_, NA_character_,
      as.vector(coef), error(if (!is.null(se)) sqrt(diag(se$vcov))))))
  }
  table <- do.call(rbind, rows)
  table <- test_columns(table, table$type == "coefficient", conf.int,
                        conf.level)
  rownames(table) <- NULL
  table
}

# The z statistic and its two-sided p-value where `tested`, and with
# `conf.int` the columns conf.low and conf.high: estimate +- z se where
# `tested`; for shares and probabilities strictly within 0 and 1 on the
# logit scale (the error of logit(p) being se / (p (1 - p))), for
# positive variances and rates on the log scale (se / v), so they stay in
# range; estimate +- z se for means and covariances; NA elsewhere (a
# probability of 0 or 1 has no finite logit).
test_columns <- function(table, tested, conf.int, conf.level) {
  table$statistic <- ifelse(tested, table$estimate / table$std.error,
                            NA_real_)
  table$p.value <- 2 * stats::pnorm(-abs(table$statistic))
  if (!conf.int) {
    return(table)
  }
  est <- table$estimate
  half <- stats::qnorm((1 + conf.level) / 2) * table$std.error
  low <- ifelse(tested, est - half, NA_real_)
  high <- ifelse(tested, est + half, NA_real_)
  unit <- !tested & table$type %in% c("share", "probability") &
    est > 0 & est < 1
  logit_half <- half[unit] / (est[unit] * (1 - est[unit]))
  low[unit] <- stats::plogis(stats::qlogis(est[unit]) - logit_half)
  high[unit] <- stats::plogis(stats::qlogis(est[unit]) + logit_half)
  # Means and covariances are unbounded: estimate +- z se.
  wald <- !tested & table$type %in% c("mean", "covariance")
  low[wald] <- est[wald] - half[wald]
  high[wald] <- est[wald] + half[wald]
  positive <- !tested & table$type %in% c("variance", "rate") & est > 0
  low[positive] <- est[positive] * exp(-half[positive] / est[positive])
  high[positive] <- est[positive] * exp(half[positive] / est[positive])
  table$conf.low <- low
  table$conf.high <- high
  table
}

parameter_rows <- function(type, term, class, item, answer, estimate,
                           std.error) {
  data.frame(type = type, term = term, class = as.integer(class),
             item = item, answer = answer, estimate = estimate,
             std.error = std.error, stringsAsFactors = FALSE)
}

check_confidence <- function(conf.int, conf.level) {
  if (!is.logical(conf.int) || length(conf.int) != 1L || is.na(conf.int)) {
    abort_input("{.arg conf.int} must be TRUE or FALSE, not {.val {conf.int}}.",
                call = parent.frame())
  }
  if (!is.numeric(conf.level) || length(conf.level) != 1L ||
      is.na(conf.level) || conf.level <= 0 || conf.level >= 1) {
    abort_input("{.arg conf.level} must be a single number between 0 and 1, not {.val {conf.level}}.",
                call = parent.frame())
  }
}

#' @rdname tidy.lca
#' @export
glance.lca <- function(x, ...) {
  s <- fit_statistics(x)
  data.frame(logLik = s[["loglik"]], AIC = s[["AIC"]], BIC = s[["BIC"]],
             SABIC = s[["SABIC"]], entropy = s[["entropy"]],
             nobs = as.integer(x$nobs), nclass = as.integer(x$nclass),
             df = as.integer(x$npar),
             converged = if (is.null(x$converged)) NA else x$converged,
             nrep = if (is.null(x$loglik_rep)) NA_integer_
                    else length(x$loglik_rep),
             n_best = best_start_count(x))
}

# How many random starts reached the best log-likelihood: the fit's own
# count, or for a fit made before it kept one, the same count from its
# repetitions.
best_start_count <- function(fit) {
  if (!is.null(fit$n_best)) {
    return(as.integer(fit$n_best))
  }
  if (is.null(fit$loglik_rep) || is.null(fit$best_rep)) {
    return(NA_integer_)
  }
  count_best(fit$loglik_rep, fit$best_rep)
}

#' @rdname tidy.lca
#' @export
augment.lca <- function(x, data = NULL, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata)) {
      abort_input("{.arg newdata} must be a data frame, not a {.cls {class(newdata)[1]}}.")
    }
    return(add_posterior(newdata, predict.lca(x, newdata)))
  }
  if (is.null(data)) {
    abort_input(c("{.arg data} is missing: the fit does not keep the data.",
                  i = "Give the data frame the model was fitted to, or {.arg newdata}."))
  }
  if (!is.data.frame(data)) {
    abort_input("{.arg data} must be a data frame, not a {.cls {class(data)[1]}}.")
  }
  used <- fitted_rows(x, data)
  posterior <- matrix(NA_real_, nrow(data), x$nclass)
  posterior[used, ] <- x$posterior
  add_posterior(data, posterior)
}

# The rows of `data` that the fit used, in the fit's order: matched by row
# name (the fit keeps the names of its rows whenever it dropped some), and
# checked to hold the same answers.
fitted_rows <- function(fit, data) {
  rows <- fit$design$rows
  if (is.null(rows)) {
    if (nrow(data) != nrow(fit$posterior)) {
      abort_input("{.arg data} has {nrow(data)} row{?s}, but the model was fitted to {nrow(fit$posterior)} rows: give the data frame it was fitted to.",
                  call = parent.frame())
    }
    used <- seq_len(nrow(data))
  } else {
    used <- match(rows, rownames(data))
    if (anyNA(used)) {
      abort_input("{.arg data} lacks {sum(is.na(used))} of the row{?s} the model was fitted to (matched by row name): give the data frame it was fitted to.",
                  call = parent.frame())
    }
  }
  codes <- tryCatch(
    encode_new_items(data[used, , drop = FALSE], fit$design$levels, "data"),
    error = function(e) NULL)
  fitted <- design_codes(fit$design)
  same <- !is.null(codes) &&
    identical(is.na(codes), is.na(fitted)) &&
    all(codes == fitted, na.rm = TRUE) &&
    same_continuous(fit, data[used, , drop = FALSE])
  if (!same) {
    abort_input("{.arg data} does not hold the answers the model was fitted to: give the data frame it was fitted to, or use {.arg newdata} for other people.",
                call = parent.frame())
  }
  used
}

add_posterior <- function(data, posterior) {
  data$.class <- most_probable(unname(posterior))
  for (k in seq_len(ncol(posterior))) {
    data[[paste0(".prob_", k)]] <- unname(posterior[, k])
  }
  data
}

#' Tidy the tests and tables of several fits
#'
#' `tidy()` of a bootstrap likelihood ratio test gives its statistic and
#' p-value in one row. `glance()` of a goodness-of-fit test gives its
#' statistics in one row, `tidy()` its table of response patterns.
#' `glance()` of a range of fits gives the [glance()][tidy.lca] row of
#' every fit, one per number of classes: the table for choosing it.
#'
#' @param x an object returned by [lca_blrt()], [lca_gof()] or
#'   [lca_range()].
#' @param ... not used.
#' @return A data frame. For [lca_blrt()]: `nclass_null`, `nclass_alt`,
#'   `statistic`, `p.value` and `nboot`. For [lca_gof()], `glance()`:
#'   `g2`, `g2.p.value`, `chi2`, `chi2.p.value`, `df`, `ncomplete` and
#'   `npatterns`; `tidy()`: a row per observed response pattern, a column
#'   per item, then `observed` and `expected`. For [lca_range()]: the
#'   columns of [glance()][tidy.lca], a row per fit.
#' @examples
#' fits <- lca_range(cbind(A, B, C, D) ~ 1, data = stouffer_toby,
#'                   nclass = 1:3, seed = 1, nthread = 1, se = FALSE)
#' glance(fits)
#' glance(lca_gof(fits[[2]]))
#' test <- lca_blrt(fits[[1]], fits[[2]], nboot = 20, nrep = 2, seed = 1,
#'                  nthread = 1)
#' tidy(test)
#' @name tidy.lca_blrt
#' @export
tidy.lca_blrt <- function(x, ...) {
  data.frame(nclass_null = as.integer(x$nclass[["null"]]),
             nclass_alt = as.integer(x$nclass[["alt"]]),
             statistic = x$statistic, p.value = x$p_value,
             nboot = length(x$boot))
}

#' @rdname tidy.lca_blrt
#' @export
glance.lca_gof <- function(x, ...) {
  data.frame(g2 = x$g2, g2.p.value = x$g2_p, chi2 = x$chi2,
             chi2.p.value = x$chi2_p, df = x$df,
             ncomplete = x$ncomplete, npatterns = nrow(x$table))
}

#' @rdname tidy.lca_blrt
#' @export
tidy.lca_gof <- function(x, ...) {
  x$table
}

#' @rdname tidy.lca_blrt
#' @export
glance.lca_range <- function(x, ...) {
  table <- do.call(rbind, lapply(unclass(x), glance.lca))
  rownames(table) <- NULL
  table
}

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment
