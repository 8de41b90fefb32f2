# Mixed models against depmixS4: simulated data of 2,000 people in 3
# classes, three categorical items with 3 answers, two normal items (a
# variance per class: Quillon's variances = "varying", depmixS4's gaussian
# response) and one Poisson item, well and weakly separated
# (bench/mixed-sim.R). Quillon runs one thread and its default starts
# (batches of 10 until the best value is replicated), se = FALSE; depmixS4
# fits its mix() model with fit() from `--starts` random starts (default
# 20, Quillon's usual count), keeping the best. Per data set: each
# package's best log-likelihood and parameter count, the log-likelihood
# recomputed in plain R (dnorm, dpois, answer probabilities) at each
# package's own estimates, and the CPU time (user + system) of each, the
# two in the same run. Not run by CI.
#
#   R_LIBS=LIB:PEERS Rscript bench/mixed-peer.R [--starts=20] [--rounds=3]
#
# LIB holds Quillon (R CMD INSTALL -l LIB .), PEERS depmixS4.
args <- commandArgs(trailingOnly = TRUE)
arg_int <- function(name, default) {
  v <- as.integer(sub(paste0("^--", name, "="), "",
                      grep(paste0("^--", name, "="), args, value = TRUE)[1]))
  if (is.na(v)) default else v
}
starts <- arg_int("starts", 20L)
rounds <- arg_int("rounds", 3L)
suppressPackageStartupMessages({
  library(Quillon)
  library(depmixS4)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
source(file.path(here, "mixed-sim.R"))

cpu <- function(expr) {
  t <- system.time(expr)
  t[["user.self"]] + t[["sys.self"]]
}

quillon_fit <- function(d) {
  suppressWarnings(lca(cbind(c1, c2, c3, y1, y2, n1) ~ 1, data = d, nclass = 3,
                       continuous = c("y1", "y2"), count = "n1",
                       variances = "varying", nthread = 1, seed = 1, se = FALSE))
}
quillon_loglik <- function(d, f) {
  mixed_loglik(d, f$share, lapply(f$probs[c("c1", "c2", "c3")], unclass),
               f$means, f$variances, f$rates)
}

depmix_model <- function(d) {
  df <- d
  for (v in c("c1", "c2", "c3")) df[[v]] <- factor(df[[v]], levels = 1:3)
  mix(list(c1 ~ 1, c2 ~ 1, c3 ~ 1, y1 ~ 1, y2 ~ 1, n1 ~ 1), data = df, nstates = 3,
      family = list(multinomial("identity"), multinomial("identity"),
                    multinomial("identity"), gaussian(), gaussian(), poisson()))
}
# fit() from `starts` random starts, keeping the best; a start that fails
# counts as run.
depmix_fit <- function(m) {
  best <- NULL
  failed <- 0L
  for (s in seq_len(starts)) {
    set.seed(s)
    # fit() prints a line per start even with verbose = FALSE
    utils::capture.output(
      fm <- tryCatch(suppressWarnings(fit(m, verbose = FALSE,
                                          emcontrol = em.control(random.start = TRUE))),
                     error = function(e) NULL))
    if (is.null(fm)) { failed <- failed + 1L; next }
    if (is.null(best) || logLik(fm) > logLik(best)) best <- fm
  }
  attr(best, "failed") <- failed
  best
}
depmix_loglik <- function(d, fm) {
  k <- fm@nstates
  resp <- fm@response
  probs <- lapply(1:3, function(j) t(vapply(seq_len(k), function(s)
    unname(resp[[s]][[j]]@parameters$coefficients), numeric(3))))
  names(probs) <- c("c1", "c2", "c3")
  means <- sapply(4:5, function(j) vapply(seq_len(k), function(s)
    unname(resp[[s]][[j]]@parameters$coefficients), 0))
  sds <- sapply(4:5, function(j) vapply(seq_len(k), function(s)
    unname(resp[[s]][[j]]@parameters$sd), 0))
  colnames(means) <- colnames(sds) <- c("y1", "y2")
  rates <- cbind(n1 = vapply(seq_len(k), function(s)
    exp(unname(resp[[s]][[6]]@parameters$coefficients)), 0))
  mixed_loglik(d, unname(fm@prior@parameters$coefficients), probs, means, sds^2, rates)
}

rows <- list()
for (separation in c("well", "weak")) {
  set.seed(2026)
  d <- mixed_data(2000, mixed_truth(separation))
  q <- NULL
  tq <- stats::median(vapply(seq_len(rounds), function(r) cpu(q <<- quillon_fit(d)), 0))
  m <- depmix_model(d)
  fm <- NULL
  td <- cpu(fm <- depmix_fit(m))
  rows[[separation]] <- data.frame(
    data = separation, npar_quillon = q$npar, npar_depmix = freepars(fm),
    loglik_quillon = q$loglik, loglik_depmix = as.numeric(logLik(fm)),
    rel_diff = (q$loglik - as.numeric(logLik(fm))) / abs(q$loglik),
    plain_quillon = quillon_loglik(d, q), plain_depmix = depmix_loglik(d, fm),
    starts_quillon = q$control$nrep, starts_depmix = starts,
    failed_depmix = attr(fm, "failed"),
    s_quillon = tq, s_depmix = td, ratio = td / tq)
}
res <- do.call(rbind, rows)
rownames(res) <- NULL
print(res, digits = 10)
cat("\n| data | npar Q / d | log-lik. Quillon | log-lik. depmixS4 | rel. diff. | plain R at Quillon's | plain R at depmixS4's | starts Q / d | s Quillon | s depmixS4 | depmixS4 / Quillon |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(res))) with(res[i, ], cat(sprintf(
  "| %s | %d / %d | %.4f | %.4f | %.1e | %.4f | %.4f | %d / %d | %.3f | %.2f | %.0fx |\n",
  data, npar_quillon, npar_depmix, loglik_quillon, loglik_depmix, rel_diff,
  plain_quillon, plain_depmix, starts_quillon, starts_depmix, s_quillon, s_depmix,
  ratio)))
