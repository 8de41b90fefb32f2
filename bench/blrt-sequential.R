# The bootstrap test stopping once its decision at 5 % is settled, against
# the same test drawing all its samples, in one run: CPU seconds, samples
# drawn, p-values and decisions. One thread. Not run by CI.
#
#   Rscript bench/blrt-sequential.R [--data=two-2,three-1] [--nboot=100]
#
# Data sets are those of bench/blrt-speed.R (5,000 people, 10 items with 3
# answers, 2 against 3 classes; "two-S" a two-class truth simulated with
# seed S, "three-S" a three-class one), plus "stouffer", the 1- against
# 2-class test of stouffer_toby, cheap enough to run with nboot = 1000 so
# that a significant test can stop early (it cannot before 176 samples).
# Both tests of a data set use the same fits and seed; the sequential
# test's samples are the first of the full one's.
opts <- list(data = "two-2,three-1,stouffer", nboot = "100")
for (a in commandArgs(trailingOnly = TRUE)) {
  kv <- strsplit(sub("^--", "", a), "=", fixed = TRUE)[[1]]
  opts[[kv[1]]] <- kv[2]
}
suppressPackageStartupMessages(library(Quillon))

# The simulation of bench/blrt-speed.R: each class favours one answer per
# item (probability 0.6 to 0.7), a different one in each class.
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
  data <- as.data.frame(items)
  data[] <- lapply(data, factor, levels = 1:3)
  data
}

cpu <- function(expr) {
  start <- proc.time()
  value <- withCallingHandlers(force(expr), warning = function(w) {
    invokeRestart("muffleWarning")
  })
  used <- proc.time() - start
  list(value = value, cpu = used[["user.self"]] + used[["sys.self"]])
}

rows <- list()
for (name in strsplit(opts$data, ",")[[1]]) {
  if (name == "stouffer") {
    fits <- lapply(1:2, function(k) {
      lca(cbind(A, B, C, D) ~ 1, stouffer_toby, nclass = k, seed = 1,
          nthread = 1, se = FALSE)
    })
    nboot <- 1000
  } else {
    pieces <- strsplit(name, "-", fixed = TRUE)[[1]]
    truth <- c(two = 2L, three = 3L)[[pieces[1]]]
    data <- simulate(truth, as.integer(pieces[2]))
    formula <- cbind(I1, I2, I3, I4, I5, I6, I7, I8, I9, I10) ~ 1
    fits <- lapply(2:3, function(k) {
      suppressWarnings(lca(formula, data, nclass = k, nrep = 10, seed = 1,
                           nthread = 1, se = FALSE))
    })
    nboot <- as.integer(opts$nboot)
  }
  run <- function(sequential) {
    cpu(lca_blrt(fits[[1]], fits[[2]], nboot = nboot, nthread = 1, seed = 1,
                 progress = FALSE, sequential = sequential))
  }
  full <- run(FALSE)
  early <- run(TRUE)
  stopifnot(identical(early$value$boot,
                      full$value$boot[seq_along(early$value$boot)]))
  rows[[name]] <- data.frame(
    data = name, nboot = nboot, statistic = full$value$statistic,
    full_cpu = full$cpu, full_p = full$value$p_value,
    seq_cpu = early$cpu, seq_drawn = length(early$value$boot),
    seq_p = early$value$p_value,
    seq_lower = early$value$p_interval[["lower"]],
    seq_upper = early$value$p_interval[["upper"]],
    decision = if (is.na(early$value$sequential$decision)) "(all drawn)"
               else early$value$sequential$decision,
    same_decision = (full$value$p_value <= 0.05) == (early$value$p_value <= 0.05),
    speedup = full$cpu / early$cpu)
  print(rows[[name]], digits = 3, row.names = FALSE)
}
cat("\n")
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
