# When to stop drawing bootstrap samples: the stopping boundaries of a
# sequential Monte Carlo test with bounded resampling risk, looked at only
# after whole blocks of samples, and the interval of the p-value.
#
# S_n, the number of the first n bootstrap statistics at least as large as
# the observed one, is binomial with the p-value p that infinitely many
# samples would give. After each block the test stops with "not
# significant" once S_n >= U_n and with "significant" once S_n <= L_n. The
# boundaries are those of Gandy (2009), computed under p = alpha, where
# wrong decisions are most likely: U_n is the smallest count whose
# probability of being reached without an earlier stop, together with the
# probability of the upper stops before n, stays within the spent risk
# eps_n = risk * n / (n + 1000); L_n is the largest count of the same kind
# on the lower side. Both tails are probabilities of paths of S under
# p = alpha, which grow with p above and shrink below it, so for any p the
# chance of the decision that the exact p-value would not give is at most
# `risk` (the rule is Gandy's with checks at block ends only; the argument
# holds for any fixed set of check points). They depend on alpha, risk and
# the block sizes only, never on the samples or the threads, so a test stops
# after the same block on any plan.

# The state before any sample: the sub-density of S_n on paths not yet
# stopped, kept on the counts first + 0, 1, ... (zero outside), and the risk
# spent on each side.
sequential_rule <- function(alpha, risk) {
  list(alpha = alpha, risk = risk, n = 0, first = 0, density = 1,
       spent_upper = 0, spent_lower = 0, upper = NA_real_, lower = NA_real_)
}

# The rule after `size` more samples: the boundaries at the new n.
sequential_advance <- function(rule, size) {
  step <- stats::dbinom(0:size, size, rule$alpha)
  density <- numeric(length(rule$density) + size)
  for (j in 0:size) {
    at <- seq_along(rule$density) + j
    density[at] <- density[at] + rule$density * step[[j + 1L]]
  }
  n <- rule$n + size
  counts <- rule$first + seq_along(density) - 1
  spend <- rule$risk * n / (n + 1000)
  above <- rev(cumsum(rev(density)))
  below <- cumsum(density)
  # The upper boundary: the smallest count whose tail fits the budget; past
  # the last possible count the tail is 0, which always fits.
  fits_upper <- above + rule$spent_upper <= spend
  upper_index <- if (any(fits_upper)) which(fits_upper)[1L] else length(density) + 1L
  # The lower boundary: the largest count whose tail fits (none: -1).
  fits_lower <- below + rule$spent_lower <= spend
  lower_index <- if (any(fits_lower)) max(which(fits_lower)) else 0L
  if (upper_index <= length(density)) {
    rule$spent_upper <- rule$spent_upper + above[[upper_index]]
  }
  if (lower_index >= 1L) {
    rule$spent_lower <- rule$spent_lower + below[[lower_index]]
  }
  rule$upper <- rule$first + upper_index - 1
  rule$lower <- rule$first + lower_index - 1
  # Paths that stopped carry no further; keep the counts in between.
  keep <- seq_len(length(density))
  keep <- keep[keep > lower_index & keep < upper_index]
  rule$density <- if (length(keep) > 0L) density[keep] else 0
  rule$first <- if (length(keep) > 0L) counts[[keep[[1L]]]] else 0
  rule$n <- n
  rule
}

# The decision for `exceed` of the rule's n samples at or above the
# observed statistic: "significant", "not significant", or NA (go on).
sequential_decision <- function(rule, exceed) {
  if (exceed >= rule$upper) {
    return("not significant")
  }
  if (exceed <= rule$lower) {
    return("significant")
  }
  NA_character_
}

# The Clopper-Pearson interval of the p-value from `exceed` of `n` samples,
# with `risk` in each tail. At a stop, the probability under p = alpha of a
# count as extreme as the one seen is at most the risk spent (the paths that
# reach it either stop there or stopped before on the same side), so the
# interval lies on the side of alpha the decision took.
sequential_interval <- function(exceed, n, risk) {
  c(lower = if (exceed == 0) 0 else stats::qbeta(risk, exceed, n - exceed + 1),
    upper = if (exceed == n) 1 else stats::qbeta(1 - risk, exceed + 1, n - exceed))
}

# A level or a risk: a single number above 0 and below `max` (or equal).
check_share <- function(x, arg, max) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0 ||
      x > max) {
    refuse(arg, sprintf("a single number above 0 and at most %s", format(max)), x)
  }
  x
}
