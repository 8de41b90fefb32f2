# Bias and coverage of the three-step estimators: many data sets simulated
# from one latent class model with a covariate of class membership and a
# distal outcome; per data set the measurement model is fitted, its classes
# matched to the true ones, and the covariate slopes and the distal means
# estimated naively (modal classes taken as known), by ML and by BCH.
# Prints a markdown table of bias, empirical SD, mean standard error and
# coverage of 95 % intervals (not run by CI).
#
# With --known-step1, the posterior of each fit is replaced by the one of
# the true measurement model (true answer probabilities and class shares),
# so the standard errors, which treat step 1 as known, are checked on their
# own terms; without it, they also miss the uncertainty of step 1.
#
# With --se=corrected, the standard errors of ML and BCH add the
# uncertainty of the measurement model (lca_step3(se = "corrected")).
#
#   Rscript bench/step3-simulation.R [--reps=200] [--n=1000] [--seed=1]
#                                    [--known-step1] [--se=corrected]
#                                    [--out=FILE.rds]
library(Quillon)

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit) == 0L) default else sub("^--[^=]+=", "", hit[1L])
}
reps <- as.integer(option("reps", 200))
n <- as.integer(option("n", 1000))
seed <- as.integer(option("seed", 1))
out <- option("out", "")
known_step1 <- "--known-step1" %in% args
se <- option("se", "known")

# Three classes on six yes/no items: class 1 says yes to everything (0.8),
# class 2 to nothing (0.2), class 3 to the first three items only.
profiles <- rbind(rep(0.8, 6), rep(0.2, 6), rep(c(0.8, 0.2), each = 3))
# log-odds of classes 2 and 3 against class 1: intercepts and x slopes.
beta <- rbind(c(-0.3, 0.2), c(1.0, -1.0))
means <- c(0, 1, 2)
sds <- c(1, 1.5, 0.7)

simulate_data <- function(n) {
  x <- stats::rnorm(n)
  eta <- cbind(0, cbind(1, x) %*% beta)
  p <- exp(eta) / rowSums(exp(eta))
  u <- stats::runif(n)
  class <- 1L + (u > p[, 1]) + (u > p[, 1] + p[, 2])
  items <- matrix(stats::rbinom(n * 6, 1, profiles[class, ]), n)
  colnames(items) <- paste0("I", 1:6)
  data.frame(items, x = x, y = stats::rnorm(n, means[class], sds[class]))
}

# The fitted classes in the order of the true ones: the permutation whose
# yes-probabilities lie closest to the true profiles.
true_order <- function(fit) {
  yes <- sapply(fit$probs, function(p) p[, "1"])
  perms <- rbind(c(1, 2, 3), c(1, 3, 2), c(2, 1, 3), c(2, 3, 1), c(3, 1, 2),
                 c(3, 2, 1))
  cost <- apply(perms, 1, function(o) sum((yes[o, ] - profiles)^2))
  perms[which.min(cost), ]
}

# Modal classes taken as known: the slope of class k against class 1 from
# the logit among those assigned to 1 or k (the multinomial logit's
# conditional form), the means from the assigned classes.
naive <- function(fit, d) {
  modal <- fitted(fit, type = "class")
  slopes <- sapply(2:3, function(k) {
    keep <- modal %in% c(1, k)
    g <- stats::glm(I(modal[keep] == k) ~ x, family = stats::binomial,
                    data = d[keep, ])
    c(stats::coef(g)[["x"]], sqrt(diag(stats::vcov(g)))[["x"]])
  })
  m <- sapply(1:3, function(k) {
    y <- d$y[modal == k]
    c(mean(y), stats::sd(y) / sqrt(length(y)))
  })
  list(est = c(slopes[1, ], m[1, ]), se = c(slopes[2, ], m[2, ]))
}

step3 <- function(fit, d, method) {
  cov <- lca_step3(fit, ~ x, data = d, method = method, se = se)
  distal <- lca_step3(fit, y ~ 1, data = d, method = method, se = se)
  list(est = c(coef(cov)["x", ], coef(distal)),
       se = c(sqrt(diag(vcov(cov)))[c("2:x", "3:x")],
              sqrt(diag(vcov(distal)))))
}

# The true class shares of the measurement model, the class prior averaged
# over x.
true_share <- local({
  set.seed(99)
  x <- stats::rnorm(1e6)
  eta <- cbind(0, cbind(1, x) %*% beta)
  colMeans(exp(eta) / rowSums(exp(eta)))
})

true_posterior <- function(d) {
  items <- as.matrix(d[paste0("I", 1:6)])
  joint <- sapply(1:3, function(k) {
    true_share[k] * apply(items, 1, function(a) {
      prod(ifelse(a == 1, profiles[k, ], 1 - profiles[k, ]))
    })
  })
  joint / rowSums(joint)
}

truth <- c(beta[2, ], means)
targets <- c("slope 2", "slope 3", "mean 1", "mean 2", "mean 3")

one_replicate <- function(r) {
  set.seed(seed * 100000 + r)
  d <- simulate_data(n)
  fit <- suppressWarnings(lca(cbind(I1, I2, I3, I4, I5, I6) ~ 1, data = d,
                              nclass = 3, nrep = 5, seed = r, nthread = 1,
                              se = FALSE))
  if (known_step1 && se == "corrected") {
    stop("--known-step1 and --se=corrected contradict each other")
  }
  fit <- reorder(fit, true_order(fit))
  if (known_step1) {
    fit$posterior[] <- true_posterior(d)
  }
  entropy <- 1 - sum(-fit$posterior * log(pmax(fit$posterior, 1e-300))) /
    (n * log(3))
  results <- list(naive = naive(fit, d),
                  ML = tryCatch(step3(fit, d, "ML"), error = function(e) NULL),
                  BCH = tryCatch(step3(fit, d, "BCH"), error = function(e) NULL))
  rows <- lapply(names(results), function(m) {
    res <- results[[m]]
    if (is.null(res)) {
      res <- list(est = rep(NA_real_, 5), se = rep(NA_real_, 5))
    }
    data.frame(rep = r, method = m, target = targets, truth = truth,
               estimate = unname(res$est), se = unname(res$se),
               entropy = entropy)
  })
  do.call(rbind, rows)
}

started <- Sys.time()
all <- do.call(rbind, lapply(seq_len(reps), one_replicate))
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
if (nzchar(out)) {
  saveRDS(all, out)
}

summarise <- function(rows) {
  ok <- is.finite(rows$estimate) & is.finite(rows$se)
  rows <- rows[ok, ]
  z <- stats::qnorm(0.975)
  covered <- abs(rows$estimate - rows$truth) <= z * rows$se
  data.frame(truth = rows$truth[1], bias = mean(rows$estimate - rows$truth),
             sd = stats::sd(rows$estimate), mean_se = mean(rows$se),
             coverage = mean(covered), failed = sum(!ok))
}
keys <- unique(all[, c("target", "method")])
table <- do.call(rbind, lapply(seq_len(nrow(keys)), function(k) {
  rows <- all[all$target == keys$target[k] & all$method == keys$method[k], ]
  cbind(keys[k, ], summarise(rows))
}))
table <- table[order(match(table$target, targets),
                     match(table$method, c("naive", "ML", "BCH"))), ]

cat(sprintf("%d replicates of n = %d%s, standard errors %s, mean relative entropy %.3f, %.0f s\n\n",
            reps, n, if (known_step1) ", step 1 known" else "", se,
            mean(all$entropy), elapsed))
cat("| target | method | truth | bias | SD | mean SE | coverage | failed |\n")
cat("|---|---|---:|---:|---:|---:|---:|---:|\n")
for (k in seq_len(nrow(table))) {
  t <- table[k, ]
  cat(sprintf("| %s | %s | %.2f | %+.3f | %.3f | %.3f | %.3f | %d |\n",
              t$target, t$method, t$truth, t$bias, t$sd, t$mean_se,
              t$coverage, t$failed))
}
