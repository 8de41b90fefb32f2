# The calls that read a fit's rows after it is made: summary(), lca_gof(),
# lca_bvr() and lca_classification(), on 10,000 and 1,000,000 people (10
# yes/no items, 3 classes, so at most 1,024 answer patterns), with one
# version of Quillon against another: each call's time, and the ratio old /
# new measured in the same run. The fit itself (without standard errors) is
# timed too, as the yardstick: these calls work on the fit's patterns, so at
# a million people each should cost a small part of it. Not run by CI.
#
#   Rscript bench/rows.R --old=LIB --new=LIB [--runs=5] [--sizes=1e4,1e6]
#
# LIB is a library holding the version to measure (for the old side, e.g.
# main installed with `R CMD INSTALL -l`). Both versions cannot be loaded in
# one R session, so each size and version runs in a child R process, the two
# versions alternating; every child draws the same data from the same seed.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0L) default else sub(paste0("^--", name, "="), "", hit[1L])
}
libs <- c(old = option("old", NA), new = option("new", NA))
if (anyNA(libs)) {
  stop("give both libraries: --old=LIB --new=LIB")
}
runs <- as.integer(option("runs", "5"))
sizes <- as.numeric(strsplit(option("sizes", "1e4,1e6"), ",")[[1L]])

# The child: fits the data once, then times each call `runs` times in turn
# (wall and CPU seconds), and saves the medians.
child <- '
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1L], .libPaths()))
n <- as.numeric(args[2L]); runs <- as.integer(args[3L])
suppressPackageStartupMessages(library(Quillon))
set.seed(1)
class <- sample.int(3, n, TRUE, prob = c(0.5, 0.3, 0.2))
p <- matrix(c(0.8, 0.8, 0.8, 0.8, 0.8, 0.2, 0.2, 0.2, 0.2, 0.2,
              0.2, 0.2, 0.2, 0.2, 0.2, 0.8, 0.8, 0.8, 0.8, 0.8,
              0.7, 0.3, 0.7, 0.3, 0.7, 0.3, 0.7, 0.3, 0.7, 0.3),
            3, byrow = TRUE)
d <- as.data.frame(lapply(1:10, function(j) factor(1 + (runif(n) < p[class, j]))))
names(d) <- paste0("Y", 1:10)
formula <- as.formula(paste("cbind(", paste0("Y", 1:10, collapse = ","), ") ~ 1"))
seconds <- function(expr) {
  gc(verbose = FALSE)
  t <- system.time(expr)
  c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}
fit_time <- seconds(fit <- lca(formula, d, 3, nrep = 5, nthread = 1, seed = 1,
                               se = FALSE))
calls <- list(summary = function() summary(fit),
              lca_gof = function() lca_gof(fit),
              lca_bvr = function() lca_bvr(fit),
              lca_classification = function() lca_classification(fit))
times <- array(NA_real_, c(length(calls), 2L, runs),
               list(names(calls), c("wall", "cpu"), NULL))
for (r in seq_len(runs)) {
  for (name in names(calls)) times[name, , r] <- seconds(calls[[name]]())
}
medians <- apply(times, c(1L, 2L), stats::median)
saveRDS(rbind(medians, fit = fit_time), args[4L])
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
measure <- function(lib, n) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(script, lib, format(n, scientific = FALSE), runs, out))
  if (status != 0L) stop("the child R process failed for ", lib)
  readRDS(out)
}

for (n in sizes) {
  old <- measure(libs[["old"]], n)
  new <- measure(libs[["new"]], n)
  cat(sprintf("\n%s people, median of %d runs (CPU seconds; wall in brackets)\n",
              format(n, big.mark = ",", scientific = FALSE), runs))
  cat(sprintf("%-20s %18s %18s %9s %12s\n", "call", "old", "new", "old/new",
              "new/fit"))
  for (name in rownames(old)) {
    cat(sprintf("%-20s %7.3f (%7.3f) %7.3f (%7.3f) %8.1fx %11.3f\n", name,
                old[name, "cpu"], old[name, "wall"], new[name, "cpu"],
                new[name, "wall"], old[name, "cpu"] / new[name, "cpu"],
                new[name, "cpu"] / new["fit", "cpu"]))
  }
}
