# The settings of the EM fits as one object: lca_control() checks them
# once, and lca(), lca_range(), lca_blrt() and the bootstrap of lca_gof()
# read them from it, with the old arguments of each given explicitly over
# them.

#' Settings of the EM fits
#'
#' Gathers the settings of the EM algorithm and its starts, checks them
#' once, and hands them to [lca()], [lca_range()], [lca_blrt()] (the refits
#' of the bootstrap samples) and [lca_gof()] (the refits of its parametric
#' bootstrap) through their `control` argument. One set of settings can so
#' serve a whole analysis: `ctrl <- lca_control(nrep = c(50, 5), maxiter =
#' 5000)`, then `lca(..., control = ctrl)` and `lca_blrt(..., control =
#' ctrl)`.
#'
#' A setting left `NULL` takes the default of the function it is given to:
#' \describe{
#'   \item{`nrep`}{[lca()] and [lca_range()]: starts in batches of 10 until
#'     the best log-likelihood is replicated, at most 100; [lca_blrt()]:
#'     `c(20, 2)`; [lca_gof()]: 5.}
#'   \item{`maxiter`, `tol`, `accelerate`}{1000, 1e-10 and `TRUE`;
#'     [lca_gof()]: those the fit was made with.}
#'   \item{`short_iter`}{20.}
#'   \item{`abandon`}{`TRUE` ([lca()] and [lca_range()] only).}
#'   \item{`nthread`}{[lca()]: all cores; [lca_range()] and [lca_blrt()]:
#'     all cores when the future plan runs one task at a time, one thread
#'     per task when it runs several; [lca_gof()]: 1.}
#' }
#'
#' @section The functions' own arguments:
#' The arguments of the same names that [lca()], [lca_range()] and
#' [lca_blrt()] take (and `nrep` and `nthread` of [lca_gof()]) keep
#' working. An argument given explicitly in the call wins over the same
#' setting of `control`; the settings it does not name are taken from
#' `control`, and those that neither sets from the function's defaults. So
#' `lca(..., nrep = 20, control = lca_control(nrep = 100, maxiter = 5000))`
#' runs 20 starts of at most 5000 iterations each. `control` may also be a
#' list of these settings, `control = list(maxiter = 5000)`, checked as
#' `lca_control()` checks them.
#'
#' @param nrep the starts of each fit: one whole number (every start run to
#'   convergence) or two, `c(starts, continued)`, for starts in two stages
#'   (see the section Local maxima of [lca()]), each from 1 to 1e6, the
#'   second at most the first. [lca_gof()] takes one number only.
#' @param maxiter largest number of EM iterations of one start, a whole
#'   number from 0 to \eqn{2^{32} - 1}.
#' @param tol a start has converged when an iteration increases the
#'   log-likelihood by less than `tol` (absolute increase), a number of at
#'   least 0.
#' @param short_iter with two-stage starts, the iterations every start runs
#'   before the best go on, a whole number from 1 to 1e6. The refits of
#'   [lca_gof()] run in one stage and do not use it.
#' @param nthread number of threads, a whole number from 1 to 1024.
#' @param accelerate whether the models without covariates take SQUAREM
#'   steps (see [lca()]), `TRUE` or `FALSE`.
#' @param abandon whether [lca()] and [lca_range()] stop the starts that
#'   cannot reach the best log-likelihood of the starts before them (see
#'   the section Local maxima of [lca()]), `TRUE` or `FALSE`; one-stage
#'   starts only. The refits of [lca_blrt()] and [lca_gof()] run every
#'   start to its end and do not use it.
#' @param x an object returned by `lca_control()`.
#' @param ... not used.
#' @return An object of class `"lca_control"`: a list of the seven settings,
#'   `NULL` for those left to the defaults. Printing it shows them.
#' @seealso [lca()], [lca_range()], [lca_blrt()], [lca_gof()].
#' @examples
#' ctrl <- lca_control(nrep = 10, maxiter = 5000, nthread = 1)
#' ctrl
#' fit <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'            seed = 1, control = ctrl)
#' fit$control$maxiter
#' # An argument given explicitly wins over the control's setting.
#' fit5 <- lca(cbind(A, B, C, D) ~ 1, data = stouffer_toby, nclass = 2,
#'             seed = 1, nrep = 5, control = ctrl)
#' fit5$control$nrep
#' @export
lca_control <- function(nrep = NULL, maxiter = NULL, tol = NULL,
                        short_iter = NULL, nthread = NULL,
                        accelerate = NULL, abandon = NULL) {
  if (!is.null(nrep)) {
    check_nrep(nrep)
  }
  if (!is.null(maxiter)) {
    check_whole(maxiter, "maxiter", min = 0, max = max_iterations)
  }
  if (!is.null(tol)) {
    check_number(tol, "tol")
  }
  if (!is.null(short_iter)) {
    check_whole(short_iter, "short_iter", min = 1, max = max_short_iter)
  }
  if (!is.null(nthread)) {
    nthread <- resolve_nthread(nthread)
  }
  if (!is.null(accelerate)) {
    check_flag(accelerate, "accelerate")
  }
  if (!is.null(abandon)) {
    check_flag(abandon, "abandon")
  }
  # The values are kept as given (a double stays a double), so that a
  # setting from here and the same argument given to lca() make the same
  # fit and the same record of it.
  structure(list(nrep = nrep, maxiter = maxiter, tol = tol,
                 short_iter = short_iter, nthread = nthread,
                 accelerate = accelerate, abandon = abandon),
            class = "lca_control")
}

# The most iterations of one start: the native drivers count them in 32
# bits.
max_iterations <- 2^32 - 1

# The most iterations of the short stage of two-stage starts. The stage is
# meant to be short: a million iterations is far beyond any use of it.
max_short_iter <- 1e6

setting_names <- c("nrep", "maxiter", "tol", "short_iter", "nthread",
                   "accelerate", "abandon")

#' @rdname lca_control
#' @export
print.lca_control <- function(x, ...) {
  cat("Settings of the EM fits (NULL: the default of the function given them)\n")
  shown <- vapply(setting_names, function(name) {
    value <- x[[name]]
    if (is.null(value)) "NULL" else paste(format(value, trim = TRUE), collapse = ", ")
  }, "")
  cat(sprintf("  %-11s %s\n", setting_names, shown), sep = "")
  invisible(x)
}

# `control` as lca(), lca_range(), lca_blrt() and lca_gof() take it: NULL,
# a value of lca_control(), or a list of its arguments (checked as
# lca_control() checks them).
as_lca_control <- function(control, arg = "control") {
  if (is.null(control)) {
    return(lca_control())
  }
  if (inherits(control, "lca_control")) {
    return(control)
  }
  if (!is.list(control) || (length(control) > 0L && is.null(names(control))) ||
      !all(names(control) %in% setting_names)) {
    refuse(arg, paste0("a value of lca_control() or a list of its settings (",
                       paste(setting_names, collapse = ", "), ")"), control)
  }
  do.call(lca_control, control)
}

# The settings given to the function whose frame is `env`: `control` with
# the function's own arguments among `names` that the caller gave
# explicitly put over it, all checked by lca_control(). A setting that
# neither sets is NULL, for the function's default.
given_settings <- function(control, env, names = setting_names) {
  settings <- unclass(as_lca_control(control))
  for (name in names) {
    # A setting the calling function has no argument for comes from
    # `control` alone.
    if (exists(name, envir = env, inherits = FALSE) &&
        !eval(call("missing", as.name(name)), env)) {
      # A list, so that an explicit NULL (lca()'s batched starts) is kept.
      settings[name] <- list(get(name, envir = env))
    }
  }
  do.call(lca_control, settings)
}

# The value of a setting, or `default` when it is NULL.
setting_or <- function(value, default) {
  if (is.null(value)) default else value
}
