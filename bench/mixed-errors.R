# Standard errors of fits with continuous and count items against the fit,
# measured side by side in one run, one thread, as CPU seconds of this
# process (the machine may be shared; not run by CI): 5,000 rows x 6 normal
# items x 3 classes for each structure (EEI, VVI, EEE, VVV), and a mixed
# model (2 yes/no items, 3 normal, 1 count, a covariate) by every method
# and with sampling weights in a design. The errors are computed on the
# fit already made (Quillon:::mixed_errors()), so the two figures do not
# share a run of the fitter.
#
#   Rscript bench/mixed-errors.R [LIB] [--runs=3]
args <- commandArgs(trailingOnly = TRUE)
runs <- 3L
lib <- NULL
for (a in args) {
  if (startsWith(a, "--runs=")) {
    runs <- as.integer(sub("--runs=", "", a, fixed = TRUE))
  } else {
    lib <- a
  }
}
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
library(Quillon)
mixed_errors <- getFromNamespace("mixed_errors", "Quillon")

# The median CPU time of `runs` evaluations of the call `call`.
cpu <- function(call, env = parent.frame()) {
  times <- vapply(seq_len(runs), function(run) {
    t <- system.time(eval(call, env))
    t[["user.self"]] + t[["sys.self"]]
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
measure <- function(label, call, method = "observed") {
  t_fit <- cpu(call)
  fit <- eval(call)
  t_se <- cpu(quote(mixed_errors(fit, method)))
  rows[[length(rows) + 1L]] <<- data.frame(model = label, method = method,
                                           fit = t_fit, errors = t_se,
                                           ratio = t_se / t_fit)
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
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
