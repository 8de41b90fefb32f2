# Partial invariance: some items' answer probabilities free by group. The
# fit is checked against a log-likelihood of the partial model written in
# plain R (its value, its gradient and its curvature at the estimates),
# against no invariance where every item is free, and its parameter counts,
# tables, predictions and refusals.

# Two classes in three groups of different class shares; item E answers
# differently in the south, the other items alike everywhere.
partial_data <- function(n = c(160, 140, 150), seed = 5) {
  set.seed(seed)
  groups <- c("north", "south", "west")
  share1 <- c(0.65, 0.4, 0.5)
  p <- rbind(c(0.9, 0.85, 0.8, 0.9, 0.8), c(0.15, 0.2, 0.1, 0.25, 0.2))
  rows <- lapply(seq_along(groups), function(g) {
    pg <- p
    if (groups[g] == "south") pg[, 5] <- c(0.45, 0.3)
    class <- ifelse(runif(n[g]) < share1[g], 1, 2)
    answers <- t(vapply(class, function(k) as.integer(runif(5) < pg[k, ]),
                        integer(5)))
    data.frame(answers, region = groups[g], stringsAsFactors = FALSE)
  })
  data <- do.call(rbind, rows)
  names(data)[1:5] <- c("A", "B", "C", "D", "E")
  data
}

five <- cbind(A, B, C, D, E) ~ 1
fit_partial <- function(...) lca(..., nrep = 10, nthread = 1, seed = 7)

# The log-likelihood of the partial model in plain R, for yes/no items
# coded 0/1: class priors a multinomial logit on the intercept and the
# indicators of groups 2..G (`beta`, a column per class 2..K); P(yes) in a
# class the logistic of one logit per class, per group for the free items.
# theta holds beta, then for each item in turn K logits (shared) or G * K
# (free, group by group); missing answers are skipped.
partial_loglik <- function(theta, data, items, free, groups, nclass) {
  g <- match(data$region, groups)
  ngroup <- length(groups)
  x <- cbind(1, outer(g, seq_len(ngroup)[-1], `==`) * 1)
  at <- 0
  take <- function(n) {
    value <- theta[at + seq_len(n)]
    at <<- at + n
    value
  }
  beta <- matrix(take(ngroup * (nclass - 1)), ngroup)
  prior <- plain_softmax(cbind(0, x %*% beta))
  joint <- prior
  for (item in items) {
    eta <- if (item %in% free) {
      matrix(take(ngroup * nclass), ngroup, nclass, byrow = TRUE)[g, ]
    } else {
      matrix(take(nclass), nrow(data), nclass, byrow = TRUE)
    }
    yes <- plogis(eta)
    answer <- data[[item]]
    missing <- is.na(answer)
    answer[missing] <- 0
    factor <- yes * answer + (1 - yes) * (1 - answer)
    factor[missing, ] <- 1
    joint <- joint * factor
  }
  sum(log(rowSums(joint)))
}

# The fit's estimates laid out as partial_loglik() reads them.
partial_theta <- function(fit, items) {
  theta <- as.vector(coef(fit))
  for (item in items) {
    logits <- lapply(fit$groups, function(g) {
      probs <- if (is.null(fit$group_probs)) fit$probs else fit$group_probs[[g]]
      qlogis(probs[[item]][, "1"])
    })
    theta <- c(theta, if (item %in% fit$free) unlist(logits) else logits[[1]])
  }
  theta
}

test_that("the partial fit is a maximum of the partial model's likelihood written in plain R", {
  data <- partial_data()
  gaps <- data
  set.seed(9)
  gaps$E[sample(nrow(gaps), 40)] <- NA
  gaps$B[sample(nrow(gaps), 25)] <- NA
  cases <- list(list(data = data, free = "E"),
                list(data = gaps, free = c("B", "E")))
  for (case in cases) {
    fit <- fit_partial(five, data = case$data, nclass = 2, group = region,
                       invariance = case$free)
    theta <- partial_theta(fit, LETTERS[1:5])
    ll <- function(theta) {
      partial_loglik(theta, case$data, LETTERS[1:5], case$free, fit$groups, 2)
    }
    expect_equal(fit$loglik, ll(theta), tolerance = 1e-8)
    # A stationary point: central differences of the plain log-likelihood.
    h <- 1e-5
    gradient <- vapply(seq_along(theta), function(i) {
      e <- replace(numeric(length(theta)), i, h)
      (ll(theta + e) - ll(theta - e)) / (2 * h)
    }, 1)
    expect_lt(max(abs(gradient)), 1e-3)
    # Standard errors: the inverse of the numerical Hessian. Those of the
    # coefficients directly; those of a free probability by the delta
    # method from its logit, p (1 - p) se(logit).
    hessian <- optimHess(theta, ll, control = list(ndeps = rep(1e-4, length(theta))))
    errors <- unname(sqrt(diag(solve(-hessian))))
    expect_equal(unname(sqrt(diag(vcov(fit)))), errors[1:3], tolerance = 1e-4)
    table <- tidy(fit)
    item <- case$free[length(case$free)]
    # E is the last item: its logits are the last 6 parameters, by group.
    at <- length(theta) - 6 + seq_len(6)
    p <- unlist(lapply(fit$groups, function(g) fit$group_probs[[g]][[item]][, "1"]))
    rows <- table[table$item %in% item & table$answer %in% "1", ]
    expect_equal(rows$group, rep(fit$groups, each = 2))
    expect_equal(rows$estimate, unname(p), tolerance = 1e-10)
    expect_equal(rows$std.error, unname(p * (1 - p) * errors[at]),
                 tolerance = 1e-4)
  }
})

test_that("every item free is no invariance when there are no covariates", {
  data <- partial_data()
  all_free <- fit_partial(five, data = data, nclass = 2, group = region,
                          invariance = LETTERS[1:5], se = FALSE)
  none <- fit_partial(five, data = data, nclass = 2, group = region,
                      invariance = "none", se = FALSE)
  expect_equal(all_free$loglik, none$loglik, tolerance = 1e-8)
  expect_equal(all_free$npar, none$npar)
  for (g in none$groups) {
    expect_equal(all_free$group_probs[[g]], none$group_probs[[g]],
                 tolerance = 1e-4)
    expect_equal(all_free$group_share[g, ], none$group_share[g, ],
                 tolerance = 1e-4)
  }
})

test_that("parameters count every answer any group gave, and the ladder nests", {
  data <- partial_data()
  # F has three answers, one of which the north never gives.
  set.seed(4)
  data$F <- sample(c("lo", "mid", "hi"), nrow(data), replace = TRUE)
  data$F[data$region == "north" & data$F == "hi"] <- "mid"
  six <- cbind(A, B, C, D, E, F) ~ 1
  # The partial fit and the fit without invariance both say so.
  warned <- character(0)
  tests <- withCallingHandlers(
    lca_invariance(six, data = data, nclass = 2, group = region,
                   free = c("F", "E"), nrep = 5, nthread = 1, seed = 7,
                   se = FALSE),
    warning = function(w) {
      warned <<- c(warned, class(w)[1])
      invokeRestart("muffleWarning")
    })
  expect_equal(warned, rep("quillon_warning_identification", 2))
  fits <- attr(tests, "fits")
  # K classes, G groups: shares (K - 1) G; S = 5 + 2 answers beyond the
  # first, of which E (1) and F (2) are free under partial invariance.
  K <- 2; G <- 3
  expected <- c(full = (K - 1) * G + K * 7,
                partial = (K - 1) * G + K * (4 + G * 3),
                none = G * ((K - 1) + K * 7))
  expect_equal(vapply(fits[names(expected)], `[[`, 1, "npar"), expected)
  expect_equal(rownames(tests), c("full", "partial (E, F)", "none"))
  loglik <- vapply(fits[c("full", "partial", "none")], `[[`, 1, "loglik")
  expect_equal(tests$LR, c(NA, 2 * diff(loglik)), ignore_attr = TRUE)
  expect_equal(tests$Df, c(NA, diff(expected[c("full", "partial", "none")])),
               ignore_attr = TRUE)
  expect_equal(tests[["Pr(>LR)"]][2],
               pchisq(2 * (loglik[2] - loglik[1]), 12, lower.tail = FALSE),
               ignore_attr = TRUE)
  expect_true(fits$partial$boundary)
  # The answer the north never gave: probability 0 in every class there.
  expect_equal(unname(fits$partial$group_probs$north$F[, "hi"]), c(0, 0))
})

test_that("anova() takes partial fits nested by their free items only", {
  data <- partial_data()
  fit <- function(invariance) {
    fit_partial(five, data = data, nclass = 2, group = region,
                invariance = invariance, se = FALSE)
  }
  e <- fit("E")
  de <- fit(c("D", "E"))
  b <- fit("B")
  table <- anova(de, fit("full"), e)
  expect_equal(rownames(table), c("full", "partial (E)", "partial (D, E)"))
  expect_equal(table$LR[3], 2 * (de$loglik - e$loglik))
  cases <- list(list(b, de), list(e, b), list(fit("none"), b, de))
  for (fits in cases) {
    expect_error(do.call(anova, fits), class = "quillon_error_input",
                 regexp = "not nested")
  }
})

test_that("predict() of new data is the posterior of the rows fitted", {
  data <- partial_data()
  data$E[c(3, 200)] <- NA
  fit <- fit_partial(five, data = data, nclass = 2, group = region,
                     invariance = "E", se = FALSE)
  rows <- c(1, 3, 170, 200, 440)
  new <- data[rows, ]
  expect_equal(predict(fit, new), fit$posterior[rows, ], ignore_attr = TRUE,
               tolerance = 1e-10)
  # And in plain R: each row's group's shares and probabilities.
  by_hand <- t(vapply(rows, function(i) {
    g <- data$region[i]
    probs <- fit$group_probs[[g]]
    codes <- matrix(vapply(LETTERS[1:5], function(item) {
      match(as.character(data[[item]][i]), colnames(probs[[item]]))
    }, 1L), 1)
    joint <- plain_likelihood(codes, probs) * fit$group_share[g, ]
    joint / sum(joint)
  }, c(0, 0)))
  expect_equal(predict(fit, new), by_hand, ignore_attr = TRUE,
               tolerance = 1e-8)
  expect_equal(predict(fit, new, type = "class"),
               max.col(by_hand), ignore_attr = TRUE)
})

test_that("na.rm drops rows with a missing answer before the copies are made", {
  data <- partial_data()
  data$A[c(2, 50, 300)] <- NA
  data$E[c(7, 301)] <- NA
  expect_message(
    dropped <- fit_partial(five, data = data, nclass = 2, group = region,
                           invariance = "E", na.rm = TRUE, se = FALSE),
    class = "quillon_message_dropped_rows")
  complete <- fit_partial(five, data = na.omit(data), nclass = 2,
                          group = region, invariance = "E", se = FALSE)
  expect_equal(dropped$loglik, complete$loglik, tolerance = 1e-10)
  expect_equal(dropped$nobs, nrow(data) - 5)
  expect_equal(unname(dropped$group_nobs), as.vector(table(na.omit(data)$region)))
})

test_that("bad partial invariance and what a partial fit cannot take are refused", {
  data <- partial_data()
  lacking <- data
  lacking$E[lacking$region == "west"] <- NA
  cases <- list(
    list(invariance = c("E", "Z"), data = data, class = "quillon_error_input",
         regexp = "not among the items"),
    list(invariance = c("E", "E"), data = data, class = "quillon_error_input",
         regexp = "twice"),
    list(invariance = "E", data = lacking, class = "quillon_error_data",
         regexp = "no answer to item"),
    list(invariance = 1, data = data, class = "quillon_error_input",
         regexp = "invariance"))
  for (case in cases) {
    expect_error(fit_partial(five, data = case$data, nclass = 2,
                             group = region, invariance = case$invariance),
                 class = case$class, regexp = case$regexp)
  }
  fit <- fit_partial(five, data = data, nclass = 2, group = region,
                     invariance = "E", se = FALSE)
  start <- fit_partial(five, data = data, nclass = 2, se = FALSE)
  expect_error(lca(five, data = data, nclass = 2, group = region,
                   invariance = "E", start = start),
               class = "quillon_error_input", regexp = "start")
  ladder <- list(list(free = 1, regexp = "free"),
                 list(free = "Z", regexp = "not among the items"),
                 list(invariance = "E", regexp = "leave `invariance` out"))
  for (case in ladder) {
    expect_error(do.call(lca_invariance,
                         c(list(five, data = data, nclass = 2, group = quote(region),
                                nthread = 1, seed = 1), case[names(case) != "regexp"])),
                 class = "quillon_error_input", regexp = case$regexp)
  }
  refusals <- list(function() lca_gof(fit), function() lca_bvr(fit),
                   function() simulate(fit),
                   function() lca_blrt(start, fit, nboot = 2))
  for (refused in refusals) {
    expect_error(refused(), class = "quillon_error_input",
                 regexp = "partial invariance")
  }
})

test_that("a group answering a free item alike has probability 1 there", {
  data <- partial_data()
  data$E[data$region == "west"] <- 1L
  expect_warning(
    fit <- fit_partial(five, data = data, nclass = 2, group = region,
                       invariance = "E", se = FALSE),
    class = "quillon_warning_identification", regexp = "E in group west")
  expect_equal(unname(fit$group_probs$west$E), matrix(c(0, 0, 1, 1), 2))
  # The likelihood of the west skips E (factor 1): the plain partial model
  # with the west's logit of yes at +Inf.
  theta <- partial_theta(fit, LETTERS[1:5])
  expect_equal(fit$loglik,
               partial_loglik(theta, data, LETTERS[1:5], "E", fit$groups, 2),
               tolerance = 1e-8)
  # Counted as under no invariance: the unseen answer 0 of the west.
  full <- fit_partial(five, data = data, nclass = 2, group = region,
                      se = FALSE)
  expect_equal(fit$npar, full$npar + 2 * 2)
})

test_that("standard errors of full invariance are those of the plain log-likelihood's curvature", {
  data <- partial_data(n = c(90, 80, 100))
  fit <- fit_partial(five, data = data, nclass = 2, group = region)
  theta <- partial_theta(fit, LETTERS[1:5])
  ll <- function(theta) {
    partial_loglik(theta, data, LETTERS[1:5], character(0), fit$groups, 2)
  }
  expect_equal(fit$loglik, ll(theta), tolerance = 1e-8)
  hessian <- optimHess(theta, ll, control = list(ndeps = rep(1e-4, length(theta))))
  covariance <- solve(-hessian)
  errors <- unname(sqrt(diag(covariance)))
  expect_equal(unname(sqrt(diag(vcov(fit)))), errors[1:3], tolerance = 1e-4)
  # P(yes) of each item and class from its logit, by the delta method.
  yes <- vapply(LETTERS[1:5], function(item) fit$probs[[item]][, "1"], c(0, 0))
  table <- tidy(fit)
  rows <- table[table$type == "probability" & table$answer %in% "1", ]
  expect_equal(rows$std.error,
               as.vector(yes * (1 - yes) * matrix(errors[-(1:3)], 2)),
               tolerance = 1e-4)
  # The shares by group, functions of the coefficients alone: their
  # Jacobian by central differences.
  shares <- function(beta) {
    x <- cbind(1, c(0, 1, 0), c(0, 0, 1))
    plain_softmax(cbind(0, x %*% beta))
  }
  h <- 1e-6
  jacobian <- vapply(1:3, function(i) {
    e <- replace(numeric(3), i, h)
    as.vector(shares(theta[1:3] + e) - shares(theta[1:3] - e)) / (2 * h)
  }, numeric(6))
  expected <- sqrt(diag(jacobian %*% covariance[1:3, 1:3] %*% t(jacobian)))
  expect_equal(as.vector(fit$se$group_share), expected, tolerance = 1e-4)
})

test_that("autoplot() and plot() of group fits draw the probabilities by group and the shares", {
  skip_if_not_installed("ggplot2")
  data <- partial_data()
  fits <- lapply(list(full = "full", partial = c("C", "E"), none = "none"),
                 function(invariance) {
    fit_partial(five, data = data, nclass = 2, group = region,
                invariance = invariance, se = FALSE)
  })
  for (fit in fits[c("partial", "none")]) {
    p <- ggplot2::autoplot(fit, items = c("A", "E"))
    expect_s3_class(p$facet, "FacetGrid")
    d <- p$data
    expect_equal(nrow(d), 3 * 2 * 2 * 2)
    for (i in seq_len(nrow(d))) {
      item <- sub(" .*", "", as.character(d$item[i]))
      answer <- sub("^.*\037", "", d$key[i])
      expect_equal(d$probability[i],
                   fit$group_probs[[as.character(d$group[i])]][[item]][d$class[i], answer])
    }
    # A shared item is said to be shared.
    expect_equal(levels(d$item),
                 if (fit$invariance == "partial") c("A (all groups)", "E")
                 else c("A", "E"))
  }
  # By default a partial fit's free items.
  expect_equal(levels(ggplot2::autoplot(fits$partial)$data$item), c("C", "E"))
  # Full invariance: one set of probabilities, as for a fit without groups.
  expect_equal(nrow(ggplot2::autoplot(fits$full)$data), 5 * 2 * 2)
  for (fit in fits) {
    d <- ggplot2::autoplot(fit, what = "shares")$data
    expect_equal(d$share[order(d$group, d$class)],
                 as.vector(t(fit$group_share[rev(fit$groups), ])))
    expect_error(ggplot2::autoplot(fit, items = "Z"),
                 class = "quillon_error_input", regexp = "items")
    grDevices::pdf(NULL)
    expect_identical(plot(fit), fit)
    expect_identical(plot(fit, what = "shares"), fit)
    grDevices::dev.off()
    expect_error(plot(fit, what = "other"), class = "quillon_error_input",
                 regexp = "what")
  }
})

test_that("full and partial invariance start from the model without the group", {
  data <- partial_data()
  one <- lca(five, data = data, nclass = 2, nrep = 10, nthread = 1, seed = 7,
             se = FALSE)
  # With a single repetition, the fit is the one started there: the same
  # as the regression on the group started from the one-group fit by hand.
  full <- lca(five, data = data, nclass = 2, group = region, nrep = 1,
              nthread = 1, seed = 7, se = FALSE)
  by_hand <- lca(cbind(A, B, C, D, E) ~ region, data = data, nclass = 2,
                 nrep = 1, nthread = 1, seed = 7, se = FALSE, start = one)
  expect_equal(full$loglik, by_hand$loglik, tolerance = 1e-10)
  expect_gte(full$loglik, one$loglik)
  partial <- lca(five, data = data, nclass = 2, group = region, nrep = 1,
                 invariance = "E", nthread = 1, seed = 7, se = FALSE)
  expect_gte(partial$loglik, full$loglik - 1e-8)
  # Classes by decreasing share, whatever the start's order.
  for (fit in list(full, partial)) {
    expect_false(is.unsorted(rev(fit$share)))
    expect_null(fit$call$start)
  }
})

test_that("augment() of a partial fit, rows dropped, and frequency weights as repeated rows", {
  data <- partial_data()
  data[5, LETTERS[1:5]] <- NA
  data$E[9] <- NA
  expect_message(
    fit <- fit_partial(five, data = data, nclass = 2, group = region,
                       invariance = "E", se = FALSE),
    class = "quillon_message_dropped_rows")
  out <- augment(fit, data = data)
  expect_equal(names(out), c(names(data), ".class", ".prob_1", ".prob_2"))
  expect_true(all(is.na(out$.prob_1[5])))
  expect_equal(as.matrix(out[-5, c(".prob_1", ".prob_2")]), fit$posterior,
               ignore_attr = TRUE)
  expect_equal(as.matrix(augment(fit, newdata = data[c(1, 9), ])[, c(".prob_1", ".prob_2")]),
               fit$posterior[c(1, 8), ], ignore_attr = TRUE)
  # Frequency weights: the fit of each row repeated that many times.
  data <- partial_data()
  set.seed(2)
  data$n <- sample(1:3, nrow(data), replace = TRUE)
  counted <- fit_partial(five, data = data, nclass = 2, group = region,
                         invariance = "E", freq = n, se = FALSE)
  repeated <- fit_partial(five, data = data[rep(seq_len(nrow(data)), data$n), ],
                          nclass = 2, group = region, invariance = "E",
                          se = FALSE)
  expect_equal(counted$loglik, repeated$loglik, tolerance = 1e-8)
  expect_equal(counted$group_probs, repeated$group_probs, tolerance = 1e-5)
  expect_equal(counted$group_nobs, repeated$group_nobs)
})
