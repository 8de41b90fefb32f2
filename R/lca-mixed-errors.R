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
# not sum to zero, is the full one. A block's first
# and second derivatives, and the log prior's, are written out; a block's
# hessian is summed over the rows with their weights w_i pi_ik, which for a
# normal block needs only the weighted sums of its residuals and of their
# squares or outer products. The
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
    for (m in seq_along(matrices)) {
      sd <- sqrt(diag(matrices[[m]]))
      scale[index$spread[[m]]$below] <- sd[row(below)[below]]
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

# The blocks of the class terms t_ik over the rows `rows` of a fit: each
# `class`, `index` (the positions in theta of its parameters), `f`, which
# gives the block's part of t_ik for every row from the values of its
# parameters (0 for a row missing the item), `gradient`, its
# derivatives (a row per row, a column per parameter), and `hessian`, the
# sum over the rows of its second derivatives times `weight` (a weight per
# row). The log prior is not
# among them (see mixed_derivatives()). Each block is made by a function of
# its own, so that it keeps its own item's data.
mixed_blocks <- function(fit, par, rows) {
  design <- fit$design
  index <- par$index
  classes <- seq_len(fit$nclass)
  n <- length(rows)
  on_rows <- function(seen, value) {
    out <- numeric(n)
    out[seen] <- value
    out
  }
  categorical <- function(j) {
    code <- design$responses[j, rows]
    answered <- which(!is.na(code) & code > 0L)
    code <- code[answered]
    lapply(classes, function(k) {
      a <- par$answers[[j]][[k]]
      # An answer's place among the reference and the free answers; a held
      # answer's log probability is its value's, the same at every theta.
      place <- match(seq_along(a$value), c(a$reference, a$free))
      place[a$held] <- NA
      at <- place[code]
      moving <- which(!is.na(at))
      at <- at[moving]
      held <- log(unname(a$value[code]))
      n_free <- length(a$free)
      chosen <- outer(at, seq_len(n_free) + 1L, `==`)
      # With an answer held at 1 nothing moves and `rest` is unused; its
      # sum may round above 1.
      rest <- log1p(-min(1, sum(a$value[a$held])))
      log_q <- function(eta) {
        eta <- c(0, eta)
        top <- max(eta)
        eta - top - log(sum(exp(eta - top)))
      }
      list(class = k, index = index$probs[[j]][[k]],
           f = function(eta) {
             value <- held
             value[moving] <- rest + log_q(eta)[at]
             on_rows(answered, value)
           },
           gradient = function(eta) {
             # d log p_a / d eta_m = [a = m] - q_m, q the softmax of the
             # free answers (a held answer's: 0).
             out <- matrix(0, n, n_free)
             if (n_free > 0L) {
               out[answered[moving], ] <- sweep(chosen, 2L,
                                                exp(log_q(eta))[-1L])
             }
             out
           },
           hessian = function(eta, weight) {
             # d2 log p_a / d eta_m d eta_l = -(q_m [m = l] - q_m q_l),
             # the same whichever free answer a was given.
             q <- exp(log_q(eta))[-1L]
             -sum(weight[answered[moving]]) *
               (diag(q, length(q)) - tcrossprod(q))
           })
    })
  }
  values <- design$values[rows, , drop = FALSE]
  normal <- function(j) {
    observed <- which(!is.na(values[, j]))
    x <- values[observed, j]
    lapply(classes, function(k) {
      list(class = k, index = c(index$means[k, j], index$spread[k, j]),
           f = function(v) {
             on_rows(observed, -(x - v[[1L]])^2 / (2 * exp(v[[2L]])) -
                       0.5 * (log(2 * pi) + v[[2L]]))
           },
           gradient = function(v) {
             r <- (x - v[[1L]]) / exp(v[[2L]])
             out <- matrix(0, n, 2L)
             out[observed, ] <- c(r, 0.5 * r * (x - v[[1L]]) - 0.5)
             out
           },
           hessian = function(v, weight) {
             # With d = x - mean and s the log variance: -1 / e^s, -d / e^s
             # and -d^2 / (2 e^s).
             c <- weight[observed]
             d <- x - v[[1L]]
             e <- exp(v[[2L]])
             cross <- -sum(c * d) / e
             matrix(c(-sum(c) / e, cross, cross, -sum(c * d^2) / (2 * e)), 2L)
           })
    })
  }
  multivariate <- function(k) {
    p <- ncol(values)
    below <- lower.tri(diag(p))
    spread <- index$spread[[min(k, length(index$spread))]]
    root <- function(v) {
      root <- diag(exp(v[p + seq_len(p)]), p)
      root[below] <- v[-seq_len(2L * p)]
      root
    }
    # pattern_parts() at the last point asked, which mixed_derivatives()
    # asks for the gradient and then the hessian.
    last <- NULL
    parts_at <- function(v) {
      if (!identical(last$v, v)) {
        last <<- list(v = v, parts = pattern_parts(patterns, v[seq_len(p)],
                                                   root(v)))
      }
      last$parts
    }
    list(class = k,
         index = c(index$means[k, ], spread$log_diagonal, spread$below),
         f = function(v) {
           pattern_log_density(values, patterns, v[seq_len(p)],
                               tcrossprod(root(v)))
         },
         gradient = function(v) {
           pattern_gradient(values, patterns, v[seq_len(p)], root(v), below,
                            parts_at(v))
         },
         hessian = function(v, weight) {
           pattern_hessian(values, patterns, v[seq_len(p)], root(v), below,
                           weight, parts_at(v))
         })
  }
  count <- function(j) {
    x <- design$counts[rows, j]
    observed <- which(!is.na(x))
    x <- x[observed]
    log_factorial <- lgamma(x + 1)
    lapply(classes, function(k) {
      list(class = k, index = index$rates[k, j],
           f = function(log_rate) {
             on_rows(observed, x * log_rate - exp(log_rate) - log_factorial)
           },
           gradient = function(log_rate) {
             matrix(on_rows(observed, x - exp(log_rate)), n)
           },
           hessian = function(log_rate, weight) {
             matrix(-sum(weight[observed]) * exp(log_rate), 1L)
           })
    })
  }
  blocks <- unlist(lapply(seq_along(index$probs), categorical),
                   recursive = FALSE)
  if (has_covariances(fit)) {
    patterns <- missing_patterns(values)
    blocks <- c(blocks, lapply(classes, multivariate))
  } else {
    blocks <- c(blocks, unlist(lapply(seq_len(ncol(values)), normal),
                               recursive = FALSE))
  }
  n_count <- if (is.null(design$counts)) 0L else ncol(design$counts)
  c(blocks, unlist(lapply(seq_len(n_count), count), recursive = FALSE))
}

# The derivatives of the multivariate normal log density of each row of
# `values` (the marginal of its observed items O, over the patterns of
# missing_patterns()) with respect to the mean `mu`, the logs of the
# diagonal of the Cholesky factor `root` and its entries `below`. With
# r = x_O - mu_O, u = Sigma_OO^-1 r and P = Sigma_OO^-1, both put back among
# all items with 0 for the missing ones, the derivative by mu is u and by
# Sigma it is G = (u u' - P) / 2; as Sigma = L L', that by L is
# 2 G L = u (L'u)' - P L, and by log L_aa, L_aa times its diagonal.
pattern_gradient <- function(values, patterns, mu, root, below,
                             parts = pattern_parts(patterns, mu, root)) {
  p <- length(mu)
  n <- nrow(values)
  pairs <- which(below, arr.ind = TRUE)
  out <- matrix(0, n, 2L * p + nrow(pairs))
  for (i in seq_along(patterns)) {
    pattern <- patterns[[i]]
    u <- parts[[i]]$u
    precision <- parts[[i]]$precision
    lu <- u %*% root
    pl <- precision %*% root
    by_diagonal <- sweep(u * lu, 2L, diag(pl)) *
      rep(diag(root), each = nrow(u))
    by_below <- u[, pairs[, 1L], drop = FALSE] * lu[, pairs[, 2L], drop = FALSE] -
      rep(pl[pairs], each = nrow(u))
    out[pattern$rows, ] <- cbind(u, by_diagonal, by_below)
  }
  out
}

# For each pattern of missing_patterns(), u = Sigma_OO^-1 (x_O - mu_O) of
# its rows (a row per row) and P = Sigma_OO^-1, both put back among all
# items with 0 for the missing ones, for the mean `mu` and the Cholesky
# factor `root` of Sigma.
pattern_parts <- function(patterns, mu, root) {
  p <- length(mu)
  sigma <- tcrossprod(root)
  lapply(patterns, function(pattern) {
    o <- pattern$items
    factor <- chol(sigma[o, o, drop = FALSE])
    r <- pattern$x - mu[o]
    u <- matrix(0, length(pattern$rows), p)
    u[, o] <- t(backsolve(factor, backsolve(factor, r, transpose = TRUE)))
    precision <- matrix(0, p, p)
    precision[o, o] <- chol2inv(factor)
    list(u = u, precision = precision)
  })
}

# The entries of a Cholesky factor L that the parameters after the mean
# move: for the log of diagonal entry a, L_aa E_aa, and for entry (a, b)
# below the diagonal, E_ab; each as its row `a`, column `b` and derivative
# `d` of L_ab. `dsigma`: the derivatives of Sigma = L L' by them, dS_j =
# d_j (e_a L_b' + L_b e_a') with L_b column b of L, as vec(dS_j) in column
# j (p^2 x the number of parameters).
factor_derivatives <- function(root, below) {
  p <- nrow(root)
  pairs <- which(below, arr.ind = TRUE)
  a <- c(seq_len(p), pairs[, 1L])
  b <- c(seq_len(p), pairs[, 2L])
  d <- c(diag(root), rep(1, nrow(pairs)))
  m <- length(a)
  j <- rep(seq_len(m), each = p)
  c <- rep(seq_len(p), m)
  entry <- rep(d, each = p) * root[cbind(c, b[j])]
  dsigma <- matrix(0, p * p, m)
  # Row a of dS_j is d_j L_b', column a the same; (a, a) takes both.
  dsigma[cbind(a[j] + p * (c - 1L), j)] <- entry
  column <- cbind(c + p * (a[j] - 1L), j)
  dsigma[column] <- dsigma[column] + entry
  list(a = a, b = b, d = d, dsigma = dsigma, n_diagonal = p)
}

# The hessian of the multivariate normal log density of pattern_gradient()
# in the same parameters, summed over the rows with `weight`. With P, u and
# G as there, for one row the derivatives are
#   by mu, mu':  -P
#   by mu, j:    -P dS_j u
#   by j, l:     -u' dS_j P dS_l u + tr(P dS_j P dS_l) / 2
#                + 2 d_j d_l [b_j = b_l] G_{a_j a_l}
#                + [j = l, a diagonal entry] tr(G dS_j),
# the last two from the second derivatives of Sigma = L L' in L's entries.
# Summed with weights c_i over a pattern's rows they need only C = sum c_i,
# the sum of c_i u_i and S = sum c_i u_i u_i'.
pattern_hessian <- function(values, patterns, mu, root, below, weight,
                            parts = pattern_parts(patterns, mu, root)) {
  p <- length(mu)
  by <- factor_derivatives(root, below)
  m <- length(by$a)
  dsigma <- by$dsigma
  same_column <- outer(by$b, by$b, `==`) * outer(by$d, by$d)
  transpose <- as.vector(t(matrix(seq_len(p * p), p)))
  out <- matrix(0, p + m, p + m)
  at_mu <- seq_len(p)
  at_factor <- p + seq_len(m)
  for (i in seq_along(patterns)) {
    pattern <- patterns[[i]]
    u <- parts[[i]]$u
    precision <- parts[[i]]$precision
    c <- weight[pattern$rows]
    total <- sum(c)
    u_sum <- colSums(c * u)
    s <- crossprod(u, c * u)
    g <- (s - total * precision) / 2
    # All A_j = P dS_j at once, side by side (p x p m), as vec(A_j) in the
    # columns of a_vec; vec(A_j') by permuting its rows, and vec((A_j S)')
    # = vec(S A_j') likewise side by side.
    a_vec <- matrix(precision %*% matrix(dsigma, p), p * p)
    a_t_vec <- a_vec[transpose, , drop = FALSE]
    as_t_vec <- matrix(s %*% matrix(a_t_vec, p), p * p)
    by_factor <- -crossprod(dsigma, as_t_vec) +
      total / 2 * crossprod(a_vec, a_t_vec) +
      2 * same_column * g[by$a, by$a, drop = FALSE]
    diagonal <- seq_len(by$n_diagonal)
    by_factor[cbind(diagonal, diagonal)] <- by_factor[cbind(diagonal, diagonal)] +
      colSums(as.vector(g) * dsigma[, diagonal, drop = FALSE])
    out[at_mu, at_mu] <- out[at_mu, at_mu] - total * precision
    # (A_j u)' = u' A_j', side by side.
    cross <- -matrix(u_sum %*% matrix(a_t_vec, p), p)
    out[at_mu, at_factor] <- out[at_mu, at_factor] + cross
    out[at_factor, at_mu] <- out[at_factor, at_mu] + t(cross)
    out[at_factor, at_factor] <- out[at_factor, at_factor] + by_factor
  }
  out
}

# The rows of `values` grouped by their pattern of observed columns, found
# once: each pattern's `rows`, observed `items` and their values `x` (items
# x rows); patterns without any
# observed column are left out.
missing_patterns <- function(values) {
  seen <- !is.na(values)
  if (all(seen)) {
    return(if (ncol(values) > 0L && nrow(values) > 0L) {
      list(list(rows = seq_len(nrow(values)), items = seq_len(ncol(values)),
                x = t(values)))
    } else {
      list()
    })
  }
  key <- apply(seen, 1L, function(r) paste(as.integer(r), collapse = ""))
  patterns <- lapply(unique(key), function(k) {
    rows <- which(key == k)
    items <- which(seen[rows[[1L]], ])
    list(rows = rows, items = items, x = t(values[rows, items, drop = FALSE]))
  })
  Filter(function(pattern) length(pattern$items) > 0L, patterns)
}

# normal_log_density() over the patterns of missing_patterns(), found once
# for the block's log density, gradient and hessian.
pattern_log_density <- function(values, patterns, mu, sigma) {
  out <- numeric(nrow(values))
  for (pattern in patterns) {
    o <- pattern$items
    root <- chol(sigma[o, o, drop = FALSE])
    z <- backsolve(root, pattern$x - mu[o],
                   transpose = TRUE)
    out[pattern$rows] <- -0.5 * colSums(z^2) - sum(log(diag(root))) -
      0.5 * length(o) * log(2 * pi)
  }
  out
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
# at the estimates `par$theta`, by the identity at the top of this file.
mixed_derivatives <- function(fit, par, rows, w) {
  theta <- par$theta
  nclass <- fit$nclass
  n <- length(rows)
  q <- length(theta)
  blocks <- mixed_blocks(fit, par, rows)
  features <- fit$design$features[rows, , drop = FALSE]
  prior <- softmax_rows(cbind(0, features %*% fit$coefficients))
  terms <- log(prior)
  for (block in blocks) {
    k <- block$class
    terms[, k] <- terms[, k] + block$f(theta[block$index])
  }
  posterior <- exp(terms - terms[cbind(seq_len(n), max.col(terms, "first"))])
  posterior <- posterior / rowSums(posterior)
  # Class by class, grad t_ik (rows x parameters), so that one such matrix
  # is held at a time beside the scores.
  hessian <- matrix(0, q, q)
  scores <- matrix(0, n, q)
  prior_index <- par$index$prior
  for (c in seq_len(nclass)[-1L]) {
    for (d in seq_len(nclass)[-1L]) {
      # The multinomial-logit hessian -x x' p_c (delta_cd - p_d), the same
      # in every class, so the posterior sums out.
      hessian[prior_index[, c - 1L], prior_index[, d - 1L]] <-
        -crossprod(features * (w * prior[, c] * ((c == d) - prior[, d])),
                   features)
    }
  }
  for (k in seq_len(nclass)) {
    gradient <- matrix(0, n, q)
    for (c in seq_len(nclass)[-1L]) {
      gradient[, prior_index[, c - 1L]] <- features * ((k == c) - prior[, c])
    }
    weight <- w * posterior[, k]
    for (block in blocks[vapply(blocks, `[[`, 1L, "class") == k]) {
      where <- block$index
      at <- theta[where]
      gradient[, where] <- gradient[, where] + block$gradient(at)
      block_hessian <- block$hessian(at, weight)
      hessian[where, where] <- hessian[where, where] +
        (block_hessian + t(block_hessian)) / 2
    }
    scores <- scores + posterior[, k] * gradient
    hessian <- hessian + crossprod(gradient * sqrt(weight))
  }
  hessian <- hessian - crossprod(scores * sqrt(w))
  list(scores = scores, information = -(hessian + t(hessian)) / 2)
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
  estimates[held, ] <- NA
  estimates[, held] <- NA
  fit$se <- c(mixed_shaped_errors(fit, sqrt(pmax(diag(estimates), 0))),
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
  for (c in seq_len(nclass)[-1L]) {
    columns <- match(index$prior[, c - 1L], index$prior)
    for (k in seq_len(nclass)) {
      slope <- w * prior[, k] * ((k == c) - prior[, c])
      by_coef[k, columns] <- colSums(features * slope) / sum(w)
    }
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
    # Column by column: with equal variances the classes share a column.
    for (i in seq_along(block$columns)) {
      column <- block$columns[[i]]
      out[rows, column] <- out[rows, column] + block$values[, i]
    }
    at <- at + block$n_row
  }
  if (!is.null(u$covariances)) {
    # The variances (item by item, class by class within) and, after the
    # rates, the entries below the diagonal class by class.
    variance_at <- at
    at <- at + nclass * p
    pair_at <- at + n_rate
    for (k in seq_len(nclass)) {
      spread <- index$spread[[min(k, length(index$spread))]]
      columns <- c(spread$log_diagonal, spread$below)
      root <- t(chol(u$covariances[[min(k, length(u$covariances))]]))
      by <- factor_derivatives(root, below)
      dsigma <- by$dsigma
      diagonal <- dsigma[(seq_len(p) - 1L) * p + seq_len(p), , drop = FALSE]
      out[variance_at + k + nclass * (seq_len(p) - 1L), columns] <- diagonal
      out[pair_at + (k - 1L) * sum(below) + seq_len(sum(below)), columns] <-
        dsigma[which(below), , drop = FALSE]
    }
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
    below <- lower.tri(diag(ncol(fit$means)))
    matrices <- lapply(seq_len(nclass), function(k) {
      sigma <- class_covariance(fit, k)
      sigma[below] <- take(sum(below))
      sigma[upper.tri(sigma)] <- t(sigma)[upper.tri(sigma)]
      diag(sigma) <- out$variances[k, ]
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
