# Multiple-group models with continuous and count items. Full invariance
# needs nothing of its own (the regression on the group's indicators is a
# covariate model, which the mixed fitter takes); no invariance fits every
# group by lca() with the same items and puts the parts together; partial
# invariance copies a free continuous or count item per group as it copies
# a categorical one (see fit_partial()): the mixed fitter's likelihood
# skips a missing value, so copy g meets only the people of group g.

# No invariance with continuous or count items: one lca() fit per group,
# classes matched to those of the first group, and the parts put together
# as one fit.
fit_none_mixed <- function(setup) {
  formula <- setup$formula
  data <- setup$data
  settings <- setup$settings
  starts <- mixed_group_starts(settings$start, setup$groups)
  setup$settings$start <- NULL
  # The whole design, read once: its messages are said once, its checks of
  # the items made on all rows, and it is what the groups' fits are put
  # together on.
  design <- lca_design(formula, data, isTRUE(settings$na.rm), codes = FALSE,
                       continuous = settings$continuous, count = settings$count)
  kept <- if (is.null(design$keep)) rep(TRUE, nrow(data)) else design$keep
  design$keep <- NULL
  weights <- group_weights(setup, data, kept)
  fits <- fit_each_group(setup, data, kept, design, starts, mixed_group_fit)
  # With starts, every group's classes keep the order of its start's.
  if (is.null(starts)) {
    fits <- align_mixed_groups(fits, design)
  }
  # The design as a fit with these items holds it: the categorical codes
  # beside the values, and the structure of the continuous items.
  design <- mixed_prepared(design, weights)$design
  design$variances <- fits[[1L]]$fit$design$variances
  design$covariances <- fits[[1L]]$fit$design$covariances
  nclass <- setup$nclass
  group_fits <- lapply(fits, function(part) part$fit)
  # Every group counted with every answer any group gave, as for
  # categorical items alone; the continuous and count items' parameters
  # are alike in every group.
  npar <- length(fits) * (count_parameters(design$n_outcomes, nclass,
                                           ncol(design$features)) +
    continuous_parameters(group_fits[[1L]]$design, nclass))
  fit <- none_fit(fits, setup, design, weights, kept, npar)
  fit <- c(fit, group_continuous(group_fits))
  fit$structure <- group_fits[[1L]]$structure
  # Rows are not grouped into patterns, as in every fit with these items.
  positive <- if (!is.null(weights) && any(weights$w == 0)) weights$w > 0
  fit$patterns <- list(rows = if (!is.null(positive)) which(positive),
                       w = if (!is.null(weights)) weights$w[weights$w > 0],
                       weight_total = if (!is.null(weights)) sum(weights$w))
  fit
}

# One group's fit by lca() under no invariance (from `start`, when given:
# see mixed_group_starts()), as a list as group_fit() gives it: `fit`,
# `full_probs` (the categorical items' probabilities over every answer of
# any group), `rows` (positions in `data` of its fitted rows), `boundary`
# (whether the group lacks an answer other groups gave), and the fit's
# `share`, `posterior`, `prior`, `loglik` and `weights`.
mixed_group_fit <- function(formula, data, rows, g, setup, seed, design,
                            first, start = NULL) {
  nclass <- setup$nclass
  if (length(rows) < 2L) {
    abort_data("Group {.val {g}} has {length(rows)} person{?s}: under {.code invariance = \"none\"} a continuous or count item's mean, variance or rate is not identified there. Merge the group with a similar one, leave it out, or use {.code invariance = \"full\"}.")
  }
  sub <- data[rows, , drop = FALSE]
  # Row names that say where each row came from, whatever the data's own.
  rownames(sub) <- as.character(rows)
  levels <- design$levels
  lacking <- unlist(lapply(design$items, function(item) {
    answer <- eval(str2lang(item), sub, environment(formula))
    seen <- unique(as.character(answer[!is.na(answer)]))
    absent <- setdiff(levels[[item]], seen)
    if (length(absent) > 0L) sprintf("%s (%s)", item, paste(absent, collapse = ", "))
  }))
  warn_lacking_answers(g, lacking)
  if (!is.null(start)) {
    start <- group_mixed_start(start, sub, formula, levels)
  }
  w <- lapply(setup$weights, function(x) if (!is.null(x)) x[rows])
  fit <- group_lca(formula, sub, nclass, setup, start, seed, w, g, first)
  fit$call <- NULL
  full_probs <- full_group_probs(fit, design, nclass)
  fitted_rows <- if (is.null(fit$design$rows)) rows
                 else as.integer(fit$design$rows)
  list(fit = fit, share = fit$share, full_probs = full_probs,
       posterior = fit$posterior, prior = fit$prior, loglik = fit$loglik,
       rows = fitted_rows, weights = fit$weights,
       boundary = length(lacking) > 0L)
}

# Matches every group's classes to those of the first group by the least
# total distance between their profiles (answer probabilities, and means,
# standard deviations and rates in units of the item's own spread over all
# groups), and puts each group's fit in that order.
align_mixed_groups <- function(fits, design) {
  if (fits[[1L]]$fit$nclass == 1L) {
    return(fits)
  }
  spread <- if (ncol(design$values) > 0L) {
    apply(design$values, 2L, stats::sd, na.rm = TRUE)
  }
  level <- if (!is.null(design$counts)) {
    pmax(colMeans(design$counts, na.rm = TRUE), .Machine$double.eps)
  }
  profile <- function(part) {
    fit <- part$fit
    cbind(do.call(cbind, unname(part$full_probs)),
          if (!is.null(spread)) sweep(fit$means, 2L, spread, "/"),
          if (!is.null(spread)) sweep(sqrt(fit$variances), 2L, spread, "/"),
          if (!is.null(level)) sweep(fit$rates, 2L, level, "/"))
  }
  reference <- profile(fits[[1L]])
  for (h in seq_along(fits)[-1L]) {
    own <- profile(fits[[h]])
    cost <- outer(seq_len(nrow(reference)), seq_len(nrow(own)),
                  Vectorize(function(i, j) sum(abs(reference[i, ] - own[j, ]))))
    fits[[h]] <- permute_group(fits[[h]], assign_classes(cost))
  }
  fits
}

# The continuous and count items' estimates of the groups' fits, each a list
# by group of matrices (a row per class, a column per item):
# `group_means`, `group_variances` and `group_rates`, NULL where the fits
# have no such items.
group_continuous <- function(group_fits) {
  take <- function(part) {
    if (is.null(group_fits[[1L]][[part]]) ||
        ncol(group_fits[[1L]][[part]]) == 0L) {
      return(NULL)
    }
    lapply(group_fits, function(fit) fit[[part]])
  }
  list(group_means = take("means"), group_variances = take("variances"),
       group_rates = take("rates"))
}

# The continuous and count estimates by group of a partial fit, as under no
# invariance: a free item's from its group's copy, a shared item's alike in
# every group; the items in the formula's order `items`.
partial_continuous <- function(fit, copies, groups, items) {
  take <- function(part) {
    estimates <- fit[[part]]
    if (is.null(estimates) || ncol(estimates) == 0L) {
      return(NULL)
    }
    copied <- copies[copies$copy %in% colnames(estimates), , drop = FALSE]
    lapply(stats::setNames(groups, groups), function(g) {
      own <- copied[copied$group == g, , drop = FALSE]
      columns <- colnames(estimates)
      columns[match(own$copy, columns)] <- own$item
      keep <- !colnames(estimates) %in% copies$copy |
        colnames(estimates) %in% own$copy
      m <- estimates[, keep, drop = FALSE]
      colnames(m) <- columns[keep]
      m[, intersect(items, colnames(m)), drop = FALSE]
    })
  }
  list(group_means = take("means"), group_variances = take("variances"),
       group_rates = take("rates"))
}

# The copies of free continuous or count items, a row per item and group as
# free_copies() makes for categorical ones. A group needs two different
# values of a free continuous item (for its mean and variance there) and a
# count above 0 of a free count item (for a rate above 0), or is refused.
continuous_copies <- function(design, free, labels, groups, taken,
                              kind) {
  if (length(free) == 0L) {
    return(NULL)
  }
  copies <- expand.grid(group = groups, item = free, stringsAsFactors = FALSE)
  copies <- copies[, c("item", "group")]
  base <- make.names(paste(copies$item, copies$group, sep = "_"))
  copies$copy <- make.unique(c(taken, base))[-seq_along(taken)]
  values <- if (kind == "continuous") design$values else design$counts
  for (j in seq_len(nrow(copies))) {
    x <- values[labels == copies$group[j], copies$item[j]]
    x <- x[!is.na(x)]
    g <- copies$group[j]
    item <- copies$item[j]
    if (kind == "continuous" && length(unique(x)) < 2L) {
      abort_data("Group {.val {g}} has fewer than two different values of the continuous item {.field {item}}: with its means and variances free by group they are not identified there. Leave {.field {item}} out of {.arg invariance}, or the group out of the data.")
    }
    if (kind == "count" && !any(x > 0)) {
      abort_data("Group {.val {g}} has no count above 0 of the count item {.field {item}}: with its rates free by group they would be 0 there, on the edge of the parameter space. Leave {.field {item}} out of {.arg invariance}, or the group out of the data.")
    }
  }
  copies$seen <- NA_integer_
  copies$fitted <- TRUE
  copies$absent <- 0L
  copies$kind <- kind
  copies
}

# The start of every group under no invariance, named by the groups, from
# lca()'s `start`: NULL without one; a multiple-group fit's group fits;
# a list of starts named by the groups; or one start (a fit or a list of
# parts) for every group.
mixed_group_starts <- function(start, groups) {
  if (is.null(start)) {
    return(NULL)
  }
  if (inherits(start, "lca_group")) {
    if (is.null(start$group_fits) || !setequal(names(start$group_fits), groups)) {
      abort_input("{.arg start} is a multiple-group fit without a fit of each of these groups ({.code invariance = \"none\"} over the same groups).")
    }
    return(start$group_fits[groups])
  }
  if (is.list(start) && !inherits(start, "lca") && length(start) > 0L &&
      setequal(names(start), groups)) {
    return(start[groups])
  }
  stats::setNames(rep(list(start), length(groups)), groups)
}

# A group's start as lca() takes it: the parts of a start, the categorical
# probabilities kept on the answers the group gave (each class's
# renormalised), as the group's own fit knows only those.
group_mixed_start <- function(start, sub, formula, levels) {
  if (inherits(start, "lca")) {
    start <- Filter(Negate(is.null),
                    list(probs = start$probs, means = start$means,
                         variances = start$variances,
                         covariances = start$covariances,
                         rates = start$rates))
  }
  if (!is.list(start) || !is.list(start$probs)) {
    return(start)
  }
  start$probs <- lapply(stats::setNames(names(start$probs), names(start$probs)),
                        function(item) {
    p <- start$probs[[item]]
    answers <- if (is.matrix(p) && !is.null(colnames(p))) colnames(p)
               else levels[[item]]
    if (!is.matrix(p) || length(answers) != ncol(p) || is.null(levels[[item]])) {
      return(p)
    }
    answer <- eval(str2lang(item), sub, environment(formula))
    seen <- answers %in% as.character(answer[!is.na(answer)])
    p <- p[, seen, drop = FALSE]
    total <- rowSums(p)
    p <- p / total
    p[total == 0, ] <- 1 / ncol(p)
    p
  })
  start
}
