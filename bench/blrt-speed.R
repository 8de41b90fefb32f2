# The bootstrap likelihood ratio test where users wait longest: 5,000
# people, 10 items with 3 answers, 2 against 3 classes, 100 samples, one
# thread. Times lca_blrt() with the refits of earlier versions (every one
# of 5 starts to convergence, plain EM; --earlier=no leaves them out), with
# careful = TRUE (two-stage starts, SQUAREM, every start to tol or maxiter),
# with its defaults (the same, with the refit rules: fewer starts for the
# smaller model, SQUAREM steps that back off from an extrapolation outside
# the probabilities' range), and glca's gofglca(test = "boot") on glca's
# fits of the same data, and prints seconds, ratios and p-values. Not run
# by CI.
#
#   Rscript bench/blrt-speed.R [--nboot=100] [--data=two-1,two-2,three-1]
#                              [--glca=yes] [--search=no] [--earlier=yes]
#                              [--profile=no]
#
# With --profile=yes it also runs the refit rules one by one (settled
# starts, abandoned starts, fewer starts for the smaller model, SQUAREM's
# backtracking) on 16 samples of "two-1" and prints their EM steps and how
# far each moves the statistics from the careful refits.
#
# With --search=yes it also measures how far refits fall below the best
# maximum they could find: on 16 samples of "two-1" (one block, seed 11),
# every setting of a list against 30 starts run to 20,000 SQUAREM steps,
# through the staged routine, so that all settings see the same samples.
#
# Quillon comes from the library path (install this tree first, e.g.
# R CMD INSTALL -l LIB . and R_LIBS=LIB); glca is installed into bench/.lib
# (ignored by git) when missing. Data sets: "two-S" simulates a 2-class
# truth with seed S, "three-S" a 3-class one (where the test should reject).
opts <- list(nboot = "100", data = "two-1,two-2,three-1", glca = "yes",
             search = "no", earlier = "yes", profile = "no")
for (a in commandArgs(trailingOnly = TRUE)) {
  kv <- strsplit(sub("^--", "", a), "=", fixed = TRUE)[[1]]
  opts[[kv[1]]] <- kv[2]
}
nboot <- as.integer(opts$nboot)
data_sets <- strsplit(opts$data, ",")[[1]]

bench_dir <- normalizePath(dirname(sub("--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE))))
lib <- file.path(bench_dir, ".lib")
dir.create(lib, showWarnings = FALSE)
.libPaths(c(lib, .libPaths()))
run_glca <- opts$glca == "yes"
if (run_glca && !requireNamespace("glca", quietly = TRUE)) {
  options(repos = c(CRAN = "https://cloud.r-project.org"))
  utils::install.packages("glca", lib = lib,
                          dependencies = c("Depends", "Imports", "LinkingTo"))
}
suppressPackageStartupMessages(library(Quillon))

# Each class favours one answer per item (probability drawn from 0.6 to
# 0.7, the other two sharing the rest), a different one in each class:
# clear but not extreme separation.
simulate <- function(nclass, seed, n = 5000, n_item = 10) {
  set.seed(seed)
  share <- if (nclass == 2) c(0.6, 0.4) else c(0.45, 0.35, 0.2)
  cls <- sample.int(nclass, n, replace = TRUE, prob = share)
  items <- vapply(seq_len(n_item), function(j) {
    p_fav <- stats::runif(nclass, 0.6, 0.7)
    fav <- ((seq_len(nclass) + j) %% 3) + 1
    probs <- t(vapply(seq_len(nclass), function(k) {
      p <- rep((1 - p_fav[k]) / 2, 3)
      p[fav[k]] <- p_fav[k]
      p
    }, numeric(3)))
    cum <- t(apply(probs[cls, , drop = FALSE], 1, cumsum))
    u <- stats::runif(n)
    1L + (u > cum[, 1]) + (u > cum[, 2])
  }, integer(n))
  colnames(items) <- paste0("I", seq_len(n_item))
  as.data.frame(items)
}

# CPU seconds (this process, one thread throughout) and wall seconds.
timed <- function(expr) {
  start <- proc.time()
  value <- force(expr)
  used <- proc.time() - start
  list(value = value, cpu = used[["user.self"]] + used[["sys.self"]],
       wall = used[["elapsed"]])
}

rows <- list()
for (name in data_sets) {
  pieces <- strsplit(name, "-", fixed = TRUE)[[1]]
  truth <- c(two = 2L, three = 3L)[[pieces[1]]]
  items <- simulate(truth, as.integer(pieces[2]))
  data <- items
  data[] <- lapply(data, factor, levels = 1:3)
  formula <- cbind(I1, I2, I3, I4, I5, I6, I7, I8, I9, I10) ~ 1
  fits <- lapply(2:3, function(k) {
    suppressWarnings(lca(formula, data, nclass = k, nrep = 10, seed = 1,
                         nthread = 1, se = FALSE))
  })
  quiet_boot <- function(expr) {
    withCallingHandlers(expr, quillon_warning_boot_unconverged = function(w) {
      invokeRestart("muffleWarning")
    })
  }
  old <- if (opts$earlier == "yes") {
    timed(quiet_boot(lca_blrt(fits[[1]], fits[[2]], nboot = nboot, nrep = 5,
                              accelerate = FALSE, nthread = 1, seed = 1,
                              progress = FALSE)))
  } else {
    list(value = list(p_value = NA_real_, boot = NA_real_), cpu = NA_real_,
         wall = NA_real_)
  }
  careful <- timed(quiet_boot(lca_blrt(fits[[1]], fits[[2]], nboot = nboot,
                                       nthread = 1, seed = 1, progress = FALSE,
                                       careful = TRUE)))
  new <- timed(quiet_boot(lca_blrt(fits[[1]], fits[[2]], nboot = nboot,
                                   nthread = 1, seed = 1, progress = FALSE)))
  # The same samples (same seed): how far the rules moved each statistic.
  drawn <- seq_len(min(length(new$value$boot), length(careful$value$boot)))
  moved <- new$value$boot[drawn] - careful$value$boot[drawn]
  result <- data.frame(
    data = name, statistic = new$value$statistic,
    old_cpu = old$cpu, old_wall = old$wall, old_p = old$value$p_value,
    careful_cpu = careful$cpu, careful_wall = careful$wall,
    careful_p = careful$value$p_value,
    careful_drawn = length(careful$value$boot),
    careful_maxiter = careful$value$boot_unconverged[["alt"]],
    new_cpu = new$cpu, new_wall = new$wall, new_p = new$value$p_value,
    new_drawn = length(new$value$boot),
    new_maxiter = new$value$boot_unconverged[["alt"]],
    moved_max = max(abs(moved)),
    mean_boot_old = mean(old$value$boot), mean_boot_new = mean(new$value$boot),
    glca_cpu = NA_real_, glca_wall = NA_real_, glca_p = NA_real_,
    glca_statistic = NA_real_)
  if (run_glca) {
    glca_formula <- glca::item(I1, I2, I3, I4, I5, I6, I7, I8, I9, I10) ~ 1
    glca_fits <- lapply(2:3, function(k) {
      glca::glca(glca_formula, data = items, nclass = k, n.init = 10,
                 seed = 1, verbose = FALSE, std.err = FALSE)
    })
    peer <- timed(glca::gofglca(glca_fits[[1]], glca_fits[[2]], test = "boot",
                                nboot = nboot, seed = 1))
    result$glca_cpu <- peer$cpu
    result$glca_wall <- peer$wall
    result$glca_p <- peer$value$dtable[2, "Boot p-value"]
    result$glca_statistic <- peer$value$dtable[2, "Deviance"]
  }
  rows[[name]] <- result
  print(result, digits = 4)
}
results <- do.call(rbind, rows)

# The p-values of old and new refits come from the same samples' seeds but
# different samples (the new ones draw the sample first), so they differ by
# bootstrap noise at least: the binomial standard error of a p-value from
# nboot samples.
se <- function(p) sqrt(p * (1 - p) / nboot)
cat(sprintf("\n%d bootstrap samples, one thread; seconds of CPU (wall)\n\n",
            nboot))
cat("| data | LR | earlier refits | careful | defaults | glca | glca / defaults | careful / defaults | p earlier | p careful | p defaults | p glca | largest move | at maxiter, careful / defaults | SE of p |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|\n")
for (i in seq_len(nrow(results))) {
  r <- results[i, ]
  cat(sprintf("| %s | %.1f | %.1f (%.1f) | %.1f (%.1f) | %.1f (%.1f) | %.1f (%.1f) | %.1f | %.2f | %.3f | %.3f | %.3f | %.2f | %.4f | %d / %d | %.3f |\n",
              r$data, r$statistic, r$old_cpu, r$old_wall, r$careful_cpu,
              r$careful_wall, r$new_cpu, r$new_wall, r$glca_cpu, r$glca_wall,
              r$glca_cpu / r$new_cpu, r$careful_cpu / r$new_cpu, r$old_p,
              r$careful_p, r$new_p, r$glca_p, r$moved_max,
              r$careful_maxiter, r$new_maxiter, se(r$new_p)))
}
cat("\n(largest move: of a bootstrap statistic, defaults against careful on the same samples; at maxiter: samples whose larger model's refit kept a start stopped at maxiter; SE of p: sqrt(p (1 - p) / nboot) at the defaults' p.)\n")
cat(sprintf("\nMean bootstrap statistic, earlier refits / defaults: %s\n",
            paste(sprintf("%s %.2f / %.2f", results$data,
                          results$mean_boot_old, results$mean_boot_new),
                  collapse = "; ")))

if (opts$profile == "yes") {
  # The refit rules one by one on 16 samples of "two-1" (one block, seed
  # 11), through the native routine with the defaults' stages: EM steps of
  # each sample's null and alternative refits (the "steps" attribute), CPU
  # seconds, and how far each rule moves the statistics from the careful
  # refits on the same samples.
  data <- simulate(2L, 1L)
  data[] <- lapply(data, factor, levels = 1:3)
  formula <- cbind(I1, I2, I3, I4, I5, I6, I7, I8, I9, I10) ~ 1
  fits <- lapply(2:3, function(k) {
    suppressWarnings(lca(formula, data, nclass = k, nrep = 10, seed = 1,
                         nthread = 1, se = FALSE))
  })
  pv <- getFromNamespace("probs_vector", "Quillon")
  ruled <- function(rules) {
    timed(.Call(getFromNamespace("_Quillon_BootstrapTestRcpp", "Quillon"),
                list(responses = matrix(1L, 5000, 10),
                     features = matrix(1, 5000, 1), n_outcomes = rep(3L, 10)),
                list(prior_null = unname(fits[[1]]$share),
                     probs_null = pv(fits[[1]]$probs),
                     probs_alt = pv(fits[[2]]$probs)),
                c(list(sampler = "plain", nboot = 16, nrep = 20,
                       maxiter = 1000, tol = 1e-10, seed = 11L, nthread = 1,
                       accelerate = TRUE), rules),
                list(nlong = 2, short_iter = 20)))
  }
  variants <- list(
    "careful" = list(),
    "null_nrep 5" = list(null_nrep = 5L),
    "backtrack" = list(backtrack = TRUE),
    "null_nrep 5, backtrack (default)" = list(null_nrep = 5L,
                                              backtrack = TRUE),
    "abandon" = list(abandon = TRUE),
    "settle 1e-3" = list(settle = 1e-3),
    "settle 1e-4" = list(settle = 1e-4),
    "all three (settle 1e-4)" = list(settle = 1e-4, abandon = TRUE,
                                     null_nrep = 5L))
  runs <- lapply(variants, ruled)
  base <- runs[[1]]$value
  cat("\n| refits | CPU seconds, 16 samples | EM steps per sample, null | alternative | largest move of a statistic | samples moved up / down by > 0.001 | alternative at maxiter |\n")
  cat("|---|---:|---:|---:|---:|---:|---:|\n")
  for (name in names(runs)) {
    run <- runs[[name]]
    steps <- attr(run$value, "steps")
    moved <- as.vector(run$value) - as.vector(base)
    cat(sprintf("| %s | %.1f | %.0f | %.0f | %.4f | %d / %d | %d |\n", name,
                run$cpu, mean(steps[, 1]), mean(steps[, 2]), max(abs(moved)),
                sum(moved > 1e-3), sum(moved < -1e-3),
                sum(bitwAnd(attr(run$value, "unconverged"), 2L) != 0L)))
  }
}

if (opts$search == "yes") {
  data <- simulate(2L, 1L)
  data[] <- lapply(data, factor, levels = 1:3)
  formula <- cbind(I1, I2, I3, I4, I5, I6, I7, I8, I9, I10) ~ 1
  fits <- lapply(2:3, function(k) {
    suppressWarnings(lca(formula, data, nclass = k, nrep = 10, seed = 1,
                         nthread = 1, se = FALSE))
  })
  pv <- getFromNamespace("probs_vector", "Quillon")
  staged <- function(nrep, nlong, short_iter, accelerate, maxiter = 1000,
                     seed = 11L) {
    timed(.Call(getFromNamespace("_Quillon_BootstrapTestRcpp", "Quillon"),
                list(responses = matrix(1L, 5000, 10),
                     features = matrix(1, 5000, 1), n_outcomes = rep(3L, 10)),
                list(prior_null = unname(fits[[1]]$share),
                     probs_null = pv(fits[[1]]$probs),
                     probs_alt = pv(fits[[2]]$probs)),
                list(sampler = "plain", nboot = 16, nrep = nrep, maxiter = maxiter,
                     tol = 1e-10, seed = seed, nthread = 1,
                     accelerate = as.logical(accelerate)),
                list(nlong = nlong, short_iter = short_iter)))
  }
  best <- staged(30, 30, 20, TRUE, maxiter = 20000)
  settings <- list(c(5, 5, 20, 0), c(5, 5, 20, 1), c(10, 1, 20, 1),
                   c(10, 2, 20, 1), c(10, 3, 20, 1), c(20, 2, 20, 1),
                   c(20, 2, 40, 1), c(30, 2, 20, 1), c(20, 3, 40, 1))
  cat("\n| starts | continued | short_iter | SQUAREM | CPU seconds, 16 samples | mean shortfall | largest | samples short by > 0.1 |\n")
  cat("|---:|---:|---:|---|---:|---:|---:|---:|\n")
  for (setting in settings) {
    run <- staged(setting[1], setting[2], setting[3], setting[4] == 1)
    shortfall <- best$value - run$value
    cat(sprintf("| %d | %d | %d | %s | %.1f | %.2f | %.2f | %d |\n",
                setting[1], setting[2], setting[3],
                if (setting[4] == 1) "yes" else "no", run$cpu,
                mean(shortfall), max(shortfall), sum(shortfall > 0.1)))
  }
  cat(sprintf("\nThe best: %.0f CPU seconds.\n", best$cpu))
  # Three more blocks: the defaults against five starts run to the end by
  # plain EM (the refits of earlier versions), on the same samples.
  for (seed in 21:23) {
    old <- staged(5, 5, 20, FALSE, seed = seed)
    new <- staged(20, 2, 20, TRUE, seed = seed)
    gain <- new$value - old$value
    cat(sprintf("seed %d: CPU %.1f s against %.1f s; defaults higher on %d samples, lower on %d (by more than 0.1), mean difference %.2f\n",
                seed, new$cpu, old$cpu, sum(gain > 0.1), sum(gain < -0.1),
                mean(gain)))
  }
}
