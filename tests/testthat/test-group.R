# Multiple-group models: full invariance against the regression on group
# indicators written by hand, no invariance against separate fits of each
# group, parameter counts and likelihood ratio tests counted by hand, and
# the refusals of bad groups.

# Two latent classes in three groups of different class shares, the same
# answer probabilities everywhere: five yes/no items.
group_data <- function(n = c(150, 120, 130), seed = 3) {
  set.seed(seed)
  groups <- c("north", "south", "west")
  share1 <- c(0.7, 0.4, 0.55)
  p <- rbind(c(0.9, 0.85, 0.8, 0.9, 0.75), c(0.15, 0.2, 0.1, 0.25, 0.2))
  rows <- lapply(seq_along(groups), function(g) {
    class <- ifelse(runif(n[g]) < share1[g], 1, 2)
    answers <- t(vapply(class, function(k) as.integer(runif(5) < p[k, ]),
                        integer(5)))
    data.frame(answers, region = groups[g], stringsAsFactors = FALSE)
  })
  data <- do.call(rbind, rows)
  names(data)[1:5] <- c("A", "B", "C", "D", "E")
  data$x <- round(rnorm(nrow(data)), 2)
  data
}

items <- cbind(A, B, C, D, E) ~ 1
fit_quietly <- function(...) lca(..., nrep = 10, nthread = 1, seed = 7)

# Mixture log-likelihood of each row in plain R: shares and probability
# matrices (a row per class, answers in the fit's order) of its group.
plain_loglik <- function(data, item_names, probs, share) {
  codes <- sapply(item_names, function(item) {
    match(as.character(data[[item]]), colnames(probs[[item]]))
  })
  joint <- plain_likelihood(matrix(codes, nrow(data)), probs[item_names])
  log(as.vector(joint %*% share))
}

test_that("full invariance is the regression on group indicators made by hand", {
  data <- group_data()
  data$south <- as.numeric(data$region == "south")
  data$west <- as.numeric(data$region == "west")
  cases <- list(
    list(formula = items, by_hand = cbind(A, B, C, D, E) ~ south + west),
    list(formula = cbind(A, B, C, D, E) ~ x,
         by_hand = cbind(A, B, C, D, E) ~ x + south + west))
  for (case in cases) {
    full <- fit_quietly(case$formula, data = data, nclass = 2, group = region)
    hand <- fit_quietly(case$by_hand, data = data, nclass = 2)
    expect_s3_class(full, c("lca_group", "lca"))
    expect_equal(full$loglik, hand$loglik, tolerance = 1e-8)
    expect_equal(full$npar, hand$npar)
    expect_equal(unname(full$probs), unname(hand$probs), tolerance = 1e-5)
    # Class shares by group: the logit priors of the hand fit, averaged
    # over each group's rows.
    features <- model.matrix(case$by_hand[-2], data)
    prior <- plain_softmax(cbind(0, features %*% hand$coefficients))
    by_group <- rowsum(prior, data$region) / as.vector(table(data$region))
    expect_equal(unname(full$group_share), unname(by_group), tolerance = 1e-5)
  }
})

test_that("no invariance is the sum of separate fits, group by group", {
  data <- group_data()
  gaps <- data
  set.seed(8)
  gaps$C[sample(nrow(gaps), 30)] <- NA
  gaps$A[sample(nrow(gaps), 20)] <- NA
  cases <- list(complete = list(formula = items, data = data),
                missing_answers = list(formula = items, data = gaps),
                covariate = list(formula = cbind(A, B, C, D, E) ~ x,
                                 data = data))
  for (case in cases) {
    none <- fit_quietly(case$formula, data = case$data, nclass = 2,
                        group = "region", invariance = "none")
    separate <- lapply(split(case$data, case$data$region), function(d) {
      fit_quietly(case$formula, data = d, nclass = 2)
    })
    expect_equal(none$loglik, sum(vapply(separate, `[[`, 1, "loglik")),
                 tolerance = 1e-8)
    expect_equal(none$npar, sum(vapply(separate, `[[`, 1L, "npar")))
    expect_equal(none$nobs, nrow(data))
    expect_equal(unname(none$group_nobs), as.vector(table(data$region)))
    for (g in names(separate)) {
      # The same classes, whatever their numbers: compare as sets of rows.
      mine <- do.call(cbind, unname(none$group_probs[[g]]))
      theirs <- do.call(cbind, unname(separate[[g]]$probs))
      expect_equal(mine[order(mine[, 1]), ], theirs[order(theirs[, 1]), ],
                   tolerance = 1e-5, ignore_attr = TRUE)
      expect_equal(sort(none$group_share[g, ]), sort(separate[[g]]$share),
                   tolerance = 1e-5, ignore_attr = TRUE)
    }
  }
  # And the log-likelihood is that of the reported estimates, in plain R
  # (missing answers skipped).
  for (d in list(data, gaps)) {
    none <- fit_quietly(items, data = d, nclass = 2, group = region,
                        invariance = "none", se = FALSE)
    ll <- unlist(lapply(none$groups, function(g) {
      plain_loglik(d[d$region == g, ], LETTERS[1:5], none$group_probs[[g]],
                   none$group_share[g, ])
    }))
    expect_equal(none$loglik, sum(ll), tolerance = 1e-8)
  }
})

test_that("groups are the levels in use of a factor, or the sorted values", {
  data <- group_data()
  data$code <- match(data$region, c("west", "north", "south")) * 10
  data$factor <- factor(data$region, levels = c("west", "spare", "south",
                                                "north"))
  cases <- list(list(group = "code", groups = c("10", "20", "30")),
                list(group = "factor", groups = c("west", "south", "north")))
  for (case in cases) {
    fit <- fit_quietly(items, data = data, nclass = 2, group = case$group,
                       se = FALSE)
    expect_equal(fit$groups, case$groups)
    expect_equal(rownames(fit$group_share), case$groups)
  }
})

test_that("classes are matched across groups by their answer probabilities", {
  data <- group_data()
  none <- fit_quietly(items, data = data, nclass = 2, group = region,
                      invariance = "none")
  # Class 1 of the reference group (north, the larger class) answers yes
  # mostly; the matched class 1 of every group must too, whatever its share
  # (south has class 1 as its smaller class).
  yes <- vapply(none$groups, function(g) none$group_probs[[g]]$A[, "1"], c(0, 0))
  expect_true(all(yes[1, ] > 0.6))
  expect_true(all(yes[2, ] < 0.4))
  expect_lt(none$group_share["south", 1], 0.5)
})

test_that("the assignment of least cost agrees with a search of all permutations", {
  perms <- function(n) {
    if (n == 1) return(matrix(1L))
    p <- perms(n - 1)
    do.call(rbind, lapply(seq_len(n), function(i) cbind(i, p + (p >= i))))
  }
  set.seed(11)
  for (n in c(1, 2, 3, 5, 6)) {
    for (rep in 1:5) {
      cost <- matrix(round(runif(n * n), 2), n)
      all <- perms(n)
      totals <- apply(all, 1, function(a) sum(cost[cbind(seq_len(n), a)]))
      found <- Quillon:::assign_classes(cost)
      expect_setequal(found, seq_len(n))
      expect_equal(sum(cost[cbind(seq_len(n), found)]), min(totals))
    }
  }
})

test_that("parameters and the likelihood ratio test are counted as by hand", {
  data <- group_data()
  # 2 classes, 3 groups, 5 yes/no items (S = 5): full has
  # (K - 1)(p + G - 1) + K S and none G ((K - 1) p + K S), p the design
  # columns with the intercept.
  cases <- list(list(formula = items, full = 1 * 3 + 10, none = 3 * (1 + 10)),
                list(formula = cbind(A, B, C, D, E) ~ x, full = 1 * 4 + 10,
                     none = 3 * (2 + 10)))
  for (case in cases) {
    full <- fit_quietly(case$formula, data = data, nclass = 2, group = region,
                        se = FALSE)
    none <- fit_quietly(case$formula, data = data, nclass = 2, group = region,
                        invariance = "none", se = FALSE)
    expect_equal(full$npar, case$full)
    expect_equal(none$npar, case$none)
    table <- anova(none, full)
    expect_equal(rownames(table), c("full", "none"))
    lr <- 2 * (none$loglik - full$loglik)
    expect_equal(table$LR[2], lr)
    expect_equal(table$Df[2], case$none - case$full)
    expect_equal(table[["Pr(>LR)"]][2],
                 pchisq(lr, case$none - case$full, lower.tail = FALSE))
    expect_equal(table$BIC, -2 * c(full$loglik, none$loglik) +
                   log(nrow(data)) * c(case$full, case$none))
  }
  # A fit without groups is the model below full invariance: equal shares
  # in every group, (K - 1)(G - 1) = 2 parameters fewer.
  one <- fit_quietly(items, data = data, nclass = 2, se = FALSE)
  full <- fit_quietly(items, data = data, nclass = 2, group = region,
                      se = FALSE)
  table <- anova(full, one)
  expect_equal(rownames(table), c("one model", "full"))
  expect_equal(table$Df[2], 2)
})

test_that("lca_invariance() fits the ladder and tabulates it as anova() does", {
  data <- group_data()
  ladder <- lca_invariance(items, data = data, nclass = 2, group = region,
                           nrep = 10, nthread = 1, seed = 7, se = FALSE)
  none <- fit_quietly(items, data = data, nclass = 2, group = region,
                      invariance = "none", se = FALSE)
  full <- fit_quietly(items, data = data, nclass = 2, group = region,
                      se = FALSE)
  expect_equal(ladder$logLik, c(full$loglik, none$loglik))
  expect_equal(ladder$npar, c(full$npar, none$npar))
  expect_named(attr(ladder, "fits"), c("none", "full"))
  expect_error(lca_invariance(items, data = data, nclass = 2, group = region,
                              invariance = "none"),
               class = "quillon_error_input")
})

test_that("anova() refuses fits that are not nested by invariance", {
  data <- group_data()
  full <- fit_quietly(items, data = data, nclass = 2, group = region,
                      se = FALSE)
  # Only its class count matters here, not whether its maximum is found.
  three <- suppressWarnings(
    fit_quietly(items, data = data, nclass = 3, group = region,
                invariance = "none", se = FALSE))
  other <- data
  other$region[1:5] <- "south"
  moved <- fit_quietly(items, data = other, nclass = 2, group = region,
                       invariance = "none", se = FALSE)
  with_x <- fit_quietly(cbind(A, B, C, D, E) ~ x, data = data, nclass = 2,
                        group = region, invariance = "none", se = FALSE)
  expect_error(anova(full, three), "same number of classes",
               class = "quillon_error_input")
  expect_error(anova(full, moved), "same groups",
               class = "quillon_error_input")
  expect_error(anova(full, with_x), "same covariates",
               class = "quillon_error_input")
})

test_that("rows without a group are dropped with a message", {
  data <- group_data()
  gaps <- data
  gaps$region[c(3, 40, 200)] <- NA
  for (invariance in c("full", "none")) {
    expect_message(
      fit <- fit_quietly(items, data = gaps, nclass = 2, group = region,
                         invariance = invariance, se = FALSE),
      "Dropped 3 row\\(s\\) with a missing group",
      class = "quillon_message_dropped_rows")
    kept <- fit_quietly(items, data = data[-c(3, 40, 200), ], nclass = 2,
                        group = region, invariance = invariance, se = FALSE)
    expect_equal(fit$loglik, kept$loglik, tolerance = 1e-10)
    expect_equal(fit$nobs, nrow(data) - 3)
    expect_equal(nrow(fit$posterior), nrow(data) - 3)
    expect_equal(as.character(fit$group_of), data$region[-c(3, 40, 200)])
  }
})

test_that("bad groups are refused with classed errors naming the argument", {
  data <- group_data()
  data$one <- "all"
  data$tied <- rep(c(1, 2, 3), c(150, 120, 130))
  data$region_x <- data$region
  cases <- list(
    list(args = list(group = quote(one)), class = "quillon_error_data",
         regexp = "single group"),
    list(args = list(group = quote(nowhere)), class = "quillon_error_input",
         regexp = "`group` must name a column"),
    list(args = list(group = "region", invariance = "partial"),
         class = "quillon_error_input", regexp = "not among the items"),
    list(args = list(group = "region", invariance = "some"),
         class = "quillon_error_input", regexp = "`invariance` must be"),
    list(args = list(invariance = "none"), class = "quillon_error_input",
         regexp = "needs `group`"),
    list(args = list(group = "A"), class = "quillon_error_input",
         regexp = "is an item"))
  for (case in cases) {
    expect_error(do.call(lca, c(list(items, data = data, nclass = 2,
                                     nthread = 1, seed = 1), case$args)),
                 case$regexp, class = case$class)
  }
  expect_error(lca(cbind(A, B, C, D, E) ~ region_x, data = data, nclass = 2,
                   group = "region"),
               "constant within each group", class = "quillon_error_data")
  expect_error(lca(cbind(A, B, C, D, E) ~ region, data = data, nclass = 2,
                   group = region),
               "also a covariate", class = "quillon_error_input")
})

test_that("a group of one person warns under no invariance and adds nothing", {
  data <- group_data()
  lone <- data[1, ]
  lone$region <- "island"
  data <- rbind(data, lone)
  expect_warning(
    none <- fit_quietly(items, data = data, nclass = 2, group = region,
                        invariance = "none", se = FALSE),
    "has one person", class = "quillon_warning_identification")
  rest <- fit_quietly(items, data = data[data$region != "island", ],
                      nclass = 2, group = region, invariance = "none",
                      se = FALSE)
  expect_equal(none$loglik, rest$loglik, tolerance = 1e-10)
  # Its parameters are counted all the same: the model has them.
  expect_equal(none$npar, 4 * (1 + 10))
  expect_equal(unname(none$group_share["island", ]), c(0.5, 0.5))
  expect_equal(predict(none, data[nrow(data), ]),
               matrix(0.5, 1, 2), ignore_attr = TRUE)
})

test_that("an answer a group never gave is on the boundary under no invariance", {
  data <- group_data()
  data$A[data$region == "west"] <- 1L
  data$B[data$region == "west" & data$B == 0L][1:2] <- 2L
  said <- character(0)
  none <- withCallingHandlers(
    fit_quietly(items, data = data, nclass = 2, group = region,
                invariance = "none", se = FALSE),
    quillon_warning_identification = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  # North and south never answered B with 2, which west did.
  expect_length(said, 2)
  expect_match(said, "Group \"(north|south)\" never gave some answers.*B \\(2\\)")
  # West answered A alike: fitted without it, probability 1 in each class.
  expect_equal(unname(none$group_probs$west$A), cbind(c(0, 0), c(1, 1)))
  expect_equal(unname(none$group_probs$north$B[, "2"]), c(0, 0))
  west <- fit_quietly(cbind(B, C, D, E) ~ 1, data = data[data$region == "west", ],
                      nclass = 2)
  north <- fit_quietly(items, data = data[data$region == "north", ], nclass = 2)
  expect_equal(none$group_fits$west$loglik, west$loglik, tolerance = 1e-8)
  expect_equal(none$group_fits$north$loglik, north$loglik, tolerance = 1e-8)
  expect_true(none$boundary)
  full <- fit_quietly(items, data = data, nclass = 2, group = region,
                      se = FALSE)
  expect_match(attr(anova(full, none), "notes"), "boundary")
})

test_that("weights: frequency weights per group, sampling weights rescaled over all", {
  data <- group_data()
  set.seed(5)
  data$count <- sample(1:3, nrow(data), replace = TRUE)
  data$w <- runif(nrow(data), 0.5, 2)
  none <- fit_quietly(items, data = data, nclass = 2, group = region,
                      invariance = "none", freq = count, se = FALSE)
  separate <- vapply(split(data, data$region), function(d) {
    fit_quietly(items, data = d, nclass = 2, freq = count, se = FALSE)$loglik
  }, 1)
  expect_equal(none$loglik, sum(separate), tolerance = 1e-8)
  expect_equal(none$nobs, sum(data$count))

  # Full invariance with sampling weights: the weighted regression on the
  # group indicators.
  data$south <- as.numeric(data$region == "south")
  data$west <- as.numeric(data$region == "west")
  full <- fit_quietly(items, data = data, nclass = 2, group = region,
                      weights = w, se = FALSE)
  hand <- fit_quietly(cbind(A, B, C, D, E) ~ south + west, data = data,
                      nclass = 2, weights = w, se = FALSE)
  expect_equal(full$loglik, hand$loglik, tolerance = 1e-8)
  # No invariance: the weighted log-likelihood of the reported estimates
  # with the weights scaled to sum to the number of rows over all groups.
  none <- fit_quietly(items, data = data, nclass = 2, group = region,
                      invariance = "none", weights = w, se = FALSE)
  scaled <- data$w * nrow(data) / sum(data$w)
  ll <- 0
  for (g in none$groups) {
    rows <- data$region == g
    ll <- ll + sum(scaled[rows] * plain_loglik(data[rows, ], LETTERS[1:5],
                                               none$group_probs[[g]],
                                               none$group_share[g, ]))
  }
  expect_equal(none$loglik, ll, tolerance = 1e-8)
  table <- anova(full, none)
  expect_true(is.na(table[["Pr(>LR)"]][2]))
  expect_match(attr(table, "notes"), "sampling weights")
})

test_that("predict() takes new people with their group", {
  data <- group_data()
  new <- data[c(1, 200, 300, 2), ]
  new$region[4] <- NA
  none <- fit_quietly(items, data = data, nclass = 2, group = region,
                      invariance = "none", se = FALSE)
  expected <- t(vapply(1:3, function(i) {
    g <- new$region[i]
    joint <- exp(plain_loglik(new[i, ], LETTERS[1:5], none$group_probs[[g]],
                              c(1, 0))) * none$group_share[g, 1]
    joint2 <- exp(plain_loglik(new[i, ], LETTERS[1:5], none$group_probs[[g]],
                               c(0, 1))) * none$group_share[g, 2]
    c(joint, joint2) / (joint + joint2)
  }, c(0, 0)))
  got <- predict(none, new)
  expect_equal(unname(got[1:3, ]), unname(expected), tolerance = 1e-10)
  expect_true(all(is.na(got[4, ])))
  expect_equal(unname(predict(none, new, type = "class")[1:3]),
               max.col(expected))

  full <- fit_quietly(items, data = data, nclass = 2, group = region,
                      se = FALSE)
  data$south <- as.numeric(data$region == "south")
  data$west <- as.numeric(data$region == "west")
  hand <- fit_quietly(cbind(A, B, C, D, E) ~ south + west, data = data,
                      nclass = 2, se = FALSE)
  new_hand <- data[c(1, 200, 300), ]
  expect_equal(unname(predict(full, new[1:3, ])),
               unname(predict(hand, new_hand)), tolerance = 1e-5)
  expect_error(predict(none, transform(new, region = "east")),
               "not fitted to", class = "quillon_error_input")
  expect_error(predict(full, new[, 1:5]), "lacks the group column",
               class = "quillon_error_input")
})

test_that("tidy() and summary() show the estimates by group", {
  data <- group_data()
  none <- fit_quietly(items, data = data, nclass = 2, group = region,
                      invariance = "none")
  table <- tidy(none)
  # Per group: 2 shares and 2 classes x 5 items x 2 answers.
  expect_equal(nrow(table), 3 * (2 + 20))
  expect_equal(as.vector(table(table$group)), c(22, 22, 22))
  north <- table[table$group == "north" & table$type == "share", ]
  expect_equal(north$estimate, unname(none$group_share["north", ]))
  expect_equal(north$std.error,
               unname(none$group_fits$north$se$share))
  full <- fit_quietly(items, data = data, nclass = 2, group = region)
  table <- tidy(full, conf.int = TRUE)
  expect_true(all(is.na(table$group[table$type == "probability"])))
  shares <- table[table$term == "group share", ]
  expect_equal(shares$estimate, as.vector(t(full$group_share)))
  expect_equal(shares$group, rep(full$groups, each = 2))
  expect_output(print(summary(none)), "Class shares by group")
  expect_output(print(summary(full)), "Class shares by group")
  expect_output(print(none), "south: 1")
})

test_that("seeds: the same seed gives the same fit on any thread count", {
  data <- group_data()
  fits <- lapply(c(1, 2), function(nthread) {
    lca(items, data = data, nclass = 2, group = region, invariance = "none",
        nrep = 6, nthread = nthread, seed = 99, se = FALSE)
  })
  expect_identical(fits[[1]]$loglik, fits[[2]]$loglik)
  expect_identical(fits[[1]]$group_probs, fits[[2]]$group_probs)
  set.seed(4)
  a <- lca(items, data = data, nclass = 2, group = region, invariance = "none",
           nrep = 6, nthread = 1, se = FALSE)
  set.seed(4)
  b <- lca(items, data = data, nclass = 2, group = region, invariance = "none",
           nrep = 6, nthread = 1, se = FALSE)
  expect_identical(a$group_share, b$group_share)
  expect_identical(a$seed, b$seed)
})

test_that("what needs one set of probabilities refuses a fit without invariance", {
  data <- group_data()
  none <- fit_quietly(items, data = data, nclass = 2, group = region,
                      invariance = "none")
  calls <- list(coef = function(x) coef(x), vcov = function(x) vcov(x),
                simulate = function(x) simulate(x),
                reorder = function(x) reorder(x, 2:1),
                gof = function(x) lca_gof(x),
                bvr = function(x) lca_bvr(x))
  for (name in names(calls)) {
    expect_error(calls[[name]](none), "without invariance",
                 class = "quillon_error_input")
  }
})

test_that("reorder() and relevel() of full invariance carry the shares by group", {
  data <- group_data()
  full <- fit_quietly(items, data = data, nclass = 2, group = region)
  for (moved in list(reorder(full, 2:1), relevel(full, 2))) {
    expect_equal(unname(moved$group_share), unname(full$group_share[, 2:1]))
    expect_equal(moved$loglik, full$loglik)
    # The shares by group are still the priors averaged by group.
    by_group <- rowsum(moved$prior, as.character(moved$group_of)) /
      as.vector(table(moved$group_of))
    expect_equal(unname(moved$group_share), unname(by_group))
  }
})

test_that("a call through a wrapper's dots reads its arguments as lca() does", {
  data <- group_data()
  wrapper <- function(...) lca(items, data = data, nclass = 2, nthread = 1,
                               nrep = 5, seed = 3, se = FALSE, ...)
  use_vector <- function() {
    counts <- rep(2, nrow(data))
    wrapper(group = region, invariance = "none", freq = counts)
  }
  through <- use_vector()
  direct <- lca(items, data = transform(data, counts = 2), nclass = 2,
                nthread = 1, nrep = 5, seed = 3, se = FALSE, group = "region",
                invariance = "none", freq = counts)
  expect_equal(through$loglik, direct$loglik)
  expect_equal(through$nobs, 2 * nrow(data))
})

test_that("errors of the shares by group follow from the coefficients' covariance", {
  data <- group_data()
  data$w <- runif(nrow(data), 0.5, 2)
  cases <- list(plain = list(formula = items),
                covariate = list(formula = cbind(A, B, C, D, E) ~ x),
                weighted = list(formula = items, weighted = TRUE))
  for (case in cases) {
    full <- if (isTRUE(case$weighted)) {
      fit_quietly(case$formula, data = data, nclass = 2, group = region,
                  weights = w)
    } else {
      fit_quietly(case$formula, data = data, nclass = 2, group = region)
    }
    features <- model.matrix(~ ., data.frame(
      model.matrix(case$formula[-2], data)[, -1, drop = FALSE],
      region = factor(data$region)))
    w <- if (isTRUE(case$weighted)) data$w else rep(1, nrow(data))
    # The shares by group as a function of the coefficients, in plain R,
    # differentiated numerically.
    shares <- function(beta) {
      prior <- plain_softmax(cbind(0, features %*% matrix(beta, ncol(features))))
      as.vector(t(rowsum(prior * w, data$region) / as.vector(rowsum(w, data$region))))
    }
    beta <- as.vector(full$coefficients)
    expect_equal(shares(beta), as.vector(t(full$group_share)), tolerance = 1e-6)
    h <- 1e-6
    jacobian <- sapply(seq_along(beta), function(j) {
      step <- replace(numeric(length(beta)), j, h)
      (shares(beta + step) - shares(beta - step)) / (2 * h)
    })
    errors <- sqrt(diag(jacobian %*% full$se$vcov %*% t(jacobian)))
    expect_equal(as.vector(t(full$se$group_share)), errors, tolerance = 1e-6)
  }
})

test_that("start under no invariance: one for all groups, one per group, or a group fit", {
  data <- group_data()
  # West never answers 0 on E: its start drops that answer.
  data$E[data$region == "west" & data$E == 0] <- 1L
  data$E[data$region == "west"][1:3] <- NA
  quiet <- function(...) {
    suppressWarnings(lca(items, data = data, nclass = 2, group = region,
                         invariance = "none", nthread = 1, seed = 7,
                         se = FALSE, ...))
  }
  best <- quiet(nrep = 20)
  one <- lca(items, data = data, nclass = 2, nthread = 1, seed = 1,
             se = FALSE)
  flipped <- reorder(one, 2:1)
  starts <- list(fit = one, probs = one$probs,
                 by_group = list(west = one$probs, north = one, south = one),
                 group_fit = best, flipped = flipped)
  for (start in starts) {
    fit <- quiet(nrep = 1, start = start)
    expect_equal(fit$loglik, best$loglik, tolerance = 1e-8)
  }
  # Every group's classes follow the start's: class 1 of the flipped start
  # answers A mostly no, and so does class 1 of every group.
  fit <- quiet(nrep = 1, start = flipped)
  no <- vapply(fit$groups, function(g) fit$group_probs[[g]]$A[, "0"], c(0, 0))
  expect_true(all(no[1, ] > 0.6) && all(no[2, ] < 0.4))
  bad <- list(list(north = one), list(A = 1), one$probs[1:4])
  for (start in bad) {
    expect_error(quiet(start = start), class = "quillon_error_input",
                 regexp = "start")
  }
})

test_that("no invariance is unconverged when a group's fit is", {
  data <- group_data()
  # Two iterations leave every group's fit short of its maximum.
  short <- suppressWarnings(lca(items, data = data, nclass = 2,
                                group = region, invariance = "none",
                                se = FALSE, maxiter = 2, nrep = 2,
                                nthread = 1, seed = 7))
  expect_false(all(vapply(short$group_fits, function(fit) fit$converged, NA)))
  expect_false(short$converged)
  settled <- fit_quietly(items, data = data, nclass = 2, group = region,
                         invariance = "none", se = FALSE)
  expect_true(settled$converged)
})
