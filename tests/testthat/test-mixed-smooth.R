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

# The plain mixture of A, x and k, its parameters and their errors are
# those of helper-mixed-reference.R.

# The smoothed P(A = yes): n_k from the posterior at the estimates, with
# the rows' weights w.
plain_smoothed_yes <- function(fit, d, covariate, w = rep(1, nrow(d))) {
  classes <- plain_classes(plain_par(fit), d, covariate)
  size <- colSums(w * classes / rowSums(classes))
  (size * fit$probs$A[, "yes"] + 1) / (size + 2)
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
  for (case in plain_cases) {
    fits <- fits_by_method(function(se) fit_smooth(case$formula, d, se))
    fit <- fits$observed
    yes <- plain_smoothed_yes(fit, d, case$covariate)
    expect_gt(yes[[1]], 1e-3)
    par <- plain_par(fit, yes)
    rows <- function(par) plain_rows(par, d, case$covariate)
    # Not a maximum: the scores do not sum to zero there (the smoothed
    # P(A = yes | 1)'s is near 1), so an information that took them for
    # zero would differ.
    expect_gt(max(abs(colSums(numeric_jacobian(rows, par)))), 0.5)
    # Steps of 1e-4: optimHess()'s default 1e-3 is too coarse for the
    # smoothed probability's curvature.
    v <- plain_covariances(rows, par, ndeps = 1e-4)
    for (method in names(fits)) {
      label <- paste(deparse(case$formula), method)
      expect_true(fits[[method]]$smooth, label = label)
      expect_identical(fits[[method]]$se_method, method, label = label)
      expect_plain_errors(fits[[method]],
                          plain_to_estimates(par, v[[method]], d,
                                             case$covariate), label)
    }
  }
})

test_that("frequency weights smooth with the weighted class sizes, as the repeated rows do", {
  d <- smooth_data(n = 100)
  d$f <- rep(1:3, length.out = nrow(d))
  weighted <- expect_as_repeated(function(d, se, ...) {
    fit_smooth(cbind(A, x, k) ~ z, d, se, ...)
  }, d)
  for (method in names(weighted)) {
    expect_lt(weighted[[method]]$probs$A[1, "yes"], 1e-8, label = method)
  }
  # And the observed errors are the plain ones at the point smoothed with
  # the weighted sizes.
  fit <- fit_smooth(cbind(A, x, k) ~ z, d, freq = f)
  par <- plain_par(fit, plain_smoothed_yes(fit, d, TRUE, d$f))
  v <- plain_covariances(function(par) plain_rows(par, d), par, d$f,
                         ndeps = 1e-4)
  expect_plain_errors(fit, plain_to_estimates(par, v$observed, d, TRUE, d$f),
                      "frequency")
})

test_that("with sampling weights the design-based errors are taken at the point smoothed with the scaled weights", {
  skip_if_not_installed("survey")
  d <- with_design(smooth_data(), 3, 30)
  fit <- suppressMessages(fit_smooth(cbind(A, x, k) ~ z, d, weights = w,
                                     cluster = cluster, strata = stratum))
  expect_identical(fit$se_method, "design")
  expect_true(fit$smooth)
  # The class sizes from the weights scaled to sum to the number of rows.
  scaled <- d$w * nrow(d) / sum(d$w)
  par <- plain_par(fit, plain_smoothed_yes(fit, d, TRUE, scaled))
  rows <- function(par) plain_rows(par, d)
  bread <- plain_covariances(rows, par, d$w, ndeps = 1e-4)$observed
  v <- survey_sandwich(rows, par, bread, d, ids = ~cluster, strata = ~stratum,
                       nest = TRUE)
  expect_plain_errors(fit, plain_to_estimates(par, v, d, TRUE, d$w), "design")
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
