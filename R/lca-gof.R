# Goodness of fit by response patterns: observed and expected counts of
# every fully answered pattern, and the G-squared and chi-squared
# statistics on the number of possible patterns less one less the number of
# parameters.

#' Goodness of fit of a latent class model
#'
#' Tabulates every response pattern that some observation gave in full,
#' with its observed count and the count the model expects, and compares
#' them by the likelihood-ratio statistic G-squared and Pearson's
#' chi-squared. Patterns that nobody gave count in chi-squared through their
#' expected counts. The degrees of freedom are the number of possible
#' patterns less one less the number of free parameters; p-values are from
#' the chi-squared distribution, which is a poor guide when many patterns
#' have small expected counts (see [lca_blrt()] for comparing numbers of
#' classes). Observations with a missing answer are left out of the table,
#' and the expected counts are scaled to the number of complete ones. A
#' second likelihood-ratio statistic, G-squared (MAR), measures the model
#' on every observation, complete or not (see the section on missing
#' answers).
#'
#' Only models without covariates have one expected pattern distribution,
#' so only they are accepted, and only with at least one fully answered
#' observation (with none there is no pattern to compare: an error says so).
#'
#' @section Missing answers:
#' The table, G-squared and chi-squared use the complete observations
#' only. They measure the model on those, which stand for everyone only if
#' whether an observation is complete has nothing to do with its answers
#' (missing completely at random); otherwise the complete observations are
#' a selected group, and the statistics may reject a good model or pass a
#' poor one.
#'
#' The fit itself uses every observation and assumes only that answers are
#' missing at random (MAR): whether an answer is missing may depend on the
#' answers given, not on the one withheld. G-squared (MAR), `g2_mar`,
#' measures the fit under the same assumption: twice the difference between
#' the log-likelihood of the saturated model and the fit's. The saturated
#' model gives every possible pattern a free probability and is fitted by
#' EM to all observations, each incomplete one counting towards the
#' patterns that agree with its answers, in proportion to their
#' probabilities. It has the same degrees of freedom as G-squared, and with
#' no missing answer it is G-squared. When answers are missing at random it
#' is the statistic to report; print() shows it when some answer is missing.
#'
#' The saturated model keeps a probability for every possible pattern, so
#' it is fitted for at most 1,000,000 of them; beyond that `g2_mar` is `NA`
#' and `note_mar` says why. Should EM not settle within 10,000 iterations
#' (it climbs from the fitted model, so `g2_mar` is then too small, never
#' negative), a warning says so and no p-value is given.
#'
#' @section Weights:
#' With frequency weights (`lca(freq =)`), a pattern's observed count is
#' the sum of the weights of the observations that show it, and its
#' expected count is the total weight times the pattern's probability, so
#' the table, the statistics and their p-values are those of the data with
#' every row repeated as often as its weight says; bootstrap samples have
#' that many people, drawn as the counts of their patterns (each row's
#' people split by class, then by answer, item after item), so that a table
#' of a billion people costs what a table of a hundred does.
#'
#' With sampling weights (`lca(weights =)`) the counts are weighted the
#' same way, but weighted counts are not multinomial counts, and G-squared
#' and chi-squared do not follow their chi-squared distributions: they are
#' given to describe the fit, with `NA` for their p-values and a note
#' saying why. The parametric bootstrap draws simple random samples, unlike
#' the data, so `nboot` > 0 is refused. Observations of weight 0 are left
#' out.
#'
#' @section When no p-value is given:
#' The p-values are left `NA`, and print() says why, when the chi-squared
#' distribution cannot be used:
#' \itemize{
#'   \item df < 0: the model has more free parameters than the table has
#'     free cells, so it is not identified; fit fewer classes.
#'   \item df = 0: the model reproduces the table, nothing is tested.
#'   \item sampling weights (see the section on weights).
#'   \item a sparse table: more possible patterns than observations
#'     (complete ones for G-squared and chi-squared, all for G-squared
#'     (MAR)), so the average expected count is below 1 and most
#'     patterns are never observed (as with many items). The statistics are
#'     still shown; to compare numbers of classes use the bootstrap test
#'     [lca_blrt()], with the information criteria of [lca_compare()].
#' }
#'
#' @section Bootstrap p-values:
#' With `nboot` > 0, the statistics also get parametric bootstrap
#' p-values, which need no chi-squared distribution and so serve where the
#' table is sparse: `nboot` samples of as many observations as the fit has
#' (with frequency weights, as many as the weights sum to), each leaving
#' out the answers its observation left out, are drawn from the fitted
#' model; the model with the same number of classes is fitted to each (from
#' `nrep` random starts, as [lca()] does), its statistics are computed as
#' the data's were, and the p-value is the share of samples whose statistic
#' reaches the observed one, \eqn{(1 + \#\{T_b \ge T\}) / (nboot + 1)}.
#' The samples and the starts come from `seed`, so the p-values are the
#' same on any number of threads. The refits take as long as `nboot` fits;
#' 200 or more samples give a p-value to about 0.03.
#'
#' The refits run as the fit did: with its `maxiter`, `tol` and
#' acceleration (`accelerate` in [lca()]), unless `control` sets them. Plain EM closes a fixed share of
#' a start's distance from the maximum per iteration, and that distance
#' grows with the number of people: on a table of 10^9 people, refits by
#' plain EM stopped at 1,000 iterations hundreds of log-likelihood units
#' short, and samples from the model itself had G-squared in the hundreds.
#' A refit that stops at `maxiter` has statistics that are too large, and
#' the bootstrap p-values with them: `boot_unconverged` counts such
#' samples, print() shows it, and a warning (class
#' `quillon_warning_boot_unconverged`) says so; refit the data with a
#' larger `maxiter` or with `accelerate = TRUE` and test again.
#'
#' @param fit a fit returned by [lca()] without covariates.
#' @param nboot number of bootstrap samples for the bootstrap p-values; 0
#'   (the default) for none.
#' @param nrep random starts of each refit.
#' @param seed a single whole number, or `NULL` to draw one from R's
#'   generator.
#' @param nthread threads of each refit.
#' @param control settings of the bootstrap refits, from [lca_control()]:
#'   its `nrep` (one number) and `nthread` stand for the arguments of those
#'   names when they are not given explicitly, and its `maxiter`, `tol` and
#'   `accelerate`, when set, replace those the fit was made with.
#' @param x an object returned by `lca_gof()`.
#' @param n number of patterns to print, the most frequent first.
#' @param digits number of significant digits.
#' @param ... not used.
#' @return An object of class `"lca_gof"`: a list with `table` (a data frame
#'   of the patterns, one column per item with the answer labels, then
#'   `observed` and `expected`, weighted where the fit is), `g2`, `chi2`,
#'   `df`, `g2_p`, `chi2_p`, `ncomplete` (the number, or total weight, of
#'   fully answered observations), `ncell` (the number of possible
#'   patterns) and `note` (why no p-value is given, or `NULL`); `g2_mar`
#'   and `g2_mar_p` (G-squared under missing at random, on `df`), `nobs`
#'   (the number, or total weight, of all observations), `loglik_saturated`
#'   and `loglik_model` (the two log-likelihoods it compares), `note_mar`
#'   (why it has no p-value, or `NULL`) and `weights` (`NULL`, `"freq"` or
#'   `"sampling"`); with `nboot` > 0 also `g2_boot_p`, `chi2_boot_p`,
#'   `g2_mar_boot_p`, the samples' statistics `g2_boot`, `chi2_boot` and
#'   `g2_mar_boot`, `nboot`, `seed` and `boot_unconverged` (the number of
#'   samples whose refit stopped at `maxiter`).
#' @examples
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, nthread = 1, se = FALSE)
#' gof <- lca_gof(fit)
#' gof
#' gof$table
#' lca_gof(fit, nboot = 20, seed = 1, nthread = 1)
#'
#' # Some answers missing: G-squared (MAR) measures the model on everyone.
#' holey <- stouffer_toby
#' holey$A[c(3, 50, 120, 200)] <- NA
#' holey$C[c(10, 90, 150)] <- NA
#' fit_na <- lca(cbind(A, B, C, D) ~ 1, data = holey, nclass = 2,
#'               seed = 1, nthread = 1, se = FALSE)
#' lca_gof(fit_na)
#' @export
lca_gof <- function(fit, nboot = 0, nrep = 5, seed = NULL, nthread = 1,
                    control = NULL) {
  check_fit(fit, "fit")
  refuse_partial(fit, "{.fn lca_gof} does not take")
  if (is_continuous_fit(fit)) refuse_mixed_gof(fit)
  nboot <- as.integer(check_whole(nboot, "nboot", min = 0, max = 1e6))
  settings <- given_settings(control, environment(), c("nrep", "nthread"))
  nrep <- as.integer(check_whole(setting_or(settings$nrep, nrep), "nrep",
                                 min = 1, max = 1e6))
  nthread <- resolve_nthread(setting_or(settings$nthread, nthread))
  if (fit$has_covariates) {
    abort_input("{.arg fit} has covariates: the goodness of fit by response patterns needs a model without covariates.")
  }
  design <- fit$design
  weights <- gof_weights(fit)
  patterns <- fit_patterns(fit)
  codes <- design_codes(design, patterns$rows)
  if (!any(stats::complete.cases(codes))) {
    abort_data("{.arg fit} has no observation that answers every item, so there is no response pattern to compare with the model; the goodness of fit by patterns needs complete answers.")
  }
  is_sampling <- identical(weights$type, "sampling")
  if (nboot > 0L && is_sampling) {
    abort_input("{.arg nboot} must be 0 for a fit with sampling weights: a parametric bootstrap draws independent, equally weighted people from the model, which is not how a weighted sample was drawn, so its p-values would not apply.")
  }
  gof <- gof_table(fit, codes, patterns$w, is_sampling)
  saturated <- gof$ncell <= max_saturated_cells
  if (nboot > 0L) {
    seed <- resolve_seed(seed)
    freq <- if (is.null(weights)) NULL else weights$w
    boot <- bootstrap_gof(fit, is.na(design_codes(design, weights$rows)),
                          freq, saturated, nboot, nrep, nthread, seed,
                          settings)
    boot_p <- function(draws, statistic) {
      (1 + sum(draws >= statistic)) / (nboot + 1)
    }
    gof$g2_boot_p <- boot_p(boot$g2, gof$g2)
    gof$chi2_boot_p <- boot_p(boot$chi2, gof$chi2)
    gof$g2_mar_boot_p <- if (saturated) boot_p(boot$g2_mar, gof$g2_mar) else NA_real_
    gof$g2_boot <- boot$g2
    gof$chi2_boot <- boot$chi2
    gof$g2_mar_boot <- boot$g2_mar
    gof$nboot <- nboot
    gof$seed <- seed
    gof$boot_unconverged <- sum(boot$unconverged)
    if (gof$boot_unconverged > 0L) {
      maxiter <- gof_refit_control(fit, settings)$maxiter
      warn_quillon("In {gof$boot_unconverged} of the {nboot} bootstrap samples the refit stopped at {.arg maxiter} ({format(maxiter)}) before its log-likelihood settled, so those samples' statistics are too large and the bootstrap p-values too large with them. Refit with a larger {.arg maxiter} (or {.code accelerate = TRUE}) in {.fn lca} and test again.",
                   kind = "convergence",
                   class = "quillon_warning_boot_unconverged")
    }
  }
  structure(gof, class = "lca_gof")
}

# The saturated model keeps a probability for every possible pattern; above
# this many it is not fitted.
max_saturated_cells <- 1e6

# The fit's weights as the goodness of fit uses them: NULL when unweighted,
# else the type ("freq" or "sampling"), the rows of positive weight and their
# weights.
gof_weights <- function(fit) {
  if (is.null(fit$weights)) {
    return(NULL)
  }
  rows <- positive_rows(fit)
  if (is.null(rows)) {
    rows <- rep(TRUE, length(fit$weights$w))
  }
  list(type = fit$weights$type, rows = rows, w = fit$weights$w[rows])
}

# G-squared, chi-squared and G-squared under missing at random of `nboot`
# samples drawn from the fitted model, each refitted with the same number of
# classes. A sample has a person for every row (or, with frequency weights
# `freq`, as many as each row's weight), and each person leaves out the
# answers their row leaves out (`missing`, rows by items), so that the
# samples are made and measured the way the data were. Everything random
# (samples, starting probabilities, the refits' own restarts) follows from
# `seed`. The refits run as the fit did, unless `settings` (from
# lca_control()) say otherwise (see gof_refit_control()). Returns
# the three statistics per sample and `unconverged`, whether the kept start
# of each refit stopped at `maxiter`.
bootstrap_gof <- function(fit, missing, freq, saturated, nboot, nrep, nthread,
                          seed, settings = NULL) {
  if (!is.null(freq)) {
    return(bootstrap_gof_counts(fit, missing, freq, saturated, nboot, nrep,
                                nthread, seed, settings))
  }
  n <- nrow(missing)
  is_complete <- !any(missing)
  design <- fit$design
  nclass <- fit$nclass
  n_outcomes <- design$n_outcomes
  features <- matrix(1, n, 1L)
  control <- gof_refit_control(fit, settings)
  maxiter <- control$maxiter
  tol <- control$tol
  accelerate <- control$accelerate
  draws <- with_seed(seed, lapply(seq_len(nboot), function(b) {
    membership <- sample.int(nclass, n, replace = TRUE, prob = fit$share)
    codes <- vapply(fit$probs, function(p) {
      draw_categories(p[membership, , drop = FALSE])
    }, integer(n))
    list(codes = matrix(codes, n), start = random_probs(n_outcomes, nclass, nrep),
         seed = sample.int(max_seed, 1L))
  }))
  stats <- vapply(draws, function(draw) {
    codes <- draw$codes
    codes[missing] <- NA_integer_
    raw <- native_fit(features, observation_major(codes), draw$start,
                      n_outcomes, nclass, nrep, is_complete, nthread, maxiter,
                      tol, draw$seed, accelerate = accelerate)
    share <- colMeans(raw$prior)
    gof <- native_goodness_fit(codes, share, raw$probs, n_outcomes,
                               saturated = saturated)
    c(gof$g2, gof$chi2, 2 * (gof$loglik_saturated - gof$loglik_model),
      raw$niter >= maxiter)
  }, numeric(4))
  gof_boot_stats(stats)
}

# The settings of the bootstrap refits: those the fit was made with. The
# acceleration matters most: a start's distance from the maximum, in
# log-likelihood, grows with the number of people, and plain EM closes it by
# a fixed fraction per iteration, so on a table of 10^9 people from a weakly
# separated model plain EM stopped at 1,000 iterations up to hundreds of
# units short, and samples drawn from the model itself had G-squared in the
# hundreds and thousands on 6 degrees of freedom; accelerated, the same
# refits settled within 170 iterations. Fits from before these settings
# were kept are refitted as lca() then fitted. `settings` (from
# lca_control()) set any of the three otherwise.
gof_refit_control <- function(fit, settings = NULL) {
  control <- fit$control
  list(maxiter = setting_or(settings$maxiter,
                            if (is.null(control$maxiter)) 1000 else control$maxiter),
       tol = setting_or(settings$tol,
                        if (is.null(control$tol)) 1e-10 else control$tol),
       accelerate = setting_or(settings$accelerate,
                               isTRUE(control$accelerate)))
}

# The rows of the refits' results (statistics, then whether the kept start
# stopped at maxiter) as bootstrap_gof() returns them.
gof_boot_stats <- function(stats) {
  list(g2 = stats[1L, ], chi2 = stats[2L, ], g2_mar = stats[3L, ],
       unconverged = stats[4L, ] > 0)
}

# bootstrap_gof() for a table of counts (`freq`, the people of each row of
# `missing`): each sample is drawn as the counts of its patterns, row by
# row (the row's people split by class, then by answer item after item), so
# that its cost follows the rows, not the people, and fitted and measured
# with those counts as frequency weights. From `seed`, per sample: the seed
# of its draw, the starting probabilities, the seed of the refit.
bootstrap_gof_counts <- function(fit, missing, freq, saturated, nboot, nrep,
                                 nthread, seed, settings = NULL) {
  design <- fit$design
  nclass <- fit$nclass
  n_outcomes <- design$n_outcomes
  n_item <- length(n_outcomes)
  # Only which answers are missing is read from the rows.
  rows <- t(matrix(ifelse(missing, 0L, 1L), ncol = n_item))
  share <- unname(fit$share)
  probs <- probs_vector(fit$probs)
  is_complete <- !any(missing)
  control <- gof_refit_control(fit, settings)
  maxiter <- control$maxiter
  tol <- control$tol
  accelerate <- control$accelerate
  seeds <- with_seed(seed, lapply(seq_len(nboot), function(b) {
    list(draw = sample.int(max_seed, 1L),
         start = random_probs(n_outcomes, nclass, nrep),
         fit = sample.int(max_seed, 1L))
  }))
  stats <- vapply(seeds, function(seeds) {
    sample <- native_count_sample(rows, share, probs, n_outcomes, freq,
                                  seeds$draw)
    codes <- sample$patterns
    codes[codes == 0L] <- NA_integer_
    raw <- native_fit(matrix(1, nrow(codes), 1L), observation_major(codes),
                      seeds$start, n_outcomes, nclass, nrep, is_complete,
                      nthread, maxiter, tol, seeds$fit,
                      weights = sample$counts, accelerate = accelerate)
    gof <- native_goodness_fit(codes, raw$prior[1L, ], raw$probs, n_outcomes,
                               weights = sample$counts, saturated = saturated)
    c(gof$g2, gof$chi2, 2 * (gof$loglik_saturated - gof$loglik_model),
      raw$niter >= maxiter)
  }, numeric(4))
  gof_boot_stats(stats)
}

# The statistics of lca_gof() without the bootstrap: the table of complete
# patterns, G-squared and chi-squared, and G-squared under missing at random.
# `codes` holds a row per answer pattern of the fit's rows (fit_patterns()),
# `w` their weights (NULL: each row once), so that the cost follows the
# patterns, not the people.
gof_table <- function(fit, codes, w, is_sampling) {
  design <- fit$design
  ncell <- prod(design$n_outcomes)
  saturated <- ncell <= max_saturated_cells
  raw <- native_goodness_fit(codes, unname(fit$share), probs_vector(fit$probs),
                             design$n_outcomes, w, saturated)
  patterns <- raw$patterns
  n_item <- length(design$items)
  pattern_codes <- matrix(as.integer(patterns[, seq_len(n_item)]),
                          ncol = n_item, dimnames = list(NULL, design$items))
  table <- decode_items(pattern_codes, design$levels)
  table$observed <- patterns[, n_item + 1L]
  table$expected <- patterns[, n_item + 2L]
  df <- ncell - 1 - fit$npar
  ncomplete <- raw$complete_weight
  note <- gof_note(df, ncell, ncomplete, "complete observations", is_sampling)
  p_value <- function(statistic, note) {
    if (is.null(note)) stats::pchisq(statistic, df, lower.tail = FALSE)
    else NA_real_
  }
  gof <- list(table = table, g2 = raw$g2, chi2 = raw$chi2, df = df,
              g2_p = p_value(raw$g2, note), chi2_p = p_value(raw$chi2, note),
              ncomplete = ncomplete, ncell = ncell, note = note)
  if (saturated) {
    g2_mar <- 2 * (raw$loglik_saturated - raw$loglik_model)
    nobs <- raw$total_weight
    note_mar <- gof_note(df, ncell, nobs, "observations", is_sampling)
    if (!isTRUE(raw$converged)) {
      note_mar <- c(note_mar, sprintf("The saturated model did not settle in %d EM iterations, so its log-likelihood and G-squared (MAR) may be somewhat too small.",
                                      raw$niter))
      warn_quillon("The saturated model under missing at random did not settle in {raw$niter} EM iterations: G-squared (MAR) may be somewhat too small.",
                   kind = "convergence")
    }
  } else {
    g2_mar <- NA_real_
    # The observations: the rows, or the sum of their weights.
    nobs <- if (is.null(fit$weights)) nrow(fit$posterior) else sum(w)
    note_mar <- sprintf("No G-squared (MAR): %s possible patterns, more than the %s the saturated model is fitted over.",
                        format(ncell, digits = 3),
                        format(max_saturated_cells, big.mark = ",",
                               scientific = FALSE))
  }
  gof$g2_mar <- g2_mar
  gof$g2_mar_p <- p_value(g2_mar, note_mar)
  gof$nobs <- nobs
  gof$loglik_saturated <- raw$loglik_saturated
  gof$loglik_model <- raw$loglik_model
  gof$note_mar <- note_mar
  gof$weights <- fit$weights$type
  gof
}

# Why no asymptotic p-value is given, or NULL when one is. With no degrees
# of freedom there is nothing to test. With sampling weights the weighted
# counts are not multinomial counts, so the statistics do not follow the
# chi-squared distribution. With more possible patterns than observations
# (`n` of the kind `what`) the average expected count is below 1, so most
# patterns go unobserved and the statistics are far from their chi-squared
# distribution (which wants expected counts of several each).
gof_note <- function(df, ncell, n, what, is_sampling = FALSE) {
  if (df < 0) {
    return(sprintf("df = %s: more parameters than free cells, the model is not identified.",
                   format(df)))
  }
  if (df == 0) {
    return("df = 0: as many parameters as free cells, nothing to test.")
  }
  if (is_sampling) {
    return("No asymptotic p-value: with sampling weights the weighted counts are not multinomial, so G-squared and chi-squared do not follow the chi-squared distribution; they describe the fit but test nothing.")
  }
  if (ncell > n) {
    return(sprintf("No asymptotic p-value: %s possible patterns for %s %s, so most patterns are unobserved and the chi-squared distribution is no guide; compare numbers of classes with the bootstrap test lca_blrt().",
                   format(ncell, digits = 3), format(n), what))
  }
  NULL
}

# The statistics and their p-values, or the reason there are none.
gof_lines <- function(g2, chi2, df, g2_p, chi2_p, note, digits) {
  on_df <- if (df > 0) sprintf(" on %s df", format(df, digits = digits)) else ""
  p <- function(value) {
    if (is.null(note)) sprintf(", p = %s", format.pval(value, digits = digits))
    else ""
  }
  c(sprintf("G-squared   %s%s%s", format(g2, digits = digits + 1), on_df,
            p(g2_p)),
    sprintf("Chi-squared %s%s%s", format(chi2, digits = digits + 1), on_df,
            p(chi2_p)),
    note)
}

# The statistics summary() reports, with a note instead where they do not
# apply or cannot be computed. `patterns`: the fit's rows as fit_patterns()
# groups them.
gof_statistics <- function(fit, patterns = fit_patterns(fit)) {
  none <- function(note) {
    list(g2 = NA_real_, chi2 = NA_real_, df = NA_real_, g2_p = NA_real_,
         chi2_p = NA_real_, note = note)
  }
  if (is_continuous_fit(fit)) {
    return(none("G-squared and chi-squared are not defined for continuous items."))
  }
  if (fit$has_covariates) {
    return(none("G-squared and chi-squared are given for models without covariates only."))
  }
  codes <- design_codes(fit$design, patterns$rows)
  if (!any(stats::complete.cases(codes))) {
    return(none("No observation answers every item: no goodness of fit by response patterns."))
  }
  gof <- gof_table(fit, codes, patterns$w,
                   identical(fit$weights$type, "sampling"))
  list(g2 = gof$g2, chi2 = gof$chi2, df = gof$df, g2_p = gof$g2_p,
       chi2_p = gof$chi2_p, note = gof$note, g2_mar = gof$g2_mar,
       g2_mar_p = gof$g2_mar_p, note_mar = gof$note_mar, nobs = gof$nobs,
       ncomplete = gof$ncomplete)
}

# The statistic against the saturated model of all observations, shown
# where some observation leaves an answer out (otherwise it is G-squared).
gof_mar_lines <- function(g2_mar, df, g2_mar_p, note_mar, nobs, ncomplete,
                          digits) {
  if (is.null(g2_mar) || !(nobs > ncomplete)) {
    return(character(0))
  }
  statistic <- if (is.finite(g2_mar)) {
    on_df <- if (df > 0) sprintf(" on %s df", format(df, digits = digits)) else ""
    p <- if (is.null(note_mar)) {
      sprintf(", p = %s", format.pval(g2_mar_p, digits = digits))
    } else ""
    sprintf("G-squared   %s%s%s", format(g2_mar, digits = digits + 1), on_df, p)
  }
  c(sprintf("Against the saturated model of all %s observations, answers missing at random:",
            format(nobs)),
    statistic, note_mar)
}

#' @rdname lca_gof
#' @export
print.lca_gof <- function(x, n = 10, digits = 3, ...) {
  weighted <- switch(if (is.null(x$weights)) "" else x$weights,
                     freq = " (frequency weights)",
                     sampling = " (sampling weights)", "")
  cat(sprintf("Goodness of fit on %s complete observations%s, %d distinct patterns\n",
              format(x$ncomplete), weighted, nrow(x$table)))
  cat(gof_lines(x$g2, x$chi2, x$df, x$g2_p, x$chi2_p, x$note, digits),
      gof_mar_lines(x$g2_mar, x$df, x$g2_mar_p, x$note_mar, x$nobs,
                    x$ncomplete, digits),
      sep = "\n")
  if (!is.null(x$nboot)) {
    mar <- if (x$nobs > x$ncomplete && is.finite(x$g2_mar_boot_p)) {
      sprintf(", G-squared (MAR) %s", format(x$g2_mar_boot_p, digits = digits))
    } else ""
    cat(sprintf("Bootstrap p-values (%d samples): G-squared %s, chi-squared %s%s\n",
                x$nboot, format(x$g2_boot_p, digits = digits),
                format(x$chi2_boot_p, digits = digits), mar))
    if (isTRUE(x$boot_unconverged > 0)) {
      cat(sprintf("Note: the refits of %d of the %d samples stopped at maxiter; their statistics are too large. Refit with a larger maxiter.\n",
                  x$boot_unconverged, x$nboot))
    }
  }
  shown <- x$table[order(-x$table$observed), , drop = FALSE]
  if (nrow(shown) > n) {
    cat(sprintf("\nThe %d most frequent patterns (of %d):\n", n, nrow(shown)))
    shown <- shown[seq_len(n), , drop = FALSE]
  } else {
    cat("\nPatterns:\n")
  }
  print(shown, digits = digits, row.names = FALSE)
  invisible(x)
}
