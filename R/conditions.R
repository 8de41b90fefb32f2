# Errors and warnings with classes, so that callers can catch a kind of
# problem (`quillon_error_input`, `quillon_warning_*`) without matching the
# text. Messages are cli strings: `{.arg x}`, `{.val {value}}` and other
# inline markup are interpolated in the caller's frame.

# Stops because an argument is not what the function takes. `call` is the
# call the message is reported against: the user-facing function, not this
# helper.
abort_input <- function(message, ..., class = NULL, call = parent.frame(),
                        .envir = parent.frame()) {
  cli::cli_abort(message, ..., class = c(class, "quillon_error_input",
                                         "quillon_error"),
                 call = call, .envir = .envir)
}

# Warns with the class `quillon_warning_<kind>`, e.g. kind = "unmatched" gives
# `quillon_warning_unmatched`.
warn_quillon <- function(message, kind, ..., .envir = parent.frame()) {
  cli::cli_warn(message, ..., class = c(paste0("quillon_warning_", kind),
                                        "quillon_warning"),
                .envir = .envir)
}
