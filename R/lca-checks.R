# Checks of a fit once it stands: separation by the covariates.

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
