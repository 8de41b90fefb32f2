# Errors and warnings with classes, so that callers can catch a kind of
# problem (`quillon_error_input`, `quillon_warning_convergence`, ...) without
# matching the text. The classes are listed in ?quillon_conditions; keep that
# page in step with the calls here.
#
# Messages are cli strings: `{.arg x}`, `{.val {value}}` and other inline
# markup are interpolated in the caller's frame. A value substituted by
# `{value}` is printed as it is, never read as markup or code, so names and
# answers the user chose go into messages that way, never pasted into the
# template itself.

#' Conditions signalled by Quillon
#'
#' Errors and warnings of the package carry classes, so that code can catch
#' a kind of problem without matching the text of its message, e.g.
#' `tryCatch(lca(...), quillon_warning_convergence = function(w) ...)` or
#' `withCallingHandlers(..., quillon_warning = ...)`. Every error inherits
#' from `quillon_error` (and `rlang_error`), every warning from
#' `quillon_warning` (and `rlang_warning`). Errors are reported against the
#' function that was called ([lca()], [lca_range()], `predict()`, ...);
#' their messages name the argument at fault and the value it had.
#'
#' @section Errors:
#' \describe{
#'   \item{`quillon_error_input`}{An argument is not what the function
#'     takes: a value of the wrong type, length or range, a formula not of
#'     the form `cbind(A, B, ...) ~ x`, an item `data` lacks or that cannot be
#'     read as answers, answers in `newdata` the fit never saw, fits that
#'     were not fitted to the same data or cannot be compared or tested.}
#'   \item{`quillon_error_data`}{The data, well formed, cannot support the
#'     model asked for: an item with fewer than two different observed
#'     answers, a constant or collinear covariate, no row (left) to fit, more
#'     parameters than people (observations, or the people `freq` counts),
#'     no complete response pattern for [lca_gof()], a classification too
#'     weak for the BCH weights of [lca_step3()] (also of class
#'     `quillon_error_classification`).}
#'   \item{`quillon_error_computation`}{The computation could not complete:
#'     no repetition of [lca()] reached a finite log-likelihood, or the
#'     native library stopped with a reason of its own (its message is
#'     kept).}
#'   \item{`quillon_error_task`}{A fit or a bootstrap sample run as a
#'     separate task (by [lca_range()], [lca_blrt()], possibly on a
#'     \pkg{future} plan) failed. The error also keeps the classes of the
#'     task's own error, e.g. `quillon_error_input`.}
#'   \item{`quillon_error_unsupported`}{What was asked for is not available
#'     for the fit at hand: e.g. the multilevel model
#'     (`ncluster`) for a fit with continuous or count items, or a picture
#'     by group of continuous items.}
#' }
#'
#' @section Warnings:
#' \describe{
#'   \item{`quillon_warning_convergence`}{The fit may not be the maximum of
#'     the likelihood: the kept repetition stopped at `maxiter`; the best
#'     log-likelihood was reached by only one start; the information matrix
#'     has negative eigenvalues; in [lca_blrt()] and [lca_lmr()], the model
#'     with more classes has the lower log-likelihood; in [lca_blrt()] and
#'     [lca_gof()], refits of bootstrap samples stopped at `maxiter` (also
#'     of class `quillon_warning_boot_unconverged`).}
#'   \item{`quillon_warning_identification`}{The data do not identify the
#'     model: more free parameters than free cells of the table of answer
#'     patterns; a singular information matrix; or the check itself could
#'     not be computed.}
#'   \item{`quillon_warning_separation`}{The covariates predict class
#'     membership perfectly for some observations, so the coefficients and
#'     their standard errors mean nothing.}
#'   \item{`quillon_warning_standard_error`}{Standard errors could not be
#'     computed, or some exceed the largest spread a probability can have;
#'     in [lca_step3()], a Wald test left without them by an estimate on the
#'     boundary (also of class `quillon_warning_boundary`).}
#'   \item{`quillon_warning_out_of_range`}{Estimates of [lca_step3()] by BCH
#'     left their range (a probability outside 0 to 1, a variance not
#'     above 0): the classification is too weak for its weights.}
#'   \item{`quillon_warning_variance_floor`}{A class variance of a
#'     continuous item ended on its floor, 1e-6 of the item's variance: a
#'     class collapsed onto (nearly) one value, so the fit is doubtful.}
#'   \item{`quillon_warning_rate_floor`}{A class rate of a count item ended
#'     on its floor, 1e-6 of the item's mean count: a class has (almost) no
#'     counts of the item, and its rate lies on the edge of the parameters.}
#' }
#' [lca_range()] passes on the warnings of each fit with the number of
#' classes in front of the message and the same classes.
#'
#' @section Messages:
#' Notes on what was done to the data on the way inherit from
#' `quillon_message`; `suppressMessages(..., classes = "quillon_message")`
#' silences them alone.
#' \describe{
#'   \item{`quillon_message_dropped_rows`}{Rows were dropped: a missing
#'     covariate, a missing answer with `na.rm = TRUE`, or no answer at all.}
#'   \item{`quillon_message_blank_answers`}{Blank answers (empty or white
#'     space only), or answers of a factor's `NA` level (as `addNA()` makes
#'     it), were read as missing.}
#'   \item{`quillon_message_design_errors`}{With sampling weights the
#'     standard errors are design-based: the method `se` named is not
#'     used.}
#' }
#'
#' @name quillon_conditions
#' @aliases quillon-conditions quillon_error quillon_warning
#' @examples
#' # A fit stopped at `maxiter`: catch that warning alone.
#' fit <- withCallingHandlers(
#'   lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'       maxiter = 2, seed = 1),
#'   quillon_warning_convergence = function(w) {
#'     message("Not converged: ", conditionMessage(w))
#'     invokeRestart("muffleWarning")
#'   })
#' try(lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 0))
#' err <- tryCatch(lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby,
#'                     nclass = 0),
#'                 quillon_error_input = function(e) e)
#' class(err)
NULL

# Stops because an argument is not what the function takes.
abort_input <- function(message, ..., call = user_call(parent.frame()),
                        .envir = parent.frame()) {
  abort_quillon(message, "input", ..., call = call, .envir = .envir)
}

# Stops because the data, well formed, cannot support the model asked for
# (an item with a single answer, collinear covariates, no row left to fit).
abort_data <- function(message, ..., call = user_call(parent.frame()),
                       .envir = parent.frame()) {
  abort_quillon(message, "data", ..., call = call, .envir = .envir)
}

# Stops with the class `quillon_error_<kind>`, e.g. kind = "computation"
# for a fit or test that the computation could not complete.
abort_quillon <- function(message, kind, ..., class = NULL,
                          call = user_call(parent.frame()),
                          .envir = parent.frame()) {
  cli::cli_abort(message, ..., class = c(class, paste0("quillon_error_", kind),
                                         "quillon_error"),
                 call = call, .envir = .envir)
}

# Warns with the class `quillon_warning_<kind>`, e.g. kind = "convergence"
# gives `quillon_warning_convergence`. Warnings carry no call, as before:
# they are about the result, not about the way it was asked for.
warn_quillon <- function(message, kind, ..., class = NULL,
                         .envir = parent.frame()) {
  cli::cli_warn(message, ..., class = c(class, paste0("quillon_warning_", kind),
                                        "quillon_warning"),
                .envir = .envir)
}

# Tells of something done to the data on the way (rows dropped, blank
# answers read as missing), with the class `quillon_message_<kind>`.
inform_quillon <- function(message, kind, ..., .envir = parent.frame()) {
  cli::cli_inform(message, ..., class = c(paste0("quillon_message_", kind),
                                          "quillon_message"),
                  .envir = .envir)
}

# The Quillon classes of a condition (its `quillon_*` classes and no more),
# to signal it again with another message and the same classes.
quillon_classes <- function(cnd) {
  grep("^quillon_", class(cnd), value = TRUE)
}

# The frame of the function the user called: the outermost one on the stack
# that belongs to this package, so that an error found by an internal
# helper (check_whole(), lca_design(), ...) is reported against lca(),
# lca_range(), predict() ... When no function of the package is on the stack
# but the condition helpers (a helper called directly), `fallback`.
user_call <- function(fallback) {
  home <- topenv(environment(user_call))
  own <- list(user_call, abort_input, abort_data, abort_quillon, refuse)
  for (i in seq_len(sys.nframe())) {
    fn <- sys.function(i)
    env <- environment(fn)
    if (is.null(env) || !identical(topenv(env), home)) {
      next
    }
    if (any(vapply(own, identical, logical(1), fn))) {
      break
    }
    return(sys.frame(i))
  }
  fallback
}
