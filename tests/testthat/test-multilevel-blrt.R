# The bootstrap likelihood ratio test of the number of person classes of a
# multilevel fit: its draws follow the smaller fit, its result depends on
# the seed and not on the threads, and it refuses fits it cannot compare.

ml_pupils <- function(n_group = 30, size = 15, seed = 3) {
  set.seed(seed)
  schools <- rep(seq_len(n_group), each = size)
  kind <- sample(2, n_group, replace = TRUE)[schools]
  x <- rbinom(length(schools), 1, c(0.2, 0.8)[kind])
  answer <- function() rbinom(length(x), 1, ifelse(x == 1, 0.8, 0.2))
  data.frame(school = schools, A = answer(), B = answer(), C = answer(),
             D = answer())
}

ml_fit <- function(data, nclass, ncluster = 2, ...) {
  lca(cbind(A, B, C, D) ~ 1, data = data, nclass = nclass, group = school,
      ncluster = ncluster, nrep = 5, seed = 1, nthread = 1, se = FALSE, ...)
}

test_that("the samples follow the smaller fit", {
  data <- ml_pupils()
  data$B[c(3, 40, 41)] <- NA
  fit <- suppressWarnings(ml_fit(data, 2))
  responses <- matrix(as.integer(Quillon:::design_responses(fit$design)),
                      4)
  group <- as.integer(fit$group_of) - 1L
  share <- matrix(fit$cluster_share, fit$ngroup, 2, byrow = TRUE)
  priors <- Quillon:::multilevel_person_priors(fit, matrix(1, ncol(responses), 1))
  set.seed(9)
  draws <- replicate(200, Quillon:::multilevel_draw(fit, responses, group,
                                                     share, priors),
                     simplify = FALSE)
  # A missing answer stays missing, and only there.
  for (draw in draws[1:5]) {
    expect_identical(draw == 0L, responses == 0L)
  }
  # The share of the first answer of item A, and of A and B both first in
  # one person, against the model: sum_m pi_m sum_x P(x | m) P(y | x).
  pa <- fit$probs$A[, 1]
  pb <- fit$probs$B[, 1]
  cm <- fit$class_given_cluster
  expected_a <- sum(fit$cluster_share * (cm %*% pa))
  expected_ab <- sum(fit$cluster_share * (cm %*% (pa * pb)))
  a <- vapply(draws, function(d) mean(d[1, ] == 1L), 1)
  seen <- responses[2, ] > 0L
  ab <- vapply(draws, function(d) mean(d[1, seen] == 1L & d[2, seen] == 1L), 1)
  # Mean of 200 draws; group-level variation makes the draws' spread the
  # right yardstick.
  expect_lt(abs(mean(a) - expected_a), 4 * sd(a) / sqrt(200))
  expect_lt(abs(mean(ab) - expected_ab), 4 * sd(ab) / sqrt(200))
  # Two people of one group share its class: the pairs of a group agree
  # more than two people of different groups, as the model says
  # (sum_m pi_m (P(A = 1 | m))^2 against (sum_m pi_m P(A = 1 | m))^2).
  by_m <- as.vector(cm %*% pa)
  same <- vapply(draws, function(d) mean(d[1, group == 0][1:7] == 1L & d[1, group == 0][8:14] == 1L), 1)
  expect_lt(abs(mean(same) - sum(fit$cluster_share * by_m^2)),
            4 * sd(same) / sqrt(200))
})

test_that("the test depends on the seed, not on the threads, and leaves the caller's random numbers alone", {
  data <- ml_pupils()
  small <- suppressWarnings(ml_fit(data, 2))
  large <- suppressWarnings(ml_fit(data, 3))
  set.seed(100)
  before <- .Random.seed
  one <- suppressWarnings(lca_blrt(small, large, nboot = 4, nrep = 3,
                                   seed = 4, nthread = 1))
  expect_identical(.Random.seed, before)
  two <- suppressWarnings(lca_blrt(small, large, nboot = 4, nrep = 3,
                                   seed = 4, nthread = 2))
  expect_identical(one, two)
  expect_s3_class(one, "lca_multilevel_blrt")
  expect_equal(one$statistic, 2 * (large$loglik - small$loglik))
  expect_equal(one$p_value, (1 + sum(one$ratios >= one$statistic)) / 5)
  other <- suppressWarnings(lca_blrt(small, large, nboot = 4, nrep = 3,
                                     seed = 5, nthread = 1))
  expect_false(identical(one$ratios, other$ratios))
  expect_output(print(one), "2 against 3 person classes")
})

test_that("fits the test cannot compare are refused", {
  data <- ml_pupils(n_group = 12, size = 8)
  small <- suppressWarnings(ml_fit(data, 2))
  large <- suppressWarnings(ml_fit(data, 3))
  one_cluster <- suppressWarnings(ml_fit(data, 3, ncluster = 1))
  plain <- lca(cbind(A, B, C, D) ~ 1, data = data, nclass = 3, nrep = 2,
               seed = 1, nthread = 1, se = FALSE)
  cases <- list(
    list(small, one_cluster, "same groups, group classes"),
    list(large, small, "more person classes"),
    list(small, plain, "must both be multilevel"))
  for (case in cases) {
    expect_error(lca_blrt(case[[1]], case[[2]], nboot = 2, nrep = 2, seed = 1),
                 class = "quillon_error_input", regexp = case[[3]])
  }
})
