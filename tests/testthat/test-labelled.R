# Items from labelled survey files (as haven reads SPSS and Stata files)
# and ordered factors: the value labels become the answer labels, declared
# missing values become missing answers, and the answer order is kept.

labelled <- function(x, labels, ..., spss = FALSE) {
  type <- if (is.character(x)) "character" else "double"
  cls <- c(if (spss) "haven_labelled_spss", "haven_labelled", "vctrs_vctr", type)
  structure(x, class = cls, labels = labels, ...)
}

# The role-conflict data coded 1 (universalistic) and 2 (particularistic).
# (Rows are chosen here: without vctrs loaded, subsetting a labelled
# vector would drop its class.)
stouffer_labelled <- function(..., rows = seq_len(nrow(stouffer_toby))) {
  data <- stouffer_toby[rows, ]
  for (item in c("A", "B", "C", "D")) {
    data[[item]] <- labelled(as.numeric(data[[item]]),
                             c(Universalistic = 1, Particularistic = 2), ...)
  }
  data
}

test_that("value labels become the answer labels of a labelled item", {
  fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_labelled(), nclass = 2,
             seed = 1, nthread = 1, nrep = 5, se = FALSE)
  plain <- stouffer_fit(se = FALSE)
  for (item in c("A", "B", "C", "D")) {
    expect_identical(colnames(fit$probs[[item]]),
                     c("Universalistic", "Particularistic"))
    expect_equal(unname(fit$probs[[item]]), unname(plain$probs[[item]]))
  }
  expect_equal(fit$loglik, plain$loglik)
  expect_identical(levels(lca_gof(fit)$table$A),
                   c("Universalistic", "Particularistic"))
  new <- stouffer_labelled(rows = c(1, 100, 216))
  expect_equal(predict(fit, new), predict(plain, stouffer_toby[c(1, 100, 216), ]),
               ignore_attr = TRUE)
})

test_that("labelled items become factors in the order of their codes", {
  cases <- list(
    list(x = labelled(c(1, 5, 3, 1, 5), c(Low = 1, High = 5)),
         levels = c("Low", "3", "High"), codes = c(1L, 3L, 2L, 1L, 3L)),
    list(x = labelled(c(2, 1, NA, 2), c(No = 2, Yes = 1)),
         levels = c("Yes", "No"), codes = c(2L, 1L, NA, 2L)),
    list(x = labelled(c(1, 2, 3), c(Same = 1, Same = 2, Other = 3)),
         levels = c("Same (1)", "Same (2)", "Other"), codes = 1:3),
    list(x = labelled(c("b", "a", "b"), c(Apple = "a", Banana = "b")),
         levels = c("Apple", "Banana"), codes = c(2L, 1L, 2L)),
    list(x = labelled(c(1, 9, 2, 98, 97, 100), c(Yes = 1, No = 2, Refused = 9),
                      na_values = 9, na_range = c(97, 99), spss = TRUE),
         levels = c("Yes", "No", "100"), codes = c(1L, NA, 2L, NA, NA, 3L))
  )
  for (case in cases) {
    f <- Quillon:::labelled_factor(case$x)
    expect_identical(levels(f), case$levels)
    expect_identical(as.integer(f), case$codes)
  }
  # Declared missing values without any value label: a plain vector.
  bare <- structure(c(1, 2, 9), class = c("haven_labelled_spss", "haven_labelled",
                                          "vctrs_vctr", "double"),
                    na_values = 9)
  expect_identical(Quillon:::labelled_factor(bare), c(1, 2, NA))
})

test_that("declared missing values are fitted as missing answers", {
  data <- stouffer_labelled(spss = TRUE, na_values = c(8, 9))
  with_na <- stouffer_toby
  for (i in 1:6) {
    data$B[i * 30] <- if (i %% 2) 8 else 9
    with_na$B[i * 30] <- NA
  }
  data$C[c(5, 77)] <- 98
  attr(data$C, "na_range") <- c(97, 99)
  with_na$C[c(5, 77)] <- NA
  fit <- lca(cbind(A, B, C, D) ~ 1, data = data, nclass = 2, seed = 1,
             nthread = 1, nrep = 5, se = FALSE)
  plain <- lca(cbind(A, B, C, D) ~ 1, data = with_na, nclass = 2, seed = 1,
               nthread = 1, nrep = 5, se = FALSE)
  expect_identical(colnames(fit$probs$B), c("Universalistic", "Particularistic"))
  expect_identical(sum(is.na(Quillon:::design_codes(fit$design))), 8L)
  expect_equal(fit$loglik, plain$loglik)
  expect_equal(unname(fit$posterior), unname(plain$posterior))
  # New people with a declared missing answer: that answer is skipped.
  new <- stouffer_labelled(spss = TRUE, na_values = c(8, 9), rows = 30:31)
  new$B[1] <- 9
  expect_equal(predict(fit, new), predict(plain, with_na[c(30, 31), ]),
               ignore_attr = TRUE)
})

test_that("ordered factors keep their order in every output", {
  data <- regression_answers(300)
  order <- c("low", "mid", "high")
  for (item in paste0("Q", 1:6)) {
    data[[item]] <- factor(data[[item]], levels = order, ordered = TRUE)
  }
  fit <- lca(cbind(Q1, Q2, Q3, Q4, Q5, Q6) ~ 1, data = data, nclass = 2,
             seed = 1, nthread = 1, nrep = 3)
  expect_identical(colnames(fit$probs$Q1), order)
  t <- tidy(fit)
  expect_identical(t$answer[t$item %in% "Q3" & t$class == 2], order)
  expect_identical(levels(lca_gof(fit)$table$Q2), order)
  expect_identical(levels(simulate(fit, seed = 1)[[1]]$Q4), order)
  s <- summary(fit)
  expect_identical(unique(s$probs$Q5$answer), order)
})
