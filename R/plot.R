# The picture of a fit: class-conditional answer probabilities, one panel
# per item, in base graphics.

#' Plot the class-conditional answer probabilities
#'
#' Draws one panel per item: for each answer, a bar per class giving the
#' probability of that answer in that class. The legend gives each class
#' with its share.
#'
#' @param x a fit returned by [lca()].
#' @param items the items to draw, by name; all by default.
#' @param col one colour per class.
#' @param ... further arguments for [barplot()].
#' @return `x`, invisibly.
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1, se = FALSE)
#' plot(fit)
#' @export
plot.lca <- function(x, items = names(x$probs),
                     col = grDevices::hcl.colors(x$nclass, "Dark 3"), ...) {
  if (!is.character(items) || length(items) == 0L ||
      !all(items %in% names(x$probs))) {
    refuse("items", sprintf("names of items of the model (%s)",
                            paste(names(x$probs), collapse = ", ")), items)
  }
  if (length(col) < x$nclass) {
    refuse("col", sprintf("%d colours, one per class", x$nclass), col)
  }
  legend <- sprintf("Class %s (%.0f%%)", names(x$share), 100 * x$share)
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(items)),
                       mar = c(3, 4, 2.5, 1))
  on.exit(graphics::par(old))
  for (i in seq_along(items)) {
    graphics::barplot(x$probs[[items[i]]], beside = TRUE, col = col,
                      ylim = c(0, 1), main = items[i],
                      ylab = "Probability", las = 1, ...)
    if (i == 1L) {
      graphics::legend("topright", legend = legend, fill = col, bty = "n",
                       cex = 0.8)
    }
  }
  invisible(x)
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
