# A user interrupt (Ctrl-C, SIGINT) during a long native call: the call ends
# within a second or so, R is back at its prompt, and the next call works.
# Each case runs in a child R process that is interrupted from here.

# Starts `long` in a fresh child R process, interrupts it once it is busy,
# and checks that it comes back (the work would take hours otherwise) and
# then fits normally. The bound is generous, so that a loaded machine does
# not fail the test; the native call looks at the interrupt every
# iteration, which takes milliseconds.
expect_interrupt_then_fit <- function(long, args = list()) {
  session <- callr::r_session$new()
  on.exit(session$kill(), add = TRUE)
  session$run(function() library(Quillon))
  session$call(long, args)
  # Let the native call get going before interrupting it. Whether it has
  # or not, the interrupt must end the call: the wait only makes it likelier
  # that the native loop, not R's evaluator, is what gets interrupted.
  Sys.sleep(1.5)
  expect_equal(session$get_state(), "busy")
  started <- Sys.time()
  session$interrupt()
  session$poll_process(20000)
  waited <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  result <- session$read()
  expect_lt(waited, 20)
  expect_s3_class(result$error, "error")
  expect_match(conditionMessage(result$error), "interrupted")
  expect_equal(session$get_state(), "idle")

  fit_normally <- function() {
    Quillon::lca(cbind(A, B, C, D) ~ 1, data = Quillon::stouffer_toby,
                 nclass = 2, seed = 1, nthread = 2)
  }
  expect_identical(unclass(session$run(fit_normally))[c("loglik", "probs", "se")],
                   unclass(fit_normally())[c("loglik", "probs", "se")])
}

test_that("an interrupted fit returns R to its prompt, ready for the next one", {
  skip_if_not_installed("callr")
  set.seed(3)
  answers <- as.data.frame(matrix(sample(1:3, 20000 * 12, replace = TRUE),
                                  ncol = 12))
  # Thousands of repetitions that never converge (tol = 0): hours of work.
  expect_interrupt_then_fit(function(answers) {
    formula <- stats::as.formula(
      paste0("cbind(", paste(names(answers), collapse = ", "), ") ~ 1"))
    Quillon::lca(formula, answers, nclass = 6, nrep = 4000, maxiter = 1e6,
                 tol = 0, nthread = 2, seed = 1, se = FALSE)
  }, list(answers))
})

test_that("an interrupted bootstrap test returns R to its prompt", {
  skip_if_not_installed("callr")
  expect_interrupt_then_fit(function() {
    fits <- lapply(2:3, function(k) {
      Quillon::lca(cbind(A, B, C, D) ~ 1, data = Quillon::stouffer_toby,
                   nclass = k, seed = 1, nthread = 1, se = FALSE)
    })
    # All 1e5 samples: stopping early would settle this test after 16.
    Quillon::lca_blrt(fits[[1]], fits[[2]], nboot = 1e5, nrep = 3,
                      maxiter = 1e6, tol = 0, nthread = 2, seed = 1,
                      sequential = FALSE)
  })
})

# setTimeLimit() is enforced by the same check as Ctrl-C, through an R error:
# the native call must end with that error (not an interrupt, not hours
# later). The fit below would run for hours without the limit.
test_that("a time limit set by setTimeLimit() ends a native fit with its error", {
  set.seed(3)
  answers <- as.data.frame(matrix(sample(1:3, 2000 * 12, replace = TRUE),
                                  ncol = 12))
  formula <- stats::as.formula(
    paste0("cbind(", paste(names(answers), collapse = ", "), ") ~ 1"))
  on.exit(setTimeLimit(), add = TRUE)
  for (nthread in 1:2) {
    result <- tryCatch({
      setTimeLimit(elapsed = 2, transient = TRUE)
      lca(formula, answers, nclass = 6, nrep = 4000, maxiter = 1e6, tol = 0,
          nthread = nthread, seed = 1, se = FALSE)
    }, error = identity, interrupt = identity)
    setTimeLimit()
    expect_s3_class(result, "error")
    expect_match(conditionMessage(result), "time limit", info = nthread)
  }
})
