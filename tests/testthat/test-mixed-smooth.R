# `smooth = TRUE` for fits with continuous and count items: the errors are
# taken where the categorical items' answer probabilities are smoothed,
# (n_k p + 1) / (n_k + m) with n_k the weighted posterior size of class k
# and m the item's number of answers, the other estimates as they are. The
# expected errors come from a plain-R log-likelihood of the mixture
# (categorical + normal + Poisson) differenced at that same point, where
# its scores do not sum to zero.

# Two classes: nobody in class 1 answers A = "yes", so P(A = yes | 1) is
# fitted at 0; a normal item x, a count item k and a covariate z that
# moves class membership; a few values missing.
smooth_data <- function(n = 150, seed = 11) {
  set.seed(seed)
  z <- rnorm(n)
  class <- 1L + (runif(n) < plogis(-0.2 + 0.8 * z))
  d <- data.frame(
    A = ifelse(class == 1L, "no", ifelse(runif(n) < 0.6, "yes", "no")),
    x = rnorm(n, c(0, 4)[class], c(1, 1.3)[class]),
    k = rpois(n, c(1, 5)[class]),
    z = z)
  d$A[c(5, 60)] <- NA
  d$x[c(8, n - 2)] <- NA
  d$k[20] <- NA
  d
}

fit_smooth <- function(formula, d, se = "observed", smooth = TRUE, ...) {
  lca(formula, d, 2, continuous = "x", count = "k", variances = "varying",
      seed = 3, nrep = 5, tol = 1e-12, maxiter = 5000, nthread = 1, se = se,
      smooth = smooth, ...)
}

# The plain parameters: class 2's coefficients (or log share ratio),
# logit P(A = yes) of classes 1 and 2, the means, log variances and log
# rates of the two classes.
plain_at <- function(fit, yes = fit$probs$A[, "yes"]) {
  c(fit$coefficients[, 1L], qlogis(yes), fit$means[, "x"],
    log(fit$variances[, "x"]), log(fit$rates[, "k"]))
}

# Each row's prior times the densities of its items in each class (a
# missing value contributing 1), a column per class.
plain_classes <- function(par, d, covariate) {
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

plain_loglik_rows <- function(par, d, covariate) {
  log(rowSums(plain_classes(par, d, covariate)))
}

# The smoothed P(A = yes): n_k from the posterior at the estimates, with
# the rows' weights w.
plain_smoothed_yes <- function(fit, d, covariate, w = rep(1, nrow(d))) {
  classes <- plain_classes(plain_at(fit), d, covariate)
  size <- colSums(w * classes / rowSums(classes))
  (size * fit$probs$A[, "yes"] + 1) / (size + 2)
}

# Central differences of each row's log-likelihood, a column per parameter.
plain_gradients <- function(rows, par, h = 1e-5) {
  sapply(seq_along(par), function(i) {
    e <- replace(numeric(length(par)), i, h)
    (rows(par + e) - rows(par - e)) / (2 * h)
  })
}

# The covariance v of the plain parameters carried to the fit's estimates
# (at the smoothed probability `yes`): a share is the weighted mean of the
# rows' priors.
plain_to_estimates <- function(par, v, d, covariate, w = rep(1, nrow(d))) {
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

expect_errors_of <- function(fit, expected, label, tolerance = 1e-5) {
  got <- list(share = fit$se$share[[2]], coef = sqrt(diag(fit$se$vcov)),
              yes = fit$se$probs$A[, "yes"], means = fit$se$means[, "x"],
              variances = fit$se$variances[, "x"],
              rates = fit$se$rates[, "k"])
  for (part in names(expected)) {
    expect_equal(unname(got[[part]]), unname(expected[[part]]),
                 tolerance = tolerance, label = paste(label, part))
  }
}

test_that("a probability of 0 has no error without smooth and finite ones with, the estimates unchanged", {
  d <- smooth_data()
  # Without smooth the boundary probabilities are held fixed (see
  # test-mixed-boundary.R): NA errors for them, finite ones for the rest.
  expect_no_warning(plain <- fit_smooth(cbind(A, x, k) ~ 1, d, smooth = FALSE),
                    class = "quillon_warning_standard_error")
  smoothed <- fit_smooth(cbind(A, x, k) ~ 1, d)
  expect_lt(smoothed$probs$A[1, "yes"], 1e-8)
  expect_false(plain$smooth)
  plain_table <- tidy(plain)
  held <- plain_table$type == "probability" & plain_table$class == "1" &
    plain_table$item == "A"
  expect_identical(sum(held), 2L)
  expect_true(all(is.na(plain_table$std.error[held])))
  expect_true(all(is.finite(plain_table$std.error[!held])))
  expect_true(smoothed$smooth)
  table <- tidy(smoothed)
  expect_true(all(is.finite(table$std.error) & table$std.error > 0))
  # Only the errors are taken at the smoothed point: the fit keeps its
  # estimates.
  for (part in c("share", "probs", "means", "variances", "rates", "loglik")) {
    expect_identical(smoothed[[part]], plain[[part]], label = part)
  }
  # summary() marks the estimate on the boundary either way; its error
  # and footnote follow `smooth`.
  cases <- list(list(fit = plain, finite = c(FALSE, TRUE),
                     note = "refit with `smooth = TRUE`"),
                list(fit = smoothed, finite = c(TRUE, TRUE),
                     note = "smoothed probabilities"))
  for (case in cases) {
    s <- summary(case$fit)
    yes <- s$probs$A[s$probs$A$answer == "yes", ]
    expect_identical(yes$boundary, c(TRUE, FALSE))
    expect_identical(is.finite(yes$se), case$finite)
    printed <- paste(capture.output(print(s)), collapse = " ")
    expect_match(printed, case$note, fixed = TRUE)
  }
})

test_that("observed, score and sandwich errors are those of the plain log-likelihood at the smoothed point", {
  d <- smooth_data()
  cases <- list(list(formula = cbind(A, x, k) ~ z, covariate = TRUE),
                list(formula = cbind(A, x, k) ~ 1, covariate = FALSE))
  for (case in cases) {
    fits <- lapply(c(observed = "observed", score = "score",
                     sandwich = "sandwich"),
                   function(se) fit_smooth(case$formula, d, se))
    fit <- fits$observed
    yes <- plain_smoothed_yes(fit, d, case$covariate)
    expect_gt(yes[[1]], 1e-3)
    par <- plain_at(fit, yes)
    rows <- function(par) plain_loglik_rows(par, d, case$covariate)
    # Steps of 1e-4: optimHess()'s default 1e-3 is too coarse for the
    # smoothed probability's curvature.
    hessian <- optimHess(par, function(par) sum(rows(par)),
                         control = list(ndeps = rep(1e-4, length(par))))
    gradients <- plain_gradients(rows, par)
    # Not a maximum: the scores do not sum to zero there (the smoothed
    # P(A = yes | 1)'s is near 1), so an information that took them for
    # zero would differ.
    expect_gt(max(abs(colSums(gradients))), 0.5)
    bread <- solve(-hessian)
    meat <- crossprod(gradients)
    v <- list(observed = bread, score = solve(meat),
              sandwich = bread %*% meat %*% bread)
    for (method in names(fits)) {
      label <- paste(deparse(case$formula), method)
      expect_true(fits[[method]]$smooth, label = label)
      expect_identical(fits[[method]]$se_method, method, label = label)
      expect_errors_of(fits[[method]],
                       plain_to_estimates(par, v[[method]], d, case$covariate),
                       label)
    }
  }
})

test_that("frequency weights smooth with the weighted class sizes, as the repeated rows do", {
  d <- smooth_data(n = 100)
  d$f <- rep(1:3, length.out = nrow(d))
  repeated <- d[rep(seq_len(nrow(d)), d$f), ]
  for (method in c("observed", "score", "sandwich")) {
    weighted <- fit_smooth(cbind(A, x, k) ~ z, d, method, freq = f)
    expanded <- fit_smooth(cbind(A, x, k) ~ z, repeated, method)
    expect_lt(weighted$probs$A[1, "yes"], 1e-8)
    expect_equal(weighted$loglik, expanded$loglik, tolerance = 1e-8)
    expect_equal(weighted$se$estimates, expanded$se$estimates,
                 tolerance = 1e-5, label = method)
    expect_equal(weighted$se$vcov, expanded$se$vcov, tolerance = 1e-5,
                 label = method)
  }
  # And the observed errors are the plain ones at the point smoothed with
  # the weighted sizes.
  fit <- fit_smooth(cbind(A, x, k) ~ z, d, freq = f)
  par <- plain_at(fit, plain_smoothed_yes(fit, d, TRUE, d$f))
  hessian <- optimHess(par, function(par) {
    sum(d$f * plain_loglik_rows(par, d, TRUE))
  }, control = list(ndeps = rep(1e-4, length(par))))
  expect_errors_of(fit, plain_to_estimates(par, solve(-hessian), d, TRUE,
                                           d$f), "frequency")
})

test_that("with sampling weights the design-based errors are taken at the point smoothed with the scaled weights", {
  skip_if_not_installed("survey")
  d <- smooth_data()
  set.seed(9)
  d$w <- round(runif(nrow(d), 0.3, 3), 2)
  d$stratum <- rep(1:3, each = 50)
  d$cluster <- rep(1:30, each = 5)
  fit <- suppressMessages(fit_smooth(cbind(A, x, k) ~ z, d, weights = w,
                                     cluster = cluster, strata = stratum))
  expect_identical(fit$se_method, "design")
  expect_true(fit$smooth)
  # The class sizes from the weights scaled to sum to the number of rows.
  scaled <- d$w * nrow(d) / sum(d$w)
  par <- plain_at(fit, plain_smoothed_yes(fit, d, TRUE, scaled))
  rows <- function(par) plain_loglik_rows(par, d, TRUE)
  hessian <- optimHess(par, function(par) sum(d$w * rows(par)),
                       control = list(ndeps = rep(1e-4, length(par))))
  scores <- as.data.frame(plain_gradients(rows, par))
  names(scores) <- paste0("s", seq_along(par))
  design <- survey::svydesign(ids = ~cluster, strata = ~stratum,
                              weights = ~w, nest = TRUE,
                              data = cbind(d, scores))
  totals <- survey::svytotal(stats::reformulate(names(scores)), design)
  bread <- solve(-hessian)
  v <- bread %*% stats::vcov(totals) %*% bread
  expect_errors_of(fit, plain_to_estimates(par, v, d, TRUE, d$w), "design")
})

test_that("without categorical items smooth = TRUE changes nothing but says so", {
  d <- smooth_data()
  for (method in c("observed", "sandwich")) {
    fits <- lapply(c(FALSE, TRUE), function(smooth) {
      fit_smooth(cbind(x, k) ~ z, d, method, smooth = smooth)
    })
    expect_false(fits[[1]]$smooth)
    expect_true(fits[[2]]$smooth)
    expect_identical(fits[[2]]$se, fits[[1]]$se, label = method)
  }
})

test_that("a fit of categorical items alone smooths without the mixed path", {
  # Any call into the mixed errors would stop the fit.
  ns <- asNamespace("Quillon")
  for (name in c("mixed_errors", "smoothed_fit")) {
    suppressMessages(trace(name, quote(stop("mixed path taken")),
                           where = ns, print = FALSE))
  }
  on.exit(for (name in c("mixed_errors", "smoothed_fit")) {
    suppressMessages(untrace(name, where = ns))
  }, add = TRUE)
  d <- smooth_data()
  d$B <- ifelse(d$x > 2, "high", "low")
  d$C <- ifelse(d$k > 2, "many", "few")
  fit <- suppressWarnings(
    lca(cbind(A, B, C) ~ 1, d, 2, seed = 3, nrep = 5, nthread = 1,
        smooth = TRUE))
  expect_true(fit$smooth)
  expect_null(fit$means)
  expect_true(all(is.finite(unlist(fit$se$probs))))
})
