# The multilevel latent class model against glca: nyts18 (glca's data,
# 1,734 pupils in 45 schools) with 3 person classes and 2 and 3 school
# classes, without and with SEX as a person covariate (slopes shared by
# the school classes, glca's default coeff.inv = TRUE), with the school's
# level SCH_LEV (in the formula, as glca reads it, and as a covariate of the
# school class shares, Quillon only), and a simulated 100 groups x 200 people (6 yes/no items, 3 person
# classes, 2 group classes). One thread, 20 starts each, the packages
# alternating in one process; glca without standard errors, as Quillon
# computes none here. Not run by CI.
#
#   R_LIBS=LIB Rscript bench/multilevel-peer.R [--runs=1] [--only=SCH_LEV]
#
# --only keeps the problems whose name holds the text.
#
# LIB holds Quillon (R CMD INSTALL -l LIB .) and glca.
args <- commandArgs(trailingOnly = TRUE)
runs <- as.integer(sub("^--runs=", "", grep("^--runs=", args, value = TRUE)[1]))
if (is.na(runs)) runs <- 1L
suppressPackageStartupMessages({
  library(glca)
  library(Quillon)
})
data(nyts18, package = "glca")

# 100 groups of 200: group class m (shares 0.6, 0.4) sets the person class
# shares, each person class favours "yes" on its own items.
simulate_groups <- function(n_group = 100, size = 200, seed = 11) {
  set.seed(seed)
  given <- rbind(c(0.6, 0.3, 0.1), c(0.1, 0.3, 0.6))
  yes <- rbind(c(0.9, 0.9, 0.8, 0.2, 0.1, 0.2),
               c(0.8, 0.2, 0.1, 0.8, 0.9, 0.2),
               c(0.1, 0.2, 0.2, 0.3, 0.8, 0.9))
  m <- sample(2, n_group, replace = TRUE, prob = c(0.6, 0.4))
  group <- rep(seq_len(n_group), each = size)
  x <- vapply(group, function(j) sample(3, 1, prob = given[m[j], ]), 1L)
  items <- vapply(1:6, function(k) {
    ifelse(runif(length(x)) < yes[x, k], "yes", "no")
  }, character(length(x)))
  colnames(items) <- paste0("Y", 1:6)
  data.frame(group = factor(group), items, stringsAsFactors = TRUE)
}
sim <- simulate_groups()

problems <- list(
  list(name = "nyts18, 3 classes, 2 school classes", data = nyts18,
       items = c("ECIGT", "ECIGAR", "ESLT", "EELCIGT", "EHOOKAH"),
       group = "SCH_ID", nclass = 3, ncluster = 2),
  list(name = "nyts18, 3 classes, 3 school classes", data = nyts18,
       items = c("ECIGT", "ECIGAR", "ESLT", "EELCIGT", "EHOOKAH"),
       group = "SCH_ID", nclass = 3, ncluster = 3),
  list(name = "nyts18 ~ SEX, 3 classes, 2 school classes", data = nyts18,
       items = c("ECIGT", "ECIGAR", "ESLT", "EELCIGT", "EHOOKAH"),
       group = "SCH_ID", nclass = 3, ncluster = 2, rhs = "SEX"),
  list(name = "nyts18 ~ SEX, 3 classes, 3 school classes", data = nyts18,
       items = c("ECIGT", "ECIGAR", "ESLT", "EELCIGT", "EHOOKAH"),
       group = "SCH_ID", nclass = 3, ncluster = 3, rhs = "SEX"),
  # SCH_LEV (middle or high school) is constant within schools: in the
  # formula it is glca's level-2 covariate, moving the pupils' class shares;
  # as Quillon's group_covariates it moves the school class shares, a model
  # glca does not fit.
  list(name = "nyts18 ~ SCH_LEV, 3 classes, 2 school classes", data = nyts18,
       items = c("ECIGT", "ECIGAR", "ESLT", "EELCIGT", "EHOOKAH"),
       group = "SCH_ID", nclass = 3, ncluster = 2, rhs = "SCH_LEV"),
  list(name = "nyts18, school classes ~ SCH_LEV, 3 classes, 2 school classes",
       data = nyts18, items = c("ECIGT", "ECIGAR", "ESLT", "EELCIGT", "EHOOKAH"),
       group = "SCH_ID", nclass = 3, ncluster = 2,
       group_covariates = ~ SCH_LEV),
  list(name = "simulated 100 x 200, 3 classes, 2 group classes", data = sim,
       items = paste0("Y", 1:6), group = "group", nclass = 3, ncluster = 2))

fit_glca <- function(p) {
  f <- stats::as.formula(sprintf("item(%s) ~ %s", paste(p$items, collapse = ", "),
                                 if (is.null(p$rhs)) "1" else p$rhs))
  fit <- glca(f, group = p$data[[p$group]], data = p$data, nclass = p$nclass,
              ncluster = p$ncluster, n.init = 20, std.err = FALSE,
              seed = 1, verbose = FALSE)
  fit$gof$loglik
}
fit_quillon <- function(p) {
  f <- stats::as.formula(sprintf("cbind(%s) ~ %s", paste(p$items, collapse = ", "),
                                 if (is.null(p$rhs)) "1" else p$rhs))
  fit <- suppressWarnings(
    lca(f, data = p$data, nclass = p$nclass, group = p$group,
        ncluster = p$ncluster, group_covariates = p$group_covariates,
        nrep = 20, nthread = 1, seed = 1, se = FALSE))
  fit$loglik
}

only <- sub("^--only=", "", grep("^--only=", args, value = TRUE)[1])
if (!is.na(only)) {
  problems <- Filter(function(p) grepl(only, p$name, fixed = TRUE), problems)
}

res <- NULL
for (p in problems) for (run in seq_len(runs)) for (pkg in c("glca", "Quillon")) {
  if (pkg == "glca" && !is.null(p$group_covariates)) {
    # glca has no covariates of the group class shares.
    res <- rbind(res, data.frame(problem = p$name, run = run, pkg = pkg,
                                 cpu = NA, wall = NA, loglik = NA))
    next
  }
  f <- if (pkg == "glca") fit_glca else fit_quillon
  t <- system.time(ll <- f(p))
  res <- rbind(res, data.frame(problem = p$name, run = run, pkg = pkg,
                               cpu = t[["user.self"]] + t[["sys.self"]],
                               wall = t[["elapsed"]], loglik = ll))
  print(utils::tail(res, 1))
}
for (name in unique(res$problem)) {
  r <- res[res$problem == name, ]
  g <- r[r$pkg == "glca", ]
  q <- r[r$pkg == "Quillon", ]
  best_g <- max(g$loglik)
  best_q <- max(q$loglik)
  cat(sprintf("| %s | %.4f | %.4f | %.1e | %.2f | %.2f | %.1fx |\n", name,
              best_g, best_q, (best_q - best_g) / abs(best_g),
              stats::median(g$cpu), stats::median(q$cpu),
              stats::median(g$cpu) / stats::median(q$cpu)))
}
