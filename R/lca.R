# Fitting: from a formula and a data frame to a fitted latent class model.
# lca() reads as its stages, each a function that can be checked on its
# own: the design (lca_prepare(), R/lca-design.R), the starts (lca_starts(),
# R/lca-starts.R), the fit and its estimates (lca_run(), lca_estimates(),
# R/lca-fit.R), the object (lca_object(), R/lca-object.R), the standard
# errors (lca_errors(), R/lca-errors.R) and the checks of the fit
# (lca_checks(), R/lca-checks.R).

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
#' For a fit with continuous or count items (`continuous`, `count`) an
#' answer probability on the boundary is held at its estimate: its error is
#' `NA`, [summary()][summary.lca()] marks it, and the other estimates (shares,
#' probabilities, means, variances, covariances, rates and coefficients)
#' have the errors of the likelihood with it held, by every method and
#' with covariates and weights. A class share on the boundary leaves such
#' a fit without standard errors, with a warning. With `smooth = TRUE`
#' every kind of error
#' (observed, score, sandwich or design-based, with covariates and
#' weights) is taken where each answer probability p of class k of a
#' categorical item with m answers becomes \eqn{(n_k p + 1) / (n_k + m)},
#' \eqn{n_k} the expected size of class k (the sum of its posterior
#' probabilities times the weights, sampling weights scaled to sum to the
#' number of rows they keep), as for categorical items; the class
#' shares, coefficients, means, variances, covariances and rates stay at
#' their estimates. There the likelihood is not at its maximum, and the
#' observed information is its full second derivative at that point. The
#' estimates themselves are not changed. Without categorical items there is
#' nothing to smooth, and `smooth = TRUE` changes no error.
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
#' @section Continuous items and latent profiles:
#' Items named in `continuous` (or every item, `continuous = TRUE`) are
#' continuous: within a class each is normal with a mean and a variance of
#' its own, and the items are independent given the class
#' (`covariances = "zero"`, local independence). All other items stay
#' categorical. Types are never guessed from the columns: a continuous item
#' must hold numbers, and a numeric column not named in `continuous` is
#' categorical. With every item continuous the model is a latent profile
#' analysis, a Gaussian mixture with diagonal covariance matrices.
#' `variances = "equal"` (the default) gives each item one variance shared
#' by all classes, `"varying"` one per class; in mclust's names the two are
#' EEI and VVI. `covariances = "equal"` gives the continuous items one full
#' covariance matrix shared by the classes (mclust's EEE, with equal
#' variances), `"varying"` one per class (VVV, with varying variances); left
#' out, `variances` follows `covariances`, and a mismatch is refused. The fit
#' holds `means` and `variances`, a row per class and a column per
#' continuous item, and with covariances `covariances`, the shared matrix or
#' a list of one per class; `npar` counts an equal variance once, and a
#' matrix's p (p + 1) / 2 entries once (equal) or per class (varying), as
#' mclust does. With covariances a missing value leaves the person's
#' likelihood the marginal normal of the observed items, and the matrices'
#' eigenvalues, in units of the items' own variances, are kept at 1e-6 or
#' more (a fit that ends there warns as below).
#'
#' A missing continuous value (`NA`) leaves that item out of the person's
#' likelihood, as a missing answer does (full information), or drops the
#' row with `na.rm = TRUE`. A continuous item holding `Inf`, text or a
#' factor, or the same value in every row, is refused with an error naming
#' it. Each start draws the class means by k-means++ (the first centre a
#' random row, each next one a row drawn with probability in proportion to
#' its squared distance, in units of each item's variance, to the nearest
#' centre so far) with every variance the item's own, and the categorical
#' items' answer probabilities at random; the starts come from
#' the seed, so the fit is the same on any number of threads. Covariates,
#' frequency and sampling weights, two-stage starts and abandoned starts
#' work as for categorical items, and so do SQUAREM steps (`accelerate`):
#' an extrapolated point is taken only where every variance, rate and
#' eigenvalue of a covariance matrix stays on or above its floor (below),
#' and the plain EM step otherwise.
#'
#' A class that collapses onto one value would make the likelihood
#' unbounded; to keep the maximum finite, no class variance goes below
#' 1e-6 of the item's own variance (a standard deviation of 1/1000 of the
#' item's). A fit that ends on this floor warns (class
#' `quillon_warning_variance_floor`): its class is degenerate, so fit fewer
#' classes or equal variances.
#'
#' Items named in `count` (or every item, `count = TRUE`) are counts:
#' within a class each is Poisson with a rate of its own, independent of the
#' other items given the class. They sit beside categorical and continuous
#' items in one model (an item is in `continuous` or `count`, not both), and
#' are never guessed from the columns: `freq` counts people in a table,
#' `count` names items. A count item must hold whole numbers of 0 or more
#' (`NA` for missing, left out of the person's likelihood as for the other
#' items) and some count above 0; text, a factor, a negative or fractional
#' value or `Inf` is refused with an error naming the item. The fit holds
#' `rates`, a row per class and a column per count item, with their standard
#' errors in `se$rates` (from the log rates, as for the variances); `npar`
#' counts a rate per item and class. Each start draws a class's rate as the
#' item's mean times a uniform number between 0.5 and 1.5. No rate goes below
#' 1e-6 of the item's mean count, which keeps the log-likelihood finite for a
#' class that never counts above 0; a fit that ends on this floor warns
#' (class `quillon_warning_rate_floor`): its rate lies on the edge of the
#' parameters, where the standard errors do not apply.
#'
#' Standard errors come from per-person derivatives in unconstrained
#' parameters (the coefficients, or without covariates the log share ratios;
#' log answer-probability ratios, means, log variances or a covariance
#' matrix's Cholesky factor, log rates): the observed information by Louis'
#' identity, with each block's first and second derivatives written out
#' (computed in native code), and
#' the per-person scores for `"score"` and `"sandwich"`. They are carried to
#' the shares, probabilities, means, variances, covariances and rates by the
#' delta method (`se$means`, `se$variances`, `se$covariances`, `se$rates`;
#' [vcov()][vcov.lca()] names their rows). Every method works as for
#' categorical items, with covariates, frequency weights and sampling weights
#' (design-based errors).
#' [lca_gof()] is not defined for these items (see its help); [lca_bvr()]
#' gives the residuals of pairs of categorical items. `start` takes an
#' earlier fit with the same items of each kind and the same structure
#' (`variances`, `covariances`), or a list of its parts: `probs` (as for
#' categorical items), `means` and `variances` (a row per class, a column per
#' continuous item, named or in the items' order; with equal variances the
#' same in every class), with covariances `covariances` (one matrix, or a list
#' of one per class, symmetric and positive definite; `variances` may then be
#' left out) and `rates` (above 0). A part that does not fit stops with an
#' error naming it. The start is the first repetition, begun at equal class
#' shares as every start is (its shares are not read), and the other starts
#' are drawn as they would be without it; the classes keep the order of the
#' start's, each matched to the nearest fitted class (means and covariances
#' in units of the items' standard deviations, log variances, rates in units
#' of the items' mean counts). A start that ends with a class collapsed onto
#' a point is ranked below every sound start; `n_collapsed` counts them and
#' print() and summary() say how many there were. `smooth` smooths only
#' the categorical items' probabilities (see the section Standard errors).
#' The multilevel model
#' (`group` with `ncluster`, see [lca_multilevel]) takes them too: the
#' means, variances (or covariance matrices) and rates of the person classes
#' are the same in every group class, and are stored, printed and tidied as
#' here. Its starts are drawn as here, a start that ends with a class
#' collapsed onto a point is ranked last, and its standard errors come from
#' the observed information in the log-ratios of the probabilities, the
#' means, the log variances, the Cholesky factors of covariance matrices
#' and the log rates; the bootstrap test ([lca_blrt()]) draws their values
#' for every person's class. There `smooth` stops with an error of class
#' `quillon_error_unsupported`; `start` is refused as for every multilevel
#' fit.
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
#'   column per answer, rows summing to 1). With continuous or count items,
#'   an earlier such fit or a list of its parts (see the section Continuous
#'   items and latent profiles).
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
#'   probabilities are 0 or 1. With continuous or count items only the
#'   categorical items' probabilities are smoothed (without any, nothing
#'   changes). Not available with `ncluster`.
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
#'   probabilities, or the variances and rates of continuous and count items
#'   their floors). It usually needs far fewer EM steps to the same maximum,
#'   hence the default; `FALSE` takes plain EM steps throughout. The
#'   regression model always takes plain EM steps.
#' @param control the settings of the EM fit as one object, from
#'   [lca_control()]: `nrep`, `maxiter`, `tol`, `short_iter`, `nthread`,
#'   `accelerate` and `abandon`. An argument of these names given explicitly wins over
#'   the same setting of `control`; settings that neither sets take the
#'   defaults above.
#' @param group the column of `data` holding each person's group (a bare
#'   name or a string), for a multiple-group model; see [lca_group].
#' @param invariance with `group`: `"full"` (answer probabilities equal
#'   across groups, class shares by group), `"none"` (everything by
#'   group), or the names of the items whose answer probabilities (means
#'   and variances of continuous items, rates of count items) are free by
#'   group (partial invariance); see [lca_group].
#' @param ncluster with `group`: the number of latent group classes of the
#'   multilevel latent class model, the groups' classes with their own
#'   shares of the person classes, for categorical items only; see
#'   [lca_multilevel].
#' @param group_covariates with `ncluster`: a one-sided formula of group
#'   covariates (each constant within every group) of the group class
#'   shares, a multinomial logit; see [lca_multilevel].
#' @param continuous the items that are continuous (normal within a class):
#'   their names, `TRUE` for every item, or `NULL` (the default) for none;
#'   see the section Continuous items and latent profiles.
#' @param count the items that are counts (Poisson within a class): their
#'   names, `TRUE` for every item, or `NULL` (the default) for none; see the
#'   section Continuous items and latent profiles.
#' @param variances with continuous items, `"equal"` (one variance per item
#'   for all classes, mclust's EEI) or `"varying"` (one per class, VVI).
#' @param covariances with continuous items, `"zero"` (independent within
#'   a class), `"equal"` (one full covariance matrix for all classes,
#'   mclust's EEE) or `"varying"` (one per class, VVV).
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
#'   \item{`means`, `variances`, `structure`}{with continuous items: their
#'     class means and variances (a row per class, a column per item), and
#'     the structure fitted (`variances`, `covariances` and mclust's name).}
#'   \item{`covariances`}{with `covariances = "equal"` the covariance
#'     matrix of the continuous items, with `"varying"` a list of one per
#'     class.}
#'   \item{`rates`}{with count items: their class rates (a row per class, a
#'     column per item).}
#'   \item{`n_collapsed`}{with continuous or count items: how many starts
#'     ended with a class collapsed onto a point (a variance on its floor).}
#'   }
#'   Use [summary()][summary.lca()], [predict()][predict.lca()],
#'   [plot()][plot.lca()], [lca_gof()], [lca_compare()] and [lca_blrt()] on
#'   it.
#'
#' @seealso [lca_control()] for the settings of the fit as one object,
#'   [summary.lca()], [predict.lca()], [plot.lca()], [lca_gof()],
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
#'
#' # A latent profile analysis: every item continuous.
#' profiles <- lca(cbind(Sepal.Length, Sepal.Width, Petal.Length,
#'                       Petal.Width) ~ 1, data = iris, nclass = 3,
#'                 continuous = TRUE, variances = "varying", seed = 1,
#'                 nthread = 1)
#' profiles$means
#' @export
lca <- function(formula, data, nclass, nrep = NULL, maxiter = 1000,
                tol = 1e-10, nthread = parallel::detectCores(), seed = NULL,
                start = NULL, se = TRUE, smooth = FALSE, na.rm = FALSE,
                freq = NULL, weights = NULL, cluster = NULL, strata = NULL,
                short_iter = 20, accelerate = TRUE, abandon = TRUE,
                control = NULL, group = NULL, invariance = "full",
                ncluster = NULL, group_covariates = NULL, continuous = NULL,
                variances = "equal", covariances = "zero", count = NULL) {
  call <- match.call()
  if (!is.null(call$ncluster)) {
    return(fit_multilevel(call, environment()))
  }
  if (!is.null(call$group_covariates)) {
    abort_input("{.arg group_covariates} needs {.arg group} and {.arg ncluster}: they are covariates of the group class shares.")
  }
  if (!is.null(call$group) || !is.null(call$invariance)) {
    return(fit_by_group(call, environment()))
  }
  if (missing(data)) {
    abort_missing_data()
  }
  if (missing(nclass)) {
    abort_input("{.arg nclass} is missing: say how many latent classes to fit.")
  }
  nclass <- as.integer(check_whole(nclass, "nclass", min = 1, max = 1000))
  settings <- fit_settings(given_settings(control, environment()), nrep,
                           maxiter, tol, short_iter, accelerate, nthread,
                           abandon)
  # A method named by the user, as against the default.
  se_named <- if (is.character(se)) se
  se <- resolve_se(se)
  check_flag(smooth, "smooth")
  check_flag(na.rm, "na.rm")
  weight_quos <- list(freq = rlang::enquo(freq), weights = rlang::enquo(weights),
                      cluster = rlang::enquo(cluster),
                      strata = rlang::enquo(strata))
  if ((!is.null(continuous) && !isFALSE(continuous)) ||
      (!is.null(count) && !isFALSE(count))) {
    return(fit_mixed(environment()))
  }

  prepared <- lca_prepare(formula, data, nclass, na.rm, weight_quos, se_named)
  design <- prepared$design
  starts <- lca_starts(design, nclass, settings$nrep, start, seed)
  fitted <- lca_run(design, prepared$weights, prepared$is_complete, nclass,
                    starts, settings)
  estimate <- lca_estimates(design, fitted, starts$start)
  runs <- fitted$runs
  rm(fitted)
  warn_unidentified(design$n_outcomes, nclass)
  fit <- lca_object(design, estimate, weights = prepared$weights)
  rm(estimate)
  fit <- lca_errors(fit, se, smooth)
  fit$call <- call
  fit <- lca_record(fit, runs, starts$seed, settings)
  lca_checks(fit)
}

# The settings of a fit: those of `control` (from given_settings(), so
# checked, with lca()'s arguments given explicitly over them), and for those
# it leaves NULL lca()'s defaults, the rest of the arguments. The starts
# (`nrep`: NULL for the batched default, one count or two for two stages)
# come as `nrep` and `nlong` with whether they are `batched`.
fit_settings <- function(control, nrep, maxiter, tol, short_iter, accelerate,
                         nthread, abandon = TRUE) {
  nrep <- setting_or(control$nrep, nrep)
  batched <- is.null(nrep)
  stages <- check_nrep(if (batched) starts_max else nrep)
  # The default detectCores() may not know the cores (NA): then one thread.
  nthread <- setting_or(control$nthread,
                        resolve_nthread(nthread, is_default = TRUE))
  list(nrep = stages[[1L]], nlong = stages[[2L]], batched = batched,
       maxiter = setting_or(control$maxiter, maxiter),
       tol = setting_or(control$tol, tol),
       short_iter = as.integer(setting_or(control$short_iter, short_iter)),
       accelerate = setting_or(control$accelerate, accelerate),
       # Abandoning starts works between the starts of one stage.
       abandon = setting_or(control$abandon, abandon) && stages[[2L]] == 0L,
       nthread = nthread)
}
