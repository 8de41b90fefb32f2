# Every fit kind, with standard errors, goodness of fit and a bootstrap
# test, saved or compared with identical(): a refactor of the native core
# must leave every result unchanged to the bit for the same seed.
#
#   Rscript bench/identical.R save FILE      # results of the installed package
#   Rscript bench/identical.R compare FILE   # the installed package against FILE
library(Quillon)

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L || !args[1] %in% c("save", "compare")) {
  stop("usage: Rscript bench/identical.R save|compare FILE", call. = FALSE)
}

# Three classes, five items of two to four answers, two covariates; about
# one answer in twelve missing in the data of the missing-answer kinds.
set.seed(7)
n <- 600
x1 <- rnorm(n)
x2 <- runif(n)
eta <- cbind(0, 0.4 + 0.8 * x1, -0.3 + 1.2 * x2)
class <- apply(exp(eta) / rowSums(exp(eta)), 1, function(p) sample(3, 1, prob = p))
n_levels <- c(2, 3, 4, 3, 2)
items <- as.data.frame(lapply(seq_along(n_levels), function(j) {
  m <- n_levels[j]
  p <- t(vapply(1:3, function(k) {
    w <- (seq_len(m) + k * j) %% m + 1
    w / sum(w)
  }, numeric(m)))
  factor(vapply(class, function(k) sample(m, 1, prob = p[k, ]), 0L))
}))
names(items) <- paste0("Q", seq_along(n_levels))
complete <- cbind(items, x1 = x1, x2 = x2)
missing <- complete
for (j in names(items)) {
  missing[[j]][runif(n) < 1 / 12] <- NA
}
basic <- cbind(Q1, Q2, Q3, Q4, Q5) ~ 1
regress <- cbind(Q1, Q2, Q3, Q4, Q5) ~ x1 + x2

# What a fit holds, without the formula environments and calls (which
# differ between R sessions and say nothing about the numbers).
plain <- function(x) {
  if (is.environment(x) || is.function(x)) return(NULL)
  if (is.language(x)) return(deparse(x))
  if (is.list(x)) {
    attrs <- attributes(x)
    x <- lapply(x, plain)
    attributes(x) <- lapply(attrs[setdiff(names(attrs), c(".Environment", "terms"))], plain)
    return(x)
  }
  attr(x, ".Environment") <- NULL
  x
}

results <- list()
kinds <- list(basic = list(basic, complete), missing = list(basic, missing),
              regress = list(regress, complete),
              regress_missing = list(regress, missing))
for (kind in names(kinds)) {
  for (nthread in c(1L, 2L)) {
    for (smooth in c(FALSE, TRUE)) {
      fit <- suppressWarnings(lca(kinds[[kind]][[1]], kinds[[kind]][[2]],
                                  nclass = 3, nrep = 4, maxiter = 500,
                                  nthread = nthread, seed = 11, smooth = smooth))
      key <- sprintf("%s/nthread=%d/smooth=%s", kind, nthread, smooth)
      results[[key]] <- plain(unclass(fit))
      if (fit$has_covariates) results[[paste0(key, "/vcov")]] <- vcov(fit)
      results[[paste0(key, "/predict")]] <- predict(fit, newdata = kinds[[kind]][[2]][1:50, ])
    }
  }
}
for (nthread in c(1L, 2L)) {
  fit <- lca(basic, complete, nclass = 2, nrep = 3, seed = 3, nthread = nthread)
  results[[sprintf("gof/complete/nthread=%d", nthread)]] <- plain(unclass(lca_gof(fit)))
  fit_missing <- lca(basic, missing, nclass = 2, nrep = 3, seed = 3, nthread = nthread)
  results[[sprintf("gof/missing/nthread=%d", nthread)]] <- plain(unclass(lca_gof(fit_missing)))
  fit1 <- lca(basic, complete, nclass = 1, nrep = 2, seed = 5, nthread = nthread, se = FALSE)
  fit2 <- lca(basic, complete, nclass = 2, nrep = 2, seed = 5, nthread = nthread, se = FALSE)
  results[[sprintf("blrt/nthread=%d", nthread)]] <- plain(unclass(
    lca_blrt(fit1, fit2, nboot = 12, nrep = 2, maxiter = 300, seed = 9,
             nthread = nthread, progress = FALSE)))
}

# The stages, weights and batches of the starts, the staged refits of the
# bootstrap test, its sampler of a table of counts, and the bootstrap of the
# goodness of fit (person by person, and as counts of patterns).
counts <- as.data.frame(table(complete[1:3]))
counts <- counts[counts$Freq > 0, ]
w <- 0.5 + (seq_len(n) %% 5) / 4
for (nthread in c(1L, 2L)) {
  key <- function(x) sprintf("%s/nthread=%d", x, nthread)
  results[[key("staged")]] <- plain(unclass(suppressWarnings(
    lca(basic, missing, nclass = 3, nrep = c(6, 2), short_iter = 15,
        seed = 13, nthread = nthread))))
  results[[key("weighted")]] <- plain(unclass(suppressWarnings(
    lca(regress, complete, nclass = 2, nrep = 3, seed = 17, weights = w,
        nthread = nthread))))
  results[[key("batched")]] <- plain(unclass(suppressWarnings(
    lca(basic, complete, nclass = 2, seed = 19, nthread = nthread, se = FALSE))))
  c1 <- lca(cbind(Q1, Q2, Q3) ~ 1, counts, nclass = 1, nrep = 2, seed = 5,
            freq = Freq, nthread = nthread, se = FALSE)
  c2 <- lca(cbind(Q1, Q2, Q3) ~ 1, counts, nclass = 2, nrep = 2, seed = 5,
            freq = Freq, nthread = nthread, se = FALSE)
  results[[key("blrt_counts")]] <- plain(unclass(
    lca_blrt(c1, c2, nboot = 6, nrep = c(4, 2), maxiter = 300, seed = 9,
             nthread = nthread, progress = FALSE)))
  results[[key("gof_counts")]] <- plain(unclass(lca_gof(c2, nboot = 4, nrep = 2,
                                                        seed = 21, nthread = nthread)))
  m1 <- lca(basic, missing, nclass = 1, nrep = 2, seed = 5, nthread = nthread, se = FALSE)
  m2 <- lca(basic, missing, nclass = 2, nrep = 2, seed = 5, nthread = nthread, se = FALSE)
  results[[key("blrt_staged")]] <- plain(unclass(
    lca_blrt(m1, m2, nboot = 6, nrep = c(4, 2), short_iter = 10, maxiter = 300,
             seed = 9, nthread = nthread, progress = FALSE)))
  results[[key("gof_boot")]] <- plain(unclass(lca_gof(m2, nboot = 3, nrep = 2,
                                                      seed = 23, nthread = nthread)))
}

if (args[1] == "save") {
  saveRDS(results, args[2])
  cat(sprintf("saved %d results to %s\n", length(results), args[2]))
} else {
  before <- readRDS(args[2])
  same <- vapply(names(before), function(k) identical(before[[k]], results[[k]]), TRUE)
  if (!identical(names(before), names(results))) stop("the two runs made different results")
  for (k in names(same)[!same]) cat("differs:", k, "\n")
  cat(sprintf("%d passed, %d failed\n", sum(same), sum(!same)))
  if (!all(same)) quit(status = 1)
}
