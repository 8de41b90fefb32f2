# Fitting: from a formula and a data frame to a fitted latent class model.
# The steps are kept apart so that each can be checked on its own: reading
# the formula and data into a design, drawing the starting probabilities,
# calling the fitter, and turning its flat result into the labelled object.

#' Fit a latent class model
#'
#' Fits a latent class model to categorical answers by the EM algorithm,
#' started `nrep` times from random outcome probabilities (repetitions run on
#' `nthread` threads); the repetition with the largest log-likelihood is kept.
#' With covariates on the right of the formula, the class membership depends
#' on them through a multinomial logit (latent class regression).
#'
#' @section Items and answers:
#' Items may be factors, characters, logicals or whole-number codes. Each is
#' mapped to outcome codes 1 to m in the order of its observed answers
#' (factor levels in their order, unused levels dropped; `FALSE` before
#' `TRUE`; numbers and strings sorted), and the fit keeps these labels for
#' every table, plot, prediction and simulation. Every item needs at least
#' two different observed answers.
#'
#' @section Missing answers and covariates:
#' By default a row with some missing answers is kept and fitted by the
#' missing-answer fitters, which skip the missing answers; rows without any
#' answer carry no information and are dropped with a message. With
#' `na.rm = TRUE`, every row with a missing answer is dropped instead. Rows
#' with a missing covariate are dropped with a message saying how many.
#'
#' @section Class order:
#' Classes are numbered by decreasing estimated share: the class prior for
#' the model without covariates, the prior averaged over the observations
#' for the regression model (ties keep the fitter's order). So the same
#' model fitted twice is labelled the same way. In the regression model
#' class 1 is the reference class: the coefficients of class k are
#' beta_k - beta_1 on the multinomial-logit scale, i.e. the log-odds of
#' class k against class 1, and their covariance matrix is expressed in the
#' same terms.
#'
#' @section Reproducibility:
#' With a `seed`, the fit is the same on any number of threads. Without one,
#' a seed is drawn from R's random generator, so [set.seed()] reproduces the
#' fit too. The starting probabilities are drawn from R's generator seeded
#' with that seed, without disturbing the caller's random stream.
#'
#' @param formula the items on the left, bound by `cbind()`, the covariates
#'   on the right: `cbind(A, B, C) ~ 1` for the basic model,
#'   `cbind(A, B, C) ~ x1 + x2` for the regression model (the design matrix
#'   comes from [model.matrix()] and must keep the intercept).
#' @param data a data frame holding the items and covariates.
#' @param nclass number of latent classes, a whole number of at least 1 (at
#'   least 2 with covariates).
#' @param nrep number of repetitions, each from its own random start.
#' @param maxiter largest number of EM iterations of one repetition.
#' @param tol a repetition has converged when an iteration increases the
#'   log-likelihood by less than `tol` (absolute increase).
#' @param nthread number of threads, by default all cores.
#' @param seed a single whole number, or `NULL` to draw one from R's
#'   generator.
#' @param start starting outcome probabilities for the first repetition: an
#'   earlier fit of the same items with the same number of classes, or a
#'   list like its `probs` element (one matrix per item, a row per class, a
#'   column per answer, rows summing to 1).
#' @param se whether to compute standard errors.
#' @param smooth whether the standard errors are evaluated at smoothed
#'   outcome probabilities, which keeps them finite when some estimated
#'   probabilities are 0 or 1.
#' @param na.rm whether to drop rows with a missing answer instead of
#'   fitting them.
#'
#' @return An object of class `"lca"`, a list whose main elements are
#'   \describe{
#'   \item{`share`}{estimated class shares (named by class).}
#'   \item{`probs`}{one matrix per item of class-conditional answer
#'     probabilities, a row per class and a column per answer.}
#'   \item{`coefficients`}{the multinomial-logit coefficients of classes 2 to
#'     `nclass` against class 1, a column per class; for the basic model
#'     only the intercepts, the log share ratios.}
#'   \item{`posterior`}{posterior class probabilities, a row per
#'     observation used.}
#'   \item{`prior`}{prior class probabilities, a row per observation.}
#'   \item{`loglik`, `npar`, `nobs`}{log-likelihood, number of free
#'     parameters, number of observations used.}
#'   \item{`se`}{standard errors of `share`, `probs` and the coefficient
#'     covariance matrix, or `NULL` with `se = FALSE`.}
#'   \item{`loglik_rep`, `best_rep`, `niter`, `converged`, `seed`}{every
#'     repetition's log-likelihood, the kept repetition, its iterations,
#'     whether it converged, and the seed used.}
#'   }
#'   Use [summary()][summary.lca()], [predict()][predict.lca()],
#'   [plot()][plot.lca()], [lca_gof()], [lca_compare()] and [lca_blrt()] on
#'   it.
#'
#' @seealso [summary.lca()], [predict.lca()], [plot.lca()], [lca_gof()],
#'   [lca_compare()], [lca_blrt()], [stouffer_toby].
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1)
#' fit
#' summary(fit)
#'
#' # A covariate: here an invented one, to show the call.
#' set.seed(2)
#' survey <- stouffer_toby
#' survey$age <- round(runif(nrow(survey), 20, 70))
#' fit_age <- lca(cbind(A, B, C, D) ~ age, data = survey, nclass = 2,
#'                seed = 1, nthread = 1)
#' coef(fit_age)
#' @export
lca <- function(formula, data, nclass, nrep = 10, maxiter = 1000,
                tol = 1e-10, nthread = parallel::detectCores(), seed = NULL,
                start = NULL, se = TRUE, smooth = FALSE, na.rm = FALSE) {
  call <- match.call()
  if (missing(nclass)) {
    stop("`nclass` is missing: say how many latent classes to fit.",
         call. = FALSE)
  }
  nclass <- as.integer(check_whole(nclass, "nclass", min = 1, max = 1000))
  nrep <- as.integer(check_whole(nrep, "nrep", min = 1, max = 1e6))
  maxiter <- check_whole(maxiter, "maxiter", min = 0, max = 2^32 - 1)
  tol <- check_number(tol, "tol")
  nthread <- resolve_nthread(nthread)
  check_flag(se, "se")
  check_flag(smooth, "smooth")
  check_flag(na.rm, "na.rm")
  design <- lca_design(formula, data, na.rm, codes = FALSE)
  check_identifiable(design, nclass)
  start <- start_probs(start, design, nclass)

  seed <- resolve_seed(seed)
  initial_prob <- with_seed(seed, random_probs(design$n_outcomes, nclass, nrep))
  if (!is.null(start)) {
    initial_prob[seq_along(start)] <- start
  }

  # The fitters read the codes observation by observation. While they run,
  # only that copy exists, and it is gone before the item-by-column codes are
  # made from the answers, so a large data set is held twice at most (the
  # data and one copy of its codes), not three times.
  answers <- design$answers
  design$answers <- NULL
  responses <- observation_major_answers(answers, design$levels)
  is_complete <- attr(responses, "is_complete")
  # Large arrays are let go before the next ones are made; for a large fit
  # the memory is collected in between, so that the peak stays that of the
  # fit itself.
  is_large <- as.numeric(ncol(responses)) * nclass * 8 >= 2^25
  collect <- function() if (is_large) invisible(gc(verbose = FALSE))
  collect()
  raw <- native_fit(design$features, responses, initial_prob,
                    design$n_outcomes, nclass, nrep, is_complete, nthread,
                    maxiter, tol, seed)
  rm(responses)
  best <- as.integer(raw$best_rep)
  loglik <- raw$loglik_rep[best]
  if (length(loglik) != 1L || !is.finite(loglik)) {
    stop("No repetition reached a finite log-likelihood; try more repetitions (`nrep`).",
         call. = FALSE)
  }
  # The n x nclass results are arranged (classes by decreasing share, with
  # names) one at a time, each copy made after the original of the previous
  # one is let go.
  collect()
  share <- colMeans(raw$prior)
  ord <- order(share, decreasing = TRUE)
  names <- list(design$rows, class_labels(nclass))
  posterior <- arrange_columns(raw$posterior, ord, names)
  raw["posterior"] <- list(NULL)
  collect()
  prior <- arrange_columns(raw$prior, ord, names)
  raw["prior"] <- list(NULL)
  collect()
  design$codes <- code_matrix(answers, design$levels)
  rm(answers)
  estimate <- list(posterior = posterior, prior = prior, probs = raw$probs,
                   coef = matrix(raw$coef, ncol(design$features)),
                   share = share, ord = ord, loglik = loglik)
  rm(posterior, prior)
  fit <- new_lca(design, estimate, se = se, smooth = smooth)
  fit$call <- call
  fit$loglik_rep <- raw$loglik_rep
  fit$best_rep <- best
  fit$niter <- as.integer(raw$niter)
  fit$converged <- raw$niter < maxiter
  fit$restarted <- isTRUE(raw$restarted)
  fit$seed <- seed
  fit$control <- list(nrep = nrep, maxiter = maxiter, tol = tol,
                      nthread = nthread)
  if (!fit$converged) {
    warning(sprintf("The kept repetition stopped at `maxiter` = %s iterations before the log-likelihood settled; raise `maxiter`.",
                    format(maxiter)), call. = FALSE)
  }
  fit
}

# Reads the formula and the data into everything a fit needs: outcome
# codes with their labels, the design matrix, and what predict() needs to
# build a design matrix for new data. With `codes = FALSE` the answers
# themselves come in place of the codes, for lca() to lay out as it needs.
lca_design <- function(formula, data, na.rm = FALSE, codes = TRUE) {
  items <- formula_items(formula)
  check_data_frame(data, "data")
  if (nrow(data) == 0L) {
    stop("`data` has no rows.", call. = FALSE)
  }
  env <- environment(formula)
  answers <- lapply(items, function(item) {
    value <- tryCatch(eval(item, data, env), error = function(e) {
      stop(sprintf("`formula` names the item `%s`, which `data` lacks.",
                   deparse1(item)), call. = FALSE)
    })
    if (is.matrix(value) || length(value) != nrow(data)) {
      stop(sprintf("item `%s` must be a column of `data` with one answer per row.",
                   deparse1(item)), call. = FALSE)
    }
    value
  })
  names(answers) <- vapply(items, deparse1, "")
  if (anyDuplicated(names(answers))) {
    stop("`formula` names an item twice.", call. = FALSE)
  }

  rhs <- stats::delete.response(stats::terms(formula, data = data))
  if (attr(rhs, "intercept") == 0L) {
    stop("`formula` must keep the intercept on the right-hand side.",
         call. = FALSE)
  }
  frame <- tryCatch(
    stats::model.frame(rhs, data, na.action = stats::na.pass),
    error = function(e) {
      stop(sprintf("`formula` has covariates that cannot be read from `data`: %s",
                   conditionMessage(e)), call. = FALSE)
    })

  keep <- stats::complete.cases(frame)
  if (any(!keep)) {
    message(sprintf("Dropped %d row(s) with a missing covariate.", sum(!keep)))
  }
  answered <- if (any(vapply(answers, anyNA, NA))) {
    Reduce(`+`, lapply(answers, function(x) !is.na(x)))
  } else {
    length(answers)
  }
  if (na.rm) {
    dropped <- keep & answered < length(answers)
    if (any(dropped)) {
      message(sprintf("Dropped %d row(s) with a missing answer (`na.rm = TRUE`).",
                      sum(dropped)))
    }
    keep <- keep & !dropped
  } else {
    dropped <- keep & answered == 0L
    if (any(dropped)) {
      message(sprintf("Dropped %d row(s) without any answer.", sum(dropped)))
    }
    keep <- keep & !dropped
  }
  if (!any(keep)) {
    stop("`data` has no row left to fit after dropping incomplete rows.",
         call. = FALSE)
  }

  all_kept <- all(keep)
  if (!all_kept) {
    answers <- lapply(answers, function(x) x[keep])
    frame <- frame[keep, , drop = FALSE]
  }
  levels <- answer_levels(answers)
  features <- stats::model.matrix(rhs, frame)
  if (ncol(features) > 1L && qr(features)$rank < ncol(features)) {
    stop("`formula` has covariates that are collinear (or constant), so their coefficients cannot be estimated.",
         call. = FALSE)
  }
  list(items = names(answers), nobs = length(answers[[1L]]),
       codes = if (codes) code_matrix(answers, levels),
       answers = if (!codes) answers, levels = levels,
       n_outcomes = lengths(levels, use.names = FALSE),
       features = unname_rows(features), terms = rhs,
       xlevels = stats::.getXlevels(rhs, frame),
       contrasts = attr(features, "contrasts"),
       covariates = data[keep, intersect(all.vars(rhs), names(data)),
                         drop = FALSE],
       rows = row_labels(data, keep, all_kept))
}

# A copy of `x` with its columns in the order `ord` and with `dimnames`.
arrange_columns <- function(x, ord, dimnames) {
  x <- x[, ord, drop = FALSE]
  dimnames(x) <- dimnames
  x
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
    stop(sprintf("`formula` must be %s.", shape), call. = FALSE)
  }
  items <- as.list(lhs)[-1L]
  if (length(items) < 2L) {
    stop("`formula` must name at least two items inside cbind().",
         call. = FALSE)
  }
  items
}

# Number of free parameters: class shares or logit coefficients, and the
# outcome probabilities of every class (each item's sum to 1).
count_parameters <- function(n_outcomes, nclass, n_feature) {
  (nclass - 1L) * n_feature + nclass * sum(n_outcomes - 1L)
}

check_identifiable <- function(design, nclass) {
  n_feature <- ncol(design$features)
  if (n_feature > 1L && nclass < 2L) {
    stop("`nclass` must be at least 2 for a model with covariates: with one class there is no class membership to explain.",
         call. = FALSE)
  }
  npar <- count_parameters(design$n_outcomes, nclass, n_feature)
  n <- design$nobs
  if (npar > n) {
    stop(sprintf("`nclass` = %d needs %d parameters, more than the %d observations in `data`; fit fewer classes.",
                 nclass, npar, n), call. = FALSE)
  }
}

# Random starting probabilities of every repetition, in the fitter's
# layout: per repetition, per class, the items' answer probabilities.
random_probs <- function(n_outcomes, nclass, nrep) {
  unlist(lapply(seq_len(nrep * nclass), function(block) {
    unlist(lapply(n_outcomes, function(m) {
      u <- stats::runif(m)
      u / sum(u)
    }))
  }))
}

# `start` as one block of the fitter's layout, checked against the design.
start_probs <- function(start, design, nclass) {
  if (is.null(start)) {
    return(NULL)
  }
  expected <- "an earlier fit or a list of one probability matrix per item (a row per class, a column per answer)"
  if (inherits(start, "lca")) {
    start <- start$probs
  }
  if (!is.list(start) || !setequal(names(start), design$items)) {
    refuse("start", expected, start)
  }
  start <- start[design$items]
  for (item in design$items) {
    p <- start[[item]]
    fits <- is.matrix(p) && is.numeric(p) &&
      identical(dim(p), c(nclass, length(design$levels[[item]])))
    if (!fits || anyNA(p) || any(p < 0) ||
        any(abs(rowSums(p) - 1) > 1e-6)) {
      stop(sprintf("`start` must give item `%s` a %d x %d matrix of probabilities whose rows sum to 1.",
                   item, nclass, length(design$levels[[item]])), call. = FALSE)
    }
  }
  probs_vector(start)
}

# The fitter's flat layout (per class, the items' answers) from the list of
# per-item matrices, and back.
probs_vector <- function(probs) {
  as.vector(t(do.call(cbind, unname(probs))))
}

probs_list <- function(x, design, nclass) {
  block <- matrix(x, ncol = nclass)
  item_of <- rep(design$items, design$n_outcomes)
  classes <- class_labels(nclass)
  probs <- lapply(design$items, function(item) {
    matrix(t(block[item_of == item, , drop = FALSE]), nrow = nclass,
           dimnames = list(class = classes, answer = design$levels[[item]]))
  })
  names(probs) <- design$items
  probs
}

class_labels <- function(nclass) as.character(seq_len(nclass))

# Builds the fitted object from a design and the kept estimate: the class
# shares as fitted and `ord`, their order by decreasing share; posterior and
# prior matrices already in that order and named (lca() arranges them one
# at a time, to keep a large fit's memory down); flat probabilities,
# coefficient matrix and log-likelihood as fitted. Orders the rest of the
# classes' estimates, labels them and adds standard errors.
new_lca <- function(design, estimate, se = TRUE, smooth = FALSE) {
  share <- estimate$share
  ord <- estimate$ord
  nclass <- length(share)
  n_feature <- ncol(design$features)
  classes <- class_labels(nclass)

  block <- matrix(estimate$probs, ncol = nclass)[, ord, drop = FALSE]
  # Reordering moves the reference class: coefficients against the new
  # class 1 are differences of the full coefficient columns (class 1 at 0).
  # Without covariates the only coefficients are the log share ratios.
  full <- if (n_feature > 1L) cbind(0, estimate$coef) else matrix(log(share), 1L)
  full <- full[, ord, drop = FALSE]
  coef <- full[, -1L, drop = FALSE] - full[, 1L]
  dimnames(coef) <- list(colnames(design$features), classes[-1L])

  fit <- list(
    share = stats::setNames(share[ord], classes),
    probs = probs_list(as.vector(block), design, nclass),
    coefficients = coef,
    posterior = estimate$posterior,
    prior = estimate$prior,
    loglik = estimate$loglik,
    npar = count_parameters(design$n_outcomes, nclass, n_feature),
    nobs = nrow(design$codes),
    nclass = nclass,
    has_covariates = n_feature > 1L,
    design = design,
    se = NULL
  )
  if (se) {
    fit$se <- standard_errors(fit, smooth)
  }
  structure(fit, class = "lca")
}

# Standard errors of the shares, the outcome probabilities and the
# coefficient covariance. With one class there is nothing to mix: the
# estimates are the answer proportions, with their binomial errors. A
# failure of the native computation becomes a warning and NA errors, so a
# fit is never lost to it.
standard_errors <- function(fit, smooth) {
  design <- fit$design
  nclass <- fit$nclass
  n_coef <- length(fit$coefficients)
  coef_names <- coefficient_names(fit$coefficients)
  na_result <- function() {
    list(share = fit$share * NA,
         probs = lapply(fit$probs, function(p) p * NA),
         vcov = matrix(NA_real_, n_coef, n_coef,
                       dimnames = list(coef_names, coef_names)))
  }
  if (nclass == 1L) {
    answered <- colSums(!is.na(design$codes))
    probs <- Map(function(p, n) sqrt(p * (1 - p) / n), fit$probs, answered)
    return(list(share = fit$share * 0, probs = probs,
                vcov = matrix(numeric(0), 0L, 0L)))
  }
  raw <- tryCatch(
    native_standard_error(design$features, design$codes,
                          probs_vector(fit$probs), fit$prior, fit$posterior,
                          design$n_outcomes, smooth),
    error = function(e) {
      warning(sprintf("Standard errors could not be computed: %s%s",
                      conditionMessage(e),
                      if (smooth) "" else " (try `smooth = TRUE`)"),
              call. = FALSE)
      NULL
    })
  if (is.null(raw)) {
    return(na_result())
  }
  vcov <- if (fit$has_covariates) {
    matrix(raw$vcov, n_coef, n_coef, dimnames = list(coef_names, coef_names))
  } else {
    matrix(NA_real_, n_coef, n_coef, dimnames = list(coef_names, coef_names))
  }
  list(share = stats::setNames(raw$share, names(fit$share)),
       probs = probs_list(raw$probs, design, nclass),
       vcov = vcov)
}

# "class:term" names in the coefficient order of the fitter: class by
# class, covariate by covariate.
coefficient_names <- function(coef) {
  if (length(coef) == 0L) {
    return(character(0))
  }
  paste0(rep(colnames(coef), each = nrow(coef)), ":", rownames(coef))
}
