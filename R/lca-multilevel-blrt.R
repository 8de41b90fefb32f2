# The bootstrap likelihood ratio test of the number of person classes of
# two multilevel fits (lca(group = , ncluster = )), reached from lca_blrt():
# samples drawn from the smaller fit (every group's class, every person's
# class given it, the answers given that), both models fitted again to
# each, and the observed ratio set among the sample ratios.

# lca_blrt(fit_null, fit_alt) of two multilevel fits. The samples are drawn
# in R from one stream seeded by `seed` (the caller's random state is put
# back afterwards), and every refit runs its starts from a seed of its own,
# so the result does not depend on `nthread`.
multilevel_blrt <- function(fit_null, fit_alt, nboot, nrep, maxiter, tol,
                            nthread, seed) {
  fits <- list(fit_null = fit_null, fit_alt = fit_alt)
  for (arg in names(fits)) {
    if (!inherits(fits[[arg]], "lca_multilevel")) {
      abort_input("{.arg fit_null} and {.arg fit_alt} must both be multilevel fits ({.arg ncluster}): {.arg {arg}} is not.")
    }
  }
  check_same_answers(list(fit_null, fit_alt), c("fit_null", "fit_alt"))
  check_same_mixed(fit_null, fit_alt)
  is_mixed <- is_continuous_fit(fit_null)
  same <- identical(fit_null$ncluster, fit_alt$ncluster) &&
    identical(fit_null$group_of, fit_alt$group_of) &&
    identical(unname(fit_null$design$features),
              unname(fit_alt$design$features)) &&
    identical(multilevel_group_features(fit_null$group_design),
              multilevel_group_features(fit_alt$group_design)) &&
    identical(fit_null$weights$w, fit_alt$weights$w)
  if (!same) {
    abort_input("{.arg fit_null} and {.arg fit_alt} must have the same groups, group classes ({.arg ncluster}), covariates and frequency weights: the test compares numbers of person classes only.")
  }
  if (fit_null$nclass >= fit_alt$nclass) {
    abort_input("{.arg fit_alt} must have more person classes than {.arg fit_null} ({fit_null$nclass}), not {fit_alt$nclass}.")
  }
  w <- fit_null$weights$w
  if (!is.null(w) && any(w != round(w))) {
    abort_input("The bootstrap test of a multilevel fit draws people one by one: the frequency weights ({.arg freq}) must be whole numbers.")
  }
  nboot <- as.integer(check_whole(nboot, "nboot", min = 1, max = 1e6))
  if (length(nrep) != 1L) {
    nrep <- nrep[[1L]]
  }
  settings <- list(
    nrep = as.integer(check_whole(nrep, "nrep", min = 1, max = 1e6)),
    maxiter = as.integer(check_whole(maxiter, "maxiter", min = 1,
                                     max = .Machine$integer.max)),
    tol = tol,
    nthread = as.integer(if (is.null(nthread)) 1L else {
      check_whole(nthread, "nthread", min = 1, max = 1024)
    }))
  seed <- resolve_seed(seed)

  design <- fit_null$design
  group <- as.integer(fit_null$group_of) - 1L
  responses <- design_responses(design)
  responses <- matrix(as.integer(responses), nrow(responses), ncol(responses))
  if (!is.null(w)) {
    # People counted w times are drawn w times.
    people <- rep(seq_along(w), w)
    responses <- responses[, people, drop = FALSE]
    group <- group[people]
  } else {
    people <- seq_len(ncol(responses))
  }
  features <- scale_features(design$features,
                             design$scaling)[people, , drop = FALSE]
  sample_design <- list(n_outcomes = design$n_outcomes,
                        features = design$features[people, , drop = FALSE],
                        scaling = design$scaling)
  if (is_mixed) {
    # Continuous and count items: drawn for every person's class as
    # simulate() draws them, a value missing in the data missing in the
    # sample.
    sample_design[c("continuous", "count", "variances", "covariances")] <-
      design[c("continuous", "count", "variances", "covariances")]
    values <- design$values[people, , drop = FALSE]
    counts <- if (!is.null(design$counts)) design$counts[people, , drop = FALSE]
  }
  # What the draws need from the smaller fit: every group's class shares
  # and every person's class shares given each group class.
  n_group <- fit_null$ngroup
  group_share <- if (isTRUE(fit_null$has_group_covariates)) {
    fit_null$group_cluster_share
  } else {
    matrix(fit_null$cluster_share, n_group, fit_null$ncluster, byrow = TRUE)
  }
  priors <- multilevel_person_priors(fit_null, features)

  observed <- 2 * (fit_alt$loglik - fit_null$loglik)
  old_seed <- if (exists(".Random.seed", globalenv())) {
    get(".Random.seed", globalenv())
  }
  on.exit(if (is.null(old_seed)) {
    rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", old_seed, envir = globalenv())
  })
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  ratios <- numeric(nboot)
  refit <- function(draw, nclass, b, which) {
    sample_design$responses <- draw
    if (is_mixed) {
      sample_design[c("values", "counts")] <- attr(draw, "values")
      sample_design$responses <- matrix(as.integer(draw), nrow(draw),
                                        ncol(draw))
      # A sample whose item has no spread or no count above 0 cannot be
      # fitted: it counts as a failed refit.
      return(tryCatch(
        multilevel_run(sample_design, group, NULL, nclass, fit_null$ncluster,
                       settings, c(seed, b, which),
                       fit_null$group_design)$loglik,
        quillon_error_computation = function(e) NA_real_))
    }
    raw <- multilevel_run(sample_design, group, NULL, nclass,
                          fit_null$ncluster, settings,
                          c(seed, b, which), fit_null$group_design)
    raw$loglik
  }
  for (b in seq_len(nboot)) {
    draw <- multilevel_draw(fit_null, responses, group, group_share, priors)
    if (is_mixed) {
      attr(draw, "values") <- drawn_values(fit_null, attr(draw, "class_of"),
                                           design, values, counts)
    }
    ratios[b] <- 2 * (refit(draw, fit_alt$nclass, b, 2L) -
                        refit(draw, fit_null$nclass, b, 1L))
  }
  failed <- sum(!is.finite(ratios))
  if (failed > 0L) {
    warn_quillon("{failed} of {nboot} bootstrap sample(s) had a refit with no finite log-likelihood; they count as not exceeding the observed ratio. Run more starts ({.arg nrep}).",
                 kind = "convergence")
  }
  # The larger model nests the smaller: a ratio below 0 is a refit of the
  # larger that missed its maximum.
  below <- sum(ratios < -1e-6 * abs(fit_alt$loglik), na.rm = TRUE)
  if (below > 0L) {
    warn_quillon("In {below} of {nboot} bootstrap sample(s) the refit of {fit_alt$nclass} person classes fell below that of {fit_null$nclass}: its starts missed the maximum, and the p-value may be too small. Run more starts ({.arg nrep}).",
                 kind = "convergence")
  }
  ratios[!is.finite(ratios)] <- -Inf
  structure(list(statistic = observed, ratios = ratios,
                 p_value = (1 + sum(ratios >= observed)) / (nboot + 1),
                 nboot = nboot, nclass = c(fit_null$nclass, fit_alt$nclass),
                 ncluster = fit_null$ncluster, seed = seed),
            class = "lca_multilevel_blrt")
}

# P(x | m) of every person: an array people x classes x group classes, in
# the fit's class order, from the class shares of the group classes or,
# with person covariates, from the logit at the person's (standardised)
# covariates `features`.
multilevel_person_priors <- function(fit, features) {
  n <- nrow(features)
  priors <- array(0, c(n, fit$nclass, fit$ncluster))
  if (!isTRUE(fit$has_covariates)) {
    for (m in seq_len(fit$ncluster)) {
      priors[, , m] <- matrix(fit$class_given_cluster[m, ], n, fit$nclass,
                              byrow = TRUE)
    }
    return(priors)
  }
  n_prob <- sum(multilevel_rows(fit$design)) * fit$nclass
  n_slope <- ncol(features) - 1L
  block <- fit$parameters[n_prob + seq_len((fit$nclass - 1L) *
                                             (fit$ncluster + n_slope))]
  coef <- rbind(0, matrix(block, fit$nclass - 1L))
  for (m in seq_len(fit$ncluster)) {
    eta <- features %*% t(coef[, c(m, fit$ncluster + seq_len(n_slope)),
                               drop = FALSE])
    eta <- eta - apply(eta, 1L, max)
    priors[, , m] <- exp(eta) / rowSums(exp(eta))
  }
  priors
}

# One sample from the fit: a class for every group, a class for every
# person given it, answers given that; a missing answer of the data stays
# missing. Codes as `responses` holds them (items x people, 0 missing);
# attr(, "class_of") every person's class drawn.
multilevel_draw <- function(fit, responses, group, group_share, priors) {
  n_group <- nrow(group_share)
  cluster <- vapply(seq_len(n_group), function(j) {
    sample.int(ncol(group_share), 1L, prob = group_share[j, ])
  }, 1L)
  m <- cluster[group + 1L]
  n <- length(group)
  prior <- matrix(0, n, fit$nclass)
  for (k in seq_len(fit$ncluster)) {
    prior[m == k, ] <- priors[m == k, , k]
  }
  x <- draw_rows(prior)
  draw <- responses
  for (k in seq_along(fit$probs)) {
    draw[k, ] <- draw_rows(fit$probs[[k]][x, , drop = FALSE])
  }
  draw[responses < 1L] <- 0L
  attr(draw, "class_of") <- x
  draw
}

# A category for every row of `p` (rows of probabilities), by inversion.
draw_rows <- function(p) {
  u <- stats::runif(nrow(p))
  cum <- p %*% upper.tri(diag(ncol(p)), diag = TRUE)
  as.integer(pmin(rowSums(cum < u) + 1L, ncol(p)))
}

#' @export
print.lca_multilevel_blrt <- function(x, digits = 3, ...) {
  cat(sprintf("Bootstrap likelihood ratio test of a multilevel model: %d against %d person classes (%d group class%s)\n",
              x$nclass[1L], x$nclass[2L], x$ncluster,
              if (x$ncluster == 1L) "" else "es"))
  cat(sprintf("Likelihood ratio %s, %d bootstrap samples, p = %s\n",
              format(x$statistic, digits = digits + 3), x$nboot,
              format(x$p_value, digits = digits)))
  invisible(x)
}
