# Tests of measurement invariance: likelihood ratio tests between
# multiple-group fits of the same data and groups, nested as no group effect
# (one model for all) inside full invariance inside no invariance.

#' Likelihood ratio tests of measurement invariance
#'
#' `lca_invariance()` fits the multiple-group models of [lca()] with `group`
#' from the most free to the most constrained, no invariance (every
#' parameter by group), partial invariance (the answer probabilities of
#' the items named in `free` by group) when `free` is given, and full
#' invariance (answer probabilities equal across groups, class shares by
#' group), and tabulates them with [anova()][anova.lca_group()].
#'
#' `anova()` of multiple-group fits (and of fits of the same data without
#' `group`, the model with one set of shares and probabilities for all
#' groups) orders them by their number of free parameters and tests each
#' against the one before it by the likelihood ratio
#' \eqn{LR = 2 (\log L_{larger} - \log L_{smaller})}, referred to the
#' chi-squared distribution on the difference in parameters `Df`. The fits
#' are nested in that order (no group effect, full invariance, partial
#' invariance, no invariance) when they have the same data, items,
#' answers, weights, groups, number of classes and covariates, and the
#' items free by group of each partial fit include those of the partial
#' fits before it, which is checked. For `nclass`
#' classes, \eqn{G} groups, \eqn{p} columns of the covariate design
#' (intercept included) and \eqn{S = \sum_j (m_j - 1)} over the items'
#' numbers of answers \eqn{m_j}, full invariance has
#' \eqn{(nclass - 1)(p + G - 1) + nclass \cdot S} parameters, partial
#' invariance \eqn{(nclass - 1)(p + G - 1) + nclass (S_{shared} + G
#' S_{free})} with \eqn{S} split between the shared and the free items,
#' and no invariance \eqn{G [(nclass - 1) p + nclass \cdot S]}.
#' The parameters of continuous items (means, variances, covariances) and
#' of count items (rates) add alike: once under full invariance, once per
#' group under no invariance, and for the items free by group once per
#' group under partial invariance. The fits must then have the same
#' continuous and count items with the same values, which is checked too.
#'
#' The chi-squared reference needs the tested parameters inside their
#' space. Where a group never gave an answer other groups gave, or a group
#' has one person, the model without invariance (or an item free by group
#' under partial invariance) has parameters on the boundary, and the notes say that the p-value is approximate. With
#' sampling weights the likelihood ratio is that of a pseudo-likelihood and
#' is not chi-squared; no p-value is given for it yet (a design-based
#' correction is to come), only the statistic and the criteria.
#'
#' @param formula,data,nclass,group as for [lca()].
#' @param free the items whose answer probabilities are free by group in
#'   the partial invariance fit (`invariance` of [lca()]); `NULL` for no
#'   partial fit.
#' @param ... further arguments of [lca()] (not `invariance`), the same
#'   for every fit.
#' @param object a fit of [lca()] with `group`.
#' @return `lca_invariance()`: the table of `anova()`, with the attribute
#'   `"fits"`, the fits by name (`none`, `partial`, `full`). `anova()`: an object of
#'   class `"lca_anova"` (also `"anova"` and `"data.frame"`), a row per fit
#'   from the fewest parameters, named by its invariance (`"one model"` for
#'   a fit without `group`, `"full"`, `"partial (items)"`, `"none"`), with `nclass`, `npar`,
#'   `logLik`, `AIC`, `BIC`, `LR`, `Df` and `Pr(>LR)`, and the attribute
#'   `"notes"`.
#' @seealso [lca_group] for the models, [anova.lca()].
#' @examples
#' set.seed(1)
#' survey <- stouffer_toby
#' survey$sex <- sample(c("f", "m"), nrow(survey), replace = TRUE)
#' tests <- lca_invariance(cbind(A, B, C, D) ~ 1, data = survey, nclass = 2,
#'                         group = sex, free = "D", seed = 1, nthread = 1,
#'                         se = FALSE)
#' tests
#' attr(tests, "fits")$none
#' @export
lca_invariance <- function(formula, data, nclass, group, free = NULL, ...) {
  call <- match.call()
  if (!is.null(call$invariance)) {
    abort_input("{.fn lca_invariance} fits every level of invariance itself: leave {.arg invariance} out, and name the items of partial invariance in {.arg free}.")
  }
  if (!is.null(free) && (!is.character(free) || length(free) == 0L ||
                         anyNA(free))) {
    refuse("free", "NULL or the names of the items free by group", free)
  }
  call$free <- NULL
  if (is.null(call$group)) {
    abort_input("{.arg group} is missing: name the column of {.arg data} that holds each person's group.")
  }
  env <- parent.frame()
  # Each fit is the lca() call the user would write, evaluated where this
  # one was, with this package's lca() whether or not it is attached.
  call[[1L]] <- quote(lca)
  levels <- list(none = "none", partial = free, full = "full")
  levels <- levels[!vapply(levels, is.null, NA)]
  fits <- lapply(levels, function(invariance) {
    call$invariance <- invariance
    eval(call, list(lca = lca), env)
  })
  table <- do.call(anova.lca_group, unname(fits))
  attr(table, "fits") <- fits
  table
}

#' @rdname lca_invariance
#' @export
anova.lca_group <- function(object, ...) {
  fits <- c(list(object), list(...))
  labels <- c(deparse1(substitute(object)),
              vapply(as.list(substitute(list(...)))[-1L], deparse1, ""))
  if (length(fits) < 2L) {
    abort_input("anova() compares two or more fits: give the fits to compare, e.g. anova(fit_full, fit_none).")
  }
  for (i in seq_along(fits)[-1L]) {
    check_fit(fits[[i]], sprintf("..%d", i - 1L), groups = TRUE)
  }
  # A partial fit is fitted to copies of its free items; its answers are
  # those of its items.
  check_same_answers(lapply(fits, function(fit) {
    if (!is.null(fit$item_design)) fit$design <- fit$item_design
    fit
  }), labels, design = TRUE)
  check_same_values(fits, labels)
  grouped <- vapply(fits, inherits, NA, "lca_group")
  first <- fits[[which(grouped)[1L]]]
  for (i in seq_along(fits)) {
    fit <- fits[[i]]
    this <- labels[i]
    if (fit$nclass != first$nclass) {
      abort_input("The fits must have the same number of classes to test invariance, but {.arg {this}} has {fit$nclass} and {.arg {labels[1L]}} {first$nclass}; compare numbers of classes with {.fn anova} of fits without {.arg group}.")
    }
    if (grouped[i] && (!identical(fit$group, first$group) ||
                       !identical(as.character(fit$group_of),
                                  as.character(first$group_of)))) {
      abort_input("The fits must have the same groups, but {.arg {this}} has other groups than {.arg {labels[which(grouped)[1L]]}}.")
    }
    if (!identical(covariate_terms(fit), covariate_terms(first))) {
      abort_input("The fits must have the same covariates to test invariance, but {.arg {this}} differs; test covariates with {.fn anova} of fits at one level of invariance.")
    }
  }
  kind <- vapply(fits, invariance_label, "")
  if (anyDuplicated(kind)) {
    abort_input("Each level of invariance may appear once: {.val {kind}}.")
  }
  npar <- vapply(fits, function(fit) as.numeric(fit$npar), 1)
  ord <- order(npar)
  fits <- fits[ord]
  npar <- npar[ord]
  kind <- kind[ord]
  labels <- labels[ord]
  check_nested(fits, kind)
  loglik <- vapply(fits, function(fit) fit$loglik, 1)
  lr <- c(NA_real_, 2 * diff(loglik))
  df <- c(NA_real_, diff(npar))
  sampling <- identical(object$weights$type, "sampling")
  p <- if (sampling) rep(NA_real_, length(fits)) else {
    stats::pchisq(lr, df, lower.tail = FALSE)
  }
  notes <- character(0)
  for (i in seq_along(fits)[-1L]) {
    note <- if (sampling) {
      "sampling weights: the LR of pseudo-likelihoods is not chi-squared, and its design-based correction is not available yet; compare AIC and BIC."
    } else {
      "chi-squared on Df."
    }
    if (isTRUE(fits[[i]]$boundary)) {
      note <- paste(note, "Some parameters of the larger model are on the boundary (an answer a group never gave, or a group of one person): the p-value is approximate.")
    }
    if (lr[i] < 0) {
      note <- paste(note, "The larger model has the lower log-likelihood: refit it with more starts (`nrep`).")
    }
    notes <- c(notes, sprintf("%s vs %s: %s", kind[i - 1L], kind[i], note))
  }
  nobs <- object$nobs
  table <- data.frame(nclass = vapply(fits, function(fit) fit$nclass, 1L),
                      npar = npar, logLik = loglik,
                      AIC = -2 * loglik + 2 * npar,
                      BIC = -2 * loglik + log(nobs) * npar,
                      LR = lr, Df = df, `Pr(>LR)` = p, check.names = FALSE,
                      row.names = kind)
  heading <- c("Likelihood ratio tests of measurement invariance\n",
               paste0(sprintf("%s: ", kind),
                      vapply(seq_along(fits), function(i) {
                        call <- fits[[i]]$call
                        if (is.null(call)) labels[i] else deparse1(call)
                      }, ""), collapse = "\n"))
  structure(table, heading = heading, notes = notes,
            class = c("lca_anova", "anova", "data.frame"))
}

# The name of a fit's level of invariance in the table of anova(): a
# partial fit's names its free items.
invariance_label <- function(fit) {
  if (!inherits(fit, "lca_group")) {
    return("one model")
  }
  if (fit$invariance == "partial") {
    return(sprintf("partial (%s)", paste(fit$free, collapse = ", ")))
  }
  fit$invariance
}

# Fits in order of their parameters are nested when the items free by
# group grow along them: full invariance frees none, no invariance all
# (and the covariate effects too). Two partial fits are nested only when the
# free items of the smaller are among those of the larger.
check_nested <- function(fits, kind) {
  free <- function(fit) {
    if (!inherits(fit, "lca_group") || fit$invariance == "full") {
      character(0)
    } else if (fit$invariance == "none") {
      NULL
    } else {
      fit$free
    }
  }
  for (i in seq_along(fits)[-1L]) {
    smaller <- free(fits[[i - 1L]])
    larger <- free(fits[[i]])
    if (is.null(smaller) || (!is.null(larger) && !all(smaller %in% larger))) {
      abort_input("The fits are not nested: {.val {kind[i - 1L]}} frees items by group that {.val {kind[i]}}, with more parameters, keeps equal. A likelihood ratio test needs each model to be a special case of the next; compare these two by AIC and BIC.")
    }
  }
}

# The covariates of a fit, leaving out its group (which full invariance
# fits as a covariate).
covariate_terms <- function(fit) {
  terms <- attr(fit$design$terms, "term.labels")
  if (inherits(fit, "lca_group")) setdiff(terms, fit$group) else terms
}

# Fits with continuous or count items compare only when these are the same
# items with the same values row by row (a partial fit's copies are read
# back as their items).
check_same_values <- function(fits, labels) {
  design <- function(fit) {
    if (!is.null(fit$item_design)) fit$item_design else fit$design
  }
  first <- design(fits[[1L]])
  for (i in seq_along(fits)[-1L]) {
    this <- design(fits[[i]])
    same <- identical(fits[[i]]$structure, fits[[1L]]$structure) &&
      identical(this$continuous, first$continuous) &&
      identical(this$count, first$count) &&
      identical(unname(this$values), unname(first$values)) &&
      identical(unname(this$counts), unname(first$counts))
    if (!same) {
      abort_input("{.arg {labels[1L]}} and {.arg {labels[i]}} must be fitted to the same continuous and count items ({.arg continuous}, {.arg count}) with the same values row by row, and the same {.arg variances} and {.arg covariances}: levels of invariance are tested within one structure.")
    }
  }
  invisible(fits)
}
