# Recovery of mixed classes: `--sets` data sets (default 50) of 1,000
# people drawn from the 3-class model of bench/mixed-sim.R (three
# categorical items, two normal items with a variance per class, one
# Poisson item; well or weakly separated), each fitted by lca() (one thread,
# its default starts, se = FALSE). The fitted classes are matched to the
# true ones by their means (the permutation nearest the true means, in units
# of each item's true within-class standard deviation), then per parameter
# the bias and RMSE over the data sets of the class means, variances,
# Poisson rates and shares. Not run by CI.
#
#   R_LIBS=LIB Rscript bench/mixed-recovery.R [--sets=50] [--separation=well]
args <- commandArgs(trailingOnly = TRUE)
arg <- function(name, default) {
  v <- sub(paste0("^--", name, "="), "", grep(paste0("^--", name, "="), args, value = TRUE)[1])
  if (is.na(v)) default else v
}
sets <- as.integer(arg("sets", "50"))
separations <- strsplit(arg("separation", "well,weak"), ",")[[1]]
suppressPackageStartupMessages(library(Quillon))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
source(file.path(here, "mixed-sim.R"))

perms <- function(k) {
  if (k == 1) return(matrix(1L, 1, 1))
  p <- perms(k - 1)
  do.call(rbind, lapply(seq_len(k), function(i) cbind(i, ifelse(p >= i, p + 1L, p))))
}

recover <- function(separation) {
  truth <- mixed_truth(separation)
  k <- length(truth$share)
  scale <- sqrt(colMeans(truth$variances))
  all_perms <- perms(k)
  est <- list()
  warned <- 0L
  t0 <- proc.time()
  for (s in seq_len(sets)) {
    set.seed(1000 + s)
    d <- mixed_data(1000, truth)
    w <- 0L
    f <- withCallingHandlers(
      lca(cbind(c1, c2, c3, y1, y2, n1) ~ 1, data = d, nclass = k,
          continuous = c("y1", "y2"), count = "n1", variances = "varying",
          nthread = 1, seed = s, se = FALSE),
      warning = function(cnd) { w <<- 1L; invokeRestart("muffleWarning") })
    warned <- warned + w
    # fitted class perm[j] is true class j
    cost <- apply(all_perms, 1, function(p)
      sum(sweep(f$means[p, , drop = FALSE] - truth$means, 2, scale, "/")^2))
    p <- all_perms[which.min(cost), ]
    est[[s]] <- c(means = c(f$means[p, ]), variances = c(f$variances[p, ]),
                  rates = c(f$rates[p, ]), share = unname(f$share[p]))
  }
  secs <- (proc.time() - t0)[["elapsed"]]
  est <- do.call(rbind, est)
  true <- c(means = c(truth$means), variances = c(truth$variances),
            rates = c(truth$rates), share = truth$share)
  lab <- c(outer(paste0("class ", seq_len(k)), colnames(truth$means), function(a, b) paste(b, a)))
  labels <- c(paste("mean", lab), paste("variance", lab),
              paste("rate n1", paste0("class ", seq_len(k))),
              paste("share", paste0("class ", seq_len(k))))
  out <- data.frame(separation = separation, parameter = labels, true = true,
                    mean_est = colMeans(est), bias = colMeans(est) - true,
                    rmse = sqrt(colMeans(sweep(est, 2, true)^2)), row.names = NULL)
  attr(out, "info") <- sprintf("%s: %d data sets, %d fits warned, %.1f s elapsed",
                               separation, sets, warned, secs)
  out
}

for (separation in separations) {
  res <- recover(separation)
  cat(attr(res, "info"), "\n\n")
  cat("| parameter | true | mean estimate | bias | RMSE |\n|---|---|---|---|---|\n")
  for (i in seq_len(nrow(res))) with(res[i, ], cat(sprintf(
    "| %s | %.3f | %.3f | %+.3f | %.3f |\n", parameter, true, mean_est, bias, rmse)))
  cat("\n")
}
