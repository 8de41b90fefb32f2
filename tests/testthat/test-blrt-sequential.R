# The sequential bootstrap test: its stopping boundaries, when it stops,
# what it reports, and that it stops after the same block on every plan.

st_fits <- local({
  fits <- NULL
  function() {
    if (is.null(fits)) {
      fits <<- list(
        lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 1, seed = 1, nthread = 1,
            se = FALSE),
        lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 2, seed = 1, nthread = 1,
            se = FALSE),
        lca(cbind(A, B, C, D) ~ 1, stouffer_toby, 3, seed = 1, nthread = 1,
            se = FALSE, nrep = 4))
    }
    fits
  }
})

seq_blrt <- function(null, alt, ...) {
  without_boot_unconverged(
    lca_blrt(null, alt, nrep = c(4, 2), seed = 1, nthread = 1,
             progress = FALSE, ...))
}

test_that("the boundaries after one and two blocks follow the recursion", {
  # Written out from the definition: after the first block the tails of
  # Binomial(m1, alpha); after the second, the paths that did not stop
  # after the first, with the risk already spent counted.
  cases <- list(list(alpha = 0.05, risk = 0.001, m = c(16, 16)),
                list(alpha = 0.05, risk = 0.05, m = c(16, 16)),
                list(alpha = 0.01, risk = 0.01, m = c(16, 16)),
                list(alpha = 0.2, risk = 0.05, m = c(16, 7)))
  for (case in cases) {
    label <- deparse(case)
    a <- case$alpha
    m1 <- case$m[1]
    m2 <- case$m[2]
    spend <- function(n) case$risk * n / (n + 1000)
    upper_tail <- function(j) stats::pbinom(j - 1, m1, a, lower.tail = FALSE)
    u1 <- min(which(upper_tail(0:(m1 + 1)) <= spend(m1))) - 1
    lower_ok <- stats::pbinom(0:m1, m1, a) <= spend(m1)
    l1 <- if (any(lower_ok)) max(which(lower_ok)) - 1 else -1
    rule <- Quillon:::sequential_advance(Quillon:::sequential_rule(a, case$risk), m1)
    expect_identical(c(rule$lower, rule$upper), c(l1, u1), info = label)

    # Second block: joint probabilities of (S after block 1, S after 2).
    s1 <- (l1 + 1):(u1 - 1)
    s1 <- s1[s1 >= 0 & s1 <= m1]
    joint <- outer(s1, 0:(m1 + m2), function(a1, s2) {
      stats::dbinom(a1, m1, a) * stats::dbinom(s2 - a1, m2, a)
    })
    density <- colSums(joint)
    spent_upper <- upper_tail(u1)
    spent_lower <- if (l1 >= 0) stats::pbinom(l1, m1, a) else 0
    above <- rev(cumsum(rev(density)))
    below <- cumsum(density)
    n <- m1 + m2
    fits_upper <- which(above + spent_upper <= spend(n))
    u2 <- if (length(fits_upper)) fits_upper[1] - 1 else m1 + m2 + 1
    fits_lower <- which(below + spent_lower <= spend(n))
    l2 <- if (length(fits_lower)) max(fits_lower) - 1 else -1
    rule <- Quillon:::sequential_advance(rule, m2)
    expect_identical(c(rule$lower, rule$upper), c(l2, u2), info = label)
  }
})

test_that("the rule's wrong decisions stay within the risk on simulated counts", {
  # Counts of exceedances drawn block by block at p-values around alpha; a
  # decision is wrong when it is on the other side of alpha than p. With
  # the largest risk allowed (0.05) the bound is visible in 4,000 paths.
  set.seed(42)
  alpha <- 0.05
  risk <- 0.05
  rule <- Quillon:::sequential_rule(alpha, risk)
  rules <- vector("list", 60)
  for (b in seq_along(rules)) {
    rule <- Quillon:::sequential_advance(rule, 16)
    rules[[b]] <- rule
  }
  for (p in c(0.03, 0.045, 0.05, 0.055, 0.07)) {
    paths <- 4000
    exceed <- matrix(stats::rbinom(paths * length(rules), 16, p), paths)
    exceed <- t(apply(exceed, 1, cumsum))
    decision <- rep(NA_character_, paths)
    for (b in seq_along(rules)) {
      open <- is.na(decision)
      decision[open] <- vapply(exceed[open, b], Quillon:::sequential_decision,
                               character(1), rule = rules[[b]])
    }
    wrong <- sum(decision == if (p <= alpha) "not significant" else "significant",
                 na.rm = TRUE)
    # Three binomial standard errors above the bound.
    expect_lte(wrong / paths, risk + 3 * sqrt(risk * (1 - risk) / paths),
               label = sprintf("share of wrong decisions at p = %s", p))
  }
})

test_that("a clear case stops early, with the interval on the side it decided", {
  fits <- st_fits()
  cases <- list(
    # 1 against 2 classes: the statistic (about 78) is beyond every
    # bootstrap one; no exceedance can be significant at 5 % with
    # risk 0.001 only once 0.95^n is below the risk spent, after 11 blocks.
    list(null = fits[[1]], alt = fits[[2]], decision = "significant",
         drawn = 176, side = "below"),
    # 2 against 3 classes: a statistic of about 2.3, common under 2 classes.
    list(null = fits[[2]], alt = fits[[3]], decision = "not significant",
         drawn = 16, side = "above"))
  for (case in cases) {
    label <- case$decision
    test <- seq_blrt(case$null, case$alt, nboot = 1000)
    expect_identical(test$sequential$decision, case$decision, info = label)
    expect_length(test$boot, case$drawn)
    expect_identical(test$nboot, 1000)
    exceed <- sum(test$boot >= test$statistic)
    expect_equal(test$p_value, (1 + exceed) / (case$drawn + 1), info = label)
    # Clopper-Pearson with 0.001 in each tail, from the beta quantiles.
    expect_equal(unname(test$p_interval),
                 c(if (exceed == 0) 0 else stats::qbeta(0.001, exceed, case$drawn - exceed + 1),
                   stats::qbeta(0.999, exceed + 1, case$drawn - exceed)),
                 info = label)
    if (case$side == "below") {
      expect_lt(test$p_interval[["upper"]], 0.05)
      expect_lt(test$p_value, 0.05)
    } else {
      expect_gt(test$p_interval[["lower"]], 0.05)
      expect_gt(test$p_value, 0.05)
    }
    expect_output(print(test), sprintf("%d of at most 1000 samples", case$drawn))
    expect_output(print(test), paste0("99.8 % interval of the p-value: .*",
                                      case$decision, " at the 5 % level"))
  }
})

test_that("the samples drawn are the first of the full draw, whose p-value the interval holds", {
  fits <- st_fits()
  cases <- list(list(null = fits[[2]], alt = fits[[3]], nboot = 200),
                list(null = fits[[1]], alt = fits[[2]], nboot = 200))
  for (case in cases) {
    early <- seq_blrt(case$null, case$alt, nboot = case$nboot)
    full <- seq_blrt(case$null, case$alt, nboot = case$nboot,
                     sequential = FALSE)
    expect_length(full$boot, case$nboot)
    expect_identical(early$boot, full$boot[seq_along(early$boot)])
    expect_identical(early$statistic, full$statistic)
    expect_gte(full$p_value, early$p_interval[["lower"]])
    expect_lte(full$p_value, early$p_interval[["upper"]])
    expect_identical(full$sequential$decision, NA_character_)
  }
})

test_that("without stopping, the result is the full draw of every block", {
  fits <- st_fits()
  full <- seq_blrt(fits[[2]], fits[[3]], nboot = 40, sequential = FALSE)
  # The draw without the stopping rule: every block run through the
  # block runner, in order.
  control <- full$control
  run_block <- Quillon:::blrt_block_runner(fits[[2]], fits[[3]], control, 1L)
  blocks <- lapply(Quillon:::bootstrap_blocks(40, full$seed), run_block)
  boot <- unlist(lapply(blocks, as.vector))
  expect_identical(full$boot, boot)
  expect_identical(full$p_value,
                   (1 + sum(boot >= full$statistic)) / (length(boot) + 1))
  expect_output(print(full), "\\(40 samples\\)")
})

test_that("the test stops after the same block on any number of threads and plan", {
  fits <- st_fits()
  # The significant case runs 11 blocks: a plan of 2 workers draws them two
  # at a time and must drop the twelfth; the other stops after the first.
  cases <- list(list(null = fits[[1]], alt = fits[[2]]),
                list(null = fits[[2]], alt = fits[[3]]))
  for (case in cases) {
    run <- function(nthread = NULL) {
      without_boot_unconverged(
        lca_blrt(case$null, case$alt, nboot = 400, nrep = c(4, 2), seed = 5,
                 nthread = nthread, progress = FALSE))
    }
    one <- run(1)
    expect_identical(run(2), one)
    expect_identical(run(4), one)
    old <- future::plan("multisession", workers = 2)
    parallel <- tryCatch(run(), finally = future::plan(old))
    expect_identical(parallel, one)
  }
})

test_that("bad stopping settings are refused, naming the argument", {
  fits <- st_fits()
  cases <- list(
    list(args = list(sequential = NA), pattern = "`sequential` must be TRUE or FALSE"),
    list(args = list(sequential = "yes"), pattern = "`sequential` must be TRUE or FALSE"),
    list(args = list(alpha = 0), pattern = "`alpha` must be a single number above 0 and at most 0.5"),
    list(args = list(alpha = 0.7), pattern = "`alpha` must be a single number above 0 and at most 0.5"),
    list(args = list(alpha = c(0.05, 0.01)), pattern = "`alpha` must be"),
    list(args = list(risk = 0.1), pattern = "`risk` must be a single number above 0 and at most 0.05"),
    list(args = list(risk = NA_real_), pattern = "`risk` must be"))
  for (case in cases) {
    expect_error(do.call(lca_blrt, c(list(fits[[1]], fits[[2]], nboot = 2),
                                     case$args)),
                 case$pattern, class = "quillon_error_input",
                 info = deparse(case$args))
  }
})
