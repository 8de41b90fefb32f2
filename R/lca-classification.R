# Classification quality: how sharply the posterior probabilities assign
# observations to classes, the question behind using the modal classes in
# further analyses.

#' Classification quality of a latent class model
#'
#' Assigns every observation to its most probable class (the modal
#' assignment) and reports how certain these assignments are:
#' \describe{
#'   \item{average posterior probabilities}{a K x K matrix: row k averages
#'     the posterior probabilities of the observations assigned to class k.
#'     The diagonal is the mean certainty of each class's members; values of
#'     at least 0.8 (some ask 0.9) are the usual requirement for using the
#'     assigned classes as if they were known.}
#'   \item{classification error}{\eqn{1 - \frac{1}{n}\sum_i \max_k p_{ik}}:
#'     the expected share of observations assigned to a wrong class.}
#'   \item{proportions}{each class's share in the model, its mean posterior
#'     probability and its share of the modal assignments. Modal assignment
#'     favours the large classes; a large difference from the model's share
#'     means that counts of assigned classes misstate the class sizes.}
#' }
#' The relative entropy (see [summary.lca()]) is given too.
#'
#' @param fit a fit returned by [lca()].
#' @param x an object returned by `lca_classification()`.
#' @param digits number of significant digits.
#' @param ... not used.
#' @return An object of class `"lca_classification"`: a list with `average`
#'   (the K x K matrix of average posterior probabilities, a row per
#'   assigned class; rows of classes nobody is assigned to are `NA`),
#'   `counts` (the sums of the posterior probabilities instead of their
#'   means: the expected number of members of each class, by column, among
#'   those assigned to each class, by row), `error` (the classification
#'   error), `entropy` and `proportions` (a data frame with `class`,
#'   `model`, `posterior`, `modal` and `assigned`, the number assigned).
#' @seealso [lca_compare()], [predict.lca()] for the posterior probabilities
#'   and modal classes themselves.
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1, se = FALSE)
#' quality <- lca_classification(fit)
#' quality
#' diag(quality$average)
#' @export
lca_classification <- function(fit) {
  check_fit(fit, "fit")
  # Rows of one answer pattern (and covariate values) share their
  # posterior, so each pattern is taken once, counting as its rows do:
  # w_i times each with weights.
  patterns <- fit_patterns(fit)
  posterior <- pattern_rows(fit$posterior, patterns)
  nclass <- fit$nclass
  classes <- names(fit$share)
  assigned <- most_probable(posterior)
  w <- patterns$w
  count <- if (is.null(w)) {
    tabulate(assigned, nclass)
  } else {
    as.vector(tapply(w, factor(assigned, seq_len(nclass)), sum, default = 0))
  }
  if (is.null(fit$weights)) {
    # Numbers of people, as whole numbers.
    count <- as.integer(round(count))
  }
  counts <- matrix(0, nclass, nclass,
                   dimnames = list(assigned = classes, class = classes))
  sums <- rowsum(if (is.null(w)) posterior else posterior * w, assigned,
                 reorder = TRUE)
  counts[as.integer(rownames(sums)), ] <- sums
  average <- counts / count
  average[count == 0, ] <- NA_real_
  certainty <- posterior[cbind(seq_along(assigned), assigned)]
  total <- if (is.null(w)) length(assigned) else sum(w)
  weighted_mean <- function(x) if (is.null(w)) mean(x) else sum(w * x) / total
  proportions <- data.frame(class = classes, model = unname(fit$share),
                            posterior = unname(if (is.null(w)) {
                              colMeans(posterior)
                            } else {
                              colSums(posterior * w) / total
                            }),
                            modal = count / total,
                            assigned = count)
  structure(list(average = average, counts = counts,
                 error = 1 - weighted_mean(certainty),
                 entropy = relative_entropy(posterior, w),
                 proportions = proportions, nclass = nclass),
            class = "lca_classification")
}

#' @rdname lca_classification
#' @export
print.lca_classification <- function(x, digits = 3, ...) {
  cat(sprintf("Classification quality of the %d-class model\n", x$nclass))
  cat("\nAverage posterior probabilities by most likely class (rows: assigned class):\n")
  print(round(x$average, digits))
  low <- which(diag(x$average) < 0.8)
  if (length(low) > 0L) {
    cat(sprintf("Below 0.8 on the diagonal: class %s. Its assigned members are often from\nanother class; do not treat the assigned classes as known.\n",
                paste(rownames(x$average)[low], collapse = ", ")))
  }
  cat(sprintf("\nClassification error %s (1 - mean largest posterior probability), entropy %s\n",
              format(x$error, digits = digits),
              format(x$entropy, digits = digits)))
  cat("\nClass proportions: model shares, mean posteriors, modal assignments:\n")
  print(x$proportions, digits = digits, row.names = FALSE)
  invisible(x)
}
