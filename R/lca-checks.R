# Checks of a fit once it stands: the kept start's convergence, separation
# by the covariates, and whether the best log-likelihood was replicated.

# The checks stage of lca(): warns when the kept start stopped at `maxiter`,
# when the covariates separate the classes (and sets `separated`), and when
# the best log-likelihood was reached by too few starts to trust it (fewer
# than `starts_min_best` of the batched default's most, or only one of
# several starts run to convergence). Returns the fit.
lca_checks <- function(fit) {
  control <- fit$control
  if (!fit$converged) {
    iterations <- format(control$maxiter)
    warn_quillon("The kept repetition stopped at {.arg maxiter} = {iterations} iterations before the log-likelihood settled; raise {.arg maxiter}.",
                 kind = "convergence")
  }
  design <- fit$design
  fit$separated <- fit$has_covariates &&
    is_separated(scale_features(design$features, design$scaling),
                 fit$posterior, fit$prior)
  if (fit$separated) {
    warn_quillon("The covariates predict class membership perfectly for some observations (separation): their fitted class priors are 0 or 1 and the coefficients grow without bound, so the coefficients, their standard errors and z values mean nothing (the log-likelihood, class shares and answer probabilities still do). Use fewer covariates, merge categories of a factor covariate, or accept that the class is perfectly predicted and report it so.",
                 kind = "separation")
  }
  # Starts stopped short all differ: the warning above says what to do.
  n_finished <- sum(fit$finished_rep)
  if (!is.null(control$batch) && fit$n_best < starts_min_best &&
      fit$converged) {
    best_loglik <- format(fit$loglik, digits = 10)
    n_best <- fit$n_best
    nrep_max <- control$nrep_max
    warn_quillon("The best log-likelihood ({best_loglik}) was reached by only {n_best} of {nrep_max} starts (the most the default runs), so it may not be the maximum; run more starts ({.arg nrep}, e.g. {.code nrep = {10 * nrep_max}}) and check that the best value is replicated.",
                 kind = "convergence")
  } else if (n_finished > 1L && fit$n_best == 1L && fit$converged) {
    best_loglik <- format(fit$loglik, digits = 10)
    warn_quillon("The best log-likelihood ({best_loglik}) was reached by only one of the {n_finished} starts run to convergence, so it may not be the maximum; run more starts ({.arg nrep}) and check that the best value is replicated.",
                 kind = "convergence")
  }
  fit
}

# Whether the regression coefficients run off to infinity (separation): the
# covariates predict some observations' classes perfectly, so the
# likelihood keeps rising, ever more slowly, as the coefficients grow, and
# EM stops only because the rise fell below `tol`. The test is the Newton
# step of the multinomial logit with the posterior as the outcome, from the
# fitted coefficients: at a maximum it is about zero (EM has already taken
# such steps until the likelihood settled), while under separation its
# gradient and curvature vanish together and each step still moves the
# linear predictors by about 1. Fitted priors of 0 or 1 come with it.
is_separated <- function(features, posterior, prior) {
  nclass <- ncol(prior)
  if (ncol(features) < 2L || nclass < 2L) {
    return(FALSE)
  }
  if (!any(prior < 1e-8)) {
    return(FALSE)
  }
  n_feature <- ncol(features)
  others <- seq_len(nclass)[-1L]
  gradient <- as.vector(crossprod(features, posterior[, others, drop = FALSE] -
                                    prior[, others, drop = FALSE]))
  information <- matrix(0, length(gradient), length(gradient))
  block <- function(k) (k - 2L) * n_feature + seq_len(n_feature)
  for (a in others) {
    for (b in others) {
      weight <- prior[, a] * ((a == b) - prior[, b])
      information[block(a), block(b)] <- crossprod(features, features * weight)
    }
  }
  step <- tryCatch(solve(information, gradient), error = function(e) NULL)
  if (is.null(step)) {
    return(TRUE)
  }
  max(abs(features %*% matrix(step, n_feature))) > 0.5
}
