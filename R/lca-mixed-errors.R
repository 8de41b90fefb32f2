# Standard errors of a fit with continuous or count items, in an
# unconstrained parametrisation (the prior's multinomial-logit coefficients,
# log answer-probability ratios, means, log variances or the covariance
# matrices' Cholesky factors, log rates), carried to the shares,
# probabilities, means, variances, covariances and rates by the delta
# method.
#
# A person's log-likelihood is l_i = log sum_k exp(t_ik), t_ik the log prior
# of class k plus the log densities of the person's items in class k. Each
# t_ik is a sum of small blocks, each depending on a few parameters only
# (class k's probabilities of one item, one item's mean and variance in
# class k, class k's mean vector and covariance factor, ...), so with pi_ik
# the posterior
#   grad l_i    = sum_k pi_ik grad t_ik                        (the score)
#   hessian l_i = sum_k pi_ik (hessian t_ik + grad t_ik grad t_ik')
#                 - grad l_i grad l_i'
# (Louis' identity), where hessian t_ik is block-diagonal. Both hold at any
# point, not only at a maximum: the weighted sum of the outer products
# grad l_i grad l_i' is subtracted as it is, never taken for zero, so the
# hessian at smoothed probabilities (`smooth = TRUE`), where the scores do
# not sum to zero, is the full one. A block's first and second
# derivatives, and the log prior's, are written out in native code
# (mixed_derivatives()); a block's hessian is summed over the rows with
# their weights w_i pi_ik, which for a normal block needs only the weighted
# sums of its residuals and of their squares or outer products. The
# observed information is the negated sum of the weighted hessians; the
# per-person scores give the score (outer product) and sandwich errors and,
# with sampling weights, the design-based errors of R/weights-se.R.

# The free parameters of a fit with continuous or count items, as one
# vector `theta`, with `index`, where each kind of parameter sits in it,
# `unpack()`, its map back to the coefficients, probabilities, means,
# variances, covariance matrices and rates, and `scale`, each parameter's
# natural step for differences (lca_step3()'s correction takes them: a
# class's standard deviation for a mean or an entry of a covariance factor,
# the reciprocal root mean square of its covariate for a coefficient, 1 for
# the others). A covariance matrix is taken by its
# Cholesky factor L (Sigma = L L'): the logs of its diagonal and its
# entries below, free of any constraint. The prior's parameters are the
# fit's coefficients (without covariates, the log share ratios to class 1).
#
# An item's answer probabilities in a class are the log ratios of its free
# answers to a reference answer. An answer whose probability lies within
# 1e-8 of 0 or 1 is on the boundary, where its log ratio is infinite and
# the likelihood flat: it is not a parameter but held at its value, and
# the other answers share what is left of 1, R = 1 - the held
# probabilities, by a softmax of their log ratios (so a held answer's
# probability stays what it is wherever theta moves). The reference is
# answer 1 unless that is held, then the most probable answer; a class
# whose probability of some answer is 1 has no free answer of that item,
# and all its answers are held.
# `answers` says, item by item and class by class, the `reference`, the
# `free` answers after it (theta's order), `held` (which answers are held)
# and `value` (the probabilities held answers keep). Without a boundary
# probability this is the log ratio to answer 1 of every other answer.
mixed_parameters <- function(fit) {
  nclass <- fit$nclass
  p <- ncol(fit$means)
  is_equal <- identical(fit$structure[["variances"]], "equal")
  matrices <- if (has_covariances(fit)) {
    if (is.list(fit$covariances)) unname(fit$covariances)
    else list(fit$covariances)
  }
  below <- lower.tri(diag(p))
  softmax <- function(eta) {
    e <- exp(c(0, eta) - max(0, eta))
    e / sum(e)
  }
  answers <- lapply(fit$probs, function(probs) {
    lapply(seq_len(nclass), function(k) {
      value <- probs[k, ]
      held <- at_boundary(value)
      reference <- if (!held[[1L]]) 1L else which.max(value)
      free <- setdiff(which(!held), reference)
      # A lone answer off the boundary has nothing to move against: held
      # too (so is the reference when every answer is).
      if (length(free) == 0L) {
        held[] <- TRUE
      }
      list(reference = reference, free = free, held = held, value = value)
    })
  })
  spread <- if (!is.null(matrices)) {
    unlist(lapply(matrices, cholesky_parameters))
  } else if (is_equal) {
    log(fit$variances[1L, ])
  } else {
    log(as.vector(fit$variances))
  }
  n_rate <- length(fit$rates)
  coef <- fit$coefficients
  theta <- c(as.vector(coef),
             unlist(lapply(answers, function(item) {
               lapply(item, function(a) {
                 log(a$value[a$free] / a$value[[a$reference]])
               })
             }), use.names = FALSE),
             as.vector(fit$means), spread,
             if (!is.null(fit$rates)) log(as.vector(fit$rates)))
  at <- 0L
  place <- function(n, shape = NULL) {
    where <- at + seq_len(n)
    at <<- at + n
    if (is.null(shape)) where else array(where, shape)
  }
  index <- list(prior = place(length(coef), dim(coef)))
  # Class by class, the positions of the free answers' log ratios.
  index$probs <- lapply(answers, function(item) {
    lapply(item, function(a) place(length(a$free)))
  })
  index$means <- place(nclass * p, c(nclass, p))
  index$spread <- if (!is.null(matrices)) {
    lapply(matrices, function(sigma) {
      list(log_diagonal = place(p), below = place(sum(below)))
    })
  } else if (is_equal) {
    place(p, c(1L, p))[rep(1L, nclass), , drop = FALSE]
  } else {
    place(nclass * p, c(nclass, p))
  }
  index$rates <- place(n_rate, dim(fit$rates))
  unpack <- function(theta) {
    probs <- Map(function(where, item) {
      rows <- Map(function(at, a) {
        value <- unname(a$value)
        if (length(a$free) > 0L) {
          value[c(a$reference, a$free)] <- (1 - sum(value[a$held])) *
            softmax(theta[at])
        }
        value
      }, where, item)
      do.call(rbind, rows)
    }, index$probs, answers)
    names(probs) <- NULL
    means <- matrix(theta[index$means], nclass)
    covariances <- NULL
    if (!is.null(matrices)) {
      covariances <- lapply(index$spread, function(where) {
        cholesky_matrix(theta[where$log_diagonal], theta[where$below], below)
      })
      variances <- matrix(vapply(covariances, diag, numeric(p)), nclass, p,
                          byrow = TRUE)
    } else {
      variances <- matrix(exp(theta[index$spread]), nclass, p)
    }
    list(coef = matrix(theta[index$prior], nrow(coef)), probs = probs,
         means = means, variances = variances, covariances = covariances,
         rates = matrix(exp(theta[index$rates]), nclass))
  }
  features <- fit$design$features
  coef_scale <- 1 / sqrt(colMeans(features^2))
  scale <- rep(1, length(theta))
  scale[index$prior] <- rep(coef_scale, length.out = length(coef))
  scale[index$means] <- sqrt(as.vector(fit$variances))
  if (!is.null(matrices)) {
    below_row <- row(below)[below]
    for (m in seq_along(matrices)) {
      sd <- sqrt(diag(matrices[[m]]))
      scale[index$spread[[m]]$below] <- sd[below_row]
    }
  }
  list(theta = theta, index = index, unpack = unpack, scale = scale,
       answers = answers)
}

# The free parameters of a covariance matrix `sigma` by its Cholesky
# factor L (sigma = L L'): the logs of L's diagonal, then its entries
# below the diagonal, by column (cholesky_matrix() is the inverse).
cholesky_parameters <- function(sigma) {
  root <- t(chol(sigma))
  c(log(diag(root)), root[lower.tri(root)])
}

# The covariance matrix L L' of the Cholesky factor L with the diagonal
# exp(log_diagonal) and the entries `values` where `below` is TRUE.
cholesky_matrix <- function(log_diagonal, values, below) {
  root <- diag(exp(log_diagonal), length(log_diagonal))
  root[below] <- values
  tcrossprod(root)
}

# The entries of a Cholesky factor L that the parameters after the mean
# move: for the log of diagonal entry a, L_aa E_aa, and for entry (a, b)
# below the diagonal, E_ab; each as its row `a`, column `b` and derivative
# `d` of L_ab. The derivatives of Sigma = L L' by them, dS_j =
# d_j (e_a L_b' + L_b e_a') with L_b column b of L, as vec(dS_j) in column
# j (p^2 x the number of parameters), for each factor of `roots` in turn,
# side by side; `layout` is factor_layout()'s for their size.
factor_derivatives <- function(roots, layout) {
  p <- nrow(roots[[1L]])
  n_root <- length(roots)
  d <- unlist(lapply(roots, function(root) {
    c(diag(root), rep(1, layout$n_pair))
  }), use.names = FALSE)
  source <- unlist(roots, use.names = FALSE)[
    layout$source + rep(p * p * (seq_len(n_root) - 1L),
                        each = length(layout$source))]
  entry <- rep(d, each = p) * source
  # Factor r's columns follow the r - 1 before it.
  offset <- rep(p * p * layout$m * (seq_len(n_root) - 1L),
                each = length(layout$source))
  dsigma <- matrix(0, p * p, layout$m * n_root)
  # Row a of dS_j is d_j L_b', column a the same; (a, a) takes both.
  dsigma[layout$row_a + offset] <- entry
  column <- layout$column_a + offset
  dsigma[column] <- dsigma[column] + entry
  dsigma
}

# Where factor_derivatives() reads L and writes dS, the same for every
# factor of a size: the parameters' rows `a` and columns `b`, the entries
# L_cb read (`source`, as linear positions in L) and the positions of
# d_j L_cb in row a (`row_a`) and column a (`column_a`) of the vec(dS_j)
# columns, each parameter's p entries in turn.
factor_layout <- function(below) {
  p <- nrow(below)
  pairs <- which(below, arr.ind = TRUE)
  a <- c(seq_len(p), pairs[, 1L])
  b <- c(seq_len(p), pairs[, 2L])
  m <- length(a)
  j <- rep(seq_len(m), each = p)
  c <- rep(seq_len(p), m)
  offset <- p * p * (j - 1L)
  list(a = a, b = b, m = m, n_pair = nrow(pairs),
       source = c + p * (b[j] - 1L),
       row_a = a[j] + p * (c - 1L) + offset,
       column_a = c + p * (a[j] - 1L) + offset)
}

# exp(eta) / rowSums(exp(eta)), each row shifted by its largest entry (as
# logit_prior(), without apply()).
softmax_rows <- function(eta) {
  e <- exp(eta - eta[cbind(seq_len(nrow(eta)), max.col(eta, "first"))])
  e / rowSums(e)
}

# The rows of a fit that take part in it (weight above 0) and their
# weights (1 without weights).
mixed_rows <- function(fit) {
  w <- fit$weights$w
  if (is.null(w)) {
    return(list(rows = seq_len(fit$design$nobs), w = rep(1, fit$design$nobs)))
  }
  rows <- which(w > 0)
  list(rows = rows, w = w[rows])
}

# The per-person scores (`scores`, a row per row of `rows`, unweighted) and
# the observed information of the weighted log-likelihood (`information`)
# at `par$theta`, by the identity at the top of this file, worked out in
# native code (src/error/mixed_derivatives.h). It takes the rows' data and
# where each parameter sits in theta, 1-based: the prior's coefficients,
# every answer of every item in every class (its log ratio's position, 0
# for the reference answer, -1 for a held one) with the answers'
# probabilities, the means, the log variances or each class's Cholesky
# factor (the logs of its diagonal, then its entries below), and the log
# rates.
mixed_derivatives <- function(fit, par, rows, w) {
  design <- fit$design
  index <- par$index
  nclass <- fit$nclass
  in_rows <- function(x) {
    if (is.null(x) || ncol(x) == 0L) {
      return(NULL)
    }
    x <- x[rows, , drop = FALSE]
    storage.mode(x) <- "double"
    x
  }
  by_class <- function(where, n_col) matrix(as.integer(where), nclass, n_col)
  answers <- unlist(Map(function(item, where) {
    Map(function(a, at) {
      out <- rep(-1L, length(a$value))
      if (length(a$free) > 0L) {
        out[a$reference] <- 0L
        out[a$free] <- as.integer(at)
      }
      out
    }, item, where)
  }, par$answers, index$probs), use.names = FALSE)
  n_answers <- vapply(par$answers, function(item) length(item[[1L]]$value),
                      0L)
  responses <- NULL
  if (length(n_answers) > 0L) {
    responses <- design$responses[, rows, drop = FALSE]
    storage.mode(responses) <- "integer"
  }
  values <- in_rows(design$values)
  counts <- in_rows(design$counts)
  p <- NCOL(values) * !is.null(values)
  covariance <- has_covariances(fit)
  spread <- if (covariance) {
    by_class(do.call(rbind, lapply(seq_len(nclass), function(k) {
      where <- index$spread[[min(k, length(index$spread))]]
      c(where$log_diagonal, where$below)
    })), p + p * (p - 1L) / 2L)
  } else {
    by_class(index$spread, p)
  }
  features <- design$features[rows, , drop = FALSE]
  storage.mode(features) <- "double"
  data <- list(responses = responses, n_answers = n_answers, values = values,
               counts = counts, features = features, weights = as.double(w))
  estimates <- list(
    theta = as.double(par$theta),
    prior = array(as.integer(index$prior), dim(index$prior)),
    answers = answers,
    answer_values = as.double(unlist(lapply(par$answers, lapply, `[[`,
                                            "value"), use.names = FALSE)),
    means = by_class(index$means, p), spread = spread,
    covariance = covariance,
    rates = by_class(index$rates, NCOL(counts) * !is.null(counts)))
  call_native(`_Quillon_ErrorsRcpp`, data, estimates, list(kind = "mixed"))
}

# The covariance of theta by `method`: "observed" the inverse observed
# information, "score" the inverse of the outer product of the (weighted)
# scores, "sandwich" H^-1 B H^-1 with both, "design" the same with B the
# design-based covariance of the weighted score totals (R/weights-se.R).
# NULL, with a warning saying what to do, where the matrix to invert is
# not positive definite.
mixed_theta_covariance <- function(fit, derivatives, rows, w, method) {
  scores <- derivatives$scores
  information <- derivatives$information
  middle <- switch(method,
    observed = NULL,
    score = ,
    sandwich = crossprod(scores * sqrt(w)),
    design = {
      all <- matrix(0, fit$design$nobs, ncol(scores))
      all[rows, ] <- w * scores
      design_score_covariance(all, sampling_units(fit$weights))
    })
  invertible <- function(m) {
    values <- eigen(m, symmetric = TRUE, only.values = TRUE)$values
    all(is.finite(values)) && min(values) > 1e-10 * max(abs(values))
  }
  if (method == "score") {
    if (!invertible(middle)) {
      warn_quillon("No standard errors: the outer product of the scores is not positive definite (fewer independent scores than parameters, or a flat direction of the likelihood), so its inverse does not estimate the errors. Use {.code se = \"observed\"} or fit fewer classes.",
                   kind = "standard_error")
      return(NULL)
    }
    return(solve(middle))
  }
  if (!invertible(information)) {
    warn_quillon("No standard errors: the observed information of the fit is not positive definite (a flat or nearly flat direction of the likelihood), so its inverse does not estimate the errors. Fit fewer classes.",
                 kind = "standard_error")
    return(NULL)
  }
  inverse <- solve(information)
  if (is.null(middle)) inverse else inverse %*% middle %*% inverse
}

# The names of a fit's estimates in the order of tidy()'s rows:
# estimate_names()' shares and probabilities, then "<class>:mean(<item>)",
# "<class>:variance(<item>)", "<class>:rate(<item>)" item by item,
# "<class>:covariance(<item>:<item>)" class by class, and the
# coefficients.
mixed_estimate_names <- function(fit) {
  classes <- names(fit$share)
  by_item <- function(type, x) {
    if (is.null(x) || ncol(x) == 0L) {
      return(character())
    }
    paste0(classes, ":", type, "(", rep(colnames(x), each = length(classes)),
           ")")
  }
  covariances <- character()
  if (has_covariances(fit)) {
    items <- colnames(fit$means)
    pairs <- which(lower.tri(diag(length(items))), arr.ind = TRUE)
    pair <- paste(items[pairs[, 2L]], items[pairs[, 1L]], sep = ":")
    covariances <- paste0(rep(classes, each = length(pair)), ":covariance(",
                          pair, ")")
  }
  categorical <- estimate_names(list(share = fit$share, probs = fit$probs,
                                     has_covariates = FALSE))
  c(categorical, by_item("mean", fit$means), by_item("variance", fit$variances),
    by_item("rate", fit$rates), covariances,
    if (fit$has_covariates) coefficient_names(fit$coefficients))
}

# The fit with standard errors by `method` ("observed", "score" or
# "sandwich"; "design" whatever it says with sampling weights): `se` holds
# those of the shares, probabilities, means, variances, rates and
# covariances shaped as the estimates, `vcov` the covariance of the
# coefficients (without covariates the log share ratios) and `estimates`
# that of all estimates in tidy()'s order (see vcov.lca()). With `smooth`
# every kind of error is taken at smoothed_fit()'s point, the
# categorical items' probabilities smoothed and the other estimates as
# they are. Without `smooth`, answer probabilities on the boundary (within
# 1e-8 of 0 or 1) are held fixed (see mixed_parameters()) and have NA
# errors, as a categorical fit's do (mark_boundary()); summary() marks
# them. None, with a warning, where a class share lies on the boundary or
# the matrix to invert is not positive definite.
mixed_errors <- function(fit, method = "observed", smooth = FALSE) {
  # Said whether or not errors come of it, as for categorical fits.
  fit$smooth <- smooth
  if (any(fit$share < 1e-8)) {
    warn_quillon("No standard errors: a class share lies on the boundary (within 1e-8 of 0), where the usual errors do not apply. Fit fewer classes.",
                 kind = "standard_error")
    return(fit)
  }
  method <- se_method_used(fit, method)
  at <- if (smooth) smoothed_fit(fit) else fit
  par <- mixed_parameters(at)
  used <- mixed_rows(fit)
  derivatives <- mixed_derivatives(at, par, used$rows, used$w)
  covariance <- mixed_theta_covariance(fit, derivatives, used$rows, used$w,
                                       method)
  if (is.null(covariance)) {
    return(fit)
  }
  # Without covariates every row has the same prior, the shares.
  features <- fit$design$features[used$rows, , drop = FALSE]
  w <- used$w
  if (!fit$has_covariates) {
    features <- features[1L, , drop = FALSE]
    w <- 1
  }
  jacobian <- estimates_jacobian(at, par, features, w)
  estimates <- jacobian %*% covariance %*% t(jacobian)
  estimates <- (estimates + t(estimates)) / 2
  names <- mixed_estimate_names(fit)
  dimnames(estimates) <- list(names, names)
  prior <- as.vector(par$index$prior)
  coef_names <- coefficient_names(fit$coefficients)
  vcov <- covariance[prior, prior, drop = FALSE]
  dimnames(vcov) <- list(coef_names, coef_names)
  # The held probabilities: NA errors, and NA rows and columns of the
  # estimates' covariance (their zeros there say nothing).
  held <- c(logical(fit$nclass),
            unlist(lapply(par$answers, function(item) {
              lapply(item, `[[`, "held")
            }), use.names = FALSE))
  held <- c(held, logical(nrow(estimates) - length(held)))
  if (any(held)) {
    estimates[held, ] <- NA
    estimates[, held] <- NA
  }
  # A variance below 0 (rounding) taken as 0, as pmax() would, NA kept.
  variance <- diag(estimates)
  variance[!is.na(variance) & variance < 0] <- 0
  fit$se <- c(mixed_shaped_errors(fit, sqrt(variance)),
              list(vcov = vcov, estimates = estimates))
  fit$se_method <- method
  # A share's or probability's error beyond sqrt(p (1 - p)) is the sign of
  # a nearly flat likelihood, as in a categorical fit.
  check_error_range(fit, fit$se, method)
  fit
}

# The fit with its categorical items' answer probabilities smoothed as a
# categorical fit's are for its errors (src/error/smoother.h): every
# probability p of class k and answer of an item with m answers becomes
# (n_k p + 1) / (n_k + m), n_k the expected size of class k, the sum of
# the posteriors of its rows of positive weight times their weights (so a
# frequency-weighted fit smooths as its repeated rows do; sampling weights
# are already scaled to sum to the number of those rows, as the
# categorical smoother sees them). The shares, coefficients, means,
# variances, covariances and rates are left as they are; the posterior is
# not used beyond the sizes (mixed_derivatives() takes its own at the
# smoothed point). Without categorical items, the fit itself.
smoothed_fit <- function(fit) {
  if (length(fit$probs) == 0L) {
    return(fit)
  }
  used <- mixed_rows(fit)
  size <- colSums(used$w * fit$posterior[used$rows, , drop = FALSE])
  fit$probs <- lapply(fit$probs, function(p) {
    # A row per class: size recycles down the rows.
    (size * p + 1) / (size + ncol(p))
  })
  fit
}

# The derivatives of a fit's estimates in tidy()'s order (the shares, each
# item's probabilities class by class, the means, variances and rates item
# by item, the covariances below the diagonal class by class, and the
# coefficients with covariates) by the parameters of mixed_parameters()
# `par`, at its estimates: a row per estimate, a column per parameter. A
# share is the mean over the rows `features` (weights `w`) of their priors,
# p_ik = exp(eta_ik) / sum_c exp(eta_ic), d p_ik / d eta_ic =
# p_ik ([k = c] - p_ic); a probability is a softmax of its log ratios in
# the same way; a variance or rate is exp() of its parameter; a covariance
# matrix moves by dS_j of factor_derivatives().
estimates_jacobian <- function(fit, par, features, w) {
  nclass <- fit$nclass
  index <- par$index
  theta <- par$theta
  u <- par$unpack(theta)
  p <- ncol(u$means)
  below <- lower.tri(diag(p))
  blocks <- list()
  add <- function(n_row, columns, values) {
    blocks[[length(blocks) + 1L]] <<- list(n_row = n_row, columns = columns,
                                          values = values)
  }
  # Shares: sum_i w_i x_if p_ik ([k = c] - p_ic) / sum_i w_i.
  prior <- softmax_rows(cbind(0, features %*% u$coef))
  by_coef <- matrix(0, nclass, length(index$prior))
  n_feature <- ncol(features)
  # Every class k at once: the products x_if slope_ik side by side, a
  # column per (f, k), summed down the rows.
  by_feature <- rep(seq_len(n_feature), nclass)
  by_class <- rep(seq_len(nclass), each = n_feature)
  for (c in seq_len(nclass)[-1L]) {
    columns <- match(index$prior[, c - 1L], index$prior)
    slope <- w * prior * (rep(seq_len(nclass) == c, each = nrow(prior)) -
                            prior[, c])
    sums <- colSums(features[, by_feature, drop = FALSE] *
                      slope[, by_class, drop = FALSE]) / sum(w)
    by_coef[, columns] <- matrix(sums, nclass, n_feature, byrow = TRUE)
  }
  add(nclass, as.vector(index$prior), by_coef)
  for (j in seq_along(u$probs)) {
    probs <- u$probs[[j]]
    m <- ncol(probs)
    for (k in seq_len(nclass)) {
      # p_a = R q_a for a free answer (or the reference), R what the held
      # answers leave of 1: d p_a / d eta_c = p_a ([a = c] - p_c / R); a
      # held answer does not move.
      a <- par$answers[[j]][[k]]
      pk <- probs[k, ]
      rest <- 1 - sum(a$value[a$held])
      softmax <- pk * (diag(m)[, a$free, drop = FALSE] -
                         rep(pk[a$free] / rest, each = m))
      softmax[a$held, ] <- 0
      add(m, index$probs[[j]][[k]], softmax)
    }
  }
  add(nclass * p, as.vector(index$means), diag(nclass * p))
  if (is.null(u$covariances)) {
    add(nclass * p, as.vector(index$spread), diag(as.vector(u$variances),
                                                  nclass * p))
  }
  n_rate <- length(u$rates)
  if (!is.null(fit$rates)) {
    rate_rows <- diag(as.vector(u$rates), n_rate)
  }
  n_row <- sum(vapply(blocks, `[[`, 1L, "n_row")) +
    (!is.null(u$covariances)) * nclass * p
  out <- matrix(0, n_row + n_rate + (!is.null(u$covariances)) *
                  nclass * sum(below) +
                  fit$has_covariates * length(index$prior), length(theta))
  at <- 0L
  for (block in blocks) {
    rows <- at + seq_len(block$n_row)
    columns <- block$columns
    # With equal variances the classes share a column: its values are
    # added in their order, round by round, a column once in a round.
    if (anyDuplicated(columns) == 0L) {
      out[rows, columns] <- out[rows, columns, drop = FALSE] + block$values
    } else {
      round <- integer(length(columns))
      for (i in seq_along(columns)) {
        round[i] <- sum(columns[seq_len(i)] == columns[[i]])
      }
      for (r in unique(round)) {
        take <- round == r
        out[rows, columns[take]] <- out[rows, columns[take], drop = FALSE] +
          block$values[, take, drop = FALSE]
      }
    }
    at <- at + block$n_row
  }
  if (!is.null(u$covariances)) {
    # The variances (item by item, class by class within) and, after the
    # rates, the entries below the diagonal class by class.
    variance_at <- at
    at <- at + nclass * p
    pair_at <- at + n_rate
    n_pair <- sum(below)
    # Every class at once: class k's factor (the shared one with equal
    # covariances), its columns of theta, and the rows of its variances
    # and of its entries below the diagonal.
    shared <- length(index$spread) == 1L
    factor_of <- if (shared) rep(1L, nclass) else seq_len(nclass)
    roots <- lapply(u$covariances, function(sigma) t(chol(sigma)))[factor_of]
    dsigma <- factor_derivatives(roots, factor_layout(below))
    entries <- c((seq_len(p) - 1L) * p + seq_len(p), which(below))
    columns <- vapply(index$spread[factor_of], function(spread) {
      c(spread$log_diagonal, spread$below)
    }, numeric(p + n_pair))
    targets <- rbind(
      variance_at + outer(nclass * (seq_len(p) - 1L), seq_len(nclass), "+"),
      pair_at + outer(seq_len(n_pair), (seq_len(nclass) - 1L) * n_pair, "+"))
    m <- p + n_pair
    out[cbind(as.vector(targets[, rep(seq_len(nclass), each = m)]),
              rep(as.vector(columns), each = m))] <-
      dsigma[entries, , drop = FALSE]
  }
  if (n_rate > 0L) {
    out[at + seq_len(n_rate), as.vector(index$rates)] <- rate_rows
  }
  if (fit$has_covariates) {
    rows <- nrow(out) - length(index$prior) + seq_along(index$prior)
    out[cbind(rows, as.vector(index$prior))] <- 1
  }
  out
}

# The standard errors `se` (in tidy()'s order) shaped as the estimates; the
# diagonal of a covariance matrix's errors holds its variances'.
mixed_shaped_errors <- function(fit, se) {
  nclass <- fit$nclass
  at <- 0L
  take <- function(n) {
    value <- se[at + seq_len(n)]
    at <<- at + n
    value
  }
  shaped <- function(x) {
    if (is.null(x)) NULL else array(take(length(x)), dim(x), dimnames(x))
  }
  out <- list(share = stats::setNames(take(nclass), names(fit$share)))
  out$probs <- lapply(fit$probs, function(p) {
    matrix(take(length(p)), nrow(p), byrow = TRUE, dimnames = dimnames(p))
  })
  out$means <- shaped(fit$means)
  out$variances <- shaped(fit$variances)
  out$rates <- shaped(fit$rates)
  if (has_covariances(fit)) {
    p <- ncol(fit$means)
    below <- which(lower.tri(diag(p)))
    # Each entry below the diagonal copied to its mirror above it.
    above <- (below - 1L) %/% p + 1L + p * ((below - 1L) %% p)
    diagonal <- seq_len(p) * (p + 1L) - p
    matrices <- lapply(seq_len(nclass), function(k) {
      sigma <- class_covariance(fit, k)
      sigma[below] <- take(length(below))
      sigma[above] <- sigma[below]
      sigma[diagonal] <- out$variances[k, ]
      sigma
    })
    out$covariances <- if (is.list(fit$covariances)) {
      stats::setNames(matrices, names(fit$covariances))
    } else {
      matrices[[1L]]
    }
  }
  out
}
