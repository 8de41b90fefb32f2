# ggplot2 pictures: the layers and the data drawn, not the pixels.

test_that("autoplot() of a fit draws every answer probability, items in panels", {
  skip_if_not_installed("ggplot2")
  fit <- stouffer_fit(se = FALSE)
  p <- ggplot2::autoplot(fit)
  expect_s3_class(p, "ggplot")
  expect_s3_class(p$layers[[1]]$geom, "GeomCol")
  expect_s3_class(p$facet, "FacetGrid")
  d <- p$data
  expect_identical(nrow(d), 4L * 2L * 2L)
  for (i in seq_len(nrow(d))) {
    answer <- sub("^.*\037", "", d$key[i])
    class <- as.integer(sub("Class ([0-9]+)\n.*", "\\1", d$class[i]))
    expect_equal(d$probability[i], fit$probs[[as.character(d$item[i])]][class, answer])
  }
  expect_identical(levels(d$item), c("A", "B", "C", "D"))
  # A row of panels per item, a column per class, class 1 first.
  built <- ggplot2::ggplot_build(p)
  layout <- built$layout$layout
  expect_identical(nrow(layout), 4L * 2L)
  expect_identical(levels(d$class),
                   sprintf("Class %d\n%.0f%%", 1:2, 100 * fit$share))
  fills <- unique(built$data[[1]][, c("PANEL", "fill")])
  expect_identical(nrow(fills), 8L)
  expect_identical(length(unique(fills$fill)), 2L)
})

test_that("autoplot() draws the answers of each item in their order, first at the top", {
  skip_if_not_installed("ggplot2")
  data <- regression_answers(300)
  answers <- c("low", "mid", "high")
  for (item in paste0("Q", 1:6)) {
    data[[item]] <- factor(data[[item]], levels = answers, ordered = TRUE)
  }
  # One item with the reverse order, sharing the labels.
  data$Q6 <- factor(data$Q6, levels = rev(answers), ordered = TRUE)
  fit <- lca(cbind(Q1, Q2, Q3, Q4, Q5, Q6) ~ 1, data = data, nclass = 3,
             seed = 1, nthread = 1, nrep = 2, se = FALSE)
  p <- ggplot2::autoplot(fit, items = c("Q1", "Q6"))
  built <- ggplot2::ggplot_build(p)
  for (panel in 1:2) {
    scale <- built$layout$panel_scales_y[[panel]]
    labels <- rev(scale$get_labels())
    expect_identical(labels, if (panel == 1) answers else rev(answers))
  }
  expect_identical(levels(p$data$class)[3], sprintf("Class 3\n%.0f%%", 100 * fit$share[[3]]))
  expect_error(ggplot2::autoplot(fit, items = "Q9"), class = "quillon_error_input")
})

test_that("autoplot() of a range draws each criterion against the class count", {
  skip_if_not_installed("ggplot2")
  fits <- lca_range(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 1:3,
                    seed = 1, nthread = 1, se = FALSE, progress = FALSE)
  p <- ggplot2::autoplot(fits)
  table <- lca_compare(unclass(fits))
  d <- p$data
  expect_equal(d$value[d$criterion == "BIC"], table$BIC)
  expect_equal(d$value[d$criterion == "AIC"], table$AIC)
  expect_identical(d$nclass[d$criterion == "SABIC"], 1:3)
  best <- p$layers[[3]]$data
  expect_identical(best$nclass[best$criterion == "BIC"], which.min(table$BIC))
  expect_identical(nrow(ggplot2::autoplot(fits, criteria = "BIC")$data), 3L)
  expect_error(ggplot2::autoplot(fits, criteria = "DIC"),
               class = "quillon_error_input")
})

test_that("autoplot() of the bootstrap test shows the samples and the observed statistic", {
  skip_if_not_installed("ggplot2")
  test <- structure(list(statistic = 12.5, p_value = 1 / 41,
                         boot = c(seq(0.5, 8, length.out = 39), 13),
                         nclass = c(null = 1L, alt = 2L), seed = 1),
                    class = "lca_blrt")
  p <- ggplot2::autoplot(test, bins = 10)
  built <- ggplot2::ggplot_build(p)
  expect_identical(sum(built$data[[1]]$count), 40)
  expect_identical(nrow(built$data[[1]]), 10L)
  expect_equal(built$data[[2]]$xintercept, 12.5)
  expect_match(p$labels$subtitle, "Observed statistic 12.5 (red line), p = 0.0244",
               fixed = TRUE)
})

test_that("plot() draws without ggplot2's methods", {
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(stouffer_fit(se = FALSE)))
})
