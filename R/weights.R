# Observation weights of a fit: frequency weights (`freq`), which say how
# many identical people a row stands for, or sampling weights (`weights`),
# with the survey design's clusters and strata.

# Reads the weight arguments of lca() against `data`: each as weight_arg()
# made it (NULL, a column of `data`, an expression in its columns, or a
# vector with one value per row). Returns NULL when there are none, else
# list(type = "freq" or "sampling", w, cluster, strata) over the rows of
# `data`; the values are checked here, with errors that name the argument.
read_weights <- function(data, freq, weights, cluster, strata) {
  given <- function(arg) !is.null(arg$value)
  if (given(freq) && given(weights)) {
    abort_input("Give either {.arg freq} (frequency weights: counts of identical people) or {.arg weights} (sampling weights), not both.")
  }
  for (arg in list(cluster, strata)) {
    if (given(arg) && !given(weights)) {
      name <- arg$name
      abort_input("{.arg {name}} describes a survey design and needs sampling weights in {.arg weights}.")
    }
  }
  if (!given(freq) && !given(weights)) {
    return(NULL)
  }
  n <- nrow(data)
  type <- if (given(freq)) "freq" else "sampling"
  arg <- if (given(freq)) freq else weights
  w <- weight_values(arg, data, n)
  if (type == "freq" && any(w != round(w))) {
    abort_input("{.arg freq} must hold whole numbers (counts of people); use {.arg weights} for sampling weights.")
  }
  # Beyond 2^53 a count of people is no longer an exact whole number, and
  # near the largest double the total and the log-likelihood overflow.
  if (type == "freq" && sum(w) > 2^53) {
    total <- format(sum(w), digits = 3)
    abort_input("{.arg freq} counts {total} people in all, more than 2^53, beyond which counts are not exact in double precision (and near 1e308 the log-likelihood overflows). Divide the counts by a common factor (the estimates depend only on their proportions; standard errors and tests then describe that smaller sample).")
  }
  design_ids <- function(arg) {
    if (!given(arg)) {
      return(NULL)
    }
    ids <- column_or_vector(arg, data, n)
    if (anyNA(ids)) {
      name <- arg$name
      abort_input("{.arg {name}} has missing values; every row needs one.")
    }
    ids
  }
  list(type = type, w = w, cluster = design_ids(cluster),
       strata = design_ids(strata))
}

# One argument of read_weights() as `list(name, expr, value)` from its
# quosure (rlang::enquo() of what the caller wrote): evaluated in `data`
# first and then where the caller wrote it, as lm() reads its `weights`, so
# that a column name, an expression in the columns (`2 * Freq`,
# `w / mean(w)`) and a vector of the caller's all work. `value` is NULL when
# the argument was not given.
weight_arg <- function(name, quo, data) {
  expr <- rlang::quo_get_expr(quo)
  if (is.null(expr)) {
    return(list(name = name, value = NULL))
  }
  value <- tryCatch(rlang::eval_tidy(quo, data), error = function(e) {
    what <- deparse1(expr)
    reason <- conditionMessage(e)
    abort_input(c("{.arg {name}} must be a column of {.arg data}, an expression in its columns or a vector with one value per row; {.code {what}} could not be evaluated.",
                  "x" = "{reason}"))
  })
  list(name = name, value = value, expr = expr)
}

column_or_vector <- function(arg, data, n) {
  value <- arg$value
  name <- arg$name
  if (is.data.frame(value) || is.matrix(value) || is.list(value) ||
      length(value) != n) {
    abort_input("{.arg {name}} must have one value per row of {.arg data} ({n}), not {length(value)}.")
  }
  value
}

weight_values <- function(arg, data, n) {
  value <- column_or_vector(arg, data, n)
  name <- arg$name
  if (!is.numeric(value) || is.factor(value)) {
    abort_input("{.arg {name}} must be numeric.")
  }
  value <- as.double(value)
  if (anyNA(value) || any(!is.finite(value)) || any(value < 0)) {
    abort_input("{.arg {name}} must be finite and non-negative: it has {bad_weight(value)}.")
  }
  if (!any(value > 0)) {
    abort_data("Every row has weight 0 in {.arg {name}}: there is nothing to fit.")
  }
  # Sampling weights are divided by the largest before they are summed (see
  # rescale_sampling()); a positive weight that this turns into 0 is more
  # than the range of doubles below the largest.
  largest <- max(value)
  if (any(value > 0 & value / largest == 0)) {
    abort_input("{.arg {name}} spans more than the range of double precision: its smallest positive weight is 0 next to the largest. Set such weights to 0 or bring them closer together.")
  }
  value
}

# Sampling weights rescaled to sum to the number of positive ones. Divided
# by the largest first: a sum of weights near the largest double (1e308)
# would overflow to Inf and every weight would become 0; after the division
# the sum is at most the number of rows.
rescale_sampling <- function(w) {
  w <- w / max(w)
  w * (sum(w > 0) / sum(w))
}

bad_weight <- function(value) {
  if (anyNA(value)) {
    "missing values"
  } else if (any(!is.finite(value))) {
    "infinite values"
  } else {
    "negative values"
  }
}

# The weights of the rows a design kept; sampling weights rescaled to sum to
# the number of rows with positive weight, so that the estimates and the
# log-likelihood do not depend on the weights' scale.
keep_weights <- function(weights, keep) {
  if (is.null(weights)) {
    return(NULL)
  }
  subset <- function(x) if (is.null(x)) NULL else x[keep]
  weights$w <- weights$w[keep]
  if (!any(weights$w > 0)) {
    abort_data("Every row left to fit has weight 0: there is nothing to fit.")
  }
  weights$cluster <- subset(weights$cluster)
  weights$strata <- subset(weights$strata)
  if (weights$type == "sampling") {
    weights$w <- rescale_sampling(weights$w)
  }
  weights
}

# The weighted mean and variance of each column of `values` over its
# observed rows of positive weight `w` (NULL: every weight 1), by column
# sums. The rows left out add exact zeros, so each sum is the one over the
# observed rows alone, taken in the same order.
weighted_moments <- function(values, w) {
  wx <- if (is.null(w)) rep(1, nrow(values)) else w
  seen <- !is.na(values) & wx > 0
  weight <- seen * wx
  total <- colSums(weight)
  x <- values
  x[!seen] <- 0
  mean <- colSums(weight * x) / total
  deviation <- x - rep(mean, each = nrow(x))
  list(mean = mean, variance = colSums(weight * deviation^2) / total)
}

# Which rows of a fit take part in it (weight above 0): a logical vector
# over the fit's rows, or NULL when every row does (no weights, or none 0).
# Native routines are given only these rows.
positive_rows <- function(fit) {
  w <- fit$weights$w
  if (is.null(w) || all(w > 0)) {
    return(NULL)
  }
  w > 0
}

# How many people a fit describes: the rows, or the sum of the frequency
# weights. Sampling weights are scaled to the number of rows with positive
# weight.
weighted_nobs <- function(weights, nrow) {
  if (is.null(weights)) {
    return(nrow)
  }
  if (weights$type == "freq") {
    return(sum(weights$w))
  }
  sum(weights$w > 0)
}

#' @importFrom stats weights
#' @export
weights.lca <- function(object, ...) {
  object$weights$w
}

# Identical rows of a fit's data (answers, and covariates when there are
# any) as one weighted pattern each, so that the fitters do each pattern's
# work once: `responses` as the fitters read them (one column per row),
# `features` one row per row (the intercept, the same in all, changes
# nothing). NULL when the patterns would not halve the
# rows, else `first` (the first row of each pattern, the patterns in the
# order of their first rows) and `group` (each row's pattern). The rows are
# grouped by the native routine, in one pass with a hash table.
row_patterns <- function(responses, features) {
  n <- ncol(responses)
  # The option is for checking that collapsing changes nothing.
  if (n < 4L || isFALSE(getOption("quillon.collapse_patterns"))) {
    return(NULL)
  }
  # A look at the first rows first: where nearly all of them differ, the
  # whole data will not halve, and the full pass is skipped.
  if (n > 4000L) {
    head <- seq_len(2000L)
    if (is.null(native_row_patterns(responses[, head, drop = FALSE],
                                    features[head, , drop = FALSE],
                                    0.9 * 2000))) {
      return(NULL)
    }
  }
  native_row_patterns(responses, features, floor(n / 2))
}

# The weights of the patterns: how many rows each stands for, or the sum of
# their weights.
pattern_weights <- function(patterns, weights) {
  n_pattern <- length(patterns$first)
  if (is.null(weights)) {
    return(as.double(tabulate(patterns$group, n_pattern)))
  }
  as.vector(rowsum(weights, patterns$group, reorder = TRUE))
}
