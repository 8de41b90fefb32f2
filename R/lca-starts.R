# Starting values of a fit: the random starting probabilities of every
# repetition, a start the user gives, the numbers of starts (one stage,
# two stages or the batched default) and which starts reached the best
# log-likelihood.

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

# The starts stage of lca(): the starting probabilities of all `nrep`
# repetitions in the fitter's layout, drawn from R's generator seeded with
# `seed` (one drawn from the caller's generator when NULL), the first
# repetition's replaced by `start` when given. Returns `probs`, the `seed`
# used and `start` as one block of the fitter's layout (NULL without one),
# which the class order follows.
lca_starts <- function(design, nclass, nrep, start = NULL, seed = NULL) {
  start <- start_probs(start, design, nclass)
  seed <- resolve_seed(seed)
  probs <- with_seed(seed, random_probs(design$n_outcomes, nclass, nrep))
  if (!is.null(start)) {
    probs[seq_along(start)] <- start
  }
  list(probs = probs, seed = seed, start = start)
}
