# Running many fits at once: each task (a model, a block of bootstrap
# samples) becomes one future on the user's plan, with an optional progress
# bar. Results come back in task order whatever the plan, and a task that
# fails, or whose worker dies, stops the whole call with an error that names
# it; no result is ever returned with a task left out.

# Whether to show a progress bar, and the check of a user's choice.
resolve_progress <- function(progress, arg = "progress") {
  check_flag(progress, arg)
  progress
}

# The number of threads for each task: all cores when the tasks run one
# after another in this session, one when a plan runs several at once (the
# workers share the cores).
resolve_task_nthread <- function(nthread, arg = "nthread") {
  if (is.null(nthread)) {
    if (future::nbrOfWorkers() > 1) {
      return(1L)
    }
    return(resolve_nthread(parallel::detectCores(), arg, is_default = TRUE))
  }
  resolve_nthread(nthread, arg)
}

# Calls fun(task) for every element of `tasks` on the current future plan
# and returns the results in order. `fun` goes to the workers with its
# environment, so it should be made by a small factory function, not as a
# closure over a large frame. describe(task) names a task in error
# messages. With `progress`, a bar with an estimate of the time left counts
# the tasks done; it reports only, and never changes a result.
# `order` is the order in which tasks are sent off: longest first keeps the
# workers of a plan evenly busy. It changes no result.
run_tasks <- function(tasks, fun, describe, progress = FALSE,
                      order = seq_along(tasks)) {
  run <- function() {
    # FALSE or a progressor: a plain value, so that sending it to a worker
    # sends nothing of this frame.
    tick <- if (progress) progressr::progressor(steps = length(tasks)) else FALSE
    futures <- vector("list", length(tasks))
    collect <- function(sent) {
      lapply(order[seq_len(sent)], function(i) {
        tryCatch(future::value(futures[[i]]), error = function(e) {
          task_failed(describe(tasks[[i]]), e)
        })
      })
    }
    for (n_sent in seq_along(order)) {
      i <- order[[n_sent]]
      futures[[i]] <- tryCatch(
        future::future(task_expression, substitute = FALSE,
                       globals = list(fun = fun, task = tasks[[i]],
                                      tick = tick),
                       packages = "Quillon", seed = NULL),
        error = function(e) {
          # A worker lost while earlier tasks ran shows up here, at the
          # next start; name the task it ran, if it was one of ours.
          collect(n_sent - 1L)
          task_failed(describe(tasks[[i]]), e)
        })
    }
    results <- vector("list", length(tasks))
    results[order] <- collect(length(order))
    results
  }
  if (!progress) {
    return(run())
  }
  progressr::with_progress(run(), handlers = progressr::handler_cli(),
                           enable = TRUE)
}

# What a worker evaluates for one task, with the globals run_tasks() sends.
task_expression <- quote({
  value <- fun(task)
  if (is.function(tick)) {
    tick()
  }
  value
})

task_failed <- function(what, error) {
  lost <- if (inherits(error, "FutureError")) {
    " (the R process running it stopped or could not be reached; set the plan again, e.g. `future::plan(\"multisession\")`, to replace it)"
  } else {
    ""
  }
  # The error keeps the Quillon classes of the one the task raised (an
  # input or data error stays one), and says the task failed.
  reason <- conditionMessage(error)
  abort_quillon("{what} failed{lost}: {reason}", kind = "task",
                class = setdiff(quillon_classes(error),
                                c("quillon_error", "quillon_error_task")))
}
