# The functions that read a fit, for fits with continuous and count items:
# bivariate residuals of the categorical pairs, the refusal of the pattern
# goodness of fit, the bootstrap and Lo-Mendell-Rubin tests, the three-step
# analysis and the class order, against plain R computations.

# Two classes of 300 people: categorical A (2 answers), B (2) and C (3,
# unrelated to the class), normal x and y, Poisson k, a covariate z that
# moves the class; some answers and values missing.
mp_data <- function(n = 300, seed = 3) {
  set.seed(seed)
  z <- rnorm(n)
  class <- 1 + (runif(n) < plogis(-0.4 + 0.8 * z))
  d <- data.frame(
    A = factor(ifelse(runif(n) < c(0.2, 0.8)[class], "yes", "no")),
    B = factor(ifelse(runif(n) < c(0.3, 0.85)[class], "hi", "lo")),
    C = factor(sample(c("a", "b", "c"), n, TRUE)),
    x = rnorm(n, c(0, 2.5)[class]),
    y = rnorm(n, c(1, -1)[class], c(1, 1.5)[class]),
    k = rpois(n, c(1, 4)[class]),
    z = z)
  d$A[c(4, 50, 120)] <- NA
  d$B[c(7, 50, 230)] <- NA
  d$x[c(9, 88)] <- NA
  d$k[c(15)] <- NA
  d
}

mp_fit <- function(formula = cbind(A, B, C, x, y, k) ~ 1, data = mp_data(),
                   nclass = 2, ..., se = FALSE) {
  suppressWarnings(lca(formula, data, nclass, continuous = c("x", "y"),
                       count = "k", seed = 1, nthread = 1, se = se, ...))
}

# The prior class probabilities of a fit by the multinomial logit of its
# coefficients (class 1 the reference), from the covariate columns.
mp_prior <- function(fit, x) {
  eta <- cbind(0, cbind(1, x) %*% fit$coefficients)
  exp(eta) / rowSums(exp(eta))
}

test_that("bivariate residuals of the categorical pairs follow the formula", {
  d <- mp_data()
  fits <- list(shares = mp_fit(data = d),
               covariate = mp_fit(cbind(A, B, C, x, y, k) ~ z, data = d))
  for (name in names(fits)) {
    fit <- fits[[name]]
    bvr <- lca_bvr(fit)
    prior <- if (name == "shares") {
      matrix(fit$share, nrow(d), 2, byrow = TRUE)
    } else {
      mp_prior(fit, d$z)
    }
    items <- c("A", "B", "C")
    expect_identical(paste(bvr$table$item1, bvr$table$item2),
                     c("A B", "A C", "B C"))
    for (p in seq_len(nrow(bvr$table))) {
      a <- bvr$table$item1[p]
      b <- bvr$table$item2[p]
      both <- !is.na(d[[a]]) & !is.na(d[[b]])
      # E_ij = sum over those who answered both of sum_c prior_ic P(i|c) P(j|c).
      expected <- matrix(0, nlevels(d[[a]]), nlevels(d[[b]]))
      for (i in seq_len(nrow(expected))) {
        for (j in seq_len(ncol(expected))) {
          expected[i, j] <- sum(prior[both, ] %*%
                                  (fit$probs[[a]][, i] * fit$probs[[b]][, j]))
        }
      }
      observed <- table(d[[a]][both], d[[b]][both])
      chi2 <- sum((observed - expected)^2 / expected)
      df <- (nrow(expected) - 1) * (ncol(expected) - 1)
      label <- paste(a, b, sep = ":")
      expect_equal(unname(bvr$expected[[label]]), expected, tolerance = 1e-8,
                   info = paste(name, label))
      expect_equal(unname(unclass(bvr$observed[[label]])),
                   unname(unclass(observed)), ignore_attr = TRUE,
                   info = paste(name, label))
      expect_equal(bvr$table$bvr[p], chi2 / df, tolerance = 1e-8,
                   info = paste(name, label))
      expect_equal(bvr$table$nobs[p], sum(both), info = paste(name, label))
    }
  }
})

test_that("bivariate residuals need two categorical items", {
  d <- mp_data()
  one <- mp_fit(cbind(A, x, y, k) ~ 1, data = d)
  expect_error(lca_bvr(one), class = "quillon_error_input",
               regexp = "1 categorical item")
})

test_that("the pattern goodness of fit is refused as undefined, pointing elsewhere", {
  d <- mp_data()
  cases <- list(
    list(fit = mp_fit(data = d), regexp = "continuous and count items"),
    list(fit = suppressWarnings(lca(cbind(A, B, x) ~ 1, d, 2,
                                    continuous = "x", seed = 1, nthread = 1,
                                    se = FALSE)),
         regexp = "continuous items"),
    list(fit = suppressWarnings(lca(cbind(A, B, k) ~ 1, d, 2, count = "k",
                                    seed = 1, nthread = 1, se = FALSE)),
         regexp = "count items"))
  for (case in cases) {
    err <- expect_error(lca_gof(case$fit), class = "quillon_error_input",
                        regexp = "not defined")
    expect_match(conditionMessage(err), case$regexp)
    expect_match(conditionMessage(err), "lca_bvr")
    expect_match(conditionMessage(err), "lca_blrt")
    expect_match(conditionMessage(err), "lca_compare")
  }
})

test_that("reorder() and relevel() move every class-indexed part of a mixed fit", {
  d <- mp_data()
  fits <- list(
    eei = mp_fit(cbind(A, B, C, x, y, k) ~ z, data = d, nclass = 3),
    vvv = suppressWarnings(lca(cbind(A, x, y) ~ 1, d, 3, continuous = c("x", "y"),
                               covariances = "varying", seed = 2,
                               nthread = 1)),
    eee = suppressWarnings(lca(cbind(x, y, k) ~ 1, d, 3, continuous = c("x", "y"),
                               count = "k", covariances = "equal", seed = 2,
                               nthread = 1)))
  order <- c(3L, 1L, 2L)
  for (name in names(fits)) {
    fit <- fits[[name]]
    moved <- reorder(fit, order)
    for (part in c("means", "variances", "rates", "posterior", "prior")) {
      if (!is.null(fit[[part]])) {
        expected <- if (part %in% c("posterior", "prior")) {
          fit[[part]][, order]
        } else {
          fit[[part]][order, , drop = FALSE]
        }
        expect_equal(unname(moved[[part]]), unname(expected),
                     info = paste(name, part))
      }
    }
    expect_equal(unname(moved$share), unname(fit$share[order]), info = name)
    for (item in names(fit$probs)) {
      expect_equal(unname(moved$probs[[item]]),
                   unname(fit$probs[[item]][order, ]), info = name)
    }
    if (is.list(fit$covariances)) {
      expect_equal(unname(moved$covariances), unname(fit$covariances[order]),
                   info = name)
      expect_identical(names(moved$covariances), c("1", "2", "3"))
    } else {
      expect_identical(moved$covariances, fit$covariances, info = name)
    }
    if (!is.null(fit$se)) {
      expect_equal(unname(moved$se$means), unname(fit$se$means[order, ]),
                   info = name)
      expect_equal(unname(moved$se$rates),
                   unname(fit$se$rates[order, , drop = FALSE]),
                   info = name)
    }
    # New rows get the moved posterior from the moved estimates.
    expect_equal(unname(predict(moved, newdata = d[1:20, ])),
                 unname(predict(fit, newdata = d[1:20, ])[, order]),
                 tolerance = 1e-8, info = name)
    # The round trip gives the fit back, and the labels stay 1, 2, 3.
    expect_equal(reorder(moved, order(order)), fit, info = name)
    expect_identical(rownames(moved$means), c("1", "2", "3"))
    expect_equal(relevel(fit, ref = 3), reorder(fit, c(3L, 1L, 2L)),
                 info = name)
  }
  # With covariates the coefficients still give the (moved) prior.
  moved <- reorder(fits$eei, order)
  expect_equal(unname(mp_prior(moved, d$z)), unname(moved$prior),
               tolerance = 1e-6)
})

test_that("the Lo-Mendell-Rubin test of mixed fits follows its formula", {
  d <- mp_data()
  fit1 <- mp_fit(data = d, nclass = 1)
  fit2 <- mp_fit(data = d, nclass = 2)
  test <- lca_lmr(fit1, fit2)
  # Free parameters by hand: items A, B (2 answers), C (3), x and y with
  # variances equal across classes, k a rate per class.
  npar <- function(k) (k - 1) + k * (1 + 1 + 2) + 2 * k + 2 + k
  expect_identical(as.numeric(c(fit1$npar, fit2$npar)), c(npar(1), npar(2)))
  lr <- 2 * (fit2$loglik - fit1$loglik)
  adjusted <- lr / (1 + 1 / (8 * log(nrow(d))))
  expect_equal(test$statistic, lr)
  expect_identical(test$df, 8L)
  expect_equal(test$adjusted, adjusted)
  expect_equal(test$p_value, pchisq(adjusted, 8, lower.tail = FALSE))
})

test_that("mixed fits of other items, values or structures are not compared", {
  d <- mp_data()
  fit1 <- mp_fit(data = d, nclass = 1)
  fit2 <- mp_fit(data = d, nclass = 2)
  varying <- mp_fit(data = d, nclass = 2, variances = "varying")
  shifted <- d
  shifted$x <- shifted$x + 1
  other_values <- mp_fit(data = shifted, nclass = 2)
  as_count <- suppressWarnings(lca(cbind(A, B, C, x, y, k) ~ 1, d, 2,
                                   continuous = c("x", "y", "k"), seed = 1,
                                   nthread = 1, se = FALSE))
  categorical <- suppressWarnings(lca(cbind(A, B, C) ~ 1, d, 2, seed = 1,
                                      nthread = 1, se = FALSE))
  cases <- list(list(alt = varying, regexp = "variances"),
                list(alt = other_values, regexp = "values"),
                list(alt = as_count, regexp = "count"),
                list(alt = categorical, regexp = "kinds"))
  for (case in cases) {
    for (test in list(lca_lmr, function(a, b) lca_blrt(a, b, nboot = 2,
                                                       nthread = 1))) {
      expect_error(test(fit1, case$alt), class = "quillon_error_input",
                   regexp = case$regexp)
    }
  }
  expect_error(lca_blrt(fit2, fit1, nboot = 2, nthread = 1),
               class = "quillon_error_input", regexp = "more classes")
  d$w <- rep(c(0.5, 1.5), length.out = nrow(d))
  sampled <- lapply(1:2, function(k) mp_fit(data = d, nclass = k, weights = w))
  for (test in list(lca_lmr, function(a, b) lca_blrt(a, b, nboot = 2,
                                                     nthread = 1))) {
    expect_error(test(sampled[[1]], sampled[[2]]),
                 class = "quillon_error_input", regexp = "sampling weights")
  }
})

# Two well separated classes of 150 people: a binary item, two normal
# items and a Poisson count.
mp_blrt_data <- function(n = 150) {
  set.seed(21)
  class <- 1 + (runif(n) < 0.45)
  data.frame(A = factor(rbinom(n, 1, c(0.2, 0.8)[class])),
             x = rnorm(n, c(0, 3)[class]), y = rnorm(n, c(0, -2)[class]),
             k = rpois(n, c(1, 5)[class]))
}

mp_blrt_fit <- function(nclass, data = mp_blrt_data(), ...) {
  suppressWarnings(lca(cbind(A, x, y, k) ~ 1, data, nclass,
                       continuous = c("x", "y"), count = "k", seed = 4,
                       nrep = 10, nthread = 1, se = FALSE, ...))
}

mp_blrt <- function(fit_null, fit_alt, ...) {
  without_boot_unconverged(
    lca_blrt(fit_null, fit_alt, nrep = c(8, 2), seed = 7, progress = FALSE,
             ...))
}

test_that("the mixed bootstrap test rejects one class and keeps two", {
  fits <- lapply(1:3, mp_blrt_fit, maxiter = 5000)
  one_two <- mp_blrt(fits[[1]], fits[[2]], nboot = 19, sequential = FALSE,
                     nthread = 1)
  expect_s3_class(one_two, "lca_blrt")
  expect_equal(one_two$statistic, 2 * (fits[[2]]$loglik - fits[[1]]$loglik))
  expect_length(one_two$boot, 19)
  # Nothing drawn from one class comes near two well separated ones.
  expect_true(all(one_two$boot < one_two$statistic))
  expect_equal(one_two$p_value, 1 / 20)
  two_three <- mp_blrt(fits[[2]], fits[[3]], nboot = 48, nthread = 1)
  expect_equal(two_three$statistic, 2 * (fits[[3]]$loglik - fits[[2]]$loglik))
  expect_gt(two_three$p_value, 0.05)
  expect_identical(two_three$sequential$decision, "not significant")
  expect_output(print(two_three), "2 against 3 classes")
})

test_that("the mixed bootstrap gives the same samples on 1 and 2 threads and on a multisession plan", {
  fit1 <- mp_blrt_fit(1)
  fit2 <- mp_blrt_fit(2)
  call_blrt <- function(...) {
    mp_blrt(fit1, fit2, nboot = 20, sequential = FALSE, ...)
  }
  one <- call_blrt(nthread = 1)
  expect_identical(call_blrt(nthread = 2)$boot, one$boot)
  old <- future::plan("multisession", workers = 2)
  parallel <- tryCatch(call_blrt(), finally = future::plan(old))
  expect_identical(parallel$boot, one$boot)
  # The first 16 samples (one block) do not depend on nboot.
  expect_identical(mp_blrt(fit1, fit2, nboot = 16, sequential = FALSE,
                           nthread = 1)$boot, one$boot[1:16])
})

test_that("the mixed bootstrap of frequency weights is that of the repeated rows", {
  d <- mp_blrt_data(60)
  freq <- rep(1:3, length.out = nrow(d))
  d$freq <- freq
  repeated <- d[rep(seq_len(nrow(d)), freq), ]
  rownames(repeated) <- NULL
  weighted <- lapply(1:2, mp_blrt_fit, data = d, freq = freq)
  plain <- lapply(1:2, mp_blrt_fit, data = repeated)
  a <- mp_blrt(weighted[[1]], weighted[[2]], nboot = 8, sequential = FALSE,
               nthread = 1)
  b <- mp_blrt(plain[[1]], plain[[2]], nboot = 8, sequential = FALSE,
               nthread = 1)
  expect_equal(a$statistic, b$statistic, tolerance = 1e-6)
  expect_equal(a$boot, b$boot, tolerance = 1e-4)
})

test_that("the three-step analysis takes a mixed measurement model", {
  d <- mp_data()
  fit <- mp_fit(data = d)
  d$outcome <- rnorm(nrow(d), c(0, 1)[max.col(fit$posterior)])
  post <- fit$posterior
  modal <- diag(2)[max.col(post), ]
  # D_st = sum_i p_is a_it / sum_i p_is (modal assignment a).
  error <- crossprod(post, modal) / colSums(post)
  # BCH: weights w_is = sum_t a_it (D^-1)_ts, class means weighted by them.
  w <- modal %*% solve(error)
  means <- colSums(w * d$outcome) / colSums(w)
  bch <- lca_step3(fit, outcome ~ 1, data = d, method = "BCH")
  expect_equal(unname(bch$classification_error), unname(error),
               tolerance = 1e-10)
  expect_equal(unname(bch$mean), unname(means), tolerance = 1e-8)
  # ML with a covariate: the maximum of sum_i log sum_s P(s | z_i) D_s,t_i.
  assigned <- max.col(post)
  loglik <- function(beta) {
    eta <- beta[1] + beta[2] * d$z
    p2 <- plogis(eta)
    sum(log((1 - p2) * error[1, assigned] + p2 * error[2, assigned]))
  }
  best <- optim(c(0, 0), loglik, control = list(fnscale = -1, reltol = 1e-12))
  ml <- lca_step3(fit, ~ z, data = d)
  expect_equal(as.vector(ml$coefficients), best$par, tolerance = 1e-4)
  # The corrected errors add the measurement model's uncertainty.
  corrected <- lca_step3(fit, ~ z, data = d, se = "corrected")
  expect_equal(corrected$coefficients, ml$coefficients)
  known_se <- sqrt(diag(vcov(ml)))
  corrected_se <- sqrt(diag(vcov(corrected)))
  expect_true(all(is.finite(corrected_se)))
  expect_true(all(corrected_se >= known_se))
  # Rows not the fit's, by the values of a continuous item, are refused.
  moved <- d
  moved$x <- rev(moved$x)
  expect_error(lca_step3(fit, ~ z, data = moved), class = "quillon_error_input",
               regexp = "`x`")
})

test_that("a mixed bootstrap statistic is that of lca() fits to simulate()'s sample", {
  set.seed(21)
  n <- 150
  z <- rnorm(n)
  class <- 1 + (runif(n) < plogis(-0.3 + 1.2 * z))
  d <- data.frame(A = factor(rbinom(n, 1, c(0.2, 0.8)[class])),
                  x = rnorm(n, c(0, 3)[class]), y = rnorm(n, c(0, -2)[class]),
                  k = rpois(n, c(1, 5)[class]), z = z)
  d$A[c(3, 30)] <- NA
  d$x[c(5, 60)] <- NA
  d$k[9] <- NA
  fit_k <- function(nclass, data, formula) {
    suppressWarnings(lca(formula, data, nclass, continuous = c("x", "y"),
                         count = "k", seed = 4, nrep = 30, maxiter = 20000,
                         tol = 1e-12, nthread = 1, se = FALSE))
  }
  # The documented seeds: the first block's from `seed`, the block's first
  # sample's from the block's, each by sample.int() after set.seed().
  sample_seed <- function(seed) {
    kinds <- function(s) {
      set.seed(s, kind = "Mersenne-Twister", normal.kind = "Inversion",
               sample.kind = "Rejection")
    }
    kinds(seed)
    kinds(sample.int(.Machine$integer.max, 1))
    sample.int(.Machine$integer.max, 16, replace = TRUE)[1]
  }
  cases <- list(list(nclass = 1:2, formula = cbind(A, x, y, k) ~ 1),
                list(nclass = 2:3, formula = cbind(A, x, y, k) ~ z))
  for (case in cases) {
    fit_null <- fit_k(case$nclass[1], d, case$formula)
    fit_alt <- fit_k(case$nclass[2], d, case$formula)
    test <- without_boot_unconverged(
      lca_blrt(fit_null, fit_alt, nboot = 1, nrep = 30, maxiter = 20000,
               tol = 1e-12, seed = 9, nthread = 1, sequential = FALSE))
    # The sample: simulate()'s draw with that seed, missing where d is.
    drawn <- simulate(fit_null, seed = sample_seed(9))[[1]]
    for (item in c("A", "x", "k")) {
      drawn[[item]][is.na(d[[item]])] <- NA
    }
    statistic <- 2 * (fit_k(case$nclass[2], drawn, case$formula)$loglik -
                        fit_k(case$nclass[1], drawn, case$formula)$loglik)
    expect_equal(test$boot, statistic, tolerance = 1e-6,
                 info = deparse(case$formula))
  }
})
