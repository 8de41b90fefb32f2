# The nonparametric multilevel latent class model: people in known groups
# (pupils in schools), the groups themselves in a few latent group classes,
# each with its own distribution of the people's classes. lca(group = ,
# ncluster = ) hands its call over to fit_multilevel(); the fitter is the
# native one (src/multilevel), reached through the one fit routine.

#' Multilevel latent class models
#'
#' `lca(formula, data, nclass, group = g, ncluster = M)` fits the
#' nonparametric multilevel latent class model (Vermunt 2003): every group
#' of people named by the column `g` of `data` belongs to one of `M` latent
#' group classes, with shares \eqn{\pi_m}; a person of a group of class
#' \eqn{m} belongs to person class \eqn{x} with probability
#' \eqn{P(x \mid m)}; the answer probabilities \eqn{P(y \mid x)} are the
#' same in every group class. The likelihood is
#' \deqn{L = \prod_j \sum_m \pi_m \prod_{i \in j} \sum_x P(x \mid m)
#'   \prod_k P(y_{ik} \mid x),}
#' computed on the log scale, so that groups of hundreds of people do not
#' underflow. It is maximised by EM from `nrep` random starts (20 by
#' default), each drawn from a generator of its own seeded from `seed`, so
#' the kept fit does not depend on the number of threads.
#'
#' With `ncluster = 1` the model is the ordinary latent class model (its
#' maximum is that of `lca()` without `group`). The number of free
#' parameters is \eqn{(\sum_k (r_k - 1)) C + (C - 1) M + (M - 1)} for
#' \eqn{C} person classes and items of \eqn{r_k} answers (with \eqn{p}
#' covariates, \eqn{(C - 1) p} more); BIC takes the number of people as
#' its sample size.
#'
#' Covariates on the right of the formula are person covariates: the
#' person classes follow a multinomial logit,
#' \eqn{P(x \mid m, z_i) \propto \exp(a_{xm} + b_x' z_i)}, class 1 the
#' reference, with intercepts by group class and slopes shared by the group
#' classes (glca's default, `coeff.inv = TRUE`). The M-step takes one
#' Newton step of the logit. `coefficients` then holds a row per group
#' class's intercept and per covariate, a column per class from 2, in the
#' covariates' own units, and `class_given_cluster` the probabilities
#' averaged over the people. A covariate of the formula constant within
#' every group (a school's type) is read the same way, as glca reads its
#' level-2 covariates: it moves the person class shares, with one slope
#' shared by the group classes.
#'
#' `group_covariates = ~ w` (a one-sided formula) instead names group covariates, each
#' constant within every group, that move the group class shares:
#' \eqn{\pi_m(w_j) \propto \exp(g_m' w_j)}, group class 1 the reference
#' (Vermunt 2003's covariates of the group classes). The M-step takes one
#' Newton step of this logit, every group weighted by the posterior of its
#' class. `cluster_coefficients` then holds a row per term (the intercept and the
#' covariates, in their own units) and a column per group class from 2,
#' `group_cluster_share` the shares of every group (a row per group) and
#' `cluster_share` their average over the groups; the model has
#' \eqn{(M - 1) q} more parameters for \eqn{q} columns of group
#' covariates. A group covariate that separates the group classes (a share
#' below 1e-8 for some groups, the coefficients running off to infinity)
#' warns (`quillon_warning_boundary`). A covariate is either a person or a group
#' covariate, not both; `predict()` with `newdata` needs the group
#' covariates of the new groups.
#'
#' A doubtful fit warns: a best log-likelihood reached by one start only, a
#' kept start stopped by `maxiter`, or a group class that is empty or has
#' the person class shares of another (`quillon_warning_boundary`).
#'
#' Continuous (`continuous`, normal within a person class, with `variances`
#' and `covariances` as for [lca()]) and count items (`count`, Poisson)
#' may stand beside the categorical ones: \eqn{\prod_k P(y_{ik} \mid x)} is then the product
#' of the categorical probabilities, the normal density and the Poisson
#' probabilities, a missing value adding nothing. The fit then also holds
#' `means`, `variances`, `covariances` and `rates` (a row per person
#' class), as a one-level fit does. A start that ends with a class
#' variance on its floor (a class collapsed onto one value) is ranked below
#' every sound start, and a kept class variance or rate on its floor warns
#' (`quillon_warning_variance_floor`, `quillon_warning_rate_floor`).
#' Standard errors take the means as they are, the variances and rates by
#' their logarithms and covariance matrices by their Cholesky factors (the
#' log of the diagonal). The bootstrap test draws their values for every person's
#' class as [simulate()][simulate.lca] does, a value missing in the data
#' missing in the sample; a sample that cannot be fitted (an item without
#' spread, a count item of zeros) counts as a failed refit.
#'
#' @section Data:
#' Rows with a missing group are dropped with a message, as under
#' [lca_group]. Missing answers are skipped as by [lca()]. Frequency weights
#' (`freq`) count identical people of the same group. Sampling weights
#' (`weights`, `cluster`, `strata`) are refused: the groups are the
#' primary sampling units of such a design, and a weighted multilevel
#' likelihood needs weights at both levels, which this fit does not take.
#' A group
#' of one person is allowed; when fewer groups than `ncluster` have two
#' people or more, the group classes are not identified and a warning says
#' so.
#'
#' @section Bootstrap test:
#' `lca_blrt(fit_null, fit_alt)` of two multilevel fits with the same groups, group
#' classes, covariates and frequency weights, and more person classes in
#' `fit_alt`, gives the parametric bootstrap test of the number of person
#' classes: `nboot` samples are drawn from `fit_null` (every group's class, every
#' person's class given it, the answers given that; a missing answer of
#' the data stays missing), both models are fitted again to each from
#' `nrep` random starts (the first value of `nrep`), and the p-value is
#' \eqn{(1 + \#\{LR_b \ge LR\}) / (B + 1)}. The samples come from one
#' stream seeded by `seed` (the caller's random numbers are left as they
#' were) and every refit from a seed of its own, so the result is the same
#' on any number of threads (`nthread`, 1 by default, runs a refit's starts
#' in parallel; the staged starts, sequential stopping and progress of
#' the single-level test do not apply). Refits that fail or in which the larger model
#' falls below the smaller warn. It returns an object of class
#' `"lca_multilevel_blrt"` with `statistic` (the observed ratio), `ratios`,
#' `p_value`, `nboot`, `nclass`, `ncluster` and `seed`.
#'
#' @section Standard errors:
#' With `se = TRUE` (the default; `"observed"` is the same, other methods
#' are refused) the errors come from the observed information, the negated
#' Hessian of the exact log-likelihood in the free parameters (in every set
#' of probabilities that sums to 1, the log-ratios to its largest entry),
#' taken by central differences with Richardson's extrapolation, and mapped
#' to the probabilities by the delta method. A probability within 1e-8 of
#' 0 lies on the boundary and has no error (`NA`). With covariates, the
#' coefficients have errors in the covariates' own units, the averaged
#' `class_given_cluster` and `share` none; with group covariates, the
#' coefficients of the group class logit likewise, the averaged
#' `cluster_share` none. A singular information
#' (parameters not identified) warns (`quillon_warning_identification`) and
#' leaves the errors `NA`. `se = FALSE` skips them: their cost grows with
#' the square of the number of parameters.
#'
#' @section The fit:
#' An object of class `c("lca_multilevel", "lca")` with the person-level
#' `probs` (one matrix per item, a row per person class), `share` (the
#' person classes' shares over all groups, \eqn{\sum_m \pi_m P(x \mid m)}),
#' `cluster_share` (\eqn{\pi_m}), `class_given_cluster` (a row per group
#' class: \eqn{P(x \mid m)}), `group_posterior` (a row per group: the
#' posterior of its class), `posterior` (a row per person: the posterior of
#' the person's class), `loglik`, `npar`, `nobs` (people), `ngroup`,
#' `loglik_rep`, `n_best`, `niter`, `converged`, `seed`, `group`, `groups`
#' and `group_of`. Group classes are numbered by decreasing share, person
#' classes by decreasing overall share. `print()`, `summary()`, `tidy()`,
#' `predict()` (`type = "posterior"`, `"class"`, `"group"` or
#' `"group_class"`; `newdata` may hold new groups, classified under the
#' fitted parameters), `augment()`, `logLik()`, `nobs()`, `AIC()` and
#' `BIC()` take it, and so do [lca_compare()] and [lca_range()] (with
#' `group` and `ncluster` among their arguments), which tabulate fits of
#' several numbers of person classes; what needs one class share per person
#' (`coef()`, `vcov()`, `simulate()`, `reorder()`, `relevel()`, [lca_gof()]
#' and the other functions that take one fit, [anova()][anova.lca] among
#' them) refuses it: compare numbers of group classes by `BIC()`, numbers of
#' person classes by `BIC()`, [lca_compare()] or the bootstrap test.
#'
#' @param x,object a fit of [lca()] with `ncluster`.
#' @param newdata a data frame with the items and the group column.
#' @param data the data frame the model was fitted to.
#' @param type what `predict()` gives: `"posterior"` (of each person's
#'   class), `"class"` (the most probable one), `"group"` (the posterior of
#'   each group's class, a row per group) or `"group_class"`.
#' @param digits number of significant digits.
#' @param ... not used.
#' @seealso [lca()], [lca_group] for groups with classes of their own.
#' @examples
#' set.seed(3)
#' schools <- rep(1:30, each = 15)
#' kind <- sample(2, 30, replace = TRUE)[schools]
#' x <- rbinom(length(schools), 1, c(0.2, 0.8)[kind])
#' answer <- function() rbinom(length(x), 1, ifelse(x == 1, 0.8, 0.2))
#' pupils <- data.frame(school = schools, A = answer(), B = answer(),
#'                      C = answer(), D = answer())
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = pupils, nclass = 2,
#'            group = school, ncluster = 2, seed = 1, nthread = 1)
#' fit
#' head(predict(fit, type = "group"))
#' @name lca_multilevel
NULL

# lca(ncluster = ) hands its call over to this, as lca(group = ) does to
# fit_by_group(): the call as written and lca()'s own frame.
fit_multilevel <- function(call, frame) {
  given <- function(arg) !eval(call("missing", as.name(arg)), frame)
  quo <- function(arg) {
    rlang::eval_bare(rlang::call2("enquo", as.name(arg), .ns = "rlang"), frame)
  }
  value <- function(arg) get(arg, envir = frame)
  ncluster <- value("ncluster")
  group <- quo("group")
  if (rlang::quo_is_null(group)) {
    abort_input("{.arg ncluster} needs {.arg group}: name the column of {.arg data} that holds each person's group.")
  }
  ncluster <- as.integer(check_whole(ncluster, "ncluster", min = 1,
                                     max = 1000))
  basics <- group_call_basics(given, value)
  data <- basics$data
  formula <- basics$formula
  nclass <- basics$nclass
  if (given("invariance") && !identical(value("invariance"), "full")) {
    abort_input("{.arg invariance} must be {.val full} with {.arg ncluster}: the answer probabilities of the person classes are the same in every group class.")
  }
  if (length(all.vars(formula[[3L]])) > 0L && nclass < 2L) {
    abort_input("{.arg nclass} must be at least 2 with covariates.")
  }
  for (arg in c("weights", "cluster", "strata")) {
    if (!rlang::quo_is_null(quo(arg))) {
      abort_input(c("{.arg {arg}} (a sampling design) cannot be used with {.arg ncluster}.",
                    i = "The groups are the sampling units of such a design, and a weighted multilevel likelihood needs weights for the groups as well as for the people, which this fit does not take. Use {.arg freq} for counts of identical people."))
    }
  }
  if (given("start")) {
    abort_input("{.arg start} is not available with {.arg ncluster}: every start is drawn from {.arg seed}.")
  }
  # The errors of the multilevel model are never taken at smoothed
  # probabilities: asking for them must not pass unnoticed.
  if (isTRUE(value("smooth"))) {
    abort_quillon(c("{.arg smooth} is not available with {.arg ncluster}: the multilevel model's standard errors are taken at its estimates, and an answer probability of 0 or 1 has an {.val NA} error.",
                    i = "Leave {.arg smooth} at {.code FALSE}."),
                  kind = "unsupported")
  }
  name <- group_column(group, data)
  if (name %in% all.vars(formula[[2L]])) {
    abort_input("{.arg group} ({.field {name}}) is an item of {.arg formula}; the group must be another column.")
  }
  if (name %in% all.vars(formula[[3L]])) {
    abort_input("{.arg group} ({.field {name}}) is also a covariate of {.arg formula}; the group classes already model the groups, so leave it out of the formula.")
  }
  freq_arg <- weight_arg("freq", quo("freq"), data)
  freq <- if (!is.null(freq_arg$value)) {
    column_or_vector(freq_arg, data, nrow(data))
  }
  labelled <- group_labels(data, name)
  data <- labelled$data
  labels <- labelled$labels
  freq <- freq[labelled$keep]
  # People counted 0 times take no part.
  if (!is.null(freq) && is.numeric(freq) && any(!is.na(freq) & freq == 0)) {
    counted <- is.na(freq) | freq != 0
    data <- data[counted, , drop = FALSE]
    labels <- labels[counted]
    freq <- freq[counted]
  }
  settings <- multilevel_settings(frame, given, value)
  seed <- resolve_seed(value("seed"))
  na.rm <- value("na.rm")
  check_flag(na.rm, "na.rm")
  weight_quos <- list(freq = if (!is.null(freq)) rlang::quo(!!freq))
  mixed <- multilevel_mixed_arguments(given, value)
  prepared <- lca_prepare(formula, data, nclass, na.rm, weight_quos,
                          continuous = mixed$continuous,
                          variances = if (is.null(mixed)) "equal" else
                            mixed$variances,
                          count = mixed$count,
                          covariances = if (is.null(mixed)) "zero" else
                            mixed$covariances)
  design <- prepared$design
  group_of <- fitted_groups(design$rows, data, labels)
  group_of <- if (is.factor(group_of)) droplevels(group_of) else {
    factor(as.character(group_of),
           levels = as.character(sort(unique(group_of))))
  }
  groups <- levels(group_of)
  if (ncluster > length(groups)) {
    abort_input("{.arg ncluster} ({ncluster}) must be at most the number of groups ({length(groups)}).")
  }
  w <- prepared$weights$w
  sizes <- tabulate(group_of, length(groups))
  if (sum(sizes >= 2L) < ncluster) {
    warn_quillon(c("Only {sum(sizes >= 2L)} group(s) have two people or more, fewer than {.arg ncluster} = {ncluster}: the group classes are not identified, since a group of one person tells its class apart from its person's class only through the shares.",
                   i = "Fit fewer group classes ({.arg ncluster}), or merge the groups of one person with similar groups."),
                 kind = "identification")
  }
  group_design <- NULL
  if (given("group_covariates") && !is.null(value("group_covariates"))) {
    if (ncluster < 2L) {
      abort_input("{.arg group_covariates} needs {.arg ncluster} of 2 or more: with one group class there are no shares to model.")
    }
    rows <- if (is.null(design$rows)) seq_len(nrow(data)) else {
      match(design$rows, rownames(data))
    }
    group_design <- multilevel_group_design(value("group_covariates"),
                                            data[rows, , drop = FALSE],
                                            group_of, name, formula)
  }
  raw <- multilevel_run(design, as.integer(group_of) - 1L, w, nclass,
                        ncluster, settings, seed, group_design)
  if (!is.finite(raw$loglik)) {
    abort_quillon("No start reached a finite log-likelihood; try more starts ({.arg nrep}).",
                  kind = "computation")
  }
  fit <- multilevel_object(design, raw, nclass, ncluster, groups, group_of,
                           w, group_design)
  fit$weights <- prepared$weights
  fit$nobs <- if (is.null(w)) ncol(design$responses) else sum(w)
  fit$group_nobs <- stats::setNames(
    as.numeric(if (is.null(w)) sizes else tapply(w, group_of, sum)), groups)
  fit$control <- settings
  fit$seed <- seed
  fit$group <- name
  fit$call <- call
  if (!is_continuous_fit(fit)) {
    warn_unidentified(design$n_outcomes, nclass)
  } else {
    warn_variance_floor(fit)
    warn_rate_floor(fit)
  }
  se <- value("se")
  if (!isFALSE(se)) {
    if (!isTRUE(se) && !identical(se, "observed")) {
      abort_input("{.arg se} must be {.code TRUE} (or {.val observed}) or {.code FALSE} with {.arg ncluster}: the errors come from the observed information.")
    }
    fit$se <- multilevel_errors(fit, raw$fitted)
    fit$se_method <- "observed"
  }
  multilevel_checks(fit)
}

# lca()'s continuous and count items for the multilevel fit: NULL where
# there are none, else list(continuous, count, variances, covariances) as
# the mixed fit reads them. What the mixed fit cannot take is refused.
multilevel_mixed_arguments <- function(given, value) {
  continuous <- value("continuous")
  count <- value("count")
  if ((is.null(continuous) || isFALSE(continuous)) &&
      (is.null(count) || isFALSE(count))) {
    return(NULL)
  }
  structure <- mixed_structure(value("variances"), value("covariances"),
                               given("variances"), continuous)
  list(continuous = continuous, count = count,
       variances = structure$variances, covariances = structure$covariances)
}

# The native fit of people in groups `group` (codes from 0) with weights
# `w` (NULL for all 1) and the design's covariates, standardised. People of
# one group with the same answers and covariates are fitted once, weighted
# by their count: the same likelihood, with less work. With continuous or
# count items every person is fitted on their own (values rarely repeat),
# from the rows mixed_run() builds.
multilevel_run <- function(design, group, w, nclass, ncluster, settings,
                           seed, group_design = NULL) {
  group_features <- multilevel_group_features(group_design)
  features <- scale_features(design$features, design$scaling)
  if (!is.null(design$continuous)) {
    values <- mixed_values(design)
    raw <- native_multilevel_mixed(values, design, group, w, nclass,
                                   ncluster, settings, seed,
                                   features = features,
                                   group_features = group_features)
    raw$fitted <- list(responses = values, group = group, w = w,
                       features = features, group_features = group_features)
    return(raw)
  }
  responses <- design$responses
  patterns <- row_patterns(responses, cbind(as.double(group), features))
  if (!is.null(patterns)) {
    responses <- responses[, patterns$first, drop = FALSE]
    features <- features[patterns$first, , drop = FALSE]
    group <- group[patterns$first]
    w <- pattern_weights(patterns, w)
  }
  raw <- native_multilevel(responses, design$n_outcomes, group, w, nclass,
                           ncluster, settings, seed, features = features,
                           group_features = group_features)
  if (!is.null(patterns)) {
    raw$posterior <- raw$posterior[patterns$group, , drop = FALSE]
  }
  raw$fitted <- list(responses = responses, group = group, w = w,
                     features = features, group_features = group_features)
  raw
}

# The rows of every class's column of the native parameter block: the
# categorical items' outcome counts, then with continuous or count items
# their rows (fitter_outcomes()).
multilevel_rows <- function(design) {
  if (is.null(design$continuous)) design$n_outcomes else fitter_outcomes(design)
}

# native_multilevel() for the rows `values` (mixed_values()) of a
# design with continuous or count items: every start drawn by the items'
# kind from `seed`, or one evaluation at `start` (the native layout).
native_multilevel_mixed <- function(values, design, group, weights, nclass,
                                    ncluster, settings, seed, start = NULL,
                                    features = matrix(1, ncol(values), 1L),
                                    group_features = NULL) {
  data <- list(values = values, features = features,
               n_outcomes = fitter_outcomes(design),
               weights = if (!is.null(weights)) as.double(weights),
               group = as.integer(group), group_features = group_features,
               normal = mixed_normal(design))
  options <- list(nclass = nclass, ncluster = ncluster, nrep = settings$nrep,
                  maxiter = settings$maxiter, tol = settings$tol,
                  seed = as.integer(seed), nthread = settings$nthread,
                  start = if (!is.null(start)) as.double(start))
  call_native(`_Quillon_FitRcpp`, data, options, NULL)
}

# The settings of the EM fit: lca()'s, from its arguments and `control`,
# with NULL starts taken as 20 and two-stage starts refused.
multilevel_settings <- function(frame, given, value) {
  control <- as_lca_control(value("control"))
  pick <- function(name) {
    if (given(name) || is.null(control[[name]])) value(name) else control[[name]]
  }
  nrep <- pick("nrep")
  if (is.null(nrep)) {
    nrep <- 20L
  }
  if (length(nrep) != 1L) {
    abort_input("{.arg nrep} must be one number with {.arg ncluster}: the multilevel fit runs every start to convergence.")
  }
  nrep <- as.integer(check_whole(nrep, "nrep", min = 1, max = 1e6))
  nthread <- if (given("nthread") || is.null(control$nthread)) {
    resolve_nthread(value("nthread"), is_default = !given("nthread"))
  } else {
    control$nthread
  }
  list(nrep = nrep,
       maxiter = as.integer(check_whole(pick("maxiter"), "maxiter", min = 0,
                                        max = .Machine$integer.max)),
       tol = pick("tol"), nthread = as.integer(nthread))
}

# The fit object from the native result: classes put in order (group
# classes by decreasing share, person classes by decreasing overall share;
# with covariates, the coefficients taken against the new class 1).
multilevel_object <- function(design, raw, nclass, ncluster, groups,
                              group_of, w = NULL, group_design = NULL) {
  is_mixed <- !is.null(design$continuous)
  n_prob <- sum(multilevel_rows(design)) * nclass
  n_categorical <- sum(design$n_outcomes)
  par <- raw$parameters
  probs <- matrix(par[seq_len(n_prob)], ncol = nclass)
  n_feature <- ncol(design$features)
  has_covariates <- n_feature > 1L
  n_block <- if (has_covariates) {
    (nclass - 1L) * (ncluster + n_feature - 1L)
  } else {
    nclass * ncluster
  }
  block <- par[n_prob + seq_len(n_block)]
  group_features <- multilevel_group_features(group_design)
  has_group_covariates <- !is.null(group_features)
  if (has_group_covariates) {
    # Every group class's coefficients, class 1's at 0: a row per group
    # class, a column per group feature; the shares averaged over groups.
    n_share <- (ncluster - 1L) * ncol(group_features)
    cluster_coef <- rbind(0, matrix(par[n_prob + n_block + seq_len(n_share)],
                                    ncluster - 1L))
    cluster_share <- colMeans(group_shares(cluster_coef, group_features))
  } else {
    cluster_share <- par[n_prob + n_block + seq_len(ncluster)]
  }
  features <- scale_features(design$features, design$scaling)
  if (has_covariates) {
    # Every class's coefficients, class 1's at 0: a row per class, the
    # intercepts of the group classes, then the slopes.
    coef <- rbind(0, matrix(block, nclass - 1L))
    given_cluster <- level_priors(coef, features, ncluster, w)
  } else {
    given_cluster <- matrix(block, nclass, ncluster)
  }
  share <- as.vector(given_cluster %*% cluster_share)
  m_ord <- order(-cluster_share)
  x_ord <- order(-share)
  classes <- class_labels(nclass)
  clusters <- class_labels(ncluster)
  posterior <- raw$posterior[, x_ord, drop = FALSE]
  dimnames(posterior) <- list(design$rows, classes)
  group_posterior <- raw$group_posterior[, m_ord, drop = FALSE]
  dimnames(group_posterior) <- list(group = groups, cluster = clusters)
  class_given_cluster <- t(given_cluster[x_ord, m_ord, drop = FALSE])
  dimnames(class_given_cluster) <- list(cluster = clusters, class = classes)
  if (has_covariates) {
    coef <- coef[x_ord, c(m_ord, ncluster + seq_len(n_feature - 1L)),
                 drop = FALSE]
    coef <- sweep(coef, 2L, coef[1L, ])
    ordered_block <- as.vector(coef[-1L, , drop = FALSE])
  } else {
    ordered_block <- as.vector(given_cluster[x_ord, m_ord, drop = FALSE])
  }
  if (has_group_covariates) {
    cluster_coef <- cluster_coef[m_ord, , drop = FALSE]
    cluster_coef <- sweep(cluster_coef, 2L, cluster_coef[1L, ])
    ordered_shares <- as.vector(cluster_coef[-1L, , drop = FALSE])
  } else {
    ordered_shares <- cluster_share[m_ord]
  }
  loglik_rep <- raw$loglik_rep
  best <- raw$loglik
  same <- 1e-6 * max(1, abs(best))
  # A start that collapsed is ranked last, and never counts as reaching
  # the best value of sound starts.
  collapsed <- if (is.null(raw$collapsed_rep)) FALSE else raw$collapsed_rep == 1
  counted <- if (isTRUE(raw$kept_collapsed)) TRUE else !collapsed
  ordered_probs <- probs[, x_ord, drop = FALSE]
  fit <- list(design = design, nclass = nclass, ncluster = ncluster,
       share = stats::setNames(share[x_ord], classes),
       probs = probs_list(as.vector(ordered_probs[seq_len(n_categorical), ,
                                                  drop = FALSE]), design,
                          nclass),
       cluster_share = stats::setNames(cluster_share[m_ord], clusters),
       class_given_cluster = class_given_cluster,
       group_posterior = group_posterior,
       posterior = posterior,
       loglik = best,
       npar = sum(design$n_outcomes - 1L) * nclass +
         (if (is_mixed) continuous_parameters(design, nclass) else 0L) +
         n_block -
         (if (has_covariates) 0L else ncluster) +
         (ncluster - 1L) * (if (has_group_covariates) ncol(group_features) else 1L),
       has_covariates = has_covariates,
       has_group_covariates = has_group_covariates,
       group_design = group_design,
       ngroup = length(groups), groups = groups, group_of = group_of,
       loglik_rep = loglik_rep, niter_rep = raw$niter_rep,
       best_rep = as.integer(raw$best_rep),
       n_best = sum(abs(loglik_rep - best) <= same & counted, na.rm = TRUE),
       niter = raw$niter, converged = raw$converged,
       parameters = c(as.vector(ordered_probs), ordered_block,
                      ordered_shares),
       se = NULL)
  if (is_mixed) {
    estimates <- mixed_estimates(ordered_probs, design)
    fit[names(estimates)] <- estimates
    fit$n_collapsed <- sum(collapsed)
  }
  if (has_covariates) {
    fit$coefficients <- multilevel_coefficients(fit)
  }
  if (has_group_covariates) {
    fit$cluster_coefficients <- multilevel_cluster_coefficients(fit)
    fit$group_cluster_share <- group_shares(cluster_coef, group_features)
    dimnames(fit$group_cluster_share) <- list(group = groups,
                                              cluster = clusters)
  }
  fit
}

# The group covariates of the group class shares: the formula `covariates`
# (one-sided) on the rows `data` the fit reads, of groups `group_of` (a
# factor); every covariate must be constant within every group. Gives the
# design matrix of a row per group in the covariates' own units and its
# standardisation (as lca() standardises person covariates), with what
# predict() needs to build it for new groups.
multilevel_group_design <- function(covariates, data, group_of, name,
                                    formula) {
  if (!inherits(covariates, "formula") || length(covariates) != 2L) {
    abort_input("{.arg group_covariates} must be a one-sided formula such as {.code ~ size}.")
  }
  vars <- all.vars(covariates)
  if (length(vars) == 0L) {
    abort_input("{.arg group_covariates} names no covariate.")
  }
  lacking <- setdiff(vars, names(data))
  if (length(lacking) > 0L) {
    lacking <- paste0("`", lacking, "`", collapse = ", ")
    abort_input("{.arg group_covariates} names column(s) {lacking} that {.arg data} lacks.")
  }
  if (name %in% vars) {
    abort_input("{.arg group_covariates} holds the group ({.field {name}}) itself; the group classes already model the groups.")
  }
  both <- intersect(vars, all.vars(formula[[3L]]))
  if (length(both) > 0L) {
    both <- paste0("`", both, "`", collapse = ", ")
    abort_input("{both} is both a person covariate (the formula) and a group covariate ({.arg group_covariates}); give it once.")
  }
  terms <- stats::delete.response(stats::terms(covariates))
  frame <- stats::model.frame(terms, data, na.action = stats::na.pass)
  if (!all(stats::complete.cases(frame))) {
    abort_data("{.arg group_covariates} has missing values; every group needs its covariates.")
  }
  features <- stats::model.matrix(terms, frame)
  if (ncol(features) < 2L || colnames(features)[1L] != "(Intercept)") {
    abort_input("{.arg group_covariates} must keep its intercept and name at least one covariate.")
  }
  first <- match(levels(group_of), as.character(group_of))
  by_group <- features[first, , drop = FALSE]
  varies <- colSums(abs(features - by_group[as.integer(group_of), , drop = FALSE])) > 0
  if (any(varies)) {
    column <- colnames(features)[which(varies)[1L]]
    abort_data(c("{.arg group_covariates} must be constant within every group: {.field {column}} varies within a group.",
                 i = "A covariate that varies within groups is a person covariate: put it on the right of {.arg formula}."))
  }
  rownames(by_group) <- levels(group_of)
  center <- c(0, colMeans(by_group[, -1L, drop = FALSE]))
  scale <- c(1, apply(by_group[, -1L, drop = FALSE], 2L, stats::sd))
  if (any(!(scale[-1L] > 0))) {
    column <- colnames(by_group)[-1L][!(scale[-1L] > 0)][1L]
    abort_data("{.arg group_covariates}: {.field {column}} takes one value in every group, so it cannot move the group class shares.")
  }
  list(terms = terms, xlevels = stats::.getXlevels(terms, frame),
       contrasts = attr(features, "contrasts"), features = by_group,
       scaling = list(center = center, scale = scale))
}

# The standardised group features the fitter reads (NULL without group
# covariates).
multilevel_group_features <- function(group_design) {
  if (is.null(group_design)) {
    return(NULL)
  }
  unname(scale_features(group_design$features, group_design$scaling))
}

# pi_m(z_j): a row per group, from the coefficients `coef` (a row per
# group class, class 1's at 0) on the standardised features.
group_shares <- function(coef, features) {
  eta <- features %*% t(coef)
  eta <- eta - apply(eta, 1L, max)
  exp(eta) / rowSums(exp(eta))
}

# The linear map of the group-share coefficients (native layout,
# (ncluster - 1) x features, column-major) to the covariates' own units.
multilevel_cluster_transform <- function(fit) {
  kronecker(coef_transform(fit$group_design$scaling),
            diag(fit$ncluster - 1L))
}

# The group class logit's coefficients in the covariates' own units: a row
# per term, a column per group class from 2 (against group class 1).
multilevel_cluster_coefficients <- function(fit) {
  index <- multilevel_share_index(fit)
  block <- multilevel_cluster_transform(fit) %*% fit$parameters[index]
  coef <- t(matrix(block, fit$ncluster - 1L))
  dimnames(coef) <- list(colnames(fit$group_design$features),
                         class_labels(fit$ncluster)[-1L])
  coef
}

# Where the block of the group class shares lies in the native layout.
multilevel_share_index <- function(fit) {
  n_share <- if (isTRUE(fit$has_group_covariates)) {
    (fit$ncluster - 1L) * ncol(fit$group_design$features)
  } else {
    fit$ncluster
  }
  length(fit$parameters) - n_share + seq_len(n_share)
}

# P(x | m, z_i) averaged over the people (weights `w`), a column per group
# class, from the coefficients `coef` (a row per class, class 1's at 0) on
# the standardised covariates `features`.
level_priors <- function(coef, features, ncluster, w = NULL) {
  n_slope <- ncol(features) - 1L
  if (is.null(w)) {
    w <- rep(1, nrow(features))
  }
  vapply(seq_len(ncluster), function(m) {
    beta <- t(coef[, c(m, ncluster + seq_len(n_slope)), drop = FALSE])
    eta <- features %*% beta
    eta <- eta - apply(eta, 1L, max)
    prior <- exp(eta) / rowSums(exp(eta))
    colSums(prior * w) / sum(w)
  }, numeric(nrow(coef)))
}

# The linear map of the coefficient block (native layout, (nclass - 1) x
# (ncluster + slopes), column-major) from standardised covariates to the
# covariates' own units: each group class's intercept and the slopes move
# as lca()'s intercept and slopes do (coef_transform()).
multilevel_coef_transform <- function(fit) {
  scaling <- fit$design$scaling
  n_slope <- length(scaling$scale) - 1L
  ncluster <- fit$ncluster
  one <- coef_transform(scaling)
  a <- diag(ncluster + n_slope)
  slopes <- ncluster + seq_len(n_slope)
  for (m in seq_len(ncluster)) {
    a[m, slopes] <- one[1L, -1L]
  }
  a[slopes, slopes] <- one[-1L, -1L, drop = FALSE]
  kronecker(a, diag(fit$nclass - 1L))
}

# The coefficients in the covariates' own units: a row per group class's
# intercept and per covariate, a column per class from 2 (against class 1).
multilevel_coefficients <- function(fit) {
  n_prob <- sum(multilevel_rows(fit$design)) * fit$nclass
  n_slope <- ncol(fit$design$features) - 1L
  n_block <- (fit$nclass - 1L) * (fit$ncluster + n_slope)
  block <- multilevel_coef_transform(fit) %*% fit$parameters[n_prob + seq_len(n_block)]
  coef <- t(matrix(block, fit$nclass - 1L))
  dimnames(coef) <- list(
    c(paste0("(Intercept):", seq_len(fit$ncluster)),
      colnames(fit$design$features)[-1L]),
    class_labels(fit$nclass)[-1L])
  coef
}

# The warnings of a doubtful fit, then the fit.
multilevel_checks <- function(fit) {
  nrep <- length(fit$loglik_rep)
  best_loglik <- format(fit$loglik, digits = 8)
  if (!fit$converged) {
    iterations <- fit$niter
    warn_quillon("The kept start stopped at {.arg maxiter} = {iterations} iterations before the log-likelihood settled; raise {.arg maxiter}.",
                 kind = "convergence")
  }
  if (nrep > 1L && fit$n_best == 1L) {
    warn_quillon("The best log-likelihood ({best_loglik}) was reached by only one of {nrep} starts, so it may not be the maximum; run more starts ({.arg nrep}, e.g. {.code nrep = {10 * nrep}}) and check that the best value is replicated.",
                 kind = "convergence")
  }
  # A group class that holds no group, or whose shares of the person
  # classes are those of another, adds parameters and nothing else.
  given <- fit$class_given_cluster
  same <- if (fit$ncluster > 1L) {
    as.matrix(stats::dist(given, method = "maximum")) < 1e-4
  }
  if (isTRUE(fit$has_group_covariates) &&
      any(fit$group_cluster_share < 1e-8)) {
    warn_quillon(c("The group covariates separate the group classes: some groups have a group class share below 1e-8, so the coefficients of {.arg group_covariates} run off towards infinity and have no standard errors.",
                   i = "Fit without the covariate that separates them, or with fewer group classes ({.arg ncluster})."),
                 kind = "boundary")
  }
  redundant <- fit$cluster_share < 1e-8 |
    (if (is.null(same)) FALSE else rowSums(same) > 1L)
  if (any(redundant)) {
    which <- names(fit$cluster_share)[redundant]
    warn_quillon(c("Group class{?es} {which} {?is/are} empty (share 0) or {?has/have} the person class shares of another group class: the model has more group classes than the data support.",
                   i = "Fit fewer group classes ({.arg ncluster}) and compare by BIC."),
                 kind = "boundary")
  }
  class(fit) <- c("lca_multilevel", "lca")
  fit
}

# The parameters `parameters` (native layout; the fit's own by default)
# evaluated on the answers `responses` (items x people, as
# design_responses() gives them) of groups `group` (codes from 0) with
# weights `w`: the log-likelihood and the posteriors there.
multilevel_at <- function(fit, responses, group, w = NULL,
                          parameters = fit$parameters,
                          features = matrix(1, ncol(responses), 1L),
                          group_features = multilevel_group_features(fit$group_design)) {
  if (is_continuous_fit(fit)) {
    return(native_multilevel_mixed(
      responses, fit$design, group, w, fit$nclass, fit$ncluster,
      list(nrep = 1L, maxiter = 0L, tol = 0, nthread = 1L), seed = 1L,
      start = parameters, features = features,
      group_features = group_features))
  }
  native_multilevel(responses, fit$design$n_outcomes, group, w,
                    fit$nclass, fit$ncluster,
                    list(nrep = 1L, maxiter = 0L, tol = 0, nthread = 1L),
                    seed = 1L, start = parameters, features = features,
                    group_features = group_features)
}

# The blocks of the native layout that each sum to 1: every item's answers
# of every class, every group class's person class shares (without
# covariates), the group class shares. Indices into the parameter vector;
# attr(, "coef") the indices of the logit's coefficients (with covariates),
# free as they are; with continuous or count items attr(, "mean") the
# means' indices, attr(, "log") the variances' and rates' (a vector per
# parameter, the classes an equal variance ties) and attr(, "factor") the
# covariance matrices' (see below).
multilevel_blocks <- function(fit) {
  n_outcomes <- fit$design$n_outcomes
  n_prob <- sum(multilevel_rows(fit$design))
  start <- cumsum(c(0L, n_outcomes[-length(n_outcomes)]))
  blocks <- list()
  for (x in seq_len(fit$nclass)) {
    for (k in seq_along(n_outcomes)) {
      blocks[[length(blocks) + 1L]] <-
        (x - 1L) * n_prob + start[k] + seq_len(n_outcomes[k])
    }
  }
  offset <- n_prob * fit$nclass
  coef <- integer(0)
  if (isTRUE(fit$has_covariates)) {
    n_block <- (fit$nclass - 1L) *
      (fit$ncluster + ncol(fit$design$features) - 1L)
    coef <- offset + seq_len(n_block)
  } else {
    n_block <- fit$nclass * fit$ncluster
    for (m in seq_len(fit$ncluster)) {
      blocks[[length(blocks) + 1L]] <- offset + (m - 1L) * fit$nclass +
        seq_len(fit$nclass)
    }
  }
  share_index <- multilevel_share_index(fit)
  cluster_coef <- integer(0)
  if (isTRUE(fit$has_group_covariates)) {
    cluster_coef <- share_index
  } else {
    blocks[[length(blocks) + 1L]] <- share_index
  }
  attr(blocks, "coef") <- c(coef, cluster_coef)
  attr(blocks, "person_coef") <- coef
  attr(blocks, "cluster_coef") <- cluster_coef
  # Continuous and count items: the means free as they are, each variance
  # and rate by its logarithm (an equal variance one parameter of every
  # class's column), and each covariance matrix by its Cholesky factor
  # (the log of its diagonal; a matrix shared by the classes is one).
  means <- integer(0)
  logs <- list()
  factors <- list()
  if (is_continuous_fit(fit)) {
    design <- fit$design
    n_categorical <- sum(n_outcomes)
    p <- length(design$continuous)
    column <- (seq_len(fit$nclass) - 1L) * n_prob
    if (identical(design$covariances, "zero")) {
      for (k in seq_len(p)) {
        means <- c(means, column + n_categorical + 2L * k - 1L)
        variance <- column + n_categorical + 2L * k
        logs <- c(logs, if (identical(design$variances, "equal")) {
          list(variance)
        } else {
          as.list(variance)
        })
      }
      n_normal_row <- 2L * p
    } else {
      # Item a's mean, then Sigma(a, 1..a), in every class's column.
      mean_rows <- (seq_len(p) - 1L) * (seq_len(p) + 2L) / 2L + 1L
      entry <- matrix(NA_integer_, p, p)
      for (a in seq_len(p)) {
        entry[a, seq_len(a)] <- n_categorical + mean_rows[a] + seq_len(a)
        means <- c(means, column + n_categorical + mean_rows[a])
      }
      tied <- if (identical(design$covariances, "equal")) list(column) else
        as.list(column)
      factors <- lapply(tied, function(offsets) {
        list(entry = entry, offsets = offsets)
      })
      n_normal_row <- p + p * (p + 1L) / 2L
    }
    for (r in seq_along(design$count)) {
      logs <- c(logs, as.list(column + n_categorical + n_normal_row + r))
    }
  }
  attr(blocks, "mean") <- sort(means)
  attr(blocks, "log") <- logs
  attr(blocks, "factor") <- factors
  blocks
}

# The Cholesky parameters (cholesky_parameters()) of the covariance
# matrix whose lower triangle sits at `entry` (p x p positions, NA above
# the diagonal) plus `offset` in `par`.
factor_parameters <- function(par, entry, offset) {
  sigma <- matrix(0, nrow(entry), ncol(entry))
  lower <- !is.na(entry)
  sigma[lower] <- par[entry[lower] + offset]
  sigma[upper.tri(sigma)] <- t(sigma)[upper.tri(sigma)]
  cholesky_parameters(sigma)
}

# The lower triangle of L L', L the factor of factor_parameters(theta).
factor_entries <- function(theta, entry) {
  p <- nrow(entry)
  cholesky_matrix(theta[seq_len(p)], theta[-seq_len(p)],
                  lower.tri(diag(p)))[!is.na(entry)]
}

# Standard errors from the observed information, the negated Hessian of the
# exact log-likelihood (the native one) in the free parameters: in every
# block that sums to 1, the log-ratios of its entries to its largest; the
# coefficients and means as they are, the log variances and log rates, and
# the Cholesky factors of covariance matrices (multilevel_blocks()). The
# Hessian is taken by central differences with Richardson's extrapolation
# (steps h and h/2), and mapped to the probabilities by the delta method.
# Entries within 1e-8 of 0 are held there, on the boundary, with no error
# (NA). `fitted` holds the rows the fit read (see multilevel_run()).
multilevel_errors <- function(fit, fitted) {
  par <- fit$parameters
  blocks <- multilevel_blocks(fit)
  free <- list()
  base <- integer(length(blocks))
  for (b in seq_along(blocks)) {
    idx <- blocks[[b]]
    base[b] <- idx[which.max(par[idx])]
    free[[b]] <- idx[idx != base[b] & par[idx] >= 1e-8]
  }
  coef <- attr(blocks, "coef")
  means <- attr(blocks, "mean")
  logs <- attr(blocks, "log")
  factors <- attr(blocks, "factor")
  factor_theta <- lapply(factors, function(f) {
    factor_parameters(par, f$entry, f$offsets[[1L]])
  })
  theta0 <- c(unlist(lapply(seq_along(blocks), function(b) {
    log(par[free[[b]]] / par[base[b]])
  })), par[coef], par[means],
  vapply(logs, function(idx) log(par[idx[[1L]]]), 0), unlist(factor_theta))
  block_of <- c(rep(seq_along(blocks), lengths(free)), rep(0L, length(coef)),
                rep(-1L, length(means)), rep(-2L, length(logs)),
                rep(-3L, length(unlist(factor_theta))))
  factor_of <- rep(seq_along(factors), lengths(factor_theta))
  to_par <- function(theta) {
    p <- par
    for (b in seq_along(blocks)) {
      moving <- c(free[[b]], base[b])
      held <- sum(par[setdiff(blocks[[b]], moving)])
      e <- exp(c(theta[block_of == b], 0))
      p[moving] <- (1 - held) * e / sum(e)
    }
    p[coef] <- theta[block_of == 0L]
    p[means] <- theta[block_of == -1L]
    scales <- exp(theta[block_of == -2L])
    for (g in seq_along(logs)) {
      p[logs[[g]]] <- scales[[g]]
    }
    chol_theta <- theta[block_of == -3L]
    for (g in seq_along(factors)) {
      entries <- factor_entries(chol_theta[factor_of == g], factors[[g]]$entry)
      lower <- !is.na(factors[[g]]$entry)
      for (offset in factors[[g]]$offsets) {
        p[factors[[g]]$entry[lower] + offset] <- entries
      }
    }
    p
  }
  loglik <- function(theta) {
    multilevel_at(fit, fitted$responses, fitted$group, fitted$w,
                  to_par(theta), fitted$features,
                  fitted$group_features)$loglik
  }
  n <- length(theta0)
  hessian_at <- function(h) {
    hess <- matrix(0, n, n)
    for (i in seq_len(n)) {
      for (j in seq_len(i)) {
        at <- function(si, sj) {
          theta <- theta0
          theta[i] <- theta[i] + si * h
          theta[j] <- theta[j] + sj * h
          loglik(theta)
        }
        hess[i, j] <- hess[j, i] <-
          (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4 * h^2)
      }
    }
    hess
  }
  h <- 1e-2
  hessian <- (4 * hessian_at(h / 2) - hessian_at(h)) / 3
  information <- -hessian
  eigen_values <- eigen(information, symmetric = TRUE,
                        only.values = TRUE)$values
  singular <- n > 0L && (min(eigen_values) <= 1e-8 * max(eigen_values))
  if (singular) {
    warn_quillon(c("The observed information of the multilevel model is singular at the estimates: the parameters are not all identified, and their standard errors are left out (NA).",
                   i = "Fit fewer person classes or group classes."),
                 kind = "identification")
    covariance <- matrix(NA_real_, n, n)
  } else {
    covariance <- solve(information)
  }
  # The Jacobian of the probabilities in the free parameters.
  jacobian <- matrix(0, length(par), n)
  for (b in seq_along(blocks)) {
    moving <- c(free[[b]], base[b])
    cols <- which(block_of == b)
    q <- par[moving] / sum(par[moving])
    scale <- sum(par[moving])
    for (t in seq_along(cols)) {
      jacobian[moving, cols[t]] <- scale * q * ((seq_along(moving) == t) - q[t])
    }
  }
  jacobian[cbind(coef, which(block_of == 0L))] <- 1
  jacobian[cbind(means, which(block_of == -1L))] <- 1
  log_cols <- which(block_of == -2L)
  for (g in seq_along(logs)) {
    jacobian[logs[[g]], log_cols[[g]]] <- par[logs[[g]]]
  }
  # The covariance entries in their Cholesky parameters, by central
  # differences of to_par() (a quadratic: exact up to rounding).
  for (col in which(block_of == -3L)) {
    step <- replace(numeric(n), col, 1e-5)
    jacobian[, col] <- (to_par(theta0 + step) - to_par(theta0 - step)) / 2e-5
  }
  par_cov <- jacobian %*% covariance %*% t(jacobian)
  errors <- sqrt(pmax(diag(par_cov), 0))
  factor_entries_at <- unlist(lapply(factors, function(f) {
    lower <- !is.na(f$entry)
    as.vector(outer(f$entry[lower], f$offsets, "+"))
  }))
  held <- setdiff(seq_along(par), c(unlist(c(free, base)), means,
                                    unlist(logs), factor_entries_at))
  errors[held] <- NA_real_
  n_prob <- sum(multilevel_rows(fit$design)) * fit$nclass
  error_block <- matrix(errors[seq_len(n_prob)], ncol = fit$nclass)
  probs <- probs_list(as.vector(error_block[seq_len(sum(fit$design$n_outcomes)),
                                            , drop = FALSE]),
                      fit$design, fit$nclass)
  continuous <- if (is_continuous_fit(fit)) {
    estimates <- mixed_estimates(error_block, fit$design)
    dimnames(estimates$means) <- dimnames(fit$means)
    dimnames(estimates$variances) <- dimnames(fit$variances)
    if (!is.null(estimates$rates)) {
      dimnames(estimates$rates) <- dimnames(fit$rates)
    }
    estimates[c("means", "variances", "covariances", "rates")]
  }
  cluster_coef <- attr(blocks, "cluster_coef")
  cluster_coefficients <- NULL
  if (length(cluster_coef) > 0L) {
    # The group class logit in the covariates' own units; the shares,
    # averaged over the groups, are left without.
    transform <- multilevel_cluster_transform(fit)
    cluster_cov <- transform %*% par_cov[cluster_coef, cluster_coef] %*%
      t(transform)
    cluster_coefficients <- fit$cluster_coefficients
    cluster_coefficients[] <- t(matrix(sqrt(pmax(diag(cluster_cov), 0)),
                                       fit$ncluster - 1L))
    cluster_share <- stats::setNames(rep(NA_real_, fit$ncluster),
                                     names(fit$cluster_share))
  } else {
    share_block <- blocks[[length(blocks)]]
    cluster_share <- stats::setNames(errors[share_block],
                                     names(fit$cluster_share))
  }
  coef <- attr(blocks, "person_coef")
  if (length(coef) > 0L) {
    # The coefficients in the covariates' own units; the shares of the
    # person classes, averaged over the covariates, are left without.
    transform <- multilevel_coef_transform(fit)
    coef_cov <- transform %*% par_cov[coef, coef] %*% t(transform)
    coefficients <- fit$coefficients
    coefficients[] <- t(matrix(sqrt(pmax(diag(coef_cov), 0)),
                               fit$nclass - 1L))
    given <- fit$class_given_cluster
    given[] <- NA_real_
    share <- stats::setNames(rep(NA_real_, fit$nclass), names(fit$share))
    return(c(list(probs = probs, class_given_cluster = given,
                  cluster_share = cluster_share, share = share,
                  coefficients = coefficients, coef_vcov = coef_cov,
                  cluster_coefficients = cluster_coefficients,
                  information = information, covariance = covariance),
             continuous))
  }
  given <- t(matrix(errors[n_prob + seq_len(fit$nclass * fit$ncluster)],
                    fit$nclass, fit$ncluster))
  dimnames(given) <- dimnames(fit$class_given_cluster)
  # The overall shares, sum_m pi_m P(x | m), by the same delta method;
  # with group covariates they are averages over the groups, left without.
  share <- stats::setNames(rep(NA_real_, fit$nclass), names(fit$share))
  if (!isTRUE(fit$has_group_covariates)) {
    share_jacobian <- matrix(0, fit$nclass, length(par))
    for (m in seq_len(fit$ncluster)) {
      share_jacobian[, n_prob + (m - 1L) * fit$nclass + seq_len(fit$nclass)] <-
        diag(fit$cluster_share[[m]], fit$nclass)
      share_jacobian[, n_prob + fit$nclass * fit$ncluster + m] <-
        fit$class_given_cluster[m, ]
    }
    share[] <- sqrt(pmax(diag(share_jacobian %*% par_cov %*%
                                t(share_jacobian)), 0))
  }
  c(list(probs = probs, class_given_cluster = given,
         cluster_share = cluster_share, share = share,
         cluster_coefficients = cluster_coefficients,
         information = information, covariance = covariance),
    continuous)
}

#' @rdname lca_multilevel
#' @export
print.lca_multilevel <- function(x, digits = 3, ...) {
  cat(sprintf("Multilevel latent class model: %d person class%s, %d group class%s, %d groups by `%s`\n",
              x$nclass, if (x$nclass == 1L) "" else "es", x$ncluster,
              if (x$ncluster == 1L) "" else "es", x$ngroup, x$group))
  print_multilevel_statistics(x, digits)
  cat(if (isTRUE(x$has_group_covariates)) {
    "\nGroup class shares (averaged over the groups):\n"
  } else {
    "\nGroup class shares:\n"
  })
  print(round(x$cluster_share, digits))
  if (isTRUE(x$has_group_covariates)) {
    cat("\nGroup class multinomial logit coefficients (against group class 1):\n")
    print(signif(x$cluster_coefficients, digits + 1L))
  }
  cat(if (isTRUE(x$has_covariates)) {
    "\nPerson class probabilities within group classes (averaged over the covariates):\n"
  } else {
    "\nPerson class probabilities within group classes:\n"
  })
  print(round(x$class_given_cluster, digits))
  if (isTRUE(x$has_covariates)) {
    cat("\nMultinomial logit coefficients (against class 1):\n")
    print(signif(x$coefficients, digits + 1L))
  }
  if (is_continuous_fit(x)) {
    print_multilevel_continuous(x, digits)
  }
  if (length(x$probs) > 0L) {
    cat("\nAnswer probabilities by person class:\n")
  }
  for (item in names(x$probs)) {
    cat("\n", item, ":\n", sep = "")
    print(round(x$probs[[item]], digits))
  }
  invisible(x)
}

# The continuous and count items' part of print(): their structure, the
# starts that collapsed, and the means, variances, covariances and rates by
# person class (the same in every group class).
print_multilevel_continuous <- function(x, digits) {
  collapsed <- collapsed_line(x)
  if (!is.null(collapsed)) {
    cat("\n", collapsed, "\n", sep = "")
  }
  if (ncol(x$means) > 0L) {
    cat(sprintf("\n%d continuous item%s, normal within a person class: %s (variances %s, covariances %s)\n",
                ncol(x$means), if (ncol(x$means) == 1L) "" else "s",
                x$structure[["mclust"]], x$structure[["variances"]],
                x$structure[["covariances"]]))
  }
  print_item_parameters(x, digits, "person class",
                        " (count items, Poisson within a class)")
}

print_multilevel_statistics <- function(x, digits) {
  cat(sprintf("%s people, %d items\n", format(x$nobs),
              length(x$design$items) + length(x$design$continuous) +
                length(x$design$count)))
  if (!is.null(x$call)) {
    cat("Call: ", deparse1(x$call), "\n", sep = "")
  }
  cat(sprintf("Log-likelihood %s, parameters %d, AIC %s, BIC %s\n",
              format(x$loglik, digits = digits + 5), x$npar,
              format(stats::AIC(x), digits = digits + 5),
              format(stats::BIC(x), digits = digits + 5)))
  cat(sprintf("Best log-likelihood reached by %d of %d starts\n", x$n_best,
              length(x$loglik_rep)))
}

#' @rdname lca_multilevel
#' @export
summary.lca_multilevel <- function(object, ...) {
  structure(list(fit = object, group_class = predict(object, type = "group_class")),
            class = "summary.lca_multilevel")
}

#' @rdname lca_multilevel
#' @export
print.summary.lca_multilevel <- function(x, digits = 3, ...) {
  fit <- x$fit
  print.lca_multilevel(fit, digits)
  cat("\nPerson class shares over all groups:\n")
  print(round(fit$share, digits))
  cat("\nGroups by most probable group class:\n")
  print(table(group_class = x$group_class))
  se <- fit$se
  if (!is.null(se)) {
    if (isTRUE(fit$has_group_covariates)) {
      cat("\nGroup class coefficients against group class 1 (standard errors, z, p):\n")
      print(coefficient_table(fit$cluster_coefficients,
                              se$cluster_coefficients), digits = digits,
            row.names = FALSE)
    } else {
      cat("\nGroup class shares (standard errors):\n")
      print(noquote(with_errors(fit$cluster_share, se$cluster_share, digits)))
    }
    if (isTRUE(fit$has_covariates)) {
      cat("\nCoefficients against class 1 (standard errors, z, p):\n")
      print(coefficient_table(fit$coefficients, se$coefficients),
            digits = digits, row.names = FALSE)
    }
    if (is_continuous_fit(fit)) {
      print_covariances(fit, digits, se$covariances, with_se = TRUE)
      parts <- c(means = "Means", variances = "Variances", rates = "Rates")
      for (part in names(parts)) {
        if (!is.null(fit[[part]]) && ncol(fit[[part]]) > 0L) {
          cat("\n", parts[[part]], " by person class (standard errors):\n",
              sep = "")
          print(cells_with_errors(fit[[part]], se[[part]], digits),
                quote = FALSE, right = TRUE)
        }
      }
    }
  }
  invisible(x)
}

# Coefficients `co` (a row per term, a column per class) with their
# errors, z and p, a row per coefficient.
coefficient_table <- function(co, se) {
  z <- co / se
  data.frame(class = rep(colnames(co), each = nrow(co)),
             term = rep(rownames(co), ncol(co)),
             estimate = as.vector(co), std.error = as.vector(se),
             z = as.vector(z), p = 2 * stats::pnorm(-abs(as.vector(z))))
}

# "estimate (error)" for printing.
with_errors <- function(estimate, error, digits) {
  out <- sprintf("%s (%s)", formatC(estimate, digits = digits, format = "f"),
                 formatC(error, digits = digits, format = "f"))
  names(out) <- names(estimate)
  out
}

#' @rdname lca_multilevel
#' @export
tidy.lca_multilevel <- function(x, ...) {
  classes <- seq_len(x$nclass)
  clusters <- seq_len(x$ncluster)
  cluster <- data.frame(type = "cluster_share", term = "cluster_share",
                        cluster = clusters, class = NA_integer_,
                        item = NA_character_, answer = NA_character_,
                        estimate = unname(x$cluster_share))
  given <- data.frame(type = "class_given_cluster",
                      term = "class_given_cluster",
                      cluster = rep(clusters, each = x$nclass),
                      class = rep(classes, x$ncluster),
                      item = NA_character_, answer = NA_character_,
                      estimate = as.vector(t(x$class_given_cluster)))
  probs <- do.call(rbind, lapply(names(x$probs), function(item) {
    p <- x$probs[[item]]
    data.frame(type = "probability", term = "probability",
               cluster = NA_integer_, class = rep(classes, each = ncol(p)),
               item = item, answer = rep(colnames(p), nrow(p)),
               estimate = as.vector(t(p)))
  }))
  coefficients <- if (isTRUE(x$has_covariates)) {
    co <- x$coefficients
    data.frame(type = "coefficient",
               term = rep(rownames(co), ncol(co)), cluster = NA_integer_,
               class = rep(as.integer(colnames(co)), each = nrow(co)),
               item = NA_character_, answer = NA_character_,
               estimate = as.vector(co))
  }
  cluster_coefficients <- if (isTRUE(x$has_group_covariates)) {
    co <- x$cluster_coefficients
    data.frame(type = "cluster_coefficient",
               term = rep(rownames(co), ncol(co)),
               cluster = rep(as.integer(colnames(co)), each = nrow(co)),
               class = NA_integer_, item = NA_character_,
               answer = NA_character_, estimate = as.vector(co))
  }
  out <- rbind(cluster, given, probs, coefficients, cluster_coefficients)
  se <- x$se
  out$std.error <- if (is.null(se)) NA_real_ else {
    c(se$cluster_share, as.vector(t(se$class_given_cluster)),
      unlist(lapply(se$probs, function(p) as.vector(t(p))), use.names = FALSE),
      if (isTRUE(x$has_covariates)) as.vector(se$coefficients),
      if (isTRUE(x$has_group_covariates)) as.vector(se$cluster_coefficients))
  }
  if (is_continuous_fit(x)) {
    # The means, variances, covariances and rates as a one-level fit
    # gives them, with no group class.
    continuous <- continuous_rows(x)
    continuous <- data.frame(continuous[c("type", "term")],
                             cluster = NA_integer_,
                             continuous[setdiff(names(continuous),
                                                c("type", "term"))])
    out <- rbind(out, continuous)
  }
  rownames(out) <- NULL
  out
}

#' @rdname lca_multilevel
#' @export
predict.lca_multilevel <- function(object, newdata = NULL,
                                   type = c("posterior", "class", "group",
                                            "group_class"), ...) {
  type <- match.arg(type)
  if (is.null(newdata)) {
    posterior <- object$posterior
    group_posterior <- object$group_posterior
  } else {
    check_data_frame(newdata, "newdata")
    if (!object$group %in% names(newdata)) {
      abort_input("{.arg newdata} lacks the group column {.field {object$group}}.")
    }
    labels <- newdata[[object$group]]
    if (anyNA(labels)) {
      abort_input("{.arg newdata} has missing groups ({.field {object$group}}): every person needs one.")
    }
    groups <- as.character(sort(unique(labels)))
    group_of <- match(as.character(labels), groups)
    if (is_continuous_fit(object)) {
      new <- multilevel_new_mixed(object, newdata, group_of)
      posterior <- new$posterior
      dimnames(posterior) <- list(rownames(newdata), names(object$share))
      group_posterior <- new$group_posterior
      dimnames(group_posterior) <- list(group = groups,
                                        cluster = names(object$cluster_share))
      return(switch(type,
                    posterior = posterior,
                    class = most_probable(posterior),
                    group = group_posterior,
                    group_class = most_probable(group_posterior)))
    }
    codes <- encode_new_items(newdata, object$design$levels)
    features <- if (isTRUE(object$has_covariates)) {
      scale_features(multilevel_new_features(object, newdata),
                     object$design$scaling)
    } else {
      matrix(1, nrow(codes), 1L)
    }
    group_features <- if (isTRUE(object$has_group_covariates)) {
      multilevel_new_group_features(object, newdata,
                                    factor(group_of, seq_along(groups)))
    }
    raw <- multilevel_at(object, observation_major(codes), group_of - 1L,
                         features = features,
                         group_features = group_features)
    posterior <- raw$posterior
    dimnames(posterior) <- list(rownames(newdata), names(object$share))
    group_posterior <- raw$group_posterior
    dimnames(group_posterior) <- list(group = groups,
                                      cluster = names(object$cluster_share))
  }
  switch(type,
         posterior = posterior,
         class = most_probable(posterior),
         group = group_posterior,
         group_class = most_probable(group_posterior))
}

# The posteriors of the people of `newdata` (continuous or count items) in
# groups `group_of` (codes from 1) under the fit: every person's class
# densities f_ix (mixed_log_density()), a_im = sum_x P(x | m, z_i) f_ix,
# the group's posterior q_jm proportional to pi_m(w_j) prod_i a_im, and the
# person's sum_m q_jm P(x | m, z_i) f_ix / a_im (P(x | m) and pi_m without
# person or group covariates z_i, w_j).
multilevel_new_mixed <- function(object, newdata, group_of) {
  rows <- new_continuous_rows(object, newdata)
  log_f <- mixed_log_density(object, rows$codes, rows$values, rows$counts)
  f <- exp(log_f - apply(log_f, 1L, max))
  features <- if (isTRUE(object$has_covariates)) {
    scale_features(multilevel_new_features(object, newdata),
                   object$design$scaling)
  } else {
    matrix(1, nrow(newdata), 1L)
  }
  # P(x | m, z_i): people x classes x group classes.
  priors <- multilevel_person_priors(object, features)
  a <- vapply(seq_len(object$ncluster), function(m) {
    rowSums(matrix(priors[, , m], nrow(f)) * f)
  }, numeric(nrow(f)))
  a <- matrix(a, nrow(f))
  n_group <- max(group_of)
  log_share <- if (isTRUE(object$has_group_covariates)) {
    group_features <- multilevel_new_group_features(
      object, newdata, factor(group_of, seq_len(n_group)))
    coef <- rbind(0, matrix(object$parameters[multilevel_share_index(object)],
                            object$ncluster - 1L))
    log(group_shares(coef, group_features))
  } else {
    matrix(log(object$cluster_share), n_group, object$ncluster, byrow = TRUE)
  }
  terms <- rowsum(log(a), group_of, reorder = TRUE) + log_share
  q <- exp(terms - apply(terms, 1L, max))
  q <- q / rowSums(q)
  ratio <- q[group_of, , drop = FALSE] / a
  posterior <- matrix(0, nrow(f), object$nclass)
  for (m in seq_len(object$ncluster)) {
    posterior <- posterior + ratio[, m] * matrix(priors[, , m], nrow(f))
  }
  list(posterior = unname(posterior * f), group_posterior = unname(q))
}

# The design matrix of the covariates of `newdata`, as the fit built its
# own; every covariate must be known.
multilevel_new_features <- function(object, newdata) {
  new_model_matrix(object$design, newdata, "covariate",
                   ": a group's posterior needs every member's",
                   call = parent.frame())
}

# The model matrix of `newdata` for the terms of `design` (the fit's person
# or group design), as the fit built its own: every variable known and
# observed. `what` names the variables in the messages, raised as from
# `call`.
new_model_matrix <- function(design, newdata, what, missing_note, call) {
  lacking <- setdiff(all.vars(design$terms), names(newdata))
  if (length(lacking) > 0L) {
    lacking <- paste0("`", lacking, "`", collapse = ", ")
    abort_input("{.arg newdata} lacks the {what}(s) {lacking} of the model.",
                call = call)
  }
  frame <- tryCatch(
    stats::model.frame(design$terms, newdata, na.action = stats::na.pass,
                       xlev = design$xlevels),
    error = function(e) {
      reason <- conditionMessage(e)
      abort_input("{.arg newdata} has {what}s the model cannot use: {reason}",
                  call = call)
    })
  if (!all(stats::complete.cases(frame))) {
    abort_input(paste0("{.arg newdata} has missing {what}s", missing_note, "."),
                call = call)
  }
  stats::model.matrix(design$terms, frame, contrasts.arg = design$contrasts)
}

# The standardised group features of the groups `group_of` (a factor of
# codes) of `newdata`, as the fit built its own.
multilevel_new_group_features <- function(object, newdata, group_of) {
  gd <- object$group_design
  features <- new_model_matrix(gd, newdata, "group covariate", "",
                               call = parent.frame())
  first <- match(levels(group_of), as.character(group_of))
  by_group <- features[first, , drop = FALSE]
  if (any(features != by_group[as.integer(group_of), , drop = FALSE])) {
    abort_input("{.arg newdata} has group covariates that vary within a group.",
                call = parent.frame())
  }
  unname(scale_features(by_group, gd$scaling))
}

#' @rdname lca_multilevel
#' @export
augment.lca_multilevel <- function(x, data = NULL, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    out <- add_posterior(newdata, predict(x, newdata))
    labels <- as.character(newdata[[x$group]])
    group_class <- predict(x, newdata, type = "group_class")
    out$.group_class <- unname(group_class[labels])
    return(out)
  }
  if (is.null(data)) {
    abort_input(c("{.arg data} is missing: the fit does not keep the data.",
                  i = "Give the data frame the model was fitted to, or {.arg newdata}."))
  }
  used <- fitted_rows(x, data)
  posterior <- matrix(NA_real_, nrow(data), x$nclass)
  posterior[used, ] <- x$posterior
  out <- add_posterior(data, posterior)
  group_class <- predict(x, type = "group_class")
  out$.group_class <- NA_integer_
  out$.group_class[used] <- unname(group_class[as.character(x$group_of)])
  out
}

#' @rdname lca_multilevel
#' @export
glance.lca_multilevel <- function(x, ...) {
  data.frame(logLik = x$loglik, AIC = stats::AIC(x), BIC = stats::BIC(x),
             nobs = x$nobs, ngroup = x$ngroup, nclass = x$nclass,
             ncluster = x$ncluster, df = x$npar, converged = x$converged,
             nrep = length(x$loglik_rep), n_best = x$n_best)
}

# What needs one class share or prior per person.
refuse_multilevel <- function(what) {
  abort_input(c(paste(what, "a multilevel fit ({.arg ncluster}): a person's class shares depend on the class of the group."),
                i = "Use {.code fit$class_given_cluster}, {.code fit$cluster_share} and {.code fit$probs}."),
              call = parent.frame())
}

#' @rdname lca_multilevel
#' @export
coef.lca_multilevel <- function(object, ...) {
  refuse_multilevel("{.fn coef} does not take")
}

#' @rdname lca_multilevel
#' @export
vcov.lca_multilevel <- function(object, ...) {
  refuse_multilevel("{.fn vcov} does not take")
}

#' @rdname lca_multilevel
#' @export
simulate.lca_multilevel <- function(object, ...) {
  refuse_multilevel("{.fn simulate} does not take")
}

#' @rdname lca_multilevel
#' @export
reorder.lca_multilevel <- function(x, ...) {
  refuse_multilevel("{.fn reorder} does not take")
}

#' @rdname lca_multilevel
#' @export
relevel.lca_multilevel <- function(x, ...) {
  refuse_multilevel("{.fn relevel} does not take")
}

#' @rdname lca_multilevel
#' @export
fitted.lca_multilevel <- function(object, ...) {
  object$posterior
}
