# The order of the classes under the user's control: reorder() puts a fit's
# classes in a chosen order, relevel() makes a chosen class the reference of
# the regression, and lca(start = ) keeps the order of its start.

#' Put the classes of a fit in another order
#'
#' `reorder()` renumbers the classes of a fit: class `j` of the result is
#' class `order[j]` of `x`. `relevel()` makes class `ref` the first class,
#' the reference of the multinomial logit, and keeps the others in their
#' order. Class numbers are only labels, so the model is the same: the
#' log-likelihood, predictions and fit statistics do not change.
#'
#' Everything indexed by class follows: the shares, the answer
#' probabilities, the posterior and prior probabilities, and their standard
#' errors. The coefficients are re-expressed against the new class 1: with
#' \eqn{b_k} the coefficients of class \eqn{k} against the old class 1
#' (\eqn{b_1 = 0}), class \eqn{j} of the result has \eqn{b_{order[j]} -
#' b_{order[1]}}. This is a linear map \eqn{A} of the coefficient vector, so
#' their covariance matrix becomes \eqn{A V A^\top}.
#'
#' [lca()] numbers classes by decreasing share. To keep an order when
#' fitting again (more repetitions, a new sample of the same items), give
#' the reordered fit as `start`: the classes of the new fit are then
#' matched to those of the start (see [lca()], section "Class order").
#'
#' @param x a fit returned by [lca()].
#' @param order a permutation of `1:x$nclass`: the old class numbers in
#'   their new order.
#' @param ref the class that becomes class 1, the reference.
#' @param ... not used.
#' @return A fit of class `"lca"` like `x`, with the classes in the new
#'   order.
#' @seealso [lca()], [coef.lca()], [tidy.lca()].
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1)
#' fit$share
#' swapped <- reorder(fit, c(2, 1))
#' swapped$share
#' relevel(fit, ref = 2)$share
#'
#' # Refitting from the reordered fit keeps its order.
#' again <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'              start = swapped, seed = 2, nthread = 1)
#' again$share
#' @name reorder.lca
#' @export
reorder.lca <- function(x, order, ...) {
  nclass <- x$nclass
  if (missing(order) || !is.numeric(order) || anyNA(order) ||
      length(order) != nclass || !setequal(order, seq_len(nclass)) ||
      any(order != round(order))) {
    abort_input(c("{.arg order} must be a permutation of the class numbers 1 to {nclass}.",
                  x = "It is {.val {if (missing(order)) 'missing' else order}}."))
  }
  permute_classes(x, as.integer(order))
}

#' @rdname reorder.lca
#' @export
relevel.lca <- function(x, ref, ...) {
  nclass <- x$nclass
  if (missing(ref) || !is.numeric(ref) || length(ref) != 1L || is.na(ref) ||
      !ref %in% seq_len(nclass)) {
    abort_input(c("{.arg ref} must be one class number from 1 to {nclass}.",
                  x = "It is {.val {if (missing(ref)) 'missing' else ref}}."))
  }
  ref <- as.integer(ref)
  permute_classes(x, c(ref, setdiff(seq_len(nclass), ref)))
}

# The fit with class j taken from class order[j] of `fit`.
permute_classes <- function(fit, order) {
  classes <- class_labels(fit$nclass)
  fit$share <- stats::setNames(unname(fit$share[order]), classes)
  fit$probs <- lapply(fit$probs, permute_rows, order)
  for (name in c("posterior", "prior")) {
    m <- fit[[name]][, order, drop = FALSE]
    colnames(m) <- classes
    fit[[name]] <- m
  }
  map <- coefficient_map(order, nrow(fit$coefficients))
  coef <- matrix(map %*% as.vector(fit$coefficients),
                 nrow = nrow(fit$coefficients),
                 dimnames = list(rownames(fit$coefficients), classes[-1L]))
  fit$coefficients <- coef
  if (!is.null(fit$se)) {
    fit$se$share <- stats::setNames(unname(fit$se$share[order]), classes)
    fit$se$probs <- lapply(fit$se$probs, permute_rows, order)
    if (length(fit$se$vcov) > 0L) {
      names <- coefficient_names(coef)
      fit$se$vcov <- map %*% fit$se$vcov %*% t(map)
      dimnames(fit$se$vcov) <- list(names, names)
    }
    if (!is.null(fit$se$estimates)) {
      fit$se$estimates <- permute_estimates(fit, order, map)
    }
  }
  if (is_continuous_fit(fit)) fit <- permute_mixed(fit, order)
  fit
}

# The covariance of the estimates in tidy()'s order after `order`. An
# estimate of a class is named "<class>:<what>" (its share, an answer's
# probability, a mean, variance, rate or covariance of that class): the
# new class j's entry is the old class order[j]'s. Estimates shared by the
# classes (an equal variance or covariance matrix) stay where they are,
# and the coefficients go through `map`.
permute_estimates <- function(fit, order, map) {
  old <- fit$se$estimates
  names <- rownames(old)
  coef <- if (fit$has_covariates) {
    length(names) - length(fit$coefficients) + seq_along(fit$coefficients)
  }
  index <- seq_along(names)
  classes <- class_labels(fit$nclass)
  lead <- setdiff(index, coef)
  label <- sub(":.*$", "", names[lead])
  of_class <- label %in% classes
  source <- paste0(classes[order[match(label[of_class], classes)]], ":",
                   sub("^[^:]*:", "", names[lead][of_class]))
  index[lead[of_class]] <- match(source, names)
  vcov <- old[index, index, drop = FALSE]
  if (fit$has_covariates) {
    vcov <- map_block(vcov, coef, map)
  }
  dimnames(vcov) <- list(names, names)
  vcov
}

permute_rows <- function(p, order) {
  p <- p[order, , drop = FALSE]
  rownames(p) <- class_labels(nrow(p))
  p
}

# The matrix A taking the coefficient vector (class by class, covariate by
# covariate, classes 2..K against class 1) to the coefficients of the
# classes in `order` against class order[1]: new class j has
# b[order[j]] - b[order[1]], where b[1] = 0 is absent from the vector.
coefficient_map <- function(order, n_feature) {
  nclass <- length(order)
  contrast <- matrix(0, nclass - 1L, nclass - 1L)
  for (j in seq_len(nclass)[-1L]) {
    if (order[j] != 1L) {
      contrast[j - 1L, order[j] - 1L] <- 1
    }
    if (order[1L] != 1L) {
      contrast[j - 1L, order[1L] - 1L] <- contrast[j - 1L, order[1L] - 1L] - 1
    }
  }
  kronecker(contrast, diag(n_feature))
}

# The order lca() gives the fitted classes: by decreasing share, or, when
# the fit was started from `start` (the fitter's flat probabilities, the
# same layout as `probs`), the order of the start's classes. Each start
# class is matched, closest pair first, to the fitted class whose answer
# probabilities are nearest (in squared distance), so a refit from a
# reordered fit keeps its order whichever repetition wins.
class_order <- function(share, probs, start = NULL) {
  nclass <- length(share)
  if (is.null(start) || nclass < 2L) {
    return(order(share, decreasing = TRUE))
  }
  fitted <- matrix(probs, ncol = nclass)
  begun <- matrix(start, ncol = nclass)
  cost <- matrix(0, nclass, nclass)
  for (k in seq_len(nclass)) {
    cost[, k] <- colSums((fitted - begun[, k])^2)
  }
  ord <- integer(nclass)
  for (step in seq_len(nclass)) {
    pair <- arrayInd(which.min(cost), dim(cost))
    ord[pair[2L]] <- pair[1L]
    cost[pair[1L], ] <- Inf
    cost[, pair[2L]] <- Inf
  }
  ord
}
