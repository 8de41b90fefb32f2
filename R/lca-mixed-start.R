# A start given to a fit with continuous or count items: an earlier fit of
# the same items, kinds and structure, or a list of its parts, checked and
# laid out as one block of the fitters' parameters (see fitter_outcomes()),
# which the native fit runs as its first start; and the class order such a
# fit keeps.

# `start` as one block of the fitters' layout (a column per class: the
# categorical items' probabilities, then each normal item's mean and
# variance, or with covariances its mean and row of the matrix's lower
# triangle, then the rates), or NULL without a start. Every part is checked
# here, with an error naming it: its shape, the items it names, variances
# and rates above 0, covariance matrices symmetric and positive definite.
mixed_start <- function(start, design, nclass) {
  if (is.null(start)) {
    return(NULL)
  }
  parts <- mixed_start_parts(start, design)
  normal_items <- design$continuous
  count_items <- design$count
  p <- length(normal_items)
  with_cov <- !identical(design$covariances, "zero")
  probs <- if (length(design$items) > 0L) {
    matrix(start_probs(parts$probs, design, nclass), ncol = nclass)
  } else {
    matrix(0, 0L, nclass)
  }
  normal <- matrix(0, 0L, nclass)
  if (p > 0L) {
    means <- start_part(parts$means, "means", nclass, normal_items)
    if (any(!is.finite(means))) {
      abort_input("{.arg start}'s {.field means} must be finite numbers.")
    }
    if (!with_cov && !is.null(parts$covariances)) {
      abort_input("{.arg start} gives {.field covariances}, but the fit has no covariances among its continuous items ({.code covariances = \"zero\"}).")
    }
    matrices <- if (with_cov) {
      start_covariances(parts$covariances, design, nclass)
    }
    variances <- if (!is.null(parts$variances) || !with_cov) {
      start_part(parts$variances, "variances", nclass, normal_items)
    }
    if (!is.null(variances)) {
      if (any(!is.finite(variances)) || any(variances <= 0)) {
        abort_input("{.arg start}'s {.field variances} must be finite and above 0.")
      }
      if (identical(design$variances, "equal") &&
          any(abs(sweep(variances, 2L, variances[1L, ])) >
              1e-8 * abs(variances[1L, ]))) {
        abort_input("{.arg start}'s {.field variances} must be the same in every class: the fit has {.code variances = \"equal\"}.")
      }
    }
    if (with_cov && !is.null(variances)) {
      diagonal <- t(vapply(matrices, diag, numeric(p)))
      if (any(abs(diagonal - variances) > 1e-8 * abs(variances))) {
        abort_input("{.arg start}'s {.field variances} must be the diagonals of its {.field covariances}.")
      }
    }
    normal <- vapply(seq_len(nclass), function(k) {
      if (!with_cov) {
        return(as.vector(rbind(means[k, ], variances[k, ])))
      }
      sigma <- matrices[[k]]
      unlist(lapply(seq_len(p), function(a) c(means[k, a], sigma[a, seq_len(a)])))
    }, numeric(if (with_cov) p + p * (p + 1L) / 2L else 2L * p))
    normal <- matrix(normal, ncol = nclass)
  } else if (!is.null(parts$means) || !is.null(parts$variances) ||
             !is.null(parts$covariances)) {
    abort_input("{.arg start} gives {.field means}, {.field variances} or {.field covariances}, but the fit has no continuous items.")
  }
  rates <- matrix(0, 0L, nclass)
  if (length(count_items) > 0L) {
    rates <- start_part(parts$rates, "rates", nclass, count_items)
    if (any(!is.finite(rates)) || any(rates <= 0)) {
      abort_input("{.arg start}'s {.field rates} must be finite and above 0: a Poisson rate of 0 or less makes any count above 0 impossible.")
    }
    rates <- t(rates)
  } else if (!is.null(parts$rates)) {
    abort_input("{.arg start} gives {.field rates}, but the fit has no count items.")
  }
  as.vector(rbind(probs, normal, rates))
}

# The parts of `start`: an earlier fit's, checked to have the same kinds of
# items and structure, or a list's, checked to name only parts of a start.
mixed_start_parts <- function(start, design) {
  known <- c("probs", "means", "variances", "covariances", "rates")
  if (inherits(start, "lca")) {
    if (!is_continuous_fit(start)) {
      abort_input("{.arg start} is a fit without continuous or count items; this fit has them, so its start must be a fit with the same items of each kind, or a list of {.field probs}, {.field means}, {.field variances}, {.field covariances} and {.field rates}.")
    }
    kinds <- list(categorical = list(names(start$probs), design$items),
                  continuous = list(colnames(start$means), design$continuous),
                  count = list(colnames(start$rates), design$count))
    for (kind in names(kinds)) {
      given <- kinds[[kind]][[1L]]
      wanted <- kinds[[kind]][[2L]]
      if (!setequal(as.character(given), as.character(wanted))) {
        abort_input("{.arg start} is a fit whose {kind} items ({.val {as.character(given)}}) are not this fit's ({.val {as.character(wanted)}}).")
      }
    }
    if (length(design$continuous) > 0L) {
      structure <- start$structure
      if (!identical(structure[["variances"]], design$variances) ||
          !identical(structure[["covariances"]], design$covariances)) {
        given <- structure[["mclust"]]
        wanted <- mclust_structure(design$variances, design$covariances)
        abort_input("{.arg start} is a fit with the structure {given} of the continuous items; this fit has {wanted} ({.arg variances}, {.arg covariances}).")
      }
    }
    return(list(probs = start$probs, means = start$means,
                variances = start$variances,
                covariances = start$covariances, rates = start$rates))
  }
  if (!is.list(start) || is.null(names(start)) || any(names(start) == "")) {
    refuse("start", "an earlier fit or a named list with the parts `probs`, `means`, `variances`, `covariances` and `rates` the fit has", start)
  }
  unknown <- setdiff(names(start), known)
  if (length(unknown) > 0L) {
    part <- unknown[[1L]]
    abort_input("{.arg start} has a part {.field {part}}; a start of a fit with continuous or count items has {.field probs}, {.field means}, {.field variances}, {.field covariances} and {.field rates} (those of the items it has).")
  }
  lacking <- c(if (length(design$items) > 0L) "probs",
               if (length(design$continuous) > 0L) "means",
               if (length(design$continuous) > 0L &&
                   identical(design$covariances, "zero")) "variances",
               if (!identical(design$covariances, "zero")) "covariances",
               if (length(design$count) > 0L) "rates")
  lacking <- setdiff(lacking, names(start))
  if (length(lacking) > 0L) {
    part <- lacking[[1L]]
    abort_input("{.arg start} lacks the part {.field {part}}, which this fit's items need.")
  }
  start[known]
}

# A part of a start with a row per class and a column per item: `x` an
# nclass x length(items) numeric matrix, its columns named by the items
# (in any order) or unnamed in the items' order.
start_part <- function(x, part, nclass, items) {
  ok <- is.matrix(x) && is.numeric(x) &&
    identical(dim(x), c(nclass, length(items)))
  if (ok && !is.null(colnames(x))) {
    ok <- setequal(colnames(x), items)
    if (ok) {
      x <- x[, items, drop = FALSE]
    }
  }
  if (!ok) {
    n <- length(items)
    abort_input("{.arg start}'s {.field {part}} must be a {nclass} x {n} matrix: a row per class, a column per item ({.val {items}}).")
  }
  unname(x + 0)
}

# The covariance matrices of a start, one per class: `x` one p x p matrix
# (shared by the classes) or a list of one per class; with equal
# covariances every class's must be the same. Each is symmetric, finite and
# positive definite, its rows and columns named by the items (in any order)
# or unnamed in the items' order.
start_covariances <- function(x, design, nclass) {
  items <- design$continuous
  p <- length(items)
  if (is.matrix(x)) {
    x <- rep(list(x), nclass)
  }
  if (!is.list(x) || length(x) != nclass) {
    abort_input("{.arg start}'s {.field covariances} must be a {p} x {p} matrix, or a list of {nclass} such matrices (one per class).")
  }
  matrices <- lapply(seq_len(nclass), function(k) {
    sigma <- x[[k]]
    ok <- is.matrix(sigma) && is.numeric(sigma) &&
      identical(dim(sigma), c(p, p)) && all(is.finite(sigma))
    if (ok && !is.null(dimnames(sigma)) && !is.null(colnames(sigma))) {
      ok <- setequal(colnames(sigma), items) &&
        (is.null(rownames(sigma)) || identical(rownames(sigma), colnames(sigma)))
      if (ok) {
        sigma <- sigma[items, items, drop = FALSE]
      }
    }
    if (!ok) {
      abort_input("{.arg start}'s {.field covariances} of class {k} must be a finite {p} x {p} matrix over the items {.val {items}}.")
    }
    sigma <- unname(sigma + 0)
    if (any(abs(sigma - t(sigma)) > 1e-8 * max(abs(sigma)))) {
      abort_input("{.arg start}'s {.field covariances} of class {k} must be symmetric.")
    }
    sigma <- (sigma + t(sigma)) / 2
    lowest <- min(eigen(sigma, symmetric = TRUE, only.values = TRUE)$values)
    if (!(lowest > 1e-12 * max(abs(diag(sigma))))) {
      abort_input("{.arg start}'s {.field covariances} of class {k} must be positive definite (its smallest eigenvalue is {signif(lowest, 3)}).")
    }
    sigma
  })
  if (identical(design$covariances, "equal") &&
      any(vapply(matrices, function(sigma) {
        any(abs(sigma - matrices[[1L]]) > 1e-8 * max(abs(matrices[[1L]])))
      }, NA))) {
    abort_input("{.arg start}'s {.field covariances} must be the same matrix in every class: the fit has {.code covariances = \"equal\"}.")
  }
  matrices
}

# The order of the fitted classes: by decreasing share, or with `start`
# (one block of the fitters' layout) that of the start's classes, each
# matched as class_order() matches them, on parameters made comparable
# across items: the means and covariances in units of the items' standard
# deviations, the variances as logs, the rates in units of the items' mean
# counts.
mixed_class_order <- function(design, share, probs, start = NULL) {
  nclass <- length(share)
  if (is.null(start) || nclass < 2L) {
    return(order(share, decreasing = TRUE))
  }
  n_categorical <- sum(design$n_outcomes)
  p <- length(design$continuous)
  sd <- apply(design$values, 2L, stats::sd, na.rm = TRUE)
  scale <- rep(1, n_categorical)
  is_variance <- rep(FALSE, n_categorical)
  for (a in seq_len(p)) {
    if (identical(design$covariances, "zero")) {
      scale <- c(scale, sd[a], sd[a]^2)
      is_variance <- c(is_variance, FALSE, TRUE)
    } else {
      scale <- c(scale, sd[a], sd[a] * sd[seq_len(a)])
      is_variance <- c(is_variance, FALSE, seq_len(a) == a)
    }
  }
  if (length(design$count) > 0L) {
    scale <- c(scale, colMeans(design$counts, na.rm = TRUE))
  }
  is_variance <- c(is_variance, rep(FALSE, length(design$count)))
  comparable <- function(block) {
    block <- matrix(block, ncol = nclass) / scale
    block[is_variance, ] <- log(block[is_variance, ])
    block
  }
  class_order(share, comparable(probs), comparable(start))
}

# The line print() and summary() add for a fit some of whose starts ended
# with a class collapsed onto a point; NULL when none did (or the fit does
# not record it).
collapsed_line <- function(x) {
  n <- x$n_collapsed
  if (is.null(n) || n == 0L) {
    return(NULL)
  }
  nrep <- if (is.null(x$loglik_rep)) x$control$nrep else length(x$loglik_rep)
  if (n >= nrep) {
    return(sprintf("All %d starts ended with a class collapsed onto a point: the best of them is kept, and the fit is doubtful.",
                   nrep))
  }
  sprintf("%d of %d starts ended with a class collapsed onto a point and were ranked last.",
          n, nrep)
}

# Lines as one string, or NULL for none.
lines_or_null <- function(lines) {
  if (length(lines) == 0L) NULL else paste(lines, collapse = "\n")
}
