# summary(), lca_gof(), lca_bvr() and lca_classification() sum over the
# fit's answer patterns, not its rows. Each is checked here against the same
# quantity summed person by person in plain R, from the fit's per-row
# posterior and prior, on data whose rows repeat, with missing answers,
# frequency and sampling weights (some 0), and covariates. The sums run in
# another order, so the agreement asked is 1e-12, not the last bit.

# 300 people answering four items (C with three answers), some answers
# missing, a three-valued covariate; few distinct rows, so that they are
# grouped into patterns.
pattern_data <- function() {
  set.seed(11)
  n <- 300
  class <- sample.int(2, n, TRUE, prob = c(0.6, 0.4))
  answer <- function(p, levels) {
    factor(levels[vapply(class, function(k) {
      sample.int(length(levels), 1L, prob = p[k, ])
    }, integer(1))], levels = levels)
  }
  data <- data.frame(
    A = answer(rbind(c(0.85, 0.15), c(0.2, 0.8)), c("no", "yes")),
    B = answer(rbind(c(0.8, 0.2), c(0.3, 0.7)), c("no", "yes")),
    C = answer(rbind(c(0.6, 0.3, 0.1), c(0.1, 0.3, 0.6)), c("lo", "mid", "hi")),
    D = answer(rbind(c(0.7, 0.3), c(0.25, 0.75)), c("no", "yes")),
    grp = factor(sample(c("u", "v", "w"), n, TRUE)),
    freq = sample(0:3, n, TRUE, prob = c(0.1, 0.3, 0.3, 0.3)),
    sw = sample(c(0.5, 1, 2.5), n, TRUE))
  data$A[sample(n, 20)] <- NA
  data$C[sample(n, 25)] <- NA
  data
}

pattern_cases <- function() {
  data <- pattern_data()
  complete <- data
  complete[c("A", "C")] <- pattern_data_complete()
  items <- cbind(A, B, C, D) ~ 1
  fit <- function(formula, data, ...) {
    lca(formula, data, nclass = 2, nrep = 10, seed = 1, nthread = 1,
        se = FALSE, ...)
  }
  list(
    complete = list(fit = fit(items, complete), data = complete),
    missing = list(fit = fit(items, data), data = data),
    freq = list(fit = fit(items, data, freq = freq), data = data),
    sampling = list(fit = fit(items, data, weights = sw), data = data),
    covariate = list(fit = fit(cbind(A, B, C, D) ~ grp, data, freq = freq),
                     data = data))
}

# Items A and C of pattern_data() without the missing answers.
pattern_data_complete <- function() {
  data <- pattern_data()
  set.seed(12)
  data$A[is.na(data$A)] <- sample(levels(data$A), sum(is.na(data$A)), TRUE)
  data$C[is.na(data$C)] <- sample(levels(data$C), sum(is.na(data$C)), TRUE)
  data[c("A", "C")]
}

# Every row's weight: the fit's, or 1.
row_weights <- function(fit) {
  w <- weights(fit)
  if (is.null(w)) rep(1, nrow(fit$posterior)) else w
}

# The answers of every row as codes (NA when missing).
row_codes <- function(fit, data) {
  sapply(names(fit$probs), function(item) {
    match(as.character(data[[item]]), fit$design$levels[[item]])
  })
}

plain_entropy <- function(posterior, w) {
  terms <- ifelse(posterior > 0, -posterior * log(posterior), 0)
  1 - sum(w * terms) / (sum(w) * log(ncol(posterior)))
}

test_that("the grouped rows are fewer than the rows, so the patterns are what is summed", {
  for (case in pattern_cases()) {
    patterns <- Quillon:::fit_patterns(case$fit)
    expect_lt(length(patterns$rows), nrow(case$fit$posterior) / 2)
    expect_equal(sum(patterns$w), sum(row_weights(case$fit)),
                 tolerance = 1e-12)
  }
})

test_that("the entropy of summary(), glance() and lca_classification() is the row-wise sum", {
  cases <- pattern_cases()
  for (name in names(cases)) {
    fit <- cases[[name]]$fit
    expected <- plain_entropy(fit$posterior, row_weights(fit))
    expect_equal(summary(fit)$statistics[["entropy"]], expected,
                 tolerance = 1e-12, label = name)
    expect_equal(glance(fit)$entropy, expected, tolerance = 1e-12,
                 label = name)
    expect_equal(lca_classification(fit)$entropy, expected,
                 tolerance = 1e-12, label = name)
  }
})

test_that("lca_classification() is the row-wise classification", {
  cases <- pattern_cases()
  for (name in names(cases)) {
    fit <- cases[[name]]$fit
    posterior <- fit$posterior
    w <- row_weights(fit)
    assigned <- max.col(posterior, ties.method = "first")
    k <- fit$nclass
    count <- vapply(seq_len(k), function(j) sum(w[assigned == j]), 0)
    counts <- t(vapply(seq_len(k), function(j) {
      unname(colSums(posterior[assigned == j, , drop = FALSE] * w[assigned == j]))
    }, numeric(k)))
    quality <- lca_classification(fit)
    expect_equal(unname(quality$counts), counts, tolerance = 1e-12,
                 label = name)
    expect_equal(unname(quality$average), counts / count, tolerance = 1e-12,
                 label = name)
    expect_equal(quality$error,
                 1 - sum(w * posterior[cbind(seq_along(assigned), assigned)]) /
                   sum(w),
                 tolerance = 1e-12, label = name)
    expect_equal(quality$proportions$posterior,
                 unname(colSums(posterior * w) / sum(w)), tolerance = 1e-12,
                 label = name)
    expect_equal(quality$proportions$modal, count / sum(w), tolerance = 1e-12,
                 label = name)
    expect_equal(quality$proportions$assigned, count, tolerance = 1e-12,
                 label = name)
    # Unweighted, the assigned are counted in whole people.
    if (is.null(fit$weights)) {
      expect_type(quality$proportions$assigned, "integer")
    }
  }
})

test_that("lca_bvr() is the row-wise two-way tables and residuals", {
  cases <- pattern_cases()
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- case$fit
    codes <- row_codes(fit, case$data)
    w <- row_weights(fit)
    bvr <- lca_bvr(fit)
    for (p in seq_len(nrow(bvr$table))) {
      a <- bvr$table$item1[p]
      b <- bvr$table$item2[p]
      both <- !is.na(codes[, a]) & !is.na(codes[, b])
      pa <- fit$probs[[a]]
      pb <- fit$probs[[b]]
      observed <- matrix(0, ncol(pa), ncol(pb))
      expected <- matrix(0, ncol(pa), ncol(pb))
      for (r in which(both)) {
        i <- codes[r, a]
        j <- codes[r, b]
        observed[i, j] <- observed[i, j] + w[r]
        expected <- expected + w[r] * unname(crossprod(pa, fit$prior[r, ] * pb))
      }
      label <- paste(name, a, b)
      expect_equal(unname(bvr$observed[[p]]), observed, tolerance = 1e-12,
                   label = label)
      expect_equal(unname(bvr$expected[[p]]), expected, tolerance = 1e-12,
                   label = label)
      # A small residual is a sum of squared differences of nearly equal
      # counts, whose last bits do not survive a change of order: it is held
      # to 1e-12 of the counts, as the cells are.
      chi2 <- sum((observed - expected)^2 / expected)
      expect_lt(abs(bvr$table$chi2[p] - chi2), 1e-12 * sum(observed),
                label = label)
      expect_equal(bvr$table$chi2[p], chi2, tolerance = 1e-9, label = label)
      nobs <- if (anyNA(codes)) sum(w[both]) else fit$nobs
      expect_equal(bvr$table$nobs[p], nobs, tolerance = 1e-12, label = label)
      if (is.null(fit$weights)) {
        expect_type(bvr$observed[[p]], "integer")
      }
    }
  }
})

test_that("lca_gof() and summary() are the row-wise pattern table and statistics", {
  cases <- pattern_cases()
  cases$covariate <- NULL
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- case$fit
    codes <- row_codes(fit, case$data)
    w <- row_weights(fit)
    complete <- stats::complete.cases(codes) & w > 0
    cells <- as.matrix(expand.grid(lapply(fit$probs, function(p) seq_len(ncol(p)))))
    key <- function(m) apply(m, 1, paste, collapse = "-")
    observed <- vapply(key(cells), function(k) {
      sum(w[complete][key(codes[complete, , drop = FALSE]) == k])
    }, 0)
    probability <- as.vector(plain_likelihood(cells, fit$probs) %*% fit$share)
    expected <- stats::setNames(sum(w[complete]) * probability, key(cells))
    seen <- observed > 0
    g2 <- 2 * sum(observed[seen] * log(observed[seen] / expected[seen]))
    chi2 <- sum((observed - expected)^2 / expected)
    answered <- rowSums(!is.na(codes)) > 0 & w > 0
    loglik_model <- sum(w[answered] *
      log(plain_likelihood(codes[answered, , drop = FALSE], fit$probs) %*%
            fit$share))

    gof <- lca_gof(fit)
    expect_equal(gof$g2, g2, tolerance = 1e-12, label = name)
    expect_equal(gof$chi2, chi2, tolerance = 1e-12, label = name)
    expect_equal(gof$ncomplete, sum(w[complete]), tolerance = 1e-12,
                 label = name)
    expect_equal(gof$loglik_model, loglik_model, tolerance = 1e-12,
                 label = name)
    table_key <- key(sapply(names(fit$probs), function(item) {
      match(as.character(gof$table[[item]]), fit$design$levels[[item]])
    }))
    expect_setequal(table_key, key(cells)[seen])
    expect_equal(gof$table$observed, unname(observed[table_key]),
                 tolerance = 1e-12, label = name)
    expect_equal(gof$table$expected, unname(expected[table_key]),
                 tolerance = 1e-12, label = name)
    # The saturated model under missing at random, fitted to the rows one
    # by one (the collapsing switched off).
    by_row <- withr::with_options(list(quillon.collapse_patterns = FALSE),
                                  lca_gof(fit))
    expect_equal(gof$loglik_saturated, by_row$loglik_saturated,
                 tolerance = 1e-12, label = name)
    expect_equal(gof$g2_mar, by_row$g2_mar, tolerance = 1e-9, label = name)
    expect_equal(gof$nobs, by_row$nobs, tolerance = 1e-12, label = name)

    s <- summary(fit)$gof
    expect_equal(s$g2, g2, tolerance = 1e-12, label = name)
    expect_equal(s$chi2, chi2, tolerance = 1e-12, label = name)
    expect_equal(s$g2_mar, gof$g2_mar, tolerance = 1e-12, label = name)
  }
})
