# The bias-adjusted three-step analysis: a fitted measurement model (step
# 1), the classes assigned from its posterior with their classification
# error (step 2), and the assigned classes related to covariates or to a
# distal outcome with that error corrected for (step 3). The estimation is
# native; here the formula and data are read, and the result labelled.

#' Relate latent classes to covariates or a distal outcome in three steps
#'
#' Relates the classes of a fitted latent class model to covariates
#' (`~ x1 + x2`: a multinomial logit of class membership) or to a distal
#' outcome (`y ~ 1`: class means of a numeric outcome, or class answer
#' probabilities of a factor), without refitting the measurement model, so
#' the covariates or the outcome cannot change what the classes are. The
#' classes are assigned from the posterior probabilities (step 2) and the
#' error of that assignment is corrected for, so that the estimates are not
#' attenuated as those from the assigned classes taken as known are.
#'
#' @section Classification error:
#' With \eqn{a_{it}} the assignment of person \eqn{i} to class \eqn{t}
#' (modal: 1 for the most probable class, else 0; proportional: the
#' posterior probability itself), the classification error matrix is
#' \deqn{D_{st} = P(\mathrm{assigned}\ t \mid \mathrm{class}\ s) =
#'   \frac{1}{N \pi_s} \sum_i p_{is} a_{it},}
#' with \eqn{p_{is}} the posterior probabilities and
#' \eqn{N \pi_s = \sum_i p_{is}} (Vermunt 2010). It is computed from every
#' observation of the fit.
#'
#' @section Methods:
#' \describe{
#'   \item{`"ML"`}{(Vermunt 2010; Bakk, Tekle and Vermunt 2013) maximises
#'     \eqn{\sum_i \sum_t a_{it} \log \sum_s P(s \mid x_i) D_{st}
#'     f(y_i \mid s)}{sum_i sum_t a_it log sum_s P(s | x_i) D_st f(y_i | s)}
#'     with \eqn{D} fixed: a latent class model with the assigned class as
#'     its single indicator, whose error rates are known. A numeric distal
#'     outcome is normal within each class with a class-specific mean and
#'     variance.}
#'   \item{`"BCH"`}{(Bolck, Croon and Hagenaars 2004; Vermunt 2010) counts
#'     every person in every class \eqn{s} with the weight
#'     \eqn{w_{is} = \sum_t a_{it} (D^{-1})_{ts}} and fits the class model
#'     to these weighted records: a weighted multinomial logit, weighted
#'     class means or answer proportions. Single weights may be negative;
#'     that is how the correction works. With a poor classification the
#'     estimates may then leave their range (a probability below 0, a
#'     variance below 0), which is warned about. When \eqn{D} is too near
#'     singular to invert (a class hardly ever assigned, as in a fit that
#'     stopped at `maxiter` or has more classes than the data support, or
#'     two classes assigned alike), BCH is refused with an error of class
#'     `quillon_error_classification` that says which; refit the
#'     measurement model with more iterations or fewer classes, or use
#'     ML, which does not invert \eqn{D}.}
#' }
#' ML is preferred for covariates: it is the more efficient, and its
#' assumptions are those of the logit itself. BCH is preferred for distal
#' outcomes, above all numeric ones whose variance differs between classes
#' or whose distribution within a class is not normal: it assumes nothing
#' about that distribution, whereas ML with a misspecified distribution can
#' shift the classes themselves (Bakk and Vermunt 2016). Both need a
#' reasonably good classification (an entropy well above 0.6, see
#' [lca_classification()]).
#'
#' @section Standard errors:
#' For ML, the inverse of the observed information of the third step (its
#' analytic Hessian) with \eqn{D} fixed; for BCH, the sandwich estimator
#' with each person as a cluster of weighted records, since the weights are
#' not frequencies. With `se = "known"` (the default) that is all: the
#' errors treat the measurement model (step 1) as known, leaving out the
#' uncertainty of the posterior probabilities and hence of \eqn{D}, and
#' understate the true errors, the more so the weaker the classification.
#' With `se = "corrected"` that uncertainty is added, as Bakk, Oberski and
#' Vermunt (2014) propose: \eqn{J V_1 J'}, with \eqn{V_1} the inverse
#' observed information of the measurement model and \eqn{J} the
#' derivative of the third step's estimates in its parameters, taken by
#' central differences of refits of the third step (two per parameter of
#' the measurement model; parameters of probabilities on the boundary are
#' held fixed). In a simulation with 1000 people and a relative entropy of
#' 0.63 (see bench/README.md of the sources), nominal 95 \% intervals
#' covered the truth in 84 to 93 \% of the samples for ML and 77 to 93 \%
#' for BCH with `se = "known"`, 94 to 97 \% when the measurement model
#' was indeed known, and 88 to 96 \% with `se = "corrected"` (80 samples
#' only), whose errors matched the spread of the estimates.
#'
#' Shares are averages of the class probabilities over
#' the observations, with delta-method errors; for a distal outcome the
#' variances come with errors too, and the answer probabilities from their
#' log-odds. A probability within 1e-8 of 0 is on the boundary and gets no
#' error. The Wald test of a distal outcome compares the class means (or
#' the answer probabilities) of all classes at once: \eqn{K - 1} (or
#' \eqn{(K - 1)(C - 1)}) degrees of freedom. A probability on the boundary
#' (an answer never observed among the people of a class) has no standard
#' error, so the Wald test of a categorical outcome is then not available:
#' a warning of class `quillon_warning_boundary` names the cells, and the
#' printed result says why. For a categorical outcome, ML also gives the
#' likelihood-ratio test of one answer distribution in every class,
#' \eqn{2(\ell - \ell_0)}{2 (l - l0)} on \eqn{(K - 1)(C - 1)} degrees of
#' freedom, with \eqn{\ell_0}{l0} the maximum under that hypothesis (the
#' third step with the shares alone plus the log-likelihood of the
#' observed answer proportions). It needs no standard errors, so it is
#' there when the Wald test is not, and like `se = "known"` it treats the
#' measurement model as known. With BCH, use ML for it, or merge rare
#' answers.
#'
#' @section Data:
#' `data` must hold the covariates or the outcome of the people the model
#' was fitted to, with its rows in the fit's order unless they can be
#' matched by name. They are matched by row name when the fit kept the
#' names of its rows (`rownames(fit$posterior)`: those of its data, unless
#' they were the automatic 1, 2, ... and no row was dropped) and `data`
#' has names of its own or another number of rows: the data frame the model was
#' fitted to, or columns of it, may then come in any order, and `data`
#' that lacks some of the fit's rows is refused. Otherwise the rows are
#' taken in order, one per observation of the fit, after checking what can
#' be checked: the number of rows; row names that are the row numbers 1 to
#' n out of order (the fitted data sorted or sampled), which are refused;
#' and the answers in every item column `data` holds, which must be the
#' fit's. A data frame of other variables without row names of its own
#' cannot be checked: its rows must be the fit's observations in the fit's
#' order. Without `data`, the data frame named in the fit's call is used,
#' looked up from where `lca_step3()` is called. Rows with a missing
#' covariate or outcome are left out of the third step (with a message);
#' \eqn{D} still comes from everyone.
#'
#' @param fit a fit of the measurement model alone, returned by
#'   [lca()] with `~ 1` on the right of its formula, with at least two
#'   classes. Fits with covariates, and weighted fits, are refused.
#' @param formula `~ x1 + x2` for covariates of class membership (the
#'   design matrix comes from [model.matrix()] and keeps the intercept;
#'   `~ 1` estimates the class shares alone), or `y ~ 1` for a distal
#'   outcome `y`: numeric for class means, a factor, character or logical
#'   for class answer probabilities.
#' @param data a data frame with the variables of `formula`, its rows
#'   matched to the fit's by row name or else in the fit's order (see the
#'   section Data); by default the data the model was fitted to.
#' @param method `"ML"` or `"BCH"` (see the section Methods).
#' @param assignment `"modal"` (each person assigned to the most probable
#'   class) or `"proportional"` (to every class with its posterior
#'   probability).
#' @param se `"known"` for standard errors that treat the measurement model
#'   as known, `"corrected"` to add its uncertainty (see the section
#'   Standard errors).
#'
#' @return An object of class `"lca_step3"`, a list with `method`,
#'   `assignment`, `kind` (`"covariates"`, `"numeric"` or `"categorical"`),
#'   `classification_error` (the matrix \eqn{D}, a row per true class and a
#'   column per assigned class), `share` (class shares), `coefficients` (the
#'   multinomial-logit coefficients of classes 2 to K against class 1, a
#'   column per class, as in [lca()]; for a distal outcome the log share
#'   ratios), `mean` and `variance` (numeric outcome), `probs` (categorical
#'   outcome: a row per class, a column per answer), `se` (their standard
#'   errors, with `vcov`, the covariance of `coef()`), `wald` (`statistic`,
#'   `df`, `p.value`; distal outcomes only; `NaN` when not available, see
#'   the section Standard errors), `lr` (the likelihood-ratio test of equal
#'   answer distributions, `statistic`, `df`, `p.value`; a categorical
#'   outcome by ML only), `loglik` (ML only), `nobs`,
#'   `niter`, `converged` and `se_method`. Use [print()][print.lca_step3()],
#'   [summary()][print.lca_step3()], [coef()][print.lca_step3()],
#'   [vcov()][print.lca_step3()] and [tidy()][print.lca_step3()] on it.
#'
#' @references
#' Bolck, A., Croon, M. and Hagenaars, J. (2004). Estimating latent
#' structure models with categorical variables: one-step versus three-step
#' estimators. *Political Analysis*, 12, 3--27.
#'
#' Vermunt, J. K. (2010). Latent class modeling with covariates: two
#' improved three-step approaches. *Political Analysis*, 18, 450--469.
#'
#' Bakk, Z., Tekle, F. B. and Vermunt, J. K. (2013). Estimating the
#' association between latent class membership and external variables
#' using bias-adjusted three-step approaches. *Sociological Methodology*,
#' 43, 272--311.
#'
#' Bakk, Z., Oberski, D. L. and Vermunt, J. K. (2014). Relating latent
#' class assignments to external variables: standard errors for correct
#' inference. *Political Analysis*, 22, 520--540.
#'
#' Bakk, Z. and Vermunt, J. K. (2016). Robustness of stepwise latent class
#' modeling with continuous distal outcomes. *Structural Equation
#' Modeling*, 23, 20--31.
#' @seealso [lca()], [lca_classification()] for the quality of the
#'   classification the correction starts from.
#' @examples
#' set.seed(1)
#' n <- 600
#' x <- rnorm(n)
#' class <- 1 + (runif(n) < plogis(-0.5 + x))
#' items <- sapply(1:5, function(j) rbinom(n, 1, c(0.15, 0.85)[class]))
#' d <- data.frame(items, x = x, y = rnorm(n, c(0, 1)[class]))
#' fit <- lca(cbind(X1, X2, X3, X4, X5) ~ 1, data = d, nclass = 2,
#'            seed = 1, nthread = 1)
#' lca_step3(fit, ~ x, data = d)
#' distal <- lca_step3(fit, y ~ 1, data = d, method = "BCH")
#' summary(distal)
#' @export
lca_step3 <- function(fit, formula, data = NULL, method = c("ML", "BCH"),
                      assignment = c("modal", "proportional"),
                      se = c("known", "corrected")) {
  call <- match.call()
  check_fit(fit, "fit")
  method <- check_choice(method, c("ML", "BCH"), "method")
  assignment <- check_choice(assignment, c("modal", "proportional"),
                             "assignment")
  se <- check_choice(se, c("known", "corrected"), "se")
  if (!is.null(fit$weights)) {
    abort_input("{.arg fit} was fitted with weights; {.fn lca_step3} does not take weighted fits yet. Refit without {.arg freq} or {.arg weights} for an unweighted analysis.")
  }
  if (isTRUE(fit$has_covariates)) {
    abort_input("{.arg fit} has covariates; the three-step analysis starts from the measurement model alone. Fit it with {.code ~ 1} on the right and give the covariates in {.arg formula}.")
  }
  if (fit$nclass < 2L) {
    abort_input("{.arg fit} has one class; relating classes to other variables needs at least two.")
  }
  if (!inherits(formula, "formula")) {
    refuse("formula", "a formula, ~ x1 + x2 for covariates or y ~ 1 for a distal outcome", formula)
  }
  if (is.null(data)) {
    data <- fit_data(fit, parent.frame())
  }
  check_data_frame(data, "data")
  rows <- step3_rows(fit, data)
  if (is_continuous_fit(fit)) check_step3_values(fit, data, rows)
  data <- data[rows, , drop = FALSE]
  model <- step3_model(formula, data)
  third_step <- function(posterior) {
    native_three_step(posterior, which(model$keep),
                      scale_features(model$features, model$scaling),
                      model$y, method, assignment, model$distal,
                      length(model$levels), tol = 1e-10, maxiter = 5000)
  }
  if (method == "BCH") {
    check_bch_classification(fit, assignment)
  }
  raw <- third_step(fit$posterior)
  if (se == "corrected") {
    raw <- if (is_continuous_fit(fit)) {
      add_mixed_step1_uncertainty(raw, fit, third_step, model)
    } else {
      add_step1_uncertainty(raw, fit, third_step, model)
    }
  }
  if (method == "ML" && model$distal == "categorical") {
    raw$lr <- equal_distribution_test(raw, fit, model, assignment)
  }
  out <- new_lca_step3(raw, model, fit, method, assignment, call)
  out$se_method <- se
  out
}

# The measurement model's free parameters in the order of its observed
# information: the log share ratios against class 1, then class by class,
# item by item, the log-odds of answers 2 onwards against answer 1.
step1_parameters <- function(fit) {
  share <- fit$share
  c(log(share[-1L] / share[1L]),
    unlist(lapply(seq_len(fit$nclass), function(k) {
      unlist(lapply(fit$probs, function(p) log(p[k, -1L] / p[k, 1L])))
    }), use.names = FALSE))
}

# The posterior of every observation of the fit under the parameters
# `theta` (in the order of step1_parameters()).
step1_posterior <- function(fit, theta) {
  softmax <- function(eta) exp(eta - max(eta)) / sum(exp(eta - max(eta)))
  nclass <- fit$nclass
  share <- softmax(c(0, theta[seq_len(nclass - 1L)]))
  at <- nclass - 1L
  probs <- lapply(seq_len(nclass), function(k) {
    lapply(fit$design$n_outcomes, function(m) {
      p <- softmax(c(0, theta[at + seq_len(m - 1L)]))
      at <<- at + m - 1L
      p
    })
  })
  probs <- unlist(probs)
  prior <- matrix(share, fit$nobs, nclass, byrow = TRUE)
  native_posterior(design_responses(fit$design), probs,
                   fit$design$n_outcomes, prior)
}

# Adds to the third step's covariances the uncertainty of the measurement
# model (Bakk, Oberski and Vermunt 2014): J V1 J', with V1 the inverse
# observed information of the measurement model and J the derivative of the
# third step's estimates in its parameters, by central differences of
# refits of the third step. Parameters of probabilities on the boundary,
# whose log-odds are infinite, are held fixed.
add_step1_uncertainty <- function(raw, fit, third_step, model) {
  table <- parameter_table(fit)
  keep <- !table$boundary
  information <- tryCatch(
    native_standard_errors(native_data(fit$design, covariates = FALSE),
                           list(probs = probs_vector(fit$probs),
                                prior = fit$prior),
                           "observed", FALSE)$information,
    error = function(e) NULL)
  v1 <- if (!is.null(information)) {
    tryCatch(solve(information[keep, keep, drop = FALSE]),
             error = function(e) NULL)
  }
  if (is.null(v1)) {
    warn_quillon("The standard errors could not be corrected for the uncertainty of the measurement model: its information matrix is singular. They treat it as known.",
                 kind = "standard_error")
    return(raw)
  }
  theta <- step1_parameters(fit)
  estimates <- function(r) c(as.vector(r$coef), r$share, as.vector(r$outcome))
  # Steps of 1e-4 leave a central difference an error of about 1e-8 of the
  # curvature, far below the spread it is added to.
  h <- 1e-4
  jacobian <- vapply(which(keep), function(j) {
    up <- theta
    down <- theta
    up[j] <- up[j] + h
    down[j] <- down[j] - h
    (estimates(third_step(step1_posterior(fit, up))) -
       estimates(third_step(step1_posterior(fit, down)))) / (2 * h)
  }, estimates(raw))
  add_step1_covariance(raw, jacobian %*% v1 %*% t(jacobian), model)
}

# The likelihood-ratio test that a categorical outcome has one distribution
# in every class, against the ML third step's own maximum. Under that null
# f(y | s) = f(y), so the likelihood sum_i sum_t a_it log sum_s pi_s D_st
# f(y_i) splits into the third step without an outcome (the shares alone)
# and sum_i log f(y_i) (every row's assignments sum to 1), maximised by the
# observed answer proportions. Unlike the Wald test it needs no standard
# errors, so it is there when an answer never observed in a class puts a
# probability on the boundary.
equal_distribution_test <- function(raw, fit, model, assignment) {
  n <- sum(model$keep)
  shares <- native_three_step(fit$posterior, which(model$keep), intercept(n),
                              numeric(0), "ML", assignment, "none", 0L,
                              tol = 1e-10, maxiter = 5000)
  counts <- tabulate(model$y, length(model$levels))
  counts <- counts[counts > 0L]
  null <- shares$loglik + sum(counts * log(counts / n))
  statistic <- max(2 * (raw$loglik - null), 0)
  df <- (fit$nclass - 1L) * (length(model$levels) - 1L)
  list(statistic = statistic, df = as.integer(df),
       p.value = stats::pchisq(statistic, df, lower.tail = FALSE))
}

# Refuses BCH where its weights would not exist: the classification error
# matrix D (computed here as the native step does) too near singular for
# its inverse, as when a class is hardly ever assigned. Says why that
# happened when it can see it, and what to do.
check_bch_classification <- function(fit, assignment) {
  posterior <- fit$posterior
  a <- posterior
  if (assignment == "modal") {
    a <- matrix(0, nrow(posterior), ncol(posterior))
    a[cbind(seq_len(nrow(a)), max.col(posterior, ties.method = "first"))] <- 1
  }
  assigned <- colSums(a)
  error <- crossprod(posterior, a) / colSums(posterior)
  condition <- rcond(error)
  # The native step's bound (R's rcond() and its own are the same LAPACK
  # estimate).
  if (is.finite(condition) && condition >= 1e-10) {
    return(invisible())
  }
  rare <- which.min(assigned)
  share <- assigned[rare] / sum(assigned)
  percent <- format(100 * share, digits = 2)
  nrare <- assigned[rare]
  # Otherwise the two classes assigned most alike: the nearest rows of D.
  gap <- as.matrix(stats::dist(error, method = "maximum"))
  diag(gap) <- Inf
  alike <- sort(which(gap == min(gap), arr.ind = TRUE)[1L, ])
  first <- alike[[1L]]
  second <- alike[[2L]]
  reasons <- c(
    x = if (share < 0.01 && assignment == "modal") {
      "Class {rare} is the most probable class of {nrare} observation{?s} ({percent}%), too few to tell it apart from the others."
    } else if (share < 0.01) {
      "Class {rare} holds {percent}% of the posterior probability, too little to tell it apart from the others."
    } else {
      "Classes {first} and {second} are assigned alike, so the assignments do not tell them apart."
    },
    x = if (!isTRUE(fit$converged)) "The fit stopped at {.arg maxiter} before it converged.")
  abort_data(c("BCH cannot correct for this classification: its error matrix is (nearly) singular (reciprocal condition number {format(condition, digits = 2)}), so the BCH weights, which use its inverse, do not exist.",
               reasons,
               i = "Refit the measurement model with more iterations ({.arg maxiter}) or fewer classes, or use {.code method = \"ML\"}, which does not invert the matrix."),
             class = "quillon_error_classification")
}

# One of `choices`, the first by default (a vector of them as given in
# the function's signature).
check_choice <- function(x, choices, arg) {
  if (identical(x, choices)) {
    return(choices[[1L]])
  }
  if (!is.character(x) || length(x) != 1L || !(x %in% choices)) {
    refuse(arg, paste(sprintf("\"%s\"", choices), collapse = " or "), x)
  }
  x
}

# The data frame named in the fit's call, looked up from `env`.
fit_data <- function(fit, env) {
  expr <- fit$call$data
  data <- if (!is.null(expr)) {
    tryCatch(eval(expr, env), error = function(e) NULL)
  }
  if (!is.data.frame(data)) {
    abort_input("{.arg data} is missing and the data frame of the fit's call cannot be found from here: give {.arg data}.")
  }
  data
}

# The rows of `data` that the fit used, in the fit's order. The fit keeps
# the names of its rows unless they were the automatic 1..n of a data
# frame it used whole. Rows are matched by name where both sides have
# names of their own (or `data` has another number of rows); otherwise by
# position, after checking what can be checked: the number of rows, row
# names that are the fit's row numbers out of order (data sorted or
# sampled after the fit), and the answers of every item `data` holds.
step3_rows <- function(fit, data) {
  n <- fit$nobs
  fit_rows <- fit$design$rows
  named <- .row_names_info(data) > 0L
  if (!is.null(fit_rows) && (named || nrow(data) != n)) {
    used <- match(fit_rows, rownames(data))
    if (anyNA(used)) {
      nlack <- sum(is.na(used))
      abort_input(c("{.arg data} lacks {nlack} of the {n} row{?s} the model was fitted to, matched by row name.",
                    i = "Give the data frame it was fitted to (in any order), or rows named as the fit's rows, {.code rownames(fit$posterior)}."))
    }
  } else {
    if (nrow(data) != n) {
      abort_input("{.arg data} has {nrow(data)} row{?s}, but the model was fitted to {n}: give the data frame it was fitted to, or one row per observation it used, in the same order.")
    }
    if (is.null(fit_rows) && named && shuffled_row_numbers(rownames(data))) {
      abort_input(c("{.arg data} has its rows in another order than the fit's: its row names are the row numbers 1 to {n} out of order, as after sorting or sampling the data the model was fitted to, so its values would be paired with other people's answers.",
                    i = "Put the rows back in order with {.code data[order(as.integer(rownames(data))), ]}, or, if they are in the fit's order already, drop the names with {.code rownames(data) <- NULL}."))
    }
    used <- seq_len(n)
  }
  check_step3_answers(fit, data, used)
  used
}

# Whether `names` are the numbers 1..n, each once, out of order.
shuffled_row_numbers <- function(names) {
  position <- match(names, as.character(seq_along(names)))
  !anyNA(position) && is.unsorted(position)
}

# Refuses `data` whose rows `used` do not hold the fit's answers in the
# items it has columns for.
check_step3_answers <- function(fit, data, used) {
  items <- intersect(fit$design$items, names(data))
  if (length(items) == 0L) {
    return(invisible())
  }
  levels <- fit$design$levels[items]
  codes <- tryCatch(
    encode_new_items(data[used, items, drop = FALSE], levels, "data"),
    error = function(e) NULL)
  fitted <- design_codes(fit$design)[, items, drop = FALSE]
  same <- !is.null(codes) && identical(is.na(codes), is.na(fitted)) &&
    all(codes == fitted, na.rm = TRUE)
  if (!same) {
    which <- paste0("`", items, "`", collapse = ", ")
    abort_input(c("{.arg data} does not hold the answers the model was fitted to in its item column(s) {which}: its rows are not the fit's people, in the fit's order.",
                  i = "Give the data frame the model was fitted to, or one row per observation it used, in the same order."))
  }
  invisible()
}

# Reads the formula: covariates (a design matrix with the intercept) or a
# distal outcome (numeric, or categorical with its levels), and which rows
# have all of it.
step3_model <- function(formula, data) {
  env <- environment(formula)
  if (length(formula) == 3L) {
    rhs <- stats::delete.response(stats::terms(formula))
    if (length(attr(rhs, "term.labels")) > 0L || attr(rhs, "intercept") != 1L) {
      abort_input("{.arg formula} with an outcome on the left must have {.code ~ 1} on the right: a distal outcome is related to the classes alone. Relate covariates to the classes in a call of their own, {.code ~ x1 + x2}.")
    }
    name <- deparse1(formula[[2L]])
    y <- tryCatch(eval(formula[[2L]], data, env), error = function(e) {
      abort_input("{.arg formula} names the outcome {.arg {name}}, which {.arg data} lacks.")
    })
    if (is.matrix(y) || length(y) != nrow(data)) {
      abort_input("the outcome {.arg {name}} must be a column of {.arg data} with one value per row.")
    }
    keep <- !is.na(y)
    report_dropped(keep, "a missing outcome")
    y <- y[keep]
    if (is.numeric(y)) {
      if (any(!is.finite(y))) {
        abort_input("the outcome {.arg {name}} holds infinite values; give finite values, or NA to leave those rows out.")
      }
      if (length(unique(y)) < 2L) {
        abort_data("the outcome {.arg {name}} has fewer than two different values.")
      }
      return(list(distal = "normal", name = name, y = as.double(y),
                  levels = NULL, keep = keep, features = intercept(sum(keep)),
                  scaling = NULL))
    }
    if (!(is.factor(y) || is.character(y) || is.logical(y))) {
      kind <- class(y)[1L]
      abort_input("the outcome {.arg {name}} must be numeric, or a factor, character or logical, not a {kind}.")
    }
    levels <- item_levels(y, name)
    if (length(levels) < 2L) {
      abort_data("the outcome {.arg {name}} has fewer than two different values.")
    }
    return(list(distal = "categorical", name = name,
                y = as.double(fitted_codes(y, levels)), levels = levels,
                keep = keep, features = intercept(sum(keep)), scaling = NULL))
  }
  rhs <- stats::terms(formula, data = data)
  frame <- covariate_frame(rhs, data)
  keep <- stats::complete.cases(frame)
  report_dropped(keep, "a missing covariate")
  design <- covariate_design(rhs, frame[keep, , drop = FALSE])
  features <- design$features
  scaling <- design$scaling
  list(distal = "none", name = NULL, y = numeric(0), levels = NULL,
       keep = keep, features = unname_rows(features), scaling = scaling)
}

intercept <- function(n) {
  matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)"))
}

report_dropped <- function(keep, what) {
  if (!any(keep)) {
    abort_data("{.arg data} has no row left for the third step: every row has {what}.")
  }
  if (any(!keep)) {
    ndrop <- sum(!keep)
    inform_quillon("Left {ndrop} row(s) with {what} out of the third step.",
                   kind = "dropped_rows")
  }
}

# The labelled object from the native result.
new_lca_step3 <- function(raw, model, fit, method, assignment, call) {
  classes <- names(fit$share)
  nclass <- length(classes)
  error <- raw$error
  dimnames(error) <- list(class = classes, assigned = classes)
  coef <- raw$coef
  coef_vcov <- raw$coef_vcov
  if (!is.null(model$scaling)) {
    coef <- unscale_coef(coef, model$scaling)
    coef_vcov <- unscale_vcov(coef_vcov, model$scaling)
  }
  dimnames(coef) <- list(colnames(model$features), classes[-1L])
  coef_names <- coefficient_names(coef)
  dimnames(coef_vcov) <- list(coef_names, coef_names)
  share <- stats::setNames(raw$share, classes)
  out <- list(call = call, method = method, assignment = assignment,
              kind = switch(model$distal, none = "covariates",
                            normal = "numeric", categorical = "categorical"),
              outcome = model$name, nclass = nclass,
              classification_error = error, share = share,
              coefficients = coef, loglik = raw$loglik,
              nobs = sum(model$keep), niter = as.integer(raw$niter),
              converged = isTRUE(raw$converged))
  se <- list(share = stats::setNames(sqrt(pmax(diag(raw$share_vcov), 0)),
                                     classes),
             coefficients = coef_vcov)
  outcome_se <- matrix(sqrt(pmax(diag(raw$outcome_vcov), 0)),
                       nrow = nclass)
  outcome_se[is.na(diag(raw$outcome_vcov))] <- NA
  if (model$distal == "normal") {
    out$mean <- stats::setNames(raw$outcome[, 1L], classes)
    out$variance <- stats::setNames(raw$outcome[, 2L], classes)
    se$mean <- stats::setNames(outcome_se[, 1L], classes)
    se$variance <- stats::setNames(outcome_se[, 2L], classes)
    index <- seq_len(nclass)
    se$vcov <- raw$outcome_vcov[index, index, drop = FALSE]
    dimnames(se$vcov) <- list(classes, classes)
  } else if (model$distal == "categorical") {
    dims <- list(class = classes, answer = model$levels)
    out$probs <- matrix(raw$outcome, nclass, dimnames = dims)
    se$probs <- matrix(outcome_se, nclass, dimnames = dims)
    labels <- sprintf("%s:%s", rep(classes, length(model$levels)),
                      rep(model$levels, each = nclass))
    se$vcov <- raw$outcome_vcov
    dimnames(se$vcov) <- list(labels, labels)
  } else {
    se$vcov <- coef_vcov
  }
  out$se <- se
  if (model$distal != "none") {
    out$wald <- list(statistic = raw$wald, df = as.integer(raw$wald_df),
                     p.value = stats::pchisq(raw$wald, raw$wald_df,
                                             lower.tail = FALSE))
  }
  out$lr <- raw$lr
  out <- structure(out, class = "lca_step3")
  check_step3(out)
  out
}

# Warnings about a result that needs care before it is reported.
check_step3 <- function(x) {
  if (!x$converged) {
    warn_quillon("The third step did not converge: the estimates may not be the maximum (ML) or the weighted logit did not settle, as when covariates predict a class perfectly (separation). Check the classification with {.fn lca_classification} and simplify the model.",
                 kind = "convergence")
  }
  if (x$method == "BCH") {
    out_of_range <- c(
      if (!is.null(x$probs)) boundary_cells(x)[x$probs < 0 | x$probs > 1],
      if (!is.null(x$variance)) sprintf("the variance of class %s", names(x$variance))[x$variance <= 0])
    if (length(out_of_range) > 0L) {
      which <- paste(out_of_range, collapse = ", ")
      warn_quillon("The BCH estimates leave their range ({which}): the classification is too weak for its weights. Use {.code method = \"ML\"}, or improve the measurement model.",
                   kind = "out_of_range")
    }
  }
  if (!is.null(x$wald) && !is.finite(x$wald$statistic)) {
    warn_wald_unavailable(x)
  }
  errors <- c(x$se$share, diag(x$se$vcov))
  if (all(is.na(errors) | is.nan(errors))) {
    warn_quillon("The standard errors of the third step could not be computed: its information matrix is singular. Simplify the model (fewer covariates or classes).",
                 kind = "standard_error")
  }
  invisible(x)
}

# "P(answer | class k)" for every cell of a categorical outcome's
# probabilities, in their (column-major) order.
boundary_cells <- function(x) {
  sprintf("P(%s | class %s)", colnames(x$probs)[col(x$probs)],
          rownames(x$probs)[row(x$probs)])
}

# The cells whose probability is on the boundary (within 1e-8 of 0 or 1),
# which have no standard error and leave the Wald test without one.
wald_boundary <- function(x) {
  if (is.null(x$probs)) {
    return(character(0))
  }
  p <- x$probs
  boundary_cells(x)[abs(p) < 1e-8 | abs(1 - p) < 1e-8]
}

# Why the Wald test is missing and what to use instead, for the warning and
# the printed note.
wald_unavailable <- function(x) {
  cells <- wald_boundary(x)
  what <- if (x$kind == "numeric") "means" else "answer probabilities"
  reason <- if (length(cells) > 0L) {
    sprintf("%s %s on the boundary (an answer never observed in a class puts its log-odds at infinity), so %s no standard error",
            paste(cells, collapse = ", "),
            if (length(cells) == 1L) "is" else "are",
            if (length(cells) == 1L) "it has" else "they have")
  } else {
    "the covariance of the estimates is singular"
  }
  instead <- if (!is.null(x$lr)) {
    "Use the likelihood-ratio test of equal answer distributions instead (`$lr`, printed with the result), which needs no standard errors, or merge rare answers."
  } else if (x$kind == "categorical") {
    "Use method = \"ML\", whose likelihood-ratio test of equal answer distributions needs no standard errors, or merge rare answers."
  } else {
    "Simplify the model (fewer classes), or compare the classes' estimates with their own standard errors."
  }
  list(what = what, reason = reason, instead = instead)
}

warn_wald_unavailable <- function(x) {
  why <- wald_unavailable(x)
  what <- why$what
  reason <- why$reason
  instead <- why$instead
  warn_quillon(c("The Wald test of equal {what} across classes is not available: {reason}.",
                 i = "{instead}"),
               kind = "standard_error", class = "quillon_warning_boundary")
}

#' Methods for a three-step analysis
#'
#' `print()` shows the classification error matrix and the estimates with
#' their standard errors, then for a distal outcome the Wald test of
#' equality across classes (or, when an estimate on the boundary leaves it
#' without standard errors, why it is not available) and, for a
#' categorical outcome by ML, the likelihood-ratio test of equal answer
#' distributions; `summary()` adds the class shares, z and p values
#' and, for ML, the log-likelihood. `coef()` gives the estimates of
#' interest: the multinomial-logit coefficients (a row per column of the
#' design matrix, a column per class 2 to K, as [coef()][lca-coef] of a
#' fit) for covariates, the class means of a numeric outcome (named by
#' class), or the class answer probabilities of a categorical one (a row
#' per class, a column per answer). `vcov()` gives their covariance matrix,
#' in the order of `as.vector(coef(object))`. `tidy()` gives one row per
#' estimate: shares, coefficients, means and variances, or probabilities.
#'
#' Standard errors are those chosen by `se` in [lca_step3()]. In `tidy()` the z statistic and its p-value are given for
#' coefficients and means; confidence intervals are symmetric for those,
#' on the logit scale for shares and probabilities and on the log scale for
#' variances, so that they stay in range.
#'
#' @param x,object a result of [lca_step3()], or for `print()` its summary.
#' @param digits number of significant digits.
#' @param conf.int whether to add the columns `conf.low` and `conf.high`.
#' @param conf.level the confidence level of the intervals.
#' @param ... not used.
#' @return `print()`: `x`, invisibly. `summary()`: an object of class
#'   `"summary.lca_step3"` with `estimates` (the table of `tidy()`), the
#'   classification error matrix, `wald`, `loglik` and the settings.
#'   `coef()`: a matrix or a named vector; `vcov()`: a square matrix.
#'   `tidy()`: a data frame with the columns `type` (`"share"`,
#'   `"coefficient"`, `"mean"`, `"variance"` or `"probability"`), `term`
#'   (the design column of a coefficient, the outcome's name for a distal
#'   estimate), `class`, `answer` (probabilities only), `estimate`,
#'   `std.error`, `statistic`, `p.value`, and with `conf.int = TRUE`
#'   `conf.low` and `conf.high`.
#' @examples
#' set.seed(1)
#' n <- 600
#' class <- 1 + (runif(n) < 0.4)
#' items <- sapply(1:5, function(j) rbinom(n, 1, c(0.15, 0.85)[class]))
#' d <- data.frame(items, y = rnorm(n, c(0, 1)[class]))
#' fit <- lca(cbind(X1, X2, X3, X4, X5) ~ 1, data = d, nclass = 2,
#'            seed = 1, nthread = 1)
#' step3 <- lca_step3(fit, y ~ 1, data = d, method = "BCH")
#' step3
#' coef(step3)
#' vcov(step3)
#' tidy(step3, conf.int = TRUE)
#' @name print.lca_step3
#' @export
print.lca_step3 <- function(x, digits = 3, ...) {
  cat(step3_header(x), "\n", sep = "")
  if (!is.null(x$call)) {
    cat("Call: ", deparse1(x$call), "\n", sep = "")
  }
  cat("\nClassification error, P(assigned class | true class):\n")
  print(round(x$classification_error, digits))
  if (x$kind == "covariates") {
    cat("\nCoefficients, log-odds of each class against class 1 (standard errors):\n")
    coef <- x$coefficients
    shown <- matrix(estimate_cells(coef, sqrt(diag(x$se$coefficients)), digits),
                    nrow(coef), dimnames = dimnames(coef))
  } else if (x$kind == "numeric") {
    cat(sprintf("\nClass means and variances of %s (standard errors):\n",
                x$outcome))
    shown <- cbind(mean = estimate_cells(x$mean, x$se$mean, digits),
                   variance = estimate_cells(x$variance, x$se$variance,
                                             digits))
    rownames(shown) <- names(x$mean)
  } else {
    cat(sprintf("\nClass answer probabilities of %s (standard errors):\n",
                x$outcome))
    shown <- matrix(estimate_cells(x$probs, x$se$probs, digits),
                    nrow(x$probs), dimnames = dimnames(x$probs))
  }
  print(shown, quote = FALSE, right = TRUE)
  if (!is.null(x$wald)) {
    cat(wald_line(x, digits), "\n", sep = "")
  }
  cat(se_note(x$se_method), "\n", sep = "")
  invisible(x)
}

se_note <- function(se_method) {
  if (identical(se_method, "corrected")) {
    "Standard errors include the uncertainty of the measurement model."
  } else {
    "Standard errors treat the measurement model as known; se = \"corrected\" adds its uncertainty."
  }
}

# "estimate (se)" cells.
estimate_cells <- function(estimate, se, digits) {
  sprintf("%s (%s)", formatC(as.vector(estimate), digits = digits, format = "f"),
          formatC(as.vector(se), digits = digits, format = "f"))
}

step3_header <- function(x) {
  sprintf("Three-step analysis (%s, %s assignment) of a %d-class model, %d observations",
          x$method, x$assignment, x$nclass, x$nobs)
}

# The lines of the tests of equality across classes: the Wald test (or why
# it is not available, and what to use instead) and, for a categorical
# outcome by ML, the likelihood-ratio test.
wald_line <- function(x, digits) {
  what <- if (x$kind == "numeric") "means" else "answer probabilities"
  wald <- if (is.finite(x$wald$statistic)) {
    sprintf("Wald test of equal %s across classes: %s on %d df, p = %s",
            what, format(x$wald$statistic, digits = digits + 1), x$wald$df,
            format.pval(x$wald$p.value, digits = digits))
  } else {
    why <- wald_unavailable(x)
    c(sprintf("Wald test of equal %s across classes: not available, %s.",
              what, why$reason),
      if (is.null(x$lr)) why$instead)
  }
  lr <- if (!is.null(x$lr)) {
    sprintf("Likelihood-ratio test of equal answer distributions across classes: %s on %d df, p = %s",
            format(x$lr$statistic, digits = digits + 1), x$lr$df,
            format.pval(x$lr$p.value, digits = digits))
  }
  paste(c(wald, lr), collapse = "\n")
}

# One row per estimate, in the order of tidy(): shares, then the
# coefficients (class by class, covariate by covariate), the means and
# variances, or the probabilities (class by class, answers in order).
step3_table <- function(x) {
  classes <- seq_len(x$nclass)
  se <- x$se
  rows <- list(parameter_rows("share", "share", classes, NA_character_,
                              NA_character_, unname(x$share),
                              unname(se$share)))
  if (x$kind == "covariates") {
    coef <- x$coefficients
    rows <- c(rows, list(parameter_rows(
      "coefficient", rep(rownames(coef), ncol(coef)),
      rep(classes[-1L], each = nrow(coef)), NA_character_, NA_character_,
      as.vector(coef), sqrt(diag(se$coefficients)))))
  } else if (x$kind == "numeric") {
    rows <- c(rows, list(
      parameter_rows("mean", x$outcome, classes, NA_character_,
                     NA_character_, unname(x$mean), unname(se$mean)),
      parameter_rows("variance", x$outcome, classes, NA_character_,
                     NA_character_, unname(x$variance),
                     unname(se$variance))))
  } else {
    p <- x$probs
    rows <- c(rows, list(parameter_rows(
      "probability", x$outcome, rep(classes, each = ncol(p)), NA_character_,
      rep(colnames(p), nrow(p)), as.vector(t(p)), as.vector(t(se$probs)))))
  }
  table <- do.call(rbind, rows)
  table$item <- NULL
  rownames(table) <- NULL
  table
}

#' @rdname print.lca_step3
#' @export
summary.lca_step3 <- function(object, ...) {
  structure(list(call = object$call, header = step3_header(object),
                 kind = object$kind, method = object$method,
                 classification_error = object$classification_error,
                 estimates = tidy.lca_step3(object), wald = object$wald,
                 lr = object$lr,
                 wald_line = if (!is.null(object$wald)) wald_line(object, 3),
                 loglik = object$loglik, nobs = object$nobs,
                 converged = object$converged,
                 se_method = object$se_method),
            class = "summary.lca_step3")
}

#' @rdname print.lca_step3
#' @export
print.summary.lca_step3 <- function(x, digits = 3, ...) {
  cat(x$header, "\n", sep = "")
  if (!is.null(x$call)) {
    cat("Call: ", deparse1(x$call), "\n", sep = "")
  }
  cat("\nClassification error, P(assigned class | true class):\n")
  print(round(x$classification_error, digits))
  for (type in unique(x$estimates$type)) {
    rows <- x$estimates[x$estimates$type == type, , drop = FALSE]
    cat(sprintf("\n%s:\n", switch(type, share = "Class shares",
                                  coefficient = "Coefficients (log-odds against class 1)",
                                  mean = "Class means", variance = "Class variances",
                                  probability = "Answer probabilities")))
    keep <- c("term", "class", "answer", "estimate", "std.error",
              "statistic", "p.value")
    keep <- keep[vapply(keep, function(k) !all(is.na(rows[[k]])), NA)]
    if (type == "share") {
      keep <- setdiff(keep, "term")
    }
    print(rows[, keep, drop = FALSE], digits = digits, row.names = FALSE)
  }
  if (!is.null(x$wald_line)) {
    cat("\n", x$wald_line, "\n", sep = "")
  }
  if (x$method == "ML") {
    cat(sprintf("Log-likelihood of the third step: %s, %d observations\n",
                format(x$loglik, digits = digits + 4), x$nobs))
  }
  cat(se_note(x$se_method), "\n", sep = "")
  invisible(x)
}

#' @rdname print.lca_step3
#' @export
coef.lca_step3 <- function(object, ...) {
  switch(object$kind, covariates = object$coefficients,
         numeric = object$mean, categorical = object$probs)
}

#' @rdname print.lca_step3
#' @export
vcov.lca_step3 <- function(object, ...) {
  object$se$vcov
}

#' @rdname print.lca_step3
#' @export
tidy.lca_step3 <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  check_confidence(conf.int, conf.level)
  table <- step3_table(x)
  test_columns(table, table$type %in% c("coefficient", "mean"), conf.int,
               conf.level)
}

# The third step's estimates `raw` with `added` (the first step's share of
# their covariance, J V1 J', in the order coefficients, shares, outcome
# parameters) added to their covariances, and the outcome's Wald test
# taken again.
add_step1_covariance <- function(raw, added, model) {
  n_coef <- length(raw$coef)
  n_share <- length(raw$share)
  coef <- seq_len(n_coef)
  share <- n_coef + seq_len(n_share)
  outcome <- n_coef + n_share + seq_along(raw$outcome)
  raw$coef_vcov <- raw$coef_vcov + added[coef, coef, drop = FALSE]
  raw$share_vcov <- raw$share_vcov + added[share, share, drop = FALSE]
  if (length(outcome) > 0L) {
    raw$outcome_vcov <- raw$outcome_vcov + added[outcome, outcome, drop = FALSE]
    n_compare <- if (model$distal == "normal") 1L else length(model$levels) - 1L
    raw$wald <- native_equality_test(raw$outcome, raw$outcome_vcov, n_compare)
  }
  raw
}
