# The Lo-Mendell-Rubin adjusted likelihood ratio test of k - 1 against k
# classes: a quick approximation beside the bootstrap test, computed from
# the two log-likelihoods and parameter counts alone.

#' Lo-Mendell-Rubin adjusted likelihood ratio test
#'
#' Tests a model with fewer classes (`fit_null`) against one with more
#' (`fit_alt`) by the ad hoc adjusted likelihood ratio of Lo, Mendell and
#' Rubin (2001, their equation 15), in the form latent class programs
#' report it: with \eqn{LR = 2 (\log L_{alt} - \log L_{null})}, \eqn{d} the
#' difference in the numbers of free parameters and \eqn{n} the number of
#' observations,
#' \deqn{LR_{adj} = \frac{LR}{1 + 1 / (d \log n)},}
#' referred to the chi-squared distribution on \eqn{d} degrees of freedom.
#' A small p-value says that the larger model fits better than the smaller
#' one.
#'
#' @section Caveats:
#' The likelihood ratio of two numbers of classes has no chi-squared
#' distribution: the smaller model sits on the boundary of the larger one
#' (a class share of 0, or two equal classes). Lo, Mendell and Rubin derived
#' the limiting distribution, a weighted sum of chi-squared variables whose
#' weights are eigenvalues of a matrix built from the scores and
#' information of both models (after Vuong 1989); the adjustment above was
#' their ad hoc small-sample correction of it. This function computes the
#' adjusted statistic only, with the plain chi-squared reference that other
#' programs use for it, not the weighted sum. Jeffries (2003) showed that the
#' regularity conditions that derivation needs do not hold for mixtures,
#' so the test's error rates are not guaranteed; in simulations (Nylund,
#' Asparouhov and Muthén 2007) it rejects the smaller model too often. Use
#' it as a rough guide beside the information criteria; the bootstrap
#' likelihood ratio test [lca_blrt()] is preferred whenever it is
#' affordable. It is meant for \eqn{k - 1} against \eqn{k} classes.
#'
#' @section Sampling weights:
#' Fits with sampling weights (`weights` in [lca()]) are refused
#' (`quillon_error_input`): the reference distribution was derived for
#' independent, equally weighted observations, and no correction for a
#' survey design (unequal weights, clusters) is known for it, so its
#' p-value would be wrong by an unknown amount. Choose the number of
#' classes by the information criteria of [lca_compare()] and the meaning
#' of the classes instead. Frequency weights (`freq`) are repeated rows and
#' are tested as such. The two fits must be of the same answers with the
#' same weights, as [anova()][anova.lca()] describes under Fits compared.
#'
#' @references
#' Lo Y, Mendell NR, Rubin DB (2001). Testing the number of components in a
#' normal mixture. *Biometrika* 88(3), 767-778.
#'
#' Jeffries NO (2003). A note on "Testing the number of components in a
#' normal mixture". *Biometrika* 90(4), 991-994.
#'
#' Vuong QH (1989). Likelihood ratio tests for model selection and
#' non-nested hypotheses. *Econometrica* 57(2), 307-333.
#'
#' Nylund KL, Asparouhov T, Muthén BO (2007). Deciding on the number of
#' classes in latent class analysis and growth mixture modeling: a Monte
#' Carlo simulation study. *Structural Equation Modeling* 14(4), 535-569.
#'
#' @param fit_null,fit_alt fits returned by [lca()] to the same data with
#'   the same covariates and weights, `fit_alt` with more classes.
#' @param x an object returned by `lca_lmr()`.
#' @param digits number of significant digits.
#' @param ... not used.
#' @return An object of class `"lca_lmr"`: a list with `statistic` (the
#'   likelihood ratio), `adjusted` (the adjusted statistic), `df`,
#'   `p_value`, `nclass` (of the two models) and `nobs`.
#' @seealso [lca_blrt()], [anova.lca()], [lca_compare()].
#' @examples
#' fit1 <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 1,
#'             seed = 1, nthread = 1, se = FALSE)
#' fit2 <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'             seed = 1, nthread = 1, se = FALSE)
#' lca_lmr(fit1, fit2)
#' @export
lca_lmr <- function(fit_null, fit_alt) {
  check_fit(fit_null, "fit_null")
  check_fit(fit_alt, "fit_alt")
  if (is_continuous_fit(fit_null) || is_continuous_fit(fit_alt)) {
    check_same_mixed(fit_null, fit_alt)
  }
  refuse_weighted_lmr(fit_null, "fit_null")
  refuse_weighted_lmr(fit_alt, "fit_alt")
  check_same_answers(list(fit_null, fit_alt), c("fit_null", "fit_alt"))
  if (!identical(colnames(fit_null$design$features),
                 colnames(fit_alt$design$features))) {
    abort_input("{.arg fit_null} and {.arg fit_alt} must have the same covariates: the test compares numbers of classes.")
  }
  if (fit_null$nclass >= fit_alt$nclass) {
    abort_input("{.arg fit_alt} must have more classes than {.arg fit_null} ({fit_null$nclass}), not {fit_alt$nclass}.")
  }
  statistic <- 2 * (fit_alt$loglik - fit_null$loglik)
  if (statistic < 0) {
    larger <- class_count(fit_alt$nclass)
    smaller <- class_count(fit_null$nclass)
    warn_quillon("The {larger} model has a lower log-likelihood than the {smaller} model, so its fit is not the best one; refit it with more repetitions ({.arg nrep}).",
                 kind = "convergence")
  }
  df <- fit_alt$npar - fit_null$npar
  adjusted <- statistic / (1 + 1 / (df * log(fit_alt$nobs)))
  structure(list(statistic = statistic, adjusted = adjusted, df = df,
                 p_value = stats::pchisq(adjusted, df, lower.tail = FALSE),
                 nclass = c(null = fit_null$nclass, alt = fit_alt$nclass),
                 nobs = fit_alt$nobs),
            class = "lca_lmr")
}

#' @rdname lca_lmr
#' @export
print.lca_lmr <- function(x, digits = 3, ...) {
  cat(sprintf("Lo-Mendell-Rubin adjusted likelihood ratio test: %d against %d classes\n",
              x$nclass[["null"]], x$nclass[["alt"]]))
  cat(sprintf("LR %s, adjusted LR %s on %d df, p = %s\n",
              format(x$statistic, digits = digits + 2),
              format(x$adjusted, digits = digits + 2), x$df,
              format.pval(x$p_value, digits = digits)))
  cat("An approximation (see ?lca_lmr); the bootstrap test lca_blrt() is preferred.\n")
  invisible(x)
}

# Stops when `fit` (the argument `arg`) has sampling weights: the
# Lo-Mendell-Rubin reference was derived for independent, equally weighted
# observations, and no correction for a survey design is known for it.
refuse_weighted_lmr <- function(fit, arg) {
  if (identical(fit$weights$type, "sampling")) {
    abort_input(c("{.arg {arg}} was fitted with sampling weights ({.arg weights}), and the Lo-Mendell-Rubin test cannot allow for them: its reference distribution was derived for independent, equally weighted observations, and no correction for a survey design is known for it, so its p-value would be wrong by an unknown amount.",
                  i = "Choose the number of classes by the information criteria of {.fn lca_compare} and the substantive meaning of the classes instead."))
  }
  invisible(fit)
}
