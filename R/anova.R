# Likelihood ratio tests between fits of the same data: by chi-squared for
# fits that differ in their covariates, by the bootstrap or the
# Lo-Mendell-Rubin approximation for fits that differ in their number of
# classes, where the chi-squared reference does not hold.

#' Likelihood ratio tests between latent class models
#'
#' Compares two or more fits of the same answers, ordered by their number
#' of free parameters, each with the one before it, by the likelihood ratio
#' \eqn{LR = 2 (\log L_{larger} - \log L_{smaller})} on the difference in
#' parameters `Df`. The kind of test depends on how the two fits differ:
#' \describe{
#'   \item{in their covariates, with the same classes}{(the smaller model's
#'     covariates among the larger's) the models are nested in the usual
#'     way and `LR` is referred to the chi-squared distribution on `Df`
#'     degrees of freedom, whatever `test` says.}
#'   \item{in their number of classes, with the same covariates}{the
#'     smaller model lies on the boundary of the larger one (a class share
#'     of 0, or two equal classes), so the chi-squared distribution is no
#'     guide. With `test = "LRT"` the statistic is shown with the
#'     information criteria and no p-value; `test = "BLRT"` computes the
#'     bootstrap p-value of [lca_blrt()] (preferred, but it takes time, and
#'     it refuses fits with sampling weights), and
#'     `test = "LMR"` the Lo-Mendell-Rubin adjusted test of [lca_lmr()]
#'     (an approximation, see its caveats).}
#'   \item{in both}{the models are not nested in a way any of these tests
#'     covers: no p-value.}
#' }
#'
#' @param object a fit returned by [lca()].
#' @param ... further fits of the same answers.
#' @param test `"LRT"`, `"BLRT"` or `"LMR"`: how fits that differ in their
#'   number of classes are tested (described above).
#' @param nboot,nrep,nthread,seed for `test = "BLRT"`: passed to
#'   [lca_blrt()].
#' @param x an object returned by `anova.lca()`.
#' @return An object of class `"lca_anova"` (also `"anova"` and
#'   `"data.frame"`): a row per fit, from the fewest parameters, with
#'   `nclass`, `npar`, `logLik`, `AIC`, `BIC`, `LR`, `Df` and `Pr(>LR)`,
#'   and the attribute `"notes"` saying how each p-value was found.
#' @seealso [lca_compare()] for more criteria, [lca_blrt()], [lca_lmr()].
#' @examples
#' fit1 <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 1,
#'             seed = 1, nthread = 1, se = FALSE)
#' fit2 <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'             seed = 1, nthread = 1, se = FALSE)
#' fit3 <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 3,
#'             seed = 1, nthread = 1, se = FALSE)
#' anova(fit1, fit2, fit3)                 # no chi-squared p-values here
#' anova(fit1, fit2, fit3, test = "LMR")
#' anova(fit1, fit2, test = "BLRT", nboot = 20, nrep = 2, seed = 1,
#'       nthread = 1)
#'
#' # Nested by a covariate (an invented one, to show the call).
#' set.seed(2)
#' survey <- stouffer_toby
#' survey$age <- round(runif(nrow(survey), 20, 70))
#' fit_age <- lca(cbind(A, B, C, D) ~ age, data = survey, nclass = 2,
#'                seed = 1, nthread = 1, se = FALSE)
#' anova(fit2, fit_age)
#' @importFrom stats anova
#' @export
anova.lca <- function(object, ..., test = c("LRT", "BLRT", "LMR"),
                      nboot = 100, nrep = c(20, 2), nthread = NULL,
                      seed = NULL) {
  fits <- c(list(object), list(...))
  labels <- c(deparse1(substitute(object)),
              vapply(as.list(substitute(list(...)))[-1L], deparse1, ""))
  if (!is.character(test) || length(test) == 0L ||
      !all(test %in% c("LRT", "BLRT", "LMR"))) {
    refuse("test", "one of \"LRT\", \"BLRT\" or \"LMR\"", test)
  }
  test <- match.arg(test)
  if (length(fits) < 2L) {
    abort_input("anova() compares two or more fits: give the fits to compare, e.g. anova(fit1, fit2).")
  }
  for (i in seq_along(fits)[-1L]) {
    check_fit(fits[[i]], sprintf("..%d", i - 1L))
    if (!same_codes(fits[[i]]$design, object$design)) {
      this <- labels[i]
      first <- labels[1L]
      abort_input("{.arg {this}} is not fitted to the same items and observations as {.arg {first}}.")
    }
  }
  npar <- vapply(fits, function(fit) fit$npar, 1L)
  nclass <- vapply(fits, function(fit) fit$nclass, 1L)
  ord <- order(npar, nclass)
  fits <- fits[ord]
  labels <- labels[ord]
  loglik <- vapply(fits, function(fit) fit$loglik, 1)
  nobs <- object$nobs
  n_fit <- length(fits)
  lr <- c(NA_real_, 2 * diff(loglik))
  df <- c(NA_real_, diff(npar[ord]))
  p <- rep(NA_real_, n_fit)
  notes <- character(0)
  for (i in seq_len(n_fit)[-1L]) {
    step <- anova_step(fits[[i - 1L]], fits[[i]], lr[i], df[i], test, nboot,
                       nrep, nthread, seed)
    if (!is.null(step$statistic)) {
      lr[i] <- step$statistic
    }
    p[i] <- step$p_value
    notes <- c(notes, sprintf("%d vs %d: %s", i - 1L, i, step$note))
  }
  table <- data.frame(nclass = nclass[ord], npar = npar[ord], logLik = loglik,
                      AIC = -2 * loglik + 2 * npar[ord],
                      BIC = -2 * loglik + log(nobs) * npar[ord],
                      LR = lr, Df = df, `Pr(>LR)` = p,
                      check.names = FALSE, row.names = as.character(seq_len(n_fit)))
  heading <- c("Likelihood ratio tests of latent class models\n",
               paste0(sprintf("Model %d: ", seq_len(n_fit)),
                      vapply(seq_len(n_fit), function(i) {
                        call <- fits[[i]]$call
                        if (is.null(call)) labels[i] else deparse1(call)
                      }, ""), collapse = "\n"))
  structure(table, heading = heading, notes = notes,
            class = c("lca_anova", "anova", "data.frame"))
}

# The test of one fit against the next larger one: the p-value and a note
# that says where it comes from; `statistic` replaces the likelihood ratio
# where a test reports another one (the adjusted LMR statistic).
anova_step <- function(small, large, lr, df, test, nboot, nrep, nthread,
                       seed) {
  same_classes <- small$nclass == large$nclass
  small_terms <- colnames(small$design$features)
  large_terms <- colnames(large$design$features)
  same_terms <- identical(small_terms, large_terms)
  local_max <- if (lr < 0) " The larger model has the lower log-likelihood: refit it with more repetitions (`nrep`)." else ""
  if (same_classes && all(small_terms %in% large_terms) && df > 0) {
    return(list(p_value = stats::pchisq(lr, df, lower.tail = FALSE),
                note = paste0("nested by covariates, chi-squared reference.",
                              local_max)))
  }
  if (df == 0) {
    return(list(p_value = NA_real_,
                note = "as many parameters in both: neither is nested in the other, no test."))
  }
  if (!same_terms || small$nclass > large$nclass) {
    return(list(p_value = NA_real_,
                note = "not nested (they differ in classes and covariates): no test."))
  }
  switch(test,
    LRT = list(p_value = NA_real_,
               note = paste0("different numbers of classes: the LR has no chi-squared distribution here, so no p-value; use test = \"BLRT\" (bootstrap, preferred) or test = \"LMR\".",
                             local_max)),
    BLRT = {
      boot <- lca_blrt(small, large, nboot = nboot, nrep = nrep,
                       nthread = nthread, seed = seed)
      list(p_value = boot$p_value,
           note = sprintf("bootstrap likelihood ratio test, %d samples.%s",
                          length(boot$boot), local_max))
    },
    LMR = {
      lmr <- suppressWarnings(lca_lmr(small, large))
      list(statistic = lmr$adjusted, p_value = lmr$p_value,
           note = paste0("Lo-Mendell-Rubin adjusted LR (shown as LR), an approximation; see ?lca_lmr.",
                         local_max))
    })
}

#' @rdname anova.lca
#' @export
print.lca_anova <- function(x, ...) {
  NextMethod()
  notes <- attr(x, "notes")
  if (length(notes) > 0L) {
    cat("\n", paste(strwrap(notes, exdent = 4), collapse = "\n"), "\n",
        sep = "")
  }
  invisible(x)
}
