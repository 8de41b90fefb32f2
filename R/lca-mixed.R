# Continuous and count items: lca() with `continuous` (normal within a
# class, independent or with covariances) and `count` (Poisson), from the
# items set apart by lca_design() to the fit with class means, variances,
# covariance matrices and rates. The native fit is
# the one path of every fit (native_fit() with the values in place of the
# codes); here are the checks of the items, the object, its log densities
# for new rows and the methods' continuous forms, which the methods of
# R/methods.R, R/tidy.R and R/plot.R hand over to.

# The continuous items among `items` as lca()'s `continuous` names them:
# none (NULL or FALSE), all (TRUE) or those named; `arg` names the argument
# read (`count` names the count items the same way).
continuous_items <- function(continuous, items, arg = "continuous") {
  if (is.null(continuous) || isFALSE(continuous)) {
    return(character())
  }
  if (isTRUE(continuous)) {
    return(items)
  }
  if (!is.character(continuous) || length(continuous) == 0L ||
      anyNA(continuous)) {
    refuse(arg, "TRUE (every item) or the names of items of the formula", continuous)
  }
  unknown <- setdiff(continuous, items)
  if (length(unknown) > 0L) {
    item <- unknown[[1L]]
    abort_input("{.arg {arg}} names {.val {item}}, which is not an item of {.arg formula} (inside {.code cbind()}).")
  }
  items[items %in% continuous]
}

# The count items named by lca()'s `count`, none of them also continuous.
count_items <- function(count, items, continuous) {
  count <- continuous_items(count, items, "count")
  both <- intersect(count, continuous)
  if (length(both) > 0L) {
    item <- both[[1L]]
    abort_input("item {.val {item}} is named in both {.arg continuous} and {.arg count}; an item is either normal or Poisson within a class.")
  }
  count
}

# The values of the count items as doubles: whole numbers of 0 or more, NA
# for a missing one, refused otherwise naming the item (a count is never
# guessed from the column: a factor or text is refused).
check_count_values <- function(values) {
  Map(function(x, item) {
    if (!is.numeric(x) || is.factor(x)) {
      type <- class(x)[[1L]]
      abort_input("count item {.arg {item}} must hold counts (whole numbers of 0 or more), not values of class {.cls {type}}; leave it out of {.arg count} to fit it as categorical.")
    }
    x <- as.double(x)
    seen <- x[!is.na(x)]
    if (any(is.infinite(seen))) {
      abort_data("count item {.arg {item}} holds {.val Inf}; give whole counts, or NA for a missing one.")
    }
    if (any(seen < 0)) {
      abort_data("count item {.arg {item}} holds a negative value; a count is a whole number of 0 or more.")
    }
    if (any(seen != round(seen))) {
      abort_data("count item {.arg {item}} holds a fractional value; a count is a whole number of 0 or more.")
    }
    x
  }, values, names(values))
}

# The counts of the rows kept, a column per item; refuses an item without
# an observed count above 0, whose rates would all be 0.
count_matrix <- function(values) {
  for (item in names(values)) {
    x <- values[[item]]
    if (!any(x[!is.na(x)] > 0)) {
      abort_data("count item {.arg {item}} has no observed count above 0; a Poisson item needs some positive counts.")
    }
  }
  matrix(unlist(values, use.names = FALSE), ncol = length(values),
         dimnames = list(NULL, names(values)))
}

# The values of the continuous items as doubles, refused when an item is not
# numbers (types are never guessed: a factor or text is not continuous) or
# holds Inf.
check_continuous_values <- function(values) {
  Map(function(x, item) {
    if (!is.numeric(x) || is.factor(x)) {
      type <- class(x)[[1L]]
      abort_input("continuous item {.arg {item}} must hold numbers, not values of class {.cls {type}}; leave it out of {.arg continuous} to fit it as categorical.")
    }
    x <- as.double(x)
    if (any(is.infinite(x))) {
      abort_data("continuous item {.arg {item}} holds {.val Inf} or {.val -Inf}; give finite values, or NA for a missing one.")
    }
    x
  }, values, names(values))
}

# The continuous values of the rows kept, a column per item; refuses an
# item without two different observed values, whose variance would be 0.
continuous_matrix <- function(values) {
  for (item in names(values)) {
    seen <- unique(values[[item]][!is.na(values[[item]])])
    if (length(seen) < 2L) {
      what <- if (length(seen) == 0L) "no observed value" else
        paste0("the same value (", format(seen), ") in every row")
      abort_data("continuous item {.arg {item}} has {what}; a continuous item needs at least two different observed values.")
    }
  }
  matrix(unlist(values, use.names = FALSE), ncol = length(values),
         dimnames = list(NULL, names(values)))
}

# Free parameters of the continuous items: a mean per item and class, and a
# variance per item and class (varying) or per item (equal); and a rate per
# count item and class.
continuous_parameters <- function(design, nclass) {
  p <- length(design$continuous)
  rates <- length(design$count) * nclass
  if (p == 0L) {
    return(as.integer(rates))
  }
  # With covariances a class's matrix has p (p + 1) / 2 free entries,
  # shared by the classes or its own (mclust's counts for EEE and VVV).
  spread <- if (identical(design$covariances, "equal")) p * (p + 1L) / 2L
    else if (identical(design$covariances, "varying")) nclass * p * (p + 1L) / 2L
    else if (identical(design$variances, "equal")) p else p * nclass
  as.integer(p * nclass + rates + spread)
}

# Whether a fit's continuous items have covariances within a class.
has_covariances <- function(fit) {
  !is.null(fit$covariances)
}

# lca_prepare() for a design with continuous items: the categorical codes
# (items x observations, 0 for a missing answer) beside the values.
mixed_prepared <- function(design, weights) {
  n <- design$nobs
  codes <- if (length(design$answers) > 0L) {
    observation_major_answers(design$answers, design$levels)
  } else {
    matrix(0L, 0L, n)
  }
  attr(codes, "is_complete") <- NULL
  design$answers <- NULL
  design$responses <- codes
  list(design = design, weights = weights, is_complete = NA)
}

# Whether a fit has continuous or count items (a fit with count items
# alone has `means` without columns).
is_continuous_fit <- function(fit) {
  !is.null(fit$means)
}

# Whether a fit has normal items to draw as a profile.
has_normal_items <- function(fit) {
  !is.null(fit$means) && ncol(fit$means) > 0L
}

# Stops where a function cannot use continuous items yet.
refuse_continuous <- function(fit, what, call = parent.frame()) {
  if (is_continuous_fit(fit)) {
    abort_quillon("{what} is not available yet for fits with continuous items: it would need their densities, which it does not take into account.",
                  kind = "unsupported", call = call)
  }
}

# The mclust name of a structure of the continuous items.
mclust_structure <- function(variances, covariances = "zero") {
  if (!identical(covariances, "zero")) {
    return(if (identical(covariances, "equal")) "EEE" else "VVV")
  }
  if (identical(variances, "equal")) "EEI" else "VVI"
}

# lca() with continuous items, from lca()'s frame `env` (its checked
# arguments, settings and call): the stages of lca() with the continuous
# items' design, run and object.
fit_mixed <- function(env) {
  call <- env$call
  structure <- mixed_structure(env$variances, env$covariances,
                               "variances" %in% names(call), env$continuous)
  variances <- structure$variances
  covariances <- structure$covariances
  nclass <- env$nclass
  settings <- env$settings
  prepared <- lca_prepare(env$formula, env$data, nclass, env$na.rm,
                          env$weight_quos, se_named = env$se_named,
                          continuous = env$continuous, variances = variances,
                          count = env$count, covariances = covariances)
  design <- prepared$design
  weights <- prepared$weights
  # The native fit draws the starts from the seed (see native_fit()); a
  # start given takes the first one's place.
  seed <- resolve_seed(env$seed)
  start <- mixed_start(env$start, design, nclass)
  starts <- list(probs = numeric(settings$nrep * nclass *
                                   sum(fitter_outcomes(design))),
                 seed = seed, start = start)
  if (!is.null(start)) {
    starts$probs[seq_along(start)] <- start
  }
  fitted <- mixed_run(design, weights, nclass, starts, settings)
  fit <- mixed_object(design, fitted, weights, start)
  if (!is.null(env$se)) {
    fit <- mixed_errors(fit, env$se, isTRUE(env$smooth))
  }
  fit$call <- call
  fit <- lca_record(fit, fitted$runs, starts$seed, settings)
  warn_variance_floor(fit)
  warn_rate_floor(fit)
  lca_checks(fit)
}

# lca()'s `variances` and `covariances`, checked against each other and
# against `continuous`: list(variances, covariances), `variances` following
# `covariances` where it was not given (`variances_given` FALSE).
mixed_structure <- function(variances, covariances, variances_given,
                            continuous) {
  if (!is.character(variances) || length(variances) != 1L ||
      !variances %in% c("equal", "varying")) {
    refuse("variances", "\"equal\" or \"varying\"", variances)
  }
  if (!is.character(covariances) || length(covariances) != 1L ||
      !covariances %in% c("zero", "equal", "varying")) {
    refuse("covariances", "\"zero\", \"equal\" or \"varying\"", covariances)
  }
  if (covariances != "zero") {
    # A matrix shared by the classes shares its variances, one per class
    # has its own (EEE, VVV); left out, `variances` follows `covariances`.
    if (!variances_given) {
      variances <- covariances
    } else if (variances != covariances) {
      abort_input("{.arg covariances} = {.val {covariances}} needs {.code variances = \"{covariances}\"}: a covariance matrix shared by the classes shares its variances (EEE), and one per class has its own (VVV).")
    }
    if (is.null(continuous) || isFALSE(continuous)) {
      abort_input("{.arg covariances} = {.val {covariances}} needs continuous items ({.arg continuous}).")
    }
  }
  list(variances = variances, covariances = covariances)
}

# The fitters' outcome counts: the categorical items', then 2 rows (mean and
# variance) per continuous item, or with covariances k + 2 for the k-th
# from 0 (its mean and row k of the matrix's lower triangle), then 1 (the
# rate) per count item.
fitter_outcomes <- function(design) {
  p <- length(design$continuous)
  normal <- if (identical(design$covariances, "zero")) rep(2L, p)
            else seq_len(p) + 1L
  c(as.integer(design$n_outcomes), as.integer(normal),
    rep(1L, length(design$count)))
}

# The fit stage with continuous items: the native fit of the rows of
# positive weight, each row on its own (values rarely repeat, so rows are
# not grouped into patterns).
mixed_run <- function(design, weights, nclass, starts, settings) {
  values <- mixed_values(design)
  features <- scale_features(design$features, design$scaling)
  fitted_rows <- if (!is.null(weights) && any(weights$w == 0)) weights$w > 0
  fit_weights <- if (!is.null(weights)) weights$w[weights$w > 0]
  if (!is.null(fitted_rows)) {
    values <- values[, fitted_rows, drop = FALSE]
    features <- features[fitted_rows, , drop = FALSE]
  }
  normal <- mixed_normal(design, start = !is.null(starts$start))
  raw <- native_fit(features, values, starts$probs, fitter_outcomes(design),
                    nclass, settings$nrep, NA, settings$nthread,
                    settings$maxiter, settings$tol, starts$seed,
                    weights = fit_weights, nlong = settings$nlong,
                    short_iter = settings$short_iter,
                    batch = if (settings$batched) starts_batch else 0L,
                    accelerate = isTRUE(settings$accelerate),
                    abandon = isTRUE(settings$abandon), normal = normal)
  runs <- fit_runs(raw)
  loglik <- raw$loglik_rep[runs$best]
  list(raw = raw, runs = runs, loglik = loglik, fitted_rows = fitted_rows,
       fit_weights = fit_weights)
}

# The rows of a design with continuous or count items as the native fit
# reads them (items x people): the categorical codes (0 missing), the
# continuous values and the counts (NA missing).
mixed_values <- function(design) {
  rbind(design$responses + 0, t(design$values),
        if (!is.null(design$counts)) t(design$counts))
}

# The native fit's description of a design's continuous and count items;
# `start`: whether the first start block is given.
mixed_normal <- function(design, start = FALSE) {
  list(n_item = length(design$continuous), variances = design$variances,
       covariances = design$covariances, n_count = length(design$count),
       start = start)
}

# The object: classes by decreasing share (or in the order of `start`'s
# classes, see mixed_class_order()), the categorical probabilities as
# in every fit, and `means` and `variances`, a row per class and a column
# per continuous item. Rows of weight 0 get their posterior from the
# estimates.
mixed_object <- function(design, fitted, weights, start = NULL) {
  raw <- fitted$raw
  nclass <- ncol(raw$prior)
  fit_weights <- fitted$fit_weights
  share <- if (is.null(fit_weights)) colMeans(raw$prior) else
    colSums(raw$prior * fit_weights) / sum(fit_weights)
  ord <- mixed_class_order(design, share, raw$probs, start)
  classes <- class_labels(nclass)
  n_categorical <- sum(design$n_outcomes)
  block <- matrix(raw$probs, ncol = nclass)[, ord, drop = FALSE]
  estimates <- mixed_estimates(block, design)
  n_feature <- ncol(design$features)
  coef <- unscale_coef(matrix(raw$coef, n_feature), design$scaling)
  full <- if (n_feature > 1L) cbind(0, coef) else matrix(log(share), 1L)
  full <- full[, ord, drop = FALSE]
  coef <- full[, -1L, drop = FALSE] - full[, 1L]
  dimnames(coef) <- list(colnames(design$features), classes[-1L])
  names <- list(if (is.null(fitted$fitted_rows)) design$rows, classes)
  posterior <- arrange_columns(raw$posterior, ord, names)
  prior <- arrange_columns(raw$prior, ord, names)
  fit <- list(
    share = stats::setNames(share[ord], classes),
    probs = probs_list(as.vector(block[seq_len(n_categorical), , drop = FALSE]),
                       design, nclass),
    means = estimates$means,
    variances = estimates$variances,
    covariances = estimates$covariances,
    rates = estimates$rates,
    structure = estimates$structure,
    coefficients = coef,
    posterior = posterior,
    prior = prior,
    loglik = fitted$loglik,
    npar = count_parameters(design$n_outcomes, nclass, n_feature) +
      continuous_parameters(design, nclass),
    nobs = weighted_nobs(weights, design$nobs),
    nclass = nclass,
    has_covariates = n_feature > 1L,
    design = design,
    se = NULL,
    # Starts that ended with a class collapsed onto a point, which the
    # driver ranks below every sound start.
    n_collapsed = as.integer(raw$n_collapsed)
  )
  fit$weights <- weights
  fitted_rows <- fitted$fitted_rows
  fit$patterns <- list(rows = if (!is.null(fitted_rows)) which(fitted_rows),
                       w = fit_weights,
                       weight_total = if (!is.null(weights)) sum(weights$w))
  fit <- structure(fit, class = "lca")
  if (!is.null(fitted_rows)) {
    others <- !fitted_rows
    prior_all <- all_rows(prior, fitted_rows, design$rows,
                          unfitted_prior(design, others, raw$coef, share)[
                            , ord, drop = FALSE])
    fit$prior <- prior_all
    fit$posterior <- all_rows(
      posterior, fitted_rows, design$rows,
      mixed_posterior(fit, design$responses[, others, drop = FALSE],
                      design$values[others, , drop = FALSE],
                      prior_all[others, , drop = FALSE],
                      design$counts[others, , drop = FALSE]))
  }
  fit
}

# The continuous and count items' estimates from the fitter's parameter
# block (its rows, a column per class, in the fit's class order): `means`
# and `variances` (a row per class, a column per continuous item), the
# `covariances` (one matrix, or one per class; NULL without), the `rates`
# (NULL without count items) and the `structure`.
mixed_estimates <- function(block, design) {
  nclass <- ncol(block)
  classes <- class_labels(nclass)
  n_categorical <- sum(design$n_outcomes)
  p <- length(design$continuous)
  covariances <- design$covariances
  n_normal_row <- if (covariances == "zero") 2L * p else p + p * (p + 1L) / 2L
  normal <- block[n_categorical + seq_len(n_normal_row), , drop = FALSE]
  by_class <- function(rows, part = normal, items = design$continuous) {
    matrix(t(part[rows, , drop = FALSE]), nclass,
           dimnames = list(class = classes, item = items))
  }
  # With covariances item a (from 0) holds its mean at row a (a + 3) / 2
  # (from 0) and its matrix row Sigma(a, 0..a) after it.
  mean_rows <- if (covariances == "zero") seq(1L, by = 2L, length.out = p)
               else (seq_len(p) - 1L) * (seq_len(p) + 2L) / 2L + 1L
  matrices <- if (covariances != "zero") {
    # Row a's entries Sigma(a, 1..a), read from their rows of the block,
    # and written to both triangles.
    row <- rep(seq_len(p), seq_len(p))
    column <- sequence(seq_len(p))
    source <- mean_rows[row] + column
    lower <- row + p * (column - 1L)
    upper <- column + p * (row - 1L)
    empty <- matrix(0, p, p, dimnames = list(design$continuous,
                                             design$continuous))
    lapply(seq_len(nclass), function(k) {
      sigma <- empty
      sigma[lower] <- normal[source, k]
      sigma[upper] <- normal[source, k]
      sigma
    })
  }
  list(
    means = by_class(mean_rows),
    variances = if (is.null(matrices)) by_class(mean_rows + 1L) else
      matrix(vapply(matrices, diag, numeric(p)), nclass, p, byrow = TRUE,
             dimnames = list(class = classes, item = design$continuous)),
    covariances = if (!is.null(matrices)) {
      if (covariances == "equal") matrices[[1L]] else
        stats::setNames(matrices, classes)
    },
    rates = if (length(design$count) > 0L) {
      by_class(n_categorical + n_normal_row + seq_along(design$count), block,
               design$count)
    },
    structure = c(variances = design$variances, covariances = covariances,
                  mclust = mclust_structure(design$variances, covariances)))
}

# Log densities of rows under each class at the fit's estimates (n x
# nclass): `codes` the categorical codes (items x rows, 0 or NA missing),
# `values` the continuous values and `counts` the count items' (rows x
# items, NA missing; NULL without count items), as the fitters' likelihood
# takes them; a missing value leaves its item out.
mixed_log_density <- function(fit, codes, values, counts = NULL) {
  n <- nrow(values)
  density <- matrix(0, n, fit$nclass)
  for (j in seq_along(fit$probs)) {
    code <- codes[j, ]
    seen <- !is.na(code) & code > 0L
    density[seen, ] <- density[seen, ] + t(log(fit$probs[[j]][, code[seen],
                                                              drop = FALSE]))
  }
  if (has_covariances(fit)) {
    for (k in seq_len(fit$nclass)) {
      density[, k] <- density[, k] +
        normal_log_density(values[, colnames(fit$means), drop = FALSE],
                           fit$means[k, ], class_covariance(fit, k))
    }
  } else {
    for (item in colnames(fit$means)) {
      x <- values[, item]
      seen <- !is.na(x)
      for (k in seq_len(fit$nclass)) {
        density[seen, k] <- density[seen, k] +
          stats::dnorm(x[seen], fit$means[k, item],
                       sqrt(fit$variances[k, item]), log = TRUE)
      }
    }
  }
  for (item in colnames(fit$rates)) {
    x <- counts[, item]
    seen <- !is.na(x)
    for (k in seq_len(fit$nclass)) {
      density[seen, k] <- density[seen, k] +
        stats::dpois(x[seen], fit$rates[k, item], log = TRUE)
    }
  }
  density
}

# The covariance matrix of class k of a fit with covariances.
class_covariance <- function(fit, k) {
  if (is.list(fit$covariances)) fit$covariances[[k]] else fit$covariances
}

# The multivariate normal log density of the rows of `x` (NA missing) with
# mean `mu` and covariance `sigma`: for each pattern of observed items O,
# the marginal normal of x_O, mean mu_O and covariance sigma_OO, by its
# Cholesky factor; 0 for a row with nothing observed.
normal_log_density <- function(x, mu, sigma) {
  out <- numeric(nrow(x))
  seen <- !is.na(x)
  pattern <- apply(seen, 1L, function(r) paste(as.integer(r), collapse = ""))
  for (key in unique(pattern)) {
    rows <- which(pattern == key)
    o <- which(seen[rows[[1L]], ])
    if (length(o) == 0L) {
      next
    }
    root <- chol(sigma[o, o, drop = FALSE])
    z <- backsolve(root, t(x[rows, o, drop = FALSE]) - mu[o],
                   transpose = TRUE)
    out[rows] <- -0.5 * colSums(z^2) - sum(log(diag(root))) -
      0.5 * length(o) * log(2 * pi)
  }
  out
}

# Posterior class probabilities from the log densities and `prior` (rows x
# classes), each row shifted by its largest term so that nothing
# underflows.
mixed_posterior <- function(fit, codes, values, prior, counts = NULL) {
  terms <- mixed_log_density(fit, codes, values, counts) + log(prior)
  terms <- exp(terms - apply(terms, 1L, max))
  posterior <- terms / rowSums(terms)
  dimnames(posterior) <- list(rownames(values), names(fit$share))
  posterior
}

# Warns where a class variance ended on its floor (1e-6 of the item's own
# variance): a class collapsed onto (nearly) one value, where the
# likelihood has no maximum.
warn_variance_floor <- function(fit) {
  design <- fit$design
  w <- fit$weights$w
  item_var <- weighted_moments(design$values, w)$variance
  floor <- 1e-6 * item_var
  if (length(floor) == 0L) {
    return(invisible())
  }
  if (has_covariances(fit)) {
    # The fitter floors the eigenvalues of each matrix scaled by the items'
    # own variances.
    sd_products <- sqrt(outer(item_var, item_var))
    lowest <- vapply(seq_len(fit$nclass), function(k) {
      scaled <- class_covariance(fit, k) / sd_products
      min(eigen(scaled, symmetric = TRUE, only.values = TRUE)$values)
    }, 0)
    if (any(lowest <= 1e-6 * (1 + 1e-4))) {
      warn_quillon("A class covariance matrix reached its floor (an eigenvalue of 1e-6 in units of the items' variances): a class collapsed onto (nearly) a line or a point, where the likelihood has no proper maximum, so this fit is doubtful. Fit fewer classes, use {.code covariances = \"equal\"} or {.code \"zero\"}, or check the items for collinear values.",
                   kind = "variance_floor")
    }
    return(invisible())
  }
  on_floor <- sweep(fit$variances, 2L, floor * (1 + 1e-6), "<=")
  if (any(on_floor)) {
    items <- colnames(fit$variances)[colSums(on_floor) > 0L]
    items <- paste0("`", items, "`", collapse = ", ")
    warn_quillon("A class variance of {items} reached its floor (1e-6 of the item's variance): a class collapsed onto (nearly) a single value, where the likelihood has no proper maximum, so this fit is doubtful. Fit fewer classes, use {.code variances = \"equal\"}, or check the item for a heap of identical values.",
                 kind = "variance_floor")
  }
}

# Warns where a class rate ended on its floor (1e-6 of the item's mean
# count): a class with (almost) no counts of that item, where the rate's
# maximum lies at 0, on the edge of the parameter space.
warn_rate_floor <- function(fit) {
  if (is.null(fit$rates)) {
    return(invisible())
  }
  counts <- fit$design$counts
  w <- fit$weights$w
  item_mean <- weighted_moments(counts, w)$mean
  on_floor <- sweep(fit$rates, 2L, 1e-6 * item_mean * (1 + 1e-6), "<=")
  if (any(on_floor)) {
    items <- colnames(fit$rates)[colSums(on_floor) > 0L]
    items <- paste0("`", items, "`", collapse = ", ")
    warn_quillon("A class rate of {items} reached its floor (1e-6 of the item's mean count): a class has (almost) no counts of the item, its rate lies on the edge of the parameter space, and its standard errors do not apply. Fit fewer classes, or check whether the item should be categorical.",
                 kind = "rate_floor")
  }
}

# print() of a fit with continuous items: the header and the starts as for
# every fit, the shares, the means and variances, and the categorical
# items' probabilities.
print_continuous <- function(x, digits) {
  n_count <- if (is.null(x$rates)) 0L else ncol(x$rates)
  print_fit_header(x, length(x$probs) + ncol(x$means) + n_count, digits)
  if (ncol(x$means) > 0L) {
    cat(sprintf("%d continuous item%s, normal within a class: %s (variances %s, covariances %s)\n",
                ncol(x$means), if (ncol(x$means) == 1L) "" else "s",
                x$structure[["mclust"]], x$structure[["variances"]],
                x$structure[["covariances"]]))
  }
  if (!is.null(x$rates)) {
    cat(sprintf("%d count item%s, Poisson within a class\n", ncol(x$rates),
                if (ncol(x$rates) == 1L) "" else "s"))
  }
  starts <- starts_line(x$n_best, x$control$nrep, x$finished_rep,
                        x$control$batch, x$abandoned_rep)
  if (!is.null(starts)) {
    cat(starts, "\n", sep = "")
  }
  collapsed <- collapsed_line(x)
  if (!is.null(collapsed)) {
    cat(collapsed, "\n", sep = "")
  }
  cat("\nClass shares:\n")
  print(round(x$share, digits))
  print_item_parameters(x, digits)
  if (length(x$probs) > 0L) {
    cat("\nAnswer probabilities by class:\n")
  }
  print_probs_coefficients(x, digits)
}

# The covariance matrices of a fit with covariances: one shared, or one
# per class; with `se` (summary()'s, or NULL when none were computed) as
# "estimate (se)" cells.
print_covariances <- function(x, digits, se = NULL, with_se = FALSE) {
  if (!has_covariances(x)) {
    return(invisible())
  }
  show <- function(sigma, error) {
    if (with_se) {
      print(cells_with_errors(sigma, error, digits), quote = FALSE,
            right = TRUE)
    } else {
      print(signif(sigma, digits + 2L))
    }
  }
  if (is.list(x$covariances)) {
    for (k in names(x$covariances)) {
      cat("\nCovariance matrix of class ", k, ":\n", sep = "")
      show(x$covariances[[k]], se[[k]])
    }
  } else {
    cat("\nCovariance matrix (all classes):\n")
    show(x$covariances, se)
  }
  invisible()
}

# tidy() rows of the covariances: one per pair of items and class (the
# shared matrix repeated for each class), named "item1:item2" in `item`,
# with their standard errors where computed.
covariance_rows <- function(x) {
  if (!has_covariances(x)) {
    return(NULL)
  }
  items <- colnames(x$means)
  pairs <- which(lower.tri(diag(length(items))), arr.ind = TRUE)
  if (nrow(pairs) == 0L) {
    return(NULL)
  }
  rows <- lapply(seq_len(x$nclass), function(k) {
    sigma <- class_covariance(x, k)
    error <- if (is.null(x$se$covariances)) NA_real_ else
      class_covariance(list(covariances = x$se$covariances), k)[pairs]
    parameter_rows("covariance", "covariance", k,
                   paste(items[pairs[, 2L]], items[pairs[, 1L]], sep = ":"),
                   NA_character_, sigma[pairs], error)
  })
  do.call(rbind, rows)
}

# tidy() rows of the continuous items: a mean and a variance per item and
# class, and a rate per count item and class, with their standard errors
# where computed.
continuous_rows <- function(x) {
  classes <- seq_len(x$nclass)
  parts <- c(if (ncol(x$means) > 0L) c("means", "variances"),
             if (!is.null(x$rates)) "rates")
  rows <- lapply(parts, function(part) {
    items <- colnames(x[[part]])
    type <- sub("s$", "", part)
    parameter_rows(type, type, rep(classes, times = length(items)),
                   rep(items, each = x$nclass), NA_character_,
                   as.vector(x[[part]]),
                   if (is.null(x$se)) NA_real_ else as.vector(x$se[[part]]))
  })
  do.call(rbind, c(rows, list(covariance_rows(x))))
}

# The categorical codes and continuous values of `newdata` for a fit with
# continuous items.
new_continuous_rows <- function(object, newdata) {
  design <- object$design
  lacking <- setdiff(c(design$items, design$continuous, design$count),
                     names(newdata))
  if (length(lacking) > 0L) {
    lacking <- paste0("`", lacking, "`", collapse = ", ")
    abort_input("{.arg newdata} lacks the item(s) {lacking} of the model.")
  }
  codes <- if (length(design$items) > 0L) {
    t(encode_new_items(newdata[design$items], design$levels))
  } else {
    matrix(0L, 0L, nrow(newdata))
  }
  values <- check_continuous_values(as.list(newdata[design$continuous]))
  values <- matrix(as.double(unlist(values, use.names = FALSE)),
                   nrow(newdata), length(design$continuous),
                   dimnames = list(rownames(newdata), design$continuous))
  counts <- if (length(design$count) > 0L) {
    counts <- check_count_values(as.list(newdata[design$count]))
    matrix(unlist(counts, use.names = FALSE), nrow(newdata),
           dimnames = list(rownames(newdata), design$count))
  }
  list(codes = codes, values = values, counts = counts)
}

# predict()'s posterior of new rows with continuous items.
new_continuous_posterior <- function(object, newdata) {
  rows <- new_continuous_rows(object, newdata)
  prior <- new_prior(object, newdata)
  posterior <- matrix(NA_real_, nrow(newdata), object$nclass,
                      dimnames = list(rownames(newdata), names(object$share)))
  known <- stats::complete.cases(prior)
  if (any(known)) {
    posterior[known, ] <- mixed_posterior(
      object, rows$codes[, known, drop = FALSE],
      rows$values[known, , drop = FALSE], prior[known, , drop = FALSE],
      rows$counts[known, , drop = FALSE])
  }
  posterior
}

# simulate(): the drawn categorical answers `answers` (a data frame) with
# the continuous items drawn for the classes `membership`, in the order of
# the formula's items.
continuous_draws <- function(object, answers, membership) {
  design <- object$design
  n <- length(membership)
  drawn <- lapply(design$continuous, function(item) {
    stats::rnorm(n, object$means[membership, item],
                 sqrt(object$variances[membership, item]))
  })
  names(drawn) <- design$continuous
  if (has_covariances(object)) {
    # x = mu + L z with L L' the class's matrix, z standard normal.
    p <- length(design$continuous)
    z <- matrix(stats::rnorm(n * p), n, p)
    x <- object$means[membership, , drop = FALSE]
    for (k in unique(membership)) {
      rows <- which(membership == k)
      root <- chol(class_covariance(object, k))
      x[rows, ] <- x[rows, , drop = FALSE] + z[rows, , drop = FALSE] %*% root
    }
    drawn <- stats::setNames(as.list(as.data.frame(unname(x))),
                             design$continuous)
  }
  counts <- lapply(design$count, function(item) {
    stats::rpois(n, object$rates[membership, item])
  })
  names(counts) <- design$count
  drawn <- as.data.frame(c(drawn, counts), optional = TRUE)
  if (ncol(answers) == 0L) drawn else cbind(answers, drawn)
}

# Whether `data` (the rows a fit used, in its order) holds the continuous
# values the fit was made with; TRUE for a fit without continuous items.
same_continuous <- function(fit, data) {
  design <- fit$design
  items <- c(design$continuous, design$count)
  if (length(items) == 0L) {
    return(TRUE)
  }
  if (!all(items %in% names(data))) {
    return(FALSE)
  }
  kept <- cbind(design$values, design$counts)
  given <- vapply(items, function(item) {
    x <- data[[item]]
    is.numeric(x) && isTRUE(all.equal(as.double(x), unname(kept[, item])))
  }, NA)
  all(given)
}

# "estimate (se)" cells of a matrix of estimates and one of their errors
# (NULL: none computed), shaped as the estimates (the multilevel printer's
# with_errors() formats a vector).
cells_with_errors <- function(estimate, se, digits) {
  cells <- estimate
  cells[] <- formatC(estimate, digits = digits + 1L, format = "g")
  errors <- if (is.null(se)) "-" else formatC(se, digits = digits, format = "g")
  cells[] <- sprintf("%s (%s)", cells, errors)
  cells
}

# The means, variances, covariance matrices and rates of a fit's
# continuous and count items, by `by` ("class", or "person class" in a
# multilevel fit); `rates_note` follows the rates' heading.
print_item_parameters <- function(x, digits, by = "class", rates_note = "") {
  if (ncol(x$means) > 0L) {
    cat(sprintf("\nMeans by %s:\n", by))
    print(signif(x$means, digits + 2L))
    cat(sprintf("\nVariances by %s:\n", by))
    print(signif(x$variances, digits + 2L))
  }
  print_covariances(x, digits)
  if (!is.null(x$rates)) {
    cat(sprintf("\nRates by %s%s:\n", by, rates_note))
    print(signif(x$rates, digits + 2L))
  }
}
