# The bootstrap likelihood ratio test for the number of classes: samples
# drawn from the smaller model, both models refitted to each, on threads.

#' Bootstrap likelihood ratio test for the number of classes
#'
#' Tests a model with fewer classes (`fit_null`) against one with more
#' (`fit_alt`), fitted to the same answers. The likelihood ratio statistic
#' \eqn{2 (\log L_{alt} - \log L_{null})} does not follow a chi-squared
#' distribution here, so its distribution is simulated: `nboot` data sets are
#' drawn from the fitted null model, both models are refitted to each (from
#' the fitted estimates and random starts, see Refits), and the p-value is
#' the share of bootstrap statistics at least as large as the observed one,
#' counting the observed one: \eqn{(1 + \#\{b: T_b \ge T\}) / (B + 1)} of
#' the \eqn{B} samples drawn. By default the samples are drawn only until
#' the decision at level `alpha` is settled (see Stopping early), at most
#' `nboot`.
#'
#' The samples are drawn and refitted in blocks of 16, each block one task
#' on the current [future][future::plan] plan: in this R session by default,
#' on several R processes with `future::plan("multisession", workers = 2)`,
#' or on other machines with a `cluster` plan. Within a block the samples
#' are shared out among `nthread` threads. A progress bar with an estimate
#' of the time left counts the finished samples.
#'
#' Each bootstrap sample keeps the observed design: bootstrap person i has
#' the covariates and the missing answers of person i of the data. Its class
#' is drawn from its prior under `fit_null` (the class shares, or with
#' covariates the multinomial logit of its covariates), its answers from
#' that class's answer probabilities, and an answer person i did not give is
#' missing in every sample. Both models are refitted as [lca()] fits them
#' (by regression on the covariates, with the missing answers left out of
#' the likelihood). Without covariates and missing answers the samples are
#' simply `nobs` people drawn from the class shares.
#'
#' With frequency weights (`freq` in [lca()]) the samples have as many
#' people as the frequencies add up to, as if every row were repeated
#' `freq` times (rows of frequency 0 not at all); the test is that of the
#' fit to the repeated rows. The samples are drawn as the counts of their
#' answer patterns rather than person by person: each row's people are split
#' among the classes by its class prior, then, class by class, among the
#' answers to its first answered item, each group again by the next item,
#' and so on (each split a multinomial draw, made of binomial ones). A sample
#' has the distribution of one drawn person by person, but its cost follows
#' the rows and the patterns, not the people, so a table of counts of
#' billions of people is tested as fast as one of hundreds; the same seed
#' gives other samples than for the repeated rows.
#'
#' Fits with sampling weights (`weights` in [lca()]) are refused: the
#' parametric bootstrap draws independent, equally weighted people from the
#' fitted model, which is not how a weighted survey sample arises, so its
#' statistics would not have the distribution the test needs. Compare such
#' models by their information criteria ([lca_compare()]) instead.
#'
#' A model with more classes contains the one with fewer, so its maximum
#' log-likelihood is at least as high. When `fit_alt`'s is lower, the
#' statistic is negative and a warning says that `fit_alt` stopped at a
#' lower local maximum; the p-value is then `NA` (print() says why): refit
#' `fit_alt` with more starts (`nrep`) and test again.
#'
#' The statistic is that of the two models' maxima only if both fits
#' converged. When the kept start of either stopped at `maxiter` before its
#' log-likelihood settled, a warning names it (and print() repeats it): the
#' statistic and the p-value may be far off (in one case 1.09 and p = 0.88,
#' against 2.33 once the larger model converged). Refit it with a larger
#' `maxiter` in [lca()] and test again.
#'
#' A refit of a bootstrap sample that stops at `maxiter` is below its
#' maximum, and that sample's statistic is off: too small where the larger
#' model's refit stopped short, too large where the smaller one's did.
#' `boot_unconverged` counts such samples for each model, print() shows the
#' counts, and a warning (class `quillon_warning_boot_unconverged`) says
#' how many there were. The samples stay in the p-value: whether a refit
#' settles depends on the sample (flat likelihoods, as a larger model's
#' fitted to data from a smaller one often has, settle slowest), so leaving
#' them out would draw the reference distribution from selected samples.
#' Test again with a larger `maxiter` (and, without covariates,
#' `accelerate = TRUE`) until the warning goes.
#'
#' @section Refits:
#' Each refit has `nrep[1]` starts: one from the fitted model's estimates
#' (the null model's for the null refit, the alternative's for the
#' alternative refit), the others from random probabilities. By default
#' (`nrep = c(20, 2)`) the start from the estimates runs to convergence (or
#' `maxiter`), the random starts run `short_iter` iterations, and the best
#' of them (`nrep[2] - 1` of them, by log-likelihood) goes on to
#' convergence too; with `accelerate = TRUE` the models without covariates
#' take SQUAREM steps (see [lca()]). The statistic of a sample is the best
#' log-likelihood among the starts that ran their course.
#'
#' Larger models fitted to data from a smaller one often have their
#' maximum at a very small class with answer probabilities near 0 or 1,
#' which few starts find: refits with too little search miss it, the
#' bootstrap statistics come out too small, and so does the p-value. In a
#' simulation (5,000 people, 10 items with 3 answers, 2 against 3 classes)
#' the default refits found a higher maximum than five starts run to 1,000
#' iterations each, as in earlier versions, on 17 of 48 samples and a
#' lower one on 6, in a third of the time (see bench/README.md). Search more (`nrep = c(30, 3)`) when the p-value is
#' near your threshold.
#'
#' The staged refits (the default) leave out work that does not move the
#' statistic: the refits of the smaller model, whose samples are drawn from
#' its own estimates, get the start from them and at most 4 random ones
#' (all 20 starts reached the same maximum in the benchmarks; a refit that
#' missed it would make the statistic larger and the test conservative).
#' The refits of the larger model keep all their starts. With
#' `accelerate = TRUE` a SQUAREM step whose extrapolation leaves the
#' probabilities' range, or loses log-likelihood, steps back towards the
#' plain EM step instead of falling back to it: the larger model's refits,
#' heading for probabilities of 0 and 1, otherwise crawl on plain EM steps
#' and often stop at `maxiter` below the maximum they are climbing to; with
#' the step back they take a fifth fewer steps (see bench/README.md) and
#' reach other maxima on some samples, higher ones more often than lower.
#' `careful = TRUE` gives the smaller model's refits all `nrep[1]` starts
#' too, and both models' refits the SQUAREM steps of earlier versions, the
#' refits of earlier versions. Stopping the larger model's starts early does not pay
#' here: its refits cross plateaus where the gains shrink as if converging
#' and then grow again, so rules that stop a start once its extrapolated
#' gains look negligible, or once it seems unable to catch the best start,
#' moved bootstrap statistics by units for a few per cent of the time (see
#' bench/README.md).
#'
#' With every start run to convergence (`nrep` one number, or two equal
#' ones) and `accelerate = FALSE`, the refits and the draws are those of
#' earlier versions (starting probabilities before the sample): the same
#' seed gives the same statistics as there.
#'
#' @section Seeds:
#' The result depends on `seed` only, not on the plan, the number of its
#' workers or `nthread`. The rule: R's generator (Mersenne-Twister,
#' Inversion, Rejection) is seeded with `seed`, and
#' `sample.int(.Machine$integer.max, nblock, replace = TRUE)` gives one seed
#' per block of 16 samples, in order; every sample of a block has its own
#' generator, seeded from the block's seed, for its draw, its starting
#' probabilities and its refits (in that order; with the settings of
#' earlier versions, see Refits, the starting probabilities come first). A
#' sample therefore does not depend on `nrep`, `short_iter` or
#' `accelerate`. So the first `nboot` samples are the same for any larger
#' `nboot` too. With `seed = NULL` the seed is drawn from R's generator
#' first, so [set.seed()] reproduces the test.
#'
#' @section Stopping early:
#' With `sequential = TRUE` (the default) the blocks of 16 samples are drawn
#' one after another until the decision at level `alpha` is settled. After
#' each block, with \eqn{S} of the \eqn{n} samples drawn so far at or above
#' the observed statistic, the test stops as not significant once \eqn{S}
#' reaches an upper boundary \eqn{U_n}, and as significant once it falls to
#' a lower boundary \eqn{L_n}. The boundaries are those of Gandy (2009),
#' looked at after each block: computed for a p-value of exactly `alpha`,
#' each is the most extreme count whose probability of being reached
#' without an earlier stop, added to that of the earlier stops on its side,
#' stays within the risk spent by then, `risk` \eqn{\cdot n / (n + 1000)}.
#' Whatever the p-value \eqn{p} that infinitely many samples would give,
#' the chance that the test stops on the other side of `alpha` than \eqn{p}
#' (the resampling risk) is then at most `risk`. When neither boundary is
#' reached, all `nboot` samples are drawn and the test is the full one.
#'
#' The boundaries depend on `alpha`, `risk` and the block sizes only, so the
#' test stops after the same block on any plan and number of threads (a
#' plan with several workers draws as many blocks at a time and drops those
#' after the stop), and the samples drawn are the first of those
#' `sequential = FALSE` draws with the same seed. `p_value` is computed as
#' above from the samples drawn, on the side of `alpha` the test decided;
#' `p_interval` is the Clopper-Pearson interval of \eqn{p} with `risk` in
#' each tail (99.8 \% by default), which after a stop lies wholly on that
#' side. It treats the number drawn as fixed: read it as the Monte Carlo
#' error of the p-value, not as an exact confidence interval.
#'
#' A p-value far above `alpha` settles fast (at `alpha = 0.05` and the
#' default `risk`, 7 of the first 16 samples at or above the statistic stop
#' the test). A significant one needs more: with no sample at or above the
#' statistic, 176 at `alpha = 0.05`, so with the default `nboot = 100` a significant test draws all
#' its samples; give a larger `nboot` (say 1000) to let it stop when the
#' decision is settled. Besag and Clifford (1991) stop once a fixed number
#' of samples reached the statistic, which gives an exact p-value but stops
#' early only far above `alpha`, and says nothing of the chance of a wrong
#' decision; the rule here bounds that chance on both sides. With
#' `sequential = FALSE` all `nboot` samples are drawn, and the samples,
#' statistics and p-value are those of earlier versions.
#'
#' @section Failures:
#' If a block fails, or the worker process running it dies, `lca_blrt()`
#' stops with an error that names the samples concerned; it never returns a
#' p-value computed from fewer samples than the test drew.
#'
#' @references
#' Besag, J. and Clifford, P. (1991). Sequential Monte Carlo p-values.
#' *Biometrika*, 78(2), 301--304.
#'
#' Gandy, A. (2009). Sequential implementation of Monte Carlo tests with
#' uniformly bounded resampling risk. *Journal of the American Statistical
#' Association*, 104(488), 1504--1511.
#'
#' @param fit_null,fit_alt fits returned by [lca()] to the same answers,
#'   covariates and frequency weights, `fit_alt` with more classes.
#' @param nboot number of bootstrap samples; with `sequential = TRUE`, the
#'   most that are drawn.
#' @param nrep starts of each refit, the one from the fitted estimates
#'   included: one number (every start runs to convergence) or two, as in
#'   [lca()]: `c(starts, continued)`, where all random starts run
#'   `short_iter` iterations and the start from the estimates with the
#'   `continued - 1` best random ones go on (see Refits). Give the refits at
#'   least as many starts as the two fits had: with fewer, a refit of the
#'   larger model misses its maximum more often than the fit of the data
#'   did, the bootstrap statistics come out too small and the test rejects
#'   too often (in a simulation with a covariate, 8.7 \% at the 5 \% level
#'   with 2 starts for refits of fits made with 4, and 6.3 \% with 4).
#' @param maxiter,tol iteration limit and tolerance (on the absolute increase
#'   of the log-likelihood) of each refit.
#' @param nthread threads for each block of samples. By default all cores
#'   when the plan runs one block at a time, and one thread per block when
#'   it runs several.
#' @param seed a single whole number, or `NULL` to draw one from R's
#'   generator.
#' @param progress whether to show a progress bar; by default in an
#'   interactive session only (set `options(quillon.progress = FALSE)` to
#'   turn it off everywhere).
#' @param short_iter with two numbers in `nrep`, the iterations every random
#'   start runs before the best go on, a whole number from 1 to 1e6.
#' @param accelerate whether the refits of models without covariates take
#'   SQUAREM steps (see [lca()]); the models with covariates are refitted by
#'   plain EM either way.
#' @param control the settings of the refits, from [lca_control()]:
#'   `nrep`, `maxiter`, `tol`, `short_iter`, `nthread` and `accelerate`.
#'   The arguments of these names given explicitly win over its settings
#'   (see [lca_control()]).
#' @param careful whether the smaller model's staged refits get all
#'   `nrep[1]` starts, as the larger model's do, instead of the start from
#'   its estimates and at most 4 random ones, and SQUAREM steps without
#'   the step back from a poor extrapolation (see Refits).
#' @param sequential whether to stop drawing samples once the decision at
#'   level `alpha` is settled (see Stopping early), or to draw all `nboot`.
#' @param alpha the level the decision is taken at, above 0 and at most
#'   0.5.
#' @param risk the largest chance that stopping early decides otherwise
#'   than infinitely many samples would, above 0 and at most 0.05; each
#'   tail of the p-value's interval holds as much.
#' @param x an object returned by `lca_blrt()`.
#' @param digits number of significant digits.
#' @param ... further graphical arguments for [hist()] (in `plot()`), not
#'   used in `print()`.
#' @return An object of class `"lca_blrt"`: a list with `statistic` (the
#'   observed statistic), `p_value` (`NA` when the statistic is negative),
#'   `boot` (the bootstrap statistics), `nclass` (of the two models), `seed`,
#'   `control` (the settings of the refits: `nrep`, `nlong`, `short_iter`,
#'   `accelerate`, `maxiter`, `tol`, `careful`), `note` (why there is no p-value, or
#'   `NULL`), `unconverged` (the names of the supplied fits that stopped
#'   at `maxiter`, if any) and `boot_unconverged` (how many bootstrap
#'   samples' refits of the `null` and the `alt` model stopped at
#'   `maxiter`), `nboot` (the most samples asked for; `length(boot)` were
#'   drawn), `p_interval` (`lower` and `upper` end of the p-value's
#'   interval, `NA` without a p-value) and `sequential` (`on`, `alpha`,
#'   `risk`, and the `decision`: `"significant"` or `"not significant"` when
#'   the test stopped early, `NA` when it drew all `nboot`). `plot()` draws a histogram of
#'   the bootstrap statistics with the observed value marked.
#' @examples
#' fit1 <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 1,
#'             seed = 1, nthread = 1, se = FALSE)
#' fit2 <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'             seed = 1, nthread = 1, se = FALSE)
#' test <- lca_blrt(fit1, fit2, nboot = 20, nrep = c(4, 2), seed = 1,
#'                  nthread = 1)
#' test
#' plot(test)
#' @export
lca_blrt <- function(fit_null, fit_alt, nboot = 100, nrep = c(20, 2),
                     maxiter = 1000, tol = 1e-10, nthread = NULL,
                     seed = NULL,
                     progress = getOption("quillon.progress", interactive()),
                     short_iter = 20, accelerate = TRUE,
                     sequential = TRUE, alpha = 0.05, risk = 0.001,
                     control = NULL, careful = FALSE) {
  # Multilevel fits have a test of their own (R/lca-multilevel-blrt.R).
  if (inherits(fit_null, "lca_multilevel") || inherits(fit_alt, "lca_multilevel")) {
    return(multilevel_blrt(fit_null, fit_alt, nboot, nrep, maxiter, tol,
                           nthread, seed))
  }
  # Fits with continuous or count items are refitted by the native fit of
  # lca() (R/lca-mixed-post.R); the rest of the test is the same for both.
  continuous <- (inherits(fit_null, "lca") && is_continuous_fit(fit_null)) ||
    (inherits(fit_alt, "lca") && is_continuous_fit(fit_alt))
  check_blrt_pair(fit_null, fit_alt)
  fits <- list(fit_null = fit_null, fit_alt = fit_alt)
  unconverged <- blrt_unconverged(fits)
  nboot <- check_whole(nboot, "nboot", min = 1, max = 1e7)
  # The refits' settings: the arguments given explicitly, over those of
  # `control`, over the defaults (see lca_control()).
  settings <- given_settings(control, environment())
  stages <- check_nrep(setting_or(settings$nrep, nrep))
  short_iter <- setting_or(settings$short_iter, short_iter)
  accelerate <- setting_or(settings$accelerate, accelerate)
  maxiter <- setting_or(settings$maxiter, maxiter)
  tol <- setting_or(settings$tol, tol)
  check_flag(sequential, "sequential")
  check_flag(careful, "careful")
  alpha <- check_share(alpha, "alpha", max = 0.5)
  risk <- check_share(risk, "risk", max = 0.05)
  nthread <- resolve_task_nthread(settings$nthread)
  seed <- resolve_seed(seed)
  progress <- resolve_progress(progress)
  # The mixed refits never shorten SQUAREM's steps: they are `careful`.
  control <- list(nrep = stages[[1L]],
                  nlong = if (stages[[2L]] > 0L) stages[[2L]] else stages[[1L]],
                  short_iter = short_iter, accelerate = accelerate,
                  maxiter = maxiter, tol = tol,
                  careful = careful || continuous)

  run_block <- if (continuous) {
    mixed_block_runner(fit_null, fit_alt$nclass,
                       mixed_refit_settings(stages, control, nthread))
  } else {
    blrt_block_runner(fit_null, fit_alt, control, nthread)
  }
  blrt_result(fit_null, fit_alt, run_block, nboot, seed, control,
              unconverged, sequential, alpha, risk, progress, accelerate)
}

# The test of the fits `fit_null` and `fit_alt` from the samples that
# `run_block` draws and refits block by block (all `nboot`, or until the
# sequential rule decides): the statistic, its p-value and interval, and
# what the refits say about their convergence, as an "lca_blrt" object.
blrt_result <- function(fit_null, fit_alt, run_block, nboot, seed, control,
                        unconverged, sequential, alpha, risk, progress,
                        accelerate) {
  statistic <- 2 * (fit_alt$loglik - fit_null$loglik)
  describe_block <- function(block) {
    sprintf("bootstrap samples %.0f to %.0f", block$first,
            block$first + block$size - 1)
  }
  blocks <- bootstrap_blocks(nboot, seed)
  decision <- NA_character_
  if (sequential) {
    drawn <- blrt_sequential_blocks(blocks, run_block, describe_block,
                                    statistic, alpha, risk, progress)
    decision <- drawn$decision
    blocks <- drawn$blocks
  } else {
    blocks <- run_tasks(blocks, run_block, describe_block,
                        progress = progress)
  }
  boot <- unlist(lapply(blocks, as.vector))
  boot_unconverged <- blrt_boot_unconverged(
    unlist(lapply(blocks, attr, "unconverged")), length(boot),
    control$maxiter, accelerate)
  note <- NULL
  # A model with more classes contains the smaller one, so its maximum is at
  # least as high; below it (beyond the convergence spread), its fit stopped
  # at a lower local maximum, and the share of samples above a negative
  # statistic (nearly all) is no p-value.
  if (fit_alt$loglik < fit_null$loglik -
      1e-6 * max(1, abs(fit_null$loglik))) {
    loglik_alt <- format(fit_alt$loglik, digits = 10)
    loglik_null <- format(fit_null$loglik, digits = 10)
    warn_quillon("The log-likelihood of {.arg fit_alt} ({loglik_alt}, {fit_alt$nclass} classes) is below that of {.arg fit_null} ({loglik_null}, {fit_null$nclass} classes), so the statistic is negative: {.arg fit_alt} did not reach its maximum, and no p-value is given. Refit it with more starts ({.arg nrep}) and test again.",
                 kind = "convergence")
    note <- "no p-value: the statistic is negative, fit_alt did not reach its maximum; refit it with more starts (nrep)"
  }
  exceed <- sum(boot >= statistic)
  p_value <- if (is.null(note)) {
    (1 + exceed) / (length(boot) + 1)
  } else {
    NA_real_
  }
  p_interval <- if (is.null(note)) {
    sequential_interval(exceed, length(boot), risk)
  } else {
    # Without a p-value there is no decision either, whatever made the
    # sampling stop.
    decision <- NA_character_
    c(lower = NA_real_, upper = NA_real_)
  }
  structure(list(statistic = statistic, p_value = p_value, boot = boot,
                 nclass = c(null = fit_null$nclass, alt = fit_alt$nclass),
                 seed = seed, control = control, note = note,
                 unconverged = unconverged,
                 boot_unconverged = boot_unconverged,
                 nboot = nboot, p_interval = p_interval,
                 sequential = list(on = sequential, alpha = alpha,
                                   risk = risk, decision = decision)),
            class = "lca_blrt")
}

# The blocks of a sequential test, drawn until the stopping rule decides
# (see R/blrt-sequential.R) or all are drawn. A plan with several workers
# gets as many blocks at a time; the rule looks at them in block order and
# drops those after the block where it decides, so the samples kept, and
# the result, are those of one block at a time on any plan.
blrt_sequential_blocks <- function(blocks, run_block, describe_block,
                                   statistic, alpha, risk, progress) {
  width <- future::nbrOfWorkers()
  width <- if (is.finite(width)) max(1L, as.integer(width)) else 8L
  run <- function() {
    tick <- if (progress) progressr::progressor(steps = length(blocks)) else NULL
    rule <- sequential_rule(alpha, risk)
    exceed <- 0
    done <- list()
    decision <- NA_character_
    ticked <- 0L
    while (length(done) < length(blocks) && is.na(decision)) {
      next_blocks <- blocks[seq(length(done) + 1L,
                                min(length(blocks), length(done) + width))]
      results <- run_tasks(next_blocks, run_block, describe_block)
      for (result in results) {
        done <- c(done, list(result))
        rule <- sequential_advance(rule, length(result))
        exceed <- exceed + sum(as.vector(result) >= statistic)
        decision <- sequential_decision(rule, exceed)
        if (!is.na(decision)) {
          break
        }
      }
      if (!is.null(tick)) {
        # A decision fills the bar: the blocks left are not needed.
        tick(amount = if (is.na(decision)) length(results) else
          length(blocks) - ticked)
        ticked <- ticked + length(results)
      }
    }
    list(blocks = done, decision = decision)
  }
  if (!progress) {
    return(run())
  }
  progressr::with_progress(run(), handlers = progressr::handler_cli(),
                           enable = TRUE)
}

# The supplied fits whose kept start stopped at `maxiter` before the
# log-likelihood settled: their statistic is not that of the models' maxima
# (one measured case: 1.09 at maxiter, 2.33 once converged), so the p-value
# is not the test's. Warns once naming them; returns their argument names.
blrt_unconverged <- function(fits) {
  unconverged <- names(fits)[vapply(fits, function(fit) {
    identical(fit$converged, FALSE)
  }, logical(1))]
  if (length(unconverged) > 0L) {
    iterations <- vapply(fits[unconverged], function(fit) {
      format(fit$control$maxiter)
    }, character(1))
    stopped <- paste0("{.arg ", unconverged, "} (", iterations, ")")
    stopped <- paste(stopped, collapse = " and ")
    warn_quillon(paste0("The kept start of ", stopped, " stopped at {.arg maxiter} before its log-likelihood settled, so the statistic is not that of the models' maxima and the p-value may be far off. Refit with a larger {.arg maxiter} in {.fn lca} and test again."),
                 kind = "convergence")
  }
  unconverged
}

# How many bootstrap samples' null and alternative refits kept a start that
# stopped at `maxiter`, from the native routines' codes (1 null, 2
# alternative, 3 both). Such a refit is below its maximum: an alternative
# one makes its statistic too small, a null one too large. The samples stay
# in the p-value: whether a refit settles depends on the sample (flat
# likelihoods settle slowest), so leaving them out would draw the reference
# distribution from a selected set of samples, and the p-value would rest on
# fewer samples than asked for. Warns instead, once, with the counts.
blrt_boot_unconverged <- function(codes, nboot, maxiter, accelerate = TRUE) {
  codes <- as.integer(codes)
  counts <- c(null = sum(bitwAnd(codes, 1L) != 0L),
              alt = sum(bitwAnd(codes, 2L) != 0L))
  if (any(counts > 0L)) {
    which <- paste(c(sprintf("the smaller model's refit in %d", counts[["null"]]),
                     sprintf("the larger model's refit in %d", counts[["alt"]]))[counts > 0L],
                   collapse = " and ")
    hint <- if (accelerate) "" else
      " (and, for models without covariates, `accelerate = TRUE`)"
    warn_quillon("In {which} of the {nboot} bootstrap samples, the kept start stopped at {.arg maxiter} ({format(maxiter)}) before its log-likelihood settled, so those samples' statistics are off (too small where the larger model stopped short, too large where the smaller one did) and the bootstrap distribution and p-value may be too. Test again with a larger {.arg maxiter}{hint}.",
                 kind = "convergence", class = "quillon_warning_boot_unconverged")
  }
  counts
}

# The task of one block of samples; it carries only the two models, the
# data the samples keep and the settings to a worker. The samples come from
# the class shares where every person is alike (complete answers, no
# covariates), as counts of patterns for a table of counts (so that a
# sample's cost follows the rows, not the people), and otherwise person by
# person, each keeping its covariates, missing answers and class prior under
# the null model. The refits run in one stage (every start to the end, as
# earlier versions did) for one number in `nrep` without acceleration, in
# the stages of `nlong` and `short_iter` otherwise, where unless `careful`
# the refit rules apply (see blrt_refit_rules).
blrt_block_runner <- function(fit_null, fit_alt, control, nthread) {
  is_staged <- control$nlong < control$nrep || control$accelerate
  design <- fit_null$design
  is_counts <- identical(fit_null$weights$type, "freq")
  sampler <- if (is_counts) {
    "counts"
  } else if (!fit_null$has_covariates && !any(design_responses(design) == 0L)) {
    "plain"
  } else {
    "design"
  }
  data <- native_data(design, covariates = fit_null$has_covariates,
                      weights = if (is_counts) fit_null$weights$w)
  if (fit_null$has_covariates && !is.null(design$scaling)) {
    data$features <- scale_features(data$features, design$scaling)
  }
  models <- list(prior_null = unname(if (sampler == "plain") fit_null$share
                                     else fit_null$prior),
                 probs_null = probs_vector(fit_null$probs),
                 probs_alt = probs_vector(fit_alt$probs))
  options <- list(sampler = sampler, nrep = control$nrep, maxiter = control$maxiter,
                  tol = control$tol, nthread = nthread,
                  accelerate = control$accelerate)
  if (!isTRUE(control$careful)) {
    options <- c(options, blrt_refit_rules(control$nrep))
  }
  staging <- if (is_staged) {
    list(nlong = control$nlong, short_iter = control$short_iter)
  }
  function(block) {
    native_bootstrap_test(data, models,
                          c(options, list(nboot = block$size, seed = block$seed)),
                          staging)
  }
}

# The refit rules of the native routine (RefitRules) for staged refits
# that are not `careful`: the smaller model's refits, of samples drawn from
# its own estimates, take the start from them and at most 4 random ones,
# and the SQUAREM steps of every refit step back from an extrapolation that
# leaves the probabilities' range or loses log-likelihood (backtrack)
# instead of falling back to plain EM, which the larger model's refits,
# heading for probabilities of 0 and 1, otherwise do for hundreds of steps.
# The routine can also stop starts whose extrapolated remaining gain is
# below `settle`, and abandon continued starts that seem unable to reach
# the best before them; neither is used. On over-fitted refits a start on a
# plateau looks settled, or hopeless, and climbs on later: settle = 1e-4
# (even 1e-6) moved bootstrap statistics by up to 7, abandoning by up to
# 1.6, and the larger model's steps fell by 8 % and 1 % (bench/README.md).
blrt_refit_rules <- function(nrep) {
  list(null_nrep = min(nrep, 5L), backtrack = TRUE)
}

# Samples per block: fixed, so that the samples do not depend on the plan.
bootstrap_block_size <- 16

# The blocks of `nboot` samples: the first sample of each, its size, and the
# seed of its native call.
bootstrap_blocks <- function(nboot, seed) {
  n_block <- ceiling(nboot / bootstrap_block_size)
  seeds <- with_seed(seed, sample.int(max_seed, n_block, replace = TRUE))
  first <- (seq_len(n_block) - 1) * bootstrap_block_size + 1
  size <- pmin(bootstrap_block_size, nboot - first + 1)
  Map(function(first, size, seed) list(first = first, size = size, seed = seed),
      first, size, seeds)
}

#' @rdname lca_blrt
#' @export
print.lca_blrt <- function(x, digits = 3, ...) {
  cat(sprintf("Bootstrap likelihood ratio test: %d against %d classes\n",
              x$nclass[["null"]], x$nclass[["alt"]]))
  p_value <- if (is.na(x$p_value)) "NA" else format(x$p_value, digits = digits)
  drawn <- length(x$boot)
  samples <- if (isTRUE(x$sequential$on) && drawn < x$nboot) {
    sprintf("%d of at most %.0f samples", drawn, x$nboot)
  } else {
    sprintf("%d samples", drawn)
  }
  cat(sprintf("Statistic %s, bootstrap p-value %s (%s)\n",
              format(x$statistic, digits = digits + 2), p_value, samples))
  if (!is.null(x$note)) {
    cat(sprintf("Note: %s.\n", x$note))
  }
  if (length(x$unconverged) > 0L) {
    cat(sprintf("Note: %s stopped at maxiter before converging; refit with a larger maxiter.\n",
                paste(x$unconverged, collapse = " and ")))
  }
  if (!is.null(x$p_interval) && !anyNA(x$p_interval)) {
    level <- format(100 * (1 - 2 * x$sequential$risk))
    cat(sprintf("%s %% interval of the p-value: %s to %s", level,
                format(x$p_interval[["lower"]], digits = digits),
                format(x$p_interval[["upper"]], digits = digits)))
    decision <- x$sequential$decision
    if (isTRUE(x$sequential$on) && !is.na(decision)) {
      cat(sprintf("; %s at the %s %% level, stopped once that was settled",
                  decision, format(100 * x$sequential$alpha)))
    }
    cat("\n")
  }
  stopped <- x$boot_unconverged
  if (!is.null(stopped) && any(stopped > 0L)) {
    cat(sprintf("Note: refits that stopped at maxiter in the bootstrap samples: %d of the %d-class model, %d of the %d-class model; the p-value may be off, test again with a larger maxiter.\n",
                stopped[["null"]], x$nclass[["null"]], stopped[["alt"]],
                x$nclass[["alt"]]))
  }
  invisible(x)
}

#' @rdname lca_blrt
#' @export
plot.lca_blrt <- function(x, ...) {
  range <- range(c(x$boot, x$statistic), finite = TRUE)
  graphics::hist(x$boot, xlim = range, col = "grey85", border = "white",
                 main = sprintf("Bootstrap LRT: %d vs %d classes",
                                x$nclass[["null"]], x$nclass[["alt"]]),
                 xlab = "Likelihood ratio statistic", ...)
  graphics::abline(v = x$statistic, col = "firebrick", lwd = 2)
  graphics::legend("topright", bty = "n", lwd = 2, col = "firebrick",
                   legend = sprintf("observed %s (p = %s)",
                                    format(x$statistic, digits = 4),
                                    if (is.na(x$p_value)) "NA"
                                    else format(x$p_value, digits = 3)))
  invisible(x)
}

# Refuses two fits that the bootstrap test cannot compare: not lca fits, a
# partial fit, sampling weights, other answers (or continuous and count
# values and their structure), covariates or frequency weights, or a
# larger model without more classes.
check_blrt_pair <- function(fit_null, fit_alt) {
  check_fit(fit_null, "fit_null")
  check_fit(fit_alt, "fit_alt")
  refuse_partial(fit_null, "{.fn lca_blrt} does not take")
  refuse_partial(fit_alt, "{.fn lca_blrt} does not take")
  fits <- list(fit_null = fit_null, fit_alt = fit_alt)
  for (arg in names(fits)) {
    if (identical(fits[[arg]]$weights$type, "sampling")) {
      abort_input("{.arg {arg}} was fitted with sampling weights ({.arg weights}), but the bootstrap likelihood ratio test draws its samples as independent, equally weighted people from the fitted model, which a weighted survey sample is not: there is no bootstrap p-value for it. Compare the models by their information criteria ({.fn lca_compare}) instead.")
    }
  }
  if (is_continuous_fit(fit_null) || is_continuous_fit(fit_alt)) {
    check_same_mixed(fit_null, fit_alt)
  }
  check_same_answers(list(fit_null, fit_alt), c("fit_null", "fit_alt"))
  if (!identical(unname(fit_null$design$features),
                 unname(fit_alt$design$features))) {
    abort_input("{.arg fit_null} and {.arg fit_alt} must have the same covariates: the test compares numbers of classes, not covariates (see {.fn anova.lca} for that).")
  }
  if (!identical(fit_null$weights$w, fit_alt$weights$w)) {
    abort_input("{.arg fit_null} and {.arg fit_alt} must be fitted with the same frequency weights ({.arg freq}).")
  }
  if (fit_null$nclass >= fit_alt$nclass) {
    abort_input("{.arg fit_alt} must have more classes than {.arg fit_null} ({fit_null$nclass}), not {fit_alt$nclass}.")
  }
  invisible()
}
