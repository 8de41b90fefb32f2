# Latent profile models against mclust: iris (the four measurements),
# faithful and two simulated data sets (three classes in four dimensions,
# well and weakly separated), 2 to 4 classes, mclust's EEI, VVI, EEE and VVV
# (Quillon's variances = "equal" or "varying" with covariances = "zero",
# "equal" or "varying"), one thread. Per model: each fitter's best
# log-likelihood, and the median CPU time of `--rounds` fits of each.
# Quillon runs its default starts (batches of 10 until the best value is
# replicated) to its default tol = 1e-10 (absolute), and a fixed 10 starts;
# mclust its one fit from its hierarchical start, to its default tolerance
# (1e-5 relative). Quillon's calls are as a user makes them, with the
# standard errors its default computes (mclust's Mclust() computes none). With `--old=LIB` the Quillon installed in LIB (an earlier
# version) runs its default starts too, in the same run.
#
#   R_LIBS=LIB Rscript bench/lpa-peer.R [--rounds=5] [--old=OLDLIB] [--tries=50]
#     [--save=FILE.rds]
#
# LIB holds Quillon (R CMD INSTALL -l LIB .); mclust is Debian's
# r-cran-mclust. Every round starts one R process per fitter (mclust,
# Quillon, the old Quillon), in turn, each loading its code with one
# untimed fit outside the table and then fitting every model, timing each
# fit on its own (a fit under 50 ms is the mean of the same call repeated
# for about 250 ms, as CPU times come in steps of 1 ms); the medians are
# over the rounds. Not run by CI.
#
# Time to the best log-likelihood: where Quillon's maximum lies above
# mclust's by more than 0.1, mclust's single hierarchical start ended on a
# lower maximum, and a user who wants the higher one restarts it. For those
# models a last worker (one R process per round) runs Mclust() again from
# random hierarchical starts (`initialization = list(hcPairs =
# hcRandomPairs(x, seed = s))`, seeds 1, 2, ...) after its default fit,
# until one ends within 1e-5 relative of Quillon's maximum (mclust's own
# relative tolerance: it stops where a step gains less than that, so it
# rarely ends closer) or `--tries` restarts (default 50) have run; it
# reports the restarts needed (NA: not reached), the best value and the
# CPU time of the default fit and every restart up to the one that reached
# it (or all of them).
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default = NA_character_) {
  value <- sub(paste0("^--", name, "="), "",
               grep(paste0("^--", name, "="), args, value = TRUE)[1])
  if (is.na(value)) default else value
}

# Three classes in four dimensions, in proportions 0.4, 0.35 and 0.25:
# means 4 (well separated) or 1.5 (weakly) standard deviations apart along
# each axis, unit variances in the first class, correlation 0.3 within
# every class, and the second and third classes' spread 1.5 and 0.7 times
# the first's.
simulate_profiles <- function(n, step, seed) {
  set.seed(seed)
  sizes <- as.vector(rmultinom(1, n, c(0.4, 0.35, 0.25)))
  means <- rbind(c(0, 0, 0, 0), c(step, step, 0, 0), c(0, step, step, step))
  spread <- c(1, 1.5, 0.7)
  corr <- matrix(0.3, 4, 4) + diag(0.7, 4)
  rows <- lapply(1:3, function(k) {
    z <- matrix(rnorm(sizes[k] * 4), sizes[k], 4) %*% chol(corr)
    sweep(spread[k] * z, 2, means[k, ], "+")
  })
  x <- as.data.frame(do.call(rbind, rows))
  names(x) <- paste0("x", 1:4)
  x
}

data_sets <- list(iris = iris[, 1:4], faithful = faithful,
                  separated = simulate_profiles(600, 4, 101),
                  overlapping = simulate_profiles(800, 1.5, 202))
structures <- list(EEI = c("equal", "zero"), VVI = c("varying", "zero"),
                   EEE = c("equal", "equal"), VVV = c("varying", "varying"))
problems <- expand.grid(G = 2:4, model = names(structures),
                        data = names(data_sets), stringsAsFactors = FALSE)
problems <- problems[, c("data", "model", "G")]

# One round of one fitter in this process: every model once, its CPU
# seconds (user and system: one thread, so not inflated by other work on
# the machine as elapsed time is) and log-likelihood.
run_worker <- function(fitter, out) {
  suppressPackageStartupMessages(
    if (fitter == "mclust") library(mclust) else library(Quillon))
  fit_one <- function(x, k, model) {
    if (fitter == "mclust") {
      return(mclust::Mclust(x, G = k, modelNames = model,
                            verbose = FALSE)$loglik)
    }
    f <- stats::as.formula(paste0("cbind(", paste(names(x), collapse = ", "),
                                  ") ~ 1"))
    s <- structures[[model]]
    suppressWarnings(lca(f, data = x, nclass = k, continuous = TRUE,
                         variances = s[[1]], covariances = s[[2]],
                         nrep = if (fitter == "quillon10") 10,
                         seed = 1, nthread = 1))$loglik
  }
  cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
  # Untimed, on a data set outside the table: loads each fitter's code, so
  # that no model of the table pays for it.
  fit_one(datasets::trees, 2L, "VVV")
  result <- problems
  result$loglik <- NA_real_
  result$time <- NA_real_
  for (r in seq_len(nrow(problems))) {
    value <- NULL
    fit <- function() value <<- fit_one(data_sets[[problems$data[r]]],
                                        problems$G[r], problems$model[r])
    t <- cpu(system.time(fit()))
    # CPU times come in steps of 1 ms: a fit faster than 50 ms runs again,
    # the same call, until 250 ms or so have passed, and its time is the mean.
    n <- 1L
    if (t < 0.05) {
      more <- max(1L, as.integer(ceiling(0.25 / max(t, 0.001))) - 1L)
      t <- t + cpu(system.time(for (i in seq_len(more)) fit()))
      n <- n + more
    }
    result$loglik[r] <- value
    result$time[r] <- t / n
  }
  saveRDS(result, out)
}

# mclust restarted from random hierarchical starts until it reaches the
# target log-likelihood of each model in `targets` (a data frame of data,
# model, G and target), at most `tries` restarts after its default fit.
run_restarts <- function(targets, tries, out) {
  suppressPackageStartupMessages(library(mclust))
  result <- targets
  result$restarts <- NA_integer_
  result$time <- NA_real_
  result$loglik_best <- NA_real_
  for (r in seq_len(nrow(targets))) {
    x <- data_sets[[targets$data[r]]]
    k <- targets$G[r]
    model <- targets$model[r]
    goal <- targets$target[r] - 1e-5 * abs(targets$target[r])
    cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
    fit <- NULL
    total <- cpu(system.time(
      fit <- mclust::Mclust(x, G = k, modelNames = model, verbose = FALSE)))
    best <- fit$loglik
    tried <- 0L
    while (!(best >= goal) && tried < tries) {
      tried <- tried + 1L
      total <- total + cpu(system.time(fit <- tryCatch(suppressWarnings(
        mclust::Mclust(x, G = k, modelNames = model, verbose = FALSE,
                       initialization = list(
                         hcPairs = mclust::hcRandomPairs(x, seed = tried)))),
        error = function(e) NULL)))
      # A restart that fails (no fit for this start) counts, and gives nothing.
      if (!is.null(fit) && is.finite(fit$loglik)) best <- max(best, fit$loglik)
    }
    result$restarts[r] <- if (best >= goal) tried else NA_integer_
    result$time[r] <- total
    result$loglik_best[r] <- best
  }
  saveRDS(result, out)
}

worker <- option("worker")
if (!is.na(worker)) {
  if (worker == "restarts") {
    run_restarts(readRDS(option("targets")), as.integer(option("tries", "50")),
                 option("out"))
  } else {
    run_worker(worker, option("out"))
  }
  quit(save = "no")
}

rounds <- as.integer(option("rounds", "5"))
old_lib <- option("old")
script <- normalizePath(sub("^--file=", "",
                            grep("^--file=", commandArgs(), value = TRUE)[1]))
fitters <- c(mclust = "", quillon = "", quillon10 = "")
if (!is.na(old_lib)) fitters <- c(fitters, old = old_lib)
runs <- list()
for (round in seq_len(rounds)) {
  # Turn by turn, in an order that rotates every round.
  order <- names(fitters)[(seq_along(fitters) + round - 2L) %%
                           length(fitters) + 1L]
  for (name in order) {
    out <- tempfile(fileext = ".rds")
    env <- if (nzchar(fitters[[name]])) {
      paste0("R_LIBS=", fitters[[name]])
    } else {
      character()
    }
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(shQuote(script), paste0("--worker=",
                                                if (name == "old") "quillon" else name),
                        paste0("--out=", out)),
                      env = env)
    if (status != 0L) stop("the ", name, " worker failed")
    runs[[name]][[round]] <- readRDS(out)
  }
}
median_of <- function(name, column) {
  apply(vapply(runs[[name]], function(r) r[[column]], problems$G + 0), 1,
        stats::median)
}
table <- problems
table$loglik_mclust <- runs$mclust[[1]]$loglik
table$loglik_quillon <- runs$quillon[[1]]$loglik
table$loglik_quillon10 <- runs$quillon10[[1]]$loglik
if (!is.na(old_lib)) table$loglik_old <- runs$old[[1]]$loglik
for (name in names(fitters)) {
  table[[paste0("ms_", name)]] <- 1000 * median_of(name, "time")
}
table$ratio_default <- table$ms_quillon / table$ms_mclust
table$ratio_10 <- table$ms_quillon10 / table$ms_mclust
if (!is.na(old_lib)) table$ratio_old <- table$ms_old / table$ms_mclust
table$at_least_mclust <- table$loglik_quillon >=
  table$loglik_mclust - 1e-6 * abs(table$loglik_mclust)
print(table, digits = 8, row.names = FALSE)

# Time to Quillon's maximum where mclust's default fit ends below it.
higher <- table$loglik_quillon > table$loglik_mclust + 0.1
table$restarts_mclust <- NA_integer_
table$ms_mclust_to_best <- NA_real_
table$loglik_mclust_restarts <- NA_real_
if (any(higher)) {
  targets <- table[higher, c("data", "model", "G")]
  targets$target <- table$loglik_quillon[higher]
  targets_file <- tempfile(fileext = ".rds")
  saveRDS(targets, targets_file)
  tries <- option("tries", "50")
  restarts <- lapply(seq_len(rounds), function(round) {
    out <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(shQuote(script), "--worker=restarts",
                        paste0("--targets=", targets_file),
                        paste0("--tries=", tries), paste0("--out=", out)))
    if (status != 0L) stop("the restarts worker failed")
    readRDS(out)
  })
  table$restarts_mclust[higher] <- restarts[[1]]$restarts
  table$loglik_mclust_restarts[higher] <- restarts[[1]]$loglik_best
  table$ms_mclust_to_best[higher] <- 1000 * apply(
    vapply(restarts, function(r) r$time, targets$G + 0), 1, stats::median)
  table$ratio_to_best <- table$ms_quillon / table$ms_mclust_to_best
  print(table[higher, c("data", "model", "G", "loglik_mclust",
                        "loglik_quillon", "loglik_mclust_restarts",
                        "restarts_mclust", "ms_mclust", "ms_mclust_to_best",
                        "ms_quillon", "ratio_to_best")],
        digits = 8, row.names = FALSE)
}
saveRDS(table, option("save", tempfile(fileext = ".rds")))
