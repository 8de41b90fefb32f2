# Covariate scaling: the fitter works on standardised covariates, and the
# coefficients and their covariance are carried back to the covariates'
# own units.

# The fitter works on standardised covariates: every design column but the
# intercept centred on its mean and divided by its standard deviation. Its
# Newton steps and the standard errors' linear algebra then see columns of
# one size whatever the units (seconds since 1970, income in cents), and the
# fit is the same whatever they are. The coefficients and their covariance
# are carried back to the covariates' own units afterwards.
feature_scaling <- function(features) {
  n_feature <- ncol(features)
  center <- numeric(n_feature)
  scale <- rep(1, n_feature)
  if (n_feature > 1L && nrow(features) > 1L) {
    x <- features[, -1L, drop = FALSE]
    center[-1L] <- colMeans(x)
    spread <- sqrt(colSums(sweep(x, 2L, center[-1L])^2) / (nrow(x) - 1L))
    # A constant column is only centred, to zeros, which the rank check
    # refuses.
    scale[-1L] <- ifelse(spread > 0, spread, 1)
  }
  list(center = center, scale = scale)
}

scale_features <- function(features, scaling) {
  if (ncol(features) < 2L) {
    return(features)
  }
  t((t(features) - scaling$center) / scaling$scale)
}

# The matrix T with coef = T %*% coef_scaled: the linear predictor
# b_1 + sum_j b_j (x_j - center_j) / scale_j has the slopes b_j / scale_j
# and the intercept b_1 - sum_j b_j center_j / scale_j.
coef_transform <- function(scaling) {
  transform <- diag(1 / scaling$scale, length(scaling$scale))
  transform[1L, ] <- transform[1L, ] - scaling$center / scaling$scale
  transform
}

unscale_coef <- function(coef, scaling) {
  coef_transform(scaling) %*% coef
}

# The same for the covariance of the coefficients in the fitter's order
# (class by class, covariate by covariate): every class's block goes
# through T.
unscale_vcov <- function(vcov, scaling) {
  transform <- coef_transform(scaling)
  n_block <- nrow(vcov) %/% nrow(transform)
  transform <- kronecker(diag(n_block), transform)
  out <- transform %*% vcov %*% t(transform)
  dimnames(out) <- dimnames(vcov)
  out
}
