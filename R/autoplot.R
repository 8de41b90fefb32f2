# ggplot2 pictures of a fit, of a range of fits and of the bootstrap test.
# ggplot2 is only suggested: the methods are registered for its autoplot()
# generic when ggplot2 is loaded (S3method(ggplot2::autoplot, ...) in
# NAMESPACE), and plot() draws the same in base graphics without it.

#' Plot a fit, a range of fits or a bootstrap test with ggplot2
#'
#' For a fit, the answer probabilities of every class: one panel per item,
#' a bar per class and answer, the classes coloured and named with their
#' shares. For a range of fits, the information criteria against the number
#' of classes, each criterion's smallest value circled. For a bootstrap
#' likelihood ratio test, the histogram of the bootstrap statistics with the
#' observed statistic marked. The result is a ggplot object, to print, save
#' with [ggplot2::ggsave()] or change with further layers.
#'
#' These are methods of ggplot2's `autoplot()`, available once ggplot2 is
#' loaded (`library(ggplot2)`); [plot()][plot.lca()] draws without ggplot2.
#'
#' @param object a fit returned by [lca()], a range returned by
#'   [lca_range()] or a test returned by [lca_blrt()].
#' @param items the items to draw, by name; all by default.
#' @param wrap the width, in characters, at which long item and answer
#'   labels are wrapped.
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
autoplot.lca <- function(object, items = names(object$probs), wrap = 25,
                         ...) {
  if (!is.character(items) || length(items) == 0L ||
      !all(items %in% names(object$probs))) {
    abort_input("{.arg items} must be names of items of the model: {.val {names(object$probs)}}.")
  }
  check_width(wrap)
  profile <- answer_profile(object, items, wrap)
  nclass <- object$nclass
  ggplot2::ggplot(profile, ggplot2::aes(x = .data$probability,
                                        y = .data$answer,
                                        fill = .data$class)) +
    ggplot2::geom_col(position = ggplot2::position_dodge(width = 0.85,
                                                         preserve = "total"),
                      width = 0.8) +
    ggplot2::facet_wrap(ggplot2::vars(.data$item), scales = "free_y",
                        labeller = ggplot2::as_labeller(function(x) {
                          wrap_labels(x, wrap)
                        })) +
    ggplot2::scale_y_discrete(labels = function(key) {
      wrap_labels(sub("^.*\037", "", key), wrap)
    }) +
    ggplot2::scale_x_continuous(limits = c(0, 1), expand = c(0, 0.01),
                                breaks = c(0, 0.25, 0.5, 0.75, 1),
                                labels = c("0", ".25", ".5", ".75", "1")) +
    ggplot2::scale_fill_manual(values = class_colours(nclass),
                               guide = ggplot2::guide_legend(
                                 ncol = if (nclass > 6L) 2L else 1L, reverse = TRUE)) +
    ggplot2::labs(x = "Probability of the answer in the class", y = NULL,
                  fill = "Class (share)") +
    ggplot2::theme_bw() +
    ggplot2::theme(panel.grid.major.y = ggplot2::element_blank(),
                   strip.text = ggplot2::element_text(hjust = 0))
}

# The answer probabilities as a long table. Each answer's key carries its
# item, so that items sharing an answer label keep their own order; the
# first answer is drawn at the top and class 1 above the other classes.
answer_profile <- function(object, items, wrap) {
  nclass <- object$nclass
  classes <- sprintf("%s (%.0f%%)", names(object$share), 100 * object$share)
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
  profile$class <- factor(profile$class, levels = rev(classes))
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
  # Classes are drawn in reverse so that class 1 comes first from the top.
  rev(colours[seq_len(nclass)])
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
  observed <- data.frame(statistic = object$statistic,
                         label = sprintf("observed %s\np = %s",
                                         format(object$statistic, digits = 4),
                                         format(object$p_value, digits = 3)))
  ggplot2::ggplot(boot, ggplot2::aes(x = .data$statistic)) +
    ggplot2::geom_histogram(bins = bins, fill = "grey70", colour = "white") +
    ggplot2::geom_vline(data = observed,
                        ggplot2::aes(xintercept = .data$statistic),
                        colour = "firebrick", linewidth = 1) +
    ggplot2::geom_label(data = observed,
                        ggplot2::aes(x = .data$statistic, y = Inf,
                                     label = .data$label),
                        vjust = 1.2, hjust = 1.05, size = 3.5,
                        colour = "firebrick") +
    ggplot2::labs(x = "Likelihood ratio statistic", y = "Bootstrap samples",
                  title = sprintf("Bootstrap likelihood ratio test: %d against %d classes",
                                  object$nclass[["null"]],
                                  object$nclass[["alt"]]),
                  subtitle = sprintf("%d samples drawn from the %d-class model",
                                     length(object$boot),
                                     object$nclass[["null"]])) +
    ggplot2::theme_bw()
}
