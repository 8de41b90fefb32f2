# Multiple-group latent class models against glca on glca's own data,
# gss08 (355 people, six yes/no items on abortion, some answers missing),
# grouped by DEGREE (4 groups) and by SEX (2): full invariance
# (glca measure.inv = TRUE) and none (measure.inv = FALSE), 2 and 3
# classes, 20 starts each, one thread, the two packages alternating in one
# process. Both are run to a tight convergence (glca eps 1e-10, Quillon's
# default tol 1e-10), so that where they find the same maximum their
# log-likelihoods agree to 1e-8. Then partial invariance, which glca does
# not fit, against the log-likelihood of the partial model written in plain
# R at Quillon's estimates, and against the full and no-invariance maxima
# it must lie between. Not run by CI.
#
#   R_LIBS=LIB Rscript bench/group-peer.R [--runs=3]
#
# LIB holds Quillon (R CMD INSTALL -l LIB .) and glca.
args <- commandArgs(trailingOnly = TRUE)
runs <- as.integer(sub("^--runs=", "", grep("^--runs=", args, value = TRUE)[1]))
if (is.na(runs)) runs <- 3L
suppressPackageStartupMessages({
  library(glca)
  library(Quillon)
})
data("gss08", package = "glca")
items <- c("DEFECT", "HLTH", "RAPE", "POOR", "SINGLE", "NOMORE")
nrep <- 20L

fit_glca <- function(group, invariant, nclass) {
  formula <- as.formula(sprintf("item(%s) ~ 1", paste(items, collapse = ", ")))
  fit <- glca::glca(formula, group = gss08[[group]], data = gss08,
                    nclass = nclass, measure.inv = invariant, n.init = nrep,
                    maxiter = 5000, eps = 1e-10, std.err = FALSE, seed = 1,
                    verbose = FALSE)
  as.numeric(fit$gof$loglik)
}

fit_quillon <- function(group, invariance, nclass, se = FALSE) {
  formula <- as.formula(sprintf("cbind(%s) ~ 1", paste(items, collapse = ", ")))
  suppressWarnings(suppressMessages(
    lca(formula, data = gss08, nclass = nclass, group = group,
        invariance = invariance, nrep = nrep, maxiter = 5000, nthread = 1,
        seed = 1, se = se)))
}

cases <- expand.grid(nclass = 2:3, invariance = c("full", "none"),
                     group = c("DEGREE", "SEX"), stringsAsFactors = FALSE)
res <- NULL
for (i in seq_len(nrow(cases))) {
  case <- cases[i, ]
  for (run in seq_len(runs)) {
    t_glca <- system.time(ll_glca <- fit_glca(case$group,
                                              case$invariance == "full",
                                              case$nclass))
    t_q <- system.time(fit <- fit_quillon(case$group, case$invariance,
                                          case$nclass))
    res <- rbind(res, data.frame(
      group = case$group, invariance = case$invariance, nclass = case$nclass,
      run = run, glca = ll_glca, Quillon = fit$loglik,
      cpu_glca = t_glca[["user.self"]] + t_glca[["sys.self"]],
      cpu_quillon = t_q[["user.self"]] + t_q[["sys.self"]]))
  }
  cat(sprintf("%-6s %-4s %d classes: loglik glca %.10f Quillon %.10f\n",
              case$group, case$invariance, case$nclass,
              max(res$glca[res$group == case$group &
                            res$invariance == case$invariance &
                            res$nclass == case$nclass]),
              fit$loglik))
}
key <- c("group", "invariance", "nclass")
table <- aggregate(cbind(glca, Quillon) ~ group + invariance + nclass, res, max)
times <- aggregate(cbind(cpu_glca, cpu_quillon) ~ group + invariance + nclass,
                   res, median)
table <- merge(table, times, by = key)
table$difference <- table$Quillon - table$glca
table$relative <- table$difference / abs(table$glca)
table$ratio <- table$cpu_glca / table$cpu_quillon
table <- table[order(table$group, table$invariance, table$nclass), ]
options(width = 150)
print(table, digits = 12, row.names = FALSE)
cat("\n| group | invariance | classes | loglik glca | loglik Quillon | Quillon - glca | glca s | Quillon s | glca / Quillon |\n")
cat("|---|---|---:|---:|---:|---:|---:|---:|---:|\n")
for (i in seq_len(nrow(table))) {
  r <- table[i, ]
  cat(sprintf("| %s | %s | %d | %.8f | %.8f | %.1e | %.3f | %.3f | %.1fx |\n",
              r$group, r$invariance, r$nclass, r$glca, r$Quillon,
              r$difference, r$cpu_glca, r$cpu_quillon, r$ratio))
}

# Partial invariance: DEFECT and NOMORE free by group. The log-likelihood
# of the estimates in plain R: each person's mixture over the classes of
# the product of the probabilities of their answers (missing ones skipped),
# with their group's shares and, for the free items, their group's
# probabilities.
plain_loglik <- function(fit, data) {
  group <- as.character(data[[fit$group]])
  keep <- !is.na(group) & rowSums(!is.na(data[items])) > 0
  data <- data[keep, ]
  group <- group[keep]
  total <- 0
  for (i in seq_len(nrow(data))) {
    probs <- fit$group_probs[[group[i]]]
    joint <- fit$group_share[group[i], ]
    for (item in items) {
      answer <- as.character(data[[item]][i])
      if (!is.na(answer)) joint <- joint * probs[[item]][, answer]
    }
    total <- total + log(sum(joint))
  }
  total
}
cat("\nPartial invariance (DEFECT and NOMORE free by group):\n")
cat("| group | classes | loglik full | loglik partial | plain R at the estimates | partial - plain | loglik none | npar full / partial / none |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---|\n")
for (group in c("DEGREE", "SEX")) for (nclass in 2:3) {
  partial <- fit_quillon(group, c("DEFECT", "NOMORE"), nclass)
  full <- fit_quillon(group, "full", nclass)
  none <- fit_quillon(group, "none", nclass)
  plain <- plain_loglik(partial, gss08)
  cat(sprintf("| %s | %d | %.8f | %.8f | %.8f | %.1e | %.8f | %d / %d / %d |\n",
              group, nclass, full$loglik, partial$loglik, plain,
              partial$loglik - plain, none$loglik, full$npar, partial$npar,
              none$npar))
}
