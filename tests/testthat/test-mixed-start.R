# Fits with continuous and count items: a start given as an earlier fit or
# a list of parts, confidence intervals of the means, variances,
# covariances and rates, and the count of starts that collapsed onto a
# point; the log-likelihoods against plain R.

# Two classes of 200 people: categorical A (2 answers), normal x and y
# (correlated within a class), Poisson k; a few values missing.
ms_data <- function(n = 200, seed = 5) {
  set.seed(seed)
  class <- 1 + (runif(n) < 0.4)
  e <- rnorm(n)
  d <- data.frame(
    A = factor(ifelse(runif(n) < c(0.2, 0.8)[class], "yes", "no")),
    x = c(0, 3)[class] + e,
    y = c(1, -1)[class] + 0.5 * e + rnorm(n, 0, 0.8),
    k = rpois(n, c(1, 5)[class]))
  d$A[c(3, 40)] <- NA
  d$x[c(9, 77)] <- NA
  d$k[15] <- NA
  d
}

ms_fit <- function(data = ms_data(), ..., nclass = 2, seed = 1, se = FALSE,
                   covariances = "zero", variances = "equal") {
  suppressWarnings(lca(cbind(A, x, y, k) ~ 1, data, nclass,
                       continuous = c("x", "y"), count = "k",
                       covariances = covariances, variances = variances,
                       seed = seed, nthread = 1, se = se, ...))
}

# The log-likelihood of the fixture's rows at the parameters of `fit`
# with the class shares `share`, by the formula: per person, the sum over
# classes of share times P(A | class), the normal density of the observed
# x and y (the marginal of the observed ones) and the Poisson probability
# of k, a missing value leaving its factor out.
ms_loglik <- function(d, fit, share) {
  n <- nrow(d)
  like <- matrix(0, n, length(share))
  for (c in seq_along(share)) {
    sigma <- if (is.null(fit$covariances)) diag(fit$variances[c, ])
             else if (is.list(fit$covariances)) fit$covariances[[c]]
             else fit$covariances
    mu <- fit$means[c, ]
    for (i in seq_len(n)) {
      f <- share[c]
      if (!is.na(d$A[i])) f <- f * fit$probs$A[c, as.character(d$A[i])]
      v <- c(x = d$x[i], y = d$y[i])
      o <- !is.na(v)
      s <- sigma[o, o, drop = FALSE]
      r <- v[o] - mu[o]
      f <- f * exp(-0.5 * sum(r * solve(s, r))) /
        sqrt((2 * pi)^sum(o) * det(s))
      if (!is.na(d$k[i])) f <- f * dpois(d$k[i], fit$rates[c, "k"])
      like[i, c] <- f
    }
  }
  sum(log(rowSums(like)))
}

test_that("a fit started at its own estimates ends at the same maximum, in the start's class order", {
  d <- ms_data()
  for (structure in list(c("equal", "zero"), c("varying", "zero"),
                         c("equal", "equal"), c("varying", "varying"))) {
    first <- ms_fit(d, variances = structure[1], covariances = structure[2])
    # The start's classes reversed: the refit keeps that order.
    turned <- reorder(first, 2:1)
    again <- ms_fit(d, variances = structure[1], covariances = structure[2],
                    seed = 99, nrep = 1, start = turned)
    label <- paste(structure, collapse = "/")
    expect_equal(again$loglik, first$loglik, tolerance = 1e-8, label = label)
    expect_equal(again$means, turned$means, tolerance = 1e-4, label = label)
    expect_equal(again$variances, turned$variances, tolerance = 1e-4,
                 label = label)
    expect_equal(again$rates, turned$rates, tolerance = 1e-4, label = label)
    expect_equal(again$probs, turned$probs, tolerance = 1e-4, label = label)
    expect_equal(again$covariances, turned$covariances, tolerance = 1e-4,
                 label = label)
    expect_equal(unname(again$share), unname(turned$share), tolerance = 1e-4,
                 label = label)
  }
})

test_that("the start given is the first start, at equal shares, and the others are the random ones", {
  d <- ms_data()
  for (covariances in c("zero", "varying")) {
    variances <- if (covariances == "zero") "equal" else "varying"
    fit <- ms_fit(d, covariances = covariances, variances = variances)
    # No iteration: the log-likelihood of the start itself, every start
    # beginning at equal class shares.
    expect_warning(
      at_start <- lca(cbind(A, x, y, k) ~ 1, d, 2, continuous = c("x", "y"),
                      count = "k", covariances = covariances,
                      variances = variances, seed = 3, nthread = 1,
                      se = FALSE, nrep = 1, maxiter = 0, start = fit),
      class = "quillon_warning_convergence")
    expect_equal(at_start$loglik, ms_loglik(d, fit, c(0.5, 0.5)),
                 tolerance = 1e-10)
    # The other starts are those drawn without a start, from the same seed.
    plain <- ms_fit(d, covariances = covariances, variances = variances,
                    seed = 7, nrep = 4)
    started <- ms_fit(d, covariances = covariances, variances = variances,
                      seed = 7, nrep = 4, start = fit)
    expect_identical(started$loglik_rep[-1], plain$loglik_rep[-1])
    expect_equal(started$loglik_rep[[1]], fit$loglik, tolerance = 1e-8)
  }
})

test_that("a list of the parts is the same start as the fit they come from", {
  d <- ms_data()
  fit <- ms_fit(d, covariances = "equal", variances = "equal")
  parts <- list(probs = fit$probs, means = fit$means,
                covariances = fit$covariances, rates = fit$rates)
  # Columns in another order are matched by name.
  parts$means <- parts$means[, c("y", "x")]
  expect_warning(
    from_list <- lca(cbind(A, x, y, k) ~ 1, d, 2, continuous = c("x", "y"),
                     count = "k", covariances = "equal", seed = 3,
                     nthread = 1, se = FALSE, nrep = 1, maxiter = 0,
                     start = parts),
    class = "quillon_warning_convergence")
  expect_equal(from_list$loglik, ms_loglik(d, fit, c(0.5, 0.5)),
               tolerance = 1e-10)
  # Continuous items alone: the means and variances are the whole start.
  lpa <- suppressWarnings(lca(cbind(x, y) ~ 1, d, 2, continuous = TRUE,
                              seed = 1, nthread = 1, se = FALSE))
  again <- suppressWarnings(lca(cbind(x, y) ~ 1, d, 2, continuous = TRUE,
                                seed = 2, nthread = 1, se = FALSE, nrep = 1,
                                start = list(means = lpa$means,
                                             variances = lpa$variances)))
  expect_equal(again$loglik, lpa$loglik, tolerance = 1e-8)
})

test_that("a start that does not fit the items is refused naming the part", {
  d <- ms_data()
  fit <- ms_fit(d)
  parts <- list(probs = fit$probs, means = fit$means,
                variances = fit$variances, rates = fit$rates)
  with_part <- function(name, value) {
    parts[[name]] <- value
    parts
  }
  sigma <- matrix(c(1, 2, 2, 1), 2, dimnames = list(c("x", "y"), c("x", "y")))
  no_count <- suppressWarnings(lca(cbind(A, x, y) ~ 1, d, 2,
                                   continuous = c("x", "y"), seed = 1,
                                   nthread = 1, se = FALSE))
  categorical <- suppressWarnings(lca(cbind(A, k) ~ 1, d, 2, seed = 1,
                                      nthread = 1, se = FALSE, nrep = 2))
  varying <- ms_fit(d, variances = "varying")
  cases <- list(
    list(with_part("means", fit$means[, 1, drop = FALSE]), "means must be a 2 x 2 matrix"),
    list(with_part("means", matrix(1, 3, 2)), "means must be a 2 x 2 matrix"),
    list(with_part("variances", fit$variances * c(1, -1)), "variances must be finite and above 0"),
    list(with_part("variances", fit$variances * c(1, 2)), "variances must be the same in every class"),
    list(with_part("rates", -fit$rates), "rates must be finite and above 0"),
    list(with_part("rates", NULL), "lacks the part rates"),
    list(with_part("share", fit$share), "has a part share"),
    list(with_part("covariances", sigma), "the fit has no covariances"),
    list(with_part("probs", list(A = matrix(0.5, 2, 3))), "item `A` a 2 x 2 matrix"),
    list(no_count, "count items"),
    list(categorical, "a fit without continuous or count items"),
    list(varying, "structure VVI"),
    list(1:3, "`start` must be an earlier fit or a named list")
  )
  for (case in cases) {
    expect_error(ms_fit(d, nrep = 1, start = case[[1]]),
                 class = "quillon_error_input", regexp = case[[2]])
  }
  # Covariance matrices: positive definite, symmetric, one per class.
  eee <- ms_fit(d, covariances = "equal")
  with_cov <- list(probs = eee$probs, means = eee$means, rates = eee$rates)
  cov_cases <- list(
    list(sigma, "positive definite"),
    list(matrix(c(1, 0.5, 0.2, 1), 2), "symmetric"),
    list(list(eee$covariances, 2 * eee$covariances), "same matrix in every class"),
    list(diag(3), "2 x 2 matrix")
  )
  for (case in cov_cases) {
    with_cov$covariances <- case[[1]]
    expect_error(ms_fit(d, covariances = "equal", nrep = 1, start = with_cov),
                 class = "quillon_error_input", regexp = case[[2]])
  }
})

test_that("tidy() gives intervals of the means, covariances (Wald) and variances, rates (log scale)", {
  fit <- ms_fit(se = TRUE, covariances = "varying", variances = "varying",
                nrep = 3)
  level <- 0.9
  z <- qnorm(0.95)
  table <- tidy(fit, conf.int = TRUE, conf.level = level)
  row_of <- function(type, class, item) {
    table[table$type == type & table$class == class & table$item == item, ]
  }
  for (k in 1:2) {
    for (item in c("x", "y")) {
      m <- fit$means[k, item]
      s <- fit$se$means[k, item]
      r <- row_of("mean", k, item)
      expect_equal(c(r$conf.low, r$conf.high), c(m - z * s, m + z * s))
      v <- fit$variances[k, item]
      s <- fit$se$variances[k, item]
      r <- row_of("variance", k, item)
      expect_equal(c(r$conf.low, r$conf.high),
                   c(exp(log(v) - z * s / v), exp(log(v) + z * s / v)))
    }
    lambda <- fit$rates[k, "k"]
    s <- fit$se$rates[k, "k"]
    r <- row_of("rate", k, "k")
    expect_equal(c(r$conf.low, r$conf.high),
                 c(exp(log(lambda) - z * s / lambda),
                   exp(log(lambda) + z * s / lambda)))
    c_xy <- fit$covariances[[k]]["y", "x"]
    s <- fit$se$covariances[[k]]["y", "x"]
    r <- row_of("covariance", k, "x:y")
    expect_equal(c(r$conf.low, r$conf.high), c(c_xy - z * s, c_xy + z * s))
  }
  expect_false(anyNA(table$conf.low[table$type != "coefficient"]))
})

test_that("the starts that collapsed onto a point are counted and reported", {
  # Three people share one value of both items: a class may sit on them
  # alone, its variances on their floor.
  set.seed(3)
  d <- data.frame(x = c(rep(10, 3), rnorm(60, 0, 1), rnorm(60, 4, 1)),
                  y = c(rep(2, 3), rnorm(120)))
  lpa <- function(nclass, ...) {
    suppressWarnings(lca(cbind(x, y) ~ 1, d, nclass, continuous = TRUE,
                         variances = "varying", nthread = 1, se = FALSE, ...))
  }
  four <- lpa(4, seed = 1, nrep = 6)
  expect_true(any(four$variances[, "x"] < 1e-4))
  # A start on the collapsed class stays there; one from a sound fit does not.
  expect_identical(lpa(4, seed = 2, nrep = 1, start = four)$n_collapsed, 1L)
  sound <- lca(cbind(x, y) ~ 1, d[-(1:3), ], 2, continuous = TRUE,
               variances = "varying", nthread = 1, se = FALSE, seed = 1)
  expect_identical(sound$n_collapsed, 0L)
  expect_identical(lpa(2, seed = 2, nrep = 1, start = sound)$n_collapsed, 0L)
  expect_false(any(grepl("collapsed", capture.output(print(sound)))))
  # Some of several starts collapsed: print() and summary() say how many.
  some <- lpa(2, seed = 1, nrep = 20)
  n <- some$n_collapsed
  expect_true(n > 0L && n < 20L)
  line <- sprintf("%d of 20 starts ended with a class collapsed onto a point and were ranked last.", n)
  expect_true(line %in% capture.output(print(some)))
  expect_true(line %in% capture.output(print(summary(some))))
})

test_that("multiple-group fits with continuous and count items take a start", {
  d <- ms_data(300)
  d$g <- rep(c("u", "v"), length.out = nrow(d))
  group_fit <- function(..., seed = 1) {
    suppressWarnings(lca(cbind(A, x, k) ~ 1, d, 2, continuous = "x",
                         count = "k", group = g, seed = seed, nthread = 1,
                         se = FALSE, ...))
  }
  for (invariance in c("none", "full")) {
    first <- group_fit(invariance = invariance)
    again <- group_fit(invariance = invariance, seed = 9, nrep = 1,
                       start = first)
    expect_equal(again$loglik, first$loglik, tolerance = 1e-8,
                 label = invariance)
  }
  # Under no invariance, a start per group: each group keeps its start's
  # class order, here group v's classes reversed.
  none <- group_fit(invariance = "none")
  starts <- list(u = none$group_fits$u, v = reorder(none$group_fits$v, 2:1))
  by_group <- group_fit(invariance = "none", seed = 9, nrep = 1,
                        start = starts)
  expect_equal(by_group$loglik, none$loglik, tolerance = 1e-8)
  expect_equal(by_group$group_fits$u$means, none$group_fits$u$means,
               tolerance = 1e-4)
  expect_equal(by_group$group_fits$v$means, starts$v$means, tolerance = 1e-4)
  expect_equal(by_group$group_fits$v$rates, starts$v$rates, tolerance = 1e-4)
})

test_that("the native fit checks a given start of a mixed fit at its boundary", {
  # One normal item and one count item, two classes: per class the mean,
  # the variance and the rate.
  values <- rbind(c(0.1, 1.3, 2.2, -0.4, 3.1, 0.8), c(0, 2, 1, 0, 4, 1))
  normal <- list(n_item = 1L, variances = "varying", covariances = "zero",
                 n_count = 1L, start = TRUE)
  run <- function(start) {
    Quillon:::native_fit(matrix(1, 6, 1), values, start, c(2L, 1L), 2L, 1L,
                         NA, 1L, 50, 1e-8, 1L, normal = normal)
  }
  expect_true(is.finite(max(run(c(0, 1, 1, 2, 1, 3))$loglik_rep)))
  for (start in list(c(0, -1, 1, 2, 1, 3), c(0, 1, 0, 2, 1, 3),
                     c(NaN, 1, 1, 2, 1, 3))) {
    expect_error(run(start), "given start")
  }
})
