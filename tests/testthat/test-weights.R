# Frequency and sampling weights in lca(): a row counted w times is the row
# repeated w times, the scale of sampling weights does not matter, rows of
# weight 0 take no part, and repeated rows are fitted once as patterns.

# 400 people, five binary items, a three-valued and a binary covariate (so
# that rows repeat), three classes.
weights_data <- function(missing = FALSE) {
  set.seed(41)
  n <- 400
  x1 <- sample(c(-1, 0, 1), n, TRUE)
  x2 <- rbinom(n, 1, 0.5)
  class <- 1 + (runif(n) < plogis(0.3 + 0.9 * x1 - 0.8 * x2)) +
    (runif(n) < 0.3)
  p_yes <- c(0.85, 0.2, 0.55)
  items <- lapply(1:5, function(j) {
    factor(ifelse(runif(n) < p_yes[class], "yes", "no"))
  })
  names(items) <- paste0("Q", 1:5)
  d <- data.frame(items, x1 = x1, x2 = x2)
  if (missing) {
    for (j in names(items)) d[[j]][runif(n) < 0.08] <- NA
  }
  d
}

# The distinct rows of `d` with their count in `n`, by plain R.
count_patterns <- function(d) {
  key <- do.call(paste, c(lapply(d, as.character), sep = "\r"))
  first <- !duplicated(key)
  patterns <- d[first, , drop = FALSE]
  patterns$n <- as.vector(table(factor(key, levels = key[first])))
  rownames(patterns) <- NULL
  patterns
}

weight_kinds <- list(
  basic = list(cbind(Q1, Q2, Q3, Q4, Q5) ~ 1, FALSE),
  missing = list(cbind(Q1, Q2, Q3, Q4, Q5) ~ 1, TRUE),
  regress = list(cbind(Q1, Q2, Q3, Q4, Q5) ~ x1 + x2, FALSE),
  regress_missing = list(cbind(Q1, Q2, Q3, Q4, Q5) ~ x1 + x2, TRUE)
)

test_that("frequency weights on answer patterns give the fit of the people", {
  for (kind in names(weight_kinds)) {
    formula <- weight_kinds[[kind]][[1]]
    people <- weights_data(missing = weight_kinds[[kind]][[2]])
    patterns <- count_patterns(people)
    expect_lt(nrow(patterns), nrow(people))
    # The same number of iterations from the same starts (a tolerance of 0
    # does not stop a fit that still climbs): the same steps, whatever
    # order the sums are made in. A fixed nrep: the batched default may run
    # different numbers of starts when their values tie to rounding.
    # Every row fitted on its own, not as counted patterns.
    old <- options(quillon.collapse_patterns = FALSE)
    fit_people <- suppressWarnings(
      lca(formula, people, 3, seed = 5, nthread = 1, se = FALSE, tol = 0,
          maxiter = 150, nrep = 10))
    options(old)
    fit_patterns <- suppressWarnings(
      lca(formula, patterns, 3, seed = 5, nthread = 1, se = FALSE,
          tol = 0, maxiter = 150, freq = n, nrep = 10))
    info <- kind
    expect_equal(fit_patterns$loglik, fit_people$loglik, tolerance = 1e-10,
                 info = info)
    expect_equal(fit_patterns$share, fit_people$share, tolerance = 1e-8,
                 info = info)
    expect_equal(fit_patterns$probs, fit_people$probs, tolerance = 1e-8,
                 info = info)
    expect_equal(fit_patterns$coefficients, fit_people$coefficients,
                 tolerance = 1e-8, info = info)
    expect_equal(nobs(fit_patterns), nrow(people), info = info)
    expect_equal(BIC(fit_patterns), BIC(fit_people), tolerance = 1e-10,
                 info = info)
    expect_equal(nrow(fitted(fit_patterns)), nrow(patterns), info = info)
  }
})

test_that("the role-conflict table as 16 counted patterns is the fit of the 216 rows", {
  rows <- stouffer_toby
  table_counts <- as.data.frame(table(rows))
  expect_equal(sum(table_counts$Freq), 216)
  # A fixed nrep, as above: among many starts at the same maximum the kept
  # one is picked by differences of rounding.
  fit_rows <- lca(cbind(A, B, C, D) ~ 1, rows, 2, seed = 1, nthread = 1,
                  se = FALSE, nrep = 10)
  fit_table <- lca(cbind(A, B, C, D) ~ 1, table_counts, 2, seed = 1,
                   nthread = 1, se = FALSE, freq = Freq, nrep = 10)
  expect_equal(fit_table$loglik, fit_rows$loglik, tolerance = 1e-12)
  expect_equal(fit_table$probs, fit_rows$probs, tolerance = 1e-8)
  # Goodman's two-class model of these data: L-squared 2.72 on 6 degrees of
  # freedom, so the log-likelihood is that of the saturated model less 1.36.
  observed <- table_counts$Freq[table_counts$Freq > 0]
  saturated <- sum(observed * log(observed / 216))
  expect_equal(fit_table$loglik, saturated - 2.72 / 2, tolerance = 1e-3)
})

test_that("sampling weights: the estimates do not depend on their scale", {
  people <- weights_data()
  set.seed(3)
  w <- runif(nrow(people), 0.2, 3)
  fit <- lca(cbind(Q1, Q2, Q3, Q4, Q5) ~ x1, people, 2, seed = 2,
             nthread = 1, se = FALSE, weights = w)
  scaled <- lca(cbind(Q1, Q2, Q3, Q4, Q5) ~ x1, people, 2, seed = 2,
                nthread = 1, se = FALSE, weights = 40 * w)
  expect_equal(scaled$loglik, fit$loglik, tolerance = 1e-12)
  expect_equal(scaled$probs, fit$probs, tolerance = 1e-10)
  expect_equal(scaled$coefficients, fit$coefficients, tolerance = 1e-8)
  expect_equal(sum(weights(fit)), nrow(people))
  expect_equal(nobs(fit), nrow(people))
  # The weighted log-likelihood of the estimates, by the formula.
  lik <- Reduce(`*`, lapply(names(fit$probs), function(item) {
    p <- fit$probs[[item]]
    t(p[, as.integer(people[[item]]), drop = FALSE])
  }))
  by_row <- log(rowSums(fit$prior * lik))
  expect_equal(fit$loglik, sum(weights(fit) * by_row), tolerance = 1e-10)
  # Weights differ from none.
  plain <- lca(cbind(Q1, Q2, Q3, Q4, Q5) ~ x1, people, 2, seed = 2,
               nthread = 1, se = FALSE)
  expect_false(isTRUE(all.equal(plain$probs, fit$probs)))
})

test_that("rows of weight 0 take no part but keep their posterior", {
  people <- weights_data(missing = TRUE)
  w <- rep(1, nrow(people))
  w[1:30] <- 0
  for (formula in list(cbind(Q1, Q2, Q3, Q4, Q5) ~ 1,
                       cbind(Q1, Q2, Q3, Q4, Q5) ~ x1 + x2)) {
    # One start, a fixed number of steps: the same path.
    fit <- suppressWarnings(lca(formula, people, 2, nrep = 1, seed = 4,
                                nthread = 1, se = FALSE, freq = w, tol = 0,
                                maxiter = 60))
    without <- suppressWarnings(lca(formula, people[-(1:30), ], 2, nrep = 1,
                                    seed = 4, nthread = 1, se = FALSE,
                                    tol = 0, maxiter = 60))
    expect_equal(fit$loglik, without$loglik, tolerance = 1e-10)
    expect_equal(fit$probs, without$probs, tolerance = 1e-8)
    expect_equal(nrow(fitted(fit)), nrow(people))
    expect_equal(unname(fitted(fit)[-(1:30), ]),
                 unname(fitted(without)), tolerance = 1e-8)
    expect_equal(unname(fitted(fit)[1:30, ]),
                 unname(predict(without, newdata = people[1:30, ])),
                 tolerance = 1e-8)
    expect_equal(nobs(fit), nrow(people) - 30)
  }
})

test_that("repeated rows fitted as patterns give the fit of every row", {
  for (kind in names(weight_kinds)) {
    formula <- weight_kinds[[kind]][[1]]
    people <- weights_data(missing = weight_kinds[[kind]][[2]])
    # Both stop at `maxiter` on some data, which is beside the point here:
    # the two ways must take the same steps.
    fit_3 <- function() {
      suppressWarnings(lca(formula, people, 3, seed = 8, nthread = 1,
                           se = FALSE, maxiter = 300),
                       classes = "quillon_warning_convergence")
    }
    collapsed <- fit_3()
    old <- options(quillon.collapse_patterns = FALSE)
    every_row <- fit_3()
    options(old)
    expect_equal(collapsed$loglik, every_row$loglik, tolerance = 1e-10,
                 info = kind)
    expect_equal(collapsed$probs, every_row$probs, tolerance = 1e-8,
                 info = kind)
    expect_equal(collapsed$posterior, every_row$posterior, tolerance = 1e-8,
                 info = kind)
    expect_equal(collapsed$prior, every_row$prior, tolerance = 1e-8,
                 info = kind)
  }
})

test_that("weights that cannot be used are refused, naming the argument", {
  people <- weights_data()
  n <- nrow(people)
  people$count <- rep(2, n)
  people$label <- rep("a", n)
  f <- cbind(Q1, Q2, Q3, Q4, Q5) ~ 1
  cases <- list(
    list(list(freq = -people$count), "freq.*non-negative"),
    list(list(freq = replace(people$count, 3, NA)), "freq.*non-negative"),
    list(list(weights = replace(rep(1, n), 2, Inf)), "weights.*non-negative"),
    list(list(freq = rep(1.5, n)), "freq.*whole numbers"),
    list(list(freq = rep(1, n - 1)), "freq.*one value per row"),
    list(list(weights = rep("1", n)), "weights.*numeric"),
    list(list(freq = rep(1, n), weights = rep(1, n)), "either"),
    list(list(cluster = rep(1:2, length.out = n)), "cluster.*sampling weights"),
    list(list(weights = rep(1, n), strata = replace(rep(1, n), 1, NA)),
         "strata.*missing"),
    list(list(freq = rep(0, n)), "weight 0"),
    list(list(freq = rep(2^52, n)), "freq.*more than 2\\^53.*common factor"),
    list(list(weights = c(1e-300, rep(1e308, n - 1))),
         "weights.*range of double precision")
  )
  for (case in cases) {
    args <- c(list(f, people, 2, se = FALSE, nthread = 1), case[[1]])
    expect_error(do.call(lca, args), case[[2]], info = case[[2]])
  }
  expect_error(lca(f, people, 2, freq = no_such_column), "freq")
  expect_error(lca(f, people, 2, freq = label), "numeric",
               class = "quillon_error_input")
  # A column named without quotes is read from the data.
  fit <- lca(f, people, 2, se = FALSE, nthread = 1, seed = 1, freq = count)
  expect_equal(nobs(fit), 2 * n)
})

test_that("lca_range passes the weights to every fit", {
  patterns <- as.data.frame(table(stouffer_toby))
  fits <- lca_range(cbind(A, B, C, D) ~ 1, patterns, 1:2, freq = Freq,
                    nthread = 1, seed = 3, se = FALSE, progress = FALSE)
  one <- lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 2, seed = 1, nthread = 1,
             se = FALSE)
  expect_equal(fits[[2]]$loglik, one$loglik, tolerance = 1e-8)
  expect_equal(nobs(fits[[1]]), 216)
  expect_identical(fits[[2]]$call$freq, quote(Freq))
})

test_that("diagnostics of a counted-pattern fit are those of the people", {
  for (missing in c(FALSE, TRUE)) {
    people <- weights_data(missing = missing)
    patterns <- count_patterns(people)
    f <- cbind(Q1, Q2, Q3, Q4, Q5) ~ 1
    old <- options(quillon.collapse_patterns = FALSE)
    # Plain EM steps: after 25 of them both fits stand at the same point
    # up to rounding (SQUAREM's choices between steps can turn on it).
    fit_people <- suppressWarnings(
      lca(f, people, 2, nrep = 1, seed = 6, nthread = 1, se = FALSE, tol = 0,
          maxiter = 25, accelerate = FALSE))
    options(old)
    fit_patterns <- suppressWarnings(
      lca(f, patterns, 2, nrep = 1, seed = 6, nthread = 1, se = FALSE,
          tol = 0, maxiter = 25, freq = n, accelerate = FALSE))
    expect_equal(fit_patterns$niter, fit_people$niter)
    expect_equal(lca_bvr(fit_patterns)$table, lca_bvr(fit_people)$table,
                 tolerance = 1e-8)
    a <- lca_classification(fit_patterns)
    b <- lca_classification(fit_people)
    expect_equal(a[c("average", "counts", "error", "entropy")],
                 b[c("average", "counts", "error", "entropy")],
                 tolerance = 1e-8)
    expect_equal(a$proportions, b$proportions, tolerance = 1e-8)
  }
})

test_that("simulate() draws every person of a frequency-weighted fit", {
  patterns <- as.data.frame(table(stouffer_toby))
  fit <- lca(cbind(A, B, C, D) ~ 1, patterns, 2, seed = 1, nthread = 1,
             se = FALSE, freq = Freq)
  sim <- simulate(fit, seed = 2)[[1]]
  expect_equal(nrow(sim), 216)
  people <- weights_data()
  w <- runif(nrow(people))
  sampled <- lca(cbind(Q1, Q2, Q3, Q4, Q5) ~ x1, people, 2, seed = 1,
                 nthread = 1, se = FALSE, weights = w)
  sim <- simulate(sampled, seed = 2)[[1]]
  expect_equal(nrow(sim), nrow(people))
  expect_equal(attr(sim, "weights"), weights(sampled))
})

test_that("a table of counts is judged by its people, not its rows", {
  # Seven yes/no ratings of 118 cases in 20 answer patterns (a table shaped
  # like Agresti's carcinoma ratings). Three classes need 2 + 3 x 7 = 23
  # parameters: more than the 20 rows, far fewer than the 118 people.
  patterns <- c("0000000", "0000100", "0100000", "0100100", "1000000",
                "1000100", "1100100", "1100000", "1000110", "1100110",
                "1101110", "1110110", "1111110", "1111111", "1110111",
                "1101111", "1011111", "0111111", "1111101", "1100111")
  counts <- c(30, 3, 5, 2, 4, 5, 6, 3, 2, 4, 3, 5, 10, 20, 3, 2, 2, 3, 2, 4)
  table_counts <- as.data.frame(do.call(rbind, lapply(strsplit(patterns, ""),
                                                      as.integer)))
  names(table_counts) <- LETTERS[1:7]
  table_counts$n <- counts
  expect_equal(sum(counts), 118)
  rows <- table_counts[rep(seq_along(counts), counts), LETTERS[1:7]]
  f <- cbind(A, B, C, D, E, F, G) ~ 1
  fit_table <- lca(f, table_counts, 3, nrep = 30, seed = 1, nthread = 1,
                   freq = n)
  # The rows, every one fitted on its own.
  old <- options(quillon.collapse_patterns = FALSE)
  fit_rows <- lca(f, rows, 3, nrep = 30, seed = 1, nthread = 1)
  options(old)
  expect_equal(fit_table$loglik, fit_rows$loglik, tolerance = 1e-8)
  expect_equal(fit_table$share, fit_rows$share, tolerance = 1e-5)
  expect_equal(nobs(fit_table), 118)
  expect_equal(fit_table$npar, 23)
  # The log-likelihood of the estimates, pattern by pattern.
  p_yes <- sapply(LETTERS[1:7], function(item) fit_table$probs[[item]][, "1"])
  x <- as.matrix(table_counts[LETTERS[1:7]])
  lik <- sapply(seq_len(3), function(k) {
    apply(x, 1, function(answer) prod(ifelse(answer == 1, p_yes[k, ],
                                             1 - p_yes[k, ])))
  })
  expect_equal(fit_table$loglik, sum(counts * log(lik %*% fit_table$share)),
               tolerance = 1e-10)
  # Fewer people than parameters are refused, in people counted in `freq`.
  few <- table_counts[c(1, 14, 13, 2), ]
  few$n <- c(10, 5, 4, 3)
  expect_error(lca(f, few, 3, nthread = 1, freq = n),
               "`nclass` = 3 needs 23 parameters, more than the 22 people counted in `freq`",
               class = "quillon_error_data")
})

test_that("sampling weights of any finite positive size give the same fit", {
  people <- weights_data()
  set.seed(9)
  w <- runif(nrow(people), 0.2, 3)
  f <- cbind(Q1, Q2, Q3, Q4, Q5) ~ x1
  reference <- lca(f, people, 2, seed = 2, nthread = 1, weights = w)
  # Scaled to the largest double and to near the smallest normal one, and
  # every weight the largest double: a sum of them overflows to Inf.
  cases <- list(huge = w * (.Machine$double.xmax / max(w)),
                tiny = w * 1e-300,
                all_largest = rep(.Machine$double.xmax, nrow(people)))
  plain <- lca(f, people, 2, seed = 2, nthread = 1,
               weights = rep(1, nrow(people)))
  for (case in names(cases)) {
    fit <- lca(f, people, 2, seed = 2, nthread = 1, weights = cases[[case]])
    expected <- if (case == "all_largest") plain else reference
    expect_equal(fit$loglik, expected$loglik, tolerance = 1e-10, info = case)
    expect_equal(fit$probs, expected$probs, tolerance = 1e-8, info = case)
    expect_equal(fit$se, expected$se, tolerance = 1e-6, info = case)
    expect_equal(sum(weights(fit)), nrow(people), info = case)
  }
})

test_that("weights are evaluated in the data, as lm() reads its weights", {
  table_counts <- as.data.frame(table(stouffer_toby))
  f <- cbind(A, B, C, D) ~ 1
  doubled <- transform(table_counts, twice = 2 * Freq)
  by_column <- lca(f, doubled, 2, seed = 1, nthread = 1, freq = twice)
  by_expression <- lca(f, table_counts, 2, seed = 1, nthread = 1,
                       freq = 2 * Freq)
  expect_equal(by_expression$loglik, by_column$loglik)
  expect_equal(nobs(by_expression), 432)
  expect_identical(by_expression$call$freq, quote(2 * Freq))

  people <- weights_data()
  set.seed(5)
  people$w <- runif(nrow(people), 0.5, 2)
  people$school <- rep(seq_len(40), each = 10)
  g <- cbind(Q1, Q2, Q3, Q4, Q5) ~ 1
  by_vector <- lca(g, people, 2, seed = 1, nthread = 1,
                   weights = people$w / mean(people$w),
                   cluster = people$school %/% 2)
  expressions <- lca(g, people, 2, seed = 1, nthread = 1,
                     weights = w / mean(w), cluster = school %/% 2)
  expect_equal(expressions$loglik, by_vector$loglik)
  expect_equal(expressions$se, by_vector$se)
  # The caller's variables still count where the data have no such column.
  scale <- 3
  scaled <- lca(g, people, 2, seed = 1, nthread = 1, weights = scale * w,
                cluster = school %/% 2)
  # Weights in proportion give the same maximum, reached along a path whose
  # rounding differs: the errors agree as far as the fit's tolerance does.
  expect_equal(scaled$se, by_vector$se, tolerance = 1e-6)

  fits <- lca_range(f, table_counts, 1:2, freq = 2 * Freq, nthread = 1,
                    seed = 3, se = FALSE, progress = FALSE)
  expect_equal(nobs(fits[[2]]), 432)
  expect_identical(fits[[2]]$call$freq, quote(2 * Freq))
  expect_error(lca(f, table_counts, 2, freq = 2 * Nowhere),
               "`freq` must be a column of `data`, an expression in its columns.*`2 \\* Nowhere` could not be evaluated",
               class = "quillon_error_input")
})

test_that("the items' moments of the floor checks skip missing values and rows of weight 0", {
  values <- cbind(a = c(1, 2, NA, 4), b = c(0, 5, 1, 100))
  # By hand: a over rows 1-2 (weights 1, 3), b over rows 1-3 (1, 3, 2).
  weighted <- Quillon:::weighted_moments(values, c(1, 3, 2, 0))
  expect_equal(weighted$mean, c(a = 7 / 4, b = 17 / 6))
  expect_equal(weighted$variance,
               c(a = (0.75^2 + 3 * 0.25^2) / 4,
                 b = (289 + 3 * 169 + 2 * 121) / 216))
  # Without weights: population moments of the observed values.
  plain <- Quillon:::weighted_moments(values, NULL)
  expect_equal(plain$mean, c(a = 7 / 3, b = 26.5))
  expect_equal(plain$variance, c(a = 14 / 9, b = 1804.25))
})
