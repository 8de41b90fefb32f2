# Reading a formula and a data frame into the design of a fit: the items'
# answers with their labels, the rows kept, and the covariates' design
# matrix with what predict() needs to build it for new data.

# Reads the formula and the data into everything a fit needs: outcome
# codes (`responses`, as design_responses() describes them) with their
# labels, the design matrix, and what predict() needs to
# build a design matrix for new data. With `codes = FALSE` the answers
# themselves come in place of the codes, for lca() to lay out as it needs.
# `continuous` (lca()'s argument: NULL, TRUE or item names) sets items
# apart as continuous: they keep their numbers (`values`, a column per item,
# NA for missing) and take no part in `items`, `levels` and `n_outcomes`,
# which describe the categorical items alone (see mixed_design()); `count`
# likewise sets count items apart (`count`, their names, and `counts`, a
# column per item), with `values` then present even without a column.
lca_design <- function(formula, data, na.rm = FALSE, codes = TRUE,
                       continuous = NULL, count = NULL) {
  items <- formula_items(formula)
  check_data_frame(data, "data")
  n_row <- nrow(data)
  if (n_row == 0L) {
    abort_data("{.arg data} has no rows.")
  }
  env <- environment(formula)
  # The items are read under one tryCatch(), not one each: `failed` is the
  # item being read when an error stops it. The items read before it are
  # checked first, so that the first faulty item is the one named.
  answers <- vector("list", length(items))
  failed <- 0L
  tryCatch({
    for (j in seq_along(items)) {
      failed <- j
      answers[j] <- list(eval(items[[j]], data, env))
    }
    failed <- 0L
  }, error = function(e) NULL)
  n_read <- if (failed == 0L) length(items) else failed - 1L
  for (j in seq_len(n_read)) {
    value <- answers[[j]]
    if (is.matrix(value) || length(value) != n_row) {
      name <- deparse1(items[[j]])
      abort_input("item {.arg {name}} must be a column of {.arg data} with one answer per row.")
    }
  }
  if (failed > 0L) {
    name <- deparse1(items[[failed]])
    abort_input("{.arg formula} names the item {.arg {name}}, which {.arg data} lacks.")
  }
  names(answers) <- vapply(items, deparse1, "")
  if (anyDuplicated(names(answers))) {
    abort_input("{.arg formula} names an item twice.")
  }
  continuous <- continuous_items(continuous, names(answers))
  count <- count_items(count, names(answers), continuous)
  values <- check_continuous_values(answers[continuous])
  counts <- check_count_values(answers[count])
  answers <- answers[setdiff(names(answers), c(continuous, count))]
  answers <- blank_as_missing(labelled_items(answers))

  rhs <- stats::delete.response(stats::terms(formula, data = data))
  frame <- covariate_frame(rhs, data)

  # `keep` stays NULL while every row is kept, so that a million rows make
  # no logical masks when nothing is dropped.
  keep <- if (ncol(frame) > 0L) stats::complete.cases(frame)
  if (!is.null(keep) && all(keep)) {
    keep <- NULL
  }
  if (!is.null(keep)) {
    ndrop <- sum(!keep)
    inform_quillon("Dropped {ndrop} row(s) with a missing covariate.",
                   kind = "dropped_rows")
  }
  # NULL when every answer was given.
  answered <- answer_counts(c(answers, values, counts))
  if (!is.null(answered)) {
    dropped <- if (na.rm) answered < length(answers) + length(values) +
                                     length(counts)
               else answered == 0L
    rm(answered)
    if (!is.null(keep)) {
      dropped <- keep & dropped
    }
    if (any(dropped)) {
      ndrop <- sum(dropped)
      if (na.rm) {
        inform_quillon("Dropped {ndrop} row(s) with a missing answer ({.code na.rm = TRUE}).",
                       kind = "dropped_rows")
      } else {
        inform_quillon("Dropped {ndrop} row(s) without any answer.",
                       kind = "dropped_rows")
      }
      keep <- if (is.null(keep)) !dropped else keep & !dropped
    }
    rm(dropped)
  }
  if (!is.null(keep) && !any(keep)) {
    abort_data("{.arg data} has no row left to fit after dropping incomplete rows.")
  }

  all_kept <- is.null(keep)
  if (all_kept) {
    keep <- TRUE
  } else {
    answers <- lapply(answers, function(x) x[keep])
    values <- lapply(values, function(x) x[keep])
    counts <- lapply(counts, function(x) x[keep])
    frame <- frame[keep, , drop = FALSE]
  }
  levels <- answer_levels(answers)
  covariates <- covariate_design(rhs, frame)
  features <- covariates$features
  scaling <- covariates$scaling
  design <- list(items = names(answers),
                 nobs = length(c(answers, values, counts)[[1L]]),
       keep = if (!all_kept) keep,
       responses = if (codes) compact_responses(answers, levels)$responses,
       answers = if (!codes) answers, levels = levels,
       n_outcomes = lengths(levels, use.names = FALSE),
       features = unname_rows(features), scaling = scaling, terms = rhs,
       xlevels = if (ncol(frame) > 0L) stats::.getXlevels(rhs, frame),
       contrasts = attr(features, "contrasts"),
       covariates = kept_columns(data, keep, all_kept,
                                 intersect(all.vars(rhs), names(data))),
       rows = row_labels(data, keep, all_kept))
  # With count items the normal ones may be none: `values` then has no
  # column, so that every fit with either kind reads the same fields.
  if (length(continuous) > 0L || length(count) > 0L) {
    design$continuous <- continuous
    design$values <- if (length(continuous) > 0L) continuous_matrix(values)
                     else matrix(0, design$nobs, 0L)
  }
  if (length(count) > 0L) {
    design$count <- count
    design$counts <- count_matrix(counts)
  }
  design
}

# The covariates of the right-hand side `rhs` (terms, intercept kept), NA
# kept for the caller to drop.
covariate_frame <- function(rhs, data) {
  if (attr(rhs, "intercept") == 0L) {
    abort_input("{.arg formula} must keep the intercept on the right-hand side.")
  }
  # Without covariates (`~ 1`) the frame has no column: made here, without
  # model.frame(), which costs more than the rest of a small fit's reading.
  if (length(attr(rhs, "variables")) == 1L) {
    return(structure(list(), names = character(0),
                     row.names = .set_row_names(nrow(data)),
                     class = "data.frame"))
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
  features <- if (length(attr(rhs, "term.labels")) == 0L) {
    intercept_only(nrow(frame))
  } else {
    stats::model.matrix(rhs, frame)
  }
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

# The design matrix of the model without covariates, as model.matrix()
# makes it for `~ 1` but without its n row names (which lca_design() drops
# anyway): a column of ones named "(Intercept)".
intercept_only <- function(n) {
  features <- matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)"))
  attr(features, "assign") <- 0L
  features
}

# How many items each row of `answers` answered (NA is no answer, as
# is.na() says), or NULL when every answer was given. Plain vectors and
# factors are counted natively, without a logical vector per item; answers
# of other classes, whose is.na() may be their own, by is.na().
answer_counts <- function(answers) {
  plain <- vapply(answers, function(x) {
    (is.factor(x) || !is.object(x)) &&
      typeof(x) %in% c("integer", "logical", "double", "character")
  }, NA)
  if (all(plain)) {
    return(native_answer_counts(unname(answers)))
  }
  if (!any(vapply(answers, anyNA, NA))) {
    return(NULL)
  }
  Reduce(`+`, lapply(answers, function(x) !is.na(x)))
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
                        weight_quos = list(), se_named = NULL,
                        continuous = NULL, variances = "equal",
                        count = NULL, covariances = "zero") {
  design <- lca_design(formula, data, na.rm, codes = FALSE,
                       continuous = continuous, count = count)
  design$variances <- if (!is.null(design$continuous)) variances
  design$covariances <- if (!is.null(design$continuous)) covariances
  weight_args <- lapply(c("freq", "weights", "cluster", "strata"), function(name) {
    weight_arg(name, setting_or(weight_quos[[name]], rlang::quo(NULL)), data)
  })
  weights <- keep_weights(do.call(read_weights, c(list(data), weight_args)),
                          if (is.null(design$keep)) TRUE else design$keep)
  design$keep <- NULL
  check_identifiable(design, nclass, weights)
  note_design_errors(se_named, weights)
  if (!is.null(design$continuous)) {
    return(mixed_prepared(design, weights))
  }
  # The fitters read the codes observation by observation, one byte each,
  # and the fit keeps that very matrix: a large data set is held twice at
  # most (the data and one compact copy of its codes).
  coded <- compact_responses(design$answers, design$levels)
  design$answers <- NULL
  design$responses <- coded$responses
  list(design = design, weights = weights, is_complete = coded$is_complete)
}
