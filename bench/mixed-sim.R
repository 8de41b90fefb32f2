# Simulated mixed data for bench/mixed-peer.R and bench/mixed-recovery.R:
# 3 classes (shares 0.5, 0.3, 0.2), three categorical items with answers
# 1 to 3 (c1..c3), two normal items (y1, y2) with a variance per class, and
# one Poisson item (n1). `separation` "well" or "weak" sets how far apart
# the classes lie. Sourced, not run.
mixed_truth <- function(separation = c("well", "weak")) {
  separation <- match.arg(separation)
  well <- separation == "well"
  p_hi <- if (well) c(0.8, 0.1, 0.1) else c(0.5, 0.25, 0.25)
  probs <- rbind(p_hi, p_hi[c(2, 1, 3)], p_hi[c(3, 2, 1)])
  dimnames(probs) <- NULL
  step <- if (well) 2.5 else 1
  list(
    share = c(0.5, 0.3, 0.2),
    probs = list(c1 = probs, c2 = probs[c(2, 3, 1), ], c3 = probs[c(3, 1, 2), ]),
    means = cbind(y1 = c(0, step, 2 * step), y2 = c(0, -step, step)),
    variances = cbind(y1 = c(1, 1.5, 0.75), y2 = c(1, 0.75, 1.5)),
    rates = cbind(n1 = if (well) c(1, 4, 9) else c(2, 3, 4.5))
  )
}

mixed_data <- function(n, truth) {
  k <- length(truth$share)
  z <- sample.int(k, n, replace = TRUE, prob = truth$share)
  d <- data.frame(row.names = seq_len(n))
  for (item in names(truth$probs)) {
    p <- truth$probs[[item]]
    d[[item]] <- vapply(z, function(cl) sample.int(ncol(p), 1, prob = p[cl, ]), 1L)
  }
  for (item in colnames(truth$means)) {
    d[[item]] <- stats::rnorm(n, truth$means[z, item], sqrt(truth$variances[z, item]))
  }
  for (item in colnames(truth$rates)) {
    d[[item]] <- stats::rpois(n, truth$rates[z, item])
  }
  attr(d, "class_true") <- z
  d
}

# The log-likelihood of the mixed model at the given parameters, in plain R
# from the densities: share (k), probs (per item a k x answers matrix),
# means and variances (k x normal items), rates (k x count items).
mixed_loglik <- function(d, share, probs, means, variances, rates) {
  k <- length(share)
  per_class <- vapply(seq_len(k), function(cl) {
    lp <- rep(log(share[cl]), nrow(d))
    for (item in names(probs)) lp <- lp + log(probs[[item]][cl, d[[item]]])
    for (item in colnames(means)) {
      lp <- lp + stats::dnorm(d[[item]], means[cl, item], sqrt(variances[cl, item]), log = TRUE)
    }
    for (item in colnames(rates)) lp <- lp + stats::dpois(d[[item]], rates[cl, item], log = TRUE)
    lp
  }, numeric(nrow(d)))
  m <- apply(per_class, 1, max)
  sum(m + log(rowSums(exp(per_class - m))))
}
