# Unweighted fits before and after a change of the fitters, and the gain of
# fitting repeated rows once as counted patterns. Every fit runs in a fresh
# R process (callr), the two installations alternating round by round, so
# that the ratios are measured side by side in one run.
#
#   git worktree add /tmp/quillon-before <commit>
#   R CMD INSTALL -l /tmp/lib-before /tmp/quillon-before
#   R CMD INSTALL -l /tmp/lib-after .
#   Rscript bench/weights.R /tmp/lib-before /tmp/lib-after [rounds]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) {
  stop("usage: Rscript bench/weights.R LIB_BEFORE LIB_AFTER [rounds]",
       call. = FALSE)
}
libs <- c(before = args[1], after = args[2])
rounds <- if (length(args) >= 3L) as.integer(args[3]) else 5L

# One fit timed in a child process with the package from `lib`: `problem`
# names the data, `collapse` switches the pattern collapsing off (it has no
# effect on an installation without it).
time_fit <- function(lib, problem, collapse = TRUE) {
  callr::r(function(problem, collapse) {
    library(Quillon)
    options(quillon.collapse_patterns = collapse)
    set.seed(1)
    if (problem == "distinct") {
      # 20,000 people, 12 items of 4 answers, 4 classes: hardly a row repeats.
      n <- 20000; n_item <- 12; m <- 4; k <- 4
    } else {
      # 100,000 people, 8 yes/no items, 3 classes: at most 256 patterns.
      n <- 100000; n_item <- 8; m <- 2; k <- 3
    }
    class <- sample(k, n, replace = TRUE)
    d <- as.data.frame(lapply(seq_len(n_item), function(j) {
      favourite <- sample(m, k, replace = TRUE)
      p <- ifelse(outer(seq_len(k), seq_len(m), function(a, b) favourite[a] == b),
                  0.6, 0.4 / (m - 1))
      factor(vapply(class, function(c) sample(m, 1, prob = p[c, ]), 0L))
    }))
    names(d) <- paste0("Q", seq_len(n_item))
    formula <- stats::as.formula(paste0("cbind(", paste(names(d), collapse = ", "),
                                        ") ~ 1"))
    # A fixed amount of work: 8 starts of 200 iterations each.
    system.time(suppressWarnings(
      lca(formula, d, k, nrep = 8, maxiter = 200, tol = 0, nthread = 1,
          seed = 1, se = FALSE)))[["elapsed"]]
  }, args = list(problem, collapse), libpath = c(lib, .libPaths()))
}

times <- NULL
for (r in seq_len(rounds)) {
  row <- c(distinct_before = time_fit(libs[["before"]], "distinct"),
           distinct_after = time_fit(libs[["after"]], "distinct"),
           repeated_every_row = time_fit(libs[["after"]], "repeated", FALSE),
           repeated_patterns = time_fit(libs[["after"]], "repeated", TRUE))
  times <- rbind(times, row)
}
print(times)
cat(sprintf("unweighted, distinct rows: after / before = %.3f (median of %d rounds)\n",
            median(times[, "distinct_after"] / times[, "distinct_before"]),
            rounds))
cat(sprintf("repeated rows: every row / counted patterns = %.1fx (median)\n",
            median(times[, "repeated_every_row"] / times[, "repeated_patterns"])))
