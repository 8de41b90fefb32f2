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
    check_fit(fits[[i]], sprintf("..%d", i))
  }
  same <- vapply(fits, function(fit) {
    same_codes(fit$design, fits[[1L]]$design)
  }, logical(1))
  if (!all(same)) {
    abort_input("The fits in {.arg ...} must be fitted to the same items and observations.")
  }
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
