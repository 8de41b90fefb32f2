# How each package fits the same problem, for bench/peer-fit.R. A problem
# (made by bench/peers.R) holds `items`, a data frame of answer codes 1..m
# (NA for a missing answer), `covariates` (a data frame of x1 and x2, or
# NULL), and the settings nclass, nrep, maxiter and tol. Each fitter returns
# the best log-likelihood over its starts; a model the package cannot fit
# stops with "not supported".

not_supported <- function() stop("not supported", call. = FALSE)

item_names <- function(prob) names(prob$items)

# The items with the covariates, if any, and the formula `binder(items) ~
# covariates` that Quillon (cbind) and glca (item) read.
items_and_covariates <- function(prob, binder) {
  data <- prob$items
  rhs <- "1"
  if (!is.null(prob$covariates)) {
    data <- cbind(data, prob$covariates)
    rhs <- "x1 + x2"
  }
  formula <- stats::as.formula(sprintf("%s(%s) ~ %s", binder,
                                       paste(item_names(prob), collapse = ", "),
                                       rhs))
  list(data = data, formula = formula)
}

# Quillon: lca() as users call it. The peers give no standard errors by
# default, so `se = FALSE` here; peers.R also times the fit with them.
quillon_fit <- function(prob, nthread, se = FALSE) {
  model <- items_and_covariates(prob, "cbind")
  data <- model$data
  formula <- model$formula
  fit <- suppressWarnings(
    Quillon::lca(formula, data, nclass = prob$nclass, nrep = prob$nrep,
                 maxiter = prob$maxiter, tol = prob$tol, nthread = nthread,
                 seed = 1, se = se))
  max(fit$loglik_rep)
}

# glca: its own starts (n.init, each run for testiter iterations, then the
# best one to convergence); no threads.
glca_fit <- function(prob, nthread) {
  model <- items_and_covariates(prob, "item")
  data <- model$data
  formula <- model$formula
  fit <- glca::glca(formula, data = data, nclass = prob$nclass,
                    n.init = prob$nrep, maxiter = prob$maxiter, eps = prob$tol,
                    std.err = FALSE, seed = 1, verbose = FALSE)
  as.numeric(fit$gof$loglik)
}

# mirt: mdirt(), its latent class model, with nruns random starts; runs go
# to a mirtCluster when one is set.
mirt_fit <- function(prob, nthread) {
  if (nthread > 1L) mirt::mirtCluster(nthread)
  data <- as.data.frame(lapply(prob$items, function(x) x - 1L))
  args <- list(data = data, model = prob$nclass, nruns = prob$nrep,
               TOL = prob$tol, technical = list(NCYCLES = prob$maxiter),
               verbose = FALSE, SE = FALSE)
  if (!is.null(prob$covariates)) {
    args$covdata <- prob$covariates
    args$formula <- ~ x1 + x2
  }
  fit <- do.call(mirt::mdirt, args)
  if (nthread > 1L) mirt::mirtCluster(remove = TRUE)
  as.numeric(mirt::extract.mirt(fit, "logLik"))
}

# depmixS4: mix() with a multinomial response per item; no start mechanism
# of its own beyond random.start, so a loop over nrep seeds.
depmix_fit <- function(prob, nthread) {
  data <- as.data.frame(lapply(prob$items, factor))
  responses <- lapply(item_names(prob), function(v) stats::as.formula(paste(v, "~ 1")))
  family <- rep(list(depmixS4::multinomial("identity")), length(responses))
  prior <- ~ 1
  if (!is.null(prob$covariates)) {
    data <- cbind(data, prob$covariates)
    prior <- ~ x1 + x2
  }
  model <- depmixS4::mix(responses, data = data, nstates = prob$nclass,
                         family = family, prior = prior, initdata = data)
  best <- -Inf
  for (r in seq_len(prob$nrep)) {
    set.seed(r)
    fit <- try(depmixS4::fit(model, verbose = FALSE,
                             emcontrol = depmixS4::em.control(
                               maxit = prob$maxiter, tol = prob$tol,
                               crit = "absolute", random.start = TRUE)),
               silent = TRUE)
    if (!inherits(fit, "try-error")) best <- max(best, as.numeric(logLik(fit)))
  }
  best
}

# multilevLCA: multiLCA() of a single-level model. It has no random starts
# of its own (one start from k-means), so a loop over nrep seeds of that
# k-means start.
multilev_fit <- function(prob, nthread) {
  data <- as.data.frame(lapply(prob$items, function(x) x - 1L))
  args <- list(data = data, Y = item_names(prob), iT = prob$nclass,
               incomplete = anyNA(data), maxIter = prob$maxiter,
               tol = prob$tol, verbose = FALSE)
  if (!is.null(prob$covariates)) {
    args$data <- cbind(data, prob$covariates)
    args$Z <- c("x1", "x2")
  }
  best <- -Inf
  for (r in seq_len(prob$nrep)) {
    set.seed(r)
    fit <- try(do.call(multilevLCA::multiLCA, args), silent = TRUE)
    if (!inherits(fit, "try-error")) {
      best <- max(best, as.numeric(fit$LLKSeries[length(fit$LLKSeries)]))
    }
  }
  best
}

# flexmix: one multinomial-logit component model per item (independent
# given the class), stepFlexmix() for the starts; no missing answers.
flexmix_fit <- function(prob, nthread) {
  if (anyNA(prob$items)) not_supported()
  data <- as.data.frame(lapply(prob$items, factor))
  model <- lapply(item_names(prob), function(v) {
    flexmix::FLXMRmultinom(stats::as.formula(paste(v, "~ 1")))
  })
  concomitant <- flexmix::FLXPconstant()
  if (!is.null(prob$covariates)) {
    data <- cbind(data, prob$covariates)
    concomitant <- flexmix::FLXPmultinom(~ x1 + x2)
  }
  fit <- flexmix::stepFlexmix(~ 1, data = data, k = prob$nclass,
                              model = model, concomitant = concomitant,
                              nrep = prob$nrep, verbose = FALSE,
                              control = list(iter.max = prob$maxiter,
                                             tolerance = prob$tol,
                                             minprior = 0))
  as.numeric(logLik(fit))
}

# The scale comparison also times a fixed amount of work: every start runs
# at most 15 iterations, with tolerance 0 (which stops a fit only once its
# log-likelihood no longer rises, after about 20 iterations on these data),
# so that the time per observation of two data sets is not a comparison of
# how many iterations each needed. A kept start that stopped early fails
# the run rather than give a figure for less work.
quillon_fixed <- function(prob, nthread) {
  model <- items_and_covariates(prob, "cbind")
  fit <- suppressWarnings(
    Quillon::lca(model$formula, model$data, nclass = prob$nclass,
                 nrep = prob$nrep, maxiter = 15, tol = 0, nthread = nthread,
                 seed = 1, se = FALSE))
  if (fit$niter < 15) stop("the kept start settled before 15 iterations")
  max(fit$loglik_rep)
}

peer_fitters <- list(
  "Quillon 15 it" = quillon_fixed,
  Quillon = quillon_fit,
  "Quillon+se" = function(prob, nthread) quillon_fit(prob, nthread, se = TRUE),
  glca = glca_fit,
  mirt = mirt_fit,
  depmixS4 = depmix_fit,
  multilevLCA = multilev_fit,
  flexmix = flexmix_fit
)
