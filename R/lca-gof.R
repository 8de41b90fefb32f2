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
#' so only they are accepted.
#'
#' @param fit a fit returned by [lca()] without covariates.
#' @param x an object returned by `lca_gof()`.
#' @param n number of patterns to print, the most frequent first.
#' @param digits number of significant digits.
#' @param ... not used.
#' @return An object of class `"lca_gof"`: a list with `table` (a data frame
#'   of the patterns, one column per item with the answer labels, then
#'   `observed` and `expected`), `g2`, `chi2`, `df`, `g2_p`, `chi2_p` and
#'   `ncomplete` (the number of fully answered observations).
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
    stop("`fit` has covariates: the goodness of fit by response patterns needs a model without covariates.",
         call. = FALSE)
  }
  design <- fit$design
  raw <- native_goodness_fit(design$codes, unname(fit$share),
                             probs_vector(fit$probs), design$n_outcomes)
  patterns <- raw$patterns
  n_item <- length(design$items)
  codes <- matrix(as.integer(patterns[, seq_len(n_item)]), ncol = n_item,
                  dimnames = list(NULL, design$items))
  table <- decode_items(codes, design$levels)
  table$observed <- patterns[, n_item + 1L]
  table$expected <- patterns[, n_item + 2L]
  df <- prod(design$n_outcomes) - 1 - fit$npar
  structure(list(table = table, g2 = raw$g2, chi2 = raw$chi2, df = df,
                 g2_p = chi2_upper(raw$g2, df),
                 chi2_p = chi2_upper(raw$chi2, df),
                 ncomplete = sum(table$observed)),
            class = "lca_gof")
}

chi2_upper <- function(statistic, df) {
  if (df > 0) stats::pchisq(statistic, df, lower.tail = FALSE) else NA_real_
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
  gof <- lca_gof(fit)
  list(g2 = gof$g2, chi2 = gof$chi2, df = gof$df, g2_p = gof$g2_p,
       chi2_p = gof$chi2_p, note = NULL)
}

#' @rdname lca_gof
#' @export
print.lca_gof <- function(x, n = 10, digits = 3, ...) {
  cat(sprintf("Goodness of fit on %d complete observations, %d distinct patterns\n",
              x$ncomplete, nrow(x$table)))
  cat(sprintf("G-squared   %s on %s df, p = %s\n",
              format(x$g2, digits = digits + 1), format(x$df),
              format.pval(x$g2_p, digits = digits)))
  cat(sprintf("Chi-squared %s on %s df, p = %s\n",
              format(x$chi2, digits = digits + 1), format(x$df),
              format.pval(x$chi2_p, digits = digits)))
  if (x$df <= 0) {
    cat("The model has as many parameters as the table has free cells (or more): no test.\n")
  }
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
