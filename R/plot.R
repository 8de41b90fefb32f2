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
