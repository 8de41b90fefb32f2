# Standard errors of a fit with continuous or count items when some answer
# probabilities lie on the boundary (within 1e-8 of 0 or 1): those are held
# fixed and have NA errors, and every other estimate has the error of the
# likelihood in which they are held. The expected errors come from a
# plain-R categorical + normal + Poisson log-likelihood with the boundary
# probabilities set to 0 and left out of its parameters, differenced
# numerically and carried to the reported estimates by the delta method.

# Two classes, well apart in a normal item x and a count item k, and a
# covariate z that moves class membership. Class 1 never answers A = "yes"
# (so P(A = no | 1) = 1 and both of its A probabilities are on the
# boundary); class 2 never answers B = "a", the first answer of B, so its
# other two answers are free against each other. A few values missing.
held_data <- function(n = 160, seed = 5) {
  set.seed(seed)
  z <- rnorm(n)
  class <- 1L + (runif(n) < plogis(0.1 + 0.9 * z))
  d <- data.frame(
    A = ifelse(class == 1L, "no", ifelse(runif(n) < 0.5, "yes", "no")),
    B = ifelse(class == 1L,
               sample(c("a", "b", "c"), n, TRUE, c(0.3, 0.3, 0.4)),
               sample(c("b", "c"), n, TRUE, c(0.6, 0.4))),
    x = rnorm(n, c(0, 4)[class], c(1, 1.3)[class]),
    k = rpois(n, c(1, 4)[class]),
    z = z)
  d$A[c(5, 60)] <- NA
  d$B[7] <- NA
  d$x[c(8, n - 2)] <- NA
  d$k[20] <- NA
  d
}

fit_held <- function(formula, d, se = "observed", ...) {
  lca(formula, d, 2, continuous = "x", count = "k", variances = "varying",
      seed = 3, nrep = 5, tol = 1e-12, maxiter = 5000, nthread = 1, se = se,
      ...)
}

held_names <- c("1:A=no", "1:A=yes", "2:B=a")

# The plain parameters without the boundary ones: class 2's coefficients
# (or log share ratio), logit P(A = yes | 2), log(P(b) / P(a)) and
# log(P(c) / P(a)) of B in class 1, log(P(c) / P(b)) of B in class 2, the
# means, log variances and log rates of the two classes.
held_at <- function(fit) {
  b <- fit$probs$B
  unname(c(fit$coefficients[, 1L], qlogis(fit$probs$A[2, "yes"]),
           log(b[1, c("b", "c")] / b[1, "a"]), log(b[2, "c"] / b[2, "b"]),
           fit$means[, "x"], log(fit$variances[, "x"]), log(fit$rates[, "k"])))
}

# Each row's prior times the densities of its items in each class, a
# column per class, P(A = yes | 1) and P(B = a | 2) held at 0 (a missing
# value contributes 1).
held_classes <- function(par, d, covariate) {
  eta <- par[1L] + if (covariate) par[2L] * d$z else numeric(nrow(d))
  at <- if (covariate) 2L else 1L
  prior <- cbind(1 - plogis(eta), plogis(eta))
  yes <- c(0, plogis(par[at + 1L]))
  b1 <- exp(c(0, par[at + 2:3]))
  b1 <- b1 / sum(b1)
  b2 <- c(0, 1 - plogis(par[at + 4L]), plogis(par[at + 4L]))
  b <- rbind(b1, b2)
  like <- prior
  for (k in 1:2) {
    pa <- ifelse(is.na(d$A), 1, ifelse(d$A == "yes", yes[k], 1 - yes[k]))
    pb <- ifelse(is.na(d$B), 1, b[k, match(d$B, c("a", "b", "c"))])
    px <- ifelse(is.na(d$x), 1, dnorm(d$x, par[at + 4L + k],
                                      sqrt(exp(par[at + 6L + k]))))
    pk <- ifelse(is.na(d$k), 1, dpois(d$k, exp(par[at + 8L + k])))
    like[, k] <- like[, k] * pa * pb * px * pk
  }
  like
}

held_loglik_rows <- function(par, d, covariate) {
  log(rowSums(held_classes(par, d, covariate)))
}

# The fit's estimates off the boundary as functions of the plain
# parameters, named as the rows of the fit's `se$estimates`: a share is
# the weighted mean of the rows' priors.
held_estimates <- function(par, d, covariate, w = rep(1, nrow(d))) {
  eta <- par[1L] + if (covariate) par[2L] * d$z else numeric(nrow(d))
  at <- if (covariate) 2L else 1L
  share2 <- sum(w * plogis(eta)) / sum(w)
  yes <- plogis(par[at + 1L])
  b1 <- exp(c(0, par[at + 2:3]))
  b1 <- b1 / sum(b1)
  c2 <- plogis(par[at + 4L])
  out <- c("1:share" = 1 - share2, "2:share" = share2,
           "2:A=no" = 1 - yes, "2:A=yes" = yes,
           "1:B=a" = b1[[1]], "1:B=b" = b1[[2]], "1:B=c" = b1[[3]],
           "2:B=b" = 1 - c2, "2:B=c" = c2,
           "1:mean(x)" = par[[at + 5L]], "2:mean(x)" = par[[at + 6L]],
           "1:variance(x)" = exp(par[[at + 7L]]),
           "2:variance(x)" = exp(par[[at + 8L]]),
           "1:rate(k)" = exp(par[[at + 9L]]), "2:rate(k)" = exp(par[[at + 10L]]))
  if (covariate) {
    out <- c(out, "2:(Intercept)" = par[[1L]], "2:z" = par[[2L]])
  }
  out
}

# The covariances of the plain parameters by each method (see
# plain_covariances() in helper-mixed-reference.R), each row counted `w`
# times.
held_covariances <- function(par, d, covariate, w = 1) {
  plain_covariances(function(par) held_loglik_rows(par, d, covariate), par, w,
                    ndeps = 1e-4)
}

# The fit's errors against the plain covariance `v` of the parameters: the
# estimates off the boundary as J v J', those on it NA throughout.
expect_held_errors <- function(fit, par, v, d, covariate, label,
                               w = rep(1, nrow(d))) {
  jacobian <- numeric_jacobian(function(p) held_estimates(p, d, covariate, w),
                               par, h = 1e-6)
  expected <- jacobian %*% v %*% t(jacobian)
  free <- names(held_estimates(par, d, covariate, w))
  got <- fit$se$estimates
  expect_equal(got[free, free], expected, tolerance = 1e-5,
               ignore_attr = TRUE, label = label)
  expect_true(all(is.na(got[held_names, ])), label = label)
  expect_true(all(is.na(got[, held_names])), label = label)
  expect_equal(sqrt(diag(fit$se$vcov)), sqrt(diag(v))[seq_len(length(fit$coefficients))],
               tolerance = 1e-5, ignore_attr = TRUE, label = label)
  shaped <- c(fit$se$share, fit$se$means[, "x"], fit$se$variances[, "x"],
              fit$se$rates[, "k"])
  expect_equal(unname(shaped),
               unname(sqrt(diag(expected))[c("1:share", "2:share", "1:mean(x)",
                                              "2:mean(x)", "1:variance(x)",
                                              "2:variance(x)", "1:rate(k)",
                                              "2:rate(k)")]),
               tolerance = 1e-5, label = label)
  expect_identical(is.na(fit$se$probs$A),
                   matrix(c(TRUE, FALSE, TRUE, FALSE), 2L,
                          dimnames = dimnames(fit$probs$A)), label = label)
  expect_identical(is.na(fit$se$probs$B),
                   matrix(c(FALSE, TRUE, rep(FALSE, 4)), 2L,
                          dimnames = dimnames(fit$probs$B)), label = label)
}

test_that("the fixture has its probabilities on the boundary and the others inside", {
  d <- held_data()
  for (formula in list(cbind(A, B, x, k) ~ z, cbind(A, B, x, k) ~ 1)) {
    fit <- fit_held(formula, d, se = FALSE)
    expect_lt(fit$probs$A[1, "yes"], 1e-8)
    expect_lt(fit$probs$B[2, "a"], 1e-8)
    inside <- c(fit$probs$A[2, ], fit$probs$B[1, ], fit$probs$B[2, -1])
    expect_true(all(inside > 0.1 & inside < 0.9))
  }
})

test_that("observed, score and sandwich errors hold the boundary probabilities fixed, with and without a covariate", {
  d <- held_data()
  cases <- list(list(formula = cbind(A, B, x, k) ~ z, covariate = TRUE),
                list(formula = cbind(A, B, x, k) ~ 1, covariate = FALSE))
  for (case in cases) {
    fits <- list()
    for (method in c("observed", "score", "sandwich")) {
      # Errors, not a warning: the estimates off the boundary have theirs.
      expect_no_warning(fits[[method]] <- fit_held(case$formula, d, method),
                        class = "quillon_warning_standard_error")
    }
    par <- held_at(fits$observed)
    v <- held_covariances(par, d, case$covariate)
    for (method in names(fits)) {
      label <- paste(deparse(case$formula), method)
      expect_identical(fits[[method]]$se_method, method, label = label)
      expect_false(fits[[method]]$smooth, label = label)
      expect_held_errors(fits[[method]], par, v[[method]], d, case$covariate,
                         label)
    }
  }
})

test_that("tidy() and summary() show the boundary probabilities without errors and mark them", {
  d <- held_data()
  fit <- fit_held(cbind(A, B, x, k) ~ z, d)
  table <- tidy(fit)
  on_edge <- table$type == "probability" &
    paste0(table$class, ":", table$item, "=", table$answer) %in% held_names
  expect_identical(sum(on_edge), length(held_names))
  expect_true(all(is.na(table$std.error[on_edge])))
  expect_true(all(is.finite(table$std.error[!on_edge]) &
                    table$std.error[!on_edge] > 0))
  s <- summary(fit)
  for (item in c("A", "B")) {
    probs <- s$probs[[item]]
    edge <- paste0(probs$class, ":", item, "=", probs$answer) %in% held_names
    expect_identical(probs$boundary, edge, label = item)
    expect_identical(is.na(probs$se), edge, label = item)
  }
  printed <- paste(capture.output(print(s)), collapse = " ")
  expect_match(printed, "so none is given", fixed = TRUE)
})

test_that("frequency weights give the errors of the repeated rows, boundary probabilities held", {
  d <- held_data()
  d$f <- rep(1:3, length.out = nrow(d))
  weighted <- expect_as_repeated(function(d, se, ...) {
    fit_held(cbind(A, B, x, k) ~ z, d, se, ...)
  }, d)
  for (method in names(weighted)) {
    expect_lt(weighted[[method]]$probs$A[1, "yes"], 1e-8, label = method)
    expect_lt(weighted[[method]]$probs$B[2, "a"], 1e-8, label = method)
  }
  # And the observed errors are those of the plain weighted log-likelihood.
  fit <- fit_held(cbind(A, B, x, k) ~ z, d, freq = f)
  par <- held_at(fit)
  v <- held_covariances(par, d, TRUE, d$f)
  expect_held_errors(fit, par, v$observed, d, TRUE, "frequency", d$f)
})

test_that("with sampling weights the design-based errors hold the boundary probabilities fixed", {
  skip_if_not_installed("survey")
  d <- with_design(held_data(), 4, 32)
  fit <- suppressMessages(fit_held(cbind(A, B, x, k) ~ z, d, weights = w,
                                   cluster = cluster, strata = stratum))
  expect_identical(fit$se_method, "design")
  expect_lt(fit$probs$A[1, "yes"], 1e-8)
  expect_lt(fit$probs$B[2, "a"], 1e-8)
  par <- held_at(fit)
  bread <- held_covariances(par, d, TRUE, d$w)$observed
  v <- survey_sandwich(function(par) held_loglik_rows(par, d, TRUE), par,
                       bread, d, ids = ~cluster, strata = ~stratum,
                       nest = TRUE)
  expect_held_errors(fit, par, v, d, TRUE, "design", d$w)
})

test_that("the three-step correction holds a mixed first step's boundary probabilities fixed", {
  d <- held_data()
  fit <- fit_held(cbind(A, B, x, k) ~ 1, d, se = FALSE)
  set.seed(2)
  d$y <- rnorm(nrow(d), c(0, 1)[max.col(fit$posterior)])
  known <- lca_step3(fit, y ~ 1, data = d, method = "BCH")
  expect_no_warning(corrected <- lca_step3(fit, y ~ 1, data = d,
                                           method = "BCH", se = "corrected"))
  # The BCH class means of y from the posterior at the plain parameters:
  # D_st = sum_i p_is a_it / sum_i p_is with the modal assignment a,
  # weights a D^-1, the means weighted by them.
  par <- held_at(fit)
  modal <- diag(2)[max.col(fit$posterior), ]
  bch_means <- function(par) {
    classes <- held_classes(par, d, FALSE)
    post <- classes / rowSums(classes)
    error <- crossprod(post, modal) / colSums(post)
    w <- modal %*% solve(error)
    colSums(w * d$y) / colSums(w)
  }
  expect_equal(bch_means(par), unname(corrected$mean), tolerance = 1e-8)
  # The correction adds J V1 J', V1 the inverse information of the first
  # step in the parameters off the boundary.
  jacobian <- numeric_jacobian(bch_means, par, h = 1e-6)
  added <- jacobian %*% held_covariances(par, d, FALSE)$observed %*%
    t(jacobian)
  expect_gt(min(diag(added)), 0)
  expect_equal(unname(vcov(corrected) - vcov(known)), added,
               tolerance = 1e-5)
})

test_that("the error parameters leave the boundary answers out and keep them where they are", {
  d <- held_data()
  fit <- fit_held(cbind(A, B, x, k) ~ 1, d, se = FALSE)
  par <- Quillon:::mixed_parameters(fit)
  # A: none in class 1 (both answers held), one in class 2; B: two in
  # class 1, one in class 2 (c against b, answer a held).
  expect_identical(lengths(par$index$probs$A), c(0L, 1L))
  expect_identical(lengths(par$index$probs$B), c(2L, 1L))
  expect_equal(par$theta[par$index$probs$B[[2]]],
               log(fit$probs$B[2, "c"] / fit$probs$B[2, "b"]))
  back <- par$unpack(par$theta)$probs
  for (j in 1:2) {
    expect_equal(back[[j]], unname(fit$probs[[j]]), tolerance = 1e-12,
                 ignore_attr = TRUE)
  }
  # Moving every free parameter leaves the held probabilities as they are,
  # and each class's probabilities still sum to 1.
  moved <- par$theta
  free <- unlist(par$index$probs)
  moved[free] <- moved[free] + seq_along(free) / 10
  probs <- par$unpack(moved)$probs
  expect_identical(probs[[1]][1, ], unname(fit$probs$A[1, ]))
  expect_identical(probs[[2]][2, 1], unname(fit$probs$B[2, "a"]))
  expect_equal(probs[[2]][2, 3] / probs[[2]][2, 2],
               exp(moved[par$index$probs$B[[2]]]))
  for (p in probs) {
    expect_equal(rowSums(p), c(1, 1), tolerance = 1e-14)
  }
})
