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
#' two different observed answers. Labelled items, as haven reads them from
#' SPSS, Stata or SAS files, answer with their value labels, in the order of
#' their codes; codes declared missing (`na_values`, `na_range`) are missing
#' answers.
#'
#' A blank answer, an empty string or one of white space only (as
#' `read.csv()` leaves an empty text cell), or a blank factor level, is
#' treated as a missing answer, with a message saying how many there were
#' in which items; recode them beforehand if blank is a real answer. The
#' level `NA` of a factor, as `addNA()` makes it, is a missing answer too,
#' with a message of its own; give the level a name if it is a real answer.
#' Whole-number codes must lie within \eqn{\pm 2^{53}}: beyond it different
#' whole numbers may be stored as the same double, so such an item is
#' refused; give large codes as characters or a factor. An item holding
#' `Inf` or `-Inf` is refused: an answer is a code, or `NA` for none.
#'
#' @section Missing answers and covariates:
#' By default a row with some missing answers is kept and fitted by the
#' missing-answer fitters, which skip the missing answers; rows without any
#' answer carry no information and are dropped with a message. With
#' `na.rm = TRUE`, every row with a missing answer is dropped instead. Rows
#' with a missing covariate are dropped with a message saying how many.
#'
#' @section Weights:
#' `freq` and `weights` are two kinds of weight, kept apart so that nobody
#' gets the standard errors of one for the other. With `freq`, a row stands
#' for that many identical people: the fit equals the fit of the data with
#' each row repeated that many times, log-likelihood, estimates, standard
#' errors and `nobs()` (the total count) included, so a table of answer
#' patterns with a count column, or `as.data.frame()` of a contingency
#' table with its `Freq` column, fits directly. With `weights`, the rows are
#' a sample drawn with unequal probabilities: the weighted log-likelihood
#' \eqn{\sum_i w_i \log L_i} is maximised with the weights rescaled to sum
#' to the number of rows with positive weight, so the estimates and the
#' log-likelihood do not depend on the weights' scale, `nobs()` is that
#' number of rows, and the standard errors are design-based (see Standard
#' errors), with `cluster` and `strata` when given. Each of `freq`,
#' `weights`, `cluster` and `strata` is evaluated in `data` first, as
#' [lm()] reads its weights: a column name, an expression in the columns
#' (`freq = 2 * Freq`, `weights = w / mean(w)`) or a vector of the
#' caller's. Weights must be finite and non-negative (`freq` whole
#' numbers); a row of weight 0 takes no part in the fit but keeps its row
#' of `fitted()`, computed from the estimates. `weights()` returns the
#' weights of the rows fitted (sampling weights rescaled).
#'
#' Sampling weights of any finite size fit alike, up to the largest double:
#' they are divided by the largest before they are summed. Only weights
#' whose smallest positive value is 0 next to the largest in double
#' precision (a range beyond about 1e308) are refused: set the negligible
#' ones to 0. Frequency weights counting more than \eqn{2^{53}} people in
#' all are refused, since such counts are not exact whole numbers in double
#' precision: divide them by a common factor.
#'
#' @section Covariates' units:
#' The fitter works on the covariates centred on their means and divided by
#' their standard deviations, so the fit does not depend on their units or
#' origin (years or days, an age or a time stamp); the coefficients and their
#' covariance matrix are reported in the covariates' own units.
#'
#' @section Separation:
#' When the covariates predict the class of some observations perfectly (a
#' group whose members all fall in one class, or a cut-off of a covariate
#' beyond which everyone does), the likelihood keeps rising as the
#' coefficients grow, and the fit stops only because the rise became too
#' small. `lca()` then warns that the covariates predict class membership
#' perfectly and sets `separated` to `TRUE`: some fitted class priors
#' are 0 or 1, and the coefficients, their standard errors and z values mean
#' nothing, while the log-likelihood, the class shares and the answer
#' probabilities are still usable. Fit fewer covariates, merge categories of
#' a factor covariate, or accept that the class is perfectly predicted and
#' report it so rather than the coefficients.
#'
#' @section Class order:
#' Classes are numbered by decreasing estimated share: the class prior for
#' the model without covariates, the prior averaged over the observations
#' for the regression model (ties keep the fitter's order). So the same
#' model fitted twice is labelled the same way. With `start`, the classes
#' keep the order of the start's classes instead: each is matched, closest
#' first, to the fitted class with the nearest answer probabilities, so a
#' refit from a fit put in order by [reorder()][reorder.lca()] keeps that
#' order whichever repetition wins. In the regression model
#' class 1 is the reference class: the coefficients of class k are
#' beta_k - beta_1 on the multinomial-logit scale, i.e. the log-odds of
#' class k against class 1, and their covariance matrix is expressed in the
#' same terms.
#'
#' @section Standard errors:
#' Standard errors come from the delta method: the covariance of the free
#' parameters (log-ratios of the class shares, or the regression
#' coefficients, and log-ratios of the answer probabilities) is mapped to
#' the shares, probabilities and coefficients. `se` chooses that
#' covariance:
#' \describe{
#'   \item{`"observed"` (the default, also `se = TRUE`)}{the inverse of the
#'     observed information, the negated Hessian of the log-likelihood,
#'     computed analytically.}
#'   \item{`"score"`}{the inverse of the outer product of the
#'     per-observation scores, the estimator of earlier versions.}
#'   \item{`"sandwich"`}{the observed information's inverse around the
#'     score outer product, \eqn{H^{-1} (S'S) H^{-1}}, which stays valid
#'     when the model is misspecified.}
#'   }
#' The observed information is the default because it is the more reliable
#' of the two: the outer product is a sum of one noisy rank-one term per
#' observation, and with many parameters, small classes or estimates near
#' the boundary it can be nearly singular while the likelihood itself is
#' well curved. Its errors are then absurd (on the `gss08` data of the glca
#' package, complete cases, four classes: class-share errors of 1.60, 2.21,
#' 0.33 and 0.93 for shares between 0.14 and 0.50, against 0.04, 0.05,
#' 0.03 and 0.03 from the observed information). Both estimate the same
#' matrix, and agree closely on a well-identified model.
#'
#' An estimate within 1e-8 of 0 or 1 lies on the boundary of the parameter
#' space, where the usual standard error does not apply: its error is
#' `NA` and [summary()][summary.lca()] marks it. With `smooth = TRUE` the
#' errors are taken at smoothed probabilities (one pseudo-observation per
#' answer of every class), which are never on the boundary, and are
#' finite.
#'
#' A warning says when an error of a share or probability p exceeds
#' \eqn{\sqrt{p(1 - p)}}: no estimate confined to \[0, 1\] with mean p
#' can have a larger standard deviation (it is reached only by an estimate
#' that is always 0 or 1), so such an error is the sign of a nearly
#' singular information matrix, not of real uncertainty.
#'
#' With frequency weights (`freq`) the errors are those of the data with
#' every row repeated as often as its weight says, by the method `se`
#' names. Sampling weights (`weights`) describe how the rows were drawn, and
#' the information of the weighted log-likelihood does not measure the
#' sampling variance; their errors are therefore always design-based,
#' whatever `se` says, and `se_method` is `"design"` (a message says so
#' when `se` named a method, `"score"` or `"sandwich"`): the linearisation
#' \eqn{A^{-1} B A^{-1}}, \eqn{A} the observed information of the
#' weighted log-likelihood and \eqn{B} the covariance of the weighted score
#' total over the design, with primary sampling units (the `cluster` ids, or
#' every row its own unit) drawn with replacement within `strata`:
#' \eqn{B = \sum_h n_h/(n_h - 1) \sum_j (z_{hj} - \bar z_h)(z_{hj} -
#' \bar z_h)'}, \eqn{z_{hj}} the weighted score total of unit \eqn{j} of
#' stratum \eqn{h} and \eqn{n_h} its number of units. These are the
#' errors of the survey package's design
#' `svydesign(ids = ~cluster, strata = ~strata, weights = ~w, nest = TRUE)`:
#' clusters are nested in strata (the same id in two strata names two
#' clusters), a unit whose rows all weigh 0 still counts in its stratum, and
#' a stratum with a single unit is refused, as survey's default
#' `options(survey.lonely.psu = "fail")` does, since nothing estimates its
#' variance: merge it with a similar stratum. They do not depend on the
#' scale of the weights. With one class they are the design-based errors of
#' the weighted answer shares.
#'
#' @section Identification:
#' A latent class model is identified only if its free parameters (class
#' shares and answer probabilities; for the regression model the same count,
#' since the answers alone must determine the classes) are no more than the
#' free cells of the table of answer patterns (the product of the items'
#' numbers of answers, less 1): five classes on four yes/no items need 24
#' parameters for 15 cells. `lca()` warns about such a model. Fewer
#' parameters are not enough (three classes on four yes/no items are not
#' identified either): with standard errors, `lca()` also warns when the
#' observed information at the estimates is singular (an eigenvalue below
#' 1e-6 times the largest, leaving out parameters of probabilities within
#' 1e-5 of 0 or 1) and says which parameters move along the flat
#' directions. The estimates of such a model are one of many equally good
#' solutions: fit fewer classes or use more items. A model with more
#' parameters than people is refused outright; people, not rows, so that a
#' table of counts is judged by the people its `freq` counts (a table of 20
#' answer patterns of 118 people fits 23 parameters, as its 118 rows
#' would).
#' @section Local maxima:
#' The EM algorithm climbs to a local maximum of the likelihood, which
#' depends on the start. `n_best` counts the starts that reached the best
#' log-likelihood found (within \eqn{10^{-6} |\log L|}, at least
#' \eqn{10^{-6}}); print() and summary() show it. When the best value was
#' reached by only one of several starts (and the kept start converged), a
#' warning says so: another start might well find a higher maximum. Refit with more starts (`nrep`), e.g.
#' ten times as many, until the best value is reached by several of them.
#' With `nrep = 1` nothing is known about other maxima, which print() says.
#'
#' By default (`nrep = NULL`) the starts run in batches of 10 until the
#' best value is settled: reached by at least 3 starts, and already known
#' before the last batch, which found nothing higher. That takes two batches
#' where the classes are clear, and more where the model has more classes
#' than the data support, whose likelihood has many local maxima: on such
#' over-fitted models (3 classes fitted to 2-class data) 10 starts missed
#' the maximum in about one data set in ten without covariates and one in
#' four with a covariate, often with most starts agreeing on the lower
#' value. At most 100 starts run; when
#' the best value is then still reached by fewer than 3 of them, a warning
#' says so. `control$nrep` (and print() and summary()) say how many ran;
#' `control$batch` and `control$nrep_max` are set for the batched
#' default only. The batches are drawn from one seed stream in a fixed order
#' and the rule is applied between whole batches, so the starts run do not
#' depend on the number of threads. A given `nrep` runs exactly that
#' many starts, as earlier versions did, with the same kept fit for a seed.
#'
#' Starts that cannot win are abandoned (`abandon = TRUE`, the default, with
#' one-stage starts): every 50 EM steps a start's final log-likelihood is
#' bounded from its recent gains (EM's gains shrink geometrically near a
#' maximum, so what remains is about the last gain times \eqn{r / (1 - r)},
#' \eqn{r} the largest ratio of successive gains lately, taken ten times
#' over), and a start whose bound lies below the best log-likelihood of the
#' starts with a lower index is stopped there. Where classes are weakly
#' separated, the few starts that crawl for hundreds of steps towards a
#' lower maximum take most of a fit's time; they are stopped early. The
#' reference is the starts before it, not whichever finished first, so the
#' starts abandoned do not depend on the number of threads either.
#' `abandoned_rep` says which were; their `loglik_rep` and `niter_rep` are
#' those where they stopped, they count as not finished and never as
#' reaching the best value, and print() and summary() count them. A bound
#' that proves wrong would only ever lose a start that was heading for the
#' best value; `abandon = FALSE` runs every start to convergence.
#'
#' Starts in two stages, `nrep = c(50, 5)`, spread the same work over more
#' starts: all 50 run `short_iter` iterations, the 5 with the highest
#' log-likelihood then go on to convergence from where they stopped (a start
#' that converged within the short stage is already done). Only starts that
#' ran their course count in `n_best`; the others stay in `loglik_rep` with
#' the log-likelihood at which they were stopped. This pays where starts
#' crawl for hundreds of iterations (weakly separated classes, many
#' classes); where every start converges in a few dozen SQUAREM steps, the
#' short stage of many starts costs more than it saves, so the default
#' runs every start to convergence.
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
#' @param nrep `NULL` (the default) for starts in batches of 10, run
#'   until the best log-likelihood is replicated, at most 100 (see the section
#'   Local maxima); or the number of repetitions, each from its own random
#'   start, run to convergence; or two numbers, `c(starts, continued)`, for
#'   starts in two stages: `starts` repetitions run `short_iter`
#'   iterations, and the `continued` best of them go on from where they
#'   stopped.
#' @param maxiter largest number of EM iterations of one repetition.
#' @param tol a repetition has converged when an iteration increases the
#'   log-likelihood by less than `tol` (absolute increase).
#' @param nthread number of threads, a whole number from 1 to 1024; by default
#'   all cores (one when they cannot be counted).
#' @param seed a single whole number, or `NULL` to draw one from R's
#'   generator.
#' @param start starting outcome probabilities for the first repetition: an
#'   earlier fit of the same items with the same number of classes, or a
#'   list like its `probs` element (one matrix per item, a row per class, a
#'   column per answer, rows summing to 1).
#' @param freq frequency weights: the unquoted name of a column of `data`,
#'   an expression in its columns (`2 * Freq`), or a vector with one whole
#'   number per row, saying how many identical people the row stands for
#'   (see the section Weights).
#' @param weights sampling weights: a column of `data` (unquoted name), an
#'   expression in its columns, or a numeric vector with one value per row
#'   (see the section Weights).
#' @param cluster,strata with `weights`: the primary sampling units and the
#'   strata of the survey design, each a column of `data`, an expression in
#'   its columns or a vector with one value per row, for the design-based
#'   standard errors.
#' @param se how to compute standard errors: `"observed"` (observed
#'   information), `"score"` (outer product of the scores) or `"sandwich"`
#'   (see the section Standard errors); `TRUE` is `"observed"`, `FALSE`
#'   computes none.
#' @param smooth whether the standard errors are evaluated at smoothed
#'   outcome probabilities, which keeps them finite when some estimated
#'   probabilities are 0 or 1.
#' @param na.rm whether to drop rows with a missing answer instead of
#'   fitting them.
#' @param short_iter with two-stage starts, the iterations every start runs
#'   before the best go on (a whole number of at least 1).
#' @param abandon whether a start that cannot reach the best log-likelihood
#'   of the starts before it is stopped early (see the section Local
#'   maxima); one-stage starts only. `FALSE` runs every start to
#'   convergence.
#' @param accelerate whether the model without covariates takes SQUAREM
#'   steps (squared extrapolation of two EM steps, with an EM step after it,
#'   and plain EM wherever it would lower the log-likelihood or leave the
#'   probabilities). It usually needs far fewer EM steps to the same maximum,
#'   hence the default; `FALSE` takes plain EM steps throughout. The
#'   regression model always takes plain EM steps.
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
#'     covariance matrix, or `NULL` with `se = FALSE`; `se_method` and
#'     `smooth` say how they were computed.}
#'   \item{`loglik_rep`, `best_rep`, `n_best`, `niter`, `converged`,
#'     `seed`}{every repetition's log-likelihood, the kept repetition, how
#'     many repetitions reached its log-likelihood (within 1e-6 relative), its
#'     iterations, whether it converged, and the seed used.}
#'   \item{`control`}{the settings of the fit; `control$nrep` is the
#'     number of starts run.}
#'   \item{`niter_rep`, `finished_rep`, `abandoned_rep`, `reached_best`}{every
#'     repetition's iterations, whether it ran its course (`FALSE` for
#'     starts the short stage of two-stage starts stopped and for starts
#'     abandoned), whether it was abandoned as unable to reach the best
#'     value, and whether it reached the kept log-likelihood (`n_best`
#'     counts these).}
#'   \item{`separated`}{whether the covariates separate the classes (see
#'     the section on separation).}
#'   }
#'   Use [summary()][summary.lca()], [predict()][predict.lca()],
#'   [plot()][plot.lca()], [lca_gof()], [lca_compare()] and [lca_blrt()] on
#'   it.
#'
#' @seealso [summary.lca()], [predict.lca()], [plot.lca()], [lca_gof()],
#'   [lca_compare()], [lca_blrt()], [stouffer_toby]; [quillon_conditions]
#'   for the classes of the errors and warnings, to catch them by kind.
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
lca <- function(formula, data, nclass, nrep = NULL, maxiter = 1000,
                tol = 1e-10, nthread = parallel::detectCores(), seed = NULL,
                start = NULL, se = TRUE, smooth = FALSE, na.rm = FALSE,
                freq = NULL, weights = NULL, cluster = NULL, strata = NULL,
                short_iter = 20, accelerate = TRUE, abandon = TRUE) {
  call <- match.call()
  if (missing(data)) {
    abort_missing_data()
  }
  if (missing(nclass)) {
    abort_input("{.arg nclass} is missing: say how many latent classes to fit.")
  }
  nclass <- as.integer(check_whole(nclass, "nclass", min = 1, max = 1000))
  is_batched <- is.null(nrep)
  stages <- check_nrep(if (is_batched) starts_max else nrep)
  nrep <- stages[[1L]]
  nlong <- stages[[2L]]
  short_iter <- as.integer(check_whole(short_iter, "short_iter", min = 1,
                                       max = 1e6))
  check_flag(accelerate, "accelerate")
  check_flag(abandon, "abandon")
  maxiter <- check_whole(maxiter, "maxiter", min = 0, max = 2^32 - 1)
  tol <- check_number(tol, "tol")
  nthread <- resolve_nthread(nthread, is_default = missing(nthread))
  # A method named by the user, as against the default.
  se_named <- if (is.character(se)) se
  se <- resolve_se(se)
  check_flag(smooth, "smooth")
  check_flag(na.rm, "na.rm")
  design <- lca_design(formula, data, na.rm, codes = FALSE)
  obs_weights <- keep_weights(
    read_weights(data,
                 weight_arg("freq", rlang::enquo(freq), data),
                 weight_arg("weights", rlang::enquo(weights), data),
                 weight_arg("cluster", rlang::enquo(cluster), data),
                 weight_arg("strata", rlang::enquo(strata), data)),
    if (is.null(design$keep)) TRUE else design$keep)
  design$keep <- NULL
  check_identifiable(design, nclass, obs_weights)
  note_design_errors(se_named, obs_weights)
  start <- start_probs(start, design, nclass)

  seed <- resolve_seed(seed)
  initial_prob <- with_seed(seed, random_probs(design$n_outcomes, nclass, nrep))
  if (!is.null(start)) {
    initial_prob[seq_along(start)] <- start
  }

  # The fitters read the codes observation by observation, one byte each,
  # and the fit keeps that very matrix: a large data set is held twice at
  # most (the data and one compact copy of its codes).
  coded <- compact_responses(design$answers, design$levels)
  design$answers <- NULL
  design$responses <- coded$responses
  responses <- coded$responses
  is_complete <- coded$is_complete
  rm(coded)
  # Rows of weight 0 take no part in the fit; their posterior is computed
  # from the estimates afterwards.
  fitted_rows <- if (!is.null(obs_weights) && any(obs_weights$w == 0)) {
    obs_weights$w > 0
  }
  features <- scale_features(design$features, design$scaling)
  if (!is.null(fitted_rows)) {
    responses <- responses[, fitted_rows, drop = FALSE]
    is_complete <- !any(responses == 0L)
    features <- features[fitted_rows, , drop = FALSE]
  }
  # Large arrays are let go before the next ones are made; for a large fit
  # the memory is collected in between, so that the peak stays that of the
  # fit itself.
  is_large <- as.numeric(ncol(responses)) * nclass * 8 >= 2^25
  collect <- function() if (is_large) invisible(gc(verbose = FALSE))
  collect()
  fit_weights <- if (!is.null(obs_weights)) obs_weights$w[obs_weights$w > 0]
  # Rows that repeat an answer pattern (and covariate values) are fitted
  # once, weighted by their count: the same fit, with less work.
  patterns <- row_patterns(responses, features)
  if (!is.null(patterns)) {
    responses <- responses[, patterns$first, drop = FALSE]
    features <- features[patterns$first, , drop = FALSE]
    fit_weights <- pattern_weights(patterns, fit_weights)
  }
  raw <- native_fit(features, responses, initial_prob,
                    design$n_outcomes, nclass, nrep, is_complete, nthread,
                    maxiter, tol, seed, weights = fit_weights, nlong = nlong,
                    short_iter = short_iter, accelerate = accelerate,
                    batch = if (is_batched) starts_batch else 0L,
                    abandon = abandon && nlong == 0L)
  rm(responses, features)
  best <- as.integer(raw$best_rep)
  loglik <- raw$loglik_rep[best]
  if (length(loglik) != 1L || !is.finite(loglik)) {
    abort_quillon("No repetition reached a finite log-likelihood; try more repetitions ({.arg nrep}).",
                  kind = "computation")
  }
  collect()
  # The shares from the rows (or patterns) the fitters saw, with their
  # weights.
  share <- if (is.null(fit_weights)) {
    colMeans(raw$prior)
  } else {
    colSums(raw$prior * fit_weights) / sum(fit_weights)
  }
  rm(fit_weights)
  ord <- class_order(share, raw$probs, start)
  names <- list(if (is.null(fitted_rows)) design$rows, class_labels(nclass))
  # The n x nclass results are put in class order (by decreasing share) and
  # named. Spread back from patterns to rows, each is made anew from the
  # patterns' small matrix; otherwise the fitters' own matrix is rearranged
  # in place, so that no second copy of it is made (R would copy it: the
  # list the routine returned still counts as referring to it).
  posterior <- raw$posterior
  prior <- raw$prior
  raw[c("posterior", "prior")] <- list(NULL)
  if (!is.null(patterns)) {
    posterior <- arrange_columns(posterior, ord, names, patterns$group)
    prior <- arrange_columns(prior, ord, names, patterns$group)
    rm(patterns)
  } else {
    arrange_in_place(posterior, ord, names)
    arrange_in_place(prior, ord, names)
  }
  collect()
  if (!is.null(fitted_rows)) {
    prior <- all_rows(prior, fitted_rows, design$rows,
                      unfitted_prior(design, !fitted_rows, raw$coef, share)[
                        , ord, drop = FALSE])
    posterior <- all_rows(posterior, fitted_rows, design$rows,
                          native_posterior(
                            design_responses(design, !fitted_rows),
                            raw$probs, design$n_outcomes,
                            prior[!fitted_rows, order(ord), drop = FALSE])[
                              , ord, drop = FALSE])
  }
  estimate <- list(posterior = posterior, prior = prior, probs = raw$probs,
                   coef = unscale_coef(matrix(raw$coef, ncol(design$features)),
                                       design$scaling),
                   share = share, ord = ord, loglik = loglik)
  rm(posterior, prior)
  warn_unidentified(design$n_outcomes, nclass)
  fit <- new_lca(design, estimate, se = se, smooth = smooth,
                 weights = obs_weights)
  fit$call <- call
  fit$loglik_rep <- raw$loglik_rep
  fit$niter_rep <- as.integer(raw$niter_rep)
  fit$finished_rep <- raw$finished
  fit$abandoned_rep <- raw$abandoned
  fit$best_rep <- best
  fit$reached_best <- reached_best(fit$loglik_rep, best, fit$finished_rep)
  fit$n_best <- sum(fit$reached_best)
  fit$niter <- as.integer(raw$niter)
  fit$converged <- raw$niter < maxiter
  fit$restarted <- isTRUE(raw$restarted)
  fit$seed <- seed
  fit$control <- list(nrep = length(fit$loglik_rep), maxiter = maxiter,
                      tol = tol, nthread = nthread, nlong = nlong,
                      short_iter = if (nlong > 0L) short_iter,
                      accelerate = accelerate,
                      abandon = abandon && nlong == 0L,
                      batch = if (is_batched) starts_batch,
                      nrep_max = if (is_batched) starts_max)
  if (!fit$converged) {
    iterations <- format(maxiter)
    warn_quillon("The kept repetition stopped at {.arg maxiter} = {iterations} iterations before the log-likelihood settled; raise {.arg maxiter}.",
                 kind = "convergence")
  }
  fit$separated <- fit$has_covariates &&
    is_separated(scale_features(design$features, design$scaling),
                 fit$posterior, fit$prior)
  if (fit$separated) {
    warn_quillon("The covariates predict class membership perfectly for some observations (separation): their fitted class priors are 0 or 1 and the coefficients grow without bound, so the coefficients, their standard errors and z values mean nothing (the log-likelihood, class shares and answer probabilities still do). Use fewer covariates, merge categories of a factor covariate, or accept that the class is perfectly predicted and report it so.",
                 kind = "separation")
  }
  # Starts stopped short all differ: the warning above says what to do.
  n_finished <- sum(fit$finished_rep)
  if (is_batched && fit$n_best < starts_min_best && fit$converged) {
    best_loglik <- format(loglik, digits = 10)
    n_best <- fit$n_best
    warn_quillon("The best log-likelihood ({best_loglik}) was reached by only {n_best} of {starts_max} starts (the most the default runs), so it may not be the maximum; run more starts ({.arg nrep}, e.g. {.code nrep = {10 * starts_max}}) and check that the best value is replicated.",
                 kind = "convergence")
  } else if (n_finished > 1L && fit$n_best == 1L && fit$converged) {
    best_loglik <- format(loglik, digits = 10)
    warn_quillon("The best log-likelihood ({best_loglik}) was reached by only one of the {n_finished} starts run to convergence, so it may not be the maximum; run more starts ({.arg nrep}) and check that the best value is replicated.",
                 kind = "convergence")
  }
  fit
}

# The default starts (`nrep = NULL`): batches of `starts_batch`, until the
# best log-likelihood was reached by `starts_min_best` starts and the last
# batch found nothing higher; `starts_max` at most. The native driver applies the rule
# (EmAlgorithmArray::IsMaximumSettled) between batches, so the starts run
# do not depend on the number of threads.
starts_batch <- 10L
starts_max <- 100L
starts_min_best <- 3L

# How many repetitions reached the kept log-likelihood. Starts that climb to
# the same maximum stop where an iteration gains less than `tol`, a little
# apart, so "the same" is within 1e-6 relative (1e-6 absolute near 0): far
# wider than that spread at the usual tolerances, far narrower than the gaps
# between distinct local maxima, which are whole units of log-likelihood or
# at least hundredths. Failed repetitions (not finite) reach nothing.
count_best <- function(loglik_rep, best) {
  sum(reached_best(loglik_rep, best))
}

# Which repetitions reached the kept log-likelihood, as count_best() counts
# them; a start that the short stage of two-stage starts stopped
# (`finished` FALSE) reached nothing, however close it came.
reached_best <- function(loglik_rep, best, finished = TRUE) {
  top <- loglik_rep[[best]]
  finished & is.finite(loglik_rep) &
    abs(loglik_rep - top) <= 1e-6 * max(1, abs(top))
}

# `nrep` as lca() takes it: one count (every start to convergence) or two,
# the starts of the short stage and how many of them go on. Returns both
# counts as integers, the second 0 for one stage.
check_nrep <- function(nrep) {
  if (length(nrep) > 2L) {
    abort_input("{.arg nrep} must be one whole number (every start run to convergence) or two (starts of the short stage, then how many of them go on), e.g. {.code nrep = c(50, 5)}.")
  }
  if (length(nrep) != 2L) {
    return(c(as.integer(check_whole(nrep, "nrep", min = 1, max = 1e6)), 0L))
  }
  first <- as.integer(check_whole(nrep[[1L]], "nrep", min = 1, max = 1e6))
  second <- check_whole(nrep[[2L]], "nrep", min = 1, max = 1e6)
  if (second > first) {
    abort_input("The second number of {.arg nrep} (starts that go on, {second}) must not exceed the first (short starts, {first}).")
  }
  c(first, as.integer(second))
}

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

# The matrix over all rows of a design from that of the `fitted` rows and
# that of the others.
all_rows <- function(fitted, is_fitted, rows, others) {
  x <- matrix(0, length(is_fitted), ncol(fitted),
              dimnames = list(rows, colnames(fitted)))
  x[is_fitted, ] <- fitted
  x[!is_fitted, ] <- others
  x
}

# The fitted prior (classes in the fitter's order) of the design rows `which`
# that took no part in the fit: the shares, or the multinomial logit of
# their covariates under the fitter's (scaled) coefficients.
unfitted_prior <- function(design, which, coef, share) {
  n <- sum(which)
  if (ncol(design$features) == 1L) {
    return(matrix(share, n, length(share), byrow = TRUE))
  }
  features <- scale_features(design$features[which, , drop = FALSE],
                             design$scaling)
  logit_prior(features, matrix(coef, ncol(design$features)))
}

# A copy of `x` with its columns in the order `ord` and with `dimnames`;
# with `rows`, those rows of `x` (a pattern's row for each of its rows).
arrange_columns <- function(x, ord, dimnames, rows = NULL) {
  x <- if (is.null(rows)) x[, ord, drop = FALSE] else x[rows, ord, drop = FALSE]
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

# Number of free parameters: class shares or logit coefficients, and the
# outcome probabilities of every class (each item's sum to 1).
count_parameters <- function(n_outcomes, nclass, n_feature) {
  (nclass - 1L) * n_feature + nclass * sum(n_outcomes - 1L)
}

# Refuses a model with more parameters than people. People, not rows: a
# table of counts (`freq`) holds sum(freq) people in far fewer rows, and its
# fit is that of the people. Whether the table of answer patterns has cells
# enough is warn_unidentified()'s question.
check_identifiable <- function(design, nclass, weights = NULL) {
  n_feature <- ncol(design$features)
  if (n_feature > 1L && nclass < 2L) {
    abort_input("{.arg nclass} must be at least 2 for a model with covariates: with one class there is no class membership to explain.")
  }
  npar <- count_parameters(design$n_outcomes, nclass, n_feature)
  n <- weighted_nobs(weights, design$nobs)
  if (npar > n) {
    what <- if (identical(weights$type, "freq")) {
      "people counted in {.arg freq}"
    } else {
      "observations in {.arg data}"
    }
    abort_data(paste0("{.arg nclass} = {nclass} needs {npar} parameters, more than the {format(n)} ", what, "; fit fewer classes."))
  }
}

# Warns about a model that no amount of data identifies. lca() calls it
# once the fit stands, so that errors in its arguments come first.
warn_unidentified <- function(n_outcomes, nclass) {
  if (excess_parameters(n_outcomes, nclass) > 0) {
    npar <- measurement_parameters(n_outcomes, nclass)
    cells <- format(free_cells(n_outcomes))
    patterns <- format(prod(as.numeric(n_outcomes)))
    warn_quillon("The model is not identified: its {nclass} classes need {npar} free parameters (class shares and answer probabilities), but the table of answer patterns has only {cells} free cells ({patterns} patterns less 1). Other parameter values fit the data exactly as well, whatever the sample size, so the estimates and their standard errors mean nothing. Fit fewer classes or use more items.",
                 kind = "identification")
  }
}

# Free cells of the table of answer patterns: the patterns less one, since
# their probabilities sum to 1.
free_cells <- function(n_outcomes) {
  prod(as.numeric(n_outcomes)) - 1
}

# Free parameters of the class shares and answer probabilities. The
# regression model is counted the same way: its coefficients only spread
# the shares over the covariates, and the answers alone must still
# determine the classes.
measurement_parameters <- function(n_outcomes, nclass) {
  count_parameters(n_outcomes, nclass, 1L)
}

# How many more parameters than free cells; positive for a model that no
# amount of data identifies.
excess_parameters <- function(n_outcomes, nclass) {
  measurement_parameters(n_outcomes, nclass) - free_cells(n_outcomes)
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
      noutcome <- length(design$levels[[item]])
      abort_input("{.arg start} must give item {.arg {item}} a {nclass} x {noutcome} matrix of probabilities whose rows sum to 1.")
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
new_lca <- function(design, estimate, se = "observed", smooth = FALSE,
                    weights = NULL) {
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
    nobs = weighted_nobs(weights, design$nobs),
    nclass = nclass,
    has_covariates = n_feature > 1L,
    design = design,
    se = NULL
  )
  # Absent, not NULL, without weights: a fit's list holds what it has.
  fit$weights <- weights
  se <- resolve_se(se)
  if (!is.null(se)) {
    fit$se <- scaled_standard_errors(fit, smooth, se)
    fit$se_method <- se_method_used(fit, se)
    fit$smooth <- smooth
  }
  structure(fit, class = "lca")
}

# `se` of lca() as the name of a method, or NULL (from FALSE or NULL) for
# none. TRUE is the observed information (see the help page for why).
resolve_se <- function(se) {
  methods <- c("observed", "score", "sandwich")
  if (isTRUE(se)) {
    return("observed")
  }
  if (is.null(se) || isFALSE(se)) {
    return(NULL)
  }
  if (!is.character(se) || length(se) != 1L || !(se %in% methods)) {
    refuse("se", 'TRUE, FALSE, "observed", "score" or "sandwich"', se)
  }
  se
}

# With sampling weights the errors are design-based whatever `se` names;
# a method the user named (`se_named`, NULL for TRUE, FALSE or the
# default) is not replaced without a word.
note_design_errors <- function(se_named, weights) {
  se <- se_named
  if (is.null(se) || !identical(weights$type, "sampling")) {
    return(invisible())
  }
  inform_quillon("With sampling weights ({.arg weights}) the standard errors are design-based, whatever {.arg se} says: {.code se = \"{se}\"} is not used (see the section Standard errors of {.fn lca}).",
                 kind = "design_errors")
}

# Estimates of probabilities closer than this to 0 or 1 lie on the boundary
# of the parameter space: their log-ratio parameters are infinite, and the
# usual standard error, which needs an interior maximum, does not apply.
boundary_tolerance <- 1e-8

at_boundary <- function(p) {
  p < boundary_tolerance | p > 1 - boundary_tolerance
}

# Standard errors of the shares, the outcome probabilities and the
# coefficient covariance, by `method` ("observed", "score" or "sandwich");
# with sampling weights always design-based, with frequency weights those of
# the expanded data (see R/weights-se.R).
# With one class there is nothing to mix: the estimates are the answer
# proportions, with their binomial errors. Estimates on the boundary get NA
# errors unless `smooth`. A failure of the native computation becomes a
# warning and NA errors, so a fit is never lost to it. Warns when the
# information shows parameters the data do not identify, and when an error
# exceeds what its probability's range allows.
standard_errors <- function(fit, smooth, method = "observed") {
  design <- fit$design
  nclass <- fit$nclass
  n_coef <- length(fit$coefficients)
  coef_names <- coefficient_names(fit$coefficients)
  na_vcov <- matrix(NA_real_, n_coef, n_coef,
                    dimnames = list(coef_names, coef_names))
  method <- se_method_used(fit, method)
  if (nclass == 1L && !is.null(fit$weights)) {
    errors <- weighted_single_class_errors(fit)
    errors$estimates <- single_class_covariance(fit)
    return(mark_boundary(errors, fit, smooth))
  }
  if (nclass == 1L) {
    answered <- rowSums(design_responses(design) != 0L)
    probs <- Map(function(p, n) sqrt(p * (1 - p) / n), fit$probs, answered)
    errors <- list(share = fit$share * 0, probs = probs,
                   vcov = matrix(numeric(0), 0L, 0L),
                   estimates = single_class_covariance(fit))
    return(mark_boundary(errors, fit, smooth))
  }
  native <- function(compute) {
    tryCatch(compute(), error = function(e) {
      reason <- conditionMessage(e)
      hint <- if (smooth) "" else " (try `smooth = TRUE`)"
      warn_quillon("Standard errors could not be computed: {reason}{hint}",
                   kind = "standard_error")
      NULL
    })
  }
  weighting <- se_weights(fit)
  raw <- native(function() native_errors(fit, smooth, method, weighting))
  # The identification check needs the information at the estimates
  # themselves: at smoothed probabilities the likelihood is no longer flat
  # along a direction the data do not determine.
  at_estimates <- if (method != "score" && !smooth) {
    raw
  } else {
    tryCatch(native_errors(fit, FALSE, "observed", weighting),
             error = function(e) {
               reason <- conditionMessage(e)
               warn_quillon("Whether the data identify every parameter could not be checked: {reason}",
                            kind = "identification")
               NULL
             })
  }
  # An over-parameterised model has been warned about by lca() already, and
  # an unidentified one has absurd errors for that reason alone.
  warned <- excess_parameters(design$n_outcomes, nclass) > 0 ||
    (!is.null(at_estimates) && check_information(at_estimates$information, fit))
  if (is.null(raw)) {
    names <- estimate_names(fit)
    return(list(share = fit$share * NA,
                probs = lapply(fit$probs, function(p) p * NA),
                vcov = na_vcov,
                estimates = matrix(NA_real_, length(names), length(names),
                                   dimnames = list(names, names))))
  }
  # Without covariates the coefficients are the log share ratios, whose
  # covariance closes the estimates' (the score routine's `vcov` is zero).
  vcov <- if (fit$has_covariates) {
    matrix(raw$vcov, n_coef, n_coef)
  } else {
    prior <- nrow(raw$estimates) - n_coef + seq_len(n_coef)
    raw$estimates[prior, prior, drop = FALSE]
  }
  dimnames(vcov) <- list(coef_names, coef_names)
  if (!fit$has_covariates && !smooth) {
    # A share on the boundary makes its log ratio to class 1 infinite.
    ratio <- at_boundary(fit$share[-1L]) | at_boundary(fit$share[1L])
    vcov[ratio, ] <- NA
    vcov[, ratio] <- NA
  }
  errors <- list(share = stats::setNames(raw$share, names(fit$share)),
                 probs = probs_list(raw$probs, design, nclass),
                 vcov = vcov,
                 estimates = tidy_covariance(raw$estimates, fit))
  errors <- mark_boundary(errors, fit, smooth)
  if (!warned) {
    check_error_range(fit, errors, method)
  }
  errors
}

# NA errors for the estimates on the boundary, unless they were taken at
# smoothed probabilities, which are never on it; their rows and columns of
# the estimates' covariance alike.
mark_boundary <- function(errors, fit, smooth) {
  if (smooth) {
    return(errors)
  }
  errors$share[at_boundary(fit$share)] <- NA
  errors$probs <- Map(function(se, p) {
    se[at_boundary(p)] <- NA
    se
  }, errors$probs, fit$probs)
  boundary <- c(at_boundary(fit$share),
                unlist(lapply(fit$probs, function(p) at_boundary(as.vector(t(p))))),
                rep(FALSE, if (fit$has_covariates) length(fit$coefficients) else 0L))
  errors$estimates[boundary, ] <- NA
  errors$estimates[, boundary] <- NA
  errors
}

# The names of the estimates in the order of tidy()'s rows: "<class>:share",
# "<class>:<item>=<answer>" item by item, class by class, and with
# covariates the coefficients' "<class>:<term>" of summary().
estimate_names <- function(fit) {
  classes <- names(fit$share)
  probs <- lapply(names(fit$probs), function(item) {
    p <- fit$probs[[item]]
    paste0(rep(classes, each = ncol(p)), ":", item, "=",
           rep(colnames(p), nrow(p)))
  })
  c(paste0(classes, ":share"), unlist(probs),
    if (fit$has_covariates) coefficient_names(fit$coefficients))
}

# The native routines' covariance of the estimates (the shares, the
# probabilities in the fitter's layout, class by class, then the prior
# parameters) in the order of tidy()'s rows, named. Without covariates the
# prior parameters are the log share ratios, which tidy() leaves out.
tidy_covariance <- function(estimates, fit) {
  nclass <- fit$nclass
  n_outcomes <- fit$design$n_outcomes
  total <- sum(n_outcomes)
  first <- cumsum(c(0L, n_outcomes))[seq_along(n_outcomes)]
  probs <- lapply(seq_along(n_outcomes), function(j) {
    # Answers within classes, as tidy() lists them.
    nclass + outer(seq_len(n_outcomes[j]),
                   (seq_len(nclass) - 1L) * total + first[j], `+`)
  })
  index <- c(seq_len(nclass), unlist(probs))
  if (fit$has_covariates) {
    index <- c(index, nclass * (total + 1L) + seq_along(fit$coefficients))
  }
  out <- matrix(estimates, nrow = sqrt(length(estimates)))[index, index,
                                                           drop = FALSE]
  names <- estimate_names(fit)
  dimnames(out) <- list(names, names)
  out
}

# The covariance of a one-class fit's estimates, in tidy()'s order: the
# share is 1 and does not vary; each item's answer shares are multinomial,
# (diag(p) - p p') / n with n the (weighted) count of rows that answered it,
# and the model makes the items independent. With sampling weights, the
# design-based covariance of all the ratios sum w y / sum w together, as
# weighted_single_class_errors() gives their variances.
single_class_covariance <- function(fit) {
  names <- estimate_names(fit)
  codes <- design_codes(fit$design)
  w <- if (is.null(fit$weights)) rep(1, nrow(codes)) else fit$weights$w
  out <- matrix(0, length(names), length(names),
                dimnames = list(names, names))
  if (!is.null(fit$weights) && fit$weights$type == "sampling") {
    scores <- Map(function(p, j) {
      answered <- !is.na(codes[, j])
      indicator <- outer(codes[, j], seq_along(p), `==`)
      indicator[!answered, ] <- 0
      w * answered * sweep(indicator, 2L, as.vector(p)) / sum(w[answered])
    }, fit$probs, seq_along(fit$probs))
    probs <- seq_along(names)[-1L]
    out[probs, probs] <- design_score_covariance(do.call(cbind, scores),
                                                 sampling_units(fit$weights))
    return(out)
  }
  at <- 1L
  for (j in seq_along(fit$probs)) {
    p <- as.vector(fit$probs[[j]])
    block <- at + seq_along(p)
    n <- sum(w[!is.na(codes[, j])])
    out[block, block] <- (diag(p, length(p)) - tcrossprod(p)) / n
    at <- at + length(p)
  }
  out
}

# What each free parameter of the native routines is, in their order: the
# prior block (log share ratios or coefficients), then per class, per item,
# the log-ratios of answers 2 onwards against answer 1. `boundary` marks
# the parameters that are infinite because a probability they describe is
# on the boundary, or within `tolerance` of it (the answer's own, or the
# reference answer's, or the class share).
parameter_table <- function(fit, tolerance = boundary_tolerance) {
  at_boundary <- function(p) p < tolerance | p > 1 - tolerance
  n_prior <- length(fit$coefficients)
  share <- fit$share
  prior <- data.frame(
    kind = rep(if (fit$has_covariates) "class-membership coefficients" else "class shares",
               n_prior),
    item = rep(NA_character_, n_prior),
    boundary = if (fit$has_covariates) rep(FALSE, n_prior)
               else at_boundary(share[-1L]) | at_boundary(share[1L]),
    stringsAsFactors = FALSE)
  outcome <- do.call(rbind, lapply(seq_len(fit$nclass), function(k) {
    do.call(rbind, lapply(names(fit$probs), function(item) {
      p <- fit$probs[[item]][k, ]
      data.frame(kind = rep("answer probabilities", length(p) - 1L),
                 item = rep(item, length(p) - 1L),
                 boundary = at_boundary(p[-1L]) | at_boundary(p[1L]) |
                   at_boundary(share[k]),
                 stringsAsFactors = FALSE)
    }))
  }))
  rbind(prior, outcome)
}

# The kinds of the parameters in rows of parameter_table(), in words, the
# items named together: "the class shares and the answer probabilities of
# items A, B and C".
parameter_kinds <- function(table) {
  others <- unique(table$kind[is.na(table$item)])
  items <- unique(table$item[!is.na(table$item)])
  answers <- if (length(items) > 0L) {
    sprintf("answer probabilities of %s %s",
            if (length(items) == 1L) "item" else "items", and_list(items))
  }
  and_list(paste("the", c(others, answers)))
}

# "A", "A and B", "A, B and C".
and_list <- function(x) {
  if (length(x) < 2L) {
    return(paste(x, collapse = ""))
  }
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}

# Eigenvalues of the information below this share of the largest mark
# directions in which the log-likelihood is flat to within the accuracy of
# the fit: the parameters moving along them are not identified. An EM fit
# stopped by `tol` leaves eigenvalues of about +-1e-7 of the largest along
# such directions (3 classes on the four role-conflict items), while the
# smallest of an identified fit like their 2-class model is near 2e-3.
weak_information_tolerance <- 1e-6

# Parameters of probabilities this close to 0 or 1 are left out of the
# identification check: the information of a log-ratio parameter shrinks
# with its probability (about n p), so a probability of 1e-7 looks
# unidentified while it is only nearly on the boundary.
near_boundary_tolerance <- 1e-5

# Warns when the information at the estimates has (nearly) zero or negative
# eigenvalues, leaving out the parameters on or near the boundary, whose
# infinite values make the information vanish without any flaw of the
# model. Returns whether it warned.
check_information <- function(information, fit) {
  table <- parameter_table(fit, near_boundary_tolerance)
  keep <- !table$boundary
  if (!any(keep)) {
    return(FALSE)
  }
  e <- eigen(information[keep, keep, drop = FALSE], symmetric = TRUE)
  largest <- max(e$values)
  weak <- e$values < weak_information_tolerance * largest
  if (!any(weak)) {
    return(FALSE)
  }
  loading <- rowSums(e$vectors[, weak, drop = FALSE]^2)
  where <- parameter_kinds(table[keep, , drop = FALSE][loading > 0.01 * max(loading), ,
                                                      drop = FALSE])
  if (min(e$values) < -weak_information_tolerance * largest) {
    warn_quillon("The fit is not at a maximum of the likelihood: the information matrix has negative eigenvalues (in {where}), so the standard errors do not apply. Refit with more repetitions ({.arg nrep}) or a larger {.arg maxiter}.",
                 kind = "convergence")
  } else {
    nweak <- sum(weak)
    tolerance <- format(weak_information_tolerance)
    warn_quillon("The data do not identify all parameters: the information matrix is singular ({nweak} eigenvalue(s) below {tolerance} times the largest), so the likelihood is flat in some direction and other values of {where} fit equally well. Their estimates and standard errors mean nothing; fit fewer classes or use more items.",
                 kind = "identification")
  }
  TRUE
}

# The largest standard deviation of any estimate confined to [0, 1] with
# mean p is sqrt(p (1 - p)) (it is reached by an estimate that is 0 or 1),
# so a larger standard error of a share or probability is impossible for
# its estimator, and points to an information matrix that is nearly
# singular. Estimates on the boundary are left out: their errors, if any,
# are those of smoothed probabilities. Returns the labels of such estimates.
errors_beyond_range <- function(estimate, error, label) {
  beyond <- !is.na(error) & !at_boundary(estimate) &
    error > sqrt(pmax(estimate * (1 - estimate), 0))
  label[beyond]
}

check_error_range <- function(fit, errors, method) {
  beyond <- c(
    errors_beyond_range(fit$share, errors$share,
                        sprintf("share of class %s", names(fit$share))),
    unlist(Map(function(p, se, item) {
      errors_beyond_range(p, se, sprintf("P(%s = %s | class %s)", item,
                                         colnames(p)[col(p)],
                                         rownames(p)[row(p)]))
    }, fit$probs, errors$probs, names(fit$probs)), use.names = FALSE))
  if (length(beyond) == 0L) {
    return(invisible())
  }
  advice <- if (method == "observed") {
    "The likelihood is nearly flat there, so these data barely determine those estimates (often a probability creeping towards 0 or 1, or more classes than the data support): fit fewer classes or use more items."
  } else {
    if (method == "score") {
    "The outer-product (score) estimate of the information is nearly singular; use `se = \"observed\"`."
  } else if (method == "design") {
    "Either these data barely identify the model (fit fewer classes or use more items) or the design has too few sampling units for the number of parameters (check `cluster` and `strata`)."
  } else {
    "Compare with `se = \"observed\"`; if those are as large, these data barely identify the model: fit fewer classes or use more items."
  }
  }
  count <- length(beyond)
  examples <- paste(beyond[seq_len(min(3L, length(beyond)))], collapse = ", ")
  more <- if (length(beyond) > 3L) ", ..." else ""
  warn_quillon("{count} standard error(s) exceed sqrt(p (1 - p)), the most that an estimate p confined to [0, 1] can vary ({examples}{more}). {advice}",
               kind = "standard_error")
  invisible()
}

# "class:term" names in the coefficient order of the fitter: class by
# class, covariate by covariate.
coefficient_names <- function(coef) {
  if (length(coef) == 0L) {
    return(character(0))
  }
  paste0(rep(colnames(coef), each = nrow(coef)), ":", rownames(coef))
}

# The fitter works on standardised covariates: every design column but the
# intercept centred on its mean and divided by its standard deviation. Its
# Newton steps and the standard errors' linear algebra then see columns of
# one size whatever the units (seconds since 1970, income in cents), and the
# fit is the same whatever they are. The coefficients and their covariance
# are carried back to the covariates' own units afterwards.
feature_scaling <- function(features) {
  n_feature <- ncol(features)
  center <- numeric(n_feature)
  scale <- rep(1, n_feature)
  if (n_feature > 1L && nrow(features) > 1L) {
    x <- features[, -1L, drop = FALSE]
    center[-1L] <- colMeans(x)
    spread <- sqrt(colSums(sweep(x, 2L, center[-1L])^2) / (nrow(x) - 1L))
    # A constant column is only centred, to zeros, which the rank check
    # refuses.
    scale[-1L] <- ifelse(spread > 0, spread, 1)
  }
  list(center = center, scale = scale)
}

scale_features <- function(features, scaling) {
  if (ncol(features) < 2L) {
    return(features)
  }
  t((t(features) - scaling$center) / scaling$scale)
}

# The matrix T with coef = T %*% coef_scaled: the linear predictor
# b_1 + sum_j b_j (x_j - center_j) / scale_j has the slopes b_j / scale_j
# and the intercept b_1 - sum_j b_j center_j / scale_j.
coef_transform <- function(scaling) {
  transform <- diag(1 / scaling$scale, length(scaling$scale))
  transform[1L, ] <- transform[1L, ] - scaling$center / scaling$scale
  transform
}

unscale_coef <- function(coef, scaling) {
  coef_transform(scaling) %*% coef
}

# The same for the covariance of the coefficients in the fitter's order
# (class by class, covariate by covariate): every class's block goes
# through T.
unscale_vcov <- function(vcov, scaling) {
  transform <- coef_transform(scaling)
  n_block <- nrow(vcov) %/% nrow(transform)
  transform <- kronecker(diag(n_block), transform)
  out <- transform %*% vcov %*% t(transform)
  dimnames(out) <- dimnames(vcov)
  out
}

# Standard errors computed on the design the fitter saw, the coefficient
# covariance carried back to the covariates' units as the coefficients are.
scaled_standard_errors <- function(fit, smooth, method = "observed") {
  scaling <- fit$design$scaling
  if (!fit$has_covariates || is.null(scaling)) {
    return(standard_errors(fit, smooth, method))
  }
  scaled <- fit
  scaled$design$features <- scale_features(fit$design$features, scaling)
  se <- standard_errors(scaled, smooth, method)
  se$vcov <- unscale_vcov(se$vcov, scaling)
  coef <- nrow(se$estimates) - rev(seq_along(fit$coefficients)) + 1L
  se$estimates <- map_block(se$estimates, coef,
                            kronecker(diag(fit$nclass - 1L),
                                      coef_transform(scaling)))
  se
}

# `vcov` with the linear map A applied to its entries `index`: A V A' on
# that block, A V on its rows and V A' on its columns. Done block by block
# so that the NA rows of estimates on the boundary stay where they are.
map_block <- function(vcov, index, map) {
  vcov[index, ] <- map %*% vcov[index, , drop = FALSE]
  vcov[, index] <- vcov[, index, drop = FALSE] %*% t(map)
  vcov
}

# Whether the regression coefficients run off to infinity (separation): the
# covariates predict some observations' classes perfectly, so the
# likelihood keeps rising, ever more slowly, as the coefficients grow, and
# EM stops only because the rise fell below `tol`. The test is the Newton
# step of the multinomial logit with the posterior as the outcome, from the
# fitted coefficients: at a maximum it is about zero (EM has already taken
# such steps until the likelihood settled), while under separation its
# gradient and curvature vanish together and each step still moves the
# linear predictors by about 1. Fitted priors of 0 or 1 come with it.
is_separated <- function(features, posterior, prior) {
  nclass <- ncol(prior)
  if (ncol(features) < 2L || nclass < 2L) {
    return(FALSE)
  }
  if (!any(prior < 1e-8)) {
    return(FALSE)
  }
  n_feature <- ncol(features)
  others <- seq_len(nclass)[-1L]
  gradient <- as.vector(crossprod(features, posterior[, others, drop = FALSE] -
                                    prior[, others, drop = FALSE]))
  information <- matrix(0, length(gradient), length(gradient))
  block <- function(k) (k - 2L) * n_feature + seq_len(n_feature)
  for (a in others) {
    for (b in others) {
      weight <- prior[, a] * ((a == b) - prior[, b])
      information[block(a), block(b)] <- crossprod(features, features * weight)
    }
  }
  step <- tryCatch(solve(information, gradient), error = function(e) NULL)
  if (is.null(step)) {
    return(TRUE)
  }
  max(abs(features %*% matrix(step, n_feature))) > 0.5
}
