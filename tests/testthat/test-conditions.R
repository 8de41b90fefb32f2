# The condition helpers: classes to catch, the caller's call, and cli
# interpolation in the caller's frame.

test_that("abort_input() raises a classed error against the caller's call", {
  check_size <- function(size) {
    if (size < 1) {
      Quillon:::abort_input("{.arg size} must be at least 1, not {.val {size}}.")
    }
    size
  }
  err <- tryCatch(check_size(0), error = identity)
  expect_s3_class(err, c("quillon_error_input", "quillon_error", "rlang_error"))
  expect_match(conditionMessage(err), "`size` must be at least 1, not 0.",
               fixed = TRUE)
  expect_identical(deparse(conditionCall(err)), "check_size(0)")
})

test_that("warn_quillon() raises a warning of the named kind", {
  warn_small <- function(share) {
    Quillon:::warn_quillon("A class holds only {share * 100}% of the people.",
                           kind = "small_class")
  }
  w <- tryCatch(warn_small(0.01), warning = identity)
  expect_s3_class(w, c("quillon_warning_small_class", "quillon_warning"))
  expect_match(conditionMessage(w), "only 1% of the people", fixed = TRUE)
})
