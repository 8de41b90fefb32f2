# The picture of a fit: class-conditional answer probabilities, one panel
# per item, in base graphics.

#' Plot the class-conditional answer probabilities
#'
#' Draws one panel per item: for each answer, a bar per class giving the
#' probability of that answer in that class. The legend, each class with
#' its share, has a panel of its own, so it never covers a bar.
#'
#' The layout follows the labels: long item names are wrapped over as many
#' lines as the panel's width needs, answer labels are wrapped to the width
#' of their group of bars (and drawn smaller when a single word is wider
#' than that), and the margins grow to hold the lines, so no label is
#' dropped or cut. On a small device with many classes, items or long
#' labels the bars get less room: draw fewer `items` at a time, or open a
#' larger device.
#'
#' A fit with continuous items (see [lca()]) is drawn as a profile: the
#' class means of each continuous item, joined across the items, with
#' intervals of \eqn{\pm 1.96} standard errors where the fit has them and
#' \eqn{\pm 1} standard deviation of the class otherwise, on the items' own
#' scale or standardised (`scale = "standardised"`: each item centred on its
#' mean and divided by its standard deviation under the fitted mixture). Name
#' categorical items in `items` to draw their answer probabilities instead.
#'
#' @param x a fit returned by [lca()].
#' @param items the items to draw, by name; all by default.
#' @param col one colour per class.
#' @param scale for a fit with continuous items: `"original"` (the items'
#'   own scale, the default) or `"standardised"`.
#' @param ... further arguments for [barplot()].
#' @return `x`, invisibly.
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1, se = FALSE)
#' plot(fit)
#' @export
plot.lca <- function(x, items = names(x$probs),
                     col = grDevices::hcl.colors(x$nclass, "Dark 3"),
                     scale = c("original", "standardised"), ...) {
  if (has_normal_items(x) &&
      (missing(items) || all(items %in% colnames(x$means)))) {
    return(plot_profile(x, if (!missing(items)) items, col,
                        check_scale(scale), ...))
  }
  if (!is.character(items) || length(items) == 0L ||
      !all(items %in% names(x$probs))) {
    refuse("items", sprintf("names of items of the model (%s)",
                            paste(names(x$probs), collapse = ", ")), items)
  }
  if (length(col) < x$nclass) {
    refuse("col", sprintf("%d colours, one per class", x$nclass), col)
  }
  legend <- sprintf("Class %s (%.0f%%)", names(x$share), 100 * x$share)
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(items) + 1L))
  on.exit(graphics::par(old))
  layout <- plot_layout(x$probs[items])
  graphics::par(mar = layout$mar)
  for (i in seq_along(items)) {
    p <- x$probs[[items[i]]]
    centres <- graphics::barplot(p, beside = TRUE, col = col, ylim = c(0, 1),
                                 names.arg = rep("", ncol(p)),
                                 ylab = "Probability", las = 1, ...)
    graphics::title(main = layout$titles[i], line = 0.5)
    graphics::mtext(layout$labels[[i]], side = 1, line = 0.5,
                    at = colMeans(centres), padj = 1,
                    cex = layout$label_cex[i] * graphics::par("cex"))
  }
  graphics::par(mar = c(0, 0, 0, 0))
  graphics::plot.new()
  graphics::legend("center", legend = legend, fill = col, bty = "n",
                   title = "Class (share)")
  invisible(x)
}

# The margins (lines) and wrapped labels of plot.lca() on the current
# device, whose `mfrow` is already set: each item's name wrapped to the
# plot's width, each answer label wrapped to the width of its group of
# bars, shrunk (to no less than half) when a single word is wider, and
# bottom and top margins of as many lines as the longest wrapped label and
# title need. Left and right margins hold the axis and its title.
plot_layout <- function(probs) {
  line <- graphics::par("csi")
  mar <- c(NA, 4, NA, 1)
  width <- graphics::par("fin")[1L] - (mar[2L] + mar[4L]) * line
  titles <- vapply(names(probs), function(title) {
    paste(wrap_words(title, width, font = 2,
                     cex = graphics::par("cex.main")), collapse = "\n")
  }, "")
  label_cex <- numeric(length(probs))
  labels <- vector("list", length(probs))
  for (i in seq_along(probs)) {
    answers <- colnames(probs[[i]])
    # barplot(beside = TRUE) gives a group of K bars a space of 1 bar
    # before it: the group's share of the width is K / (K + 1) / L.
    group <- width * nrow(probs[[i]]) / (nrow(probs[[i]]) + 1) / length(answers)
    words <- unlist(lapply(answers, label_pieces))
    widest <- max(graphics::strwidth(words, units = "inches"))
    label_cex[i] <- max(0.5, min(1, group / widest))
    labels[[i]] <- vapply(answers, function(answer) {
      paste(wrap_words(answer, group, cex = label_cex[i]), collapse = "\n")
    }, "")
  }
  # Heights in margin lines, as the device sets the text.
  height <- function(text, ...) {
    max(graphics::strheight(text, units = "inches", ...)) / line
  }
  label_lines <- max(vapply(seq_along(labels), function(i) {
    height(labels[[i]], cex = label_cex[i])
  }, 0))
  # strheight() reaches from the last line's baseline to the first line's
  # top: a line more holds the descenders and the gap below the axis.
  mar[1L] <- label_lines + 2
  mar[3L] <- height(titles, cex = graphics::par("cex.main"), font = 2) + 1
  list(mar = mar, titles = unname(titles), labels = unname(labels),
       label_cex = label_cex, width = width)
}

# `text` broken into lines no wider than `width` inches at `cex` and
# `font`: between words, or after the "_" or "." of a name such as
# trust_in_parliament (a piece wider than that keeps a line of its own).
wrap_words <- function(text, width, cex = 1, font = 1) {
  words <- label_pieces(text)
  if (length(words) < 2L) {
    return(text)
  }
  out <- words[1L]
  for (word in words[-1L]) {
    last <- out[length(out)]
    joined <- paste0(last, if (!grepl("[_.]$", last)) " ", word)
    if (graphics::strwidth(joined, units = "inches", cex = cex,
                           font = font) <= width) {
      out[length(out)] <- joined
    } else {
      out <- c(out, word)
    }
  }
  out
}

# The pieces a label may be broken into: its words, and the parts of a
# name after each "_" or ".".
label_pieces <- function(text) {
  strsplit(text, "[[:space:]]+|(?<=[_.])(?=.)", perl = TRUE)[[1L]]
}

#' Plot information criteria against the number of classes
#'
#' Draws the information criteria of a range of fits against their number
#' of classes (an "elbow plot"), the minimum of each criterion circled.
#' Where a criterion has no minimum within the range, the point where it
#' stops falling steeply (the elbow) is a common choice.
#'
#' @param x an object returned by [lca_range()].
#' @param criteria the criteria to draw, among `"AIC"`, `"BIC"`, `"SABIC"`,
#'   `"CAIC"` and `"AWE"` (see [lca_compare()]).
#' @param col one colour per criterion.
#' @param ... further arguments for [matplot()][graphics::matplot()].
#' @return `x`, invisibly.
#' @examples
#' fits <- lca_range(cbind(A, B, C, D) ~ 1, data = stouffer_toby,
#'                   nclass = 1:4, seed = 1, nthread = 1, se = FALSE)
#' plot(fits)
#' plot(fits, criteria = c("BIC", "AWE"))
#' @export
plot.lca_range <- function(x, criteria = c("AIC", "BIC", "SABIC", "CAIC", "AWE"),
                           col = grDevices::hcl.colors(length(criteria), "Dark 3"),
                           ...) {
  known <- c("AIC", "BIC", "SABIC", "CAIC", "AWE")
  if (!is.character(criteria) || length(criteria) == 0L ||
      !all(criteria %in% known) || anyDuplicated(criteria)) {
    refuse("criteria", paste("some of", paste0("\"", known, "\"", collapse = ", ")),
           criteria)
  }
  if (length(col) < length(criteria)) {
    refuse("col", sprintf("%d colours, one per criterion", length(criteria)),
           col)
  }
  table <- lca_compare(unclass(x))
  table <- table[order(table$nclass), , drop = FALSE]
  values <- as.matrix(table[, criteria, drop = FALSE])
  # Room above the highest point for the legend, in one row.
  span <- range(values, finite = TRUE)
  ylim <- c(span[1L], span[2L] + 0.15 * max(diff(span), 1))
  args <- list(x = table$nclass, y = values, type = "b", pch = 19, lty = 1,
               col = col, xaxt = "n", ylim = ylim, xlab = "Number of classes",
               ylab = "Information criterion (smaller is better)")
  dots <- list(...)
  args[names(dots)] <- dots
  do.call(graphics::matplot, args)
  graphics::axis(1, at = table$nclass)
  best <- apply(values, 2L, which.min)
  graphics::points(table$nclass[best], values[cbind(best, seq_along(best))],
                   cex = 2.2, col = col)
  graphics::legend("top", legend = criteria, col = col, lty = 1, pch = 19,
                   bty = "n", horiz = TRUE)
  invisible(x)
}

# The profile of a fit with continuous items in base graphics: each class's
# means joined across the items, with the intervals of mean_profile(), and
# the legend beside.
plot_profile <- function(x, items, col, scale, ...) {
  if (length(col) < x$nclass) {
    refuse("col", sprintf("%d colours, one per class", x$nclass), col)
  }
  profile <- mean_profile(x, items, scale)
  items <- levels(profile$item)
  nclass <- x$nclass
  offset <- (seq_len(nclass) - (nclass + 1) / 2) * 0.3 / nclass
  at <- as.integer(profile$item) + offset[as.integer(profile$class)]
  old <- graphics::par(mar = c(4, 4, 3, 9), xpd = FALSE)
  on.exit(graphics::par(old))
  graphics::plot(at, profile$mean, type = "n", xaxt = "n",
                 xlim = c(0.5, length(items) + 0.5),
                 ylim = range(profile$low, profile$high), xlab = "",
                 ylab = attr(profile, "axis"), las = 1,
                 main = "Class means by item", ...)
  graphics::mtext(attr(profile, "interval"), side = 3, line = 0.3,
                  cex = 0.8)
  graphics::axis(1, at = seq_along(items), labels = items)
  for (k in seq_len(nclass)) {
    rows <- as.integer(profile$class) == k
    graphics::lines(at[rows], profile$mean[rows], col = col[k])
    graphics::segments(at[rows], profile$low[rows], at[rows],
                       profile$high[rows], col = col[k])
    graphics::points(at[rows], profile$mean[rows], col = col[k], pch = 19)
  }
  graphics::par(xpd = TRUE)
  graphics::legend(graphics::par("usr")[2L], graphics::par("usr")[4L],
                   legend = sprintf("Class %s (%.0f%%)", names(x$share),
                                    100 * x$share),
                   col = col[seq_len(nclass)], pch = 19, lty = 1, bty = "n")
  invisible(x)
}
