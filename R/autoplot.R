# ggplot2 pictures of a fit, of a range of fits and of the bootstrap test.
# ggplot2 is only suggested: the methods are registered for its autoplot()
# generic when ggplot2 is loaded (S3method(ggplot2::autoplot, ...) in
# NAMESPACE), and plot() draws the same in base graphics without it.

#' Plot a fit, a range of fits or a bootstrap test with ggplot2
#'
#' For a fit, the answer probabilities of every class: a row of panels per
#' item and a column per class, named with its share, each panel a bar per
#' answer in the class's colour. For a range of fits, the information criteria against the number
#' of classes, each criterion's smallest value circled. For a bootstrap
#' likelihood ratio test, the histogram of the bootstrap statistics with the
#' observed statistic marked. The result is a ggplot object, to print, save
#' with [ggplot2::ggsave()] or change with further layers.
#'
#' A fit with continuous items (see [lca()]) is drawn as a profile: the
#' class means of each continuous item, joined across the items, with
#' intervals of \eqn{\pm 1.96} standard errors where the fit has them and
#' \eqn{\pm 1} standard deviation of the class otherwise, on the items' own
#' scale or standardised (`scale = "standardised"`: each item centred on its
#' mean and divided by its standard deviation under the fitted mixture). Name
#' categorical items in `items` to draw their answer probabilities instead.
#'
#' These are methods of ggplot2's `autoplot()`, available once ggplot2 is
#' loaded (`library(ggplot2)`); [plot()][plot.lca()] draws without ggplot2.
#'
#' @param object a fit returned by [lca()], a range returned by
#'   [lca_range()] or a test returned by [lca_blrt()].
#' @param items the items to draw, by name; all by default.
#' @param wrap the width, in characters, at which long item and answer
#'   labels are wrapped.
#' @param scale for a fit with continuous items: `"original"` (the items'
#'   own scale, the default) or `"standardised"`.
#' @param criteria the criteria to draw, among `"AIC"`, `"BIC"` and
#'   `"SABIC"`.
#' @param bins the number of bins of the histogram.
#' @param ... not used.
#' @return A ggplot object.
#' @seealso [plot.lca()], [lca_compare()], [tidy.lca()].
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' library(ggplot2)
#' fits <- lca_range(cbind(A, B, C, D) ~ 1, data = stouffer_toby,
#'                   nclass = 1:3, seed = 1, nthread = 1, se = FALSE)
#' autoplot(fits)
#' autoplot(fits[["2 classes"]])
#' test <- lca_blrt(fits[[1]], fits[[2]], nboot = 20, nrep = 2, seed = 1,
#'                  nthread = 1)
#' autoplot(test)
#' @name autoplot.lca
#' @exportS3Method ggplot2::autoplot
autoplot.lca <- function(object, items = names(object$probs), wrap = 35,
                         scale = c("original", "standardised"), ...) {
  if (has_normal_items(object) &&
      (missing(items) || all(items %in% colnames(object$means)))) {
    return(autoplot_profile(object, if (!missing(items)) items,
                            check_scale(scale)))
  }
  if (!is.character(items) || length(items) == 0L ||
      !all(items %in% names(object$probs))) {
    abort_input("{.arg items} must be names of items of the model: {.val {names(object$probs)}}.")
  }
  check_width(wrap)
  profile <- answer_profile(object, items)
  wrapped <- function(x) wrap_labels(x, wrap)
  # A column per class and a row per item: each cell is the answer
  # distribution of one class on one item, so the picture stays readable
  # with many classes; the colour repeats the column.
  ggplot2::ggplot(profile, ggplot2::aes(x = .data$probability,
                                        y = .data$answer,
                                        fill = .data$class)) +
    ggplot2::geom_col(width = 0.75, show.legend = FALSE) +
    ggplot2::facet_grid(rows = ggplot2::vars(.data$item),
                        cols = ggplot2::vars(.data$class),
                        scales = "free_y", space = "free_y",
                        labeller = ggplot2::labeller(
                          .rows = wrapped,
                          .cols = ggplot2::label_value)) +
    ggplot2::scale_y_discrete(labels = function(key) {
      wrapped(sub("^.*\037", "", key))
    }) +
    ggplot2::scale_x_continuous(limits = c(0, 1), expand = c(0, 0.02),
                                breaks = c(0, 0.5, 1),
                                labels = c("0", ".5", "1")) +
    ggplot2::scale_fill_manual(values = class_colours(object$nclass)) +
    ggplot2::labs(x = "Probability of the answer in the class",
                  y = NULL,
                  title = "Answer probabilities by class",
                  subtitle = "Columns: class and its share") +
    ggplot2::theme_bw() +
    ggplot2::theme(panel.grid.major.y = ggplot2::element_blank(),
                   panel.grid.minor.x = ggplot2::element_blank(),
                   strip.text.y = ggplot2::element_text(angle = 0, hjust = 0),
                   axis.text.y = ggplot2::element_text(lineheight = 0.8),
                   panel.spacing.x = ggplot2::unit(0.8, "lines"))
}

# The profile of a fit with continuous items: each class's means, joined
# across the items, with intervals of +- 1.96 standard errors where the fit
# has them and +- 1 standard deviation of the class otherwise.
autoplot_profile <- function(object, items, scale) {
  profile <- mean_profile(object, items, scale)
  dodge <- ggplot2::position_dodge(width = 0.4)
  ggplot2::ggplot(profile, ggplot2::aes(x = .data$item, y = .data$mean,
                                        colour = .data$class,
                                        group = .data$class)) +
    ggplot2::geom_line(position = dodge) +
    ggplot2::geom_pointrange(ggplot2::aes(ymin = .data$low,
                                          ymax = .data$high),
                             position = dodge) +
    ggplot2::scale_colour_manual(values = class_colours(object$nclass)) +
    ggplot2::labs(x = NULL, y = attr(profile, "axis"), colour = "Class",
                  title = "Class means by item",
                  subtitle = attr(profile, "interval")) +
    ggplot2::theme_bw()
}

# The answer probabilities as a long table. Each answer's key carries its
# item, so that items sharing an answer label keep their own order; the
# first answer is drawn at the top.
answer_profile <- function(object, items) {
  nclass <- object$nclass
  # Narrow columns with many classes: the number alone.
  classes <- sprintf("%s%s\n%.0f%%", if (nclass > 6L) "" else "Class ",
                     names(object$share), 100 * object$share)
  rows <- lapply(items, function(item) {
    p <- object$probs[[item]]
    data.frame(item = item,
               key = rep(paste0(item, "\037", colnames(p)), each = nclass),
               class = rep(classes, ncol(p)),
               probability = as.vector(p), stringsAsFactors = FALSE)
  })
  profile <- do.call(rbind, rows)
  profile$item <- factor(profile$item, levels = items)
  profile$answer <- factor(profile$key, levels = rev(unique(profile$key)))
  profile$class <- factor(profile$class, levels = classes)
  profile
}

# Distinguishable colours for up to a dozen classes, more from the hue
# circle.
class_colours <- function(nclass) {
  colours <- if (nclass <= 12L) {
    c("#1B9E77", "#D95F02", "#7570B3", "#E7298A", "#66A61E", "#E6AB02",
      "#A6761D", "#666666", "#1F78B4", "#B2DF8A", "#FB9A99", "#CAB2D6")
  } else {
    grDevices::hcl.colors(nclass, "Dark 3")
  }
  colours[seq_len(nclass)]
}

wrap_labels <- function(x, width) {
  vapply(x, function(s) paste(strwrap(s, width = width), collapse = "\n"),
         "", USE.NAMES = FALSE)
}

check_width <- function(wrap) {
  if (!is.numeric(wrap) || length(wrap) != 1L || is.na(wrap) || wrap < 5) {
    abort_input("{.arg wrap} must be a single number of characters, at least 5.",
                call = parent.frame())
  }
}

#' @rdname autoplot.lca
#' @exportS3Method ggplot2::autoplot
autoplot.lca_range <- function(object, criteria = c("AIC", "BIC", "SABIC"),
                               ...) {
  if (!is.character(criteria) || length(criteria) == 0L ||
      !all(criteria %in% c("AIC", "BIC", "SABIC"))) {
    abort_input("{.arg criteria} must be among {.val {c('AIC', 'BIC', 'SABIC')}}.")
  }
  table <- glance.lca_range(object)
  long <- do.call(rbind, lapply(criteria, function(name) {
    data.frame(nclass = table$nclass, criterion = name,
               value = table[[name]], stringsAsFactors = FALSE)
  }))
  long$criterion <- factor(long$criterion, levels = criteria)
  best <- do.call(rbind, lapply(split(long, long$criterion), function(d) {
    d[which.min(d$value), , drop = FALSE]
  }))
  ggplot2::ggplot(long, ggplot2::aes(x = .data$nclass, y = .data$value,
                                     colour = .data$criterion)) +
    ggplot2::geom_line() +
    ggplot2::geom_point() +
    ggplot2::geom_point(data = best, shape = 1, size = 4,
                        show.legend = FALSE) +
    ggplot2::scale_x_continuous(breaks = table$nclass,
                                minor_breaks = NULL) +
    ggplot2::scale_colour_manual(values = c(AIC = "#1B9E77", BIC = "#D95F02",
                                            SABIC = "#7570B3")[criteria]) +
    ggplot2::labs(x = "Number of classes", y = "Criterion (smaller is better)",
                  colour = NULL,
                  caption = "Circled: the smallest value of each criterion") +
    ggplot2::theme_bw() +
    ggplot2::theme(legend.position = "top")
}

#' @rdname autoplot.lca
#' @exportS3Method ggplot2::autoplot
autoplot.lca_blrt <- function(object, bins = 20, ...) {
  if (!is.numeric(bins) || length(bins) != 1L || is.na(bins) || bins < 1) {
    abort_input("{.arg bins} must be a single whole number of at least 1.")
  }
  boot <- data.frame(statistic = object$boot)
  observed <- data.frame(statistic = object$statistic)
  # The observed value goes in the subtitle: a label beside the line would
  # leave the panel when the line is near an edge.
  ggplot2::ggplot(boot, ggplot2::aes(x = .data$statistic)) +
    ggplot2::geom_histogram(bins = bins, fill = "grey70", colour = "white") +
    ggplot2::geom_vline(data = observed,
                        ggplot2::aes(xintercept = .data$statistic),
                        colour = "firebrick", linewidth = 1) +
    ggplot2::labs(x = "Likelihood ratio statistic", y = "Bootstrap samples",
                  title = sprintf("Bootstrap likelihood ratio test: %d against %d classes",
                                  object$nclass[["null"]],
                                  object$nclass[["alt"]]),
                  subtitle = sprintf("Observed statistic %s (red line), p = %s; %d samples drawn from the %d-class model",
                                     format(object$statistic, digits = 4),
                                     format(object$p_value, digits = 3),
                                     length(object$boot),
                                     object$nclass[["null"]])) +
    ggplot2::theme_bw()
}

# `scale` of the profile plots: the items' own scale or standardised.
check_scale <- function(scale, call = parent.frame()) {
  choices <- c("original", "standardised")
  if (identical(scale, choices)) {
    return("original")
  }
  if (!is.character(scale) || length(scale) != 1L || !scale %in% choices) {
    refuse("scale", "\"original\" or \"standardised\"", scale)
  }
  scale
}

# The class means of the continuous `items` (all when NULL) as a long
# table with their intervals, on the items' own scale or standardised by
# the mean and standard deviation of each item under the fitted mixture.
mean_profile <- function(object, items, scale) {
  means <- object$means
  if (is.null(items)) {
    items <- colnames(means)
  }
  if (!is.character(items) || length(items) == 0L ||
      !all(items %in% colnames(means))) {
    refuse("items", sprintf("names of continuous items of the model (%s)",
                            paste(colnames(means), collapse = ", ")), items)
  }
  means <- means[, items, drop = FALSE]
  variances <- object$variances[, items, drop = FALSE]
  share <- as.vector(object$share)
  centre <- colSums(share * means)
  spread <- sqrt(colSums(share * (variances + means^2)) - centre^2)
  has_se <- !is.null(object$se$means)
  half <- if (has_se) 1.96 * object$se$means[, items, drop = FALSE] else
    sqrt(variances)
  if (scale == "standardised") {
    means <- sweep(sweep(means, 2L, centre), 2L, spread, "/")
    half <- sweep(half, 2L, spread, "/")
  }
  nclass <- object$nclass
  profile <- data.frame(
    item = factor(rep(items, each = nclass), levels = items),
    class = factor(rep(names(object$share), length(items)),
                   levels = names(object$share)),
    mean = as.vector(means), low = as.vector(means - half),
    high = as.vector(means + half))
  attr(profile, "axis") <- if (scale == "standardised")
    "Class mean (standardised: item mean 0, sd 1)" else "Class mean"
  attr(profile, "interval") <- if (has_se)
    "Intervals: mean +- 1.96 standard errors" else
    "Intervals: mean +- 1 standard deviation of the class"
  profile
}
