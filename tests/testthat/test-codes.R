# The codes a fit keeps (one byte per answer, items x people), the grouping
# of identical rows into patterns, and the accessor that gives the codes back
# one row per person.

# The codes by plain R: each answer's label looked up among the levels,
# items x people, 0 for a missing answer.
plain_codes <- function(answers, levels) {
  codes <- t(vapply(seq_along(answers), function(j) {
    code <- match(as.character(answers[[j]]), levels[[j]])
    code[is.na(code)] <- 0L
    code
  }, integer(length(answers[[1]]))))
  dim(codes) <- c(length(answers), length(answers[[1]]))
  codes
}

code_cases <- function() {
  set.seed(12)
  n <- 60
  with_na <- function(x) { x[sample.int(n, 6)] <- NA; x }
  list(
    factor = factor(sample(c("b", "a", "c"), n, TRUE),
                    levels = c("c", "unused", "b", "a")),
    factor_na = with_na(factor(sample(letters[1:7], n, TRUE))),
    logical = with_na(sample(c(TRUE, FALSE), n, TRUE)),
    only_true_false = sample(c(FALSE, TRUE), n, TRUE),
    integer_one_to_m = with_na(sample.int(5, n, TRUE)),
    integer_sparse = with_na(sample(c(-3L, 0L, 7L, 1000L), n, TRUE)),
    integer_wide = sample(c(-2000000L, 5L, 3000000L), n, TRUE),
    double = with_na(sample(c(-4, 0, 2, 99), n, TRUE)),
    double_minus_zero = sample(c(-0, 1, 2), n, TRUE),
    character = with_na(sample(c("yes", "no", "maybe"), n, TRUE)),
    two = with_na(sample(c("x", "y"), n, TRUE))
  )
}

test_that("the one-byte codes are the codes of each answer's label, 0 for missing", {
  answers <- code_cases()
  levels <- Quillon:::answer_levels(answers)
  coded <- Quillon:::compact_responses(answers, levels)
  expect_type(coded$responses, "raw")
  expect_identical(dim(coded$responses), c(length(answers), 60L))
  plain <- plain_codes(answers, levels)
  storage.mode(coded$responses) <- "integer"
  for (j in seq_along(answers)) {
    expect_identical(coded$responses[j, ], plain[j, ],
                     info = names(answers)[j])
  }
  expect_false(coded$is_complete)
  complete <- answers[!vapply(answers, anyNA, NA)]
  coded <- Quillon:::compact_responses(complete, levels[names(complete)])
  expect_true(coded$is_complete)
})

test_that("an item of 255 answers is coded in bytes, one of 256 or more as integers", {
  set.seed(3)
  for (m in c(2L, 17L, 255L, 256L, 300L)) {
    x <- sample(c(seq_len(m), sample.int(m, 50, TRUE), NA, NA))
    answers <- list(A = factor(x), B = sample(c("p", "q"), length(x), TRUE))
    levels <- Quillon:::answer_levels(answers)
    coded <- Quillon:::compact_responses(answers, levels)
    expect_type(coded$responses, if (m <= 255L) "raw" else "integer")
    expect_identical(Quillon:::as_int_matrix(coded$responses),
                     plain_codes(answers, levels), info = m)
    expect_false(coded$is_complete)
    design <- list(items = names(answers), responses = coded$responses)
    people_by_item <- t(plain_codes(answers, levels))
    people_by_item[people_by_item == 0L] <- NA_integer_
    dimnames(people_by_item) <- list(NULL, names(answers))
    expect_identical(Quillon:::design_codes(design), people_by_item, info = m)
  }
})

test_that("the coding routine refuses tables and answers it cannot read", {
  codes <- function(answers, tables, offsets) {
    .Call(Quillon:::`_Quillon_ItemCodesRcpp`, answers, tables, offsets)
  }
  cases <- list(
    list(list(1:3), list(c(1L, 256L)), 1L, "codes run from 1 to 255"),
    list(list(1:3), list(c(1L, 0L)), 1L, "codes run from 1 to 255"),
    list(list(1:3, 1:2), list(1:3, 1:3), c(1L, 1L), "has 2 answers"),
    list(list(c(1, 2)), list(1:2), 1L, "must be integer or logical"),
    list(list(1:2), list(c(1, 2)), 1L, "must be double"),
    list(list(c(1, 2)), list(c(2, 1)), 0L, "increasing"),
    list(list(c(1, 2)), list(as.double(1:256)), 0L, "at most 255"),
    list(list(1:2), list(1:2), NA_integer_, "NA"),
    list(list(1:2), list(1:2), 1, "one entry per item"),
    list(list(), list(), integer(0), "at least one item"),
    list(list("a"), list(1L), 1L, "must be integer or logical"),
    list(list(1:2), list(NULL), 1L, "integer or double vector"))
  for (case in cases) {
    expect_error(codes(case[[1]], case[[2]], case[[3]]), case[[4]],
                 info = case[[4]])
  }
  # Answers outside the table or NA in it are missing, not read past it.
  out <- codes(list(c(-5L, 1L, 2L, 3L, 99L, NA)), list(c(2L, NA, 1L)), 1L)
  expect_identical(as.integer(out[[1]]), c(0L, 2L, 0L, 1L, 0L, 0L))
  expect_false(out[[2]])
})

# Patterns by plain R: rows keyed by their pasted values, numbered in order
# of first appearance.
plain_patterns <- function(responses, features) {
  key <- do.call(paste, c(lapply(seq_len(nrow(responses)),
                                 function(j) as.integer(responses[j, ])),
                          lapply(seq_len(ncol(features)),
                                 function(p) features[, p] + 0),
                          sep = "\r"))
  list(first = which(!duplicated(key)), group = match(key, unique(key)))
}

test_that("rows are grouped into the patterns plain R finds, in order of first appearance", {
  set.seed(5)
  n <- 500
  for (kind in c("raw", "integer")) {
    for (n_feature in 1:3) {
      responses <- matrix(sample(0:2, 3 * n, TRUE), 3, n)
      storage.mode(responses) <- kind
      features <- cbind(1, matrix(sample(c(-1, 0, 1.5), n * (n_feature - 1),
                                         TRUE), n))
      # -0 is 0: the two must make one pattern.
      features[features == 0] <- sample(c(0, -0), sum(features == 0), TRUE)
      got <- Quillon:::native_row_patterns(responses, features, n)
      expect_identical(got, plain_patterns(responses, features),
                       info = paste(kind, n_feature))
      n_pattern <- length(got$first)
      expect_null(Quillon:::native_row_patterns(responses, features,
                                                n_pattern - 1))
      expect_identical(Quillon:::native_row_patterns(responses, features,
                                                     n_pattern), got)
    }
  }
})

test_that("many rows of few possible patterns are grouped as plain R groups them", {
  # Rows of one-byte codes whose possible patterns are fewer than the rows
  # are grouped by the slot of each pattern, not by hashing; either way the
  # patterns are those plain R finds. Constant columns of `features` (the
  # intercept) tell no rows apart; a varying one does.
  set.seed(7)
  n <- 6000
  cases <- list(
    list(codes = 0:2, n_item = 6, features = matrix(1, n, 1)),
    list(codes = 1:2, n_item = 7, features = cbind(1, rep(-0.5, n))),
    # 4^7 = 16384 possible patterns exceed the 6000 rows: hashed.
    list(codes = 0:3, n_item = 7, features = matrix(1, n, 1)),
    list(codes = 1:3, n_item = 4, features = cbind(1, sample(c(0, -0, 2), n, TRUE))),
    # Every row answers only the last item, with its largest code once.
    list(codes = 0L, n_item = 3, features = matrix(1, n, 1)))
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    responses <- matrix(as.raw(sample(case$codes, case$n_item * n, TRUE)),
                        case$n_item, n)
    if (k == 5) {
      responses[3, ] <- as.raw(sample(1:2, n, TRUE))
      responses[3, 17] <- as.raw(200)
    }
    expected <- plain_patterns(responses, case$features)
    expect_identical(Quillon:::native_row_patterns(responses, case$features, n),
                     expected, info = k)
    n_pattern <- length(expected$first)
    expect_null(Quillon:::native_row_patterns(responses, case$features,
                                              n_pattern - 1), info = k)
    expect_identical(Quillon:::native_row_patterns(responses, case$features,
                                                   n_pattern),
                     expected, info = k)
  }
})

test_that("rows are collapsed only when the patterns at most halve them", {
  set.seed(6)
  features <- matrix(1, 8, 1)
  halves <- matrix(as.raw(c(1, 1, 1, 2, 2, 1, 2, 2, 1, 1, 1, 2, 2, 1, 2, 2)),
                   2, 8)
  expect_identical(Quillon:::row_patterns(halves, features)$group,
                   c(1L, 2L, 3L, 4L, 1L, 2L, 3L, 4L))
  more <- halves
  more[, 8] <- as.raw(c(3, 3))
  expect_null(Quillon:::row_patterns(more, features))
  old <- options(quillon.collapse_patterns = FALSE)
  on.exit(options(old))
  expect_null(Quillon:::row_patterns(halves, features))
  options(old)
  # A large data set whose first rows all differ is not collapsed, even
  # when its later rows repeat.
  n <- 10000
  responses <- matrix(as.raw(1), 12, n)
  responses[, 1:2000] <- as.raw(sample(1:3, 12 * 2000, TRUE))
  expect_null(Quillon:::row_patterns(responses, matrix(1, n, 1)))
  # The same with the first rows repeating: collapsed.
  responses[, 1:2000] <- responses[, rep(1:100, 20)]
  expect_length(Quillon:::row_patterns(responses, matrix(1, n, 1))$first, 101L)
})

test_that("a fit with covariates, sampling weights and rows of weight 0 is the same collapsed or not", {
  set.seed(21)
  n <- 600
  x <- sample(c(-1, 0, 1), n, TRUE)
  class <- 1 + (runif(n) < plogis(0.5 * x))
  d <- data.frame(lapply(1:4, function(j) {
    factor(ifelse(runif(n) < c(0.8, 0.25)[class], "y", "n"))
  }), x = x)
  names(d)[1:4] <- paste0("Q", 1:4)
  d$Q2[sample.int(n, 30)] <- NA
  d$w <- runif(n, 0.5, 2)
  d$w[sample.int(n, 40)] <- 0
  fit <- function() {
    lca(cbind(Q1, Q2, Q3, Q4) ~ x, d, 2, weights = w, seed = 4, nthread = 1,
        se = FALSE)
  }
  collapsed <- fit()
  old <- options(quillon.collapse_patterns = FALSE)
  on.exit(options(old))
  every_row <- fit()
  expect_equal(collapsed$loglik, every_row$loglik, tolerance = 1e-10)
  # EM stops where an iteration gains less than `tol` in log-likelihood;
  # rounded differently, the two fits stop a little apart, and near the
  # maximum the estimates move with the square root of that gain.
  expect_equal(collapsed$posterior, every_row$posterior, tolerance = 1e-4)
  expect_equal(collapsed$prior, every_row$prior, tolerance = 1e-4)
  expect_equal(collapsed$share, every_row$share, tolerance = 1e-4)
})

test_that("the fit keeps its codes in bytes and gives them back a row per person", {
  d <- stouffer_toby[rep(seq_len(nrow(stouffer_toby)), 3), ]
  d$B[c(2, 30, 31)] <- NA
  fit <- lca(cbind(A, B, C, D) ~ 1, d, 2, seed = 1, nthread = 1, se = FALSE)
  expect_null(fit$design$codes)
  expect_type(fit$design$responses, "raw")
  answers <- as.list(d[c("A", "B", "C", "D")])
  levels <- fit$design$levels
  expected <- t(plain_codes(answers, levels))
  expected[expected == 0L] <- NA
  dimnames(expected) <- list(NULL, c("A", "B", "C", "D"))
  expect_identical(Quillon:::design_codes(fit$design), expected)
  expect_identical(Quillon:::design_codes(fit$design, 28:31),
                   expected[28:31, ])
  zero <- expected
  zero[is.na(zero)] <- 0L
  expect_identical(Quillon:::design_codes(fit$design, missing = 0L), zero)
  expect_identical(Quillon:::as_int_matrix(Quillon:::design_responses(fit$design)),
                   unname(t(zero)))
})

test_that("a fit saved with integer codes is read as before", {
  d <- stouffer_toby
  d$C[5] <- NA
  fit <- lca(cbind(A, B, C, D) ~ 1, d, 2, seed = 1, nthread = 1)
  fit3 <- lca(cbind(A, B, C, D) ~ 1, d, 3, seed = 1, nthread = 1, se = FALSE)
  old <- fit
  old$design$codes <- Quillon:::design_codes(fit$design)
  old$design$responses <- NULL
  expect_identical(Quillon:::design_codes(old$design),
                   Quillon:::design_codes(fit$design))
  expect_identical(Quillon:::design_responses(old$design),
                   Quillon:::as_int_matrix(Quillon:::design_responses(fit$design)))
  expect_true(Quillon:::same_codes(old$design, fit$design))
  expect_true(Quillon:::same_codes(fit$design, fit3$design))
  expect_equal(lca_bvr(old), lca_bvr(fit))
  expect_equal(lca_gof(old)$g2, lca_gof(fit)$g2)
  expect_equal(predict(old), predict(fit))
  expect_equal(Quillon:::standard_errors(old, FALSE),
               Quillon:::standard_errors(fit, FALSE))
  expect_s3_class(anova(old, fit3), "anova")
  # Different answers are told apart whichever way the codes are kept.
  other <- d
  other$A[1] <- setdiff(levels(d$A), as.character(d$A[1]))
  fit_other <- lca(cbind(A, B, C, D) ~ 1, other, 2, seed = 1, nthread = 1,
                   se = FALSE)
  expect_false(Quillon:::same_codes(fit$design, fit_other$design))
  expect_false(Quillon:::same_codes(old$design, fit_other$design))
  expect_error(anova(old, fit_other), "same items and observations")
})

test_that("columns are put in class order in place as indexing orders them", {
  set.seed(9)
  for (k in 1:6) {
    for (draw in 1:5) {
      ord <- sample.int(k)
      x <- matrix(runif(7 * k), 7, k)
      names <- list(if (draw > 2) letters[1:7], paste0("c", seq_len(k)))
      expected <- x[, ord, drop = FALSE]
      dimnames(expected) <- names
      Quillon:::arrange_in_place(x, ord, names)
      expect_identical(x, expected, info = paste(ord, collapse = " "))
    }
  }
  x <- matrix(0, 0, 3)
  Quillon:::arrange_in_place(x, 3:1, NULL)
  expect_identical(x, matrix(0, 0, 3))
  arrange <- function(x, ord, dimnames) {
    .Call(Quillon:::`_Quillon_ArrangeColumnsRcpp`, x, ord, dimnames)
  }
  x <- matrix(1, 2, 3)
  cases <- list(
    list(matrix(1L, 2, 3), 1:3, NULL, "double matrix"),
    list(1, 1L, NULL, "must be a matrix"),
    list(x, 1:2, NULL, "one entry per column"),
    list(x, c(1, 2, 3), NULL, "one entry per column"),
    list(x, c(1L, 1L, 2L), NULL, "permutation"),
    list(x, c(0L, 1L, 2L), NULL, "permutation"),
    list(x, c(1L, NA, 2L), NULL, "permutation"),
    list(x, c(1L, 2L, 4L), NULL, "permutation"),
    list(x, 1:3, list(NULL, c("a", "b")), "dimnames"),
    list(x, 1:3, list(1:2, NULL), "dimnames"),
    list(x, 1:3, list(NULL), "dimnames"))
  for (case in cases) {
    expect_error(arrange(case[[1]], case[[2]], case[[3]]), case[[4]],
                 info = case[[4]])
  }
  expect_identical(x, matrix(1, 2, 3))
})

test_that("posterior and prior are spread from patterns to rows as indexing spreads them", {
  set.seed(10)
  for (k in 1:5) {
    for (draw in 1:4) {
      n_pattern <- sample(1:6, 1)
      n <- sample(0:12, 1)
      group <- sample.int(n_pattern, n, replace = TRUE)
      ord <- sample.int(k)
      posterior <- matrix(runif(n_pattern * k), n_pattern, k)
      prior <- matrix(runif(n_pattern * k), n_pattern, k)
      names <- if (draw > 1) list(if (draw > 2) as.character(seq_len(n)), paste0("c", seq_len(k)))
      spread <- Quillon:::spread_columns(posterior, prior, ord, names, group)
      for (m in 1:2) {
        x <- list(posterior, prior)[[m]][group, ord, drop = FALSE]
        dimnames(x) <- names
        expect_identical(spread[[m]], x, info = paste(k, draw, m))
      }
    }
  }
  spread <- function(posterior, prior, ord, group, dimnames = NULL) {
    .Call(Quillon:::`_Quillon_SpreadColumnsRcpp`, posterior, prior, ord,
          group, dimnames)
  }
  x <- matrix(1, 2, 3)
  cases <- list(
    list(matrix(1L, 2, 3), x, 1:3, 1:2, NULL, "posterior must be a double matrix"),
    list(x, 1, 1:3, 1:2, NULL, "prior must be a double matrix"),
    list(x, matrix(1, 3, 3), 1:3, 1:2, NULL, "shape of posterior"),
    list(x, x, 1:2, 1:2, NULL, "one entry per column"),
    list(x, x, c(1L, 1L, 2L), 1:2, NULL, "permutation"),
    list(x, x, c(1L, NA, 2L), 1:2, NULL, "permutation"),
    list(x, x, 1:3, c(1, 2), NULL, "group must be an integer"),
    list(x, x, 1:3, c(1L, 3L), NULL, "pattern numbers from 1 to 2"),
    list(x, x, 1:3, c(0L, 1L), NULL, "pattern numbers"),
    list(x, x, 1:3, c(NA, 1L), NULL, "pattern numbers"),
    list(x, x, 1:3, 1:2, list(NULL, c("a", "b")), "dimnames"),
    list(x, x, 1:3, 1:2, list(c("a", "b", "c"), NULL), "dimnames"))
  for (case in cases) {
    expect_error(do.call(spread, case[1:5]), case[[6]], info = case[[6]])
  }
})

test_that("answers per row are counted natively as is.na() counts them", {
  by_is_na <- function(answers) {
    counts <- Reduce(`+`, lapply(answers, function(x) !is.na(x)))
    if (all(counts == length(answers))) NULL else counts
  }
  cases <- list(
    complete = list(1:4, c(TRUE, FALSE, TRUE, TRUE), c(1.5, 2, 3, 4),
                    c("a", "b", "", "d"), factor(c("x", "y", "x", "y"))),
    integer = list(c(1L, NA, 3L, NA), c(NA, NA, 1L, 2L)),
    logical = list(c(TRUE, NA, FALSE, NA), c(NA, TRUE, TRUE, TRUE)),
    # NaN is missing, as is.na() says; Inf is an answer (refused later).
    double = list(c(1, NaN, NA, Inf), c(2, 2, NA, 2)),
    character = list(c("a", NA, "NA", ""), c(NA, NA, "b", "c")),
    factor = list(factor(c("a", NA, "b", "a")), factor(c(NA, "u", NA, NA))),
    # A missing answer only in the last item: the first pass stops there.
    last = list(1:4, c(1, 2, 3, 4), c("a", "b", NA, "d")),
    mixed = list(c(1L, NA, 3L, 4L), c(NA, TRUE, FALSE, TRUE),
                 c(1, 2, NaN, 4), c("a", "b", "c", NA),
                 factor(c(NA, "y", "x", NA))))
  for (name in names(cases)) {
    expect_identical(Quillon:::native_answer_counts(cases[[name]]),
                     by_is_na(cases[[name]]), info = name)
  }
  count <- function(answers) .Call(Quillon:::`_Quillon_AnswerCountsRcpp`, answers)
  expect_error(count(list()), "at least one item")
  expect_error(count(1:3), "list")
  expect_error(count(list(1:3, list(1, 2, 3))), "item 2 must be an integer")
  expect_error(count(list(1:3, 1:2)), "item 2 has 2 answers")
})
