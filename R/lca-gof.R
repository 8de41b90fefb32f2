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
#' @section Bootstrap p-values:
#' With `nboot` > 0, G-squared and chi-squared also get parametric
#' bootstrap p-values, which need no chi-squared distribution and so serve
#' where the table is sparse: `nboot` samples of as many complete
#' observations are drawn from the fitted model, the model with the same
#' number of classes is fitted to each (from `nrep` random starts, as
#' [lca()] does), and the p-value is the share of samples whose statistic
#' reaches the observed one, \eqn{(1 + \#\{T_b \ge T\}) / (nboot + 1)}.
#' The samples and the starts come from `seed`, so the p-values are the
#' same on any number of threads. The refits take as long as `nboot` fits;
#' 200 or more samples give a p-value to about 0.03.
#'
#' @param fit a fit returned by [lca()] without covariates.
#' @param nboot number of bootstrap samples for the bootstrap p-values; 0
#'   (the default) for none.
#' @param nrep random starts of each refit.
#' @param seed a single whole number, or `NULL` to draw one from R's
#'   generator.
#' @param nthread threads of each refit.
#' @param x an object returned by `lca_gof()`.
#' @param n number of patterns to print, the most frequent first.
#' @param digits number of significant digits.
#' @param ... not used.
#' @return An object of class `"lca_gof"`: a list with `table` (a data frame
#'   of the patterns, one column per item with the answer labels, then
#'   `observed` and `expected`), `g2`, `chi2`, `df`, `g2_p`, `chi2_p`,
#'   `ncomplete` (the number of fully answered observations), `ncell` (the
#'   number of possible patterns) and `note` (why no p-value is given, or
#'   `NULL`); with `nboot` > 0 also `g2_boot_p`, `chi2_boot_p`, the
#'   samples' statistics `g2_boot` and `chi2_boot`, `nboot` and `seed`.
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1, se = FALSE)
#' gof <- lca_gof(fit)
#' gof
#' gof$table
#' lca_gof(fit, nboot = 20, seed = 1, nthread = 1)
#' @export
lca_gof <- function(fit, nboot = 0, nrep = 5, seed = NULL, nthread = 1) {
  check_fit(fit, "fit")
  nboot <- as.integer(check_whole(nboot, "nboot", min = 0, max = 1e6))
  nrep <- as.integer(check_whole(nrep, "nrep", min = 1, max = 1e6))
  nthread <- resolve_nthread(nthread)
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
  gof <- list(table = table, g2 = raw$g2, chi2 = raw$chi2, df = df,
              g2_p = p_value(raw$g2), chi2_p = p_value(raw$chi2),
              ncomplete = ncomplete, ncell = ncell, note = note)
  if (nboot > 0L) {
    seed <- resolve_seed(seed)
    boot <- bootstrap_gof(fit, ncomplete, nboot, nrep, nthread, seed)
    gof$g2_boot_p <- (1 + sum(boot$g2 >= raw$g2)) / (nboot + 1)
    gof$chi2_boot_p <- (1 + sum(boot$chi2 >= raw$chi2)) / (nboot + 1)
    gof$g2_boot <- boot$g2
    gof$chi2_boot <- boot$chi2
    gof$nboot <- nboot
    gof$seed <- seed
  }
  structure(gof, class = "lca_gof")
}

# G-squared and chi-squared of `nboot` samples of n complete observations
# drawn from the fitted model, each refitted with the same number of
# classes. Everything random (samples, starting probabilities, the refits'
# own restarts) follows from `seed`.
bootstrap_gof <- function(fit, n, nboot, nrep, nthread, seed) {
  design <- fit$design
  nclass <- fit$nclass
  n_outcomes <- design$n_outcomes
  features <- matrix(1, n, 1L)
  maxiter <- if (is.null(fit$control)) 1000 else fit$control$maxiter
  tol <- if (is.null(fit$control)) 1e-10 else fit$control$tol
  draws <- with_seed(seed, lapply(seq_len(nboot), function(b) {
    membership <- sample.int(nclass, n, replace = TRUE, prob = fit$share)
    codes <- vapply(fit$probs, function(p) {
      draw_categories(p[membership, , drop = FALSE])
    }, integer(n))
    list(codes = matrix(codes, n), start = random_probs(n_outcomes, nclass, nrep),
         seed = sample.int(max_seed, 1L))
  }))
  stats <- vapply(draws, function(draw) {
    raw <- native_fit(features, observation_major(draw$codes), draw$start,
                      n_outcomes, nclass, nrep, TRUE, nthread, maxiter, tol,
                      draw$seed)
    share <- colMeans(raw$prior)
    gof <- native_goodness_fit(draw$codes, share, raw$probs, n_outcomes)
    c(gof$g2, gof$chi2)
  }, numeric(2))
  list(g2 = stats[1L, ], chi2 = stats[2L, ])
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
  if (!is.null(x$nboot)) {
    cat(sprintf("Bootstrap p-values (%d samples): G-squared %s, chi-squared %s\n",
                x$nboot, format(x$g2_boot_p, digits = digits),
                format(x$chi2_boot_p, digits = digits)))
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
