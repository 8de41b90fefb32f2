# Which starts and steps lca() should use when the user says nothing: the
# time to the best log-likelihood of each candidate setting, at the
# package's own tolerance and iteration limit, on easy and on weakly
# separated problems, with missing answers and with covariates. All on one
# thread, in one R process, so that the ratios (to today's default,
# nrep = 10 run to convergence) compare like with like. Not run by CI.
#
#   Rscript bench/defaults.R [--n=10000] [--rounds=3] [--lib=PATH]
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
.libPaths(unique(c(lib, .libPaths())))
suppressPackageStartupMessages(library(Quillon))
n <- as.integer(opt("n", "10000"))
rounds <- as.integer(opt("rounds", "3"))

# Each class favours one answer of each item with probability `favoured`,
# the favourite drawn at random per class and item; the other answers share
# the rest. `missing`: that share of answers removed at random. `slope`:
# class membership follows a multinomial logit in x ~ N(0, 1).
simulate <- function(n, n_item, n_answer, nclass, favoured, seed,
                     missing = 0, slope = 0) {
  set.seed(seed)
  x <- stats::rnorm(n)
  eta <- outer(x, slope * (seq_len(nclass) - 1))
  p_class <- exp(eta) / rowSums(exp(eta))
  class <- 1L + rowSums(stats::runif(n) > t(apply(p_class, 1, cumsum))[, -nclass, drop = FALSE])
  items <- lapply(seq_len(n_item), function(j) {
    p <- matrix((1 - favoured) / (n_answer - 1), nclass, n_answer)
    p[cbind(seq_len(nclass), sample.int(n_answer, nclass, replace = TRUE))] <-
      favoured
    cum <- t(apply(p, 1, cumsum))[class, , drop = FALSE]
    y <- 1L + rowSums(stats::runif(n) > cum[, -n_answer, drop = FALSE])
    y[stats::runif(n) < missing] <- NA
    factor(y, levels = seq_len(n_answer))
  })
  names(items) <- sprintf("Y%02d", seq_len(n_item))
  data <- as.data.frame(items)
  data$x <- x
  data
}

problems <- list(
  "a: 10x3, 3 classes, 0.7" = list(args = list(10, 3, 3, 0.7, 1)),
  "e: 12x4, 4 classes, 0.6" = list(args = list(12, 4, 4, 0.6, 5)),
  "f: 12x4, 4 classes, 0.5" = list(args = list(12, 4, 4, 0.5, 6)),
  "e, 10% missing" = list(args = list(12, 4, 4, 0.6, 5, 0.1)),
  "a, covariate" = list(args = list(10, 3, 3, 0.7, 1, 0, 0.5), covariate = TRUE)
)

variants <- list(
  "nrep = 10 (today)" = list(nrep = 10, accelerate = FALSE),
  "nrep = 10, SQUAREM" = list(nrep = 10, accelerate = TRUE),
  "nrep = c(50, 5)" = list(nrep = c(50, 5), accelerate = FALSE),
  "nrep = c(50, 5), SQUAREM" = list(nrep = c(50, 5), accelerate = TRUE),
  "nrep = c(30, 3), SQUAREM" = list(nrep = c(30, 3), accelerate = TRUE)
)

cat(sprintf("n = %d, one thread, lca() defaults otherwise (tol 1e-10, maxiter 1000), %d round(s)\n",
            n, rounds))
cat("load average:", readLines("/proc/loadavg"), "\n\n")
all <- list()
for (name in names(problems)) {
  p <- problems[[name]]
  data <- do.call(simulate, c(list(n), p$args))
  nclass <- p$args[[3]]
  items <- grep("^Y", names(data), value = TRUE)
  formula <- stats::as.formula(paste0("cbind(", paste(items, collapse = ", "),
                                      ") ~ ", if (isTRUE(p$covariate)) "x" else "1"))
  rows <- list()
  for (round in seq_len(rounds)) {
    for (v in names(variants)) {
      time <- system.time(fit <- suppressWarnings(
        lca(formula, data, nclass = nclass, nrep = variants[[v]]$nrep,
            accelerate = variants[[v]]$accelerate, nthread = 1,
            seed = round, se = FALSE)))[["elapsed"]]
      rows[[length(rows) + 1]] <- data.frame(
        problem = name, round = round, variant = v, seconds = time,
        loglik = fit$loglik, n_best = fit$n_best,
        em_steps = sum(fit$niter_rep))
    }
  }
  table <- do.call(rbind, rows)
  best <- max(table$loglik)
  table$gap <- signif((best - table$loglik) / abs(best), 2)
  table$ratio <- stats::ave(table$seconds, table$round,
                            FUN = function(s) s / s[[1]])
  summary <- do.call(rbind, lapply(split(table, factor(table$variant, names(variants))),
    function(t) data.frame(problem = name, variant = t$variant[[1]],
                           median_seconds = stats::median(t$seconds),
                           median_ratio = round(stats::median(t$ratio), 2),
                           rounds_at_best = sum(t$gap <= 1e-8),
                           worst_gap = max(t$gap),
                           median_steps = stats::median(t$em_steps),
                           min_n_best = min(t$n_best))))
  print(summary, row.names = FALSE)
  cat("\n")
  all[[name]] <- summary
}
cat("load average:", readLines("/proc/loadavg"), "\n")
