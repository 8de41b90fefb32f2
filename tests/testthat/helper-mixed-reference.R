# Plain-R references for the standard errors of fits with continuous and
# count items (test-mixed-errors.R, test-mixed-smooth.R,
# test-mixed-boundary.R): the two-class mixture of a yes/no item A, a normal
# item x and a Poisson item k, with a logistic prior of class 2 in a
# covariate z (or a constant one), its errors by each method and by the
# design, and their delta method to the fit's estimates.

# The mixture with and without its covariate: the fitted formula and
# plain_rows()' `covariate`.
plain_cases <- list(list(formula = cbind(A, x, k) ~ z, covariate = TRUE),
                    list(formula = cbind(A, x, k) ~ 1, covariate = FALSE))

# `fit(se)` by each error method, named by it.
fits_by_method <- function(fit) {
  lapply(c(observed = "observed", score = "score", sandwich = "sandwich"), fit)
}

# `d` with a survey design's columns: sampling weights w drawn after
# set.seed(seed) (uniform on [0.3, 3], to two decimals), and `n_stratum`
# strata and `n_cluster` clusters of consecutive rows, all of one size.
with_design <- function(d, n_stratum, n_cluster, seed = 9) {
  set.seed(seed)
  d$w <- round(runif(nrow(d), 0.3, 3), 2)
  d$stratum <- rep(seq_len(n_stratum), each = nrow(d) / n_stratum)
  d$cluster <- rep(seq_len(n_cluster), each = nrow(d) / n_cluster)
  d
}

# By each error method, a fit `fit(data, se, ...)` of `d` with frequency
# weights d$f against one of its rows repeated f times: the same
# log-likelihood and errors. The weighted fits, named by method.
expect_as_repeated <- function(fit, d) {
  repeated <- d[rep(seq_len(nrow(d)), d$f), ]
  fits_by_method(function(method) {
    weighted <- fit(d, method, freq = f)
    expanded <- fit(repeated, method)
    expect_equal(weighted$loglik, expanded$loglik, tolerance = 1e-8,
                 label = method)
    expect_equal(weighted$se$estimates, expanded$se$estimates,
                 tolerance = 1e-5, label = method)
    expect_equal(weighted$se$vcov, expanded$se$vcov, tolerance = 1e-5,
                 label = method)
    weighted
  })
}

# The plain parameters of a fit: class 2's coefficients (or log share
# ratio), logit P(A = yes) of classes 1 and 2, the means, log variances and
# log rates of the two classes. `yes` replaces the fitted P(A = yes).
plain_par <- function(fit, yes = fit$probs$A[, "yes"]) {
  c(fit$coefficients[, 1L], qlogis(yes), fit$means[, "x"],
    log(fit$variances[, "x"]), log(fit$rates[, "k"]))
}

# Each row's prior times the densities of its items in each class (a
# missing value contributing 1), a column per class.
plain_classes <- function(par, d, covariate = TRUE) {
  eta <- par[1L] + if (covariate) par[2L] * d$z else numeric(nrow(d))
  at <- if (covariate) 2L else 1L
  like <- cbind(1 - plogis(eta), plogis(eta))
  for (k in 1:2) {
    yes <- plogis(par[at + k])
    pa <- ifelse(is.na(d$A), 1, ifelse(d$A == "yes", yes, 1 - yes))
    px <- ifelse(is.na(d$x), 1, dnorm(d$x, par[at + 2 + k],
                                      sqrt(exp(par[at + 4 + k]))))
    pk <- ifelse(is.na(d$k), 1, dpois(d$k, exp(par[at + 6 + k])))
    like[, k] <- like[, k] * pa * px * pk
  }
  like
}

# Each row's log-likelihood.
plain_rows <- function(par, d, covariate = TRUE) {
  log(rowSums(plain_classes(par, d, covariate)))
}

# The covariance v of the plain parameters carried to the fit's errors: a
# share is the (weighted) mean of the rows' priors.
plain_to_estimates <- function(par, v, d, covariate = TRUE,
                               w = rep(1, nrow(d))) {
  se <- sqrt(diag(v))
  at <- if (covariate) 2L else 1L
  p2 <- plogis(par[1L] + if (covariate) par[2L] * d$z else numeric(nrow(d)))
  slope <- cbind(p2 * (1 - p2), if (covariate) p2 * (1 - p2) * d$z)
  grad <- colSums(w * slope) / sum(w)
  yes <- plogis(par[at + 1:2])
  list(share = sqrt(drop(grad %*% v[seq_len(at), seq_len(at)] %*% grad)),
       coef = se[seq_len(at)],
       yes = yes * (1 - yes) * se[at + 1:2],
       means = se[at + 3:4],
       variances = exp(par[at + 5:6]) * se[at + 5:6],
       rates = exp(par[at + 7:8]) * se[at + 7:8])
}

# The fit's errors against plain_to_estimates()'s, part by part.
expect_plain_errors <- function(fit, expected, label, tolerance = 1e-5) {
  got <- list(share = fit$se$share[[2]], coef = sqrt(diag(fit$se$vcov)),
              yes = fit$se$probs$A[, "yes"], means = fit$se$means[, "x"],
              variances = fit$se$variances[, "x"],
              rates = fit$se$rates[, "k"])
  for (part in names(expected)) {
    expect_equal(unname(got[[part]]), unname(expected[[part]]),
                 tolerance = tolerance, label = paste(label, part))
  }
}

# The covariances of the parameters by each method, from any plain model's
# rows' log-likelihoods `rows(par)`, each row counted `w` times: the
# observed information from optimHess() with steps `ndeps` (its default
# 1e-3 unless given), the scores from central differences.
plain_covariances <- function(rows, par, w = 1, ndeps = 1e-3) {
  hessian <- optimHess(par, function(par) sum(w * rows(par)),
                       control = list(ndeps = rep(ndeps, length(par))))
  gradients <- numeric_jacobian(rows, par)
  bread <- solve(-hessian)
  meat <- crossprod(gradients * sqrt(w))
  list(observed = bread, score = solve(meat),
       sandwich = bread %*% meat %*% bread)
}

# The design-based covariance of the parameters: `bread` around survey's
# covariance of the weighted totals of each row's scores, the central
# differences of `rows(par)`. `...` describes the design to
# survey::svydesign(); the weights are column w of `d`.
survey_sandwich <- function(rows, par, bread, d, ...) {
  scores <- as.data.frame(numeric_jacobian(rows, par))
  names(scores) <- paste0("s", seq_along(par))
  design <- survey::svydesign(weights = ~w, data = cbind(d, scores), ...)
  totals <- survey::svytotal(stats::reformulate(names(scores)), design)
  bread %*% stats::vcov(totals) %*% bread
}
