# Standard errors of fits with continuous and count items against the fit,
# measured side by side in one run, one thread, as CPU seconds of this
# process (the machine may be shared; not run by CI): 5,000 rows x 6 normal
# items x 3 classes for each structure (EEI, VVI, EEE, VVV), and a mixed
# model (2 yes/no items, 3 normal, 1 count, a covariate) by every method
# and with sampling weights in a design. The errors are computed on the
# fit already made (Quillon:::mixed_errors()), so the two figures do not
# share a run of the fitter. Then iris (150 rows, 4 normal items, 3
# classes: EEI, EEE, VVV), each call repeated `reps` times a measurement,
# with the whole call (the fit with its default errors) beside.
#
#   Rscript bench/mixed-errors.R [LIB] [--runs=3] [--base=LIB]
#
# With --base, the same measurements of the package installed in that
# library and in LIB (or the default one), round by round in child
# processes of one run, and the ratios of their errors' times.
args <- commandArgs(trailingOnly = TRUE)
runs <- 3L
lib <- NULL
base <- NULL
save_to <- NULL
for (a in args) {
  if (startsWith(a, "--runs=")) {
    runs <- as.integer(sub("--runs=", "", a, fixed = TRUE))
  } else if (startsWith(a, "--base=")) {
    base <- sub("--base=", "", a, fixed = TRUE)
  } else if (startsWith(a, "--save=")) {
    save_to <- sub("--save=", "", a, fixed = TRUE)
  } else {
    lib <- a
  }
}

if (!is.null(base)) {
  # Old and new alternate, one child process each a round, so that a
  # change in the machine's load falls on both.
  script <- sub("--file=", "", grep("^--file=", commandArgs(FALSE),
                                    value = TRUE)[[1L]], fixed = TRUE)
  libs <- c(old = base, new = if (is.null(lib)) "" else lib)
  tables <- list(old = list(), new = list())
  for (round in seq_len(runs)) {
    for (which in names(libs)) {
      file <- tempfile(fileext = ".rds")
      status <- system2(file.path(R.home("bin"), "Rscript"),
                        c(script, if (nzchar(libs[[which]])) libs[[which]],
                          "--runs=1", paste0("--save=", file)),
                        stdout = FALSE)
      if (status != 0L) stop("the ", which, " library's run failed")
      tables[[which]][[round]] <- readRDS(file)
    }
  }
  median_of <- function(list, column) {
    apply(sapply(list, `[[`, column), 1L, stats::median)
  }
  old <- tables$old[[1L]][c("model", "method")]
  out <- cbind(old,
               old_errors = median_of(tables$old, "errors"),
               new_errors = median_of(tables$new, "errors"),
               old_whole = median_of(tables$old, "whole"),
               new_whole = median_of(tables$new, "whole"))
  out$errors_ratio <- out$old_errors / out$new_errors
  out$whole_ratio <- out$old_whole / out$new_whole
  cat("CPU seconds a call, median of", runs, "rounds; ratio old / new\n")
  print(out, digits = 3, row.names = FALSE)
  quit(save = "no")
}

if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
library(Quillon)
mixed_errors <- getFromNamespace("mixed_errors", "Quillon")

# The median CPU time of `runs` evaluations of the call `call`, each
# evaluated `reps` times (for calls too short for the clock), per call.
cpu <- function(call, env = parent.frame(), reps = 1L) {
  times <- vapply(seq_len(runs), function(run) {
    t <- system.time(for (r in seq_len(reps)) eval(call, env))
    (t[["user.self"]] + t[["sys.self"]]) / reps
  }, 0)
  stats::median(times)
}

set.seed(1)
n <- 5000
nclass <- 3
class <- sample.int(nclass, n, TRUE, c(0.5, 0.3, 0.2))
centre <- matrix(c(0, 2, 4, 1, -1, 3, 0, 0, 2, 5, 6, 4, -2, 0, 2, 1, 3, 1),
                 nclass)
d <- as.data.frame(sapply(1:6, function(j) {
  stats::rnorm(n, centre[class, j], 1 + 0.3 * (class - 1))
}))
names(d) <- paste0("x", 1:6)
d$A <- ifelse(stats::runif(n) < c(0.8, 0.4, 0.1)[class], "yes", "no")
d$B <- ifelse(stats::runif(n) < c(0.3, 0.6, 0.9)[class], "yes", "no")
d$k <- stats::rpois(n, c(1, 3, 6)[class])
d$z <- stats::rnorm(n) + (class - 2)
d$w <- stats::runif(n, 0.5, 2)
d$stratum <- rep(1:10, length.out = n)
d$cluster <- rep(1:500, each = 10)

rows <- list()
# `call` fits without errors; `whole`, where given, is the call a user
# makes (with its default errors).
measure <- function(label, call, method = "observed", reps = 1L,
                    whole = NULL) {
  t_fit <- cpu(call, reps = reps)
  fit <- eval(call)
  t_se <- cpu(quote(mixed_errors(fit, method)), reps = reps)
  t_whole <- if (is.null(whole)) NA_real_ else cpu(whole, reps = reps)
  rows[[length(rows) + 1L]] <<- data.frame(model = label, method = method,
                                           fit = t_fit, errors = t_se,
                                           ratio = t_se / t_fit,
                                           whole = t_whole)
}
normal <- cbind(x1, x2, x3, x4, x5, x6) ~ 1
structures <- list(EEI = c("equal", "zero"), VVI = c("varying", "zero"),
                   EEE = c("equal", "equal"), VVV = c("varying", "varying"))
for (name in names(structures)) {
  s <- structures[[name]]
  measure(name, bquote(lca(normal, d, nclass, continuous = TRUE,
                           variances = .(s[[1]]), covariances = .(s[[2]]),
                           se = FALSE, seed = 1, nthread = 1)))
}
mixed <- quote(lca(cbind(A, B, x1, x2, x3, k) ~ z, d, nclass,
                   continuous = c("x1", "x2", "x3"), count = "k",
                   variances = "varying", se = FALSE, seed = 1, nthread = 1))
for (method in c("observed", "score", "sandwich")) {
  measure("mixed, covariate", mixed, method)
}
measure("mixed, covariate, sampling weights",
        quote(lca(cbind(A, B, x1, x2, x3, k) ~ z, d, nclass,
                  continuous = c("x1", "x2", "x3"), count = "k",
                  variances = "varying", se = FALSE, seed = 1, nthread = 1,
                  weights = w, cluster = cluster, strata = stratum)))
iris_items <- cbind(Sepal.Length, Sepal.Width, Petal.Length, Petal.Width) ~ 1
iris_structures <- structures[c("EEI", "EEE", "VVV")]
for (name in names(iris_structures)) {
  s <- iris_structures[[name]]
  fit_call <- bquote(lca(iris_items, iris, 3, continuous = TRUE,
                         variances = .(s[[1]]), covariances = .(s[[2]]),
                         seed = 1, nthread = 1, se = FALSE))
  whole_call <- fit_call
  whole_call$se <- NULL
  measure(paste("iris", name), fit_call, reps = 100L, whole = whole_call)
}
table <- do.call(rbind, rows)
if (!is.null(save_to)) {
  saveRDS(table, save_to)
} else {
  print(table, digits = 3, row.names = FALSE)
}
