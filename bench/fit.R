# Whole fits from R: the same model fitted on one and on two threads,
# interleaved, so that the ratios of the two are measured in one run. Wall
# time gives the speed-up (which on a shared machine depends on whether
# the second core is free); CPU time (user + system, all threads of the
# process) says whether the threads add work of their own.
#
#   Rscript bench/fit.R [rounds]
library(Quillon)

rounds <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(rounds)) rounds <- 5L

simulate <- function(n, n_item, n_answer, nclass, favoured) {
  set.seed(1)
  class <- sample(nclass, n, replace = TRUE)
  items <- as.data.frame(lapply(seq_len(n_item), function(j) {
    p <- matrix((1 - favoured) / (n_answer - 1), nclass, n_answer)
    p[cbind(seq_len(nclass), sample.int(n_answer, nclass, replace = TRUE))] <-
      favoured
    cum <- t(apply(p, 1, cumsum))[class, , drop = FALSE]
    factor(1L + rowSums(stats::runif(n) > cum[, -n_answer, drop = FALSE]))
  }))
  names(items) <- sprintf("Q%02d", seq_len(n_item))
  items
}

problems <- list(
  "4,000 x 8 items x 3 answers, 3 classes, 16 starts" =
    list(data = simulate(4000, 8, 3, 3, 0.7), nclass = 3, nrep = 16),
  "20,000 x 12 items x 4 answers, 4 classes, 16 starts" =
    list(data = simulate(20000, 12, 4, 4, 0.6), nclass = 4, nrep = 16)
)

cat("load average:", readLines("/proc/loadavg"), "\n")
for (name in names(problems)) {
  p <- problems[[name]]
  formula <- stats::as.formula(paste0("cbind(", paste(names(p$data),
                                                      collapse = ", "), ") ~ 1"))
  timing <- function(nthread) {
    t <- system.time(lca(formula, p$data, nclass = p$nclass, nrep = p$nrep,
                         nthread = nthread, seed = 1, se = FALSE))
    c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
  }
  times <- t(vapply(seq_len(rounds), function(r) {
    one <- timing(1)
    two <- timing(2)
    c(wall_1 = one[["wall"]], wall_2 = two[["wall"]],
      cpu_1 = one[["cpu"]], cpu_2 = two[["cpu"]])
  }, numeric(4)))
  cat("\n", name, "\n", sep = "")
  print(times)
  cat(sprintf("median wall-time speed-up of 2 threads over 1: %.2fx\n",
              stats::median(times[, "wall_1"] / times[, "wall_2"])))
  cat(sprintf("median CPU time of 2 threads over 1: %.2fx\n",
              stats::median(times[, "cpu_2"] / times[, "cpu_1"])))
}
cat("load average:", readLines("/proc/loadavg"), "\n")
