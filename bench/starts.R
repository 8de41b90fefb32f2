# Starts and acceleration on weakly separated problems: time to the best
# log-likelihood of one-stage starts, two-stage starts (nrep = c(short,
# continued)) and two-stage starts with SQUAREM steps, all on one thread, in
# one run so that the ratios compare like with like; then, start by start,
# whether SQUAREM ends at the maximum plain EM ends at (1e-8 relative), and
# if not whether higher or lower. glca runs too when bench/.lib holds it.
#
#   Rscript bench/starts.R [--n=20000] [--starts=20] [--rounds=1] [--lib=PATH]
#
# Quillon is loaded from --lib (default: bench/.lib, then the usual
# libraries). Not run by CI.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}
bench_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
})
lib <- opt("lib", file.path(bench_dir, ".lib"))
.libPaths(unique(c(lib, file.path(bench_dir, ".lib"), .libPaths())))
suppressPackageStartupMessages(library(Quillon))
n <- as.integer(opt("n", "20000"))
n_start <- as.integer(opt("starts", "20"))
rounds <- as.integer(opt("rounds", "1"))

# Four classes, twelve items of four answers: each class favours one answer
# of each item with probability `favoured` (the rest shared equally), the
# favourite drawn at random per class and item, so the classes overlap.
simulate <- function(n, n_item = 12, n_answer = 4, nclass = 4,
                     favoured = 0.6, seed = 1) {
  set.seed(seed)
  class <- sample.int(nclass, n, replace = TRUE, prob = c(0.35, 0.3, 0.2, 0.15))
  items <- lapply(seq_len(n_item), function(j) {
    p <- matrix((1 - favoured) / (n_answer - 1), nclass, n_answer)
    p[cbind(seq_len(nclass), sample.int(n_answer, nclass, replace = TRUE))] <-
      favoured
    cum <- t(apply(p, 1, cumsum))[class, , drop = FALSE]
    1L + rowSums(stats::runif(n) > cum[, -n_answer, drop = FALSE])
  })
  names(items) <- sprintf("Y%02d", seq_len(n_item))
  as.data.frame(lapply(items, factor))
}

problems <- list(
  e = list(data = simulate(n, favoured = 0.6, seed = 5), nclass = 4),
  f = list(data = simulate(n, favoured = 0.5, seed = 6), nclass = 4)
)

fit_with <- function(problem, nrep, accelerate, seed) {
  formula <- stats::as.formula(paste0("cbind(", paste(names(problem$data),
                                                      collapse = ", "),
                                      ") ~ 1"))
  time <- system.time(fit <- suppressWarnings(
    lca(formula, problem$data, nclass = problem$nclass, nrep = nrep,
        maxiter = 5000, tol = 1e-6, nthread = 1, seed = seed, se = FALSE,
        accelerate = accelerate)))[["elapsed"]]
  list(time = time, loglik = fit$loglik, n_best = fit$n_best,
       niter = sum(fit$niter_rep))
}

variants <- list(
  "one-stage nrep = S" = list(nrep = n_start, accelerate = FALSE),
  "two-stage nrep = c(2S, 4)" = list(nrep = c(2 * n_start, 4),
                                     accelerate = FALSE),
  "two-stage + SQUAREM" = list(nrep = c(2 * n_start, 4), accelerate = TRUE),
  "one-stage + SQUAREM" = list(nrep = n_start, accelerate = TRUE)
)

cat(sprintf("n = %d, S = %d starts, one thread, tol 1e-6, %d round(s)\n\n",
            n, n_start, rounds))
one_stage_seconds <- list()
for (name in names(problems)) {
  problem <- problems[[name]]
  rows <- list()
  for (round in seq_len(rounds)) {
    for (v in names(variants)) {
      r <- fit_with(problem, variants[[v]]$nrep, variants[[v]]$accelerate,
                    seed = round)
      rows[[length(rows) + 1]] <- data.frame(problem = name, round = round,
                                             variant = v, seconds = r$time,
                                             loglik = r$loglik,
                                             n_best = r$n_best,
                                             em_steps = r$niter)
    }
  }
  table <- do.call(rbind, rows)
  best <- max(table$loglik)
  table$at_best <- abs(table$loglik - best) <= 1e-6 * abs(best)
  base <- stats::ave(table$seconds, table$round,
                     FUN = function(s) s / s[[1]])
  table$ratio <- round(base, 2)
  one_stage_seconds[[name]] <- mean(table$seconds[table$variant ==
                                                    names(variants)[[1]]])
  print(table, row.names = FALSE)
  cat("\n")
}

# SQUAREM against plain EM from the same starts: one start per fit.
cat("SQUAREM against plain EM, start by start (tol 1e-10, maxiter 20000)\n")
for (name in names(problems)) {
  problem <- problems[[name]]
  formula <- stats::as.formula(paste0("cbind(", paste(names(problem$data),
                                                      collapse = ", "),
                                      ") ~ 1"))
  same <- higher <- lower <- 0L
  steps <- c(plain = 0, squarem = 0)
  secs <- c(plain = 0, squarem = 0)
  for (s in seq_len(n_start)) {
    out <- lapply(c(plain = FALSE, squarem = TRUE), function(acc) {
      t <- system.time(fit <- suppressWarnings(
        lca(formula, problem$data, nclass = problem$nclass, nrep = 1,
            maxiter = 20000, tol = 1e-10, nthread = 1, seed = 100 + s,
            se = FALSE, accelerate = acc)))[["elapsed"]]
      list(loglik = fit$loglik, niter = fit$niter, time = t)
    })
    gap <- (out$squarem$loglik - out$plain$loglik) / abs(out$plain$loglik)
    if (abs(gap) <= 1e-8) same <- same + 1L
    else if (gap > 0) higher <- higher + 1L
    else lower <- lower + 1L
    steps <- steps + c(out$plain$niter, out$squarem$niter)
    secs <- secs + c(out$plain$time, out$squarem$time)
  }
  cat(sprintf(paste0("%s: same maximum %d of %d, higher %d, lower %d; ",
                     "EM steps %d vs %d, seconds %.1f vs %.1f (ratio %.2f)\n"),
              name, same, n_start, higher, lower, steps[["plain"]],
              steps[["squarem"]], secs[["plain"]], secs[["squarem"]],
              secs[["squarem"]] / secs[["plain"]]))
}

if (requireNamespace("glca", quietly = TRUE)) {
  suppressPackageStartupMessages(library(glca))
  cat("\nglca (n.init = S, its own 50-iteration test starts, eps 1e-6)\n")
  for (name in names(problems)) {
    problem <- problems[[name]]
    f <- stats::as.formula(paste0("item(", paste(names(problem$data),
                                                 collapse = ", "), ") ~ 1"))
    t <- system.time(g <- glca::glca(f, data = problem$data,
                                     nclass = problem$nclass,
                                     n.init = n_start, maxiter = 5000,
                                     eps = 1e-6, std.err = FALSE,
                                     verbose = FALSE))[["elapsed"]]
    cat(sprintf("%s: %.1f s (%.2f x Quillon one-stage), loglik %.3f\n",
                name, t, t / one_stage_seconds[[name]], g$gof$loglik))
  }
} else {
  cat("\nglca is not installed in", lib, "\n")
}
