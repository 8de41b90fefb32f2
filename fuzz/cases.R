# Cases of the fuzz campaign: a valid argument set for each registered
# routine, drawn at random in small sizes, and mutations that break one or
# several of its arguments. Sourced by the driver (which draws the cases) and
# by the child (which calls them).

# A name "Routine-kind" is a kind of call of the one routine: the fit
# routine takes categorical items, continuous and count items
# ("FitRcpp-mixed"), and fits the multilevel model when its options name
# group classes, of categorical items or of continuous and count items.
# The errors routine takes the scores and information of a fit with
# continuous and count items ("ErrorsRcpp-mixed").
routines <- c("EmAlgorithmRcpp", "FitRcpp", "FitRcpp-mixed",
              "FitRcpp-multilevel", "FitRcpp-multilevel-mixed",
              "BlrtRcpp", "BootstrapTestRcpp",
              "ylik", "postclass",
              "GoodnessFitRcpp", "GoodnessFitDataRcpp", "PosteriorRcpp", "LikelihoodRcpp",
              "StandardErrorRcpp", "ErrorsRcpp", "ErrorsRcpp-mixed",
              "ThreeStepRcpp", "EqualityTestRcpp", "ItemCodesRcpp",
              "RowPatternsRcpp", "ArrangeColumnsRcpp", "AnswerCountsRcpp",
              "SpreadColumnsRcpp", "probhat",
              "d2lldbeta2")

# The registered routine a case calls.
symbol_of <- function(routine) sub("-.*", "", routine)

# The raw-pointer routines, called through .C. They trust the counts they
# are given, so their vectors are always long enough for those counts and
# of the type they read; only the values inside are broken.
legacy_c_routines <- c("probhat", "d2lldbeta2")

# --- valid argument sets -----------------------------------------------------

# The arguments both standard-error routines take, in their order.
draw_error_args <- function() {
  s <- draw_shape(min_cluster = 2L)
  n_feature <- sample(1:3, 1)
  features <- cbind(1, matrix(rnorm(s$n_data * (n_feature - 1)), s$n_data))
  list(features = as.vector(features),
       responses = t(draw_codes(s$n_outcomes, s$n_data, 0.1)),
       probs = draw_probs(s$n_outcomes, s$n_cluster),
       prior = draw_weights(s$n_data, s$n_cluster),
       n_data = s$n_data, n_feature = n_feature,
       n_outcomes = s$n_outcomes, n_cluster = s$n_cluster,
       smooth = runif(1) < 0.5)
}

# Positive observation weights and, for the design-based middle, sampling
# units in strata of at least two units each (a valid call must return).
draw_weighting <- function(n_data, middle) {
  psu <- integer(0)
  psu_stratum <- integer(0)
  if (middle == "design") {
    n_psu <- sample(2:n_data, 1)
    n_stratum <- sample.int(n_psu %/% 2, 1)
    psu_stratum <- sort(rep_len(seq_len(n_stratum) - 1L, n_psu))
    psu <- sample(seq_len(n_psu) - 1L, n_data, replace = TRUE)
  }
  list(weights = runif(n_data, 0.2, 3), psu = psu, psu_stratum = psu_stratum)
}

draw_shape <- function(min_outcomes = 2L, min_cluster = 1L) {
  n_category <- sample(1:4, 1)
  list(n_category = n_category,
       n_outcomes = sample(min_outcomes:4, n_category, replace = TRUE),
       n_cluster = sample(min_cluster:3, 1),
       n_data = sample(4:30, 1))
}

# Outcome probabilities, one class after another, each category summing to 1.
draw_probs <- function(n_outcomes, n_cluster) {
  unlist(lapply(seq_len(n_cluster), function(k) {
    unlist(lapply(n_outcomes, function(m) { u <- runif(m); u / sum(u) }))
  }))
}

# Codes 1..m per category, observation-major; `missing` of them set to 0.
draw_codes <- function(n_outcomes, n_data, missing = 0) {
  codes <- vapply(seq_len(n_data), function(i) {
    vapply(n_outcomes, function(m) sample.int(m, 1), integer(1))
  }, integer(length(n_outcomes)))
  codes <- matrix(as.integer(codes), length(n_outcomes), n_data)
  if (missing > 0) codes[runif(length(codes)) < missing] <- 0L
  codes
}

# The data bundle (see src/host/data_bundle.h): responses n_data x
# n_category, 0 where missing; features; n_outcomes; weights, NULL or one per
# row; psu and psu_stratum NULL (a design's are added by its caller).
draw_bundle <- function(s, features, missing = 0, weights = NULL) {
  list(responses = t(draw_codes(s$n_outcomes, s$n_data, missing)),
       features = features, n_outcomes = as.integer(s$n_outcomes),
       weights = weights, psu = NULL, psu_stratum = NULL)
}

draw_weights <- function(n_data, n_cluster) {
  w <- matrix(runif(n_data * n_cluster), n_data, n_cluster)
  w / rowSums(w)
}

draw_seed <- function() sample.int(.Machine$integer.max, sample(1:2, 1))

# Continuous and count items as R's mixed fits hand them over (R/lca-mixed.R,
# mixed_run() and native_multilevel_mixed()): `values`, a double row per
# item (the categorical codes, 0 where missing; the continuous values; the
# counts; NA where missing), observations in columns; `n_outcomes`, the
# categorical items' outcome counts, then 2 rows per continuous item (or
# k + 2 for the k-th from 0 with covariances), then a 1 per count item;
# `normal`, their kinds and structure; `start`, a block of parameters
# fit for them (a column per class: the answer probabilities, each
# continuous item's mean and variance or its mean and row of the lower
# triangle of a positive definite covariance matrix, the rates), shared by
# the classes where the structure says so. The first two observations have
# every continuous value, so that each item has two different values.
draw_mixed <- function(n_data, n_cluster) {
  n_categorical <- sample(0:2, 1)
  n_normal <- sample(0:3, 1)
  n_count <- sample(0:2, 1)
  if (n_normal + n_count == 0) n_normal <- 1L
  variances <- sample(c("equal", "varying"), 1)
  covariances <- if (n_normal >= 1 && runif(1) < 0.4) variances else "zero"
  categorical <- sample(2:4, n_categorical, replace = TRUE)
  normal_rows <- if (covariances == "zero") rep(2L, n_normal)
                 else seq_len(n_normal) + 1L
  label <- sample.int(n_cluster, n_data, replace = TRUE)
  codes <- if (n_categorical > 0) draw_codes(categorical, n_data, 0.1) + 0
           else matrix(0, 0, n_data)
  normal <- matrix(rnorm(n_normal * n_data, mean = 2 * label[col(
    matrix(0, n_normal, n_data))]), n_normal, n_data)
  normal[runif(length(normal)) < 0.1 & col(normal) > 2] <- NA
  counts <- matrix(as.double(rpois(n_count * n_data, 1 + 2 * label[col(
    matrix(0, n_count, n_data))])), n_count, n_data)
  counts[runif(length(counts)) < 0.1] <- NA
  one_variance <- runif(n_normal, 0.5, 2)
  sigma <- function() {
    a <- matrix(rnorm(n_normal^2), n_normal)
    crossprod(a) + diag(0.5, n_normal)
  }
  shared_sigma <- if (n_normal > 0) sigma()
  start <- unlist(lapply(seq_len(n_cluster), function(k) {
    probs <- unlist(lapply(categorical, function(m) { u <- runif(m); u / sum(u) }))
    means <- rnorm(n_normal, 2 * k)
    normal_part <- if (covariances == "zero") {
      v <- if (variances == "equal") one_variance else runif(n_normal, 0.5, 2)
      as.vector(rbind(means, v))
    } else {
      s <- if (covariances == "equal") shared_sigma else sigma()
      unlist(lapply(seq_len(n_normal), function(a) c(means[a], s[a, seq_len(a)])))
    }
    c(probs, normal_part, runif(n_count, 0.5, 4))
  }))
  list(values = rbind(codes, normal, counts),
       n_outcomes = as.integer(c(categorical, normal_rows, rep(1L, n_count))),
       normal = list(n_item = n_normal, variances = variances,
                     covariances = covariances, n_count = n_count),
       start = start)
}

# Every observation's group (codes from 0, each used) among 1 to 6 groups.
draw_groups <- function(n_data) {
  n_group <- sample.int(min(6L, n_data), 1)
  group <- c(seq_len(n_group) - 1L,
             sample.int(n_group, n_data - n_group, replace = TRUE) - 1L)
  list(group = sample(group), n_group = n_group)
}

# The multilevel fit as R calls it (R/native.R, native_multilevel(), and
# R/lca-multilevel.R, native_multilevel_mixed()): the bundle with the group
# of every person, person covariates (with two person classes or more) and
# group covariates (with two group classes or more); the drawn starts of a
# fit, or, as a fit's parameters are evaluated, one given start (every
# block in the layout of multilevel_em.h) with maxiter 0.
draw_multilevel <- function(mixed) {
  n_data <- sample(4:30, 1)
  groups <- draw_groups(n_data)
  n_class <- sample(1:3, 1)
  n_level <- sample.int(min(3L, groups$n_group), 1)
  n_feature <- if (n_class >= 2 && runif(1) < 0.4) sample(2:3, 1) else 1L
  features <- cbind(1, matrix(rnorm(n_data * (n_feature - 1)), n_data))
  n_group_feature <- if (n_level >= 2 && runif(1) < 0.4) sample(2:3, 1)
                     else sample(0:1, 1)
  group_features <- if (n_group_feature > 0)
    cbind(1, matrix(rnorm(groups$n_group * (n_group_feature - 1)),
                    groups$n_group))
  weights <- if (runif(1) < 0.4) runif(n_data, 0.5, 3)
  if (mixed) {
    items <- draw_mixed(n_data, n_class)
    data <- list(values = items$values, features = features,
                 n_outcomes = items$n_outcomes, weights = weights,
                 group = groups$group, group_features = group_features,
                 normal = items$normal)
    item_block <- items$start
  } else {
    s <- draw_shape()
    codes <- draw_codes(s$n_outcomes, n_data, if (runif(1) < 0.5) 0 else 0.1)
    if (runif(1) < 0.3) codes <- matrix(as.raw(codes), nrow(codes))
    data <- list(codes = codes, features = features,
                 n_outcomes = as.integer(s$n_outcomes), weights = weights,
                 group = groups$group, group_features = group_features)
    item_block <- draw_probs(s$n_outcomes, n_class)
  }
  level_block <- if (n_feature >= 2) {
    rnorm((n_class - 1) * (n_level + n_feature - 1), sd = 0.5)
  } else {
    as.vector(t(draw_weights(n_level, n_class)))
  }
  share_block <- if (n_group_feature >= 2) {
    rnorm((n_level - 1) * n_group_feature, sd = 0.5)
  } else {
    u <- runif(n_level)
    u / sum(u)
  }
  given <- runif(1) < 0.3
  options <- if (given) {
    list(nclass = n_class, ncluster = n_level, nrep = 1L, maxiter = 0L,
         tol = 0, seed = 1L, nthread = 1L,
         start = c(item_block, level_block, share_block))
  } else {
    list(nclass = n_class, ncluster = n_level, nrep = sample(1:3, 1),
         maxiter = sample(c(0, 1, 20, 100), 1), tol = 1e-6,
         seed = draw_seed(), nthread = sample(1:3, 1), start = NULL)
  }
  list(data = data, options = options, staging = NULL)
}

valid_args <- function(routine) {
  switch(routine,
    EmAlgorithmRcpp = {
      s <- draw_shape()
      n_rep <- sample(1:4, 1)
      n_feature <- if (s$n_cluster >= 2 && runif(1) < 0.4) sample(2:3, 1) else 1L
      is_complete <- runif(1) < 0.5
      args <- list(
        features = cbind(1, matrix(rnorm(s$n_data * (n_feature - 1)),
                                   s$n_data)),
        responses = draw_codes(s$n_outcomes, s$n_data,
                               if (is_complete) 0 else 0.1),
        initial_prob = unlist(replicate(n_rep,
          draw_probs(s$n_outcomes, s$n_cluster), simplify = FALSE)),
        n_data = s$n_data, n_feature = n_feature, n_outcomes = s$n_outcomes,
        n_cluster = s$n_cluster, n_rep = n_rep, is_complete = is_complete,
        n_thread = sample(1:4, 1), max_iter = sample(c(0, 1, 50, 200), 1),
        tolerance = 1e-6, seed = draw_seed())
      # The fits also read the codes as bytes: a raw matrix, or now and
      # then a raw vector.
      if (runif(1) < 0.3) {
        bytes <- as.raw(args$responses)
        args$responses <- if (runif(1) < 0.8) {
          matrix(bytes, nrow(args$responses))
        } else {
          bytes
        }
      }
      args
    },
    FitRcpp = {
      # The bundle with the fitters' layout of the codes (items x
      # observations, raw now and then), one list of options, the staging.
      args <- valid_args("EmAlgorithmRcpp")
      n_rep <- args$n_rep
      codes <- args$responses
      if (!is.matrix(codes)) codes <- matrix(codes, length(args$n_outcomes))
      n_long <- sample(0:n_rep, 1)
      list(data = list(codes = codes, features = args$features,
                       n_outcomes = as.integer(args$n_outcomes),
                       weights = if (runif(1) < 0.5)
                         runif(args$n_data, 0.1, 3)),
           options = list(nclass = args$n_cluster, nrep = n_rep,
                          start = args$initial_prob, maxiter = args$max_iter,
                          tol = args$tolerance, seed = args$seed,
                          nthread = args$n_thread,
                          accelerate = runif(1) < 0.5,
                          # Batches (0: all at once), which two stages do
                          # not take.
                          batch = if (n_long == 0) sample(0:3, 1) else 0L,
                          # Abandoning starts, which two stages do not take.
                          abandon = n_long == 0 && runif(1) < 0.5),
           staging = if (n_long > 0 || runif(1) < 0.3)
             list(nlong = n_long, short_iter = sample(c(1, 5, 20), 1)))
    },
    "FitRcpp-mixed" = {
      # As mixed_run() builds it: the rows of every item in `values`, the
      # starts' room (nrep blocks) in options$start, the first block a
      # given start when data$normal$start says so, zeros otherwise.
      n_data <- sample(4:30, 1)
      n_cluster <- sample(1:3, 1)
      n_rep <- sample(1:4, 1)
      n_feature <- if (n_cluster >= 2 && runif(1) < 0.4) sample(2:3, 1) else 1L
      items <- draw_mixed(n_data, n_cluster)
      items$normal$start <- runif(1) < 0.3
      start <- numeric(n_rep * length(items$start))
      if (items$normal$start) start[seq_along(items$start)] <- items$start
      n_long <- sample(0:n_rep, 1)
      list(data = list(values = items$values,
                       features = cbind(1, matrix(rnorm(n_data * (n_feature - 1)),
                                                  n_data)),
                       n_outcomes = items$n_outcomes,
                       weights = if (runif(1) < 0.5) runif(n_data, 0.1, 3),
                       normal = items$normal),
           options = list(nclass = n_cluster, nrep = n_rep, start = start,
                          maxiter = sample(c(0, 1, 50, 200), 1), tol = 1e-6,
                          seed = draw_seed(), nthread = sample(1:4, 1),
                          accelerate = runif(1) < 0.5,
                          batch = if (n_long == 0) sample(0:3, 1) else 0L,
                          abandon = n_long == 0 && runif(1) < 0.5),
           staging = if (n_long > 0 || runif(1) < 0.3)
             list(nlong = n_long, short_iter = sample(c(1, 5, 20), 1)))
    },
    "FitRcpp-multilevel" = draw_multilevel(mixed = FALSE),
    "FitRcpp-multilevel-mixed" = draw_multilevel(mixed = TRUE),
    BlrtRcpp = {
      s <- draw_shape()
      k <- sample(1:2, 1)
      prior <- function(k) { u <- runif(k); u / sum(u) }
      list(prior_null = prior(k), prob_null = draw_probs(s$n_outcomes, k),
           prior_alt = prior(k + 1), prob_alt = draw_probs(s$n_outcomes, k + 1),
           n_data = s$n_data, n_outcomes = s$n_outcomes,
           n_bootstrap = sample(0:3, 1), n_rep = sample(1:3, 1),
           n_thread = sample(1:4, 1), max_iter = sample(c(0, 20, 100), 1),
           tolerance = 1e-6, seed = draw_seed())
    },
    BootstrapTestRcpp = {
      # Every sampler: "plain" draws complete answers without covariates
      # from class shares, "design" keeps each row's class prior, its
      # covariates and its missing answers, "counts" draws a table of
      # counts whose weights are the frequencies of its rows.
      sampler <- sample(c("plain", "design", "counts"), 1)
      s <- draw_shape()
      n_feature <- if (sampler == "design") sample(1:2, 1) else 1L
      k <- sample(if (n_feature == 2) 2:3 else 1:2, 1)
      features <- cbind(1, matrix(rnorm(s$n_data * (n_feature - 1)), s$n_data))
      u <- runif(k)
      n_rep <- sample(1:3, 1)
      args <- list(data = draw_bundle(s, features,
                              missing = if (sampler == "plain") 0 else 0.2,
                              weights = if (sampler == "counts")
                                as.double(sample(1:5, s$n_data, TRUE))),
           models = list(prior_null = if (sampler == "plain") u / sum(u)
                                      else draw_weights(s$n_data, k),
                         probs_null = draw_probs(s$n_outcomes, k),
                         probs_alt = draw_probs(s$n_outcomes, k + 1)),
           options = list(sampler = sampler, nboot = sample(0:3, 1),
                          nrep = n_rep, maxiter = sample(c(0, 20, 100), 1),
                          tol = 1e-6, seed = draw_seed(),
                          nthread = sample(1:4, 1),
                          accelerate = runif(1) < 0.5),
           staging = if (runif(1) < 0.5)
             list(nlong = sample(0:n_rep, 1), short_iter = sample(c(1, 5, 20), 1)))
      if (sampler == "counts" && runif(1) < 0.3) {
        # One sample of the table of counts, as the test draws each.
        args$models$probs_alt <- NULL
        args$options <- list(sampler = "counts", seed = args$options$seed,
                             output = "sample")
        args["staging"] <- list(NULL)
      }
      args
    },
    ylik = {
      s <- draw_shape()
      list(probs = draw_probs(s$n_outcomes, s$n_cluster),
           responses = as.vector(draw_codes(s$n_outcomes, s$n_data, 0.1)),
           n_data = s$n_data, n_category = s$n_category,
           n_outcomes = s$n_outcomes, n_cluster = s$n_cluster)
    },
    postclass = {
      s <- draw_shape()
      list(prior = as.vector(t(draw_weights(s$n_data, s$n_cluster))),
           probs = draw_probs(s$n_outcomes, s$n_cluster),
           responses = as.vector(draw_codes(s$n_outcomes, s$n_data, 0.1)),
           n_category = s$n_category, n_data = s$n_data,
           n_outcomes = s$n_outcomes, n_cluster = s$n_cluster,
           posterior = numeric(s$n_data * s$n_cluster))
    },
    GoodnessFitRcpp = {
      s <- draw_shape()
      u <- runif(s$n_cluster)
      list(responses = draw_codes(s$n_outcomes, s$n_data, 0.1),
           prior = u / sum(u), probs = draw_probs(s$n_outcomes, s$n_cluster),
           n_data = s$n_data, n_outcomes = s$n_outcomes,
           n_cluster = s$n_cluster)
    },
    GoodnessFitDataRcpp = {
      s <- draw_shape()
      u <- runif(s$n_cluster)
      list(data = draw_bundle(s, matrix(1, s$n_data, 1), missing = 0.2,
                              weights = if (runif(1) < 0.5)
                                runif(s$n_data, 0.1, 5)),
           model = list(share = u / sum(u),
                        probs = draw_probs(s$n_outcomes, s$n_cluster)),
           options = list(saturated = runif(1) < 0.8,
                          maxiter = sample(0:50, 1), tol = 1e-8))
    },
    PosteriorRcpp = {
      s <- draw_shape()
      list(responses = as.vector(draw_codes(s$n_outcomes, s$n_data, 0.1)),
           probs = draw_probs(s$n_outcomes, s$n_cluster),
           n_outcomes = s$n_outcomes,
           prior = as.vector(draw_weights(s$n_data, s$n_cluster)),
           n_data = s$n_data, n_cluster = s$n_cluster)
    },
    LikelihoodRcpp = {
      s <- draw_shape()
      list(responses = as.vector(draw_codes(s$n_outcomes, s$n_data)),
           probs = draw_probs(s$n_outcomes, s$n_cluster),
           n_outcomes = s$n_outcomes, n_data = s$n_data,
           n_cluster = s$n_cluster)
    },
    StandardErrorRcpp = {
      args <- draw_error_args()
      args$posterior <- draw_weights(args$n_data, args$n_cluster)
      args[c("features", "responses", "probs", "prior", "posterior", "n_data",
             "n_feature", "n_outcomes", "n_cluster", "smooth")]
    },
    ErrorsRcpp = {
      s <- draw_shape(min_cluster = 2L)
      method <- sample(c("score", "observed", "sandwich", "design"), 1)
      n_feature <- sample(1:3, 1)
      features <- cbind(1, matrix(rnorm(s$n_data * (n_feature - 1)), s$n_data))
      weighting <- draw_weighting(s$n_data,
                                  if (method == "design") "design" else "none")
      data <- draw_bundle(s, features, missing = 0.1,
                          weights = if (method == "design" || runif(1) < 0.4)
                            weighting$weights)
      if (method == "design") {
        data$psu <- weighting$psu
        data$psu_stratum <- weighting$psu_stratum
      }
      estimates <- list(probs = draw_probs(s$n_outcomes, s$n_cluster),
                        prior = draw_weights(s$n_data, s$n_cluster))
      if (method == "score" || runif(1) < 0.3) {
        estimates$posterior <- draw_weights(s$n_data, s$n_cluster)
      }
      list(data = data, estimates = estimates,
           options = list(method = method, smooth = runif(1) < 0.5))
    },
    "ErrorsRcpp-mixed" = {
      # The rows and parameter layout of R/lca-mixed-errors.R's
      # mixed_derivatives(): positions 1-based, answers 0 for the reference
      # and -1 held, a class's answers either a reference with free answers
      # beside it or all held; spread shared by the classes or not.
      n_data <- sample(3:25, 1)
      n_cluster <- sample(1:3, 1)
      n_feature <- sample(1:2, 1)
      n_answers <- sample(2:4, sample(0:2, 1), replace = TRUE)
      p <- sample(0:3, 1)
      n_count <- sample(0:2, 1)
      covariance <- p > 0 && runif(1) < 0.5
      at <- 0L
      take <- function(k) {
        where <- at + seq_len(k)
        at <<- at + k
        as.integer(where)
      }
      by_class <- function(n_col) {
        if (runif(1) < 0.3) {
          matrix(rep(take(n_col), each = n_cluster), n_cluster, n_col)
        } else {
          matrix(take(n_cluster * n_col), n_cluster, n_col)
        }
      }
      prior <- matrix(take(n_feature * (n_cluster - 1)), n_feature)
      answers <- unlist(lapply(n_answers, function(m) {
        lapply(seq_len(n_cluster), function(k) {
          if (runif(1) < 0.2) return(rep(-1L, m))
          held <- as.integer(m > 2 && runif(1) < 0.3)
          c(0L, take(m - 1L - held), rep(-1L, held))
        })
      }))
      values <- if (p > 0) {
        x <- matrix(rnorm(n_data * p), n_data)
        x[runif(length(x)) < 0.1] <- NA
        x
      }
      counts <- if (n_count > 0) {
        x <- matrix(as.double(rpois(n_data * n_count, 2)), n_data)
        x[runif(length(x)) < 0.1] <- NA
        x
      }
      data <- list(
        responses = if (length(n_answers) > 0)
          draw_codes(n_answers, n_data, missing = 0.1),
        n_answers = as.integer(n_answers), values = values, counts = counts,
        features = cbind(1, matrix(rnorm(n_data * (n_feature - 1)), n_data)),
        weights = if (runif(1) < 0.4) runif(n_data, 0.2, 3))
      estimates <- list(
        prior = prior, answers = answers,
        answer_values = draw_probs(n_answers, n_cluster),
        means = by_class(p),
        spread = by_class(if (covariance) p + p * (p - 1) / 2 else p),
        covariance = covariance, rates = by_class(n_count))
      estimates$theta <- rnorm(max(at, 1L), 0, 0.5)
      list(data = data, estimates = estimates, options = list(kind = "mixed"))
    },
    ThreeStepRcpp = {
      n_data <- sample(4:30, 1)
      n_cluster <- sample(2:3, 1)
      rows <- sort(sample.int(n_data, sample.int(n_data, 1)))
      n_feature <- sample(1:2, 1)
      distal <- sample(0:2, 1)
      list(posterior = draw_weights(n_data, n_cluster), rows = rows,
           features = cbind(1, matrix(rnorm(length(rows) * (n_feature - 1)),
                                      length(rows))),
           y = switch(distal + 1, numeric(0), rnorm(length(rows)),
                      as.numeric(sample.int(3, length(rows), TRUE))),
           method = sample(0:1, 1), assignment = sample(0:1, 1),
           distal = distal, n_category = 3, tolerance = 1e-8,
           max_iter = sample(c(0, 1, 50), 1))
    },
    EqualityTestRcpp = {
      n_cluster <- sample(2:3, 1)
      n_column <- sample(1:3, 1)
      n <- n_cluster * n_column
      list(estimates = matrix(rnorm(n), n_cluster),
           vcov = crossprod(matrix(rnorm(n * n), n)),
           n_compare = sample.int(n_column, 1))
    },
    ItemCodesRcpp = {
      # Each item coded by a table over its integer answers (from an offset)
      # or by its sorted double answers; NA and answers outside the table
      # are missing.
      n_data <- sample(0:30, 1)
      n_item <- sample(1:4, 1)
      items <- lapply(seq_len(n_item), function(j) {
        m <- sample(2:6, 1)
        if (runif(1) < 0.5) {
          offset <- sample(-3:3, 1)
          x <- sample(c(offset - 1L + seq_len(m), NA_integer_), n_data, TRUE)
          list(x = x, table = sample(c(seq_len(m), NA_integer_), m),
               offset = offset)
        } else {
          values <- sort(sample(-50:50, m))
          list(x = sample(c(as.double(values), NA), n_data, TRUE),
               table = as.double(values), offset = 0L)
        }
      })
      list(answers = lapply(items, `[[`, "x"),
           tables = lapply(items, `[[`, "table"),
           offsets = vapply(items, `[[`, 0L, "offset"))
    },
    RowPatternsRcpp = {
      n_data <- sample(0:40, 1)
      n_item <- sample(1:4, 1)
      codes <- matrix(sample(0:2, n_item * n_data, TRUE), n_item, n_data)
      if (runif(1) < 0.5) storage.mode(codes) <- "raw"
      list(responses = codes,
           features = cbind(1, matrix(sample(c(-1, 0, 1), n_data * sample(0:2, 1),
                                             TRUE), n_data)),
           max_patterns = sample(c(0:n_data, n_data + 5), 1))
    },
    ArrangeColumnsRcpp = {
      n_row <- sample(0:20, 1)
      n_col <- sample(1:5, 1)
      list(x = matrix(runif(n_row * n_col), n_row, n_col),
           ord = sample.int(n_col),
           dimnames = if (runif(1) < 0.5) NULL else
             list(if (runif(1) < 0.5) NULL else as.character(seq_len(n_row)),
                  paste0("c", seq_len(n_col))))
    },
    AnswerCountsRcpp = {
      # One vector per item, as answer_counts() hands over the plain ones
      # (unnamed): integer, factor, logical, double or character, NA where
      # an answer is missing.
      n_data <- sample(0:30, 1)
      items <- lapply(seq_len(sample(1:4, 1)), function(j) {
        x <- switch(sample.int(5, 1),
          sample(c(1:3, NA), n_data, TRUE),
          factor(sample(c("a", "b", NA), n_data, TRUE)),
          sample(c(TRUE, FALSE, NA), n_data, TRUE),
          sample(c(0.5, 2, NA, NaN), n_data, TRUE),
          sample(c("x", "y", NA), n_data, TRUE))
        x
      })
      # Every item as long as the first, most of them with no answer missing.
      items <- lapply(items, function(x) {
        x <- rep_len(x, n_data)
        if (runif(1) < 0.5 && length(x)) x[is.na(x)] <- x[!is.na(x)][1]
        x
      })
      list(answers = items)
    },
    SpreadColumnsRcpp = {
      # As lca_estimates() spreads the patterns' posterior and prior back
      # to the rows: patterns x classes, the class order, every row's
      # pattern (from 1), the rows' names (or none) and the classes'.
      n_pattern <- sample(0:12, 1)
      n_col <- sample(1:4, 1)
      n_data <- if (n_pattern == 0) 0L else sample(n_pattern:30, 1)
      group <- if (n_pattern == 0) integer(0) else
        sample(c(seq_len(n_pattern),
                 sample.int(n_pattern, n_data - n_pattern, TRUE)))
      list(posterior = draw_weights(n_pattern, n_col),
           prior = draw_weights(n_pattern, n_col),
           ord = sample.int(n_col),
           group = group,
           dimnames = list(if (runif(1) < 0.5) sprintf("r%d", seq_len(n_data)),
                           paste0("class", seq_len(n_col))))
    },
    probhat = {
      s <- draw_shape()
      list(responses = as.vector(draw_codes(s$n_outcomes, s$n_data, 0.1)),
           posterior = as.vector(t(draw_weights(s$n_data, s$n_cluster))),
           n_category = s$n_category, n_data = s$n_data,
           n_outcomes = s$n_outcomes, n_cluster = s$n_cluster,
           probs = numeric(sum(s$n_outcomes) * s$n_cluster))
    },
    d2lldbeta2 = {
      n_data <- sample(1:30, 1)
      n_cluster <- sample(1:4, 1)
      n_feature <- sample(1:3, 1)
      n_param <- n_feature * (n_cluster - 1)
      list(posterior = as.vector(t(draw_weights(n_data, n_cluster))),
           prior = as.vector(t(draw_weights(n_data, n_cluster))),
           features = rnorm(n_data * n_feature), n_data = n_data,
           n_cluster = n_cluster, n_feature = n_feature,
           grad = numeric(n_param), hess = numeric(n_param^2))
    })
}

# --- mutations ---------------------------------------------------------------

# Sizes that no allocation can meet, and the edges of R's and C's integers.
huge_counts <- c(2^31 - 1, 2^31, 2^32, 2^32 + 1, 2^40, 2^53, 2^53 + 2, 2^60,
                 1e300)

# Wrong types are drawn less often than wrong values: Rcpp refuses them on
# conversion, before any of the routine's own checks run.
mutate_scalar <- function(x) {
  switch(sample.int(14, 1, prob = c(rep(1, 11), 0.3, 0.3, 0.3)),
    -1, 0, NA, NaN, Inf, -Inf,
    sample(huge_counts, 1),
    x + 1, x - 1, x + 0.5,
    c(x, x), numeric(0), as.character(x),
    list(x))
}

# Values that break a vector in place (its length kept).
poison <- function(x) {
  i <- sample.int(length(x), max(1, floor(length(x) * runif(1) / 3)))
  if (is.raw(x)) {
    # Bytes hold 0 to 255 only: a missing answer, one code past the largest
    # given, and the largest byte.
    x[i] <- as.raw(sample(c(0L, max(as.integer(x)) + 1L, 255L), length(i),
                          replace = TRUE) %% 256L)
  } else if (is.integer(x)) {
    x[i] <- sample(c(NA, 0L, -1L, -2147483647L, 2147483647L,
                     max(x, 0L) + 1L, max(x, 0L) + 7L), length(i),
                   replace = TRUE)
  } else if (is.logical(x)) {
    x[i] <- NA
  } else if (is.raw(x)) {
    x[i] <- as.raw(sample(c(0, 3, 255), length(i), replace = TRUE))
  } else {
    x[i] <- sample(c(NA, NaN, Inf, -Inf, -1, 0, 1e308, -1e-300, 2),
                   length(i), replace = TRUE)
  }
  x
}

mutate_vector <- function(x) {
  n <- length(x)
  if (n == 0) return(sample(list(0, 1L, NA, NULL), 1)[[1]])
  switch(sample.int(13, 1, prob = c(rep(1, 9), 0.2, 0.2, 0.2, 1)),
    x[-n],                                   # one short
    c(x, x[n]),                              # one long
    x[seq_len(max(0, n %/% 2))],             # far short
    rep(x, 3),                               # far long
    x[0],                                    # empty
    poison(x),
    poison(poison(x)),
    if (is.numeric(x) && !is.integer(x)) x * sample(c(0, 2, -1, 1e10), 1) else poison(x),
    if (is.integer(x)) as.numeric(x) + 0.5 else as.integer(x),
    as.character(x),
    as.list(x),
    NULL,
    if (is.matrix(x)) t(x) else matrix(x, 1))
}

# A name among a routine's choices: another string, none, several, or not a
# string at all.
mutate_string <- function(x) {
  sample(list(NA_character_, "", toupper(x), paste0(x, " "), c(x, x),
              character(0), 1L, TRUE, NULL), 1)[[1]]
}

# A list of vectors (one per item): one element broken, one dropped or
# repeated, or the list itself replaced.
mutate_list <- function(x) {
  n <- length(x)
  if (n == 0) return(sample(list(list(1L), NULL, 1L), 1)[[1]])
  switch(sample.int(5, 1, prob = c(3, 1, 1, 0.5, 0.5)),
    { j <- sample.int(n, 1); x[j] <- list(mutate_value(x[[j]])); x },
    x[-n],
    c(x, x[n]),
    unlist(x),
    list())
}

# A named list argument (a data bundle, a model, options): a field broken
# (now and then to a huge count), dropped, repeated, an unknown one added,
# the names lost, or the list replaced by something that is not one.
mutate_named <- function(x) {
  n <- length(x)
  j <- sample.int(n, 1)
  switch(sample.int(8, 1, prob = c(6, 1, 1, 1, 1, 0.3, 0.3, 0.3)),
    { x[j] <- list(mutate_value(x[[j]])); x },
    { x[j] <- list(sample(huge_counts, 1)); x },
    x[-j],
    c(x, x[j]),
    c(x, list(extra = x[[j]])),
    unname(x),
    unlist(x),
    sample(list(NULL, 1L, "data", list()), 1)[[1]])
}

mutate_value <- function(x) {
  if (is.list(x) && !is.null(names(x))) return(mutate_named(x))
  if (is.list(x)) return(mutate_list(x))
  if (is.character(x)) return(mutate_string(x))
  if (length(x) == 1 && !is.matrix(x) && runif(1) < 0.85) mutate_scalar(x)
  else mutate_vector(x)
}

# Legacy .C routines: same types and at least the lengths their counts ask
# for; counts only made smaller (the vectors then stay long enough), values
# poisoned, vectors lengthened.
mutate_legacy <- function(args, name) {
  x <- args[[name]]
  counts <- c("n_data", "n_cluster", "n_category", "n_feature")
  if (name %in% counts) {
    # n_category shifts which outcome count a code is read against, so it
    # only drops to none at all.
    choices <- if (name == "n_category") c(0L, -1L) else
      c(0L, -1L, -1000L, max(0L, x - 1L))
    return(sample(choices, 1))
  }
  if (name == "n_outcomes") {
    return(c(x, sample(1:5, sample(0:2, 1), replace = TRUE)))
  }
  if (name == "responses") {
    # Codes at or below 0 are missing answers; codes above the outcome count
    # are outside the contract.
    i <- sample.int(length(x), max(1, length(x) %/% 3))
    x[i] <- sample(c(0L, -1L, -2147483647L), length(i), replace = TRUE)
    return(x)
  }
  if (runif(1) < 0.2) return(c(x, runif(sample(1:5, 1))))
  if (length(x) == 0) return(x)
  poison(x)
}

# A model without items at a huge class count: every likelihood is 1, and
# the results would still be laid out n_data x n_cluster (a routine once
# built 3 x 1e9 ones). The item arrays are emptied to match, so only the
# missing items can be refused.
drop_items <- function(routine, args) {
  if (is.list(args$data)) {
    # The bundle's items instead, the bootstrap models' or the estimates'
    # probabilities with them.
    args$data$n_outcomes <- integer(0)
    if (!is.null(args$data$codes) || !is.null(args$data$values)) {
      # The fit's codes or rows of values; the multilevel fit's too, whose
      # start is then left to be drawn.
      layout <- if (!is.null(args$data$codes)) "codes" else "values"
      args$data[[layout]] <- args$data[[layout]][0, , drop = FALSE]
      if (is.list(args$data$normal)) {
        args$data$normal[c("n_item", "n_count")] <- list(0L, 0L)
      }
      args$options["start"] <- list(if (is.null(args$options$ncluster))
        numeric(0))
      args$options$nclass <- 1e9
    } else {
      args$data$responses <- args$data$responses[, 0, drop = FALSE]
    }
    for (part in intersect(c("models", "estimates", "model"), names(args))) {
      for (name in intersect(c("probs", "probs_null", "probs_alt"),
                             names(args[[part]]))) {
        args[[part]][[name]] <- numeric(0)
      }
    }
    return(args)
  }
  if (!"n_outcomes" %in% names(args) || routine %in% legacy_c_routines) {
    return(NULL)
  }
  args$n_outcomes <- integer(0)
  if ("n_category" %in% names(args)) args$n_category <- 0L
  if (!"responses" %in% names(args)) {
    # The bootstrap test draws its own responses.
  } else if (is.matrix(args$responses)) {
    args$responses <- if (routine == "StandardErrorRcpp")
      args$responses[, 0, drop = FALSE] else args$responses[0, , drop = FALSE]
  } else {
    args$responses <- integer(0)
  }
  for (name in intersect(c("probs", "prob_null", "prob_alt", "initial_prob"),
                         names(args))) {
    args[[name]] <- numeric(0)
  }
  if ("n_cluster" %in% names(args)) {
    args$n_cluster <- if (is.integer(args$n_cluster)) 1e9L else 1e9
  }
  args
}

# The fit's data made degenerate while every argument keeps its shape and
# type, which the breaking of single arguments never reaches: one to three
# observations left (every per-observation field cut with them, the groups
# recoded), an item's answers all missing or all the same, continuous values
# scaled to the edges of the doubles, or every person in one group or in a
# group of their own.
degenerate_fit <- function(args) {
  data <- args$data
  layout <- if (!is.null(data$codes)) "codes" else "values"
  x <- data[[layout]]
  n_data <- ncol(x)
  n_item <- nrow(x)
  normal <- data$normal
  n_other <- if (is.list(normal)) normal$n_item + normal$n_count else 0
  first_other <- n_item - n_other + 1
  is_multilevel <- !is.null(args$options$ncluster)
  cut_rows <- function(keep) {
    data[[layout]] <<- x[, keep, drop = FALSE]
    data$features <<- data$features[keep, , drop = FALSE]
    if (!is.null(data$weights)) data$weights <<- data$weights[keep]
    if (is_multilevel) {
      kept <- data$group[keep]
      groups <- unique(kept)
      data$group <<- match(kept, groups) - 1L
      if (!is.null(data$group_features)) {
        data$group_features <<- data$group_features[groups + 1L, , drop = FALSE]
      }
    }
  }
  what <- sample(c("rows", "item", "scale", "one group", "own groups"), 1,
                 prob = c(3, 3, if (n_other > 0) 1 else 0,
                          if (is_multilevel) c(1, 1) else c(0, 0)))
  switch(what,
    rows = cut_rows(sort(sample.int(n_data, min(n_data, sample(1:3, 1))))),
    item = {
      j <- sample.int(n_item, 1)
      is_categorical <- j < first_other
      missing <- if (is_categorical) 0 else NA
      row <- switch(sample.int(3, 1),
        rep(missing, n_data),
        rep(x[j, 1], n_data),
        c(x[j, 1], rep(missing, n_data - 1)))
      if (is.raw(x)) row <- as.raw(row)
      x[j, ] <- row
      data[[layout]] <- x
    },
    scale = {
      rows <- first_other - 1 + seq_len(normal$n_item)
      if (length(rows)) {
        x[rows, ] <- x[rows, ] * sample(c(1e150, 1e-150, -1e300), 1)
        data$values <- x
      }
    },
    "one group" = {
      data$group <- integer(n_data)
      if (runif(1) < 0.5) args$options$ncluster <- 1L
      if (!is.null(data$group_features)) {
        data$group_features <- data$group_features[1, , drop = FALSE]
      }
    },
    "own groups" = {
      data$group <- seq_len(n_data) - 1L
      if (!is.null(data$group_features)) {
        k <- ncol(data$group_features)
        data$group_features <- cbind(1, matrix(rnorm(n_data * (k - 1)), n_data))
      }
    })
  args$data <- data
  args
}

# Breaks 1 to 3 arguments of a valid set. Every case is bounded in time and
# memory: a long iteration limit gets a tolerance that stops it.
mutate_case <- function(case) {
  args <- case$args
  if (runif(1) < 0.03) {
    emptied <- drop_items(case$routine, args)
    if (!is.null(emptied)) {
      case$args <- emptied
      case$broken <- c("n_outcomes", "n_cluster")
      case$naok <- FALSE
      return(case)
    }
  }
  if (symbol_of(case$routine) == "FitRcpp" && runif(1) < 0.15) {
    case$args <- degenerate_fit(args)
    case$broken <- "data"
    return(case)
  }
  n_broken <- sample(1:3, 1, prob = c(0.6, 0.3, 0.1))
  # The multilevel fit refuses any staging at once: breaking its NULL
  # reaches no further, so it is drawn seldom there.
  odds <- ifelse(names(args) == "staging" & grepl("multilevel", case$routine),
                 0.1, 1)
  targets <- sample(names(args), min(n_broken, length(args)), prob = odds)
  for (name in targets) {
    args[name] <- list(
      if (case$routine %in% legacy_c_routines) mutate_legacy(args, name)
      else mutate_value(args[[name]]))
  }
  case$args <- bound_case(case$routine, args)
  case$broken <- targets
  # .C refuses NA, NaN and Inf unless told not to; the routines must then
  # take them too.
  case$naok <- runif(1) < 0.5
  case
}

is_number <- function(x) is.numeric(x) && length(x) == 1 && !is.na(x)

bound_case <- function(routine, args) {
  if (routine %in% c("EmAlgorithmRcpp", "BlrtRcpp",
                     "ThreeStepRcpp") &&
      is_number(args$max_iter) && args$max_iter > 1000 &&
      !(is_number(args$tolerance) && args$tolerance > 1e-8)) {
    args$tolerance <- 1e-6
  }
  # The fit's and the bootstrap test's options name them maxiter and tol.
  if (symbol_of(routine) %in% c("FitRcpp", "BootstrapTestRcpp") &&
      is.list(args$options) &&
      !is.null(names(args$options)) && is_number(args$options$maxiter) &&
      args$options$maxiter > 1000 &&
      !(is_number(args$options$tol) && args$options$tol > 1e-8)) {
    args$options$tol <- 1e-6
  }
  args
}

draw_case <- function(routine) {
  case <- list(routine = routine, args = valid_args(routine), broken = character())
  # A few valid calls keep the baseline honest: they must return.
  if (runif(1) < 0.05) case else mutate_case(case)
}

# --- calling -----------------------------------------------------------------

call_case <- function(case) {
  args <- unname(case$args)
  if (case$routine %in% legacy_c_routines) {
    do.call(.C, c(list(case$routine), args,
                  list(NAOK = isTRUE(case$naok), PACKAGE = "Quillon")))
  } else {
    symbol <- getFromNamespace(paste0("_Quillon_", symbol_of(case$routine)),
                               "Quillon")
    do.call(.Call, c(list(symbol), args))
  }
}
