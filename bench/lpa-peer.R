# Latent profile models against mclust: iris (the four measurements) and
# faithful, 2 to 4 classes, mclust's EEI, VVI, EEE and VVV (Quillon's
# variances = "equal" or "varying" with covariances = "zero", "equal" or
# "varying"), one thread. Per model: each package's best
# log-likelihood, and the median time of `--rounds` fits of each, the two
# alternating in one run. Quillon runs its default starts (batches of 10
# until the best value is replicated) and a fixed 10 starts, each to
# tol = 1e-10 (absolute); mclust its one fit from its hierarchical start, to
# its default tolerance (1e-5 relative). Not run by CI.
#
#   R_LIBS=LIB Rscript bench/lpa-peer.R [--rounds=5]
#
# LIB holds Quillon (R CMD INSTALL -l LIB .); mclust is Debian's
# r-cran-mclust.
args <- commandArgs(trailingOnly = TRUE)
rounds <- as.integer(sub("^--rounds=", "", grep("^--rounds=", args, value = TRUE)[1]))
if (is.na(rounds)) rounds <- 5L
suppressPackageStartupMessages({
  library(Quillon)
  library(mclust)
})

data_sets <- list(iris = iris[, 1:4], faithful = faithful)
structures <- list(EEI = c("equal", "zero"), VVI = c("varying", "zero"),
                   EEE = c("equal", "equal"), VVV = c("varying", "varying"))

quillon_fit <- function(x, k, structure, nrep) {
  f <- stats::as.formula(paste0("cbind(", paste(names(x), collapse = ", "), ") ~ 1"))
  suppressWarnings(lca(f, data = x, nclass = k, continuous = TRUE,
                       variances = structure[[1]],
                       covariances = structure[[2]], nrep = nrep, seed = 1,
                       nthread = 1, se = FALSE))$loglik
}
mclust_fit <- function(x, k, model) {
  Mclust(x, G = k, modelNames = model, verbose = FALSE)$loglik
}
# The median CPU seconds (user and system: one thread, so not inflated by
# other work on the machine as elapsed time is) of `rounds` calls of f, and
# its value.
timed <- function(f) {
  value <- NULL
  times <- vapply(seq_len(rounds), function(r) {
    t <- system.time(value <<- f())
    t[["user.self"]] + t[["sys.self"]]
  }, 0)
  list(time = stats::median(times), loglik = value)
}

rows <- list()
for (data in names(data_sets)) {
  x <- data_sets[[data]]
  for (model in names(structures)) {
    for (k in 2:4) {
      m <- timed(function() mclust_fit(x, k, model))
      q <- timed(function() quillon_fit(x, k, structures[[model]], NULL))
      q10 <- timed(function() quillon_fit(x, k, structures[[model]], 10))
      rows[[length(rows) + 1L]] <- data.frame(
        data = data, model = model, G = k,
        loglik_mclust = m$loglik, loglik_quillon = q$loglik,
        loglik_quillon10 = q10$loglik,
        ms_mclust = 1000 * m$time, ms_quillon = 1000 * q$time,
        ms_quillon10 = 1000 * q10$time,
        ratio_default = q$time / m$time, ratio_10 = q10$time / m$time)
      print(tail(do.call(rbind, rows), 1), digits = 8, row.names = FALSE)
    }
  }
}
table <- do.call(rbind, rows)
table$at_least_mclust <- table$loglik_quillon >=
  table$loglik_mclust - 1e-6 * abs(table$loglik_mclust)
cat("\n")
print(table, digits = 8, row.names = FALSE)
