# The cost of a large data set beyond the EM work: one fit of 1,000,000
# people against the same fit of 10,000 (10 binary items, 3 classes, 20
# starts, one thread, no standard errors). Both collapse to at most 1024
# answer patterns, so EM does the same work in both; what the ratio of the
# times shows is the work that grows with the rows (coding the answers,
# grouping them into patterns, spreading the posterior back over the rows).
# Target: at most 5x. Not run by CI.
#
#   Rscript bench/large.R [LIB] [--runs=3] [--profile]
#
# LIB, if given, is the library Quillon is loaded from; otherwise the usual
# ones. With --profile, Rprof's table of the large fit follows.
args <- commandArgs(trailingOnly = TRUE)
runs <- 3L
profile <- FALSE
for (a in args) {
  if (startsWith(a, "--runs=")) {
    runs <- as.integer(sub("--runs=", "", a, fixed = TRUE))
  } else if (a == "--profile") {
    profile <- TRUE
  } else {
    .libPaths(c(a, .libPaths()))
  }
}
library(Quillon)

set.seed(1)
simulate <- function(n) {
  class <- sample.int(3, n, TRUE, prob = c(0.5, 0.3, 0.2))
  p <- matrix(c(0.8, 0.8, 0.8, 0.8, 0.8, 0.2, 0.2, 0.2, 0.2, 0.2,
                0.2, 0.2, 0.2, 0.2, 0.2, 0.8, 0.8, 0.8, 0.8, 0.8,
                0.7, 0.3, 0.7, 0.3, 0.7, 0.3, 0.7, 0.3, 0.7, 0.3),
              3, byrow = TRUE)
  d <- as.data.frame(lapply(1:10, function(j) {
    factor(1 + (runif(n) < p[class, j]))
  }))
  names(d) <- paste0("Y", 1:10)
  d
}
small <- simulate(1e4)
large <- simulate(1e6)
formula <- as.formula(paste("cbind(", paste0("Y", 1:10, collapse = ","),
                            ") ~ 1"))
# Wall time and CPU time (user + system) of one fit: on a machine shared
# with other work the CPU time is the steadier of the two.
fit_seconds <- function(d) {
  t <- system.time(lca(formula, d, 3, nrep = 20, nthread = 1, seed = 1,
                       se = FALSE))
  c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}
# Alternated, so that a change in the machine's load touches both sizes.
times <- replicate(runs, c(small = fit_seconds(small),
                           large = fit_seconds(large)))
print(times)
for (kind in c("wall", "cpu")) {
  t_small <- stats::median(times[paste0("small.", kind), ])
  t_large <- stats::median(times[paste0("large.", kind), ])
  cat(sprintf("%s time, median of %d runs: 10,000 rows %.3f s, 1,000,000 rows %.3f s: ratio %.1fx (target <= 5x)\n",
              kind, runs, t_small, t_large, t_large / t_small))
}

if (profile) {
  out <- tempfile(fileext = ".out")
  Rprof(out)
  invisible(lca(formula, large, 3, nrep = 20, nthread = 1, seed = 1,
                se = FALSE))
  Rprof(NULL)
  print(utils::head(summaryRprof(out)$by.total, 25))
}
