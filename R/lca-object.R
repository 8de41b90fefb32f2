# Building the fitted object: the fitter's flat results put in class order,
# spread back to every row of the design, labelled, with standard errors.

# The matrix over all rows of a design from that of the `fitted` rows and
# that of the others.
all_rows <- function(fitted, is_fitted, rows, others) {
  x <- matrix(0, length(is_fitted), ncol(fitted),
              dimnames = list(rows, colnames(fitted)))
  x[is_fitted, ] <- fitted
  x[!is_fitted, ] <- others
  x
}

# The fitted prior (classes in the fitter's order) of the design rows `which`
# that took no part in the fit: the shares, or the multinomial logit of
# their covariates under the fitter's (scaled) coefficients.
unfitted_prior <- function(design, which, coef, share) {
  n <- sum(which)
  if (ncol(design$features) == 1L) {
    return(matrix(share, n, length(share), byrow = TRUE))
  }
  features <- scale_features(design$features[which, , drop = FALSE],
                             design$scaling)
  logit_prior(features, matrix(coef, ncol(design$features)))
}

# A copy of `x` with its columns in the order `ord` and with `dimnames`.
arrange_columns <- function(x, ord, dimnames) {
  x <- x[, ord, drop = FALSE]
  dimnames(x) <- dimnames
  x
}

# The fitter's flat layout (per class, the items' answers) from the list of
# per-item matrices, and back.
probs_vector <- function(probs) {
  as.vector(t(do.call(cbind, unname(probs))))
}

probs_list <- function(x, design, nclass) {
  block <- matrix(x, ncol = nclass)
  item_of <- rep(design$items, design$n_outcomes)
  classes <- class_labels(nclass)
  probs <- lapply(design$items, function(item) {
    matrix(t(block[item_of == item, , drop = FALSE]), nrow = nclass,
           dimnames = list(class = classes, answer = design$levels[[item]]))
  })
  names(probs) <- design$items
  probs
}

class_labels <- function(nclass) as.character(seq_len(nclass))

# Builds the fitted object from a design and the kept estimate, with
# standard errors by the method `se` (see lca_object() and lca_errors()).
new_lca <- function(design, estimate, se = "observed", smooth = FALSE,
                    weights = NULL) {
  lca_errors(lca_object(design, estimate, weights), se, smooth)
}

# The object stage of lca(): the fitted object from a design and the kept
# estimate (lca_estimates()): the class shares as fitted and `ord`, their
# order by decreasing share; posterior and prior matrices already in that
# order and named (lca_estimates() arranges them one at a time, to keep a
# large fit's memory down); flat probabilities, coefficient matrix and
# log-likelihood as fitted. Orders the rest of the classes' estimates and
# labels them; `se` is NULL until lca_errors().
lca_object <- function(design, estimate, weights = NULL) {
  share <- estimate$share
  ord <- estimate$ord
  nclass <- length(share)
  n_feature <- ncol(design$features)
  classes <- class_labels(nclass)

  block <- matrix(estimate$probs, ncol = nclass)[, ord, drop = FALSE]
  # Reordering moves the reference class: coefficients against the new
  # class 1 are differences of the full coefficient columns (class 1 at 0).
  # Without covariates the only coefficients are the log share ratios.
  full <- if (n_feature > 1L) cbind(0, estimate$coef) else matrix(log(share), 1L)
  full <- full[, ord, drop = FALSE]
  coef <- full[, -1L, drop = FALSE] - full[, 1L]
  dimnames(coef) <- list(colnames(design$features), classes[-1L])

  fit <- list(
    share = stats::setNames(share[ord], classes),
    probs = probs_list(as.vector(block), design, nclass),
    coefficients = coef,
    posterior = estimate$posterior,
    prior = estimate$prior,
    loglik = estimate$loglik,
    npar = count_parameters(design$n_outcomes, nclass, n_feature),
    nobs = weighted_nobs(weights, design$nobs),
    nclass = nclass,
    has_covariates = n_feature > 1L,
    design = design,
    se = NULL
  )
  # Absent, not NULL, without weights: a fit's list holds what it has.
  fit$weights <- weights
  # The rows' grouping into answer patterns, where the fit collapsed them
  # (see fitted_grouping()), read by fit_patterns().
  fit$patterns <- estimate$patterns
  structure(fit, class = "lca")
}
