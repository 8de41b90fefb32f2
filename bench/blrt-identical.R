# Every kind of bootstrap test (samples from the class shares, with missing
# answers, with covariates, both, tables of counts with and without gaps),
# one stage, staged, accelerated and short stage only, on 1 and 2 threads,
# the goodness of fit with and without its bootstrap, and the two
# routines BlrtRcpp and GoodnessFitRcpp called directly: saved, or compared
# with identical(), so that a change of the bootstrap's native path can be
# held to the same statistics for the same seed.
#
#   Rscript bench/blrt-identical.R save FILE      # the installed package
#   Rscript bench/blrt-identical.R compare FILE   # against FILE
library(Quillon)
args <- commandArgs(trailingOnly = TRUE)
set.seed(7)
n <- 300
x1 <- rnorm(n)
eta <- cbind(0, 0.4 + 0.8 * x1)
class <- apply(exp(eta) / rowSums(exp(eta)), 1, function(p) sample(2, 1, prob = p))
n_levels <- c(2, 3, 2, 3)
items <- as.data.frame(lapply(seq_along(n_levels), function(j) {
  m <- n_levels[j]
  p <- t(vapply(1:2, function(k) { w <- (seq_len(m) + k * j) %% m + 1; w / sum(w) }, numeric(m)))
  factor(vapply(class, function(k) sample(m, 1, prob = p[k, ]), 0L))
}))
names(items) <- paste0("Q", seq_along(n_levels))
complete <- cbind(items, x1 = x1)
missing <- complete
for (j in names(items)) missing[[j]][runif(n) < 1 / 12] <- NA
tab <- as.data.frame(table(items), responseName = "Freq")
tab_missing <- as.data.frame(table(missing[names(items)], useNA = "ifany"), responseName = "Freq")
basic <- cbind(Q1, Q2, Q3, Q4) ~ 1
regress <- cbind(Q1, Q2, Q3, Q4) ~ x1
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
fits <- function(formula, data, ..., k = 1) {
  list(suppressWarnings(lca(formula, data, nclass = k, nrep = 2, seed = 5, se = FALSE, ...)),
       suppressWarnings(lca(formula, data, nclass = k + 1, nrep = 2, seed = 5, se = FALSE, ...)))
}
cases <- list(plain = fits(basic, complete), missing = fits(basic, missing),
              regress = fits(regress, complete, k = 2), regress_missing = fits(regress, missing, k = 2),
              counts = fits(basic, tab, freq = Freq),
              counts_missing = fits(basic, tab_missing, freq = Freq))
settings <- list(unstaged = list(nrep = 2, accelerate = FALSE),
                 staged = list(nrep = c(4, 2), accelerate = FALSE),
                 accelerated = list(nrep = c(4, 2), accelerate = TRUE),
                 short_only = list(nrep = c(3, 1), accelerate = FALSE))
results <- list()
for (case in names(cases)) for (s in names(settings)) for (nthread in 1:2) {
  f <- cases[[case]]
  key <- sprintf("blrt/%s/%s/%d", case, s, nthread)
  results[[key]] <- plain(unclass(suppressWarnings(
    lca_blrt(f[[1]], f[[2]], nboot = 20, nrep = settings[[s]]$nrep, maxiter = 200,
             accelerate = settings[[s]]$accelerate, seed = 9, nthread = nthread,
             progress = FALSE, short_iter = 7))))
}
for (case in c("plain", "missing", "counts", "counts_missing")) for (nthread in 1:2) {
  results[[sprintf("gof/%s/%d", case, nthread)]] <- plain(unclass(suppressWarnings(
    lca_gof(cases[[case]][[2]], nboot = 6, nrep = 2, seed = 4, nthread = nthread))))
}
results$gof0 <- plain(unclass(lca_gof(cases$missing[[2]])))
# The specified routines called directly.
m <- list(prior_null = c(0.4, 0.6),
          prob_null = c(0.9, 0.1, 0.7, 0.2, 0.1, 0.8, 0.2, 0.2, 0.8, 0.1, 0.3, 0.6, 0.3, 0.7),
          prior_alt = c(0.3, 0.3, 0.4),
          prob_alt = c(0.9, 0.1, 0.7, 0.2, 0.1, 0.8, 0.2, 0.2, 0.8, 0.1, 0.3, 0.6, 0.3, 0.7,
                       0.5, 0.5, 0.3, 0.4, 0.3, 0.5, 0.5))
for (nthread in 1:2) for (nrep in 1:3) {
  results[[sprintf("BlrtRcpp/%d/%d", nthread, nrep)]] <- .Call(Quillon:::`_Quillon_BlrtRcpp`,
    m$prior_null, m$prob_null, m$prior_alt, m$prob_alt, 80, c(2L, 3L, 2L), 10, nrep, nthread, 100L, 1e-8, c(3L, 17L))
}
codes <- matrix(c(1L, 2L, 1L, 2L, 3L, 2L, 1L, 1L, 2L, 2L, 3L, 1L), 4)
results$GoodnessFitRcpp <- .Call(Quillon:::`_Quillon_GoodnessFitRcpp`, codes,
  c(0.4, 0.6), m$prob_null, 4, c(2L, 3L, 2L), 2)
if (args[1] == "save") {
  saveRDS(results, args[2]); cat("saved", length(results), "\n")
} else {
  before <- readRDS(args[2])
  stopifnot(identical(names(before), names(results)))
  same <- vapply(names(before), function(k) identical(before[[k]], results[[k]]), TRUE)
  for (k in names(same)[!same]) cat("differs:", k, "\n")
  cat(sprintf("%d identical, %d differ\n", sum(same), sum(!same)))
}
