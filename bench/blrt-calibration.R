# Calibration of the bootstrap likelihood ratio test: its type-I error at
# the 5 % level when the smaller model is true. Data are drawn from a
# two-class model (6 binary items, 300 people), two and three classes are
# fitted, and lca_blrt() tests 2 against 3 classes; the share of p-values
# at or below 0.05 estimates the test's size, which should be 5 %.
#
# Three settings: complete answers without covariates ("plain"), 10 % of
# answers missing at random ("missing"), and class membership depending on
# a normal covariate x through a logit ("covariate").
#
#   Rscript bench/blrt-calibration.R run SETTING FIRST LAST OUT.csv
#       replicates FIRST..LAST of one setting, one line each appended to
#       OUT.csv as it finishes (so a run cut short keeps what it did)
#   Rscript bench/blrt-calibration.R summary OUT.csv
#       the rejection rate per setting with its Clopper-Pearson 95 %
#       interval (binom.test)
#
# With QUILLON_BLRT_CAREFUL=compare, each replicate runs the full test
# (all samples) with the default refits and with careful = TRUE (the
# refits without the rules that stop starts early) on the same fits and
# seed, instead of the sequential test; the summary then counts the
# decisions at 5 % that differ, the largest difference of the p-values and
# the bootstrap statistics moved up and down.
#
# Every replicate is seeded from its setting and number, so any range of
# replicates can be run again, or in several processes, with the same
# result. Single-threaded (nthread = 1) throughout.
#
# Each replicate runs the test twice on the same fits and seed: drawing all
# `nboot` samples (sequential = FALSE), then stopping once the decision at
# 5 % is settled (sequential = TRUE); the summary sets the two side by side
# (rejections, decisions that differ, mean samples drawn, and the full
# draw's bootstrap time over the sequential one's).
library(Quillon)

n_people <- 300
n_item <- 6
nboot <- 99
nrep_fit <- 4
# The bootstrap refits' starts; QUILLON_NREP_BOOT=4 gives them as many as
# the fits of the data had.
nrep_boot <- as.integer(Sys.getenv("QUILLON_NREP_BOOT", "2"))
settings <- c("plain", "missing", "covariate")

# Two classes: one answers "2" mostly, the other "1" mostly, the items a
# little apart; shares 0.6 / 0.4, or a logit 0.4 + 1 * x with x ~ N(0, 1).
simulate <- function(setting, seed) {
  set.seed(seed)
  x <- stats::rnorm(n_people)
  p_class2 <- if (setting == "covariate") stats::plogis(0.4 + x) else 0.4
  class <- 1 + stats::rbinom(n_people, 1, p_class2)
  p_two <- rbind(c(0.85, 0.80, 0.75, 0.80, 0.70, 0.85),
                 c(0.20, 0.30, 0.25, 0.15, 0.30, 0.20))
  items <- sapply(seq_len(n_item), function(j) {
    1 + stats::rbinom(n_people, 1, p_two[class, j])
  })
  if (setting == "missing") {
    items[stats::runif(length(items)) < 0.10] <- NA
  }
  data <- as.data.frame(items)
  names(data) <- paste0("Q", seq_len(n_item))
  data$x <- x
  data
}

one_replicate <- function(setting, r) {
  seed <- match(setting, settings) * 100000 + r
  data <- simulate(setting, seed)
  rhs <- if (setting == "covariate") "x" else "1"
  formula <- stats::as.formula(paste0(
    "cbind(", paste0("Q", seq_len(n_item), collapse = ", "), ") ~ ", rhs))
  n_warning <- 0L
  quiet <- function(expr) {
    withCallingHandlers(expr, warning = function(w) {
      n_warning <<- n_warning + 1L
      invokeRestart("muffleWarning")
    })
  }
  start <- Sys.time()
  fit2 <- quiet(lca(formula, data, 2, nrep = nrep_fit, seed = seed,
                    nthread = 1, se = FALSE))
  fit3 <- quiet(lca(formula, data, 3, nrep = nrep_fit, seed = seed,
                    nthread = 1, se = FALSE))
  fitted <- Sys.time()
  test <- quiet(lca_blrt(fit2, fit3, nboot = nboot, nrep = nrep_boot,
                         seed = seed, nthread = 1, progress = FALSE,
                         sequential = FALSE))
  full_done <- Sys.time()
  secs <- function(from, to) as.numeric(difftime(to, from, units = "secs"))
  if (Sys.getenv("QUILLON_BLRT_CAREFUL") == "compare") {
    careful <- quiet(lca_blrt(fit2, fit3, nboot = nboot, nrep = nrep_boot,
                              seed = seed, nthread = 1, progress = FALSE,
                              sequential = FALSE, careful = TRUE))
    careful_done <- Sys.time()
    return(data.frame(setting = setting, replicate = r,
                      statistic = test$statistic, p_value = test$p_value,
                      share_negative = mean(test$boot < 0),
                      median_boot = stats::median(test$boot),
                      warnings = n_warning, seconds = secs(start, full_done),
                      p_value_careful = careful$p_value,
                      largest_move = max(abs(test$boot - careful$boot)),
                      moved_up = sum(test$boot > careful$boot + 1e-3),
                      moved_down = sum(test$boot < careful$boot - 1e-3),
                      mean_move = mean(test$boot - careful$boot),
                      boot_seconds = secs(fitted, full_done),
                      boot_seconds_careful = secs(full_done, careful_done)))
  }
  # The same test stopping once the decision at 5 % is settled: its
  # samples are the first of the full draw's.
  early <- quiet(lca_blrt(fit2, fit3, nboot = nboot, nrep = nrep_boot,
                          seed = seed, nthread = 1, progress = FALSE,
                          sequential = TRUE, alpha = 0.05))
  early_done <- Sys.time()
  data.frame(setting = setting, replicate = r, statistic = test$statistic,
             p_value = test$p_value, share_negative = mean(test$boot < 0),
             median_boot = stats::median(test$boot), warnings = n_warning,
             seconds = secs(start, full_done),
             p_value_sequential = early$p_value,
             drawn_sequential = length(early$boot),
             boot_seconds = secs(fitted, full_done),
             boot_seconds_sequential = secs(full_done, early_done))
}

summarise <- function(path) {
  results <- utils::read.csv(path)
  rows <- lapply(intersect(settings, unique(results$setting)), function(s) {
    one <- results[results$setting == s, ]
    one <- one[!duplicated(one$replicate), ]
    rejected <- sum(one$p_value <= 0.05)
    ci <- stats::binom.test(rejected, nrow(one))$conf.int
    row <- data.frame(setting = s, replicates = nrow(one), rejected = rejected,
                      rate = rejected / nrow(one), lower = ci[1], upper = ci[2],
                      median_boot = stats::median(one$median_boot),
                      share_negative = mean(one$share_negative),
                      seconds = stats::median(one$seconds))
    if (!is.null(one$p_value_sequential)) {
      # The sequential test on the same data sets: its rejections, how
      # many decisions differ from the full draw's, the samples it drew
      # and its bootstrap time against the full draw's.
      seq_rejected <- sum(one$p_value_sequential <= 0.05)
      seq_ci <- stats::binom.test(seq_rejected, nrow(one))$conf.int
      row <- cbind(row, data.frame(
        seq_rejected = seq_rejected, seq_rate = seq_rejected / nrow(one),
        seq_lower = seq_ci[1], seq_upper = seq_ci[2],
        differ = sum((one$p_value <= 0.05) != (one$p_value_sequential <= 0.05)),
        mean_drawn = mean(one$drawn_sequential),
        time_ratio = sum(one$boot_seconds) / sum(one$boot_seconds_sequential)))
    }
    if (!is.null(one$p_value_careful)) {
      # The careful refits on the same data sets and samples.
      careful_rejected <- sum(one$p_value_careful <= 0.05)
      row <- cbind(row, data.frame(
        careful_rejected = careful_rejected,
        careful_differ = sum((one$p_value <= 0.05) !=
                               (one$p_value_careful <= 0.05)),
        p_largest_difference = max(abs(one$p_value - one$p_value_careful)),
        statistic_largest_move = max(one$largest_move),
        # Bootstrap statistics above / below the careful ones by more than
        # 0.001, and the mean difference (files from before have neither).
        moved_up = if (is.null(one$moved_up)) NA else sum(one$moved_up),
        moved_down = if (is.null(one$moved_down)) NA else sum(one$moved_down),
        mean_move = if (is.null(one$mean_move)) NA else mean(one$mean_move),
        time_ratio_careful = sum(one$boot_seconds_careful) /
          sum(one$boot_seconds)))
    }
    row
  })
  do.call(rbind, rows)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[1] == "run") {
  setting <- match.arg(args[2], settings)
  out <- args[5]
  for (r in seq(as.integer(args[3]), as.integer(args[4]))) {
    row <- one_replicate(setting, r)
    is_new <- !file.exists(out)
    utils::write.table(row, out, sep = ",", row.names = FALSE,
                       col.names = is_new, append = !is_new)
  }
} else if (length(args) >= 2L && args[1] == "summary") {
  print(summarise(args[2]), digits = 3, row.names = FALSE)
} else {
  stop("usage: blrt-calibration.R run SETTING FIRST LAST OUT.csv | summary OUT.csv")
}
