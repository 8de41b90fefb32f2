# Local fit: for every pair of items, the observed two-way table against the
# one the model implies. The work is one weighted tabulation over the answer
# patterns of the pair's codes and a K-term matrix product per pair, so it
# stays in R, and no native routine is needed.

#' Bivariate residuals of a latent class model
#'
#' For every pair of items, compares the observed two-way table of their
#' answers with the table the model expects, by Pearson's chi-squared
#' divided by the pair's degrees of freedom \eqn{(m_a - 1)(m_b - 1)}, as
#' the bivariate residuals (BVR) of local dependence are usually reported.
#'
#' The model assumes that, within a class, the answers are independent: all
#' that two items have in common comes from the classes. A large residual
#' says that a pair is more (or less) related than the classes explain:
#' either a class is missing, or the two items depend on each other beyond
#' the classes (the same wording, one question leading to the other). Values
#' above 3.84, the 5% point of the chi-squared distribution on one degree of
#' freedom, are the usual flag; the residuals are not exactly chi-squared
#' distributed (the parameters were estimated from the same tables), so
#' read them as a guide, comparing pairs and models, not as tests.
#'
#' The expected table of items \eqn{a} and \eqn{b} counts, over the
#' observations that answered both, their model probability of each pair of
#' answers: \eqn{E_{ij} = \sum_r \sum_k \pi_{rk} p_{ka}(i) p_{kb}(j)}, with
#' \eqn{\pi_{rk}} the prior class probability of observation \eqn{r} (the
#' class share, or its multinomial logit in the regression model). It uses
#' the model's probabilities, not the posterior ones, which would reproduce
#' the observed table. Cells that the model rules out (expected count 0)
#' add nothing when empty and make the residual infinite otherwise.
#'
#' @param fit a fit returned by [lca()].
#' @param x an object returned by `lca_bvr()`.
#' @param n number of pairs to print, the largest residuals first.
#' @param digits number of significant digits.
#' @param ... not used.
#' @return An object of class `"lca_bvr"`: a list with `table` (a data
#'   frame with a row per pair of items: `item1`, `item2`, `bvr`, `chi2`,
#'   `df` and `nobs`, the observations that answered both), `matrix` (the
#'   residuals as a symmetric item-by-item matrix), `observed` and
#'   `expected` (the two-way tables, one per pair, named `"item1:item2"`)
#'   and `nclass`.
#' @seealso [lca_gof()] for the fit of the whole response patterns,
#'   [lca_compare()] for choosing the number of classes.
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 1,
#'            seed = 1, nthread = 1, se = FALSE)
#' lca_bvr(fit)   # one class leaves every pair related
#' fit2 <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'             seed = 1, nthread = 1, se = FALSE)
#' bvr <- lca_bvr(fit2)
#' bvr
#' bvr$observed[["A:B"]]
#' bvr$expected[["A:B"]]
#' @export
lca_bvr <- function(fit) {
  check_fit(fit, "fit")
  refuse_partial(fit, "{.fn lca_bvr} does not take")
  if (is_continuous_fit(fit)) check_mixed_bvr(fit)
  design <- fit$design
  items <- design$items
  n_item <- length(items)
  m <- design$n_outcomes
  # Rows of one answer pattern (and covariate values) share their answers
  # and prior, so each pattern is taken once, counting as its rows do: w_i
  # times each with weights. Every row is taken, as the missing answers of
  # any decide which rows each pair is counted over.
  patterns <- fit_patterns(fit, keep = NULL)
  all_codes <- design_codes(design, patterns$rows)
  prior <- pattern_rows(fit$prior, patterns)
  codes <- lapply(seq_len(n_item), function(j) all_codes[, j])
  # With missing answers each pair has its own rows; without, all rows.
  w <- patterns$w
  both <- if (anyNA(all_codes)) answered_both(all_codes, prior, w)
  rm(all_codes)
  prior_all <- colSums(if (is.null(w)) prior else prior * w)

  pairs <- item_pairs(n_item)
  n_pair <- ncol(pairs)
  observed <- vector("list", n_pair)
  expected <- vector("list", n_pair)
  chi2 <- numeric(n_pair)
  nobs <- numeric(n_pair)
  for (p in seq_len(n_pair)) {
    a <- pairs[1L, p]
    b <- pairs[2L, p]
    if (is.null(both)) {
      weight <- prior_all
      nobs[p] <- fit$nobs
    } else {
      weight <- both$prior[a, b, ]
      nobs[p] <- both$count[a, b]
    }
    # NA codes give NA cells, which tabulate() leaves out.
    cell <- (codes[[a]] - 1L) * m[b] + codes[[b]]
    o <- matrix(weighted_tabulate(cell, m[a] * m[b], w), m[a], m[b],
                byrow = TRUE,
                dimnames = stats::setNames(design$levels[c(a, b)],
                                           items[c(a, b)]))
    if (is.null(fit$weights)) {
      # Numbers of people, as whole numbers.
      storage.mode(o) <- "integer"
    }
    e <- crossprod(fit$probs[[a]], weight * fit$probs[[b]])
    dimnames(e) <- dimnames(o)
    observed[[p]] <- o
    expected[[p]] <- e
    chi2[p] <- pearson_chi2(o, e)
  }
  df <- (m[pairs[1L, ]] - 1) * (m[pairs[2L, ]] - 1)
  bvr <- chi2 / df
  table <- data.frame(item1 = items[pairs[1L, ]], item2 = items[pairs[2L, ]],
                      bvr = bvr, chi2 = chi2, df = df, nobs = nobs)
  labels <- paste(table$item1, table$item2, sep = ":")
  names(observed) <- labels
  names(expected) <- labels
  bvr_matrix <- matrix(NA_real_, n_item, n_item,
                       dimnames = list(items, items))
  bvr_matrix[t(pairs)] <- bvr
  bvr_matrix[t(pairs[2:1, , drop = FALSE])] <- bvr
  structure(list(table = table, matrix = bvr_matrix, observed = observed,
                 expected = expected, nclass = fit$nclass),
            class = "lca_bvr")
}

# For every pair of items, the number of rows that answered both
# (`count`, item by item) and the sums of those rows' prior class
# probabilities (`prior`, item by item by class). Taken in blocks of rows,
# so that no n-by-items matrix of doubles is held at once.
answered_both <- function(codes, prior, w = NULL, block = 65536L) {
  n_item <- ncol(codes)
  nclass <- ncol(prior)
  count <- matrix(0, n_item, n_item)
  sums <- array(0, c(n_item, n_item, nclass))
  for (first in seq(1L, nrow(codes), by = block)) {
    rows <- first:min(nrow(codes), first + block - 1L)
    answered <- !is.na(codes[rows, , drop = FALSE])
    storage.mode(answered) <- "double"
    weighted <- if (is.null(w)) answered else answered * w[rows]
    count <- count + crossprod(answered, weighted)
    for (k in seq_len(nclass)) {
      sums[, , k] <- sums[, , k] + crossprod(answered, weighted * prior[rows, k])
    }
  }
  list(count = count, prior = sums)
}

# tabulate(), each entry counted w times (NA entries left out).
weighted_tabulate <- function(x, nbins, w = NULL) {
  if (is.null(w)) {
    return(tabulate(x, nbins))
  }
  known <- !is.na(x)
  sums <- rowsum(w[known], x[known])
  out <- numeric(nbins)
  out[as.integer(rownames(sums))] <- sums
  out
}

# The pairs of items as a 2-row matrix: (1, 2), (1, 3), ..., (2, 3), ...
item_pairs <- function(n_item) {
  both <- which(upper.tri(diag(n_item)), arr.ind = TRUE)
  t(both[order(both[, 1L], both[, 2L]), , drop = FALSE])
}

# Pearson's chi-squared of a table against its expected counts. A cell the
# model rules out adds nothing when it is empty (0/0 would be NaN) and
# makes the statistic infinite when it is not.
pearson_chi2 <- function(observed, expected) {
  possible <- expected > 0
  if (any(observed[!possible] > 0)) {
    return(Inf)
  }
  sum((observed[possible] - expected[possible])^2 / expected[possible])
}

#' @rdname lca_bvr
#' @export
print.lca_bvr <- function(x, n = 10, digits = 3, ...) {
  table <- x$table[order(-x$table$bvr), , drop = FALSE]
  cat(sprintf("Bivariate residuals of the %d-class model: Pearson chi-squared of each\npair's two-way table against the model's, divided by its df\n",
              x$nclass))
  if (nrow(table) > n) {
    cat(sprintf("The %d largest of %d pairs:\n", n, nrow(table)))
    table <- table[seq_len(n), , drop = FALSE]
  }
  print(table, digits = digits, row.names = FALSE)
  large <- sum(x$table$bvr > stats::qchisq(0.95, 1))
  cat(sprintf("\n%d of %d pairs above 3.84, the 5%% point of chi-squared on 1 df.\n",
              large, nrow(x$table)))
  cat("A large value means two items are more related than the classes explain:\na class may be missing, or the two items depend on each other beyond the\nclasses. The values are a guide, not exact chi-squared tests.\n")
  invisible(x)
}
