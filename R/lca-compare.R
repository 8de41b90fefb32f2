# A table of several fits of the same data, for choosing the number of
# classes.

#' Compare fitted latent class models
#'
#' Lays several fits of the same items and observations side by side: number
#' of classes, log-likelihood, number of starts that reached it, number of
#' parameters, AIC, BIC, sample-size adjusted BIC, CAIC, AWE, entropy and
#' the share of the smallest class. Smaller information criteria are
#' better; a tiny smallest class or a low entropy warns of a class that the
#' data hardly support, and a best log-likelihood reached by one start only
#' of a fit that may not be at its maximum (refit it with more starts,
#' `nrep`). See [lca_blrt()] and [anova()][anova.lca()] for tests between
#' two numbers of classes and [lca_classification()] for the certainty of
#' the class assignments.
#'
#' With \eqn{k} free parameters, \eqn{n} observations and log-likelihood
#' \eqn{\log L}: AIC is \eqn{-2 \log L + 2k}, BIC
#' \eqn{-2 \log L + k \log n}, SABIC \eqn{-2 \log L + k \log((n + 2) / 24)},
#' the consistent AIC (CAIC, Bozdogan 1987)
#' \eqn{-2 \log L + k (\log n + 1)} and the approximate weight of evidence
#' (AWE, Banfield and Raftery 1993) \eqn{-2 \log L + 2k (\log n + 1.5)}.
#' CAIC and AWE penalise parameters more than BIC and so choose fewer
#' classes. The entropy is the relative entropy
#' \eqn{1 - \sum_i \sum_k -p_{ik} \log p_{ik} / (n \log K)} of the
#' posterior probabilities (`NA` with one class); `smallest` is the smallest
#' class share.
#'
#' @section Fits compared:
#' The fits must be of the same answers (the same items with as many
#' answers each and the same answer in every row; the answers' labels may
#' differ, so an item read as the integers 1 and 2 and the same item read as
#' a factor are the same answers) and have the same weights. A fit with
#' sampling weights maximises a pseudo-log-likelihood, an estimate of the
#' population's, and one with frequency weights the log-likelihood of its
#' rows repeated, so their criteria cannot stand beside those of an
#' unweighted fit or of a fit with other weights: such fits are refused
#' (`quillon_error_input`), saying how their weights differ. Fit them all
#' with the same `freq`, or the same `weights`, or neither. The same rule
#' decides for [anova()][anova.lca()], [lca_lmr()] and [lca_blrt()].
#'
#' @param ... fits returned by [lca()], or one list of them; names become
#'   the row names.
#' @return A data frame with a row per fit and the columns `nclass`,
#'   `loglik`, `best` (how many starts reached `loglik`, see [lca()]),
#'   `npar`, `AIC`, `BIC`, `SABIC`, `CAIC`, `AWE`, `entropy` and `smallest`.
#' @examples
#' fits <- lapply(1:3, function(k) {
#'   lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = k,
#'       seed = 1, nthread = 1, se = FALSE)
#' })
#' lca_compare(fits)
#' @export
lca_compare <- function(...) {
  fits <- list(...)
  labels <- vapply(as.list(substitute(list(...)))[-1L], deparse1, "")
  if (length(fits) == 1L && is.list(fits[[1L]]) && !inherits(fits[[1L]], "lca")) {
    fits <- fits[[1L]]
    labels <- paste0("fit", seq_along(fits))
  }
  if (length(fits) == 0L) {
    abort_input("{.arg ...} must hold at least one fit returned by lca().")
  }
  if (!is.null(names(fits))) {
    labels <- ifelse(names(fits) == "", labels, names(fits))
  }
  for (i in seq_along(fits)) {
    check_fit(fits[[i]], sprintf("..%d", i), multilevel = TRUE)
  }
  check_same_answers(fits, make.unique(labels))
  rows <- lapply(fits, function(fit) {
    s <- fit_statistics(fit)
    data.frame(nclass = fit$nclass, loglik = s[["loglik"]],
               best = if (is.null(fit$n_best)) NA_integer_ else fit$n_best,
               npar = fit$npar, AIC = s[["AIC"]], BIC = s[["BIC"]],
               SABIC = s[["SABIC"]],
               CAIC = -2 * s[["loglik"]] + fit$npar * (log(fit$nobs) + 1),
               AWE = -2 * s[["loglik"]] + 2 * fit$npar * (log(fit$nobs) + 1.5),
               entropy = s[["entropy"]],
               smallest = min(fit$share))
  })
  table <- do.call(rbind, rows)
  rownames(table) <- make.unique(labels)
  table
}

# Stops unless every fit in `fits` can be compared with the first: fitted to
# the same answers with the same weights. `labels` name the fits in the
# messages. This one rule serves lca_compare(), anova() and lca_blrt().
#
# The same answers are the same items, with as many answers each, and the
# same codes row by row. Codes are the ranks of the answers given, so an
# item read as integers 1/2 and the same item read as a factor are the same
# answers whatever their labels: the likelihoods are of the same data.
#
# The same weights: a log-likelihood weighted by sampling weights is a
# pseudo-log-likelihood, an estimate of the population's, and one weighted
# by frequencies is that of other data (the rows repeated), so neither can
# be set beside an unweighted one, nor beside one with other weights.
#
# With `design = TRUE` (for the tests of anova(), which read the survey
# design) the clusters and strata of sampling weights must agree too; the
# log-likelihoods and criteria do not depend on them.
check_same_answers <- function(fits, labels, design = FALSE) {
  first <- fits[[1L]]
  other <- labels[1L]
  for (i in seq_along(fits)[-1L]) {
    fit <- fits[[i]]
    this <- labels[i]
    if (!identical(fit$design$items, first$design$items) ||
        !identical(fit$design$n_outcomes, first$design$n_outcomes) ||
        !same_codes(fit$design, first$design)) {
      abort_input("{.arg {other}} and {.arg {this}} must be fitted to the same items and observations, with the same answers row by row (their labels may differ).")
    }
    difference <- weights_difference(first$weights, fit$weights, other, this)
    if (!is.null(difference)) {
      abort_input(c("{.arg {other}} and {.arg {this}} must be fitted with the same weights, but {difference}.",
                    i = "Their log-likelihoods are not of the same data, so neither their criteria nor a likelihood ratio compare them. Fit both with the same {.arg freq}, or the same {.arg weights}, or neither."))
    }
    if (design && !same_design(first$weights, fit$weights)) {
      abort_input(c("{.arg {other}} and {.arg {this}} must be fitted with the same survey design, but their {.arg cluster} or {.arg strata} differ.",
                    i = "The tests of fits with sampling weights allow for the design, so it must be one design: refit both with the same {.arg cluster} and {.arg strata}."))
    }
  }
  invisible(fits)
}

# Whether the sampling weights `a` and `b` (or NULL) have the same clusters
# and strata: the same grouping of the rows, whatever the groups' labels.
same_design <- function(a, b) {
  same_groups <- function(x, y) {
    identical(is.null(x), is.null(y)) &&
      (is.null(x) || identical(match(x, unique(x)), match(y, unique(y))))
  }
  same_groups(a$cluster, b$cluster) && same_groups(a$strata, b$strata)
}

# How the weights `a` and `b` of the fits named `label_a` and `label_b`
# differ, in words, or NULL when they do not.
weights_difference <- function(a, b, label_a, label_b) {
  kind <- function(w) {
    if (is.null(w)) "no weights"
    else if (w$type == "sampling") "sampling weights"
    else "frequency weights"
  }
  if (!identical(kind(a), kind(b))) {
    return(sprintf("%s has %s and %s %s", label_a, kind(a), label_b, kind(b)))
  }
  if (is.null(a)) {
    return(NULL)
  }
  # Sampling weights are scaled to sum to the number of rows, so weights in
  # proportion differ by rounding alone.
  same <- if (a$type == "sampling") {
    length(a$w) == length(b$w) &&
      max(abs(a$w - b$w)) <= 1e-12 * max(abs(a$w))
  } else {
    identical(a$w, b$w)
  }
  if (!same) {
    return(sprintf("their %s differ", kind(a)))
  }
  NULL
}
