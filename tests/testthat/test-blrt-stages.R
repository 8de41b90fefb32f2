# The staged refits of the bootstrap test: two-stage starts and SQUAREM,
# the same statistics on any number of threads, the same maxima as refits
# that run every start to the end, and arguments refused by name.

# The bootstrap routine with the settings `a` (named as staged_args()
# names them) in stages; `a$rules`, if any, the refit rules (settle,
# abandon, null_nrep) among the options.
boot_call <- function(data, models, a, sampler) {
  .Call(getFromNamespace("_Quillon_BootstrapTestRcpp", "Quillon"), data,
        models,
        c(list(sampler = sampler, nboot = a$n_bootstrap, nrep = a$n_rep,
               maxiter = a$max_iter, tol = a$tolerance, seed = a$seed,
               nthread = a$n_thread, accelerate = a$accelerate),
          a$rules),
        list(nlong = a$n_long, short_iter = a$short_iter))
}

# blrt_models() with the settings and the stages.
staged_args <- function(...) {
  args <- c(blrt_models(),
            list(n_data = 120, n_outcomes = c(2L, 3L, 2L), n_bootstrap = 12,
                 n_rep = 8, n_thread = 1, max_iter = 5000,
                 tolerance = 1e-10, seed = 3L, n_long = 2, short_iter = 20,
                 accelerate = TRUE))
  utils::modifyList(args, list(...))
}

# Complete samples of n_data people from the null model's class shares.
run_staged <- function(...) {
  a <- staged_args(...)
  boot_call(list(responses = matrix(1L, a$n_data, length(a$n_outcomes)),
                 features = matrix(1, a$n_data, 1), n_outcomes = a$n_outcomes),
            list(prior_null = a$prior_null, probs_null = a$prob_null,
                 probs_alt = a$prob_alt),
            a, "plain")
}

# Samples that keep each person's missing answers and class prior:
# `responses` one column per person, `prior_null` one row.
run_design <- function(responses, prior_null, prob_null, prob_alt, ...) {
  a <- list(...)
  boot_call(list(responses = t(responses),
                 features = matrix(1, ncol(responses), 1),
                 n_outcomes = a$n_outcomes),
            list(prior_null = prior_null, probs_null = prob_null,
                 probs_alt = prob_alt),
            a, "design")
}

test_that("staged refits reach the maxima of refits that run every start to the end", {
  # Every start run to the end by plain EM on the same samples (the staged
  # routine draws the sample before the starts, so the samples do not
  # depend on the settings): on this small model every sample's maximum is
  # found by eight long starts.
  all_long <- run_staged(n_long = 8, accelerate = FALSE)
  expect_true(all(is.finite(all_long)))
  cases <- list(
    list(n_long = 8, accelerate = TRUE, short_iter = 20),
    list(n_long = 2, accelerate = TRUE, short_iter = 20),
    list(n_long = 2, accelerate = FALSE, short_iter = 10),
    list(n_long = 1, accelerate = TRUE, short_iter = 20)
  )
  for (case in cases) {
    staged <- do.call(run_staged, case)
    label <- paste(names(case), case, collapse = ", ")
    # Another local maximum would differ by far more than the convergence
    # spread of a flat likelihood (a few 1e-3 on one sample here); the
    # others agree to the digits the tolerance leaves.
    expect_lt(max(abs(staged - all_long)), 0.01, label = label)
    expect_lt(stats::median(abs(staged - all_long)), 1e-6, label = label)
  }
})

test_that("the staged statistics are the same for 1, 2 and 4 threads, for every kind of stages", {
  survey <- stouffer_toby
  survey$A[c(3, 50, 170)] <- NA
  codes <- t(as.matrix(data.frame(lapply(survey[c("A", "B", "C", "D")],
                                         as.integer))))
  codes[is.na(codes)] <- 0L
  storage.mode(codes) <- "integer"
  design_args <- list(responses = codes,
                      prior_null = matrix(c(0.3, 0.7), ncol(codes), 2,
                                          byrow = TRUE),
                      prob_null = c(0.7, 0.3, 0.6, 0.4, 0.5, 0.5, 0.2, 0.8,
                                    0.9, 0.1, 0.9, 0.1, 0.9, 0.1, 0.7, 0.3),
                      prob_alt = c(0.7, 0.3, 0.6, 0.4, 0.5, 0.5, 0.2, 0.8,
                                   0.9, 0.1, 0.9, 0.1, 0.9, 0.1, 0.7, 0.3,
                                   0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5),
                      n_outcomes = rep(2L, 4), n_bootstrap = 9, n_rep = 4)
  rules <- list(settle = 1e-4, abandon = TRUE, null_nrep = 2L)
  stages <- list(list(n_long = 4, short_iter = 5, accelerate = TRUE),
                 list(n_long = 2, short_iter = 5, accelerate = TRUE),
                 list(n_long = 1, short_iter = 5, accelerate = FALSE),
                 list(n_long = 2, short_iter = 5, accelerate = TRUE,
                      rules = rules),
                 list(n_long = 4, short_iter = 5, accelerate = FALSE,
                      rules = rules))
  for (stage in stages) {
    label <- paste(names(stage), vapply(stage, toString, ""), collapse = ", ")
    plain <- function(n_thread) {
      do.call(run_staged, c(stage, list(n_rep = 4, max_iter = 300,
                                        n_thread = n_thread)))
    }
    design <- function(n_thread) {
      do.call(run_design, c(design_args,
                            list(n_thread = n_thread, max_iter = 300,
                                 tolerance = 1e-8, seed = 5L), stage))
    }
    for (run in list(plain, design)) {
      one <- run(1)
      expect_true(all(is.finite(one)), info = label)
      expect_identical(run(2), one, info = label)
      expect_identical(run(4), one, info = label)
    }
  }
})

test_that("lca_blrt() refuses bad stage settings, naming the argument", {
  fit1 <- lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 1, seed = 1, nthread = 1,
              se = FALSE)
  fit2 <- lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 2, seed = 1, nthread = 1,
              se = FALSE)
  cases <- list(
    list(list(nrep = c(2, 3)), "second number of `nrep`"),
    list(list(nrep = c(4, 2, 1)), "`nrep` must be one whole number"),
    list(list(nrep = c(0, 1)), "`nrep`"),
    list(list(nrep = 2.5), "`nrep`"),
    list(list(short_iter = 0), "`short_iter`"),
    list(list(short_iter = NA), "`short_iter`"),
    # The bound of lca()'s short_iter: one meaning of the stages for both.
    list(list(nrep = c(4, 2), short_iter = 1e6 + 1), "`short_iter`"),
    list(list(accelerate = NA), "`accelerate`"),
    list(list(accelerate = "yes"), "`accelerate`")
  )
  for (case in cases) {
    expect_error(do.call(lca_blrt, c(list(fit1, fit2, nboot = 2,
                                          nthread = 1), case[[1]])),
                 case[[2]], class = "quillon_error_input",
                 info = deparse(case[[1]]))
  }
})

test_that("the bootstrap routine refuses bad stage arguments, naming them", {
  cases <- list(
    list(list(n_long = 9), "staging\\$nlong must be at most options\\$nrep = 8"),
    list(list(n_long = NA), "staging\\$nlong"),
    list(list(short_iter = 0), "short_iter"),
    list(list(short_iter = -1), "staging\\$short_iter"),
    list(list(accelerate = NA), "options\\$accelerate"),
    list(list(accelerate = 1), "options\\$accelerate"),
    list(list(accelerate = c(TRUE, FALSE)), "options\\$accelerate")
  )
  for (case in cases) {
    expect_error(do.call(run_staged, case[[1]]), case[[2]],
                 info = deparse(case[[1]]))
  }
  design <- list(matrix(c(1L, 2L, 2L, 1L), 2), matrix(0.5, 2, 2), rep(0.5, 8),
                 rep(0.5, 12), n_outcomes = c(2L, 2L), n_bootstrap = 2,
                 n_rep = 2, n_thread = 1, max_iter = 50, tolerance = 1e-8,
                 seed = 1L, short_iter = 5, accelerate = TRUE)
  expect_error(do.call(run_design, c(design, n_long = 3)),
               "staging\\$nlong must be at most options\\$nrep = 2")
  expect_length(do.call(run_design, c(design, n_long = 2)), 2)
})

test_that("nlong = 0 runs every start to the end in one stage, as a fit's nlong = 0 does", {
  # One stage is the test of earlier versions: the starts drawn before the
  # sample, every start of a refit run to the end. BlrtRcpp runs it from
  # its arguments one by one; the staged n_long = n_rep runs the same
  # starts after the sample, so its statistics differ.
  a <- staged_args(n_long = 0, accelerate = FALSE, n_rep = 3,
                   max_iter = 300, n_bootstrap = 6)
  one_stage <- do.call(run_staged, a[c("n_long", "accelerate", "n_rep",
                                       "max_iter", "n_bootstrap")])
  adapter <- .Call(getFromNamespace("_Quillon_BlrtRcpp", "Quillon"),
                   a$prior_null, a$prob_null, a$prior_alt, a$prob_alt,
                   a$n_data, a$n_outcomes, a$n_bootstrap, a$n_rep, 1, 300,
                   a$tolerance, a$seed)
  expect_identical(one_stage, adapter)
  all_long <- run_staged(n_long = 3, accelerate = FALSE, n_rep = 3,
                         max_iter = 300, n_bootstrap = 6)
  expect_false(identical(as.vector(all_long), as.vector(one_stage)))
})

test_that("anova() runs the bootstrap test with lca_blrt()'s defaults", {
  expect_identical(formals(anova.lca)$nrep, formals(lca_blrt)$nrep)
})

test_that("the refit rules leave the statistics where the careful refits put them, with fewer steps", {
  # Without rules the refits are the careful ones, the same to the bit as
  # before the rules existed; each rule alone, and all together, must end
  # every sample's refits at the same maxima on this small model, whose
  # likelihood is not flat: a sample moved by more than the convergence
  # spread would mean a rule stopped a start that was still climbing, or
  # dropped the null start that finds the maximum.
  careful <- run_staged()
  expect_true(all(is.finite(careful)))
  cases <- list(
    settle = list(settle = 1e-4),
    abandon = list(abandon = TRUE),
    null_nrep = list(null_nrep = 3L),
    all = list(settle = 1e-4, abandon = TRUE, null_nrep = 3L)
  )
  careful_steps <- attr(careful, "steps")
  expect_equal(dim(careful_steps), c(12L, 2L))
  expect_true(all(careful_steps > 0))
  for (name in names(cases)) {
    ruled <- run_staged(rules = cases[[name]])
    expect_lt(max(abs(ruled - careful)), 1e-3, label = name)
    steps <- attr(ruled, "steps")
    expect_true(all(steps <= careful_steps), info = name)
  }
  # The null refits with 3 starts of 8: fewer steps on every sample, the
  # alternative's steps and starts untouched (its starts are drawn as
  # before), so its refits, and the statistics, are the same to the bit.
  fewer <- run_staged(rules = list(null_nrep = 3L))
  expect_true(all(attr(fewer, "steps")[, 1] < careful_steps[, 1]))
  expect_identical(attr(fewer, "steps")[, 2], careful_steps[, 2])
  # Every start stops at the latest where it would converge, so a large
  # amount stops them all early.
  settled <- run_staged(rules = list(settle = 1))
  expect_lt(sum(attr(settled, "steps")), sum(careful_steps))
  # One stage (no staging) takes no rules and counts no steps.
  a <- staged_args()
  one_stage <- .Call(getFromNamespace("_Quillon_BootstrapTestRcpp", "Quillon"),
                     list(responses = matrix(1L, a$n_data, 3),
                          features = matrix(1, a$n_data, 1),
                          n_outcomes = a$n_outcomes),
                     list(prior_null = a$prior_null, probs_null = a$prob_null,
                          probs_alt = a$prob_alt),
                     list(sampler = "plain", nboot = 3, nrep = 2,
                          maxiter = 200, tol = 1e-8, seed = 1L, nthread = 1,
                          accelerate = FALSE, null_nrep = 1L),
                     NULL)
  expect_identical(as.vector(attr(one_stage, "steps")), rep(0, 6))
})

test_that("the bootstrap routine refuses bad refit rules, naming them", {
  cases <- list(
    list(rules = list(settle = -1), message = "options\\$settle"),
    list(rules = list(settle = Inf), message = "options\\$settle"),
    list(rules = list(abandon = NA), message = "options\\$abandon"),
    list(rules = list(null_nrep = 0L), message = "options\\$null_nrep must be from 1"),
    list(rules = list(null_nrep = 9L), message = "options\\$null_nrep must be from 1 to options\\$nrep = 8, not 9"),
    list(rules = list(unknown = 1), message = "unknown element \"unknown\"")
  )
  for (case in cases) {
    expect_error(run_staged(n_bootstrap = 1, rules = case$rules),
                 case$message, label = names(case$rules))
  }
})
