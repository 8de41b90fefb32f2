# Fits shared by the tests of tidiers, plots and class order: the
# role-conflict data with two classes, and a three-class regression on
# simulated answers (six three-answer items, one covariate).

stouffer_fit <- function(nclass = 2, se = TRUE) {
  lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = nclass,
      seed = 1, nthread = 1, nrep = 5, se = se)
}

regression_answers <- function(n = 600) {
  set.seed(11)
  x <- rnorm(n)
  eta <- cbind(0, 0.5 + 1.2 * x, -0.4 - 0.8 * x)
  prior <- exp(eta) / rowSums(exp(eta))
  class <- apply(prior, 1, function(p) sample(3, 1, prob = p))
  profiles <- list(c(0.8, 0.15, 0.05), c(0.1, 0.8, 0.1), c(0.05, 0.15, 0.8))
  items <- lapply(1:6, function(j) {
    vapply(class, function(k) {
      p <- profiles[[(k + j) %% 3 + 1]]
      sample(c("low", "mid", "high"), 1, prob = p)
    }, "")
  })
  names(items) <- paste0("Q", 1:6)
  data.frame(items, x = x, stringsAsFactors = FALSE)
}

regression_fit <- function() {
  lca(cbind(Q1, Q2, Q3, Q4, Q5, Q6) ~ x, data = regression_answers(),
      nclass = 3, seed = 3, nthread = 1, nrep = 5)
}
