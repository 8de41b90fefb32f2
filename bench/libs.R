# The same whole fits from two installed libraries of Quillon (an old and
# a new build, say), alternated round by round so that both see the same
# load on a shared machine: one thread, no standard errors, the CPU time of
# lca() alone, each fit in an R process of its own (one process cannot load
# two builds of one package).
#
#   Rscript bench/libs.R OLD_LIB NEW_LIB [rounds]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) {
  stop("usage: Rscript bench/libs.R OLD_LIB NEW_LIB [rounds]", call. = FALSE)
}
libs <- c(old = args[1], new = args[2])
rounds <- if (length(args) >= 3L) as.integer(args[3]) else 5L

# One fit in a child process: prints "cpu wall loglik".
child <- '
args <- commandArgs(trailingOnly = TRUE)
library(Quillon, lib.loc = args[1])
n <- as.integer(args[2]); n_item <- as.integer(args[3])
n_answer <- as.integer(args[4]); nclass <- as.integer(args[5])
nrep <- as.integer(args[6]); favoured <- as.numeric(args[7])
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
formula <- stats::as.formula(paste0("cbind(", paste(names(items),
                                                    collapse = ", "), ") ~ 1"))
t <- system.time(fit <- lca(formula, items, nclass = nclass, nrep = nrep,
                            nthread = 1, seed = 1, se = FALSE))
cat(t[["user.self"]] + t[["sys.self"]], t[["elapsed"]],
    sprintf("%.10f", fit$loglik), "\n")
'
script <- tempfile(fileext = ".R")
writeLines(child, script)

problems <- list(
  "20,000 x 12 items x 4 answers, 4 classes, 16 starts" =
    c(20000, 12, 4, 4, 16, 0.6),
  "200,000 x 20 items x 3 answers, 5 classes, 4 starts" =
    c(200000, 20, 3, 5, 4, 0.6)
)

cat("load average:", readLines("/proc/loadavg"), "\n")
for (name in names(problems)) {
  times <- matrix(NA_real_, rounds, 4L,
                  dimnames = list(NULL, c("cpu_old", "cpu_new", "wall_old",
                                          "wall_new")))
  logliks <- character(0)
  for (r in seq_len(rounds)) {
    for (which in names(libs)) {
      out <- system2(file.path(R.home("bin"), "Rscript"),
                     c(script, libs[[which]],
                       format(problems[[name]], scientific = FALSE)),
                     stdout = TRUE)
      v <- strsplit(trimws(out[length(out)]), " ")[[1]]
      times[r, paste0("cpu_", which)] <- as.numeric(v[1])
      times[r, paste0("wall_", which)] <- as.numeric(v[2])
      logliks <- c(logliks, v[3])
    }
  }
  cat("\n", name, "\n", sep = "")
  print(times)
  cat("log-likelihoods:", unique(logliks), "\n")
  cat(sprintf("median CPU time new / old: %.3f (medians %.3f s / %.3f s)\n",
              stats::median(times[, "cpu_new"] / times[, "cpu_old"]),
              stats::median(times[, "cpu_new"]),
              stats::median(times[, "cpu_old"])))
}
cat("load average:", readLines("/proc/loadavg"), "\n")
