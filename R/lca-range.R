# Fitting a range of class counts to the same data, the usual way to choose
# their number, with the fits spread over a future plan.

#' Fit latent class models with a range of class counts
#'
#' Fits the same formula to the same data once for every number of classes
#' in `nclass`, for choosing among them with [lca_compare()] (which the
#' printed result shows) and [lca_blrt()]. The fits are independent tasks
#' that run on the current [future][future::plan] plan: one after another in
#' this R session by default (`future::plan("sequential")`), at the same time
#' on several R processes of this machine with
#' `future::plan("multisession", workers = 2)`, or on other machines with a
#' `cluster` plan. A progress bar with an estimate of the time left counts
#' the finished fits.
#'
#' @section Seeds:
#' The fit with `k` classes is exactly `lca(formula, data, nclass = k, ...,
#' seed = seed)`: every fit uses the same `seed`, so it does not depend on
#' the other class counts in the range, on the plan, on the number of its
#' workers or on `nthread`. With `seed = NULL` one seed is drawn from R's
#' generator first, so [set.seed()] reproduces the whole range too.
#'
#' @section Failures:
#' If a fit fails, or the worker process running it dies, `lca_range()`
#' stops with an error that names the number of classes concerned; it never
#' returns a range with a model missing.
#'
#' @param formula,data the model and the data, as for [lca()].
#' @param nclass the numbers of classes to fit, whole numbers of at least 1
#'   (at least 2 with covariates).
#' @param ... further arguments of [lca()]: `nrep` (one count, or two for
#'   two-stage starts), `short_iter`, `accelerate`, `maxiter`, `tol`, `se`,
#'   `smooth`, `na.rm`; `start` is not allowed.
#' @param freq,weights,cluster,strata observation weights and the survey
#'   design, as in [lca()]: each a column of `data` (unquoted name), an
#'   expression in its columns or a vector with one value per row; every
#'   fit gets the same.
#' @param nthread threads for each fit. By default all cores when the plan
#'   runs one fit at a time, and one thread per fit when it runs several.
#' @param control settings of every fit, from [lca_control()]; each goes
#'   to [lca()] as the argument of its name, and the arguments given
#'   explicitly in `...` (and `nthread`) win over them.
#' @param seed a single whole number, or `NULL` to draw one from R's
#'   generator.
#' @param progress whether to show a progress bar; by default in an
#'   interactive session only (set `options(quillon.progress = FALSE)` to
#'   turn it off everywhere).
#' @param x an object returned by `lca_range()`.
#' @return An object of class `"lca_range"`: a list of the fits returned by
#'   [lca()], named `"1 class"`, `"2 classes"`, and so on. Printing it shows
#'   [lca_compare()] of the fits.
#' @seealso [lca()], [lca_compare()], [lca_blrt()].
#' @examples
#' fits <- lca_range(cbind(A, B, C, D) ~ 1, data = stouffer_toby,
#'                   nclass = 1:3, seed = 1, nthread = 1, se = FALSE)
#' fits
#' fits[["2 classes"]]
#'
#' \dontrun{
#' # The same fits, two at a time on two R processes of this machine.
#' future::plan("multisession", workers = 2)
#' fits <- lca_range(cbind(A, B, C, D) ~ 1, data = stouffer_toby,
#'                   nclass = 1:3, seed = 1, se = FALSE)
#' future::plan("sequential")
#' }
#' @export
lca_range <- function(formula, data, nclass, ..., freq = NULL,
                      weights = NULL, cluster = NULL, strata = NULL,
                      nthread = NULL, seed = NULL,
                      progress = getOption("quillon.progress", interactive()),
                      control = NULL) {
  if (missing(data)) {
    abort_missing_data()
  }
  if (missing(nclass)) {
    abort_input("{.arg nclass} is missing: give the numbers of classes to fit, e.g. 1:6.")
  }
  if (length(nclass) == 0L) {
    abort_input("{.arg nclass} is empty: give the numbers of classes to fit, e.g. 1:6.")
  }
  if (!is.numeric(nclass) || anyNA(nclass) ||
      any(nclass != round(nclass)) || any(nclass < 1) || any(nclass > 1000) ||
      anyDuplicated(nclass)) {
    refuse("nclass", "different whole numbers from 1 to 1000", nclass)
  }
  # `group` is read as lca() reads it, a bare column name or a string; the
  # fits get its name.
  dots <- rlang::enquos(...)
  if (!is.null(dots$group)) {
    dots$group <- group_column(dots$group, data)
  }
  dots <- lapply(dots, rlang::eval_tidy)
  if ("start" %in% names(dots)) {
    abort_input("{.arg start} cannot be given to {.fn lca_range}: starting probabilities belong to one number of classes.")
  }
  # The settings of `control` (checked by lca_control()) go to every fit
  # as the arguments of their names, under those given explicitly in `...`
  # and `nthread`, which each fit checks as lca() does.
  settings <- Filter(Negate(is.null), unclass(as_lca_control(control)))
  if (missing(nthread)) {
    nthread <- settings$nthread
  }
  settings$nthread <- NULL
  dots <- c(dots, settings[setdiff(names(settings), names(dots))])
  nthread <- resolve_task_nthread(nthread)
  seed <- resolve_seed(seed)
  progress <- resolve_progress(progress)
  # Checks the formula, the data and the other arguments once, here, before
  # any task is sent off.
  lca_design(formula, data, isTRUE(dots$na.rm), codes = FALSE,
             continuous = dots$continuous,
             count = dots$count)
  # The weights go to every fit as values, evaluated here once in `data`;
  # each fit's call shows them as they were given.
  weight_args <- Map(weight_arg,
                     c("freq", "weights", "cluster", "strata"),
                     list(rlang::enquo(freq), rlang::enquo(weights),
                          rlang::enquo(cluster), rlang::enquo(strata)),
                     list(data))
  weight_values <- lapply(weight_args, `[[`, "value")
  weight_exprs <- lapply(weight_args, `[[`, "expr")
  given <- !vapply(weight_values, is.null, NA)
  read <- do.call(read_weights, c(list(data), unname(weight_args)))
  dots <- c(dots, weight_values[given])
  # Said here once, not by every fit.
  note_design_errors(if (is.character(dots$se)) dots$se, read)

  fit_one <- range_fitter(formula, data, substitute(data), dots, nthread,
                          seed, weight_exprs[given])
  nclass <- as.integer(nclass)
  # More classes take longer: those go first.
  fits <- run_tasks(as.list(nclass), fit_one,
                    function(k) sprintf("the fit with %s", class_count(k)),
                    progress = progress,
                    order = order(nclass, decreasing = TRUE))
  names(fits) <- class_count(nclass)
  structure(fits, class = "lca_range")
}

# The task of one class count; it carries only the model, the data and the
# settings to a worker.
range_fitter <- function(formula, data, data_expr, dots, nthread, seed,
                         weight_exprs = list()) {
  force(list(formula, data, data_expr, dots, nthread, seed, weight_exprs))
  function(k) {
    # Built as a call, so each fit's call reads like one the user could
    # type: the data by their name, the class count and seed as numbers.
    call <- as.call(c(list(quote(lca), formula = formula, data = quote(data),
                           nclass = k),
                      dots, list(nthread = nthread, seed = seed)))
    # A warning says which fit it comes from: on a plan they arrive together.
    fit <- withCallingHandlers(eval(call), warning = function(w) {
      # The same classes, so that a caller catches it as from lca().
      which_fit <- class_count(k)
      reason <- conditionMessage(w)
      cli::cli_warn("The fit with {which_fit}: {reason}",
                    class = quillon_classes(w))
      invokeRestart("muffleWarning")
    }, quillon_message_design_errors = function(m) {
      invokeRestart("muffleMessage")
    })
    fit$call$data <- data_expr
    for (name in names(weight_exprs)) {
      fit$call[[name]] <- weight_exprs[[name]]
    }
    fit
  }
}

class_count <- function(k) {
  sprintf("%d %s", k, ifelse(k == 1L, "class", "classes"))
}

#' @rdname lca_range
#' @export
print.lca_range <- function(x, ...) {
  cat(sprintf("Latent class models with %s\n",
              paste(vapply(x, function(fit) fit$nclass, 1L), collapse = ", ")))
  print(lca_compare(unclass(x)), ...)
  invisible(x)
}
