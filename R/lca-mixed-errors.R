# Standard errors of a fit with continuous items: the observed information
# as the negated Hessian of the exact log-likelihood, taken by finite
# differences with Richardson extrapolation in an unconstrained
# parametrisation (log share ratios, log answer-probability ratios, means,
# log variances or the covariance matrices' Cholesky factors, log rates),
# and carried to the shares, probabilities, means, variances, covariances
# and rates by the delta method.

# The free parameters of a fit with continuous items, as one vector
# `theta`, with `unpack()`, its map back to the shares, probabilities,
# means, variances, covariance matrices and rates, and `scale`, each
# parameter's natural step (a class's standard deviation for a mean or an
# entry of a covariance factor, 1 for the others). A covariance matrix is
# taken by its Cholesky factor L (Sigma = L L'): the logs of its diagonal
# and its entries below, free of any constraint.
mixed_parameters <- function(fit) {
  nclass <- fit$nclass
  items <- colnames(fit$means)
  p <- length(items)
  is_equal <- identical(fit$structure[["variances"]], "equal")
  matrices <- if (has_covariances(fit)) {
    if (is.list(fit$covariances)) unname(fit$covariances)
    else list(fit$covariances)
  }
  below <- lower.tri(diag(p))
  log_ratio <- function(p) log(p[-1L] / p[[1L]])
  softmax <- function(eta) {
    e <- exp(c(0, eta) - max(0, eta))
    e / sum(e)
  }
  factor_entries <- function(sigma) {
    root <- t(chol(sigma))
    c(log(diag(root)), root[below])
  }
  share <- as.vector(fit$share)
  spread <- if (!is.null(matrices)) {
    unlist(lapply(matrices, factor_entries))
  } else if (is_equal) {
    log(fit$variances[1L, ])
  } else {
    log(as.vector(fit$variances))
  }
  spread_scale <- if (!is.null(matrices)) {
    unlist(lapply(matrices, function(sigma) {
      c(rep(1, p), sqrt(diag(sigma))[row(sigma)[below]])
    }))
  } else {
    rep(1, length(spread))
  }
  theta <- c(log_ratio(share),
             unlist(lapply(fit$probs, function(p) {
               as.vector(apply(p, 1L, log_ratio))
             }), use.names = FALSE),
             as.vector(fit$means), spread,
             if (!is.null(fit$rates)) log(as.vector(fit$rates)))
  n_rate <- length(fit$rates)
  n_answer <- vapply(fit$probs, ncol, 1L)
  unpack <- function(theta) {
    at <- 0L
    take <- function(n) {
      value <- theta[at + seq_len(n)]
      at <<- at + n
      value
    }
    share <- softmax(take(nclass - 1L))
    probs <- lapply(n_answer, function(m) {
      eta <- matrix(take(nclass * (m - 1L)), m - 1L, nclass)
      t(apply(eta, 2L, softmax))
    })
    means <- matrix(take(nclass * p), nclass)
    covariances <- NULL
    if (!is.null(matrices)) {
      covariances <- lapply(seq_along(matrices), function(m) {
        root <- diag(exp(take(p)), p)
        root[below] <- take(sum(below))
        tcrossprod(root)
      })
      variances <- matrix(vapply(covariances, diag, numeric(p)), nclass, p,
                          byrow = TRUE)
    } else if (is_equal) {
      variances <- matrix(exp(take(p)), nclass, p, byrow = TRUE)
    } else {
      variances <- matrix(exp(take(nclass * p)), nclass)
    }
    rates <- matrix(exp(take(n_rate)), nclass)
    list(share = share, probs = probs, means = means, variances = variances,
         covariances = covariances, rates = rates)
  }
  n_head <- length(theta) - length(fit$means) - length(spread) - n_rate
  scale <- c(rep(1, n_head), sqrt(as.vector(fit$variances)), spread_scale,
             rep(1, n_rate))
  list(theta = theta, unpack = unpack, scale = scale)
}

# The log-likelihood of a fit's rows (those of positive weight, each
# counted its weight times) as a function of the parameters `unpack()`
# gives, missing values left out.
mixed_loglik_function <- function(fit, unpack) {
  design <- fit$design
  w <- fit$weights$w
  rows <- if (is.null(w)) seq_len(design$nobs) else which(w > 0)
  w <- if (is.null(w)) 1 else w[rows]
  values <- design$values[rows, , drop = FALSE]
  codes <- design$responses[, rows, drop = FALSE]
  n <- length(rows)
  answered <- lapply(seq_len(nrow(codes)), function(j) which(codes[j, ] > 0L))
  observed <- lapply(seq_len(ncol(values)), function(j) which(!is.na(values[, j])))
  counts <- design$counts[rows, , drop = FALSE]
  n_count <- if (is.null(counts)) 0L else ncol(counts)
  counted <- lapply(seq_len(n_count), function(j) which(!is.na(counts[, j])))
  # With covariances, the rows by their pattern of observed items, found
  # once: each pattern's density is the marginal normal of its items.
  if (has_covariances(fit)) {
    seen <- !is.na(values)
    key <- apply(seen, 1L, function(r) paste(as.integer(r), collapse = ""))
    patterns <- lapply(unique(key), function(k) {
      rows <- which(key == k)
      list(rows = rows, items = which(seen[rows[[1L]], ]))
    })
    patterns <- Filter(function(pattern) length(pattern$items) > 0L, patterns)
    observed <- list()
  }
  function(theta) {
    par <- unpack(theta)
    terms <- matrix(log(par$share), n, length(par$share), byrow = TRUE)
    for (j in seq_along(answered)) {
      a <- answered[[j]]
      terms[a, ] <- terms[a, ] + t(log(par$probs[[j]]))[codes[j, a], ,
                                                         drop = FALSE]
    }
    for (j in seq_along(observed)) {
      o <- observed[[j]]
      d <- outer(values[o, j], par$means[, j], "-")
      v <- par$variances[, j]
      terms[o, ] <- terms[o, ] -
        sweep(sweep(d^2, 2L, 2 * v, "/"), 2L, 0.5 * log(2 * pi * v), "+")
    }
    for (k in seq_along(par$covariances)) {
      classes <- if (length(par$covariances) == 1L) seq_len(ncol(terms)) else k
      sigma <- par$covariances[[k]]
      for (pattern in patterns) {
        o <- pattern$items
        root <- chol(sigma[o, o, drop = FALSE])
        x <- t(values[pattern$rows, o, drop = FALSE])
        for (c in classes) {
          z <- backsolve(root, x - par$means[c, o], transpose = TRUE)
          terms[pattern$rows, c] <- terms[pattern$rows, c] -
            0.5 * colSums(z^2) - sum(log(diag(root))) -
            0.5 * length(o) * log(2 * pi)
        }
      }
    }
    for (j in seq_along(counted)) {
      o <- counted[[j]]
      x <- counts[o, j]
      rate <- par$rates[, j]
      terms[o, ] <- terms[o, ] + outer(x, log(rate)) -
        matrix(rate, length(o), length(rate), byrow = TRUE) - lgamma(x + 1)
    }
    top <- terms[cbind(seq_len(n), max.col(terms, ties.method = "first"))]
    sum(w * (top + log(rowSums(exp(terms - top)))))
  }
}

# The Hessian of `f` at `x` by central differences with steps `h` and
# h / 2, combined by Richardson extrapolation (their error terms in h^2
# cancel, leaving h^4).
richardson_hessian <- function(f, x, h) {
  q <- length(x)
  at_step <- function(h) {
    hessian <- matrix(0, q, q)
    for (i in seq_len(q)) {
      ei <- replace(numeric(q), i, h[i])
      for (j in i:q) {
        ej <- replace(numeric(q), j, h[j])
        hessian[i, j] <- (f(x + ei + ej) - f(x + ei - ej) - f(x - ei + ej) +
                            f(x - ei - ej)) / (4 * h[i] * h[j])
        hessian[j, i] <- hessian[i, j]
      }
    }
    hessian
  }
  (4 * at_step(h / 2) - at_step(h)) / 3
}

# The Jacobian of `g` (vector-valued) at `x` by central differences with
# Richardson extrapolation.
richardson_jacobian <- function(g, x, h) {
  columns <- lapply(seq_along(x), function(i) {
    step <- function(h) {
      e <- replace(numeric(length(x)), i, h)
      (g(x + e) - g(x - e)) / (2 * h)
    }
    (4 * step(h[i] / 2) - step(h[i])) / 3
  })
  do.call(cbind, columns)
}

# The fit with standard errors of its shares, probabilities, means and
# variances (`se`, shaped as the estimates), or with none and a warning
# where the information is not positive definite or an estimate lies on the
# boundary.
mixed_errors <- function(fit) {
  on_boundary <- any(vapply(fit$probs, function(p) any(p < 1e-8 | p > 1 - 1e-8), NA)) ||
    any(fit$share < 1e-8)
  if (on_boundary) {
    warn_quillon("No standard errors: a class share or answer probability lies on the boundary (within 1e-8 of 0 or 1), where the usual errors do not apply.",
                 kind = "standard_error")
    return(fit)
  }
  par <- mixed_parameters(fit)
  loglik <- mixed_loglik_function(fit, par$unpack)
  information <- -richardson_hessian(loglik, par$theta, 1e-3 * par$scale)
  values <- eigen(information, symmetric = TRUE, only.values = TRUE)$values
  if (!all(is.finite(values)) || min(values) <= 1e-10 * max(abs(values))) {
    warn_quillon("No standard errors: the observed information of the fit is not positive definite (a flat or nearly flat direction of the likelihood), so its inverse does not estimate the errors. Fit fewer classes.",
                 kind = "standard_error")
    return(fit)
  }
  covariance <- solve(information)
  natural <- function(theta) {
    p <- par$unpack(theta)
    c(p$share, unlist(lapply(p$probs, as.vector)), as.vector(p$means),
      as.vector(p$variances), as.vector(p$rates),
      unlist(lapply(p$covariances, as.vector)))
  }
  jacobian <- richardson_jacobian(natural, par$theta, 1e-3 * par$scale)
  se <- sqrt(pmax(rowSums((jacobian %*% covariance) * jacobian), 0))
  nclass <- fit$nclass
  at <- 0L
  take <- function(shape) {
    value <- se[at + seq_len(length(shape))]
    at <<- at + length(shape)
    if (is.matrix(shape)) array(value, dim(shape), dimnames(shape))
    else stats::setNames(value, names(shape))
  }
  fit$se <- list(share = take(fit$share),
                 probs = lapply(fit$probs, take),
                 means = take(fit$means),
                 variances = take(fit$variances),
                 rates = if (!is.null(fit$rates)) take(fit$rates))
  if (has_covariances(fit)) {
    fit$se$covariances <- if (is.list(fit$covariances)) {
      lapply(fit$covariances, take)
    } else {
      take(fit$covariances)
    }
  }
  fit$se_method <- "observed"
  fit$smooth <- FALSE
  fit
}
