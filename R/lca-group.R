# Multiple-group latent class models: the same classes fitted in several
# known groups of people (countries, schools, men and women), with the
# answer probabilities equal across the groups (full measurement
# invariance), free by group (none) or free for some items only (partial).
# All are fitted through lca() itself: full invariance is the latent class
# regression on the group's indicators, partial invariance the same with
# one copy per group of each free item, no invariance one fit per group
# with the classes then matched across groups.

#' Multiple-group latent class models
#'
#' `lca(formula, data, nclass, group = g)` fits one latent class model in
#' every group of people that the column `g` of `data` names, with
#' \describe{
#'   \item{`invariance = "full"` (the default)}{the answer probabilities
#'     equal across groups and the class shares free by group: measurement
#'     invariance. This model is exactly the latent class regression on the
#'     group's indicators (saturated in the group), and is fitted as such:
#'     the formula's covariates plus the group as a factor. The covariates
#'     then shift the shares within every group; a covariate constant within
#'     each group (a group-level covariate) is absorbed by the group's own
#'     shares and refused.}
#'   \item{`invariance = "none"`}{everything free by group: one latent class
#'     model per group, class shares, answer probabilities and covariate
#'     effects alike. Its log-likelihood is the sum of the groups' (each
#'     group is fitted by `lca()` with the same settings); the number of
#'     parameters is the sum of the groups' too, each counted with every
#'     answer any group gave.}
#' }
#' \describe{
#'   \item{`invariance = c("C", "E")`, names of items}{partial invariance:
#'     the answer probabilities of the items named (as the formula writes
#'     them) free by group, those of the other items and the covariate
#'     effects equal across groups, the class shares by group as under
#'     `"full"`. A person's likelihood skips the answers they did not give,
#'     so an item free by group is the same model as one copy of the item
#'     per group, copy g holding the answers of the people of group g and
#'     missing for everyone else; the model is fitted as such, by one call
#'     of `lca()` on the shared items and the copies with the group as a
#'     factor. The copies are named `item_group` (made unique among the
#'     data's columns); `summary()` and `coef()` show the fit under these
#'     names, `print()`, `tidy()` and `group_probs` by item and group. The
#'     parameters are counted as under `"none"`, with every answer any
#'     group gave, so that full, partial and no invariance nest.}
#' }
#'
#' @section Class labels across groups:
#' Under `"none"` every group's classes are numbered by lca()'s rule (by
#' decreasing share) and then matched to those of a reference group, the
#' first group (in the order of the levels of the group factor, or of its
#' sorted values) that has more than one person: class j of every group is
#' the class whose answer probabilities are closest to those of class j of
#' the reference group. Closest means the assignment of classes to classes
#' with the least total distance (the Hungarian method), the distance
#' between two classes being the sum over items and answers of the absolute
#' differences of their answer probabilities. The class numbers of the
#' groups are then comparable, as far as the classes themselves are; look at
#' the probabilities by group before comparing shares across groups. With
#' `start` (under `"none"`: one start for every group, an earlier fit of
#' the same items or a list like its `probs`; a list of such starts named
#' by the groups; or a multiple-group fit, whose probabilities by group
#' start each group), the first repetition of each group starts there, on
#' the answers that group gave, and every group's classes keep the order of
#' its start's classes instead of being matched to the reference group's.
#'
#' @section Seeds:
#' The seed (the one given, or one drawn from R's generator) is used as it
#' is for the one fit of `"full"` or of partial invariance. Under `"none"` group g (in the order of
#' the levels) is fitted with the g-th of as many seeds drawn from that
#' seed, so a group's fit does not depend on the number of threads, and the
#' whole is reproduced by the same seed.
#'
#' Without `start`, full and partial invariance take as their first start
#' the answer probabilities of the model without the group (fitted by
#' [lca()] with the same settings, seed and weights): the regression on
#' the group's indicators has maxima of its own, such as a class nearly
#' empty in one group, that random starts alone find less often. The
#' classes are then numbered by decreasing share, as without a start.
#'
#' @section Data:
#' Rows with a missing group are dropped with a message (class
#' `quillon_message_dropped_rows`), as rows without any answer are. A
#' factor's unused levels are not groups. Frequency weights (`freq`) and
#' sampling weights (`weights`, with `cluster` and `strata`) are taken as
#' by [lca()]; under `"none"` each group's fit takes its rows' weights.
#' Sampling weights are rescaled by each group's fit to that group's number
#' of rows; the log-likelihood of `"none"` is put back on the scale of the
#' weights rescaled over all groups, the scale of `"full"`, so that the two
#' compare. Under `"none"` the standard errors of a group's estimates are
#' those of that group's own fit (design-based within the group with
#' sampling weights).
#'
#' Under `"none"`, a group whose people never gave an answer that other
#' groups gave has that answer's probability at 0 in every class: on the
#' boundary of the parameter space, with no standard error, and the
#' chi-squared reference of the likelihood ratio test against `"full"` is
#' doubtful there; a warning (class `quillon_warning_identification`) says
#' so. A group in which an item has a single answer is fitted without that
#' item, whose probabilities there are 1 for that answer in every class. A
#' group of one person identifies nothing under `"none"`: its
#' log-likelihood is 0 whatever its parameters (any that give that person's
#' answers probability 1); it is kept with equal shares, a warning says so,
#' and merging it with a similar group, dropping it or `"full"` are the
#' ways out.
#'
#' Under partial invariance the same holds of the items free by group: an
#' answer of a free item that a group never gave has probability 0 there
#' (warned, class `quillon_warning_identification`), an item a group
#' answered alike probability 1, and a group that never answered a free
#' item is refused (`quillon_error_data`). With `na.rm = TRUE` the rows
#' with a missing answer are dropped before the copies are made. `start`
#' is not available with partial invariance.
#'
#' @section Continuous and count items:
#' With `continuous` and `count` (see [lca()]) every level of invariance
#' takes these items too.
#' \describe{
#'   \item{`"full"`}{every item's parameters (answer probabilities, means,
#'     variances, covariances, rates) equal across groups, the class shares
#'     by group: lca()'s regression on the group's indicators with these
#'     items. Its starts are drawn from the data, the first from `start`
#'     when given (as lca() takes it for these items). Its standard errors
#'     are those of such a fit with
#'     covariates, and `se$group_share` holds the shares' by group.}
#'   \item{`"none"`}{every group fitted by lca() with the same items and
#'     settings, a group of two people at least. The classes are matched to
#'     those of the first group by the least total distance between their
#'     profiles: the answer probabilities, and the means, standard
#'     deviations and rates in units of the item's spread over all groups
#'     (its standard deviation, its mean count). With `start` (one start
#'     for every group, as lca() takes it for these items; a list of such
#'     starts named by the groups; or such a multiple-group fit, whose fit
#'     of each group starts it), the first repetition of each group starts
#'     there, its answer probabilities on the answers the group gave, and
#'     every group's classes keep the order of its start's.}
#'   \item{partial invariance}{a free continuous item has its class means
#'     and variances free by group (with `variances = "equal"` one variance
#'     per group, shared by its classes), a free count item its rates. They
#'     are fitted as copies, as categorical items are: a missing value
#'     leaves a person's likelihood. A group with fewer than two different
#'     values of a free continuous item, or no count above 0 of a free count
#'     item, is refused (`quillon_error_data`). With `covariances =
#'     "equal"` or `"varying"` a continuous item cannot be free by group
#'     (`quillon_error_input`): its copies are never observed together, and
#'     a covariance matrix over the copies is not the model's; categorical
#'     and count items may be.}
#' }
#' The fit then holds `group_means`, `group_variances` and `group_rates`:
#' for every group a matrix like `means`, `variances` or `rates` (a shared
#' item's alike in every group). `print()` and `tidy()` show the free
#' items by group. `autoplot()` and `plot()` draw lca()'s profile under
#' `"full"`, and otherwise the answer probabilities of categorical items by
#' group or the shares; a picture by group of continuous or count items is
#' refused (`quillon_error_unsupported`), as is the multilevel model
#' (`ncluster`) with these items.
#'
#' @section The fit:
#' The result has the class `"lca_group"` before `"lca"`, and the elements
#' of an lca() fit (under `"none"` those that describe all groups at once:
#' `loglik`, `npar`, `nobs`, `posterior`, `prior` and `share`, the shares
#' over all groups), plus
#' \describe{
#'   \item{`group`}{the name of the group column.}
#'   \item{`groups`}{the group labels, in order.}
#'   \item{`invariance`}{`"full"`, `"none"` or `"partial"`.}
#'   \item{`free`}{under partial invariance, the items free by group.}
#'   \item{`group_nobs`}{observations per group (people for `freq`).}
#'   \item{`group_share`}{the class shares by group, a row per group: under
#'     `"full"` the fitted class priors averaged over the group's rows (with
#'     the fit's weights), under `"none"` each group's shares. Under
#'     `"full"` and partial invariance, `se$group_share` holds their standard errors, by the delta
#'     method from the covariance of the coefficients.}
#'   \item{`group_probs`}{under `"none"` and partial invariance, for every
#'     group a list like `probs`, one matrix per item with every answer of
#'     any group (a shared item's alike in every group).}
#'   \item{`copies`}{under partial invariance, a data frame with a row per
#'     free item and group: `item`, `group`, `copy` (the copy's name),
#'     `fitted` (`FALSE` for an item the group answered alike) and `kind`
#'     (`"categorical"`, `"continuous"` or `"count"`).}
#'   \item{`group_means`, `group_variances`, `group_rates`}{with continuous
#'     or count items, under `"none"` and partial invariance: for every group
#'     a matrix like `means`, `variances` or `rates`.}
#'   \item{`group_fits`}{under `"none"`, every group's own fit by [lca()],
#'     classes matched.}
#'   \item{`group_of`}{the group of every row of `posterior`.}
#' }
#' `print()`, `summary()`, `tidy()` (with a `group` column), `glance()`,
#' `augment()`, `predict()`, `fitted()`, `logLik()`, `nobs()` and
#' `anova()` (see [lca_invariance()]) take it. `autoplot()` (with ggplot2)
#' and `plot()` draw the answer probabilities by class with a column of
#' panels per group (under `"full"` one set, as for an lca() fit), or with
#' `what = "shares"` the class shares of every group. Under `"full"` it is a
#' regression fit as well, and everything that takes one takes it
#' (`reorder()` and `relevel()` carry the shares by group along). Under
#' partial invariance `coef()`, `vcov()`, `reorder()` and `relevel()` take
#' it too, while [lca_gof()], [lca_bvr()], [lca_blrt()] and `simulate()`
#' refuse it (`quillon_error_input`): the copies are missing by design
#' outside their group, and their answer patterns are not those of the
#' data. Under
#' `"none"` there is no single set of answer probabilities: `coef()`,
#' `vcov()`, `simulate()`, `reorder()`, `relevel()` and the
#' functions that take one fit ([lca_gof()], [lca_bvr()], [lca_blrt()],
#' ...) refuse it (`quillon_error_input`); use a group's own fit in
#' `group_fits`.
#'
#' @param object,x a fit of [lca()] with `group`.
#' @param newdata a data frame with the items, the covariates and the group
#'   column; its groups must be among the fit's.
#' @param type `"posterior"` or `"class"`, as for [predict.lca()].
#' @param digits number of significant digits.
#' @param conf.int,conf.level as for [tidy.lca()].
#' @param nsim,seed as for [simulate.lca()].
#' @param order,ref as for [reorder.lca()] and [relevel.lca()].
#' @param ... not used.
#' @return `predict()`: as [predict.lca()]. `tidy()`: the columns of
#'   [tidy.lca()] and `group` (`NA` where a parameter is shared by all
#'   groups; under partial invariance the free items' probabilities come a
#'   row per group, under the item's own name, and an answer a group never
#'   gave, or an item it answered alike, without standard error). `summary()`: an object printed with per-group shares.
#' @seealso [lca()], [lca_invariance()] for the likelihood ratio test of
#'   invariance.
#' @examples
#' set.seed(1)
#' survey <- stouffer_toby
#' survey$sex <- sample(c("f", "m"), nrow(survey), replace = TRUE)
#' full <- lca(cbind(A, B, C, D) ~ 1, data = survey, nclass = 2,
#'             group = sex, seed = 1, nthread = 1)
#' full
#' none <- lca(cbind(A, B, C, D) ~ 1, data = survey, nclass = 2,
#'             group = sex, invariance = "none", seed = 1, nthread = 1)
#' summary(none)
#' head(tidy(none))
#' partial <- lca(cbind(A, B, C, D) ~ 1, data = survey, nclass = 2,
#'                group = sex, invariance = "D", seed = 1, nthread = 1)
#' partial
#' anova(full, partial, none)
#' @name lca_group
NULL

# The labels of the group column `name` of `data`: rows with a missing label
# are dropped with a message, as rows with missing answers are. Returns the
# data and labels kept, and `keep`, which rows of `data` those are.
group_labels <- function(data, name) {
  labels <- data[[name]]
  if (is.matrix(labels) || is.list(labels)) {
    abort_input("{.arg group} ({.field {name}}) must be a column of single values, one label per row.")
  }
  missing_group <- is.na(labels)
  if (all(missing_group)) {
    abort_data("{.arg group} ({.field {name}}) is missing in every row.")
  }
  if (any(missing_group)) {
    ndrop <- sum(missing_group)
    inform_quillon("Dropped {ndrop} row(s) with a missing group ({.arg group} = {.field {name}}).",
                   kind = "dropped_rows")
    data <- data[!missing_group, , drop = FALSE]
    labels <- labels[!missing_group]
  }
  list(data = data, labels = labels, keep = !missing_group)
}

# The data, formula and class count of a call that lca() handed over with a
# group (`given` and `value` read lca()'s frame), checked as lca() checks
# them.
group_call_basics <- function(given, value) {
  if (!given("data")) {
    abort_missing_data()
  }
  if (!given("nclass")) {
    abort_input("{.arg nclass} is missing: say how many latent classes to fit.")
  }
  data <- check_data_frame(value("data"), "data")
  formula <- value("formula")
  formula_items(formula)
  nclass <- as.integer(check_whole(value("nclass"), "nclass", min = 1,
                                   max = 1000))
  list(data = data, formula = formula, nclass = nclass)
}

# lca(group = ) hands its call over to this: the call as the user wrote it
# (to be kept in the fit) and lca()'s own frame, whose arguments are read
# as lca() would read them, so that a call through a wrapper's `...` reads
# alike.
fit_by_group <- function(call, frame) {
  given <- function(arg) !eval(call("missing", as.name(arg)), frame)
  quo <- function(arg) {
    rlang::eval_bare(rlang::call2("enquo", as.name(arg), .ns = "rlang"), frame)
  }
  value <- function(arg) get(arg, envir = frame)
  group <- quo("group")
  if (rlang::quo_is_null(group)) {
    abort_input("{.arg invariance} needs {.arg group}: name the column of {.arg data} that holds each person's group.")
  }
  basics <- group_call_basics(given, value)
  data <- basics$data
  formula <- basics$formula
  nclass <- basics$nclass
  invariance <- resolve_invariance(value("invariance"), formula)
  name <- group_column(group, data)
  if (name %in% all.vars(formula[[2L]])) {
    abort_input("{.arg group} ({.field {name}}) is an item of {.arg formula}; the group must be another column.")
  }
  if (name %in% all.vars(formula[[3L]])) {
    abort_input("{.arg group} ({.field {name}}) is also a covariate of {.arg formula}; the class shares are already free by group, so leave it out of the formula.")
  }
  # Weights are read from all the rows, as lca() reads them, before rows
  # with no group go.
  weight_names <- c("freq", "weights", "cluster", "strata")
  weight_args <- lapply(weight_names, function(arg) {
    weight <- weight_arg(arg, quo(arg), data)
    if (!is.null(weight$value)) column_or_vector(weight, data, nrow(data))
  })
  names(weight_args) <- weight_names
  labelled <- group_labels(data, name)
  data <- labelled$data
  labels <- labelled$labels
  weight_args <- lapply(weight_args, function(x) x[labelled$keep])
  groups <- if (is.factor(labels)) {
    levels(droplevels(labels))
  } else {
    as.character(sort(unique(labels)))
  }
  if (length(groups) < 2L) {
    abort_data("{.arg group} ({.field {name}}) has a single group, {.val {groups}}: a multiple-group model needs at least two. Fit without {.arg group}.")
  }
  labels <- factor(as.character(labels), levels = groups)
  # The other arguments lca() takes, as the user gave them.
  passed <- setdiff(names(formals(lca)),
                    c("formula", "data", "nclass", "group", "invariance",
                      weight_names, "seed"))
  passed <- passed[vapply(passed, given, NA)]
  settings <- lapply(stats::setNames(passed, passed), value)
  seed <- resolve_seed(value("seed"))
  setup <- list(formula = formula, data = data, nclass = nclass,
                name = name, labels = labels, groups = groups,
                weights = weight_args, settings = settings, seed = seed,
                mixed = names_items(settings$continuous) ||
                  names_items(settings$count))
  fit <- switch(invariance$kind,
                full = fit_full(setup),
                none = fit_none(setup),
                partial = fit_partial(setup, invariance$free))
  fit$call <- call
  fit$group <- name
  fit$groups <- groups
  fit$invariance <- invariance$kind
  fit$free <- invariance$free
  fit$seed <- seed
  class(fit) <- c("lca_group", "lca")
  fit
}

# Whether lca()'s `continuous` or `count` names some items (TRUE or names,
# not NULL or FALSE).
names_items <- function(x) {
  !is.null(x) && !isFALSE(x)
}

# `invariance` as list(kind, free): "full" or "none" with no free items,
# or "partial" with the names of the items (as the formula writes them)
# whose answer probabilities are free by group.
resolve_invariance <- function(invariance, formula) {
  if (!is.character(invariance) || length(invariance) == 0L ||
      anyNA(invariance)) {
    refuse("invariance", "\"full\", \"none\" or the names of the items free by group", invariance)
  }
  if (length(invariance) == 1L && invariance %in% c("full", "none")) {
    return(list(kind = invariance, free = NULL))
  }
  items <- vapply(formula_items(formula), deparse1, "")
  unknown <- setdiff(invariance, items)
  if (length(unknown) > 0L) {
    abort_input(c("{.arg invariance} must be {.val full}, {.val none} or the names of items of {.arg formula} whose answer probabilities are free by group; {.val {unknown}} {?is/are} not among the items.",
                  i = "The items: {.val {items}}."))
  }
  if (anyDuplicated(invariance)) {
    abort_input("{.arg invariance} names an item twice.")
  }
  # In the order of the formula, whatever the order given.
  list(kind = "partial", free = items[items %in% invariance])
}

# The name of the group column: `group` (a quosure) is a bare column name,
# a string, or an expression that gives one.
group_column <- function(group, data) {
  expr <- rlang::quo_get_expr(group)
  if (is.name(expr) && as.character(expr) %in% names(data)) {
    return(as.character(expr))
  }
  value <- tryCatch(rlang::eval_tidy(group), error = function(e) NULL)
  if (is.character(value) && length(value) == 1L && !is.na(value) &&
      value %in% names(data)) {
    return(value)
  }
  what <- deparse1(expr)
  abort_input("{.arg group} must name a column of {.arg data} (a bare name or a string), not {.code {what}}.")
}

# Full invariance: the regression on the group as a factor, by one call of
# lca(). With one class there are no shares to free, and the fit is that of
# the model without the group.
fit_full <- function(setup) {
  name <- setup$name
  data <- setup$data
  data[[name]] <- setup$labels
  formula <- setup$formula
  check_group_level(formula, data, name, setup$labels)
  settings <- setup$settings
  # Fits with continuous or count items draw their starts from the data
  # (the model without the group is no start of theirs).
  own_start <- is.null(settings$start) && setup$nclass > 1L && !setup$mixed
  if (own_start) {
    settings$start <- nested_start(setup)
  }
  if (setup$nclass > 1L) {
    formula[[3L]] <- call("+", formula[[3L]], as.name(name))
  }
  fit <- rlang::inject(lca(
    formula, data = data, nclass = !!setup$nclass, !!!settings,
    seed = !!setup$seed, freq = !!setup$weights$freq,
    weights = !!setup$weights$weights, cluster = !!setup$weights$cluster,
    strata = !!setup$weights$strata))
  if (own_start) {
    # The start set the class order; lca()'s own rule is by decreasing
    # share.
    fit <- by_share(fit)
    fit$call$start <- NULL
  }
  add_group_shares(fit, fitted_groups(fit$design$rows, data, setup$labels),
                   setup$groups)
}

# The answer probabilities of the model without the group (nor
# covariates), fitted with the same settings, seed and weights, as the
# first start of a model by group. The group's model contains it (its
# answer probabilities with the same shares in every group), so started
# there its fit begins at that maximum's probabilities rather than only
# from random ones: a regression on the group's indicators has maxima of
# its own (a class empty in some group) that random starts find less
# often. Its messages and warnings are left to the model by group, which
# reads the same answers.
nested_start <- function(setup) {
  formula <- setup$formula
  formula[[3L]] <- 1
  settings <- setup$settings
  settings$se <- FALSE
  settings$start <- NULL
  fit <- suppressWarnings(suppressMessages(rlang::inject(lca(
    formula, data = setup$data, nclass = !!setup$nclass, !!!settings,
    seed = !!setup$seed, freq = !!setup$weights$freq,
    weights = !!setup$weights$weights, cluster = !!setup$weights$cluster,
    strata = !!setup$weights$strata))))
  fit$probs
}

# A fit with its classes by decreasing share.
by_share <- function(fit) {
  order <- order(fit$share, decreasing = TRUE)
  if (identical(order, seq_along(order))) fit else reorder.lca(fit, order)
}

# The shares by group of a fit whose class priors are a regression on the
# group (full and partial invariance): the fitted priors averaged over each
# group's rows (with the fit's weights), with their standard errors.
add_group_shares <- function(fit, group_of, groups) {
  fit$group_of <- group_of
  w <- fit$weights$w
  fit$group_share <- do.call(rbind, lapply(groups, function(g) {
    rows <- group_of == g
    weights <- if (is.null(w)) rep(1, sum(rows)) else w[rows]
    colSums(fit$prior[rows, , drop = FALSE] * weights) / sum(weights)
  }))
  dimnames(fit$group_share) <- list(group = groups,
                                    class = names(fit$share))
  fit$group_nobs <- group_counts(group_of, w, fit$weights$type)
  if (!is.null(fit$se) && fit$nclass > 1L) {
    fit$se$group_share <- group_share_errors(fit, group_of, groups)
  }
  fit
}

# Partial invariance: the answer probabilities of the `free` items by
# group, those of the other items and the covariate effects shared, the
# class shares by group as under full invariance. A person's likelihood
# skips the items they did not answer, so an item free by group is the
# same model as one copy of the item per group, copy g holding the answers
# of the people of group g and missing for everyone else: each copy has
# its own probabilities, and each person meets only the copy of their
# group. The fit is lca() of the shared items and the copies, with the
# group's indicators as covariates.
fit_partial <- function(setup, free) {
  name <- setup$name
  formula <- setup$formula
  data <- setup$data
  data[[name]] <- setup$labels
  check_group_level(formula, data, name, setup$labels)
  if (!is.null(setup$settings$start)) {
    abort_input("{.arg start} is not available with partial invariance: its first start is the model without the group, the others random.")
  }
  na_rm <- isTRUE(setup$settings$na.rm)
  settings <- setup$settings
  # The items' answers, read once: its messages (rows dropped, blank
  # answers) are said here, and the rows it keeps are those fitted.
  design <- lca_design(formula, data, na_rm, codes = FALSE,
                       continuous = settings$continuous,
                       count = settings$count)
  all_items <- vapply(formula_items(formula), deparse1, "")
  free_normal <- intersect(free, design$continuous)
  free_count <- intersect(free, design$count)
  free_categorical <- setdiff(free, c(free_normal, free_count))
  covariances <- if (is.null(settings$covariances)) "zero"
                 else settings$covariances
  if (length(free_normal) > 0L && !identical(covariances, "zero")) {
    named <- paste0("`", free_normal, "`", collapse = ", ")
    abort_input(c("{.arg invariance} frees the continuous item(s) {named} by group, in the covariance matrix of {.code covariances = \"{covariances}\"}: a copy per group would split the matrix into blocks of copies that are never observed together, which is not the same model.",
                  i = "Keep the continuous items invariant, free only categorical or count items, use {.code covariances = \"zero\"}, or use {.code invariance = \"none\"}."))
  }
  kept <- if (is.null(design$keep)) rep(TRUE, nrow(data)) else design$keep
  data <- data[kept, , drop = FALSE]
  labels <- setup$labels[kept]
  weights <- lapply(setup$weights, function(x) if (!is.null(x)) x[kept])
  copies <- free_copies(design, free_categorical, labels, setup$groups,
                        names(data))
  copies$kind <- rep("categorical", nrow(copies))
  taken <- c(names(data), copies$copy)
  normal_copies <- continuous_copies(design, free_normal, labels,
                                     setup$groups, taken, "continuous")
  taken <- c(taken, normal_copies$copy)
  count_copies <- continuous_copies(design, free_count, labels,
                                    setup$groups, taken, "count")
  copies <- rbind(copies, normal_copies, count_copies)
  for (j in seq_len(nrow(copies))) {
    if (copies$fitted[j]) {
      item <- copies$item[j]
      answer <- switch(copies$kind[j],
                       categorical = design$answers[[item]],
                       continuous = unname(design$values[, item]),
                       count = unname(design$counts[, item]))
      answer[labels != copies$group[j]] <- NA
      data[[copies$copy[j]]] <- answer
    }
  }
  items <- unlist(lapply(all_items, function(item) {
    if (item %in% free) {
      lapply(copies$copy[copies$item == item & copies$fitted], as.name)
    } else {
      list(str2lang(item))
    }
  }))
  if (setup$mixed) {
    # The continuous and count items by name: the shared ones and the
    # copies of the free ones.
    named <- function(items, kind) {
      out <- c(setdiff(items, free), copies$copy[copies$kind == kind])
      if (length(out) > 0L) out
    }
    settings$continuous <- named(design$continuous, "continuous")
    settings$count <- named(design$count, "count")
  }
  rhs <- formula[[3L]]
  if (setup$nclass > 1L) {
    rhs <- call("+", rhs, as.name(name))
  }
  inner <- stats::as.formula(call("~", as.call(c(quote(cbind), items)), rhs),
                             env = environment(formula))
  # Rows with a missing answer are gone already under na.rm; the copies'
  # structural gaps are no missing answers.
  settings$na.rm <- NULL
  own_start <- setup$nclass > 1L && !setup$mixed
  if (own_start) {
    # As under full invariance, the model without the group as the first
    # start: each copy starts at its item's probabilities, over the
    # answers its group gave.
    nested <- nested_start(setup)
    settings$start <- lapply(stats::setNames(design$items, design$items),
                             function(item) nested[[item]])
    settings$start <- settings$start[!design$items %in% free]
    for (j in which(copies$fitted)) {
      levels <- design$levels[[copies$item[j]]]
      seen <- levels %in% as.character(data[[copies$copy[j]]])
      p <- nested[[copies$item[j]]][, seen, drop = FALSE]
      settings$start[[copies$copy[j]]] <- p / rowSums(p)
      # Answers whose labels do not read back alike: random starts only.
      own_start <- own_start && sum(seen) == copies$seen[j]
    }
    if (!own_start) {
      settings$start <- NULL
    }
  }
  fit <- withCallingHandlers(
    rlang::inject(lca(
      inner, data = data, nclass = !!setup$nclass, !!!settings,
      seed = !!setup$seed, freq = !!weights$freq,
      weights = !!weights$weights, cluster = !!weights$cluster,
      strata = !!weights$strata)),
    quillon_message = function(m) {
      if (inherits(m, c("quillon_message_dropped_rows",
                        "quillon_message_blank_answers"))) {
        invokeRestart("muffleMessage")
      }
    })
  if (own_start) {
    fit <- by_share(fit)
    fit$call$start <- NULL
  }
  # The rows fitted, named as in the data given when some were dropped
  # before the copies were made.
  if (is.null(fit$design$rows)) {
    fit$design$rows <- design$rows
  }
  fit <- add_group_shares(fit, fitted_groups(fit$design$rows, data, labels),
                          setup$groups)
  fit$copies <- copies[, c("item", "group", "copy", "fitted", "kind")]
  categorical <- copies[copies$kind == "categorical", , drop = FALSE]
  fit$group_probs <- partial_probs(fit, design, categorical, labels,
                                  setup$groups)
  if (setup$mixed) {
    by_group <- partial_continuous(fit, copies, setup$groups, all_items)
    for (part in names(by_group)) {
      fit[part] <- list(by_group[[part]])
    }
  }
  # Parameters counted as under no invariance: every answer any group gave,
  # so the counts of the three levels nest. An answer a group never gave has
  # probability 0 there (on the boundary), an item a group answered alike
  # probability 1.
  fit$npar <- fit$npar + setup$nclass * sum(copies$absent)
  fit$boundary <- any(copies$absent > 0L)
  # The design of the items themselves, to check in anova() that fits of
  # different invariance are of the same answers.
  item_design <- design
  item_design$keep <- NULL
  if (setup$mixed) {
    # Codes as the fits with continuous or count items hold them.
    item_design <- mixed_prepared(item_design, NULL)$design
  } else {
    item_design$responses <- compact_responses(design$answers,
                                               design$levels)$responses
    item_design$answers <- NULL
  }
  fit$item_design <- item_design
  fit
}

# The copies of the free items, a row per item and group: the copy's
# column name (the item's and the group's, made unique among the data's
# columns), whether it is fitted (an item a group answered alike is not:
# its probability there is 1) and how many of the item's answers the group
# never gave (`absent`). A group that never answered a free item has
# nothing to identify its probabilities there, and is refused.
free_copies <- function(design, free, labels, groups, taken) {
  if (length(free) == 0L) {
    return(data.frame(item = character(), group = character(),
                      copy = character(), seen = integer(),
                      fitted = logical(), absent = integer(),
                      stringsAsFactors = FALSE))
  }
  copies <- expand.grid(group = groups, item = free, stringsAsFactors = FALSE)
  copies <- copies[, c("item", "group")]
  base <- make.names(paste(copies$item, copies$group, sep = "_"))
  copies$copy <- make.unique(c(taken, base))[-seq_along(taken)]
  copies$seen <- NA_integer_
  for (j in seq_len(nrow(copies))) {
    answer <- design$answers[[copies$item[j]]][labels == copies$group[j]]
    seen <- unique(as.character(answer[!is.na(answer)]))
    if (length(seen) == 0L) {
      g <- copies$group[j]
      item <- copies$item[j]
      abort_data("Group {.val {g}} has no answer to item {.field {item}}: with its probabilities free by group they are not identified there. Leave {.field {item}} out of {.arg invariance}, or the group out of the data.")
    }
    copies$seen[j] <- length(seen)
  }
  copies$fitted <- copies$seen > 1L
  n_levels <- lengths(design$levels)[copies$item]
  copies$absent <- as.integer(n_levels - copies$seen)
  lacking <- copies[copies$absent > 0L, , drop = FALSE]
  if (nrow(lacking) > 0L) {
    which_answers <- paste(sprintf("%s in group %s", lacking$item,
                                   lacking$group), collapse = "; ")
    warn_quillon("Some groups never gave some answers of an item free by group ({which_answers}): their probabilities there are 0 in every class, on the boundary of the parameter space, with no standard error, and the likelihood ratio test against full invariance is only approximate. Merge rare answers with neighbouring ones, or keep the item invariant.",
                 kind = "identification")
  }
  copies
}

# The answer probabilities by group of a partial fit, as under no
# invariance: for every group a list with every item and every answer of
# any group, the shared items' probabilities alike in every group.
partial_probs <- function(fit, design, copies, labels, groups) {
  nclass <- fit$nclass
  classes <- names(fit$share)
  by_group <- lapply(stats::setNames(groups, groups), function(g) {
    lapply(stats::setNames(design$items, design$items), function(item) {
      levels <- design$levels[[item]]
      at <- which(copies$item == item & copies$group == g)
      if (length(at) == 0L) {
        return(fit$probs[[item]])
      }
      p <- matrix(0, nclass, length(levels),
                  dimnames = list(class = classes, answer = levels))
      if (copies$fitted[at]) {
        own <- fit$probs[[copies$copy[at]]]
        p[, match(colnames(own), levels)] <- own
      } else {
        answer <- design$answers[[item]][labels == g]
        p[, match(as.character(answer[!is.na(answer)][1L]), levels)] <- 1
      }
      p
    })
  })
}

# Standard errors of the shares by group under full invariance, by the
# delta method from the covariance of the coefficients: the share of class
# k in group g is the weighted mean over its rows of the logit prior p_ik,
# whose derivative in the coefficients of class l (l > 1) is
# p_ik (1[k = l] - p_il) x_i.
group_share_errors <- function(fit, group_of, groups) {
  x <- fit$design$features
  nclass <- fit$nclass
  n_feature <- ncol(x)
  w <- fit$weights$w
  if (is.null(w)) {
    w <- rep(1, nrow(x))
  }
  errors <- do.call(rbind, lapply(groups, function(g) {
    rows <- group_of == g
    wr <- w[rows] / sum(w[rows])
    p <- fit$prior[rows, , drop = FALSE]
    xr <- x[rows, , drop = FALSE]
    jacobian <- matrix(0, nclass, n_feature * (nclass - 1L))
    for (l in 2:nclass) {
      cols <- (l - 2L) * n_feature + seq_len(n_feature)
      for (k in seq_len(nclass)) {
        jacobian[k, cols] <- colSums(wr * p[, k] * ((k == l) - p[, l]) * xr)
      }
    }
    sqrt(pmax(diag(jacobian %*% fit$se$vcov %*% t(jacobian)), 0))
  }))
  dimnames(errors) <- dimnames(fit$group_share)
  errors
}

# A covariate constant within every group is a function of the group, and
# the group's own shares leave nothing for it to explain.
check_group_level <- function(formula, data, name, labels) {
  for (v in intersect(all.vars(formula[[3L]]), names(data))) {
    x <- data[[v]]
    constant <- tapply(seq_along(x), labels, function(i) {
      length(unique(x[i][!is.na(x[i])])) <= 1L
    })
    if (all(constant)) {
      abort_data("The covariate {.field {v}} is constant within each group of {.arg group} ({.field {name}}): under full invariance the class shares are free by group and already take up all it could explain. Leave it out, or fit without {.arg group} and use it in place of the groups.")
    }
  }
}

# The group of every fitted row: `rows` are the fit's row names (NULL when
# it kept every row of `data`, in order).
fitted_groups <- function(rows, data, labels) {
  if (is.null(rows)) labels else labels[match(rows, rownames(data))]
}

# Observations per group, as nobs() counts them: rows, people for `freq`,
# rows of positive weight for sampling weights.
group_counts <- function(group_of, w, type) {
  counts <- if (is.null(w)) {
    table(group_of)
  } else if (identical(type, "freq")) {
    tapply(w, group_of, sum)
  } else {
    tapply(w > 0, group_of, sum)
  }
  stats::setNames(as.numeric(counts), levels(group_of))
}

# No invariance: one lca() fit per group, classes matched to those of the
# reference group, and the parts put together as one fit.
fit_none <- function(setup) {
  if (setup$mixed) {
    return(fit_none_mixed(setup))
  }
  formula <- setup$formula
  data <- setup$data
  # The whole design, read once: its messages (rows dropped, blank answers)
  # are said once, and it is what the groups' fits are put together on.
  design <- lca_design(formula, data,
                       isTRUE(setup$settings$na.rm), codes = TRUE)
  kept <- if (is.null(design$keep)) rep(TRUE, nrow(data)) else design$keep
  design$keep <- NULL
  weights <- group_weights(setup, data, kept)
  starts <- group_starts(setup$settings$start, setup$groups, design,
                         setup$nclass)
  setup$settings$start <- NULL
  fits <- fit_each_group(setup, data, kept, design, starts, group_fit)
  # With starts, every group's classes keep the order of its start's.
  if (is.null(starts)) {
    fits <- align_groups(fits, design)
  }
  n_feature <- ncol(design$features)
  npar <- length(fits) * count_parameters(design$n_outcomes, setup$nclass,
                                          n_feature)
  none_fit(fits, setup, design, weights, kept, npar)
}

# The fit under no invariance put together from the groups' fits `fits`
# (see group_fit()): every row's posterior and prior from its group's fit,
# the log-likelihood their sum, the shares by group and overall.
none_fit <- function(fits, setup, design, weights, kept, npar) {
  group_of <- setup$labels[kept]
  nclass <- setup$nclass
  n_feature <- ncol(design$features)
  # Every row's place among the fitted rows (the groups' fits name their
  # rows by their position in `data`).
  slot <- cumsum(kept)
  posterior <- matrix(0, sum(kept), nclass,
                      dimnames = list(design$rows, class_labels(nclass)))
  prior <- posterior
  loglik <- 0
  for (fit in fits) {
    at <- slot[as.integer(fit$rows)]
    posterior[at, ] <- fit$posterior
    prior[at, ] <- fit$prior
    loglik <- loglik + fit$loglik * weight_scale(weights, at, fit$weights)
  }
  group_nobs <- group_counts(group_of, weights$w, weights$type)
  group_share <- do.call(rbind, lapply(fits, function(fit) fit$share))
  dimnames(group_share) <- list(group = setup$groups,
                                class = class_labels(nclass))
  share <- colSums(group_share * group_nobs) / sum(group_nobs)
  group_fits <- lapply(fits, function(fit) fit$fit)
  fit <- list(
    share = share,
    probs = NULL,
    coefficients = NULL,
    posterior = posterior,
    prior = prior,
    loglik = loglik,
    npar = as.integer(npar),
    nobs = weighted_nobs(weights, design$nobs),
    nclass = nclass,
    has_covariates = n_feature > 1L,
    design = design,
    se = NULL,
    # A group of one person has no fit of its own, and nothing to converge.
    converged = all(vapply(group_fits, function(fit) !isFALSE(fit$converged),
                           NA)),
    group_of = group_of,
    group_nobs = group_nobs,
    group_share = group_share,
    group_probs = lapply(fits, function(fit) fit$full_probs),
    group_fits = group_fits,
    boundary = any(vapply(fits, function(fit) fit$boundary, NA))
  )
  fit$weights <- weights
  fit
}

# The factor that puts a group's (sampling-weighted) log-likelihood on the
# scale of the weights rescaled over all groups: lca() rescales the group's
# weights to its own number of rows, and a log-likelihood is linear in the
# weights. 1 without sampling weights.
weight_scale <- function(weights, at, group_weights) {
  if (!identical(weights$type, "sampling")) {
    return(1)
  }
  sum(weights$w[at]) / sum(group_weights$w)
}

# One group's fit under no invariance, as a list: `fit` (the lca() fit, or
# NULL for a group of one person), `share`, `full_probs` (every answer of
# any group), `posterior`, `prior`, `loglik`, `rows` (the positions in
# `data` of its fitted rows) and `weights`.
group_fit <- function(formula, data, rows, g, setup, seed, design, first,
                      start = NULL) {
  nclass <- setup$nclass
  levels <- design$levels
  sub <- data[rows, , drop = FALSE]
  # Row names that say where each row came from, whatever the data's own.
  rownames(sub) <- as.character(rows)
  answers <- lapply(design$items, function(item) {
    eval(str2lang(item), sub, environment(formula))
  })
  names(answers) <- design$items
  w <- lapply(setup$weights, function(x) if (!is.null(x)) x[rows])
  if (length(rows) == 1L) {
    return(single_person(g, answers, levels, nclass, rows, w))
  }
  seen <- lapply(answers, function(x) unique(as.character(x[!is.na(x)])))
  none_seen <- lengths(seen) == 0L
  if (any(none_seen)) {
    item <- design$items[which(none_seen)[1L]]
    abort_data("Group {.val {g}} has no answer to item {.field {item}}: under {.code invariance = \"none\"} its probabilities there are not identified. Use {.code invariance = \"full\"}, or leave the group or the item out.")
  }
  single <- lengths(seen) == 1L
  used <- design$items[!single]
  if (length(used) < 2L) {
    abort_data("Group {.val {g}} has a single answer on all items but {length(used)}: under {.code invariance = \"none\"} nothing is left to fit there. Use {.code invariance = \"full\"}, or merge the group with a similar one.")
  }
  lacking <- unlist(lapply(design$items[!single], function(item) {
    absent <- setdiff(levels[[item]], seen[[item]])
    if (length(absent) > 0L) sprintf("%s (%s)", item, paste(absent, collapse = ", "))
  }))
  warn_lacking_answers(g, lacking)
  if (any(single)) {
    formula <- stats::as.formula(
      call("~", as.call(c(quote(cbind), lapply(used, str2lang))),
           formula[[3L]]),
      env = environment(formula))
  }
  if (!is.null(start)) {
    # The group's own answers: the items it answered in more than one way,
    # the answers it gave.
    start <- lapply(stats::setNames(used, used), function(item) {
      p <- start[[item]][, levels[[item]] %in% seen[[item]], drop = FALSE]
      total <- rowSums(p)
      p <- p / total
      p[total == 0, ] <- 1 / ncol(p)
      p
    })
  }
  fit <- group_lca(formula, sub, nclass, setup, start, seed, w, g, first)
  # The group's fit is read through the whole; its call would show only the
  # internals of the hand-over.
  fit$call <- NULL
  full_probs <- full_group_probs(fit, design, nclass, single, seen)
  list(fit = fit, share = fit$share, full_probs = full_probs,
       posterior = fit$posterior, prior = fit$prior, loglik = fit$loglik,
       rows = if (is.null(fit$design$rows)) rows else fit$design$rows,
       weights = fit$weights, boundary = length(lacking) > 0L)
}

# The starts of the groups under no invariance, a list by group of lists
# of probability matrices over every answer of any group (NULL without
# `start`): from one start for every group (an earlier fit of the same
# items or a list like its `probs`), from a list of such starts named by
# the groups, or from a multiple-group fit (its probabilities by group).
group_starts <- function(start, groups, design, nclass) {
  if (is.null(start)) {
    return(NULL)
  }
  one <- function(x) {
    if (inherits(x, "lca")) x$probs else x
  }
  starts <- if (inherits(start, "lca_group") && !is.null(start$group_probs)) {
    if (!setequal(names(start$group_probs), groups)) {
      abort_input("{.arg start} is a multiple-group fit of other groups than these.")
    }
    start$group_probs
  } else if (is.list(start) && !inherits(start, "lca") &&
             length(start) > 0L && setequal(names(start), groups) &&
             !any(names(start) %in% design$items)) {
    lapply(start, one)
  } else {
    rep(list(one(start)), length(groups))
  }
  if (is.null(names(starts))) {
    names(starts) <- groups
  }
  starts <- starts[groups]
  for (g in groups) {
    p <- starts[[g]]
    if (!is.list(p) || !setequal(names(p), design$items)) {
      refuse("start", "an earlier fit, a list of one probability matrix per item, or a list of these named by the groups", start)
    }
    for (item in design$items) {
      m <- p[[item]]
      noutcome <- length(design$levels[[item]])
      if (!is.matrix(m) || !is.numeric(m) ||
          !identical(dim(m), c(nclass, noutcome)) || anyNA(m) ||
          any(m < 0) || any(abs(rowSums(m) - 1) > 1e-6)) {
        abort_input("{.arg start} must give item {.arg {item}} of group {.val {g}} a {nclass} x {noutcome} matrix of probabilities (every answer of any group) whose rows sum to 1.")
      }
    }
  }
  starts
}

# A group of one person: its likelihood is 1 (log-likelihood 0) at any
# parameters that give that person's answers probability 1, so nothing is
# identified. It is kept with equal shares and those probabilities
# (equal over the answers of an item left unanswered).
single_person <- function(g, answers, levels, nclass, rows, w) {
  warn_quillon("Group {.val {g}} has one person: under {.code invariance = \"none\"} its class shares and answer probabilities are not identified (any that give this person's answers probability 1 fit alike, with log-likelihood 0), so they are left at equal shares. Merge the group with a similar one, leave it out, or use {.code invariance = \"full\"}, where it shares the answer probabilities of the other groups.",
               kind = "identification")
  full_probs <- lapply(stats::setNames(names(levels), names(levels)),
                       function(item) {
    m <- length(levels[[item]])
    answer <- as.character(answers[[item]])
    p <- if (is.na(answer)) {
      matrix(1 / m, nclass, m)
    } else {
      outer(rep(1, nclass), as.numeric(levels[[item]] == answer))
    }
    dimnames(p) <- list(class = class_labels(nclass), answer = levels[[item]])
    p
  })
  equal <- matrix(1 / nclass, 1L, nclass,
                  dimnames = list(NULL, class_labels(nclass)))
  weights <- if (!is.null(w$freq)) list(w = w$freq, type = "freq")
             else if (!is.null(w$weights)) list(w = 1, type = "sampling")
  list(fit = NULL,
       share = stats::setNames(rep(1 / nclass, nclass), class_labels(nclass)),
       full_probs = full_probs, posterior = equal, prior = equal, loglik = 0,
       rows = rows, weights = weights, boundary = TRUE)
}

# Matches every group's classes to those of the reference group (the first
# with a fit of its own) by the least total distance between answer
# probabilities, and puts each group's parts in that order.
align_groups <- function(fits, design) {
  has_fit <- !vapply(fits, function(fit) is.null(fit$fit), NA)
  if (!any(has_fit) || fits[[which(has_fit)[1L]]]$fit$nclass == 1L) {
    return(fits)
  }
  reference <- fits[[which(has_fit)[1L]]]$full_probs
  for (h in which(has_fit)) {
    cost <- class_distances(reference, fits[[h]]$full_probs)
    order <- assign_classes(cost)
    fits[[h]] <- permute_group(fits[[h]], order)
  }
  fits
}

# Distances between the classes of two sets of answer probabilities (lists
# of matrices with the same items and answers): the sum of the absolute
# differences, a row per class of `a`, a column per class of `b`.
class_distances <- function(a, b) {
  flat <- function(probs) do.call(cbind, unname(probs))
  a <- flat(a)
  b <- flat(b)
  outer(seq_len(nrow(a)), seq_len(nrow(b)),
        Vectorize(function(i, j) sum(abs(a[i, ] - b[j, ]))))
}

# The assignment of the columns of a square cost matrix to its rows with
# the least total cost, by the Hungarian method (Kuhn 1955, in the O(n^3)
# form with row and column potentials): element i is the column given to
# row i.
assign_classes <- function(cost) {
  n <- nrow(cost)
  # Index 1 of u, v, p and way stands for the dummy row or column 0.
  u <- numeric(n + 1L)
  v <- numeric(n + 1L)
  p <- integer(n + 1L)
  way <- integer(n + 1L)
  for (i in seq_len(n)) {
    p[1L] <- i
    j0 <- 0L
    minv <- rep(Inf, n + 1L)
    used <- rep(FALSE, n + 1L)
    repeat {
      used[j0 + 1L] <- TRUE
      i0 <- p[j0 + 1L]
      delta <- Inf
      j1 <- 0L
      for (j in seq_len(n)) {
        if (!used[j + 1L]) {
          reduced <- cost[i0, j] - u[i0 + 1L] - v[j + 1L]
          if (reduced < minv[j + 1L]) {
            minv[j + 1L] <- reduced
            way[j + 1L] <- j0
          }
          if (minv[j + 1L] < delta) {
            delta <- minv[j + 1L]
            j1 <- j
          }
        }
      }
      for (j in 0:n) {
        if (used[j + 1L]) {
          u[p[j + 1L] + 1L] <- u[p[j + 1L] + 1L] + delta
          v[j + 1L] <- v[j + 1L] - delta
        } else {
          minv[j + 1L] <- minv[j + 1L] - delta
        }
      }
      j0 <- j1
      if (p[j0 + 1L] == 0L) break
    }
    repeat {
      j1 <- way[j0 + 1L]
      p[j0 + 1L] <- p[j1 + 1L]
      j0 <- j1
      if (j0 == 0L) break
    }
  }
  assigned <- integer(n)
  assigned[p[-1L]] <- seq_len(n)
  assigned
}

# One group's parts with class j taken from its class order[j].
permute_group <- function(part, order) {
  if (identical(order, seq_along(order))) {
    return(part)
  }
  part$fit <- reorder.lca(part$fit, order)
  part$share <- part$fit$share
  part$posterior <- part$fit$posterior
  part$prior <- part$fit$prior
  classes <- names(part$share)
  part$full_probs <- lapply(part$full_probs, function(p) {
    p <- p[order, , drop = FALSE]
    rownames(p) <- classes
    p
  })
  part
}

# The warning for a group under no invariance that never gave answers
# other groups gave (`lacking`, one "item (answers)" each).
warn_lacking_answers <- function(g, lacking) {
  if (length(lacking) > 0L) {
    which_answers <- paste(lacking, collapse = "; ")
    warn_quillon("Group {.val {g}} never gave some answers that other groups gave: {which_answers}. Under {.code invariance = \"none\"} their probabilities in that group are 0 in every class, on the boundary of the parameter space: they have no standard error, and the likelihood ratio test against full invariance is only approximate. Merge rare answers with neighbouring ones, or use {.code invariance = \"full\"}.",
                 kind = "identification")
  }
}

# lca() of group `g`'s rows `sub` under no invariance, with the call's
# settings: its errors and warnings name the group, and of its messages
# only the first group's on design-based errors are said.
group_lca <- function(formula, sub, nclass, setup, start, seed, w, g, first) {
  withCallingHandlers(
    tryCatch(rlang::inject(lca(
      formula, data = sub, nclass = !!nclass, !!!setup$settings,
      start = !!start, seed = !!seed, freq = !!w$freq, weights = !!w$weights,
      cluster = !!w$cluster, strata = !!w$strata)),
      quillon_error = function(e) {
        reason <- conditionMessage(e)
        cli::cli_abort("In group {.val {g}}: {reason}",
                       class = quillon_classes(e),
                       call = user_call(parent.frame()))
      }),
    warning = function(cnd) {
      reason <- conditionMessage(cnd)
      cli::cli_warn("In group {.val {g}}: {reason}",
                    class = quillon_classes(cnd))
      invokeRestart("muffleWarning")
    },
    quillon_message = function(m) {
      if (!first || !inherits(m, "quillon_message_design_errors")) {
        invokeRestart("muffleMessage")
      }
    })
}

# The weights of a call with a group (frequency or sampling weights, with
# their clusters and strata) on the rows `kept`.
group_weights <- function(setup, data, kept) {
  keep_weights(
    read_weights(data,
                 list(name = "freq", value = setup$weights$freq),
                 list(name = "weights", value = setup$weights$weights),
                 list(name = "cluster", value = setup$weights$cluster),
                 list(name = "strata", value = setup$weights$strata)),
    kept)
}

# Every group's fit under no invariance by `fit_one` (group_fit() or
# mixed_group_fit()), named by the groups, each with a seed of its own
# drawn from the call's.
fit_each_group <- function(setup, data, kept, design, starts, fit_one) {
  formula <- setup$formula
  labels <- setup$labels
  position <- seq_len(nrow(data))
  seeds <- with_seed(setup$seed, sample.int(max_seed, length(setup$groups)))
  fits <- lapply(seq_along(setup$groups), function(h) {
    g <- setup$groups[h]
    rows <- position[labels == g & kept]
    fit_one(formula, data, rows, g, setup, seeds[h], design,
            first = h == 1L, start = starts[[g]])
  })
  names(fits) <- setup$groups
  fits
}

# A group's answer probabilities over every answer any group gave (0 for
# those it never gave), a matrix per categorical item of `design`; an item
# the group answered one way only (`single`, its answer in `seen`) has
# probability 1 there in every class.
full_group_probs <- function(fit, design, nclass, single = NULL,
                             seen = NULL) {
  levels <- design$levels
  lapply(stats::setNames(design$items, design$items), function(item) {
    p <- matrix(0, nclass, length(levels[[item]]),
                dimnames = list(class = class_labels(nclass),
                                answer = levels[[item]]))
    if (isTRUE(single[[item]])) {
      p[, match(seen[[item]], levels[[item]])] <- 1
    } else {
      own <- fit$probs[[item]]
      p[, match(colnames(own), levels[[item]])] <- own
    }
    p
  })
}
