# Wall time of choosing the number of classes: 1 to 6 classes, 20
# repetitions each, 20,000 people answering 12 three-level items, fitted
# one model after another in this session (each on all cores) and on a
# two-worker multisession plan (one thread per model). Checks that both
# give the same fits.
#
#   Rscript bench/range.R [rounds]
library(Quillon)

rounds <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(rounds)) rounds <- 1L

# Four latent classes with their own answer profiles.
set.seed(7)
n <- 20000
n_item <- 12
class <- sample(4, n, replace = TRUE, prob = c(0.4, 0.3, 0.2, 0.1))
profiles <- array(stats::rgamma(4 * n_item * 3, shape = 1), c(4, n_item, 3))
items <- as.data.frame(lapply(seq_len(n_item), function(j) {
  p <- profiles[, j, ] / rowSums(profiles[, j, ])
  u <- stats::runif(n)
  cum <- t(apply(p[class, , drop = FALSE], 1, cumsum))
  factor(1 + rowSums(u > cum[, 1:2]))
}))
names(items) <- paste0("Q", seq_len(n_item))
formula <- stats::as.formula(
  paste0("cbind(", paste(names(items), collapse = ", "), ") ~ 1"))

fit_range <- function() {
  lca_range(formula, items, nclass = 1:6, nrep = 20, seed = 1, se = FALSE,
            progress = FALSE)
}
estimates <- function(fits) lapply(fits, function(f) f[c("loglik", "probs", "share")])

cat(sprintf("%s, %d cores, load average %s\n", format(Sys.time()),
            parallel::detectCores(),
            paste(readLines("/proc/loadavg"), collapse = "")))
times <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("sequential", "multisession2")))
for (r in seq_len(rounds)) {
  future::plan("sequential")
  times[r, 1] <- system.time(a <- fit_range())[["elapsed"]]
  future::plan("multisession", workers = 2)
  times[r, 2] <- system.time(b <- fit_range())[["elapsed"]]
  future::plan("sequential")
  stopifnot(identical(estimates(a), estimates(b)))
}
print(times)
print(lca_compare(unclass(a)))
cat(sprintf("median ratio sequential / two-worker plan: %.2f\n",
            median(times[, 1] / times[, 2])))
