# Latent class regression against glca at the size of the speed target:
# problem c of bench/peers.R (10 items of 3 answers, 3 classes, covariates
# x1 and x2, 20 starts, tol 1e-6, maxiter 5000) drawn with 10,000 people,
# one thread, the two packages alternating. Not run by CI.
#
#   R_LIBS=LIB Rscript bench/regress-peer.R [--runs=2]
#
# LIB holds Quillon (R CMD INSTALL -l LIB .) and glca.
args <- commandArgs(trailingOnly = TRUE)
runs <- as.integer(sub("^--runs=", "", grep("^--runs=", args, value = TRUE)[1]))
if (is.na(runs)) runs <- 2L
bench <- dirname(sub("--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
for (expr in parse(file.path(bench, "peers.R"))) {
  if (is.call(expr) && identical(expr[[1]], as.name("<-")) &&
      as.character(expr[[2]]) %in% c("%||%", "simulate_items", "make_problem")) eval(expr, globalenv())
}
source(file.path(bench, "peer-models.R"))
# make_problem() with its `n` read (peers.R fixes each problem's size).
src <- deparse(make_problem)
i <- grep("covariates <- NULL", src, fixed = TRUE)[1]
src <- append(src, "  if (!is.null(n)) shape$n <- n", after = i - 1)
make_problem <- eval(parse(text = src))
suppressPackageStartupMessages(library(glca))
prob <- make_problem("c", n = 10000)
cat("n =", nrow(prob$items), "maxiter", prob$maxiter, "tol", prob$tol, "nrep", prob$nrep, "\n")
res <- NULL
for (run in seq_len(runs)) for (pkg in c("glca", "Quillon")) {
  f <- if (pkg == "glca") glca_fit else quillon_fit
  t <- system.time(ll <- f(prob, 1L))
  res <- rbind(res, data.frame(run = run, pkg = pkg, cpu = t[["user.self"]] + t[["sys.self"]], wall = t[["elapsed"]], loglik = ll))
  print(tail(res, 1))
}
agg <- aggregate(cbind(cpu, wall) ~ pkg, res, median)
print(agg)
cat(sprintf("glca / Quillon: cpu %.1fx, wall %.1fx; best loglik glca %.4f Quillon %.4f\n",
            agg$cpu[agg$pkg == "glca"] / agg$cpu[agg$pkg == "Quillon"],
            agg$wall[agg$pkg == "glca"] / agg$wall[agg$pkg == "Quillon"],
            max(res$loglik[res$pkg == "glca"]), max(res$loglik[res$pkg == "Quillon"])))
