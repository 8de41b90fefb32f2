# Abandoning starts that cannot win: the same fits with `abandon = TRUE` and
# `FALSE`, side by side in one run, on one thread.
#
#   Rscript bench/abandon.R [--problems=e,f,g,e2,e3] [--sets=30] [--lib=PATH]
#
# Part 1, the weakly separated problems of bench/peers.R (e, f, g; e2, e3:
# e's design drawn with other seeds), fitted as peers.R fits them (20
# starts, maxiter 5000, tol 1e-6) and with the default batched starts.
# Part 2, the over-fitted design of bench/starts-misses.R (400 people, 6
# yes/no items, 2-class truth fitted with 3 classes, default starts), with
# and without a covariate, `--sets` data sets each.
#
# For every fit: the time with and without abandonment, and their ratio;
# the starts abandoned; "would have won": abandoned starts whose own run
# without abandonment (the same start: same seed, same index) reached the
# best value of the fit without abandonment (within 1e-6 relative); and
# whether the best log-likelihood found differs. Not run by CI.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}
lib <- opt("lib", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Quillon))
problems <- strsplit(opt("problems", "e,f,g,e2,e3"), ",")[[1]]
n_set <- as.integer(opt("sets", "30"))

# The problem generator of bench/peers.R, read from there so that the data
# are the same.
bench_dir <- dirname(sub("--file=", "",
                         grep("^--file=", commandArgs(FALSE), value = TRUE)))
peers <- parse(file.path(bench_dir, "peers.R"))
for (expr in peers) {
  if (is.call(expr) && identical(expr[[1]], as.name("<-")) &&
      as.character(expr[[2]]) %in% c("%||%", "simulate_items",
                                     "make_problem")) {
    eval(expr, globalenv())
  }
}

# e2, e3, ...: e's design, drawn from another seed.
problem_data <- function(name) {
  if (grepl("^e[0-9]+$", name)) {
    prob <- make_problem("e")
    set.seed(1000 + as.integer(sub("e", "", name)))
    share <- seq(prob$nclass, 1) / sum(seq_len(prob$nclass))
    class <- sample(prob$nclass, nrow(prob$items), replace = TRUE,
                    prob = share)
    prob$items <- simulate_items(nrow(prob$items), ncol(prob$items),
                                 prob$nclass, class, 4L, 0.6)
    return(prob)
  }
  make_problem(name)
}

same <- function(a, b) abs(a - b) <= 1e-6 * max(1, abs(b))

compare <- function(fit_with, label) {
  time_on <- system.time(on <- fit_with(TRUE))[["elapsed"]]
  time_off <- system.time(off <- fit_with(FALSE))[["elapsed"]]
  best_off <- max(off$loglik_rep)
  gone <- which(on$abandoned_rep)
  would_win <- sum(vapply(gone, function(r) {
    r <= length(off$loglik_rep) && same(off$loglik_rep[[r]], best_off)
  }, logical(1)))
  data.frame(fit = label, starts = length(on$loglik_rep),
             starts_off = length(off$loglik_rep),
             abandoned = length(gone), would_have_won = would_win,
             iter_on = sum(on$niter_rep), iter_off = sum(off$niter_rep),
             time_on = time_on, time_off = time_off,
             ratio = round(time_on / time_off, 3),
             best_lower = !same(on$loglik, best_off) && on$loglik < best_off,
             kept_same = isTRUE(all.equal(on$probs, off$probs)))
}

rows <- list()
for (name in problems) {
  prob <- problem_data(name)
  formula <- stats::as.formula(sprintf("cbind(%s) ~ 1",
                                       paste(names(prob$items), collapse = ", ")))
  for (nrep in list(prob$nrep, NULL)) {
    fit_with <- function(abandon) {
      suppressWarnings(lca(formula, prob$items, nclass = prob$nclass,
                           nrep = nrep, maxiter = prob$maxiter,
                           tol = prob$tol, nthread = 1, seed = 1, se = FALSE,
                           abandon = abandon))
    }
    label <- sprintf("%s, %s", name,
                     if (is.null(nrep)) "default starts" else
                       sprintf("nrep = %d", nrep))
    rows[[length(rows) + 1L]] <- compare(fit_with, label)
    print(rows[[length(rows)]], row.names = FALSE)
  }
}

# The over-fitted design's generator, read from bench/starts-misses.R so
# that the data are the same.
for (expr in parse(file.path(bench_dir, "starts-misses.R"))) {
  if (is.call(expr) && identical(expr[[1]], as.name("<-")) &&
      identical(as.character(expr[[2]]), "simulate")) {
    simulate_misses <- eval(expr[[3]], globalenv())
  }
}
for (covariate in c(FALSE, TRUE)) {
  formula <- if (covariate) {
    cbind(Y1, Y2, Y3, Y4, Y5, Y6) ~ x
  } else {
    cbind(Y1, Y2, Y3, Y4, Y5, Y6) ~ 1
  }
  sets <- lapply(seq_len(n_set), function(s) {
    d <- simulate_misses(1000 + s, covariate = covariate)
    compare(function(abandon) {
      suppressWarnings(suppressMessages(
        lca(formula, d, nclass = 3, nthread = 1, seed = s, se = FALSE,
            abandon = abandon)))
    }, "")
  })
  sets <- do.call(rbind, sets)
  row <- data.frame(
    fit = sprintf("starts-misses, %s (%d sets)",
                  if (covariate) "one covariate" else "no covariate", n_set),
    starts = sum(sets$starts), starts_off = sum(sets$starts_off),
    abandoned = sum(sets$abandoned), would_have_won = sum(sets$would_have_won),
    iter_on = sum(sets$iter_on), iter_off = sum(sets$iter_off),
    time_on = sum(sets$time_on), time_off = sum(sets$time_off),
    ratio = round(sum(sets$time_on) / sum(sets$time_off), 3),
    best_lower = sum(sets$best_lower), kept_same = sum(sets$kept_same))
  rows[[length(rows) + 1L]] <- row
  print(row, row.names = FALSE)
}

cat("\nQuillon", format(utils::packageVersion("Quillon")), "from",
    dirname(system.file(package = "Quillon")), "\n")
print(do.call(rbind, rows), row.names = FALSE)
