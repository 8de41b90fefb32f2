# Reading a formula and a data frame into the design of a fit: the items'
# answers with their labels, the rows kept, and the covariates' design
# matrix with what predict() needs to build it for new data.

# Reads the formula and the data into everything a fit needs: outcome
# codes (`responses`, as design_responses() describes them) with their
# labels, the design matrix, and what predict() needs to
# build a design matrix for new data. With `codes = FALSE` the answers
# themselves come in place of the codes, for lca() to lay out as it needs.
lca_design <- function(formula, data, na.rm = FALSE, codes = TRUE) {
  items <- formula_items(formula)
  check_data_frame(data, "data")
  if (nrow(data) == 0L) {
    abort_data("{.arg data} has no rows.")
  }
  env <- environment(formula)
  answers <- lapply(items, function(item) {
    value <- tryCatch(eval(item, data, env), error = function(e) {
      name <- deparse1(item)
      abort_input("{.arg formula} names the item {.arg {name}}, which {.arg data} lacks.")
    })
    if (is.matrix(value) || length(value) != nrow(data)) {
      name <- deparse1(item)
      abort_input("item {.arg {name}} must be a column of {.arg data} with one answer per row.")
    }
    value
  })
  names(answers) <- vapply(items, deparse1, "")
  answers <- labelled_items(answers)
  if (anyDuplicated(names(answers))) {
    abort_input("{.arg formula} names an item twice.")
  }
  answers <- blank_as_missing(answers)

  rhs <- stats::delete.response(stats::terms(formula, data = data))
  frame <- covariate_frame(rhs, data)

  keep <- stats::complete.cases(frame)
  if (any(!keep)) {
    ndrop <- sum(!keep)
    inform_quillon("Dropped {ndrop} row(s) with a missing covariate.",
                   kind = "dropped_rows")
  }
  answered <- if (any(vapply(answers, anyNA, NA))) {
    Reduce(`+`, lapply(answers, function(x) !is.na(x)))
  } else {
    length(answers)
  }
  if (na.rm) {
    dropped <- keep & answered < length(answers)
    if (any(dropped)) {
      ndrop <- sum(dropped)
      inform_quillon("Dropped {ndrop} row(s) with a missing answer ({.code na.rm = TRUE}).",
                     kind = "dropped_rows")
    }
    keep <- keep & !dropped
  } else {
    dropped <- keep & answered == 0L
    if (any(dropped)) {
      ndrop <- sum(dropped)
      inform_quillon("Dropped {ndrop} row(s) without any answer.",
                     kind = "dropped_rows")
    }
    keep <- keep & !dropped
  }
  if (!any(keep)) {
    abort_data("{.arg data} has no row left to fit after dropping incomplete rows.")
  }

  all_kept <- all(keep)
  if (!all_kept) {
    answers <- lapply(answers, function(x) x[keep])
    frame <- frame[keep, , drop = FALSE]
  }
  levels <- answer_levels(answers)
  covariates <- covariate_design(rhs, frame)
  features <- covariates$features
  scaling <- covariates$scaling
  list(items = names(answers), nobs = length(answers[[1L]]),
       keep = if (!all_kept) keep,
       responses = if (codes) compact_responses(answers, levels)$responses,
       answers = if (!codes) answers, levels = levels,
       n_outcomes = lengths(levels, use.names = FALSE),
       features = unname_rows(features), scaling = scaling, terms = rhs,
       xlevels = stats::.getXlevels(rhs, frame),
       contrasts = attr(features, "contrasts"),
       covariates = kept_columns(data, keep, all_kept,
                                 intersect(all.vars(rhs), names(data))),
       rows = row_labels(data, keep, all_kept))
}

# The covariates of the right-hand side `rhs` (terms, intercept kept), NA
# kept for the caller to drop.
covariate_frame <- function(rhs, data) {
  if (attr(rhs, "intercept") == 0L) {
    abort_input("{.arg formula} must keep the intercept on the right-hand side.")
  }
  tryCatch(
    stats::model.frame(rhs, data, na.action = stats::na.pass),
    error = function(e) {
      reason <- conditionMessage(e)
      abort_input("{.arg formula} has covariates that cannot be read from {.arg data}: {reason}")
    })
}

# The design matrix of the rows of `frame` kept, with the scaling the
# fitters work in; refuses covariates whose coefficients cannot be
# estimated.
covariate_design <- function(rhs, frame) {
  check_covariates(frame)
  features <- stats::model.matrix(rhs, frame)
  scaling <- feature_scaling(features)
  # Judged on the standardised columns, so that a covariate far from 0
  # (a time stamp, age + 1e9) is not mistaken for a multiple of the
  # intercept.
  if (ncol(features) > 1L &&
      qr(scale_features(features, scaling))$rank < ncol(features)) {
    abort_data("{.arg formula} has covariates that are collinear (or constant), so their coefficients cannot be estimated.")
  }
  list(features = features, scaling = scaling)
}

# The row names of the observations used: none when the data's are the
# automatic 1..n and every row is used, since they would only repeat the
# row numbers (a million of them is a million strings).
row_labels <- function(data, keep, all_kept) {
  if (all_kept && .row_names_info(data) < 0L) {
    return(NULL)
  }
  rownames(data)[keep]
}

# The columns `vars` of the rows of `data` kept; when every row is kept,
# without indexing the rows (which for a million rows costs a check of a
# million row names).
kept_columns <- function(data, keep, all_kept, vars) {
  if (all_kept) data[, vars, drop = FALSE] else data[keep, vars, drop = FALSE]
}

unname_rows <- function(x) {
  rownames(x) <- NULL
  x
}

# The item expressions of `cbind(A, B, ...) ~ rhs`.
formula_items <- function(formula) {
  shape <- "a formula with the items on the left as cbind(item1, item2, ...), e.g. cbind(A, B, C, D) ~ 1"
  if (!inherits(formula, "formula")) {
    refuse("formula", shape, formula)
  }
  lhs <- if (length(formula) == 3L) formula[[2L]]
  if (!is.call(lhs) || !identical(lhs[[1L]], as.name("cbind"))) {
    abort_input("{.arg formula} must be {shape}.")
  }
  items <- as.list(lhs)[-1L]
  if (length(items) < 2L) {
    abort_input("{.arg formula} must name at least two items inside cbind().")
  }
  items
}

# The design stage of lca(): the formula and data read into a design
# (lca_design()), the weights (`weight_quos`, the quosures of `freq`,
# `weights`, `cluster` and `strata`, by name; those left out are NULL) read
# in `data` and kept for the rows the
# design kept, and the model refused if it has more parameters than people.
# The answers come as the fitters read them: one byte per answer, a column
# per row (see compact_responses()). Returns the `design`, the `weights`
# (NULL without any) and `is_complete`, whether every answer was given.
lca_prepare <- function(formula, data, nclass, na.rm = FALSE,
                        weight_quos = list(), se_named = NULL) {
  design <- lca_design(formula, data, na.rm, codes = FALSE)
  weight_args <- lapply(c("freq", "weights", "cluster", "strata"), function(name) {
    weight_arg(name, setting_or(weight_quos[[name]], rlang::quo(NULL)), data)
  })
  weights <- keep_weights(do.call(read_weights, c(list(data), weight_args)),
                          if (is.null(design$keep)) TRUE else design$keep)
  design$keep <- NULL
  check_identifiable(design, nclass, weights)
  note_design_errors(se_named, weights)
  # The fitters read the codes observation by observation, one byte each,
  # and the fit keeps that very matrix: a large data set is held twice at
  # most (the data and one compact copy of its codes).
  coded <- compact_responses(design$answers, design$levels)
  design$answers <- NULL
  design$responses <- coded$responses
  list(design = design, weights = weights, is_complete = coded$is_complete)
}
