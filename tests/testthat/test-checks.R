# Bad input: every user-facing function refuses it before any native
# routine runs, with a message that names the argument. The cases run
# whether or not the fitter is built, which shows that they stop first.

test_that("each bad input is refused with a message naming what is wrong", {
  st <- stouffer_toby
  one_answer <- st
  one_answer$B <- factor("universalistic")
  fractional <- data.frame(A = c(1.5, 2, 1, 2), B = c(1, 2, 2, 1))
  with_inf_item <- data.frame(A = c(1, Inf, 1, 2), B = c(1, 2, 2, 1))
  with_age <- transform(st, age = seq_len(nrow(st)))
  with_age$age2 <- 2 * with_age$age
  tiny <- st[c(1:3, 215:216), ]
  fit <- mixed_fit()
  fit_x <- hand_fit(cbind(colour, agree, score) ~ age, mixed_answers(),
                    coef = matrix(c(-1, 0.02), 2),
                    probs = list(colour = rbind(c(0.5, 0.3, 0.2), c(0.1, 0.2, 0.7)),
                                 agree = rbind(c(0.2, 0.8), c(0.9, 0.1)),
                                 score = rbind(c(0.1, 0.3, 0.6), c(0.7, 0.2, 0.1))))
  other_data <- hand_fit(cbind(A, B) ~ 1, st, share = c(0.5, 0.5),
                         probs = list(A = rbind(c(0.5, 0.5), c(0.2, 0.8)),
                                      B = rbind(c(0.5, 0.5), c(0.2, 0.8))))
  ab1 <- hand_fit(cbind(A, B) ~ 1, st, share = 1,
                  probs = list(A = rbind(c(0.5, 0.5)), B = rbind(c(0.5, 0.5))))
  ac2 <- hand_fit(cbind(A, C) ~ 1, st, share = c(0.5, 0.5),
                  probs = list(A = rbind(c(0.5, 0.5), c(0.2, 0.8)),
                               C = rbind(c(0.5, 0.5), c(0.2, 0.8))))
  new_lacking <- data.frame(colour = "red", agree = TRUE)
  new_unseen <- data.frame(colour = "purple", agree = TRUE, score = 1L)
  new_unseen_score <- data.frame(colour = "red", agree = TRUE, score = 7L)
  with_inf <- transform(st, x = c(1, Inf, seq_len(nrow(st) - 2)))
  with_group <- transform(st, g = "only", stringsAsFactors = FALSE)
  with_matrix <- st
  with_matrix$M <- matrix(1, nrow(st), 2)

  cases <- list(
    # formula shape
    list(quote(lca(A ~ 1, st, 2)), "`formula` must be .*cbind"),
    list(quote(lca(~ A + B, st, 2)), "`formula` must be .*cbind"),
    list(quote(lca("cbind(A, B) ~ 1", st, 2)), "`formula` must be a formula"),
    list(quote(lca(cbind(A) ~ 1, st, 2)), "`formula` must name at least two items"),
    list(quote(lca(cbind(A, A) ~ 1, st, 2)), "`formula` names an item twice"),
    list(quote(lca(cbind(A, Z) ~ 1, st, 2)), "item `Z`, which `data` lacks"),
    # the first faulty item is the one named, whatever follows it
    list(quote(lca(cbind(A, M, Z) ~ 1, with_matrix, 2)), "item `M` must be a column of `data` with one answer per row"),
    list(quote(lca(cbind(A, Z, M) ~ 1, with_matrix, 2)), "item `Z`, which `data` lacks"),
    list(quote(lca(cbind(A, B, stop("no")) ~ 1, st, 2)), "item `stop\\(\"no\"\\)`, which `data` lacks"),
    list(quote(lca(cbind(A, B, NULL) ~ 1, st, 2)), "item `NULL` must be a column of `data`"),
    list(quote(lca(cbind(A, B) ~ 0 + C, st, 2)), "`formula` must keep the intercept"),
    list(quote(lca(cbind(A, B) ~ nowhere, st, 2)), "`formula` has covariates that cannot be read"),
    list(quote(lca(cbind(A, B, C) ~ age + age2, with_age, 2)), "`formula` has covariates that are collinear"),
    list(quote(lca(cbind(A, B, C, D) ~ x, with_inf, 2)), "covariate `x` holds infinite values \\(1\\); give finite values, or NA"),
    list(quote(lca(cbind(A, B, C, D) ~ g, with_group, 2)), "covariate `g` is constant \\(\"only\" in every row used\\).*drop it from `formula`"),
    # data and items
    list(quote(lca(cbind(A, B) ~ 1, as.matrix(st), 2)), "`data` must be a data frame"),
    list(quote(lca(cbind(A, B) ~ 1, st[0, ], 2)), "`data` has no rows"),
    list(quote(lca(cbind(A, B, C) ~ 1, one_answer, 2)), "item `B` has the single answer \"universalistic\""),
    list(quote(lca(cbind(A, B) ~ 1, fractional, 1)), "item `A` holds numbers that are not whole"),
    list(quote(lca(cbind(A, B) ~ 1, with_inf_item, 1)), "item `A` holds infinite values \\(1\\)"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, nclass = 2)), "`data` is missing: give the data frame"),
    list(quote(lca_range(cbind(A, B, C, D) ~ 1, nclass = 1:2)), "`data` is missing: give the data frame"),
    list(quote(lca(cbind(A, B) ~ 1, data.frame(A = 1:4, B = I(as.list(1:4))), 1)), "item `B` must be a factor, character, logical"),
    # numbers of classes and parameters
    list(quote(lca(cbind(A, B, C, D) ~ 1, st)), "`nclass` is missing"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 0)), "`nclass` must be a single whole number"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 2.5)), "`nclass` must be a single whole number"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, c(2, 3))), "`nclass` must be .*not a numeric of length 2"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, tiny, 2)), "`nclass` = 2 needs 9 parameters, more than the 5 observations"),
    list(quote(lca(cbind(A, B, C) ~ age, with_age, 1)), "`nclass` must be at least 2 for a model with covariates"),
    # controls
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 2, nrep = 0)), "`nrep` must be a single whole number"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 2, maxiter = -1)), "`maxiter` must be a single whole number"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 2, tol = -1e-3)), "`tol` must be a single finite number"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 2, tol = NA)), "`tol` must be"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 2, nthread = 0)), "`nthread` must be a single whole number"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 2, nthread = NA)), "`nthread` must be a single whole number .*not NA"),
    list(quote(lca_range(cbind(A, B, C, D) ~ 1, st, 1:2, nthread = NA)), "`nthread` must be a single whole number .*not NA"),
    list(quote(lca_range(cbind(A, B, C, D) ~ 1, st, integer(0))), "`nclass` is empty: give the numbers of classes to fit"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 2, seed = "a")), "`seed` must be a single whole number"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 2, seed = 1.5)), "`seed` must be a single whole number"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 2, se = NA)), "`se` must be TRUE, FALSE, \"observed\", \"score\" or \"sandwich\""),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 2, smooth = "yes")), "`smooth` must be TRUE or FALSE"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 2, na.rm = 1)), "`na.rm` must be TRUE or FALSE"),
    list(quote(lca(cbind(A, B, C, D) ~ 1, st, 2, start = 1:3)), "`start` must be an earlier fit or a list"),
    list(quote(lca(cbind(A, B) ~ 1, st, 2, start = other_data$probs["A"])), "`start` must be an earlier fit or a list"),
    list(quote(lca(cbind(A, B) ~ 1, st, 3, start = other_data)), "`start` must give item `A` a 3 x 2 matrix"),
    # predict
    list(quote(predict(fit, as.list(new_lacking))), "`newdata` must be a data frame"),
    list(quote(predict(fit, new_lacking)), "`newdata` lacks the item\\(s\\) `score`"),
    list(quote(predict(fit, new_unseen)), "`newdata` has the answer\\(s\\) \"purple\" in item `colour`"),
    list(quote(predict(fit, new_unseen_score)), "`newdata` has the answer\\(s\\) \"7\" in item `score`"),
    list(quote(predict(fit, mixed_answers(), type = "probability")), "'arg' should be one of"),
    list(quote(predict(fit_x, mixed_answers()[, 1:3])), "`newdata` lacks the covariate\\(s\\) `age`"),
    list(quote(predict(fit_x, transform(mixed_answers(), age = c(Inf, age[-1])))), "`newdata`: covariate `age` holds infinite values \\(1\\)"),
    # comparing models
    list(quote(lca_gof(list())), "`fit` must be a fit returned by lca\\(\\)"),
    list(quote(lca_gof(fit_x)), "`fit` has covariates"),
    list(quote(lca_blrt(fit, "b")), "`fit_alt` must be a fit returned by lca\\(\\)"),
    list(quote(lca_blrt(fit_x, fit)), "`fit_null` and `fit_alt` must have the same covariates"),
    list(quote(lca_blrt(other_data, ab1)), "`fit_alt` must have more classes than `fit_null` \\(2\\), not 1"),
    list(quote(lca_blrt(ab1, ac2)), "must be fitted to the same items and observations"),
    list(quote(lca_blrt(ab1, other_data, nboot = 0)), "`nboot` must be a single whole number"),
    list(quote(lca_blrt(ab1, other_data, nthread = -2)), "`nthread` must be a single whole number"),
    list(quote(lca_compare(fit, 3)), "`..2` must be a fit returned by lca\\(\\)"),
    list(quote(lca_compare(fit, other_data)), "must be fitted to the same items and observations"),
    list(quote(lca_compare()), "`...` must hold at least one fit"),
    # plotting and simulating
    list(quote(plot(fit, items = "nothing")), "`items` must be names of items of the model"),
    list(quote(plot(fit, col = "red")), "`col` must be 2 colours"),
    list(quote(simulate(fit, nsim = 0)), "`nsim` must be a single whole number")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse1(case[[1]]))
  }
})

test_that("the blrt refuses fits with different frequency weights", {
  # Missing answers are tested (test-blrt-kinds.R); two fits of the same
  # answers with other frequencies are fits of other data.
  fit1 <- hand_fit(cbind(colour, agree, score) ~ 1, mixed_answers(), share = 1,
                   probs = list(colour = rbind(c(0.4, 0.2, 0.4)),
                                agree = rbind(c(0.5, 0.5)),
                                score = rbind(c(0.3, 0.3, 0.4))))
  fit2 <- mixed_fit()
  fit2$weights <- list(type = "freq", w = rep(2, fit2$nobs), cluster = NULL,
                       strata = NULL)
  expect_error(lca_blrt(fit1, fit2),
               "`fit_null` and `fit_alt` must be fitted with the same weights.*fit_alt frequency weights")
})

# Calls that once ended the R session, found by fuzzing the routines with
# malformed arguments (fuzz/). Each must return or raise an R error.
test_that("negative counts of both classes and covariates leave d2lldbeta2 idle", {
  # n_feature * (n_cluster - 1) is positive for two negative counts; the
  # caller sized grad and hess for no parameter at all.
  for (counts in list(c(0L, -1000L), c(-1000L, -1L), c(-1L, -1000L))) {
    out <- .C(Quillon:::d2lldbeta2, c(0.5, 0.5), c(0.5, 0.5), 1, 1L,
              counts[1], counts[2], numeric(0), numeric(0))
    expect_length(out[[7]], 0)
    expect_length(out[[8]], 0)
  }
})

test_that("the multilevel fit refuses an unnamed bundle and group codes past its people", {
  fit_routine <- function(data, options) {
    .Call(Quillon:::`_Quillon_FitRcpp`, data, options, NULL)
  }
  data <- list(codes = matrix(c(1L, 2L, 2L, 1L, 1L, 1L, 2L, 2L), 2L),
               features = matrix(1, 4L, 1L), n_outcomes = c(2L, 2L),
               weights = NULL, group = c(0L, 0L, 1L, 1L),
               group_features = NULL)
  options <- list(nclass = 2L, ncluster = 1L, nrep = 1L, maxiter = 0L,
                  tol = 0, seed = 1L, nthread = 1L, start = NULL)
  expect_type(fit_routine(data, options), "list")
  # Its fields were looked up by name before any check that it has names.
  expect_error(fit_routine(unname(data), options), "data must be a named list")
  # A code far past the 4 people cannot leave every code used; it was
  # refused only after a table of flags up to it (2^31 of them) was made.
  for (code in c(4L, 1000L, .Machine$integer.max)) {
    far <- data
    far$group[2] <- code
    expect_error(fit_routine(far, options),
                 "data\\$group must use every code from 0 to its largest",
                 info = code)
  }
})

test_that("the third step stops once its likelihood is no number", {
  # Modal assignment puts none of the three people in class 1, whose
  # estimates then have nothing to rest on: the log-likelihood is -Inf,
  # every EM gain NaN, and the ML loop once ran to max_iter (with a limit
  # near 2^32 that is hours; the fuzz campaign's batch timed out on it).
  posterior <- rbind(c(0.2, 0.5, 0.3), c(0.1, 0.6, 0.3), c(0.1, 0.3, 0.6))
  max_iter <- 1e5
  out <- .Call(Quillon:::`_Quillon_ThreeStepRcpp`, posterior, c(1, 2, 3),
               matrix(1, 3L, 1L), c(2, 2, 3), 0L, 0L, 2L, 3, 1e-6, max_iter)
  expect_false(out[[10]])
  expect_lt(out[[9]], max_iter)
})
