# Whole fits from R: the same model fitted on one and on two threads,
# interleaved, so that the ratio of the two is measured in one run.
#
#   Rscript bench/fit.R [rounds]
library(Quillon)

rounds <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(rounds)) rounds <- 5L

# Four thousand people with eight three-level items and three classes.
set.seed(1)
n <- 4000
class <- sample(3, n, replace = TRUE, prob = c(0.5, 0.3, 0.2))
items <- as.data.frame(lapply(1:8, function(j) {
  p <- rbind(c(0.7, 0.2, 0.1), c(0.1, 0.7, 0.2), c(0.2, 0.2, 0.6))
  factor(vapply(class, function(k) sample(3, 1, prob = p[k, ]), 0L))
}))
names(items) <- paste0("Q", 1:8)
formula <- cbind(Q1, Q2, Q3, Q4, Q5, Q6, Q7, Q8) ~ 1

elapsed <- function(nthread) {
  system.time(lca(formula, items, nclass = 3, nrep = 16, nthread = nthread,
                  seed = 1, se = FALSE))[["elapsed"]]
}
times <- t(vapply(seq_len(rounds), function(r) c(one = elapsed(1), two = elapsed(2)),
                  numeric(2)))
print(times)
cat(sprintf("median speed-up of 2 threads over 1: %.2fx\n",
            median(times[, "one"] / times[, "two"])))
