# Goodness of fit by response patterns: observed and expected counts of
# every fully answered pattern, and the G-squared and chi-squared
# statistics on the number of possible patterns less one less the number of
# parameters.

#' Goodness of fit of a latent class model
#'
#' Tabulates every response pattern that some observation gave in full,
#' with its observed count and the count the model expects, and compares
#' them by the likelihood-ratio statistic G-squared and Pearson's
#' chi-squared. Patterns that nobody gave count in chi-squared through their
#' expected counts. The degrees of freedom are the number of possible
#' patterns less one less the number of free parameters; p-values are from
#' the chi-squared distribution, which is a poor guide when many patterns
#' have small expected counts (see [lca_blrt()] for comparing numbers of
#' classes). Observations with a missing answer are left out of the table,
#' and the expected counts are scaled to the number of complete ones.
#'
#' Only models without covariates have one expected pattern distribution,
#' so only they are accepted, and only with at least one fully answered
#' observation (with none there is no pattern to compare: an error says so).
#'
#' @section When no p-value is given:
#' The p-values are left `NA`, and print() says why, when the chi-squared
#' distribution cannot be used:
#' \itemize{
#'   \item df < 0: the model has more free parameters than the table has
#'     free cells, so it is not identified; fit fewer classes.
#'   \item df = 0: the model reproduces the table, nothing is tested.
#'   \item a sparse table: more possible patterns than complete
#'     observations, so the average expected count is below 1 and most
#'     patterns are never observed (as with many items). The statistics are
#'     still shown; to compare numbers of classes use the bootstrap test
#'     [lca_blrt()], with the information criteria of [lca_compare()].
#' }
#'
#' @param fit a fit returned by [lca()] without covariates.
#' @param x an object returned by `lca_gof()`.
#' @param n number of patterns to print, the most frequent first.
#' @param digits number of significant digits.
#' @param ... not used.
#' @return An object of class `"lca_gof"`: a list with `table` (a data frame
#'   of the patterns, one column per item with the answer labels, then
#'   `observed` and `expected`), `g2`, `chi2`, `df`, `g2_p`, `chi2_p`,
#'   `ncomplete` (the number of fully answered observations), `ncell` (the
#'   number of possible patterns) and `note` (why no p-value is given, or
#'   `NULL`).
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1, se = FALSE)
#' gof <- lca_gof(fit)
#' gof
#' gof$table
#' @export
lca_gof <- function(fit) {
  check_fit(fit, "fit")
  if (fit$has_covariates) {
    abort_input("{.arg fit} has covariates: the goodness of fit by response patterns needs a model without covariates.")
  }
  design <- fit$design
  if (!any(stats::complete.cases(design$codes))) {
    abort_data("{.arg fit} has no observation that answers every item, so there is no response pattern to compare with the model; the goodness of fit by patterns needs complete answers.")
  }
  raw <- native_goodness_fit(design$codes, unname(fit$share),
                             probs_vector(fit$probs), design$n_outcomes)
  patterns <- raw$patterns
  n_item <- length(design$items)
  codes <- matrix(as.integer(patterns[, seq_len(n_item)]), ncol = n_item,
                  dimnames = list(NULL, design$items))
  table <- decode_items(codes, design$levels)
  table$observed <- patterns[, n_item + 1L]
  table$expected <- patterns[, n_item + 2L]
  ncell <- prod(design$n_outcomes)
  df <- ncell - 1 - fit$npar
  ncomplete <- sum(table$observed)
  note <- gof_note(df, ncell, ncomplete)
  p_value <- function(statistic) {
    if (is.null(note)) stats::pchisq(statistic, df, lower.tail = FALSE)
    else NA_real_
  }
  structure(list(table = table, g2 = raw$g2, chi2 = raw$chi2, df = df,
                 g2_p = p_value(raw$g2), chi2_p = p_value(raw$chi2),
                 ncomplete = ncomplete, ncell = ncell, note = note),
            class = "lca_gof")
}

# Why no asymptotic p-value is given, or NULL when one is. With no degrees
# of freedom there is nothing to test. With more possible patterns than
# complete observations the average expected count is below 1, so most
# patterns go unobserved and the statistics are far from their chi-squared
# distribution (which wants expected counts of several each).
gof_note <- function(df, ncell, ncomplete) {
  if (df < 0) {
    return(sprintf("df = %s: more parameters than free cells, the model is not identified.",
                   format(df)))
  }
  if (df == 0) {
    return("df = 0: as many parameters as free cells, nothing to test.")
  }
  if (ncell > ncomplete) {
    return(sprintf("No asymptotic p-value: %s possible patterns for %d complete observations, so most patterns are unobserved and the chi-squared distribution is no guide; compare numbers of classes with the bootstrap test lca_blrt().",
                   format(ncell, digits = 3), ncomplete))
  }
  NULL
}

# The statistics and their p-values, or the reason there are none.
gof_lines <- function(g2, chi2, df, g2_p, chi2_p, note, digits) {
  on_df <- if (df > 0) sprintf(" on %s df", format(df, digits = digits)) else ""
  p <- function(value) {
    if (is.null(note)) sprintf(", p = %s", format.pval(value, digits = digits))
    else ""
  }
  c(sprintf("G-squared   %s%s%s", format(g2, digits = digits + 1), on_df,
            p(g2_p)),
    sprintf("Chi-squared %s%s%s", format(chi2, digits = digits + 1), on_df,
            p(chi2_p)),
    note)
}

# The statistics summary() reports, with a note instead where they do not
# apply or cannot be computed.
gof_statistics <- function(fit) {
  none <- function(note) {
    list(g2 = NA_real_, chi2 = NA_real_, df = NA_real_, g2_p = NA_real_,
         chi2_p = NA_real_, note = note)
  }
  if (fit$has_covariates) {
    return(none("G-squared and chi-squared are given for models without covariates only."))
  }
  if (!any(stats::complete.cases(fit$design$codes))) {
    return(none("No observation answers every item: no goodness of fit by response patterns."))
  }
  gof <- lca_gof(fit)
  list(g2 = gof$g2, chi2 = gof$chi2, df = gof$df, g2_p = gof$g2_p,
       chi2_p = gof$chi2_p, note = gof$note)
}

#' @rdname lca_gof
#' @export
print.lca_gof <- function(x, n = 10, digits = 3, ...) {
  cat(sprintf("Goodness of fit on %d complete observations, %d distinct patterns\n",
              x$ncomplete, nrow(x$table)))
  cat(gof_lines(x$g2, x$chi2, x$df, x$g2_p, x$chi2_p, x$note, digits),
      sep = "\n")
  shown <- x$table[order(-x$table$observed), , drop = FALSE]
  if (nrow(shown) > n) {
    cat(sprintf("\nThe %d most frequent patterns (of %d):\n", n, nrow(shown)))
    shown <- shown[seq_len(n), , drop = FALSE]
  } else {
    cat("\nPatterns:\n")
  }
  print(shown, digits = digits, row.names = FALSE)
  invisible(x)
}
