# The bootstrap likelihood ratio test of the number of person classes of a
# multilevel model against glca's gofglca(test = "boot"): nyts18 (glca's
# data), 2 against 3 person classes with 2 school classes, 10 starts for
# each fit, 10 bootstrap samples, one thread; the CPU time of the two fits
# and the test together. Not run by CI.
#
#   R_LIBS=LIB Rscript bench/multilevel-blrt-peer.R
#
# LIB holds Quillon (R CMD INSTALL -l LIB .) and glca.
suppressPackageStartupMessages({library(glca); library(Quillon)})
data(nyts18, package = "glca")
f <- item(ECIGT, ECIGAR, ESLT, EELCIGT, EHOOKAH) ~ 1
cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
tg <- system.time({
  g2 <- glca(f, group = SCH_ID, data = nyts18, nclass = 2, ncluster = 2, n.init = 10, std.err = FALSE, seed = 1, verbose = FALSE)
  g3 <- glca(f, group = SCH_ID, data = nyts18, nclass = 3, ncluster = 2, n.init = 10, std.err = FALSE, seed = 1, verbose = FALSE)
  gb <- gofglca(g2, g3, test = "boot", nboot = 10, seed = 1, verbose = FALSE)
})
print(gb$dtable); print(cpu(tg))
tq <- system.time({
  q2 <- lca(cbind(ECIGT, ECIGAR, ESLT, EELCIGT, EHOOKAH) ~ 1, data = nyts18, nclass = 2, group = SCH_ID, ncluster = 2, nrep = 10, nthread = 1, seed = 1, se = FALSE)
  q3 <- lca(cbind(ECIGT, ECIGAR, ESLT, EELCIGT, EHOOKAH) ~ 1, data = nyts18, nclass = 3, group = SCH_ID, ncluster = 2, nrep = 10, nthread = 1, seed = 1, se = FALSE)
  qb <- lca_blrt(q2, q3, nboot = 10, nrep = 10, seed = 1, nthread = 1)
})
print(qb); print(cpu(tq))
cat(sprintf("glca/Quillon CPU ratio %.1f\n", cpu(tg) / cpu(tq)))
